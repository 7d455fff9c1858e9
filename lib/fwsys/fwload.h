// Installing and removing a policy on this host: which host is local, the
// selection of code by scope, and the installation sequence.
#pragma once

#include "fwsys/fwread.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Set by the no-loopback option (-n of "fw stat" and "fw fetch"): every
// host counts as remote.
extern int fw_noloopback;

// Whether host is this host: a null or empty name, this host's own name,
// "localhost", an object-database host with an address of this host (an
// object-database host whose addresses are all elsewhere is not), or a name
// the resolver gives an address of this host.
int fw_is_local(const char *host);
// 127.0.0.1 or one of this host's addresses (at most 32, read again when
// older than 100 seconds).
int fw_addr_is_local(uint32_t addr);
// Forgets the addresses read (tests).
void fw_local_reset();
// This host's IPv4 addresses (network order), at most max; their number or
// -1 with errno.
int fw_ipaddrs(std::vector<uint32_t> *out, size_t max);
// The addresses (network order) the object database gives a host: its
// "ipaddr" and those of its interfaces, each once. Their number, or -1 when
// the database has no such host.
int fwhostaddrs(const char *host, std::vector<uint32_t> *out);
