// Shared by the authentication fuzzers: an installation in a scratch
// directory holding every key this host needs towards the peer 10.0.0.1
// (S/KEY secret and chain, vnta password), made once per process, and a
// permissions table naming the method under test on both sides.
#pragma once

#include "fuzz_feed.h"

#include "fwd/fwauth.h"
#include "fwu/fwdir.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace authfix {

constexpr uint32_t PEER = 0x0100000a;   // 10.0.0.1
constexpr uint32_t ME = 0x0200000a;     // 10.0.0.2

inline void setup(const char *method)
{
    static bool once = [method] {
        signal(SIGPIPE, SIG_IGN);
        fw_seterrorfunc(fuzzfeed::quiet, nullptr);
        char tmpl[] = "/tmp/fwauth-fuzz-XXXXXX";
        if (!mkdtemp(tmpl))
            abort();
        fwdir = tmpl;
        atexit([] { std::filesystem::remove_all(fwdir); });
        mkdir((fwdir + "/conf").c_str(), 0700);
        setenv("FWD_WAIT_MS", "50", 1);
        fwkey_chain c;
        c.last = c.len = 100;
        if (fwkey_put("fuzz-secret", "10.0.0.1", 1) < 0 || fwkey_putchain("10.0.0.1", c) < 0 ||
            skeymakey("10.0.0.1", "fuzz-secret", "10.0.0.1", 100) < 0 ||
            vnta_set_password("fuzz-secret", "10.0.0.1") < 0)
            abort();
        fwauth_set_myaddr(ME);
        std::vector<fwusr_entry> t(2);
        t[0].client = true;
        t[0].segs.push_back({method, {"*"}});
        t[1].srcs.push_back({0, 0});
        t[1].segs.push_back({method, {"*"}});
        fwusr_set(t);
        return true;
    }();
    (void)once;
}

}  // namespace authfix
