/*
 * Implements the S/KEY key arithmetic and the account state files. Keys come from keycrunch and f,
 * both MD4 reduced to 8 bytes by fold; btoe and etob map the 64 key bits plus two checksum bits to
 * six dictionary words through extract and insert. Lookups and logins find one account's line in
 * the file's text and fall back to parsing every line into an Accounts map; every file access
 * first takes a FileLock on PATH.lock. Changes other than logins replace the whole file through
 * write_accounts, and the SkeyFile_ functions keep one global WorkingCopy between Open and
 * SaveAndClose or clean.
 */
#include "fwauth/skey.h"

#include "fwu/error.h"
#include "fwu/fwfile.h"
#include "fwu/md4.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>

namespace {

// XORs the first eight digest bytes with the last eight: out[i] = d[i] ^ d[i + 8].
void fold(const unsigned char d[16], char *out)
{
    for (int i = 0; i < SKEY_KEYLEN; ++i)
        out[i] = static_cast<char>(d[i] ^ d[i + 8]);
}

// Bits [start, start + n) of a big-endian bit string (n at most 11).
unsigned extract(const unsigned char *s, int start, int n)
{
    // Loads the three bytes holding the field, then shifts its last bit down to bit 0; e.g. start
    // 11, n 11 reads bytes 1 to 3 and shifts by 24 - (11 + 3) = 10. It always reads s[start / 8 +
    // 2], so buffers need bytes past the field.
    unsigned x = static_cast<unsigned>(s[start / 8]) << 16 | static_cast<unsigned>(s[start / 8 + 1]) << 8 |
                 s[start / 8 + 2];
    x >>= 24 - (n + start % 8);
    return x & ((1u << n) - 1);
}

// ORs x into the same three bytes extract reads, so the target bits must already be zero, as in
// the zeroed buffers of btoe and etob, and x must fit in n bits.
void insert(unsigned char *s, unsigned x, int start, int n)
{
    int shift = 24 - (n + start % 8);
    unsigned long y = static_cast<unsigned long>(x) << shift;
    s[start / 8] |= static_cast<unsigned char>(y >> 16);
    s[start / 8 + 1] |= static_cast<unsigned char>(y >> 8);
    s[start / 8 + 2] |= static_cast<unsigned char>(y);
}

// Sum of the 2-bit groups of the 64 key bits, modulo 4.
unsigned parity(const unsigned char *s)
{
    // Adds the 32 two-bit groups; only the low two bits are kept, stored as bits 64 and 65 after
    // the key.
    unsigned p = 0;
    for (int i = 0; i < 64; i += 2)
        p += extract(s, i, 2);
    return p & 3;
}

int word_index(const std::string &w)
{
    // Words of up to three letters come first, then the four-letter ones,
    // each part in order.
    int lo = w.size() < 4 ? 0 : 571, hi = w.size() < 4 ? 571 : SKEY_NWORDS;
    auto first = skey_words + lo, last = skey_words + hi;
    // Binary search in strcmp order within the chosen part; the index returned counts from the
    // start of the whole list, the value btoe extracts, or -1 when the word is absent.
    auto it = std::lower_bound(first, last, w, [](const char *a, const std::string &b) { return strcmp(a, b.c_str()) < 0; });
    return it != last && w == *it ? static_cast<int>(it - skey_words) : -1;
}

// Lines of a state file, by account name, in file order.
struct Account {
    int n;
    std::string seed;
    // Raw key bytes, not text; write_accounts turns them into capital hex.
    char key[SKEY_KEYLEN];
};
using Accounts = std::map<std::string, Account>;

// Refuses empty or over-long strings and any blank, control character or DEL, so a field can never
// split into more fields of a line; bytes above 0x7f pass.
bool good_name(const std::string &s, size_t max)
{
    if (s.empty() || s.size() > max)
        return false;
    for (unsigned char c : s)
        if (c <= ' ' || c == 0x7f)
            return false;
    return true;
}

std::string lower(const char *s)
{
    std::string r(s);
    for (char &c : r)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return r;
}

// One line of a state file: false when it is not an account.
bool parse_line(const std::string &line, std::string *name, Account *a)
{
    std::istringstream in(line);
    std::string seed, hex, extra;
    long n = -1;
    // A fifth field makes the line no account. n is read as a long so out-of-range values are
    // refused by the range check instead of overflowing an int.
    if (!(in >> *name >> n >> seed >> hex) || (in >> extra) || !good_name(*name, SKEY_MAXNAME) || n < 0 ||
        n > SKEY_MAXSEQ || !good_name(seed, SKEY_MAXSEED) || hex.size() != SKEY_HEXLEN || atob8(a->key, hex.c_str()) < 0)
        return false;
    a->n = static_cast<int>(n);
    a->seed = seed;
    return true;
}

// Reads a state file (a missing one is empty). 0 or -1.
int read_accounts(const std::string &file, Accounts &out)
{
    out.clear();
    FILE *fp = fopen(file.c_str(), "r");
    if (!fp) {
        // A missing file reads as empty, so lookups in a file never created report no account.
        if (errno == ENOENT)
            return 0;
        error(0, -1, "Cannot open S/Key file %s", file.c_str());
        return -1;
    }
    char line[1024];
    for (int no = 1; fgets(line, sizeof line, fp); ++no) {
        std::istringstream in(line);
        std::string name;
        if (!(in >> name))
            continue;   // blank line
        if (name[0] == '#')
            continue;
        Account a{};
        if (!parse_line(line, &name, &a)) {
            error(0, 0, "S/Key file %s: bad line %d ignored", file.c_str(), no);
            continue;
        }
        // A later line for the same name replaces an earlier one.
        out[name] = a;
    }
    fclose(fp);
    return 0;
}

// The whole text of a state file ("" when it does not exist). 0 or -1.
int read_text(int fd, std::string &text)
{
    text.clear();
    struct stat st;
    if (fstat(fd, &st) < 0)
        return -1;
    // Sized from fstat; a read that ends early or fails keeps only the bytes read so far and still
    // returns 0.
    text.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < text.size()) {
        ssize_t r = pread(fd, text.data() + got, text.size() - got, static_cast<off_t>(got));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        got += static_cast<size_t>(r);
    }
    text.resize(got);
    return 0;
}

// Where the account's line is in a state file's text: the last line that
// begins with the name and a blank ([*b, *e), without its newline; *no its
// number). False when there is none.
bool find_account(const std::string &text, const std::string &name, size_t *b, size_t *e, int *no)
{
    bool found = false;
    int line = 1;
    const char *base = text.data();
    size_t pos = 0, n = text.size();
    while (pos < n) {
        const char *nl = static_cast<const char *>(memchr(base + pos, '\n', n - pos));
        size_t end = nl ? static_cast<size_t>(nl - base) : n;
        // The name must be followed by a blank or tab, so account "ab" does not match a line for
        // "abc". Each match overwrites the result, so the last one wins, as in read_accounts.
        if (end - pos > name.size() && !memcmp(base + pos, name.data(), name.size()) &&
            (base[pos + name.size()] == ' ' || base[pos + name.size()] == '\t')) {
            *b = pos;
            *e = end;
            *no = line;
            found = true;
        }
        // Steps past the newline; a last line without one has end = n, which ends the loop.
        pos = end + 1;
        ++line;
    }
    return found;
}

// The account's line read on its own: 0 found, 1 no such line, 2 a line
// that does not read (the whole file decides then).
int fast_account(const std::string &text, const std::string &name, Account *a, size_t *b, size_t *e, int *no)
{
    if (!find_account(text, name, b, e, no))
        return 1;
    std::string got;
    // An unreadable last line for the name gives 2, not 1: read_accounts would then use an earlier
    // good line for it, so the caller must read the whole file.
    if (!parse_line(text.substr(*b, *e - *b), &got, a) || got != name)
        return 2;
    return 0;
}

// Replaces the file by the accounts, through a new file of mode 0600.
int write_accounts(const std::string &file, const Accounts &acc)
{
    std::string tmp = file + ".tmp";
    // Written to FILE.tmp and renamed over the file, so readers see either the old file or the new
    // one, whole.
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error(0, -1, "Cannot write S/Key file %s", file.c_str());
        return -1;
    }
    std::string text;
    for (const auto &[name, a] : acc) {
        char hex[SKEY_HEXLEN + 1];
        btoa8(hex, a.key);
        for (char &c : hex)
            c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        // Lines come out in map order, sorted by name, with the key in capital hex.
        text += name + " " + std::to_string(a.n) + " " + a.seed + " " + hex + "\n";
    }
    // The mode given to open applies only to a new file; fchmod also makes a leftover .tmp file
    // 0600.
    bool ok = fchmod(fd, 0600) == 0;
    for (size_t off = 0; ok && off < text.size();) {
        ssize_t w = write(fd, text.data() + off, text.size() - off);
        if (w < 0 && errno == EINTR)
            continue;
        ok = w > 0;
        off += ok ? static_cast<size_t>(w) : 0;
    }
    // The data reaches the disk before the rename makes it the state file.
    ok = ok && fsync(fd) == 0;
    // close runs even after an earlier failure, and its own failure counts too.
    ok = close(fd) == 0 && ok;
    ok = ok && rename(tmp.c_str(), file.c_str()) == 0;
    if (!ok) {
        error(0, -1, "Cannot write S/Key file %s", file.c_str());
        unlink(tmp.c_str());
        return -1;
    }
    return 0;
}

// The lock of a state file, held while it lives.
class FileLock {
public:
    FileLock(const std::string &file, bool ex)
    {
        // The lock lives on a separate PATH.lock file because write_accounts replaces the state
        // file by rename, and a lock on the state file would stay with the old one.
        std::string lk = file + ".lock";
        fd_ = open(lk.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0) {
            error(0, -1, "Cannot lock S/Key file %s", file.c_str());
            return;
        }
        int r;
        // Blocks until granted, retrying when a signal interrupts; shared for readers, exclusive
        // for writers.
        do
            r = flock(fd_, ex ? LOCK_EX : LOCK_SH);
        while (r < 0 && errno == EINTR);
        if (r < 0) {
            error(0, -1, "Cannot lock S/Key file %s", file.c_str());
            // After a failure ok() is false, and each caller checks it before touching the file.
            close(fd_);
            fd_ = -1;
        }
    }
    ~FileLock()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;
    bool ok() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

void to_skey(skey *mp, const std::string &file, const std::string &name, const Account &a)
{
    mp->file = file;
    mp->name = name;
    mp->n = a.n;
    mp->seed = a.seed;
    memcpy(mp->key, a.key, SKEY_KEYLEN);
}

// The rebuild's working copy.
struct WorkingCopy {
    bool open = false;
    std::string file;
    // Accounts set by SkeyFile_Update, saved as given.
    Accounts updated;
    // Names kept as they stand, taken from the file at save time.
    std::set<std::string> touched;
    // The file as loaded; the fallback for a touched account that has left the file since.
    Accounts loaded;
};
// A single global copy, so one process rebuilds one file at a time.
WorkingCopy work;

void work_reset()
{
    work = WorkingCopy{};
}

} // namespace

int keycrunch(char *result, const char *seed, const char *passwd)
{
    if (!result || !seed || !passwd) {
        errno = EINVAL;
        return -1;
    }
    // The seed in small letters, then the secret as given: seed "Ka9Q" and secret "pw" hash the
    // bytes "ka9qpw".
    std::string buf = lower(seed) + passwd;
    unsigned char d[16];
    md4_digest(buf.data(), buf.size(), d);
    fold(d, result);
    return 0;
}

void f(char *x)
{
    unsigned char d[16];
    // MD4 of the SKEY_KEYLEN bytes in x, folded back into the same buffer.
    md4_digest(x, SKEY_KEYLEN, d);
    fold(d, x);
}

int skey_passwd(char *result, const char *seed, const char *secret, int n)
{
    // A negative n and a null argument both end with errno EINVAL.
    if (n < 0 || keycrunch(result, seed, secret) < 0) {
        errno = EINVAL;
        return -1;
    }
    // n = 0 leaves keycrunch's result unchanged.
    for (int i = 0; i < n; ++i)
        f(result);
    return 0;
}

char *btoa8(char *out, const char *in)
{
    for (int i = 0; i < SKEY_KEYLEN; ++i)
        snprintf(out + 2 * i, 3, "%02x", static_cast<unsigned char>(in[i]));
    return out;
}

int atob8(char *out, const char *in)
{
    if (!in)
        return -1;
    int nd = 0;
    unsigned char b[SKEY_KEYLEN] = {};
    for (const char *p = in; *p; ++p) {
        if (*p == ' ' || *p == '\t')
            continue;
        // A seventeenth digit or any other character fails at once.
        if (!isxdigit(static_cast<unsigned char>(*p)) || nd >= SKEY_HEXLEN)
            return -1;
        int v = isdigit(static_cast<unsigned char>(*p)) ? *p - '0' : tolower(static_cast<unsigned char>(*p)) - 'a' + 10;
        // Each digit shifts into byte nd / 2: "0" then "A" gives b[0] = 0x0A. Working in b leaves
        // out untouched on every failure.
        b[nd / 2] = static_cast<unsigned char>(b[nd / 2] << 4 | v);
        ++nd;
    }
    if (nd != SKEY_HEXLEN)
        return -1;
    memcpy(out, b, SKEY_KEYLEN);
    return 0;
}

char *btoe(char *out, const char *in)
{
    // Zeroed because insert ORs bits in.
    unsigned char cp[SKEY_KEYLEN + 3] = {};   // room for the extraction's look-ahead
    memcpy(cp, in, SKEY_KEYLEN);
    // The two checksum bits follow the 64 key bits, making 66 = 6 × 11 bits, one dictionary index
    // per word.
    insert(cp, parity(cp), 64, 2);
    out[0] = '\0';
    for (int i = 0; i < 6; ++i) {
        if (i)
            strcat(out, " ");
        // Word i is bits 11i to 11i + 10; the last, bits 55 to 65, ends with the checksum.
        strcat(out, skey_words[extract(cp, 11 * i, 11)]);
    }
    return out;
}

int etob(char *out, const char *in)
{
    if (!in)
        return 0;
    std::istringstream words(in);
    std::string w;
    unsigned char cp[SKEY_KEYLEN + 3] = {};
    int count = 0;
    while (words >> w) {
        // A seventh word, or any word longer than four letters, means not words: sixteen hex
        // digits form one long token, so they return 0 here.
        if (count == 6 || w.size() > 4)
            return 0;
        // Words are looked up in capitals, whatever case was typed.
        for (char &c : w)
            c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        int v = word_index(w);
        if (v < 0)
            return 0;
        insert(cp, static_cast<unsigned>(v), 11 * count, 11);
        ++count;
    }
    if (count != 6)
        return 0;
    // Six known words whose checksum disagrees give -1; out is written only on success.
    if (parity(cp) != extract(cp, 64, 2))
        return -1;
    memcpy(out, cp, SKEY_KEYLEN);
    return 1;
}

int skey_parse(char *out, const char *text)
{
    if (!text)
        return -1;
    // Anything not accepted as words, including words with a bad checksum, is then tried as hex,
    // which words never pass.
    if (etob(out, text) == 1)
        return 0;
    return atob8(out, text);
}

const char *skey_userfile(void)
{
    // Each call rewrites the same static buffer; null when fw_filename fails.
    static char path[FW_PATHMAX];
    if (!fw_filename(path, nullptr, "fwuserauth.keys", "database", nullptr, "FWAUTHDIR"))
        return nullptr;
    return path;
}

int skeylookup(skey *mp, const char *file, const char *name)
{
    if (!mp || !file || !name) {
        errno = EINVAL;
        return -1;
    }
    // Shared, so lookups run alongside one another but not during a login or rewrite.
    FileLock lock(file, false);
    if (!lock.ok())
        return -1;
    // The account's own line, without reading every other one; a file
    // whose line for it does not read is read whole.
    int fd = open(file, O_RDONLY | O_CLOEXEC);
    // A missing file falls through to read_accounts, which reads it as empty, so the result is 1.
    if (fd < 0 && errno != ENOENT) {
        error(0, -1, "Cannot open S/Key file %s", file);
        return -1;
    }
    if (fd >= 0) {
        std::string text;
        int rt = read_text(fd, text);
        close(fd);
        Account a{};
        size_t b, e;
        // A failed read is treated like an unreadable line, sending the lookup to the whole-file
        // read.
        int no, rc = rt < 0 ? 2 : fast_account(text, name, &a, &b, &e, &no);
        if (rc == 0) {
            to_skey(mp, file, name, a);
            return 0;
        }
        // No line begins with the name, so there is no account, without reading every line.
        if (rc == 1)
            return 1;
    }
    Accounts acc;
    if (read_accounts(file, acc) < 0)
        return -1;
    auto it = acc.find(name);
    if (it == acc.end())
        return 1;
    to_skey(mp, file, name, it->second);
    return 0;
}

namespace {

// The account's line after a login, written over the old one when it is
// no longer (padded with blanks to its length) and synced: a login changes
// a few bytes of the file, not the whole file. 0, 1 when the line cannot
// be written in place, -1 on failure.
int update_in_place(int fd, const std::string &text, size_t b, size_t e, const std::string &name, const Account &a)
{
    char hex[SKEY_HEXLEN + 1];
    btoa8(hex, a.key);
    for (char &c : hex)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    std::string line = name + " " + std::to_string(a.n) + " " + a.seed + " " + hex;
    // A longer line cannot go in place without moving the rest of the file; the caller then
    // rewrites the whole file.
    if (line.size() > e - b)
        return 1;
    // Blank padding keeps every later byte where it was, and parse_line skips trailing blanks.
    line.resize(e - b, ' ');
    (void)text;
    // A short write or a failed fdatasync gives -1, so success means the new key has reached the
    // disk.
    if (pwrite(fd, line.data(), line.size(), static_cast<off_t>(b)) != static_cast<ssize_t>(line.size()) ||
        fdatasync(fd) < 0)
        return -1;
    return 0;
}

} // namespace

int skeyverify(skey *mp, const char *response)
{
    if (!mp || !response) {
        errno = EINVAL;
        return -1;
    }
    char x[SKEY_KEYLEN], fx[SKEY_KEYLEN];
    // Text that is neither six words nor hex is refused as 1 without opening the file.
    if (skey_parse(x, response) < 0)
        return 1;
    // Exclusive across reading, checking and writing: of two logins with the same answer, the
    // second finds the key already moved on.
    FileLock lock(mp->file, true);
    if (!lock.ok())
        return -1;
    memcpy(fx, x, SKEY_KEYLEN);
    // fx = f(response) must equal the stored key: stored n 5 with f^5(start) and response
    // f^4(start) give fx = f^5(start), and the account becomes n 4 with key f^4(start).
    f(fx);
    int fd = open(mp->file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
        std::string text;
        Account a{};
        size_t b = 0, e = 0;
        int no = 0, rc = read_text(fd, text) < 0 ? 2 : fast_account(text, mp->name, &a, &b, &e, &no);
        if (rc == 1) {
            close(fd);
            // The account's line has left the file: a failure, not a refusal.
            return -1;
        }
        if (rc == 0) {
            // The account as it is now decides: an answer to a challenge
            // that was already used elsewhere no longer matches.
            if (a.n < 1 || memcmp(fx, a.key, SKEY_KEYLEN) != 0) {
                close(fd);
                return 1;
            }
            a.n -= 1;
            memcpy(a.key, x, SKEY_KEYLEN);
            int w = update_in_place(fd, text, b, e, mp->name, a);
            close(fd);
            if (w < 0) {
                error(0, -1, "Cannot write S/Key file %s", mp->file.c_str());
                return -1;
            }
            // When w is 1, the whole-file path below reads and checks the account again.
            if (w == 0) {
                to_skey(mp, mp->file, mp->name, a);
                return 0;
            }
        } else {
            close(fd);
        }
    }
    // Reached when the file cannot be opened, its line does not read, or the new line does not fit
    // in place.
    Accounts acc;
    if (read_accounts(mp->file, acc) < 0)
        return -1;
    auto it = acc.find(mp->name);
    // An account gone from the file is a failure, as on the fast path.
    if (it == acc.end())
        return -1;
    Account &a = it->second;
    if (a.n < 1 || memcmp(fx, a.key, SKEY_KEYLEN) != 0)
        return 1;
    a.n -= 1;
    memcpy(a.key, x, SKEY_KEYLEN);
    if (write_accounts(mp->file, acc) < 0)
        return -1;
    to_skey(mp, mp->file, mp->name, a);
    return 0;
}

int skeynewchain(const char *file, const char *name, int n, const char *seed, const char *key)
{
    char k[SKEY_KEYLEN];
    if (!file || !name || !good_name(name, SKEY_MAXNAME) || n < 0 || n > SKEY_MAXSEQ || !key ||
        skey_parse(k, key) < 0 || (seed && !good_name(seed, SKEY_MAXSEED))) {
        errno = EINVAL;
        return -1;
    }
    FileLock lock(file, true);
    if (!lock.ok())
        return -1;
    Accounts acc;
    if (read_accounts(file, acc) < 0)
        return -1;
    auto it = acc.find(name);
    // A null seed keeps the account's seed, which needs the account to exist.
    if (!seed && it == acc.end()) {
        errno = EINVAL;
        return -1;
    }
    Account a{};
    a.n = n;
    // Stored in small letters, as keycrunch hashes it.
    a.seed = seed ? lower(seed) : it->second.seed;
    memcpy(a.key, k, SKEY_KEYLEN);
    acc[name] = a;
    return write_accounts(file, acc);
}

int skeymakechain(const char *file, const char *name, const char *secret, const char *seed, int n)
{
    char k[SKEY_KEYLEN], hex[SKEY_HEXLEN + 1];
    // The seed is required here; the key goes on as hex so skeynewchain checks and stores it like
    // a typed key.
    if (!seed || skey_passwd(k, seed, secret, n) < 0)
        return -1;
    return skeynewchain(file, name, n, seed, btoa8(hex, k));
}

int skeydelete(const char *file, const char *name)
{
    if (!file || !name) {
        errno = EINVAL;
        return -1;
    }
    FileLock lock(file, true);
    if (!lock.ok())
        return -1;
    Accounts acc;
    if (read_accounts(file, acc) < 0)
        return -1;
    // No such account: nothing is rewritten, and the result is still 0.
    if (!acc.erase(name))
        return 0;
    return write_accounts(file, acc);
}

int SkeyFile_Open(const char *file)
{
    // Reset first, so a failed open leaves no copy and later calls fail.
    work_reset();
    if (!file) {
        errno = EINVAL;
        return -1;
    }
    // Locked only while loading; the file may change before saving, which SkeyFile_SaveAndClose
    // allows for.
    FileLock lock(file, false);
    if (!lock.ok() || read_accounts(file, work.loaded) < 0)
        return -1;
    work.file = file;
    work.open = true;
    return 0;
}

int SkeyFile_Update(const char *name, const char *key, const char *seed, int n)
{
    Account a{};
    if (!work.open || !name || !good_name(name, SKEY_MAXNAME) || !seed || !good_name(seed, SKEY_MAXSEED) || n < 0 ||
        n > SKEY_MAXSEQ || skey_parse(a.key, key) < 0) {
        errno = EINVAL;
        return -1;
    }
    a.n = n;
    a.seed = lower(seed);
    work.updated[name] = a;
    // The update wins even when the name was touched earlier.
    work.touched.erase(name);
    return 0;
}

int SkeyFile_Touch(const char *name)
{
    // Only accounts present at load can be touched.
    if (!work.open || !name || !work.loaded.count(name)) {
        errno = ENOENT;
        return -1;
    }
    // An updated name stays updated, not touched.
    if (!work.updated.count(name))
        work.touched.insert(name);
    return 0;
}

int SkeyFile_SaveAndClose(void)
{
    if (!work.open) {
        errno = EINVAL;
        return -1;
    }
    int rc = -1;
    {
        FileLock lock(work.file, true);
        Accounts now;
        if (lock.ok() && read_accounts(work.file, now) == 0) {
            // Accounts neither updated nor touched are left out of out, so they vanish from the
            // file.
            Accounts out = work.updated;
            for (const auto &name : work.touched) {
                auto it = now.find(name);
                // The file's current line keeps logins made since the load; an account removed
                // meanwhile comes back from the load.
                if (it != now.end())
                    out[name] = it->second;
                else
                    out[name] = work.loaded[name];
            }
            rc = write_accounts(work.file, out);
        }
    }
    // Reset whatever the result, so a failed save also drops the copy.
    work_reset();
    return rc;
}

void SkeyFile_clean(void)
{
    // Drops the copy without writing anything.
    work_reset();
}
