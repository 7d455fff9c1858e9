// Opens arbitrary bytes as a store file and reads every record, then makes
// one change: a damaged file must give messages, never a crash. Even-sized
// inputs go through the memory-mapped back end, odd-sized ones through the
// plain-file one.
#include "fwauth/ndb.h"
#include "fwu/error.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

const std::string &scratch()
{
    static std::string dir = [] {
        char templ[] = "/tmp/ndb_fuzz.XXXXXX";
        const char *d = mkdtemp(templ);
        if (!d)
            abort();
        return std::string(d);
    }();
    return dir;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fw_seterrorfunc([](const char *, void *) {}, nullptr);
    if (size % 2)
        setenv("FW_NDB_FILE", "1", 1);
    else
        unsetenv("FW_NDB_FILE");
    ndb_backend_reset();

    std::string name = scratch() + "/f";
    std::string path = name + ".NDB";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        return 0;
    for (size_t off = 0; off < size;) {
        ssize_t w = write(fd, data + off, size - off);
        if (w <= 0)
            break;
        off += static_cast<size_t>(w);
    }
    close(fd);

    if (NDB *h = ndb_open(name.c_str())) {
        std::vector<std::string> names;
        NDB_ITER *it = ndb_iter_create(h, -1);
        char *d;
        int n;
        while (const char *k = ndb_iter_next(it, &d, &n))
            if (names.size() < 64)
                names.emplace_back(k);
        ndb_iter_destroy(it);
        for (const auto &k : names)
            for (int type = 0; type < 8; ++type)
                ndb_fetch(h, type, k.c_str(), &n);
        std::string v(300, 'v');
        ndb_store(h, 4, names.empty() ? "fuzz" : names[0].c_str(), v.data(), static_cast<int>(v.size()));
        if (names.size() > 1)
            ndb_delete(h, 4, names[1].c_str());
        ndb_close(h);
    }
    unlink(path.c_str());
    unlink((path + "BKP").c_str());
    return 0;
}
