/*
 * Rounds a size up to a power of two by doubling from 2.
 */
#include "fwu/roundtwo.h"

unsigned roundtwo(unsigned long n)
{
    if (n <= 2)
        return 2;
    if (n > (1UL << 30))
        return 1U << 31;
    unsigned p = 2;
    while (p < n)
        p <<= 1;
    return p;
}
