// A small runner of compiled policies for the tests of generated scripts:
// it reads the object file (rules, their scopes) and the table file of a
// compiled policy and decides packets with them, keeping the dynamic
// tables between packets on a clock the test moves.
//
// The meaning it gives the words is the one the compiler's code shapes
// assume (the same as the compiler's own test interpreter, extended by the
// table, log and register words that generated scripts use):
// - a test with a displacement pops its value and jumps, or ends at its
//   verdict, when true; tnot/ttst keep the value; an operation with a
//   verdict ends there when its result is true and leaves nothing else;
// - in/nin pop their key words (k + 1, in push order) and give whether
//   the key is (not) in the table;
// - set/setwto/put/putwto record a key (the last key word of the "wto"
//   forms is the entry's own time-out in seconds; put and putwto pop their
//   values after the keys) and give 1; log pops its values and gives 1;
//   setreg/getreg set and read the segment registers;
// - an entry of a dynamic table lives for the table's "expires" seconds,
//   or its own time-out, from when it was recorded; in a "refresh" table
//   each lookup that finds it starts that time again.
// A rule applies to a packet when one entry of its scope matches the
// packet's direction, interface and host (the firewalled object's
// address). The rules run in order; the first verdict decides.
#pragma once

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
    return v == DROP ? "drop" : v == REJECT ? "reject" : v == ACCEPT ? "accept" : v == NONE ? "none" : "other";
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
        read_tables(base + ".ft");
        read_rules(base + ".fc");
    }

    long now = 0;   // seconds; the test moves it

    // Decides a packet on the firewalled object whose address is host.
    unsigned decide(const Packet &p, const char *host)
    {
        uint32_t regs[16] = {};
        for (const Rule &r : rules_) {
            if (!applies(r, p, host))
                continue;
            unsigned v = run(r.code, p, regs);
            if (v != NONE)
                return v;
        }
        return DROP;
    }

    // Whether a dynamic table holds a live entry for key.
    bool holds(const std::string &table, const std::vector<uint32_t> &key) const
    {
        auto t = ids_.find(table);
        if (t == ids_.end())
            throw std::runtime_error("no table " + table);
        const Table &tab = tables_.at(t->second);
        auto e = tab.entries.find(key);
        return e != tab.entries.end() && e->second.expires > now;
    }

private:
    struct ScopeEntry {
        std::string dir = "all";
        std::vector<std::string> ifaces{"all"}, hosts{"all"};
    };
    struct Rule {
        std::vector<ScopeEntry> scope;
        std::vector<uint32_t> code;
    };
    struct Entry {
        long expires;
        long timeout;
    };
    struct Table {
        bool dynamic = false, refresh = false;
        long expires = 0;
        std::map<std::vector<uint32_t>, Entry> entries;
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

    void read_tables(const std::string &file)
    {
        std::ifstream in(file);
        if (!in)
            throw std::runtime_error("cannot read " + file);
        std::string line, name;
        Table *cur = nullptr;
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
                        cur->entries[{static_cast<uint32_t>(std::stoul(w, nullptr, 16))}] = Entry{1L << 60, 0};
                continue;
            }
            ws >> w;
            if (w == "name:") {
                ws >> name;
            } else if (w == "id:") {
                ws >> w;
                int id = std::stoi(w, nullptr, 16);
                ids_[name] = id;
                cur = &tables_[id];
            } else if (w == "dynamic" && cur) {
                cur->dynamic = true;
            } else if (w == "expires" && cur) {
                ws >> w;
                cur->expires = std::stol(w, nullptr, 16);
            } else if (w == "refresh" && cur) {
                cur->refresh = true;
            }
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

    Table &table(unsigned id)
    {
        auto t = tables_.find(static_cast<int>(id));
        if (t == tables_.end())
            throw std::runtime_error("unknown table " + std::to_string(id));
        return t->second;
    }

    bool lookup(Table &t, const std::vector<uint32_t> &key)
    {
        auto e = t.entries.find(key);
        if (e == t.entries.end() || e->second.expires <= now)
            return false;
        if (t.refresh)
            e->second.expires = now + e->second.timeout;
        return true;
    }

    unsigned run(const std::vector<uint32_t> &code, const Packet &p, uint32_t *regs)
    {
        std::vector<uint32_t> st;
        auto pop = [&] {
            if (st.empty())
                throw std::runtime_error("stack underflow");
            uint32_t v = st.back();
            st.pop_back();
            return v;
        };
        auto popn = [&](unsigned n) {
            if (st.size() < n)
                throw std::runtime_error("stack underflow");
            std::vector<uint32_t> v(st.end() - n, st.end());
            st.resize(st.size() - n);
            return v;
        };
        auto load = [&](unsigned off, unsigned n) {
            uint32_t v = 0;
            for (unsigned k = 0; k < n; ++k)
                v = v << 8 | (off + k < p.bytes.size() ? p.bytes[off + k] : 0);
            return v;
        };
        size_t pc = 0;
        while (pc < code.size()) {
            uint32_t w = code[pc];
            unsigned op = w >> 24, d = w & 0xfff, imm = w & 0xffffff;
            unsigned k = (w >> 12) & 0xf, tab = (w >> 16) & 0xff, n = w & 0xfff;
            bool jump = false, has_result = false;
            uint32_t r = 0;
            switch (op) {
            case 0x01: st.push_back(load(w & 0xfff, 4)); break;
            case 0x02: st.push_back(load(w & 0xfff, 2)); break;
            case 0x03: st.push_back(load(w & 0xfff, 1)); break;
            case 0x04: st.push_back(imm); break;
            case 0x0d: st.push_back((pop() & 0xffffff) | imm << 24); break;
            case 0x07:
                popn((w >> 12) & 0xfff);
                break;
            case 0x08: {
                uint32_t v = pop();
                for (unsigned c = 0; c <= ((w >> 12) & 0xfff); ++c)
                    st.push_back(v);
                break;
            }
            case 0x10: case 0x11: case 0x14: {
                uint32_t b = pop(), a = pop();
                r = op == 0x10 ? (a || b) : op == 0x11 ? (a && b) : ((a != 0) != (b != 0));
                has_result = true;
                break;
            }
            case 0x12: case 0x13:
                r = op == 0x13 ? pop() != 0 : pop() == 0;
                has_result = true;
                break;
            case 0x15: case 0x16:
                if (st.empty())
                    throw std::runtime_error("stack underflow");
                jump = d != 0 && (op == 0x16 ? st.back() != 0 : st.back() == 0);
                break;
            case 0x40: case 0x41: case 0x42: case 0x43: case 0x44: case 0x45: {
                uint32_t b = pop(), a = pop();
                r = op == 0x40 ? a == b : op == 0x41 ? a < b : op == 0x42 ? a > b : op == 0x43 ? a >= b
                    : op == 0x44 ? a <= b : a != b;
                has_result = true;
                break;
            }
            case 0x20: case 0x21: case 0x22: {
                uint32_t b = pop(), a = pop();
                st.push_back(op == 0x20 ? (a | b) : op == 0x21 ? (a & b) : (a ^ b));
                break;
            }
            case 0x24: case 0x25: case 0x26: case 0x27: case 0x28: case 0x29: {
                uint32_t b = op >= 0x27 ? imm << 8 : imm, a = pop();
                unsigned o = op >= 0x27 ? op - 3 : op;
                st.push_back(o == 0x24 ? (a | b) : o == 0x25 ? (a & b) : (a ^ b));
                break;
            }
            case 0x50: case 0x53: {   // in, nin
                std::vector<uint32_t> key = popn(k + 1);
                bool found = lookup(table(tab), key);
                r = op == 0x50 ? found : !found;
                has_result = true;
                break;
            }
            case 0x51: case 0x54: {   // set, setwto
                std::vector<uint32_t> key = popn(k + 1);
                Table &t = table(tab);
                long timeout = t.expires;
                if (op == 0x54) {
                    timeout = key.back();
                    key.pop_back();
                }
                t.entries[key] = Entry{now + timeout, timeout};
                r = 1;
                has_result = true;
                break;
            }
            case 0xb0: case 0xb3: {   // put, putwto
                popn(n);   // the values
                std::vector<uint32_t> key = popn(k + 1);
                Table &t = table(tab);
                long timeout = t.expires;
                if (op == 0xb3) {
                    timeout = key.back();
                    key.pop_back();
                }
                t.entries[key] = Entry{now + timeout, timeout};
                st.push_back(1);
                break;
            }
            case 0x60:
                jump = true;
                break;
            case 0x90:   // log
                popn((w >> 10) & 0x7f);
                st.push_back(1);
                break;
            case 0xa0:   // setreg
                regs[(w >> 12) & 0xf] = (w & 0xfff) == 0xfff ? pop() : (w & 0xfff);
                st.push_back(1);
                break;
            case 0xa1:   // getreg
                st.push_back(regs[(w >> 12) & 0xf]);
                break;
            default:
                throw std::runtime_error("unexpected word " + std::to_string(w));
            }
            if (has_result) {
                if (d == 0)
                    st.push_back(r);
                else
                    jump = r != 0;
            }
            if (jump) {
                if (d >= 0xff0)
                    return d;
                pc += d;
            } else {
                ++pc;
            }
        }
        return NONE;
    }

    std::map<std::string, int> ids_;
    std::map<int, Table> tables_;
    std::vector<Rule> rules_;
};

} // namespace policyrun
