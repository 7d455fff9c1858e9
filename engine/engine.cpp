// Engine state: the interfaces, the log queue and the debug buffer.
#include "engine/engine.h"

#include "fwu/error.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

// Ends with eng_if_refresh, so the interface list is rebuilt from the system with numbers handed
// out again from 0.
void eng_reset(Engine &E)
{
    // Everything but the loop's descriptors and connections.
    E.ifs.clear();
    E.all_code[0] = EngCode{};
    E.all_code[1] = EngCode{};
    eng_tab_reset(E);
    E.logdom.clear();
    E.logq.clear();
    E.logq_bytes = 0;
    E.log_dropped = 0;
    E.debug_mask = 0;
    E.dbuf.clear();
    E.dbuf_lost = false;
    E.installed = true;
    E.forwarding = false;
    E.fwd_policy = 0;
    E.hostaddr = 0;
    E.tzoff = 0;
    E.crypt[0] = E.crypt[1] = 0;
    E.escapes.clear();
    E.domains.clear();
    E.kbufs.clear();
    E.kbuf_bytes = 0;
    E.next_kbuf = 1;
    E.counters = fw_counters{};
    E.run = EngRun{};
    E.packet_ids = 0;
    E.dom_asked.clear();
    eng_if_refresh(E);
}

// Whole seconds of CLOCK_MONOTONIC plus one; a tv_sec of 0 gives 1. The value wraps at 2^32.
uint32_t eng_clock()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Starts above 0, so that 0 can stand for "never".
    return static_cast<uint32_t>(ts.tv_sec) + 1;
}

// The lowest interface number no interface has (63 is the daemon's).
static uint32_t free_number(const Engine &E)
{
    // Scans upward from 0, so with numbers 0, 1 and 3 in use it returns 2. It always ends, since
    // there are finitely many interfaces.
    for (uint32_t n = 0;; n++) {
        bool used = n == LOG_IF_DAEMON || std::any_of(E.ifs.begin(), E.ifs.end(), [n](const EngIf &i) { return i.num == n; });
        if (!used)
            return n;
    }
}

// The new interface takes the lowest free number and a copy of the code installed on "all" in each
// direction. The returned pointer points into E.ifs and is invalidated by the next add.
EngIf *eng_if_add(Engine &E, const char *name)
{
    EngIf i;
    i.name = name;
    i.num = free_number(E);
    for (int d = 0; d < 2; d++)
        if (E.all_code[d].installed)
            i.code[d] = E.all_code[d];
    E.ifs.push_back(std::move(i));
    return &E.ifs.back();
}

// Every interface is first marked absent, then re-marked from the system's list, with unknown
// names added. An interface that has gone stays in ifs with its number and present false. If
// if_nameindex fails, every interface is left absent.
void eng_if_refresh(Engine &E)
{
    for (auto &i : E.ifs)
        i.present = false;
    struct if_nameindex *list = if_nameindex();
    if (!list)
        return;
    for (struct if_nameindex *p = list; p->if_index != 0 && p->if_name; p++) {
        EngIf *i = nullptr;
        for (auto &x : E.ifs)
            if (x.name == p->if_name)
                i = &x;
        if (!i)
            i = eng_if_add(E, p->if_name);
        i->present = true;
        i->ifindex = p->if_index;
        i->addr = 0;
    }
    if_freenameindex(list);
    // Each interface's first IPv4 address, for the ifaddr register.
    struct ifaddrs *addrs = nullptr;
    if (getifaddrs(&addrs) != 0)
        return;
    for (struct ifaddrs *a = addrs; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_name)
            continue;
        for (auto &x : E.ifs)
            if (x.present && x.addr == 0 && x.name == a->ifa_name)
                x.addr = ntohl(reinterpret_cast<const sockaddr_in *>(a->ifa_addr)->sin_addr.s_addr);
    }
    freeifaddrs(addrs);
}

EngIf *eng_if_find(Engine &E, const char *name)
{
    // A miss on the first pass refreshes from the system and looks again, so an interface that
    // appeared since the last refresh is found. Null means the system does not know the name
    // either.
    for (int pass = 0; pass < 2; pass++) {
        for (auto &i : E.ifs)
            if (i.name == name)
                return &i;
        if (pass == 0)
            eng_if_refresh(E);
    }
    return nullptr;
}

int eng_if_bind(Engine &E, const char *name, uint32_t num)
{
    // LOG_IF_DAEMON and above are refused. An unknown name gets a new interface, which is then
    // renumbered.
    if (num >= LOG_IF_DAEMON)
        return -EINVAL;
    EngIf *i = eng_if_find(E, name);
    if (!i)
        i = eng_if_add(E, name);
    i->bound = true;
    if (i->num == num)
        return 0;
    for (auto &o : E.ifs)
        if (&o != i && o.num == num) {
            // The binding wins; the other interface moves to a free number.
            i->num = num;
            // free_number runs after i took num, so the other interface can land on i's old
            // number. For example, binding i from 2 to 5 moves the holder of 5 to 2 when 0 and 1
            // are taken.
            o.num = free_number(E);
            return 0;
        }
    i->num = num;
    return 0;
}

// Keeps one byte in the notify pipe exactly while logq is non-empty. A byte is written when the
// queue becomes non-empty, and the pipe is drained when it empties. Without a pipe, notified stays
// false.
static void notify(Engine &E)
{
    bool want = !E.logq.empty();
    if (want == E.notified || E.notify_w < 0) {
        E.notified = want && E.notify_w >= 0;
        return;
    }
    char c = 0;
    if (want) {
        if (write(E.notify_w, &c, 1) == 1)
            E.notified = true;
    } else {
        while (read(E.notify_r, &c, 1) == 1) {
        }
        E.notified = false;
    }
}

void eng_log(Engine &E, uint8_t format, uint8_t ifact, uint8_t dir, uint8_t fid, const void *data, size_t len)
{
    // Data is padded to a multiple of 4 and followed by a 4-byte trailer. For example, len 5 gives
    // padded 8 and a 12-byte message. When either limit is reached the new message is lost, not an
    // old one.
    size_t padded = (len + 3) & ~static_cast<size_t>(3);
    if (E.logq.size() >= ENG_LOGQ_MAX || E.logq_bytes + padded + 4 > ENG_LOGQ_BYTES) {
        E.log_dropped++;
        eng_debug(E, ENG_DBG_LOG, "log queue full: message of format %d lost (%u lost)\n", format,
                  static_cast<unsigned>(E.log_dropped));
        return;
    }
    std::vector<uint8_t> msg(padded + 4, 0);
    if (len)
        memcpy(msg.data(), data, len);
    msg[padded] = format;
    msg[padded + 1] = ifact;
    msg[padded + 2] = dir;
    msg[padded + 3] = fid;
    eng_debug(E, ENG_DBG_LOG, "log message format %d, %zu bytes\n", format, padded);

    // A reader already waiting takes it at once.
    for (auto &c : E.conns) {
        // The first parked reader gets the message directly, so it never enters logq and neither
        // logq_bytes nor the pipe changes.
        if (c->parked && !c->closed) {
            eng_reply_read(*c, msg, c->parked_room);
            return;
        }
    }
    E.logq_bytes += msg.size();
    E.logq.push_back(std::move(msg));
    notify(E);
}

// Messages come out in FIFO order. Taking the last one drains the notify pipe through notify.
bool eng_log_take(Engine &E, std::vector<uint8_t> *msg)
{
    if (E.logq.empty())
        return false;
    *msg = std::move(E.logq.front());
    E.logq.pop_front();
    E.logq_bytes -= msg->size();
    notify(E);
    return true;
}

// Each record holds the opcode, the subcode, a big-endian 16-bit length and the data, with the
// data cut to 65535 bytes. A record that does not fit is dropped whole and dbuf_lost is set.
static void dbuf_add(Engine &E, uint8_t opcode, uint8_t subcode, const void *data, size_t len)
{
    if (len > 0xffff)
        len = 0xffff;
    if (E.dbuf.size() + 4 + len > ENG_DBUF_MAX) {
        E.dbuf_lost = true;
        return;
    }
    E.dbuf.push_back(opcode);
    E.dbuf.push_back(subcode);
    E.dbuf.push_back(static_cast<uint8_t>(len >> 8));
    E.dbuf.push_back(static_cast<uint8_t>(len));
    auto *p = static_cast<const uint8_t *>(data);
    E.dbuf.insert(E.dbuf.end(), p, p + len);
}

void eng_debug_start(Engine &E)
{
    dbuf_add(E, 0, 0, nullptr, 0);
}

void eng_debug(Engine &E, uint32_t category, const char *fmt, ...)
{
    // The ENG_DBG_ALL bit in the mask enables every category. Messages are stored as opcode 1,
    // subcode 1 records.
    if (!(E.debug_mask & (category | ENG_DBG_ALL)))
        return;
    va_list ap;
    va_start(ap, fmt);
    std::string text = fw_vformat(fmt, ap);
    va_end(ap);
    dbuf_add(E, 1, 1, text.data(), text.size());
}
