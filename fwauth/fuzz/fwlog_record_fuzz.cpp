// The record builder's inputs: a local format file and a field table
// (separated by a line "--"; the table as lines NAME=VALUE, the first line
// naming the format and the alert). The record built must print with the
// same formats, and every failure must be a refusal, never a crash.
#include "fwauth/fwlogapi.h"
#include "fwlog/fwformat.h"
#include "fwlog/fwlog.h"
#include "fwu/error.h"
#include "fwu/fwdir.h"
#include "fwu/names.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

namespace {

const std::string &scratch()
{
    static std::string dir = [] {
        char templ[] = "/tmp/fwlog_record_fuzz.XXXXXX";
        const char *d = mkdtemp(templ);
        if (!d)
            abort();
        std::string s(d);
        mkdir((s + "/state").c_str(), 0700);
        setenv("FWDIR", d, 1);
        fw_resetdir();
        fw_resolving = 0;
        fwlog_setaddr(htonl(0x7f000001));
        return s;
    }();
    return dir;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fw_seterrorfunc([](const char *, void *) {}, nullptr);
    const std::string &dir = scratch();
    std::string in(reinterpret_cast<const char *>(data), size);
    size_t sep = in.find("\n--\n");
    std::string lg = in.substr(0, sep), table = sep == std::string::npos ? "" : in.substr(sep + 4);
    FILE *f = fopen((dir + "/state/local.lg").c_str(), "w");
    if (!f)
        return 0;
    fwrite(lg.data(), 1, lg.size(), f);
    fclose(f);
    log_formats_reset();
    fwlog_resetlog();
    std::istringstream lines(table);
    std::string head, line;
    std::getline(lines, head);
    std::string format = head.substr(0, head.find(' '));
    std::string alert = head.find(' ') == std::string::npos ? "" : head.substr(head.find(' ') + 1);
    while (std::getline(lines, line)) {
        size_t eq = line.find('=');
        if (eq != std::string::npos)
            fwlog_addlog(line.substr(0, eq).c_str(), line.substr(eq + 1).c_str());
    }
    unsigned char buf[LOG_MAXDATA];
    fwlogrec h;
    int len = fwlog_sendbuf(format.c_str(), alert.c_str(), static_cast<int>(size % 19), buf, sizeof buf, &h);
    if (len > 0) {
        auto set = std::make_unique<log_formatset>();
        if (log_parseformat(lg.data(), set.get(), static_cast<int>(lg.size())) == 0) {
            if (len % 4 != 0 || !set->fmts[h.format].defined)
                abort();   // the builder made a record its own formats cannot read
            std::string text;
            log_format(&text, &set->fmts[h.format], "", buf, len / 4 - 1);
        }
    }
    fwlog_resetlog();
    return 0;
}
