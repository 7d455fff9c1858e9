// Error reporting shared by every subsystem.
#pragma once

#include <cstdarg>
#include <string>

// Program name put before every message when set (the daemon sets it to its
// argv[0]; the fw commands leave it unset).
extern const char *ProgName;

// Receives the whole formatted message instead of standard error.
using fw_errorfunc_t = void (*)(const char *msg, void *arg);

// Formats one message: "[ProgName: ]text[: system error text]\n". A negative
// errnum appends strerror(errno), a positive one strerror(errnum). Unless an
// error function is installed, the message goes to standard error and a
// non-zero status ends the process with that exit status.
void error(int status, int errnum, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void verror(int status, int errnum, const char *fmt, va_list ap);

// Installs (or, with a null function, removes) the error function.
void fw_seterrorfunc(fw_errorfunc_t fn, void *arg);

// Debug traces: printed only while fw_debug is set, as "[prog@host] text".
//
// The C library's <netdb.h> declares its own herror(const char *) (which
// prints a resolver error), so in any file that also includes <netdb.h> a
// call herror("text") would not compile (ambiguous). So <netdb.h> is read
// here first (its include guard keeps it from being read again) and every
// later use of the name herror is sent to fw_herror.
#include <netdb.h>
extern int fw_debug;
void fw_herror(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
#define herror fw_herror

// printf-style formatting into a string, for messages of any length.
std::string fw_vformat(const char *fmt, va_list ap);
