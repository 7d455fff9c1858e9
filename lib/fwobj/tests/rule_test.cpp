/*
 * Tests reading and writing rule files through rule_read and rule_write, using temporary files as
 * input and output. The fixture builds a small object database in fw_objects: netobj holds gw and
 * mail, and servobj holds smtp and telnet. It sends every error message into a string, so tests
 * can compare the exact text. It then resets the global rule and sio state afterwards. The cases
 * cover a byte-exact round trip, writing rules in a new order, a failing read, missing names
 * tolerated in noscope mode, an empty file, and dumping a single set.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "fwobj/objdb.h"
#include "fwobj/rule.h"
#include "fwset/fwsetio.h"
#include "fwu/error.h"

namespace {

// Writes the text into an anonymous temporary file and rewinds it, so a reader starts at the first
// byte; the caller closes it.
FILE *file_with(const std::string &text)
{
    FILE *fp = tmpfile();
    fputs(text.c_str(), fp);
    rewind(fp);
    return fp;
}

// Rewinds before reading, so it returns everything written to the stream so far whatever the
// current position, and leaves the position at the end.
std::string contents(FILE *fp)
{
    std::string out;
    rewind(fp);
    for (int c; (c = fgetc(fp)) != EOF;)
        out += static_cast<char>(c);
    return out;
}

// Error callback that appends each message to the string passed as arg, so a test can compare the
// whole error output at once.
void collect(const char *msg, void *arg) { *static_cast<std::string *>(arg) += msg; }

class RuleBase : public ::testing::Test {
protected:
    // The object database is parsed and saved before rule_init, so rule references such as gw or
    // smtp can resolve against it.
    void SetUp() override
    {
        fw_objects = sio_sread("(\n"
                               ":netobj ( : (gw :type (gateway)) : (mail :type (host)))\n"
                               ":servobj ( : (smtp) : (telnet))\n"
                               ")");
        fwset_save(fw_objects);
        fw_seterrorfunc(collect, &errors);
        rule_init();
    }
    // Clears the error hook, noscope mode and the sio file, then destroys and nulls both global
    // sets, so no setting or object from one test reaches the next.
    void TearDown() override
    {
        fw_seterrorfunc(nullptr, nullptr);
        sio_noscope_set(0);
        sio_setfile(nullptr);
        fwset_destroy(fw_rules);
        fw_rules = nullptr;
        fwset_destroy(fw_objects);
        fw_objects = nullptr;
    }
    std::string errors;
};

// rule_write must reproduce this text byte for byte, so its tabs, newlines and layout are the
// writer's own format.
const char *const kRules = "(\n"
                           "\t:version (2)\n"
                           "\t:rule (\n"
                           "\t\t:src gw\n"
                           "\t\t:services (\n"
                           "\t\t\t: smtp\n"
                           "\t\t\t: telnet\n"
                           "\t\t)\n"
                           "\t\t:action (accept)\n"
                           "\t)\n"
                           "\t:rule (\n"
                           "\t\t:src mail\n"
                           "\t\t:action (drop)\n"
                           "\t)\n"
                           ")\n";

} // namespace

TEST_F(RuleBase, ReadAndWriteBack)
{
    FILE *in = file_with(kRules);
    fwset **rules = rule_read("rules.W", in);
    fclose(in);
    ASSERT_NE(rules, nullptr) << errors;
    ASSERT_NE(rules[0], nullptr);
    ASSERT_NE(rules[1], nullptr);
    EXPECT_EQ(rules[2], nullptr);
    EXPECT_EQ(rules[0]->references(), 2);   // the rule base and the array
    // Pointer equality: the rule's src is the gw object from the database itself, not a separate
    // set with the same name.
    EXPECT_EQ(rules[0]->get("src"), fw_objects->get("netobj")->get(0));
    EXPECT_EQ(fw_rules->get("version")->getname(), FwAtom("2"));

    // Written back unchanged; then with the rules swapped.
    rule_modified = 1;
    FILE *out = tmpfile();
    // Besides writing, a successful write resets rule_modified, which is checked just after the
    // comparison.
    EXPECT_EQ(rule_write("rules.W", out, rules), 0);
    EXPECT_EQ(contents(out), kRules);
    EXPECT_EQ(rule_modified, 0);
    fclose(out);

    // The array given to rule_write sets the order of the rules in the output, and it ends with a
    // null entry.
    fwset *swapped[] = {rules[1], rules[0], nullptr};
    out = tmpfile();
    EXPECT_EQ(rule_write("rules.W", out, swapped), 0);
    std::string text = contents(out);
    fclose(out);
    EXPECT_LT(text.find(":src mail"), text.find(":src gw"));
    // The output begins with "(\n\t", three characters, so index 3 means :version still comes
    // first, ahead of the reordered rules.
    EXPECT_EQ(text.find(":version (2)"), 3u);   // other attributes stay first
    rule_free_array(rules);
    EXPECT_EQ(errors, "");
}

// Rules held only by the rule base survive being written back in a new order.
TEST_F(RuleBase, WriteRulesHeldOnlyByTheRuleBase)
{
    // These rules are appended to fw_rules directly, so the rule base holds them and no separate
    // array from rule_read does.
    fw_rules->append("rule", sio_sread("(r1)"));
    fw_rules->append("rule", sio_sread("(r2)"));
    fwset *order[] = {fw_rules->get(1), fw_rules->get(0), nullptr};
    FILE *out = tmpfile();
    EXPECT_EQ(fwset_write(out, order), 0);
    EXPECT_EQ(contents(out), "(\n\t:rule (r2)\n\t:rule (r1)\n)\n");
    fclose(out);
}

TEST_F(RuleBase, BadFileIsReported)
{
    FILE *in = file_with("(\n:rule (r :src nosuch)\n)\n");
    EXPECT_EQ(rule_read("rules.W", in), nullptr);
    fclose(in);
    EXPECT_EQ(errors, "Failed to read rule file:\n\"rules.W\", line 2: ERROR: Cannot use <r::nosuch>: Not in Scope\n\n");
    ASSERT_NE(fw_rules, nullptr);
    EXPECT_EQ(fw_rules->getnattr(), 0);

    // With missing names tolerated the rule loses that attribute only.
    errors.clear();
    // In noscope mode the unresolved src is dropped, leaving only action, and the missing name is
    // recorded in sio_errors instead of the error hook.
    sio_noscope_set(1);
    in = file_with("(\n:rule (r :src nosuch :action (accept))\n)\n");
    fwset **rules = rule_read("rules.W", in);
    fclose(in);
    ASSERT_NE(rules, nullptr);
    EXPECT_EQ(rules[0]->getnattr(), 1);
    EXPECT_STREQ(sio_errors()[0], "nosuch\n");
    rule_free_array(rules);
    EXPECT_EQ(errors, "");

    // An empty file is an empty rule base.
    sio_noscope_set(0);
    in = file_with("# nothing\n");
    // A file holding only a comment still yields an array, whose first entry is the terminating
    // null.
    rules = rule_read("empty.W", in);
    fclose(in);
    ASSERT_NE(rules, nullptr);
    EXPECT_EQ(rules[0], nullptr);
    rule_free_array(rules);
}

// fwset_dump writes one set on its own, with its name first and its attributes indented by one
// tab.
TEST_F(RuleBase, DumpWithoutNamespace)
{
    FILE *out = tmpfile();
    EXPECT_EQ(fwset_dump(out, fw_objects->get("netobj")->get(0)), 0);
    EXPECT_EQ(contents(out), "(gw\n\t:type (gateway)\n)\n");
    fclose(out);
}
