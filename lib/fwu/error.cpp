/*
 * Formats messages and sends each one either to an installed callback or to standard error, where
 * a non-zero status then ends the process. ProgName, fw_debug and the callback with its argument
 * are process-wide state shared by every caller. Debug traces are printed only while fw_debug is
 * set. The header's macro renames herror, so the herror defined here becomes fw_herror.
 */
#include "fwu/error.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

const char *ProgName = nullptr;
int fw_debug = 0;

static fw_errorfunc_t errfn = nullptr;
static void *errarg = nullptr;

void fw_seterrorfunc(fw_errorfunc_t fn, void *arg)
{
    errfn = fn;
    // Removing the function also clears its argument.
    errarg = fn ? arg : nullptr;
}

std::string fw_vformat(const char *fmt, va_list ap)
{
    va_list ap2;
    va_copy(ap2, ap);
    // The first pass only measures the length, and it uses a copy because a va_list can be walked
    // only once. If formatting fails, the raw format text is returned.
    int n = vsnprintf(nullptr, 0, fmt, ap2);
    va_end(ap2);
    if (n < 0)
        return fmt;
    std::string s(static_cast<size_t>(n) + 1, '\0');
    vsnprintf(s.data(), s.size(), fmt, ap);
    s.resize(static_cast<size_t>(n));
    return s;
}

void verror(int status, int errnum, const char *fmt, va_list ap)
{
    // errno is saved first, because formatting and stdio may change it. A negative errnum reports
    // this saved value.
    int saved = errno;
    std::string msg;
    if (ProgName && !errfn) {
        msg += ProgName;
        msg += ": ";
    }
    msg += fw_vformat(fmt, ap);
    if (errnum < 0) {
        msg += ": ";
        msg += strerror(saved);
    } else if (errnum > 0) {
        msg += ": ";
        msg += strerror(errnum);
    }
    msg += '\n';
    // With a callback installed, status is ignored and the process never exits here.
    if (errfn) {
        errfn(msg.c_str(), errarg);
        errno = saved;
        return;
    }
    fflush(stdout);
    fputs(msg.c_str(), stderr);
    fflush(stderr);
    if (status)
        exit(status);
    errno = saved;
}

void error(int status, int errnum, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    verror(status, errnum, fmt, ap);
    va_end(ap);
}

void herror(const char *fmt, ...)
{
    if (!fw_debug)
        return;
    int saved = errno;
    char host[256] = "";
    // Passing size - 1 keeps the last byte zero, so a truncated host name is still terminated.
    if (gethostname(host, sizeof host - 1) != 0)
        strcpy(host, "?");
    va_list ap;
    va_start(ap, fmt);
    std::string text = fw_vformat(fmt, ap);
    va_end(ap);
    fprintf(stderr, "[%s@%s] %s", ProgName ? ProgName : "fw", host, text.c_str());
    if (text.empty() || text.back() != '\n')
        fputc('\n', stderr);
    errno = saved;
}
