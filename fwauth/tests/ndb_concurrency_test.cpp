// Two processes changing and reading one store at once, one through each
// back end: afterwards every record reads back as one of the writes.
#include "store_fixture.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <random>

namespace {

// Only 64 keys, so the two writers keep hitting the same records.
constexpr int NKEYS = 64;

// Builds "writer|key|seq|len|" followed by len letters starting at 'a' + seq % 26; for example
// ('A', "k3", 2, 3) gives "A|k3|2|3|cde".
std::string make_value(char writer, const std::string &key, unsigned seq, unsigned len)
{
    std::string v = std::string(1, writer) + "|" + key + "|" + std::to_string(seq) + "|" + std::to_string(len) + "|";
    for (unsigned i = 0; i < len; ++i)
        v += static_cast<char>('a' + (seq + i) % 26);
    return v;
}

// Whether value is exactly a value some writer made for key.
bool well_formed(const std::string &key, const std::string &value)
{
    // Reads the writer, key, seq and len between the first four bars, then rebuilds the value with
    // make_value, so any truncated or mixed value compares unequal.
    size_t a = value.find('|'), b = value.find('|', a + 1), c = value.find('|', b + 1), d = value.find('|', c + 1);
    if (a != 1 || d == std::string::npos || (value[0] != 'A' && value[0] != 'B'))
        return false;
    if (value.substr(a + 1, b - a - 1) != key)
        return false;
    unsigned seq = static_cast<unsigned>(std::stoul(value.substr(b + 1, c - b - 1)));
    unsigned len = static_cast<unsigned>(std::stoul(value.substr(c + 1, d - c - 1)));
    return value == make_value(value[0], key, seq, len);
}

// One process's work: stores, deletes and checked fetches for `seconds`.
int worker(const std::string &name, char writer, int backend, double seconds)
{
    use_backend(backend);
    NDB *h = ndb_open(name.c_str());
    if (!h)
        return 10;
    // Seeding with the writer letter gives each process its own fixed sequence of keys and
    // operations.
    std::mt19937 rng(static_cast<unsigned>(writer));
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (unsigned seq = 0; std::chrono::steady_clock::now() < end; ++seq) {
        std::string key = "k" + std::to_string(rng() % NKEYS);
        // Half the operations store, one in ten deletes, and the rest fetch.
        unsigned op = rng() % 10;
        if (op < 5) {
            std::string v = make_value(writer, key, seq, rng() % 1200);
            // The distinct exit codes 10 to 13 tell the parent which step of the worker failed.
            if (ndb_store(h, 4, key.c_str(), v.data(), static_cast<int>(v.size())) != 1)
                return 11;
        } else if (op == 5) {
            ndb_delete(h, 4, key.c_str());
        } else {
            int n;
            char *d = ndb_fetch(h, 4, key.c_str(), &n);
            // A fetch that finds nothing is fine; a found value must be a whole value for that
            // key.
            if (d && !well_formed(key, std::string(d, static_cast<size_t>(n))))
                return 12;
        }
    }
    return ndb_close(h) == 0 ? 0 : 13;
}

} // namespace

TEST(StoreConcurrency, TwoProcessesWritingAndReading)
{
    TmpDir dir;
    std::string name = dir.path() + "/shared";
    use_backend(NDB_BACKEND_MMAP);
    // Both children open this existing store, one through the file back end and one through mmap.
    NDB *h = ndb_open(name.c_str());   // made before, so both open the same file
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(ndb_close(h), 0);

    pid_t pids[2];
    const struct {
        char writer;
        int backend;
    } who[2] = {{'A', NDB_BACKEND_MMAP}, {'B', NDB_BACKEND_FILE}};
    for (int i = 0; i < 2; ++i) {
        pids[i] = fork();
        ASSERT_GE(pids[i], 0);
        if (pids[i] == 0)
            _exit(worker(name, who[i].writer, who[i].backend, 2.5));
    }
    for (int i = 0; i < 2; ++i) {
        int status = 0;
        ASSERT_EQ(waitpid(pids[i], &status, 0), pids[i]);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "worker " << who[i].writer << " status " << status;
    }

    use_backend(NDB_BACKEND_MMAP);
    h = ndb_open(name.c_str());
    ASSERT_NE(h, nullptr);
    std::map<std::string, std::string> present;
    for (int k = 0; k < NKEYS; ++k) {
        std::string key = "k" + std::to_string(k);
        int n;
        // Each surviving record must still be well formed once both writers are done.
        if (char *d = ndb_fetch(h, 4, key.c_str(), &n)) {
            present[key] = std::string(d, static_cast<size_t>(n));
            EXPECT_TRUE(well_formed(key, present[key])) << key;
        }
    }
    EXPECT_GT(present.size(), 0u);
    std::map<std::string, std::string> walked;
    // Walking every record must give exactly the key/value pairs that direct fetches found.
    NDB_ITER *it = ndb_iter_create(h, -1);
    char *d;
    int n;
    while (const char *k = ndb_iter_next(it, &d, &n))
        walked[k] = std::string(d, static_cast<size_t>(n));
    ndb_iter_destroy(it);
    EXPECT_TRUE(walked == present);
    ndb_close(h);
}
