// Internals shared by the authentication modules (fwauth.h is the
// interface).
#pragma once

#include "fwd/fwauth.h"

#include <functional>
#include <initializer_list>
#include <string>

// Key files: the revealed secret under key in file (a name in "conf").
bool fwkey_fetch(const char *file, const std::string &key, std::string *secret);
int fwkey_store(const char *file, const std::string &key, const char *secret, int create);
// The renewed S/KEY secret of a server: kept beside the current one until
// the server confirms (fwkey_promote makes it the current one, with its
// chain), dropped when the server goes on with the current chain.
bool fwkey_getnext(const char *peer, std::string *secret);
int fwkey_putnext(const char *peer, const char *secret);
void fwkey_dropnext(const char *peer);
int fwkey_promote(const char *peer);

// One read of a key file: the revealed secret of the first of keys that
// is there (0, or -1 when none is), and the one under extra when asked.
int fwkey_fetch_any(const char *file, std::initializer_list<std::string> keys, std::string *secret,
                    const std::string &extra = "", std::string *extra_out = nullptr);
// One locked access of the S/KEY client to "serverkeys": the current
// secret, the renewed one ("" when none) and the position in the server's
// chain (deflen for a secret without one) go to decide, which may change
// the position and give a renewed secret to keep; both are stored unless
// decide returns -1. 0 or -1.
int fwkey_skey_take(
    const char *peer, int deflen,
    const std::function<int(const std::string &, const std::string &, fwkey_chain &, std::string &)> &decide);

// Wipes a string holding a secret.
void fwauth_wipe(std::string &s);

// The dotted text of an address (network order).
std::string fwauth_dotted(uint32_t addr);
