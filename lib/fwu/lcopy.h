// Copying arrays of 32-bit words.
#pragma once

// Copies n 32-bit words from `from` to `to` (the areas may overlap); nothing
// for n <= 0.
void lcopy(const void *from, void *to, int n);
