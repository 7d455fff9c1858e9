// Feeds arbitrary text to the set reader (string and stream forms). Whatever
// it accepts must write out, read back and write out again unchanged.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fwset/fwset.h"
#include "fwset/fwsetio.h"

static fwset *objects()
{
    static fwset *db = [] {
        fwset *s = sio_sread("( :netobj ( : (gw :type (gateway)) : (mail)) :services ( : (smtp)))");
        if (!s)
            abort();
        fwset_save(s);
        return s;
    }();
    return db;
}

static void check_round_trip(fwset *set, fwset *ns)
{
    char *p = sio_swritex(nullptr, 0, set, ns);
    if (!p)
        return;   // too deep to write is allowed to fail
    std::string t1 = p;
    sio_noscope_set(0);
    fwset *back = sio_strbuild(t1.c_str(), ns);
    if (!back)
        abort();
    fwset_save(back);
    p = sio_swritex(nullptr, 0, back, ns);
    if (!p || t1 != p)
        abort();
    fwset_destroy(back);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    unsigned mode = data[0];
    ++data;
    --size;
    fwset *ns = (mode & 1) ? objects() : nullptr;
    sio_setfile((mode & 4) ? "fuzz.W" : nullptr);

    std::string text(reinterpret_cast<const char *>(data), size);
    sio_noscope_set((mode & 2) ? 1 : 0);
    fwset *s = sio_strbuild(text.c_str(), ns);
    if (s) {
        fwset_save(s);
        check_round_trip(s, ns);
        fwset_destroy(s);
    }
    // The stream form sees NUL bytes as ordinary input.
    sio_noscope_set((mode & 2) ? 1 : 0);
    FILE *fp = fmemopen(text.data(), text.size() ? text.size() : 1, "r");
    if (fp) {
        fwset *f = sio_build(fp, ns);
        fclose(fp);
        if (f) {
            fwset_save(f);
            check_round_trip(f, ns);
            fwset_destroy(f);
        }
    }
    sio_noscope_set(0);
    return 0;
}
