// The run state of the log viewer, shared by its reader (fwplog.cpp) and
// its command (fwplogmain.cpp).
#pragma once

#include "fwlog/fwplog.h"
#include "fwlog/logout.h"

#include <ctime>
#include <deque>
#include <string>
#include <vector>

struct PlogQueued {
    fwlogrec h;
    unsigned long seq;
    std::vector<unsigned char> data;
};

struct PlogState {
    // What to do with a record.
    bool printing = true;   // print lines
    bool actions = false;   // run alerts
    bool queuing = true;    // hold back records whose formats are not known yet
    bool setmode = false;   // print records as attributed sets
    bool debug = false;
    bool fulldates = false;
    // Which records.
    bool has_host = false;
    uint32_t host = 0;
    bool has_start = false, has_end = false;
    time_t start = 0, end = 0;
    std::vector<int> actfilter;
    bool haskey = false;
    std::string keyword;
    // State.
    unsigned long seq = 0;  // records read, across switched files
    std::deque<PlogQueued> queue;
    size_t queued_bytes = 0;
    int dequeued = 0;
    bool reported = false;  // the first record that could not be printed went through error()
    LogBuf line;  // the line of an alert that is not printed
    LogBuf out;   // printed lines not yet written to standard output
};

extern PlogState P;

// Printed lines are written out in pieces of about this size: large
// pieces keep the system calls per record few.
constexpr size_t PLOG_OUTBUF = 1 << 18;

// Writes the lines gathered so far and flushes standard output (before
// anything else writes to it or to standard error).
void plog_out_flush();

// Forgets all state of the viewer and its modules.
void plog_reset();
// Prints (or holds back, or alerts) one record of a policy format. seq is
// its place in the log; force, when given, is the set to print it with.
void log_p(const fwlogrec &h, const unsigned char *data, int len, unsigned long seq, const log_formatset *force);
// Reads the open log file to its end; the number of records read.
int log_readfile();
// Prints every record held back, without formats.
void plog_flush_queue();
