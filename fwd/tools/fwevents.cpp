// fwevents: a short session on the event loop that prints what the loop
// dispatches, with the milliseconds since the start. A listening socket on
// 127.0.0.1 (moved to descriptor 1500 when the descriptor limit allows), a
// child process that connects, sends three lines 30 ms apart and exits, a
// periodic timer every 40 ms, and the child's exit signal, whose handler
// schedules a zero-delay timer. Ends 100 ms after the child is reaped.
#include "fwd/event.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int64_t start;
int ticks = 0;
pid_t reaped_pid = 0;

void say(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    printf("%5lld ms  ", static_cast<long long>(T_event_now() - start));
    vprintf(fmt, ap);
    printf("\n");
    fflush(stdout);
    va_end(ap);
}

int on_read(int fd, void *)
{
    char buf[256];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    if (n > 0) {
        while (n > 0 && buf[n - 1] == '\n')
            n--;
        buf[n] = '\0';
        say("descriptor %d readable: \"%s\"", fd, buf);
    } else if (n == 0) {
        say("descriptor %d readable: peer closed; entry deleted, descriptor closed", fd);
        T_event_del_socket(fd);
        close(fd);
    }
    return 0;
}

int on_accept(int fd, void *)
{
    int c = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c < 0)
        return -1;
    say("descriptor %d readable: accepted a connection as descriptor %d", fd, c);
    T_event_set_socket(c, on_read, nullptr);
    return 0;
}

void tick(void *)
{
    say("periodic timer (40 ms), firing %d", ++ticks);
}

void finish(void *)
{
    say("done");
    exit(0);
}

void child_done(void *)
{
    say("zero-delay timer from the child-exit handler: child %d reaped", static_cast<int>(reaped_pid));
    T_event_desched(tick, nullptr);
    T_event_sched(100, finish, nullptr);
}

void on_sigchld(int)
{
    int saved = errno, status;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        reaped_pid = pid;
        T_event_sched(0, child_done, nullptr);
    }
    errno = saved;
}

} // namespace

int main()
{
    start = T_event_now();
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    if (l < 0 || bind(l, reinterpret_cast<sockaddr *>(&sin), sizeof sin) < 0 || listen(l, 5) < 0 ||
        getsockname(l, reinterpret_cast<sockaddr *>(&sin), &len) < 0) {
        perror("fwevents: listen");
        return 1;
    }
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_max == RLIM_INFINITY || rl.rlim_max > 1600) {
        rl.rlim_cur = 1600;
        if (setrlimit(RLIMIT_NOFILE, &rl) == 0 && dup2(l, 1500) == 1500) {
            close(l);
            l = 1500;
        }
    }
    struct sigaction sa{};
    sa.sa_handler = on_sigchld;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGCHLD, &sa, nullptr);

    say("listening on 127.0.0.1:%d, descriptor %d", ntohs(sin.sin_port), l);
    T_event_set_socket(l, on_accept, nullptr);
    T_event_periodic_sched(40, tick, nullptr);
    T_event_sched(3000, finish, nullptr);  // in case the child never comes

    pid_t pid = fork();
    if (pid == 0) {
        int c = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(c, reinterpret_cast<sockaddr *>(&sin), sizeof sin) < 0)
            _exit(1);
        for (int i = 1; i <= 3; i++) {
            usleep(30 * 1000);
            char line[32];
            int n = snprintf(line, sizeof line, "line %d\n", i);
            if (write(c, line, static_cast<size_t>(n)) != n)
                _exit(1);
        }
        close(c);
        _exit(0);
    }
    say("child %d started", static_cast<int>(pid));
    return T_event_mainloop();
}
