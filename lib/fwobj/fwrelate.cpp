/*
 * Helpers that read attributes of rule-base objects, flatten groups, and work out anti-spoofing
 * and install targets, together with gen_check, which verifies a rule base before generation.
 * gen_check resets the error list, caches the firewalled objects of fw_objects, indexes named
 * objects, and checks firewalled objects, properties and each rule through Checker. Only when no
 * error was found does it look for rules hidden by earlier ones. Messages are gathered with
 * fw_error_add and returned as one text, or null when there were none. The name checks keep every
 * name that reaches the script clear of policy-language words and of anything the C preprocessor
 * would replace.
 */
#include "fwobj/fwrelate.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <unordered_map>

#include "fwobj/errors.h"
#include "fwobj/objdb.h"
#include "fwobj/objfile.h"

// Returns the name of the set stored under attr, or an empty string when the object or the
// attribute is missing, so callers can compare without null checks.
const char *obj_attr(fwset *obj, const char *attr)
{
    if (!obj)
        return "";
    fwset *v = obj->get(FwAtom(attr));
    return v ? v->getname().c_str() : "";
}

const char *obj_type(fwset *obj) { return obj_attr(obj, "type"); }

// An object counts as Any by its name, in any case, or by its type "any".
int obj_is_any(fwset *obj)
{
    return obj && (strcasecmp(obj->getname().c_str(), "any") == 0 || strcmp(obj_type(obj), "any") == 0);
}

// Accepts "true" in any case, or "1". A missing attribute reads as empty and so as false.
int obj_true(fwset *obj, const char *attr)
{
    const char *v = obj_attr(obj, attr);
    return strcasecmp(v, "true") == 0 || strcmp(v, "1") == 0;
}

// A gateway is always firewalled. A host is firewalled only when its firewall attribute is
// "installed", in any case.
int obj_is_firewalled(fwset *obj)
{
    const char *t = obj_type(obj);
    return strcmp(t, "gateway") == 0 ||
           (strcmp(t, "host") == 0 && strcasecmp(obj_attr(obj, "firewall"), "installed") == 0);
}

int parse_ipv4(const char *text, unsigned *value)
{
    unsigned v = 0;
    const char *p = text;
    for (int i = 0; i < 4; ++i) {
        if (!isdigit(static_cast<unsigned char>(*p)))
            return 0;
        unsigned g = 0;
        int digits = 0;
        while (isdigit(static_cast<unsigned char>(*p))) {
            g = g * 10 + static_cast<unsigned>(*p++ - '0');
            if (++digits > 3 || g > 255)
                return 0;
        }
        v = v << 8 | g;
        if (i < 3 && *p++ != '.')
            return 0;
    }
    if (*p)
        return 0;
    if (value)
        *value = v;
    return 1;
}

// The members of a list are the entries stored under empty attribute names. Returns false, with
// out cleared, when the list itself is absent, so callers can tell a missing list from an empty
// one.
bool rule_list(fwset *rule, const char *attr, std::vector<fwset *> &out)
{
    out.clear();
    fwset *list = rule ? rule->get(FwAtom(attr)) : nullptr;
    if (!list)
        return false;
    static const FwAtom empty("");
    for (int i = 0; i < list->getnattr(); ++i)
        if (list->getattrname(i) == empty)
            out.push_back(list->get(i));
    return true;
}

// Negation is kept beside the list as a flag attribute named after it, such as "src_negate".
int rule_negated(fwset *rule, const char *attr)
{
    std::string a = std::string(attr) + "_negate";
    return obj_true(rule, a.c_str());
}

namespace {

// One flattening. A group may be reached along many paths (a group holding
// another twice, at every level); each group is walked once: its leaves
// are all in the output after its first walk.
struct Flattener {
    std::vector<fwset *> &out;
    std::string *loop;
    // seen keeps each leaf once in out. stack holds the groups on the current path, so meeting one
    // of them again means a group holds itself. done marks groups already fully walked.
    std::set<fwset *> seen, stack, done;

    // Leaves go to out in first-seen order. Returns -1 on a cycle, naming the group met twice
    // through loop when loop is given, and the -1 passes straight up through every level.
    int walk(fwset *obj)
    {
        if (!is_group(obj)) {
            if (seen.insert(obj).second)
                out.push_back(obj);
            return 0;
        }
        if (done.count(obj))
            return 0;
        if (!stack.insert(obj).second) {
            if (loop)
                *loop = obj->getname().c_str();
            return -1;
        }
        static const FwAtom empty("");
        for (int i = 0; i < obj->getnattr(); ++i)
            if (obj->getattrname(i) == empty && walk(obj->get(i)) < 0)
                return -1;
        stack.erase(obj);
        done.insert(obj);
        return 0;
    }
};

} // namespace

// Each call builds a fresh Flattener, so seen and done never carry over between calls. A non-group
// object flattens to itself alone.
int gen_flatten_group(fwset *obj, std::vector<fwset *> &out, std::string *loop)
{
    out.clear();
    Flattener f{out, loop, {}, {}, {}};
    return f.walk(obj);
}

// An object can make an address condition when it is not Any, a domain or a user group, and has a
// valid ipaddr. A network also needs a valid netmask.
int obj_has_address(fwset *obj)
{
    if (!obj || obj_is_any(obj) || !strcmp(obj_type(obj), "domain") || !strcmp(obj_type(obj), "usrgroup"))
        return 0;
    if (!parse_ipv4(obj_attr(obj, "ipaddr"), nullptr))
        return 0;
    return strcmp(obj_type(obj), "network") || parse_ipv4(obj_attr(obj, "netmask"), nullptr);
}

// The leaf objects of a "spoof" setting, each able to make a condition.
static bool spoof_leaves(fwset *obj, std::vector<fwset *> &out)
{
    // Fails on a group that holds itself, or on any leaf without an address. A leaf already in out
    // is not added twice.
    std::vector<fwset *> flat;
    if (gen_flatten_group(obj, flat, nullptr) < 0)
        return false;
    for (fwset *o : flat) {
        if (!obj_has_address(o))
            return false;
        if (std::find(out.begin(), out.end(), o) == out.end())
            out.push_back(o);
    }
    return true;
}

// Reads antispoof in lower case. When it is absent, a spoof set alone means Specific. Unknown text
// returns -1 and stays in text for the message: "Strict" gives -1 with text "strict".
static int spoof_mode(fwset *intf, gen_spoof::Mode *mode, std::string *text)
{
    *text = obj_attr(intf, "antispoof");
    for (char &c : *text)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (text->empty())
        *mode = intf->get(FwAtom("spoof")) ? gen_spoof::Specific : gen_spoof::None;
    else if (*text == "specific")
        *mode = gen_spoof::Specific;
    else if (*text == "others")
        *mode = gen_spoof::Others;
    else if (*text == "none")
        *mode = gen_spoof::None;
    else
        return -1;
    return 0;
}

// None needs nothing. Specific needs at least one allowed address. Others needs at least one
// address that another interface of gw allows specifically, and these are collected in refused. On
// -1, domain holds what the message names: the spoof set's name, the unknown mode text, or
// "others" or "others+" followed by the name.
int gen_interface_spoof(fwset *gw, fwset *intf, gen_spoof *out, std::string *domain)
{
    *out = gen_spoof();
    std::string text;
    fwset *spoof = intf ? intf->get(FwAtom("spoof")) : nullptr;
    *domain = spoof ? spoof->getname().c_str() : "";
    // For a null interface or an unknown mode, domain becomes the mode text, which is empty for a
    // null interface.
    if (!intf || spoof_mode(intf, &out->mode, &text) < 0) {
        *domain = text;
        return -1;
    }
    if (out->mode == gen_spoof::None)
        return 0;
    // With a spoof set, every leaf must have an address. In Others mode without a spoof set this
    // step is skipped and allowed stays empty.
    if (spoof && !spoof_leaves(spoof, out->allowed))
        return -1;
    if (out->mode == gen_spoof::Specific)
        return out->allowed.empty() ? -1 : 0;
    // Others: what the other interfaces allow may not arrive here.
    *domain = spoof ? "others+" + *domain : "others";
    fwset *ifs = gw->get(FwAtom("interfaces"));
    // Other interfaces are skipped, without any report here, when their mode is unknown or not
    // Specific, or when their leaves cannot be read.
    for (int i = 0; ifs && i < ifs->getnattr(); ++i) {
        fwset *other = ifs->get(i);
        gen_spoof::Mode m;
        std::string t;
        if (other == intf || spoof_mode(other, &m, &t) < 0 || m != gen_spoof::Specific)
            continue;
        std::vector<fwset *> leaves;
        fwset *valid = other->get(FwAtom("spoof"));
        if (valid && spoof_leaves(valid, leaves))
            for (fwset *o : leaves)
                if (std::find(out->refused.begin(), out->refused.end(), o) == out->refused.end())
                    out->refused.push_back(o);
    }
    return out->refused.empty() ? -1 : 0;
}

// Names the definition files and generated scripts define as macros of the
// C preprocessor (first group) and of the policy language (second group),
// and the tables and formats they define.
const char *const gen_reserved_names[] = {
    // C preprocessor
    "inbound", "outbound", "eitherbound", "MAKE_ALERT", "ALERT_LOG", "NAUTHENTICATION", "NENCRYPTION",
    "LOG_TIMEOUT", "TCP_TIMEOUT", "UDP_TIMEOUT", "IPOPTNS_LOG", "LOG_ESTABLISHED_TCP", "REVERSE_UDP",
    "accept_icmp", "accept_rip", "accept_domain_udp", "accept_domain_tcp", "accept_vnt_connections",
    "ftpdata_code", "rpc_code", "ftppasv_code", "raudio_code", "vdolive_code", "rshstderr_code",
    "FWUI_HEAD_DEF", "FWUI_TRAIL_DEF", "CODE_DEF", "AUTH_SHORT_FORMAT", "AUTH_RPC_FORMAT", nullptr,
    // policy language macros, tables and formats
    "ip_vhl", "ip_tos", "ip_len", "ip_id", "ip_off", "ip_ttl", "ip_p", "ip_sum", "ip_src", "ip_dst", "sport",
    "dport", "th_flags", "icmp_type", "icmp_code", "tcp", "udp", "icmp", "ip_options", "fragment",
    "first_fragment", "tcp_syn", "tcp_ack", "start_rule_code", "RECORD_CONN", "LOG", "LOG_NOALERT", "set_rule",
    "set_log", "RPC", "CLIENT_AUTH", "USER_AUTH", "connections", "old_connections", "ftp_control", "rpc_serv", "rpc_serv_hosts",
    "pmap_not_responding", "client_auth", "user_auth_conns", "firewalled_list", "tcp_services", "udp_services", "short", "long", "auth", "account",
    "short_short", "long_short", "account_short", "auth_short", "rpcshort", "rpclong", "rpcaccount", "rpcauth",
    "rpcshort_short", "rpclong_short", "rpcaccount_short", "rpcauth_short",
    "alert", "mail", "snmptrap", "useralert", "spoofalert", "lo0", nullptr};

// Log formats a Track object may name. Matched with in_list, so case must match exactly.
const char *const gen_log_formats[] = {"short", "long", "account", "auth", nullptr};
// Alert names a Track object may name, also matched case-sensitively.
const char *const gen_alert_names[] = {"alert", "mail", "snmptrap", "useralert", "spoofalert", nullptr};

// Words of the policy language itself, refused as script names by exact, case-sensitive match.
static const char *const kestrel_words[] = {
    "accept", "pass", "reject", "drop", "hold", "vanish", "and", "or", "xor", "not", "netof", "dynamic",
    "expires", "refresh", "limit", "expcall", "keep", "nexpires", "define", "in", "from", "record", "modify",
    "delete", "do", "if", "log", "packet", "call", "set", "pop", "push", "get", "to", "date", "day", "tod",
    "host", "interface", "interfaces", "ifid", "ifaddr", "direction", "packetid", "xlatesrc", "xlatedst",
    "xlatesport", "xlatedport", "fwline", "fwrule", "domains", "nets", "hosts", "format", "static", "export",
    "is", "all", nullptr};

// Names are matched after only their first letter is upper-cased, so "monday" and "mon" are
// refused but "MONDAY" is not.
static const char *const day_names[] = {"Sunday", "Sun", "Monday", "Mon", "Tuesday", "Tue", "Wednesday",
                                        "Wed", "Thursday", "Thu", "Friday", "Fri", "Saturday", "Sat", nullptr};

// Names the C preprocessor itself may replace.
static const char *const cpp_predefined[] = {"linux", "unix", "i386", "sun", "sparc", "mips", "vax", nullptr};

// Exact, case-sensitive lookup in a null-terminated list.
static bool in_list(const char *const *list, const std::string &s)
{
    for (; *list; ++list)
        if (s == *list)
            return true;
    return false;
}

// The names of the policy language's definitions follow the names of the
// preprocessor's macros in gen_reserved_names.
static const char *const *kestrel_names()
{
    // Skips the first group up to its null separator; the second group starts right after it.
    const char *const *p = gen_reserved_names;
    while (*p)
        ++p;
    return p + 1;
}

// Whether one identifier part (as the C preprocessor splits a name) is a
// name that the preprocessor replaces.
static bool reserved_part(const std::string &part)
{
    // A part beginning with a digit is a number, never a macro. Besides the listed names, any part
    // beginning with '_' or "LOG_" is treated as reserved.
    if (part.empty() || isdigit(static_cast<unsigned char>(part[0])))
        return false;
    return in_list(gen_reserved_names, part) || in_list(cpp_predefined, part) || part.rfind("LOG_", 0) == 0 ||
           part[0] == '_';
}

// Splits name into runs of letters, digits and underscores, the way identifiers are split, and
// tests each run when it ends. "web-inbound" splits into "web" and "inbound", and the second run
// fails.
static bool reserved_parts(const char *name, std::string *why)
{
    std::string part;
    // The terminating null also ends a run, so the last run is tested before false is returned.
    for (const char *p = name;; ++p) {
        if (*p && (isalnum(static_cast<unsigned char>(*p)) || *p == '_')) {
            part += *p;
            continue;
        }
        if (reserved_part(part)) {
            if (why)
                *why = "'" + part + "' is a macro of the C preprocessor";
            return true;
        }
        part.clear();
        if (!*p)
            return false;
    }
}

// Checks from cheapest to dearest: empty, longer than 64, first letter, allowed characters, policy
// words, definition names, day names, register names, then embedded macro parts. The first failure
// sets why and returns 0.
int script_name_ok(const char *name, std::string *why)
{
    auto fail = [&](const std::string &reason) {
        if (why)
            *why = reason;
        return 0;
    };
    if (!name || !*name)
        return fail("the name is empty");
    size_t n = strlen(name);
    if (n > 64)
        return fail("the name is longer than 64 characters");
    if (!isalpha(static_cast<unsigned char>(name[0])))
        return fail("the name does not begin with a letter");
    for (const char *p = name; *p; ++p)
        if (!isalnum(static_cast<unsigned char>(*p)) && *p != '_' && *p != '-' && *p != '.')
            return fail("the name holds characters other than letters, digits, '_', '-' and '.'");
    std::string s(name);
    if (in_list(kestrel_words, s))
        return fail("the name is a word of the policy language");
    if (in_list(kestrel_names(), s))
        return fail("the name is a macro, table or format of the definition files");
    std::string low = s;
    low[0] = static_cast<char>(toupper(static_cast<unsigned char>(low[0])));
    if (in_list(day_names, low))
        return fail("the name is a day of the week");
    // A register name is "sr" in any case followed only by digits, including plain "sr". "sr12"
    // and "SR" fail, while "sr1a" passes this test.
    if ((s[0] == 's' || s[0] == 'S') && (s.size() >= 2 && (s[1] == 'r' || s[1] == 'R')) &&
        s.find_first_not_of("0123456789", 2) == std::string::npos)
        return fail("the name is a register of the policy language");
    if (reserved_parts(name, why))
        return 0;
    return 1;
}

int export_name_ok(const char *name, std::string *why)
{
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; ++p) {
        if (*p < 0x20 || *p > 0x7e || *p == '\\') {
            if (why)
                *why = "the name holds a line break, a control character, a backslash or a non-ASCII byte";
            return 0;
        }
        if (p[0] == '?' && p[1] == '?') {
            if (why)
                *why = "the name holds \"??\"";
            return 0;
        }
    }
    // Names written without quotes are read by the C preprocessor as
    // identifiers; quoted ones are string literals it leaves alone.
    bool bare = *name != '\0';
    // Only letters, digits and the characters ._-@! keep a name bare. Any other character, such as
    // a space, makes it quoted, and the macro check is skipped.
    for (const char *p = name; *p; ++p)
        if (!isalnum(static_cast<unsigned char>(*p)) && !strchr("._-@!", *p))
            bare = false;
    if (bare && reserved_parts(name, why))
        return 0;
    return 1;
}

// Each byte outside printable ASCII, and each backslash, becomes '?', so messages stay on one
// line. Null gives an empty string.
std::string printable_name(const char *name)
{
    std::string s;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name ? name : ""); *p; ++p)
        s += (*p < 0x20 || *p > 0x7e || *p == '\\') ? '?' : static_cast<char>(*p);
    return s;
}

// A rule's action is the first member of its action list. The rule is user authentication when
// that member is named "userauth" in any case or has that type.
int is_user_auth_rule(fwset *rule)
{
    std::vector<fwset *> a;
    return rule_list(rule, "action", a) && !a.empty() &&
           (strcasecmp(a[0]->getname().c_str(), "userauth") == 0 || strcmp(obj_type(a[0]), "userauth") == 0);
}

// Same test as is_user_auth_rule, with "clientauth".
int is_client_auth_rule(fwset *rule)
{
    std::vector<fwset *> a;
    return rule_list(rule, "action", a) && !a.empty() &&
           (strcasecmp(a[0]->getname().c_str(), "clientauth") == 0 || strcmp(obj_type(a[0]), "clientauth") == 0);
}

int is_authrule(fwset *rule) { return is_user_auth_rule(rule) || is_client_auth_rule(rule); }

// Same test with "encrypt".
int is_cryptrule(fwset *rule)
{
    std::vector<fwset *> a;
    return rule_list(rule, "action", a) && !a.empty() &&
           (strcasecmp(a[0]->getname().c_str(), "encrypt") == 0 || strcmp(obj_type(a[0]), "encrypt") == 0);
}

namespace {

// At most this many messages are gathered before checking stops.
constexpr int MaxMessages = 50;

struct Checker {
    std::map<std::string, fwset *> known;  // object name -> object
    std::set<std::string> reported;                  // object names already reported
    std::set<fwset *> exported;                      // sets whose names were checked for export

    // A negative error count is also treated as full, so checking stops.
    bool full() const { return fw_error_count() < 0 || fw_error_count() >= MaxMessages; }

    // Known only when the name index maps this name to this very object, so a second object with a
    // name already taken counts as unknown.
    bool known_object(fwset *obj)
    {
        auto it = known.find(obj->getname().c_str());
        return it != known.end() && it->second == obj;
    }

    // Objects that reach the script by name must be safe identifiers; each
    // object is reported once.
    void check_name(fwset *obj)
    {
        // The reported set is keyed by plain name, so two objects sharing one bad name give a
        // single message.
        std::string why;
        if (!script_name_ok(obj->getname().c_str(), &why) && reported.insert(obj->getname().c_str()).second)
            fw_error_add("Object '%s' cannot be named in a Security Policy Script: %s",
                         printable_name(obj->getname().c_str()).c_str(), why.c_str());
    }

    // An object whose addresses the script tests or lists. Hosts, gateways,
    // routers and networks always need them; other objects (type "other",
    // none at all) only where a rule tests them (needed).
    void check_address(fwset *obj, bool needed = false)
    {
        const char *t = obj_type(obj);
        bool needs = needed || !strcmp(t, "host") || !strcmp(t, "gateway") || !strcmp(t, "router") ||
                     !strcmp(t, "network");
        // Address reports share the reported set with names under an "ip:" prefix, so each
        // object's address is reported at most once.
        if (!needs || reported.count(std::string("ip:") + obj->getname().c_str()))
            return;
        bool ok = parse_ipv4(obj_attr(obj, "ipaddr"), nullptr);
        if (ok && !strcmp(t, "network"))
            ok = parse_ipv4(obj_attr(obj, "netmask"), nullptr);
        if (!ok) {
            reported.insert(std::string("ip:") + obj->getname().c_str());
            fw_error_add("Object %s has no or a bad IP address", printable_name(obj->getname().c_str()).c_str());
        }
    }

    // The anti-spoofing of each interface of a firewalled object: the
    // interface is named in the script, and the addresses it allows or
    // refuses must make a condition.
    void check_antispoofing(fwset *gw)
    {
        // Every entry of the interfaces set is taken as an interface, whatever its attribute name.
        fwset *ifs = gw->get(FwAtom("interfaces"));
        for (int i = 0; ifs && i < ifs->getnattr(); ++i) {
            fwset *intf = ifs->get(i);
            gen_spoof sp;
            std::string domain;
            if (gen_interface_spoof(gw, intf, &sp, &domain) < 0) {
                fw_error_add("%s: Interface %s Domain %s is %s", printable_name(gw->getname().c_str()).c_str(),
                             printable_name(intf->getname().c_str()).c_str(), printable_name(domain.c_str()).c_str(),
                             "an illegal Anti-Spoofing Configuration");
                continue;
            }
            // Only an interface with anti-spoofing is named in the script, so only then is its
            // name checked.
            if (sp.mode != gen_spoof::None)
                check_name(intf);
        }
    }

    // Properties written into the script as numbers.
    void check_properties()
    {
        // A property missing from fw_props reads as empty and passes, since the loop finds no
        // non-digit.
        for (const char *p : {"loggrace", "tcptimeout", "udptimeout"}) {
            const char *v = obj_attr(fw_props, p);
            bool ok = true;
            for (const char *q = v; *q; ++q)
                ok = ok && isdigit(static_cast<unsigned char>(*q));
            if (!ok)
                fw_error_add("Property %s is not a number", p);
        }
    }

    // Every name below an object goes into the exported rules database.
    // Sets shared by several rules or objects are looked at once.
    void check_export(fwset *set, int depth)
    {
        // Sets up to depth 64 are visited once, through exported. Past that depth a set's own name
        // is still checked but its children are not walked, which bounds the recursion on deep or
        // self-holding sets.
        if (depth <= 64 && !exported.insert(set).second)
            return;
        std::string why;
        if (!export_name_ok(set->getname().c_str(), &why) && reported.insert("x:" + std::string(set->getname().c_str())).second)
            fw_error_add("Name '%s' cannot be exported in a Security Policy Script: %s",
                         printable_name(set->getname().c_str()).c_str(), why.c_str());
        if (depth > 64)
            return;
        for (int i = 0; i < set->getnattr(); ++i) {
            const char *an = set->getattrname(i).c_str();
            // Attribute names beginning with '_' are skipped together with their values.
            if (an[0] == '_')
                continue;
            if (!export_name_ok(an, &why) && reported.insert("x:" + std::string(an)).second)
                fw_error_add("Name '%s' cannot be exported in a Security Policy Script: %s",
                             printable_name(an).c_str(), why.c_str());
            check_export(set->get(i), depth + 1);
        }
    }

    // Returns whether s can be generated, adding one message when it cannot. Any always passes.
    bool check_service(int n, fwset *s)
    {
        const char *t = obj_type(s);
        if (obj_is_any(s))
            return true;
        if (!strcmp(t, "tcp") || !strcmp(t, "udp") || !strcmp(t, "rpc")) {
            const char *port = obj_attr(s, "port");
            char *end = nullptr;
            // A port is a number, "<n", ">n", or a range "a-b" with b at least a. The range form
            // is allowed only without a sign: "20-21" passes, while ">20-21", "21-20" and "-5"
            // fail. "70000" fails for tcp and udp but passes for rpc.
            const char *p = port[0] == '>' || port[0] == '<' ? port + 1 : port;
            long a = strtol(p, &end, 10);
            bool ok = *p && end != p && a >= 0;
            if (ok && *end == '-' && port == p) {
                long b = strtol(end + 1, &end, 10);
                ok = b >= a;
            }
            ok = ok && *end == '\0' && (!strcmp(t, "rpc") || a <= 65535);
            if (!ok)
                fw_error_add("Rule %d: Service %s has no or a bad port", n, printable_name(s->getname().c_str()).c_str());
            return ok;
        }
        if (!strcmp(t, "icmp")) {
            const char *it = obj_attr(s, "icmp_type");
            char *end = nullptr;
            long v = strtol(it, &end, 10);
            // An empty icmp_type is accepted. Any other value must be a whole number from 0 to
            // 255.
            if (*it && (*end || v < 0 || v > 255)) {
                fw_error_add("Rule %d: Service %s has a bad ICMP type", n, printable_name(s->getname().c_str()).c_str());
                return false;
            }
            return true;
        }
        fw_error_add("Rule %d: Service %s of type '%s' cannot be generated", n,
                     printable_name(s->getname().c_str()).c_str(), printable_name(t).c_str());
        return false;
    }

    // Checks source, destination and services in that order, then action, track and install
    // targets, and finally the export of the rule's whole set. A missing or empty list gets one
    // message, and its members are not examined.
    void check_rule(int n, fwset *rule)
    {
        static const struct {
            const char *attr, *missing, *empty, *title;
        } lists[] = {
            {"src", "Invalid Format in Rule %d (Missing Source)", "Empty Source-List in Rule %d", "Source"},
            {"dst", "Invalid Format in Rule %d (Missing Destinations)", "Empty Destination-List in Rule %d",
             "Destination"},
            {"services", "Invalid Format in Rule %d (Missing Services)", "Empty Services-List in Rule %d",
             "Services"},
        };
        std::vector<fwset *> members;
        bool auth = is_authrule(rule);
        for (const auto &l : lists) {
            if (!rule_list(rule, l.attr, members)) {
                fw_error_add(l.missing, n);
                continue;
            }
            if (members.empty()) {
                fw_error_add(l.empty, n);
                continue;
            }
            if (rule_negated(rule, l.attr)) {
                // "Not Any" stands for nothing: the rule could never match,
                // and its code could not say so.
                for (fwset *m : members)
                    if (obj_is_any(m)) {
                        fw_error_add("Rule %d: Negation of Any is not allowed under %s", n, l.title);
                        break;
                    }
                // User groups are checked by the authenticating servers; the
                // code cannot test for the users outside a group.
                if (auth && !strcmp(l.attr, "src"))
                    fw_error_add("Rule %d: Negation is not allowed under %s", n, "Source on Authentication Rules");
            }
            for (fwset *m : members) {
                // Members are looked up in the name index before flattening, so an object outside
                // fw_objects is reported and skipped.
                if (!known_object(m)) {
                    fw_error_add("Rule %d: Unknown Object %s", n, printable_name(m->getname().c_str()).c_str());
                    continue;
                }
                std::vector<fwset *> flat;
                std::string loop;
                if (gen_flatten_group(m, flat, &loop) < 0) {
                    // The loop message is keyed by the group met twice, so a cycle reached from
                    // many rules is reported once.
                    if (reported.insert("loop:" + loop).second)
                        fw_error_add("Recursive group definition in group %s", printable_name(loop.c_str()).c_str());
                    continue;
                }
                for (fwset *o : flat) {
                    // "Any" stands for the whole list; inside a group it
                    // would have to stand for the group, and a negated
                    // group for nothing.
                    if (o != m && obj_is_any(o)) {
                        fw_error_add("Rule %d: Group %s cannot be generated: it holds %s", n,
                                     printable_name(m->getname().c_str()).c_str(),
                                     printable_name(o->getname().c_str()).c_str());
                        continue;
                    }
                    // Services are checked only as services. The user-group and address checks
                    // below concern source and destination.
                    if (!strcmp(l.attr, "services")) {
                        check_service(n, o);
                        continue;
                    }
                    if (!strcmp(obj_type(o), "usrgroup")) {
                        if (!auth)
                            fw_error_add("Rule %d: User Groups are allowed %s", n, "only on Authentication Rules");
                        else if (strcmp(l.attr, "src"))
                            fw_error_add("Rule %d: User Groups are allowed %s", n, "only as Source");
                        continue;
                    }
                    // In an authentication rule's source only user groups and Any are allowed.
                    // Other objects get a message and are still checked for an address.
                    if (auth && !strcmp(l.attr, "src") && !obj_is_any(o))
                        fw_error_add("Rule %d: Only User Groups are allowed %s", n, "as Source in Authentication Rules");
                    if (obj_is_any(o))
                        continue;
                    if (!strcmp(obj_type(o), "domain")) {
                        fw_error_add("Rule %d: Domain %s cannot be generated: a domain has no addresses to test", n,
                                     printable_name(o->getname().c_str()).c_str());
                        continue;
                    }
                    check_address(o, true);
                }
            }
        }
        // Only accept, drop and reject are plain actions. Authentication and encryption rules pass
        // whatever their action is named, since they were recognised by name or type.
        if (!rule_list(rule, "action", members) || members.empty()) {
            fw_error_add("Invalid Format in Rule %d (Missing Action)", n);
        } else {
            const char *a = members[0]->getname().c_str();
            if (strcasecmp(a, "accept") && strcasecmp(a, "drop") && strcasecmp(a, "reject") && !auth &&
                !is_cryptrule(rule))
                fw_error_add("Rule %d: Unknown Action %s", n, printable_name(a).c_str());
        }
        // A track named "none", in any case, means no logging and is skipped. Any other track must
        // be a known object with a listed format (an empty format fails) and, if it sets one, a
        // listed alert.
        if (rule_list(rule, "track", members) && !members.empty() && strcasecmp(members[0]->getname().c_str(), "none")) {
            fwset *t = members[0];
            std::string why;
            const char *fmt = obj_attr(t, "format"), *alert = obj_attr(t, "alert");
            if (!known_object(t))
                fw_error_add("Rule %d: Unknown Track %s", n, printable_name(t->getname().c_str()).c_str());
            else if (!in_list(gen_log_formats, fmt) || (*alert && !in_list(gen_alert_names, alert)))
                fw_error_add("Rule %d: Track %s names an unknown log format or alert", n,
                             printable_name(t->getname().c_str()).c_str());
        }
        check_install(n, rule);
        check_export(rule, 0);
    }

    // Checks each listed target, then every target the rule resolves to through
    // gen_install_targets. The special names Src, Dst, Gateways, Routers and Others are not
    // objects, so they skip the known-object checks.
    void check_install(int n, fwset *rule)
    {
        std::vector<fwset *> targets;
        if (!rule_list(rule, "install", targets) || targets.empty()) {
            fw_error_add("No Install Targets for Rule %d", n);
            return;
        }
        bool auth = is_authrule(rule);
        for (fwset *t : targets) {
            const char *name = t->getname().c_str();
            bool routers = !strcasecmp(name, "routers") || !strcmp(obj_type(t), "router");
            if (routers && auth)
                fw_error_add("Rule %d: User Authentication %s", n, "cannot be installed on Routers");
            // The authenticating servers run on the gateways themselves.
            if (is_user_auth_rule(rule) && (!strcasecmp(name, "src") || !strcasecmp(name, "dst")))
                fw_error_add("Rule %d: User Authenctication %s %s", n, "cannot be installed on",
                             !strcasecmp(name, "src") ? "Src" : "Dst");
            if (routers && is_cryptrule(rule))
                fw_error_add("Rule %d: Encryption cannot be installed on Routers", n);
            if (!strcasecmp(name, "src") || !strcasecmp(name, "dst") || !strcasecmp(name, "gateways") ||
                !strcasecmp(name, "routers") || !strcasecmp(name, "others"))
                continue;
            if (!known_object(t)) {
                fw_error_add("Rule %d: Unknown Install Target %s", n, printable_name(name).c_str());
                continue;
            }
            if (!obj_is_firewalled(t) && strcmp(obj_type(t), "router")) {
                fw_error_add("Rule %d: Install Target %s is not a FireWalled Gateway, Host or Router", n,
                             printable_name(name).c_str());
                continue;
            }
            check_name(t);
            check_address(t);
        }
        // routers_only separates a rule installed only on routers, which has no firewalled target,
        // from a rule with no usable target at all.
        int routers_only = 0;
        std::vector<gen_target> all = gen_install_targets(rule, &routers_only);
        if (all.empty() && !routers_only)
            fw_error_add("No Install Targets for Rule %d", n);
        // The targets "Src" and "Dst" reach into groups: whatever way a
        // target is reached, its name and address go into the script.
        for (const gen_target &t : all) {
            check_name(t.obj);
            check_address(t.obj);
        }
    }
};

// The objects a rule list stands for, for the overlap checks: any when the
// list is "Any", else the set of leaf objects; false when the list cannot
// be compared (negated, a group that holds itself, only empty groups).
bool leaf_set(fwset *rule, const char *attr, std::set<fwset *> &out, bool &any)
{
    std::vector<fwset *> members;
    any = false;
    out.clear();
    if (!rule_list(rule, attr, members) || rule_negated(rule, attr))
        return false;
    for (fwset *m : members) {
        // Any makes the list match everything. Other members still add their leaves, but the any
        // flag decides.
        if (obj_is_any(m)) {
            any = true;
            continue;
        }
        std::vector<fwset *> flat;
        if (gen_flatten_group(m, flat, nullptr) < 0)
            return false;
        out.insert(flat.begin(), flat.end());
    }
    // A list of empty groups matches nothing: the rule neither hides nor
    // is hidden.
    return any || !out.empty();
}

} // namespace

// Whether an earlier rule catches every packet of a later one: each of
// source, destination and services of the earlier rule is "Any" or holds
// all objects of the later one, and both are installed on the same targets.
static void check_overlaps(fwset **rules, int nrules)
{
    // ok marks rules that can be compared: neither authentication nor encryption, with all three
    // lists readable by leaf_set. install joins the sorted target names with spaces, so two rules
    // share targets only when those names match exactly.
    struct Info {
        bool ok = false, any[3] = {false, false, false};
        std::set<fwset *> sets[3];
        std::string install, action;
    };
    static const char *attrs[3] = {"src", "dst", "services"};
    std::vector<Info> info(static_cast<size_t>(nrules));
    // Rules indexed by their source objects, so that each rule is compared
    // only with earlier rules that share a source (or have "Any").
    std::unordered_map<fwset *, std::vector<int>> by_src;
    std::vector<int> any_src;
    for (int i = 0; i < nrules; ++i) {
        Info &in = info[static_cast<size_t>(i)];
        in.ok = !is_authrule(rules[i]) && !is_cryptrule(rules[i]);
        for (int k = 0; k < 3 && in.ok; ++k)
            in.ok = leaf_set(rules[i], attrs[k], in.sets[k], in.any[k]);
        if (!in.ok)
            continue;
        std::vector<fwset *> v;
        rule_list(rules[i], "install", v);
        std::set<std::string> names;
        // The name set sorts and removes duplicates, so the order of targets in a rule does not
        // matter.
        for (fwset *t : v)
            names.insert(t->getname().c_str());
        for (const auto &s : names)
            in.install += s + " ";
        rule_list(rules[i], "action", v);
        in.action = v.empty() ? "" : v[0]->getname().c_str();
        // Candidates: earlier rules with "Any" source, or sharing one
        // source object (a superset must hold each object of this rule).
        std::set<int> cand(any_src.begin(), any_src.end());
        // A covering earlier rule must hold every source object of this rule, so looking up any
        // single one of them, here the first in pointer order, finds all candidates. When ok is
        // set, a non-Any source set is never empty.
        if (!in.any[0] && !in.sets[0].empty()) {
            auto it = by_src.find(*in.sets[0].begin());
            if (it != by_src.end())
                cand.insert(it->second.begin(), it->second.end());
        }
        // Candidates come from a std::set, so they are tried in rule order and the earliest
        // covering rule is the one reported.
        for (int j : cand) {
            const Info &e = info[static_cast<size_t>(j)];
            bool covers = e.install == in.install;
            for (int k = 0; k < 3 && covers; ++k) {
                if (e.any[k])
                    continue;
                // A later Any is covered only by an earlier Any.
                if (in.any[k]) {
                    covers = false;
                    break;
                }
                for (fwset *o : in.sets[k])
                    if (!e.sets[k].count(o)) {
                        covers = false;
                        break;
                    }
            }
            if (!covers)
                continue;
            std::string what;
            if (in.any[2]) {
                what = "services Any";
            } else {
                what = "services ";
                // At most four service names are listed. With five or more, the fifth and later
                // are replaced by a single "...".
                int shown = 0;
                for (fwset *s : in.sets[2]) {
                    if (shown++ == 4) {
                        what += "...";
                        break;
                    }
                    // shown has already been incremented here, so a value above 1 means this is
                    // not the first name.
                    what += std::string(shown > 1 ? ", " : "") + printable_name(s->getname().c_str());
                }
            }
            // Actions that differ, compared without case, make a conflict; equal actions mean the
            // later rule is hidden. Rule numbers count from one.
            if (strcasecmp(e.action.c_str(), in.action.c_str()))
                fw_error_add("Rule %d Conflicts with Rule %d for %s", j + 1, i + 1, what.c_str());
            else
                fw_error_add("Rule %d Hides rule %d for %s", j + 1, i + 1, what.c_str());
            break;
        }
        // A rule is indexed only after it has been compared, so it meets only earlier rules. Rules
        // that are not ok are never indexed.
        if (in.any[0])
            any_src.push_back(i);
        else
            for (fwset *o : in.sets[0])
                by_src[o].push_back(i);
    }
}

static void gen_authcheck(fwset **rules, int nrules)
{
    // User authentication is accepted only for tcp services whose port reads as 23, 21 or 80. The
    // names list serves only to end the loop over the ports.
    static const char *const auth_services[] = {"telnet", "ftp", "http", nullptr};
    static const int auth_ports[] = {23, 21, 80};
    for (int i = 0; i < nrules; ++i) {
        if (!is_user_auth_rule(rules[i]))
            continue;
        int n = i + 1;
        std::vector<fwset *> services;
        rule_list(rules[i], "services", services);
        if (rule_negated(rules[i], "services"))
            fw_error_add("Rule %d: Negation is not allowed under %s", n, "Services on User Authentication Rules");
        for (fwset *s : services) {
            bool ok = false;
            for (int k = 0; auth_services[k]; ++k)
                ok = ok || (!strcmp(obj_type(s), "tcp") && atoi(obj_attr(s, "port")) == auth_ports[k]);
            if (!ok)
                fw_error_add("Rule %d: User Authentication %s %s", n, "is not yet available for Service",
                             printable_name(s->getname().c_str()).c_str());
        }
    }
}

// Every encryption rule gets a message, so any encryption rule fails verification.
static void gen_cryptcheck(fwset **rules, int nrules)
{
    for (int i = 0; i < nrules; ++i)
        if (is_cryptrule(rules[i]))
            fw_error_add("Rule %d: Encryption is not Available", i + 1);
}

static void collect_firewalled(void);

// rules is a null-terminated array, and the second parameter is unused. A null or empty array
// gives a single "No rules" message. Returns null when the rule base passes, otherwise the
// gathered messages.
const char *gen_check(fwset **rules, int)
{
    fw_error_reset();
    collect_firewalled();
    int nrules = 0;
    while (rules && rules[nrules])
        ++nrules;
    if (nrules == 0) {
        fw_error_add("No rules in Security Policy");
        return fw_error_msg();
    }
    Checker c;
    if (fw_objects) {
        // Index every object of every group by name.
        for (int g = 0; g < fw_objects->getnattr(); ++g) {
            fwset *group = fw_objects->get(g);
            for (int k = 0; group && k < group->getnattr(); ++k) {
                fwset *o = group->get(k);
                if (o && o->getname() != FwAtom(""))
                    c.known.emplace(o->getname().c_str(), o);
            }
        }
    }
    bool cut = false;
    // Firewalled objects and their interfaces are named in install scopes,
    // and their addresses are written into the script: every one of them,
    // also one without a name or one whose name another object took.
    for (fwset *o : gen_firewalled_objects()) {
        c.check_name(o);
        c.check_address(o);
        c.check_antispoofing(o);
    }
    c.check_properties();
    gen_authcheck(rules, nrules);
    gen_cryptcheck(rules, nrules);
    // Checking stops after the rule that brings the count to the limit. The overlap search is then
    // skipped and "Too Many Errors" is appended.
    for (int i = 0; i < nrules && !cut; ++i) {
        c.check_rule(i + 1, rules[i]);
        cut = c.full();
    }
    // Overlaps are looked for only in an otherwise clean rule base, since they rely on well-formed
    // lists.
    if (!cut && fw_error_count() == 0)
        check_overlaps(rules, nrules);
    if (cut && fw_error_count() > 0)
        fw_error_add("\nToo Many Errors");
    return fw_error_count() == 0 ? nullptr : fw_error_msg();
}

// The firewalled objects are collected once per verification, since every
// rule installed on "Gateways" needs them.
static struct {
    // db records which fw_objects was collected, so a different database triggers a new walk.
    fwset *db = nullptr;
    std::vector<fwset *> list;
} firewalled_cache;

// Every firewalled object of the database: the members of its groups and
// of the groups nested in them (a gateway defined only inside a group is
// still one of the site's gateways and can be reached by "Src" or "Dst"),
// each once, in order. A group that holds itself is walked once.
static void collect_firewalled(void)
{
    firewalled_cache.db = fw_objects;
    firewalled_cache.list.clear();
    std::set<fwset *> seen;
    static const FwAtom empty("");
    // The recursive lambda takes itself as a parameter. seen covers every object, so a group or
    // gateway reached along several paths is visited once.
    auto walk = [&](auto &&self, fwset *o) -> void {
        if (!o || !seen.insert(o).second)
            return;
        if (obj_is_firewalled(o))
            firewalled_cache.list.push_back(o);
        if (is_group(o))
            for (int i = 0; i < o->getnattr(); ++i)
                if (o->getattrname(i) == empty)
                    self(self, o->get(i));
    };
    // Only entries stored under empty attribute names of each top-level group are walked.
    for (int g = 0; fw_objects && g < fw_objects->getnattr(); ++g) {
        fwset *group = fw_objects->get(g);
        for (int k = 0; group && k < group->getnattr(); ++k)
            if (group->getattrname(k) == empty)
                walk(walk, group->get(k));
    }
}

const std::vector<fwset *> &gen_firewalled_objects(void)
{
    // Also collects again on every call while fw_objects is null, which gives an empty list.
    if (firewalled_cache.db != fw_objects || !fw_objects)
        collect_firewalled();
    return firewalled_cache.list;
}

// Resolves the install list to firewalled objects, each once, in the order found, each paired with
// the direction it is installed in. Gateways of non-encryption rules take the gatewaydir property;
// every other target is eitherbound.
std::vector<gen_target> gen_install_targets(fwset *rule, int *routers_only)
{
    static std::string gwdir;
    gwdir = obj_attr(fw_props, "gatewaydir");
    for (char &c : gwdir)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    // Any gatewaydir other than inbound or outbound, including a missing one, becomes eitherbound.
    if (gwdir != "inbound" && gwdir != "outbound")
        gwdir = "eitherbound";
    std::vector<gen_target> out;
    std::set<fwset *> seen;
    bool other = false;
    auto add = [&](fwset *o) {
        // Objects that are not firewalled are dropped, so Src or Dst lists of plain hosts add
        // nothing.
        if (obj_is_firewalled(o) && seen.insert(o).second)
            out.push_back({o, !strcmp(obj_type(o), "gateway") && !is_cryptrule(rule) ? gwdir.c_str() : "eitherbound"});
    };
    auto add_list = [&](const char *attr) {
        std::vector<fwset *> members;
        rule_list(rule, attr, members);
        std::set<fwset *> listed;
        // A member whose group holds itself adds no leaves, both to listed and to the targets
        // below.
        for (fwset *m : members) {
            std::vector<fwset *> flat;
            if (gen_flatten_group(m, flat, nullptr) == 0)
                listed.insert(flat.begin(), flat.end());
        }
        if (rule_negated(rule, attr)) {
            // A negated list stands for every object it does not name.
            for (fwset *o : gen_firewalled_objects())
                if (!listed.count(o))
                    add(o);
            return;
        }
        for (fwset *m : members) {
            std::vector<fwset *> flat;
            if (gen_flatten_group(m, flat, nullptr) == 0)
                for (fwset *o : flat)
                    add(o);
        }
    };
    std::vector<fwset *> install;
    rule_list(rule, "install", install);
    for (fwset *t : install) {
        const char *n = t->getname().c_str();
        if (!strcasecmp(n, "src"))
            add_list("src"), other = true;
        else if (!strcasecmp(n, "dst"))
            add_list("dst"), other = true;
        else if (!strcasecmp(n, "gateways") || !strcasecmp(n, "others")) {
            for (fwset *o : gen_firewalled_objects())
                if (!strcmp(obj_type(o), "gateway") || !strcasecmp(n, "others"))
                    add(o);
            other = true;
        } else if (!strcasecmp(n, "routers") || !strcmp(obj_type(t), "router"))
            ;
        else
            add(t), other = true;
    }
    if (routers_only)
        *routers_only = !install.empty() && !other;
    return out;
}
