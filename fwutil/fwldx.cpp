// "fw load" and "fw unload": the command lines, compiling and checking the
// policy, and the installation on each target.
#include "fwutil/fwcmds.h"
#include "fwd/fwremote.h"
#include "fwutil/fwmain.h"

#include "fwobj/fwobj.h"
#include "fwobj/fwrelate.h"
#include "fwobj/fwsetaccess.h"
#include "fwobj/objdb.h"
#include "fwsys/fwload.h"
#include "fwsys/fwstate.h"
#include "fwu/basename.h"
#include "fwu/error.h"
#include "fwu/strlist.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// The policy named on the command line, once compiled and checked.
std::string load_policy;

std::string my_hostname()
{
    // The buffer starts empty, so a failed gethostname gives "". Passing one byte less than the
    // buffer keeps its last byte zero, so a truncated name still ends in a terminator.
    char buf[256] = "";
    gethostname(buf, sizeof buf - 1);
    return buf;
}

// The extension of a name: the text after its last '.', when no '/'
// follows that dot.
std::string extension_of(const std::string &f)
{
    // Only the text after the last dot counts: "pol.W" gives "W", "dir.d/pol" gives "" because a
    // '/' follows the dot, and "pol" gives "".
    auto dot = f.rfind('.');
    if (dot == std::string::npos || f.find('/', dot) != std::string::npos)
        return "";
    return f.substr(dot + 1);
}

bool exists(const std::string &f)
{
    struct stat st;
    return stat(f.c_str(), &st) == 0;
}

std::vector<std::string> specs_of(const fw_target &t)
{
    std::vector<std::string> v;
    // Copies the target's null-terminated interface list. A null list gives an empty vector.
    for (char **p = t.ifs; p && *p; p++)
        v.emplace_back(*p);
    return v;
}

// Prints e.g. "Loading Security Policy pol on le0.in@host1" for one interface spec, and "
// {le0.in,le1.out }@host1" after the name for several. A null name drops the " name on" part.
void remote_banner(const char *what, const char *name, const fw_target &t)
{
    std::vector<std::string> specs = specs_of(t);
    printf("%s", what);
    if (name)
        printf(" %s on", name);
    if (specs.size() == 1) {
        printf(" %s@%s\n", specs[0].c_str(), t.host);
        return;
    }
    printf(" {");
    for (size_t i = 0; i < specs.size(); i++)
        printf("%s%s", i ? "," : "", specs[i].c_str());
    printf(" }@%s\n", t.host);
}

// The policy file of "fw load": a rule base is turned into a script first;
// the script is compiled (unless -e) and its compiled files must read.
int load_policy_hook(const char *file)
{
    std::string f = file;
    // A rule base (".W") is first turned into a script by load_gen, whose returned buffer is
    // copied into f and then freed. A name that does not exist but has a ".W" sibling gets the
    // same treatment, so "pol" can stand for "pol.W".
    if (extension_of(f) == "W") {
        char *pf = load_gen(f.c_str());
        f = pf;
        free(pf);
    } else if (!exists(f) && exists(f + ".W")) {
        char *pf = load_gen((f + ".W").c_str());
        f = pf;
        free(pf);
    }
    if (!fw_args_nocompile) {
        int st = fw_compile(f.c_str(), nullptr);
        // fw_compile gives 128 plus the signal number for a compiler ended by a signal. Such a
        // status becomes exit status 1, and any other nonzero status is passed on as the exit
        // status.
        if (st > 127)
            st = 1;
        if (st != 0) {
            printf("Download Failed.\n");
            fflush(stdout);
            exit(st);
        }
    }
    if (!fw_read(f.c_str(), nullptr)) {
        error(0, 0, "Failed to read compiled Security Policy Script '%s'", f.c_str());
        printf("Download Failed.\n");
        fflush(stdout);
        exit(1);
    }
    // Set only after the compiled files read. loadx_top treats an empty value as a missing policy
    // argument.
    load_policy = f;
    return 0;
}

}  // namespace

int fw_compile(const char *file, const char *options)
{
    // The argument vector is "fwc", the words of options, then the file. The joined text is kept
    // only for the messages.
    std::vector<std::string> words = {"fwc"};
    if (options) {
        char **opts = nullptr;
        if (str2strlist(options, &opts) < 0)
            error(1, 0, "Internal error, cannot malloc");
        for (char **p = opts; p && *p; p++)
            words.emplace_back(*p);
        strlist_free(opts);
    }
    words.emplace_back(file);
    std::string text;
    for (const auto &w : words)
        text += (text.empty() ? "" : " ") + w;
    std::vector<char *> argv;
    for (auto &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    // Flushed before fork so that output still buffered in this process is not written a second
    // time by the child.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0)
        error(1, -1, "Failed to run compiler command '%s'", text.c_str());
    if (pid == 0) {
        execvp(argv[0], argv.data());
        // _exit leaves this process's stdio buffers and exit handlers alone. Status 127 is read
        // below as "could not run".
        _exit(127);
    }
    int st = 0;
    // waitpid is retried when a signal interrupts it; any other failure is reported.
    while (waitpid(pid, &st, 0) < 0)
        if (errno != EINTR)
            error(1, -1, "Failed to run compiler command '%s'", text.c_str());
    // A normal exit gives its own status; a signal gives 128 plus its number. A compiler that
    // itself exits with 127 is reported the same way as one that could not start.
    int status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    if (status == 127)
        error(1, 0, "Failed to run compiler command '%s'", text.c_str());
    return status;
}

// Whether this host is one of the targets (no targets: this host).
static bool any_local(int ntargets, fw_target *targets)
{
    // No targets means the default target, which is this host.
    if (ntargets == 0)
        return true;
    for (int i = 0; i < ntargets; i++)
        if (fw_is_local(targets[i].host))
            return true;
    return false;
}

int loadx_top(int argc, char **argv)
{
    if (argc < 2)
        Usage();
    // Static, so the targets fw_args fills outlive this call and are kept off the stack.
    static fw_target targets[FW_MAX_TARGETS];
    // Installed before fw_args, which calls it with the policy argument; that is how load_policy
    // gets filled.
    fw_args_policy_hook = load_policy_hook;
    int n = fw_args(&argc, &argv, targets, FW_MAX_TARGETS);
    if (load_policy.empty())
        Usage();
    // Held for the whole of compile, read, install and commit when this
    // host is among the targets. A load of remote hosts alone installs
    // nothing here: each daemon serialises the loads of its own host (and
    // answers "busy" to a second one).
    if (any_local(n, targets) && fw_install_lock() < 0) {
        printf("Download Failed.\n");
        return 1;
    }
    return loadx_main(argc, argv, n, targets);
}

int loadx_main(int argc, char **argv, int ntargets, fw_target *targets)
{
    // -f sets keep, which decides whether the last target gets a nonzero remove in fw_do_loadx.
    int keep = 0;
    for (int i = 1; i < argc; i++) {
        if (argv[i][0] != '-')
            Usage();
        switch (argv[i][1]) {
        case 's':
            // Both -s and -n end the command with status 0 without loading anything.
            printf("FW load: savestate is mandatory. Aborting\n");
            exit(0);
        case 'n':
            return 0;
        case 'd':
            fw_debug = 1;
            break;
        case 'f':
            keep = 1;
            break;
        case 'v':
            fw_load_verbose = 1;
            break;
        default:
            Usage();
        }
    }
    std::string me = my_hostname();
    char allall[] = "all.all";
    char *deflist[] = {allall, nullptr};
    // Without targets the load goes to all interfaces, both directions, of this host. local and
    // deflist live on this stack frame, which outlasts the fw_do_loadx call.
    fw_target local{me.data(), deflist};
    if (ntargets == 0) {
        targets = &local;
        ntargets = 1;
    }
    return fw_failure_status(fw_do_loadx(ntargets, targets, load_policy.c_str(), keep));
}

int fw_do_loadx(int ntargets, fw_target *targets, const char *policy, int keep)
{
    if (fw_dbload_init() < 0)
        return 1;
    // basename allocates the name, or gives null, in which case the full policy path is shown.
    char *pname = basename(nullptr, policy);
    std::string name = pname ? pname : policy;
    free(pname);
    int failed = 0;
    bool local_seen = false;
    for (int i = 0; i < ntargets; i++) {
        fw_target &t = targets[i];
        fwset *obj = fw_objects ? set_findname(fw_objects, t.host, "netobj") : nullptr;
        // A host found in the objects database that is neither firewalled nor of type "any" is
        // counted as failed and skipped before any database is built for it.
        if (obj && !obj_is_firewalled(obj) && strcmp(obj_type(obj), "any") != 0) {
            printf("\n%s defined as not having Vantorel installed\n", t.host);
            printf("Loading Security Policy on %s failed\n", t.host);
            failed++;
            continue;
        }
        fw_dbimage image;
        if (gen_scoped_db(t.host, &image) < 0) {
            printf("Loading Security Policy on %s failed\n", t.host);
            failed++;
            continue;
        }
        // Only the last target passes 1, and only without -f. With three targets and no -f, only i
        // == 2 does.
        int remove = i == ntargets - 1 && !keep;
        if (fw_is_local(t.host)) {
            local_seen = true;
            // The local path saves to "tmp" and fetches it here. The refresh follows only when
            // both steps succeed.
            bool ok = fwstate_savefilter("tmp", policy, &t, remove, &image) == 0 && fw_rfetchx_local("tmp") == 0;
            if (ok)
                fw_r_refresh();
            else
                failed++;
            printf("Loading Security Policy on localhost(%s) %s\n", t.host, ok ? "succeeded" : "failed");
            continue;
        }
        remote_banner("\nLoading Security Policy", name.c_str(), t);
        // A remote host gets its state saved under "state" and then downloaded. A failure in
        // either step counts once.
        if (fwstate_savefilter("state", policy, &t, remove, &image) < 0 || fw_rdownloadx(t.host) < 0) {
            rerror(0, -1, "Failed to Load Security Policy on %s", t.host);
            failed++;
            continue;
        }
        printf("Loading Security Policy on %s %s\n", t.host, "succeeded");
    }
    // When no target was this host, this host still gets its scoped database image loaded.
    if (!local_seen) {
        fw_dbimage image;
        if (gen_scoped_db("localhost", &image) == 0)
            fw_local_dbload(image);
    }
    printf(failed ? "\n\n" : "Done.\n\n");
    // The count of failed targets; loadx_main turns it into an exit status with fw_failure_status.
    return failed;
}

int unloadx_main(int argc, char **argv, int ntargets, fw_target *targets)
{
    for (int i = 1; i < argc; i++) {
        if (argv[i][0] != '-')
            Usage();
        switch (argv[i][1]) {
        case 'd':
            fw_debug = 1;
            break;
        case 'v':
            fw_load_verbose = 1;
            break;
        case 'n':
        // -n and -s are accepted here and have no effect on an unload.
        case 's':
            break;
        default:
            Usage();
        }
    }
    // Unlike load, unload has no default target.
    if (ntargets == 0)
        error(1, 0, "Unload: Must specify target(s)");
    if (any_local(ntargets, targets) && fw_install_lock() < 0)
        return 1;
    return fw_failure_status(fw_do_unloadx(ntargets, targets));
}

int fw_do_unloadx(int ntargets, fw_target *targets)
{
    int failed = 0;
    for (int i = 0; i < ntargets; i++) {
        fw_target &t = targets[i];
        if (fw_is_local(t.host)) {
            // The policy fw_read gives for no file is downloaded to this target's interface specs.
            // A null result counts as a failure.
            fw_loadp none = fw_read(nullptr, nullptr);
            if (!none || fw_download(*none, "localhost", specs_of(t)) != 0) {
                error(0, -1, "Failed to Unload Security Policy from %s", t.host);
                failed++;
            }
            continue;
        }
        remote_banner("\nUnloading Security Policy from", nullptr, t);
        // Remote hosts get their interface specs sent to fw_runloadx; "Done." is printed only when
        // no target failed.
        if (fw_runloadx(t.host, specs_of(t)) < 0) {
            rerror(0, -1, "Failed to Unload Security Policy from %s", t.host);
            failed++;
        }
    }
    if (!failed)
        printf("Done.\n");
    return failed;
}
