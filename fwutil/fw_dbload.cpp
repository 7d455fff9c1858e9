// The dbload subcommand: installs the object and user databases on each
// target without a new policy.
#include "fwd/fwremote.h"
#include "fwutil/fwcmds.h"
#include "fwutil/fwmain.h"

#include "fwsys/fwload.h"
#include "fwsys/fwstate.h"
#include "fwu/error.h"

#include <cstdio>

int dbload_main(int argc, char **argv, int ntargets, fw_target *targets)
{
    for (int i = 1; i < argc; i++) {
        // Only the second character is checked, so "-d" and any longer word starting with it, such
        // as "-dx", turn debugging on; every other argument ends in Usage().
        if (argv[i][0] == '-' && argv[i][1] == 'd')
            fw_debug = 1;
        else
            Usage();
    }
    // The install lock is taken before any target is touched; without it nothing is loaded and the
    // status is 1.
    if (fw_install_lock() < 0)
        return 1;
    int n = fw_do_dbload(ntargets, targets);
    // A result of -1 means the databases could not be read; otherwise the failure count is
    // clamped, so 300 failures exit with 255.
    return n < 0 ? 1 : fw_failure_status(n);
}

int fw_do_dbload(int ntargets, fw_target *targets)
{
    if (fw_dbload_init() < 0)
        return -1;
    int failed = 0;
    bool local_seen = false;
    for (int i = 0; i < ntargets; i++) {
        const char *host = targets[i].host;
        printf("Loading DataBase on %s:\n", host);
        fflush(stdout);
        fw_dbimage image;
        bool ok = gen_scoped_db(host, &image) == 0;
        if (ok && fw_is_local(host)) {
            local_seen = true;
            ok = fw_local_dbload(image) == 0;
        } else if (ok) {
            // The image is stored in the local state for host before the download, whether or not
            // the download then succeeds.
            fwstate_savedb(image, host);
            if (fw_rdbdownload(host, image) < 0) {
                rerror(0, -1, "Failed to load the database on %s", host);
                ok = false;
            }
        }
        printf("Database Loading on %s %s\n", host, ok ? "succeed" : "failed");
        failed += !ok;
    }
    // When no target was this host, this host still gets its own image; that load is neither
    // reported nor counted.
    if (!local_seen) {
        fw_dbimage image;
        if (gen_scoped_db("localhost", &image) == 0)
            fw_local_dbload(image);
    }
    if (!failed)
        printf("Done.\n\n");
    return failed;
}
