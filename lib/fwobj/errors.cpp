/*
 * Collects error messages in one heap buffer that all the functions here share, with a newline
 * after each message, and counts them. fw_error_add appends a message, fw_error_msg returns the
 * text so far and fw_error_count returns how many were added. A failed allocation frees the buffer
 * and sets the count to -1, and adds are then ignored until fw_error_reset empties everything and
 * sets the count back to zero.
 */
#include "fwobj/errors.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {
char *buffer = nullptr;
size_t capacity = 0;
size_t used = 0;
int count = 0;

void disable()
{
    free(buffer);
    buffer = nullptr;
    capacity = used = 0;
    count = -1;
}

// Makes room for n more bytes of text plus the newline and the terminator:
// the first buffer has 1024 bytes, later ones grow by half.
bool make_room(size_t n)
{
    if (used + n + 2 < capacity)
        return true;
    size_t ncap = capacity ? capacity : 1024;
    // The 2 is for the newline and the terminator. For example, with used 1010 in a 1024-byte
    // buffer, a 20-byte message needs 1032, so the new size is 1536; if growing would wrap around,
    // the call gives up.
    while (used + n + 2 >= ncap) {
        size_t grown = ncap + ncap / 2;
        if (grown <= ncap)
            return false;
        ncap = grown;
    }
    char *nbuf = static_cast<char *>(realloc(buffer, ncap));
    if (!nbuf) {
        fputs(buffer ? "Couldn't reallocate error buffer\n" : "Couldn't allocate error buffer\n", stderr);
        disable();
        return false;
    }
    if (!buffer)
        nbuf[0] = '\0';
    buffer = nbuf;
    capacity = ncap;
    return true;
}
} // namespace

void fw_error_reset(void)
{
    free(buffer);
    buffer = nullptr;
    capacity = used = 0;
    count = 0;
}

int fw_error_add(const char *format, ...)
{
    if (count < 0)
        return 0;
    std::string msg;
    if (!format) {
        msg = strerror(errno);
    } else {
        va_list ap, ap2;
        va_start(ap, format);
        va_copy(ap2, ap);
        // This sizing pass runs on a copy because vsnprintf uses up its argument list; a result of
        // zero or less adds an empty line.
        int n = vsnprintf(nullptr, 0, format, ap2);
        va_end(ap2);
        if (n > 0) {
            msg.resize(static_cast<size_t>(n) + 1);
            vsnprintf(msg.data(), msg.size(), format, ap);
            msg.resize(static_cast<size_t>(n));
        }
        va_end(ap);
    }
    if (!make_room(msg.size()))
        return 0;
    memcpy(buffer + used, msg.data(), msg.size());
    used += msg.size();
    buffer[used++] = '\n';
    buffer[used] = '\0';
    ++count;
    return 1;
}

const char *fw_error_msg(void)
{
    // realloc may move the buffer, so the returned pointer is only good until the next add or
    // reset.
    return buffer ? buffer : "";
}

int fw_error_count(void)
{
    return count;
}
