// The S/KEY method between hosts. The server keeps, per client, an account
// of the S/KEY state file "skeykeys" (named and seeded by the client's
// dotted address); the client keeps the shared secret in "serverkeys" and
// its position in the server's chain beside it.
//
// Server (skey_verify): challenge n - 1 (int), the client's one-time
// password (string), then an int: 0, or the length of a new chain followed
// by the last password of that chain (string), which replaces the account.
// The account is locked from the challenge to its update, so one password
// passes at most once however many processes verify the same client.
//
// Client (skey_identify): answers a challenge only when it is the next one
// of the chain it knows (one below the last answered) or the last answered
// again (which tells nothing new); anything else, a fake server asking for
// position 1 say, whose answer would give every later position, is
// refused. Below position 5 it renews the chain with a secret from
// getrandom, kept beside the current one until the server's result
// confirms it.
#include "fwd/fwauthint.h"

#include "fwauth/skey.h"
#include "fwd/fwcomm.h"
#include "fwu/error.h"
#include "fwu/fwfile.h"
#include "fwu/hostaddr.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

int fwchainlen = 100;

namespace {

constexpr int SKEY_RENEW_BELOW = 5;
constexpr size_t SKEY_MAXRESPONSE = 512;
const char ALPHABET[] = "abcdefghigklmnopqrstuvwxyz0123456789_";

uint32_t my_override = 0;

// What the last identify on a descriptor left for skey_done.
struct Pending {
    int fd = -1;
    std::string peer;
    bool used_next = false;   // answered with the renewed secret
    bool renewed = false;     // sent a new chain
    bool had_next = false;    // a renewed secret was waiting
};
Pending pend;

// The account lock: a byte-range lock (open file description lock, so it
// also holds between two descriptors of one process) on the byte of the
// client's address in "skeykeys.peers".
struct PeerLock {
    int fd = -1;
    PeerLock(const std::string &file, uint32_t addr)
    {
        std::string path = file + ".peers";
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            return;
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = static_cast<off_t>(ntohl(addr));
        fl.l_len = 1;
        int64_t until = fwcomm_now() + fwcomm_time_ms(FWT_WAIT);
        while (fcntl(fd, F_OFD_SETLK, &fl) < 0) {
            if ((errno != EAGAIN && errno != EACCES && errno != EINTR) || fwcomm_now() >= until) {
                close(fd);
                fd = -1;
                return;
            }
            struct timespec ts {0, 2 * 1000 * 1000};
            nanosleep(&ts, nullptr);
        }
    }
    ~PeerLock()
    {
        if (fd >= 0)
            close(fd);
    }
    bool ok() const { return fd >= 0; }
};

// A state file that others may read is refused. 0 (also when missing) or -1.
int check_store(const std::string &file)
{
    struct stat st;
    if (lstat(file.c_str(), &st) < 0)
        return errno == ENOENT ? 0 : -1;
    if (!S_ISREG(st.st_mode) || (st.st_mode & 077) != 0) {
        error(0, 0, "Key file \"%s\" may be read or written by others (mode %03o): refused; "
                    "make it the owner's alone (chmod 600)",
              file.c_str(), static_cast<unsigned>(st.st_mode & 0777));
        errno = EPERM;
        return -1;
    }
    return 0;
}

}  // namespace

void fwauth_wipe(std::string &s)
{
    if (!s.empty())
        OPENSSL_cleanse(&s[0], s.size());
    s.clear();
}

std::string fwauth_dotted(uint32_t addr)
{
    char buf[INET_ADDRSTRLEN];
    in_addr a;
    a.s_addr = addr;
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

void fwauth_set_myaddr(uint32_t addr)
{
    my_override = addr;
}

uint32_t fwauth_myaddr(int fd)
{
    sockaddr_in sin{};
    socklen_t len = sizeof sin;
    if (fd >= 0 && getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len) == 0 && sin.sin_family == AF_INET &&
        sin.sin_addr.s_addr != 0)
        return sin.sin_addr.s_addr;
    if (my_override)
        return my_override;
    return getmyipaddr();
}

std::string fwskey_file()
{
    return fwkey_path("skeykeys");
}

int skey_make_key(char *out)
{
    constexpr unsigned n = sizeof ALPHABET - 1;     // 37
    constexpr unsigned limit = 256 - 256 % n;       // draws at or above are thrown away
    int got = 0;
    while (got < 8) {
        unsigned char buf[32];
        ssize_t r = getrandom(buf, sizeof buf, 0);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        for (ssize_t i = 0; i < r && got < 8; i++)
            if (buf[i] < limit)
                out[got++] = ALPHABET[buf[i] % n];
        OPENSSL_cleanse(buf, sizeof buf);
    }
    out[8] = '\0';
    return 0;
}

int skey_make_passwd(char *out, const char *secret, const char *seed, int n)
{
    char key[SKEY_KEYLEN];
    if (n < 0 || skey_passwd(key, seed, secret, n) < 0)
        return -1;
    btoa8(out, key);
    OPENSSL_cleanse(key, sizeof key);
    return 0;
}

int skeymakey(const char *name, const char *secret, const char *seed, int n)
{
    std::string file = fwskey_file();
    if (check_store(file) < 0)
        return -1;
    return skeymakechain(file.c_str(), name, secret, seed, n);
}

int skey_verify(int fd, const char *service)
{
    (void)service;
    uint32_t peer = fwcomm_peer(fd);
    if (!peer) {
        herror("skey_verify: peer address unknown");
        return -1;
    }
    std::string name = fwauth_dotted(peer), file = fwskey_file();
    if (check_store(file) < 0)
        return -1;
    PeerLock lock(file, peer);
    if (!lock.ok()) {
        herror("skey_verify: cannot lock the account of %s", name.c_str());
        return -1;
    }
    skey mp;
    if (skeylookup(&mp, file.c_str(), name.c_str()) != 0) {
        herror("skey_verify: no account for %s", name.c_str());
        return -1;
    }
    if (writeint(fd, mp.n - 1) < 0)
        return -1;
    std::optional<std::string> resp;
    if (readstring(fd, &resp, SKEY_MAXRESPONSE) < 0 || !resp)
        return -1;
    if (skeyverify(&mp, resp->c_str()) != 0) {
        herror("skey_verify: wrong one-time password from %s", name.c_str());
        return -1;
    }
    int32_t n = 0;
    if (readint(fd, &n) < 0)
        return -1;
    if (n != 0) {
        std::optional<std::string> key;
        if (n < 1 || n > SKEY_MAXSEQ || readstring(fd, &key, SKEY_MAXRESPONSE) < 0 || !key) {
            herror("skey_verify: bad new chain from %s", name.c_str());
            return -1;
        }
        if (skeynewchain(file.c_str(), name.c_str(), n, nullptr, key->c_str()) < 0) {
            herror("skey_verify: cannot start the new chain of %s", name.c_str());
            return -1;
        }
    }
    return 1;
}

int skey_identify(int fd, const char *service)
{
    (void)service;
    pend = Pending{};
    uint32_t peer = fwcomm_peer(fd), me = fwauth_myaddr(fd);
    if (!peer || !me) {
        herror("skey_identify: address unknown");
        return -1;
    }
    std::string name = fwauth_dotted(peer), seed = fwauth_dotted(me);
    int32_t c = 0;
    if (readint(fd, &c) < 0)
        return -1;
    char otp[SKEY_HEXLEN + 1], renew[SKEY_HEXLEN + 1];
    int newlen = 0;
    bool use_next = false, has_next = false;
    // Choose the secret and record the answer (and a renewal) in one locked
    // access, before anything goes out.
    int rc = fwkey_skey_take(name.c_str(), fwchainlen,
                             [&](const std::string &cur, const std::string &next, fwkey_chain &st, std::string &fresh) {
        auto in_window = [c](int last, int len) { return c >= 0 && c < len && (c == last || c == last - 1); };
        has_next = st.pending != 0;
        use_next = has_next && in_window(st.plast, st.plast);
        if (!use_next && !in_window(st.last, st.len)) {
            error(0, 0, "S/KEY challenge %d from %s refused: the next one is %d", static_cast<int>(c), name.c_str(),
                  st.last - 1);
            return -1;
        }
        (use_next ? st.plast : st.last) = c;
        if (skey_make_passwd(otp, use_next ? next.c_str() : cur.c_str(), seed.c_str(), c) < 0)
            return -1;
        if (c >= SKEY_RENEW_BELOW || use_next)
            return 0;
        // Renewal: the new secret waits beside the current one.
        char k[9];
        newlen = fwchainlen < 2 * SKEY_RENEW_BELOW ? 2 * SKEY_RENEW_BELOW : fwchainlen;
        if (skey_make_key(k) < 0 || skey_make_passwd(renew, k, seed.c_str(), newlen) < 0) {
            OPENSSL_cleanse(k, sizeof k);
            return -1;
        }
        fresh = k;
        OPENSSL_cleanse(k, sizeof k);
        st.pending = 1;
        st.plast = newlen;
        return 0;
    });
    if (rc < 0 || writestring(fd, otp) < 0)
        return -1;
    pend.fd = fd;
    pend.peer = name;
    pend.used_next = use_next;
    pend.had_next = has_next;
    if (!newlen)
        return writeint(fd, 0) < 0 ? -1 : 1;
    if (writeint(fd, newlen) < 0 || writestring(fd, renew) < 0)
        return -1;
    pend.renewed = true;
    herror("skey_identify: new chain of %d for %s", newlen, name.c_str());
    return 1;
}

void skey_done(int fd, int ok)
{
    if (pend.fd != fd || pend.peer.empty())
        return;
    const char *peer = pend.peer.c_str();
    if (ok) {
        if (pend.used_next || pend.renewed) {
            fwkey_promote(peer);
        } else if (pend.had_next) {
            // The server goes on with the current chain: the renewal was lost.
            fwkey_chain st;
            if (fwkey_getchain(peer, &st) == 0) {
                st.pending = st.plast = 0;
                fwkey_putchain(peer, st);
            }
            fwkey_dropnext(peer);
        }
    }
    pend = Pending{};
}
