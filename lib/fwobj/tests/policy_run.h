// A small runner of compiled policies for the tests of generated scripts:
// the compiled files are read as the installer reads them (fw_read), the
// tables loaded into an engine of the test's own process, and packets
// decided by the engine's interpreter (engine/efilter.h,
// engine/semantics.md) with the code that fw_scope selects for their
// interface, direction and host; the dynamic tables live on between
// packets, on a clock the test moves.
#pragma once

#include "engine/engine.h"
#include "fwsys/fwload.h"
#include "fwsys/fwread.h"

#include <arpa/inet.h>

#include <cstdint>
#include <map>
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
    // Reads the compiled files <base>.fc, .ft and .lg as the installer does
    // (fw_read) and loads the tables; throws when they cannot be read.
    explicit Policy(const std::string &base)
    {
        eng_reset(E_);
        size_t slash = base.rfind('/');
        std::string dir = slash == std::string::npos ? "." : base.substr(0, slash);
        ld_ = fw_read(base.substr(slash + 1).c_str(), dir.c_str());
        if (!ld_)
            throw std::runtime_error("cannot read " + base);
        for (const fw_table &t : ld_->tables)
            if (eng_tab_load_rows(E_, t.rec, t.rows) != 0)
                throw std::runtime_error(std::string("the engine refuses the table ") + t.rec.name);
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

    // The log records the last packet decided made: each one's data words
    // (its fields, then the number of its action text).
    std::vector<std::vector<uint32_t>> records() const
    {
        std::vector<std::vector<uint32_t>> out;
        for (const EngRunRec &rec : E_.run.recs) {
            const uint8_t *d = E_.run.recbuf.data() + rec.off;
            std::vector<uint32_t> words;
            for (uint32_t k = 0; k + 4 <= rec.len; k += 4)
                words.push_back(uint32_t{d[k]} << 24 | uint32_t{d[k + 1]} << 16 | uint32_t{d[k + 2]} << 8 | d[k + 3]);
            out.push_back(words);
        }
        return out;
    }

    // Whether a dynamic table holds a live entry for key.
    bool holds(const std::string &table, const std::vector<uint32_t> &key) const
    {
        for (const EngTable &t : E_.tabs) {
            if (!t.loaded || table != t.def.name)
                continue;
            EngKey k;
            k.n = static_cast<uint8_t>(key.size());
            std::copy(key.begin(), key.end(), k.w);
            auto e = t.ents.find(k);
            uint32_t clock = static_cast<uint32_t>(CLOCK0 + now);
            return e != t.ents.end() && (e->second.expires == 0 || e->second.expires > clock);
        }
        throw std::runtime_error("no table " + table);
    }

private:
    static constexpr long CLOCK0 = 1000;  // the engine's clock when the test's stands at 0

    // The code installed for the packet's interface and direction on host
    // (fw_scope), decoded once.
    const EngProg &code_for(const Packet &p, const char *host)
    {
        std::string key = p.dir + " " + p.iface + " " + host;
        auto it = progs_.find(key);
        if (it != progs_.end())
            return it->second;
        std::vector<uint32_t> words;
        int disp;
        fw_scope(*ld_, p.iface.c_str(), p.dir.c_str(), {host}, &words, &disp);
        EngProg prog;
        std::string why;
        if (eng_prog_load(E_, words.data(), words.size(), nullptr, &prog, &why) < 0)
            throw std::runtime_error("the engine refuses the policy: " + why);
        return progs_.emplace(key, std::move(prog)).first->second;
    }

    Engine E_;
    fw_loadp ld_;
    std::map<std::string, EngProg> progs_;
};

} // namespace policyrun
