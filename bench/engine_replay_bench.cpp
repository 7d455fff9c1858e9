// The interpreter's speed on captured packets, in the same run beside
// libpcap's own filter interpreter (pcap_offline_filter) on the same packets:
//
// 1. a small policy against the equivalent filter expression (goal: at
//    least as fast);
// 2. a policy whose one rule looks the source up in a static table of 10
//    and of 10,000 addresses (goal: the same cost per packet);
// 3. the example gateway's generated rule base, with the classifier and
//    without it;
// 4. large rule bases: 10, 1,000 and 10,000 rules of the simple form
//    (source address and TCP port, accept), on packets that hit a rule and
//    on packets that miss them all, indexed and plain, beside libpcap at 10
//    and 1,000 (goals: 10,000 rules at most 3 times the cost of 10; at
//    least 25 times faster than libpcap at 1,000), and the memory the
//    installed code takes per rule.
//
// The IPv4 packets of the kept captures (engine/tests/captures) are read
// into memory first; each side then decides all of them, round after round.
// Policies are compiled by the fwc of this build's example installation.
//
// Usage: engine_replay_bench [SECONDS per measurement, default 1; the
// measurements compared take turns in five rounds and the best round of
// each counts]
// ENGINE_BENCH_FWDIR names another installation whose fwc compiles the
// policies (the default is this build's example installation).
#include "bench/bench_util.h"
#include "engine/engine.h"
#include "fwsys/fwload.h"
#include "fwsys/fwread.h"

#include <memory>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <pcap/pcap.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Packet = std::vector<uint8_t>;

std::string build_dir()
{
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string self(buf, n > 0 ? static_cast<size_t>(n) : 0);
    auto cut = self.rfind("/engine/");
    return cut == std::string::npos ? "." : self.substr(0, cut);
}

std::vector<Packet> read_packets(Engine &E)
{
    std::vector<Packet> out;
    std::string dir = std::string(FW_SOURCE_DIR) + "/engine/tests/captures";
    for (const auto &f : std::filesystem::directory_iterator(dir)) {
        std::string path = f.path().string();
        if (path.find(".pcap") == std::string::npos)
            continue;
        auto src = eng_src_open(E, "pcap", path.c_str());
        if (!src)
            continue;
        while (src->kind->read(E, *src, ENG_SRC_BATCH) > 0)
            for (const EngSrcPkt &p : src->batch)
                if (p.status == ES_IPV4)
                    out.emplace_back(p.data, p.data + p.len);
        eng_src_close(E, src);
    }
    return out;
}

// Compiles a script with the example installation's fwc into dir and reads
// it back as the installer does.
fw_loadp compile(const std::string &dir, const std::string &name, const std::string &script)
{
    std::ofstream(dir + "/" + name + ".pf") << script;
    const char *other = getenv("ENGINE_BENCH_FWDIR");
    std::string fwdir = other && *other ? other : build_dir() + "/fwdir";
    std::string cmd = "FWC_NORESOLVE=1 FWDIR='" + fwdir + "' FWTMP='" + dir + "' sh '" + fwdir + "/bin/fwc' '" + dir + "/" + name +
                      ".pf' >/dev/null 2>&1";
    if (system(cmd.c_str()) != 0) {
        fprintf(stderr, "cannot compile %s\n", name.c_str());
        exit(1);
    }
    fw_loadp ld = fw_read(name.c_str(), dir.c_str());
    if (!ld)
        exit(1);
    return ld;
}

// An engine with the policy's tables and its code for "all" inbound.
struct Loaded {
    Engine E;
    EngIf *ifp = nullptr;
};
std::unique_ptr<Loaded> load(const fw_loadst &ld, const char *host = "all", bool indexed = true)
{
    auto L = std::make_unique<Loaded>();
    eng_reset(L->E);
    L->E.clock_fixed = 1000;
    for (const fw_table &t : ld.tables)
        eng_tab_load_rows(L->E, t.rec, t.rows);
    std::vector<uint32_t> code;
    int disp;
    fw_scope(ld, "le0", "in", {host}, &code, &disp);
    auto prog = std::make_shared<EngProg>();
    std::string why;
    eng_index_runs = indexed;
    int rc = eng_prog_load(L->E, code.data(), code.size(), nullptr, prog.get(), &why);
    eng_index_runs = true;
    if (rc < 0) {
        fprintf(stderr, "refused: %s\n", why.c_str());
        exit(1);
    }
    L->ifp = eng_if_add(L->E, "le0x");
    L->ifp->code[0].installed = true;
    L->ifp->code[0].prog = prog;
    return L;
}

// Packets per second of the engine deciding every packet (counted and
// logged as live ones are), and how many it accepted in one round.
double engine_rate(Loaded &L, const std::vector<Packet> &pkts, double secs, size_t *accepted)
{
    EngResult res;
    size_t n = 0, acc = 0;
    double t0 = bench_now(), t;
    std::vector<uint8_t> m;
    do {
        for (const Packet &p : pkts) {
            EngPkt k;
            k.data = p.data();
            k.len = static_cast<uint32_t>(p.size());
            eng_pkt_context(L.E, L.ifp, 0, &k);
            eng_decide(L.E, *L.ifp, 0, k, &res);
            acc += res.verdict == V_ACCEPT;
        }
        while (eng_log_take(L.E, &m)) {
        }
        n += pkts.size();
        if (n == pkts.size())
            *accepted = acc;
    } while ((t = bench_now() - t0) < secs);
    return static_cast<double>(n) / t;
}

// The same with the interpreter alone: the code run on each packet, no
// context registers filled, nothing counted or logged.
double interp_rate(Loaded &L, const std::vector<Packet> &pkts, double secs)
{
    EngResult res;
    size_t n = 0;
    const EngProg &prog = *L.ifp->code[0].prog;
    EngPkt k;
    k.have_time = true;
    double t0 = bench_now(), t;
    do {
        for (const Packet &p : pkts) {
            k.data = p.data();
            k.len = static_cast<uint32_t>(p.size());
            eng_prog_run(L.E, prog, k, &res);
        }
        n += pkts.size();
    } while ((t = bench_now() - t0) < secs);
    return static_cast<double>(n) / t;
}

// A filter expression compiled by libpcap (with its optimizer).
struct PcapFilter {
    pcap_t *dead = nullptr;
    bpf_program fp{};
    explicit PcapFilter(const char *expr)
    {
        dead = pcap_open_dead(DLT_RAW, 65535);
        if (pcap_compile(dead, &fp, expr, 1, PCAP_NETMASK_UNKNOWN) < 0) {
            fprintf(stderr, "pcap_compile: %s\n", pcap_geterr(dead));
            exit(1);
        }
    }
    ~PcapFilter()
    {
        pcap_freecode(&fp);
        pcap_close(dead);
    }
};

double pcap_rate(const bpf_program &fp, const std::vector<Packet> &pkts, double secs, size_t *accepted)
{
    size_t n = 0, acc = 0;
    double t0 = bench_now(), t;
    do {
        for (const Packet &p : pkts) {
            pcap_pkthdr h{};
            h.caplen = h.len = static_cast<bpf_u_int32>(p.size());
            acc += pcap_offline_filter(&fp, &h, p.data()) != 0;
        }
        n += pkts.size();
        if (n == pkts.size())
            *accepted = acc;
    } while ((t = bench_now() - t0) < secs);
    return static_cast<double>(n) / t;
}

double pcap_rate(const char *expr, const std::vector<Packet> &pkts, double secs, size_t *accepted)
{
    PcapFilter f(expr);
    return pcap_rate(f.fp, pkts, secs, accepted);
}

std::string dotted(uint32_t a)
{
    char buf[20];
    snprintf(buf, sizeof buf, "%u.%u.%u.%u", a >> 24, a >> 16 & 255, a >> 8 & 255, a & 255);
    return buf;
}

// A 40-byte TCP SYN from src to 10.0.0.2, destination port dport.
Packet tcp_syn(uint32_t src, unsigned dport)
{
    Packet p(40, 0);
    const uint8_t head[] = {0x45, 0, 0, 40, 0x12, 0x34, 0x40, 0, 64, 6, 0, 0,
                            uint8_t(src >> 24), uint8_t(src >> 16), uint8_t(src >> 8), uint8_t(src), 10, 0, 0, 2,
                            0x04, 0xd2, uint8_t(dport >> 8), uint8_t(dport)};
    std::copy(head, head + sizeof head, p.begin());
    p[32] = 0x50;
    p[33] = 0x02;
    return p;
}

// The rules of the simple form: rule r accepts TCP from 11.0.x.y (r) to
// port 1000 + r % 50.
uint32_t rule_src(size_t r) { return 0x0b000000u + static_cast<uint32_t>(r); }
unsigned rule_port(size_t r) { return 1000 + static_cast<unsigned>(r % 50); }

// Section 4: large rule bases.
void large_rule_bases(const std::string &dir, double secs)
{
    // Packets: 100,000 that hit rules spread over the rule base, and
    // 100,000 of which 99 % miss every rule (another source, or the right
    // source and another port).
    const size_t sizes[] = {10, 1000, 10000};
    const int nsizes = 3;
    std::unique_ptr<Loaded> idx[nsizes], plain[nsizes];
    std::vector<Packet> hits[nsizes], misses[nsizes];
    std::unique_ptr<PcapFilter> pf[nsizes];
    uint32_t seed = 12345;
    auto rnd = [&seed] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
    for (int s = 0; s < nsizes; s++) {
        size_t n = sizes[s];
        std::string script = "#include \"base.def\"\n", expr;
        for (size_t r = 0; r < n; r++) {
            script += "accept ip_src = " + dotted(rule_src(r)) + ", tcp, dport = " + std::to_string(rule_port(r)) + ";\n";
            if (n <= 1000)
                expr += std::string(r ? " or " : "") + "(src host " + dotted(rule_src(r)) + " and tcp dst port " +
                        std::to_string(rule_port(r)) + ")";
        }
        script += "drop;\n";
        std::string name = "simple" + std::to_string(n);
        fw_loadp ld = compile(dir, name, script);
        idx[s] = load(*ld, "all", true);
        plain[s] = load(*ld, "all", false);
        for (int k = 0; k < 100000; k++) {
            size_t r = rnd() % n;
            hits[s].push_back(tcp_syn(rule_src(r), rule_port(r)));
            if (k % 100 == 0)
                misses[s].push_back(tcp_syn(rule_src(r), rule_port(r)));
            else if (k % 2)
                misses[s].push_back(tcp_syn(0x0c000000u + rnd(), rule_port(r)));
            else
                misses[s].push_back(tcp_syn(rule_src(r), 2000 + rnd() % 1000));
        }
        if (!expr.empty()) {
            double t0 = bench_now();
            pf[s] = std::make_unique<PcapFilter>(expr.c_str());
            printf("libpcap compiled the filter of %zu rules in %.2f s\n", n, bench_now() - t0);
        }
    }
    // ns/packet, best of the interleaved rounds: [size][hits, misses][the
    // interpreter alone indexed, plain; libpcap; the engine deciding
    // (counts, log, registers) indexed]
    double ns[nsizes][2][4];
    for (auto &a : ns)
        for (auto &b : a)
            for (double &c : b)
                c = 1e30;
    size_t acc;
    for (int round = 0; round < 5; round++)
        for (int s = 0; s < nsizes; s++)
            for (int m = 0; m < 2; m++) {
                const std::vector<Packet> &pk = m ? misses[s] : hits[s];
                ns[s][m][0] = std::min(ns[s][m][0], 1e9 / interp_rate(*idx[s], pk, secs / 5));
                ns[s][m][1] = std::min(ns[s][m][1], 1e9 / interp_rate(*plain[s], pk, secs / 5));
                if (pf[s])
                    ns[s][m][2] = std::min(ns[s][m][2], 1e9 / pcap_rate(pf[s]->fp, pk, secs / 5, &acc));
                ns[s][m][3] = std::min(ns[s][m][3], 1e9 / engine_rate(*idx[s], pk, secs / 5, &acc));
            }
    printf("\nsimple rules (source address and TCP port, accept), ns/packet, best of 5 interleaved rounds:\n");
    printf("%8s  %-6s %10s %10s %12s %16s\n", "rules", "", "indexed", "plain", "libpcap", "engine deciding");
    for (int s = 0; s < nsizes; s++)
        for (int m = 0; m < 2; m++) {
            printf("%8zu  %-6s %10.1f %10.1f", sizes[s], m ? "misses" : "hits", ns[s][m][0], ns[s][m][1]);
            if (pf[s])
                printf(" %12.1f", ns[s][m][2]);
            else
                printf(" %12s", "-");
            printf(" %16.1f\n", ns[s][m][3]);
        }
    printf("(indexed, plain: the interpreter alone, as libpcap's filter; engine deciding: indexed, with the\n"
           " counting, logging and context registers of a live packet)\n");
    for (int m = 0; m < 2; m++) {
        const char *what = m ? "misses" : "hits";
        printf("%s: 10,000 rules cost %.2f times 10 rules, the engine deciding %.2f times (goal: at most 3)\n", what,
               ns[2][m][0] / ns[0][m][0], ns[2][m][3] / ns[0][m][3]);
        printf("%s: at 1,000 rules libpcap costs %.1f times the engine (goal: at least 25)\n", what,
               ns[1][m][2] / ns[1][m][0]);
    }
    for (int s = 0; s < nsizes; s++) {
        const EngProg &P = *idx[s]->ifp->code[0].prog;
        size_t in_index = 0;
        for (const EngIndex &X : P.indexes)
            in_index += X.rules;
        printf("%6zu rules: installed code %8zu bytes, %6.0f bytes per rule (%zu of the rules indexed)\n", sizes[s],
               eng_prog_bytes(P), static_cast<double>(eng_prog_bytes(P)) / static_cast<double>(sizes[s]), in_index);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    double secs = argc > 1 ? atof(argv[1]) : 1.0;
    char tmpl[] = "/tmp/engine_bench.XXXXXX";
    if (!mkdtemp(tmpl))
        return 1;
    std::string dir = tmpl;
    // The large rule bases need more words than the default code limit:
    // this run's installation directory raises it.
    std::filesystem::create_directories(dir + "/conf");
    std::ofstream(dir + "/conf/sys.conf") << "codelimit=16777216\n";
    setenv("FWDIR", dir.c_str(), 1);
    Engine reader;
    eng_reset(reader);
    std::vector<Packet> pkts = read_packets(reader);
    printf("%zu IPv4 packets of the kept captures, %.1f s per measurement\n\n", pkts.size(), secs);

    // 1. A small policy and its filter expression.
    const char *policy = "#include \"base.def\"\n"
                         "accept tcp, ([6:2] & 8191) = 0, dport = 22;\n"
                         "accept udp, ([6:2] & 8191) = 0, dport = 53;\n"
                         "accept udp, ([6:2] & 8191) = 0, sport = 53;\n"
                         "accept icmp;\n"
                         "drop;\n";
    const char *expr = "(tcp dst port 22) or (udp dst port 53) or (udp src port 53) or icmp";
    auto small = load(*compile(dir, "small", policy));
    size_t acc_e = 0, acc_p = 0;
    // The machine is shared: the measurements take turns, five rounds, and
    // the best of each counts.
    double e = 0, i = 0, p = 0;
    for (int round = 0; round < 5; round++) {
        p = std::max(p, pcap_rate(expr, pkts, secs / 5, &acc_p));
        i = std::max(i, interp_rate(*small, pkts, secs / 5));
        e = std::max(e, engine_rate(*small, pkts, secs / 5, &acc_e));
    }
    printf("small policy (4 rules): pcap_offline_filter %12.0f packets/s (accepted %zu)\n", p, acc_p);
    printf("  engine interpreter alone                  %12.0f packets/s   ratio %.2f\n", i, i / p);
    printf("  engine deciding (counts, log, registers)  %12.0f packets/s   ratio %.2f   (accepted %zu)\n", e, e / p,
           acc_e);
    small->E.counters = fw_counters{};
    engine_rate(*small, pkts, 0, &acc_e);
    printf("  operations run per packet: %.1f\n",
           static_cast<double>(small->E.counters.operations) / static_cast<double>(small->E.counters.packets));

    // 2. A table of 10 and of 10,000 addresses, the capture's sources in both.
    std::vector<uint32_t> srcs;
    for (const Packet &k : pkts) {
        uint32_t a = uint32_t{k[12]} << 24 | uint32_t{k[13]} << 16 | uint32_t{k[14]} << 8 | k[15];
        if (srcs.size() < 5 && std::find(srcs.begin(), srcs.end(), a) == srcs.end())
            srcs.push_back(a);
    }
    double per[2] = {1e30, 1e30};
    std::unique_ptr<Loaded> tables[2];
    size_t accepted[2] = {0, 0};
    for (int big = 0; big < 2; big++) {
        size_t size = big ? 10000 : 10;
        std::string t = "#include \"base.def\"\nsrcs = {";
        for (size_t i = 0; i < size; i++) {
            uint32_t a = i < srcs.size() ? srcs[i] : 0x0b000000u + static_cast<uint32_t>(i) * 7;
            char buf[24];
            snprintf(buf, sizeof buf, "%s%u.%u.%u.%u", i ? ", " : " ", a >> 24, a >> 16 & 255, a >> 8 & 255, a & 255);
            t += buf;
        }
        t += " };\naccept ip_src in srcs;\ndrop;\n";
        tables[big] = load(*compile(dir, big ? "big" : "ten", t));
    }
    for (int round = 0; round < 5; round++)
        for (int big = 0; big < 2; big++)
            per[big] = std::min(per[big], 1e9 / engine_rate(*tables[big], pkts, secs / 5, &accepted[big]));
    for (int big = 0; big < 2; big++)
        printf("table of %5d addresses      engine %12.0f packets/s   %6.1f ns/packet   (accepted %zu)\n",
               big ? 10000 : 10, 1e9 / per[big], per[big], accepted[big]);
    printf("cost per packet, 10,000 entries against 10: ratio %.2f\n", per[1] / per[0]);

    // 3. The example rule base, on the gateway's outside interface, with
    // the classifier and without it.
    std::string gen = "FWDIR='" + build_dir() + "/fwdir' '" + build_dir() + "/fwdir/bin/fw' gen '" +
                      std::string(FW_SOURCE_DIR) + "/fwdir/conf/gateway.W' > '" + dir + "/gw.out' 2>/dev/null";
    if (system(gen.c_str()) == 0) {
        std::ifstream in(dir + "/gw.out");
        std::string script((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        fw_loadp ld = compile(dir, "gw", script);
        auto with = load(*ld, "192.0.2.1", true), without = load(*ld, "192.0.2.1", false);
        size_t acc = 0, acc2 = 0;
        double r[2] = {0, 0};
        for (int round = 0; round < 5; round++) {
            r[0] = std::max(r[0], engine_rate(*without, pkts, secs / 5, &acc2));
            r[1] = std::max(r[1], engine_rate(*with, pkts, secs / 5, &acc));
        }
        auto ops = [&](Loaded &L) {
            L.E.counters = fw_counters{};
            size_t a;
            engine_rate(L, pkts, 0, &a);
            return static_cast<double>(L.E.counters.operations) / static_cast<double>(L.E.counters.packets);
        };
        size_t in_index = 0;
        for (const EngIndex &X : with->ifp->code[0].prog->indexes)
            in_index += X.rules;
        printf("example rule base, plain       engine %12.0f packets/s   %6.1f ns/packet   (accepted %zu), %.1f "
               "operations per packet\n",
               r[0], 1e9 / r[0], acc2, ops(*without));
        printf("example rule base, classifier  engine %12.0f packets/s   %6.1f ns/packet   (accepted %zu), %.1f "
               "operations per packet, %zu indexes of %zu rules\n",
               r[1], 1e9 / r[1], acc, ops(*with), with->ifp->code[0].prog->indexes.size(), in_index);
    }

    // 4. Large rule bases.
    large_rule_bases(dir, secs);
    std::filesystem::remove_all(dir);
    return 0;
}
