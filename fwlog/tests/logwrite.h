// Log files for tests, written the way the collector writes them: records
// of the engine go through log_collect (the collector's own path), so
// these files hold what a daemon would store for the same messages.
#pragma once

#include "fwlog/fwlog.h"
#include "fwlog/fwlogfile.h"
#include "fwlog/fwlogger.h"
#include "fwu/stime.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// A message as the engine queues it: the data words (big-endian), then the
// trailer with format, ifact, dir and fid.
inline std::vector<unsigned char> engine_msg(uint8_t format, uint8_t ifact, uint8_t dir, uint8_t fid,
                                             const std::vector<uint32_t> &words)
{
    std::vector<unsigned char> m(words.size() * 4 + 4);
    for (size_t i = 0; i < words.size(); i++)
        log_put32(m.data() + 4 * i, words[i]);
    unsigned char *t = m.data() + words.size() * 4;
    t[0] = format;
    t[1] = ifact;
    t[2] = dir;
    t[3] = fid;
    return m;
}

// A filter identity.
inline fwid test_id(const char *name, uint8_t fid, uint32_t time = 826588800)
{
    fwid id{};
    snprintf(id.name, sizeof id.name, "%s", name);
    id.time = time;
    id.fid = fid;
    id.hostid = 0x01020304;
    id.checksum = 0xa5a5a5a5;
    return id;
}

// Appends to the log file at path (created when missing) as the collector
// of host addr does (addr as a dotted address).
class TestLog {
public:
    // The file's opening records get the time opened.
    explicit TestLog(const std::string &path, const char *addr = "10.0.0.1", uint32_t opened = 826624800)
    {
        log_set_collector_addr(inet_addr(addr));
        fw_set_now(opened);
        ok = log_open(path.c_str(), "a") == 0;
        fw_set_now(static_cast<time_t>(-1));
    }
    ~TestLog() { log_close(); }

    // Later records come from the collector of host addr.
    void from(const char *addr) { log_set_collector_addr(inet_addr(addr)); }

    // A record of a policy format, as the engine's log instruction makes
    // it: the field values, then the number of the action text.
    int user(uint32_t time, uint8_t format, int action, int ifnum, int dir, uint8_t fid,
             std::vector<uint32_t> values, uint32_t actnum = 0xffffff)
    {
        values.push_back(actnum);
        auto m = engine_msg(format, static_cast<uint8_t>(action << 6 | ifnum), static_cast<uint8_t>(dir), fid, values);
        return log_collect(m.data(), static_cast<int>(m.size()), time);
    }
    // The log-info record the engine sends when the policy id is installed
    // with this format text.
    int loginfo(uint32_t time, const fwid &id, const std::string &fmt, const std::string &dom = "")
    {
        std::vector<unsigned char> d(FWLOGDOM_SIZE + fmt.size() + dom.size() + 4, 0);
        fwid2x(&id, d.data(), FWID_SIZE);
        log_put32(d.data() + 48, static_cast<uint32_t>(fmt.size()));
        log_put32(d.data() + 52, static_cast<uint32_t>(dom.size()));
        memcpy(d.data() + FWLOGDOM_SIZE, fmt.data(), fmt.size());
        memcpy(d.data() + FWLOGDOM_SIZE + fmt.size(), dom.data(), dom.size());
        d.resize((d.size() - 4 + 3) & ~size_t{3});
        d.insert(d.end(), {LOG_F_LOGINFO, LOG_IFACT_SELF | LOG_IF_DAEMON, 0, id.fid});
        return log_collect(d.data(), static_cast<int>(d.size()), time);
    }
    // The engine's log-system message ("installed NAME" and the like).
    int sys(uint32_t time, int kind, const char *name, uint8_t fid = 0)
    {
        unsigned char d[64 + 4];
        int n = log_sysdata(kind, name, d, 64);
        d[n] = LOG_F_LOGSYS;
        d[n + 1] = LOG_IFACT_SELF | LOG_IF_DAEMON;
        d[n + 2] = 0;
        d[n + 3] = fid;
        return log_collect(d, n + 4, time);
    }
    // An interface list of host orig (network order) naming interfaces
    // 0, 1, ... in order.
    int iflist(uint32_t time, uint32_t orig, const std::vector<std::string> &names)
    {
        fwiflist l{};
        l.count = static_cast<uint32_t>(names.size());
        for (size_t i = 0; i < names.size(); i++) {
            snprintf(l.ifs[i].name, sizeof l.ifs[i].name, "%s", names[i].c_str());
            l.ifs[i].num = static_cast<uint32_t>(i);
        }
        unsigned char x[FWIFLIST_SIZE];
        fwif2x(&l, x, sizeof x);
        fwlogrec h{};
        h.type = LOG_T_IFLIST;
        h.orig = orig;
        h.time = time;
        return log_add(&h, x, FWIFLIST_SIZE);
    }
    // Any record, header as given.
    int raw(fwlogrec h, const std::vector<uint32_t> &words)
    {
        std::vector<unsigned char> d(words.size() * 4);
        for (size_t i = 0; i < words.size(); i++)
            log_put32(d.data() + 4 * i, words[i]);
        return log_add(&h, d.data(), static_cast<int>(d.size()));
    }

    bool ok = false;
};
