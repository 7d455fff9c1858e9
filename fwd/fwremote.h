// Remote operations: the fw commands' calls of a remote host's daemon, one
// connection per call (connect, the command, its reply, the end marker).
// Each returns the reply's code when it is not negative, else -1 with the
// reason in fwd_errno (and errno for the daemon's system errors); none
// ever ends the process.
#pragma once

#include "fwd/alist.h"
#include "fwsys/fwread.h"
#include "fwsys/fwsys.h"

#include <string>
#include <vector>

// The daemon's port: FW_SERVICE_PORT, or the setting FWD_PORT.
int fw_service_port();

// Status records of host into buf (room for n); their number.
int fw_rstat(fw_status *buf, const char *host, int n);
// The named table of host, at most max entries.
int fw_rstat_tab(const char *host, const char *table, fw_tabstat *ts, int max);
// The names of host's loaded tables.
int fw_rget_tab_name(const char *host, std::vector<std::string> *names);
// host's log-domain record (integer words in host order).
int fw_rget_logdom(const char *host, std::string *buf);
// Installs a database image on host.
int fw_rdbdownload(const char *host, const fw_dbimage &image);
// Installs the policy saved locally for host on host.
int fw_rdownloadx(const char *host);
// Removes the policy of host from the interfaces.
int fw_runloadx(const char *host, const std::vector<std::string> &ifs);
// The policy state saved for this host on the management host.
int fw_rfetchx_host(const char *host, fw_fileset *out);
