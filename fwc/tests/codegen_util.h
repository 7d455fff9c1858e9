// Helpers shared by the code-generation tests.
#pragma once

#include "fwc/cgen.h"
#include "fwc/ctree.h"
#include "fwc/derror.h"
#include "fwc/dissasm.h"

#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

// Collects the compiler's messages; user errors throw FwcAbandon.
class CodegenTest : public ::testing::Test {
protected:
    std::string messages;

    static void sink(int stream, const char *text, void *arg)
    {
        if (stream == 2)
            static_cast<std::string *>(arg)->append(text);
    }
    void SetUp() override
    {
        fwc_set_sink(sink, &messages);
        // An unexpected internal error fails the test instead of ending it.
        fwc_set_exit_handler(fwc_throw_exit);
        fwc_set_recovery(true);
        fw_debug_level = 0;
        fw_verbose = 1;
        fw_border = "unknown";
    }
    void TearDown() override
    {
        if (HasFailure())
            std::cerr << "compiler messages:\n" << messages;
        fwc_set_exit_handler(nullptr);
        fwc_set_sink(nullptr, nullptr);
        fwc_set_recovery(false);
        fw_verbose = 0;
        fw_border = "unknown";
    }
};

// An internal error: the process ends with status 1 after printing the
// message on standard error.
#define EXPECT_INTERR(stmt, regex)                                                                 \
    EXPECT_EXIT(                                                                                   \
        {                                                                                          \
            fwc_set_sink(nullptr, nullptr);                                                        \
            fwc_set_exit_handler(nullptr);                                                         \
            stmt;                                                                                  \
        },                                                                                         \
        ::testing::ExitedWithCode(1), regex)

// Code that pushes some run-time value (a context register), so that the
// constructors cannot fold it.
inline CodeBlock *Var(int reg = 3)
{
    CodeBlock *b = NewBlock(A_VALUE);
    PutOpCode(b, OP_PUSHREG, reg);
    return b;
}

// The words of a block, flattened (re-targeted, nothing else).
inline std::vector<uint32_t> Words(const CodeBlock *b)
{
    std::vector<uint32_t> w;
    FlattenBlock(b, w);
    return w;
}

// The mnemonic forms of a block's words.
inline std::vector<std::string> Listing(const CodeBlock *b)
{
    std::vector<std::string> out;
    for (uint32_t w : Words(b)) {
        std::string line = DissAsm(w, 0, 0);
        out.push_back(line.substr(line.find('\t') + 1));
    }
    return out;
}

// Listing of a constructor's result, which is freed.
inline std::vector<std::string> ListingOf(CodeBlock *b)
{
    BlockPtr own(b);
    return Listing(b);
}
