// Hexadecimal text.
#pragma once

// The unsigned value of hexadecimal text (an optional "0x" is allowed;
// reading stops at the first other character; null gives 0).
unsigned long atox(const char *text);

// "%x" of n as a new heap string (free()); null when memory runs out.
char *xtoa(unsigned long n);
