/*
 * Converts between host names, dotted addresses and the names of protocols, services and hosts,
 * through the symbol tables and the resolver that names.cpp keeps. Addresses stay in network byte
 * order throughout. ipaddr without a buffer and get_fullhostname return static storage that the
 * next call overwrites. getmyipaddr keeps its first success in myaddr until getmyipaddr_reset
 * clears it.
 */
#include "fwu/hostaddr.h"

#include "fwu/error.h"
#include "fwu/getsym.h"
#include "fwu/names.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

uint32_t hostaddr(const char *name)
{
    if (!name || !*name)
        return 0;
    if (isdigit(static_cast<unsigned char>(*name))) {
        in_addr a{};
        return inet_aton(name, &a) ? a.s_addr : 0;
    }
    uint32_t v = 0;
    return getsym(name, "hosts", &v) ? v : 0;
}

int hostcmp(const char *a, const char *b)
{
    // Two nulls count as equal, and a null never equals a name.
    if (!a || !b)
        return a == b ? 0 : 1;
    if (strcmp(a, b) == 0)
        return 0;
    uint32_t x = hostaddr(a);
    // Two unknown names both give 0 but still count as different.
    return x != 0 && x == hostaddr(b) ? 0 : 1;
}

char *ipaddr(char *buf, uint32_t addr)
{
    static char sbuf[16];
    if (!buf)
        buf = sbuf;
    const auto *b = reinterpret_cast<const unsigned char *>(&addr);
    // The bytes are printed in memory order, which for a network-order address is the dotted
    // order: 0x0100000a on a little-endian machine prints 10.0.0.1.
    snprintf(buf, 16, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    return buf;
}

const char *get_protocol(uint32_t n)
{
    return getname(n & 255, "proto", nullptr);
}

const char *get_service(uint32_t n)
{
    return getname(n & 65535, "services", nullptr);
}

const char *get_hostname(uint32_t addr)
{
    return getname(addr, "hosts", nullptr);
}

const char *get_fullhostname(uint32_t addr)
{
    static std::string full;
    const fw_resolver *r = fw_get_resolver();
    if (fw_resolving && r->byaddr && r->byaddr(addr, &full) == 0 && !full.empty())
        return full.c_str();
    return get_hostname(addr);
}

static uint32_t myaddr = 0;

void getmyipaddr_reset()
{
    myaddr = 0;
}

uint32_t getmyipaddr()
{
    if (myaddr)
        return myaddr;
    char host[256] = "";
    if (gethostname(host, sizeof host - 1) != 0) {
        error(0, 0, "getmyipaddr:sysinfo failed");
        return 0;
    }
    uint32_t a = 0;
    if (gethost(host, &a) != 0 || a == 0) {
        error(0, 0, "getmyipaddr: gethostbyname failed");
        return 0;
    }
    myaddr = a;
    return myaddr;
}
