// The event loop with real descriptors and the real clock. Timing is only
// ever asserted as an order or a generous bound, never as an exact figure.
#include "fwd/event.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

std::vector<std::string> calls;

// A connected pair of non-blocking stream sockets.
struct Pair {
    int a = -1, b = -1;
    explicit Pair(bool tcp = false)
    {
        if (!tcp) {
            int sv[2];
            EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
            a = sv[0];
            b = sv[1];
            return;
        }
        // Loopback TCP, for out-of-band data.
        int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sin;
        EXPECT_EQ(bind(l, reinterpret_cast<sockaddr *>(&sin), sizeof sin), 0);
        EXPECT_EQ(listen(l, 1), 0);
        EXPECT_EQ(getsockname(l, reinterpret_cast<sockaddr *>(&sin), &len), 0);
        b = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(connect(b, reinterpret_cast<sockaddr *>(&sin), sizeof sin), 0);
        a = accept4(l, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        EXPECT_GE(a, 0);
        close(l);
    }
    ~Pair()
    {
        if (a >= 0)
            close(a);
        if (b >= 0)
            close(b);
    }
    // Makes a readable and waits until it is.
    void send_to_a(const char *s = "x") const
    {
        ASSERT_EQ(write(b, s, strlen(s)), static_cast<ssize_t>(strlen(s)));
        pollfd p{a, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 2000), 1);
    }
};

// A socket handler that records "name" or "name@fd".
struct Rec {
    std::string name;
    bool with_fd = false;
};

int record(int fd, void *arg)
{
    auto *r = static_cast<Rec *>(arg);
    calls.push_back(r->with_fd ? r->name + "@" + std::to_string(fd) : r->name);
    return 0;
}

void record_timer(void *arg)
{
    calls.push_back(static_cast<Rec *>(arg)->name);
}

void count_timer(void *arg)
{
    ++*static_cast<int *>(arg);
}

void noop_timer(void *) {}

std::vector<std::string> take_calls()
{
    std::vector<std::string> c;
    c.swap(calls);
    return c;
}

class EventLoop : public ::testing::Test {
protected:
    void SetUp() override
    {
        T_event_reset();
        calls.clear();
    }
    void TearDown() override { T_event_reset(); }
};

using Calls = std::vector<std::string>;

} // namespace

// ---- timers ----

TEST_F(EventLoop, EqualDueTimesFireInSchedulingOrder)
{
    // 30 timers, every third due later; all scheduled within one
    // millisecond, so that the others share one due time exactly.
    std::vector<Rec> recs(30);
    bool same_ms = false;
    for (int attempt = 0; attempt < 100 && !same_ms; attempt++) {
        T_event_reset();
        int64_t t0 = T_event_now();
        for (int i = 0; i < 30; i++) {
            recs[static_cast<size_t>(i)].name = std::to_string(i);
            ASSERT_EQ(T_event_sched(i % 3 == 0 ? 6 : 2, record_timer, &recs[static_cast<size_t>(i)]), 0);
        }
        same_ms = T_event_now() == t0;
    }
    ASSERT_TRUE(same_ms) << "could not schedule 30 timers within one millisecond";
    Calls want;
    for (int pass : {1, 0})
        for (int i = 0; i < 30; i++)
            if ((i % 3 != 0) == pass)
                want.push_back(std::to_string(i));
    int64_t end = T_event_now() + 2000;
    while (T_event_poll() && T_event_now() < end)
        usleep(1000);
    EXPECT_EQ(take_calls(), want);
}

TEST_F(EventLoop, TimerDueExactlyNowWaitsAPass)
{
    int fired = 0;
    bool seen = false;
    for (int attempt = 0; attempt < 100 && !seen; attempt++) {
        T_event_reset();
        // Start right after a millisecond turns, so that the pass most
        // likely reads the same clock value as the schedule did.
        int64_t t = T_event_now();
        while (T_event_now() == t) {
        }
        ASSERT_EQ(T_event_sched(0, count_timer, &fired), 0);
        int64_t due = T_event_top()->due;
        int left = T_event_poll();
        if (T_event_now() != due) {
            fired = 0; // the clock moved on: the pass may have read a later time
            continue;
        }
        seen = true;
        EXPECT_EQ(left, 1);
        EXPECT_EQ(fired, 0) << "a timer due at the clock reading ran in that pass";
    }
    ASSERT_TRUE(seen);
    usleep(2000);
    EXPECT_EQ(T_event_poll(), 0);
    EXPECT_EQ(fired, 1);
}

namespace {
struct Late {
    int calls = 0;
};
void late_handler(void *arg)
{
    auto *l = static_cast<Late *>(arg);
    if (++l->calls == 1)
        usleep(80 * 1000);
}
} // namespace

TEST_F(EventLoop, LatePeriodicTimerIsRescheduledFromTheClockReading)
{
    Late late;
    ASSERT_EQ(T_event_periodic_sched(20, late_handler, &late), 0);
    usleep(30 * 1000);
    int64_t before = T_event_now();
    EXPECT_EQ(T_event_poll(), 1);
    ASSERT_EQ(late.calls, 1);
    // Due again at (reading before the 80 ms handler) + 20, not after it.
    const T_timer *t = T_event_top();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->period, 20u);
    EXPECT_GE(t->due, before + 20);
    EXPECT_LT(t->due, before + 90);
    // Five periods missed: one firing, not five.
    usleep(100 * 1000);
    EXPECT_EQ(T_event_poll(), 1);
    EXPECT_EQ(late.calls, 2);
}

TEST_F(EventLoop, WaitFloorsAt50msAndIdlesAt5s)
{
    EXPECT_EQ(T_event_next_wait(), 5000);
    int fired = 0;
    ASSERT_EQ(T_event_sched(2000, count_timer, &fired), 0);
    int w = T_event_next_wait();
    EXPECT_GT(w, 1500);
    EXPECT_LE(w, 2000);
    ASSERT_EQ(T_event_sched(10, count_timer, &fired), 0);
    EXPECT_EQ(T_event_next_wait(), 50);
    T_event_desched(count_timer, &fired);
    T_event_desched(count_timer, &fired);
    EXPECT_EQ(T_event_top(), nullptr);

    // A real pass: the 10 ms timer is not due when the pass starts, and the
    // wait then lasts at least 50 ms. (A pass that starts more than 10 ms
    // late finds it due; the later timer bounds that pass, and it is tried
    // again.)
    bool seen = false;
    for (int attempt = 0; attempt < 20 && !seen; attempt++) {
        T_event_reset();
        fired = 0;
        int backstop = 0;
        ASSERT_EQ(T_event_sched(300, count_timer, &backstop), 0);
        ASSERT_EQ(T_event_sched(10, count_timer, &fired), 0);
        int64_t t0 = T_event_now();
        ASSERT_EQ(T_event_once(), 0);
        if (fired)
            continue;
        seen = true;
        EXPECT_GE(T_event_now() - t0, 45);
        EXPECT_EQ(T_event_poll(), 1);
        EXPECT_EQ(fired, 1);
    }
    EXPECT_TRUE(seen);
}

namespace {
void desched_self(void *arg)
{
    ++*static_cast<int *>(arg);
    T_event_desched(desched_self, arg);
}
} // namespace

TEST_F(EventLoop, DeschedRemovesTheEarlierOfAPairScheduledTwice)
{
    Rec a{"a"}, b{"b"};
    ASSERT_EQ(T_event_sched(300, record_timer, &a), 0);
    ASSERT_EQ(T_event_sched(100, record_timer, &a), 0);
    ASSERT_EQ(T_event_sched(200, record_timer, &b), 0);
    int64_t now = T_event_now();
    T_event_desched(record_timer, &a);
    const T_timer *top = T_event_top();
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(top->arg, &b);
    // Nothing matching: no error, nothing removed.
    Rec c{"c"};
    T_event_desched(record_timer, &c);
    T_event_desched(count_timer, &b);
    EXPECT_EQ(T_event_top()->arg, &b);
    T_event_desched(record_timer, &b);
    top = T_event_top();
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(top->arg, &a);
    EXPECT_GE(top->due, now + 300);
    T_event_desched(record_timer, &a);
    EXPECT_EQ(T_event_poll(), 0);

    // A handler is out of the heap while it runs: desched of itself from
    // inside a periodic handler leaves it scheduled.
    int n = 0;
    ASSERT_EQ(T_event_periodic_sched(1, desched_self, &n), 0);
    usleep(5000);
    EXPECT_EQ(T_event_poll(), 1);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(T_event_top()->handler, desched_self);
}

// ---- sockets ----

TEST_F(EventLoop, ReadyEntriesRunNewestFirstForEveryKind)
{
    Pair p1, p2, tcp(true);
    Rec r1{"r1"}, w2{"w2"}, x3{"x3"}, r4{"r4"}, w5{"w5"}, idle{"idle"};
    ASSERT_EQ(T_event_set_socket(p1.a, record, &r1), 0);
    ASSERT_EQ(T_event_set_out_socket(p2.a, record, &w2), 0);
    ASSERT_EQ(T_event_set_exception_socket(tcp.a, record, &x3), 0);
    ASSERT_EQ(T_event_set_socket(tcp.a, record, &r4), 0);
    ASSERT_EQ(T_event_set_out_socket(p1.a, record, &w5), 0);
    ASSERT_EQ(T_event_set_socket(p2.a, record, &idle), 0); // nothing to read: not called
    p1.send_to_a();
    ASSERT_EQ(send(tcp.b, "n", 1, 0), 1);
    ASSERT_EQ(send(tcp.b, "!", 1, MSG_OOB), 1);
    pollfd pf{tcp.a, POLLPRI, 0};
    ASSERT_EQ(poll(&pf, 1, 2000), 1);
    usleep(10 * 1000); // let the normal byte settle too

    ASSERT_EQ(T_event_once(), 0);
    EXPECT_EQ(take_calls(), (Calls{"w5", "r4", "x3", "w2", "r1"}));
}

namespace {
struct Walk {
    Pair *p1, *p3, *p2;
    Rec d{"D"};
};
Walk *walk;
int deleting_handler(int fd, void *)
{
    calls.push_back("C");
    T_event_del_socket(walk->p1->a);  // A: later in this walk, never called
    T_event_del_socket(fd);           // itself
    T_event_set_socket(walk->p2->a, record, &walk->d); // first seen next pass
    return 0;
}
} // namespace

TEST_F(EventLoop, HandlersDeleteAndAddDuringTheWalk)
{
    Pair p1, p2, p3;
    Walk w{&p1, &p3, &p2};
    walk = &w;
    Rec a{"A"}, b{"B"};
    ASSERT_EQ(T_event_set_socket(p1.a, record, &a), 0);
    ASSERT_EQ(T_event_set_socket(p2.a, record, &b), 0);
    ASSERT_EQ(T_event_set_socket(p3.a, deleting_handler, nullptr), 0);
    p1.send_to_a();
    p2.send_to_a();
    p3.send_to_a();
    ASSERT_EQ(T_event_once(), 0);
    EXPECT_EQ(take_calls(), (Calls{"C", "B"}));
    // All three stay readable; C and A are gone, D is now watched.
    ASSERT_EQ(T_event_once(), 0);
    EXPECT_EQ(take_calls(), (Calls{"D", "B"}));
    ASSERT_EQ(T_event_once(), 0);
    EXPECT_EQ(take_calls(), (Calls{"D", "B"}));
}

TEST_F(EventLoop, SuspendedDescriptorWaitsForResume)
{
    Pair p, other;
    Rec r{"r"};
    ASSERT_EQ(T_event_set_socket(p.a, record, &r), 0);
    p.send_to_a();
    other.send_to_a();
    T_event_suspend_socket(p.a);
    // Descriptors without an entry: left alone, never watched.
    T_event_resume_socket(other.a);
    T_event_suspend_out_socket(other.a);
    T_event_del_exception_socket(other.a);
    int ticks = 0;
    ASSERT_EQ(T_event_periodic_sched(10, count_timer, &ticks), 0);
    ASSERT_EQ(T_event_once(), 0);
    EXPECT_TRUE(calls.empty());
    T_event_resume_socket(p.a);
    ASSERT_EQ(T_event_once(), 0);
    EXPECT_EQ(take_calls(), (Calls{"r"}));
}

TEST_F(EventLoop, TwoEntriesForOneKindNewestActedOnFirst)
{
    Pair p;
    Rec oldr{"old"}, newr{"new"};
    ASSERT_EQ(T_event_set_socket(p.a, record, &oldr), 0);
    ASSERT_EQ(T_event_set_socket(p.a, record, &newr), 0);
    p.send_to_a();
    ASSERT_EQ(T_event_once(), 0);
    EXPECT_EQ(take_calls(), (Calls{"new", "old"}));
    T_event_suspend_socket(p.a);
    ASSERT_EQ(T_event_once(), 0);
    EXPECT_EQ(take_calls(), (Calls{"old"}));
    T_event_resume_socket(p.a);
    T_event_del_socket(p.a);
    ASSERT_EQ(T_event_once(), 0);
    EXPECT_EQ(take_calls(), (Calls{"old"}));
    T_event_del_socket(p.a);
    int ticks = 0;
    ASSERT_EQ(T_event_periodic_sched(10, count_timer, &ticks), 0);
    ASSERT_EQ(T_event_once(), 0);
    EXPECT_TRUE(calls.empty());
}

TEST_F(EventLoop, ClearAllDeletesSocketsAndKeepsTimers)
{
    Pair p1, p2;
    Rec r{"r"}, t{"timer"};
    ASSERT_EQ(T_event_set_socket(p1.a, record, &r), 0);
    ASSERT_EQ(T_event_set_out_socket(p2.a, record, &r), 0);
    ASSERT_EQ(T_event_sched(60, record_timer, &t), 0);
    int ticks = 0;
    ASSERT_EQ(T_event_periodic_sched(10, count_timer, &ticks), 0);
    p1.send_to_a();
    T_event_clear_all();
    // Both sockets are ready, but no longer watched: the timer comes first.
    int64_t end = T_event_now() + 2000;
    while (calls.empty() && T_event_now() < end)
        ASSERT_EQ(T_event_once(), 0);
    EXPECT_EQ(take_calls(), (Calls{"timer"}));
}

TEST_F(EventLoop, RegistrationErrors)
{
    Rec r{"r"};
    errno = 0;
    EXPECT_EQ(T_event_set_socket(-1, record, &r), -1);
    EXPECT_EQ(errno, EBADF);
    int fd = dup(0);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(T_event_set_out_socket(fd, record, &r), -1);
    EXPECT_EQ(errno, EBADF);
    Pair p;
    EXPECT_EQ(T_event_set_socket(p.a, nullptr, &r), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(EventLoop, RegularFileIsAlwaysReady)
{
    char path[] = "/tmp/fwd_event_test_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    unlink(path);
    Rec r{"file"};
    ASSERT_EQ(T_event_set_socket(fd, record, &r), 0);
    ASSERT_EQ(T_event_set_exception_socket(fd, record, &r), 0);
    int64_t t0 = T_event_now();
    ASSERT_EQ(T_event_once(), 0);
    EXPECT_LT(T_event_now() - t0, 2000);
    EXPECT_EQ(take_calls(), (Calls{"file"}));
    T_event_del_socket(fd);
    T_event_del_exception_socket(fd);
    close(fd);
    // The number can serve a socket again.
    Pair p;
    int again = dup2(p.a, fd);
    ASSERT_EQ(again, fd);
    ASSERT_EQ(T_event_set_socket(fd, record, &r), 0);
    int ticks = 0;
    ASSERT_EQ(T_event_periodic_sched(10, count_timer, &ticks), 0);
    ASSERT_EQ(T_event_once(), 0);
    EXPECT_TRUE(calls.empty()) << "a socket with nothing to read was called";
    T_event_del_socket(fd);
    close(fd);
}

TEST_F(EventLoop, DescriptorsPast1023AreServed)
{
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    if (old.rlim_max != RLIM_INFINITY && old.rlim_max < 2100)
        GTEST_SKIP() << "descriptor limit " << old.rlim_max;
    rlimit raised = old;
    raised.rlim_cur = 2100;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);

    Pair p;
    int hi = fcntl(p.a, F_DUPFD_CLOEXEC, 2000);
    int hiw = fcntl(p.b, F_DUPFD_CLOEXEC, 1100);
    ASSERT_GE(hi, 2000);
    ASSERT_GE(hiw, 1100);
    Rec r{"r", true}, w{"w", true}, low{"low", true};
    ASSERT_EQ(T_event_set_socket(hi, record, &r), 0);
    ASSERT_EQ(T_event_set_out_socket(hiw, record, &w), 0);
    ASSERT_EQ(T_event_set_socket(p.b, record, &low), 0); // nothing to read
    ASSERT_EQ(write(hiw, "x", 1), 1);
    pollfd pf{hi, POLLIN, 0};
    ASSERT_EQ(poll(&pf, 1, 2000), 1);
    ASSERT_EQ(T_event_once(), 0);
    EXPECT_EQ(take_calls(), (Calls{"w@" + std::to_string(hiw), "r@" + std::to_string(hi)}));
    T_event_clear_all();
    close(hi);
    close(hiw);
    setrlimit(RLIMIT_NOFILE, &old);
}

// ---- signals and processes ----

namespace {
int reaped = 0;
void reaped_timer(void *)
{
    reaped++;
}
void on_sigchld(int)
{
    int saved = errno;
    int status;
    while (waitpid(-1, &status, WNOHANG) > 0)
        T_event_sched(0, reaped_timer, nullptr);
    errno = saved;
}
} // namespace

TEST_F(EventLoop, ChildExitInterruptsTheWaitAndSchedulesATimer)
{
    struct sigaction sa{}, old{};
    sa.sa_handler = on_sigchld;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGCHLD, &sa, &old), 0);
    reaped = 0;
    T_event_top(); // the loop is set up before the signal can come
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        usleep(30 * 1000);
        _exit(0);
    }
    // No timer and no socket: without the signal the pass would wait 5 s.
    int64_t t0 = T_event_now();
    ASSERT_EQ(T_event_once(), 0);
    EXPECT_LT(T_event_now() - t0, 3000);
    sigaction(SIGCHLD, &old, nullptr);
    ASSERT_NE(T_event_top(), nullptr) << "the handler's timer";
    EXPECT_EQ(reaped, 0);
    // A ready socket ends the passes at once; the timer runs in one of them.
    Pair p;
    Rec r{"r"};
    ASSERT_EQ(T_event_set_socket(p.a, record, &r), 0);
    p.send_to_a();
    int64_t end = T_event_now() + 2000;
    while (reaped == 0 && T_event_now() < end)
        ASSERT_EQ(T_event_once(), 0);
    EXPECT_EQ(reaped, 1);
}

namespace {
std::atomic<int> sent{0};
int ran_from_signal = 0;
void signal_timer(void *)
{
    ran_from_signal++;
}
void on_alarm(int)
{
    int saved = errno;
    if (T_event_sched(0, signal_timer, nullptr) == 0)
        sent++;
    errno = saved;
}
} // namespace

// Signal handlers schedule timers while the main flow keeps changing the
// heap; every timer scheduled runs exactly once and the heap stays sound.
TEST_F(EventLoop, TimersScheduledFromSignalHandlersAreNeverLost)
{
    sent = 0;
    ran_from_signal = 0;
    T_event_top();
    struct sigaction sa{}, old{};
    sa.sa_handler = on_alarm;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);
    itimerval it{{0, 200}, {0, 200}}, off{};
    ASSERT_EQ(setitimer(ITIMER_REAL, &it, nullptr), 0);
    int mine = 0;
    std::vector<int> args(64);
    int64_t end = T_event_now() + 300;
    for (unsigned i = 0; T_event_now() < end; i++) {
        void *arg = &args[i % args.size()];
        ASSERT_EQ(T_event_sched(i % 7, count_timer, &mine), 0);
        ASSERT_EQ(T_event_sched(i % 5 + 1, noop_timer, arg), 0);
        if (i % 3 == 0)
            T_event_desched(noop_timer, arg);
        T_event_poll();
    }
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old, nullptr);
    int64_t drain = T_event_now() + 2000;
    while (T_event_poll() && T_event_now() < drain)
        usleep(1000);
    EXPECT_EQ(T_event_top(), nullptr);
    EXPECT_GT(sent.load(), 0);
    EXPECT_EQ(ran_from_signal, sent.load());
}

namespace {
int consumed = 0;
int consume(int fd, void *)
{
    char buf[16];
    while (read(fd, buf, sizeof buf) > 0)
        consumed++;
    return 0;
}
} // namespace

TEST_F(EventLoop, ForkedChildKeepsItsChangesToItself)
{
    Pair p;
    consumed = 0;
    ASSERT_EQ(T_event_set_socket(p.a, consume, nullptr), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // A child drops what it inherited and waits on its own.
        T_event_clear_all();
        T_event_sched(5, noop_timer, nullptr);
        int r = T_event_once();
        _exit(r == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    p.send_to_a();
    int ticks = 0;
    ASSERT_EQ(T_event_periodic_sched(10, count_timer, &ticks), 0);
    int64_t end = T_event_now() + 2000;
    while (consumed == 0 && T_event_now() < end)
        ASSERT_EQ(T_event_once(), 0);
    EXPECT_EQ(consumed, 1) << "the parent lost its watch on the socket";
}

namespace {
int stale_calls = 0;
int delete_self(int fd, void *)
{
    stale_calls++;
    T_event_del_socket(fd);
    return 0;
}
} // namespace

// A descriptor closed before its entry was deleted, while a copy of it
// stays open: its readiness reaches the loop once more after the delete,
// and then never again (the loop does not spin on it).
TEST_F(EventLoop, DescriptorClosedBeforeDeleteDoesNotSpin)
{
    stale_calls = 0;
    Pair p;
    int keep = dup(p.a);
    ASSERT_GE(keep, 0);
    ASSERT_EQ(T_event_set_socket(p.a, delete_self, nullptr), 0);
    close(p.a);
    p.a = -1;
    ASSERT_EQ(write(p.b, "x", 1), 1);
    usleep(5000);
    int ticks = 0;
    ASSERT_EQ(T_event_periodic_sched(10, count_timer, &ticks), 0);
    ASSERT_EQ(T_event_once(), 0);
    EXPECT_EQ(stale_calls, 1);
    ASSERT_EQ(T_event_once(), 0);
    int64_t t0 = T_event_now();
    ASSERT_EQ(T_event_once(), 0);
    EXPECT_GE(T_event_now() - t0, 40) << "the loop woke at once for a descriptor it no longer watches";
    EXPECT_EQ(stale_calls, 1);
    close(keep);
}

TEST_F(EventLoop, PollReportsPendingTimers)
{
    int fired = 0;
    EXPECT_EQ(T_event_poll(), 0);
    ASSERT_EQ(T_event_sched(10000, count_timer, &fired), 0);
    EXPECT_EQ(T_event_poll(), 1);
    T_event_desched(count_timer, &fired);
    EXPECT_EQ(T_event_poll(), 0);
    EXPECT_EQ(fired, 0);
}
