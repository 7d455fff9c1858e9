// The engine socket and the poll loop.
//
// The socket lives in a directory only the engine's user can enter and has
// mode 0600; each peer's credentials are checked as it connects, and only
// the engine's own user is served. A lock file beside the socket, held for
// the engine's life, keeps a second engine off the same socket.
#include "engine/engine.h"

#include "fwu/error.h"

#include <algorithm>
#include <cstdint>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Expiry sweep: buckets visited per tick.
constexpr size_t SWEEP_BUDGET = 4096;

// Returns the directory part of path: "." when there is no slash, and "/" when the only slash is
// the first character. For example, "/run/fw/sock" gives "/run/fw" and "/sock" gives "/".
std::string dir_of(const std::string &path)
{
    auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Marks the connection closed and closes its descriptor, but leaves it in E.conns. collect unlinks
// it later, so a handler still holding a reference to it stays valid. A second call returns at
// once. An installation or device lock owned by this connection is given up before the descriptor
// goes.
void conn_close(Engine &E, EngConn &C)
{
    if (C.closed)
        return;
    C.closed = true;
    if (E.stage.conn == &C)
        eng_stage_discard(E, "the installing process closed the device");
    if (E.lock_holder == &C)
        eng_lock_release(E);
    eng_debug(E, ENG_DBG_DRIVER, "process %d closed the device\n", static_cast<int>(C.pid));
    herror("process %d disconnected", static_cast<int>(C.pid));
    close(C.fd);
    C.fd = -1;
}

// Sends the unsent tail of out without blocking. EAGAIN leaves the rest for a later POLLOUT, and
// any other error closes the connection. MSG_NOSIGNAL keeps a vanished peer from raising SIGPIPE.
void conn_flush(Engine &E, EngConn &C)
{
    while (!C.closed && C.outpos < C.out.size()) {
        ssize_t w = send(C.fd, C.out.data() + C.outpos, C.out.size() - C.outpos, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                conn_close(E, C);
            return;
        }
        C.outpos += static_cast<size_t>(w);
    }
    // out is emptied only once all of it is sent, so outpos stays an offset into it until then.
    // For example, 100 bytes with 60 sent keeps out at 100 bytes and outpos at 60.
    if (C.outpos == C.out.size()) {
        C.out.clear();
        C.outpos = 0;
    }
}

// The ready handler of a connection's source. It first flushes pending replies, then reads at most
// 64 KiB per event into in and lets eng_input handle the whole frames there.
void conn_ready(Engine &E, EngSource &s, short revents)
{
    EngConn &C = *s.conn;
    if (C.closed)
        return;
    if (revents & POLLOUT)
        conn_flush(E, C);
    // POLLHUP and POLLERR also go through recv, so a hung-up peer shows up as a zero read or an
    // error and is closed below.
    if (revents & (POLLIN | POLLHUP | POLLERR)) {
        uint8_t buf[65536];
        ssize_t r = recv(C.fd, buf, sizeof buf, MSG_DONTWAIT);
        // A zero read is the peer's end of stream. EINTR and EAGAIN are not failures and leave the
        // connection open with nothing read.
        if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
            conn_close(E, C);
            return;
        }
        if (r > 0) {
            C.in.insert(C.in.end(), buf, buf + r);
            if (eng_input(E, C) < 0) {
                error(0, 0, "dropping process %d: not a request", static_cast<int>(C.pid));
                conn_close(E, C);
                return;
            }
        }
    }
}

// With err 0, the greeting carries the protocol version and passes the read end of the log
// notification pipe as an SCM_RIGHTS descriptor. With an error, it carries -1 and err and passes
// no descriptor. Returns 0 only when the whole header went out in one nonblocking send.
int send_hello(Engine &E, int fd, int err)
{
    fww_hdr h{FWW_MAGIC, FWW_REPLY | FWW_HELLO, 0, 0, 0, 0, err ? -1 : static_cast<int32_t>(FWW_VERSION), err};
    iovec iov{&h, sizeof h};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    char ctl[CMSG_SPACE(sizeof(int))] = {};
    if (!err) {
        m.msg_control = ctl;
        m.msg_controllen = sizeof ctl;
        cmsghdr *c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(c), &E.notify_r, sizeof(int));
    }
    return sendmsg(fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(sizeof h) ? 0 : -1;
}

// Accepts until accept4 fails, which happens once the backlog is empty, so one readiness event
// takes every pending connection.
void listen_ready(Engine &E, EngSource &, short)
{
    for (;;) {
        int fd = accept4(E.listenfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        ucred cr{};
        socklen_t len = sizeof cr;
        // SO_PEERCRED gives the connecting process's uid and pid. Any uid other than the engine's
        // effective uid is answered with EACCES in the greeting and closed.
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cr, &len) < 0 || cr.uid != geteuid()) {
            error(0, 0, "refusing process %d of user %d", static_cast<int>(cr.pid), static_cast<int>(cr.uid));
            send_hello(E, fd, EACCES);
            close(fd);
            continue;
        }
        // Connections already closed but not yet collected do not count against ENG_MAX_CONNS.
        size_t live = std::count_if(E.conns.begin(), E.conns.end(), [](const auto &c) { return !c->closed; });
        // At the limit the client is told EMFILE. A failed greeting also drops the descriptor
        // without registering it.
        if (live >= ENG_MAX_CONNS || send_hello(E, fd, 0) < 0) {
            if (live >= ENG_MAX_CONNS)
                send_hello(E, fd, EMFILE);
            close(fd);
            continue;
        }
        // The connection is registered only after its greeting went out. conns owns it, and the
        // source keeps a raw pointer that collect removes in the same pass.
        auto C = std::make_unique<EngConn>();
        C->fd = fd;
        C->uid = cr.uid;
        C->pid = cr.pid;
        EngSource s;
        s.fd = fd;
        // For connection sources eng_run recomputes the events every round, so this value only
        // holds until then.
        s.events = POLLIN;
        s.ready = conn_ready;
        s.conn = C.get();
        E.sources.push_back(s);
        E.conns.push_back(std::move(C));
        eng_debug(E, ENG_DBG_DRIVER, "process %d opened the device\n", static_cast<int>(cr.pid));
        herror("process %d connected", static_cast<int>(cr.pid));
    }
}

// Drains every pending signal. SIGTERM and SIGINT set stop, so eng_run ends after finishing the
// current round. SIGHUP rereads the system's interfaces.
void signal_ready(Engine &E, EngSource &, short)
{
    signalfd_siginfo si;
    while (read(E.sigfd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
        if (si.ssi_signo == SIGTERM || si.ssi_signo == SIGINT)
            E.stop = true;
        else if (si.ssi_signo == SIGHUP)
            eng_if_refresh(E);
    }
}

// Unlinks closed connections and dead sources; between dispatches only.
void collect(Engine &E)
{
    // The sources of closed connections are marked dead first, so a source and its EngConn are
    // erased together and no source is left pointing at a freed connection.
    for (auto &s : E.sources)
        if (s.conn && s.conn->closed)
            s.dead = true;
    E.sources.erase(std::remove_if(E.sources.begin(), E.sources.end(), [](const EngSource &s) { return s.dead; }),
                    E.sources.end());
    E.conns.erase(std::remove_if(E.conns.begin(), E.conns.end(), [](const auto &c) { return c->closed; }),
                  E.conns.end());
}

}  // namespace

// The steps run in this order: check or create the 0700 directory, take the lock, remove a stale
// socket, bind, set mode 0600, run before_listen, listen, then make the notify pipe and signalfd
// and register the listen and signal sources. On failure it returns -1 after a message, and
// descriptors already opened stay in E, where eng_close closes them.
int eng_listen(Engine &E, const std::string &path, void (*before_listen)())
{
    std::string dir = dir_of(path);
    struct stat st;
    // A character device at path is refused before anything is created or locked.
    if (stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode)) {
        error(0, 0, "%s is a device, not an engine socket", path.c_str());
        return -1;
    }
    if (stat(dir.c_str(), &st) != 0) {
        // Only a missing directory is created. It is stat'ed again so the ownership and mode check
        // below sees the new directory.
        if (errno != ENOENT || mkdir(dir.c_str(), 0700) != 0 || stat(dir.c_str(), &st) != 0) {
            error(0, -1, "Cannot create the socket directory %s", dir.c_str());
            return -1;
        }
    }
    // Any group or other permission bit on the directory, for example mode 0750, refuses it.
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077)) {
        error(0, 0, "The socket directory %s must be a directory of user %d that no one else can enter", dir.c_str(),
              static_cast<int>(geteuid()));
        return -1;
    }
    std::string lockpath = path + ".lock";
    E.lockfd = open(lockpath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (E.lockfd < 0) {
        error(0, -1, "Cannot open %s", lockpath.c_str());
        return -1;
    }
    // LOCK_NB makes a second engine fail at once instead of waiting. The lock is taken before a
    // stale socket is unlinked, so a running engine's socket is never removed.
    if (flock(E.lockfd, LOCK_EX | LOCK_NB) < 0) {
        error(0, 0, "Another engine is running on %s", path.c_str());
        close(E.lockfd);
        E.lockfd = -1;
        return -1;
    }
    // lstat does not follow a symlink at path, and only an actual socket is removed.
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            error(0, 0, "%s is in the way of the engine socket", path.c_str());
            return -1;
        }
        unlink(path.c_str());  // left by an engine that did not end cleanly
    }
    E.listenfd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un sa;
    socklen_t len;
    int dirfd = -1;
    if (E.listenfd < 0 || fw_unix_addr(path, &sa, &len, &dirfd) < 0) {
        error(0, -1, "Cannot make the engine socket %s", path.c_str());
        return -1;
    }
    // The 077 umask makes bind create the socket with no group or other access, leaving no window
    // before the chmod to 0600.
    mode_t old = umask(077);
    int rc = bind(E.listenfd, reinterpret_cast<sockaddr *>(&sa), len);
    umask(old);
    // The directory descriptor fw_unix_addr may return is only needed for bind and is closed right
    // after it.
    if (dirfd >= 0)
        close(dirfd);
    if (rc < 0) {
        error(0, -1, "Cannot listen on %s", path.c_str());
        return -1;
    }
    // sockpath is set right after bind, so eng_close removes the socket even when a later step
    // here fails.
    E.sockpath = path;  // ours now: removed when the engine ends
    if (chmod(path.c_str(), 0600) < 0) {
        error(0, -1, "Cannot listen on %s", path.c_str());
        return -1;
    }
    // Whatever a client may look for once it can connect (the pid file) is
    // in place before the socket takes connections.
    if (before_listen)
        before_listen();
    if (listen(E.listenfd, 128) < 0) {
        error(0, -1, "Cannot listen on %s", path.c_str());
        return -1;
    }
    int p[2];
    // The pipe is nonblocking so that notify's one-byte write and its draining read never stall
    // the loop.
    if (pipe2(p, O_NONBLOCK | O_CLOEXEC) < 0) {
        error(0, -1, "Cannot make the log notification pipe");
        return -1;
    }
    E.notify_r = p[0];
    E.notify_w = p[1];

    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    // The three signals are blocked so that they arrive only through the signalfd. SIGPIPE is
    // ignored so that writes to a vanished peer fail with an error instead.
    sigprocmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);
    E.sigfd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (E.sigfd < 0) {
        error(0, -1, "Cannot watch signals");
        return -1;
    }
    E.sources.push_back(EngSource{E.listenfd, POLLIN, listen_ready, nullptr, false});
    E.sources.push_back(EngSource{E.sigfd, POLLIN, signal_ready, nullptr, false});
    return 0;
}

// Each round builds the pollfd list from the sources, appends the lock holder's and the child's
// pidfds after them, and polls. It then dispatches handlers, handles pending input and output,
// ticks the stage and packet source, collects, and sweeps tables. Returns 0 once stop is set, or
// -1 when poll fails.
int eng_run(Engine &E)
{
    std::vector<pollfd> pfds;
    E.last_tick = eng_clock();
    while (!E.stop) {
        pfds.clear();
        for (auto &s : E.sources) {
            short ev = s.events;
            if (s.conn) {
                // A client whose replies pile up is not read until it takes them.
                ev = static_cast<short>(s.conn->out.size() - s.conn->outpos > ENG_OUT_HIGH ? 0 : POLLIN);
                if (s.conn->outpos < s.conn->out.size())
                    ev |= POLLOUT;
            }
            pfds.push_back({s.fd, ev, 0});
        }
        // nsrc counts only the sources. The pidfd entries after it are checked separately by their
        // saved positions.
        size_t nsrc = pfds.size();
        size_t lock_at = SIZE_MAX, child_at = SIZE_MAX;
        if (E.lock_pidfd >= 0) {
            lock_at = pfds.size();
            pfds.push_back({E.lock_pidfd, POLLIN, 0});
        }
        if (E.child_pidfd >= 0) {
            child_at = pfds.size();
            pfds.push_back({E.child_pidfd, POLLIN, 0});
        }
        // Held packets are looked at ten times a second.
        int rc = poll(pfds.data(), pfds.size(), E.pktsrc ? 100 : 1000);
        if (rc < 0 && errno != EINTR) {
            error(0, -1, "poll failed");
            return -1;
        }
        if (rc > 0) {
            // Only the first nsrc sources are dispatched. Sources added by a handler wait for the
            // next round, since they have no pollfd yet.
            for (size_t i = 0; i < nsrc; i++) {
                // A copy: a handler may add sources, which moves the table.
                EngSource s = E.sources[i];
                if (pfds[i].revents && !s.dead)
                    s.ready(E, s, pfds[i].revents);
            }
            // Comparing the descriptor makes sure the lock pidfd polled is still the current one
            // after the handlers ran.
            if (lock_at != SIZE_MAX && pfds[lock_at].revents && pfds[lock_at].fd == E.lock_pidfd) {
                eng_debug(E, ENG_DBG_DRIVER, "lock holder %d is gone\n", static_cast<int>(E.lock_pid));
                eng_lock_release(E);
            }
            // The awaited child ended. child_done tells the caller why eng_run returned.
            if (child_at != SIZE_MAX && pfds[child_at].revents) {
                E.child_done = true;
                E.stop = true;
            }
        }
        // Replies made while handling others (a parked read answered by a
        // new log message) go out now, and a client whose read was answered
        // has its next requests handled.
        for (auto &c : E.conns) {
            // A connection parked on a read keeps its remaining input until that read is answered.
            if (!c->closed && !c->parked && c->inpos < c->in.size() && eng_input(E, *c) < 0)
                conn_close(E, *c);
            if (!c->closed && c->outpos < c->out.size())
                conn_flush(E, *c);
        }
        // collect runs only after every handler of the round, so no handler sees its source or
        // connection freed.
        eng_stage_tick(E);
        collect(E);
        if (E.pktsrc && E.pktsrc->kind->tick)
            E.pktsrc->kind->tick(E, *E.pktsrc, E.changed);
        E.changed = false;
        uint32_t now = eng_clock();
        // The table sweep runs at most once per clock second, visiting SWEEP_BUDGET buckets each
        // time.
        if (now != E.last_tick) {
            E.last_tick = now;
            eng_tab_sweep(E, SWEEP_BUDGET);
        }
    }
    return 0;
}

// Each descriptor is checked against -1, so this also works after a partial eng_listen. The lock
// file is closed last, after the socket is unlinked, so a new engine can take the path only once
// the socket is gone.
void eng_close(Engine &E)
{
    eng_src_close(E, E.pktsrc);
    for (auto &c : E.conns)
        conn_close(E, *c);
    collect(E);
    eng_lock_release(E);
    for (int *fd : {&E.listenfd, &E.sigfd, &E.notify_r, &E.notify_w})
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    E.sources.clear();
    if (!E.sockpath.empty())
        unlink(E.sockpath.c_str());
    if (E.lockfd >= 0) {
        close(E.lockfd);
        E.lockfd = -1;
    }
}
