// A host resolver for tests: a fixed table of names and addresses, so that
// no test ever sends a query out of the process. nodns_test.cpp installs it
// for the whole test program.
#pragma once

#include "fwu/names.h"

#include <arpa/inet.h>
#include <cstring>
#include <string>

namespace fakehosts {

struct host {
    const char *name;
    const char *addr;
};

inline const host table[] = {
    {"gw.example", "192.0.2.1"},
    {"gw", "192.0.2.1"},
    {"other.example", "192.0.2.2"},
    {"loopback.fixture", "127.0.0.1"},
    {"4gw.example", "192.0.2.4"},
};

inline int byname_calls = 0;
inline int byaddr_calls = 0;

inline int byname(const char *name, uint32_t *addr)
{
    byname_calls++;
    for (const auto &h : table)
        if (strcmp(h.name, name) == 0) {
            *addr = inet_addr(h.addr);
            return 0;
        }
    return -1;
}

inline int byaddr(uint32_t addr, std::string *name)
{
    byaddr_calls++;
    for (const auto &h : table)
        if (inet_addr(h.addr) == addr) {
            *name = h.name;
            return 0;
        }
    return -1;
}

inline const fw_resolver resolver = {byname, byaddr};

} // namespace fakehosts
