// Reads and writes a generated object database in the set text format at
// growing sizes, printing throughput and peak memory so that scaling can be
// compared. Usage: fwset_text_bench [max-objects] (default 100000).
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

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

// An object database: "netobj" with n network objects and "servobj" with
// n / 10 services; objects share their type leaves within each object only.
fwset *make_db(int n)
{
    static const char *types[] = {"host", "gateway", "network", "router"};
    static const char *colors[] = {"red", "blue", "green", "black", "orange"};
    auto *db = new fwset();
    auto *netobj = new fwset();
    for (int i = 0; i < n; ++i) {
        std::string name = "obj" + std::to_string(i);
        auto *o = new fwset(FwAtom(name.c_str()));
        o->append("type", new fwset(FwAtom(types[i % 4])));
        std::string ip = "10." + std::to_string((i >> 16) & 255) + "." + std::to_string((i >> 8) & 255) + "." +
                         std::to_string(i & 255);
        o->append("ipaddr", new fwset(FwAtom(ip.c_str())));
        o->append("netmask", new fwset(FwAtom("255.255.255.0")));
        o->append("color", new fwset(FwAtom(colors[i % 5])));
        std::string comment = "object number " + std::to_string(i) + " (generated)";
        o->append("comments", new fwset(FwAtom(comment.c_str())));
        auto *ifs = new fwset();
        for (int k = 0; k < 2; ++k) {
            auto *intf = new fwset(FwAtom(("le" + std::to_string(k)).c_str()));
            intf->append("ipaddr", new fwset(FwAtom(ip.c_str())));
            ifs->append("", intf);
        }
        o->append("interfaces", ifs);
        o->append("_marked", new fwset(FwAtom("true")));
        netobj->append("", o);
    }
    auto *servobj = new fwset();
    for (int i = 0; i < n / 10 + 1; ++i) {
        auto *s = new fwset(FwAtom(("svc" + std::to_string(i)).c_str()));
        s->append("type", new fwset(FwAtom("tcp")));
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
    int max = argc > 1 ? std::atoi(argv[1]) : 100000;
    char path[] = "/tmp/fwset_text_benchXXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) {
        perror("mkstemp");
        return 1;
    }
    close(fd);
    std::printf("%9s %10s %12s %12s %12s %12s %12s\n", "objects", "bytes", "write MB/s", "read MB/s",
                "sread MB/s", "swrite MB/s", "peak RSS MB");
    for (int n = 1000; n <= max; n *= 10) {
        // At most one tree and two copies of its text are alive at a time,
        // so the peak memory shows what one database costs.
        fwset *db = make_db(n);
        FILE *fp = std::fopen(path, "w");
        double t0 = now();
        if (!fp || sio_dump(fp, db, nullptr) < 0) {
            std::fprintf(stderr, "write failed\n");
            return 1;
        }
        std::fclose(fp);
        double t_write = now() - t0;

        t0 = now();
        char *text = sio_swrite(nullptr, 0, db);
        double t_swrite = now() - t0;
        std::string copy = text ? text : "";
        double mb = static_cast<double>(copy.size()) / 1e6;
        fwset_destroy(db);

        fp = std::fopen(path, "r");
        t0 = now();
        fwset *back = fp ? sio_read(fp) : nullptr;
        double t_read = now() - t0;
        if (fp)
            std::fclose(fp);
        if (!back) {
            std::fprintf(stderr, "read failed\n");
            return 1;
        }
        fwset_save(back);
        fwset_destroy(back);

        t0 = now();
        fwset *sback = sio_sread(copy.c_str());
        double t_sread = now() - t0;
        fwset_save(sback);
        text = sio_swrite(nullptr, 0, sback);
        if (!text || copy != text) {
            std::fprintf(stderr, "round trip differs\n");
            return 1;
        }
        fwset_destroy(sback);

        std::printf("%9d %10zu %12.1f %12.1f %12.1f %12.1f %12.1f\n", n, copy.size(), mb / t_write, mb / t_read,
                    mb / t_sread, mb / t_swrite, static_cast<double>(peak_rss_kb()) / 1024.0);
        std::fflush(stdout);
    }
    unlink(path);
    return 0;
}
