// fwcrypt METHOD MDMETHOD KEY SALT: enciphers standard input with a session
// key made from KEY (hex, at least as long as the longer of the two keys)
// and SALT (hex), prints the cipher text and the keyed digest of the plain
// text in hex, then deciphers the cipher text again and prints it.
#include "fwcrypto/fwcrypto.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

bool unhex(const char *s, std::vector<unsigned char> &out)
{
    std::string h(s);
    if (h.size() % 2)
        return false;
    for (size_t i = 0; i < h.size(); i += 2) {
        char *end;
        std::string byte = h.substr(i, 2);
        long v = strtol(byte.c_str(), &end, 16);
        if (*end)
            return false;
        out.push_back(static_cast<unsigned char>(v));
    }
    return true;
}

void put_hex(const char *label, const unsigned char *p, size_t n)
{
    printf("%s", label);
    for (size_t i = 0; i < n; i++)
        printf("%02x", p[i]);
    printf("\n");
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<unsigned char> key, salt;
    if (argc != 5 || !unhex(argv[3], key) || !unhex(argv[4], salt)) {
        fprintf(stderr, "usage: fwcrypt METHOD MDMETHOD KEYHEX SALTHEX < text\n");
        return 2;
    }
    int m = fwcrypto_getmethod(argv[1]), md = fwcrypto_getmdmethod(argv[2]);
    if (m < 0 || md < 0) {
        fprintf(stderr, "fwcrypt: unknown method %s or digest %s\n", argv[1], argv[2]);
        return 2;
    }
    fwcrypto_key *k = fwcrypto_newkey(m, md, key.data(), key.size());
    if (!k) {
        fprintf(stderr, "fwcrypt: key material too short for %s/%s\n", argv[1], argv[2]);
        return 2;
    }
    std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    std::vector<unsigned char> data(text.begin(), text.end());
    printf("method %s (key %d bytes), digest %s (key %d bytes)\n", fwcrypto_method_name(m),
           fwcrypto_method_keylen(m), *fwcrypto_mdmethod_name(md) ? fwcrypto_mdmethod_name(md) : "none",
           fwcrypto_mdmethod_keylen(md));
    unsigned char digest[FWCRYPTO_MDMAX];
    int dl = fwcrypto_domd(k, data.data(), data.size(), nullptr, 0, digest, sizeof digest);
    int r = fwcrypto_call(k, data.data(), data.size(), salt.data(), static_cast<int>(salt.size()));
    if (r < 0 || dl < 0) {
        fprintf(stderr, "fwcrypt: refused (%d, %d)\n", r, dl);
        fwcrypto_freekey(k);
        return 1;
    }
    put_hex("cipher text: ", data.data(), data.size());
    if (dl > 0)
        put_hex("digest:      ", digest, static_cast<size_t>(dl));
    fwcrypto_call(k, data.data(), data.size(), salt.data(), static_cast<int>(salt.size()));
    printf("deciphered:  %.*s\n", static_cast<int>(data.size()), reinterpret_cast<const char *>(data.data()));
    fwcrypto_freekey(k);
    return 0;
}
