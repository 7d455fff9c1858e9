// The lookup functions behind the symbol tables, and the sources they read.
#pragma once

#include <cstdint>
#include <string>

// Host-name resolution. The default resolver asks the system (getaddrinfo /
// getnameinfo: hosts file, then DNS). Tests install their own so that no
// query ever leaves the process. Names that are dotted numbers never reach
// a resolver.
struct fw_resolver {
    // First IPv4 address of name (network order): 0, or -1 when unknown.
    int (*byname)(const char *name, uint32_t *addr);
    // Host name of an address (network order): 0, or -1 when unknown.
    int (*byaddr)(uint32_t addr, std::string *name);
};
// Installs r (kept by pointer), or the system resolver when r is null.
void fw_set_resolver(const fw_resolver *r);
const fw_resolver *fw_get_resolver();

// Whether addresses are turned into names by reverse lookups (1, the
// default) or shown as dotted quads (0).
extern int fw_resolving;

// Whether host names may be looked up at all: false when FWC_NORESOLVE is
// set (to anything but "0"), which turns resolution off for the compiler
// and for every command that compiles, chooses targets or names states.
bool fw_lookups_allowed();

// Where the protocol, service and RPC entries come from: null (the default)
// asks the system's databases (getprotoent, getservent, getrpcent,
// getnetbyname); a directory makes every such lookup read the files
// "protocols", "services", "rpc" and "networks" there instead, in the
// system's file formats. Returns nothing; takes effect for later lookups
// (call sym_reset() to forget what was read before).
void fw_symdb_dir(const char *dir);

// Name-to-value and value-to-name functions of the tables: 0 on success.
int getproto(const char *name, uint32_t *value);
int addrproto(uint32_t value, std::string *name);
int getservice(const char *name, uint32_t *value);
int addrservice(uint32_t value, std::string *name);   // tcp first, then udp
int getrpc(const char *name, uint32_t *value);
int addrrpc(uint32_t value, std::string *name);
int gethost(const char *name, uint32_t *value);
int addrhost(uint32_t value, std::string *name);
int getnetwork(const char *name, uint32_t *value);
int addrnetwork(uint32_t value, std::string *name);

// Load-all functions: record every entry of the database in `table`.
void load_protocols(const char *table);
void load_services(const char *table);
void load_tcp_services(const char *table);
void load_udp_services(const char *table);
void load_rpcs(const char *table);
