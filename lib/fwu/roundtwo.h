// Rounding table sizes to powers of two.
#pragma once

// 2 for n up to 2, 2^31 for n above 2^30, otherwise the smallest power of
// two not below n.
unsigned roundtwo(unsigned long n);
