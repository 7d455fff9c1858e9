// Encodes and decodes a generated object database in the encoded set format
// at growing sizes, printing encode and decode throughput, the encoded size
// against the size of the same set in the text format, and peak memory.
// Usage: fwset_encode_bench [max-objects] (default 200000).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fwset/EncodeSet.h"
#include "fwset/fwset.h"
#include "fwset/fwsetio.h"

namespace {

double now()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

long peak_rss_kb()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

// An object database: n network objects with interfaces, n / 10 services,
// and n / 20 groups whose members refer back to earlier objects by name.
fwset *make_db(int n)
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

} // namespace

int main(int argc, char **argv)
{
    int max = argc > 1 ? std::atoi(argv[1]) : 200000;
    printf("%9s %12s %12s %6s %10s %10s %10s %10s\n", "objects", "text-bytes", "enc-bytes", "ratio", "enc-MB/s",
           "dec-MB/s", "text-MB/s", "rss-MB");
    for (int n = 1000; n <= max; n *= 2) {
        fwset *db = make_db(n);
        const char *text = sio_swritex(nullptr, 0, db, nullptr);
        if (!text) {
            fprintf(stderr, "text writer failed\n");
            return 1;
        }
        size_t textlen = strlen(text);

        int reps = n < 20000 ? 5 : 1;
        double t0 = now();
        char *buf = nullptr;
        int len = 0;
        for (int r = 0; r < reps; ++r) {
            free(buf);
            buf = EncodeFwset(db, &len, 0, nullptr);
        }
        double tenc = (now() - t0) / reps;
        if (!buf) {
            fprintf(stderr, "encode failed at %d objects\n", n);
            return 1;
        }
        double tdec = 0;
        for (int r = 0; r < reps; ++r) {
            t0 = now();
            fwset *back = DecodeFwset(buf, len, nullptr);
            tdec += now() - t0;
            if (!back || !fwset_equal(db, back, true)) {
                fprintf(stderr, "decode mismatch at %d objects\n", n);
                return 1;
            }
            fwset_destroy(back);
        }
        tdec /= reps;
        // The text writer's speed on the same set, for comparison.
        t0 = now();
        sio_swritex(nullptr, 0, db, nullptr);
        double ttext = now() - t0;

        // Throughput is counted in bytes of the set's text form, so that
        // encode, decode and the text writer compare directly.
        double mb = static_cast<double>(textlen) / 1e6;
        printf("%9d %12zu %12d %6.3f %10.1f %10.1f %10.1f %10.1f\n", n, textlen, len,
               static_cast<double>(len) / static_cast<double>(textlen), mb / tenc, mb / tdec, mb / ttext,
               static_cast<double>(peak_rss_kb()) / 1024.0);
        fflush(stdout);
        free(buf);
        fwset_destroy(db);
    }
    return 0;
}
