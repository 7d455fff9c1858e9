// Host addresses and names.
#pragma once

#include <cstdint>

// A name beginning with a digit is read as a dotted address (an invalid one
// gives 0); otherwise the "hosts" symbol table is asked. 0 when unknown.
// Addresses are in network byte order.
uint32_t hostaddr(const char *name);

// 0 when a and b are equal as text or both resolve to the same non-zero
// address, else 1.
int hostcmp(const char *a, const char *b);

// "%d.%d.%d.%d" of an address in network order, into buf (at least 16
// characters), or into a static buffer when buf is null.
char *ipaddr(char *buf, uint32_t addr);

const char *get_protocol(uint32_t n);     // getname(n & 255, "proto")
const char *get_service(uint32_t n);      // getname(n & 65535, "services")
const char *get_hostname(uint32_t addr);  // getname(addr, "hosts")
// The resolver's full name of the address, else get_hostname(addr). The
// result stays valid until the next call.
const char *get_fullhostname(uint32_t addr);

// The first address of the host's own name, cached after the first success;
// 0 on failure.
uint32_t getmyipaddr();
// Forgets the cached address (tests).
void getmyipaddr_reset();
