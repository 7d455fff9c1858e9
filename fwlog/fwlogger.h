// Log collection in the daemon: the filter engine's log stream drained into
// the local log file, and log switching.
//
// The collector runs on the daemon's event loop (fwd/event.h): the device
// descriptor is readable while the engine has log messages queued, and
// each readable event drains a bounded batch of them, adds the ones worth
// keeping to the log file and flushes it. A hang-up signal makes the
// collector open the log file anew (after "fw logswitch" renamed it) and
// record the engine's formats and interface list again at its start, so
// that every log file can be read on its own.
//
// Forwarding to log servers and serving client loggers (TCP port 257) run
// beside it (fwd/logsrv.h); log_init opens the local file for both.
#pragma once

#include <cstdint>
#include <ctime>

// The time the current log file was opened.
extern time_t log_id;
// Counts the log files this process opened (log_reset adds one): what a
// log server compares to know whether a stored record is in the current file.
extern unsigned log_gen;
// Seconds between attempts to reach a log server.
extern int log_connect_retry_time;

// Starts log collection. With local: opens the filter device and takes its
// lock (fatal: "FW open failed, no local logging", "Another logger is
// running", "Failed to lock fw"), watches it on the event loop, opens the
// log file ("Failed to open logfile", fatal), resets the engine's domain
// state and records the interface list (log_new). Installs the hang-up
// handler that switches the log file. 0.
int log_init(int local, int connect, int serve, int retry, char **servers);

// The lock on the device is per process: a daemon that detaches hands it
// to its child. log_unlock before fork in the parent, log_relock in the
// child: 0, or -1 after "Another logger is running".
int log_unlock();
int log_relock();

// Reopens the log file in append mode with a new stamp ("Failed to open
// logfile", fatal) and repeats log_new: the work of a hang-up signal.
void log_reset();

// With local logging: asks the engine for a new log (it repeats the
// installed policy's log-info record) and adds an interface-list record of
// the engine's interfaces. 0, or -1 after "Failed to get interface list".
int log_new();

// Takes one message as the device delivers it (data words, then the
// trailer with format, ifact, dir and fid) read at time now: makes its
// header and adds it to the log unless it is one the log does not keep
// (domain and trap requests, log-system messages other than "installed"
// and "uninstalled"). 1 when added, 0 when not kept, -1 when adding failed.
int log_collect(const void *msg, int len, uint32_t now);
// The address the collector puts in its records (network order);
// log_init sets it from the host name.
void log_set_collector_addr(uint32_t addr);

// The event-loop handler of the device: drains at most one batch of
// messages. Fatal "log getmsg failed" when the device fails.
int log_drain(int fd, void *arg);

// "Exiting." and exit status 0.
[[noreturn]] void log_terminate();
