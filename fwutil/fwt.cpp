// "fw tab": the contents of the engine's tables and of the installed
// policy's domain tables.
#include "fwd/fwremote.h"
#include "fwlog/fwformat.h"
#include "fwutil/fwcmds.h"
#include "fwutil/fwmain.h"

#include "fwsys/fwload.h"
#include "fwsys/fwsys.h"
#include "fwu/error.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// Cap on each list of names: the -t names, the table names fetched for a host, and the domain
// names. Every append checks the size first, so a list never holds more than 1025 entries. Domain
// names are appended after the table names, so a host with many tables can leave no room for its
// domains.
constexpr int TAB_NAMES_MAX = 1025;

// The command's switches and the domain tables of the host being shown.
struct TabRun {
    bool shortform = false;
    // Entries fetched per table and values printed per domain in the long form. -m sets it to
    // 0..99999 and -u sets it to 99999; the short form always asks for one entry.
    int limit = 16;
    std::vector<std::string> only;                         // -t names
    // A name that appears twice in the text keeps its last values but its first position in
    // domnames.
    std::map<std::string, std::vector<std::string>> doms;  // domain tables by name
    std::vector<std::string> domnames;                     // in the order of the text
};

const char *attr_name(uint32_t kind)
{
    static const char *const names[] = {"???", "expires", "refresh", "limit", "never", "free function", "keep"};
    return kind < sizeof names / sizeof names[0] ? names[kind] : "???";
}

// The domain tables of a log structure (memory form): after the format
// text, one line per table, "NAME: ID VALUE..." (the directive's leading
// "% domain" is skipped; a line whose name is "domain" is no table).
void fw_init_domains(TabRun &R, const char *logdom, size_t size)
{
    // Cleared first, so a host whose structure is short or malformed shows no domains rather than
    // the previous host's.
    R.doms.clear();
    R.domnames.clear();
    if (size < FWLOGDOM_SIZE)
        return;
    fwlogdom h;
    // Copied out of the buffer rather than cast, so the header is read without relying on the
    // buffer's alignment.
    memcpy(&h, logdom, sizeof h);
    // Written as subtractions so that fmtlen + domlen cannot overflow. With size 100 and a 16-byte
    // header, fmtlen may be up to 84, and then domlen must be 0.
    if (h.fmtlen > size - FWLOGDOM_SIZE || h.domlen > size - FWLOGDOM_SIZE - h.fmtlen)
        return;
    std::string text(logdom + FWLOGDOM_SIZE + h.fmtlen, h.domlen);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        // A last line without a newline is taken to the end of the text.
        pos = nl == std::string::npos ? text.size() : nl + 1;
        auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string head = line.substr(0, colon);
        auto end = head.find_last_not_of(" \t");
        if (end == std::string::npos)
            continue;
        head.resize(end + 1);
        // The name is the last word before the colon, after the last blank or '%'. For "% domain
        // hosts: 7 a b", head is "% domain hosts" and the name is "hosts"; "% domain: ..." yields
        // "domain" and is skipped.
        auto start = head.find_last_of(" \t%");
        std::string name = start == std::string::npos ? head : head.substr(start + 1);
        // Once domnames is full, later lines are skipped even if they would redefine a domain that
        // is already listed.
        if (name.empty() || name == "domain" || name.size() > 31 || R.domnames.size() >= TAB_NAMES_MAX)
            continue;
        std::vector<std::string> vals;
        size_t p = colon + 1;
        bool id = true;
        // Tokens are split on space, tab or NUL, and the first token (the ID) is dropped: "hosts:
        // 7 a b" gives {"a", "b"}.
        while (p < line.size()) {
            while (p < line.size() && (line[p] == ' ' || line[p] == '\t' || line[p] == '\0'))
                p++;
            size_t q = p;
            while (q < line.size() && line[q] != ' ' && line[q] != '\t' && line[q] != '\0')
                q++;
            if (q > p) {
                if (!id)
                    vals.push_back(line.substr(p, q - p));
                id = false;
            }
            p = q;
        }
        if (!R.doms.count(name))
            R.domnames.push_back(name);
        R.doms[name] = vals;
    }
}

void fw_print_tab_stat(const fw_tabstat &ts)
{
    const fw_tabrec &r = ts.rec;
    printf("-------- %.31s --------\n", r.name);
    printf("attributes: ");
    uint32_t expires = 0;
    for (uint32_t a = 0; a < r.nattrs && a < static_cast<uint32_t>(FW_MAXATTRS); a++) {
        // The high bits hold the kind and the low 8 bits hold the number of values; at most two
        // values are printed. For example, code 0x0102 is kind 1 with 2 values.
        uint32_t kind = r.attrs[a].code >> 8, nv = r.attrs[a].code & 0xff;
        printf("%s%s", a ? ", " : "", attr_name(kind));
        for (uint32_t v = 0; v < nv && v < 2; v++)
            printf(" %u", r.attrs[a].vals[v]);
        // A nonzero first value of an expires attribute turns on the bookkeeping words handled
        // below.
        if (kind == FW_ATTR_EXPIRES && nv >= 1)
            expires = r.attrs[a].vals[0];
    }
    printf("\n\n");
    for (const fw_tabent &e : ts.ents) {
        uint32_t nkeys = std::min<uint32_t>(e.nkeys, FW_MAXKEYS);
        uint32_t nvals = std::min<uint32_t>(e.nvals, FW_MAXVALS);
        uint32_t shown = nvals;
        // In an expiring table, the last FW_EXPIRE_WORDS value words of each entry are bookkeeping
        // and not data. They are printed after the data only when the entry has at least that many
        // words.
        bool book = expires != 0 && nvals >= static_cast<uint32_t>(FW_EXPIRE_WORDS);
        if (book)
            shown = nvals - FW_EXPIRE_WORDS;
        // Angle brackets appear only when more than one word is printed.
        bool angle = nkeys + shown > 1;
        if (angle)
            printf("<");
        if (r.format[0]) {
            // One byte longer than r.format and zero-filled, so the copy ends in NUL even when
            // r.format fills its array.
            char fmt[sizeof r.format + 1] = {};
            memcpy(fmt, r.format, sizeof r.format);
            const char *text = fw_format(fmt, e.keys, static_cast<int>(nkeys));
            printf("%s", *text ? text : "<Unknown format>");
        } else {
            for (uint32_t k = 0; k < nkeys; k++)
                printf("%s%08x", k ? ", " : "", e.keys[k]);
        }
        // The first value follows ';' and later ones follow ','. Key 1 with values 2 and 3 prints
        // "<00000001; 00000002, 00000003>".
        for (uint32_t v = 0; v < shown; v++)
            printf("%c %08x", v ? ',' : ';', e.vals[v]);
        if (book) {
            const uint32_t *b = e.vals + shown;
            // b[3] is printed relative to the table's clock as a signed number. With b[3] 1060 and
            // clock 1000 it prints 60; a word below the clock prints a negative number.
            printf("; %d/%d", static_cast<int>(b[3] - r.clock), static_cast<int>(b[4]));
        }
        if (angle)
            printf(">");
        printf("\n");
    }
    // The record counts entries beyond the R.limit that were fetched; the excess is reported
    // rather than printed.
    if (r.nentries > ts.ents.size())
        printf("...(%d More)\n", static_cast<int>(r.nentries - ts.ents.size()));
}

// Checked before the table lookup, so a loaded table whose name is also a domain is shown as the
// domain.
bool is_domain(const TabRun &R, const std::string &name)
{
    return R.doms.count(name) != 0;
}

// The tables of host; the number of tables that could not be shown.
int fw_do_tab_stat(TabRun &R, const char *host)
{
    // Counts tables whose stat failed. Domains are never stat'ed, so they never add to it.
    int failed = 0;
    bool local = fw_is_local(host);
    std::unique_ptr<char, decltype(&free)> logdom(nullptr, free);
    if (local) {
        logdom.reset(fw_get_logdom());
        if (!logdom)
            error(1, 0, "Cannot read the formats structure from localhost");
    } else {
        std::string buf;
        if (fw_rget_logdom(host, &buf) < 0)
            rerror(1, -1, "Cannot get the formats structure from %s", host);
        // The remote reply is copied into a zeroed buffer of fixed size. A short reply leaves a
        // zero tail and a long one is cut, so the parsing below always sees FW_LOGDOM_SIZE bytes.
        logdom.reset(static_cast<char *>(calloc(1, FW_LOGDOM_SIZE)));
        if (!logdom)
            error(1, -1, "Cannot read the formats structure from %s", host);
        memcpy(logdom.get(), buf.data(), std::min<size_t>(buf.size(), FW_LOGDOM_SIZE));
    }
    // The table of a remote host comes through its daemon.
    auto stat_tab = [&](const char *n, fw_tabstat *ts, int max) {
        if (local)
            return fw_stat_tab(n, ts, max);
        int r = fw_rstat_tab(host, n, ts, max);
        // The failure is reported with status 0 and a negative value is still returned, so the
        // caller counts it and goes on to the next table.
        if (r < 0)
            rerror(0, -1, "%s", host);
        return r;
    };
    // This host's formats are set up before any entry is printed through fw_format.
    fw_formatinit(logdom.get(), FW_LOGDOM_SIZE);
    fw_init_domains(R, logdom.get(), FW_LOGDOM_SIZE);

    // Names given with -t are used as given, and may name tables or domains; no domains are added
    // to them.
    std::vector<std::string> names = R.only;
    if (names.empty()) {
        if (!local) {
            std::vector<std::string> got;
            if (fw_rget_tab_name(host, &got) < 0)
                rerror(1, -1, "Cannot get loaded table names");
            for (auto &n : got)
                if (names.size() < TAB_NAMES_MAX)
                    names.push_back(n);
        }
        // Locally every slot up to FW_MAXTABS is asked for, and empty names (unused slots) are
        // skipped.
        for (int i = 0; local && i < FW_MAXTABS && names.size() < TAB_NAMES_MAX; i++) {
            char n[32];
            if (fw_get_tab_name(i, n) < 0)
                error(1, -1, "Cannot get loaded table names");
            if (n[0])
                names.emplace_back(n);
        }
        for (const auto &d : R.domnames)
            if (names.size() < TAB_NAMES_MAX)
                names.push_back(d);
    }

    // Short form: one row per name. A domain shows "-" for its ID and its number of values in the
    // last column.
    if (R.shortform) {
        if (names.empty())
            printf("%-20s  %-25s  %5s  %5s\n", host, "** No Tables **", "-", "-");
        for (const auto &n : names) {
            if (is_domain(R, n)) {
                printf("%-20s  %-25s  %5s  %5d\n", host, n.c_str(), "-", static_cast<int>(R.doms[n].size()));
                continue;
            }
            fw_tabstat ts;
            // One entry is enough here; only the record's ID and entry count are printed.
            if (stat_tab(n.c_str(), &ts, 1) < 0) {
                error(0, 0, "Tab stat failed for %s", n.c_str());
                failed++;
                continue;
            }
            printf("%-20s  %-25s  %5d  %5d\n", host, n.c_str(), static_cast<int>(ts.rec.id),
                   static_cast<int>(ts.rec.nentries));
        }
        return failed;
    }
    printf("%s:\n", host);
    if (names.empty())
        printf("No tables loaded on %s\n", host);
    for (const auto &n : names) {
        if (is_domain(R, n)) {
            const auto &vals = R.doms[n];
            printf("-------- %s --------", n.c_str());
            int shown = 0;
            for (const auto &v : vals) {
                // With a limit of 0 only the heading is printed, followed by "...(N More)". With
                // 20 values and a limit of 16, 16 lines are printed and then "...(4 More)".
                if (shown == R.limit)
                    break;
                printf("\n%s", v.c_str());
                shown++;
            }
            if (static_cast<size_t>(shown) < vals.size())
                printf("\n...(%d More)\n", static_cast<int>(vals.size()) - shown);
            else
                printf("\n");
            continue;
        }
        fw_tabstat ts;
        if (stat_tab(n.c_str(), &ts, R.limit) < 0) {
            error(0, 0, "Tab stat failed for %s", n.c_str());
            failed++;
            continue;
        }
        fw_print_tab_stat(ts);
    }
    return failed;
}

}  // namespace

int tab_main(int argc, char **argv, int ntargets, fw_target *targets)
{
    TabRun R;
    for (int i = 1; i < argc; i++) {
        if (argv[i][0] != '-')
            Usage();
        // Only the second character is checked, so "-sx" acts as -s, and a bare "-" reaches
        // default.
        switch (argv[i][1]) {
        case 'd':
            fw_debug = 1;
            break;
        case 'm': {
            if (i + 1 >= argc)
                Usage();
            char *end;
            // Decimal only; trailing characters, negative values or values over 99999 give Usage.
            long v = strtol(argv[++i], &end, 10);
            if (*end || v < 0 || v > 99999)
                Usage();
            R.limit = static_cast<int>(v);
            break;
        }
        case 's':
            R.shortform = true;
            break;
        case 't':
            if (i + 1 >= argc)
                Usage();
            // Repeated -t switches add up; past the cap, further names are dropped without a
            // message.
            if (R.only.size() < TAB_NAMES_MAX)
                R.only.emplace_back(argv[++i]);
            break;
        case 'u':
            R.limit = 99999;
            break;
        default:
            Usage();
        }
    }
    // The header is printed once, before every host's rows.
    if (R.shortform)
        printf("%-20s  %-25s  %5s  %5s\n", "HOST", "NAME", "ID", "#VALS");
    std::vector<std::string> hosts;
    for (int i = 0; i < ntargets; i++)
        hosts.emplace_back(targets[i].host);
    if (hosts.empty())
        hosts.emplace_back("localhost");
    int failed = 0;
    for (const auto &h : hosts) {
        fflush(stdout);
        failed += fw_do_tab_stat(R, h.c_str());
    }
    // 1 if any table on any host could not be shown.
    return failed ? 1 : 0;
}
