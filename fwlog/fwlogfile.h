// The log file: a plain sequence of records (16-byte header, then `len`
// data bytes in external form), each starting on a 4-byte boundary, with
// synchronisation blocks (type-3 records of 64 bytes: 8 pairs of "CNYS" and
// a count) written whenever a writer starts, so that a reader can find the
// next record after a record torn by a crash or after garbage.
//
// One log file is open per process (log_open); the reader also works on any
// stream through log_get_fp. All of the module's state lives in one record,
// reset by log_open.
#pragma once

#include "fwlog/fwlog.h"

#include <cstdio>

// Opens the log file, closing the one open before and resetting the record
// counter. A null name means "fw.log", or the name in the environment
// variable FWLOGFILE; a name that is not a path is placed in the directory
// "log" of the installation. For reading ("r") a given name is tried first
// as it is (relative to the current directory). For writing and appending
// ("w", "a") a synchronisation block and a log-system record ("started
// sending log to localhost", from this host's address) are written first.
// 0, or -1 with errno.
int log_open(const char *name, const char *mode);
// Closes the log file; 0, or -1 when none was open.
int log_close();
// The open stream and its path (null and "" when none is open).
FILE *log_fp();
const char *log_filename();

// Appends one record: stores len in h->len and writes header and data (data
// already in external form, at most LOG_MAXDATA bytes, or LOG_MAXREAD for a
// log-info record, which carries a policy's whole log structure) in one gathered
// write, padding the file to a 4-byte boundary first ("log_add: log file
// not aligned: rounding"). When a sender is installed (the log server
// connection) the record goes to it instead, and to the file only when
// sending fails. 0, or -1 when the record could not be stored.
int log_add(fwlogrec *h, const void *data, int len);
// Adds a log-system record (format 252) of the given kind and name, made by
// this process (ifact 192, dir 0, from this host's address, now).
int log_add_sys(int kind, const char *name);
// Writes a synchronisation block and syncs the file to disk.
int log_sync();
int log_flush();

// The network side of log_add: returns 0 when the record was sent. Null
// (the default) writes every record to the file.
using log_sender_t = int (*)(const void *hdr, int hlen, const void *data, int dlen);
void log_set_sender(log_sender_t fn);
// This host's address in the records the log code makes itself (network
// order); looked up from the host name when never set.
void log_set_myaddr(uint32_t addr);

// Reads the next record from the open log file (log_get) or from fp: fills
// *h and copies the data (h->len bytes) to buf. Returns the data length, or
// -1 at the end of the file (also in the middle of a record: in follow mode
// that record is read again whole once the writer has finished it).
// Synchronisation blocks are skipped, records torn by a synchronisation
// block are dropped, a record longer than size or than LOG_MAXREAD is
// dropped with "log_get: failed to import log data", a record of a type
// the reader does not know is skipped by its length, and a header that
// cannot start a record makes the reader skip to the next synchronisation
// block. A length that is not a multiple of 4 is rounded up, and the
// rounded length is the record's (h->len). Lengths read from the file never
// size an allocation.
int log_get(fwlogrec *h, void *buf, int size);
int log_get_fp(fwlogrec *h, void *buf, int size, FILE *fp);
// log_get without the copy: *data points at the record's data in the
// reader's own buffer, valid until the reader is used again.
int log_get_ref(fwlogrec *h, const unsigned char **data);
// Forgets what the reader has buffered from the stream given to log_get_fp
// (call it when that stream is replaced or repositioned).
void log_reader_reset();

// Follow mode: log_again clears the end-of-file state; while following, it
// also checks whether the log file was switched (a new file under the same
// name), and if so reads on from the new file, prints "%s Log File
// switched" with the time and returns 1. 0 when nothing changed, -1 when
// the file cannot be opened.
void log_set_follow(int on);
int log_again();
// Waits at most ms milliseconds for something to change in the log file's
// directory (the file growing, or a new file under its name), so that a
// follower sees new records at once rather than at its next look: 1 on a
// change, 0 when the time ran out (or the change cannot be watched and the
// whole time was slept).
int log_wait_change(int ms);

// Records read from the current file.
int log_recnum();
void log_set_recnum(int n);
