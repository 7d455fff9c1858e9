/*
 * Left-aligns a short network number: 0xC0A8 shifts twice to 0xC0A80000.
 */
#include "fwu/netnormalize.h"

uint32_t net_normalize(uint32_t n)
{
    if (n == 0)
        return 0;
    while (n < (1U << 24))
        n <<= 8;
    return n;
}
