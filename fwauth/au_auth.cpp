// User authentication: identify, authenticate by the user's scheme, check
// the time limits, ask for the destination, match the authentication rules.
//
// The objects ("objects.C" in "conf") and the rules ("authrules.C" in
// "database") are read once per process and the rules compiled into
// address ranges and service name sets, so that a match is a walk over
// plain data; au_reset forgets both.
#include "fwauth/au_auth.h"

#include "fwauth/fwa_db.h"
#include "fwauth/fwlogapi.h"
#include "fwauth/skey.h"
#include "fwobj/fwrelate.h"
#include "fwset/fwsetio.h"
#include "fwu/error.h"
#include "fwu/fwfile.h"
#include "fwu/hostaddr.h"

#include <crypt.h>
#include <fcntl.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <shadow.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

// ---------------------------------------------------------------- texts

// The dialogue of one au_auth call.
struct Dialogue {
    // Output callback of the current au_auth call; tell does nothing while it is null.
    au_print_t print = nullptr;
    // Input callback of the current call; ask returns -1 while it is null.
    au_prompt_t prompt = nullptr;
};
Dialogue D;

// Shows a message built from a format of this file (never from user text).
__attribute__((format(printf, 1, 2))) void tell(const char *fmt, ...)
{
    // Messages are cut to 1023 bytes.
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (D.print)
        D.print(buf);
}

// Sets the logged reason, built the same way.
__attribute__((format(printf, 1, 2))) void reason(const char *fmt, ...)
{
    // Reasons are cut to 511 bytes.
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    fwlog_addlog("reason", buf);
}

// Requires size of at least 1. buf is emptied before asking and its last byte is forced to NUL
// afterwards, so the caller gets a terminated string even if the callback filled the whole buffer.
int ask(const char *prompt, char *buf, int size, int echo)
{
    buf[0] = '\0';
    if (!D.prompt || D.prompt(prompt, buf, size, echo) < 0)
        return -1;
    buf[size - 1] = '\0';
    return 0;
}

std::string lower(const char *s)
{
    std::string r(s ? s : "");
    for (char &c : r)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return r;
}

// Small letters without blanks: "User Auth" and "UserAuth" are one action.
std::string squeeze(const char *s)
{
    std::string r;
    for (const char *p = s; p && *p; ++p)
        if (*p != ' ' && *p != '\t')
            r += static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    return r;
}

// ---------------------------------------------------------------- hooks

time_t (*clock_fn)() = nullptr;
// Set through au_set_pwlookup. While it is null, the system databases are used.
au_pwlookup_t pwlookup_fn = nullptr;

// This is the one clock for expiry, time limits and the tally; au_set_clock can replace it.
time_t now()
{
    return clock_fn ? clock_fn() : time(nullptr);
}

// The system's databases (getpwnam and getspnam: the processes are single
// threaded, and test wrappers of these databases replace exactly these).
int system_pwlookup(const char *user, std::string *hash, int *expired)
{
    struct passwd *pw = getpwnam(user);
    if (!pw)
        return -1;
    *hash = pw->pw_passwd ? pw->pw_passwd : "";
    *expired = 0;
    // When a shadow entry exists, its hash replaces the passwd field.
    if (struct spwd *sp = getspnam(user)) {
        *hash = sp->sp_pwdp ? sp->sp_pwdp : "";
        // sp_expire counts days since the epoch, so the current time is turned into a day number.
        // The account is expired from that day on; a non-positive sp_expire means no expiry.
        long today = static_cast<long>(now() / 86400);
        if (sp->sp_expire > 0 && today >= sp->sp_expire)
            *expired = 1;
    }
    return 0;
}

// ---------------------------------------------------------------- objects

// Address ranges [lo, hi] in host order; any covers everything.
struct AddrSet {
    // With any set, the ranges are ignored and every address is inside.
    bool any = false;
    std::vector<std::pair<uint32_t, uint32_t>> r;
    // Ranges are inclusive and may overlap. It is a linear walk that stops at the first hit.
    bool has(uint32_t a) const
    {
        if (any)
            return true;
        for (const auto &p : r)
            if (a >= p.first && a <= p.second)
                return true;
        return false;
    }
};

// *ok is false for a null text or one that parse_ipv4 does not accept with 1.
uint32_t host_order(const char *text, bool *ok)
{
    unsigned v = 0;
    *ok = text && parse_ipv4(text, &v) == 1;
    return v;
}

struct Objects {
    // loaded means a read was tried; ok means it succeeded. Neither is cleared except by au_reset,
    // so a failed read is not retried.
    bool loaded = false;
    bool ok = false;
    // Owns the parsed file. The index maps and the caches point into it.
    fwset_held root;
    // Named members of the netobj, servobj and trackobj groups, keyed by name in small letters.
    std::unordered_map<std::string, fwset *> net, serv, track;
    // Address sets already worked out, keyed by small-letter name. References to entries stay
    // valid as more are added, because unordered_map does not move its elements.
    std::unordered_map<std::string, AddrSet> addr_cache;
    std::unordered_map<std::string, std::unordered_set<std::string>> serv_cache;
};
Objects O;

// Only unnamed members are indexed. If two names differ only in case, the first one wins, since
// emplace keeps an existing key.
void index_group(fwset *root, const char *group, std::unordered_map<std::string, fwset *> &out)
{
    fwset *g = root ? root->get(FwAtom(group)) : nullptr;
    for (int i = 0; g && i < g->getnattr(); ++i)
        if (g->getattrname(i).isempty() && g->get(i))
            out.emplace(lower(g->get(i)->getname().c_str()), g->get(i));
}

// Reads the objects once: 0, or -1 after "could not read conf/objects.C.
// Aborting ...".
int load_objects()
{
    if (O.loaded)
        return O.ok ? 0 : -1;
    O.loaded = true;
    char path[FW_PATHMAX];
    FILE *fp = nullptr;
    if (fw_filename(path, nullptr, "objects.C", "conf", nullptr, "FW_CONF"))
        fp = fopen(path, "r");
    fwset *root = fp ? sio_read(fp) : nullptr;
    if (fp)
        fclose(fp);
    if (!root) {
        error(0, 0, "could not read conf/objects.C. Aborting ...");
        return -1;
    }
    O.root.reset(root);
    index_group(root, "netobj", O.net);
    index_group(root, "servobj", O.serv);
    index_group(root, "trackobj", O.track);
    O.ok = true;
    return 0;
}

// The addresses an object (or a name) stands for: a host's address and its
// interfaces', a network's range, a group's members (each group once), the
// dotted address of a name that is none of these.
void addr_of(fwset *obj, const std::string &name, AddrSet &out, std::set<std::string> &seen, int depth)
{
    if (obj_is_any(obj) || !strcasecmp(name.c_str(), "any")) {
        out.any = true;
        return;
    }
    if (!obj) {
        bool ok;
        uint32_t a = host_order(name.c_str(), &ok);
        if (ok)
            out.r.emplace_back(a, a);
        return;
    }
    // The depth limit and the seen set both stop recursion. seen belongs to one top-level lookup,
    // so a group listed twice contributes only once.
    if (depth > 32 || !seen.insert(lower(name.c_str())).second)
        return;   // a group that holds itself
    // A reference without attributes: the object of that name.
    if (obj->getnattr() == 0) {
        // The full object is looked up by name. Its name is taken out of seen first; otherwise the
        // recursive call would see it as already visited and add nothing.
        auto it = O.net.find(lower(name.c_str()));
        if (it != O.net.end() && it->second != obj) {
            seen.erase(lower(name.c_str()));
            addr_of(it->second, name, out, seen, depth + 1);
            return;
        }
        // The name is not a known object, or it refers to this same set, so it is tried as a
        // dotted address.
        addr_of(nullptr, name, out, seen, depth + 1);
        return;
    }
    const std::string type = lower(obj_type(obj));
    if (type == "group") {
        // Each member is resolved through the index by name when possible; otherwise the member
        // set is used as written.
        for (int i = 0; i < obj->getnattr(); ++i)
            if (obj->getattrname(i).isempty() && obj->get(i)) {
                fwset *m = obj->get(i);
                auto it = O.net.find(lower(m->getname().c_str()));
                addr_of(it != O.net.end() ? it->second : m, m->getname().c_str(), out, seen, depth + 1);
            }
        return;
    }
    bool ok;
    uint32_t a = host_order(obj_attr(obj, "ipaddr"), &ok);
    if (type == "network") {
        bool mok;
        uint32_t m = host_order(obj_attr(obj, "netmask"), &mok);
        // The range runs from the network address to the same with all host bits set. For example,
        // a mask with the low 8 bits clear turns x.y.z.w into x.y.z.0 to x.y.z.255. A network
        // missing either value adds nothing.
        if (ok && mok)
            out.r.emplace_back(a & m, (a & m) | ~m);
        return;
    }
    // Any other type contributes its own ipaddr plus each interface's ipaddr, each as a
    // one-address range.
    if (ok)
        out.r.emplace_back(a, a);
    fwset *ifs = obj->get(FwAtom("interfaces"));
    for (int i = 0; ifs && i < ifs->getnattr(); ++i) {
        uint32_t ia = host_order(obj_attr(ifs->get(i), "ipaddr"), &ok);
        if (ok)
            out.r.emplace_back(ia, ia);
    }
}

// Memoised addr_of, keyed by small-letter name. The returned reference stays valid until au_reset
// clears the cache.
const AddrSet &addresses(const char *name)
{
    std::string key = lower(name);
    auto c = O.addr_cache.find(key);
    if (c != O.addr_cache.end())
        return c->second;
    AddrSet s;
    std::set<std::string> seen;
    auto it = O.net.find(key);
    addr_of(it != O.net.end() ? it->second : nullptr, name, s, seen, 0);
    return O.addr_cache.emplace(key, std::move(s)).first->second;
}

// The service names a service object or group stands for (small letters).
void services_of(const std::string &name, std::unordered_set<std::string> &out, int depth)
{
    // The name itself is always added, so a plain service name matches itself, and a group adds
    // its members recursively. Example: a group "web" holding "http" and "https" gives {web, http,
    // https}. The insert check also stops cycles.
    std::string key = lower(name.c_str());
    if (depth > 32 || !out.insert(key).second)
        return;
    auto it = O.serv.find(key);
    if (it == O.serv.end() || lower(obj_type(it->second)) != "group")
        return;
    fwset *g = it->second;
    for (int i = 0; i < g->getnattr(); ++i)
        if (g->getattrname(i).isempty() && g->get(i))
            services_of(g->get(i)->getname().c_str(), out, depth + 1);
}

// ---------------------------------------------------------------- rules

struct SrcEntry {
    std::string group;   // small letters
    // Where the group's members must come from; set to any when the rule names no location.
    AddrSet at;
};

struct Rule {
    fwset *set = nullptr;       // the rule as read (kept by R.root)
    std::vector<std::string> actions;   // squeezed names and types
    // svc_any is set when the rule lists "any" service. svc_neg marks a negated column and is
    // applied after the membership test.
    bool svc_any = false, svc_neg = false;
    std::unordered_set<std::string> services;
    AddrSet dst;
    bool dst_neg = false;
    std::vector<SrcEntry> src;
    // When set, the user's own sources or destinations must also hold the address.
    bool src_options = false, dst_options = false;
};

struct Rules {
    bool loaded = false;
    fwset_held root;
    std::vector<Rule> rules;
};
Rules R;

// The value is taken from the attribute's first member if it has one, else from its own name. Only
// "false", "no" (any case) and "0" count as false, so an empty value is true.
bool flag(fwset *rule, const char *attr)
{
    fwset *v = rule->get(FwAtom(attr));
    if (!v)
        return false;
    const char *t = v->getnattr() > 0 && v->get(0) ? v->get(0)->getname().c_str() : v->getname().c_str();
    return !(!strcasecmp(t, "false") || !strcmp(t, "0") || !strcasecmp(t, "no"));
}

// Flattens one rule set into plain data. Every lookup through the objects happens here, once per
// load, so matching only tests sets.
void compile_rule(fwset *set, Rule &r)
{
    r.set = set;
    std::vector<fwset *> l;
    rule_list(set, "action", l);
    for (fwset *a : l) {
        // Both the action's name and its type, if any, are kept, so a rule matches an action asked
        // for by either.
        r.actions.push_back(squeeze(a->getname().c_str()));
        if (*obj_type(a))
            r.actions.push_back(squeeze(obj_type(a)));
    }
    rule_list(set, "services", l);
    for (fwset *s : l) {
        if (obj_is_any(s))
            r.svc_any = true;
        else
            services_of(s->getname().c_str(), r.services, 0);
    }
    r.svc_neg = rule_negated(set, "services");
    rule_list(set, "dst", l);
    // The whole destination column is merged into one AddrSet. One element that covers everything
    // makes the whole column any.
    for (fwset *d : l) {
        const AddrSet &a = addresses(d->getname().c_str());
        r.dst.any = r.dst.any || a.any || obj_is_any(d);
        r.dst.r.insert(r.dst.r.end(), a.r.begin(), a.r.end());
    }
    r.dst_neg = rule_negated(set, "dst");
    rule_list(set, "src", l);
    for (fwset *s : l) {
        // "group@location" with the location in "at"; a bare group name
        // stands for the group anywhere.
        std::string name = s->getname().c_str();
        SrcEntry e;
        // Example: "admins@office" gives group "admins" and location "office". If the entry's own
        // "at" attribute is set, it wins over the text after '@'.
        size_t at = name.find('@');
        e.group = lower(name.substr(0, at).c_str());
        const char *loc = obj_attr(s, "at");
        if (at != std::string::npos && !*loc)
            loc = name.c_str() + at + 1;
        if (!*loc)
            e.at.any = true;
        else
            e.at = addresses(loc);
        r.src.push_back(std::move(e));
    }
    r.src_options = flag(set, "src_options");
    r.dst_options = flag(set, "dst_options");
}

// Reads "authrules.C" once. A missing or unreadable file is no rules.
void load_rules()
{
    // loaded is set before reading, so a missing or unreadable file is not retried until au_reset.
    if (R.loaded)
        return;
    R.loaded = true;
    char path[FW_PATHMAX];
    if (!fw_filename(path, "database", "authrules.C", nullptr, nullptr, nullptr))
        return;
    FILE *fp = fopen(path, "r");
    if (!fp)
        return;
    fwset *root = sio_read(fp);
    fclose(fp);
    if (!root)
        return;
    R.root.reset(root);
    // Only unnamed members of the root are rules. They are kept in file order, which is the order
    // au_match tries them.
    for (int i = 0; i < root->getnattr(); ++i)
        if (root->getattrname(i).isempty() && root->get(i)) {
            Rule r;
            compile_rule(root->get(i), r);
            R.rules.push_back(std::move(r));
        }
}

// ---------------------------------------------------------------- users

struct Session {
    std::string user;
    std::set<std::string> groups;   // small letters, "all users" included
    // Locations from the user record. They are used only by rules with src_options or dst_options
    // set.
    AddrSet sources, destinations;
    fwset *track = nullptr;         // rule of the last match
    // Owns the user record fetched by au_auth until the next call or au_reset.
    fwset_held user_rec;
};
Session S;

// The user's groups, followed through the groups' own "groups".
void collect_groups(fwset *rec, int depth)
{
    // Each name is inserted before it is expanded, so a group met twice, or a cycle, is expanded
    // only once. Past depth 32, names are still recorded but no longer expanded.
    fwset *g = rec ? rec->get(FwAtom("groups")) : nullptr;
    for (int i = 0; g && i < g->getnattr(); ++i) {
        if (!g->getattrname(i).isempty() || !g->get(i))
            continue;
        const char *name = g->get(i)->getname().c_str();
        if (!S.groups.insert(lower(name)).second || depth > 32)
            continue;   // seen already: a group that contains itself ends here
        fwset *grp = fwa_fetchgroup(name);
        // The fetched group record is released right after its groups are read.
        if (grp) {
            collect_groups(grp, depth + 1);
            fwset_destroy(grp);
        }
    }
}

void user_locations(fwset *rec, const char *attr, AddrSet &out)
{
    // out is cleared first, so a user without the attribute gets an empty set rather than a stale
    // one.
    out = AddrSet{};
    fwset *l = rec ? rec->get(FwAtom(attr)) : nullptr;
    for (int i = 0; l && i < l->getnattr(); ++i)
        if (l->getattrname(i).isempty() && l->get(i)) {
            const AddrSet &a = addresses(l->get(i)->getname().c_str());
            out.any = out.any || a.any;
            out.r.insert(out.r.end(), a.r.begin(), a.r.end());
        }
}

// The comparison is on squeezed names, so "Client Auth" also matches "clientauth".
bool rule_has_action(const Rule &r, const char *action)
{
    std::string a = squeeze(action);
    return std::find(r.actions.begin(), r.actions.end(), a) != r.actions.end();
}

// The first src entry whose group the user is in and whose location holds src decides the result.
// With src_options set, the user's own sources must hold src too. Failing that refuses the rule,
// even if a later entry would also have matched.
bool src_admits(const Rule &r, uint32_t src)
{
    for (const auto &e : r.src)
        if (S.groups.count(e.group) && e.at.has(src))
            return !r.src_options || S.sources.has(src);
    return false;
}

// Example: a negated column holding "ftp" admits "telnet" and refuses "ftp".
bool service_ok(const Rule &r, const char *service)
{
    bool in = r.svc_any || r.services.count(lower(service));
    return r.svc_neg ? !in : in;
}

bool dst_ok(const Rule &r, uint32_t dst)
{
    // The negation applies to the rule's own column only. dst_options still requires the user's
    // own destinations to hold dst.
    bool in = r.dst.has(dst);
    if (r.dst_neg)
        in = !in;
    return in && (!r.dst_options || S.destinations.has(dst));
}

// ---------------------------------------------------------------- timing

// A delay after each refusal: about two seconds, with jitter.
void fail_delay()
{
    // FW_AUTH_FAIL_DELAY_MS sets the centre of the delay. Zero or less, or text that atol reads as
    // 0, turns the delay off.
    const char *e = getenv("FW_AUTH_FAIL_DELAY_MS");
    long ms = e ? atol(e) : 2000;
    if (ms <= 0)
        return;
    unsigned r = 0;
    if (getrandom(&r, sizeof r, 0) != sizeof r)
        r = static_cast<unsigned>(getpid());
    // The result lies between three quarters and five quarters of ms. Example: 2000 gives 1500
    // plus 0 to 1000, so 1500 to 2500 ms. Without random bytes, the pid supplies the jitter.
    ms = ms * 3 / 4 + static_cast<long>(r % static_cast<unsigned>(ms / 2 + 1));
    usleep(static_cast<useconds_t>(ms * 1000));
}

// The cost of one hash of the default method, for names nobody has.
void dummy_hash(const char *text)
{
    // The setting is generated once per process with crypt's default method. If that fails, no
    // hash is done at all.
    static char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    if (!setting[0] && !crypt_gensalt_rn(nullptr, 0, nullptr, 0, setting, sizeof setting))
        return;
    struct crypt_data cd;
    memset(&cd, 0, sizeof cd);
    crypt_r(text ? text : "", setting, &cd);
}

// Every byte up to the longer length is compared and the differences are ORed in, with no early
// exit. A length difference alone also makes d non-zero.
bool equal_ct(const char *a, const char *b)
{
    size_t la = strlen(a), lb = strlen(b);
    unsigned char d = la != lb;
    size_t n = std::max(la, lb);
    for (size_t i = 0; i < n; ++i)
        d |= static_cast<unsigned char>((i < la ? a[i] : 0) ^ (i < lb ? b[i] : 0));
    return d == 0;
}

// Checks typed against a stored crypt string (the whole string is the
// setting, so every method crypt knows works). Locked ("!", "*") and
// malformed stored values never match.
bool check_crypt(const char *typed, const std::string &stored)
{
    // A stored value that cannot hold a hash still costs one dummy hash before the refusal.
    if (stored.empty() || stored[0] == '!' || stored[0] == '*' || stored[0] == '#') {
        dummy_hash(typed);
        return false;
    }
    struct crypt_data cd;
    memset(&cd, 0, sizeof cd);
    const char *h = crypt_r(typed, stored.c_str(), &cd);
    // A null result, or one starting with '*', is treated as a failed hash and refuses.
    if (!h || h[0] == '*')
        return false;
    // Hashing with the whole stored string as setting reproduces that string exactly when the
    // password is right.
    return equal_ct(h, stored.c_str());
}

// ---------------------------------------------------------------- tally

constexpr int TALLY_MAX = 5;
// With TALLY_MAX, this means five failures within fifteen minutes lock the name for ten minutes.
constexpr time_t TALLY_WINDOW = 15 * 60;
constexpr time_t TALLY_LOCK = 10 * 60;

struct TallyEntry {
    // Failures counted in the current window.
    int count = 0;
    // Start of the current window, in seconds of now().
    time_t first = 0;
    // End of the lock, or 0 when the name has never been locked.
    time_t locked_until = 0;
};

std::string tally_path()
{
    char path[FW_PATHMAX];
    if (!fw_filename(path, nullptr, "fwauth.tally", "database", nullptr, "FWAUTHDIR"))
        return "";
    return path;
}

// Runs fn on the tally under its lock, writing it back when fn says so.
template <class F> void with_tally(F fn)
{
    // Without a path or an openable file, the tally is skipped: nothing is locked and nothing is
    // counted.
    std::string path = tally_path();
    if (path.empty())
        return;
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return;
    // flock waits for any other process that is using the tally. The lock lasts until close.
    while (flock(fd, LOCK_EX) < 0 && errno == EINTR) {
    }
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    std::map<std::string, TallyEntry> t;
    std::istringstream in(text);
    std::string name;
    TallyEntry e;
    // One entry per line: name, count, first and locked_until, separated by white space. Reading
    // stops at the first line that does not parse.
    while (in >> name >> e.count >> e.first >> e.locked_until)
        t[name] = e;
    if (fn(t)) {
        std::string out;
        time_t tnow = now();
        // Expired entries are dropped when writing: an entry is kept only while it is locked or
        // inside its window.
        for (const auto &[k, v] : t)
            if (v.locked_until > tnow || v.first + TALLY_WINDOW > tnow)
                out += k + " " + std::to_string(v.count) + " " + std::to_string(v.first) + " " +
                       std::to_string(v.locked_until) + "\n";
        // The file is truncated and rewritten in place while the lock is still held.
        if (ftruncate(fd, 0) == 0 && lseek(fd, 0, SEEK_SET) == 0) {
            ssize_t w = write(fd, out.data(), out.size());
            (void)w;
        }
    }
    close(fd);
}

// Only names that are safe as one word of the tally.
bool tally_name_ok(const char *u)
{
    // Names are limited to 256 bytes with no blanks or control bytes, because a blank would split
    // the name across fields. Such names are never tallied or locked.
    if (!*u || strlen(u) > 256)
        return false;
    for (const char *p = u; *p; ++p)
        if (static_cast<unsigned char>(*p) <= ' ' || *p == 0x7f)
            return false;
    return true;
}

bool tally_locked(const char *user)
{
    bool locked = false;
    if (!tally_name_ok(user))
        return false;
    with_tally([&](std::map<std::string, TallyEntry> &t) {
        auto it = t.find(user);
        // True only while the lock time has not passed. A count below TALLY_MAX on its own never
        // locks.
        locked = it != t.end() && it->second.locked_until > now();
        // Read only: returning false leaves the file untouched.
        return false;
    });
    return locked;
}

void tally_failure(const char *user)
{
    if (!tally_name_ok(user))
        return;
    with_tally([&](std::map<std::string, TallyEntry> &t) {
        time_t tnow = now();
        TallyEntry &e = t[user];
        // A new name, or one whose window and lock have both ended, starts a fresh window now.
        // Trace: failures at minutes 0 to 4 reach count 5 and lock until minute 14. A sixth
        // failure during the lock is counted but does not extend it.
        if (e.first + TALLY_WINDOW <= tnow && e.locked_until <= tnow)
            e = TallyEntry{0, tnow, 0};
        if (++e.count >= TALLY_MAX && e.locked_until <= tnow)
            e.locked_until = tnow + TALLY_LOCK;
        return true;
    });
}

void tally_success(const char *user)
{
    if (!tally_name_ok(user))
        return;
    // Success forgets the name's failures and lock. The file is rewritten only when an entry was
    // actually removed.
    with_tally([&](std::map<std::string, TallyEntry> &t) { return t.erase(user) > 0; });
}

// ---------------------------------------------------------------- schemes

enum { SCHEME_DENIED = 0, SCHEME_OK = 1, SCHEME_ERROR = -1 };

// The lock that keeps one S/KEY dialogue per account: held from the
// challenge to the answer (and by the process until it ends).
struct SkeyHold {
    // Descriptor of "<keyfile>.busy". Closing it releases the record lock.
    int fd = -1;
    ~SkeyHold()
    {
        if (fd >= 0)
            close(fd);
    }
};

// Takes a one-byte write lock in the busy file, at an offset from a hash of the name, without
// waiting; it returns -1 when another process holds that byte. Names whose hashes agree in the low
// 24 bits share a byte and exclude each other.
int skey_hold(const char *keyfile, const char *user, SkeyHold &h)
{
    std::string path = std::string(keyfile) + ".busy";
    h.fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (h.fd < 0)
        return -1;
    // One byte range per account, by a hash of its name.
    uint32_t x = 2166136261u;
    for (const char *p = user; *p; ++p)
        x = (x ^ static_cast<unsigned char>(*p)) * 16777619u;
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(x & 0xffffff);
    fl.l_len = 1;
    return fcntl(h.fd, F_SETLK, &fl);
}

constexpr int SKEY_MAXCHAIN = 10000;

// Looks up the account, locks it, looks it up again, shows the challenge and verifies the answer.
// Setup problems return SCHEME_ERROR and are not tallied. A wrong answer, a busy account or a
// locked name returns SCHEME_DENIED.
int scheme_skey(const char *user, bool locked)
{
    const char *file = skey_userfile();
    skey k;
    int rc = file ? skeylookup(&k, file, user) : -1;
    if (rc < 0) {
        error(0, 0, "Skeylookup failed");
        tell("Unable to activate S/Key authentication. ");
        return SCHEME_ERROR;
    }
    // skeylookup returns 1 for a name that is not in the file.
    if (rc == 1) {
        tell("User %s not recognized by skey system\n", user);
        reason("User not found in S/Key file");
        return SCHEME_ERROR;
    }
    if (k.n < 2) {
        tell("Your S/key chain has exhausted. Call your system administrator for new chain\n");
        reason("S/Key chain exhausted");
        return SCHEME_ERROR;
    }
    SkeyHold hold;
    bool busy = skey_hold(file, user, hold) < 0;
    // The second lookup sees any change another dialogue made before the lock was taken. A chain
    // below 2 at that point is treated like a busy account.
    if (!busy) {
        // The account as it is now that the dialogue is ours.
        if (skeylookup(&k, file, user) != 0 || k.n < 2)
            busy = true;
    }
    // The challenge number is one less than k.n. A busy account is still challenged, but its
    // answer is refused.
    tell("SKEY CHALLENGE: %d %s\n", k.n - 1, k.seed.c_str());
    char answer[101];
    if (ask("Enter SKEY string: ", answer, sizeof answer, 1) < 0)
        return SCHEME_DENIED;
    // A dialogue of the account running elsewhere, or a locked account:
    // the challenge cannot succeed.
    if (busy || locked || skeyverify(&k, answer) != 0) {
        tell("Access denied for user %s.\n", user);
        return SCHEME_DENIED;
    }
    tell("User %s authenticated by S/Key system.\n", user);
    // With fewer than 10 passwords left, the user may enter a new chain. Failures from here on are
    // only reported; the login has already succeeded.
    if (k.n < 10) {
        if (k.n > 0)
            tell("\nYou have only %d one-time passwords left. A new S/Key chain should be created.\n", k.n);
        else
            tell("\nYou have no one-time passwords left. A new S/Key chain should be created.\n");
        tell("If you have a new chain, you can enter it now by typing the chain length\n");
        tell("and the last password in the chain.\n");
        char yn[10];
        // The answer must be a non-empty prefix of "yes" in any case. "y", "Ye" and "YES" qualify;
        // "yess" and "n" do not.
        if (ask("Enter New Chain ? (Y/N) ", yn, sizeof yn, 1) == 0 && yn[0] &&
            !strncasecmp(yn, "yes", strlen(yn)) && strlen(yn) <= 3) {
            char len[20], key[101];
            if (ask("Enter S/Key chain length: ", len, sizeof len, 1) < 0)
                return SCHEME_OK;
            char *end = nullptr;
            // An empty length means 100. Otherwise it must be a whole number from 1 to
            // SKEY_MAXCHAIN.
            long n = len[0] ? strtol(len, &end, 10) : 100;
            if ((len[0] && *end) || n <= 0 || n > SKEY_MAXCHAIN) {
                tell("Illegal S/Key chain length\n");
                return SCHEME_OK;
            }
            if (ask("Enter S/Key new string: ", key, sizeof key, 1) < 0)
                return SCHEME_OK;
            char b[SKEY_KEYLEN];
            // The new string must parse as an S/Key password before skeynewchain stores a chain of
            // length n.
            if (skey_parse(b, key) < 0 || skeynewchain(file, user, static_cast<int>(n), nullptr, key) < 0)
                tell("<%s> is not a legal S/Key password\n", key);
            else
                tell("New S/Key chain accepted\n");
        }
    }
    return SCHEME_OK;
}

// The PAM service of the token scheme: "fwtoken" in "conf/pam.d".
struct PamDialogue {
    // asked counts the prompts shown; gone records that the client stopped answering.
    int asked = 0;
    bool gone = false;
};

int pam_conv_fn(int n, const struct pam_message **msg, struct pam_response **resp, void *arg)
{
    auto *pd = static_cast<PamDialogue *>(arg);
    // PAM can send several messages at once. The answers array matches them index by index and is
    // handed to PAM, which frees it.
    if (n <= 0 || n > PAM_MAX_NUM_MSG)
        return PAM_CONV_ERR;
    auto *r = static_cast<pam_response *>(calloc(static_cast<size_t>(n), sizeof(pam_response)));
    if (!r)
        return PAM_BUF_ERR;
    for (int i = 0; i < n; ++i) {
        int style = msg[i]->msg_style;
        if (style == PAM_PROMPT_ECHO_OFF || style == PAM_PROMPT_ECHO_ON) {
            char buf[128];
            // The first prompt of the whole PAM dialogue is always shown as "PASSCODE: ". Later
            // prompts use the module's own text.
            const char *prompt = pd->asked == 0 ? "PASSCODE: " : msg[i]->msg ? msg[i]->msg : "";
            ++pd->asked;
            if (ask(prompt, buf, sizeof buf, style == PAM_PROMPT_ECHO_ON) < 0) {
                // After a failed answer, the responses made so far are freed, since PAM never
                // receives the array.
                pd->gone = true;
                for (int j = 0; j < i; ++j)
                    free(r[j].resp);
                free(r);
                return PAM_CONV_ERR;
            }
            r[i].resp = strdup(buf);
            // The local buffer is wiped once the answer has been copied.
            explicit_bzero(buf, sizeof buf);
        } else if ((style == PAM_TEXT_INFO || style == PAM_ERROR_MSG) && msg[i]->msg) {
            // The module's own text, shown as it is.
            if (D.print) {
                std::string t = std::string(msg[i]->msg) + "\n";
                D.print(t.c_str());
            }
        }
    }
    *resp = r;
    return PAM_SUCCESS;
}

int scheme_token(const char *user, bool locked)
{
    char dir[FW_PATHMAX], file[FW_PATHMAX];
    // The service file must exist and be readable in conf/pam.d. That directory is also passed to
    // pam_start_confdir as the one PAM reads.
    if (!fw_filename(dir, nullptr, "pam.d", "conf", nullptr, nullptr) ||
        snprintf(file, sizeof file, "%s/fwtoken", dir) >= static_cast<int>(sizeof file) || access(file, R_OK) < 0) {
        tell("Unable to activate SecurID authentication. ");
        error(0, 0, "Can't access %s", dir[0] ? file : "conf/pam.d/fwtoken");
        reason("SecurID configuration problem");
        return SCHEME_ERROR;
    }
    PamDialogue pd;
    struct pam_conv conv = {pam_conv_fn, &pd};
    pam_handle_t *ph = nullptr;
    int rc = pam_start_confdir("fwtoken", user, &conv, dir, &ph);
    if (rc != PAM_SUCCESS) {
        error(0, 0, "Cannot initialize client-server communications");
        reason("SecurID communication problem");
        return SCHEME_ERROR;
    }
    // Authentication comes first, then the account checks. The result of the last step run
    // decides, and it is also passed to pam_end.
    rc = pam_authenticate(ph, PAM_DISALLOW_NULL_AUTHTOK);
    if (rc == PAM_SUCCESS)
        rc = pam_acct_mgmt(ph, PAM_DISALLOW_NULL_AUTHTOK);
    pam_end(ph, rc);
    // A locked name is refused even when PAM accepts, and only after the full dialogue.
    if (rc == PAM_SUCCESS && !locked) {
        tell("User %s authenticated by SecurID.\n", user);
        return SCHEME_OK;
    }
    // These results count as errors rather than refusals, so they do not add to the tally.
    if (rc == PAM_AUTHINFO_UNAVAIL || rc == PAM_SYSTEM_ERR || rc == PAM_BUF_ERR || rc == PAM_ABORT ||
        rc == PAM_SERVICE_ERR) {
        error(0, 0, "Cannot initialize client-server communications");
        reason("SecurID communication problem");
        return SCHEME_ERROR;
    }
    // More than one prompt means the module asked a follow-up, so the refusal message names the
    // next code.
    if (pd.asked > 1)
        tell("Access denied, next Cardcode bad.\n");
    else
        tell("Access denied for user %s.\n", user);
    return SCHEME_DENIED;
}

int scheme_unix(const char *user, bool locked)
{
    std::string stored;
    int expired = 0;
    au_pwlookup_t fn = pwlookup_fn ? pwlookup_fn : system_pwlookup;
    // An unknown name still costs one hash. It is an error, not a denial, so it is not tallied.
    if (fn(user, &stored, &expired) < 0) {
        dummy_hash(user);
        tell("User unknown to unix system.\n");
        reason("User Unknown to Unix");
        return SCHEME_ERROR;
    }
    // A value shorter than two characters, or one starting with '#', cannot be a crypt string.
    if (stored.size() < 2 || stored[0] == '#') {
        tell("User's unix password malformed\n");
        reason("User's unix password malformed");
        return SCHEME_ERROR;
    }
    char pw[128];
    if (ask("Unix Password: ", pw, sizeof pw, 0) < 0)
        return SCHEME_DENIED;
    // An expired account or a locked name is refused only after the password is checked, with the
    // same message as a wrong password.
    bool ok = check_crypt(pw, stored) && !expired && !locked;
    explicit_bzero(pw, sizeof pw);
    tell(ok ? "User authenticated by Unix System.\n" : "User denied.\n");
    return ok ? SCHEME_OK : SCHEME_DENIED;
}

int scheme_internal(const char *user, fwset *rec, bool locked)
{
    (void)user;
    // The stored hash comes from the user record itself; an empty value counts as unknown.
    std::string stored = obj_attr(rec, "internal_password");
    if (stored.empty()) {
        dummy_hash(user);
        tell("User unknown to internal auth.\n");
        reason("User Unknown to internal auth");
        return SCHEME_ERROR;
    }
    if (stored.size() < 2 || stored[0] == '#') {
        tell("User's internal password malformed\n");
        reason("User's internal password malformed");
        return SCHEME_ERROR;
    }
    char pw[128];
    if (ask("Internal Password: ", pw, sizeof pw, 0) < 0)
        return SCHEME_DENIED;
    bool ok = check_crypt(pw, stored) && !locked;
    explicit_bzero(pw, sizeof pw);
    tell(ok ? "User authenticated by Internal auth.\n" : "User denied.\n");
    return ok ? SCHEME_OK : SCHEME_DENIED;
}

// The schemes: the user record's "auth_method", the name the gateway lists
// in "host_schemes_names".
struct Scheme {
    const char *method;   // small letters
    const char *name;
};
// The order matters: au_auth picks the scheme function by its position in this array.
const Scheme schemes[] = {
    {"s/key", "S/Key"},
    {"securid", "SecurID"},
    {"unix password", "Unix Password"},
    {"internal password", "Internal Password"},
};

// The gateway's own object: the one named by FW_AUTH_HOST, else by this
// host's name (up to the first '.'), else the one holding this host's
// address.
fwset *own_object()
{
    // FW_AUTH_HOST is used exactly as given. The host name is cut at its first '.'.
    std::string name;
    if (const char *e = getenv("FW_AUTH_HOST"))
        name = e;
    else {
        char h[256] = "";
        gethostname(h, sizeof h - 1);
        name = h;
        name = name.substr(0, name.find('.'));
    }
    auto it = O.net.find(lower(name.c_str()));
    if (it != O.net.end())
        return it->second;
    // With FW_AUTH_HOST set, a name that is not found is final and no search by address follows.
    if (getenv("FW_AUTH_HOST"))
        return nullptr;
    // Searches by address for a host or gateway whose addresses hold this host's, skipping any
    // that cover everything. The map's order is unspecified, so with several matches any one of
    // them may be returned.
    uint32_t me = ntohl(getmyipaddr());
    for (const auto &[k, obj] : O.net) {
        std::string t = lower(obj_type(obj));
        if ((t == "gateway" || t == "host") && addresses(k.c_str()).has(me) && !addresses(k.c_str()).any)
            return obj;
    }
    return nullptr;
}

// Whether the gateway offers the scheme: 1, 0 (told and logged), -1 (no
// list: told and logged).
int host_offers(const char *scheme)
{
    fwset *me = own_object();
    fwset *l = me ? me->get(FwAtom("host_schemes_names")) : nullptr;
    if (!l) {
        tell("Can't find host auth schemes\n");
        reason("Host auth schemes missing");
        return -1;
    }
    for (int i = 0; i < l->getnattr(); ++i)
        if (l->getattrname(i).isempty() && l->get(i) && !strcasecmp(l->get(i)->getname().c_str(), scheme))
            return 1;
    // A list with no members may itself be the single value, compared by its own name.
    if (l->getnattr() == 0 && !strcasecmp(l->getname().c_str(), scheme))
        return 1;
    tell("This gateway does not support %s. \n", scheme);
    reason("%s not supported", scheme);
    return 0;
}

// ---------------------------------------------------------------- time

const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char *const weekdays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

bool leap(int y)
{
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// 1 allowed, 0 refused (told and logged).
int time_limits(fwset *rec)
{
    // No record means no limits.
    if (!rec)
        return 1;
    time_t t = now();
    struct tm tm;
    localtime_r(&t, &tm);
    const char *exp = obj_attr(rec, "expiration_date");
    if (*exp) {
        int y, m, d;
        if (au_parse_date(exp, &y, &m, &d) < 0) {
            error(0, 0, "Illegal date %s\n", exp);
            tell("Illegal date in Users Database. Login failed\n");
            reason("Illegal date format");
            return 0;
        }
        // Dates are compared as yyyymmdd numbers, so the expiration day itself is still allowed.
        long today = (tm.tm_year + 1900L) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
        if (today > y * 10000L + m * 100 + d) {
            tell("Login expired on %s.\n", exp);
            reason("Login expired");
            return 0;
        }
    }
    const char *days = obj_attr(rec, "days");
    if (*days) {
        char *end;
        long v = strtol(days, &end, 10);
        // days is a bit mask with Monday as bit 0 and Sunday as bit 6: 31 allows Monday to Friday,
        // 96 only the weekend. A value that is not a whole non-negative number refuses every day.
        int bit = (tm.tm_wday + 6) % 7;   // Monday is bit 0
        if (*end || v < 0 || !(v >> bit & 1)) {
            tell("Your login is not allowed for day %s\n", weekdays[tm.tm_wday]);
            reason("Day of Week Limitation");
            return 0;
        }
    }
    const char *from = obj_attr(rec, "fromhour"), *to = obj_attr(rec, "tohour");
    if (*from || *to) {
        // The defaults leave a missing bound open: from starts at 0 and to ends at 24:00 (1440).
        int f = 0, u = 24 * 60, cur = tm.tm_hour * 60 + tm.tm_min;
        bool ok = (!*from || au_parse_hhmm(from, &f) == 0) && (!*to || au_parse_hhmm(to, &u) == 0);
        if (ok)
            ok = f <= u ? (cur > f || !*from) && cur < u : cur > f || cur < u;   // past midnight when from > to
        if (!ok) {
            tell("Your login is restricted to %s-%s\n", *from ? from : "00:00", *to ? to : "24:00");
            reason("Time Limitation");
            return 0;
        }
    }
    return 1;
}

// ---------------------------------------------------------------- main

const char *src_name(uint32_t src, char *buf)
{
    // A host or gateway whose addresses hold src names it, chosen in the map's order. Otherwise
    // src is written dotted into buf, which must hold at least 16 bytes.
    for (const auto &[k, obj] : O.net) {
        std::string t = lower(obj_type(obj));
        if ((t == "host" || t == "gateway") && addresses(k.c_str()).has(src) && !addresses(k.c_str()).any)
            return obj->getname().c_str();
    }
    snprintf(buf, 16, "%u.%u.%u.%u", src >> 24, src >> 16 & 255, src >> 8 & 255, src & 255);
    return buf;
}

// The destination typed at "Host: ": a host or gateway of the network
// objects, or a dotted address. 0 when unknown.
int map_target(const char *name, uint32_t *addr)
{
    // A dotted address is taken as it is. Otherwise the name must be a network object with its own
    // ipaddr, so groups and networks cannot be targets.
    bool ok;
    uint32_t a = host_order(name, &ok);
    if (ok) {
        *addr = a;
        return 0;
    }
    auto it = O.net.find(lower(name));
    if (it == O.net.end())
        return -1;
    a = host_order(obj_attr(it->second, "ipaddr"), &ok);
    if (!ok)
        return -1;
    *addr = a;
    return 0;
}

// Logs the decimal value of the host-order address.
void log_addr(const char *name, uint32_t a)
{
    char b[16];
    snprintf(b, sizeof b, "%u", a);
    fwlog_addlog(name, b);
}

// The user the rules are matched for: groups (followed through groups,
// "All Users" included), sources and destinations.
void set_user(fwset *rec)
{
    // Loads the objects and rules if needed, then rebuilds the groups, always starting with "all
    // users".
    load_objects();
    load_rules();
    S.groups.clear();
    S.groups.insert("all users");
    collect_groups(rec, 0);
    user_locations(rec, "sources", S.sources);
    user_locations(rec, "destinations", S.destinations);
}

// Each refusal routed through here waits the fail delay before 0 is returned.
int refuse()
{
    fail_delay();
    return 0;
}

} // namespace

void au_set_clock(time_t (*fn)())
{
    clock_fn = fn;
}

void au_set_pwlookup(au_pwlookup_t fn)
{
    pwlookup_fn = fn;
}

// Forgets objects, rules, caches and the current user, so the next lookup reads the files again.
// Rule pointers handed out earlier no longer match any compiled rule.
void au_reset()
{
    O.addr_cache.clear();
    O.serv_cache.clear();
    O.net.clear();
    O.serv.clear();
    O.track.clear();
    R.rules.clear();
    R.root.reset(nullptr);
    O.root.reset(nullptr);
    O.loaded = false;
    R.loaded = false;
    S.track = nullptr;
    S.groups.clear();
    S.user_rec.reset(nullptr);
}

// Accepts exactly five characters "HH:MM", from 00:00 to 24:00, with 24 allowed only as 24:00.
// Example: "08:30" gives 510 and "24:00" gives 1440; "8:30" and "24:01" fail.
int au_parse_hhmm(const char *s, int *minutes)
{
    if (!s || strlen(s) != 5 || !isdigit(static_cast<unsigned char>(s[0])) ||
        !isdigit(static_cast<unsigned char>(s[1])) || s[2] != ':' || !isdigit(static_cast<unsigned char>(s[3])) ||
        !isdigit(static_cast<unsigned char>(s[4])))
        return -1;
    int h = (s[0] - '0') * 10 + s[1] - '0', m = (s[3] - '0') * 10 + s[4] - '0';
    if (h > 24 || m > 59 || (h == 24 && m))
        return -1;
    *minutes = h * 60 + m;
    return 0;
}

// Accepts D-Mon-YYYY: a day of one or two digits; a month name of at least three letters, of which
// only the first three are compared in any case; and four year digits from 1970 on. The day must
// exist in that month, with the 29th of February only in leap years.
int au_parse_date(const char *s, int *y, int *m, int *d)
{
    if (!s)
        return -1;
    const char *a = strchr(s, '-');
    const char *b = a ? strchr(a + 1, '-') : nullptr;
    if (!a || !b || a == s || a - s > 2 || b - a - 1 < 3 || strlen(b + 1) != 4)
        return -1;
    for (const char *p = s; p < a; ++p)
        if (!isdigit(static_cast<unsigned char>(*p)))
            return -1;
    for (const char *p = b + 1; *p; ++p)
        if (!isdigit(static_cast<unsigned char>(*p)))
            return -1;
    int mon = -1;
    for (int i = 0; i < 12; ++i)
        if (!strncasecmp(a + 1, months[i], 3))
            mon = i + 1;
    int day = atoi(s), year = atoi(b + 1);
    static const int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (mon < 0 || year < 1970 || day < 1 || day > mdays[mon - 1] + (mon == 2 && leap(year)))
        return -1;
    *y = year;
    *m = mon;
    *d = day;
    return 0;
}

int is_standard_rule(fwset *rule)
{
    // An empty ruletype counts as standard.
    const char *t = obj_attr(rule, "ruletype");
    return !*t || !strcasecmp(t, "standard");
}

// Returns the number after the last '-' of the rule's name: "x-12" gives 12. No dash, nothing
// after it, a non-digit, 0, or a value of a billion or more all give 0.
int rule_num(fwset *rule)
{
    if (!rule)
        return 0;
    const char *n = rule->getname().c_str();
    const char *dash = strrchr(n, '-');
    if (!dash || !dash[1])
        return 0;
    for (const char *p = dash + 1; *p; ++p)
        if (!isdigit(static_cast<unsigned char>(*p)))
            return 0;
    long v = strtol(dash + 1, nullptr, 10);
    return v > 0 && v < 1000000000 ? static_cast<int>(v) : 0;
}

void au_set_user(fwset *rec)
{
    S.track = nullptr;
    set_user(rec);
}

int au_check_time(fwset *rec, au_print_t print)
{
    // The printer is installed so that time_limits can tell the user why it refuses.
    D.print = print;
    return time_limits(rec);
}

fwset *au_match(uint32_t src, uint32_t dst, const char *service, const char *action)
{
    load_objects();
    load_rules();
    // Rules are tried in file order, and the first that passes all four tests wins. It becomes the
    // current track, and its number is logged.
    for (const Rule &r : R.rules) {
        if (!rule_has_action(r, action) || !service_ok(r, service ? service : "") || !dst_ok(r, dst) ||
            !src_admits(r, src))
            continue;
        S.track = r.set;
        char num[16];
        snprintf(num, sizeof num, "%d", rule_num(r.set) % 1000000000);
        fwlog_addlog("rule", num);
        return r.set;
    }
    return nullptr;
}

fwset *au_current_track()
{
    return S.track;
}

// Resets the per-call state, opens the user store, fetches the user, then picks the scheme and
// checks the gateway offers it. It reads the tally, runs the scheme and applies the time limits.
// Unless no_destination is set, it then asks for the host and matches the rules for service.
// Returns 1 only when every step passes; *dst is set once the host is known.
int au_auth(const char *user, uint32_t src, uint32_t *dst, const char *service, int no_destination,
            au_print_t print, au_prompt_t prompt)
{
    D.print = print;
    D.prompt = prompt;
    S.track = nullptr;
    S.groups.clear();
    S.user_rec.reset(nullptr);
    S.user = user ? user : "";
    if (!user)
        user = "";
    if (!service)
        service = "";

    // The store stays open for the life of the process (a server serves
    // one client).
    if (!fwa_db() && fwa_db_init(0) < 0) {
        error(0, 0, "Failed to init Database");
        tell("Users Database error");
        reason("Failed to init database");
        return 0;
    }
    load_objects();
    // An empty name is never looked up and counts as unknown.
    fwset *rec = *user ? fwa_fetchuser(user) : nullptr;
    S.user_rec.reset(rec);
    if (!rec || strcasecmp(obj_type(rec), "user") != 0) {
        // What was typed may be a password: the log gets no trace of it.
        fwlog_addlog("user", "UNKNOWN");
        dummy_hash(user);
        tell("User %s not found. ", user);
        reason("Unknown User");
        return refuse();
    }
    fwlog_addlog("user", user);

    // The scheme.
    std::string method = lower(obj_attr(rec, "auth_method"));
    const Scheme *sc = nullptr;
    for (const auto &s : schemes)
        if (method == s.method)
            sc = &s;
    if (method == "undefined") {
        tell("No authentication scheme for user %s. \n", user);
        reason("No auth scheme");
        return refuse();
    }
    if (!sc) {
        tell("Unknown authentication scheme for user %s.\n", user);
        reason("Unknown scheme");
        return refuse();
    }
    if (host_offers(sc->name) <= 0)
        return refuse();
    // The lock state is read before the scheme runs and passed in, so a locked name still goes
    // through its dialogue and is refused at the end.
    bool locked = tally_locked(user);
    int rc;
    if (sc == &schemes[0])
        rc = scheme_skey(user, locked);
    else if (sc == &schemes[1])
        rc = scheme_token(user, locked);
    else if (sc == &schemes[2])
        rc = scheme_unix(user, locked);
    else
        rc = scheme_internal(user, rec, locked);
    // Only a denial adds to the tally. An error is refused with the delay but not counted.
    if (rc != SCHEME_OK) {
        if (rc == SCHEME_DENIED) {
            if (locked)
                reason("Account locked");
            else
                reason("Failed %s authentication", sc->name);
            tally_failure(user);
        }
        return refuse();
    }
    tally_success(user);
    reason("Authenticated by %s", sc->name);

    // A time-limit refusal returns 0 directly, without the fail delay.
    if (!time_limits(rec))
        return 0;
    set_user(rec);

    // With no_destination set, the call returns 1 right after the time limits, and no rules are
    // matched.
    if (no_destination)
        return 1;
    char host[256];
    // Empty answers are asked again.
    do {
        if (ask("Host: ", host, sizeof host, 1) < 0)
            return 0;
    } while (!host[0]);
    uint32_t to = 0;
    if (map_target(host, &to) < 0) {
        tell("Unknown target %s\n ", host);
        reason("Failed to map target %s", host);
        return 0;
    }
    if (dst)
        *dst = to;
    log_addr("dst", to);

    // Matched with the action "User Auth"; on success S.track is the matching rule.
    if (au_match(src, to, service, "User Auth"))
        return 1;
    char sb[16];
    tell("User %s@%s is not allowed for service %s on %s.", user, src_name(src, sb), service, host);
    reason("No rule match");
    return 0;
}

// Collects the "Client Auth" rules that admit src, in file order, into a new[]-allocated,
// null-terminated array, and passes each rule to fwset_save. *count gets the number of rules;
// *nonstandard gets how many have a ruletype other than standard.
fwset **get_userrules(uint32_t src, int *nonstandard, int *count)
{
    if (nonstandard)
        *nonstandard = 0;
    if (count)
        *count = 0;
    load_objects();
    load_rules();
    std::vector<fwset *> out;
    for (const Rule &r : R.rules)
        if (rule_has_action(r, "Client Auth") && src_admits(r, src)) {
            out.push_back(r.set);
            if (nonstandard && !is_standard_rule(r.set))
                ++*nonstandard;
        }
    auto *arr = new fwset *[out.size() + 1];
    for (size_t i = 0; i < out.size(); ++i) {
        arr[i] = out[i];
        fwset_save(out[i]);
    }
    arr[out.size()] = nullptr;
    if (count)
        *count = static_cast<int>(out.size());
    return arr;
}

// Goes through the given rules in order, finds each one's compiled form by pointer and tests
// service and destination; src is not tested here. Only rules from the current load can match.
fwset *findrulematch(fwset **rules, int count, uint32_t src, uint32_t dst, const char *service)
{
    (void)src;
    for (int i = 0; rules && i < count; ++i)
        for (const Rule &r : R.rules)
            if (r.set == rules[i] && service_ok(r, service ? service : "") && dst_ok(r, dst)) {
                S.track = r.set;
                return r.set;
            }
    return nullptr;
}

namespace {

// Only the first action counts. A bare reference there is resolved to the object of that name in
// "actobj", in any case; otherwise the action is used as written.
fwset *action_of(fwset *rule)
{
    std::vector<fwset *> a;
    rule_list(rule, "action", a);
    if (a.empty())
        return nullptr;
    if (a[0]->getnattr() == 0 && load_objects() == 0) {
        fwset *acts = O.root ? O.root->get(FwAtom("actobj")) : nullptr;
        for (int i = 0; acts && i < acts->getnattr(); ++i)
            if (acts->get(i) && !strcasecmp(acts->get(i)->getname().c_str(), a[0]->getname().c_str()))
                return acts->get(i);
    }
    return a[0];
}

// Example: "12" gives 12, while "", "12x", "-3" and values of AU_UNLIMITED or more give 0.
int attr_int(fwset *o, const char *attr)
{
    const char *v = obj_attr(o, attr);
    char *end;
    long n = strtol(v, &end, 10);
    return *v && !*end && n >= 0 && n < AU_UNLIMITED ? static_cast<int>(n) : 0;
}

} // namespace

// sessions_infinite wins over any count.
int rulensessions(fwset *rule)
{
    fwset *a = action_of(rule);
    if (!a)
        return 0;
    if (obj_true(a, "sessions_infinite"))
        return AU_UNLIMITED;
    return attr_int(a, "sessions");
}

int ruletimeout(fwset *rule)
{
    fwset *a = action_of(rule);
    if (!a)
        return 0;
    if (obj_true(a, "clauth_to_infinite"))
        return AU_UNLIMITED;
    // Example: 2 hours and 30 minutes give 9000 seconds. Totals of AU_UNLIMITED or more become
    // AU_UNLIMITED.
    long s = attr_int(a, "clauth_to_hours") * 3600L + attr_int(a, "clauth_to_minutes") * 60L;
    return s < AU_UNLIMITED ? static_cast<int>(s) : AU_UNLIMITED;
}

// The track object of the last matched rule, for fwlogapi: its set, with
// "format" and "alert", or null.
fwset *au_track_object()
{
    fwset *rule = S.track;
    std::vector<fwset *> t;
    if (!rule || !rule_list(rule, "track", t) || t.empty())
        return nullptr;
    // A bare reference is resolved by name in trackobj. Otherwise the first track entry is
    // returned as written.
    if (t[0]->getnattr() == 0 && load_objects() == 0) {
        auto it = O.track.find(lower(t[0]->getname().c_str()));
        if (it != O.track.end())
            return it->second;
    }
    return t[0];
}
