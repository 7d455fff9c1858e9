/*
 * A null pointer also copies nothing; memmove gets n times 4 bytes.
 */
#include "fwu/lcopy.h"

#include <cstdint>
#include <cstring>

void lcopy(const void *from, void *to, int n)
{
    if (n <= 0 || !from || !to)
        return;
    memmove(to, from, static_cast<size_t>(n) * sizeof(uint32_t));
}
