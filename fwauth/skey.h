// One-time passwords of the S/KEY scheme (RFC 1760) and the state files
// that hold each account's position in its chain.
//
// A chain starts from a secret and a seed: keycrunch(seed, secret) gives an
// 8-byte key, and each application of f (MD4, folded to 8 bytes) gives the
// next. The server keeps, per account, a sequence number n and the key
// f^n(start). To log in, the user answers the challenge n - 1 with
// f^(n-1)(start); the server accepts when f of the answer is the key it
// keeps, and then keeps the answer and n - 1. An answer is written as
// sixteen hexadecimal digits or as six words of the standard dictionary.
//
// Seeds are compared and hashed in small letters (so the published test
// vectors, whose seeds mix cases, hold).
#pragma once

#include <string>

constexpr int SKEY_NWORDS = 2048;
constexpr int SKEY_KEYLEN = 8;
constexpr int SKEY_HEXLEN = 16;
constexpr int SKEY_WORDSLEN = 30;    // six words of up to four letters, blanks, NUL
constexpr int SKEY_MAXSEED = 32;
constexpr int SKEY_MAXNAME = 256;
constexpr int SKEY_MAXSEQ = 1000000;

extern const char *const skey_words[SKEY_NWORDS];

// The start of a chain: MD4 of the seed (in small letters) followed by the
// secret, folded to 8 bytes. 0, or -1 with errno EINVAL for a null argument.
int keycrunch(char *result, const char *seed, const char *passwd);
// One step of a chain, in place: x = fold(MD4(x)).
void f(char *x);
// The key of position n of the chain of (seed, secret): keycrunch, then n
// steps. 0 or -1.
int skey_passwd(char *result, const char *seed, const char *secret, int n);

// Sixteen small hexadecimal digits (out holds 17 bytes); returns out.
char *btoa8(char *out, const char *in);
// Sixteen hexadecimal digits of either case, blanks between them ignored,
// to 8 bytes. 0, or -1 when the text is not that.
int atob8(char *out, const char *in);
// Six words (out holds SKEY_WORDSLEN bytes); returns out.
char *btoe(char *out, const char *in);
// Six dictionary words (any case, separated by blanks) to 8 bytes: 1 when
// done, 0 when the text is not six dictionary words, -1 when the words'
// checksum bits are wrong.
int etob(char *out, const char *in);
// A one-time password as the user types it: six words or sixteen
// hexadecimal digits. 0, or -1 when it is neither.
int skey_parse(char *out, const char *text);

// One account of a state file.
struct skey {
    std::string file;   // the state file it was read from
    std::string name;
    int n = 0;          // sequence number; the next challenge is n - 1
    std::string seed;
    char key[SKEY_KEYLEN] = {};
};

// State files hold one line per account: the name, the sequence number, the
// seed and the key as sixteen capital hexadecimal digits, separated by
// single blanks (a line a login shortened may end in blanks). They are
// readable and writable by their owner only. A login rewrites only its
// account's line, in place (the new line is never longer: the sequence
// number only goes down), and syncs it; every other change is written to a
// new file that then replaces the old one. Both happen under the lock of
// the file PATH.lock. A lookup reads only the account's own line.

// The state file of the user database: "fwuserauth.keys" in the database
// directory ("FWAUTHDIR" overrides the directory). A static buffer.
const char *skey_userfile(void);

// Reads the account name from file: 0 when found (filling *mp), 1 when the
// file has no such account (or does not exist), -1 on failure.
int skeylookup(skey *mp, const char *file, const char *name);
// Checks a response to the challenge mp->n - 1 against the account as it is
// in the file now. 0 when accepted: the account moves to n - 1 and keeps the
// response (*mp too). 1 when refused, -1 on failure.
int skeyverify(skey *mp, const char *response);
// Starts a new chain for the account (made when missing): sequence number
// n, the given seed (null keeps the account's seed), and key, the last
// password of the new chain (six words or sixteen hexadecimal digits).
// 0, or -1 with errno EINVAL for a bad value.
int skeynewchain(const char *file, const char *name, int n, const char *seed, const char *key);
// Makes a chain from a secret: the account gets sequence number n, the seed,
// and the key of position n of the chain of (seed, secret). 0 or -1.
int skeymakechain(const char *file, const char *name, const char *secret, const char *seed, int n);
// Removes the account: 0 (also when there was none) or -1.
int skeydelete(const char *file, const char *name);

// The working copy of a state file used while the user database is rebuilt:
// the rebuild names the accounts that stay, and saving writes only those.
//
// SkeyFile_Open loads the file (a missing one is empty): 0 or -1.
// SkeyFile_Update sets an account from a key in hexadecimal (or six words),
//   a seed and a sequence number: 0, or -1 with errno EINVAL.
// SkeyFile_Touch keeps an account as it stands: 0, or -1 when there is none.
// SkeyFile_SaveAndClose writes the updated accounts and the touched ones,
//   the latter as they are in the file when saving (so that logins since
//   the load are not undone), drops every other account, and forgets the
//   copy: 0 or -1.
// SkeyFile_clean forgets the copy without writing.
int SkeyFile_Open(const char *file);
int SkeyFile_Update(const char *name, const char *key, const char *seed, int n);
int SkeyFile_Touch(const char *name);
int SkeyFile_SaveAndClose(void);
void SkeyFile_clean(void);
