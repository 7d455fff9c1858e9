#include "fwobj/filter.h"

#include <strings.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fwobj/errors.h"
#include "fwobj/fwsetaccess.h"
#include "fwobj/fwrelate.h"
#include "fwobj/objdb.h"
#include "fwobj/objfile.h"
#include "fwset/fwsetio.h"
#include "fwu/error.h"
#include "fwu/stime.h"
#include "fwu/username.h"

namespace {

const char gen_version[] = "1.0";
const char gen_build[] = "KESTREL 2";

// The log formats the definition files define; each gets a LOG_<name>
// macro in the script.
const char *const *const log_formats = gen_log_formats;

char *popup_buf = nullptr;
int popup_len = 0;

// Alerts used by the rules of the script being generated.
std::set<std::string> used_alerts;

std::string lower(const char *s)
{
    std::string r = s ? s : "";
    for (char &c : r)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return r;
}

const char *prop(const char *name) { return obj_attr(fw_props, name); }
bool prop_true(const char *name) { return obj_true(fw_props, name); }

// The position of a property's code: "first", "before last" or "last".
std::string prop_position(const char *name)
{
    std::string p = lower(obj_attr(fw_props, (std::string(name) + "_p").c_str()));
    return p == "before last" || p == "last" ? p : "first";
}

std::string dotted(unsigned v)
{
    return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 255) + "." + std::to_string((v >> 8) & 255) +
           "." + std::to_string(v & 255);
}

// The condition that field is one of a host's or gateway's own addresses:
// its "ipaddr" and those of its interfaces, alternatives joined with " or ".
std::string own_address_alts(fwset *obj, const char *field)
{
    std::vector<std::string> alts;
    unsigned a = 0;
    if (parse_ipv4(obj_attr(obj, "ipaddr"), &a))
        alts.push_back(std::string(field) + " = " + dotted(a));
    fwset *ifs = obj->get(FwAtom("interfaces"));
    for (int i = 0; ifs && i < ifs->getnattr(); ++i) {
        std::string c = std::string(field) + " = ";
        if (parse_ipv4(obj_attr(ifs->get(i), "ipaddr"), &a) &&
            std::find(alts.begin(), alts.end(), c + dotted(a)) == alts.end())
            alts.push_back(c + dotted(a));
    }
    std::string all;
    for (size_t i = 0; i < alts.size(); ++i)
        all += (i ? " or " : "") + alts[i];
    return all;
}

// The condition that field lies in one address object; "" when the object
// cannot be expressed. A host or gateway is each of its addresses.
std::string addr_cond(const char *field, fwset *o)
{
    unsigned a = 0, m = 0;
    if (!parse_ipv4(obj_attr(o, "ipaddr"), &a))
        return "";
    if (!strcmp(obj_type(o), "network")) {
        if (!parse_ipv4(obj_attr(o, "netmask"), &m))
            return "";
        return std::string("(") + field + " & " + dotted(m) + ") = " + dotted(a & m);
    }
    return own_address_alts(o, field);
}

// What a list of a rule (source, destination or services) stands for.
enum class ListCond {
    Fail,      // a member cannot be expressed (verification reports it first)
    Any,       // every packet: "Any", or a negated list that names nothing
    Cond,      // the condition made
    Nothing,   // no packet: every member is an empty group
};

// The condition of the objects listed under attr of rule. Each member is
// flattened and leaf(o, any) gives the condition of each leaf object o, ""
// when it has none, or sets any when the object lets the whole list pass.
// The alternatives are joined with " or "; negated lists get "not".
template <class Leaf>
ListCond members_cond(fwset *rule, const char *attr, std::string &out, Leaf leaf)
{
    std::vector<fwset *> members;
    out.clear();
    rule_list(rule, attr, members);
    std::vector<std::string> alts;
    for (fwset *m : members) {
        if (obj_is_any(m))
            return ListCond::Any;
        std::vector<fwset *> flat;
        if (gen_flatten_group(m, flat, nullptr) < 0)
            return ListCond::Fail;
        for (fwset *o : flat) {
            bool any = false;
            std::string c = leaf(o, any);
            if (any)
                return ListCond::Any;
            if (c.empty())
                return ListCond::Fail;
            alts.push_back(c);
        }
    }
    bool negated = rule_negated(rule, attr);
    // Only empty groups: they match nothing, and negated everything.
    if (alts.empty())
        return negated ? ListCond::Any : ListCond::Nothing;
    std::string all;
    for (size_t i = 0; i < alts.size(); ++i)
        all += (i ? " or " : "") + alts[i];
    out = (negated ? "not (" : "(") + all + ")";
    return ListCond::Cond;
}

// The condition of a list of address objects on field.
ListCond list_cond(fwset *rule, const char *attr, const char *field, std::string &out)
{
    return members_cond(rule, attr, out, [field](fwset *o, bool &any) {
        if (!strcmp(obj_type(o), "usrgroup")) {
            any = true;  // user groups are checked by the servers
            return std::string();
        }
        return addr_cond(field, o);
    });
}

std::string port_cond(const char *field, const char *port)
{
    std::string f(field);
    if (port[0] == '>' || port[0] == '<')
        return f + " " + port[0] + " " + std::to_string(atol(port + 1));
    const char *dash = strchr(port, '-');
    if (dash)
        return f + " >= " + std::to_string(atol(port)) + ", " + f + " <= " + std::to_string(atol(dash + 1));
    return f + " = " + std::to_string(atol(port));
}

std::string service_cond(fwset *s)
{
    const char *t = obj_type(s);
    if (!strcmp(t, "tcp") || !strcmp(t, "udp"))
        return std::string("(") + t + ", " + port_cond("dport", obj_attr(s, "port")) + ")";
    if (!strcmp(t, "rpc"))
        return "RPC(" + std::to_string(atol(obj_attr(s, "port"))) + ")";
    if (!strcmp(t, "icmp")) {
        const char *it = obj_attr(s, "icmp_type");
        return *it ? "(icmp, icmp_type = " + std::to_string(atol(it)) + ")" : std::string("icmp");
    }
    return "";
}

ListCond services_cond(fwset *rule, std::string &out)
{
    return members_cond(rule, "services", out, [](fwset *o, bool &) { return service_cond(o); });
}

// Names written into the script as identifiers (install targets,
// interfaces) pass the same check as in verification; generation stops
// rather than write one that does not.
bool script_ident(fwset *obj)
{
    std::string why;
    if (script_name_ok(obj->getname().c_str(), &why))
        return true;
    error(0, 0, "Object '%s' cannot be named in a Security Policy Script: %s",
          printable_name(obj->getname().c_str()).c_str(), why.c_str());
    return false;
}

// The object weight used to order conditions: an explicit "weight", else
// the number of leaf objects (fewer objects test faster).
int find_weight(fwset *rule, const char *attr)
{
    std::vector<fwset *> members;
    rule_list(rule, attr, members);
    int w = 0;
    for (fwset *m : members) {
        const char *ws = obj_attr(m, "weight");
        if (*ws) {
            w += atoi(ws);
            continue;
        }
        std::vector<fwset *> flat;
        gen_flatten_group(m, flat, nullptr);
        w += static_cast<int>(flat.size());
    }
    return w;
}

// Logging with an alert. The log action is named "![alert]": that is how
// the log viewer recognises a record whose alert command it must run.
std::string alert_log(const std::string &alert, const char *fmt)
{
    return "ALERT_LOG(\"![" + alert + "]\", " + fmt + ")";
}

// The log code of a track: LOG_<format>, or the alert's logging.
std::string track_code(fwset *track)
{
    if (!track || !strcasecmp(track->getname().c_str(), "none"))
        return "";
    const char *fmt = obj_attr(track, "format");
    const char *alert = obj_attr(track, "alert");
    if (*alert)
        return alert_log(alert, fmt);
    return std::string("LOG_") + fmt;
}

std::string scope_text(const std::vector<gen_target> &targets, const char *dir)
{
    std::vector<std::string> names;
    for (const auto &t : targets)
        if (!strcmp(t.dir, dir))
            names.push_back(t.obj->getname().c_str());
    if (names.empty())
        return "";
    std::string s = std::string(dir) + " all@";
    if (names.size() == 1)
        return s + names[0];
    s += "{";
    for (size_t i = 0; i < names.size(); ++i)
        s += (i ? ", " : "") + names[i];
    return s + "}";
}

void property_code(FwStream &out, const char *position)
{
    auto at = [&](const char *p) { return prop_position(p) == position && prop_true(p); };
    bool lu = at("loopudp"), lt = at("looptcp");
    if (lu || lt) {
        out.Puts("eitherbound lo0@all { accept ");
        out.Puts(lu && lt ? "" : lt ? "tcp" : "udp");
        out.Puts(";}\n");
    }
    static const struct {
        const char *prop, *code;
    } first_rows[] = {{"ftpdata", "ftpdata_code"},   {"rpcenable", "rpc_code"},
                      {"ftppasv", "ftppasv_code"},   {"raudioenable", "raudio_code"},
                      {"vdolivenable", "vdolive_code"}, {"rshstderr", "rshstderr_code"}};
    for (const auto &r : first_rows)
        if (at(r.prop))
            out.Pword(r.code, ";\n");
    if (at("udpreply"))
        out.Puts("#define REVERSE_UDP 1\n");
    if (!strcmp(position, "first"))
        out.Puts("#include \"code.def\"\n");
    static const struct {
        const char *prop, *code;
    } rows[] = {{"vntenable", "accept_vnt_connections"},
                {"rip", "accept_rip"},
                {"icmpenable", "accept_icmp"},
                {"domain_udp", "accept_domain_udp"},
                {"domain_tcp", "accept_domain_tcp"},
                {"outgoing", "outbound all@all accept RECORD_CONN(0)"}};
    for (const auto &r : rows)
        if (at(r.prop))
            out.Pword(r.code, ";\n");
}

bool numeric(const char *s)
{
    if (!*s)
        return false;
    for (; *s; ++s)
        if (!isdigit(static_cast<unsigned char>(*s)))
            return false;
    return true;
}

// The condition that field lies in one of the objects; "" when one cannot
// be expressed.
std::string addr_alts(const char *field, const std::vector<fwset *> &objs)
{
    std::string alts;
    for (fwset *o : objs) {
        std::string c = addr_cond(field, o);
        if (c.empty())
            return "";
        alts += (alts.empty() ? "" : " or ") + c;
    }
    return alts;
}

// Anti-spoofing: packets that arrive on an interface of a firewalled
// object from a source address that cannot be behind that interface are
// dropped and logged with the "spoofalert" alert. An interface whose valid
// addresses are named ("specific") drops sources outside them; the outside
// interface ("others") drops sources that belong behind the object's other
// interfaces, except those its own "spoof" object names.
bool anti_spoofing(FwStream &out)
{
    bool any = false;
    for (fwset *gw : gen_firewalled_objects()) {
        fwset *ifs = gw->get(FwAtom("interfaces"));
        for (int i = 0; ifs && i < ifs->getnattr(); ++i) {
            fwset *intf = ifs->get(i);
            gen_spoof sp;
            std::string domain, allowed, refused;
            bool bad = gen_interface_spoof(gw, intf, &sp, &domain) < 0;
            if (!bad && sp.mode == gen_spoof::None)
                continue;
            if (!bad) {
                allowed = addr_alts("ip_src", sp.allowed);
                refused = addr_alts("ip_src", sp.refused);
                bad = (sp.mode == gen_spoof::Specific ? allowed.empty() : refused.empty()) ||
                      (!sp.allowed.empty() && allowed.empty());
            }
            if (bad) {
                error(0, 0, "%s: Interface %s Domain %s is %s", printable_name(gw->getname().c_str()).c_str(),
                      printable_name(intf->getname().c_str()).c_str(), printable_name(domain.c_str()).c_str(),
                      "an illegal Anti-Spoofing Configuration");
                return false;
            }
            if (!script_ident(intf) || !script_ident(gw))
                return false;
            if (!any)
                out.Puts("\n// Interface access groups\n");
            any = true;
            std::string cond = sp.mode == gen_spoof::Specific
                                   ? "not (" + allowed + ")"
                                   : "(" + refused + ")" + (allowed.empty() ? "" : ", not (" + allowed + ")");
            out.Puts(("inbound " + std::string(intf->getname().c_str()) + "@" + gw->getname().c_str() +
                      " drop start_rule_code, " + cond + ", " + alert_log("spoofalert", "long") + ";\n")
                         .c_str());
            used_alerts.insert("spoofalert");
        }
    }
    return true;
}

} // namespace

void vpopup_setbuf(char *buf, int len)
{
    popup_buf = buf;
    popup_len = len;
}

void vpopup(const char *title, const char *text)
{
    if (popup_buf && popup_len > 0) {
        snprintf(popup_buf, static_cast<size_t>(popup_len), "%s\n%s", title, text);
        return;
    }
    error(0, 0, "%s\n%s", title, text);
}

void gen_filter_label(FwStream *out, const char *prefix, const char *rulebase)
{
    char line[8192];
    std::string user = printable_name(getusername(0));
    snprintf(line, sizeof line, "%s KESTREL Security Policy Script Generated by %s at %s\n", prefix, user.c_str(),
             sltime(0));
    out->Puts(line);
    std::string rb = printable_name(rulebase ? rulebase : "");
    snprintf(line, sizeof line, "%s from Rulebase %s by Vantorel %s (%s) Compiler\n", prefix, rb.c_str(), gen_version,
             gen_build);
    out->Puts(line);
    struct utsname u {};
    if (uname(&u) == 0)
        snprintf(line, sizeof line, "%s Running under %s%s\n", prefix, printable_name(u.sysname).c_str(),
                 printable_name(u.release).c_str());
    else
        snprintf(line, sizeof line, "%s Running under %s%s\n", prefix, "unknown o/s", "");
    out->Puts(line);
}

void gen_services_lists(FwStream *out)
{
    fwset *servobj = fw_objects ? fw_objects->get(FwAtom("servobj")) : nullptr;
    for (const char *proto : {"tcp", "udp"}) {
        out->Puts(!strcmp(proto, "tcp") ? "\n// List of known TCP services\n" : "\n// List of known UDP services\n");
        out->Puts(!strcmp(proto, "tcp") ? "tcp_services = {" : "udp_services = {");
        std::set<long> seen;
        const char *sep = "";
        for (int i = 0; servobj && i < servobj->getnattr(); ++i) {
            fwset *s = servobj->get(i);
            const char *port = obj_attr(s, "port");
            if (strcmp(obj_type(s), proto) || !numeric(port) || atol(port) > 65535 || !seen.insert(atol(port)).second)
                continue;
            out->Puts((std::string(sep) + " " + std::to_string(atol(port))).c_str());
            sep = ", ";
        }
        out->Puts(" };\n");
    }
}

void gen_alerts(fwset *track)
{
    const char *alert = obj_attr(track, "alert");
    for (int i = 0; *alert && gen_alert_names[i]; ++i)
        if (!strcmp(alert, gen_alert_names[i]))
            used_alerts.insert(alert);
}

int make_party(fwset *) { return 0; }

fwset *gen_dumprulebase(fwset **rules, int (*filter)(fwset *))
{
    auto *copy = new fwset();
    for (int i = 0; rules && rules[i]; ++i) {
        if (filter && !filter(rules[i]))
            continue;
        std::string name = "rule-" + std::to_string(i + 1);
        copy->append(FwAtom("rule"), fwsetcopy(*rules[i], 0, FwAtom(name.c_str())));
    }
    return copy;
}

namespace {

// The condition that field is one of the object's own addresses.
std::string own_addresses(fwset *obj, const char *field) { return "(" + own_address_alts(obj, field) + ")"; }

// A user authentication rule: the user connects to the authenticating
// server on the gateway, which asks who the user is and where to, checks
// the rule and connects onward from the gateway itself. So the code lets
// the rule's services in to the gateway's own addresses, and lets the
// gateway's own connections for them out to the rule's destinations. A
// packet addressed to the gateway itself never leaves it, so it is let in
// inbound also where the gateways apply the rules outbound.
int user_auth_code(FwStream *out, fwset *rule, const std::vector<gen_target> &targets, const std::string &log,
                   const std::string &record)
{
    std::string svc, dst;
    // gen_rule has dealt with lists that match nothing.
    ListCond sc = services_cond(rule, svc), dc = list_cond(rule, "dst", "ip_dst", dst);
    if (sc != ListCond::Cond || (dc != ListCond::Cond && dc != ListCond::Any))
        return -1;
    for (const auto &t : targets) {
        if (!script_ident(t.obj))
            return -1;
        const std::string name = t.obj->getname().c_str();
        const char *dir = !strcmp(t.dir, "outbound") ? "inbound" : t.dir;
        std::string in = std::string(dir) + " all@" + name + "\n\taccept start_rule_code, \n\t\t" +
                         own_addresses(t.obj, "ip_dst") + ", \n\t\t" + svc;
        if (!log.empty())
            in += ", \n\t\t" + log;
        in += ", \n\t\t" + record + ";\n";
        std::string onward = "outbound all@" + name + "\n\taccept start_rule_code, \n\t\t" +
                             own_addresses(t.obj, "ip_src") + (dst.empty() ? "" : ", \n\t\t" + dst) +
                             ", \n\t\t" + svc + ", \n\t\t" + record + ";\n";
        out->Puts(in.c_str());
        out->Puts(onward.c_str());
    }
    return 0;
}

} // namespace

int gen_rule(FwStream *out, fwset *rule, int n)
{
    int routers_only = 0;
    std::vector<gen_target> targets = gen_install_targets(rule, &routers_only);
    out->Puts(("\n// Rule " + std::to_string(n) + "\n").c_str());
    if (targets.empty()) {
        if (routers_only) {
            out->Puts("// (installed on routers only)\n");
            return 0;
        }
        return -1;
    }
    for (const auto &t : targets)
        if (!script_ident(t.obj))
            return -1;
    std::vector<fwset *> actions, tracks;
    rule_list(rule, "action", actions);
    rule_list(rule, "track", tracks);
    if (actions.empty())
        return -1;
    std::string verdict = lower(actions[0]->getname().c_str());
    std::string auth;
    if (is_client_auth_rule(rule))
        verdict = "accept", auth = "CLIENT_AUTH(" + std::to_string(n) + ")";
    else if (is_user_auth_rule(rule))
        verdict = "accept";
    if (verdict != "accept" && verdict != "drop" && verdict != "reject")
        return -1;

    // Conditions, cheapest first.
    struct Cond {
        int weight;
        std::string text;
    };
    std::vector<Cond> conds;
    static const struct {
        const char *attr, *field;
    } lists[] = {{"src", "ip_src"}, {"dst", "ip_dst"}, {"services", nullptr}};
    for (const auto &l : lists) {
        std::string c;
        ListCond lc = l.field ? list_cond(rule, l.attr, l.field, c) : services_cond(rule, c);
        if (lc == ListCond::Fail)
            return -1;
        if (lc == ListCond::Nothing) {
            out->Puts("// (matches no packet: a list holds only empty groups)\n");
            return 0;
        }
        if (lc == ListCond::Cond)
            conds.push_back({find_weight(rule, l.attr), c});
    }
    std::stable_sort(conds.begin(), conds.end(), [](const Cond &a, const Cond &b) { return a.weight < b.weight; });

    fwset *track = tracks.empty() ? nullptr : tracks[0];
    std::string log = track_code(track);
    if (!log.empty()) {
        // Every record of the rule names it (the "rule" field of the
        // formats); accounting tracks also mark their kind.
        log = "set_rule(" + std::to_string(n) + "), " + (obj_true(track, "needruleinfo") ? "set_log(1), " : "") + log;
        gen_alerts(track);
    }
    const std::string record = "RECORD_CONN(" + std::to_string(n) + ")";
    if (is_user_auth_rule(rule))
        return user_auth_code(out, rule, targets, log, record);

    std::string tail;
    for (const auto &k : conds)
        tail += ", \n\t\t" + k.text;
    if (!auth.empty())
        tail += ", \n\t\t" + auth;
    if (!log.empty())
        tail += ", \n\t\t" + log;
    if (verdict == "accept")
        tail += ", \n\t\t" + record;
    const std::string body = verdict + " start_rule_code";
    for (const char *dir : {"inbound", "outbound", "eitherbound"}) {
        std::string scope = scope_text(targets, dir);
        if (scope.empty())
            continue;
        out->Puts((scope + "\n\t" + body + tail + ";\n").c_str());
    }
    // Gateways that apply the rules to packets leaving them never see a
    // packet addressed to themselves leave: the rule decides such packets
    // where they come in.
    for (const auto &t : targets)
        if (!strcmp(t.dir, "outbound") && !strcmp(obj_type(t.obj), "gateway"))
            out->Puts(("inbound all@" + std::string(t.obj->getname().c_str()) + "\n\t" + body + ", \n\t\t" +
                       own_addresses(t.obj, "ip_dst") + tail + ";\n")
                          .c_str());
    return 0;
}

char *gen_rulebase(fwset **rules, char **info)
{
    if (const char *msgs = gen_check(rules, 0)) {
        vpopup("Security Policy Verify Warnings:", msgs);
        return nullptr;
    }
    used_alerts.clear();
    int nauth = 0, ncrypt = 0;
    std::vector<std::string> texts;
    FwStream rs;
    for (int i = 0; rules[i]; ++i) {
        if (is_authrule(rules[i]))
            ++nauth;
        if (is_cryptrule(rules[i]))
            ++ncrypt;
        rs.Reset();
        if (gen_rule(&rs, rules[i], i + 1) < 0 || make_party(rules[i]) < 0) {
            error(0, 0, "Failed to generate rule %d", i + 1);
            return nullptr;
        }
        texts.emplace_back(rs.GetString());
    }
    if (fwset *diag = *prop("diagnostics-track") ? set_findname(fw_objects, prop("diagnostics-track"), "trackobj") : nullptr)
        gen_alerts(diag);

    FwStream head, main, before_last, last;
    gen_filter_label(&head, "//", info && info[0] ? info[0] : "");
    head.Puts("\n// Number of Authentication and Encryption rules\n");
    head.Puts(("#define NAUTHENTICATION " + std::to_string(nauth) + "\n").c_str());
    head.Puts(("#define NENCRYPTION " + std::to_string(ncrypt) + "\n").c_str());
    head.Puts("\n/////////////////////////////\n// Exported Rules Database //\n/////////////////////////////\n");
    head.Puts("export {\n");
    fwset *copy = gen_dumprulebase(rules, nullptr);
    fwset_save(copy);
    const char *text = sio_swritex(nullptr, 0, copy, nullptr);
    fwset_destroy(copy);
    if (!text) {
        error(0, 0, "Failed to write the exported rules database");
        return nullptr;
    }
    head.Puts(text);
    head.Puts("}.set;\n");
    head.Puts("\n///////////////////////////\n// Beginning of Prologue //\n///////////////////////////\n");
    static const struct {
        const char *comment, *macro, *prop, *def;
    } timeouts[] = {{"\n// Define Log Preferences\n", "LOG_TIMEOUT", "loggrace", "62"},
                    {"\n// Define Session Timeouts\n", "TCP_TIMEOUT", "tcptimeout", "3600"},
                    {nullptr, "UDP_TIMEOUT", "udptimeout", "40"}};
    for (const auto &t : timeouts) {
        const char *v = prop(t.prop);
        if (!*v)
            v = t.def;
        if (!numeric(v)) {
            error(0, 0, "Property %s is not a number", t.prop);
            return nullptr;
        }
        if (t.comment)
            head.Puts(t.comment);
        head.Puts(("#define " + std::string(t.macro) + " " + v + "\n").c_str());
    }

    main.Puts("\n// Log macro for IP Options\n");
    main.Puts("#define IPOPTNS_LOG\t");
    std::string ipl = lower(prop("ipoptslog"));
    if (ipl == "short" || ipl == "long")
        main.Puts((", LOG_" + ipl).c_str());
    else if (ipl == "alert")
        main.Puts((", " + alert_log("alert", "long")).c_str()), used_alerts.insert("alert");
    main.Puts("\n");
    if (prop_true("log_established_tcp"))
        main.Puts("// Log macro for Established TCP Packets\n#define LOG_ESTABLISHED_TCP\n\n");
    main.Puts("// Include Common Definition File\n#include \"fwui_head.def\"\n\n");
    main.Puts("\n/////////////////////\n// End of Prologue //\n/////////////////////\n");
    main.Puts("\n///////////////////////////////////////\n// Beginning of Security Policy Code //\n"
              "///////////////////////////////////////\n");
    const std::vector<fwset *> &firewalled = gen_firewalled_objects();
    if (prop_true("vntenable")) {
        main.Puts("\n// List of FireWalled Gateways and Hosts\nfirewalled_list = {");
        const char *sep = "";
        for (fwset *o : firewalled) {
            unsigned a = 0;
            parse_ipv4(obj_attr(o, "ipaddr"), &a);
            main.Puts((std::string(sep) + " " + dotted(a)).c_str());
            sep = ", ";
        }
        main.Puts(" };\n");
    }
    if (!firewalled.empty()) {
        // Install-target names stand for their addresses, so that the
        // compiler never has to look them up.
        main.Puts("\n// Addresses of FireWalled Gateways and Hosts\n");
        for (fwset *o : firewalled) {
            unsigned a = 0;
            if (!script_ident(o) || !parse_ipv4(obj_attr(o, "ipaddr"), &a))
                return nullptr;
            main.Puts(("define " + std::string(o->getname().c_str()) + " { " + dotted(a) + " };\n").c_str());
        }
    }
    gen_services_lists(&main);
    // The access groups come after the alert tables, but their alert must
    // be known before the tables are written.
    FwStream access;
    if (!anti_spoofing(access))
        return nullptr;
    if (!used_alerts.empty()) {
        main.Puts("\n// Alert tables\n");
        for (const auto &a : used_alerts)
            main.Puts(("MAKE_ALERT(" + a + "_tab, " + a + ")\n").c_str());
    }
    main.Puts(access.GetString());
    main.Puts("\n// Code for First-Bounded Properties\n");
    property_code(main, "first");
    main.Puts("\n// Rule-Base And Before-Last Properties Code\n");
    property_code(before_last, "before last");
    last.Puts("\n// Code for Last-Bounded Properties\n");
    property_code(last, "last");
    if (lower(prop("gatewaydir")) == "outbound") {
        // The gateways apply the rules to packets that leave them; a packet
        // must first be let in, or it would never reach those rules. Packets
        // addressed to a gateway itself never leave it: the rules decided
        // them where they came in, and they are not let in here.
        bool first = true;
        for (fwset *o : firewalled) {
            if (strcmp(obj_type(o), "gateway"))
                continue;
            if (!script_ident(o))
                return nullptr;
            if (first)
                last.Puts("\n// Gateways apply the rules outbound: packets not addressed to a gateway enter freely\n");
            first = false;
            last.Puts(("inbound all@" + std::string(o->getname().c_str()) + " accept start_rule_code, not " +
                       own_addresses(o, "ip_dst") + ";\n")
                          .c_str());
        }
    }
    last.Puts("\n/////////////////////////////////\n// End of Security Policy Code //\n"
              "/////////////////////////////////\n\n#include \"fwui_trail.def\"\n");
    for (int i = 0; log_formats[i]; ++i)
        head.Puts(("#define\tLOG_" + std::string(log_formats[i]) + "\t log " + log_formats[i] + "\n").c_str());

    std::string script = head.GetString();
    script += main.GetString();
    for (size_t i = 0; i < texts.size(); ++i) {
        if (i + 1 == texts.size())
            script += before_last.GetString();
        script += texts[i];
    }
    script += last.GetString();
    char *res = strdup(script.c_str());
    if (!res)
        error(0, 0, "Memory Allocation Failed (%d bytes)", static_cast<int>(script.size() + 1));
    return res;
}

char *dump_rulebase(fwset **rules, char **info) { return gen_rulebase(rules, info); }
