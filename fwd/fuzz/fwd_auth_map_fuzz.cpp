// The control.map and masters readers on arbitrary text: the bytes up to
// the first NUL are the control.map, the rest the masters file. Whatever
// they hold, the reader reports and refuses or builds a table that the
// lookup then walks.
#include "fuzz_feed.h"

#include "fwd/fwauth.h"
#include "fwobj/objfile.h"

#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool once = [] {
        fw_seterrorfunc(fuzzfeed::quiet, nullptr);
        load_objects_text("(\n\t:netobj (\n\t\t: (gw\n\t\t\t:type (gateway)\n\t\t\t:ipaddr (10.0.0.1)\n\t\t)\n"
                          "\t\t: (lan\n\t\t\t:type (network)\n\t\t\t:ipaddr (10.1.0.0)\n"
                          "\t\t\t:netmask (255.255.0.0)\n\t\t)\n\t\t: (both\n\t\t\t:type (group)\n"
                          "\t\t\t: gw\n\t\t\t: lan\n\t\t)\n\t)\n)\n");
        return true;
    }();
    (void)once;
    const char *text = reinterpret_cast<const char *>(data);
    const char *nul = static_cast<const char *>(memchr(text, 0, size));
    size_t maplen = nul ? static_cast<size_t>(nul - text) : size;
    std::string masters = nul ? std::string(nul + 1, size - maplen - 1) : std::string();
    std::vector<fwusr_entry> t;
    int rc = fwusr_parse(text, maplen, nul ? masters.c_str() : nullptr, &t);
    std::vector<fwusr_src> m;
    fwusr_parse_masters(masters.data(), masters.size(), &m);
    if (rc == 0) {
        fwusr_set(t);
        for (uint32_t a : {0u, 0x0100000au, 0x0500010au, 0xffffffffu})
            for (const char *svc : {"load", "stat", "LOG", "nothing"})
                fwusr_get(a, svc);
        fwusr_reset();
    }
    return 0;
}
