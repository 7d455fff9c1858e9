// Permissions of management peers: "control.map" in "lib" says which
// authentication method each peer and command gets; "masters" in "conf"
// lists the management stations. Read once per process.
#include "fwd/fwauthint.h"

#include "fwobj/fwrelate.h"
#include "fwobj/fwsetaccess.h"
#include "fwobj/objdb.h"
#include "fwobj/objfile.h"
#include "fwsys/fwload.h"
#include "fwu/error.h"
#include "fwu/fwfile.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

// The command names a control.map segment may give besides "*". They are compared without regard
// to case, and the nullptr ends the list for the loops that walk it.
const char *const fwusr_commands[] = {"stat",     "escape", "tab_stat", "get_tab_name", "get_logdom", "db_download",
                                      "fetch",    "load",   "unload",   "refresh",      "getkey",     "log",
                                      nullptr};

namespace {

// The parsed control.map. It stays empty until fwusr_init succeeds or fwusr_set installs a table;
// fwusr_reset empties it again, so the next fwusr_get reads the files anew.
std::optional<std::vector<fwusr_entry>> table;

std::string trim(const std::string &s)
{
    // An all-blank string leaves b at npos and gives "".
    size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// Each separator ends a field, so empty fields are kept: "a,,b" gives "a", "", "b", "a," gives
// "a", "", and "" gives one empty field, because the loop runs while i <= size. Callers skip or
// reject empty fields themselves.
std::vector<std::string> split(const std::string &s, const char *seps)
{
    std::vector<std::string> out;
    size_t i = 0;
    while (i <= s.size()) {
        size_t j = s.find_first_of(seps, i);
        if (j == std::string::npos)
            j = s.size();
        out.push_back(s.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

// Accepts only dotted IPv4 text that starts with a digit, so names never reach a resolver; the
// address is kept in network order as inet_pton gives it.
bool numeric(const std::string &s, uint32_t *addr)
{
    in_addr a;
    if (s.empty() || s[0] < '0' || s[0] > '9' || inet_pton(AF_INET, s.c_str(), &a) != 1)
        return false;
    *addr = a.s_addr;
    return true;
}

// The address ranges of an object of the objects database. 0, or -1 for a
// group that holds itself or an object without an address.
int object_srcs(fwset *obj, std::vector<fwusr_src> *out)
{
    // Mask 0 makes the range match every address in contains.
    if (obj_is_any(obj)) {
        out->push_back({0, 0});
        return 0;
    }
    if (is_group(obj)) {
        std::vector<fwset *> leaves;
        std::string loop;
        // A flattening failure fails the whole object, and so does one failing member; ranges
        // already pushed into out stay there.
        if (gen_flatten_group(obj, leaves, &loop) < 0)
            return -1;
        for (fwset *m : leaves)
            if (object_srcs(m, out) < 0)
                return -1;
        return 0;
    }
    const char *type = obj_type(obj);
    uint32_t a, m;
    if (strcasecmp(type, "network") == 0) {
        if (!numeric(obj_attr(obj, "ipaddr"), &a) || !numeric(obj_attr(obj, "netmask"), &m))
            return -1;
        out->push_back({a & m, m});
        return 0;
    }
    std::vector<uint32_t> addrs;
    // Other objects match each address fwhostaddrs gives for the name exactly; the ipaddr
    // attribute is used only when it gives none.
    if (fwhostaddrs(obj->getname().str(), &addrs) <= 0) {
        if (!numeric(obj_attr(obj, "ipaddr"), &a))
            return -1;
        addrs.push_back(a);
    }
    for (uint32_t x : addrs)
        out->push_back({x, 0xffffffffu});
    return 0;
}

// One source name: an object of the objects database or a numeric address.
int name_srcs(const std::string &name, std::vector<fwusr_src> *out)
{
    uint32_t a;
    if (numeric(name, &a)) {
        out->push_back({a, 0xffffffffu});
        return 0;
    }
    // Names are looked up only as "netobj" in fw_objects; with no objects database loaded, every
    // non-numeric name fails.
    fwset *obj = fw_objects ? set_findname(fw_objects, name.c_str(), "netobj") : nullptr;
    if (!obj) {
        error(0, 0, "Authentication error: \"%s\" is neither an object of the objects database nor a numeric "
                    "address (names are not looked up in DNS)",
              name.c_str());
        errno = ENOENT;
        return -1;
    }
    if (object_srcs(obj, out) < 0) {
        errno = EINVAL;
        return -1;
    }
    return 0;
}

bool known_command(const std::string &c)
{
    if (c == "*")
        return true;
    for (int i = 0; fwusr_commands[i]; i++)
        if (strcasecmp(c.c_str(), fwusr_commands[i]) == 0)
            return true;
    return false;
}

std::string lower(std::string s)
{
    for (char &c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool read_file(const std::string &path, std::string *out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    *out = ss.str();
    return true;
}

// A null service is covered only by "*".
bool covers(const fwusr_seg &s, const char *service)
{
    for (const std::string &c : s.cmds)
        if (c == "*" || (service && strcasecmp(c.c_str(), service) == 0))
            return true;
    return false;
}

bool contains(const fwusr_entry &e, uint32_t addr)
{
    for (const fwusr_src &s : e.srcs)
        if ((addr & s.mask) == (s.addr & s.mask))
            return true;
    return false;
}

}  // namespace

int fwusr_parse_masters(const char *text, size_t len, std::vector<fwusr_src> *out)
{
    int rc = 0;
    // A bad line is reported and turns the result to -1, but parsing goes on, so out still gets
    // the ranges of every good line.
    for (const std::string &raw : split(std::string(text, len), "\n")) {
        std::string line = trim(raw);
        if (line.empty() || line[0] == '#')
            continue;
        if (name_srcs(line, out) < 0) {
            error(0, -1, "Authentication error: Cannot parse <%s>", line.c_str());
            rc = -1;
        }
    }
    return rc;
}

int fwusr_parse(const char *text, size_t len, const char *masters, std::vector<fwusr_entry> *out)
{
    // Each line reads "SOURCES: CMDS/METHOD ...". Errors are reported and make the result -1
    // without stopping, and every line with a colon still lands in out with whatever parsed.
    out->clear();
    int rc = 0, lineno = 0;
    // The masters file is parsed at most once, at the first "masters" source, and its ranges are
    // shared by every later line. It is emplaced even when parsing fails, so the failure is
    // reported only at the first use.
    std::optional<std::vector<fwusr_src>> mastersrcs;
    for (const std::string &raw : split(std::string(text, len), "\n")) {
        lineno++;
        std::string line = trim(raw);
        if (line.empty() || line[0] == '#')
            continue;
        size_t colon = line.find(':');
        if (colon == std::string::npos) {
            error(0, 0, "Badly formatted line: \"%s\"", line.c_str());
            rc = -1;
            continue;
        }
        fwusr_entry e;
        // The 1-based line in the file, counting blank and comment lines.
        e.line = lineno;
        std::string srcs = trim(line.substr(0, colon));
        // Any sources field starting with "CLIENT" marks a client entry; its sources are not
        // parsed.
        if (srcs.compare(0, 6, "CLIENT") == 0) {
            e.client = true;
        } else {
            for (const std::string &n : split(srcs, ",")) {
                std::string name = trim(n);
                int r = 0;
                if (name == "*") {
                    e.srcs.push_back({0, 0});
                } else if (name == "masters") {
                    if (!mastersrcs) {
                        mastersrcs.emplace();
                        if (!masters) {
                            errno = ENOENT;
                            r = -1;
                        } else {
                            r = fwusr_parse_masters(masters, strlen(masters), &*mastersrcs);
                        }
                    }
                    e.srcs.insert(e.srcs.end(), mastersrcs->begin(), mastersrcs->end());
                } else if (name.empty()) {
                    errno = EINVAL;
                    r = -1;
                } else {
                    r = name_srcs(name, &e.srcs);
                }
                if (r < 0) {
                    error(0, -1, "Authentication error: Cannot parse <%s>", name.c_str());
                    rc = -1;
                }
            }
        }
        for (const std::string &seg : split(line.substr(colon + 1), " \t\r")) {
            if (seg.empty())
                continue;
            size_t slash = seg.find('/');
            // A segment needs exactly one '/' with text on both sides: "fetch,load/skey" passes,
            // while "/skey", "fetch/" and "a/b/c" are rejected.
            if (slash == std::string::npos || slash == 0 || slash + 1 == seg.size() ||
                seg.find('/', slash + 1) != std::string::npos) {
                error(0, 0, "Authentication Error: Badly formatted segment: \"%s\"", seg.c_str());
                rc = -1;
                continue;
            }
            fwusr_seg s;
            s.method = seg.substr(slash + 1);
            for (const std::string &c : split(seg.substr(0, slash), ",")) {
                // An illegal command is dropped but its segment kept; a segment left with no
                // commands matches nothing in covers.
                if (!known_command(c)) {
                    error(0, 0, "Authentication error: Illegal command <%s> in control.map", c.c_str());
                    rc = -1;
                    continue;
                }
                s.cmds.push_back(lower(c));
            }
            e.segs.push_back(std::move(s));
        }
        out->push_back(std::move(e));
    }
    return rc;
}

int fwusr_init()
{
    char path[FW_PATHMAX];
    std::string text, masters;
    if (!fw_filename(path, nullptr, "control.map", "lib", "control.map", nullptr) || !read_file(path, &text)) {
        error(1, 0, "Authentication error: Cannot open control.map file. Aborting");
        return -1;
    }
    // The masters file is optional; without it, a "masters" source fails with ENOENT in
    // fwusr_parse.
    bool have_masters = read_file(fwkey_path("masters"), &masters);
    if (!fw_objects)
        load_objects();
    std::vector<fwusr_entry> t;
    if (fwusr_parse(text.data(), text.size(), have_masters ? masters.c_str() : nullptr, &t) < 0) {
        error(1, 0, "Authentication error: errors in %s. Aborting", path);
        return -1;
    }
    // The table is set only when the whole parse succeeded, so after a failure the next fwusr_get
    // tries the files again.
    table = std::move(t);
    return 0;
}

const char *fwusr_get(uint32_t addr, const char *service)
{
    const char *found = nullptr;
    if (table || fwusr_init() == 0) {
        for (const fwusr_entry &e : *table) {
            // Address 0 selects CLIENT entries only; any other address selects non-client entries
            // with a range containing it. The first entry in file order that has a covering
            // segment wins, and within it the first such segment. The returned text lives in table
            // until fwusr_reset or fwusr_set.
            if (addr ? e.client || !contains(e, addr) : !e.client)
                continue;
            for (const fwusr_seg &s : e.segs)
                if (covers(s, service)) {
                    found = s.method.c_str();
                    break;
                }
            if (found)
                break;
        }
    }
    herror("fwuse_get: auth method for %s: %s", service ? service : "", found ? found : "not found");
    return found;
}

void fwusr_reset()
{
    table.reset();
}

void fwusr_set(std::vector<fwusr_entry> t)
{
    // The next fwusr_get uses this table without reading any file.
    table = std::move(t);
}
