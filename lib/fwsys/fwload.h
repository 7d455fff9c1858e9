// Installing and removing a policy on this host: which host is local, the
// selection of code by scope, and the installation sequence.
#pragma once

#include "fwsys/fwread.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Set by the no-loopback option (-n of "fw stat" and "fw fetch"): every
// host counts as remote.
extern int fw_noloopback;

// Whether host is this host: a null or empty name, this host's own name,
// "localhost", an object-database host with an address of this host (an
// object-database host whose addresses are all elsewhere is not), or a name
// the resolver gives an address of this host.
int fw_is_local(const char *host);
// 127.0.0.1 or one of this host's addresses (at most 32, read again when
// older than 100 seconds).
int fw_addr_is_local(uint32_t addr);
// Forgets the addresses read (tests).
void fw_local_reset();
// This host's IPv4 addresses (network order), at most max; their number or
// -1 with errno.
int fw_ipaddrs(std::vector<uint32_t> *out, size_t max);
// The addresses (network order) the object database gives a host: its
// "ipaddr" and those of its interfaces, each once. Their number, or -1 when
// the database has no such host.
int fwhostaddrs(const char *host, std::vector<uint32_t> *out);

// ---- code selection ---------------------------------------------------------

// The code of the scopes that apply to interface ifname in direction dir
// ("in" or "out") on a host with the addresses hosts (dotted text): a scope
// without direction lists applies everywhere; another when for some slot i
// the interface is in its interface list i, one of the addresses in its
// host list i and the direction in its direction list i ("all" matches
// anything). The code of the chosen scopes in order into *code; the
// largest of their displacements (-1 when none) into *disp.
void fw_scope(const fw_loadst &ld, const char *ifname, const char *dir, const std::vector<std::string> &hosts,
              std::vector<uint32_t> *code, int *disp);

// ---- installation ---------------------------------------------------------------

// Installs a load structure on this host on the interface specifications
// (null or empty: "all.all"): included rules, saved connections, engine
// set-up, bindings, tables, code per interface and direction, log
// structure. A load without code removes the code (and installs nothing
// else). 0, or non-zero after a message. *touched (when given) tells
// whether the engine was changed before a failure.
int fw_download(const fw_loadst &ld, const char *host, const std::vector<std::string> &ifs, bool *touched = nullptr);

// One interface specification: the code selected for every interface and
// direction it names (fw_scope), each by fw_do_load_filter; the first
// failure ends it. 0 or the failing result.
int fw_load_filter(const char *host, const char *spec, const fw_loadst &ld);
// Why the engine refuses code of ld (its loader's reason), for the message
// of a refused load; empty when not known. Set by the commands that have
// the engine's loader; null elsewhere.
extern std::string (*fw_code_refusal)(const fw_loadst &ld, const std::vector<uint32_t> &code);
// Request 4 (length > 0) or 7 (length 0) for one interface and direction.
int fw_do_load_filter(const char *host, const char *ifname, int flag, const uint32_t *code, int len,
                      const char *dir, int disp, const fwid &id);
// Removes the code of every interface in both directions (when installing)
// and resets the engine's tables, host address and time offset. 0 or 1.
int fw_init(int removing);
int fw_bind_interfaces(const std::vector<fw_ifbind> &binds);
int fw_load_tables(const std::vector<fw_table> &tables);
// Writes the log structure of the load (identity, the lengths of the
// log-format and domain texts, the texts) to the device.
int fw_put_log_dom(const fw_loadst &ld);
// The entries of the table "connections" (at most 100000) are kept before
// a new policy goes in, and put into its table "old_connections" after.
int fw_save_connections(const char *table);
int fw_restore_connections(const char *table);
// Forgets the kept entries without restoring them.
void fw_drop_connections();

// Called with the name of each step of an installation that changes the
// engine; a non-zero result makes that step fail (tests).
extern int (*fw_download_step_hook)(const char *step);

// ---- installing a saved state ---------------------------------------------------

// Installs the local state of dir ("state", or "tmp" for one being
// installed) on this host: its database image, then its policy; then
// commits (or, after a failure, discards) the database image, the
// received rule files and, for "tmp", the state itself. After a failure
// that reached the engine, the current committed state goes back in (or,
// without one, the engine is left without code). 0 or -1.
int fw_rfetchx_local(const char *dir);
// The identity of the policy the engine runs (the first interface and
// direction that has code; all zero when none has). 0, or -1 when the
// engine cannot be asked.
int fw_engine_identity(fwid *id);
// One installation at a time on this host: an exclusive lock (the file
// "fwinstall.lock" in the installation's "log" directory) held until the
// process ends. A second installer waits, saying so, up to
// FW_INSTALL_WAIT seconds (60), then fails with a message and touches
// nothing. Once it holds the lock, what an installation cut short left
// is settled (fwstate_recover). 0 or -1.
int fw_install_lock();
// The settling alone, when no installation holds the lock (for reports).
void fw_install_settle();
// Commits ("%s.tmp" renamed over the file in "database") or discards the
// received copy of a database file. 1 when the rename fails; a missing copy
// leaves the file as it is (0).
int fw_file_verify(const char *name, int discard);
// Tells the local daemon to take up the committed files; nothing until
// there is a daemon.
int fw_r_refresh();
// Set by the remote-call module: fw_r_refresh then calls the daemon.
extern int (*fw_r_refresh_hook)();
// Records the two end points of fd, the management connection of a load,
// for update_load_connection.
void set_load_connection(int fd);
// Enters the management connection recorded by set_load_connection in the
// new policy's table "connections" (keys: peer address, peer port, own
// address, own port, protocol 6; values 0 and 1) and forgets it; without
// one only a trace.
void update_load_connection();

// ---- database images -------------------------------------------------------------

// Reads the user database and encodes the object database for the images
// of fw_do_loadx and dbload; -1 after "Database: ..." messages.
int fw_dbload_init();
// The database image of a host; -1 after a message.
int gen_scoped_db(const char *host, fw_dbimage *image);
// Installs an image on this host ("Empty database", "Failed to decode
// objects", "Unable to write objects.C.tmp", "Failed to decode database",
// "Database build failed"); 0 or -1. fw_dbdownload_verify commits it
// (discard 0) or drops it.
int fw_dbdownload(const char *host, const fw_dbimage &image);
int fw_dbdownload_verify(int discard);
// Installs, saves as the local state and commits an image; 0 or -1.
int fw_local_dbload(const fw_dbimage &image);
