#include "fwu/netmask.h"

#include <arpa/inet.h>

uint32_t netmask(uint32_t addr)
{
    uint32_t a = ntohl(addr);
    uint32_t m;
    if (!(a & 0x80000000U))
        m = 0xff000000U;
    else if ((a & 0xc0000000U) == 0x80000000U)
        m = 0xffff0000U;
    else if ((a & 0xe0000000U) == 0xc0000000U)
        m = 0xffffff00U;
    else
        m = 0xffffffffU;
    return htonl(m);
}
