// The rule matcher's inputs: an objects file, an authentication-rule file
// and a user record (texts separated by lines "--"), then a line "SRC DST
// SERVICE" of numbers and a name. Whatever they hold, matching, the Client
// Auth rule queries and the time limits must give an answer, never a
// crash or a hang.
#include "fwauth/au_auth.h"
#include "fwauth/fwlogapi.h"
#include "fwset/fwsetio.h"
#include "fwu/error.h"
#include "fwu/fwdir.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const std::string &scratch()
{
    static std::string dir = [] {
        char templ[] = "/tmp/au_rules_fuzz.XXXXXX";
        const char *d = mkdtemp(templ);
        if (!d)
            abort();
        std::string s(d);
        for (const char *sub : {"/conf", "/database", "/state", "/log"})
            mkdir((s + sub).c_str(), 0700);
        setenv("FWDIR", d, 1);
        setenv("FWAUTHDIR", (s + "/database").c_str(), 1);
        setenv("FW_AUTH_HOST", "gw", 1);
        setenv("TZ", "UTC", 1);
        fw_resetdir();
        return s;
    }();
    return dir;
}

void put(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "w");
    if (!f)
        return;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

time_t fixed()
{
    return 1781517600;   // a Monday, 10:00 UTC
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fw_seterrorfunc([](const char *, void *) {}, nullptr);
    const std::string &dir = scratch();
    std::string in(reinterpret_cast<const char *>(data), size);
    std::vector<std::string> parts;
    size_t pos = 0;
    while (parts.size() < 3) {
        size_t sep = in.find("\n--\n", pos);
        if (sep == std::string::npos)
            break;
        parts.push_back(in.substr(pos, sep - pos));
        pos = sep + 4;
    }
    parts.push_back(in.substr(pos));
    while (parts.size() < 4)
        parts.emplace_back();
    put(dir + "/conf/objects.C", parts[0]);
    put(dir + "/database/authrules.C", parts[1]);
    unsigned src = 0, dst = 0;
    char service[64] = "";
    sscanf(parts[3].c_str(), "%u %u %63s", &src, &dst, service);

    au_set_clock(fixed);
    au_reset();
    fwset *rec = sio_sread(parts[2].c_str());
    if (rec)
        fwset_save(rec);
    au_set_user(rec);
    au_match(src, dst, service, "User Auth");
    int nonstd = 0, n = 0;
    fwset **rules = get_userrules(src, &nonstd, &n);
    findrulematch(rules, n, src, dst, service);
    for (int i = 0; i < n; ++i) {
        rulensessions(rules[i]);
        ruletimeout(rules[i]);
        rule_num(rules[i]);
        fwset_destroy(rules[i]);
    }
    delete[] rules;
    au_check_time(rec, nullptr);
    int y, m, d, mins;
    au_parse_date(parts[3].c_str(), &y, &m, &d);
    au_parse_hhmm(parts[3].c_str(), &mins);
    fwset_destroy(rec);
    fwlog_resetlog();
    au_reset();
    return 0;
}
