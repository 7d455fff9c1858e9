// Class masks of IPv4 addresses.
#pragma once

#include <cstdint>

// The class mask of an address (both in network order): 255.0.0.0 when the
// top bit is clear, 255.255.0.0 for top bits 10, 255.255.255.0 for top bits
// 110, and 255.255.255.255 for the remaining (multicast and reserved)
// addresses, which have no network part.
uint32_t netmask(uint32_t addr);
