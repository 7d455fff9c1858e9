// labnet: the servers and the clients of the gateway lab.
//
//   labnet serve SPEC...      serves until killed (or for two minutes at
//                             most, so that nothing outlives a lab that
//                             died): tcp:ADDR:PORT echoes every line back,
//                             udp:ADDR:PORT echoes every datagram,
//                             udplate:ADDR:PORT:SECS echoes every datagram
//                             at once and again SECS seconds later. A TCP
//                             client's line "wait FILE" is answered with
//                             "pushed" once FILE exists.
//   labnet tcp [-s SRC] [-p SPORT] [-t MS] [-w FILE] DST PORT
//                             connects, sends a line and waits for its echo.
//                             With -w it then asks the server to send a
//                             line of its own once FILE exists, creates
//                             FILE.ready and waits for FILE and that line:
//                             the verdict is whether it came, so the first
//                             packet after FILE appears goes from the server
//                             to the client.
//   labnet udp [-s SRC] [-p SPORT] [-t MS] [-l MS] DST PORT
//                             sends a datagram and waits for the reply;
//                             with -l it then waits MS for the late second
//                             reply and the verdict is that one's.
//
// A client prints one word: "accept" (the exchange went through), "reject"
// (refused at once: a reset or an ICMP error came back), "drop" (nothing
// came back in time), or "error: ..." when the lab itself failed.
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

long ms_since(Clock::time_point t)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

bool make_addr(const std::string &addr, int port, sockaddr_in *sa)
{
    *sa = sockaddr_in{};
    sa->sin_family = AF_INET;
    sa->sin_port = htons(static_cast<uint16_t>(port));
    return inet_pton(AF_INET, addr.c_str(), &sa->sin_addr) == 1;
}

[[noreturn]] void fail(const std::string &what)
{
    printf("error: %s: %s\n", what.c_str(), strerror(errno));
    exit(2);
}

// ---- servers ----

struct Late {
    int fd;
    sockaddr_in to;
    std::string data;
    Clock::time_point due;
};

int bound_socket(int type, const std::string &addr, int port)
{
    sockaddr_in sa;
    if (!make_addr(addr, port, &sa)) {
        errno = EINVAL;
        fail("address " + addr);
    }
    int s = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0)
        fail("bind " + addr + ":" + std::to_string(port));
    if (type == SOCK_STREAM && listen(s, 64) < 0)
        fail("listen");
    return s;
}

int serve(int argc, char **argv)
{
    enum Kind { LISTEN, CONN, UDP };
    struct Fd {
        int fd;
        Kind kind;
        int late;  // seconds, for UDP
    };
    std::vector<Fd> fds;
    for (int i = 0; i < argc; i++) {
        std::string spec = argv[i];
        std::vector<std::string> f;
        size_t at = 0, colon;
        while ((colon = spec.find(':', at)) != std::string::npos) {
            f.push_back(spec.substr(at, colon - at));
            at = colon + 1;
        }
        f.push_back(spec.substr(at));
        if (f.size() < 3) {
            fprintf(stderr, "labnet: bad server %s\n", spec.c_str());
            return 2;
        }
        int port = atoi(f[2].c_str());
        if (f[0] == "tcp")
            fds.push_back({bound_socket(SOCK_STREAM, f[1], port), LISTEN, 0});
        else if (f[0] == "udp" || (f[0] == "udplate" && f.size() == 4))
            fds.push_back({bound_socket(SOCK_DGRAM, f[1], port), UDP, f[0] == "udp" ? 0 : atoi(f[3].c_str())});
        else {
            fprintf(stderr, "labnet: bad server %s\n", spec.c_str());
            return 2;
        }
    }
    // The lab waits for this line before it tries anything.
    printf("serving\n");
    fflush(stdout);
    std::vector<Late> late;
    std::vector<std::pair<int, std::string>> pushes;  // connection, file
    Clock::time_point end = Clock::now() + std::chrono::minutes(2);
    while (Clock::now() < end) {
        std::vector<pollfd> p;
        for (const Fd &f : fds)
            p.push_back({f.fd, POLLIN, 0});
        int wait = 200;
        if (poll(p.data(), p.size(), wait) < 0 && errno != EINTR)
            fail("poll");
        for (size_t i = 0; i < late.size();) {
            if (Clock::now() >= late[i].due) {
                sendto(late[i].fd, late[i].data.data(), late[i].data.size(), 0,
                       reinterpret_cast<sockaddr *>(&late[i].to), sizeof late[i].to);
                late.erase(late.begin() + static_cast<long>(i));
            } else {
                i++;
            }
        }
        for (size_t i = 0; i < pushes.size();) {
            struct stat st;
            if (stat(pushes[i].second.c_str(), &st) == 0) {
                if (write(pushes[i].first, "pushed\n", 7) < 0)
                    perror("labnet: push");
                pushes.erase(pushes.begin() + static_cast<long>(i));
            } else {
                i++;
            }
        }
        size_t n = p.size();
        for (size_t i = 0; i < n; i++) {
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            Fd &f = fds[i];
            char buf[2048];
            if (f.kind == LISTEN) {
                int c = accept4(f.fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0)
                    fds.push_back({c, CONN, 0});
            } else if (f.kind == CONN) {
                ssize_t r = read(f.fd, buf, sizeof buf);
                std::string line(buf, r > 0 ? static_cast<size_t>(r) : 0);
                if (r <= 0) {
                    int gone = f.fd;
                    std::erase_if(pushes, [gone](const auto &w) { return w.first == gone; });
                    close(f.fd);
                    f.fd = -1;
                } else if (line.rfind("wait ", 0) == 0 && line.back() == '\n') {
                    pushes.emplace_back(f.fd, line.substr(5, line.size() - 6));
                } else if (write(f.fd, buf, static_cast<size_t>(r)) < 0) {
                    close(f.fd);
                    f.fd = -1;
                }
            } else {
                sockaddr_in from{};
                socklen_t len = sizeof from;
                ssize_t r = recvfrom(f.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
                if (r < 0)
                    continue;
                sendto(f.fd, buf, static_cast<size_t>(r), 0, reinterpret_cast<sockaddr *>(&from), len);
                if (f.late > 0)
                    late.push_back({f.fd, from, std::string(buf, static_cast<size_t>(r)),
                                    Clock::now() + std::chrono::seconds(f.late)});
            }
        }
        for (size_t i = 0; i < fds.size();)
            if (fds[i].fd < 0)
                fds.erase(fds.begin() + static_cast<long>(i));
            else
                i++;
    }
    return 0;
}

// ---- clients ----

struct ClientOpts {
    std::string src;
    int sport = 0;
    int timeout = 1500;
    std::string waitfile;
    int late = 0;
    std::string dst;
    int port = 0;
};

const char *verdict_of_error(int err)
{
    switch (err) {
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EACCES:
    case EPERM:
    case ECONNRESET:
        return "reject";
    default:
        return nullptr;
    }
}

int client_socket(int type, const ClientOpts &o)
{
    int s = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (s < 0)
        fail("socket");
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (!o.src.empty() || o.sport) {
        sockaddr_in sa;
        if (!make_addr(o.src.empty() ? "0.0.0.0" : o.src, o.sport, &sa)) {
            errno = EINVAL;
            fail("source " + o.src);
        }
        if (bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0)
            fail("bind " + o.src);
    }
    return s;
}

// Waits up to ms for fd to become readable; the socket's pending error
// (an ICMP error or a reset) counts as an answer.
std::string await_reply(int s, int ms, std::string *data)
{
    Clock::time_point t0 = Clock::now();
    for (;;) {
        long left = ms - ms_since(t0);
        if (left <= 0)
            return "drop";
        pollfd p{s, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return "drop";
        char buf[2048];
        ssize_t n = recv(s, buf, sizeof buf, 0);
        if (n > 0) {
            data->assign(buf, static_cast<size_t>(n));
            return "accept";
        }
        if (n == 0)
            return "reject";
        if (const char *v = verdict_of_error(errno))
            return v;
        return std::string("error: recv: ") + strerror(errno);
    }
}

std::string tcp_exchange(int s, const char *line, int ms)
{
    if (write(s, line, strlen(line)) < 0) {
        if (const char *v = verdict_of_error(errno))
            return v;
        return std::string("error: write: ") + strerror(errno);
    }
    std::string got;
    std::string v = await_reply(s, ms, &got);
    if (v == "accept" && got != line)
        return "error: the echo differs";
    return v;
}

std::string tcp_client(const ClientOpts &o)
{
    int s = client_socket(SOCK_STREAM, o);
    fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
    sockaddr_in sa;
    if (!make_addr(o.dst, o.port, &sa)) {
        errno = EINVAL;
        fail("destination " + o.dst);
    }
    if (connect(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0 && errno != EINPROGRESS) {
        if (const char *v = verdict_of_error(errno))
            return v;
        return std::string("error: connect: ") + strerror(errno);
    }
    pollfd p{s, POLLOUT, 0};
    if (poll(&p, 1, o.timeout) != 1)
        return "drop";
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err) {
        if (const char *v = verdict_of_error(err))
            return v;
        return std::string("error: connect: ") + strerror(err);
    }
    std::string v = tcp_exchange(s, "hello\n", o.timeout);
    if (v != "accept" || o.waitfile.empty())
        return v;
    // The connection is up; the server is asked to speak first once the
    // lab has changed something (a new policy) and says so.
    std::string ask = "wait " + o.waitfile + "\n";
    if (write(s, ask.data(), ask.size()) < 0)
        return std::string("error: write: ") + strerror(errno);
    usleep(200000);  // the request and its acknowledgement cross first
    int fd = open((o.waitfile + ".ready").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0)
        close(fd);
    Clock::time_point t0 = Clock::now();
    struct stat st;
    while (stat(o.waitfile.c_str(), &st) < 0) {
        if (ms_since(t0) > 30000)
            return "error: not told to go on";
        usleep(20000);
    }
    std::string got;
    std::string v2 = await_reply(s, o.timeout, &got);
    if (v2 == "accept" && got != "pushed\n")
        return "error: unexpected " + got;
    return v2;
}

std::string udp_client(const ClientOpts &o)
{
    int s = client_socket(SOCK_DGRAM, o);
    sockaddr_in sa;
    if (!make_addr(o.dst, o.port, &sa)) {
        errno = EINVAL;
        fail("destination " + o.dst);
    }
    // Connected, so that an ICMP error for the datagram comes back as the
    // socket's error.
    if (connect(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0)
        fail("connect");
    const char q[] = "query";
    if (send(s, q, sizeof q - 1, 0) < 0) {
        if (const char *v = verdict_of_error(errno))
            return v;
        return std::string("error: send: ") + strerror(errno);
    }
    std::string got;
    std::string v = await_reply(s, o.timeout, &got);
    if (v != "accept" || o.late <= 0)
        return v;
    v = await_reply(s, o.late, &got);
    return v;
}

int client(bool tcp, int argc, char **argv)
{
    ClientOpts o;
    int c;
    optind = 1;
    while ((c = getopt(argc, argv, "s:p:t:w:l:")) != -1) {
        switch (c) {
        case 's': o.src = optarg; break;
        case 'p': o.sport = atoi(optarg); break;
        case 't': o.timeout = atoi(optarg); break;
        case 'w': o.waitfile = optarg; break;
        case 'l': o.late = atoi(optarg); break;
        default: return 2;
        }
    }
    if (argc - optind != 2) {
        fprintf(stderr, "labnet: destination and port expected\n");
        return 2;
    }
    o.dst = argv[optind];
    o.port = atoi(argv[optind + 1]);
    std::string v = tcp ? tcp_client(o) : udp_client(o);
    printf("%s\n", v.c_str());
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc >= 2 && strcmp(argv[1], "serve") == 0)
        return serve(argc - 2, argv + 2);
    if (argc >= 2 && (strcmp(argv[1], "tcp") == 0 || strcmp(argv[1], "udp") == 0))
        return client(strcmp(argv[1], "tcp") == 0, argc - 1, argv + 1);
    fprintf(stderr,
            "Usage: labnet serve tcp:ADDR:PORT|udp:ADDR:PORT|udplate:ADDR:PORT:SECS...\n"
            "       labnet tcp [-s SRC] [-p SPORT] [-t MS] [-w FILE] DST PORT\n"
            "       labnet udp [-s SRC] [-p SPORT] [-t MS] [-l MS] DST PORT\n");
    return 2;
}
