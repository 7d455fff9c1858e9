// The Telnet server's line reader on arbitrary client input, fed in pieces
// whose sizes the input's first byte chooses: no overrun, the line within
// its size, no control byte stored, the negotiation within its buffer.
#include "fwauth/atelnetd.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    size_t piece = data[0] % 17 + 1;
    int echo = data[0] & 0x80 ? 0 : 1;
    ++data;
    --size;
    at_reader r;
    char buf[50];
    at_start(&r, "Login: ", buf, sizeof buf, echo);
    std::string out;
    for (size_t pos = 0; pos < size;) {
        size_t n = piece < size - pos ? piece : size - pos;
        size_t used = 0;
        int rc = at_feed(&r, data + pos, n, &used, &out);
        if (used > n)
            abort();
        pos += used;
        if (strlen(buf) >= sizeof buf)
            abort();
        for (const char *p = buf; *p; ++p)
            if ((unsigned char)*p < 32 || *p == 127)
                abort();
        if (r.opts.size() > AT_OPTMAX)
            abort();
        if (rc == AT_LINE)
            at_start(&r, "Password: ", buf, sizeof buf, !echo);
        else if (rc != AT_MORE)
            break;
        else if (used == 0)
            break;
    }
    return 0;
}
