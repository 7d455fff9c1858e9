// The log server's record reader on arbitrary client bytes: the first byte
// seeds how the stream is cut into reads (records arrive cut anywhere), the
// rest is the deciphered stream. Every record taken must have been whole
// and at most 8192 bytes; the records go to a scratch log file, switched
// now and then so that the re-writing of cached formats runs too.
#include "fwd/logsrv.h"

#include "fwlog/fwlogfile.h"
#include "fwlog/fwlogger.h"
#include "fwu/error.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static std::string file;
    static unsigned runs = 0;
    if (file.empty()) {
        fw_seterrorfunc([](const char *, void *) {}, nullptr);
        char tmpl[] = "/tmp/fwd_logsrv_fuzz.XXXXXX";
        int fd = mkstemp(tmpl);
        if (fd >= 0)
            close(fd);
        file = tmpl;
    }
    if (runs++ % 256 == 0) {
        // A fresh file, as after a log switch.
        if (log_open(file.c_str(), "w") < 0)
            abort();
        log_gen++;
    }
    if (size < 1)
        return 0;
    uint32_t seed = data[0] | 1;
    logsrv_conn c;
    c.peer = htonl(INADDR_LOOPBACK);
    c.name = "127.0.0.1";
    size_t at = 1;
    while (at < size) {
        seed = seed * 1103515245 + 12345;
        size_t n = std::min<size_t>(1 + (seed >> 16) % 700, size - at);
        int r = logsrv_feed(&c, data + at, n);
        at += n;
        if (r < 0)
            break;
        // What is held back is never a whole record.
        if (c.in.size() >= 16) {
            unsigned len = unsigned(c.in[2]) << 8 | c.in[3];
            if (len > 8192 || c.in.size() >= 16 + len)
                abort();
        }
    }
    if (runs % 64 == 0)
        logsrv_reset_cache();
    return 0;
}
