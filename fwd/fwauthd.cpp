// The daemon's authentication service (see fwauthd.h).
#include "fwd/fwauthd.h"

#include "fwd/event.h"
#include "fwu/error.h"
#include "fwu/fwfile.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

const char *const own_servers[] = {"in.atelnetd", "in.aclientd", "in.aftpd", "in.ahttpd", nullptr};

struct Child {
    pid_t pid;
    int pidfd;
    int service;
    uint32_t src;
};

struct Listener {
    fwauthd_service svc;
    int fd = -1;
};

// Module state shared by the event callbacks. A Listener's position in listeners is its service
// index: accept_client receives it as its argument and stores it in Child::service, and
// count_where compares against it.
struct State {
    std::vector<Listener> listeners;
    std::vector<Child> children;
    // Each child execs this path with argv[0] set to the service's program name.
    // fwauthd_set_exec(nullptr) restores this default.
    std::string exec = "/proc/self/exe";
    // Kept in host order: fwauthd_start applies htonl when it binds.
    uint32_t listen_addr = INADDR_ANY;
};
State A;

// A decimal number in [lo, hi], whole text: 0 or -1.
int number(const std::string &s, int lo, int hi, int *v)
{
    // The six-character cap keeps std::stoi from overflowing, and the character check rejects
    // signs and blanks. For example, "0065535" is refused for its length, while "65536" passes the
    // checks here and then fails the range test.
    if (s.empty() || s.size() > 6 || s.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    *v = std::stoi(s);
    return *v < lo || *v > hi ? -1 : 0;
}

// Servers of that service running now; with by_src only those of src.
int count_where(int service, uint32_t src, bool by_src)
{
    int n = 0;
    for (const auto &c : A.children)
        if (c.service == service && (!by_src || c.src == src))
            n++;
    return n;
}

// Runs when a child's pidfd becomes readable, that is, when the child has exited. It reaps the
// child without blocking, then drops its entry through fwauthd_remove, which also closes the pidfd
// and unregisters it.
int child_ended(int fd, void *)
{
    for (size_t i = 0; i < A.children.size(); ++i)
        if (A.children[i].pidfd == fd) {
            // The daemon's own reaper may have waited for it already.
            waitpid(A.children[i].pid, nullptr, WNOHANG);
            fwauthd_remove(A.children[i].pid);
            break;
        }
    return 0;
}

int accept_client(int fd, void *arg)
{
    int index = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    const fwauthd_service &svc = A.listeners[size_t(index)].svc;
    sockaddr_in peer{};
    socklen_t pl = sizeof peer;
    int c = accept4(fd, reinterpret_cast<sockaddr *>(&peer), &pl, SOCK_CLOEXEC);
    if (c < 0)
        return -1;
    uint32_t src = ntohl(peer.sin_addr.s_addr);
    // There are three caps: all children together, this service's max, and this service's
    // persource for the connecting address. With max=4 and persource=2, a third connection from
    // one source is closed without a word while the listener carries on. Failures of accept and
    // fork return -1 instead.
    if (int(A.children.size()) >= FWAUTHD_MAXPROCESS || count_where(index, 0, false) >= svc.max ||
        count_where(index, src, true) >= svc.persource) {
        close(c);
        return 0;
    }
    pid_t pid = fork();
    if (pid < 0) {
        herror("fwauthd: cannot fork for %s: %s", svc.program.c_str(), strerror(errno));
        close(c);
        return -1;
    }
    if (pid == 0) {
        // The client on 0; nothing else of the daemon's.
        dup2(c, 0);
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 1);
            dup2(null, 2);
        }
        // Every inherited descriptor above 2 is closed, up to _SC_OPEN_MAX or 1024 when that is
        // unknown. This covers listeners, pidfds and the event loop's sockets.
        long max = sysconf(_SC_OPEN_MAX);
        for (int k = 3; k < (max > 0 ? max : 1024); ++k)
            close(k);
        // fork copies the daemon's blocked signals and handlers. The exec'd server starts from an
        // empty mask and default actions instead.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int s : {SIGPIPE, SIGCHLD, SIGHUP, SIGTERM, SIGINT})
            signal(s, SIG_DFL);
        std::vector<char *> argv{const_cast<char *>(svc.program.c_str())};
        for (const auto &a : svc.args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(A.exec.c_str(), argv.data());
        // _exit skips the daemon's atexit handlers and stdio buffers, which the child inherited.
        _exit(127);
    }
    close(c);
    // If pidfd_open fails, pfd is -1 and no event is registered. The entry then leaves only
    // through a call to fwauthd_remove with its pid.
    int pfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    A.children.push_back({pid, pfd, index, src});
    if (pfd >= 0) {
        fcntl(pfd, F_SETFD, FD_CLOEXEC);
        T_event_set_socket(pfd, child_ended, nullptr);
    }
    return 0;
}

} // namespace

// Each line reads "port program [max=N] [persource=N] args...". Options count only directly after
// the program; the first other word starts the arguments. So "23 in.atelnetd max=5 -d max=2" gives
// max 5 and args "-d" and "max=2". On any error, out is emptied and err reads "file:line: what".
int fwauthd_parse(const std::string &text, const char *file, std::vector<fwauthd_service> *out, std::string *err)
{
    std::istringstream in(text);
    std::string line;
    int lineno = 0;
    out->clear();
    auto bad = [&](const std::string &what) {
        *err = std::string(file) + ":" + std::to_string(lineno) + ": " + what;
        out->clear();
        return -1;
    };
    while (std::getline(in, line)) {
        ++lineno;
        size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.erase(hash);
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string x; words >> x;)
            w.push_back(x);
        if (w.empty())
            continue;
        fwauthd_service s;
        if (number(w[0], 1, 65535, &s.port) < 0)
            return bad("bad port \"" + w[0] + "\"");
        // A port may appear on only one line, since each line gets its own listening socket.
        for (const auto &o : *out)
            if (o.port == s.port)
                return bad("port " + w[0] + " given twice");
        if (w.size() < 2)
            return bad("no program");
        bool known = false;
        // Only names in own_servers are accepted, compared exactly, so case matters.
        for (const char *const *p = own_servers; *p; ++p)
            known = known || w[1] == *p;
        if (!known)
            return bad("\"" + w[1] + "\" is not an authenticating server of this system");
        s.program = w[1];
        size_t i = 2;
        for (; i < w.size(); ++i) {
            if (w[i].rfind("max=", 0) == 0) {
                if (number(w[i].substr(4), 1, FWAUTHD_MAXPROCESS, &s.max) < 0)
                    return bad("bad " + w[i] + " (1 to " + std::to_string(FWAUTHD_MAXPROCESS) + ")");
            } else if (w[i].rfind("persource=", 0) == 0) {
                if (number(w[i].substr(10), 1, FWAUTHD_MAXPROCESS, &s.persource) < 0)
                    return bad("bad " + w[i] + " (1 to " + std::to_string(FWAUTHD_MAXPROCESS) + ")");
            } else {
                break;
            }
        }
        s.args.assign(w.begin() + long(i), w.end());
        out->push_back(std::move(s));
    }
    return 0;
}

// A missing conf path or file means no services and returns 0. Any parse or bind failure closes
// whatever listeners were opened, reports, and returns -1. Nothing is registered with the event
// loop until every socket is listening.
int fwauthd_start()
{
    char path[FW_PATHMAX];
    if (!fw_filename(path, "conf", "fwauthd.conf", nullptr, nullptr, nullptr))
        return 0;
    std::ifstream f(path);
    if (!f)
        return 0;   // no authenticating servers configured
    std::stringstream ss;
    ss << f.rdbuf();
    std::vector<fwauthd_service> svcs;
    std::string err;
    auto fail = [](const std::string &why) {
        herror("fwauthd: %s", why.c_str());
        herror("Failed to run fwauthd. Authentication Services are disabled");
        for (auto &l : A.listeners)
            if (l.fd >= 0) {
                T_event_del_socket(l.fd);
                close(l.fd);
            }
        A.listeners.clear();
        return -1;
    };
    if (fwauthd_parse(ss.str(), path, &svcs, &err) < 0)
        return fail(err);
    A.listeners.clear();
    for (auto &s : svcs) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        int one = 1;
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(A.listen_addr);
        sa.sin_port = htons(uint16_t(s.port));
        if (fd >= 0)
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0 || listen(fd, 64) < 0) {
            std::string why = "cannot listen on port " + std::to_string(s.port) + " for " + s.program + ": " +
                              strerror(errno);
            if (fd >= 0)
                close(fd);
            return fail(why);
        }
        A.listeners.push_back({s, fd});
    }
    // The callback argument is an index rather than a pointer into listeners. The vector may
    // reallocate while it grows, which would leave a pointer stale.
    for (size_t i = 0; i < A.listeners.size(); ++i)
        T_event_set_socket(A.listeners[i].fd, accept_client, reinterpret_cast<void *>(intptr_t(i)));
    return 0;
}

// Looks the child up by pid; a pid that is not found is ignored. The pidfd is removed from the
// event loop before it is closed.
void fwauthd_remove(pid_t pid)
{
    for (size_t i = 0; i < A.children.size(); ++i)
        if (A.children[i].pid == pid) {
            if (A.children[i].pidfd >= 0) {
                T_event_del_socket(A.children[i].pidfd);
                close(A.children[i].pidfd);
            }
            A.children.erase(A.children.begin() + long(i));
            return;
        }
}

// Forwards a hangup to every running server; the children stay in the table.
void fwauthd_hup()
{
    for (const auto &c : A.children)
        kill(c.pid, SIGHUP);
}

int fwauthd_count()
{
    return int(A.children.size());
}

void fwauthd_set_exec(const char *path)
{
    A.exec = path ? path : "/proc/self/exe";
}

void fwauthd_set_listen_addr(uint32_t addr)
{
    A.listen_addr = addr;
}
