// The event loop: one per process, shared by every long-running service
// (the daemon, the datagram protocol's retransmissions, the log transport
// and log server, the authenticating servers).
//
// Handlers run one at a time on the caller's thread: timer handlers when
// their due time has passed, socket handlers when their descriptor is ready
// for the kind they watch (readable, writable, exception). A handler may
// register and remove timers and sockets, its own included, and must not
// block for long: everything else waits until it returns.
//
// Timers run on a monotonic millisecond clock (T_event_now), so setting the
// date neither fires them all at once nor holds them back. A timer is due
// when its due time is strictly before the clock reading of the pass; timers
// with equal due times run in the order they were scheduled.
//
// One pass of the loop (T_event_once):
//   1. read the clock once and run every timer due by that reading; a
//      periodic timer is scheduled again at that reading + its period, so
//      periods missed while the process was busy are not caught up;
//   2. wait for the watched descriptors: until the earliest timer is due,
//      but at least 50 ms; 5 s when no timer is pending;
//   3. call the handler of every ready entry, newest registration first.
//      Entries registered by these handlers are first looked at in the next
//      pass; an entry deleted or suspended before its turn is not called.
// Any number of descriptors, of any number, can be watched (epoll).
//
// Socket entries: each registration makes one entry, so a descriptor may be
// watched for several kinds with a handler each, and twice for one kind with
// two entries; delete, suspend and resume act on the newest entry of that
// descriptor and kind. A descriptor is watched for a kind while it has an
// entry of that kind that is neither deleted nor suspended. Deleted entries
// are freed by the loop once no dispatch is under way. Delete an entry
// before closing its descriptor.
//
// Signals: T_event_sched and T_event_periodic_sched may be called from a
// signal handler (the daemon's child-exit handler schedules a zero-delay
// timer). A handler that interrupts the loop in the middle of a change of
// its timers leaves its timer aside, and the interrupted change takes it in
// when it ends; entries come from a reserve the loop refills on each pass,
// so a handler allocates nothing unless it schedules more than 16 timers
// between two passes. The wait lets the asynchronous signals through only
// while it waits, so a signal that arrives after the wait time was worked
// out still cuts the wait short. Every other operation is for the main flow.
//
// After fork the child's first loop operation gives it a watch set of its
// own, so what the child registers or deletes never changes the parent's.
#pragma once

#include <cstddef>
#include <cstdint>

using T_event_timer_fn = void (*)(void *arg);
// The result is not used by the loop; handlers may return 0 or -1 as their
// callers' conventions ask.
using T_event_socket_fn = int (*)(int fd, void *arg);

// A pending timer. Only the loop changes it; T_event_top shows the earliest.
struct T_timer {
    int64_t due;              // ms on the loop clock
    uint32_t period;          // ms between firings; 0 = one-shot
    T_event_timer_fn handler;
    void *arg;
    uint64_t seq;             // scheduling order, for equal due times
    size_t slot;              // position in the loop's heap
    T_timer *next;            // link in the loop's reserve of free entries
};

// The loop clock: milliseconds on the monotonic clock.
int64_t T_event_now();

// One-shot timer due at now + delay; periodic timer first due at now +
// period, then every period. 0, or -1 with errno ENOMEM.
int T_event_sched(uint32_t delay, T_event_timer_fn handler, void *arg);
int T_event_periodic_sched(uint32_t period, T_event_timer_fn handler, void *arg);
// Removes the earliest-due timer whose handler and arg both match; none is
// no error. A timer is out of the heap while its handler runs, so a
// handler's desched of its own timer removes nothing (a periodic one goes on).
void T_event_desched(T_event_timer_fn handler, void *arg);
// The earliest pending timer, or null. Valid until the next loop operation.
const T_timer *T_event_top();
// Runs every due timer and returns 1 if timers remain, else 0; descriptors
// are not looked at. For processes that drive timers without the main loop.
int T_event_poll();

// Watch fd for reading, writing, exceptions (out-of-band data). 0, or -1
// with errno: EBADF (not an open descriptor), EINVAL (no handler), ENOMEM.
int T_event_set_socket(int fd, T_event_socket_fn handler, void *arg);
int T_event_set_out_socket(int fd, T_event_socket_fn handler, void *arg);
int T_event_set_exception_socket(int fd, T_event_socket_fn handler, void *arg);
// Mark the newest entry of that descriptor and kind deleted (it is never
// called again), or suspended (kept, not watched), or clear its suspension.
// A descriptor without such an entry is left as it is.
void T_event_del_socket(int fd);
void T_event_del_out_socket(int fd);
void T_event_del_exception_socket(int fd);
void T_event_suspend_socket(int fd);
void T_event_suspend_out_socket(int fd);
void T_event_suspend_exception_socket(int fd);
void T_event_resume_socket(int fd);
void T_event_resume_out_socket(int fd);
void T_event_resume_exception_socket(int fd);
// Deletes every socket entry; timers stay.
void T_event_clear_all();

// One pass (above): 0, or -1 with errno when the wait fails for a reason
// other than a signal.
int T_event_once();
// Passes forever; returns -1 only when the wait fails for a reason other
// than a signal, after reporting "T_event_mainloop: select failed".
int T_event_mainloop();
// The wait the next pass would make after running its due timers, in ms.
int T_event_next_wait();

// Frees every timer and entry and forgets the watch set: the loop as at
// process start. Not from inside a handler.
void T_event_reset();
