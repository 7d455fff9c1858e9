// Internals shared by the authentication modules (fwauth.h is the
// interface).
#pragma once

#include "fwd/fwauth.h"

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

// Wipes a string holding a secret.
void fwauth_wipe(std::string &s);

// The dotted text of an address (network order).
std::string fwauth_dotted(uint32_t addr);
