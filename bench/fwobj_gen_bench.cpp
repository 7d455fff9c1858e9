// Policy script generation: a generated rule base over a generated object
// database, for growing numbers of rules and of objects. Prints the time of
// one generation (verification included), the time per rule and the peak
// memory, so that growth with rules x objects can be read off.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "fwobj/filter.h"
#include "fwobj/objdb.h"
#include "fwobj/objfile.h"
#include "fwset/fwset.h"
#include "fwu/error.h"

namespace {

// Builds a set that holds only the given atom and has no members; it serves as each attribute
// value and as the action and install targets.
fwset *leaf(const char *name) { return new fwset(FwAtom(name)); }

// Builds a set named by name, with each attribute appended under its key as a leaf holding the
// value, so {{"type", "host"}} gives an object whose type member is the atom host.
fwset *object(const std::string &name, std::initializer_list<std::pair<const char *, std::string>> attrs)
{
    auto *o = new fwset(FwAtom(name.c_str()));
    for (const auto &a : attrs)
        o->append(FwAtom(a.first), leaf(a.second.c_str()));
    return o;
}

// Spreads the low 24 bits of i over the last three octets: i = 300 gives 10.0.1.44.
std::string addr(int i) { return "10." + std::to_string((i >> 16) & 255) + "." + std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255); }

// Pointers into the database that make_db builds, kept so that rules refer to the same objects the
// database holds.
struct Db {
    std::vector<fwset *> nets, servs;
    fwset *any, *gw, *accept, *drop, *track, *gateways;
};

// An object database of n network objects (hosts and networks, one group
// per 20 objects) and n / 10 services, with one firewalled gateway.
Db make_db(int n)
{
    Db d;
    auto *db = new fwset();
    auto *netobj = new fwset();
    d.any = object("Any", {{"type", "any"}});
    netobj->append(FwAtom(""), d.any);
    d.gw = object("gw", {{"type", "gateway"}, {"ipaddr", "192.0.2.1"}, {"firewall", "installed"}});
    netobj->append(FwAtom(""), d.gw);
    for (int i = 0; i < n; ++i) {
        fwset *o = i % 4 == 3 ? object("net" + std::to_string(i), {{"type", "network"}, {"ipaddr", addr(i << 8)}, {"netmask", "255.255.255.0"}})
                              : object("host" + std::to_string(i), {{"type", "host"}, {"ipaddr", addr(i)}});
        netobj->append(FwAtom(""), o);
        d.nets.push_back(o);
    }
    // One group per complete run of 20 objects, so a trailing partial run gets none; each group
    // holds objects g, g+5, g+10 and g+15, giving 500 groups of four for n = 10000.
    for (int g = 0; g + 20 <= n; g += 20) {
        auto *grp = object("group" + std::to_string(g), {{"type", "group"}});
        for (int k = 0; k < 20; k += 5)
            grp->append(FwAtom(""), d.nets[static_cast<size_t>(g + k)]);
        netobj->append(FwAtom(""), grp);
    }
    db->append(FwAtom("netobj"), netobj);
    auto *servobj = new fwset();
    // The bound is inclusive, giving n / 10 + 1 services (1001 for 10000 objects); every third
    // one, from i = 0, is udp, and the port stays within 1 to 65535.
    for (int i = 0; i <= n / 10; ++i) {
        fwset *s = object("svc" + std::to_string(i), {{"type", i % 3 ? "tcp" : "udp"}, {"port", std::to_string(1 + i % 65535)}});
        servobj->append(FwAtom(""), s);
        d.servs.push_back(s);
    }
    db->append(FwAtom("servobj"), servobj);
    auto *act = new fwset();
    d.accept = leaf("accept");
    d.drop = leaf("drop");
    act->append(FwAtom(""), d.accept);
    act->append(FwAtom(""), d.drop);
    db->append(FwAtom("actobj"), act);
    auto *tr = new fwset();
    d.track = object("Short", {{"format", "short"}});
    tr->append(FwAtom(""), d.track);
    db->append(FwAtom("trackobj"), tr);
    auto *targ = new fwset();
    d.gateways = leaf("Gateways");
    targ->append(FwAtom(""), d.gateways);
    db->append(FwAtom("targobj"), targ);
    auto *props = new fwset();
    props->append(FwAtom(""), object("props", {{"gatewaydir", "inbound"}, {"icmpenable", "true"}}));
    db->append(FwAtom("props"), props);
    // The database becomes the global object set before generation; run calls free_objects after
    // each generation.
    fw_objects = db;
    fwset_save(fw_objects);
    return d;
}

// An unnamed set whose members go in under empty atoms, in the order given.
fwset *list(std::initializer_list<fwset *> members)
{
    auto *l = new fwset();
    for (fwset *m : members)
        l->append(FwAtom(""), m);
    return l;
}

// Rule i: two source objects of its own, a destination object or group,
// two services; every fourth rule drops.
std::vector<fwset *> make_rules(const Db &d, int nrules)
{
    std::vector<fwset *> rules;
    size_t n = d.nets.size();
    for (int i = 0; i < nrules; ++i) {
        auto *r = new fwset();
        // Rule i takes objects 2i and 2i+1, wrapping modulo the object count: with 10000 objects,
        // rule 3 takes 6 and 7, and rule 5000 wraps to 0 and 1.
        size_t a = static_cast<size_t>(2 * i) % n;
        r->append(FwAtom("src"), list({d.nets[a], d.nets[(a + 1) % n]}));
        // Every tenth rule, from rule 0, goes to Any; the others go to object (7i + 3) mod n, so
        // rule 1 goes to object 10.
        r->append(FwAtom("dst"), list({i % 10 == 0 ? d.any : d.nets[static_cast<size_t>(i * 7 + 3) % n]}));
        r->append(FwAtom("services"), list({d.servs[static_cast<size_t>(i) % d.servs.size()],
                                            d.servs[static_cast<size_t>(i + 1) % d.servs.size()]}));
        r->append(FwAtom("action"), list({i % 4 == 3 ? d.drop : d.accept}));
        r->append(FwAtom("track"), list({d.track}));
        r->append(FwAtom("install"), list({d.gateways}));
        r->append(FwAtom("ruletype"), leaf("standard"));
        fwset_save(r);
        rules.push_back(r);
    }
    // The null entry ends the array that dump_rulebase reads.
    rules.push_back(nullptr);
    return rules;
}

void run(int nobjects, int nrules)
{
    Db d = make_db(nobjects);
    std::vector<fwset *> rules = make_rules(d, nrules);
    char *info[2] = {const_cast<char *>("bench.W"), nullptr};
    // Only dump_rulebase is timed; building the database and the rules is left out.
    double t0 = bench_now();
    char *script = dump_rulebase(rules.data(), info);
    double t = bench_now() - t0;
    if (!script) {
        printf("objects %6d rules %5d: generation failed\n", nobjects, nrules);
    } else {
        // The per-rule figure is the whole time over the rule count: 0.5 s for 1000 rules prints
        // 500.00 us/rule.
        printf("objects %6d rules %5d: %8.1f ms  %7.2f us/rule  script %8zu bytes  peak %ld KiB\n", nobjects, nrules,
               t * 1e3, t * 1e6 / nrules, strlen(script), bench_peak_rss_kb());
        free(script);
    }
    for (fwset *r : rules)
        fwset_destroy(r);
    free_objects();
}

} // namespace

int main()
{
    printf("Growing rules over 10000 objects:\n");
    // The 10000-object, 1000-rule case appears in both series, so the two growth curves share a
    // point.
    for (int r : {125, 250, 500, 1000})
        run(10000, r);
    printf("Growing objects under 1000 rules:\n");
    for (int o : {2500, 5000, 10000, 20000})
        run(o, 1000);
    return 0;
}
