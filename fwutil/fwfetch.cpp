// "fw fetch": installs the policy saved for this host, from the local state
// or from a management station.
#include "fwd/fwremote.h"
#include "fwsys/fwstate.h"
#include "fwutil/fwcmds.h"

#include "fwsys/fwload.h"
#include "fwu/cmdhelp.h"
#include "fwu/error.h"

#include <cstdio>
#include <string>
#include <vector>

int main_fwfetchx(int argc, char **argv)
{
    int i = 1;
    // Options end at the first word not starting with '-'; only exactly "-d" and "-n" are
    // accepted.
    for (; i < argc && argv[i][0] == '-'; i++) {
        if (argv[i][1] == 'd' && !argv[i][2])
            fw_debug = 1;
        else if (argv[i][1] == 'n' && !argv[i][2])
            fw_noloopback = 1;
        else
            fw_help_usage("fetch");
    }
    if (i >= argc)
        fw_help_usage("fetch");
    std::vector<std::string> hosts(argv + i, argv + argc);
    if (fw_install_lock() < 0)
        return 1;
    // Hosts are tried in order and the first success refreshes and returns 0, so later hosts are
    // never contacted.
    for (const auto &h : hosts) {
        printf("Trying to fetch Security Policy from %s:\n", h.c_str());
        fflush(stdout);
        bool ok;
        if (fw_is_local(h.c_str())) {
            // This host installs from its saved "state" files; a remote host's files are first
            // saved under "tmp" and installed from there.
            ok = fw_rfetchx_local("state") == 0;
        } else {
            fw_fileset files;
            if (fw_rfetchx_host(h.c_str(), &files) < 0) {
                rerror(0, -1, "Failed to Fetch Security Policy from %s", h.c_str());
                ok = false;
            } else {
                ok = fwstate_savefiles("tmp", files) == 0 && fw_rfetchx_local("tmp") == 0;
            }
        }
        printf("Fetching Security Policy from %s %s\n", h.c_str(), ok ? "succeeded" : "failed");
        if (ok) {
            fw_r_refresh();
            return 0;
        }
    }
    // With a single host its own "failed" line already says it, so the summary of hosts is printed
    // only when there were several.
    if (hosts.size() > 1) {
        fflush(stdout);
        fprintf(stderr, "Cannot fetch Security Policy from");
        for (const auto &h : hosts)
            fprintf(stderr, " %s", h.c_str());
        fprintf(stderr, "\n");
    }
    return 1;
}
