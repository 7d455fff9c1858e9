// Installing a load structure into the filter engine of this host.
#include "fwsys/fwload.h"
#include "fwsys/fwsys.h"

#include "fwauth/fwa_db.h"
#include "fwset/fwset.h"
#include "fwset/fwsetio.h"
#include "fwu/error.h"
#include "fwu/sysconf.h"
#include "fwu/fwfile.h"
#include "fwu/strlist.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

// Test hook: a nonzero return for a step name makes that step fail with EIO before its request is
// sent.
int (*fw_download_step_hook)(const char *step) = nullptr;

namespace {

// A step that changes the engine: its request, unless the test hook makes
// it fail.
int hooked(const char *step)
{
    if (fw_download_step_hook && fw_download_step_hook(step)) {
        errno = EIO;
        return -1;
    }
    return 0;
}

std::string my_hostname()
{
    char buf[256] = "";
    gethostname(buf, sizeof buf - 1);
    return buf;
}

// The host's own addresses as dotted text, for scope selection.
std::vector<std::string> own_hosts()
{
    std::vector<uint32_t> addrs;
    std::vector<std::string> out;
    // At most 256 addresses; a failure gives an empty list.
    if (fw_ipaddrs(&addrs, 256) < 0)
        return out;
    for (uint32_t a : addrs) {
        char buf[INET_ADDRSTRLEN];
        in_addr ia{a};
        if (inet_ntop(AF_INET, &ia, buf, sizeof buf))
            out.emplace_back(buf);
    }
    return out;
}

// The interfaces of "all": those of the host, or "lo0" when they cannot
// be had.
std::vector<std::string> all_interfaces()
{
    std::vector<std::string> out;
    // A null list gives an empty result; fw_load_filter then reports no interfaces, and fw_init
    // uses "lo0".
    if (char **ifs = fw_getiflist()) {
        for (char **p = ifs; *p; p++)
            out.emplace_back(*p);
        strlist_free(ifs);
    }
    return out;
}

// Writes the included rules: the authentication rules through the user
// database module, the encryption rules to "cryptrules.C.tmp". 0, 1 after
// parse errors, -7 when authentication rules need a daemon that is not
// configured, -1 on a write failure.
int put_included_rules(const fw_loadst &ld)
{
    fwset *rules = nullptr;
    // Rules text whose first character is NUL counts as none. Every parse error is printed, and
    // any error or a null parse result returns 1.
    if (!ld.rules.empty() && ld.rules[0]) {
        sio_setfile("Included Rules");
        rules = sio_sread(ld.rules.c_str());
        char **errs = sio_error();
        bool bad = errs && *errs;
        for (char **e = errs; e && *e; e++)
            error(0, 0, "%s", *e);
        sio_setfile(nullptr);
        if (bad || !rules) {
            if (rules) {
                fwset_save(rules);
                fwset_destroy(rules);
            }
            return 1;
        }
    } else {
        // Without rules an empty set still goes through, so both rule files are written.
        rules = new fwset(FwAtom("Included Rules"));
    }
    fwset_save(rules);
    int rc = fwauth_rules_set(rules, "authrules.C.tmp");
    if (rc == 0) {
        char path[FW_PATHMAX];
        fwset *crypt = rules->get(FwAtom("crypt"));
        FILE *fp = fw_filename(path, "database", "cryptrules.C.tmp", nullptr, nullptr, nullptr) ? fopen(path, "w")
                                                                                              : nullptr;
        // Without a "crypt" member the file is still written, empty.
        bool ok = fp && (!crypt || sio_write(fp, crypt) == 0) && fflush(fp) == 0 && fsync(fileno(fp)) == 0;
        if (fp)
            ok = fclose(fp) == 0 && ok;
        if (!ok) {
            error(0, -1, "Unable to write %s", path);
            rc = -1;
        }
    } else if (rc == 1) {
        // A return of 1 from fwauth_rules_set becomes -7; other nonzero values pass through.
        rc = -7;
    }
    fwset_destroy(rules);
    return rc;
}

void banner(const char *name, const char *host, const std::vector<std::string> &ifs)
{
    if (*name)
        printf("\nLoading Security Policy %s on", name);
    else
        printf("\nUnLoading Security Policy from");
    // No interfaces print as "all.all"; {"le0.in"} prints " le0.in@host" and two specs print "
    // {le0.in,le1.out }@host".
    if (ifs.size() == 1 || ifs.empty()) {
        printf(" %s@%s\n", ifs.empty() ? "all.all" : ifs[0].c_str(), host);
        return;
    }
    printf(" {");
    for (size_t i = 0; i < ifs.size(); i++)
        printf("%s%s", i ? "," : "", ifs[i].c_str());
    printf(" }@%s\n", host);
}

}  // namespace

std::string (*fw_code_refusal)(const fw_loadst &ld, const std::vector<uint32_t> &code) = nullptr;

int fw_do_load_filter(const char *host, const char *ifname, int flag, const uint32_t *code, int len,
                      const char *dir, int disp, const fwid &id)
{
    fw_filter f{};
    f.id = id;
    snprintf(f.ifname, sizeof f.ifname, "%s", ifname);
    f.flags = static_cast<uint32_t>(flag);
    // Any direction other than "out" counts as inbound.
    f.dir = strcmp(dir, "out") == 0 ? FW_DIR_OUT : FW_DIR_IN;
    // A len of 0 or less means removal: no code words and displacement -1.
    f.len = static_cast<uint32_t>(len > 0 ? len : 0);
    f.disp = len > 0 ? disp : -1;
    if (fw_load_verbose)
        printf("%s %s.%s@%s len %d\n", len > 0 ? "Loading" : "UnLoading", ifname, dir, host, len);
    // The device refuses more; say which setting holds the limit.
    if (long limit = fw_code_limit(); len > limit) {
        error(0, 0, "%s.%s: %d code words, more than the code limit %ld (%s in conf/sys.conf)", ifname, dir, len,
              limit, FW_CODE_LIMIT_NAME);
        errno = EINVAL;
        return -1;
    }
    // The hook is consulted after the limit check, so an oversize load fails the same way with or
    // without it.
    if (hooked(len > 0 ? "load filter" : "unload filter") < 0)
        return -1;
    if (len <= 0)
        return fwioctl(FWUNLOADFILTER, &f) < 0 ? -1 : 0;
    // A zero handle means the code buffer could not be passed, and the load fails without a
    // request.
    FwAddr a(const_cast<uint32_t *>(code), static_cast<size_t>(len) * 4);
    f.code = a;
    if (!f.code)
        return -1;
    return fwioctl(FWLOADFILTER, &f) < 0 ? -1 : 0;
}

int fw_load_filter(const char *host, const char *spec, const fw_loadst &ld)
{
    std::vector<std::string> hosts = own_hosts();
    // The spec has the form interface.direction: null or empty gives "all.all", "le0" alone gives
    // le0 inbound, and a direction of "all" or "inout" gives both.
    std::string s = spec && *spec ? spec : "all.all";
    auto dot = s.find('.');
    std::string ifpart = dot == std::string::npos ? s : s.substr(0, dot);
    std::string dirpart = dot == std::string::npos ? "in" : s.substr(dot + 1);
    std::vector<std::string> dirs;
    if (dirpart == "all" || dirpart == "inout")
        dirs = {"in", "out"};
    else
        dirs = {dirpart};
    std::vector<std::string> ifs;
    if (ifpart == "all") {
        // "all" needs the host's interface list; without one nothing is loaded and errno is ENXIO.
        ifs = all_interfaces();
        if (ifs.empty()) {
            error(0, 0, "Cannot get interface list");
            errno = ENXIO;
            return -1;
        }
    } else {
        ifs = {ifpart};
    }
    std::vector<uint32_t> code;
    for (const std::string &ifname : ifs)
        for (const std::string &d : dirs) {
            int disp;
            // The code and displacement for this interface and direction come from fw_scope; empty
            // code makes fw_do_load_filter unload the pair.
            fw_scope(ld, ifname.c_str(), d.c_str(), hosts, &code, &disp);
            int rc = fw_do_load_filter(host, ifname.c_str(), 0, code.data(), static_cast<int>(code.size()), d.c_str(),
                                       disp, ld.id);
            if (rc != 0) {
                // The engine refuses code it cannot run safely; its reason
                // is the loader's, which this process can give too.
                std::string why;
                // Only a load refused with EINVAL, with the hook set, asks for the reason.
                if (errno == EINVAL && !code.empty() && fw_code_refusal)
                    why = fw_code_refusal(ld, code);
                int e = errno;
                if (!why.empty())
                    error(0, 0, "%s.%s: Failed to load Security Policy: the engine refuses the code: %s",
                          ifname.c_str(), d.c_str(), why.c_str());
                else
                    error(0, -1, "%s.%s: Failed to %s Security Policy", ifname.c_str(), d.c_str(),
                          code.empty() ? "unload" : "load");
                // With the reason given, the summary adds no system error.
                errno = why.empty() ? e : 0;
                // The first failure stops the loop; pairs loaded before it stay in the engine.
                return rc;
            }
        }
    return 0;
}

int fw_init(int removing)
{
    // Unless removing, every interface, or "lo0" when none are listed, is unloaded in both
    // directions before the reset.
    if (!removing) {
        std::vector<std::string> ifs = all_interfaces();
        if (ifs.empty())
            ifs = {"lo0"};
        for (const std::string &i : ifs)
            for (const char *d : {"in", "out"})
                if (fw_do_load_filter("localhost", i.c_str(), 0, nullptr, 0, d, -1, fwid{}) != 0) {
                    error(0, -1, "%s.%s: Failed to unload Security Policy", i.c_str(), d);
                    return 1;
                }
    }
    // The reset steps run in order, and the first failure stops the rest.
    if (hooked("reset") < 0 || fw_reset_tables() < 0 || fw_reset_hostaddr() < 0 || fw_reset_tzoff() < 0) {
        error(0, -1, "Failed to reset the filter engine");
        return 1;
    }
    return 0;
}

int fw_bind_interfaces(const std::vector<fw_ifbind> &binds)
{
    for (const fw_ifbind &b : binds) {
        fw_ifbind r = b;
        if (hooked("bind") < 0 || fwioctl(FWBINDIF, &r) < 0) {
            error(0, -1, "Failed to bind interface %.15s to %u", b.ifname, b.num);
            return -1;
        }
    }
    return 0;
}

int fw_load_tables(const std::vector<fw_table> &tables)
{
    for (const fw_table &t : tables) {
        fw_tabrec r = t.rec;
        // The width is that of the longest row, at least 1: rows {1,2} and {3} give width 2, words
        // {1,2,3,0} and count 2.
        uint32_t width = 1;
        for (const auto &row : t.rows)
            width = std::max<uint32_t>(width, static_cast<uint32_t>(row.size()));
        // Rows shorter than the widest are padded with zero words.
        std::vector<uint32_t> words(t.rows.size() * width, 0);
        for (size_t i = 0; i < t.rows.size(); i++)
            std::copy(t.rows[i].begin(), t.rows[i].end(), words.begin() + static_cast<long>(i * width));
        r.width = width;
        r.count = static_cast<uint32_t>(t.rows.size());
        FwAddr a(words.data(), words.size() * 4);
        // A table without rows sends buffer address 0 with count 0.
        r.buf = words.empty() ? 0 : static_cast<uint32_t>(a);
        if (fw_load_verbose)
            printf("Load %s id %d vals %d\n", r.name, static_cast<int>(r.id), static_cast<int>(r.count));
        // A nonempty table whose buffer could not be passed fails like a refused request.
        if (hooked("table") < 0 || (!words.empty() && !r.buf) || fwioctl(FWLOADTAB, &r) < 0) {
            error(0, -1, "Failed to load table %.31s", t.rec.name);
            return -1;
        }
    }
    return 0;
}

int fw_put_log_dom(const fw_loadst &ld)
{
    std::string dom;
    for (const std::string &d : ld.domains)
        dom += d;
    // The record is the fwlogdom header with both lengths, then the log formats, then the domains
    // joined without separators.
    fwlogdom h{ld.id, static_cast<uint32_t>(ld.logfmt.size()), static_cast<uint32_t>(dom.size())};
    std::string buf(reinterpret_cast<const char *>(&h), sizeof h);
    buf += ld.logfmt;
    buf += dom;
    if (hooked("log structure") < 0 || fwwrite(buf.data(), static_cast<int>(buf.size())) < 0) {
        // On E2BIG the message gives the size of the whole record.
        if (errno == E2BIG) {
            error(0, 0, "Failed to send the log structure: the log formats and domains of %.32s take %zu bytes, "
                        "more than the %d bytes the log structure holds",
                  ld.id.name, buf.size(), FW_LOGDOM_SIZE);
            errno = 0;  // said: the summary adds no system error
        } else {
            error(0, -1, "Failed to send the log structure");
        }
        return -1;
    }
    return 0;
}

namespace {

// The requests of an installation, from the removal of the old code to the
// log structure, which makes the engine switch to the new policy.
int download_steps(const fw_loadst &ld, const char *host, const std::vector<std::string> &ifs, bool &changed)
{
    bool code = !ld.code.empty();
    // A failed open comes before any change, so changed stays false.
    if (fwopen(0) < 0)
        return 1;
    // Connections are saved only when new code replaces the old; saved then decides whether they
    // are dropped or restored.
    bool saved = code && fw_save_connections("connections") == 0;
    if (code) {
        changed = true;
        // fw_init(0) unloads every interface in both directions and resets the engine.
        if (fw_init(0) != 0)
            return 1;
    }
    // Bindings and tables change the engine even when the policy has no code.
    changed = true;
    if (fw_bind_interfaces(ld.ifbinds) < 0 || fw_load_tables(ld.tables) < 0) {
        if (saved)
            fw_drop_connections();
        return 1;
    }
    // A failed restore is only a warning; the installation goes on.
    if (code && saved && fw_restore_connections("old_connections") < 0)
        error(0, 0, "Warning: Failed to Restore Connections");
    int rc;
    // With no specs the "all.all" default is loaded.
    if (ifs.empty()) {
        if ((rc = fw_load_filter(host, nullptr, ld)) != 0)
            return rc;
    }
    for (const std::string &spec : ifs)
        if ((rc = fw_load_filter(host, spec.c_str(), ld)) != 0)
            return rc;
    // The log structure goes last, after every filter is in place.
    return fw_put_log_dom(ld) < 0 ? 1 : 0;
}

}  // namespace

int fw_download(const fw_loadst &ld, const char *host, const std::vector<std::string> &ifs, bool *touched)
{
    bool dummy;
    // A null touched is replaced by a local, so the steps can always set it.
    bool &changed = touched ? *touched : dummy;
    changed = false;
    std::string me = my_hostname();
    banner(ld.id.name, me.c_str(), ifs);

    // The rule files are written before the device is opened, so a failure here leaves the engine
    // untouched; -7 is also put in errno.
    int rc = put_included_rules(ld);
    if (rc != 0) {
        if (rc == -7)
            errno = -7;
        return rc == -7 ? -7 : 1;
    }
    rc = download_steps(ld, host, ifs, changed);
    // Only a failure after a change closes the device.
    if (rc != 0 && changed) {
        // The engine keeps what it staged for this installation only while
        // the device stays open: closing it makes the engine drop it, and
        // the next request opens a fresh connection.
        int e = errno;
        fwclose();
        errno = e;
    }
    return rc;
}
