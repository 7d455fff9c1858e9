// The keyed record store against a plain gdbm file, in the same run: insert
// 100,000 user records (the text form the user database stores, about 300
// bytes each), then fetch every one of them in a shuffled order. Prints the
// time of each phase, the ratio of the store's time to gdbm's (goal: within
// 1.5), and the peak resident memory. Both back ends of the store are run;
// the memory-mapped one is the default.
#include "bench/bench_util.h"
#include "fwauth/ndb.h"

#include <gdbm.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

// One user record: name is the key it is stored under, and text is the stored value.
struct Record {
    std::string name, text;
};

// Names come from i * 7919 % 1000003, so they are not inserted in sorted order; for example, i =
// 200 gives 1583800 - 1000003 = 583797, so "user583797".
std::vector<Record> make_records(int n)
{
    static const char *methods[] = {"s/key", "Unix Password", "Internal Password", "Securid"};
    std::vector<Record> out;
    out.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        std::string name = "user" + std::to_string(i * 7919 % 1000003);
        // Only a few fields change with i: the auth method cycles through the four entries, the
        // group is grp(i % 50) and the seed is ka(1000 + i % 9000). For example, i = 5 gives "Unix
        // Password", grp5 and ka1005.
        std::string t = "(" + name + "\n\t:type (user)\n\t:color (blue)\n\t:auth_method (\"" + methods[i % 4] +
                        "\")\n\t:expiration_date (31-Dec-2030)\n\t:days (127)\n\t:fromhour (08:00)\n\t:tohour (18:00)\n"
                        "\t:groups (\n\t\t: (staff\n\t\t\t:type (usrgroup)\n\t\t)\n\t\t: (grp" +
                        std::to_string(i % 50) + "\n\t\t\t:type (usrgroup)\n\t\t)\n\t)\n\t:SKEY_gateway (gw1)\n"
                        "\t:SKEY_seed (ka" + std::to_string(1000 + i % 9000) + ")\n\t:SKEY_number (100)\n)\n";
        out.push_back({name, t});
    }
    return out;
}

// Seconds for each phase, as differences of bench_now readings.
struct Times {
    double insert = 0, fetch = 0;
};

// Removes any earlier store, fills it with every record under type 4, then fetches them in the
// shuffled order. It returns false if the open or any store fails, or if any fetch misses.
bool run_ndb(const std::string &dir, const std::vector<Record> &recs, const std::vector<size_t> &order, Times &t)
{
    std::string name = dir + "/bench";
    ndb_remove(name.c_str());
    NDB *h = ndb_open(name.c_str());
    if (!h)
        return false;
    double t0 = bench_now();
    for (const auto &r : recs)
        if (ndb_store(h, 4, r.name.c_str(), r.text.data(), static_cast<int>(r.text.size())) != 1)
            return false;
    double t1 = bench_now();
    size_t found = 0;
    for (size_t i : order) {
        int len;
        const char *d = ndb_fetch(h, 4, recs[i].name.c_str(), &len);
        // A fetch counts as a hit when data comes back with the stored length; the bytes
        // themselves are not compared.
        found += d && static_cast<size_t>(len) == recs[i].text.size();
    }
    double t2 = bench_now();
    // Closing and removing happen after the last clock reading, so their cost is in neither phase.
    ndb_close(h);
    ndb_remove(name.c_str());
    t.insert = t1 - t0;
    t.fetch = t2 - t1;
    return found == recs.size();
}

// Runs the same two phases on a gdbm file. GDBM_NEWDB starts from an empty database even if the
// unlink found nothing to remove.
bool run_gdbm(const std::string &dir, const std::vector<Record> &recs, const std::vector<size_t> &order, Times &t)
{
    std::string path = dir + "/bench.gdbm";
    unlink(path.c_str());
    GDBM_FILE db = gdbm_open(path.c_str(), 0, GDBM_NEWDB, 0660, nullptr);
    if (!db)
        return false;
    // Keys as the store makes them: the record type, then the name.
    auto key = [](const std::string &n) { return std::string(1, '\4') + n; };
    double t0 = bench_now();
    for (const auto &r : recs) {
        std::string k = key(r.name);
        // datum holds a non-const char pointer, hence the const_cast; gdbm_store only reads the
        // key and value.
        datum dk{const_cast<char *>(k.data()), static_cast<int>(k.size())};
        datum dv{const_cast<char *>(r.text.data()), static_cast<int>(r.text.size())};
        if (gdbm_store(db, dk, dv, GDBM_REPLACE) != 0)
            return false;
    }
    double t1 = bench_now();
    size_t found = 0;
    for (size_t i : order) {
        std::string k = key(recs[i].name);
        datum dk{const_cast<char *>(k.data()), static_cast<int>(k.size())};
        // gdbm_fetch returns a buffer allocated for the caller, so the free below is part of the
        // timed fetch phase.
        datum v = gdbm_fetch(db, dk);
        found += v.dptr && static_cast<size_t>(v.dsize) == recs[i].text.size();
        free(v.dptr);
    }
    double t2 = bench_now();
    gdbm_close(db);
    unlink(path.c_str());
    t.insert = t1 - t0;
    t.fetch = t2 - t1;
    return found == recs.size();
}

// Selects the store's back end through FW_NDB_FILE (set for the file back end, cleared otherwise),
// then calls ndb_backend_reset before the next run_ndb.
void use_backend(int be)
{
    if (be == NDB_BACKEND_FILE)
        setenv("FW_NDB_FILE", "1", 1);
    else
        unsetenv("FW_NDB_FILE");
    ndb_backend_reset();
}

} // namespace

int main(int argc, char **argv)
{
    // atoi gives 0 for text that is not a number, which makes an empty record set.
    int n = argc > 1 ? atoi(argv[1]) : 100000;
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
    char templ[] = "/tmp/ndb_bench.XXXXXX";
    const char *dir = mkdtemp(templ);
    if (!dir) {
        perror("mkdtemp");
        return 1;
    }
    std::vector<Record> recs = make_records(n);
    std::vector<size_t> order(recs.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    // The fixed seed gives the same fetch order on every run and for all three back ends.
    std::shuffle(order.begin(), order.end(), std::mt19937(42));

    Times g, m, f;
    bool ok = run_gdbm(dir, recs, order, g);
    use_backend(NDB_BACKEND_MMAP);
    // run_ndb sits left of && so it still runs after an earlier failure, and every back end gets
    // measured.
    ok = run_ndb(dir, recs, order, m) && ok;
    use_backend(NDB_BACKEND_FILE);
    ok = run_ndb(dir, recs, order, f) && ok;
    rmdir(dir);
    if (!ok) {
        fprintf(stderr, "a run failed or lost records\n");
        return 1;
    }

    printf("%d user records\n", n);
    printf("%-16s %12s %12s %12s %14s\n", "", "insert s", "fetch s", "total s", "ratio to gdbm");
    auto row = [&](const char *what, const Times &t) {
        // The last column is this row's total over gdbm's total, so the gdbm row always shows
        // 1.00.
        printf("%-16s %12.3f %12.3f %12.3f %14.2f\n", what, t.insert, t.fetch, t.insert + t.fetch,
               (t.insert + t.fetch) / (g.insert + g.fetch));
    };
    row("gdbm", g);
    row("ndb (mmap)", m);
    row("ndb (file)", f);
    printf("ndb (mmap) insert ratio %.2f, fetch ratio %.2f (goal: total within 1.5)\n", m.insert / g.insert,
           m.fetch / g.fetch);
    // The peak covers the whole process, including the record vectors and all three runs.
    printf("peak rss %ld KiB\n", bench_peak_rss_kb());
    return 0;
}
