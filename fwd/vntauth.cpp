// The vnta method: both ends prove that they hold the secret shared for
// this pair of hosts, and the connection is enciphered from then on with a
// key that is new for every connection.
//
// Messages (each one attributed set named "vnta", sent as an encoded set;
// binary values are leaves of small hexadecimal digits):
//
//   first, server -> client           second, client -> server
//     version  "1"                      version  "1"
//     nonce    Ns, 16 bytes             nonce    Nc, 16 bytes
//     from     server's address         name     client's name (optional)
//     to       client's address         proof    Pc, 32 bytes
//     name     server's name (optional)
//     proof    Ps, 32 bytes
//
//   Ps = HMAC-SHA256(secret, "vnta/1 server" 0 Ns from 0 to 0)
//   Pc = HMAC-SHA256(secret, "vnta/1 client" 0 Ns Nc from 0 to 0)
//   K  = the first 16 bytes of HMAC-SHA256(secret, "vnta/1 key" 0 Ns Nc)
//
// Nonces come from getrandom. The client checks Ps before it answers (a
// server without the secret learns nothing: the client then sends an empty
// set); the server checks Pc and, when it holds, sets the connection's
// cipher with K (direction 1) before the result of the exchange goes out,
// so the result already travels enciphered and a client takes it only when
// it deciphers to 1. The labels differ per role, so a message cannot be
// reflected to its sender; from and to bind the addresses each end saw. The
// secret is chosen by the socket's peer address (the vnta passwords:
// "vntakeys" in "conf", the peer's dotted address, else "any").
//
// The version word lets the layout change later: an end that meets a
// version it does not speak fails the exchange.
#include "fwd/fwauthint.h"

#include "fwd/fwcomm.h"
#include "fwset/fwset.h"
#include "fwu/error.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/params.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char *VNTA_VERSION = "1";
constexpr size_t NONCE = 16, MAC = 32;
const char *const MYNAME = ".myname";

std::string hex(const unsigned char *p, size_t n)
{
    static const char d[] = "0123456789abcdef";
    std::string s(2 * n, '0');
    for (size_t i = 0; i < n; i++) {
        s[2 * i] = d[p[i] >> 4];
        s[2 * i + 1] = d[p[i] & 15];
    }
    return s;
}

int unhex(const char *s, unsigned char *out, size_t n)
{
    if (!s || strlen(s) != 2 * n)
        return -1;
    for (size_t i = 0; i < 2 * n; i++) {
        int c = s[i], v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else
            return -1;
        out[i / 2] = static_cast<unsigned char>(i % 2 ? out[i / 2] | v : v << 4);
    }
    return 0;
}

int nonce(unsigned char *p)
{
    size_t got = 0;
    while (got < NONCE) {
        ssize_t r = getrandom(p + got, NONCE - got, 0);
        if (r < 0 && errno != EINTR)
            return -1;
        if (r > 0)
            got += r;
    }
    return 0;
}

// HMAC-SHA256 over the pieces (text pieces carry their NUL).
struct Piece {
    const void *p;
    size_t n;
};
// False when it could not be computed (no memory).
bool mac(const std::string &secret, std::initializer_list<Piece> pieces, unsigned char *out)
{
    // The HMAC implementation is looked up once; each proof takes a copy of
    // a context already set to SHA-256.
    static EVP_MAC_CTX *proto = [] {
        EVP_MAC *m = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        EVP_MAC_CTX *c = m ? EVP_MAC_CTX_new(m) : nullptr;
        char digest[] = "SHA256";
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
        if (c && !EVP_MAC_CTX_set_params(c, params)) {
            EVP_MAC_CTX_free(c);
            c = nullptr;
        }
        EVP_MAC_free(m);
        return c;
    }();
    EVP_MAC_CTX *c = proto ? EVP_MAC_CTX_dup(proto) : nullptr;
    size_t len = 0;
    bool ok = c && EVP_MAC_init(c, reinterpret_cast<const unsigned char *>(secret.data()), secret.size(), nullptr);
    for (const Piece &x : pieces)
        ok = ok && EVP_MAC_update(c, static_cast<const unsigned char *>(x.p), x.n);
    ok = ok && EVP_MAC_final(c, out, &len, MAC) && len == MAC;
    EVP_MAC_CTX_free(c);
    if (!ok)
        OPENSSL_cleanse(out, MAC);
    return ok;
}
Piece text(const char *s) { return Piece{s, strlen(s) + 1}; }
Piece text(const std::string &s) { return Piece{s.c_str(), s.size() + 1}; }

const char *leaf(fwset *set, const char *attr)
{
    fwset *v = set ? set->get(FwAtom(attr)) : nullptr;
    return v ? v->getname().str() : nullptr;
}
void put(fwset *set, const char *attr, const std::string &value)
{
    set->append(FwAtom(attr), new fwset(FwAtom(value.c_str())));
}

// The secret for the peer (its own, else the one for any host) and this
// host's name, in one read.
bool peer_secret(uint32_t peer, std::string *secret, std::string *name)
{
    return fwkey_fetch_any("vntakeys", {fwauth_dotted(peer), "any"}, secret, MYNAME, name) == 0;
}

// The pieces of a vnta message that every check needs.
struct Msg {
    unsigned char nonce[NONCE];
    unsigned char proof[MAC];
    std::string from, to, name;
};

bool good_addr(const char *s)
{
    return s && strlen(s) <= 29 && strspn(s, "0123456789.") == strlen(s);
}

}  // namespace

int vnta_set_myname(const char *name)
{
    return fwkey_store("vntakeys", MYNAME, name, 1);
}

int vnta_set_password(const char *secret, const char *addr)
{
    return fwkey_store("vntakeys", addr ? addr : "any", secret, 1);
}

int vnt_verify(int fd, const char *service)
{
    (void)service;
    uint32_t peer = fwcomm_peer(fd), me = fwauth_myaddr(fd);
    if (!peer || !me) {
        herror("vnt_verify: peer address unknown");
        return -1;
    }
    std::string secret, name;
    if (!peer_secret(peer, &secret, &name)) {
        herror("vnt_verify: no vnta password for %s", fwauth_dotted(peer).c_str());
        return -1;
    }
    Msg m;
    m.from = fwauth_dotted(me);
    m.to = fwauth_dotted(peer);
    if (nonce(m.nonce) < 0 ||
        !mac(secret, {text("vnta/1 server"), Piece{m.nonce, NONCE}, text(m.from), text(m.to)}, m.proof)) {
        fwauth_wipe(secret);
        return -1;
    }
    int sent;
    {
        fwset_held first(new fwset(FwAtom("vnta")));
        put(first.get(), "version", VNTA_VERSION);
        put(first.get(), "nonce", hex(m.nonce, NONCE));
        put(first.get(), "from", m.from);
        put(first.get(), "to", m.to);
        if (!name.empty())
            put(first.get(), "name", name);
        put(first.get(), "proof", hex(m.proof, MAC));
        sent = writefwset(fd, first.get(), nullptr);
    }
    if (sent <= 0) {
        fwauth_wipe(secret);
        return -1;
    }
    fwset *got = nullptr;
    if (readfwset(fd, &got, nullptr) < 0) {
        fwauth_wipe(secret);
        return -1;
    }
    fwset_held answer(got);
    unsigned char nc[NONCE], pc[MAC], want[MAC];
    const char *v = leaf(got, "version");
    if (!got || !v || strcmp(v, VNTA_VERSION) != 0 || unhex(leaf(got, "nonce"), nc, NONCE) < 0 ||
        unhex(leaf(got, "proof"), pc, MAC) < 0) {
        herror("vnt_verify: no answer, or an answer in another form, from %s", m.to.c_str());
        fwauth_wipe(secret);
        return 0;
    }
    if (!mac(secret, {text("vnta/1 client"), Piece{m.nonce, NONCE}, Piece{nc, NONCE}, text(m.from), text(m.to)},
             want) ||
        CRYPTO_memcmp(want, pc, MAC) != 0) {
        herror("vnt_verify: wrong proof from %s", m.to.c_str());
        fwauth_wipe(secret);
        return 0;
    }
    unsigned char k[MAC];
    bool have = mac(secret, {text("vnta/1 key"), Piece{m.nonce, NONCE}, Piece{nc, NONCE}}, k);
    fwauth_wipe(secret);
    int rc = have ? fwcomm_setcrypto(fd, k, 1) : -1;
    OPENSSL_cleanse(k, sizeof k);
    return rc < 0 ? -1 : 1;
}

int vnt_identify(int fd, const char *service)
{
    (void)service;
    uint32_t peer = fwcomm_peer(fd);
    if (!peer) {
        herror("vnt_identify: peer address unknown");
        return -1;
    }
    fwset *got = nullptr;
    if (readfwset(fd, &got, nullptr) < 0)
        return -1;
    fwset_held first(got);
    if (!got) {
        writestring(fd, "");
        return -1;
    }
    std::string secret, name;
    Msg m;
    const char *v = leaf(got, "version");
    const char *from = leaf(got, "from"), *to = leaf(got, "to");
    bool ok = v && strcmp(v, VNTA_VERSION) == 0 && good_addr(from) && good_addr(to) &&
              unhex(leaf(got, "nonce"), m.nonce, NONCE) == 0 && unhex(leaf(got, "proof"), m.proof, MAC) == 0;
    if (ok) {
        m.from = from;
        m.to = to;
        if (m.from != fwauth_dotted(peer))
            herror("vnt_identify: server says it is %s, the socket says %s", m.from.c_str(),
                   fwauth_dotted(peer).c_str());
        ok = peer_secret(peer, &secret, &name);
        if (!ok)
            error(0, 0, "No vnta password for %s (fw putkey sets one)", fwauth_dotted(peer).c_str());
    }
    if (ok) {
        unsigned char want[MAC];
        ok = mac(secret, {text("vnta/1 server"), Piece{m.nonce, NONCE}, text(m.from), text(m.to)}, want) &&
             CRYPTO_memcmp(want, m.proof, MAC) == 0;
        if (!ok)
            herror("vnt_identify: wrong proof from %s", fwauth_dotted(peer).c_str());
    }
    unsigned char nc[NONCE];
    unsigned char pc[MAC], k[MAC];
    ok = ok && nonce(nc) == 0 &&
         mac(secret, {text("vnta/1 client"), Piece{m.nonce, NONCE}, Piece{nc, NONCE}, text(m.from), text(m.to)},
             pc) &&
         mac(secret, {text("vnta/1 key"), Piece{m.nonce, NONCE}, Piece{nc, NONCE}}, k);
    fwauth_wipe(secret);
    if (!ok) {
        OPENSSL_cleanse(k, sizeof k);
        writebuf(fd, "", 0);
        return -1;
    }
    int sent;
    {
        fwset_held answer(new fwset(FwAtom("vnta")));
        put(answer.get(), "version", VNTA_VERSION);
        put(answer.get(), "nonce", hex(nc, NONCE));
        if (!name.empty())
            put(answer.get(), "name", name);
        put(answer.get(), "proof", hex(pc, MAC));
        sent = writefwset(fd, answer.get(), nullptr);
    }
    int rc = sent > 0 ? fwcomm_setcrypto(fd, k, 0) : -1;
    OPENSSL_cleanse(k, sizeof k);
    return rc < 0 ? -1 : 1;
}
