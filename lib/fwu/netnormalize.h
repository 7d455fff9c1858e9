// Normalising network numbers.
#pragma once

#include <cstdint>

// Shifts a network number (host order) left by 8 bits until it is at least
// 2^24; 0 stays 0. 10 becomes 10.0.0.0, 0x80010000 stays as it is.
uint32_t net_normalize(uint32_t n);
