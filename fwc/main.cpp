// The compiler command: options, output files, one parse per source.
#include "fwc/main.h"

#include "fwc/cgen.h"
#include "fwc/derror.h"
#include "fwc/dissasm.h"
#include "fwc/fwlex.h"
#include "fwc/nfwc.hpp"
#include "fwc/optimize.h"
#include "fwc/parse.h"
#include "fwc/pstate.h"
#include "fwu/sysconf.h"
#include "fwc/vals.h"
#include "fwu/basename.h"
#include "fwu/cmdhelp.h"
#include "fwu/fwfile.h"
#include "fwu/stime.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t NAMEMAX = 1024;  // room for a file-name setting

[[noreturn]] void usage()
{
    const fw_help *h = fw_help_find("comp");
    fwc_printf(2, "Usage: %s\n", h ? h->synopsis : "fwc [options] [sourcefiles]");
    fwc_exit(1);
}

// File names are held in buffers of NAMEMAX characters; a longer one is
// refused rather than cut, which would name another file.
std::string checked_name(const char *s)
{
    size_t n = strlen(s);
    if (n >= NAMEMAX) {
        fwc_printf(2, "fwc: file name too long (%zu characters, at most %zu)\n", n, NAMEMAX - 1);
        fwc_exit(1);
    }
    return s;
}

// Output files are written under temporary names beside their own
// ("NAME.XXXXXX") and renamed only when every file of the policy is
// complete, so that a policy's files are either all the new ones or all
// what was there before. Temporaries of a run that ends early are removed
// on the way out.
std::vector<std::string> &pending_files()
{
    static std::vector<std::string> v;
    return v;
}

void remove_pending()
{
    for (const std::string &f : pending_files())
        unlink(f.c_str());
    pending_files().clear();
}

void forget_pending(const std::string &f)
{
    auto &v = pending_files();
    for (size_t i = 0; i < v.size(); i++)
        if (v[i] == f) {
            v.erase(v.begin() + static_cast<long>(i));
            return;
        }
}

struct File {
    FILE *fp = nullptr;
    std::string path, tmp;        // the file's name and, until it is complete, the one written
    std::unique_ptr<char[]> buf;  // its buffer: large policies make large files
    ~File() { discard(); }
    void close()
    {
        if (fp && fp != stdout)
            fclose(fp);
        fp = nullptr;
    }
    void discard()
    {
        close();
        if (!tmp.empty()) {
            unlink(tmp.c_str());
            forget_pending(tmp);
            tmp.clear();
        }
    }
    // Opens the output file or ends the run with the file's own message.
    void open(const std::string &name, const char *what)
    {
        static bool registered = atexit(remove_pending) == 0;
        (void)registered;
        constexpr size_t BUFFER = 256 * 1024;
        path = name;
        struct stat st;
        // A device or pipe named as output is written in place.
        if (stat(name.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
            fp = fopen(name.c_str(), "w");
        } else {
            tmp = name + ".XXXXXX";
            int fd = mkstemp(tmp.data());
            if (fd >= 0) {
                pending_files().push_back(tmp);
                fchmod(fd, 0666 & ~current_umask());
                fp = fdopen(fd, "w");
                if (!fp)
                    ::close(fd);
            }
        }
        if (!fp)
            derror(0, 1, -1, "cannot open %s file <%s>", what, name.c_str());
        buf.reset(new char[BUFFER]);
        setvbuf(fp, buf.get(), _IOFBF, BUFFER);
    }
    // Everything written reached the file: flushed and closed.
    bool complete()
    {
        if (!fp)
            return true;
        // Not synced: the installer copies the files into a synced state
        // before anything uses them.
        bool ok = fflush(fp) == 0 && !ferror(fp);
        if (fp != stdout)
            ok = fclose(fp) == 0 && ok;
        fp = nullptr;
        return ok;
    }
    // The temporary takes the file's name.
    bool commit()
    {
        if (tmp.empty())
            return true;
        if (rename(tmp.c_str(), path.c_str()) < 0)
            return false;
        forget_pending(tmp);
        tmp.clear();
        return true;
    }

    static mode_t current_umask()
    {
        mode_t m = umask(0);
        umask(m);
        return m;
    }
};

// Completes and renames the files of one policy (all or none: a file that
// cannot be completed leaves every one of them as it was).
bool commit_files(std::initializer_list<File *> files)
{
    bool ok = true;
    for (File *f : files)
        ok = f->complete() && ok;
    if (!ok) {
        for (File *f : files)
            f->discard();
        return false;
    }
    for (File *f : files)
        if (!f->commit())
            ok = false;
    return ok;
}

struct Options {
    std::string obj, tab, log;
    std::vector<std::string> sources;
};

Options options(int argc, char **argv)
{
    Options o;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (a[0] != '-') {
            if (o.sources.size() >= static_cast<size_t>(FWC_MAX_SOURCES)) {
                fwc_printf(2, "fwc: too many source files (at most %d)\n", FWC_MAX_SOURCES);
                fwc_exit(1);
            }
            o.sources.push_back(checked_name(a));
            continue;
        }
        switch (a[1]) {
        case 'v':
            fw_verbose = 1;
            break;
        case 'y':
            yydebug = 1;
            break;
        case 'n':
            fwc_resolve_hosts = 0;
            break;
        case 'o':
        case 't':
        case 'l':
        case 'b': {
            if (i + 1 >= argc)
                usage();
            std::string v = checked_name(argv[++i]);
            if (a[1] == 'o')
                o.obj = v;
            else if (a[1] == 't')
                o.tab = v;
            else if (a[1] == 'l')
                o.log = v;
            else {
                static std::string border;
                border = v;
                fw_border = border.c_str();
            }
            break;
        }
        case 'd':
        case 'O': {
            int n = 0;
            const char *p = a + 2;
            if (a[2] == '\0')
                n = a[1] == 'd' ? 1 : 4;
            else if (!isdigit(static_cast<unsigned char>(*p)))
                usage();
            else
                for (; isdigit(static_cast<unsigned char>(*p)) && n < 100000; p++)
                    n = n * 10 + (*p - '0');
            if (a[1] == 'd') {
                fw_debug_level = n;
                derror(0, 0, 0, "debug level set to %d", n);
            } else {
                fw_optimize_level = n;
                derror(0, 0, 0, "optimization level set to %d", n);
            }
            break;
        }
        default:
            usage();
        }
    }
    return o;
}

std::string derived(const char *base, const char *suffix)
{
    std::string file = std::string(base) + "." + suffix;
    char *p = fw_filename(nullptr, nullptr, file.c_str(), "tmp", nullptr, "FWTMP");
    if (!p)
        return file;
    std::string r = p;
    free(p);
    return r;
}

std::string tmpdir()
{
    char *p = fw_filename(nullptr, nullptr, nullptr, "tmp", nullptr, "FWTMP");
    if (!p)
        return "tmp";
    std::string r = p;
    free(p);
    return r;
}

int compile(int argc, char **argv)
{
    const char *prog = argc > 0 && argv[0] ? argv[0] : "fwc";
    fwc_resolve_hosts = fwc_noresolve_env() ? 0 : 1;
    Options o = options(argc, argv);
    fwc_new_run();
    fwc_reset_counters();
    fwc_set_hooks(fwc_backend());

    File shared_obj, shared_tab, shared_log;
    if (!o.obj.empty())
        shared_obj.open(o.obj, "object");
    if (!o.tab.empty())
        shared_tab.open(o.tab, "tabs");
    if (!o.log.empty())
        shared_log.open(o.log, "log");

    bool from_stdin = o.sources.empty();
    // Nobody types a policy at the compiler: without a source and with a
    // terminal on standard input the user forgot the file.
    if (from_stdin && isatty(0)) {
        fwc_printf(2, "%s: no source file given and standard input is a terminal: name a KESTREL script "
                      "(fwc file.pf), or send one to standard input (%s --help: the options)\n",
                   "fwc", "fwc");
        fwc_exit(1);
    }
    if (from_stdin)
        o.sources.emplace_back("stdin");
    int last = 0;
    bool any_failed = false;
    for (const std::string &src : o.sources) {
        char *b = basename(nullptr, src.c_str());
        std::string base = b ? b : src;
        free(b);
        File obj, tab, log;
        std::string dir;
        if (from_stdin) {
            dir = ".";
            if (!shared_obj.fp)
                obj.open("stdin.fc", "object");
            if (!shared_tab.fp)
                tab.open("stdin.ft", "tabs");
            if (!shared_log.fp)
                log.open("stdin.lg", "log");
        } else {
            dir = tmpdir();
            if (!shared_obj.fp)
                obj.open(derived(base.c_str(), "fc"), "object");
            if (!shared_tab.fp)
                tab.open(derived(base.c_str(), "ft"), "tabs");
            if (!shared_log.fp)
                log.open(derived(base.c_str(), "lg"), "log");
        }
        fwc_objf = shared_obj.fp ? shared_obj.fp : obj.fp;
        fwc_tabf = shared_tab.fp ? shared_tab.fp : tab.fp;
        fwc_logf = shared_log.fp ? shared_log.fp : log.fp;

        fwc_printf(2, "%s:\n", base.c_str());
        std::string head = fwc_header_line(src.c_str(), prog, sltime(0));
        fwc_emit(fwc_objf, head);
        fwc_emit(fwc_tabf, head);
        fwc_emit(fwc_logf, head);

        FILE *in = stdin;
        if (!from_stdin) {
            in = fopen(src.c_str(), "r");
            if (!in)
                derror(0, 1, -1, "cannot reopen source file <%s>", src.c_str());
        }
        fwc_set_source(base.c_str());
        fwc_set_source_path(src.c_str());
        fwc_set_tmpdir(dir.c_str());
        int before = fw_total_nerrs;
        errno = 0;
        long words_before = fwc_words_written;
        try {
            last = fwc_parse_file(in);
        } catch (...) {
            if (in != stdin)
                fclose(in);
            fwc_objf = fwc_tabf = fwc_logf = nullptr;
            throw;
        }
        // A source that could not be read to its end (a directory, an I/O
        // error) has not been compiled.
        bool unread = ferror(in) != 0;
        int read_errno = fwc_lex_read_errno() ? fwc_lex_read_errno() : errno;
        if (in != stdin)
            fclose(in);
        else
            clearerr(stdin);
        fwc_add_counters();  // a parse abandoned before the end of input
        if (unread) {
            derror(0, 0, read_errno ? read_errno : EIO, "cannot read source file <%s>", src.c_str());
            fw_total_nerrs++;
        }
        bool failed = last != 0 || fw_total_nerrs > before;
        fwc_objf = fwc_tabf = fwc_logf = nullptr;
        // A failed compile's files are kept too (they show how far it got);
        // its status tells the installer not to use them.
        if (!commit_files({&obj, &tab, &log}))
            derror(0, 1, -1, "cannot write output file");
        fwc_printf(2, "%s", failed ? "Compilation Failed.\n" : "Compiled Ok.\n");
        // The installation cannot take more words than its code limit:
        // say so now rather than at the installation.
        if (long words = fwc_words_written - words_before, limit = fw_code_limit(); !failed && words > limit)
            fwc_printf(2, "WARNING: %ld code words, more than the code limit %ld of this installation (%s in "
                          "conf/sys.conf)\n",
                       words, limit, FW_CODE_LIMIT_NAME);
        if (failed) {
            fwc_failed_before = true;
            any_failed = true;
        }
    }
    if (!commit_files({&shared_obj, &shared_tab, &shared_log}))
        derror(0, 1, -1, "cannot write output file");
    return any_failed || fw_total_nerrs > 0 || last != 0 ? 1 : 0;
}

} // namespace

int fwcomp_cmain(int argc, char **argv) { fwc_exit(compile(argc, argv)); }

int fwcomp_run(int argc, char **argv)
{
    fwc_set_exit_handler(fwc_throw_exit);
    int status;
    try {
        status = compile(argc, argv);
    } catch (const FwcExit &e) {
        status = e.status;
    }
    fwc_set_exit_handler(nullptr);
    fwc_set_hooks(nullptr);
    fwc_set_tmpdir(nullptr);
    fwc_set_source(nullptr);
    return status;
}
