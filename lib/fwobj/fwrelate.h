// Rule-base verification and the object relations it rests on: object
// kinds, group flattening, install targets, and the names that may be
// written into a policy script.
#pragma once

#include <string>
#include <vector>

#include "fwset/fwset.h"

// The name of the value of obj's attribute attr ("" when missing).
const char *obj_attr(fwset *obj, const char *attr);
// The object's "type" ("" when missing).
const char *obj_type(fwset *obj);
// Whether the object stands for everything ("Any", any case, or type "any").
int obj_is_any(fwset *obj);
// Whether the value of obj's attribute attr is "true" (any case) or "1".
int obj_true(fwset *obj, const char *attr);
// A firewalled object: a gateway, or a host whose "firewall" is "installed".
int obj_is_firewalled(fwset *obj);

// A dotted IPv4 address of four groups 0-255, as a 32-bit value.
int parse_ipv4(const char *text, unsigned *value);

// Members of a rule list attribute ("src", "dst", "services", "install",
// "action", "track"), in order; false when the attribute is missing.
bool rule_list(fwset *rule, const char *attr, std::vector<fwset *> &out);
// Whether the rule negates its list attr (attribute attr + "_negate").
int rule_negated(fwset *rule, const char *attr);

// Flattens a group into its leaf members (in order, each once). Returns 0,
// or -1 for a group that contains itself (its name goes into *loop).
int gen_flatten_group(fwset *obj, std::vector<fwset *> &out, std::string *loop);

// Whether a name can be written into a policy script as an identifier:
// letters, digits, "_", "-" and "." starting with a letter; not a word of
// the policy language, not a macro of the definition files, and no part
// equal to a name the C preprocessor replaces. When not, *why says why.
int script_name_ok(const char *name, std::string *why);
// Whether a name can be written inside the exported rules database (a
// brace block read through the C preprocessor). When not, *why says why.
int export_name_ok(const char *name, std::string *why);
// The names the definition files and the generator define: the macros of
// the C preprocessor, a null, then the macros, tables and formats of the
// policy language, and a closing null.
extern const char *const gen_reserved_names[];
// The log formats and alerts a track may name.
extern const char *const gen_log_formats[];
extern const char *const gen_alert_names[];

// A name made printable for messages and comments: bytes outside the
// printable ASCII range and backslashes become "?".
std::string printable_name(const char *name);

// Verifies a null-terminated rule array. Null when the rule base is
// acceptable; otherwise the accumulated messages (fw_error_msg).
const char *gen_check(fwset **rules, int flags);

// One install target of a rule: a firewalled object and the direction
// keyword its code is scoped with.
struct gen_target {
    fwset *obj;
    const char *dir;  // "inbound", "outbound" or "eitherbound"
};
// The firewalled targets of a rule's "install" list, each once, in order.
// *routers_only is set when the list names only routers (no code here).
std::vector<gen_target> gen_install_targets(fwset *rule, int *routers_only);
// The firewalled objects of the object database ("netobj"), in order.
const std::vector<fwset *> &gen_firewalled_objects(void);

// Anti-spoofing of one interface of a firewalled object. The interface's
// "antispoof" attribute says how it works:
//   "specific" (also when missing and "spoof" is set, as older databases
//              have it): only the addresses of the object named by "spoof"
//              may arrive on the interface;
//   "others":  every address may arrive except those valid on the other
//              interfaces of the same object (their "spoof" objects), so a
//              packet from an inside address arriving on the outside
//              interface is spoofed; a "spoof" object, if also set, names
//              inside addresses that may still arrive there;
//   "none" (also when missing and "spoof" is not set): no anti-spoofing.
struct gen_spoof {
    enum Mode { None, Specific, Others } mode = None;
    std::vector<fwset *> allowed;   // leaf objects whose addresses may arrive
    std::vector<fwset *> refused;   // Others: leaf objects whose addresses may not
};
// Fills *out for interface intf of gw: 0, or -1 when the setting cannot be
// generated (an unknown mode, a "spoof" group that holds itself or an
// object without addresses, nothing to allow or to refuse); *domain gets
// the name of the setting for messages.
int gen_interface_spoof(fwset *gw, fwset *intf, gen_spoof *out, std::string *domain);
// Whether the object is one the script can test by address: a network with
// its netmask, or anything else with an "ipaddr".
int obj_has_address(fwset *obj);

// Authentication and encryption rule kinds.
int is_authrule(fwset *rule);
int is_user_auth_rule(fwset *rule);
int is_client_auth_rule(fwset *rule);
int is_cryptrule(fwset *rule);
