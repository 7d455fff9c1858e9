// Arbitrary code words and packets into the loader and the interpreter.
// Input: one byte of flags, a 16-bit word count (big-endian), that many
// words (big-endian), and the rest is the packet, run as it is (the
// interpreter must never read outside it, whatever it holds). Tables 0 to
// 3 are loaded, so that table words decode; code the loader takes runs on
// an interface with the accounting and logging of real packets. Flag 4
// puts a run of rules the classifier indexes before the words (their
// values taken from the words), so that the code after an index is
// arbitrary. The code decides alike indexed, fused without the index and
// plain.
#include "engine/engine.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>

namespace {

// Rules of the generated shape: [12] & mask = a, then [9:1] = 6, then a
// verdict; each goes on to the next when a test fails. The values a are
// the packet's source (masked) with its third byte plus 0, 0, 1, 1, 2, 2:
// two rules with each key, the first two the packet's own.
void indexed_run(std::vector<uint32_t> &out, const uint8_t *pkt, size_t len, bool mixed)
{
    uint32_t src = len >= 16 ? uint32_t{pkt[12]} << 24 | uint32_t{pkt[13]} << 16 : 0;
    uint8_t third = len >= 16 ? pkt[14] : 0;
    for (uint32_t r = 0; r < 6; r++) {
        uint32_t mask = mixed && r % 3 == 2 ? 0xffff0000u : 0xffffff00u;
        uint32_t a = (src | static_cast<uint32_t>(static_cast<uint8_t>(third + r / 2)) << 8) & mask;
        uint32_t rule[] = {0x0100000cu,
                           0x28000000u | mask >> 8,  // andbh: /24 (or /16)
                           0x04000000u | (a & 0xffffff),
                           0x0d000000u | a >> 24,
                           0x40000000u,
                           0x15000007u,  // tnot to the next rule
                           0x03000009u,
                           0x04000006u,
                           0x40000000u,
                           0x11000000u,
                           0x15000002u,
                           0x60000ff0u | (r % 3)};
        out.insert(out.end(), rule, rule + sizeof rule / sizeof rule[0]);
    }
}

void load_tables(Engine &E)
{
    const struct {
        const char *name;
        uint32_t kind, width, expires, refresh, limit;
    } defs[] = {
        {"stat", FW_TAB_STATIC, 1, 0, 0, 0},
        {"conns", FW_TAB_DYNAMIC, 2, 60, 1, 0},
        {"small", FW_TAB_DYNAMIC, 1, 0, 0, 4},
        {"pairs", FW_TAB_STATIC, 2, 0, 0, 0},
    };
    uint32_t rows[] = {0x0a000001, 0x0a000002, 1, 2, 3, 4};
    for (uint32_t id = 0; id < 4; id++) {
        fw_tabrec r{};
        snprintf(r.name, sizeof r.name, "%s", defs[id].name);
        r.kind = defs[id].kind;
        r.id = id;
        r.width = defs[id].width;
        if (defs[id].expires)
            r.attrs[r.nattrs++] = fw_tabattr{FW_ATTR_EXPIRES << 8 | 1, {defs[id].expires, 0}};
        if (defs[id].refresh)
            r.attrs[r.nattrs++] = fw_tabattr{FW_ATTR_REFRESH << 8, {0, 0}};
        if (defs[id].limit)
            r.attrs[r.nattrs++] = fw_tabattr{FW_ATTR_LIMIT << 8 | 1, {defs[id].limit, 0}};
        r.count = r.kind == FW_TAB_STATIC ? 2 : 0;
        eng_tab_load(E, r, reinterpret_cast<const uint8_t *>(rows + (id == 3 ? 2 : 0)), r.count * r.width * 4);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Engine E;
    static EngIf *ifp = nullptr;
    if (!ifp) {
        eng_reset(E);
        E.clock_fixed = 1000;
        ifp = eng_if_add(E, "fuzz0");
    }
    if (size < 3)
        return 0;
    uint8_t flags = data[0];
    size_t n = static_cast<size_t>(data[1]) << 8 | data[2];
    data += 3, size -= 3;
    if (n * 4 > size)
        n = size / 4;
    const size_t nin = n;
    std::vector<uint32_t> input(n), words;
    for (size_t k = 0; k < n; k++)
        input[k] = uint32_t{data[4 * k]} << 24 | uint32_t{data[4 * k + 1]} << 16 | uint32_t{data[4 * k + 2]} << 8 |
                   data[4 * k + 3];
    if (flags & 4)
        indexed_run(words, data + 4 * nin, size - 4 * nin, flags & 8);
    words.insert(words.end(), input.begin(), input.end());
    n = words.size();
    // The packet gets a buffer of its own, so that a read past it is seen.
    std::vector<uint8_t> pkt(data + 4 * nin, data + size);

    eng_tab_reset(E);
    load_tables(E);
    E.domains.clear();
    E.dom_asked.clear();
    if (flags & 1)
        E.domains[htonl(0x0a000001)] = 0x5;
    std::vector<uint32_t> rules;
    if ((flags & 2) && n > 1)
        rules = {0, static_cast<uint32_t>(n / 2)};
    auto prog = std::make_shared<EngProg>();
    std::string why;
    if (eng_prog_load(E, words.data(), words.size(), rules.empty() ? nullptr : &rules, prog.get(), &why) < 0)
        return 0;
    // The same code decoded without the index, and without fused runs,
    // decides alike, on tables just as they were.
    eng_index_runs = false;
    EngProg fused;
    int rc = eng_prog_load(E, words.data(), words.size(), rules.empty() ? nullptr : &rules, &fused, &why);
    eng_index_runs = true;
    eng_fuse_runs = false;
    EngProg plain;
    if (rc == 0)
        rc = eng_prog_load(E, words.data(), words.size(), rules.empty() ? nullptr : &rules, &plain, &why);
    eng_fuse_runs = true;
    if (rc < 0)
        abort();
    EngPkt pk;
    pk.data = pkt.data();
    pk.len = static_cast<uint32_t>(pkt.size());
    pk.have_time = true;
    // Each run from the same tables; what it left: its records and the
    // entries of the dynamic tables.
    auto run = [&](const EngProg &P, EngResult *res) {
        eng_tab_reset(E);
        load_tables(E);
        E.dom_asked.clear();
        eng_prog_run(E, P, pk, res);
        std::vector<std::vector<uint32_t>> left;
        for (const EngRunRec &r : E.run.recs) {
            left.push_back({r.format | (r.trap ? 0x100u : 0)});
            left.back().insert(left.back().end(), E.run.recbuf.begin() + r.off, E.run.recbuf.begin() + r.off + r.len);
        }
        size_t recs = left.size();
        for (int t = 0; t < 4; t++)
            for (const auto &[k, e] : E.tabs[t].ents) {
                left.push_back({static_cast<uint32_t>(t), e.expires});
                left.back().insert(left.back().end(), k.w, k.w + k.n);
                left.back().insert(left.back().end(), e.vals, e.vals + e.nvals);
            }
        std::sort(left.begin() + static_cast<long>(recs), left.end());
        return left;
    };
    EngResult a, b, c;
    run(plain, &a);
    auto lb = run(*prog, &b), lc = run(fused, &c);
    if (a.verdict != b.verdict || a.reason != b.reason)
        abort();
    if (b.verdict != c.verdict || b.reason != c.reason || b.word != c.word || lb != lc)
        abort();
    eng_tab_reset(E);
    load_tables(E);
    E.dom_asked.clear();
    ifp->code[0].installed = true;
    ifp->code[0].prog = prog;
    EngPkt k;
    k.data = pkt.data();
    k.len = static_cast<uint32_t>(pkt.size());
    eng_pkt_context(E, ifp, 0, &k);
    EngResult res;
    eng_decide(E, *ifp, 0, k, &res);
    std::vector<uint8_t> m;
    while (eng_log_take(E, &m)) {
    }
    ifp->code[0] = EngCode{};
    return 0;
}
