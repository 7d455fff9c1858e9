// "fw stat": the policy installed on each interface and direction of each
// host, with the engine's packet counts.
#include "fwutil/fwcmds.h"
#include "fwutil/fwmain.h"

#include "fwd/fwremote.h"
#include "fwsys/fwload.h"
#include "fwsys/fwsys.h"
#include "fwu/error.h"
#include "fwu/stime.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The command's switches, one record.
struct StatOpts {
    // Set by -i: records whose seen count is zero are shown too; without it they are skipped in
    // both the per-host and the per-interface layouts.
    bool inactive = false;
    // Set by -s or -l: one line per interface and direction instead of one line per host.
    bool shortform = false;
    // Set only together with shortform (by -l), so the five counters are printed only in the
    // per-interface layout.
    bool longform = false;
};

constexpr int HOSTW = 9;
// The interface column: as wide as the widest name shown, at least 4.
constexpr int IFW = 4;
// The record capacity passed to fw_stat and fw_rstat for one host.
constexpr int STAT_MAX = 200;

bool installed(const fw_status &r)
{
    // A record counts as having a policy when either its time or its name is set.
    return r.id.time != 0 || r.id.name[0] != '\0';
}

std::string policy_name(const fw_status &r)
{
    char n[33];
    // The name field need not be terminated: %.32s reads at most 32 bytes, and the 33-byte buffer
    // leaves room for the terminator.
    snprintf(n, sizeof n, "%.32s", r.id.name);
    return n;
}

int fw_stat_host(const char *host, std::vector<fw_status> *recs)
{
    // The vector is filled with STAT_MAX zeroed records so the callee can write into data(); it is
    // cut down to the count returned once that count is known.
    recs->assign(STAT_MAX, fw_status{});
    if (!fw_is_local(host)) {
        int n = fw_rstat(recs->data(), host, STAT_MAX);
        if (n < 0) {
            rerror(0, -1, "Failed to get interface status on %s", host);
            return -1;
        }
        recs->resize(static_cast<size_t>(n));
        return n;
    }
    // What the report shows and the saved state agree: an installation
    // cut short between the engine's switch and the state's is settled
    // first (when no installation is running).
    fw_install_settle();
    int n = fw_stat(recs->data(), host, STAT_MAX);
    if (n < 0) {
        error(0, 0, "Failed to get interface status on %s", host);
        return -1;
    }
    recs->resize(static_cast<size_t>(n));
    return n;
}

void print_host(const char *host, const std::vector<fw_status> &recs, const StatOpts &o, int ifw)
{
    if (o.shortform) {
        for (const fw_status &r : recs) {
            if (r.seen == 0 && !o.inactive)
                continue;
            printf("%-*s ", HOSTW, host);
            printf("%c%-*s", ifdirc(static_cast<int>(r.dir)), ifw, r.ifname);
            if (installed(r))
                printf(" %-10s %-16s", policy_name(r).c_str(), sltime(static_cast<time_t>(r.id.time)));
            else
                printf(" %-10s %-16s", "-", "-");
            if (o.longform)
                printf(" %6d %6d %6d %6d %6d\n", static_cast<int>(r.seen), static_cast<int>(r.rejected),
                       static_cast<int>(r.dropped), static_cast<int>(r.accepted), static_cast<int>(r.logged));
            else
                printf("\n");
        }
        return;
    }
    // The host line names the policy of the first record that has one, even when that record is
    // hidden as inactive.
    const fw_status *first = nullptr;
    for (const fw_status &r : recs)
        if (installed(r)) {
            first = &r;
            break;
        }
    if (first)
        printf("%-*s %-10s %-16s : ", HOSTW, host, policy_name(*first).c_str(),
               sltime(static_cast<time_t>(first->id.time)));
    else
        printf("%-*s %-10s %-16s : ", HOSTW, host, "-", "-");
    for (const fw_status &r : recs) {
        if (r.seen == 0 && !o.inactive)
            continue;
        // Both branches print the same width, so the names line up: with ifw 4, " [ieth0]" and "
        // ieth0 " are each 3 + ifw + 1 characters.
        if (installed(r))
            printf(" [%c%-*s]", ifdirc(static_cast<int>(r.dir)), ifw, r.ifname);
        else
            printf("  %c%-*s ", ifdirc(static_cast<int>(r.dir)), ifw, r.ifname);
    }
    printf("\n");
}

}  // namespace

int stat_main(int argc, char **argv, int ntargets, fw_target *targets)
{
    StatOpts o;
    for (int i = 1; i < argc; i++) {
        // Only the second character is checked, so "-sx" acts as -s, and a lone "-" reaches its
        // terminator and falls to Usage.
        if (argv[i][0] != '-')
            Usage();
        switch (argv[i][1]) {
        case 'd':
            fw_debug = 1;
            break;
        case 'i':
            o.inactive = true;
            break;
        case 'l':
            o.longform = o.shortform = true;
            break;
        case 'n':
            fw_noloopback = 1;
            break;
        case 's':
            o.shortform = true;
            break;
        default:
            Usage();
        }
    }
    std::vector<std::string> hosts;
    for (int i = 0; i < ntargets; i++)
        hosts.emplace_back(targets[i].host);
    // Sorting lets unique drop duplicate targets, and the report comes out in host order.
    std::sort(hosts.begin(), hosts.end());
    hosts.erase(std::unique(hosts.begin(), hosts.end()), hosts.end());
    if (hosts.empty()) {
        char buf[256] = "";
        // Passing one byte less keeps the last byte zero even when the name is truncated.
        gethostname(buf, sizeof buf - 1);
        hosts.emplace_back(buf);
    }

    // Every host's records first: the columns fit the longest name.
    int failed = 0;
    std::vector<std::vector<fw_status>> all(hosts.size());
    std::vector<bool> got(hosts.size());
    int ifw = IFW;
    for (size_t k = 0; k < hosts.size(); k++) {
        got[k] = fw_stat_host(hosts[k].c_str(), &all[k]) >= 0;
        if (!got[k])
            failed = 1;
        for (const fw_status &r : all[k])
            ifw = std::max(ifw, static_cast<int>(strnlen(r.ifname, sizeof r.ifname)));
    }
    if (o.shortform) {
        // The two spaces after HOST are one separator plus one over the direction character that
        // precedes each interface name in the rows.
        printf("%-*s  %-*s %-10s %-16s", HOSTW, "HOST", ifw, "IF", "POLICY", "DATE");
        if (o.longform)
            printf(" %6s %6s %6s %6s %6s", "TOTAL", "REJECT", "DROP", "ACCEPT", "LOG");
    } else {
        printf("%-*s %-10s %-16s", HOSTW, "HOST", "POLICY", "DATE");
    }
    printf("\n");
    // A host whose records could not be read prints nothing; the others still print, and 1 is
    // returned.
    for (size_t k = 0; k < hosts.size(); k++)
        if (got[k])
            print_host(hosts[k].c_str(), all[k], o, ifw);
    return failed;
}
