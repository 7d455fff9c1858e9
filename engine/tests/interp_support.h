// An engine in the test's own process for the interpreter tests: tables
// loaded as request 10 would, code decoded by the loader, packets built
// byte by byte.
#pragma once

#include "engine/engine.h"
#include "fwc/opcodes.h"

#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace interp {

using Words = std::vector<uint32_t>;
using Bytes = std::vector<uint8_t>;

// Words of the instruction table.
inline uint32_t W(unsigned op, std::initializer_list<std::pair<FcFieldId, unsigned>> fields = {})
{
    uint32_t w = fc_word(op);
    for (auto [f, v] : fields)
        w = fc_set(w, f, v);
    return w;
}
inline uint32_t lit(unsigned v) { return W(OP_PUSHLIT, {{FC_IMM, v}}); }
inline uint32_t test(unsigned op, unsigned d = 0) { return W(op, {{FC_DISP, d}}); }
inline uint32_t load(unsigned op, unsigned off, unsigned sr = 0, unsigned xf = 0)
{
    return W(op, {{FC_OFFSET, off}, {FC_SR, sr}, {FC_XFORM, xf}});
}
inline uint32_t table_op(unsigned op, unsigned tab, unsigned keys, unsigned low = 0)
{
    return W(op, {{FC_TAB, tab}, {FC_KEYS, keys - 1}, {FC_N, low}});
}
inline uint32_t do_(unsigned verdict) { return test(OP_BRANCH, verdict); }

// A 40-byte TCP packet: 10.0.0.1:1234 -> 10.0.0.2:80, SYN.
inline Bytes tcp_packet(const char *src = "10.0.0.1", const char *dst = "10.0.0.2", unsigned sport = 1234,
                        unsigned dport = 80, unsigned proto = 6, size_t len = 40)
{
    Bytes p(len, 0);
    auto put = [&](size_t at, uint32_t v, int n) {
        for (int k = n - 1; k >= 0; --k, v >>= 8)
            if (at + static_cast<size_t>(k) < p.size())
                p[at + static_cast<size_t>(k)] = static_cast<uint8_t>(v);
    };
    put(0, 0x45, 1);
    put(2, static_cast<uint32_t>(len), 2);
    put(4, 0x1234, 2);
    put(6, 0x4000, 2);
    put(8, 64, 1);
    put(9, proto, 1);
    put(12, ntohl(inet_addr(src)), 4);
    put(16, ntohl(inet_addr(dst)), 4);
    put(20, sport, 2);
    put(22, dport, 2);
    put(24, 0x01020304, 4);
    put(32, 0x50, 1);
    put(33, 0x02, 1);
    return p;
}

inline uint32_t ip(const char *dotted) { return ntohl(inet_addr(dotted)); }

class InterpTest : public ::testing::Test {
protected:
    Engine E;
    EngResult res;

    void SetUp() override
    {
        eng_reset(E);
        E.clock_fixed = 1000;
        E.wall_fixed = 20000L * 86400 + 12 * 3600;  // a Friday, noon UTC
    }

    // Loads a table as request 10 does: rows of width words.
    void table(unsigned id, const char *name, bool dynamic, unsigned width, const std::vector<Words> &rows,
               uint32_t expires = 0, bool refresh = false, uint32_t limit = 0)
    {
        fw_tabrec r{};
        snprintf(r.name, sizeof r.name, "%s", name);
        r.kind = dynamic ? FW_TAB_DYNAMIC : FW_TAB_STATIC;
        r.id = id;
        r.width = width;
        auto attr = [&](uint32_t kind, std::initializer_list<uint32_t> vals) {
            fw_tabattr &a = r.attrs[r.nattrs++];
            a.code = kind << 8 | static_cast<uint32_t>(vals.size());
            std::copy(vals.begin(), vals.end(), a.vals);
        };
        if (expires)
            attr(FW_ATTR_EXPIRES, {expires});
        if (refresh)
            attr(FW_ATTR_REFRESH, {});
        if (limit)
            attr(FW_ATTR_LIMIT, {limit});
        Words flat;
        for (const auto &row : rows)
            flat.insert(flat.end(), row.begin(), row.end());
        r.count = static_cast<uint32_t>(rows.size());
        ASSERT_EQ(eng_tab_load(E, r, reinterpret_cast<const uint8_t *>(flat.data()), flat.size() * 4), 0) << name;
    }

    // The loader's refusal, or "" when it takes the code.
    std::string refusal(const Words &code, const std::vector<uint32_t> *rules = nullptr)
    {
        EngProg p;
        std::string why;
        return eng_prog_load(E, code.data(), code.size(), rules, &p, &why) < 0 ? why : "";
    }

    // How the code decides the packet: the verdict's name, "end" (fell off
    // its end) or "short" (a load past the packet). Context registers come
    // from eng_pkt_context (an interface numbered 3, inbound) with the
    // changes in ctx.
    std::string run(const Words &code, const Bytes &pkt = tcp_packet(),
                    std::initializer_list<std::pair<int, uint32_t>> ctx = {})
    {
        EngProg p;
        std::string why;
        if (eng_prog_load(E, code.data(), code.size(), nullptr, &p, &why) < 0)
            return "refused: " + why;
        EngPkt k;
        k.data = pkt.data();
        k.len = static_cast<uint32_t>(pkt.size());
        EngIf i;
        i.num = 3;
        eng_pkt_context(E, &i, 0, &k);
        for (auto [n, v] : ctx)
            k.ctx[n] = v;
        eng_prog_run(E, p, k, &res);
        return res.reason == ER_END ? "end" : res.reason == ER_SHORT ? "short" : eng_verdict_name(res.verdict);
    }

    // run() of code that changes no table, decoded plainly and fused: the
    // two must agree.
    std::string run_both(const Words &code, const Bytes &pkt = tcp_packet())
    {
        eng_fuse_runs = false;
        std::string plain = run(code, pkt);
        eng_fuse_runs = true;
        std::string fused = run(code, pkt);
        EXPECT_EQ(plain, fused) << "fused code decides otherwise";
        return fused;
    }
};

}  // namespace interp
