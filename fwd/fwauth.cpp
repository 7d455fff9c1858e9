// The authentication methods and the exchange that picks one (fwauth.h).
#include "fwd/fwauthint.h"

#include "fwd/fwcomm.h"
#include "fwu/error.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

namespace {

int none_op(int, const char *) { return 1; }
int deny_verify(int, const char *) { return -1; }
int deny_identify(int, const char *) { return -1; }

fw_auth_method methods[] = {
    {"none", {}, 0, nullptr, none_op, none_op, nullptr},
    {"skey", {}, 0, nullptr, skey_verify, skey_identify, skey_done},
    {"deny", {}, 0, nullptr, deny_verify, deny_identify, nullptr},
    {"vnta", {}, 0, nullptr, vnt_verify, vnt_identify, nullptr},
    {nullptr, {}, 0, nullptr, nullptr, nullptr, nullptr},
};

// The exchange is a row of small messages each waiting for the other
// side's: sent at once, not held back for more (on a TCP connection; other
// sockets refuse the option, which does not matter).
void send_at_once(int fd)
{
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Holds the exchange's small writes back until it reads (or ends), so each
// message leaves in one piece. Under a cork of the caller's, the caller's
// cork decides when they leave.
struct ExchangeCork {
    int fd;
    explicit ExchangeCork(int f) : fd(f) { fwcomm_cork(fd); }
    ~ExchangeCork()
    {
        if (fwcomm_get(fd)->corked == 1)
            fwcomm_flush(fd, 0);   // a failure shows at the next transfer
        fwcomm_uncork(fd);         // nothing left to send: cannot abort
    }
};

}  // namespace

fw_auth_method *fw_auth_get(const char *name, int flag)
{
    if (!name || !*name)
        return nullptr;
    for (fw_auth_method *m = methods; m->name; m++) {
        if (strcasecmp(m->name, name) != 0)
            continue;
        if (!m->initialised && m->init) {
            if (m->init(flag, m, methods) < 0)
                return nullptr;
            m->initialised = 1;
        }
        return m;
    }
    return nullptr;
}

int fw_auth_verify(int fd, const char *service)
{
    send_at_once(fd);
    ExchangeCork cork(fd);
    uint32_t peer = fwcomm_peer(fd);
    fwcomm_conn *c = fwcomm_get(fd);
    if (c->claimed && c->claimed != peer)
        herror("fw_auth_verify: peer %s claims to be %s", fwauth_dotted(peer).c_str(),
               fwauth_dotted(c->claimed).c_str());
    const char *method = peer ? fwusr_get(peer, service) : nullptr;
    if (!method) {
        writestring(fd, "");
        return -1;
    }
    if (writestring(fd, method) < 0)
        return -1;
    fw_auth_method *m = fw_auth_get(method, 0);
    if (!m) {
        herror("Peer FAILED for cmnd %s\n", service ? service : "");
        return -1;
    }
    int r = m->verify ? m->verify(fd, service) : 1;
    if (r < 0)
        return -1;
    if (writeint(fd, r) < 0)
        return -1;
    return r ? 1 : 0;
}

int fw_auth_identify(int fd, const char *service, const char *method)
{
    send_at_once(fd);
    ExchangeCork cork(fd);
    const char *mine = fwusr_get(0, service);
    if (mine && strcmp(mine, "none") != 0 && strcmp(mine, "*") != 0 &&
        (!method || strcasecmp(mine, method) != 0)) {
        error(0, 0, "Peer asked for %s authentication but I want %s authentication", method ? method : "", mine);
        return -1;
    }
    fw_auth_method *m = fw_auth_get(method, 0);
    if (!m) {
        herror("Peer FAILED for type %s\n", method ? method : "");
        return -1;
    }
    if (strcmp(m->name, "none") == 0 && service &&
        (strcasecmp(service, "load") == 0 || strcasecmp(service, "db_download") == 0))
        error(0, 0, "Warning: %s runs without authentication (the peer asked for \"none\")", service);
    int r = m->identify ? m->identify(fd, service) : 1;
    if (r < 0)
        return -1;
    int32_t result = 0;
    int ok = readint(fd, &result) == 0 && result > 0;
    // Under vnta the result is the first enciphered word: only the exact
    // value shows that the server derived the same key.
    if (ok && m->verify == vnt_verify && result != 1)
        ok = 0;
    if (m->done)
        m->done(fd, ok);
    return ok ? 1 : -1;
}
