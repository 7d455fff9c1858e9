// Session key records of any shape through the cipher and digest calls:
// the first five bytes give cipher method (and the digest's room), digest
// method, cipher key length, digest key length and salt length; the next bytes fill the
// record's keys and the salt, the rest is the data. Every buffer is exactly
// as long as its lengths say, so any read or write past one is caught.
// Also checks that a call that succeeds is undone by a second one, and
// that the running stream gives the same bytes whatever the pieces.
#include "fwcrypto/fwcrypto.h"
#include "fwcrypto/qrx1.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *in, size_t size)
{
    if (size < 5)
        return 0;
    size_t outroom = (in[0] >> 2) % 20;
    size_t keylen = in[2] % 40, mdkeylen = in[3] % 48, saltlen = in[4] % 10;
    size_t recsize = sizeof(fwcrypto_key) + ((keylen + 3) & ~size_t{3}) + mdkeylen;
    std::vector<uint8_t> rec(recsize);
    auto *key = reinterpret_cast<fwcrypto_key *>(rec.data());
    key->method = in[0] % 4;
    key->mdmethod = in[1] % 4;
    key->keylen = static_cast<uint16_t>(keylen);
    key->mdkeylen = static_cast<uint32_t>(mdkeylen);
    in += 5;
    size -= 5;
    size_t fill = std::min(size, recsize - sizeof(fwcrypto_key));
    memcpy(rec.data() + sizeof(fwcrypto_key), in, fill);
    std::vector<uint8_t> salt(in, in + std::min(size - fill, saltlen));
    in += fill + salt.size();
    size -= fill + salt.size();
    const std::vector<uint8_t> plain(in, in + size);
    int sl = static_cast<int>(salt.size());

    std::vector<uint8_t> data = plain;
    if (fwcrypto_do(key, data.data(), data.size(), salt.data(), sl) == 0) {
        if (fwcrypto_do(key, data.data(), data.size(), salt.data(), sl) != 0 || data != plain)
            abort();
    } else if (data != plain) {
        abort();  // a refused call changed the data
    }
    data = plain;
    fwcrypto_call(key, data.data(), data.size(), salt.data(), sl);

    std::vector<uint8_t> out(outroom);
    int r = fwcrypto_domd(key, plain.data(), plain.size(), salt.data(), salt.size(), out.data(), out.size());
    if (r > static_cast<int>(out.size()))
        abort();

    if (key->method < fwcrypto_nmethods && key->mdmethod < fwcrypto_nmdmethods) {
        fwcrypto_key *proc = fwcrypto_newkey(key->method, key->mdmethod, nullptr, 0);
        if (proc) {
            fwcrypto_process_key(key, proc);
            fwcrypto_freekey(proc);
        }
    }

    if (rec.size() >= sizeof(fwcrypto_key) + 16 && !plain.empty()) {
        const unsigned char *k16 = rec.data() + sizeof(fwcrypto_key);
        qrx1_stream whole, pieces;
        qrx1_stream_init(&whole, k16);
        qrx1_stream_init(&pieces, k16);
        std::vector<uint8_t> a = plain, b = plain;
        qrx1_stream_xor(&whole, a.data(), a.size());
        for (size_t at = 0, step = 1; at < b.size(); at += step, step = step * 3 % 17 + 1)
            qrx1_stream_xor(&pieces, b.data() + at, std::min(step, b.size() - at));
        if (a != b)
            abort();
    }
    return 0;
}
