// Installing a saved state on this host and committing or discarding what
// came with it.
#include "fwsys/fwload.h"
#include "fwsys/fwstate.h"
#include "fwsys/fwsys.h"

#include "fwu/error.h"
#include "fwu/fwfile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

int fw_file_verify(const char *name, int discard)
{
    char file[FW_PATHMAX];
    if (!fw_filename(file, "database", name, nullptr, nullptr, nullptr))
        return 1;
    std::string tmp = std::string(file) + ".tmp";
    if (discard) {
        unlink(tmp.c_str());
        return 0;
    }
    if (access(tmp.c_str(), F_OK) < 0)
        return 0;
    if (rename(tmp.c_str(), file) < 0) {
        error(0, -1, "Failed to rename %s to %s", tmp.c_str(), file);
        return 1;
    }
    return 0;
}

int (*fw_r_refresh_hook)() = nullptr;

int fw_r_refresh()
{
    if (fw_r_refresh_hook)
        return fw_r_refresh_hook();
    herror("fw_r_refresh: refreshing localhost");
    return 0;
}

namespace {
// The management connection of the load in progress (network order).
struct LoadConn {
    bool set = false;
    uint32_t peer = 0, own = 0;
    uint16_t pport = 0, oport = 0;
} load_conn;
}  // namespace

void set_load_connection(int fd)
{
    sockaddr_in p{}, o{};
    socklen_t pl = sizeof p, ol = sizeof o;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&p), &pl) < 0) {
        herror("set_load_connection: getpeername failed: %s", strerror(errno));
        return;
    }
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&o), &ol) < 0) {
        herror("set_load_connection: getsockname failed: %s", strerror(errno));
        return;
    }
    load_conn = {true, p.sin_addr.s_addr, o.sin_addr.s_addr, p.sin_port, o.sin_port};
}

void update_load_connection()
{
    if (!load_conn.set) {
        herror("update_load_connection: no connection");
        return;
    }
    uint32_t w[7] = {ntohl(load_conn.peer), ntohs(load_conn.pport), ntohl(load_conn.own), ntohs(load_conn.oport), 6,
                     0, 1};
    if (fw_dtab_set("connections", w, 7, 5) < 0)
        herror("update_load_connection: cannot enter the connection");
    load_conn = {};
}

int fw_engine_identity(fwid *id)
{
    std::vector<fw_status> recs(64);
    int n = fw_stat(recs.data(), "localhost", 64);
    if (n < 0)
        return -1;
    *id = fwid{};
    for (int i = 0; i < n; i++)
        if (recs[i].id.name[0] || recs[i].id.time) {
            *id = recs[i].id;
            break;
        }
    return 0;
}

// After the new policy went in but the saved state could not be made
// current: the committed state goes back in under the identity it had, or
// with none the engine is left without code.
static void restore_engine(const fwid &was)
{
    fw_loadp prev;
    std::vector<std::string> ifs;
    bool have = access((fw_state_dir("state") + "/local.ifs").c_str(), R_OK) == 0;
    if (!have || fwstate_getfilter("state", &prev, nullptr, &ifs) < 0) {
        fw_loadp none = fw_read(nullptr, nullptr);
        if (none && fw_download(*none, "localhost", {"all.all"}) == 0)
            error(0, 0, "Security Policy removed: no previous policy to go back to");
        return;
    }
    if (was.name[0] && strncmp(was.name, prev->id.name, sizeof was.name) == 0)
        prev->id = was;
    if (fw_download(*prev, "localhost", ifs) == 0)
        error(0, 0, "Previous Security Policy %s restored", prev->id.name);
    else
        error(0, 0, "Failed to restore the previous Security Policy %s", prev->id.name);
}

int fw_rfetchx_local(const char *dir)
{
    bool tmp = dir && strcmp(dir, "tmp") == 0;
    fw_loadp ld;
    fw_dbimage image;
    std::vector<std::string> ifs;
    std::string gen;  // the new state, written whole and not yet current
    auto discard = [tmp, &gen]() {
        fw_dbdownload_verify(1);
        fw_file_verify("authrules.C", 1);
        fw_file_verify("cryptrules.C", 1);
        if (tmp)
            fwstate_abandon(gen);
    };
    if (fwstate_getfilter(dir, &ld, &image, &ifs) < 0) {
        if (tmp)
            fwstate_move(0);
        return -1;
    }
    if (fw_dbdownload("localhost", image) < 0) {
        error(0, -1, "Failed to Load Database on Local Host");
        int e = errno;
        discard();
        errno = e;
        return -1;
    }
    // The order that keeps the engine and the saved state naming one
    // policy: the new state is written whole first (a full or read-only
    // "state" fails here, with the engine untouched), then the engine
    // switches in one step, then the state's link flips.
    if (tmp && fwstate_prepare(ld->id, &gen) < 0) {
        int e = errno;
        error(0, 0, "Failed to Load Security Policy: cannot save its state");
        discard();
        errno = e;
        return -1;
    }
    fwid was{};
    bool known = fw_engine_identity(&was) == 0;
    int rc = fw_download(*ld, "localhost", ifs);
    if (rc != 0) {
        // The engine drops an installation that does not reach its end.
        int e = errno;
        if (rc == -7 || e == -7)
            error(0, 0, "Failed to Load Security Policy: %s", "No Authentication Installed");
        else
            error(0, e > 0 ? -1 : 0, "Failed to Load Security Policy");
        update_load_connection();
        discard();
        errno = e;
        return -1;
    }
    if (tmp && ((fw_download_step_hook && fw_download_step_hook("flip")) || fwstate_flip(gen) < 0)) {
        int e = errno ? errno : EIO;
        error(0, 0, "Failed to Load Security Policy: its state could not be made current");
        update_load_connection();
        discard();
        if (known)
            restore_engine(was);
        errno = e;
        return -1;
    }
    update_load_connection();
    int failed = 0;
    if (fw_dbdownload_verify(0) < 0)
        failed++;
    failed += fw_file_verify("authrules.C", 0);
    failed += fw_file_verify("cryptrules.C", 0);
    if (failed) {
        error(0, 0, "Failed to commit the Security Policy files");
        return -1;
    }
    return 0;
}
