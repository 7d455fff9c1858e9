// Authentication of management peers. Before the daemon runs a management
// command or accepts a log client it makes the peer machine prove who it
// is, and the client proves itself back. The permissions file
// "control.map" (in "lib") says, per peer address and command, which method
// is used; the methods are rows of one table, each with a verify operation
// (run by the serving side) and an identify operation (run by the calling
// side).
//
// The exchange (after the versions and addresses, fwcomm.h):
//   1. server: the method for the peer and the command (fwusr_get) as a
//      string; none: the string "" and the server fails;
//   2. client: reads the name (at most 30 bytes); when its own "CLIENT"
//      line names a method other than "none" or "*" for the command and the
//      server announced another, it refuses;
//   3. both look the method up (case does not matter); unknown: failure;
//   4. server: verify, then the result as an int (nothing more when verify
//      failed); client: identify, then reads that int: success only when
//      positive.
//
// Who the peer is. Every decision (method, S/KEY account, vnta secret) is
// taken by the address of the socket (getpeername), never by the address
// the peer announces in the exchange; a client binds its socket to the
// address it announces, so an honest peer gives both the same.
//
// Modules: fwauth (method table and exchange), fwcmdauth (control.map and
// masters), fwkeys (the key files), fwreg (hiding stored secrets), fwskey
// (the S/KEY method), vntauth (the vnta method).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// ---- method table ---------------------------------------------------------

struct fw_auth_method;
using fw_auth_init_t = int (*)(int flag, fw_auth_method *m, fw_auth_method *table);
using fw_auth_op_t = int (*)(int fd, const char *service);
// Called on the calling side once the server's result is known (ok: 1 when
// the peer accepted us): a method finishes what waited for the answer (the
// S/KEY renewal is kept only when confirmed).
using fw_auth_done_t = void (*)(int fd, int ok);

struct fw_auth_method {
    const char *name;
    unsigned char data[256];   // the method's own data
    int initialised;
    fw_auth_init_t init;       // called by fw_auth_get the first time (none here)
    fw_auth_op_t verify;       // serving side: 1 accepted, 0 refused, -1 failed
    fw_auth_op_t identify;     // calling side: 1 or -1
    fw_auth_done_t done;       // calling side, after the result (may be null)
};

// The method named name (case does not matter, first match), or null.
fw_auth_method *fw_auth_get(const char *name, int flag);

// Serving side: 1 accepted, 0 refused, -1 failed.
int fw_auth_verify(int fd, const char *service);
// Calling side, with the method the server announced: 1 or -1.
int fw_auth_identify(int fd, const char *service, const char *method);

// The longest method name a client reads (with its NUL).
constexpr size_t FW_AUTH_MAXNAME = 30;

// ---- permissions: control.map and masters ----------------------------------
//
// control.map, one entry a line ("#" comments, leading blanks skipped, empty
// lines skipped):
//     sources ":" segment...
// sources: "CLIENT" (the line is for this host as a client) or a comma list
// of "*" (any host), "masters" (the hosts of the file "masters" in "conf",
// one a line) and names; a name is an object of the objects database (a
// host, gateway, network or group) or a numeric address; a name that would
// need the resolver is refused. A segment: commands "/" method, the
// commands a comma list of "*" and the command names.
//
// Every error is reported; a file with any error (a line without ":", a
// segment without "/" or without a method, an unknown command, a source that
// cannot be built) is refused as a whole: the process does not start with a
// half-read file (a mistyped "deny" line would otherwise fall through to a
// later "*" line).

struct fwusr_src {
    uint32_t addr;   // network order
    uint32_t mask;   // network order; 0 with addr 0: any host
};
struct fwusr_seg {
    std::string method;
    std::vector<std::string> cmds;   // "*" or command names, small letters
};
struct fwusr_entry {
    int line = 0;
    bool client = false;              // a "CLIENT" line
    std::vector<fwusr_src> srcs;
    std::vector<fwusr_seg> segs;
};

// The commands a segment may name (besides "*").
extern const char *const fwusr_commands[];

// Reads a control.map text; masters is the text of the masters file (null:
// there is none). Each error goes through error() (status 0). 0 when the
// whole text was good, -1 when anything was wrong (*out then holds what was
// read, for tests).
int fwusr_parse(const char *text, size_t len, const char *masters, std::vector<fwusr_entry> *out);
// Reads the masters text into sources: 0 or -1 after the messages.
int fwusr_parse_masters(const char *text, size_t len, std::vector<fwusr_src> *out);

// Builds the table from "control.map" in "lib" and "masters" in "conf"
// (the objects database is loaded when it was not). Errors end the process
// with status 1 (through error(): a process that installed an error
// function gets -1 instead). 0 on success.
int fwusr_init();
// The method for peer address addr (network order; 0 = this host as a
// client) and the service, or null. Builds the table on first use.
const char *fwusr_get(uint32_t addr, const char *service);
// Forgets the table (tests; the next fwusr_get reads the files again).
void fwusr_reset();
// Installs a table (tests and fuzzers).
void fwusr_set(std::vector<fwusr_entry> table);

// ---- hiding stored secrets ------------------------------------------------

// out[i] = in[i] XOR a key stream from this machine's host id; the same
// operation hides and reveals. out and in may be the same.
void fwhidestr(unsigned char *out, const unsigned char *in, size_t n);
void fwshowstr(unsigned char *out, const unsigned char *in, size_t n);

// ---- key files --------------------------------------------------------------
//
// Key files are ndbm databases (files NAME.pag and NAME.dir) readable and
// writable by their owner only: a new one is created 0600 with
// O_EXCL|O_NOFOLLOW, and one that is a link or that group or others may
// read or write is refused with a message. Each is closed after every
// access; secrets are wiped from memory after use and never traced.
//
// "serverkeys" in "conf": the S/KEY secret this host answers with, per
// server, keyed by the server's dotted address (no NUL), stored hidden
// (value length = the secret's length). Beside it, under keys that are not
// addresses, the client's position in each server's chain and a renewed
// secret waiting for the server's confirmation.

std::string fwkey_path(const char *name);   // conf/NAME
// The revealed secret for peer (static buffer, NUL-ended), or null.
const char *fwkey_get(const char *peer);
// Stores secret for peer (create: make the file when missing). 0 or -1.
int fwkey_put(const char *secret, const char *peer, int create);
// Wipes the buffer fwkey_get filled.
void fwkey_wipe();

// The S/KEY client's state for a server.
struct fwkey_chain {
    int last = 0;       // the last challenge answered (or the chain length of a new secret)
    int len = 0;        // the chain length
    int pending = 0;    // a renewed secret waits (its chain length in plast)
    int plast = 0;
};
int fwkey_getchain(const char *peer, fwkey_chain *c);   // 0, or -1 when none
int fwkey_putchain(const char *peer, const fwkey_chain &c);

// ---- S/KEY between hosts ----------------------------------------------------

extern int fwchainlen;   // the length of a renewed chain, 100
// The server's chain store ("skeykeys" in "conf"): one account per client,
// named by its dotted address, seeded with it.
std::string fwskey_file();
// A new 8-character secret over "abcdefghigklmnopqrstuvwxyz0123456789_",
// drawn from getrandom with rejection sampling; out holds 9 bytes. 0 or -1.
int skey_make_key(char *out);
// The one-time password at position n of the chain of (secret, seed), as
// sixteen hexadecimal digits (out holds 17 bytes). 0 or -1.
int skey_make_passwd(char *out, const char *secret, const char *seed, int n);
// Makes the chain for a client on this server: account name, the secret,
// the seed, the chain length. 0 or -1.
int skeymakey(const char *name, const char *secret, const char *seed, int n);
int skey_verify(int fd, const char *service);
int skey_identify(int fd, const char *service);
void skey_done(int fd, int ok);

// ---- vnta ---------------------------------------------------------------------
//
// The vnta passwords ("vntakeys" in "conf", a key file as above): the
// shared secret per peer address, "any" for every peer without its own,
// and this host's authentication name.
int vnta_set_myname(const char *name);
// Sets the secret for the peer (dotted address), or for every peer when
// addr is null. 0 or -1.
int vnta_set_password(const char *secret, const char *addr);
int vnt_verify(int fd, const char *service);
int vnt_identify(int fd, const char *service);

// The IPv4 address this end of fd shows its peer (network order): the
// socket's local address, else the address set by fwauth_set_myaddr, else
// this host's first address. 0 when none.
uint32_t fwauth_myaddr(int fd);
void fwauth_set_myaddr(uint32_t addr);
