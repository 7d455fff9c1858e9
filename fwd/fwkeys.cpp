// The key files: ndbm databases (through gdbm's compatibility layer) of
// secrets per peer, owner-only, opened and closed around every access
// under an exclusive lock of their data file.
#include "fwd/fwauth.h"

#include "fwu/error.h"
#include "fwu/fwfile.h"

extern "C" {
#include <ndbm.h>
}
#include <openssl/crypto.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>

namespace {

// Refuses a key file that is not a plain file of ours or that group or
// others may use. 0, or -1 after the message (errno EPERM).
int check_mode(const std::string &file, const struct stat &st)
{
    // Accepted only if the file is regular, has no group or other permission bits, and is owned by
    // the effective uid. For example, mode 0640 is refused and the message shows 640.
    if (!S_ISREG(st.st_mode) || (st.st_mode & 077) != 0 || st.st_uid != geteuid()) {
        error(0, 0, "Key file \"%s\" may be read or written by others (mode %03o): refused; "
                    "make it the owner's alone (chmod 600)",
              file.c_str(), static_cast<unsigned>(st.st_mode & 0777));
        errno = EPERM;
        return -1;
    }
    return 0;
}

// One access to a key file: locked, checked, opened; closed and unlocked
// when it goes.
struct KeyDb {
    // The .pag file's descriptor, held for the flock; -1 when opening or any check failed.
    int lockfd = -1;
    // Null when any step failed; ok() tests this.
    DBM *db = nullptr;

    // Readers share the lock and open read-only (no write-back on close).
    KeyDb(const std::string &path, bool create, bool write = true)
    {
        // The .pag file is opened first and doubles as the lock file; O_NOFOLLOW refuses a symlink
        // in its place.
        std::string pag = path + ".pag", dir = path + ".dir";
        lockfd = open(pag.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        // With create, the file is made only when missing, with mode 0600. O_EXCL makes the open
        // fail if the file appeared in between.
        if (lockfd < 0 && errno == ENOENT && create)
            lockfd = open(pag.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (lockfd < 0) {
            int e = errno;
            // A missing file is silent for callers that do not create, and reported otherwise;
            // errno survives the message.
            if (e != ENOENT || create)
                error(0, -1, "Cannot open \"%s\"", pag.c_str());
            errno = e;
            return;
        }
        struct stat st;
        // The mode is checked on the open descriptor, so the file checked is the file locked.
        if (fstat(lockfd, &st) < 0 || check_mode(pag, st) < 0) {
            fail();
            return;
        }
        // Writers and creators take LOCK_EX, readers LOCK_SH; flock waits until the lock is
        // granted.
        if (flock(lockfd, write || create ? LOCK_EX : LOCK_SH) < 0) {
            error(0, -1, "Cannot open \"%s\"", pag.c_str());
            fail();
            return;
        }
        struct stat dst;
        // The .dir file is checked only if it exists. lstat makes a symlink fail the regular-file
        // test, so it is refused.
        if (lstat(dir.c_str(), &dst) == 0 && check_mode(dir, dst) < 0) {
            fail();
            return;
        }
        // umask 077 during the call gives any file dbm_open creates no group or other bits; the
        // old mask is then restored.
        mode_t old = umask(077);
        db = dbm_open(const_cast<char *>(path.c_str()), write || create ? O_RDWR | (create ? O_CREAT : 0) : O_RDONLY, 0600);
        umask(old);
        if (!db) {
            int e = errno;
            error(0, -1, "Cannot open \"%s\"", path.c_str());
            fail();
            // errno becomes EIO when dbm_open failed without setting one.
            errno = e ? e : EIO;
        }
    }
    // Closes the lock and leaves db null while keeping errno for the caller.
    void fail()
    {
        int e = errno;
        if (lockfd >= 0)
            close(lockfd);
        lockfd = -1;
        errno = e;
    }
    ~KeyDb()
    {
        // dbm_close runs before the lock descriptor is closed, so any write-back happens while the
        // file is still locked.
        if (db)
            dbm_close(db);
        if (lockfd >= 0)
            close(lockfd);
    }
    bool ok() const { return db != nullptr; }

    // The value of key, or false.
    bool get(const std::string &key, std::string *out)
    {
        datum k{const_cast<char *>(key.data()), static_cast<int>(key.size())};
        datum v = dbm_fetch(db, k);
        if (!v.dptr)
            return false;
        // The value is copied out, because the datum points into the dbm's own storage.
        out->assign(v.dptr, v.dsize);
        return true;
    }
    int put(const std::string &key, const std::string &val)
    {
        datum k{const_cast<char *>(key.data()), static_cast<int>(key.size())};
        datum v{const_cast<char *>(val.data()), static_cast<int>(val.size())};
        // DBM_REPLACE overwrites an existing value under the key.
        return dbm_store(db, k, v, DBM_REPLACE) == 0 ? 0 : -1;
    }
    void del(const std::string &key)
    {
        datum k{const_cast<char *>(key.data()), static_cast<int>(key.size())};
        dbm_delete(db, k);
    }
};

// Holds fwkey_get's result: up to 256 bytes plus a NUL, overwritten by the next call and cleared
// by fwkey_wipe.
char keybuf[257];

void wipe(std::string &s)
{
    // The bytes are overwritten before clear, so the secret does not linger in the string's
    // buffer.
    if (!s.empty())
        OPENSSL_cleanse(&s[0], s.size());
    s.clear();
}

// The chain record and the pending secret live in the same file under these prefixes, beside the
// entry named by the peer alone, which holds the current secret.
const std::string chain_key(const char *peer) { return std::string("skey-chain ") + peer; }
const std::string next_key(const char *peer) { return std::string("skey-next ") + peer; }

}  // namespace

std::string fwkey_path(const char *name)
{
    char buf[FW_PATHMAX];
    // When fw_filename gives no path, name itself is used.
    if (!fw_filename(buf, nullptr, name, "conf", name, "FW_CONF"))
        return name;
    return buf;
}

// The revealed secret stored under key in file, or false.
bool fwkey_fetch(const char *file, const std::string &key, std::string *secret)
{
    // Opened read-only under a shared lock. A stored value that is empty or over 256 bytes counts
    // as absent.
    KeyDb db(fwkey_path(file), false, false);
    if (!db.ok())
        return false;
    std::string v;
    if (!db.get(key, &v) || v.empty() || v.size() > 256)
        return false;
    secret->resize(v.size());
    fwshowstr(reinterpret_cast<unsigned char *>(&(*secret)[0]), reinterpret_cast<const unsigned char *>(v.data()),
              v.size());
    wipe(v);
    return true;
}

int fwkey_store(const char *file, const std::string &key, const char *secret, int create)
{
    size_t n = secret ? strlen(secret) : 0;
    // A null, empty or over-256-byte secret is EINVAL before the file is touched.
    if (n == 0 || n > 256) {
        errno = EINVAL;
        return -1;
    }
    KeyDb db(fwkey_path(file), create != 0);
    if (!db.ok())
        return -1;
    std::string v(n, '\0');
    // The stored form is fwhidestr of the secret, the same length; the temporary is wiped after
    // the store.
    fwhidestr(reinterpret_cast<unsigned char *>(&v[0]), reinterpret_cast<const unsigned char *>(secret), n);
    int rc = db.put(key, v);
    wipe(v);
    return rc;
}

const char *fwkey_get(const char *peer)
{
    std::string s;
    if (!peer || !fwkey_fetch("serverkeys", peer, &s))
        return nullptr;
    // fwkey_fetch allows at most 256 bytes, so s fits keybuf with its NUL.
    memcpy(keybuf, s.data(), s.size());
    keybuf[s.size()] = '\0';
    wipe(s);
    return keybuf;
}

void fwkey_wipe()
{
    OPENSSL_cleanse(keybuf, sizeof keybuf);
}

int fwkey_put(const char *secret, const char *peer, int create)
{
    if (!peer || !*peer) {
        errno = EINVAL;
        return -1;
    }
    return fwkey_store("serverkeys", peer, secret, create);
}

int fwkey_getchain(const char *peer, fwkey_chain *c)
{
    KeyDb db(fwkey_path("serverkeys"), false, false);
    std::string v;
    if (!db.ok() || !db.get(chain_key(peer), &v))
        return -1;
    fwkey_chain x;
    // The record is four decimal ints. Anything else returns -1 and leaves *c unchanged.
    if (sscanf(v.c_str(), "%d %d %d %d", &x.last, &x.len, &x.pending, &x.plast) != 4)
        return -1;
    *c = x;
    return 0;
}

int fwkey_putchain(const char *peer, const fwkey_chain &c)
{
    // Creates the key file if it is missing.
    KeyDb db(fwkey_path("serverkeys"), true);
    if (!db.ok())
        return -1;
    char v[64];
    snprintf(v, sizeof v, "%d %d %d %d", c.last, c.len, c.pending, c.plast);
    return db.put(chain_key(peer), v);
}

// The renewed secret waiting for the server's confirmation.
bool fwkey_getnext(const char *peer, std::string *secret)
{
    return fwkey_fetch("serverkeys", next_key(peer), secret);
}

int fwkey_putnext(const char *peer, const char *secret)
{
    return fwkey_store("serverkeys", next_key(peer), secret, 1);
}

void fwkey_dropnext(const char *peer)
{
    // Opened for writing without create, so a missing file leaves nothing to drop.
    KeyDb db(fwkey_path("serverkeys"), false);
    if (db.ok())
        db.del(next_key(peer));
}

int fwkey_promote(const char *peer)
{
    KeyDb db(fwkey_path("serverkeys"), false);
    std::string next, v;
    if (!db.ok() || !db.get(next_key(peer), &next) || !db.get(chain_key(peer), &v))
        return -1;
    fwkey_chain c;
    // Only a chain with a pending renewal is promoted. For example, "5 5 1 99" becomes "99 99 0
    // 0".
    if (sscanf(v.c_str(), "%d %d %d %d", &c.last, &c.len, &c.pending, &c.plast) != 4 || !c.pending)
        return -1;
    char s[64];
    snprintf(s, sizeof s, "%d %d %d %d", c.plast, c.plast, 0, 0);
    // The pending secret's stored form is copied unchanged into the peer's own entry. The next
    // entry is deleted only after both writes succeed.
    int rc = db.put(peer, next) == 0 && db.put(chain_key(peer), s) == 0 ? 0 : -1;
    if (rc == 0)
        db.del(next_key(peer));
    wipe(next);
    return rc;
}

int fwkey_fetch_any(const char *file, std::initializer_list<std::string> keys, std::string *secret, const std::string &extra,
                    std::string *extra_out)
{
    KeyDb db(fwkey_path(file), false, false);
    if (!db.ok())
        return -1;
    std::string v;
    int rc = -1;
    // The first key with a usable value wins. The extra key is read whatever the outcome and never
    // changes rc.
    for (const std::string &k : keys) {
        if (db.get(k, &v) && !v.empty() && v.size() <= 256) {
            secret->resize(v.size());
            fwshowstr(reinterpret_cast<unsigned char *>(&(*secret)[0]),
                      reinterpret_cast<const unsigned char *>(v.data()), v.size());
            rc = 0;
            break;
        }
    }
    wipe(v);
    if (extra_out && db.get(extra, &v) && v.size() <= 256) {
        extra_out->resize(v.size());
        fwshowstr(reinterpret_cast<unsigned char *>(&(*extra_out)[0]), reinterpret_cast<const unsigned char *>(v.data()),
                  v.size());
    }
    return rc;
}

int fwkey_skey_take(const char *peer, int deflen,
                    const std::function<int(const std::string &, const std::string &, fwkey_chain &, std::string &)> &decide)
{
    // The exclusive lock is held across the read, decide and the writes, so no other access to the
    // file comes between them.
    KeyDb db(fwkey_path("serverkeys"), false);
    if (!db.ok())
        return -1;
    std::string cur, next, v;
    if (!db.get(peer, &v) || v.empty() || v.size() > 256) {
        error(0, 0, "No S/KEY secret for %s (fw putkey sets one)", peer);
        return -1;
    }
    cur.resize(v.size());
    fwshowstr(reinterpret_cast<unsigned char *>(&cur[0]), reinterpret_cast<const unsigned char *>(v.data()), v.size());
    fwkey_chain c;
    // A missing or malformed chain record starts again, with last and len set to deflen.
    if (!db.get(chain_key(peer), &v) ||
        sscanf(v.c_str(), "%d %d %d %d", &c.last, &c.len, &c.pending, &c.plast) != 4) {
        c = fwkey_chain{};
        c.last = c.len = deflen;
    }
    // pending is kept only if a usable next secret is stored; otherwise it is cleared, so decide
    // never sees a pending chain without its secret.
    if (c.pending && db.get(next_key(peer), &v) && !v.empty() && v.size() <= 256) {
        next.resize(v.size());
        fwshowstr(reinterpret_cast<unsigned char *>(&next[0]), reinterpret_cast<const unsigned char *>(v.data()),
                  v.size());
    } else {
        c.pending = 0;
    }
    wipe(v);
    std::string fresh;
    // decide gets the revealed current and pending secrets, may change c, and may return a new
    // secret in fresh. Both revealed secrets are wiped right after.
    int rc = decide(cur, next, c, fresh);
    wipe(cur);
    wipe(next);
    if (rc < 0) {
        wipe(fresh);
        return -1;
    }
    // A fresh secret is stored in hidden form under the next key before the chain is written; if
    // that store fails, the chain is left as it was.
    if (!fresh.empty()) {
        std::string h(fresh.size(), '\0');
        fwhidestr(reinterpret_cast<unsigned char *>(&h[0]), reinterpret_cast<const unsigned char *>(fresh.data()),
                  fresh.size());
        wipe(fresh);
        rc = db.put(next_key(peer), h);
        wipe(h);
        if (rc < 0)
            return -1;
    }
    char s[64];
    snprintf(s, sizeof s, "%d %d %d %d", c.last, c.len, c.pending, c.plast);
    // The chain record, changed or not, is written back last.
    return db.put(chain_key(peer), s);
}
