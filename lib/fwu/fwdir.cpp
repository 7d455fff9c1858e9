/*
 * Settles the installation directory once per process and arranges the environment around it.
 * fw_initdir takes fwdir from FWDIR, else from an absolute argv[0], else from where the program is
 * found on PATH, else "/etc/fw". It then exports FWDIR, puts fwdir/bin on PATH, puts fwdir/doc in
 * front of HELPPATH and may widen the umask. dir_settled makes later calls skip all of that and
 * only handle "-display" until fw_resetdir clears it.
 */
#include "fwu/fwdir.h"

#include "fwu/error.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

std::string fwdir;
// Set once fw_initdir has settled fwdir and the environment; fwdir being non-empty alone is not
// the test.
static bool dir_settled = false;

void fw_resetdir()
{
    fwdir.clear();
    dir_settled = false;
}

// "/opt/x/bin/fw" -> "/opt/x/bin/..".
static std::string parent_of_program(const std::string &path)
{
    auto slash = path.rfind('/');
    // A bare name such as "fw" yields "..", which is relative to the working directory.
    if (slash == std::string::npos)
        return "..";
    return path.substr(0, slash + 1) + "..";
}

// Walks the PATH elements in order and returns parent_of_program of the first candidate that is a
// regular, executable file; empty when PATH is unset or nothing matches. Example: PATH
// "/usr/bin:bin" with prog "fw" tries "/usr/bin/fw", then the working directory plus "/bin/fw".
static std::string search_path(const char *prog)
{
    const char *path = getenv("PATH");
    if (!path)
        return "";
    std::string cwd;
    bool cwd_read = false;
    std::string p = path;
    size_t start = 0;
    for (;;) {
        size_t colon = p.find(':', start);
        std::string elem = p.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        std::string dir;
        // Only an absolute element is used as it stands; an empty element means the working
        // directory and a relative one is joined to it.
        if (!elem.empty() && elem[0] == '/') {
            dir = elem;
        } else {
            // The working directory is read at most once, and only when a relative or empty
            // element turns up.
            if (!cwd_read) {
                cwd_read = true;
                if (char *buf = getcwd(nullptr, 0)) {
                    cwd = buf;
                    free(buf);
                } else {
                    error(0, -1, "Cannot get current working directory");
                }
            }
            // Without the working directory a relative element names no
            // directory we know (it must not turn into one below "/").
            dir = cwd;
            if (!dir.empty() && !elem.empty()) {
                if (dir.back() != '/')
                    dir += '/';
                dir += elem;
            }
        }
        std::string cand;
        if (!dir.empty()) {
            if (dir.back() != '/')
                dir += '/';
            cand = dir + prog;
        }
        struct stat st;
        // A directory or a non-executable file of that name is passed over and the search goes on.
        if (!cand.empty() && stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            access(cand.c_str(), X_OK) == 0)
            return parent_of_program(cand);
        if (colon == std::string::npos)
            break;
        start = colon + 1;
    }
    return "";
}

// True when some PATH element names cmddir: the element's text up to its
// last '/' (the whole element when it has none) equals cmddir.
static bool path_holds(const char *path, const std::string &cmddir)
{
    std::string p = path;
    size_t start = 0;
    for (;;) {
        size_t colon = p.find(':', start);
        std::string elem = p.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        auto slash = elem.rfind('/');
        std::string head = slash == std::string::npos ? elem : elem.substr(0, slash);
        if (head == cmddir)
            return true;
        if (colon == std::string::npos)
            return false;
        start = colon + 1;
    }
}

void fw_initdir(int *argc, char **argv)
{
    if (!dir_settled) {
        // A directory taken from FWDIR is not written back into the environment.
        bool from_env = false;
        // An empty FWDIR names no directory: it would put every file below "/".
        if (const char *env = getenv("FWDIR"); env && *env) {
            fwdir = env;
            from_env = true;
        } else if (argv && argv[0] && argv[0][0] == '/') {
            // Example: "/opt/x/bin/fw" gives "/opt/x/bin/..".
            fwdir = parent_of_program(argv[0]);
        } else {
            // A relative or bare argv[0] is looked up on PATH, and "fw" is used when there is no
            // argv.
            fwdir = search_path(argv && argv[0] ? argv[0] : "fw");
            if (fwdir.empty())
                fwdir = "/etc/fw";
        }
        // Exporting lets child programs find the same directory without searching again.
        if (!from_env)
            setenv("FWDIR", fwdir.c_str(), 1);

        std::string cmddir = fwdir + "/bin";
        const char *path = getenv("PATH");
        if (!path)
            setenv("PATH", cmddir.c_str(), 1);
        else if (!path_holds(path, cmddir))
            setenv("PATH", (cmddir + ":" + path).c_str(), 1);

        std::string doc = fwdir + "/doc";
        const char *help = getenv("HELPPATH");
        // fwdir/doc is put in front on every settling, even when HELPPATH already holds it.
        setenv("HELPPATH", help ? (doc + ":" + help).c_str() : doc.c_str(), 1);

        struct stat st;
        // umask cannot be read without setting it, hence the umask(0). When the conf directory is
        // group-writable, the group-write bit 020 is cleared from the mask so that new files are
        // group-writable too.
        if (stat((fwdir + "/conf").c_str(), &st) == 0 && (st.st_mode & S_IWGRP)) {
            mode_t old = umask(0);
            umask(old & ~static_cast<mode_t>(020));
        }
        dir_settled = true;
    }
    // "-display" is handled on every call that passes arguments, even after the directory is
    // settled.
    if (argc && argv)
        fw_init_display(argc, argv);
}

void fw_init_display(int *argc, char **argv)
{
    // Fewer than three words cannot hold the program name, the option and its value.
    if (!argc || !argv || *argc < 3)
        return;
    // i stops at argc-2 so that argv[i+1] always exists.
    for (int i = 1; i <= *argc - 2; i++) {
        if (strcmp(argv[i], "-display") != 0)
            continue;
        setenv("DISPLAY", argv[i + 1], 1);
        // The shift also copies the null at argv[argc]. Example: "fw -display :0 x" with argc 4
        // becomes "fw x" with argc 2 and argv[2] null.
        for (int j = i; j + 2 <= *argc; j++)
            argv[j] = argv[j + 2];
        *argc -= 2;
        // Only the first "-display" is consumed.
        return;
    }
}
