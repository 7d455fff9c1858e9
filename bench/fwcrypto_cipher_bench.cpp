// Channel cipher throughput: QRX1 (one buffer per call, keys loaded each
// time, as fwcrypto_do does; and a running stream), the keyed MD5 digest,
// and the same library's plain MD5 on the same buffers in the same run.
#include "bench/bench_util.h"
#include "fwcrypto/fwcrypto.h"
#include "fwcrypto/qrx1.h"

#include <openssl/evp.h>

#include <cstdio>
#include <functional>
#include <vector>

namespace {

// MB/s of fn over a buffer of n bytes, run for about 0.3 s.
double rate(size_t n, const std::function<void()> &fn)
{
    long calls = 0;
    double t0 = bench_now(), t;
    do {
        for (int i = 0; i < 64; i++)
            fn();
        calls += 64;
        t = bench_now() - t0;
    } while (t < 0.3);
    return static_cast<double>(n) * static_cast<double>(calls) / t / 1e6;
}

} // namespace

int main()
{
    unsigned char material[32];
    for (int i = 0; i < 32; i++)
        material[i] = static_cast<unsigned char>(i * 37 + 1);
    const unsigned char salt[6] = {1, 2, 3, 4, 5, 6};
    fwcrypto_key *key = fwcrypto_newkey(FWCRYPTO_QRX1, FWCRYPTO_MD5, material, sizeof material);
    qrx1_stream stream;
    qrx1_stream_init(&stream, material);
    const EVP_MD *md5 = EVP_md5();
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int outlen = 0;
    volatile unsigned char sink = 0;

    printf("%10s %12s %12s %12s %12s %10s\n", "bytes", "qrx1_MB/s", "stream_MB/s", "keyedmd5", "md5_MB/s",
           "keyed/md5");
    for (size_t n : {64, 1024, 16384, 262144}) {
        std::vector<unsigned char> buf(n, 0x5a);
        double q = rate(n, [&] { fwcrypto_do(key, buf.data(), n, salt, 6); });
        double s = rate(n, [&] { qrx1_stream_xor(&stream, buf.data(), n); });
        double k = rate(n, [&] { fwcrypto_domd(key, buf.data(), n, nullptr, 0, out, sizeof out); });
        double m = rate(n, [&] { EVP_Digest(buf.data(), n, out, &outlen, md5, nullptr); });
        sink = sink ^ buf[0] ^ out[0];
        printf("%10zu %12.1f %12.1f %12.1f %12.1f %10.2f\n", n, q, s, k, m, k / m);
    }
    fwcrypto_freekey(key);
    return 0;
}
