// The authenticated Telnet server (see atelnetd.h).
#include "fwauth/atelnetd.h"

#include "fwauth/au_auth.h"
#include "fwauth/fwlogapi.h"
#include "fwobj/fwsetaccess.h"
#include "fwset/fwset.h"
#include "fwset/fwsetio.h"
#include "fwu/fwfile.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

namespace {

// Telnet command bytes used by the reader. at_feed treats every byte from C_WILL up to 254 as a
// verb followed by one option byte; 255 is taken first as IAC IAC.
constexpr unsigned char C_IAC = 255, C_SB = 250, C_SE = 240, C_WILL = 251;

// With echo off, every typed character shows as '*'. The client sees how long a password is but
// not its text.
void put_echo(const at_reader *r, std::string *out, char c)
{
    out->push_back(r->echo ? c : '*');
}

} // namespace

// Only the per-line fields are set here. state, opts, sb_start and sb_dropped keep their values
// from earlier lines. A null prompt becomes "" because a redraw appends it. With size 0, buf is
// never written.
void at_start(at_reader *r, const char *prompt, char *buf, int size, int echo)
{
    r->buf = buf;
    r->size = size;
    r->len = 0;
    r->echo = echo;
    r->prompt = prompt ? prompt : "";
    if (size > 0)
        buf[0] = '\0';
}

// Walks the bytes one at a time through the state machine in r->state. It stops right after the
// first byte that ends the line or the session, so *used can be less than n and the caller keeps
// the rest. Example: "ab\rc" with echo on returns AT_LINE with buf "ab", *used 3, out "ab\r\n" and
// state AFTER_CR, and "c" is left for the next call.
int at_feed(at_reader *r, const unsigned char *p, size_t n, size_t *used, std::string *out)
{
    size_t i = 0;
    int rc = AT_MORE;
    while (i < n && rc == AT_MORE) {
        unsigned char c = p[i++];
        switch (r->state) {
        // Only the byte right after a CR is examined here. A NUL or LF is the second half of the
        // line end and is dropped; any other byte falls through and is handled as ordinary data.
        case at_reader::AFTER_CR:
            r->state = at_reader::DATA;
            if (c == '\0' || c == '\n')
                continue;
            [[fallthrough]];
        case at_reader::DATA:
            if (c == C_IAC) {
                r->state = at_reader::IAC;
            } else if (c == '\r' || c == '\n') {
                // A bare LF also ends a line, but only CR arms AFTER_CR. So "\r\n" counts as one
                // line end, while "\n\n" counts as two.
                if (c == '\r')
                    r->state = at_reader::AFTER_CR;
                out->append("\r\n");
                rc = AT_LINE;
            } else if (c == 4) {
                rc = AT_CTRL_D;
            } else if (c == 3) {
                rc = AT_CTRL_C;
            } else if (c == 8 || c == 127) {
                if (r->len > 0) {
                    r->len--;
                    out->append("\b \b");
                }
            } else if (c == 21) {
                // Erases the whole line, sending one back-space sequence per stored character.
                for (; r->len > 0; r->len--)
                    out->append("\b \b");
            } else if (c == 18) {
                // Redraws the line: a new line, the prompt, then the stored text through put_echo,
                // so a hidden answer is redrawn as stars.
                out->append("\r\n");
                out->append(r->prompt);
                for (int k = 0; k < r->len; k++)
                    put_echo(r, out, r->buf[k]);
            } else if (c < 32) {
                // Other control bytes are never stored.
            } else if (r->len < r->size - 1) {
                // One byte of buf is always kept free for the terminating NUL. Characters typed
                // past size - 1 are dropped without echo.
                r->buf[r->len++] = static_cast<char>(c);
                put_echo(r, out, static_cast<char>(c));
            }
            break;
        case at_reader::IAC:
            if (c == C_IAC) {
                // IAC IAC: the data byte 255.
                r->state = at_reader::DATA;
                if (r->len < r->size - 1) {
                    r->buf[r->len++] = static_cast<char>(c);
                    put_echo(r, out, static_cast<char>(c));
                }
            } else if (c >= C_WILL) {
                // A verb and its option take three bytes in opts. If they don't fit, sb_dropped is
                // borrowed to tell the OPT state to discard the option byte too, so opts never
                // holds a partial command.
                r->state = at_reader::OPT;
                if (r->opts.size() + 3 <= AT_OPTMAX) {
                    r->opts.push_back(static_cast<char>(C_IAC));
                    r->opts.push_back(static_cast<char>(c));
                } else {
                    r->sb_dropped = true;
                }
            } else if (c == C_SB) {
                // A subnegotiation is copied into opts from IAC SB on. sb_start records where it
                // began, so it can be cut out again if it grows too long or its closing SE does
                // not fit.
                r->state = at_reader::SB;
                r->sb_start = r->opts.size();
                r->sb_dropped = r->opts.size() + 2 > AT_OPTMAX;
                if (!r->sb_dropped)
                    r->opts.append({static_cast<char>(C_IAC), static_cast<char>(C_SB)});
            } else {
                // Two-byte commands (NOP, AYT, GA, ...) mean nothing here.
                r->state = at_reader::DATA;
            }
            break;
        case at_reader::OPT:
            // This is the one option byte after a verb. The flag is cleared whatever its value, so
            // the next command starts fresh.
            r->state = at_reader::DATA;
            if (!r->sb_dropped)
                r->opts.push_back(static_cast<char>(c));
            r->sb_dropped = false;
            break;
        case at_reader::SB:
        case at_reader::SB_IAC:
            // IAC SE closes the subnegotiation. The SE is kept only if it fits; otherwise opts is
            // cut back to sb_start, so no unterminated subnegotiation is passed on.
            if (r->state == at_reader::SB_IAC && c == C_SE) {
                r->state = at_reader::DATA;
                if (!r->sb_dropped && r->opts.size() + 1 <= AT_OPTMAX)
                    r->opts.push_back(static_cast<char>(C_SE));
                else
                    r->opts.resize(r->sb_start);
                r->sb_dropped = false;
                break;
            }
            // An IAC inside a subnegotiation moves to SB_IAC. Any byte after it other than SE, a
            // second IAC included, returns to SB, and both bytes are copied.
            r->state = (r->state == at_reader::SB && c == C_IAC) ? at_reader::SB_IAC : at_reader::SB;
            if (!r->sb_dropped) {
                // The limit is AT_OPTMAX - 1 so that one byte always stays free for the closing
                // SE. At the limit the subnegotiation is removed, and the rest of it is read and
                // discarded until IAC SE.
                if (r->opts.size() + 1 <= AT_OPTMAX - 1)
                    r->opts.push_back(static_cast<char>(c));
                else {
                    // Longer than the buffer: dropped whole, read to its end.
                    r->opts.resize(r->sb_start);
                    r->sb_dropped = true;
                }
            }
            break;
        }
    }
    // buf is NUL-terminated after every call, not only on AT_LINE, so it always holds the partial
    // line read so far.
    if (r->size > 0)
        r->buf[r->len < r->size ? r->len : r->size - 1] = '\0';
    *used = i;
    return rc;
}

// Each LF becomes CR LF CR; every other byte, CR included, passes unchanged. Example: "a\nb"
// becomes "a\r\n\rb".
std::string at_netlines(const char *text)
{
    std::string s;
    for (const char *p = text; *p; ++p) {
        if (*p == '\n')
            s.append("\r\n\r");
        else
            s.push_back(*p);
    }
    return s;
}

namespace {

// ---- The server's process state ----------------------------------------

struct Server {
    // The single line reader of the connection. Its opts and state are read again after login,
    // when the negotiation and the leftover input are passed on.
    at_reader rd;
    // Bytes read from the client but not yet consumed. at_input_string feeds from here before
    // reading again, and after login the rest is forwarded to the inner connection.
    std::string pending;        // client input not yet taken by a line
    // Monotonic deadline in milliseconds for the whole dialogue, set by telnet_cmain. Each wait
    // ends at whichever comes first of this and wait_s.
    int64_t grace_end = 0;      // 0 once authenticated
    // Defaults in seconds. telnet_cmain replaces each one from the environment, or from the
    // au_timeout property in the case of idle_s.
    int wait_s = 60, grace_s = 120, idle_s = 900, connect_s = 30;
    // True only while au_auth runs, so end_dialogue logs a reason only for an attempt in progress.
    bool in_attempt = false;
    std::unique_ptr<fwset> objects;
    // Both point into objects and are valid only as long as it holds the parsed file.
    fwset *props = nullptr, *netobj = nullptr;
    // Set by telnet_cmain. argv[1] onward is passed to the local Telnet daemon.
    char **argv = nullptr;
};
Server S;
// The SIGHUP handler only sets this flag; at_input_string does the reloading outside signal
// context.
volatile sig_atomic_t reload_wanted = 0;

// The monotonic clock is used so that changes of the wall-clock time cannot stretch or cut the
// deadlines.
int64_t now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Accepts only a whole decimal number from 1 to seven days in seconds; anything else gives def.
// Example: "45" gives 45, while "45s", "0", "" and "700000" give def.
int env_seconds(const char *name, int def)
{
    const char *e = getenv(name);
    if (!e || !*e)
        return def;
    char *end;
    long v = strtol(e, &end, 10);
    return (*end || v <= 0 || v > 86400 * 7) ? def : int(v);
}

void logmsg(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Writes to stderr, which open_own_log points at the server's own log. It flushes at once so that
// a following _exit loses nothing.
void logmsg(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputc('\n', stderr);
    fflush(stderr);
}

[[noreturn]] void fatal(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// _exit skips stdio flushing and atexit handlers, which is why stderr is flushed by hand first.
[[noreturn]] void fatal(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fputs("atelnetd: ", stderr);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputc('\n', stderr);
    fflush(stderr);
    _exit(1);
}

// Writes all of s to fd within the deadline (0: the idle time). 0 or -1.
int write_all(int fd, const char *p, size_t n, int timeout_s)
{
    // The deadline covers the whole write, not each call. EAGAIN, EINTR and a zero-byte write all
    // wait in poll for the time left.
    int64_t end = now_ms() + int64_t(timeout_s) * 1000;
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w > 0) {
            p += w;
            n -= size_t(w);
            continue;
        }
        if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return -1;
        int64_t left = end - now_ms();
        if (left <= 0)
            return -1;
        pollfd pf{fd, POLLOUT, 0};
        if (poll(&pf, 1, int(left)) < 0 && errno != EINTR)
            return -1;
    }
    return 0;
}

void client_write(const std::string &s)
{
    // Descriptor 0 is the client socket, used for writing as well as reading. Any write failure or
    // timeout ends the process at once, so callers never see an error.
    if (write_all(0, s.data(), s.size(), S.idle_s) < 0) {
        logmsg("Failed to write");
        _exit(0);
    }
}

void at_write_string(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void at_write_string(const char *fmt, ...)
{
    // Output is cut to 299 bytes by vsnprintf before the line ends are converted.
    char buf[300];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    client_write(at_netlines(buf));
}

void print_cb(const char *text)
{
    client_write(at_netlines(text));
}

[[noreturn]] void end_dialogue(const char *reason)
{
    // Only while au_auth is running is the attempt logged with the reason and passed to au_track.
    // Otherwise the client just gets a line end before the exit.
    if (S.in_attempt && reason) {
        fwlog_addlog("reason", reason);
        au_track(1, 1, 0);
    }
    client_write("\r\n");
    _exit(0);
}

// Shows the prompt, then first feeds whatever is already in pending and writes back the echo. Only
// when that holds no complete line does it wait on descriptor 0. It returns 0 for a line; Ctrl-D,
// Ctrl-C, a closed connection and a timeout never return. This is also the prompt callback handed
// to au_auth.
int at_input_string(const char *prompt, char *buf, int size, int echo)
{
    at_start(&S.rd, prompt, buf, size, echo);
    client_write(at_netlines(prompt));
    for (;;) {
        if (!S.pending.empty()) {
            size_t used = 0;
            std::string out;
            int rc = at_feed(&S.rd, reinterpret_cast<const unsigned char *>(S.pending.data()), S.pending.size(),
                             &used, &out);
            S.pending.erase(0, used);
            if (!out.empty())
                client_write(out);
            if (rc == AT_LINE)
                return 0;
            if (rc == AT_CTRL_D)
                end_dialogue("Ctl-D Pressed");
            if (rc == AT_CTRL_C)
                end_dialogue("Ctl-C Pressed");
        }
        int64_t now = now_ms();
        int64_t end = now + int64_t(S.wait_s) * 1000;
        int told = S.wait_s;
        // grace_end is 0 after login, which turns this cap off. Example with wait 60 and grace
        // 120: a wait begun 30 s in ends at 90 s and reports 60 seconds, while one begun 100 s in
        // ends at 120 s and reports 120.
        if (S.grace_end && S.grace_end < end) {
            end = S.grace_end;
            told = S.grace_s;
        }
        for (;;) {
            // SIGHUP is installed without SA_RESTART, so poll returns EINTR and the loop comes
            // back here. au_reset makes the next lookup of au_auth read the objects and rules
            // again.
            if (reload_wanted) {
                // A policy reinstall: the dialogue goes on with the new rules.
                reload_wanted = 0;
                au_reset();
                log_formats_reset();
            }
            int64_t left = end - now_ms();
            if (left <= 0) {
                client_write(at_netlines(("\nLogin timed out after " + std::to_string(told) + " seconds\n").c_str()));
                logmsg("Timed out after %d seconds", told);
                _exit(0);
            }
            pollfd pf{0, POLLIN, 0};
            int n = poll(&pf, 1, int(left));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                logmsg("atelnetd: Failed to select(input_string)");
                _exit(1);
            }
            if (n > 0)
                break;
        }
        // Up to 100 bytes per read. Anything beyond the current line stays in pending for the next
        // answer.
        char in[100];
        ssize_t r = read(0, in, sizeof in);
        if (r < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        // r == 0 means the client closed the connection. Other read errors end the dialogue the
        // same way.
        if (r <= 0)
            end_dialogue("Connection Closed by Client");
        S.pending.append(in, size_t(r));
    }
}

void on_hup(int)
{
    reload_wanted = 1;
}

// Whether a is one of this host's own interface addresses (host order).
bool is_own_address(uint32_t a)
{
    // Compares a against every IPv4 interface address. If the list cannot be read, the address
    // counts as foreign.
    ifaddrs *ifs = nullptr;
    if (getifaddrs(&ifs) < 0)
        return false;
    bool own = false;
    for (ifaddrs *i = ifs; i && !own; i = i->ifa_next)
        if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET)
            own = ntohl(reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr) == a;
    freeifaddrs(ifs);
    return own;
}

// a is in host order and is converted back for inet_ntop.
std::string dotted(uint32_t a)
{
    char b[INET_ADDRSTRLEN];
    in_addr in{htonl(a)};
    inet_ntop(AF_INET, &in, b, sizeof b);
    return b;
}

// The name of a network object with that address, else the dotted form.
std::string host_name(uint32_t a)
{
    // Matches by comparing the dotted text with each network object's ipaddr value. An address
    // held by no such object is shown dotted.
    std::string d = dotted(a);
    for (int i = 0; S.netobj && i < S.netobj->getnattr(); ++i) {
        fwset *o = S.netobj->get(i);
        fwset *ip = o ? o->get(FwAtom("ipaddr")) : nullptr;
        if (ip && d == ip->getname().c_str())
            return o->getname().c_str();
    }
    return d;
}

// Connects fd to addr within the connect deadline: 0 or -1.
int connect_within(int fd, const sockaddr_in &sa)
{
    // The socket is non-blocking only during the connect, so the wait can be bounded by connect_s.
    // Its original flags are restored when the connect succeeds.
    int fl = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, fl | O_NONBLOCK);
    int rc = connect(fd, reinterpret_cast<const sockaddr *>(&sa), sizeof sa);
    if (rc < 0 && errno == EINPROGRESS) {
        int64_t end = now_ms() + int64_t(S.connect_s) * 1000;
        for (;;) {
            int64_t left = end - now_ms();
            if (left <= 0) {
                errno = ETIMEDOUT;
                return -1;
            }
            pollfd pf{fd, POLLOUT, 0};
            int n = poll(&pf, 1, int(left));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return -1;
            if (n > 0)
                break;
        }
        // Once poll reports the socket writable, SO_ERROR tells whether the connect actually
        // succeeded.
        int err = 0;
        socklen_t l = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &l);
        if (err) {
            errno = err;
            return -1;
        }
        rc = 0;
    }
    fcntl(fd, F_SETFL, fl);
    return rc;
}

void close_from(int first)
{
    // Closes every descriptor from first up to the open-file limit, or up to 1024 when the limit
    // is unknown.
    long max = sysconf(_SC_OPEN_MAX);
    for (int fd = first; fd < (max > 0 ? max : 1024); ++fd)
        close(fd);
}

// Starts the local Telnet daemon for this one connection and connects to
// it: the connected socket, or -1.
int connect_local_daemon()
{
    // The listener is bound to loopback with port 0, so the kernel picks a free port; getsockname
    // then reads that port back into sa.
    int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (ls < 0) {
        logmsg("Failed to create socket");
        return -1;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(ls, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0) {
        logmsg("bind failed");
        return -1;
    }
    socklen_t sl = sizeof sa;
    if (getsockname(ls, reinterpret_cast<sockaddr *>(&sa), &sl) < 0) {
        logmsg("getsockname failed");
        return -1;
    }
    if (listen(ls, 1) < 0) {
        logmsg("failed to listen on %d", ntohs(sa.sin_port));
        return -1;
    }
    // The own end is bound first so that the daemon's child knows whom to
    // accept.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The parent's socket gets its port now, before the fork, so the child can compare each
    // accepted peer against me.
    sockaddr_in me{};
    me.sin_family = AF_INET;
    me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t ml = sizeof me;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&me), sizeof me) < 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&me), &ml) < 0) {
        logmsg("Failed to create socket");
        return -1;
    }
    // ATELNET_CMD replaces the daemon program. It runs with this process's own arguments after
    // argv[0].
    const char *cmd = getenv("ATELNET_CMD");
    if (!cmd || !*cmd)
        cmd = "/usr/sbin/in.telnetd";
    pid_t pid = fork();
    if (pid < 0) {
        logmsg("fork failed");
        return -1;
    }
    if (pid == 0) {
        close(fd);
        // In the child: wait for the parent's connection, make it descriptors 0 to 2, close
        // everything else, then exec the daemon. SIGPIPE and SIGHUP are reset to default first,
        // because a disposition set to ignore survives exec.
        int c = -1;
        int64_t end = now_ms() + int64_t(S.connect_s) * 1000;
        while (c < 0) {
            int64_t left = end - now_ms();
            pollfd pf{ls, POLLIN, 0};
            if (left <= 0 || (poll(&pf, 1, int(left)) < 0 && errno != EINTR))
                fatal("Failed to accept on %d", ntohs(sa.sin_port));
            if (!(pf.revents & POLLIN))
                continue;
            sockaddr_in peer{};
            socklen_t pl = sizeof peer;
            int a = accept(ls, reinterpret_cast<sockaddr *>(&peer), &pl);
            if (a < 0)
                continue;
            // Address and port must both match. Any other connection is closed, and the wait goes
            // on until connect_s runs out.
            if (peer.sin_addr.s_addr == me.sin_addr.s_addr && peer.sin_port == me.sin_port)
                c = a;
            else
                close(a);   // not the server's own connection
        }
        close(ls);
        for (int k = 0; k < 3; ++k)
            dup2(c, k);
        if (c > 2)
            close(c);
        close_from(3);
        std::vector<char *> args{const_cast<char *>(cmd)};
        for (int k = 1; S.argv && S.argv[k]; ++k)
            args.push_back(S.argv[k]);
        args.push_back(nullptr);
        signal(SIGPIPE, SIG_DFL);
        signal(SIGHUP, SIG_DFL);
        execv(cmd, args.data());
        fatal("exec %s failed", cmd);
    }
    // The parent drops its copy of the listener. The child still holds its own, so the connect
    // below is still accepted.
    close(ls);
    if (connect_within(fd, sa) < 0) {
        logmsg("Failed to connect %lx port %d", static_cast<unsigned long>(ntohl(sa.sin_addr.s_addr)),
               ntohs(sa.sin_port));
        close(fd);
        return -1;
    }
    return fd;
}

int connect_onward(uint32_t dst)
{
    // A destination that is one of this host's own addresses goes to a freshly started local
    // daemon instead of to port 23 at that address.
    if (is_own_address(dst))
        return connect_local_daemon();
    // env_seconds is reused for the port, so only a positive decimal is taken; anything else gives
    // 23.
    int port = env_seconds("FW_ATELNETD_PORT", 23);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        logmsg("Failed to create socket");
        return -1;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(dst);
    sa.sin_port = htons(uint16_t(port));
    if (connect_within(fd, sa) < 0) {
        logmsg("Failed to connect %lx port %d", static_cast<unsigned long>(dst), port);
        close(fd);
        return -1;
    }
    return fd;
}

// Copies both ways until end of file or an error on either side, or until
// nothing moved for the idle time. Urgent data comes inline.
void relay(int in)
{
    // Urgent data is read inline so that it is relayed with the ordinary stream.
    int one = 1;
    setsockopt(0, SOL_SOCKET, SO_OOBINLINE, &one, sizeof one);
    setsockopt(in, SOL_SOCKET, SO_OOBINLINE, &one, sizeof one);
    // When pf[k] is ready, fds[k] is read and the bytes are written to fds[1 - k]: client to
    // server and back.
    const int fds[2] = {0, in};
    char buf[1024];
    for (;;) {
        pollfd pf[2] = {{0, POLLIN, 0}, {in, POLLIN, 0}};
        // The idle timer restarts on every pass, so traffic in either direction keeps the session
        // up. A poll error also ends the relay.
        int n = poll(pf, 2, S.idle_s * 1000);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                logmsg("Idle for %d seconds", S.idle_s);
            return;
        }
        for (int k = 0; k < 2; ++k) {
            // POLLHUP and POLLERR are handled by reading too, so the read reports the end or the
            // error and the relay returns.
            if (!(pf[k].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            ssize_t r = read(fds[k], buf, sizeof buf);
            if (r < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (r <= 0)
                return;
            if (write_all(fds[1 - k], buf, size_t(r), S.idle_s) < 0)
                return;
        }
    }
}

void read_objects()
{
    char path[FW_PATHMAX];
    FILE *fp = nullptr;
    // The objects file is required. If it cannot be found, opened or parsed, the process exits.
    if (fw_filename(path, "database", "objects.C", nullptr, nullptr, nullptr))
        fp = fopen(path, "r");
    fwset *root = fp ? sio_read(fp) : nullptr;
    if (fp)
        fclose(fp);
    if (!root)
        fatal("Could not read database/objects.C. Aborting...");
    S.objects.reset(root);
    // "props" holds one object, the properties.
    S.props = root->get(FwAtom("props"));
    // When the first attribute of props is unnamed, props is only a wrapper and its first member
    // is the property set.
    if (S.props && S.props->getnattr() > 0 && S.props->getattrname(0).isempty())
        S.props = S.props->get(0);
    S.netobj = root->get(FwAtom("netobj"));
}

// Returns the property's value as text, or "" when props or the property is missing, so callers
// can test the first character.
const char *prop(const char *name)
{
    fwset *v = S.props ? S.props->get(FwAtom(name)) : nullptr;
    return v ? v->getname().c_str() : "";
}

// Points stderr at the server's log, appending. The file is created with mode 0640, a symbolic
// link at the final name is refused, and each start writes a time stamp line.
void open_own_log()
{
    char path[FW_PATHMAX];
    if (!fw_filename(path, "log", "atelnetd.log", nullptr, nullptr, "ATELNETDLOGFILE"))
        fatal("could not find log file");
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0)
        fatal("could not open log file");
    if (fd != 2) {
        dup2(fd, 2);
        close(fd);
    }
    time_t t = time(nullptr);
    char when[64];
    strftime(when, sizeof when, "%a %b %e %H:%M:%S %Y", localtime(&t));
    fprintf(stderr, "atelnetd: %s\n", when);
    fflush(stderr);
}

// The message file is named by telnet_msg and looked up under conf; a name containing ".." is not
// used. Lines longer than 200 bytes are sent in pieces.
void banner()
{
    const char *msg = prop("telnet_msg");
    if (*msg) {
        char path[FW_PATHMAX];
        if (fw_filename(path, "conf", msg, nullptr, nullptr, nullptr) && !strstr(msg, "..")) {
            if (FILE *f = fopen(path, "r")) {
                char line[201];
                while (fgets(line, sizeof line, f))
                    print_cb(line);
                fclose(f);
            }
        }
    }
    // The host line is shown unless undo_msg starts with 't'.
    if (prop("undo_msg")[0] != 't') {
        char h[256] = "";
        gethostname(h, sizeof h - 1);
        at_write_string("Selvane Vantorel authenticated Telnet server running on %s\n", h);
    }
    // These negotiation bytes go out through client_write as they are, not through at_netlines.
    static const unsigned char neg[] = {255, 251, 1, 255, 254, 1, 255, 251, 3};
    client_write(std::string(reinterpret_cast<const char *>(neg), sizeof neg));
}

} // namespace

// Runs one connection from start to end and never returns: every path ends in _exit. The order is
// fixed: descriptors are closed first, then the logger connection and own log are set up, then
// signals, objects and deadlines. The banner goes out before the first prompt.
int telnet_cmain(int argc, char **argv)
{
    (void)argc;
    S.argv = argv;
    // Nothing but the client, the own log and the log connection.
    for (int fd = 3; fd < 20; ++fd)
        close(fd);
    close_from(21);
    if (fcntl(20, F_GETFD) >= 0) {
        // A log connection handed down by the daemon; records go to the
        // local log until the daemon's log transport reads it.
        close(20);
    }
    if (fwlog_establish(nullptr) < 0)
        fatal("could not connect to logger");
    open_own_log();
    // If the client has gone away, writes fail with EPIPE instead of killing the process.
    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa{};
    sa.sa_handler = on_hup;
    sigaction(SIGHUP, &sa, nullptr);   // no SA_RESTART: a wait sees it
    read_objects();
    S.wait_s = env_seconds("FW_ATELNETD_WAIT", 60);
    S.grace_s = env_seconds("FW_ATELNETD_GRACE", 120);
    int au = atoi(prop("au_timeout"));
    // au_timeout is in minutes, so 15 gives an idle limit of 900 seconds unless FW_ATELNETD_IDLE
    // is set.
    S.idle_s = env_seconds("FW_ATELNETD_IDLE", au > 0 ? au * 60 : 900);
    S.connect_s = env_seconds("FW_ATELNETD_CONNECT", 30);
    // The grace period starts before the banner, so sending the banner counts against the dialogue
    // time.
    S.grace_end = now_ms() + int64_t(S.grace_s) * 1000;

    banner();

    sockaddr_in peer{};
    socklen_t pl = sizeof peer;
    // Up to three login attempts on this connection. Each one starts a fresh log record.
    for (int attempt = 0; attempt < 3; ++attempt) {
        fwlog_resetlog();
        fwlog_addlog("service", "telnet");
        fwlog_addlog("proto", "6");
        char user[50];
        // The login buffer holds 49 characters; characters typed beyond that are dropped.
        at_input_string("Login: ", user, sizeof user, 1);
        fwlog_addlog("user", user);
        // The peer address is read on each attempt. A client that is not IPv4 ends the process.
        if (getpeername(0, reinterpret_cast<sockaddr *>(&peer), &pl) < 0 || peer.sin_family != AF_INET)
            fatal("Failed to get peername");
        uint32_t src = ntohl(peer.sin_addr.s_addr);
        fwlog_addlog("s_port", std::to_string(ntohs(peer.sin_port)).c_str());
        // The source is logged as the decimal value of the host-order address.
        fwlog_addlog("src", std::to_string(src).c_str());
        uint32_t dst = 0;
        S.in_attempt = true;
        int ok = au_auth(user, src, &dst, "telnet", 0, print_cb, at_input_string);
        S.in_attempt = false;
        if (ok) {
            au_track(2, 1, 0);
            // After login, the grace deadline is cleared and reloads are ignored, so an
            // established session runs under the idle limit only.
            S.grace_end = 0;
            signal(SIGHUP, SIG_IGN);   // a reinstall never ends a session
            int in = connect_onward(dst);
            if (in < 0) {
                at_write_string("\nFailed to connect to %s\n", host_name(dst).c_str());
                _exit(0);
            }
            at_write_string("\nConnected to %s\n", host_name(dst).c_str());
            // Telnet negotiation collected from the client during the dialogue is sent first, so
            // the inner server sees the client's options.
            if (!S.rd.opts.empty() && write_all(in, S.rd.opts.data(), S.rd.opts.size(), S.idle_s) < 0) {
                logmsg("Failed to send to %d\n", in);
                _exit(0);
            }
            // What the client typed after its last line goes on, less the
            // NUL or LF of the line's CR.
            if (S.rd.state == at_reader::AFTER_CR && !S.pending.empty() &&
                (S.pending[0] == '\0' || S.pending[0] == '\n'))
                S.pending.erase(0, 1);
            // Next goes any input typed ahead of the relay, before relay starts reading descriptor
            // 0.
            if (!S.pending.empty() && write_all(in, S.pending.data(), S.pending.size(), S.idle_s) < 0)
                _exit(0);
            S.pending.clear();
            relay(in);
            _exit(0);
        }
        // A failed attempt is passed to au_track, and a blank line separates it from the next
        // prompt.
        au_track(1, 1, 0);
        at_write_string("\n");
    }
    at_write_string("Login Failed\n");
    _exit(0);
}
