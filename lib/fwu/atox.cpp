/*
 * Converts between unsigned numbers and lowercase hexadecimal text, using strtoul in base 16 and
 * snprintf with "%lx".
 */
#include "fwu/atox.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

unsigned long atox(const char *text)
{
    if (!text)
        return 0;
    return strtoul(text, nullptr, 16);
}

char *xtoa(unsigned long n)
{
    char buf[32];
    // 32 bytes is more than enough for any unsigned long, since even 64 bits need only 16 hex
    // digits.
    snprintf(buf, sizeof buf, "%lx", n);
    return strdup(buf);
}
