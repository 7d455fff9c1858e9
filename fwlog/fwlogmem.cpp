// Format sets by filter identity. A log holds records of several policies
// (one after the other, and from several hosts at once on a log server);
// a record names its policy only by (origin, fid), so each log-info record
// registers its formats for that pair as of its place in the log, and a
// record takes the newest set registered at or before its own place.
#include "fwlog/fwplog.h"

#include "fwu/error.h"

#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>

namespace {

// Entries kept; the oldest go first. Sequential reading only ever needs
// the newest of each identity, so this only bounds what a log with very
// many installations can cost.
constexpr size_t MAXSETS = 4096;

struct SetEntry {
    uint32_t orig;
    uint8_t fid;
    unsigned long seq;
    fwid id;
    std::string text;                     // the format text the set was parsed from
    std::shared_ptr<log_formatset> set;   // null: formats not come yet
};

struct MemState {
    std::deque<SetEntry> sets;  // newest first
};
MemState M;

SetEntry *newest(uint32_t orig, uint8_t fid)
{
    for (auto &e : M.sets)
        if (e.orig == orig && e.fid == fid)
            return &e;
    return nullptr;
}

bool same_id(const fwid &a, const fwid &b)
{
    return strncmp(a.name, b.name, sizeof a.name) == 0 && a.time == b.time && a.hostid == b.hostid &&
           a.checksum == b.checksum;
}

void push(SetEntry e)
{
    M.sets.push_front(std::move(e));
    if (M.sets.size() > MAXSETS)
        M.sets.pop_back();
}

}  // namespace

const log_formatset *log_findset(uint32_t orig, uint8_t fid, unsigned long seq)
{
    for (const auto &e : M.sets)
        if (e.orig == orig && e.fid == fid && e.seq <= seq)
            return e.set.get();
    return nullptr;
}

int log_addset(uint32_t orig, const void *data, int len, unsigned long seq)
{
    if (len < FWLOGDOM_MINVALID)
        return -1;
    const auto *b = static_cast<const unsigned char *>(data);
    fwid id;
    x2fwid(b, len, &id);
    uint32_t fmtlen = log_get32(b + 48), domlen = log_get32(b + 52);
    if (uint64_t{FWLOGDOM_SIZE} + fmtlen + domlen > static_cast<uint64_t>(len))
        return -1;
    std::string text(reinterpret_cast<const char *>(b + FWLOGDOM_SIZE), fmtlen);
    uint8_t fid = id.fid;
    // A log-info record repeated for a new log file (or a reinstallation of
    // the same policy) keeps the set it already has.
    if (SetEntry *e = newest(orig, fid); e && e->set && same_id(e->id, id) && e->text == text)
        return 0;
    auto set = std::make_shared<log_formatset>();
    if (log_parseformat(text.data(), set.get(), static_cast<int>(text.size())) < 0)
        return -1;
    push(SetEntry{orig, fid, seq, id, std::move(text), std::move(set)});
    return 0;
}

int log_addident(uint32_t orig, const void *data, int len, unsigned long seq)
{
    fwid id;
    if (x2fwid(data, len, &id) < 0)
        return -1;
    if (SetEntry *e = newest(orig, id.fid); e && same_id(e->id, id))
        return 0;
    push(SetEntry{orig, id.fid, seq, id, std::string(), nullptr});
    return 0;
}

void log_sets_reset()
{
    M.sets.clear();
}
