/*
 * Tests error reporting. With a function installed by fw_seterrorfunc, messages reach it whole and
 * without a prefix; without one, they go to standard error, prefixed by ProgName when it is set. A
 * nonzero status ends the process, and herror prints only when fw_debug is set. Each test clears
 * the collected messages first and restores the globals afterwards, so the tests do not depend on
 * their order.
 */
#include "fwu/error.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <netdb.h>   // declares the C library's own herror(const char *)
#include <string>
#include <vector>

namespace {

std::vector<std::string> got;

// Receives each message, and arg counts the calls so tests can check how many messages arrived.
void collect(const char *msg, void *arg)
{
    got.push_back(msg);
    *static_cast<int *>(arg) += 1;
}

class ErrorTest : public ::testing::Test {
protected:
    void SetUp() override { got.clear(); }
    void TearDown() override
    {
        fw_seterrorfunc(nullptr, nullptr);
        ProgName = nullptr;
        fw_debug = 0;
    }
};

} // namespace

TEST_F(ErrorTest, InstalledFunctionReceivesWholeMessageAndProcessGoesOn)
{
    int calls = 0;
    ProgName = "fwd";   // no prefix while a function is installed
    fw_seterrorfunc(collect, &calls);
    errno = ENOENT;
    // An errno argument of -1 takes the current errno, here ENOENT, as the expected text below
    // shows.
    error(1, -1, "cannot open %s", "x.conf");
    error(2, EACCES, "code %d", 7);
    error(3, 0, "plain");
    ASSERT_EQ(calls, 3);
    EXPECT_EQ(got[0], std::string("cannot open x.conf: ") + strerror(ENOENT) + "\n");
    EXPECT_EQ(got[1], std::string("code 7: ") + strerror(EACCES) + "\n");
    EXPECT_EQ(got[2], "plain\n");
    EXPECT_EQ(errno, ENOENT);   // reporting leaves errno alone
}

TEST_F(ErrorTest, RemovingTheFunctionReturnsToStandardError)
{
    int calls = 0;
    fw_seterrorfunc(collect, &calls);
    // A null function removes the handler even when arg is not null.
    fw_seterrorfunc(nullptr, &calls);
    testing::internal::CaptureStderr();
    error(0, 0, "to stderr");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "to stderr\n");
    EXPECT_EQ(calls, 0);
}

TEST_F(ErrorTest, PrefixOnlyWithoutErrorFunction)
{
    testing::internal::CaptureStderr();
    error(0, 0, "no prefix");
    ProgName = "fwd";
    error(0, EINVAL, "with prefix");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("no prefix\nfwd: with prefix: ") + strerror(EINVAL) + "\n");
}

TEST_F(ErrorTest, NonZeroStatusEndsTheProcess)
{
    // EXPECT_EXIT runs the block in a child process, so the exit does not end the test run; the
    // pattern is matched against the child's standard error.
    EXPECT_EXIT(
        {
            ProgName = "prog";
            error(3, 0, "fatal %s", "thing");
        },
        ::testing::ExitedWithCode(3), "^prog: fatal thing\n$");
}

TEST_F(ErrorTest, LongMessagesAreNotCut)
{
    int calls = 0;
    fw_seterrorfunc(collect, &calls);
    std::string big(10000, 'x');
    error(0, 0, "%s", big.c_str());
    ASSERT_EQ(calls, 1);
    EXPECT_EQ(got[0], big + "\n");
}

TEST_F(ErrorTest, HerrorPrintsOnlyInDebugMode)
{
    testing::internal::CaptureStderr();
    herror("hidden %d", 1);
    herror("hidden too");   // one argument beside <netdb.h>: compiles, and stays quiet
    fw_debug = 1;
    ProgName = "fwd";
    herror("shown %d", 2);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.find("hidden"), std::string::npos);
    EXPECT_EQ(out.rfind("[fwd@", 0), 0u) << out;
    EXPECT_NE(out.find("] shown 2\n"), std::string::npos) << out;
}
