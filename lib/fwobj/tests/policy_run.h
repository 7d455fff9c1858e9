// A small runner of compiled policies for the tests of generated scripts:
// it reads the object file (rules, their scopes) and the table file of a
// compiled policy, loads the tables into an engine of the test's own
// process and decides packets with the engine's interpreter
// (engine/efilter.h, engine/semantics.md), keeping the dynamic tables
// between packets on a clock the test moves.
//
// A rule applies to a packet when one entry of its scope matches the
// packet's direction, interface and host (the firewalled object's
// address); the code of the rules that apply is run as the engine would
// run it installed on that interface and direction.
#pragma once

#include "engine/engine.h"

#include <arpa/inet.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace policyrun {

enum Verdict : unsigned { DROP = 0xff0, REJECT = 0xff1, ACCEPT = 0xff2, NONE = 0 };

inline const char *verdict_name(unsigned v)
{
    return v == NONE ? "none" : eng_verdict_name(v);
}

// An IPv4 packet with a TCP, UDP or ICMP header after a 20-byte IP header.
struct Packet {
    std::vector<uint8_t> bytes;
    std::string dir = "in";   // "in" or "out"
    std::string iface;        // interface name
};

inline uint32_t ip(const char *dotted) { return ntohl(inet_addr(dotted)); }

// proto 6 (TCP, flags in th_flags), 17 (UDP) or 1 (ICMP, sport = type).
inline Packet packet(const char *dir, const char *iface, int proto, const char *src, const char *dst, int sport,
                     int dport, int flags = 0x02)
{
    Packet p;
    p.dir = dir;
    p.iface = iface;
    p.bytes.assign(40, 0);
    auto put = [&](size_t at, uint32_t v, int n) {
        for (int k = n - 1; k >= 0; --k, v >>= 8)
            p.bytes[at + static_cast<size_t>(k)] = static_cast<uint8_t>(v);
    };
    put(0, 0x45, 1);
    put(2, 40, 2);
    put(8, 64, 1);
    put(9, static_cast<uint32_t>(proto), 1);
    put(12, ip(src), 4);
    put(16, ip(dst), 4);
    if (proto == 1) {
        put(20, static_cast<uint32_t>(sport), 1);
    } else {
        put(20, static_cast<uint32_t>(sport), 2);
        put(22, static_cast<uint32_t>(dport), 2);
        if (proto == 6)
            put(33, static_cast<uint32_t>(flags), 1);
    }
    return p;
}

class Policy {
public:
    // Reads <base>.fc and <base>.ft; throws when they cannot be read.
    explicit Policy(const std::string &base)
    {
        eng_reset(E_);
        read_tables(base + ".ft");
        read_rules(base + ".fc");
    }

    long now = 0;   // seconds; the test moves it

    // Decides a packet on the firewalled object whose address is host.
    unsigned decide(const Packet &p, const char *host)
    {
        E_.clock_fixed = static_cast<uint32_t>(CLOCK0 + now);
        const EngProg &prog = code_for(p, host);
        EngPkt k;
        k.data = p.bytes.data();
        k.len = static_cast<uint32_t>(p.bytes.size());
        eng_pkt_context(E_, nullptr, p.dir == "out", &k);
        EngResult res;
        eng_prog_run(E_, prog, k, &res);
        return res.verdict;
    }

    // Whether a dynamic table holds a live entry for key.
    bool holds(const std::string &table, const std::vector<uint32_t> &key) const
    {
        auto t = ids_.find(table);
        if (t == ids_.end())
            throw std::runtime_error("no table " + table);
        const EngTable &tab = E_.tabs[static_cast<size_t>(t->second)];
        EngKey k;
        k.n = static_cast<uint8_t>(key.size());
        std::copy(key.begin(), key.end(), k.w);
        auto e = tab.ents.find(k);
        uint32_t clock = static_cast<uint32_t>(CLOCK0 + now);
        return e != tab.ents.end() && (e->second.expires == 0 || e->second.expires > clock);
    }

private:
    static constexpr long CLOCK0 = 1000;  // the engine's clock when the test's stands at 0

    struct ScopeEntry {
        std::string dir = "all";
        std::vector<std::string> ifaces{"all"}, hosts{"all"};
    };
    struct Rule {
        std::vector<ScopeEntry> scope;
        std::vector<uint32_t> code;
    };
    struct Table {
        fw_tabrec rec{};
        std::vector<uint32_t> rows;  // one-word rows of a static table
    };

    static bool listed(const std::vector<std::string> &names, const std::string &n)
    {
        for (const auto &x : names)
            if (x == "all" || x == n)
                return true;
        return false;
    }

    static bool applies(const Rule &r, const Packet &p, const char *host)
    {
        for (const ScopeEntry &e : r.scope)
            if ((e.dir == "all" || e.dir == p.dir) && listed(e.ifaces, p.iface) && listed(e.hosts, host))
                return true;
        return false;
    }

    // The code installed for the packet's interface, direction and host:
    // the rules that apply, one after another, decoded once.
    const EngProg &code_for(const Packet &p, const char *host)
    {
        std::string key = p.dir + " " + p.iface + " " + host;
        auto it = progs_.find(key);
        if (it != progs_.end())
            return it->second;
        std::vector<uint32_t> words, starts;
        for (const Rule &r : rules_)
            if (applies(r, p, host) && !r.code.empty()) {
                starts.push_back(static_cast<uint32_t>(words.size()));
                words.insert(words.end(), r.code.begin(), r.code.end());
            }
        EngProg prog;
        std::string why;
        if (eng_prog_load(E_, words.data(), words.size(), &starts, &prog, &why) < 0)
            throw std::runtime_error("the engine refuses the policy: " + why);
        return progs_.emplace(key, std::move(prog)).first->second;
    }

    void read_tables(const std::string &file)
    {
        std::ifstream in(file);
        if (!in)
            throw std::runtime_error("cannot read " + file);
        std::map<int, Table> tabs;
        std::string line, name;
        Table *cur = nullptr;
        auto attr = [&](uint32_t kind, std::vector<uint32_t> vals) {
            fw_tabattr &a = cur->rec.attrs[cur->rec.nattrs++];
            a.code = kind << 8 | static_cast<uint32_t>(vals.size());
            std::copy(vals.begin(), vals.end(), a.vals);
        };
        while (std::getline(in, line)) {
            std::istringstream ws(line);
            std::string w;
            ws >> w;
            if (w == "#" || line.empty() || line[0] == '#')
                continue;
            if (w != "%") {
                // Values of a static table: each word a one-word row.
                for (std::istringstream vs(line); vs >> w;)
                    if (cur)
                        cur->rows.push_back(static_cast<uint32_t>(std::stoul(w, nullptr, 16)));
                continue;
            }
            ws >> w;
            if (w == "name:") {
                ws >> name;
            } else if (w == "id:") {
                ws >> w;
                int id = std::stoi(w, nullptr, 16);
                ids_[name] = id;
                cur = &tabs[id];
                snprintf(cur->rec.name, sizeof cur->rec.name, "%s", name.c_str());
                cur->rec.id = static_cast<uint32_t>(id);
                cur->rec.kind = FW_TAB_STATIC;
            } else if (w == "dynamic" && cur) {
                cur->rec.kind = FW_TAB_DYNAMIC;
            } else if (w == "expires" && cur) {
                ws >> w;
                attr(FW_ATTR_EXPIRES, {static_cast<uint32_t>(std::stoul(w, nullptr, 16))});
            } else if (w == "refresh" && cur) {
                attr(FW_ATTR_REFRESH, {});
            }
        }
        for (auto &[id, t] : tabs) {
            t.rec.width = 1;
            t.rec.count = static_cast<uint32_t>(t.rows.size());
            if (eng_tab_load(E_, t.rec, reinterpret_cast<const uint8_t *>(t.rows.data()), t.rows.size() * 4) != 0)
                throw std::runtime_error(std::string("the engine refuses the table ") + t.rec.name);
        }
    }

    void read_rules(const std::string &file)
    {
        std::ifstream in(file);
        if (!in)
            throw std::runtime_error("cannot read " + file);
        std::vector<ScopeEntry> scope(1);
        bool in_scope_block = false, in_code = false;
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') {
                in_scope_block = false;
                continue;
            }
            if (line[0] == '%') {
                std::istringstream ws(line.substr(1));
                std::string key, idx;
                ws >> key >> idx;
                if (key == "direction:" || key == "interface:" || key == "host:") {
                    if (!in_scope_block)
                        scope.assign(1, ScopeEntry());
                    in_scope_block = true;
                    in_code = false;
                    size_t i = std::stoul(idx, nullptr, 16);
                    if (scope.size() <= i)
                        scope.resize(i + 1);
                    std::vector<std::string> names;
                    for (std::string n; ws >> n;)
                        names.push_back(n);
                    if (key == "direction:")
                        scope[i].dir = names.empty() ? "all" : names[0];
                    else
                        (key == "interface:" ? scope[i].ifaces : scope[i].hosts) = names;
                    continue;
                }
                in_scope_block = false;
                if (key == "maxdisp:") {
                    rules_.push_back(Rule{scope, {}});
                    in_code = true;
                }
                continue;
            }
            in_scope_block = false;
            uint32_t w = static_cast<uint32_t>(std::stoul(line.substr(0, 8), nullptr, 16));
            if (!in_code || rules_.empty()) {
                rules_.push_back(Rule{scope, {}});
                in_code = true;
            }
            rules_.back().code.push_back(w);
        }
    }

    Engine E_;
    std::map<std::string, int> ids_;
    std::vector<Rule> rules_;
    std::map<std::string, EngProg> progs_;
};

} // namespace policyrun
