// The hosts the viewer has seen (their names and interface lists) and the
// line of one record.
#include "fwlog/fwplog.h"

#include "fwlog/logout.h"

#include "fwu/error.h"
#include "fwu/getsym.h"
#include "fwu/hostaddr.h"
#include "fwu/names.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_map>

namespace {

// Hosts remembered; past this, a new host's name is looked up for each of
// its lines and its interface list is not kept (a damaged file cannot make
// the table grow without bound).
constexpr size_t MAXHOSTS = 65536;

struct LogHost {
    bool named = false;
    std::string name;
    std::unique_ptr<std::array<std::string, FWIF_MAX>> ifs;
};

// The part of a line between the time and the text, " %-6s %-10s %c%-3s "
// (action, host, direction, interface), is the same for every record of
// one host, action, direction and interface: it is made once and kept in a
// small table by those header fields.
struct Tail {
    bool valid = false;
    uint64_t key = 0;
    std::string text;
    char t64[64];  // the text when it fits, copied as one block
};
constexpr size_t NTAILS = 256;

struct HostState {
    std::unordered_map<uint32_t, LogHost> hosts;
    std::array<Tail, NTAILS> tails;
    // The host of the last lookup (entries of the map never move).
    uint32_t last_orig = 0;
    LogHost *last = nullptr;
    uint64_t badif_reported = 0;  // interface numbers 32-63 already reported
    LogHost scratch;
    char ifbuf[16];
};
HostState H;

// "if0" ... "if63", made once.
const char *ifnum_text(int n)
{
    static char names[64][8];
    static bool made = [] {
        for (int i = 0; i < 64; i++)
            snprintf(names[i], sizeof names[i], "if%d", i);
        return true;
    }();
    (void)made;
    return names[n & 63];
}

LogHost *known(uint32_t orig)
{
    if (H.last && H.last_orig == orig)
        return H.last;
    auto it = H.hosts.find(orig);
    if (it == H.hosts.end())
        return nullptr;
    H.last_orig = orig;
    H.last = &it->second;
    return H.last;
}

LogHost *host(uint32_t orig)
{
    if (LogHost *h = known(orig))
        return h;
    if (H.hosts.size() >= MAXHOSTS) {
        H.scratch = LogHost{};
        return &H.scratch;
    }
    try {
        return &H.hosts[orig];
    } catch (const std::bad_alloc &) {
        error(1, 0, "Failed to allocate loghost record");
    }
    return &H.scratch;
}

// Forgets the line parts made so far (a host's names changed).
void tails_reset()
{
    for (auto &t : H.tails)
        t.valid = false;
}

}  // namespace

void log_hosts_reset()
{
    tails_reset();
    H.last = nullptr;
    H.hosts.clear();
    H.badif_reported = 0;
}

const char *log_hostname(uint32_t orig)
{
    if (orig == 0)
        return "localhost";
    LogHost *h = host(orig);
    if (!h->named) {
        const char *name = fw_resolving ? get_hostname(orig) : nullptr;
        h->name = name ? name : ipaddr(nullptr, orig);
        h->named = true;
    }
    return h->name.c_str();
}

const char *ifname(uint32_t orig, int ifnum)
{
    if (ifnum == LOG_IF_DAEMON)
        return "daemon";
    if (ifnum < 0 || ifnum >= FWIF_MAX) {
        uint64_t bit = ifnum >= 0 && ifnum < 64 ? uint64_t{1} << ifnum : 0;
        if (!(H.badif_reported & bit)) {
            error(0, 0, "bad interface number (%d)", ifnum);
            H.badif_reported |= bit;
        }
    } else {
        LogHost *h = known(orig);
        if (h && h->ifs && !(*h->ifs)[ifnum].empty())
            return (*h->ifs)[ifnum].c_str();
    }
    if (ifnum >= 0 && ifnum < 64)
        return ifnum_text(ifnum);
    snprintf(H.ifbuf, sizeof H.ifbuf, "if%d", ifnum);
    return H.ifbuf;
}

int log_sethost_iflist(uint32_t orig, const void *data, int len)
{
    fwiflist l;
    if (x2fwif(data, len, &l) < 0) {
        error(0, 0, "Badly formed log interface list record, size %d", len);
        return -1;
    }
    LogHost *h = host(orig);
    if (h == &H.scratch)
        return 0;
    tails_reset();
    if (!h->ifs)
        h->ifs = std::make_unique<std::array<std::string, FWIF_MAX>>();
    for (auto &s : *h->ifs)
        s.clear();
    int n = len == FWIFLIST_SIZE ? FWIF_MAX : FWIF_OLDMAX;
    for (uint32_t i = 0; i < l.count && i < static_cast<uint32_t>(n); i++) {
        uint32_t num = l.ifs[i].num;
        if (num < static_cast<uint32_t>(FWIF_MAX))
            (*h->ifs)[num].assign(l.ifs[i].name, strnlen(l.ifs[i].name, sizeof l.ifs[i].name));
    }
    return 0;
}

namespace {

const Tail &tail(const fwlogrec *h)
{
    // The action of the special formats depends on the format, of all
    // others only on the header's action bits.
    uint64_t key = uint64_t{h->orig} | uint64_t{h->ifact} << 32 | uint64_t{h->dir} << 40 |
                   uint64_t{h->format >= LOG_F_LOGSYS ? h->format : 0u} << 48;
    Tail &t = H.tails[(key * 0x9e3779b97f4a7c15u) >> 56];
    if (t.valid && t.key == key)
        return t;
    std::string text;
    {
        LogOut o(text);
        o.put(' ');
        o.pad(ifaction(log_action(h), h->format), 6);
        o.put(' ');
        o.pad(log_hostname(h->orig), 10);
        o.put(' ');
        o.put(ifdirc(h->dir & 3));
        o.pad(ifname(h->orig, log_ifnum(h)), 3);
        o.put(' ');
    }
    t.text = std::move(text);
    memcpy(t.t64, t.text.data(), std::min(t.text.size(), sizeof t.t64));
    t.key = key;
    t.valid = true;
    return t;
}

}  // namespace

void log_line_head(LogOut &o, const fwlogrec *h)
{
    // "%s %-6s %-10s %c%-3s "
    const Tail &t = tail(h);
    size_t n = t.text.size();
    char *p = o.room(LTIME_ROOM + std::max(n, sizeof t.t64));
    p = ltime_put(p, h->time);
    if (n <= sizeof t.t64)
        memcpy(p, t.t64, sizeof t.t64);
    else
        memcpy(p, t.text.data(), n);
    o.advance(p + n);
}

void log_line_head(std::string *out, const fwlogrec *h)
{
    LogOut o(*out);
    log_line_head(o, h);
}

void log_line(std::string *out, const fwlogrec *h, const char *text)
{
    // "%s %-6s %-10s %c%-3s %s\n"
    LogOut o(*out);
    log_line_head(o, h);
    o.put(text ? text : "");
    o.put('\n');
}

int log_print(FILE *fp, const fwlogrec *h, const char *text)
{
    std::string line;
    log_line(&line, h, text);
    return fwrite(line.data(), 1, line.size(), fp) == line.size() ? 0 : -1;
}
