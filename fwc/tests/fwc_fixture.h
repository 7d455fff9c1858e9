// Shared fixture of the compiler tests: captures the compiler's output and
// turns an ended process into an FwcExit exception.
#pragma once

#include "fwc/derror.h"
#include "fwc/fwlex.h"
#include "fwc/nfwc.hpp"
#include "fwc/pstate.h"

#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <string>
#include <vector>

// A fixed moment: day 20000 since the epoch (Friday 2024-10-04) at noon UTC.
constexpr time_t kNow = 20000L * 86400 + 12 * 3600;

class FwcTest : public ::testing::Test {
protected:
    std::string out, err;

    void SetUp() override
    {
        setenv("TZ", "UTC", 1);
        tzset();
        fwc_set_sink(
            [](int stream, const char *text, void *arg) {
                auto *self = static_cast<FwcTest *>(arg);
                (stream == 1 ? self->out : self->err) += text;
            },
            this);
        fwc_set_exit_handler(fwc_throw_exit);
        fwc_set_now(kNow);
        fwc_reset_counters();
        fw_verbose = 0;
        fw_debug_level = 0;
        yydebug = 0;
    }
    void TearDown() override
    {
        fwc_set_sink(nullptr, nullptr);
        fwc_set_exit_handler(nullptr);
        fwc_set_hooks(nullptr);
        fwc_set_now(0);
        fwc_set_tmpdir(nullptr);
        fwc_set_source(nullptr);
        yydebug = 0;
        fw_verbose = 0;
        pt_reset();
    }
};
