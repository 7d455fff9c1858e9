// Remote operations, client side.
#include "fwd/fwremote.h"

#include "fwd/fwauth.h"
#include "fwd/fwcomm.h"
#include "fwsys/fwload.h"
#include "fwsys/fwstate.h"
#include "fwu/error.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace {

// A client identifies with the method table of peer authentication, and
// "fw" commands that refresh the local daemon reach it through the call.
int identify(int fd, const char *service, const char *method) { return fw_auth_identify(fd, service, method); }
// Declared ahead because the static Install object below takes its address before its definition
// appears.
int refresh_local();
struct Install {
    // Runs during static initialization, so the identify method and the refresh hook are in place
    // before main and before any remote call.
    Install()
    {
        al_identify = identify;
        fw_r_refresh_hook = refresh_local;
    }
} install;

// One call of the daemon of host: connect, call(fd) (al_call and al_getout,
// returning the reply's code), the end marker. name is the operation's name
// in the traces.
template <class F> int remote_call(const char *name, const char *host, F call)
{
    // With SIGPIPE ignored, a write to a connection the daemon has closed fails with EPIPE instead
    // of ending the process.
    signal(SIGPIPE, SIG_IGN);
    fflush(nullptr);  // nothing buffered twice by a process the call starts
    int fd = -1;
    // rc stays -1 unless the reply sets it, so a call that never reads a reply counts as failure
    // at the end.
    int32_t rc = -1;
    // Cleared so that the failure path below keeps only a reason set during this call; it fills
    // fwd_errno only when it is still 0.
    fwd_errno = 0;
    int r = fw_conversation([&]() -> int {
        fd = fw_callsocket_fwobj(host, fw_service_port(), 0);
        if (fd < 0) {
            herror("%s: cannot connect to %s.%d: %s", name, host, fw_service_port(), strerror(errno));
            return -1;
        }
        int c = call(fd, &rc);
        if (c < 0) {
            fd = -1;  // a refused call has closed the connection
            return -1;
        }
        herror("%s: rc = %d, errno = %d", name, rc, fwd_errno);
        // errno is saved around the end marker and the close, so the caller sees the errno that
        // came with the reply.
        int e = errno;
        // A zero operation is the end marker that closes the conversation with the daemon.
        al_call(fd, 0);
        fwcomm_close(fd);
        fd = -1;
        errno = e;
        return 0;
    });
    // On failure an open descriptor is closed here. If nothing set fwd_errno, it takes errno, or
    // FWD_EUNKNOWN when errno is 0.
    if (r < 0) {
        int e = errno;
        herror("%s: aborting on %s", name, host);
        if (fd >= 0)
            fwcomm_close(fd);
        if (fwd_errno == 0)
            fwd_errno = e ? e : FWD_EUNKNOWN;
        errno = e;
        return -1;
    }
    // A negative reply code becomes -1, the same as a local failure; any code of 0 or above is
    // passed through.
    return rc < 0 ? -1 : rc;
}

int refresh_local()
{
    herror("fw_r_refresh: refreshing localhost");
    return remote_call("fw_r_refresh", "localhost", [](int fd, int32_t *rc) {
        if (al_call(fd, AL_REFRESH) < 0)
            return -1;
        al_getout(fd, AL_REFRESH, rc);
        return 0;
    });
}

}  // namespace

int fw_service_port()
{
    // Only a value from 1 to 65535 is taken. "abc" (atoi gives 0) or "70000" falls back to
    // FW_SERVICE_PORT.
    const char *p = getenv("FWD_PORT");
    if (p && *p) {
        int n = atoi(p);
        if (n > 0 && n < 65536)
            return n;
    }
    return FW_SERVICE_PORT;
}

int fw_rstat(fw_status *buf, const char *host, int n)
{
    herror("fw_rstat: stating %s. nstats = %d", host, n);
    std::vector<std::string> targets{host};
    return remote_call("fw_rstat", host, [&](int fd, int32_t *rc) {
        if (al_call(fd, AL_STAT, &targets, n) < 0)
            return -1;
        std::vector<fw_status> recs;
        // al_max limits the records read to n; a negative n becomes 0, so nothing is copied into
        // buf.
        al_getout(fd, AL_STAT, rc, al_max(&recs, static_cast<size_t>(std::max(n, 0))));
        std::copy(recs.begin(), recs.end(), buf);
        // The count is capped at the records actually received. A reply code of 5 with 3 records
        // returns 3, so the caller never reads past what was copied.
        if (*rc > static_cast<int32_t>(recs.size()))
            *rc = static_cast<int32_t>(recs.size());
        return 0;
    });
}

int fw_rstat_tab(const char *host, const char *table, fw_tabstat *ts, int max)
{
    herror("fw_rstat_tab: getting %s from %s", table, host);
    return remote_call("fw_rstat_tab", host, [&](int fd, int32_t *rc) {
        if (al_call(fd, AL_TAB_STAT, max, table) < 0)
            return -1;
        al_tabstat t;
        al_getout(fd, AL_TAB_STAT, rc, &t);
        ts->rec = t.rec;
        ts->ents = std::move(t.entries);
        return 0;
    });
}

int fw_rget_tab_name(const char *host, std::vector<std::string> *names)
{
    herror("fw_rget_tab_name: getting table names from %s", host);
    std::vector<std::string> targets{host};
    return remote_call("fw_rget_tab_name", host, [&](int fd, int32_t *rc) {
        if (al_call(fd, AL_GET_TAB_NAME, &targets) < 0)
            return -1;
        al_getout(fd, AL_GET_TAB_NAME, rc, names);
        return 0;
    });
}

int fw_rget_logdom(const char *host, std::string *buf)
{
    herror("fw_rget_logdom: geting from %s", host);
    int rc = remote_call("fw_rget_logdom", host, [&](int fd, int32_t *rc) {
        if (al_call(fd, AL_GET_LOGDOM) < 0)
            return -1;
        al_getout(fd, AL_GET_LOGDOM, rc, buf);
        return 0;
    });
    // The record needs 14 four-byte words for word 13 (bytes 52 to 55) to exist. Words 8 and 10 to
    // 13 are turned from network to host order in place; the other words stay as received.
    if (rc >= 0 && buf->size() >= 56) {
        for (int i : {8, 10, 11, 12, 13}) {
            uint32_t v;
            memcpy(&v, &(*buf)[4 * i], 4);
            v = ntohl(v);
            memcpy(&(*buf)[4 * i], &v, 4);
        }
    }
    return rc;
}

int fw_rdbdownload(const char *host, const fw_dbimage &image)
{
    herror("fw_rdbdownload: loading database to %s", host);
    return remote_call("fw_rdbdownload", host, [&](int fd, int32_t *rc) {
        if (al_call(fd, AL_DB_DOWNLOAD, host, &image) < 0)
            return -1;
        al_getout(fd, AL_DB_DOWNLOAD, rc);
        return 0;
    });
}

int fw_rdownloadx(const char *host)
{
    herror("fw_rdownloadx: loading on %s", host);
    std::vector<uint32_t> addrs;
    al_fileset fs;
    // Fails before any connection when host resolves to no address or no saved state exists for
    // its addresses.
    if (fwhostaddrs(host, &addrs) <= 0 || fwstate_getfiles(addrs, &fs.files) < 0) {
        herror("fw_rdownloadx: failed to get files for %s", host);
        fwd_errno = FWD_ENOSTATE;
        return -1;
    }
    // Marks the file set as carried in the load request.
    fs.present = true;
    std::vector<std::string> targets{host};
    return remote_call("fw_rdownloadx", host, [&](int fd, int32_t *rc) {
        if (al_call(fd, AL_LOAD, &targets, &fs) < 0)
            return -1;
        al_getout(fd, AL_LOAD, rc);
        return 0;
    });
}

int fw_runloadx(const char *host, const std::vector<std::string> &ifs)
{
    herror("fw_runloadx: unloading from %s. ninters = %d", host, static_cast<int>(ifs.size()));
    std::vector<std::string> targets{host};
    return remote_call("fw_runloadx", host, [&](int fd, int32_t *rc) {
        if (al_call(fd, AL_UNLOAD, &targets, &ifs) < 0)
            return -1;
        al_getout(fd, AL_UNLOAD, rc);
        return 0;
    });
}

int fw_rfetchx_host(const char *host, fw_fileset *out)
{
    herror("fw_rfetchx_host: fetching from %s", host);
    std::vector<uint32_t> mine;
    // This host's own addresses go with the fetch request.
    fw_ipaddrs(&mine, 32);
    return remote_call("fw_rfetchx_host", host, [&](int fd, int32_t *rc) {
        if (al_call(fd, AL_FETCH, &mine) < 0)
            return -1;
        al_fileset fs;
        al_getout(fd, AL_FETCH, rc, &fs);
        *out = std::move(fs.files);
        return 0;
    });
}
