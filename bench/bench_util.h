// Helpers shared by the benchmark programs: a monotonic clock, the peak
// resident memory, and a generated object database.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <string>
#include <vector>

// Seconds on a monotonic clock.
inline double bench_now()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Peak resident memory of the process so far, in KiB.
inline long bench_peak_rss_kb()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

#ifdef BENCH_WITH_FWSET
#include "fwset/fwset.h"

// An object database: "netobj" with n network objects (two interfaces
// each, and an internal mark that is never written) and n / 20 groups whose
// members refer back to earlier objects, "servobj" with n / 10 + 1 services.
// Returned with one reference held.
inline fwset *bench_make_objdb(int n)
{
    static const char *types[] = {"host", "gateway", "network", "router"};
    static const char *colors[] = {"red", "blue", "green", "black", "orange"};
    auto *db = new fwset();
    auto *netobj = new fwset();
    std::vector<fwset *> objs;
    for (int i = 0; i < n; ++i) {
        std::string name = "obj" + std::to_string(i);
        auto *o = new fwset(FwAtom(name.c_str()));
        o->append("type", new fwset(FwAtom(types[i % 4])));
        std::string ip = "10." + std::to_string((i >> 16) & 255) + "." + std::to_string((i >> 8) & 255) + "." +
                         std::to_string(i & 255);
        o->append("ipaddr", new fwset(FwAtom(ip.c_str())));
        o->append("netmask", new fwset(FwAtom("255.255.255.0")));
        o->append("color", new fwset(FwAtom(colors[i % 5])));
        o->append("location", new fwset(FwAtom(i % 3 ? "internal" : "external")));
        std::string comment = "object number " + std::to_string(i) + " (generated)";
        o->append("comments", new fwset(FwAtom(comment.c_str())));
        auto *ifs = new fwset();
        for (int k = 0; k < 2; ++k) {
            auto *intf = new fwset(FwAtom(("le" + std::to_string(k)).c_str()));
            intf->append("ipaddr", new fwset(FwAtom(ip.c_str())));
            intf->append("netmask", new fwset(FwAtom("255.255.255.0")));
            ifs->append("", intf);
        }
        o->append("interfaces", ifs);
        o->append("_marked", new fwset(FwAtom("true")));
        netobj->append("", o);
        objs.push_back(o);
    }
    for (int g = 0; g < n / 20; ++g) {
        auto *grp = new fwset(FwAtom(("grp" + std::to_string(g)).c_str()));
        grp->append("type", new fwset(FwAtom("group")));
        for (int k = 0; k < 8; ++k)
            grp->append("", objs[static_cast<size_t>((g * 37 + k * 101) % n)]);
        netobj->append("", grp);
    }
    auto *servobj = new fwset();
    for (int i = 0; i < n / 10 + 1; ++i) {
        auto *s = new fwset(FwAtom(("svc" + std::to_string(i)).c_str()));
        s->append("type", new fwset(FwAtom(i % 2 ? "tcp" : "udp")));
        s->append("port", new fwset(FwAtom(std::to_string(1024 + i).c_str())));
        servobj->append("", s);
    }
    db->append("netobj", netobj);
    db->append("servobj", servobj);
    fwset_save(db);
    return db;
}
#endif
