// "fw replay": a compiled policy decides the packets of a capture file.
//
//   fw replay [-i interface] [-d in|out] [-h host]... [-x file] [-q] policy capture
//   fw replay [options] -s capture
//
// The policy is read as "fw load -e" reads it (the compiled files in FWTMP
// or "tmp"), or with -s the installed local state; the code is selected by
// scope for the interface (default "all": every interface), the direction
// (default inbound) and the host (default: this host's addresses), and run
// by the engine's interpreter in this process with the policy's tables and
// bindings, one packet after another, the tables' clock following the
// capture's. Each packet gets one line: its number, protocol, addresses and
// ports, the verdict as the log names it, the rule that decided ("rule N",
// "end" for the closing drop, "fell off" when the code ran past its end,
// "short" for a load past the packet, "no code" when nothing is selected
// there), and its log records; then the counts. With -x, a file of one
// word per packet ("accept", "reject", "drop", "hold", "vanish", "skip"
// for a packet that is not run, or "undecided") is checked: each packet whose verdict
// differs is reported and the exit status is 1. A packet the capture cut
// short is decided on the bytes it kept; when the code reads past them the
// packet is "undecided", with the number of bytes the code needed.
#include "fwutil/fwcmds.h"

#include "engine/engine.h"
#include "fwsys/fwload.h"
#include "fwsys/fwread.h"
#include "fwsys/fwstate.h"
#include "fwu/cmdhelp.h"
#include "fwu/error.h"
#include "fwu/fwcopen.h"
#include "fwu/fwfile.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

[[noreturn]] void usage()
{
    fw_help_usage("replay");
}

// A log format of the policy: its name and fields (name, type).
struct Format {
    std::string name;
    std::vector<std::pair<std::string, std::string>> fields;
};

// The formats of the log-format text: "% format: NAME ID" headers, then
// one quoted "name" "type" line per field.
std::map<unsigned, Format> parse_formats(const std::string &text)
{
    std::map<unsigned, Format> out;
    Format *cur = nullptr;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#' || line[0] == '\0')
            continue;
        if (line[0] == '%') {
            char name[256];
            unsigned id;
            cur = nullptr;
            if (sscanf(line.c_str(), "%% format: %255s %x", name, &id) == 2) {
                cur = &out[id];
                cur->name = name;
            }
            continue;
        }
        if (!cur)
            continue;
        std::vector<std::string> q;
        for (size_t a = line.find('"'); a != std::string::npos && q.size() < 2; a = line.find('"', a + 1)) {
            size_t b = line.find('"', a + 1);
            if (b == std::string::npos)
                break;
            q.push_back(line.substr(a + 1, b - a - 1));
            a = b;
        }
        if (q.size() == 2)
            cur->fields.emplace_back(q[0], q[1]);
    }
    return out;
}

std::string dotted(uint32_t a)
{
    char buf[16];
    snprintf(buf, sizeof buf, "%u.%u.%u.%u", a >> 24, a >> 16 & 255, a >> 8 & 255, a & 255);
    return buf;
}

uint32_t be32(const uint8_t *p)
{
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// The rules of the object file's code: for each rule that has words, its
// first word and its number (each "maxdisp" directive heads a rule, also
// one that compiled to no words). The closing drop after the last rule is
// given number 0.
std::map<uint32_t, uint32_t> rule_starts(const std::string &fc, size_t nwords)
{
    std::map<uint32_t, uint32_t> starts;
    uint32_t words = 0, rules = 0, last = 0;
    bool pending = false;
    std::istringstream in(fc);
    for (std::string line; std::getline(in, line);) {
        char c = line.empty() ? '\0' : line[0];
        if (c == '%') {
            if (line.compare(0, 9, "% maxdisp") == 0)
                rules++, pending = true;
            continue;
        }
        if (c == '#' || c == ' ' || c == '\t' || c == '\0')
            continue;
        if (pending)
            starts[words] = rules;
        pending = false;
        last = static_cast<uint32_t>(strtoul(line.c_str(), nullptr, 16));
        words++;
    }
    if (words != nwords)
        return {};
    if (words > 0 && last == 0x60000ff0u && !starts.count(words - 1))
        starts[words - 1] = 0;
    return starts;
}

struct Replay {
    Engine E;
    EngIf *iface = nullptr;
    int dir = FW_DIR_IN;
    std::shared_ptr<EngProg> prog;
    // The object file's number of each selected rule (results count the
    // selected rules): 0 for the closing drop, NO_RULE when not known.
    std::vector<uint32_t> numbers;
    static constexpr uint32_t NO_RULE = ~0u;
    std::map<unsigned, Format> formats;
    bool quiet = false;
    uint64_t counts[5] = {};    // accept, reject, drop, hold, vanish
    uint64_t skipped = 0, seen = 0, undecided = 0;

    std::string rule_text(const EngResult &r) const
    {
        if (r.reason == ER_END)
            return "fell off";
        if (r.reason == ER_NOCODE)
            return "no code";
        if (r.reason == ER_SHORT)
            return "short";
        if (r.rule == 0 || r.rule > numbers.size() || numbers[r.rule - 1] == NO_RULE)
            return "word " + std::to_string(r.word);
        if (numbers[r.rule - 1] == 0)
            return "end";
        return "rule " + std::to_string(numbers[r.rule - 1]);
    }

    std::string record_text(const EngRunRec &rec) const
    {
        const uint8_t *d = E.run.recbuf.data() + rec.off;
        size_t nwords = rec.len / 4;
        std::string s;
        if (rec.trap) {
            s = "trap";
            for (size_t k = 1; k < nwords; k++)
                s += " " + std::to_string(be32(d + 4 * k));
            return s;
        }
        auto f = formats.find(rec.format);
        s = "log " + (f != formats.end() ? f->second.name : "format-" + std::to_string(rec.format));
        if (f == formats.end())
            return s;
        for (size_t k = 0; k < f->second.fields.size() && k + 1 < nwords; k++) {
            uint32_t v = be32(d + 4 * k);
            const auto &[name, type] = f->second.fields[k];
            s += " " + name + " " + (type == "ipaddr" ? dotted(v) : type == "hex" ? ([&] {
                char b[12];
                snprintf(b, sizeof b, "%x", v);
                return std::string(b);
            })()
                                                                                  : std::to_string(v));
        }
        return s;
    }

    static std::string describe(const EngSrcPkt &p)
    {
        const uint8_t *d = p.data;
        uint32_t hl = (d[0] & 15u) * 4;
        std::string src = dotted(be32(d + 12)), dst = dotted(be32(d + 16));
        bool first = (d[6] << 8 | d[7]) % 8192 == 0;
        unsigned proto = d[9];
        char buf[160];
        if ((proto == 6 || proto == 17) && first && p.len >= hl + 4)
            snprintf(buf, sizeof buf, "%s %s:%u -> %s:%u", proto == 6 ? "tcp" : "udp", src.c_str(),
                     d[hl] << 8 | d[hl + 1], dst.c_str(), d[hl + 2] << 8 | d[hl + 3]);
        else if (proto == 1 && first && p.len >= hl + 2)
            snprintf(buf, sizeof buf, "icmp %s -> %s type %u/%u", src.c_str(), dst.c_str(), d[hl], d[hl + 1]);
        else
            snprintf(buf, sizeof buf, "proto %u %s -> %s%s", proto, src.c_str(), dst.c_str(),
                     first ? "" : " fragment");
        return buf;
    }

    // Decides one packet; the verdict word, or "skip".
    std::string decide(const EngSrcPkt &p, double t0)
    {
        seen++;
        if (p.status != ES_IPV4 && p.status != ES_CUT) {
            skipped++;
            if (!quiet)
                printf("%u skip: %s\n", p.id, p.what.c_str());
            return "skip";
        }
        E.clock_fixed = 1000 + static_cast<uint32_t>(p.time > t0 ? p.time - t0 : 0);
        E.wall_fixed = static_cast<time_t>(p.time);
        EngPkt pkt;
        pkt.data = p.data;
        pkt.len = p.len;
        eng_pkt_context(E, iface, dir, &pkt);
        EngResult res;
        eng_run_on(E, *iface, dir, pkt, &res);
        if (p.status == ES_CUT && res.reason == ER_SHORT) {
            // The code read past the bytes the capture kept: the packet
            // would decide on bytes nobody has.
            undecided++;
            E.run.recs.clear();
            E.run.recbuf.clear();
            if (!quiet)
                printf("%u %s undecided: needs %u bytes, %s\n", p.id, describe(p).c_str(), res.need,
                       p.what.c_str());
            return "undecided";
        }
        std::string line;
        if (!quiet) {
            line = std::to_string(p.id) + " " + describe(p) + " " + eng_verdict_name(res.verdict) + " " +
                   rule_text(res);
            for (const EngRunRec &rec : E.run.recs)
                if (rec.trap || res.verdict != V_VANISH)
                    line += "; " + record_text(rec);
        }
        eng_account(E, *iface, dir, pkt, res);
        std::vector<uint8_t> m;
        while (eng_log_take(E, &m)) {
        }
        static const unsigned order[] = {V_ACCEPT, V_REJECT, V_DROP, V_HOLD, V_VANISH};
        for (int k = 0; k < 5; k++)
            if (order[k] == res.verdict)
                counts[k]++;
        if (!quiet)
            printf("%s\n", line.c_str());
        return eng_verdict_name(res.verdict);
    }
};

// Why the engine refuses code of a policy: its loader run in this process
// on the code, with the policy's tables loaded as the engine has them.
std::string code_refusal(const fw_loadst &ld, const std::vector<uint32_t> &code)
{
    auto E = std::make_unique<Engine>();
    eng_reset(*E);
    for (const fw_table &t : ld.tables)
        eng_tab_load_rows(*E, t.rec, t.rows);
    EngProg prog;
    std::string why;
    if (eng_prog_load(*E, code.data(), code.size(), nullptr, &prog, &why) < 0)
        return why;
    return "";
}

struct RefusalReason {
    RefusalReason() { fw_code_refusal = code_refusal; }
} refusal_reason;

}  // namespace

int replay_main(int argc, char **argv)
{
    const char *ifname = "all", *expect_file = nullptr;
    std::vector<std::string> hosts;
    auto R = std::make_unique<Replay>();
    bool from_state = false;
    int opt;
    optind = 1;
    while ((opt = getopt(argc, argv, "i:d:h:x:qs")) != -1) {
        switch (opt) {
        case 'i':
            ifname = optarg;
            break;
        case 'd':
            if (strcmp(optarg, "in") == 0)
                R->dir = FW_DIR_IN;
            else if (strcmp(optarg, "out") == 0)
                R->dir = FW_DIR_OUT;
            else
                usage();
            break;
        case 'h':
            hosts.emplace_back(optarg);
            break;
        case 'x':
            expect_file = optarg;
            break;
        case 'q':
            R->quiet = true;
            break;
        case 's':
            from_state = true;
            break;
        default:
            usage();
        }
    }
    if (argc - optind != (from_state ? 1 : 2))
        usage();
    const char *capture = argv[argc - 1];
    if (strlen(ifname) >= sizeof(fw_filter{}.ifname))
        error(1, 0, "Interface name too long: %s", ifname);

    fw_loadp ld;
    std::string fc;
    if (from_state) {
        if (fwstate_getfilter("state", &ld, nullptr, nullptr) < 0)
            return 1;
        fw_read_string("local", "fc", &fc, fw_state_dir("state").c_str(), 0);
    } else {
        // A name with a directory is taken as given; a bare one is looked
        // for where the compiler writes. When its compiled files are gone
        // (an installation removes them) and it is the policy installed
        // here, the installed state is read.
        const char *policy = argv[optind];
        const char *pdir = strchr(policy, '/') ? "" : nullptr;
        char path[FW_PATHMAX] = "";
        fwc_open(path, policy, "fc", "name", pdir);
        std::string base = policy;
        base = base.substr(base.rfind('/') + 1);
        if (base.size() > 3 && base.compare(base.size() - 3, 3, ".pf") == 0)
            base.resize(base.size() - 3);
        fw_loadp st;
        if (!pdir && access(path, F_OK) != 0 && fwstate_getfilter("state", &st, nullptr, nullptr) >= 0 &&
            strncmp(st->id.name, base.c_str(), sizeof st->id.name) == 0) {
            ld = std::move(st);
            fw_read_string("local", "fc", &fc, fw_state_dir("state").c_str(), 0);
        } else {
            ld = fw_read(policy, pdir);
            if (!ld)
                error(1, 0, "Failed to read compiled Security Policy Script '%s'", policy);
            fw_read_string(policy, "fc", &fc, pdir, 0);
        }
    }
    if (hosts.empty()) {
        std::vector<uint32_t> own;
        if (fw_ipaddrs(&own, 256) >= 0)
            for (uint32_t a : own)
                hosts.push_back(dotted(ntohl(a)));
    }

    // The engine in this process: bindings, tables, then the code.
    Engine &E = R->E;
    eng_reset(E);
    E.clock_fixed = 1000;
    R->iface = eng_if_find(E, ifname);
    if (!R->iface)
        R->iface = eng_if_add(E, ifname);
    for (const fw_ifbind &b : ld->ifbinds)
        if (eng_if_bind(E, b.ifname, b.num) < 0)
            error(0, 0, "Cannot bind interface %.15s to %u", b.ifname, b.num);
    R->iface = eng_if_find(E, ifname);
    for (const fw_table &t : ld->tables)
        if (eng_tab_load_rows(E, t.rec, t.rows) < 0)
            error(1, 0, "Cannot load table %.31s", t.rec.name);

    // The selected code, and where its rules start: the same selection made
    // of the words' own positions.
    std::vector<uint32_t> code, where;
    int disp;
    fw_scope(*ld, ifname, R->dir == FW_DIR_IN ? "in" : "out", hosts, &code, &disp);
    fw_loadst positions;
    positions.scopes = ld->scopes;
    positions.code.resize(ld->code.size());
    for (size_t k = 0; k < ld->code.size(); k++)
        positions.code[k] = static_cast<uint32_t>(k);
    fw_scope(positions, ifname, R->dir == FW_DIR_IN ? "in" : "out", hosts, &where, &disp);
    std::map<uint32_t, uint32_t> rule_no = rule_starts(fc, ld->code.size());
    std::vector<uint32_t> starts;
    for (size_t k = 0; k < where.size(); k++) {
        auto it = rule_no.find(where[k]);
        if (it != rule_no.end() || (k == 0 && !rule_no.empty())) {
            starts.push_back(static_cast<uint32_t>(k));
            R->numbers.push_back(it != rule_no.end() ? it->second : Replay::NO_RULE);
        }
    }
    auto prog = std::make_shared<EngProg>();
    std::string why;
    if (eng_prog_load(E, code.data(), code.size(), starts.empty() ? nullptr : &starts, prog.get(), &why) < 0)
        error(1, 0, "The engine refuses the code for %s.%s: %s", ifname, R->dir == FW_DIR_IN ? "in" : "out",
              why.c_str());
    R->prog = prog;
    EngCode &installed = R->iface->code[R->dir];
    installed.installed = !code.empty();
    installed.id = ld->id;
    installed.prog = prog;
    R->formats = parse_formats(ld->logfmt);

    std::vector<std::string> expected;
    if (expect_file) {
        // Read whole first: a file that opens but cannot be read (a
        // directory) is an error, not a file without expectations.
        FILE *f = fopen(expect_file, "r");
        if (!f)
            error(1, -1, "Cannot read the expectations %s", expect_file);
        std::string text;
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;)
            text.append(buf, n);
        int e = ferror(f) ? errno : 0;
        fclose(f);
        if (e) {
            errno = e;
            error(1, -1, "Cannot read the expectations %s", expect_file);
        }
        std::istringstream in(text);
        for (std::string w; in >> w;)
            expected.push_back(w);
    }

    std::unique_ptr<EngPktSrc> src = eng_src_open(E, "pcap", capture);
    if (!src)
        return 1;
    uint64_t mismatches = 0;
    double t0 = -1;
    for (;;) {
        int n = src->kind->read(E, *src, ENG_SRC_BATCH);
        if (n < 0) {
            eng_src_close(E, src);
            return 1;
        }
        if (n == 0)
            break;
        for (const EngSrcPkt &p : src->batch) {
            if (t0 < 0)
                t0 = p.time;
            std::string got = R->decide(p, t0);
            if (expect_file) {
                size_t k = p.id - 1;
                if (k >= expected.size()) {
                    printf("packet %u: no expectation, got %s\n", p.id, got.c_str());
                    mismatches++;
                } else if (expected[k] != got) {
                    printf("packet %u: expected %s, got %s\n", p.id, expected[k].c_str(), got.c_str());
                    mismatches++;
                }
            }
        }
    }
    eng_src_close(E, src);
    if (expect_file && expected.size() > R->seen) {
        printf("%zu expectations for %llu packets\n", expected.size(), static_cast<unsigned long long>(R->seen));
        mismatches++;
    }
    printf("%llu packets: %llu accept, %llu reject, %llu drop, %llu hold, %llu vanish, %llu skipped",
           static_cast<unsigned long long>(R->seen), static_cast<unsigned long long>(R->counts[0]),
           static_cast<unsigned long long>(R->counts[1]), static_cast<unsigned long long>(R->counts[2]),
           static_cast<unsigned long long>(R->counts[3]), static_cast<unsigned long long>(R->counts[4]),
           static_cast<unsigned long long>(R->skipped));
    if (R->undecided)
        printf(", %llu undecided", static_cast<unsigned long long>(R->undecided));
    printf("\n");
    if (expect_file)
        printf("%llu packets differ from %s\n", static_cast<unsigned long long>(mismatches), expect_file);
    return mismatches ? 1 : 0;
}
