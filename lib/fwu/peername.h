// Addresses and names of the ends of a connected socket.
#pragma once

#include <cstdint>

// The peer's / the socket's own IPv4 address in network order; on failure
// an error is reported and the result is (uint32_t)-1.
uint32_t peeraddr(int fd);
uint32_t mysockaddr(int fd);

// The peer's host name (get_hostname), or "unknown" on failure.
const char *peername(int fd);
