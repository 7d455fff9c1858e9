// Hiding stored secrets: the key files keep each secret XORed with a key
// stream drawn from this machine's host id, so a copied key file reveals
// nothing on a machine with another id. This is no encryption against
// anyone who can run code here (the host id is no secret): the files are
// also readable by their owner only.
#include "fwd/fwauth.h"

#include <unistd.h>

namespace {

// The tap mask of the register (any fixed value; hiding and revealing use
// the same one).
constexpr uint32_t FWREG_MASK = 0x9a3c5e71u;

inline uint32_t step(uint32_t r)
{
    uint32_t x = r ^ FWREG_MASK;
    uint32_t parity = static_cast<uint32_t>(__builtin_parity(x));
    return r << 1 | parity;
}

}  // namespace

void fwhidestr(unsigned char *out, const unsigned char *in, size_t n)
{
    uint32_t r = static_cast<uint32_t>(gethostid());
    for (size_t i = 0; i < n; i++) {
        unsigned char k = 0;
        for (int bit = 0; bit < 8; bit++) {
            for (int s = 0; s < 17; s++)
                r = step(r);
            k |= static_cast<unsigned char>((r & 1) << bit);
        }
        out[i] = in[i] ^ k;
    }
}

void fwshowstr(unsigned char *out, const unsigned char *in, size_t n)
{
    fwhidestr(out, in, n);
}
