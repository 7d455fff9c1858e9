// Change callbacks attached to attributed sets.
#pragma once

// One watcher of a set: a function with its argument. Ids come from a
// process-wide counter starting at 1 (back to 1 before it would turn
// negative). A callback is busy while it runs and is not run again until it
// returns, so changes that travel around a cycle stop.
class fwcallback {
public:
    fwcallback(void (*function)(void *), void *argument);
    // -1 without a function; else runs it (marked busy meanwhile) and returns 0.
    int call();

    int id;
    int busy = 0;
    void (*function)(void *);
    void *argument;
    // Set when the callback is detached while it runs: whoever runs it
    // frees it when it returns.
    int orphan = 0;
};

// Element destructor of a set's client list.
void destr_callback(void *cb);
// The notifier a slot attaches to its value: activates the parent set.
void fws_notify(void *set);
