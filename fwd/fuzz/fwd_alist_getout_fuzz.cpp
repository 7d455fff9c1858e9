// The client's readers of replies (al_getout) on arbitrary bytes: the first
// byte picks the command (or a code carrying the nested types); the rest is
// the reply, keep-alives included.
#include "alist_holder.h"
#include "fuzz_feed.h"

#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    static bool once = [] {
        // "Please wait..." of the keep-alives is not wanted in the output.
        freopen("/dev/null", "w", stderr);
        return true;
    }();
    (void)once;
    fuzzfeed::Feed f(data + 1, size - 1);
    uint32_t code = fuzzfeed::pick_code(data[0] & 0x7f);
    fwcomm_setversion(f.r, data[0] & 0x80 ? 0x10200000 : FW_VERSION);
    fuzzfeed::Holder h;
    std::vector<al_param> p = h.params(code, true);
    fw_conversation([&] { return al_getoutv(f.r, code, p.data(), p.size()); });
    return 0;
}
