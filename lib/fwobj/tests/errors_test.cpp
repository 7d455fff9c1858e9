// The rule-base error accumulator.
#include "fwobj/errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

// Each fw_error_add call returns 1 when its message is kept. fw_error_msg joins the messages and
// ends each one with a newline.
TEST(ErrorAccumulator, CollectsMessagesAcrossGrowth)
{
    fw_error_reset();
    EXPECT_STREQ(fw_error_msg(), "");
    EXPECT_EQ(fw_error_add("Rule %d: %s", 3, "bad"), 1);
    errno = ENOENT;
    // With a null format, the message is the text of the current errno.
    EXPECT_EQ(fw_error_add(nullptr), 1);
    std::string want = "Rule 3: bad\n" + std::string(strerror(ENOENT)) + "\n";
    EXPECT_EQ(fw_error_msg(), want);

    // Many messages, and one larger than the first buffer, all kept in order.
    std::string big(3000, 'x');
    EXPECT_EQ(fw_error_add("%s", big.c_str()), 1);
    want += big + "\n";
    for (int i = 0; i < 200; ++i) {
        fw_error_add("line %d", i);
        want += "line " + std::to_string(i) + "\n";
    }
    EXPECT_EQ(fw_error_msg(), want);
    // 203 messages: the first two, the 3000-character one and the 200 numbered lines.
    EXPECT_EQ(fw_error_count(), 203);

    fw_error_reset();
    EXPECT_STREQ(fw_error_msg(), "");
    EXPECT_EQ(fw_error_count(), 0);
}
