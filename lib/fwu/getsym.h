// Symbolic names in both directions: protocols, services, RPC programs,
// hosts, networks and netmasks.
//
// Known pairs are kept as symbol records in two process-wide hash tables,
// one keyed by name and one by value. The symbol tables below are searched
// in this order: proto, services, rpc, hosts, networks, netmasks, tcp, udp.
// A table with a load-all function is read in full at its first use and
// marked loaded; the others are asked one name or value at a time and each
// answer is recorded. Host, network and netmask values are IPv4 addresses
// in network byte order; protocol, service and RPC values are plain numbers.
//
// A table list argument ("tabs") is a comma-separated list of table names;
// null matches every table. Setting FW_GETSYM_DEBUG in the environment
// before the first lookup (or before a sym_reset) traces every step on
// standard error.
#pragma once

#include <cstdint>

// Returns the name of the table the name was found in (null when not found)
// and stores its value through value (when not null).
const char *getsym(const char *name, const char *tabs, uint32_t *value);

// The reverse: returns the name for value, and the table's name through
// table when that is not null. Null when not found.
const char *getname(uint32_t value, const char *tabs, const char **table);

// Records the pair (name, value) in table; the same triple twice is kept
// once. Ends the process when memory runs out.
void sym_add(const char *table, const char *name, uint32_t value);

// Forgets every record and marks every table unloaded; FW_GETSYM_DEBUG is
// read again at the next lookup.
void sym_reset();

// Forgets every record of one table and marks it unloaded, so that its
// next use loads it again (the object database calls it for "services"
// when a new database is loaded).
void sym_forget(const char *table);

// Number of load-all runs since the last sym_reset (lets tests see that a
// table is read once).
int sym_loadcount();

// The object database adds its service objects to the "services" table
// through this hook, called (when set) by the table's load-all after the
// system's service entries. It should call sym_add("services", name, port).
// The object layer installs it when it loads a database
// (lib/fwobj/objfile.cpp).
extern void (*fw_sym_services_hook)();
