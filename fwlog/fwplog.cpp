// The log viewer: reading a log file record by record, and printing a
// record (or running its alert) with the formats of the policy that made
// it. Records whose policy's formats have not come yet are held back until
// its log-info record arrives.
#include "fwlog/fwplogrun.h"

#include "fwlog/fwlogfile.h"
#include "fwset/fwset.h"
#include "fwset/fwsetio.h"
#include "fwu/error.h"
#include "fwu/stime.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

// Reads log records in order, routes each by type and format, and prints it as a line or as an
// attributed set, or runs its alert, using the format set that log_findset returns for the
// record's host, fid and sequence number. log_readfile drives the loop: interface-list,
// filter-reset and log-info records update the host and format tables, log-system records print
// from fixed texts, and other formats go to log_p. When no set is known and queuing is on, log_p
// keeps a copy in P.queue. A later log-info record for the same host and fid releases those
// records, and plog_flush_queue handles the rest at the end. Lines gather in P.out and are written
// out in large pieces by plog_out_flush, which other writers call first.
PlogState P;

namespace {

// Records held back, in all and by their bytes; past either bound the
// oldest is printed at once (as a record without formats).
constexpr size_t MAXQUEUE = 100000;
constexpr size_t MAXQUEUEBYTES = 16u << 20;

// Indexed by the kind word at the start of a log-system body. Kind 2 has no text and, like any
// kind past the table, prints the generic message.
const char *const systexts[] = {
    "started logging %s", "stopped logging %s", nullptr, "started sending log to %s", "installed %s",
    "security policy uninstalled",
};

bool in_window(const fwlogrec &h)
{
    // Both bounds are inclusive.
    if (P.has_start && static_cast<time_t>(h.time) < P.start)
        return false;
    if (P.has_end && static_cast<time_t>(h.time) > P.end)
        return false;
    return true;
}

void report(const fwlogrec &h, const char *reason, int bytes)
{
    plog_out_flush();
    char fmt[24];
    snprintf(fmt, sizeof fmt, "%s", log_formatname(h.format));
    // The first failure goes through error() with status 0; every later one goes straight to
    // standard error after standard output is flushed.
    if (!P.reported) {
        P.reported = true;
        error(0, 0, "%s %s %s %s %s fid %x len %d (%d)", sltime(h.time), log_hostname(h.orig), reason,
              log_typename(h.type), fmt, h.fid, h.len, bytes);
        return;
    }
    fflush(stdout);
    fprintf(stderr, "%s %s %s %s %s fid %x len %d (%d)\n", sltime(h.time), log_hostname(h.orig), reason,
            log_typename(h.type), fmt, h.fid, h.len, bytes);
}

void put_attr(fwset *set, const char *name, const char *value)
{
    set->append(FwAtom(name), new fwset(FwAtom(value)));
}

// The attributes every record has in set form.
fwset *base_set(const fwlogrec &h)
{
    auto *set = new fwset();
    char buf[32];
    // The time attribute always carries full dates; the setting is restored to P.fulldates right
    // after.
    ltime_fulldates(1);
    put_attr(set, "time", ltime(h.time));
    ltime_fulldates(P.fulldates);
    put_attr(set, "action", ifaction(log_action(&h), h.format));
    put_attr(set, "orig", log_hostname(h.orig));
    // Only the two low bits are the direction; the bits above may hold the action.
    snprintf(buf, sizeof buf, "%d", h.dir & 3);
    put_attr(set, "dir", buf);
    put_attr(set, "ifname", ifname(h.orig, log_ifnum(&h)));
    return set;
}

void write_set(fwset *set)
{
    // Pending lines are written first, so the set follows them in the output.
    plog_out_flush();
    sio_write(stdout, set);
    fwset_destroy(set);
}

void log_sendobj(const fwlogrec &h, const log_fmt *f, const char *action_text, const unsigned char *data,
                 int nvalues)
{
    fwset *set = base_set(h);
    if (*action_text)
        put_attr(set, "type", action_text);
    char buf[32];
    snprintf(buf, sizeof buf, "%d", log_recnum());
    put_attr(set, "num", buf);
    if (fwset *fields = fwobj_log_format(f, nullptr, data, nvalues)) {
        for (int i = 0; i < fields->getnattr(); i++) {
            fwset *v = fields->get(i);
            fwset_save(v);
            set->append(fields->getattrname(i), v);
            fwset_destroy(v);
        }
        fwset_destroy(fields);
    }
    write_set(set);
}

void queue(const fwlogrec &h, const unsigned char *data, int len, unsigned long seq)
{
    // Data beyond LOG_MAXDATA is not kept.
    size_t keep = static_cast<size_t>(std::min(len, LOG_MAXDATA));
    // The oldest records are released until both bounds leave room. Queuing is switched off around
    // log_p, so a record that still has no formats is reported, not queued again.
    while (!P.queue.empty() && (P.queue.size() >= MAXQUEUE || P.queued_bytes + keep > MAXQUEUEBYTES)) {
        PlogQueued q = std::move(P.queue.front());
        P.queue.pop_front();
        P.queued_bytes -= q.data.size();
        bool was = P.queuing;
        P.queuing = false;
        log_p(q.h, q.data.data(), static_cast<int>(q.data.size()), q.seq, nullptr);
        P.queuing = was;
    }
    PlogQueued q;
    q.h = h;
    q.seq = seq;
    q.data.assign(data, data + keep);
    P.queued_bytes += keep;
    P.queue.push_back(std::move(q));
}

// Prints the records held back for (orig, fid) with the set that came.
void dequeue(uint32_t orig, uint8_t fid, const log_formatset *set)
{
    for (auto it = P.queue.begin(); it != P.queue.end();) {
        if (it->h.orig != orig || it->h.fid != fid) {
            ++it;
            continue;
        }
        PlogQueued q = std::move(*it);
        it = P.queue.erase(it);
        P.queued_bytes -= q.data.size();
        if (P.debug) {
            plog_out_flush();
            printf("DeQueued\n");
        }
        P.dequeued++;
        // The set is forced because a lookup at the record's own seq, which comes before the
        // log-info record, would find no formats.
        log_p(q.h, q.data.data(), static_cast<int>(q.data.size()), q.seq, set);
    }
}

void print_sys(const fwlogrec &h, const unsigned char *data, int len)
{
    if (!P.printing)
        return;
    // A body shorter than four bytes gets kind 0xffffffff, which falls past the table. The name
    // stops at its NUL or at len, whichever comes first.
    uint32_t kind = len >= 4 ? log_get32(data) : 0xffffffff;
    std::string name;
    if (len > 4)
        name.assign(reinterpret_cast<const char *>(data + 4), strnlen(reinterpret_cast<const char *>(data + 4),
                                                                      static_cast<size_t>(len - 4)));
    char text[600];
    if (kind < sizeof systexts / sizeof systexts[0] && systexts[kind])
        snprintf(text, sizeof text, systexts[kind], name.c_str());
    else
        snprintf(text, sizeof text, "log-system message %d %s", static_cast<int>(kind), name.c_str());
    if (P.setmode) {
        fwset *set = base_set(h);
        put_attr(set, "info", text);
        write_set(set);
        return;
    }
    {
        LogOut o(P.out);
        log_line_head(o, &h);
        o.put(text);
        o.put('\n');
    }
    if (P.out.size() >= PLOG_OUTBUF)
        plog_out_flush();
}

}  // namespace

void plog_reset()
{
    // Replaces the whole state, dropping any held-back records.
    P = PlogState{};
    ltime_reset();
    log_hosts_reset();
    log_sets_reset();
}

void log_p(const fwlogrec &h, const unsigned char *data, int len, unsigned long seq, const log_formatset *force)
{
    if (!P.printing && !P.actions)
        return;
    int action = log_action(&h);
    // An empty filter lets every action through.
    if (!P.actfilter.empty() && std::find(P.actfilter.begin(), P.actfilter.end(), action) == P.actfilter.end())
        return;
    const log_formatset *set = force ? force : log_findset(h.orig, h.fid, seq);
    if (!set) {
        if (P.queuing) {
            queue(h, data, len, seq);
            return;
        }
        report(h, "Format unavailable", len);
        return;
    }
    // fmts is indexed by the record's format byte.
    const log_fmt *f = &set->fmts[h.format];
    if (!f->defined) {
        report(h, "Unknown format", len);
        return;
    }
    int nwords = len / 4;
    char abuf[32];
    // The last 32-bit word selects the action text, and the words before it are the values.
    // Example: len 14 gives 3 words, so the third picks the text, 2 values remain, and the 2
    // trailing bytes are ignored.
    const char *action_text = nwords > 0 ? log_action_text(set, log_get32(data + 4 * (nwords - 1)), abuf) : "";
    bool alert = action_text[0] == '!';
    if (!alert && !P.printing)
        return;
    // The keyword must equal the whole action text.
    if (P.haskey && P.keyword != action_text)
        return;
    int nvalues = nwords > 0 ? nwords - 1 : 0;
    if (P.setmode) {
        if (P.printing)
            log_sendobj(h, f, action_text, data, nvalues);
        return;
    }
    log_values v;
    v.x = data;
    v.n = nwords;
    // Printed lines gather in P.out; a line only for an alert in P.line.
    LogBuf &dst = P.printing ? P.out : P.line;
    if (!P.printing)
        P.line.clear();
    // start marks where this record's line begins, so the alert receives only that line.
    size_t start = dst.size();
    {
        LogOut o(dst);
        log_line_head(o, &h);
        log_format_values(o, f, action_text, v, nvalues);
        o.put('\n');
    }
    if (alert && P.actions) {
        std::string line(dst.data() + start, dst.size() - start);
        // Lines gathered so far go out before the alert command starts.
        plog_out_flush();
        log_action(action_text, line);
    }
    if (P.out.size() >= PLOG_OUTBUF)
        plog_out_flush();
}

void plog_out_flush()
{
    // What went through stdio comes first.
    fflush(stdout);
    const char *p = P.out.data();
    size_t left = P.out.size();
    while (left > 0) {
        ssize_t w = write(STDOUT_FILENO, p, left);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            break;  // as a failed fwrite: the lines are lost
        p += w;
        left -= static_cast<size_t>(w);
    }
    P.out.clear();
}

int log_readfile()
{
    fwlogrec h;
    const unsigned char *data;
    int n;
    int count = 0;
    while ((n = log_get_ref(&h, &data)) >= 0) {
        count++;
        // seq counts every record read, filtered or not, so it follows the position in the log and
        // orders format sets against records.
        unsigned long seq = ++P.seq;
        if (P.has_host && h.orig != P.host)
            continue;
        if (h.type == LOG_T_IFLIST) {
            log_sethost_iflist(h.orig, data, n);
            continue;
        }
        if (h.type != LOG_T_LOG)
            continue;
        switch (h.format) {
        case LOG_F_RESET:
            if (n > 0)
                log_addident(h.orig, data, n, seq);
            break;
        case LOG_F_LOGSYS:
            if (in_window(h))
                print_sys(h, data, n);
            break;
        case LOG_F_LOGINFO:
            if (log_addset(h.orig, data, n, seq) == 0) {
                uint8_t fid = data[36];  // the identity's fid byte
                // The set is looked up at this record's seq, which now finds the formats just
                // registered.
                if (const log_formatset *set = log_findset(h.orig, fid, seq))
                    dequeue(h.orig, fid, set);
            }
            break;
        // Domain records are skipped.
        case LOG_F_DOMAIN:
            break;
        default:
            if (in_window(h))
                log_p(h, data, n, seq, nullptr);
            break;
        }
    }
    return count;
}

void plog_flush_queue()
{
    // Queuing goes off first, so records that still have no formats are reported, not queued
    // again.
    P.queuing = false;
    while (!P.queue.empty()) {
        PlogQueued q = std::move(P.queue.front());
        P.queue.pop_front();
        P.queued_bytes -= q.data.size();
        log_p(q.h, q.data.data(), static_cast<int>(q.data.size()), q.seq, nullptr);
    }
}
