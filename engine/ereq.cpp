// The requests of the device, one handler each, and the frames of one
// connection: requests, writes, reads and the lock.
//
// A request is checked against its row before its handler runs: the code
// must be the row's exactly, the record its size, the buffer the size the
// record gives. A handler that refuses returns -errno before it changes
// anything.
#include "engine/engine.h"

#include "fwlog/fwlog.h"
#include "fwu/error.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Records arrive as bytes; handlers work on aligned copies of their type.
template <class T> T get(const EngCall &c)
{
    // Copying into a local instead of casting c.rec keeps each handler away from reading a T
    // through the byte pointer, whatever the record's layout.
    T v;
    memcpy(&v, c.rec, sizeof v);
    return v;
}
// The bytes written here reach the client only for rows whose direction is FW_IOC_INOUT, since
// do_ioctl sends the record back for those alone.
template <class T> void put(EngCall &c, const T &v)
{
    memcpy(c.rec, &v, sizeof v);
}

// True when the fixed-size field holds a NUL within its size, so the later strcmp, snprintf and
// lookups on it stay inside the field; a 16-byte field of 16 nonzero bytes is refused.
bool named(const char *s, size_t size)
{
    return memchr(s, '\0', size) != nullptr;
}

// Any value other than FW_DIR_OUT prints as "in"; callers have already refused a dir above
// FW_DIR_OUT.
const char *dirname_of(uint32_t dir)
{
    return dir == FW_DIR_OUT ? "out" : "in";
}

// The filter-reset record of an identity no installed code carries yet.
void announce_identity(Engine &E, const fwid &id)
{
    // One reset record per identity: if any interface, in either direction, already carries
    // installed code with the same fwid, compared byte for byte, nothing is logged. put_code calls
    // this before install, because afterwards the new code itself would match.
    for (const auto &i : E.ifs)
        for (const auto &c : i.code)
            if (c.installed && memcmp(&c.id, &id, sizeof id) == 0)
                return;
    uint8_t x[FWID_SIZE];
    fwid2x(&id, x, sizeof x);
    eng_log(E, LOG_F_RESET, LOG_IFACT_SELF | LOG_IF_DAEMON, 0, id.fid, x, sizeof x);
}

void install(EngIf &i, uint32_t dir, const EngCode &code)
{
    // Worked out before the assignment overwrites the old code; reloading code with an identical
    // fwid keeps seen, accepted and the other counts, while any other identity starts them from
    // zero.
    bool same = i.code[dir].installed && memcmp(&i.code[dir].id, &code.id, sizeof code.id) == 0;
    i.code[dir] = code;
    if (!same)
        i.counts[dir] = EngCounts{};
}

// Installs checked code on an interface (or "all") in one direction.
void put_code(Engine &E, const std::string &ifname, uint32_t dir, const EngCode &code)
{
    // The interface list is refreshed first so interfaces that appeared since the last refresh
    // receive the code too; the code is also kept in all_code for that direction.
    if (ifname == "all") {
        eng_if_refresh(E);
        announce_identity(E, code.id);
        for (auto &x : E.ifs)
            install(x, dir, code);
        E.all_code[dir] = code;
        return;
    }
    EngIf *i = eng_if_find(E, ifname.c_str());
    // An interface not found is added rather than the code being dropped, which matters when
    // commit applies code staged earlier.
    if (!i)
        i = eng_if_add(E, ifname.c_str());
    announce_identity(E, code.id);
    install(*i, dir, code);
}

// Removing from a named interface that is not listed does nothing; the direction's counts are left
// as they were.
void drop_code(Engine &E, const std::string &ifname, uint32_t dir)
{
    if (ifname == "all") {
        for (auto &i : E.ifs)
            i.code[dir] = EngCode{};
        E.all_code[dir] = EngCode{};
    } else if (EngIf *i = eng_if_find(E, ifname.c_str())) {
        i->code[dir] = EngCode{};
    }
}

// While it runs, the tables of the installation in progress stand in for
// the live ones (a swap of the two vectors, nothing copied).
struct StagedTables {
    Engine &E;
    bool on;
    // Only a staged request with staged tables swaps; a staged request made before any table
    // change sees the live tables. A swap is its own inverse, so the destructor's flip restores
    // the live tables on every return path.
    StagedTables(Engine &e, bool staged) : E(e), on(staged && e.stage.tabs_set) { flip(); }
    ~StagedTables() { flip(); }
    void flip()
    {
        if (!on)
            return;
        E.tabs.swap(E.stage.tabs);
        std::swap(E.nentries, E.stage.nentries);
    }
};

// An installation that changes a table before it reset them starts from
// a copy of the live tables.
void stage_tables(Engine &E)
{
    // Only the first change copies: later changes in the same installation build on the staged
    // copy, and after a staged reset tabs_set is already true, so the live tables are never copied
    // over the empty set.
    if (E.stage.tabs_set)
        return;
    E.stage.tabs = E.tabs;
    E.stage.nentries = E.nentries;
    E.stage.tabs_set = true;
}

int req_install(EngCall &c)
{
    c.E.installed = true;
    return 0;
}

int req_uninstall(EngCall &c)
{
    c.E.installed = false;
    return 0;
}

int req_load_filter(EngCall &c)
{
    auto f = get<fw_filter>(c);
    if (!named(f.ifname, sizeof f.ifname) || !f.ifname[0] || !named(f.id.name, sizeof f.id.name) ||
        f.dir > FW_DIR_OUT || f.len < 1 || f.disp < -1)
        return -EINVAL;
    EngCode code;
    code.installed = true;
    code.id = f.id;
    code.disp = f.disp;
    code.words.resize(f.len);
    // do_ioctl has already matched the buffer length to what the record asks for, so c.in holds
    // the f.len words copied here.
    memcpy(code.words.data(), c.in, f.len * 4u);
    Engine &E = c.E;
    bool all = strcmp(f.ifname, "all") == 0;
    // "all" needs no listed interface; an unknown named one is refused with -ENXIO before any
    // decoding.
    if (!all && !eng_if_find(E, f.ifname))
        return -ENXIO;
    // Decoded once here; code the interpreter cannot run safely is refused
    // and the interface keeps what it had.
    auto prog = std::make_shared<EngProg>();
    std::string why;
    int loaded;
    {
        // Staged code is checked against the tables it will run with.
        StagedTables st(E, c.staged);
        loaded = eng_prog_load(E, code.words.data(), code.words.size(), nullptr, prog.get(), &why);
    }
    // On refusal nothing is installed or staged; for a staged request do_ioctl then discards the
    // whole installation.
    if (loaded < 0) {
        eng_debug(E, ENG_DBG_INSTALL, "install %.31s on %.15s.%s refused: %s\n", f.id.name, f.ifname,
                  dirname_of(f.dir), why.c_str());
        error(0, 0, "refusing the code of %.31s for %.15s.%s: %s", f.id.name, f.ifname, dirname_of(f.dir), why.c_str());
        return -EINVAL;
    }
    code.prog = std::move(prog);
    // Staged code is queued with remove false and applied by commit in the order the requests
    // came.
    if (c.staged)
        E.stage.code.push_back(EngStageCode{f.ifname, f.dir, false, std::move(code)});
    else
        put_code(E, f.ifname, f.dir, code);
    E.counters.mem_allocs++;
    eng_debug(E, ENG_DBG_INSTALL, "install %.31s on %.15s.%s: %u words, displacement %d%s\n", f.id.name, f.ifname,
              dirname_of(f.dir), f.len, f.disp, c.staged ? " (staged)" : "");
    return 0;
}

int req_unload_filter(EngCall &c)
{
    auto f = get<fw_filter>(c);
    if (!named(f.ifname, sizeof f.ifname) || !f.ifname[0] || f.dir > FW_DIR_OUT)
        return -EINVAL;
    Engine &E = c.E;
    if (strcmp(f.ifname, "all") != 0 && !eng_if_find(E, f.ifname))
        return -ENXIO;
    if (c.staged)
        E.stage.code.push_back(EngStageCode{f.ifname, f.dir, true, EngCode{}});
    else
        drop_code(E, f.ifname, f.dir);
    // Counted whether or not code was there to remove, and also for staged removals.
    E.counters.mem_frees++;
    eng_debug(E, ENG_DBG_INSTALL, "uninstall %.15s.%s%s\n", f.ifname, dirname_of(f.dir), c.staged ? " (staged)" : "");
    return 0;
}

int req_debug(EngCall &c)
{
    auto mask = get<uint32_t>(c);
    // eng_debug_start runs only on the change from a zero mask to a nonzero one; changing one
    // nonzero mask for another does not start it again.
    bool starting = c.E.debug_mask == 0 && mask != 0;
    c.E.debug_mask = mask;
    if (starting)
        eng_debug_start(c.E);
    return 0;
}

int req_load_tab(EngCall &c)
{
    auto r = get<fw_tabrec>(c);
    // stage_tables must come first: StagedTables swaps only once tabs_set is true, so in the other
    // order the first staged load of an installation would change the live tables.
    if (c.staged)
        stage_tables(c.E);
    StagedTables st(c.E, c.staged);
    int rc = eng_tab_load(c.E, r, c.in, c.inlen);
    if (rc == 0)
        eng_debug(c.E, ENG_DBG_INSTALL, "table %.31s id %u: %u rows of %u words\n", r.name, r.id, r.count, r.width);
    return rc;
}

int req_setdom(EngCall &c)
{
    auto d = get<fw_domans>(c);
    // Only a valid value of exactly 1 is accepted. Request 11 is never staged, so an answer takes
    // effect at once even during an installation, and removing the address from dom_asked ends its
    // pending state.
    if (d.valid != 1)
        return -EINVAL;
    c.E.domains[d.addr] = d.mask;
    c.E.dom_asked.erase(d.addr);
    eng_debug(c.E, ENG_DBG_DOMAIN, "domain answer %08x: %08x\n", d.addr, d.mask);
    return 0;
}

int req_resetdom(EngCall &c)
{
    // Only the installing connection reaches here staged (see stage_role); its reset waits for
    // commit so packets keep the old answers until the switch.
    if (c.staged) {
        c.E.stage.resetdom = true;
        return 0;
    }
    c.E.domains.clear();
    c.E.dom_asked.clear();
    return 0;
}

int req_resettabs(EngCall &c)
{
    if (c.staged) {
        EngStage &S = c.E.stage;
        // A fresh set of FW_MAXTABS empty tables with tabs_set true, so later staged loads start
        // from empty rather than from a copy of the live tables.
        S.tabs.assign(FW_MAXTABS, EngTable{});
        S.nentries = 0;
        S.tabs_set = true;
        return 0;
    }
    eng_tab_reset(c.E);
    return 0;
}

int req_bindif(EngCall &c)
{
    auto b = get<fw_ifbind>(c);
    if (!named(b.ifname, sizeof b.ifname) || !b.ifname[0])
        return -EINVAL;
    if (c.staged) {
        // Checked now because commit calls eng_if_bind without looking at its result, so a staged
        // binding gets no later refusal.
        if (b.num >= LOG_IF_DAEMON)
            return -EINVAL;
        c.E.stage.binds.emplace_back(b.ifname, b.num);
        return 0;
    }
    return eng_if_bind(c.E, b.ifname, b.num);
}

int req_hostaddr(EngCall &c)
{
    c.E.hostaddr = get<uint32_t>(c);
    return 0;
}

int req_tzoff(EngCall &c)
{
    c.E.tzoff = get<int32_t>(c);
    return 0;
}

int req_stat(EngCall &c)
{
    auto s = get<fw_status>(c);
    if (!named(s.ifname, sizeof s.ifname) || s.dir > FW_DIR_OUT)
        return -EINVAL;
    EngIf *i = eng_if_find(c.E, s.ifname);
    if (!i)
        return -ENXIO;
    const EngCode &code = i->code[s.dir];
    const EngCounts &n = i->counts[s.dir];
    // A direction with no installed code reports a zeroed identity, but its counts are still
    // returned.
    s.id = code.installed ? code.id : fwid{};
    s.seen = n.seen;
    s.accepted = n.accepted;
    s.rejected = n.rejected;
    s.dropped = n.dropped;
    s.logged = n.logged;
    put(c, s);
    return 0;
}

int req_escape(EngCall &c)
{
    auto e = get<fw_escape>(c);
    if (!named(e.name, sizeof e.name) || !e.name[0] || e.port > 65535)
        return -EINVAL;
    // A known name is replaced in place and needs no room; only new names count against
    // ENG_MAX_ESCAPES.
    for (auto &x : c.E.escapes)
        if (strcmp(x.name, e.name) == 0) {
            x = e;
            return 0;
        }
    if (c.E.escapes.size() >= ENG_MAX_ESCAPES)
        return -ENOSPC;
    c.E.escapes.push_back(e);
    return 0;
}

int req_iflist(EngCall &c)
{
    auto l = get<fw_iflistrec>(c);
    Engine &E = c.E;
    // The incoming count is the index to start from; only a call starting at 0 refreshes the list.
    // With 5 interfaces, a call with count 3 returns entries 3 and 4 with count 2.
    if (l.count == 0)
        eng_if_refresh(E);
    uint32_t from = l.count;
    // Clearing the whole record leaves the unused slots zeroed in the reply.
    memset(&l, 0, sizeof l);
    for (uint32_t i = from; i < E.ifs.size() && l.count < static_cast<uint32_t>(FW_IFLIST_CHUNK); i++, l.count++) {
        fwif &e = l.ifs[l.count];
        snprintf(e.name, sizeof e.name, "%s", E.ifs[i].name.c_str());
        e.num = E.ifs[i].num;
    }
    put(c, l);
    return 0;
}

int req_newlog(EngCall &c)
{
    // A new log file begins: it gets the installed policy's formats again.
    Engine &E = c.E;
    // Nothing is logged until a log structure of at least the header size is held, nor when its
    // conversion fails.
    if (E.logdom.size() >= FWLOGDOM_SIZE) {
        std::vector<uint8_t> x(E.logdom.size());
        int n = fwlogdom2x(E.logdom.data(), static_cast<int>(E.logdom.size()), x.data(), static_cast<int>(x.size()));
        if (n > 0)
            eng_log(E, LOG_F_LOGINFO, LOG_IFACT_SELF | LOG_IF_DAEMON, 0, E.logdom[36], x.data(),
                    static_cast<size_t>(n));
    }
    return 0;
}

int req_tabstat(EngCall &c)
{
    auto r = get<fw_tabrec>(c);
    // For requests 24 and 25 stage_role leaves staged true only for the installing connection, so
    // the installer reads its own staged tables and every other connection reads the live ones.
    StagedTables st(c.E, c.staged);
    int rc = eng_tab_stat(c.E, r, &c.out, c.room);
    if (rc == 0)
        put(c, r);
    return rc;
}

int req_tabname(EngCall &c)
{
    auto n = get<fw_tabname>(c);
    // Indices from 0 to FW_MAXTABS - 1 are accepted; a table that is not loaded gives an all-zero
    // name.
    if (n.index >= static_cast<uint32_t>(FW_MAXTABS))
        return -EINVAL;
    StagedTables st(c.E, c.staged);
    const EngTable &t = c.E.tabs[n.index];
    memset(n.name, 0, sizeof n.name);
    if (t.loaded)
        memcpy(n.name, t.def.name, sizeof n.name);
    put(c, n);
    return 0;
}

int req_tabrestore(EngCall &c)
{
    // Same order as in req_load_tab: copy the live tables before swapping them in.
    if (c.staged)
        stage_tables(c.E);
    StagedTables st(c.E, c.staged);
    return eng_tab_restore(c.E, get<fw_tabrec>(c), c.in, c.inlen);
}

int req_getlogdom(EngCall &c)
{
    auto d = get<fw_bufdesc>(c);
    const auto &s = c.E.logdom;
    // Copies at most the smaller of the asked size and room, zero-padded when the structure is
    // shorter; the result is the full structure size, so with a 5000-byte structure and d.size
    // 4096 the reply carries 4096 bytes and returns 5000.
    size_t n = std::min<size_t>(d.size, c.room);
    c.out.assign(n, 0);
    if (size_t k = std::min(n, s.size()))
        memcpy(c.out.data(), s.data(), k);
    return static_cast<int>(s.size());
}

int req_forward(EngCall &c)
{
    c.E.forwarding = true;
    return 0;
}

int req_unforward(EngCall &c)
{
    c.E.forwarding = false;
    return 0;
}

int req_pstat(EngCall &c)
{
    Engine &E = c.E;
    fw_counters &n = E.counters;
    // An estimate from the byte counts held plus entries times their key and entry size plus the
    // code words; both figures are clamped to UINT32_MAX, and mem_avail is 0 once the estimate
    // exceeds the limit.
    size_t bytes = E.kbuf_bytes + E.logq_bytes + E.dbuf.size() + E.logdom.size() +
                   E.nentries * (sizeof(EngKey) + sizeof(EngEntry));
    for (const auto &i : E.ifs)
        bytes += (i.code[0].words.size() + i.code[1].words.size()) * 4;
    n.mem_bytes = static_cast<uint32_t>(std::min<size_t>(bytes, UINT32_MAX));
    size_t limit = ENG_KBUF_BYTES + ENG_LOGQ_BYTES + ENG_DBUF_MAX + ENG_MAX_ENTRIES * (sizeof(EngKey) + sizeof(EngEntry));
    n.mem_avail = static_cast<uint32_t>(std::min<size_t>(limit > bytes ? limit - bytes : 0, UINT32_MAX));
    n.cookies_total = static_cast<uint32_t>(E.kbufs.size());
    put(c, n);
    return 0;
}

int req_dtab(EngCall &c)
{
    auto r = get<fw_dtabrec>(c);
    int rc = eng_dtab(c.E, r);
    if (rc >= 0)
        put(c, r);
    return rc;
}

int req_kbuf(EngCall &c)
{
    auto k = get<fw_kbufrec>(c);
    Engine &E = c.E;
    fw_counters &n = E.counters;
    auto it = E.kbufs.find(k.handle);
    switch (k.op) {
    case FW_KBUF_ALLOC:
        if (k.len > static_cast<uint32_t>(FW_KBUF_MAX))
            return -EINVAL;
        if (E.kbufs.size() >= ENG_MAX_KBUFS || E.kbuf_bytes + k.len > ENG_KBUF_BYTES)
            return -ENOMEM;
        // Handle 0 is never given out, and handles still in use are skipped when next_kbuf wraps
        // round.
        while (E.next_kbuf == 0 || E.kbufs.count(E.next_kbuf))
            E.next_kbuf++;
        k.handle = E.next_kbuf++;
        E.kbufs[k.handle].assign(k.len, 0);
        E.kbuf_bytes += k.len;
        n.cookies_alloc++;
        n.mem_allocs++;
        break;
    case FW_KBUF_PUT:
        if (it == E.kbufs.end())
            return -ENOENT;
        // A put shorter than the buffer overwrites only its first k.len bytes and leaves the rest.
        if (k.len > it->second.size())
            return -EINVAL;
        if (k.len)
            memcpy(it->second.data(), c.in, k.len);
        n.cookies_put++;
        break;
    case FW_KBUF_GET: {
        if (it == E.kbufs.end())
            return -ENOENT;
        // The bytes sent are the smallest of the length asked, the buffer's size and the reply
        // room, and k.len is rewritten to that count.
        size_t m = std::min<size_t>({k.len, it->second.size(), c.room});
        c.out.assign(it->second.begin(), it->second.begin() + static_cast<long>(m));
        k.len = static_cast<uint32_t>(m);
        n.cookies_get++;
        break;
    }
    case FW_KBUF_FREE:
        if (it == E.kbufs.end())
            return -ENOENT;
        // The bytes are subtracted before the erase, after which the iterator and its vector are
        // gone.
        E.kbuf_bytes -= it->second.size();
        E.kbufs.erase(it);
        n.cookies_freed++;
        n.mem_frees++;
        break;
    case FW_KBUF_LENGTH:
        if (it == E.kbufs.end())
            return -ENOENT;
        k.len = static_cast<uint32_t>(it->second.size());
        n.cookies_len++;
        break;
    default:
        return -EINVAL;
    }
    eng_debug(E, ENG_DBG_KBUF, "kernel buffer %u: operation %u, %u bytes\n", k.handle, k.op, k.len);
    put(c, k);
    return 0;
}

int req_kdebug(EngCall &c)
{
    auto d = get<fw_bufdesc>(c);
    Engine &E = c.E;
    size_t room = std::min<size_t>(d.size, c.room);
    // Whole messages only, and room for the lost-messages mark when one is due.
    size_t take = 0, reserve = E.dbuf_lost ? 4 : 0;
    while (take + 4 <= E.dbuf.size()) {
        // Each message starts with 4 bytes whose third and fourth give the rest of its length,
        // big-endian: bytes 0, 0, 0, 6 begin a 10-byte message.
        size_t len = 4 + (static_cast<size_t>(E.dbuf[take + 2]) << 8 | E.dbuf[take + 3]);
        // Stops at the first message that does not fit, so order is kept. With room 20, messages
        // of 10 and 8 bytes and the lost mark due, 10 + 4 fits, 18 + 4 does not: 10 bytes plus the
        // 4-byte mark go out.
        if (take + len + reserve > room)
            break;
        take += len;
    }
    c.out.assign(E.dbuf.begin(), E.dbuf.begin() + static_cast<long>(take));
    E.dbuf.erase(E.dbuf.begin(), E.dbuf.begin() + static_cast<long>(take));
    // The mark is cleared only when it fits; otherwise it stays due for the next call.
    if (E.dbuf_lost && c.out.size() + 4 <= room) {
        c.out.insert(c.out.end(), {255, 0, 0, 0});
        E.dbuf_lost = false;
    }
    d.size = static_cast<uint32_t>(c.out.size());
    put(c, d);
    return static_cast<int>(c.out.size());
}

int req_crypt1(EngCall &c)
{
    c.E.crypt[0] = get<uint32_t>(c);
    return 0;
}

int req_crypt2(EngCall &c)
{
    c.E.crypt[1] = get<uint32_t>(c);
    return 0;
}

int req_ipforwarding(EngCall &c)
{
    auto v = get<int32_t>(c);
    // Only -1, 0 and 1 are accepted.
    if (v < -1 || v > 1)
        return -EINVAL;
    c.E.fwd_policy = v;
    return 0;
}

// Sends a reply frame: header, the record when it goes back, the buffer.
void reply(EngConn &C, uint32_t op, int result, const uint8_t *rec, size_t reclen, const uint8_t *buf, size_t buflen)
{
    // A failure is sent as a result of -1 with the positive errno value beside it; success carries
    // the result and 0.
    fww_hdr h{FWW_MAGIC, FWW_REPLY | op, 0, static_cast<uint32_t>(reclen), static_cast<uint32_t>(buflen), 0,
              result < 0 ? -1 : result, result < 0 ? -result : 0};
    auto *hp = reinterpret_cast<const uint8_t *>(&h);
    C.out.insert(C.out.end(), hp, hp + sizeof h);
    if (reclen)
        C.out.insert(C.out.end(), rec, rec + reclen);
    if (buflen)
        C.out.insert(C.out.end(), buf, buf + buflen);
}

// Where a request stands towards the installation in progress: whether it
// is kept aside for it (staged), or refused.
int stage_role(Engine &E, EngConn &C, int num, bool *staged)
{
    EngStage &S = E.stage;
    *staged = S.conn == &C;
    // Requests 4, 7, 10, 14, 15 and 26 can be staged and are checked below; 12, 24 and 25 are
    // staged only when they come from the installing connection and are never refused; every other
    // request runs live.
    switch (num) {
    case 4: case 7: case 10: case 14: case 15: case 26:
        break;
    case 12:
        // Domain answers are reset alone too (fw ctl resetdom, the log
        // collector starting): at once unless they belong to the installation.
        return 0;
    case 24: case 25:
        return 0;  // the installing process sees the tables it loads
    default:
        *staged = false;
        return 0;
    }
    if (S.conn && S.conn != &C) {
        // An installer that died before the engine saw its connection close
        // is not waited for.
        if (S.conn->pid > 0 && kill(S.conn->pid, 0) < 0 && errno == ESRCH)
            eng_stage_discard(E, "the installing process is gone");
        else
            return -EBUSY;
    }
    if (S.conn)
        return 0;
    // With no installation open, only a removal (7) or a table reset (14) begins one; the other
    // stageable requests run live.
    if (num == 7 || num == 14) {
        // Removing code or resetting the tables begins an installation.
        S.conn = &C;
        S.last = eng_clock();
        C.install_failed = false;
        *staged = true;
        eng_debug(E, ENG_DBG_INSTALL, "installation by process %d begins\n", static_cast<int>(C.pid));
        return 0;
    }
    // A connection whose installation was discarded gets -ECANCELED for stageable requests until
    // it begins a new installation or its final write clears the flag.
    return C.install_failed ? -ECANCELED : 0;
}

int do_ioctl(Engine &E, EngConn &C, const fww_hdr &h, const uint8_t *rec, const uint8_t *buf)
{
    const EngReq *row = nullptr;
    for (int i = 0; i < eng_nreqs; i++)
        if (eng_reqs[i].code == h.code)
            row = &eng_reqs[i];
    if (!row)
        return -ENOTTY;
    if (h.reclen != row->size)
        return -EINVAL;
    alignas(8) uint8_t recbuf[FWW_MAXREC + 1] = {0};
    // eng_input has already limited h.reclen to FWW_MAXREC; the zero-filled, 8-aligned copy is
    // what handlers read and write.
    memcpy(recbuf, rec, h.reclen);
    fw_bufref ref;
    if (fw_req_buffer(fw_req_bycode(h.code), recbuf, &ref) < 0)
        return -EINVAL;
    // The buffer sent must be exactly the size the record calls for, or the request fails with
    // -EFAULT before its handler runs.
    if (h.buflen != ref.send)
        return -EFAULT;
    bool staged = false;
    if (int rc = stage_role(E, C, row->num, &staged); rc < 0) {
        eng_debug(E, ENG_DBG_INSTALL, "request %d of process %d refused: %s\n", row->num, static_cast<int>(C.pid),
                  rc == -EBUSY ? "another process is installing" : "its installation was discarded");
        return rc;
    }
    // The reply room is the smaller of the client's and the request's own limit.
    EngCall c{E, C, recbuf, buf, h.buflen, {}, static_cast<uint32_t>(std::min<uint64_t>(h.room, ref.room)), staged};
    int rc = row->fn(c);
    eng_debug(E, ENG_DBG_IOCTL, "request %d (%s): %d\n", row->num, fw_req_bycode(row->code)->name, rc);
    if (staged && E.stage.conn == &C) {
        // Any failed staged request except the lookups 24 and 25 discards the installation; a
        // success renews the idle time that eng_stage_tick checks.
        if (rc < 0 && row->num != 24 && row->num != 25) {
            eng_stage_discard(E, "a request of it failed");
            return rc;
        }
        E.stage.last = eng_clock();
    }
    if (rc < 0)
        return rc;
    // Held packets depend on code, tables, bindings and domain answers.
    switch (row->num) {
    case 4: case 7: case 10: case 11: case 12: case 14: case 15: case 26: case 38:
        // Staged changes leave changed alone; commit sets it when they are applied.
        if (!staged)
            E.changed = true;
        break;
    default:
        break;
    }
    size_t outlen = std::min<size_t>(c.out.size(), c.room);
    reply(C, FWW_IOCTL, rc, recbuf, row->dir == FW_IOC_INOUT ? row->size : 0, c.out.data(), outlen);
    return 0;
}

// A log structure as request 28 gives it back: the header, the formats and
// the domain lines, the name a string.
bool logdom_ok(const uint8_t *data, size_t len)
{
    if (len < static_cast<size_t>(FWLOGDOM_SIZE))
        return false;
    fwlogdom d;
    memcpy(&d, data, sizeof d);
    // The header sizes are summed in 64 bits so large fmtlen and domlen cannot wrap round and pass
    // the length check.
    if (uint64_t{FWLOGDOM_SIZE} + d.fmtlen + d.domlen > len || !named(d.id.name, sizeof d.id.name))
        return false;
    std::vector<uint8_t> x(len);
    return fwlogdom2x(data, static_cast<int>(len), x.data(), static_cast<int>(x.size())) >= 0;
}

// The log structure ends the installation: everything it staged replaces
// what packets were decided by, within this one request.
int commit(Engine &E, const uint8_t *data, size_t len)
{
    if (!logdom_ok(data, len)) {
        eng_stage_discard(E, "its log structure is malformed");
        return -EINVAL;
    }
    auto t0 = std::chrono::steady_clock::now();
    // The stage is moved out and E.stage reset first, so the installation is closed whatever the
    // steps below do.
    EngStage S = std::move(E.stage);
    E.stage = EngStage{};
    if (S.resetdom) {
        E.domains.clear();
        E.dom_asked.clear();
    }
    // The table set is replaced wholesale, so the sweep starts again from the first table.
    if (S.tabs_set) {
        E.tabs.swap(S.tabs);
        E.nentries = S.nentries;
        E.sweep_tab = 0;
    }
    for (const auto &[name, num] : S.binds)
        eng_if_bind(E, name.c_str(), num);
    // Applied in request order: a removal followed by a load on the same interface and direction
    // leaves the new code.
    for (const EngStageCode &x : S.code) {
        if (x.remove)
            drop_code(E, x.ifname, x.dir);
        else
            put_code(E, x.ifname, x.dir, x.code);
    }
    eng_put_logdom(E, data, len);
    E.changed = true;
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
    eng_debug(E, ENG_DBG_INSTALL, "installation by process %d switched in %lld microseconds\n",
              static_cast<int>(S.conn ? S.conn->pid : 0), static_cast<long long>(us));
    return 0;
}

int do_write(Engine &E, EngConn &C, const uint8_t *data, size_t n)
{
    if (n > FWW_MAXWRITE)
        return -EINVAL;
    // A write of exactly FWW_MAXWRITE bytes is a piece when its byte 4000 equals the low 8 bits of
    // the piece counter and bytes 4001 to 4003 hold the fixed marker; only its first 4000 bytes
    // are kept. Any other write ends the structure.
    bool piece = n == FWW_MAXWRITE && data[4000] == static_cast<uint8_t>(C.wpiece) && data[4001] == 26 &&
                 data[4002] == '+' && data[4003] == '<';
    eng_debug(E, ENG_DBG_DRIVER, "write of %zu bytes%s\n", n, piece ? " (a piece)" : "");
    bool mine = E.stage.conn == &C;
    if (E.stage.conn && !mine && E.stage.conn->pid > 0 && kill(E.stage.conn->pid, 0) < 0 && errno == ESRCH)
        eng_stage_discard(E, "the installing process is gone");
    // While another connection installs, a write is refused and this connection's collected pieces
    // are dropped.
    if (E.stage.conn && !mine) {
        C.wbuf.clear();
        C.wpiece = 0;
        return -EBUSY;
    }
    if (piece) {
        // The collected pieces may not exceed FW_LOGDOM_SIZE; going over fails with -E2BIG and
        // ends this connection's own installation.
        if (C.wbuf.size() + 4000 > static_cast<size_t>(FW_LOGDOM_SIZE)) {
            C.wbuf.clear();
            C.wpiece = 0;
            if (mine)
                eng_stage_discard(E, "its log structure is too long");
            return -E2BIG;
        }
        C.wbuf.insert(C.wbuf.end(), data, data + 4000);
        C.wpiece++;
        if (mine)
            E.stage.last = eng_clock();
        // A piece is answered with its full length though nothing is applied yet.
        return static_cast<int>(n);
    }
    std::vector<uint8_t> whole;
    // The final write joins the pieces before it; the collected bytes and the counter are reset
    // either way.
    whole.swap(C.wbuf);
    C.wpiece = 0;
    whole.insert(whole.end(), data, data + n);
    // A discarded installation's final write gets -ECANCELED once; clearing the flag lets the
    // connection's next write go through.
    if (!mine && C.install_failed) {
        // The end of an installation already discarded.
        C.install_failed = false;
        return -ECANCELED;
    }
    if (whole.size() > static_cast<size_t>(FW_LOGDOM_SIZE)) {
        if (mine)
            eng_stage_discard(E, "its log structure is too long");
        return -E2BIG;
    }
    // The installer's write commits everything staged; any other connection's write replaces the
    // live log structure alone.
    int rc = mine ? commit(E, whole.data(), whole.size()) : eng_put_logdom(E, whole.data(), whole.size());
    return rc < 0 ? rc : static_cast<int>(n);
}

int do_read(Engine &E, EngConn &C, const fww_hdr &h)
{
    std::vector<uint8_t> msg;
    if (eng_log_take(E, &msg)) {
        eng_reply_read(C, msg, h.room);
        return 0;
    }
    if (h.code & FWW_NOWAIT)
        return -EAGAIN;
    // A parked connection gets no reply now: eng_input stops reading its requests until
    // eng_reply_read sends a message and clears parked.
    C.parked = true;
    C.parked_room = h.room;
    return 0;
}

bool holder_alive(const Engine &E)
{
    // No pid counts as alive, and so does a kill failure other than ESRCH, such as EPERM; only a
    // process known to be gone loses the lock.
    return E.lock_pid <= 0 || kill(E.lock_pid, 0) == 0 || errno != ESRCH;
}

int do_lock(Engine &E, EngConn &C)
{
    // Locking again from the holder's connection succeeds and changes nothing.
    if (E.lock_holder == &C)
        return 0;
    if (E.lock_holder) {
        if (holder_alive(E))
            return -EAGAIN;
        eng_lock_release(E);
    }
    E.lock_holder = &C;
    E.lock_pid = C.pid;
    if (C.pid > 0) {
        // Watch the holder itself: its connection outlives it when a child
        // inherited the descriptor.
        long fd = syscall(SYS_pidfd_open, C.pid, 0);
        // When pidfd_open fails the descriptor stays -1.
        E.lock_pidfd = fd >= 0 ? static_cast<int>(fd) : -1;
    }
    eng_debug(E, ENG_DBG_DRIVER, "locked by process %d\n", static_cast<int>(C.pid));
    return 0;
}

}  // namespace

// Every request, by number, with the size and direction of its record.
const EngReq eng_reqs[] = {
    {1, FWINSTALL, 0, FW_IOC_VOID, req_install},
    {3, FWUNINSTALL, 0, FW_IOC_VOID, req_uninstall},
    {4, FWLOADFILTER, sizeof(fw_filter), FW_IOC_IN, req_load_filter},
    {5, FWDEBUG, 4, FW_IOC_IN, req_debug},
    {7, FWUNLOADFILTER, sizeof(fw_filter), FW_IOC_IN, req_unload_filter},
    {10, FWLOADTAB, sizeof(fw_tabrec), FW_IOC_IN, req_load_tab},
    {11, FWSETDOM, sizeof(fw_domans), FW_IOC_IN, req_setdom},
    {12, FWRESETDOM, 0, FW_IOC_VOID, req_resetdom},
    {14, FWRESETTABS, 0, FW_IOC_VOID, req_resettabs},
    {15, FWBINDIF, sizeof(fw_ifbind), FW_IOC_IN, req_bindif},
    {16, FWHOSTADDR, 4, FW_IOC_IN, req_hostaddr},
    {17, FWTZOFF, 4, FW_IOC_IN, req_tzoff},
    {19, FWSTAT, sizeof(fw_status), FW_IOC_INOUT, req_stat},
    {20, FWESCAPE, sizeof(fw_escape), FW_IOC_IN, req_escape},
    {22, FWIFLIST, sizeof(fw_iflistrec), FW_IOC_INOUT, req_iflist},
    {23, FWNEWLOG, 0, FW_IOC_VOID, req_newlog},
    {24, FWTABSTAT, sizeof(fw_tabrec), FW_IOC_INOUT, req_tabstat},
    {25, FWTABNAME, sizeof(fw_tabname), FW_IOC_INOUT, req_tabname},
    {26, FWTABRESTORE, sizeof(fw_tabrec), FW_IOC_IN, req_tabrestore},
    {28, FWGETLOGDOM, sizeof(fw_bufdesc), FW_IOC_INOUT, req_getlogdom},
    {30, FWFORWARD, 0, FW_IOC_VOID, req_forward},
    {31, FWUNFORWARD, 0, FW_IOC_VOID, req_unforward},
    {37, FWPSTAT, sizeof(fw_counters), FW_IOC_INOUT, req_pstat},
    {38, FWDTAB, sizeof(fw_dtabrec), FW_IOC_INOUT, req_dtab},
    {42, FWKBUF, sizeof(fw_kbufrec), FW_IOC_INOUT, req_kbuf},
    {44, FWKDEBUGGET, sizeof(fw_bufdesc), FW_IOC_INOUT, req_kdebug},
    {45, FWCRYPT1, 4, FW_IOC_IN, req_crypt1},
    {46, FWCRYPT2, 4, FW_IOC_IN, req_crypt2},
    {47, FWIPFORWARDING, 4, FW_IOC_IN, req_ipforwarding},
};
const int eng_nreqs = sizeof eng_reqs / sizeof eng_reqs[0];

void eng_reply_read(EngConn &C, const std::vector<uint8_t> &msg, uint32_t room)
{
    // The message is cut to the room asked for, and the result is the number of bytes sent.
    size_t n = std::min<size_t>(msg.size(), room);
    reply(C, FWW_READ, static_cast<int>(n), nullptr, 0, msg.data(), n);
    C.parked = false;
}

void eng_stage_discard(Engine &E, const char *why)
{
    EngConn *C = E.stage.conn;
    if (!C)
        return;
    eng_debug(E, ENG_DBG_INSTALL, "installation by process %d discarded: %s\n", static_cast<int>(C->pid), why);
    herror("installation by process %d discarded: %s", static_cast<int>(C->pid), why);
    // All staged state is dropped and the live state is untouched; the flag makes this
    // connection's later stageable requests fail with -ECANCELED, and its final write fail once.
    C->install_failed = true;
    E.stage = EngStage{};
}

void eng_stage_tick(Engine &E)
{
    // An installation idle longer than install_idle since its last request or piece is discarded.
    if (E.stage.conn && eng_clock() - E.stage.last > E.install_idle)
        eng_stage_discard(E, "it stayed idle too long");
}

void eng_lock_release(Engine &E)
{
    // The descriptor is closed before the fields are cleared, so a later lock can open a new one.
    if (E.lock_pidfd >= 0)
        close(E.lock_pidfd);
    E.lock_pidfd = -1;
    E.lock_holder = nullptr;
    E.lock_pid = 0;
}

int eng_put_logdom(Engine &E, const uint8_t *data, size_t len)
{
    if (!logdom_ok(data, len))
        return -EINVAL;
    fwlogdom d;
    memcpy(&d, data, sizeof d);
    std::vector<uint8_t> x(len);
    int n = fwlogdom2x(data, static_cast<int>(len), x.data(), static_cast<int>(x.size()));
    if (n < 0)
        return -EINVAL;
    E.logdom.assign(data, data + len);
    uint8_t ifact = LOG_IFACT_SELF | LOG_IF_DAEMON;
    eng_log(E, LOG_F_LOGINFO, ifact, 0, d.id.fid, x.data(), static_cast<size_t>(n));
    // A structure with no formats and no domain lines is logged as an uninstall, any other as an
    // install.
    bool removed = d.fmtlen == 0 && d.domlen == 0;
    uint8_t sys[64];
    char name[33];
    snprintf(name, sizeof name, "%.*s", static_cast<int>(sizeof d.id.name), d.id.name);
    int slen = log_sysdata(removed ? LOGSYS_UNINSTALLED : LOGSYS_INSTALLED, name, sys, sizeof sys);
    eng_log(E, LOG_F_LOGSYS, ifact, 0, d.id.fid, sys, static_cast<size_t>(slen));
    eng_debug(E, ENG_DBG_LOG, "log structure of %s: %u format bytes, %u domain bytes\n", name, d.fmtlen, d.domlen);
    return 0;
}

int eng_input(Engine &E, EngConn &C)
{
    // Replies the client has not taken stop its requests from being read.
    while (!C.parked && !C.closed && C.out.size() - C.outpos <= ENG_OUT_HIGH) {
        size_t have = C.in.size() - C.inpos;
        if (have < sizeof(fww_hdr))
            break;
        fww_hdr h;
        memcpy(&h, C.in.data() + C.inpos, sizeof h);
        // A bad magic or an oversized record or buffer is not answered: the connection as a whole
        // fails with -1.
        if (h.magic != FWW_MAGIC || h.reclen > FWW_MAXREC || h.buflen > FWW_MAXBUF)
            return -1;
        size_t whole = sizeof h + h.reclen + h.buflen;
        // A request not yet complete waits for more input without consuming anything.
        if (have < whole)
            break;
        const uint8_t *rec = C.in.data() + C.inpos + sizeof h;
        const uint8_t *buf = rec + h.reclen;
        int rc;
        switch (h.op) {
        case FWW_IOCTL:
            rc = do_ioctl(E, C, h, rec, buf);
            break;
        case FWW_WRITE:
            // Writes take no record; a success is answered with the bytes accepted.
            rc = h.reclen ? -EINVAL : do_write(E, C, buf, h.buflen);
            if (rc >= 0) {
                reply(C, h.op, rc, nullptr, 0, nullptr, 0);
                rc = 0;
            }
            break;
        case FWW_READ:
            rc = h.reclen || h.buflen ? -EINVAL : do_read(E, C, h);
            break;
        case FWW_LOCK:
        case FWW_UNLOCK:
            if (h.op == FWW_LOCK) {
                rc = do_lock(E, C);
            } else {
                // Unlocking from a connection that does not hold the lock still succeeds.
                if (E.lock_holder == &C)
                    eng_lock_release(E);
                rc = 0;
            }
            if (rc == 0)
                reply(C, h.op, 0, nullptr, 0, nullptr, 0);
            break;
        default:
            return -1;
        }
        // Each failed request is counted and answered with its errno, then consumed like any
        // other.
        if (rc < 0) {
            E.counters.rejected++;
            reply(C, h.op, rc, nullptr, 0, nullptr, 0);
        }
        C.inpos += whole;
    }
    // Consumed bytes are dropped only when all input is consumed or more than 64 KiB has been, so
    // the buffer is not shifted after every request.
    if (C.inpos > 0 && (C.inpos == C.in.size() || C.inpos > (1u << 16))) {
        C.in.erase(C.in.begin(), C.in.begin() + static_cast<long>(C.inpos));
        C.inpos = 0;
    }
    return 0;
}
