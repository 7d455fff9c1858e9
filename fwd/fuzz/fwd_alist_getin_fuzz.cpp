// The daemon's readers of requests (al_getin) on arbitrary bytes: the first
// byte picks the command (or a code carrying the nested types) and the
// protocol version; the rest is the request. It must refuse or read
// without reading outside its buffers, leaking, or allocating beyond the
// bytes that came.
#include "alist_holder.h"
#include "fuzz_feed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    fuzzfeed::Feed f(data + 1, size - 1);
    uint32_t code = fuzzfeed::pick_code(data[0] & 0x7f);
    fwcomm_setversion(f.r, data[0] & 0x80 ? 0x10200000 : FW_VERSION);
    fuzzfeed::Holder h;
    std::vector<al_param> p = h.params(code, false);
    fw_conversation([&] { return al_getinv(f.r, code, p.data(), p.size()); });
    return 0;
}
