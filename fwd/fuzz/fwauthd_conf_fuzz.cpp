// fwauthd.conf on arbitrary text: either services within their bounds from
// the system's own servers, or a fault naming the file and a line.
#include "fwd/fwauthd.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    std::vector<fwauthd_service> s;
    std::string err;
    if (fwauthd_parse(text, "f", &s, &err) == 0) {
        for (const auto &x : s)
            if (x.port < 1 || x.port > 65535 || x.max < 1 || x.max > FWAUTHD_MAXPROCESS || x.persource < 1 ||
                x.program.rfind("in.a", 0) != 0)
                abort();
    } else if (err.rfind("f:", 0) != 0 || !s.empty()) {
        abort();
    }
    return 0;
}
