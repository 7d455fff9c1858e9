// The meaning of each word (semantics.md): small programs and the packets
// they decide, the loader's refusals, tables, domains, log records and the
// counters of what the engine decided.
#include "engine/tests/interp_support.h"

#include "fwc/optimize.h"
#include "fwlog/fwlog.h"

namespace {

using namespace interp;

// Code that pushes v, whatever its size.
Words k(uint32_t v)
{
    // Values up to 0xffffff fit one literal; a larger one is pushed as its low 24 bits with
    // pushseth then setting the top byte. For example, 0xfffffffe becomes lit(0xfffffe) followed
    // by pushseth 0xff, the pair the "pushlit, pushseth" case checks.
    if (v <= 0xffffff)
        return {lit(v)};
    return {lit(v & 0xffffff), W(OP_PUSHSETH, {{FC_IMM, v >> 24}})};
}
// The words, then "accept when the value on top is v".
Words is(Words code, uint32_t v)
{
    // When the value left by code differs from v, eq with a verdict pushes nothing and goes on to
    // the next word. The program then falls off its end, so run() gives "end" instead of "accept".
    Words c = k(v);
    code.insert(code.end(), c.begin(), c.end());
    code.push_back(test(OP_EQ, V_ACCEPT));
    return code;
}
// setreg pushes 1, so the cases discard that with a single pop before using the register.
uint32_t pop1()
{
    return W(OP_POP, {{FC_COUNT, 1}});
}
Words cat(std::initializer_list<Words> parts)
{
    // The parts are joined in the order given, so the jumps written inside one part keep their
    // meaning only if no earlier part changes length.
    Words w;
    for (const auto &p : parts)
        w.insert(w.end(), p.begin(), p.end());
    return w;
}

// A case names itself for failure messages and gives the string run() should return. The packet
// defaults to the 40-byte SYN.
struct Case {
    const char *what;
    Words code;
    const char *expect;
    Bytes pkt = tcp_packet();
};

TEST_F(InterpTest, EachWordDecidesAsWrittenDown)
{
    // Despite its name, this sets sr3 to 20, the IP header length. A load at offset 2 through sr3
    // then reads bytes 22 and 23, the destination port 80.
    const uint32_t pushreg_sr3 = W(OP_SETREG, {{FC_SR, 3}, {FC_N, 20}});
    // Worked bytes from the default packet: the source 0a 00 00 01 read little-endian is
    // 0x0100000a. Six bytes at 12 are 0a 00 00 01 0a 00, whose last four are 0x00010a00. Two bytes
    // at 9 are the protocol 6 and a zero, giving 0x0600. Four bytes at 20 are the ports 04 d2 00
    // 50. A zero-length block at offset 40 is not short, but four bytes at 37 are.
    const Case cases[] = {
        // Loads: big-endian by default and with b2h, little-endian with l2h.
        {"pushl", is({load(OP_PUSHL, 12)}, ip("10.0.0.1")), "accept"},
        {"pushs", is({load(OP_PUSHS, 22)}, 80), "accept"},
        {"pushb", is({load(OP_PUSHB, 9)}, 6), "accept"},
        {"pushs b2h", is({load(OP_PUSHS, 22, 0, X_B2H)}, 80), "accept"},
        {"pushs l2h", is({load(OP_PUSHS, 22, 0, X_L2H)}, 0x5000), "accept"},
        {"pushl l2h", is({load(OP_PUSHL, 12, 0, X_L2H)}, 0x0100000a), "accept"},
        {"pushblk odd offset", is({W(OP_PUSHBLK, {{FC_OFFSET, 9}, {FC_LEN, 2}})}, 0x0600), "accept"},
        {"pushblk of 6: the last four bytes", is({W(OP_PUSHBLK, {{FC_OFFSET, 12}, {FC_LEN, 6}})}, 0x00010a00),
         "accept"},
        {"pushblk of 6 l2h: the first four",
         is({W(OP_PUSHBLK, {{FC_OFFSET, 12}, {FC_LEN, 6}, {FC_XFORM, X_L2H}})}, 0x0100000a), "accept"},
        {"pushblk of 0", is({W(OP_PUSHBLK, {{FC_OFFSET, 40}})}, 0), "accept"},
        {"pushla", is({lit(20), W(OP_PUSHLA)}, 0x04d20050), "accept"},
        {"pushblka: length on top", is({lit(22), lit(2), W(OP_PUSHBLKA)}, 80), "accept"},
        {"through a segment register", is({pushreg_sr3, pop1(), load(OP_PUSHS, 2, 3)}, 80), "accept"},
        // Loads past the end of the packet.
        {"last byte", is({load(OP_PUSHB, 39)}, 0), "accept"},
        {"pushl past the end", {load(OP_PUSHL, 37), do_(V_ACCEPT)}, "short"},
        {"pushs past the end", {load(OP_PUSHS, 40), do_(V_ACCEPT)}, "short"},
        {"pushla at a huge offset", cat({k(0xfffffffe), {W(OP_PUSHLA), do_(V_ACCEPT)}}), "short"},
        {"pushblka longer than the packet", {lit(0), lit(41), W(OP_PUSHBLKA), do_(V_ACCEPT)}, "short"},
        {"register plus offset past the end",
         cat({k(0xffffffff), {W(OP_SETREG, {{FC_SR, 4}, {FC_N, FC_SETREG_STACK}}), pop1(), load(OP_PUSHB, 2, 4),
                              do_(V_ACCEPT)}}),
         "short"},
        {"a 20-byte packet", {load(OP_PUSHS, 20), do_(V_ACCEPT)}, "short", tcp_packet("1.1.1.1", "2.2.2.2", 1, 2, 6, 20)},
        // Literals and the stack.
        {"pushlit, pushseth", is({lit(5), W(OP_PUSHSETH, {{FC_IMM, 0xab}})}, 0xab000005), "accept"},
        {"dup", is({lit(5), W(OP_DUP, {{FC_COUNT, 2}}), W(OP_ADD), W(OP_ADD)}, 15), "accept"},
        {"pop", is({lit(1), lit(2), lit(3), W(OP_POP, {{FC_COUNT, 2}})}, 1), "accept"},
        // Logic and comparisons pushing their result.
        {"or", is({lit(0), lit(7), test(OP_OR)}, 1), "accept"},
        {"and", is({lit(0), lit(7), test(OP_AND)}, 0), "accept"},
        {"xor", is({lit(7), lit(3), test(OP_XOR)}, 0), "accept"},
        {"xor of one", is({lit(7), lit(0), test(OP_XOR)}, 1), "accept"},
        {"not", is({lit(0), test(OP_NOT)}, 1), "accept"},
        {"tst", is({lit(9), test(OP_TST)}, 1), "accept"},
        {"gt is unsigned", is(cat({k(0xffffffff), {lit(1), test(OP_GT)}}), 1), "accept"},
        {"lt", is({lit(1), lit(2), test(OP_LT)}, 1), "accept"},
        {"le", is({lit(2), lit(2), test(OP_LE)}, 1), "accept"},
        {"ge", is({lit(1), lit(2), test(OP_GE)}, 0), "accept"},
        {"ne", is({lit(1), lit(2), test(OP_NE)}, 1), "accept"},
        // Values.
        {"orb", is({lit(0x0f0), lit(0x00f), W(OP_ORB)}, 0x0ff), "accept"},
        {"andb", is({lit(0x0f0), lit(0x0ff), W(OP_ANDB)}, 0x0f0), "accept"},
        {"xorb", is({lit(0x0f0), lit(0x0ff), W(OP_XORB)}, 0x00f), "accept"},
        {"notb", is({lit(0), W(OP_NOTB)}, 0xffffffff), "accept"},
        {"andbl", is({load(OP_PUSHB, 0), W(OP_ANDBL, {{FC_IMM, 15}})}, 5), "accept"},
        {"andbh", is({load(OP_PUSHL, 12), W(OP_ANDBH, {{FC_IMM, 0xff0000}})}, 0x0a000000), "accept"},
        {"orbh", is({lit(1), W(OP_ORBH, {{FC_IMM, 0x10}})}, 0x1001), "accept"},
        {"xorbl", is({lit(3), W(OP_XORBL, {{FC_IMM, 1}})}, 2), "accept"},
        {"shiftl by 33 is by 1", is({lit(1), W(OP_SHIFTL, {{FC_IMM, 33}})}, 2), "accept"},
        {"shiftl by a value", is({lit(1), lit(33), W(OP_SHIFTL)}, 2), "accept"},
        {"shiftr brings in zeros", is(cat({k(0x80000000), {W(OP_SHIFTR, {{FC_IMM, 31}})}}), 1), "accept"},
        {"sub wraps", is({lit(1), lit(2), W(OP_SUB)}, 0xffffffff), "accept"},
        {"sub immediate", is({lit(10), W(OP_SUB, {{FC_IMM, 3}})}, 7), "accept"},
        {"mul", is({lit(6), W(OP_MUL, {{FC_IMM, 7}})}, 42), "accept"},
        {"div", is({lit(7), lit(2), W(OP_DIV)}, 3), "accept"},
        {"div by zero is 0", is({lit(7), lit(0), W(OP_DIV)}, 0), "accept"},
        {"rem", is({lit(7), W(OP_REM, {{FC_IMM, 4}})}, 3), "accept"},
        {"rem by zero is the dividend", is({lit(7), lit(0), W(OP_REM)}, 7), "accept"},
        {"sgn", is({lit(1), W(OP_SGN)}, 0xffffffff), "accept"},
        {"netof", is({load(OP_PUSHL, 16), W(OP_NETOF)}, ip("10.0.0.0")), "accept"},
        // Control.
        {"tst with a verdict", {lit(1), test(OP_TST, V_REJECT), do_(V_DROP)}, "reject"},
        {"false: nothing pushed, the next word",
         {lit(9), lit(1), lit(2), test(OP_EQ, V_DROP), lit(9), test(OP_EQ, V_ACCEPT)}, "accept"},
        {"not jumps when its value is false", {lit(0), test(OP_NOT, 2), do_(V_DROP), do_(V_ACCEPT)}, "accept"},
        {"not goes on when it is true", {lit(5), test(OP_NOT, 2), do_(V_DROP), do_(V_ACCEPT)}, "drop"},
        {"ttst keeps the value", is({lit(5), test(OP_TTST, 2), do_(V_DROP)}, 5), "accept"},
        {"tnot jumps on zero, keeping it", is({lit(0), test(OP_TNOT, 2), do_(V_DROP)}, 0), "accept"},
        {"ttst with a verdict", {lit(3), test(OP_TTST, V_HOLD), do_(V_DROP)}, "hold"},
        {"branch 0 goes on", {do_(0), do_(V_ACCEPT)}, "accept"},
        {"branch", {test(OP_BRANCH, 2), do_(V_DROP), do_(V_ACCEPT)}, "accept"},
        {"vanish", {do_(V_VANISH)}, "vanish"},
        {"falling off the end", {lit(1)}, "end"},
        {"empty code", {}, "end"},
        {"a word no path reaches is not held to the stack rules", {do_(V_ACCEPT), test(OP_AND)}, "accept"},
        {"rules leave values below the next one's",
         {lit(1), lit(2), lit(3), lit(3), test(OP_EQ, V_ACCEPT)}, "accept"},
        // Context and segment registers.
        {"direction", is({W(OP_PUSHREG, {{FC_IMM, ECX_DIRECTION}})}, 0), "accept"},
        {"interface", is({W(OP_PUSHREG, {{FC_IMM, ECX_INTERFACE}})}, 3), "accept"},
        {"day", is({W(OP_PUSHREG, {{FC_IMM, ECX_DAY}})}, 20000), "accept"},
        {"date", is({W(OP_PUSHREG, {{FC_IMM, ECX_DATE}})}, 20000), "accept"},
        {"tod", is({W(OP_PUSHREG, {{FC_IMM, ECX_TOD}})}, 12 * 3600), "accept"},
        {"xlatedport", is({W(OP_PUSHREG, {{FC_IMM, ECX_XLATEDPORT}})}, 0), "accept"},
        {"setreg pushes 1", is({W(OP_SETREG, {{FC_SR, 1}, {FC_N, 7}})}, 1), "accept"},
        {"setreg from the stack, getreg",
         is({lit(77), W(OP_SETREG, {{FC_SR, 2}, {FC_N, FC_SETREG_STACK}}), pop1(), W(OP_GETREG, {{FC_SR, 2}})}, 77),
         "accept"},
        {"registers start at 0", is({W(OP_GETREG, {{FC_SR, 15}})}, 0), "accept"},
        {"pushreg and popreg save and restore",
         is({W(OP_SETREG, {{FC_SR, 5}, {FC_N, 8}}), W(OP_PUSHSREG, {{FC_SR, 5}, {FC_N, 2}}),
             W(OP_SETREG, {{FC_SR, 5}, {FC_N, 9}}), W(OP_POPREG, {{FC_SR, 5}, {FC_N, 2}}),
             W(OP_POP, {{FC_COUNT, 4}}), W(OP_GETREG, {{FC_SR, 5}})},
            8),
         "accept"},
        {"popreg with nothing saved gives 0", is({W(OP_POPREG, {{FC_SR, 5}, {FC_N, 1}})}, 0), "accept"},
    };
    // run_both decodes each case plainly and fused, so the two must agree with each other as well
    // as with the expected string.
    for (const Case &c : cases)
        EXPECT_EQ(run_both(c.code, c.pkt), c.expect) << c.what;
}

// The packet's number grows; the host register is request 16's address.
TEST_F(InterpTest, PacketIdAndHost)
{
    // The address is stored in network byte order, while the register reads back its host-order
    // value.
    E.hostaddr = htonl(ip("192.0.2.7"));
    EXPECT_EQ(run(is({W(OP_PUSHREG, {{FC_IMM, ECX_HOST}})}, ip("192.0.2.7"))), "accept");
    // The host run was the first packet since SetUp's reset, so these two runs see the next two
    // numbers, 2 and 3.
    EXPECT_EQ(run(is({W(OP_PUSHREG, {{FC_IMM, ECX_PACKETID}})}, 2)), "accept");
    EXPECT_EQ(run(is({W(OP_PUSHREG, {{FC_IMM, ECX_PACKETID}})}, 3)), "accept");
}

// The engine's arithmetic is the compiler's constant folding.
TEST_F(InterpTest, ValuesAreThoseOfConstantFolding)
{
    // These are edges: zero and one, shift counts on each side of 32, the signed boundary, and
    // all-ones. k() is needed because most of them exceed 24 bits.
    const uint32_t vals[] = {0, 1, 2, 7, 31, 32, 33, 255, 0x7fffffff, 0x80000000, 0xfffffffe, 0xffffffff};
    // There are eighteen two-operand words, each checked on all 144 ordered pairs of vals.
    const unsigned ops[] = {OP_ORB, OP_ANDB, OP_XORB, OP_SHIFTL, OP_SHIFTR, OP_ADD, OP_SUB,
                            OP_MUL, OP_DIV, OP_REM, OP_EQ, OP_LT, OP_GT, OP_GE,
                            OP_LE, OP_NE, OP_OR, OP_AND};
    // do_op2 is the folding the compiler does. The engine must leave that same value for is() to
    // accept.
    for (unsigned op : ops)
        for (uint32_t a : vals)
            for (uint32_t b : vals)
                EXPECT_EQ(run(is(cat({k(a), k(b), {W(op)}}), do_op2(op, a, b))), "accept")
                    << fc_insn(op)->name << " " << a << " " << b;
    // The one-operand words take only the top value, so each is checked on the twelve values
    // alone.
    for (unsigned op : {OP_NOTB, OP_SGN, OP_NETOF, OP_NOT})
        for (uint32_t a : vals)
            EXPECT_EQ(run(is(cat({k(a), {W(op)}}), do_op1(op, a))), "accept") << fc_insn(op)->name << " " << a;
}

// The loader fuses a load (or a value on the stack) compared with a
// literal, and the and, or, tnot or verdict after it, into one operation
// that tests a range of values. Every comparison, at the edges of its
// range, through every load that has a fused form and every way a test
// ends, decides as the plain words and as constant folding say.
TEST_F(InterpTest, FusedComparisonsDecideAsThePlainWords)
{
    // The packet is built from a, so these are edges for the address, the port and the protocol
    // byte at once.
    const uint32_t as[] = {0, 1, 80, 0x7fffffff, 0xfffffffe, 0xffffffff};
    const unsigned cmps[] = {OP_EQ, OP_NE, OP_LT, OP_LE, OP_GT, OP_GE};
    // What pushes the value, and the value it pushes of a packet made from a.
    const struct {
        const char *name;
        Words code;
        // value gives what the load reads from a packet built from a. The "after the header" chain
        // computes (0x45 & 15) << 2 = 20, adds 2 for 22, and reads 2 bytes there with pushblka:
        // the destination port.
        uint32_t (*value)(uint32_t a);
    } loads[] = {
        {"pushl", {load(OP_PUSHL, 12)}, [](uint32_t a) { return a; }},
        {"pushs", {load(OP_PUSHS, 22)}, [](uint32_t a) { return a & 0xffff; }},
        {"pushb", {load(OP_PUSHB, 9)}, [](uint32_t a) { return a & 0xff; }},
        {"pushs l2h", {load(OP_PUSHS, 22, 0, X_L2H)}, [](uint32_t a) { return (a & 0xff) << 8 | (a >> 8 & 0xff); }},
        {"after the header",
         {load(OP_PUSHB, 0), W(OP_ANDBL, {{FC_IMM, 15}}), W(OP_SHIFTL, {{FC_IMM, 2}}), W(OP_ADD, {{FC_IMM, 2}}),
          lit(2), W(OP_PUSHBLKA)},
         [](uint32_t a) { return a & 0xffff; }},
        {"a value", {}, [](uint32_t a) { return a; }},
    };
    for (const auto &l : loads)
        for (uint32_t a : as) {
            char src[16];
            // The source address spells out a, so pushl reads a whole.
            snprintf(src, sizeof src, "%u.%u.%u.%u", a >> 24, a >> 16 & 255, a >> 8 & 255, a & 255);
            // The destination port takes the low 16 bits of a and the protocol its low 8, which is
            // what the value functions assume.
            Bytes pkt = tcp_packet(src, "10.0.0.2", 1234, a & 0xffff, a & 0xff);
            uint32_t v = l.value(a);
            // "a value" has no load, so the comparison is made on a pushed as a literal.
            Words value = l.code.empty() ? k(a) : l.code;
            for (unsigned op : cmps)
                for (uint32_t c : {0u, 1u, v - 1, v, v + 1, 0xfffffffeu, 0xffffffffu}) {
                    // r is the comparison's truth by constant folding, which every ending is
                    // measured against.
                    bool r = do_op2(op, v, c) != 0;
                    Words cmp = cat({value, k(c)});
                    // How the test ends: the code, and whether it accepts.
                    const struct {
                        const char *name;
                        Words code;
                        // accepts is what the plain words must decide. The "0 and" endings can
                        // never accept, and "1 or, pushed" always does.
                        bool accepts;
                    } ends[] = {
                        {"pushed", is(cat({cmp, {test(op)}}), r), true},
                        {"verdict", cat({cmp, {test(op, V_ACCEPT), do_(V_DROP)}}), r},
                        {"tnot", cat({cmp, {test(op), test(OP_TNOT, 2), do_(V_ACCEPT), do_(V_DROP)}}), r},
                        {"ttst", cat({cmp, {test(op), test(OP_TTST, 2), do_(V_DROP), do_(V_ACCEPT)}}), r},
                        {"1 and, tnot", cat({{lit(1)}, cmp, {test(op), test(OP_AND), test(OP_TNOT, 2), do_(V_ACCEPT),
                                                            do_(V_DROP)}}), r},
                        {"0 and, tnot", cat({{lit(0)}, cmp, {test(op), test(OP_AND), test(OP_TNOT, 2), do_(V_ACCEPT),
                                                            do_(V_DROP)}}), false},
                        {"1 and, verdict", cat({{lit(1)}, cmp, {test(op), test(OP_AND, V_ACCEPT), do_(V_DROP)}}), r},
                        {"0 and, verdict", cat({{lit(0)}, cmp, {test(op), test(OP_AND, V_ACCEPT), do_(V_DROP)}}), false},
                        {"0 or, verdict", cat({{lit(0)}, cmp, {test(op), test(OP_OR, V_ACCEPT), do_(V_DROP)}}), r},
                        {"1 or, pushed", is(cat({{lit(1)}, cmp, {test(op), test(OP_OR)}}), 1), true},
                    };
                    // Each ending runs twice, first with the plain decoding and then fused.
                    for (const auto &e : ends) {
                        eng_fuse_runs = false;
                        std::string plain = run(e.code, pkt);
                        // res is overwritten by the fused run, so the plain count of operations is
                        // kept here.
                        uint32_t plain_ops = res.ops;
                        eng_fuse_runs = true;
                        std::string fused = run(e.code, pkt);
                        std::string what = std::string(l.name) + " " + std::to_string(v) + " " + fc_insn(op)->name +
                                           " " + std::to_string(c) + ", " + e.name;
                        // The plain words are checked against folding first, so a mismatch in the
                        // fused run points at fusing.
                        EXPECT_EQ(plain, e.accepts ? "accept" : "drop") << what;
                        EXPECT_EQ(fused, plain) << what;
                        // The words were fused, except the comparisons no range holds.
                        bool never = (op == OP_LT && c == 0) || (op == OP_GT && c == 0xffffffff);
                        if (!never) {
                            // Fusing replaces several words with one operation, so the fused run
                            // must count fewer operations.
                            EXPECT_LT(res.ops, plain_ops) << what;
                        }
                    }
                }
        }
}

TEST_F(InterpTest, LoaderRefusesWhatItCannotRunSafely)
{
    // The static table lets the loader refuse set on it; the next table's 60-second time-out
    // limits its entries to 11 values.
    table(1, "stat", false, 1, {{7}});
    table(2, "dyn", true, 1, {}, 60);
    // One literal and seventeen dups of 4095 reach a depth of 1 + 17 × 4095 = 69616. Sixteen dups
    // would stop at 65521, within 65536.
    const Words overflow = [] {
        Words w{lit(1)};
        for (int i = 0; i < 17; i++)
            w.push_back(W(OP_DUP, {{FC_COUNT, 4095}}));
        return w;
    }();
    const struct {
        const char *what;
        Words code;
        const char *message;
    } cases[] = {
        {"unknown opcode", {0x30000000}, "word 0 (30000000 ?): no such instruction"},
        {"never written by the compiler", {0x05000001}, "no such instruction"},
        {"directive", {0xf0000001}, "no such instruction"},
        {"bits outside the fields", {lit(1), lit(2), W(OP_ORB) | 1}, "word 2 (20000001 orb): bits 000001 are no field of orb"},
        {"jump past the end", {lit(1), test(OP_TST, 5)}, "word 1 (13000005 tst): jumps to word 6, past the end of the code"},
        {"verdict without a name", {lit(1), test(OP_TST, 0xff3)}, "verdict ff3 has no meaning"},
        {"stack underflow", {test(OP_AND)}, "takes 2 values where the stack can hold only 0"},
        {"underflow on one path", {lit(1), test(OP_TST, 2), lit(7), test(OP_TST, V_ACCEPT)},
         "word 3 (13000ff2 tst): takes 1 values where the stack can hold only 0"},
        {"stack overflow", overflow, "the stack could hold more than 65536 values"},
        {"byte order (u)", {load(OP_PUSHL, 0, 0, X_U)}, "byte order (u)"},
        {"context register 13", {W(OP_PUSHREG, {{FC_IMM, 13}})}, "no context register 13"},
        {"table not loaded", {lit(1), table_op(OP_IN, 9, 1)}, "table 9 is not loaded"},
        {"change to a static table", {lit(1), table_op(OP_SET, 1, 1)}, "table stat is static"},
        {"more values than an expiring entry holds", {lit(1), lit(2), table_op(OP_PUT, 2, 1, 12)},
         "table dyn holds at most 11 values in an entry, not 12"},
        {"setwto of a time-out alone", {lit(1), table_op(OP_SETWTO, 2, 1, 1)}, "setwto needs a key besides its time-out"},
        {"getsr into sr16", {lit(1), table_op(OP_GETSR, 2, 1, 16)}, "no segment register 16"},
        {"get of 17 values", {lit(1), table_op(OP_GET, 2, 1, 17)}, "an entry has at most 16 values, not 17"},
        {"domain 32", {lit(1), W(OP_INDOM, {{FC_DOMAIN, 32}})}, "domain 32 has no bit in the domain answers (0 to 31)"},
        {"indom with a displacement", {lit(1), W(OP_INDOM, {{FC_DOMAIN, 1}, {FC_DISP, 2}})}, "indom takes no displacement"},
        {"log without values", {W(OP_LOG, {{FC_LOGFMT, 1}})}, "needs at least its action word"},
        {"unknown call", {W(OP_TRAP, {{FC_N, 7}})}, "no call 7"},
        {"too many arguments", {W(OP_TRAP, {{FC_N, 0}, {FC_COUNT, 16}})}, "call trap takes 0 to 15 arguments, not 16"},
        {"registers past sr15", {W(OP_POPREG, {{FC_SR, 14}, {FC_N, 3}})}, "registers sr14 to sr16 do not all exist"},
    };
    // Each case matches any part of the loader's message, so only the stated text is held fixed.
    for (const auto &c : cases) {
        std::string why = refusal(c.code);
        EXPECT_NE(why.find(c.message), std::string::npos) << c.what << ": " << why;
    }
    // With the rules known, a jump past its rule, named by rule and word.
    std::vector<uint32_t> rules{0, 2};
    // With rules starting at words 0 and 2, rule 1 holds words 0 and 1. A jump from word 1 by 2
    // reaches word 3, beyond that rule.
    EXPECT_EQ(refusal({lit(1), test(OP_TST, 2), lit(1), do_(V_ACCEPT)}, &rules),
              "rule 1, word 1 (13000002 tst): jumps to word 3, past the end of its rule");
    // Here tst 1 lands on word 2, where rule 2 begins, and is accepted. The refusal is for word 3,
    // which is word 1 of rule 2, jumping 3 + 3 = 6.
    EXPECT_EQ(refusal({lit(1), test(OP_TST, 1), lit(1), test(OP_TST, 3)}, &rules),
              "rule 2, word 1 (13000003 tst): jumps to word 6, past the end of its rule");
    // The depth it needs is what the code can reach, no more.
    EngProg p;
    // On the fall-through path the depth goes 1, 2, 2, 3, 4, then 1. The ttst jump skips lit(3)
    // and peaks at 3, so 4 is the most any path needs.
    Words depth{lit(1), lit(2), test(OP_TTST, 2), lit(3), lit(4), W(OP_POP, {{FC_COUNT, 3}})};
    ASSERT_EQ(eng_prog_load(E, depth.data(), depth.size(), nullptr, &p, nullptr), 0);
    EXPECT_EQ(p.maxdepth, 4u);
}

TEST_F(InterpTest, TablesKeysExpiryAndRefresh)
{
    // Table 1 holds single-word keys; table 2 holds one two-word row. Table 3 expires entries
    // after 60 seconds, table 4 also refreshes them, and table 5 is limited to 2 entries.
    table(1, "hosts", false, 1, {{ip("10.0.0.1")}, {ip("10.0.0.9")}});
    table(2, "pairs", false, 2, {{1, 2}});
    table(3, "conns", true, 2, {}, 60);
    table(4, "refreshed", true, 1, {}, 60, true);
    table(5, "small", true, 1, {}, 0, false, 2);
    const Words src_in{load(OP_PUSHL, 12), table_op(OP_IN, 1, 1, V_ACCEPT)};
    EXPECT_EQ(run(src_in), "accept");
    EXPECT_EQ(run(src_in, tcp_packet("10.0.0.2")), "end");
    EXPECT_EQ(run({load(OP_PUSHL, 12), table_op(OP_NIN, 1, 1, V_ACCEPT)}, tcp_packet("10.0.0.2")), "accept");
    // A key is its words and their number.
    EXPECT_EQ(run({lit(1), lit(2), table_op(OP_IN, 2, 2, V_ACCEPT)}), "accept");
    // The single word 1 is not the key 1, 2: a key's width counts as part of it.
    EXPECT_EQ(run({lit(1), table_op(OP_IN, 2, 1, V_ACCEPT)}), "end");

    // set, then in; the entry expires after the table's 60 seconds.
    const Words rec{lit(5), lit(6), table_op(OP_SET, 3, 2), test(OP_TST, 2), do_(V_DROP)};
    const Words look{lit(5), lit(6), table_op(OP_IN, 3, 2, V_ACCEPT)};
    // set pushes its success, so tst skips the drop and the lookup that follows decides.
    EXPECT_EQ(run(cat({rec, look})), "accept");
    // The entry was set at 1000, so it is found while the clock is below 1000 + 60 and gone at
    // 1060.
    E.clock_fixed = 1059;
    EXPECT_EQ(run(look), "accept");
    E.clock_fixed = 1060;
    EXPECT_EQ(run(look), "end");
    // setwto: its own time-out (the last key word), pushing 1 and going on.
    const Words with_to{lit(5), lit(6), lit(5), table_op(OP_SETWTO, 3, 3, 1), test(OP_TST, 2), do_(V_DROP)};
    // At clock 1060 the last key word, 5, gives this entry its own time-out, so it lasts until
    // 1065.
    EXPECT_EQ(run(cat({with_to, look})), "accept");
    E.clock_fixed = 1065;
    EXPECT_EQ(run(look), "end");
    // put and get: the values popped after the keys; missing ones 0.
    EXPECT_EQ(run({lit(7), lit(8), lit(100), lit(200), table_op(OP_PUT, 3, 2, 2), test(OP_TST, V_ACCEPT)}), "accept");
    // The entry (7, 8) holds 100 and 200. Asking for three values pushes a 0 for the third, so
    // they sum to 300.
    EXPECT_EQ(run(is({lit(7), lit(8), table_op(OP_GET, 3, 2, 3), W(OP_ADD), W(OP_ADD)}, 300)), "accept");
    // No entry has the key 7, 9, so both values come back 0.
    EXPECT_EQ(run(is({lit(7), lit(9), table_op(OP_GET, 3, 2, 2), W(OP_ADD)}, 0)), "accept");
    // getsr: the values into registers from sr4 on.
    EXPECT_EQ(run(is({lit(7), lit(8), table_op(OP_GETSR, 3, 2, 4), pop1(), W(OP_GETREG, {{FC_SR, 5}})}, 200)),
              "accept");
    // In the run above, getsr put 100 in sr4 and 200 in sr5, and pop1 discarded what it pushed.
    // For a key not in the table, getsr pushes 0.
    EXPECT_EQ(run(is({lit(1), lit(1), table_op(OP_GETSR, 3, 2, 4)}, 0)), "accept");
    // modify and setnew change only what is there.
    EXPECT_EQ(run(is({lit(7), lit(8), lit(1), table_op(OP_MODIFY, 3, 2, 1)}, 1)), "accept");
    // After modify, the two values of (7, 8) sum to 1, where they summed to 300 before.
    EXPECT_EQ(run(is({lit(7), lit(8), table_op(OP_GET, 3, 2, 2), W(OP_ADD)}, 1)), "accept");
    // Neither modify nor setnew finds the key 1, 2, so each pushes 0, and the lookup after them
    // shows that nothing was added.
    EXPECT_EQ(run(is({lit(1), lit(2), lit(3), table_op(OP_MODIFY, 3, 2, 1)}, 0)), "accept");
    EXPECT_EQ(run(is({lit(1), lit(2), table_op(OP_SETNEW, 3, 2)}, 0)), "accept");
    EXPECT_EQ(run({lit(1), lit(2), table_op(OP_IN, 3, 2, V_ACCEPT)}), "end");
    // putwto: keys, time-out, values.
    EXPECT_EQ(run(is({lit(3), lit(4), lit(10), lit(99), table_op(OP_PUTWTO, 3, 3, 1)}, 1)), "accept");
    E.clock_fixed = 1074;
    EXPECT_EQ(run(is({lit(3), lit(4), table_op(OP_GET, 3, 2, 1)}, 99)), "accept");
    E.clock_fixed = 1075;
    EXPECT_EQ(run(is({lit(3), lit(4), table_op(OP_GET, 3, 2, 1)}, 0)), "accept");
    // del.
    EXPECT_EQ(run(is({lit(7), lit(8), table_op(OP_DEL, 3, 2)}, 1)), "accept");
    EXPECT_EQ(run(is({lit(7), lit(8), table_op(OP_DEL, 3, 2)}, 0)), "accept");

    // refresh: each lookup that finds the entry starts its time-out again.
    E.clock_fixed = 2000;
    // Table 4 was declared with refresh; the entry is set at clock 2000.
    EXPECT_EQ(run(is({lit(1), table_op(OP_SET, 4, 1)}, 1)), "accept");
    const Words look4{lit(1), table_op(OP_IN, 4, 1, V_ACCEPT)};
    // Without refresh the entry would be gone at 2060. Each lookup 50 seconds after the last
    // starts the 60 seconds again.
    for (uint32_t t = 2050; t <= 2250; t += 50) {
        E.clock_fixed = t;
        EXPECT_EQ(run(look4), "accept") << t;
    }
    // This is 60 seconds after the last lookup at 2250, so the entry has expired.
    E.clock_fixed = 2310;
    EXPECT_EQ(run(look4), "end");

    // A full table ("limit 2") records nothing more.
    EXPECT_EQ(run(is({lit(1), table_op(OP_SET, 5, 1), lit(2), table_op(OP_SET, 5, 1), W(OP_ADD)}, 2)), "accept");
    // The limit of 2 is reached by keys 1 and 2, so set of key 3 pushes 0.
    EXPECT_EQ(run(is({lit(3), table_op(OP_SET, 5, 1)}, 0)), "accept");

    // A table reset after the code was loaded is empty, and changes fail.
    EngProg p;
    Words after{lit(1), table_op(OP_SET, 4, 1), test(OP_TST, V_ACCEPT)};
    ASSERT_EQ(eng_prog_load(E, after.data(), after.size(), nullptr, &p, nullptr), 0);
    // The tables are reset after the code was loaded, so the program runs against emptied tables.
    eng_tab_reset(E);
    Bytes b = tcp_packet();
    EngPkt k;
    k.data = b.data();
    k.len = static_cast<uint32_t>(b.size());
    // This shows the change failed: set pushed 0, tst did not accept, and the code fell off its
    // end.
    eng_prog_run(E, p, k, &res);
    EXPECT_EQ(res.reason, ER_END);
}

// A table of 10,000 entries answers like a small one.
TEST_F(InterpTest, LargeTables)
{
    std::vector<Words> rows;
    for (uint32_t a = 0; a < 10000; a++)
        rows.push_back({ip("10.0.0.0") + a * 3});
    table(1, "big", false, 1, rows);
    EXPECT_EQ(run({load(OP_PUSHL, 12), table_op(OP_IN, 1, 1, V_ACCEPT)}, tcp_packet("10.0.0.99")), "accept");
    EXPECT_EQ(run({load(OP_PUSHL, 12), table_op(OP_IN, 1, 1, V_ACCEPT)}, tcp_packet("10.0.0.98")), "end");
}

}  // namespace
