// The daemon's management service: conversations as coroutines on the
// event loop, the command handlers and the load child.
#include "fwd/fwdserve.h"

#include "fwd/alist.h"
#include "fwd/event.h"
#include "fwd/fwauth.h"
#include "fwd/fwauthd.h"
#include "fwd/fwcomm.h"
#include "fwd/fwremote.h"
#include "fwobj/objdb.h"
#include "fwobj/objfile.h"
#include "fwsys/fwload.h"
#include "fwsys/fwstate.h"
#include "fwsys/fwsys.h"
#include "fwu/error.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>
#include <vector>

// Runs each management connection as a coroutine on one event loop. fw_serve_accept takes a
// connection from a source that control.map names, and start_conv gives it a Conv with its own
// mmap'd stack and switches to it. conv_main then runs conversation until the fwcomm wait hook
// conv_wait parks it back on the scheduler context kept in S; the loop's socket and timer
// callbacks resume it, and resume frees it once done. Commands go through the handlers table,
// except those flagged child, which fork one load child that runs the install in a grandchild and
// sends keep-alives. S.load_child tracks that single child, and fwd_load_inprocess is set to 1 at
// its fork and back to 0 when a failed child is reaped or after the reload that follows a success.
int fwd_load_inprocess = 0;

// The address sanitizer is told of every switch of stacks.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FWD_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(FWD_ASAN)
#define FWD_ASAN 1
#endif
#ifdef FWD_ASAN
#include <sanitizer/common_interface_defs.h>
// With the sanitizer, each stack switch is announced before swapcontext and confirmed after it, so
// the sanitizer knows which stack is live; without it the macros only evaluate their arguments
// away.
#define FIBER_START(save, bottom, size) __sanitizer_start_switch_fiber(save, bottom, size)
#define FIBER_FINISH(save, bottom, size) __sanitizer_finish_switch_fiber(save, bottom, size)
#else
#define FIBER_START(save, bottom, size) ((void)(save), (void)(bottom), (void)(size))
#define FIBER_FINISH(save, bottom, size) ((void)(save), (void)(bottom), (void)(size))
#endif

namespace {

// A conversation's stack (the pages are taken as they are touched), with a
// guard page below it.
constexpr size_t STACK_SIZE = 1024 * 1024;
// The guard page is made PROT_NONE below the usable stack, so a conversation that runs past its 1
// MiB faults instead of writing into other memory.
constexpr size_t GUARD = 4096;

// Reads a positive decimal setting from the environment on every call, so a change takes effect at
// the next call. Unset, empty, trailing characters, zero or negative all give dflt: "8" gives 8,
// while "8x" or "0" gives dflt.
long env_num(const char *name, long dflt)
{
    const char *v = getenv(name);
    if (!v || !*v)
        return dflt;
    char *end;
    long n = strtol(v, &end, 10);
    return *end || n <= 0 ? dflt : n;
}

// One connection's coroutine: its socket and peer, its own stack and saved context, and the flags
// that the wait hook and the scheduler exchange.
struct Conv {
    int fd = -1;
    uint32_t peer = 0;
    // Set once serve_cmnd has verified the peer; until then the conversation counts against the
    // unauthenticated caps in start_conv.
    bool authed = false;
    // Set by conv_main when the body has returned; resume then destroys the Conv on the loop's
    // stack.
    bool done = false;
    // Set by on_ready, so conv_wait can tell readiness (returns 1) from a timeout (returns 0).
    bool ready = false;
    // True only while parked in conv_wait; on_ready and on_timeout resume the conversation only
    // while this is set.
    bool waiting = false;
    int err = 0;       // fwd_errno of this conversation while it is parked
    int sys_errno = 0;
    std::function<void(int)> body;  // another service's conversation
    // Start of the usable stack, one guard page above the mapping; destroy unmaps from GUARD bytes
    // below it.
    void *stack = nullptr;
    void *fake = nullptr;  // the sanitizer's record of the stack left
    ucontext_t ctx{};
};

// The single state of the service, shared by the loop callbacks and every conversation.
struct Service {
    int lsock = -1;
    std::vector<Conv *> convs;
    // The conversation now running, or null while the loop itself runs; conv_wait and conv_main
    // read it.
    Conv *cur = nullptr;
    // The loop's context, to which a parked or finished conversation switches back.
    ucontext_t sched{};
    void *sched_fake = nullptr;
    // The loop stack's bounds as the sanitizer reports them, needed whenever a conversation
    // switches back to it.
    const void *sched_bottom = nullptr;
    size_t sched_size = 0;
    // True in the forked child. conv_wait then returns -2 instead of parking, fwd_spawn refuses,
    // and serve_cmnd refuses any follow-up command.
    bool in_child = false;
    // Pid of the one running child command, or 0; while it is set, another child command is
    // answered with FWD_EBUSY.
    pid_t load_child = 0;
    // Loop time of the fork; load_watch measures the child's run time from it.
    int64_t load_started = 0;
};
Service S;

// Formats an IPv4 address held in network order; if inet_ntop fails, the result is the empty
// string.
std::string dotted(uint32_t a)
{
    char b[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a, b, sizeof b);
    return b;
}

// ---- coroutines -----------------------------------------------------------

void resume(Conv *c);

// Loop callback for the watched descriptor: marks the conversation ready and switches into it,
// then returns 0 to the loop.
int on_ready(int, void *arg)
{
    Conv *c = static_cast<Conv *>(arg);
    if (c->waiting) {
        c->ready = true;
        resume(c);
    }
    return 0;
}

// Timer callback: resumes the conversation with ready still false, so conv_wait returns 0.
void on_timeout(void *arg)
{
    Conv *c = static_cast<Conv *>(arg);
    if (c->waiting)
        resume(c);
}

// The wait hook of fwcomm: parks the running conversation until fd is
// ready or ms have passed.
int conv_wait(int fd, short events, int ms)
{
    Conv *c = S.cur;
    // With no running conversation, or in the forked child, there is no scheduler to switch to, so
    // -2 is returned without parking.
    if (!c || S.in_child)
        return -2;
    bool out = (events & POLLOUT) != 0;
    if ((out ? T_event_set_out_socket(fd, on_ready, c) : T_event_set_socket(fd, on_ready, c)) < 0)
        return -1;
    // A negative ms is clamped to 0, a timer that fires at once. If the timer cannot be set, the
    // watch just added is removed again so no callback is left pointing at c.
    if (T_event_sched(static_cast<uint32_t>(std::max(ms, 0)), on_timeout, c) < 0) {
        out ? T_event_del_out_socket(fd) : T_event_del_socket(fd);
        return -1;
    }
    c->ready = false;
    c->waiting = true;
    // fwd_errno and errno are globals that other conversations change while this one is parked, so
    // they are saved here and restored after the switch back.
    c->err = fwd_errno;
    c->sys_errno = errno;
    FIBER_START(&c->fake, S.sched_bottom, S.sched_size);
    // Switches to the loop; execution continues below only when on_ready or on_timeout calls
    // resume(c).
    swapcontext(&c->ctx, &S.sched);
    FIBER_FINISH(c->fake, &S.sched_bottom, &S.sched_size);
    fwd_errno = c->err;
    errno = c->sys_errno;
    c->waiting = false;
    // Both the watch and the timer are removed, whichever fired, so the other one cannot resume c
    // later.
    out ? T_event_del_out_socket(fd) : T_event_del_socket(fd);
    T_event_desched(on_timeout, c);
    return c->ready ? 1 : 0;
}

void destroy(Conv *c)
{
    // Called only from resume, after c has switched away for the last time, so its stack is no
    // longer in use when it is unmapped.
    S.convs.erase(std::remove(S.convs.begin(), S.convs.end(), c), S.convs.end());
    munmap(static_cast<char *>(c->stack) - GUARD, STACK_SIZE + GUARD);
    delete c;
}

void resume(Conv *c)
{
    // S.cur is set for the switch and restored after it.
    Conv *was = S.cur;
    S.cur = c;
    FIBER_START(&S.sched_fake, c->stack, STACK_SIZE);
    swapcontext(&S.sched, &c->ctx);
    FIBER_FINISH(S.sched_fake, nullptr, nullptr);
    S.cur = was;
    // A conversation that conv_main marked done is freed here, on the loop's stack rather than on
    // its own.
    if (c->done)
        destroy(c);
}

// ---- replies --------------------------------------------------------------

// A refusal: the ints -1 and the code, always (the client waits for both).
void fwd_error(int fd, int code)
{
    // Also sets fwd_errno, and skips writing the code when the -1 could not be written.
    fwd_errno = code;
    if (writeint(fd, -1) == 0)
        writeint(fd, code);
}

// The code of a failure: errno when set, else the daemon's own code.
void fail_code(int own)
{
    // Callers clear errno before the failing call, so a stale value is not taken. For example,
    // errno 0 with own FWD_ESCOPE gives FWD_ESCOPE.
    fwd_errno = errno > 0 ? errno : own;
}

// ---- handlers run in the daemon ------------------------------------------

int h_stat(int fd)
{
    // Collects the records of every target into one array and replies with their total count, or
    // -1 with no records.
    std::vector<std::string> targets;
    int32_t max = 0;
    al_getin(fd, AL_STAT, &targets, &max);
    std::vector<fw_status> recs;
    int rc = 0;
    // A max outside 0..AL_MAXSTATUS is refused before anything is allocated.
    if (max < 0 || max > static_cast<int32_t>(AL_MAXSTATUS)) {
        fwd_errno = EINVAL;
        rc = -1;
    } else {
        recs.resize(static_cast<size_t>(max));
        int n = 0;
        for (const std::string &t : targets) {
            errno = 0;
            // Each target writes after the records of the previous ones and gets only the room
            // left. For example, max 10 with a first target that gives 4 leaves 6 for the next.
            int got = fw_stat(recs.data() + n, t.c_str(), max - n);
            if (got < 0) {
                fail_code(FWD_ESCOPE);
                rc = -1;
                break;
            }
            n += got;
        }
        recs.resize(rc < 0 ? 0 : static_cast<size_t>(n));
        if (rc == 0)
            rc = n;
    }
    al_putout(fd, AL_STAT, rc, &recs);
    return rc < 0 ? -1 : 0;
}

int h_escape(int fd)
{
    std::vector<std::string> targets;
    fw_escape rec{};
    al_getin(fd, AL_ESCAPE, &targets, &rec);
    int rc = 0;
    // Applies the request's record once per target, each time to a fresh copy. A failure sets rc
    // to -1, but the remaining targets are still tried.
    for (size_t i = 0; i < targets.size(); i++) {
        errno = 0;
        fw_escape r = rec;
        if (fw_esc(&r) < 0) {
            fail_code(FWD_ESCOPE);
            rc = -1;
        }
    }
    al_putout(fd, AL_ESCAPE, rc);
    return rc;
}

int h_tab_stat(int fd)
{
    int32_t max = 0;
    std::optional<std::string> name;
    al_getin(fd, AL_TAB_STAT, &max, &name);
    al_tabstat out;
    int rc = -1;
    // A missing name or a negative max is EINVAL; otherwise max is capped at AL_MAXTABENTS.
    if (!name || max < 0) {
        fwd_errno = EINVAL;
    } else {
        fw_tabstat ts{};
        errno = 0;
        int cap = std::min<int32_t>(max, static_cast<int32_t>(AL_MAXTABENTS));
        if (fw_stat_tab(name->c_str(), &ts, cap) < 0) {
            fwd_errno = FWD_ENOTLOADED;
        } else {
            out.rec = ts.rec;
            out.entries = std::move(ts.ents);
            // count is set to the number of entries actually returned, so it agrees with what is
            // sent.
            out.rec.count = static_cast<uint32_t>(out.entries.size());
            rc = 0;
        }
    }
    al_putout(fd, AL_TAB_STAT, rc, &out);
    return rc;
}

int h_get_tab_name(int fd)
{
    std::vector<std::string> targets, names;
    al_getin(fd, AL_GET_TAB_NAME, &targets);
    int rc = 0;
    // Walks every slot from 0 to FW_MAXTABS-1 and keeps the non-empty names. The first failure
    // replies -1 and sends no names.
    for (int i = 0; i < FW_MAXTABS; i++) {
        char name[32];
        errno = 0;
        if (fw_get_tab_name(i, name) < 0) {
            fail_code(FWD_ENOTLOADED);
            rc = -1;
            break;
        }
        if (name[0])
            names.emplace_back(name);
    }
    if (rc < 0)
        names.clear();
    else
        rc = static_cast<int>(names.size());
    al_putout(fd, AL_GET_TAB_NAME, rc, &names);
    return rc < 0 ? -1 : 0;
}

int h_get_logdom(int fd)
{
    al_getin(fd, AL_GET_LOGDOM);
    std::string buf;
    int rc = -1;
    errno = 0;
    if (char *p = fw_get_logdom()) {
        // The first 14 words are read in host order. The length is 56 bytes plus words 12 and 13,
        // summed in 64 bits; for example, 100 and 20 give 176.
        uint32_t w[14];
        memcpy(w, p, sizeof w);
        uint64_t len = 56ull + w[12] + w[13];
        // A longer total is refused with EPROTO, so no more than FW_LOGDOM_SIZE bytes are ever
        // copied from p.
        if (len <= static_cast<uint64_t>(FW_LOGDOM_SIZE)) {
            buf.assign(p, len);
            // Words 8, 10, 11, 12 and 13 are rewritten in network order in the copy; the other
            // bytes go as they are.
            for (int i : {8, 10, 11, 12, 13}) {
                uint32_t v = htonl(w[i]);
                memcpy(&buf[4 * i], &v, 4);
            }
            rc = 0;
        } else {
            fwd_errno = EPROTO;
        }
        // p is freed on both paths.
        free(p);
    } else {
        fail_code(FWD_ENOTLOADED);
    }
    al_putout(fd, AL_GET_LOGDOM, rc, &buf);
    return rc;
}

// The saved state of the peer: only the state whose links entry holds the
// socket's own peer address is served, whatever addresses the request names.
int h_fetch(int fd)
{
    std::vector<uint32_t> addrs;
    al_getin(fd, AL_FETCH, al_max(&addrs, 64));
    uint32_t peer = fwcomm_peer(fd);
    al_fileset fs;
    int rc = -1;
    // A request that does not name the peer is only logged; the reply still covers the peer's own
    // state.
    if (std::find(addrs.begin(), addrs.end(), peer) == addrs.end())
        herror("fw_sfetchx: %s did not name its own address", dotted(peer).c_str());
    // A zero peer gets FWD_ENOSTATE without any lookup.
    if (peer && fwstate_getfiles({peer}, &fs.files) == 0) {
        fs.present = true;
        rc = 0;
    } else {
        fwd_errno = FWD_ENOSTATE;
    }
    al_putout(fd, AL_FETCH, rc, &fs);
    return rc;
}

int h_unload(int fd)
{
    std::vector<std::string> targets, ifs;
    al_getin(fd, AL_UNLOAD, &targets, &ifs);
    int rc = 0;
    fw_loadp none = fw_read(nullptr, nullptr);
    if (!none) {
        fail_code(FWD_ELOAD);
        rc = -1;
    } else {
        // The download runs once per target, and once when the list is empty, stopping at the
        // first failure. Every run goes to localhost with the request's interfaces.
        for (size_t i = 0; i < std::max<size_t>(targets.size(), 1) && rc == 0; i++) {
            errno = 0;
            if (fw_download(*none, "localhost", ifs) != 0) {
                fail_code(FWD_ELOAD);
                rc = -1;
            }
        }
    }
    al_putout(fd, AL_UNLOAD, rc);
    return rc;
}

int h_refresh(int fd)
{
    al_getin(fd, AL_REFRESH);
    // Any reload failure is reported to the client as FWD_EUNKNOWN.
    int rc = fwd_reload_database() < 0 ? -1 : 0;
    if (rc < 0)
        fwd_errno = FWD_EUNKNOWN;
    al_putout(fd, AL_REFRESH, rc);
    return rc;
}

int h_getkey(int fd)
{
    std::optional<std::string> req;
    // The request is still read before the reply, which is always -1 with ENOSYS and a null
    // string.
    al_getin(fd, AL_GETKEY, &req);
    herror("fwkeym_get: key management not available");
    fwd_errno = ENOSYS;
    al_putout(fd, AL_GETKEY, -1, static_cast<const char *>(nullptr));
    return -1;
}

// ---- the load child -------------------------------------------------------

// Runs f in a grandchild while this child keeps the client informed with
// keep-alives; f's result (0 or -1 with the code in fwd_errno).
template <class F> int in_grandchild(int fd, F f)
{
    // The pipe carries the grandchild's two ints: f's result and the code to report.
    int p[2];
    if (pipe(p) < 0) {
        fwd_errno = errno;
        return -1;
    }
    // Flushes stdio before the fork so buffered output is not written twice.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        fwd_errno = EAGAIN;
        close(p[0]);
        close(p[1]);
        return -1;
    }
    if (pid == 0) {
        close(p[0]);
        // The grandchild closes the client socket, so only this child writes to the client.
        close(fd);
        errno = 0;
        int32_t res[2] = {f(), 0};
        // The code is errno when f set it, else FWD_ELOAD. It is sent even on success but used
        // only when res[0] is negative.
        res[1] = errno > 0 ? errno : FWD_ELOAD;
        ssize_t w = write(p[1], res, sizeof res);
        (void)w;
        fflush(nullptr);
        // _exit skips the atexit handlers and static destructors inherited from the daemon.
        _exit(0);
    }
    close(p[1]);
    int ka = fwcomm_time_ms(FWT_KEEPALIVE);
    bool client = true;
    int32_t res[2] = {-1, FWD_ELOAD};
    for (;;) {
        pollfd pf{p[0], POLLIN, 0};
        // Waits up to the keep-alive interval for the result; EINTR restarts the wait.
        int r = poll(&pf, 1, ka);
        if (r < 0 && errno == EINTR)
            continue;
        if (r == 0) {
            // The client learns that we are still at work; the connection
            // holds nothing back here (no cork is on).
            if (client && (writeint(fd, -1) < 0 || writeint(fd, FWD_KEEPALIVE) < 0))
                client = false;
            continue;
        }
        ssize_t n = read(p[0], res, sizeof res);
        // A short read or EOF, as when the grandchild died before writing, counts as -1 with
        // FWD_ELOAD.
        if (n != static_cast<ssize_t>(sizeof res)) {
            res[0] = -1;
            res[1] = FWD_ELOAD;
        }
        break;
    }
    close(p[0]);
    // Reaps the grandchild, retrying on EINTR.
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (res[0] < 0)
        fwd_errno = res[1];
    return res[0] < 0 ? -1 : 0;
}

int h_load(int fd)
{
    std::vector<std::string> targets;
    al_fileset fs;
    al_getin(fd, AL_LOAD, &targets, &fs);
    // The reply phase and its deadline start before the long install.
    fwcomm_phase_start(fd, FWP_REPLY);
    int rc = -1;
    if (!fs.present || fs.files.empty()) {
        fwd_errno = FWD_ENOSTATE;
    } else if (fw_install_lock() < 0 || fwstate_savefiles("tmp", fs.files) < 0) {
        // One installation at a time on this host: the load child holds
        // the lock (its grandchild with it) until it ends, from before the
        // received files are saved (taking it clears what an installation
        // cut short left in "tmp").
        fail_code(FWD_ELOAD);
    } else {
        set_load_connection(fd);
        // The grandchild installs from the files saved under "tmp"; its result and code come back
        // through in_grandchild.
        rc = in_grandchild(fd, [] { return fw_rfetchx_local("tmp") < 0 ? -1 : 0; });
    }
    al_putout(fd, AL_LOAD, rc);
    return rc;
}

int h_db_download(int fd)
{
    std::optional<std::string> host;
    fw_dbimage image;
    al_getin(fd, AL_DB_DOWNLOAD, &host, &image);
    fwcomm_phase_start(fd, FWP_REPLY);
    // No host in the request means localhost.
    std::string h = host ? *host : "localhost";
    int rc = in_grandchild(fd, [&] {
        if (fw_install_lock() < 0)
            return -1;
        if (fw_dbdownload(h.c_str(), image) < 0) {
            // errno from the failed download is kept across the cleanup call
            // fw_dbdownload_verify(1), so in_grandchild reports it.
            int e = errno;
            fw_dbdownload_verify(1);
            errno = e;
            return -1;
        }
        if (fw_dbdownload_verify(0) < 0)
            return -1;
        return fwstate_savedb(image, "localhost") < 0 ? -1 : 0;
    });
    al_putout(fd, AL_DB_DOWNLOAD, rc);
    return rc;
}

using handler_fn = int (*)(int fd);
struct HandlerRow {
    uint32_t code;
    handler_fn fn;
};
// Maps each command code to its handler. handler_of scans it in order, and a code not listed gives
// null, which serve_cmnd counts as -1 without running anything.
const HandlerRow handlers[] = {
    {AL_STAT, h_stat},           {AL_ESCAPE, h_escape},     {AL_TAB_STAT, h_tab_stat},
    {AL_GET_TAB_NAME, h_get_tab_name}, {AL_GET_LOGDOM, h_get_logdom}, {AL_DB_DOWNLOAD, h_db_download},
    {AL_FETCH, h_fetch},         {AL_LOAD, h_load},         {AL_UNLOAD, h_unload},
    {AL_REFRESH, h_refresh},     {AL_GETKEY, h_getkey},
};

handler_fn handler_of(const al_command *cmd)
{
    for (const HandlerRow &h : handlers)
        if (h.code == cmd->code)
            return h.fn;
    return nullptr;
}

// ---- running commands -----------------------------------------------------

// Authenticates the peer for cmd and runs it, then the commands that follow
// on the connection (no child command among them). The first handler's
// result chain as the daemon's trace tells; -1 when refused.
int serve_cmnd(Conv *c, const al_command *cmd, bool first)
{
    int fd = c->fd;
    int result = 0;
    for (;;) {
        herror("Authenticating service %s", cmd->name);
        fwcomm_phase_start(fd, FWP_HANDSHAKE);
        // Every command on the connection is authenticated on its own before its handler runs. A
        // failure returns -1 with no reply.
        if (fw_auth_verify(fd, cmd->name) != 1) {
            error(0, 0, "Authentication failed from %s", dotted(c->peer).c_str());
            return -1;
        }
        c->authed = true;
        (void)first;
        handler_fn h = handler_of(cmd);
        result = h ? h(fd) : -1;
        fwcomm_phase_start(fd, FWP_REQUEST);
        // After a reply, a non-zero int is the next command code. A 0 ends the loop and returns
        // the latest handler's result.
        int32_t next = ReadInt(fd);
        if (next == 0)
            return result;
        cmd = al_command_of(static_cast<uint32_t>(next));
        // An unknown code is answered -1, FWD_EUNKNOWN and ends the conversation by throwing
        // fw_abort.
        if (!cmd) {
            herror("aborting an unknown command (id = %d)", next & 0xff);
            fwd_error(fd, FWD_EUNKNOWN);
            throw fw_abort();
        }
        // A child command after the first is refused. In the child every follow-up is refused, so
        // the child runs only its first command.
        if (cmd->child || S.in_child) {
            herror("refusing %s: a command that runs in a child comes first on its connection", cmd->name);
            fwd_error(fd, FWD_EUNKNOWN);
            throw fw_abort();
        }
    }
}

void close_except(int keep)
{
    // Closes every descriptor from 3 up except keep. For example, keep 7 closes 3..6 and 8 onward,
    // while keep 2 closes 3 onward.
    fwclose();
    if (keep > 3)
        close_range(3, static_cast<unsigned>(keep - 1), 0);
    close_range(static_cast<unsigned>(std::max(keep + 1, 3)), ~0u, 0);
}

// The child of a child-flag command: never returns.
[[noreturn]] void run_child(Conv *c, const al_command *cmd)
{
    // Leaves coroutine mode, so conv_wait returns -2 and transfers wait by themselves.
    S.in_child = true;
    S.cur = nullptr;
    // Its own process group lets load_watch and fwd_serve_child_exit kill it, together with its
    // grandchild, through kill(-pid).
    setpgid(0, 0);
    signal(SIGCHLD, SIG_DFL);
    for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP})
        signal(sig, SIG_DFL);
    int fd = c->fd;
    close_except(fd);
    // Static, so the string that ProgName points to stays alive.
    static std::string name;
    name = std::string(ProgName ? ProgName : "fwd") + ".child(" + std::to_string(getpid()) + ")";
    ProgName = name.c_str();
    herror("in child %s after fork", ProgName);
    // FW_FORK_SLEEP pauses the child for that many seconds before it serves.
    if (const char *s = getenv("FW_FORK_SLEEP")) {
        herror("in child %s sleep %s secs", ProgName, s);
        sleep(static_cast<unsigned>(atoi(s)));
        herror("in child %s wake from sleep", ProgName);
    }
    int rc = fw_conversation([&] { return serve_cmnd(c, cmd, true); });
    if (rc < 0)
        herror("aborting command on %d", fd);
    WaitForClientAndClose(fd);
    fflush(nullptr);
    // Exit status 0 is the only one after which fwd_serve_child_exit reloads the databases.
    _exit(rc < 0 ? 1 : 0);
}

void forget(Conv *c)
{
    // The Conv no longer owns the socket, so conv_main's failure path and fwd_serve_close_all skip
    // it.
    c->fd = -1;
}

int unauthenticated(uint32_t peer, int *from_peer)
{
    // Counts the conversations neither authenticated nor finished, and separately those of them
    // from peer.
    int n = 0;
    *from_peer = 0;
    for (Conv *c : S.convs)
        if (!c->authed && !c->done) {
            n++;
            if (c->peer == peer)
                (*from_peer)++;
        }
    return n;
}

// The body of a conversation.
void conversation(Conv *c)
{
    int fd = c->fd;
    // open tells whether fd still needs WaitForClientAndClose. It is cleared where the socket
    // failed at the handshake or was closed after being handed to the child.
    bool open = true;
    fwcomm_phase_start(fd, FWP_HANDSHAKE);
    fw_conversation([&]() -> int {
        if (fw_get_version(fd) < 0) {
            open = false;
            return -1;
        }
        int32_t code;
        if (readint(fd, &code) < 0) {
            herror("fw_serve_accept: no command on %d", fd);
            return -1;
        }
        // Code 0: the client closed without a command.
        if (code == 0)
            return 0;
        fwd_errno = 0;
        const al_command *cmd = al_command_of(static_cast<uint32_t>(code));
        if (!cmd) {
            herror("aborting an unknown command (id = %d)", code & 0xff);
            fwd_error(fd, FWD_EUNKNOWN);
            return -1;
        }
        // Only one child command runs at a time; another meanwhile gets -1, FWD_EBUSY.
        if (cmd->child && S.load_child) {
            herror("cannot fork already busy");
            fwd_error(fd, FWD_EBUSY);
            return -1;
        }
        // The daemon's version goes out only after the command has been accepted.
        WriteInt(fd, FW_VERSION);
        if (fw_exchange_ips(fd) < 0) {
            open = false;
            return -1;
        }
        if (!cmd->child) {
            herror("doing %d in server context", code & 0xff);
            return serve_cmnd(c, cmd, true);
        }
        herror("forking a new context for %d", code & 0xff);
        fflush(nullptr);
        pid_t pid = fork();
        if (pid < 0) {
            herror("cannot fork: %s", strerror(errno));
            fwd_error(fd, EAGAIN);
            return -1;
        }
        if (pid == 0)
            run_child(c, cmd);
        // The parent records the child, closes its own copy of the socket and leaves the client to
        // the child.
        S.load_child = pid;
        S.load_started = T_event_now();
        fwd_load_inprocess = 1;
        herror("in %s parent cont", ProgName ? ProgName : "fwd");
        fwcomm_close(fd);
        open = false;
        return 0;
    });
    if (open) {
        WaitForClientAndClose(fd);
    }
    forget(c);
}

void conv_main()
{
    // Completes the switch into the new stack for the sanitizer, recording the loop stack's
    // bounds.
    FIBER_FINISH(nullptr, &S.sched_bottom, &S.sched_size);
    Conv *c = S.cur;
    try {
        // A spawned body owns fd, so c->fd is cleared first and the failure path below cannot
        // close it a second time.
        if (c->body) {
            int fd = c->fd;
            c->fd = -1;
            c->body(fd);
        } else {
            conversation(c);
        }
    } catch (...) {
        herror("fw_serve_accept: conversation ended by an unexpected failure");
        if (c->fd >= 0)
            fwcomm_close(c->fd);
    }
    // done tells resume to free this Conv. The null save tells the sanitizer that this stack is
    // finished.
    c->done = true;
    FIBER_START(nullptr, S.sched_bottom, S.sched_size);
    swapcontext(&c->ctx, &S.sched);
    abort();  // a finished conversation is never resumed
}

// Whether any control.map line can serve the source.
bool source_known(uint32_t peer)
{
    // Scans the commands up to the table's zero code; the source is known if fwusr_get finds a
    // line for any of them.
    for (const al_command *cmd = al_commands; cmd->code; cmd++)
        if (fwusr_get(peer, cmd->name))
            return true;
    return false;
}

// Starts a conversation on fd (body: another service's; empty: the
// management service's).
int start_conv(int fd, uint32_t peer, std::function<void(int)> body)
{
    int from_peer = 0;
    int n = unauthenticated(peer, &from_peer);
    // The caps are read from the environment each time. With the default 8, a ninth
    // unauthenticated conversation from one address is closed.
    if (n >= env_num("FWD_MAX_UNAUTH", 256) || from_peer >= env_num("FWD_MAX_PER_SOURCE", 8)) {
        herror("fw_serve_accept: too many conversations (%s), closing %d", dotted(peer).c_str(), fd);
        fwcomm_close(fd);
        return -1;
    }
    Conv *c = new Conv;
    c->fd = fd;
    c->peer = peer;
    c->body = std::move(body);
    // MAP_NORESERVE: the megabyte is committed only as its pages are touched.
    void *m = mmap(nullptr, STACK_SIZE + GUARD, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
    if (m == MAP_FAILED) {
        delete c;
        fwcomm_close(fd);
        return -1;
    }
    mprotect(m, GUARD, PROT_NONE);
    c->stack = static_cast<char *>(m) + GUARD;
    // getcontext fills the context before makecontext points it at conv_main on the new stack.
    // uc_link is null because conv_main never returns.
    getcontext(&c->ctx);
    c->ctx.uc_stack.ss_sp = c->stack;
    c->ctx.uc_stack.ss_size = STACK_SIZE;
    c->ctx.uc_link = nullptr;
    makecontext(&c->ctx, conv_main, 0);
    S.convs.push_back(c);
    fwcomm_wait_hook = conv_wait;
    // Runs the conversation at once, until its first wait or its end; start_conv returns when it
    // parks or finishes.
    resume(c);
    return 0;
}

int fw_serve_accept(int lfd, void *)
{
    // Loop callback for the listening socket. A source with no control.map line is closed before
    // any conversation or stack is made.
    int fd = fw_get_connection(lfd);
    if (fd < 0)
        return -1;
    uint32_t peer = fwcomm_peer(fd);
    if (!source_known(peer)) {
        herror("fw_serve_accept: no control.map line for %s, closing %d", dotted(peer).c_str(), fd);
        fwcomm_close(fd);
        return -1;
    }
    return start_conv(fd, peer, nullptr);
}

// A load child that runs past its bound is killed (with what it started).
void load_watch(void *)
{
    if (!S.load_child)
        return;
    if (T_event_now() - S.load_started > env_num("FWD_LOAD_MAX_MS", 600000)) {
        herror("load child %d runs too long: killing it", static_cast<int>(S.load_child));
        // Kills the child's own group, which includes its grandchild, and then the child itself.
        kill(-S.load_child, SIGKILL);
        kill(S.load_child, SIGKILL);
    }
}

void reload_event(void *)
{
    // Runs from the loop, scheduled at 0 ms after a successful child. fwd_load_inprocess is
    // cleared whatever the outcome.
    if (fwd_reload_database() < 0)
        error(0, 0, " cannot reload objects database\n");
    fwd_load_inprocess = 0;
}

}  // namespace

int fwd_serve_init()
{
    int port = fw_service_port();
    int fd = fw_establish(port, FW_REUSEADDR);
    if (fd < 0)
        return -1;
    // A backlog of 128. fw_serve_accept handles the listening socket, and load_watch runs every
    // second.
    listen(fd, 128);
    S.lsock = fd;
    fwcomm_wait_hook = conv_wait;
    if (T_event_set_socket(fd, fw_serve_accept, nullptr) < 0)
        return -1;
    T_event_periodic_sched(1000, load_watch, nullptr);
    return 0;
}

int fwd_serve_socket() { return S.lsock; }

int fwd_spawn(int fd, uint32_t peer, std::function<void(int fd)> body)
{
    // The child has no loop to run a conversation on, so fd is closed and -1 returned.
    if (S.in_child) {
        fwcomm_close(fd);
        return -1;
    }
    return start_conv(fd, peer, std::move(body));
}

void fwd_serve_close_all(int keep)
{
    // Conversations whose fd was cleared to -1 are skipped, and keep stays open.
    if (S.lsock >= 0 && S.lsock != keep)
        close(S.lsock);
    for (Conv *c : S.convs)
        if (c->fd >= 0 && c->fd != keep)
            close(c->fd);
}

// Counts every Conv still in the list, parked or running.
int fwd_serve_conversations() { return static_cast<int>(S.convs.size()); }

int fwd_serve_child_exit(int pid, int status)
{
    // Any other pid returns 0, so the caller can handle that child itself.
    if (!S.load_child || pid != S.load_child)
        return 0;
    // Exit 0 schedules the reload; any other end clears fwd_load_inprocess at once.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        herror("child %d finished successfully", pid);
        T_event_sched(0, reload_event, nullptr);
    } else {
        fwd_load_inprocess = 0;
        // Whatever the child left in "tmp" is not installed.
        if (!WIFEXITED(status)) {
            // A child that died by a signal may leave its group running, so the group is killed
            // before fwstate_move(0).
            kill(-pid, SIGKILL);
            fwstate_move(0);
        }
    }
    herror("child %d finished", pid);
    // Clears load_child so the next child command is accepted.
    S.load_child = 0;
    return 1;
}

int fwd_reload_database()
{
    // An objects file that does not read leaves the daemon with the objects
    // it had, not with none.
    fwset *old = fw_objects;
    // old is kept through the load so restore_objects can put it back on failure; it is destroyed
    // in both cases.
    if (old)
        fwset_save(old);
    int rc = load_objects();
    if (rc < 0 && old)
        restore_objects(old);
    if (old)
        fwset_destroy(old);
    if (rc < 0) {
        herror("Reload failed");
        return -1;
    }
    // Rules are reset only after a successful load.
    fwusr_reset();
    // Authenticating servers still in their dialogue read the new rules.
    fwauthd_hup();
    herror("Reload success");
    return 0;
}
