// Shared fixture of the tests that run the whole compiler command: a scratch
// FWTMP, the fake host table and the symbol files beside the golden scripts,
// and the compiler's globals put back after each test.
#pragma once

#include "fwc/cgen.h"
#include "fwc/main.h"
#include "fwc/parse.h"
#include "fwc/vals.h"
#include "fwc_fixture.h"
#include "fwu/getsym.h"
#include "fwu/names.h"
#include "../../lib/fwu/tests/fakehosts.h"
#include "tests/support/tmpdir.h"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

// The golden files beside this header.
inline std::string golden_dir()
{
    if (const char *s = getenv("FW_SOURCE_DIR"); s && *s)
        return std::string(s) + "/fwc/tests/golden";
    std::string here = __FILE__;
    return here.substr(0, here.rfind('/')) + "/golden";
}

// The whole file, or "<missing PATH>" when it cannot be opened.
inline std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "<missing " + path + ">";
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class CompTest : public FwcTest {
protected:
    TmpDir tmp;
    std::string cwd;
    std::optional<std::string> noresolve;  // FWC_NORESOLVE as the test found it

    void SetUp() override
    {
        FwcTest::SetUp();
        fw_set_resolver(&fakehosts::resolver);
        fw_symdb_dir((golden_dir() + "/symdb").c_str());
        sym_reset();
        setenv("FWTMP", tmp.path().c_str(), 1);
        // The fixture resolver answers host names here, and nothing leaves
        // the process: resolution stays on unless a test turns it off.
        if (const char *e = getenv("FWC_NORESOLVE"))
            noresolve = e;
        unsetenv("FWC_NORESOLVE");
        char buf[4096];
        cwd = getcwd(buf, sizeof buf) ? buf : ".";
        fw_optimize_level = 4;
        fw_border = "unknown";
    }
    void TearDown() override
    {
        if (chdir(cwd.c_str()) != 0)
            ADD_FAILURE() << "cannot return to " << cwd;
        unsetenv("FWTMP");
        if (noresolve)
            setenv("FWC_NORESOLVE", noresolve->c_str(), 1);
        else
            unsetenv("FWC_NORESOLVE");
        fw_symdb_dir(nullptr);
        fw_set_resolver(nullptr);
        sym_reset();
        fw_optimize_level = 4;
        fw_debug_level = 0;
        FwcTest::TearDown();
    }

    // Runs the compiler command with `args` after the program name.
    int run(std::vector<std::string> args)
    {
        args.insert(args.begin(), "fwc");
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        return fwcomp_run(static_cast<int>(args.size()), argv.data());
    }
    // An output file in the scratch FWTMP.
    std::string out_file(const std::string &name) { return slurp(tmp.path() + "/" + name); }
};
