// Text form of attributed sets: reading and writing on stdio streams and
// NUL-terminated strings, with names resolved through a scope.
#pragma once

#include <cstdio>

#include "fwset/FwScope.h"
#include "fwset/fwset.h"

// Reason codes of the last error recorded.
enum {
    SIO_OK = 0,
    SIO_EOF = 1,        // "Unexpected EOF"
    SIO_SYNTAX = 2,     // "Syntax Error"
    SIO_NONLIST = 3,    // "Non List Definition"
    SIO_NOSCOPE = 4,    // "Not in Scope"
    SIO_CANTADD = 5,    // "Cannot Add Attribute"
    SIO_TOOLONG = 6,    // "Name Too Long"
};

#define SIO_MAXNAME 8192     // reading buffer; names hold at most 8191 bytes
#define SIO_MAXERRORS 31     // messages kept in the error list

// Reading. Each returns a new set with a reference count of 0 (the caller
// owns it), or null on failure or empty input. ns, when given, is the
// namespace (normally the object database) whose list members may be named
// without being defined. sio_build and sio_strbuild (and the others, which
// call them) clear the error count and the last code first.
fwset *sio_read(FILE *fp);
fwset *sio_readx(FILE *fp, fwset *ns);
fwset *sio_build(FILE *fp, fwset *ns);
fwset *sio_sread(const char *str);
fwset *sio_sreadx(const char *str, fwset *ns);
fwset *sio_strbuild(const char *str, fwset *ns);

// Writing: 0 on success, -1 on failure.
int sio_write(FILE *fp, fwset *set);                 // null fp: standard output
int sio_writex(FILE *fp, fwset *set, fwset *ns);     // null fp: standard output
int sio_dump(FILE *fp, fwset *set, fwset *ns);       // null set: writes nothing, 0
// Into buf, bounded by len (len must be > 0; -1 with EINVAL otherwise).
// The text is NUL-terminated whenever the write stops.
int sio_strdump(char *buf, int len, fwset *set, fwset *ns);
// Returns the text, or null on failure. With a null buf the text goes into
// a module-owned buffer that grows as needed and is reused by the next call
// of this kind; with a caller's buf it is bounded by len (> 0) and null is
// returned when the text does not fit.
char *sio_swritex(char *buf, int len, fwset *set, fwset *ns);
char *sio_swrite(char *buf, int len, fwset *set);

// One value at a given indent with a caller's scope (the writer's core).
int sio_putfwset(FILE *fp, fwset *set, FwScope *scope, int indent);

// Scopes. With a null scope a new one is made whose bottom set is ns (or a
// module-wide empty set); then, when ns is given, the unnamed members of
// each of ns's attribute values are added under their names.
FwScope *sio_namesp(FwScope *scope, fwset *ns);
// Adds every unnamed member of set under its own name.
void makedict(FwScope *scope, fwset *set);

extern "C" {
void *cs_namesp(void *scope, fwset *ns);
int cs_pushscope(void *scope, fwset *set);
int cs_popscope(void *scope);
fwset *cs_topscope(void *scope);
int cs_inscope(void *scope, const char *name);
void cs_stack_destroy(void *scope);
}

// Error state. sio_setfile stores a copy of the file name used in messages
// (null clears it), resets the line counter and returns the stored copy.
const char *sio_setfile(const char *name);
extern "C" void siosetfile(char *name);
// The null-terminated list of messages, or null when there are none.
char **sio_error(void);
char **sio_errors(void);
int sio_errno(void);   // the last reason code (0 = none)
// Records one message (with "\"file\", line n: " in front when a file name
// is set, and ": <reason text>" behind for a non-zero code). A non-zero
// status ends the process with it.
void sio_seterror(int status, int code, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// Clears the error list, count and last code.
void sio_clearerrors(void);

// Unresolved references. While a handler is installed, a reference that is
// not in scope is handed to it and the attribute holding it is dropped.
// sio_noscope_set(1) clears the file name and the error list and installs
// sio_noscope_ignore, which lists each missing name once ("name\n");
// any other value removes the handler.
extern void (*sio_noscope_handler)(const char *name);
void sio_noscope_ignore(const char *name);
void sio_noscope_set(int on);
