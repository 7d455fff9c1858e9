// The collector: the engine's messages into the local log file.
//
// A message from the device is the record's data words (external form)
// followed by a 4-byte trailer with header bytes 12-15 (format, ifact,
// dir, fid); the collector makes the rest of the header: type 1, this
// host's address and the time the batch was read.
#include "fwlog/fwlogger.h"

#include "fwd/event.h"
#include "fwd/fwdom.h"
#include "fwlog/fwlog.h"
#include "fwlog/fwlogfile.h"
#include "fwsys/fwsys.h"
#include "fwu/error.h"
#include "fwu/hostaddr.h"
#include "fwu/stime.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <vector>

time_t log_id = 0;
unsigned log_gen = 1;
int log_connect_retry_time = 15;

namespace {

// Messages taken in one readable event; the rest wait for the loop's next
// pass, so that a busy engine cannot hold the daemon in the handler.
constexpr int BATCH = 4096;
// Room for the largest message the device delivers (a log structure and
// its trailer).
constexpr int MSGROOM = 65536 + 4;

struct Collector {
    bool local = false;
    bool watching = false;
    uint32_t myaddr = 0;
    std::vector<unsigned char> msg;  // sized when local logging starts
};
Collector C;

int put_iflist();

void hup_timer(void *)
{
    herror("log_reset: switching the log file");
    log_reset();
}

// Only schedules the switch: the work (stdio, allocation) must not run
// inside a signal handler.
void on_hup(int)
{
    int saved = errno;
    T_event_sched(0, hup_timer, nullptr);
    errno = saved;
}

// Whether the message of this format (data at d, len bytes) is kept.
bool keep(uint8_t format, const unsigned char *d, int len)
{
    if (len >= 4 && memcmp(d, "TRAP", 4) == 0) {
        herror("log: an SNMP trap request (not sent: no trap sender)");
        return false;
    }
    switch (format) {
    case LOG_F_RESET:
        return true;
    case LOG_F_DOMAIN:
        // The engine asks for the domains of an address (network order):
        // the lookup child answers it.
        if (len >= 4) {
            uint32_t a;
            memcpy(&a, d, 4);
            fw_checkdom(a);
        }
        return false;
    case LOG_F_LOGSYS: {
        uint32_t kind = len >= 4 ? log_get32(d) : 0xffffffff;
        return kind == LOGSYS_INSTALLED || kind == LOGSYS_UNINSTALLED;
    }
    case LOG_F_LOGINFO:
        // The authentication services and the domain tables would hear of
        // the new (or removed) policy here.
        herror("log: policy %s", len >= FWLOGDOM_MINVALID ? "installed" : "uninstalled");
        // The policy's domain table, after its formats.
        if (len >= FWLOGDOM_SIZE) {
            uint64_t fl = log_get32(d + 48), dl = log_get32(d + 52);
            if (FWLOGDOM_SIZE + fl + dl <= static_cast<uint64_t>(len))
                parse_domtables(reinterpret_cast<const char *>(d) + FWLOGDOM_SIZE + fl, static_cast<int>(dl));
        }
        return true;
    default:
        return true;
    }
}

}  // namespace

int log_collect(const void *msg, int len, uint32_t now)
{
    if (len < 4) {
        herror("log: message of %d bytes dropped", len);
        return 0;
    }
    const auto *m = static_cast<const unsigned char *>(msg);
    int dlen = len - 4;
    const unsigned char *t = m + dlen;
    fwlogrec h{};
    h.type = LOG_T_LOG;
    h.orig = C.myaddr;
    h.time = now;
    h.format = t[0];
    h.ifact = t[1];
    h.dir = t[2];
    h.fid = t[3];
    if (!keep(h.format, m, dlen))
        return 0;
    if (log_add(&h, m, dlen) < 0)
        return -1;
    // A policy comes with its own interface numbers: the records after
    // its log formats name their interfaces by the list as it is now.
    if (h.format == LOG_F_LOGINFO && C.local)
        put_iflist();
    return 1;
}

int log_drain(int, void *)
{
    uint32_t now = static_cast<uint32_t>(fw_now());
    for (int n = 0; n < BATCH; n++) {
        int r = fwread(C.msg.data(), static_cast<int>(C.msg.size()));
        if (r < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                break;
            // The device is gone with the engine behind it: nothing more
            // will come.
            error(1, 0, "The filter engine stopped (log getmsg failed: %s): exiting", strerror(errno));
        }
        log_collect(C.msg.data(), r, now);
    }
    log_flush();
    return 0;
}

namespace {

// The engine's interface list as a type-2 record: the names of the
// interface numbers in the records that follow it.
int put_iflist()
{
    std::vector<fwif> ifs;
    if (fw_kiflist(&ifs) < 0) {
        error(0, -1, "Failed to get interface list");
        return -1;
    }
    fwiflist l{};
    // The record holds 32 entries; a reader refuses a count beyond them.
    l.count = static_cast<uint32_t>(std::min<size_t>(ifs.size(), FWIF_MAX));
    for (uint32_t i = 0; i < l.count; i++)
        l.ifs[i] = ifs[i];
    unsigned char x[FWIFLIST_SIZE];
    fwif2x(&l, x, sizeof x);
    fwlogrec h{};
    h.type = LOG_T_IFLIST;
    h.orig = C.myaddr;
    h.time = static_cast<uint32_t>(fw_now());
    h.ifact = LOG_IFACT_SELF | LOG_IF_DAEMON;
    int rc = log_add(&h, x, FWIFLIST_SIZE);
    log_flush();
    return rc;
}

}  // namespace

int log_new()
{
    if (!C.local)
        return 0;
    if (fwioctl(FWNEWLOG, nullptr) < 0)
        error(0, -1, "Failed to start a new log in the engine");
    return put_iflist();
}

void log_reset()
{
    if (log_open(nullptr, "a") < 0)
        error(1, -1, "Failed to open logfile");
    log_id = fw_now();
    log_gen++;
    log_new();
}

int log_init(int local, int connect, int serve, int retry, char **servers)
{
    log_set_collector_addr(getmyipaddr());
    log_id = fw_now();
    struct sigaction sa {};
    sa.sa_handler = on_hup;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGHUP, &sa, nullptr);

    // The client and server sides of the transport are started by the
    // daemon once this is done (fwd/logsrv.h); both need the local file.
    (void)connect;
    (void)serve;
    if (local) {
        if (fwopen(O_NONBLOCK) < 0)
            error(1, 0, "FW open failed, no local logging");
        if (fwlock() < 0) {
            if (errno == EAGAIN || errno == EACCES)
                error(1, 0, "Another logger is running");
            error(1, -1, "Failed to lock fw");
        }
        C.local = true;
        C.msg.resize(MSGROOM);
        if (T_event_set_socket(fwfd, log_drain, nullptr) < 0)
            error(1, -1, "Failed to watch the filter device");
        C.watching = true;
    }
    if (log_open(nullptr, "a") < 0)
        error(1, -1, "Failed to open logfile");
    if (local) {
        if (fwioctl(FWRESETDOM, nullptr) < 0)
            error(0, -1, "Failed to reset the engine's domains");
        log_new();
    }
    log_flush();
    (void)retry;
    (void)servers;
    return 0;
}

void log_set_collector_addr(uint32_t addr)
{
    C.myaddr = addr;
    log_set_myaddr(addr);
}

int log_unlock()
{
    return C.local ? fwunlock() : 0;
}

int log_relock()
{
    if (!C.local)
        return 0;
    if (fwlock() < 0) {
        error(0, 0, "Another logger is running");
        return -1;
    }
    return 0;
}

void log_terminate()
{
    error(0, 0, "Exiting.");
    exit(0);
}
