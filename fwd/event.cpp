// The event loop. Timers are a binary heap ordered by (due, seq); sockets
// are entries grouped per descriptor in a table indexed by descriptor, with
// one epoll registration per descriptor for the union of the kinds its live
// entries watch. A pass collects the ready entries from what epoll returned
// and calls them newest registration first (descending seq), so its cost
// follows the ready descriptors, not the watched ones.
#include "fwd/event.h"

#include "fwu/error.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

namespace {

enum Kind { kRead = 0, kWrite = 1, kExcept = 2 };

constexpr int kIdleWait = 5000;  // ms to wait with no timer pending
constexpr int kMinWait = 50;     // the shortest wait with a timer pending
constexpr int kReserve = 16;     // free timer entries kept for signal handlers
constexpr int kMaxSpare = 256;   // free timer entries kept at most

struct SockEntry {
    int fd;
    Kind kind;
    T_event_socket_fn handler;
    void *arg;
    uint64_t seq;  // registration order; the newest is called first
    bool suspended;
    bool deleted;
    SockEntry *next_dead;
};

struct FdSlot {
    std::vector<SockEntry *> entries;  // live entries, oldest first
    uint32_t events = 0;               // what epoll watches for this descriptor
    uint32_t tag = 0;                  // registration number in the epoll data
    bool in_epoll = false;
    bool no_epoll = false;  // epoll refuses it (a regular file): always ready, as select has it
};

// A timer scheduled by a signal handler that interrupted a change of the
// heap; moved into the heap when that change is over.
struct Pending {
    int64_t due;
    uint32_t period;
    T_event_timer_fn handler;
    void *arg;
};

constexpr int kMaxPending = 64;

// The whole run state of the loop.
struct Loop {
    bool ready = false;
    sigset_t async_signals{};  // held back outside the wait

    std::vector<T_timer *> heap;
    T_timer *spare = nullptr;
    int nspare = 0;
    uint64_t timer_seq = 0;
    // Set while the heap or the reserve is being changed: a signal handler
    // that finds it set leaves its timer in pending instead.
    std::atomic<bool> changing{false};
    Pending pending[kMaxPending];
    std::atomic<int> npending{0};

    std::vector<FdSlot> fds;
    std::vector<int> no_epoll;  // descriptors whose slot has no_epoll set
    SockEntry *dead = nullptr;  // deleted entries waiting to be freed
    uint64_t sock_seq = 0;
    int epfd = -1;
    uint32_t tags = 0;
    int nwatched = 0;  // descriptors registered with epoll
    std::vector<epoll_event> events;
    std::vector<SockEntry *> readylist;
    int walking = 0;      // dispatches under way
    bool stale = false;   // epoll reported a registration we no longer hold
};

Loop &ev = *new Loop();  // never destroyed: reachable from signal handlers until exit

static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "signal handlers need lock-free flags");

volatile sig_atomic_t forked_child = 0;

void on_fork_child()
{
    forked_child = 1;
}

// Holds back the asynchronous signals for as long as it lives.
class SigBlock {
public:
    SigBlock() { pthread_sigmask(SIG_BLOCK, &ev.async_signals, &old_); }
    ~SigBlock() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    SigBlock(const SigBlock &) = delete;
    SigBlock &operator=(const SigBlock &) = delete;
    const sigset_t *old() const { return &old_; }

private:
    sigset_t old_;
};

void refill();
void rebuild();
void drain_pending();

void ensure_ready()
{
    static bool atfork_done = false;
    if (!atfork_done) {
        pthread_atfork(nullptr, nullptr, on_fork_child);
        atfork_done = true;
    }
    if (ev.ready) {
        if (forked_child)
            rebuild();
        return;
    }
    // Faults raised by the code itself stay deliverable.
    sigfillset(&ev.async_signals);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS})
        sigdelset(&ev.async_signals, sig);
    ev.epfd = epoll_create1(EPOLL_CLOEXEC);
    forked_child = 0;
    ev.ready = true;
    refill();
}

// ---- timers ----
//
// The heap is changed only inside a Changing section. A signal handler
// runs to its end before the code it interrupted goes on, so the one
// conflict is a handler's T_event_sched arriving while a section is open:
// it then stores its timer in pending, and the section moves it into the
// heap when it closes. Only T_event_sched and T_event_periodic_sched are
// meant for signal handlers.

class Changing {
public:
    Changing() { ev.changing.store(true); }
    ~Changing()
    {
        ev.changing.store(false);
        if (ev.npending.load() > 0)
            drain_pending();
    }
    Changing(const Changing &) = delete;
    Changing &operator=(const Changing &) = delete;
};

bool earlier(const T_timer *a, const T_timer *b)
{
    return a->due < b->due || (a->due == b->due && a->seq < b->seq);
}

void place(size_t i, T_timer *t)
{
    ev.heap[i] = t;
    t->slot = i;
}

void sift_up(size_t i)
{
    T_timer *t = ev.heap[i];
    while (i > 0) {
        size_t parent = (i - 1) / 2;
        if (!earlier(t, ev.heap[parent]))
            break;
        place(i, ev.heap[parent]);
        i = parent;
    }
    place(i, t);
}

void sift_down(size_t i)
{
    T_timer *t = ev.heap[i];
    size_t n = ev.heap.size();
    for (;;) {
        size_t c = 2 * i + 1;
        if (c >= n)
            break;
        if (c + 1 < n && earlier(ev.heap[c + 1], ev.heap[c]))
            c++;
        if (!earlier(ev.heap[c], t))
            break;
        place(i, ev.heap[c]);
        i = c;
    }
    place(i, t);
}

// Within the reserved capacity this allocates nothing.
bool heap_push(T_timer *t)
{
    try {
        ev.heap.push_back(t);
    } catch (const std::bad_alloc &) {
        return false;
    }
    sift_up(ev.heap.size() - 1);
    return true;
}

void heap_remove(T_timer *t)
{
    size_t i = t->slot;
    T_timer *last = ev.heap.back();
    ev.heap.pop_back();
    if (last == t)
        return;
    place(i, last);
    sift_down(i);
    sift_up(last->slot);
}

// An entry from the reserve; allocated only when the reserve is empty.
T_timer *take_entry()
{
    T_timer *t = ev.spare;
    if (t) {
        ev.spare = t->next;
        ev.nspare--;
    } else {
        t = new (std::nothrow) T_timer;
    }
    if (t)
        *t = T_timer{};
    return t;
}

void release_entry(T_timer *t)
{
    if (ev.nspare < kMaxSpare) {
        t->next = ev.spare;
        ev.spare = t;
        ev.nspare++;
    } else {
        delete t;
    }
}

// Keeps entries and heap room in reserve, so that the timers signal
// handlers schedule between two passes need no allocation. Main flow only.
void refill()
{
    Changing changing;
    while (ev.nspare < kReserve) {
        auto *t = new (std::nothrow) T_timer;
        if (!t)
            break;
        t->next = ev.spare;
        ev.spare = t;
        ev.nspare++;
    }
    if (ev.heap.capacity() < ev.heap.size() + kReserve) {
        try {
            ev.heap.reserve(2 * ev.heap.size() + kReserve);
        } catch (const std::bad_alloc &) {
        }
    }
}

// Inside a Changing section.
int insert(const Pending &p)
{
    T_timer *t = take_entry();
    if (!t) {
        errno = ENOMEM;
        return -1;
    }
    t->due = p.due;
    t->period = p.period;
    t->handler = p.handler;
    t->arg = p.arg;
    t->seq = ++ev.timer_seq;
    if (!heap_push(t)) {
        release_entry(t);
        errno = ENOMEM;
        return -1;
    }
    return 0;
}

// Moves the timers that signal handlers left in pending into the heap, in
// the order they were scheduled. A handler may add more meanwhile: the
// count is only reset once every slot below it has been taken.
void drain_pending()
{
    while (ev.npending.load() > 0) {
        ev.changing.store(true);
        int i = 0;
        for (;;) {
            int n = ev.npending.load();
            if (i == n) {
                if (ev.npending.compare_exchange_strong(n, 0))
                    break;
                continue;
            }
            insert(ev.pending[i++]);
        }
        ev.changing.store(false);
    }
}

int schedule(uint32_t delay, uint32_t period, T_event_timer_fn handler, void *arg)
{
    ensure_ready();
    Pending p{T_event_now() + delay, period, handler, arg};
    if (ev.changing.load()) {
        // A signal handler interrupting a change of the heap. The slot is
        // claimed first, so that a second handler interrupting this one
        // takes the next slot; both have finished before anything drains.
        int n = ev.npending.fetch_add(1);
        if (n >= kMaxPending) {
            ev.npending.fetch_sub(1);
            errno = ENOMEM;
            return -1;
        }
        ev.pending[n] = p;
        return 0;
    }
    Changing changing;
    return insert(p);
}

// Runs every timer due strictly before one clock reading.
void run_due()
{
    int64_t now = T_event_now();
    for (;;) {
        T_timer *t;
        {
            Changing changing;
            if (ev.heap.empty() || ev.heap.front()->due >= now)
                return;
            t = ev.heap.front();
            heap_remove(t);
        }
        t->handler(t->arg);
        Changing changing;
        if (t->period) {
            t->due = now + t->period;
            t->seq = ++ev.timer_seq;
            if (heap_push(t))
                continue;
        }
        release_entry(t);
    }
}

int wait_ms()
{
    if (ev.heap.empty())
        return kIdleWait;
    int64_t wait = ev.heap.front()->due - T_event_now();
    return static_cast<int>(std::clamp<int64_t>(wait, kMinWait, INT_MAX));
}

// ---- sockets ----

uint32_t epoll_events(unsigned kinds)
{
    uint32_t e = 0;
    if (kinds & (1u << kRead))
        e |= EPOLLIN;
    if (kinds & (1u << kWrite))
        e |= EPOLLOUT;
    if (kinds & (1u << kExcept))
        e |= EPOLLPRI;
    return e;
}

// The kinds a returned event makes ready. A hang-up or an error makes every
// watched kind ready, so that its handler meets the failure instead of the
// loop waking for it again and again.
unsigned ready_kinds(uint32_t e)
{
    unsigned k = 0;
    if (e & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))
        k |= 1u << kRead;
    if (e & (EPOLLOUT | EPOLLHUP | EPOLLERR))
        k |= 1u << kWrite;
    if (e & (EPOLLPRI | EPOLLHUP | EPOLLERR))
        k |= 1u << kExcept;
    return k;
}

unsigned live_kinds(const FdSlot &s)
{
    unsigned k = 0;
    for (const SockEntry *e : s.entries)
        if (!e->suspended)
            k |= 1u << e->kind;
    return k;
}

uint64_t epoll_data(int fd, uint32_t tag)
{
    return (uint64_t{tag} << 32) | static_cast<uint32_t>(fd);
}

void forget_no_epoll(int fd, FdSlot &s)
{
    if (!s.no_epoll)
        return;
    s.no_epoll = false;
    ev.no_epoll.erase(std::find(ev.no_epoll.begin(), ev.no_epoll.end(), fd));
}

// Brings epoll's registration of fd in line with its live entries.
int watch(int fd)
{
    FdSlot &s = ev.fds[static_cast<size_t>(fd)];
    if (s.entries.empty())
        forget_no_epoll(fd, s);
    if (s.no_epoll)
        return 0;
    uint32_t want = epoll_events(live_kinds(s));
    if (want == 0) {
        if (s.in_epoll) {
            // It may be closed already (and so gone from the set): fine.
            epoll_ctl(ev.epfd, EPOLL_CTL_DEL, fd, nullptr);
            s.in_epoll = false;
            ev.nwatched--;
        }
        return 0;
    }
    epoll_event e{};
    e.events = want;
    if (s.in_epoll) {
        if (s.events == want)
            return 0;
        e.data.u64 = epoll_data(fd, s.tag);
        if (epoll_ctl(ev.epfd, EPOLL_CTL_MOD, fd, &e) == 0) {
            s.events = want;
            return 0;
        }
        if (errno != ENOENT)
            return -1;
        // Closed and opened again since it was registered.
        s.in_epoll = false;
        ev.nwatched--;
    }
    s.tag = ++ev.tags;
    e.data.u64 = epoll_data(fd, s.tag);
    int r = epoll_ctl(ev.epfd, EPOLL_CTL_ADD, fd, &e);
    if (r < 0 && errno == EEXIST)
        r = epoll_ctl(ev.epfd, EPOLL_CTL_MOD, fd, &e);
    if (r == 0) {
        s.in_epoll = true;
        s.events = want;
        ev.nwatched++;
        return 0;
    }
    if (errno == EPERM) {
        try {
            ev.no_epoll.push_back(fd);
        } catch (const std::bad_alloc &) {
            errno = ENOMEM;
            return -1;
        }
        s.no_epoll = true;
        return 0;
    }
    return -1;
}

// A fresh epoll set holding every descriptor with live entries: in a forked
// child (whose inherited set is the parent's too), and when epoll reports a
// registration that was left behind by a descriptor closed while another
// copy of it stays open.
void rebuild()
{
    forked_child = 0;
    ev.stale = false;
    if (ev.epfd >= 0)
        close(ev.epfd);
    ev.epfd = epoll_create1(EPOLL_CLOEXEC);
    ev.nwatched = 0;
    for (size_t fd = 0; fd < ev.fds.size(); fd++) {
        FdSlot &s = ev.fds[fd];
        s.in_epoll = false;
        if (!s.entries.empty() && watch(static_cast<int>(fd)) < 0)
            herror("T_event: cannot watch descriptor %zu: %s", fd, strerror(errno));
    }
}

void free_entry(SockEntry *e)
{
    if (ev.walking) {
        e->next_dead = ev.dead;
        ev.dead = e;
    } else {
        delete e;
    }
}

void free_dead()
{
    while (SockEntry *e = ev.dead) {
        ev.dead = e->next_dead;
        delete e;
    }
}

FdSlot *slot_of(int fd)
{
    return fd >= 0 && static_cast<size_t>(fd) < ev.fds.size() ? &ev.fds[static_cast<size_t>(fd)] : nullptr;
}

// The newest live entry of fd and kind.
SockEntry *find_entry(int fd, Kind kind)
{
    FdSlot *s = slot_of(fd);
    if (!s)
        return nullptr;
    for (auto it = s->entries.rbegin(); it != s->entries.rend(); ++it)
        if ((*it)->kind == kind)
            return *it;
    return nullptr;
}

int set_socket(int fd, Kind kind, T_event_socket_fn handler, void *arg)
{
    ensure_ready();
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    if (!handler) {
        errno = EINVAL;
        return -1;
    }
    auto *e = new (std::nothrow) SockEntry{fd, kind, handler, arg, ++ev.sock_seq, false, false, nullptr};
    if (!e) {
        errno = ENOMEM;
        return -1;
    }
    try {
        if (ev.fds.size() <= static_cast<size_t>(fd))
            ev.fds.resize(static_cast<size_t>(fd) + 1);
        ev.fds[static_cast<size_t>(fd)].entries.push_back(e);
    } catch (const std::bad_alloc &) {
        delete e;
        errno = ENOMEM;
        return -1;
    }
    if (watch(fd) < 0) {
        int err = errno;
        ev.fds[static_cast<size_t>(fd)].entries.pop_back();
        delete e;
        watch(fd);
        errno = err;
        return -1;
    }
    return 0;
}

void del_socket(int fd, Kind kind)
{
    ensure_ready();
    SockEntry *e = find_entry(fd, kind);
    if (!e)
        return;
    auto &entries = ev.fds[static_cast<size_t>(fd)].entries;
    entries.erase(std::find(entries.begin(), entries.end(), e));
    e->deleted = true;
    free_entry(e);
    watch(fd);
}

void suspend_socket(int fd, Kind kind, bool suspend)
{
    ensure_ready();
    SockEntry *e = find_entry(fd, kind);
    if (!e)
        return;
    e->suspended = suspend;
    watch(fd);
}

// Calls the ready entries of one wait, newest registration first.
void dispatch(int n)
{
    std::vector<SockEntry *> ready;
    ready.swap(ev.readylist);
    ready.clear();
    for (int i = 0; i < n; i++) {
        const epoll_event &e = ev.events[static_cast<size_t>(i)];
        int fd = static_cast<int>(static_cast<uint32_t>(e.data.u64));
        FdSlot *s = slot_of(fd);
        if (!s || !s->in_epoll || s->tag != static_cast<uint32_t>(e.data.u64 >> 32)) {
            ev.stale = true;
            continue;
        }
        unsigned kinds = ready_kinds(e.events) & live_kinds(*s);
        for (SockEntry *x : s->entries)
            if (!x->suspended && (kinds & (1u << x->kind)))
                ready.push_back(x);
    }
    for (int fd : ev.no_epoll)
        for (SockEntry *x : ev.fds[static_cast<size_t>(fd)].entries)
            if (!x->suspended && x->kind != kExcept)
                ready.push_back(x);
    std::sort(ready.begin(), ready.end(), [](const SockEntry *a, const SockEntry *b) { return a->seq > b->seq; });

    ev.walking++;
    for (SockEntry *x : ready)
        if (!x->deleted && !x->suspended)
            x->handler(x->fd, x->arg);
    ev.walking--;

    ready.clear();
    if (ev.readylist.capacity() < ready.capacity())
        ev.readylist.swap(ready);
    if (!ev.walking) {
        free_dead();
        if (ev.stale)
            rebuild();
    }
}

bool any_no_epoll_ready()
{
    for (int fd : ev.no_epoll)
        for (const SockEntry *x : ev.fds[static_cast<size_t>(fd)].entries)
            if (!x->suspended && x->kind != kExcept)
                return true;
    return false;
}

} // namespace

int64_t T_event_now()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

int T_event_sched(uint32_t delay, T_event_timer_fn handler, void *arg)
{
    return schedule(delay, 0, handler, arg);
}

int T_event_periodic_sched(uint32_t period, T_event_timer_fn handler, void *arg)
{
    return schedule(period, period, handler, arg);
}

void T_event_desched(T_event_timer_fn handler, void *arg)
{
    ensure_ready();
    Changing changing;
    T_timer *found = nullptr;
    for (T_timer *t : ev.heap)
        if (t->handler == handler && t->arg == arg && (!found || earlier(t, found)))
            found = t;
    if (found) {
        heap_remove(found);
        release_entry(found);
    }
}

const T_timer *T_event_top()
{
    ensure_ready();
    Changing changing;
    return ev.heap.empty() ? nullptr : ev.heap.front();
}

int T_event_poll()
{
    ensure_ready();
    refill();
    run_due();
    Changing changing;
    return ev.heap.empty() ? 0 : 1;
}

int T_event_set_socket(int fd, T_event_socket_fn handler, void *arg)
{
    return set_socket(fd, kRead, handler, arg);
}

int T_event_set_out_socket(int fd, T_event_socket_fn handler, void *arg)
{
    return set_socket(fd, kWrite, handler, arg);
}

int T_event_set_exception_socket(int fd, T_event_socket_fn handler, void *arg)
{
    return set_socket(fd, kExcept, handler, arg);
}

void T_event_del_socket(int fd)
{
    del_socket(fd, kRead);
}

void T_event_del_out_socket(int fd)
{
    del_socket(fd, kWrite);
}

void T_event_del_exception_socket(int fd)
{
    del_socket(fd, kExcept);
}

void T_event_suspend_socket(int fd)
{
    suspend_socket(fd, kRead, true);
}

void T_event_suspend_out_socket(int fd)
{
    suspend_socket(fd, kWrite, true);
}

void T_event_suspend_exception_socket(int fd)
{
    suspend_socket(fd, kExcept, true);
}

void T_event_resume_socket(int fd)
{
    suspend_socket(fd, kRead, false);
}

void T_event_resume_out_socket(int fd)
{
    suspend_socket(fd, kWrite, false);
}

void T_event_resume_exception_socket(int fd)
{
    suspend_socket(fd, kExcept, false);
}

void T_event_clear_all()
{
    ensure_ready();
    for (size_t fd = 0; fd < ev.fds.size(); fd++) {
        FdSlot &s = ev.fds[fd];
        if (s.entries.empty())
            continue;
        for (SockEntry *e : s.entries) {
            e->deleted = true;
            free_entry(e);
        }
        s.entries.clear();
        watch(static_cast<int>(fd));
    }
}

int T_event_once()
{
    ensure_ready();
    if (ev.epfd < 0) {
        rebuild();
        if (ev.epfd < 0)
            return -1;
    }
    run_due();
    int n;
    int err;
    {
        SigBlock block;
        refill();
        int timeout = any_no_epoll_ready() ? 0 : wait_ms();
        size_t room = static_cast<size_t>(std::max(ev.nwatched, 1));
        if (ev.events.size() < room)
            ev.events.resize(room);
        // The signals blocked here are let through only inside the wait, so
        // one that arrives after the time-out was worked out still ends it.
        n = epoll_pwait(ev.epfd, ev.events.data(), static_cast<int>(ev.events.size()), timeout, block.old());
        err = errno;
    }
    if (n < 0) {
        if (err == EINTR)
            return 0;
        errno = err;
        return -1;
    }
    if (n > 0 || !ev.no_epoll.empty())
        dispatch(n);
    return 0;
}

int T_event_mainloop()
{
    for (;;) {
        if (T_event_once() < 0) {
            error(0, -1, "T_event_mainloop: select failed");
            return -1;
        }
    }
}

int T_event_next_wait()
{
    ensure_ready();
    Changing changing;
    return wait_ms();
}

void T_event_reset()
{
    SigBlock block;
    for (T_timer *t : ev.heap)
        delete t;
    std::vector<T_timer *>().swap(ev.heap);
    while (T_timer *t = ev.spare) {
        ev.spare = t->next;
        delete t;
    }
    ev.nspare = 0;
    ev.timer_seq = 0;
    ev.npending.store(0);
    for (FdSlot &s : ev.fds)
        for (SockEntry *e : s.entries)
            delete e;
    std::vector<FdSlot>().swap(ev.fds);
    std::vector<int>().swap(ev.no_epoll);
    ev.walking = 0;
    free_dead();
    ev.sock_seq = 0;
    if (ev.epfd >= 0)
        close(ev.epfd);
    ev.epfd = -1;
    ev.tags = 0;
    ev.nwatched = 0;
    std::vector<epoll_event>().swap(ev.events);
    std::vector<SockEntry *>().swap(ev.readylist);
    ev.stale = false;
    ev.ready = false;
}
