// The instructions of the filter code: one table row per opcode, read by
// everything that makes, lists, rewrites or runs instruction words (the
// compiler's encoder, its listing and optimizer, the test interpreter and
// the engine's loader). Header only: it needs nothing of the compiler.
//
// A word is 32 bits; bits 24-31 hold the opcode, whose upper four bits are
// its group. The other bits are operand fields whose places depend on the
// opcode: each row names its fields (FcFieldId) in the order the encoder
// takes them, and fc_fields gives each field's bit position and width.
//
// A displacement (FC_DISP) is a forward distance in words counted from the
// instruction itself, 0 meaning no jump; values from 0xff0 up are no
// distance but a terminal verdict (fc_verdicts). Jumps only go forward.
//
// Stack effects are those the compiler's code relies on: each row says how
// many values the word pops and pushes, plus what its fields add (FcVar).
// A "test" (FC_TEST) with a non-zero displacement consumes its result:
// when true it jumps or ends at its verdict, when false it falls through
// having pushed nothing.
#pragma once

#include <array>
#include <cstdint>

// ---- opcodes and groups ---------------------------------------------------------

enum : unsigned {
    OP_PUSHL = 0x01, OP_PUSHS = 0x02, OP_PUSHB = 0x03, OP_PUSHLIT = 0x04, OP_PUSHLITH = 0x05,
    OP_PUSHBLK = 0x06, OP_POP = 0x07, OP_DUP = 0x08, OP_PUSHBLKA = 0x09, OP_PUSHLA = 0x0a,
    OP_PUSHSA = 0x0b, OP_PUSHBA = 0x0c, OP_PUSHSETH = 0x0d, OP_PUSHREG = 0x0e, OP_PUSHSYM = 0x0f,

    OP_OR = 0x10, OP_AND = 0x11, OP_NOT = 0x12, OP_TST = 0x13, OP_XOR = 0x14, OP_TNOT = 0x15,
    OP_TTST = 0x16,

    OP_ORB = 0x20, OP_ANDB = 0x21, OP_XORB = 0x22, OP_NOTB = 0x23, OP_ORBL = 0x24, OP_ANDBL = 0x25,
    OP_XORBL = 0x26, OP_ORBH = 0x27, OP_ANDBH = 0x28, OP_XORBH = 0x29, OP_SHIFTL = 0x2a,
    OP_SHIFTR = 0x2b,

    OP_EQ = 0x40, OP_LT = 0x41, OP_GT = 0x42, OP_GE = 0x43, OP_LE = 0x44, OP_NE = 0x45,

    OP_IN = 0x50, OP_SET = 0x51, OP_DEL = 0x52, OP_NIN = 0x53, OP_SETWTO = 0x54, OP_SETNEW = 0x55,

    OP_BRANCH = 0x60,  // "do" when its displacement is a verdict

    OP_ADD = 0x70, OP_SUB = 0x71, OP_MUL = 0x72, OP_DIV = 0x73, OP_REM = 0x74, OP_SGN = 0x75,

    OP_NETOF = 0x81, OP_INDOM = 0x82, OP_NINDOM = 0x83,

    OP_LOG = 0x90, OP_TRAP = 0x91,

    OP_SETREG = 0xa0, OP_GETREG = 0xa1, OP_POPREG = 0xa2, OP_PUSHSREG = 0xa3,

    OP_PUT = 0xb0, OP_GET = 0xb1, OP_GETSR = 0xb2, OP_PUTWTO = 0xb3, OP_MODIFY = 0xb4,

    OP_DIRECTIVE = 0xf0,  // compile time only: replaced before the code is written
};

// Opcode groups (upper four bits of the opcode).
enum : unsigned {
    F_PUSH = 0, F_LOGIC = 1, F_BIT = 2, F_COMP = 4, F_LIST = 5, F_BRANCH = 6, F_ARITH = 7,
    F_NET = 8, F_CALL = 9, F_SEG = 10, F_TAB = 11, F_DIR = 15,
};

// ---- verdicts -------------------------------------------------------------------------

enum : unsigned {
    V_DROP = 0xff0, V_REJECT = 0xff1, V_ACCEPT = 0xff2, V_HOLD = 0xff5, V_VANISH = 0xff6,
};
constexpr unsigned FC_VERDICT_MIN = 0xff0;  // displacements from here up are verdicts
constexpr int FWC_MAXDISP = 4080;           // first displacement that is not a distance

struct FcVerdict {
    unsigned code;
    const char *name;
};
inline constexpr FcVerdict fc_verdicts[] = {
    {V_DROP, "drop"}, {V_REJECT, "reject"}, {V_ACCEPT, "accept"}, {V_HOLD, "hold"},
    {V_VANISH, "vanish"},
};

// ---- operand fields ---------------------------------------------------------------------

enum FcFieldId : uint8_t {
    FC_NONE,
    FC_DISP,      // displacement or verdict
    FC_OFFSET,    // packet offset of a load
    FC_IMM,       // 24-bit immediate
    FC_SR,        // segment register
    FC_XFORM,     // byte-order transformation of a load (FcXform)
    FC_LEN,       // length of a block load
    FC_COUNT,     // a count in the middle bits: pop/dup n, trap argument count
    FC_KEYS,      // key words less one of a table operation
    FC_TAB,       // table id
    FC_N,         // a count or number in the low bits: values of a table
                  // operation, register of getsr, call number, setreg
                  // value (FC_SETREG_STACK: from the stack), popreg count
    FC_DOMAIN,    // domain id
    FC_LOGBYTES,  // packet bytes a log record carries
    FC_LOGVALS,   // values a log record takes from the stack
    FC_LOGFMT,    // log format id
    FC_NFIELDS
};

struct FcField {
    const char *name;
    uint8_t shift, width;
};

inline constexpr FcField fc_fields[FC_NFIELDS] = {
    {"", 0, 0},         {"disp", 0, 12},   {"offset", 0, 12}, {"imm", 0, 24},
    {"sr", 12, 4},      {"xform", 22, 2},  {"len", 16, 6},    {"count", 12, 12},
    {"keys", 12, 4},    {"tab", 16, 8},    {"n", 0, 12},      {"domain", 12, 12},
    {"bytes", 0, 10},   {"values", 10, 7}, {"format", 17, 7},
};

// Byte-order transformations of the packet loads.
enum FcXform : unsigned { X_NONE = 0, X_B2H = 1, X_L2H = 2, X_U = 3 };

// A setreg value field holding this takes the value from the stack.
constexpr unsigned FC_SETREG_STACK = 0xfff;
// Compile-time registers of the directive word (its immediate).
enum : unsigned { DIR_FWLINE = 1, DIR_FWRULE = 2 };

// ---- the table ----------------------------------------------------------------------------

// Row flags.
enum : uint16_t {
    FC_JUMP = 1 << 0,      // the displacement field is a jump or a verdict
    FC_TEST = 1 << 1,      // a displacement consumes the result (see the top)
    FC_KEEP = 1 << 2,      // tests the top value and leaves it there
    FC_ACTS = 1 << 3,      // changes something besides the stack
    FC_EMITTED = 1 << 4,   // the compiler writes it (others only have a listing)
    FC_LISTED = 1 << 5,    // has a listing form (not the directive)
    FC_SRRANGE = 1 << 6,   // sr and FC_N registers after it must lie within 16
    FC_IMM_HIGH = 1 << 7,  // the immediate is the operand shifted right by 8
    FC_IMM_STACK = 1 << 8, // an immediate of 0 means the operand is on the stack
};

// What operand fields add to a word's pops and pushes.
enum FcVar : uint8_t {
    FCV_NONE,
    FCV_KEYS,        // pops the key words (FC_KEYS + 1)
    FCV_KEYS_VALS,   // pops the key words and FC_N values
    FCV_KEYS_GET,    // pops the key words and pushes FC_N values
    FCV_POP,         // pops FC_COUNT values
    FCV_DUP,         // pushes FC_COUNT more copies of the top
    FCV_ARGS,        // pops FC_COUNT arguments
    FCV_LOGVALS,     // pops FC_LOGVALS values
    FCV_SETREG,      // pops one when the value field is FC_SETREG_STACK
};

// How the listing writes a word after its mnemonic.
enum FcForm : uint8_t {
    FF_NONE,
    FF_PLAIN,        // the mnemonic alone
    FF_LOAD,         // " sr%d[%x] %s": register, offset, transformation
    FF_LOADBLK,      // " sr%d[%x:%x] %s": register, offset, length, transformation
    FF_LOADA,        // " sr%d %s": register, transformation
    FF_OPERAND,      // " %x": the first operand
    FF_OPERAND_NZ,   // " %x" when the first operand is not 0
    FF_DISP,         // " %x" distance, " %s" verdict name, nothing for 0
    FF_BRANCH,       // "branch %x", or "do %s" for a verdict
    FF_LIST,         // " %x %x" table and keys, then as FF_DISP from the low field
    FF_LIST_TO,      // FF_LIST, the key count shown without the timeout
    FF_LIST_TO_N,    // FF_LIST_TO, the low field shown one less when a distance
    FF_DOMAIN,       // " %x": domain id
    FF_TWO,          // " %x %x": the first two operands
    FF_LOG,          // " %x %x" format and values, then " %x" packet bytes when any
    FF_SETREG,       // " %x" register, then " %x" value unless it comes from the stack
    FF_SR,           // " %x": register
    FF_SRN,          // " %x" register, then " %x" count unless it is 1
};

struct FcInsn {
    uint8_t op;
    const char *name;
    uint8_t pops, pushes;        // fixed part of the stack effect
    FcVar var;                   // what the fields add to it
    uint16_t flags;
    FcForm form;
    FcFieldId operands[4];       // in the order PutOpCode takes them
    uint8_t inverse;             // comparisons: the opposite one
};

namespace fc_detail {
constexpr uint16_t E = FC_EMITTED | FC_LISTED, L = FC_LISTED;
constexpr uint16_t T = FC_JUMP | FC_TEST;
} // namespace fc_detail

// clang-format off
inline constexpr FcInsn fc_insns[] = {
    // op          name        pop push var            flags                                           form            operands
    {OP_PUSHL,     "pushl",     0, 1, FCV_NONE,     fc_detail::E,                                     FF_LOAD,       {FC_OFFSET, FC_SR, FC_XFORM}, 0},
    {OP_PUSHS,     "pushs",     0, 1, FCV_NONE,     fc_detail::E,                                     FF_LOAD,       {FC_OFFSET, FC_SR, FC_XFORM}, 0},
    {OP_PUSHB,     "pushb",     0, 1, FCV_NONE,     fc_detail::E,                                     FF_LOAD,       {FC_OFFSET, FC_SR, FC_XFORM}, 0},
    {OP_PUSHLIT,   "pushlit",   0, 1, FCV_NONE,     fc_detail::E,                                     FF_OPERAND,    {FC_IMM}, 0},
    {OP_PUSHLITH,  "pushlith",  0, 1, FCV_NONE,     fc_detail::L,                                     FF_OPERAND,    {FC_IMM}, 0},
    {OP_PUSHBLK,   "pushblk",   0, 1, FCV_NONE,     fc_detail::E,                                     FF_LOADBLK,    {FC_OFFSET, FC_SR, FC_LEN, FC_XFORM}, 0},
    {OP_POP,       "pop",       0, 0, FCV_POP,      fc_detail::E,                                     FF_OPERAND,    {FC_COUNT}, 0},
    {OP_DUP,       "dup",       1, 1, FCV_DUP,      fc_detail::E,                                     FF_OPERAND,    {FC_COUNT}, 0},
    {OP_PUSHBLKA,  "pushblka",  2, 1, FCV_NONE,     fc_detail::E,                                     FF_LOADA,      {FC_SR, FC_XFORM}, 0},
    {OP_PUSHLA,    "pushla",    1, 1, FCV_NONE,     fc_detail::E,                                     FF_LOADA,      {FC_SR, FC_XFORM}, 0},
    {OP_PUSHSA,    "pushsa",    1, 1, FCV_NONE,     fc_detail::L,                                     FF_LOADA,      {FC_SR, FC_XFORM}, 0},
    {OP_PUSHBA,    "pushba",    1, 1, FCV_NONE,     fc_detail::L,                                     FF_LOADA,      {FC_SR, FC_XFORM}, 0},
    {OP_PUSHSETH,  "pushseth",  1, 1, FCV_NONE,     fc_detail::E,                                     FF_OPERAND,    {FC_IMM}, 0},
    {OP_PUSHREG,   "pushreg",   0, 1, FCV_NONE,     fc_detail::E,                                     FF_OPERAND,    {FC_IMM}, 0},
    {OP_PUSHSYM,   "pushsym",   0, 1, FCV_NONE,     fc_detail::L,                                     FF_OPERAND,    {FC_IMM}, 0},

    {OP_OR,        "or",        2, 1, FCV_NONE,     fc_detail::E | fc_detail::T,                      FF_DISP,       {FC_DISP}, 0},
    {OP_AND,       "and",       2, 1, FCV_NONE,     fc_detail::E | fc_detail::T,                      FF_DISP,       {FC_DISP}, 0},
    {OP_NOT,       "not",       1, 1, FCV_NONE,     fc_detail::E | fc_detail::T,                      FF_DISP,       {FC_DISP}, 0},
    {OP_TST,       "tst",       1, 1, FCV_NONE,     fc_detail::E | fc_detail::T,                      FF_DISP,       {FC_DISP}, 0},
    {OP_XOR,       "xor",       2, 1, FCV_NONE,     fc_detail::E | fc_detail::T,                      FF_DISP,       {FC_DISP}, 0},
    {OP_TNOT,      "tnot",      1, 1, FCV_NONE,     fc_detail::E | FC_JUMP | FC_KEEP,                 FF_DISP,       {FC_DISP}, 0},
    {OP_TTST,      "ttst",      1, 1, FCV_NONE,     fc_detail::E | FC_JUMP | FC_KEEP,                 FF_DISP,       {FC_DISP}, 0},

    {OP_ORB,       "orb",       2, 1, FCV_NONE,     fc_detail::E,                                     FF_PLAIN,      {}, 0},
    {OP_ANDB,      "andb",      2, 1, FCV_NONE,     fc_detail::E,                                     FF_PLAIN,      {}, 0},
    {OP_XORB,      "xorb",      2, 1, FCV_NONE,     fc_detail::E,                                     FF_PLAIN,      {}, 0},
    {OP_NOTB,      "notb",      1, 1, FCV_NONE,     fc_detail::E,                                     FF_PLAIN,      {}, 0},
    {OP_ORBL,      "orbl",      1, 1, FCV_NONE,     fc_detail::E,                                     FF_OPERAND,    {FC_IMM}, 0},
    {OP_ANDBL,     "andbl",     1, 1, FCV_NONE,     fc_detail::E,                                     FF_OPERAND,    {FC_IMM}, 0},
    {OP_XORBL,     "xorbl",     1, 1, FCV_NONE,     fc_detail::E,                                     FF_OPERAND,    {FC_IMM}, 0},
    {OP_ORBH,      "orbh",      1, 1, FCV_NONE,     fc_detail::E | FC_IMM_HIGH,                       FF_OPERAND,    {FC_IMM}, 0},
    {OP_ANDBH,     "andbh",     1, 1, FCV_NONE,     fc_detail::E | FC_IMM_HIGH,                       FF_OPERAND,    {FC_IMM}, 0},
    {OP_XORBH,     "xorbh",     1, 1, FCV_NONE,     fc_detail::E | FC_IMM_HIGH,                       FF_OPERAND,    {FC_IMM}, 0},
    {OP_SHIFTL,    "shiftl",    1, 1, FCV_NONE,     fc_detail::E | FC_IMM_STACK,                      FF_OPERAND_NZ, {FC_IMM}, 0},
    {OP_SHIFTR,    "shiftr",    1, 1, FCV_NONE,     fc_detail::E | FC_IMM_STACK,                      FF_OPERAND_NZ, {FC_IMM}, 0},

    {OP_EQ,        "eq",        2, 1, FCV_NONE,     fc_detail::E | fc_detail::T,                      FF_DISP,       {FC_DISP}, OP_NE},
    {OP_LT,        "lt",        2, 1, FCV_NONE,     fc_detail::E | fc_detail::T,                      FF_DISP,       {FC_DISP}, OP_GE},
    {OP_GT,        "gt",        2, 1, FCV_NONE,     fc_detail::E | fc_detail::T,                      FF_DISP,       {FC_DISP}, OP_LE},
    {OP_GE,        "ge",        2, 1, FCV_NONE,     fc_detail::E | fc_detail::T,                      FF_DISP,       {FC_DISP}, OP_LT},
    {OP_LE,        "le",        2, 1, FCV_NONE,     fc_detail::E | fc_detail::T,                      FF_DISP,       {FC_DISP}, OP_GT},
    {OP_NE,        "ne",        2, 1, FCV_NONE,     fc_detail::E | fc_detail::T,                      FF_DISP,       {FC_DISP}, OP_EQ},

    {OP_IN,        "in",        0, 1, FCV_KEYS,     fc_detail::E | fc_detail::T,                      FF_LIST,       {FC_DISP, FC_KEYS, FC_TAB}, 0},
    {OP_SET,       "set",       0, 1, FCV_KEYS,     fc_detail::E | fc_detail::T | FC_ACTS,            FF_LIST,       {FC_DISP, FC_KEYS, FC_TAB}, 0},
    {OP_DEL,       "del",       0, 1, FCV_KEYS,     fc_detail::E | fc_detail::T | FC_ACTS,            FF_LIST,       {FC_DISP, FC_KEYS, FC_TAB}, 0},
    {OP_NIN,       "nin",       0, 1, FCV_KEYS,     fc_detail::E | fc_detail::T,                      FF_LIST,       {FC_DISP, FC_KEYS, FC_TAB}, 0},
    // The keys of setwto end with the timeout; the compiler writes 1 in its
    // displacement field, which the listing shows as 0.
    {OP_SETWTO,    "setwto",    0, 1, FCV_KEYS,     fc_detail::E | FC_JUMP | FC_ACTS,                 FF_LIST_TO_N,  {FC_DISP, FC_KEYS, FC_TAB}, 0},
    {OP_SETNEW,    "setnew",    0, 1, FCV_KEYS,     fc_detail::E | fc_detail::T | FC_ACTS,            FF_LIST,       {FC_DISP, FC_KEYS, FC_TAB}, 0},

    {OP_BRANCH,    "branch",    0, 0, FCV_NONE,     fc_detail::E | FC_JUMP | FC_ACTS,                 FF_BRANCH,     {FC_DISP}, 0},

    {OP_ADD,       "add",       1, 1, FCV_NONE,     fc_detail::E | FC_IMM_STACK,                      FF_OPERAND_NZ, {FC_IMM}, 0},
    {OP_SUB,       "sub",       1, 1, FCV_NONE,     fc_detail::E | FC_IMM_STACK,                      FF_OPERAND_NZ, {FC_IMM}, 0},
    {OP_MUL,       "mul",       1, 1, FCV_NONE,     fc_detail::E | FC_IMM_STACK,                      FF_OPERAND_NZ, {FC_IMM}, 0},
    {OP_DIV,       "div",       1, 1, FCV_NONE,     fc_detail::E | FC_IMM_STACK,                      FF_OPERAND_NZ, {FC_IMM}, 0},
    {OP_REM,       "rem",       1, 1, FCV_NONE,     fc_detail::E | FC_IMM_STACK,                      FF_OPERAND_NZ, {FC_IMM}, 0},
    {OP_SGN,       "sgn",       1, 1, FCV_NONE,     fc_detail::E,                                     FF_PLAIN,      {}, 0},

    {OP_NETOF,     "netof",     1, 1, FCV_NONE,     fc_detail::E,                                     FF_PLAIN,      {}, 0},
    // The displacement field of indom/nindom is always 0: no jump.
    {OP_INDOM,     "indom",     1, 1, FCV_NONE,     fc_detail::E,                                     FF_DOMAIN,     {FC_DISP, FC_DOMAIN}, 0},
    {OP_NINDOM,    "nindom",    1, 1, FCV_NONE,     fc_detail::E,                                     FF_DOMAIN,     {FC_DISP, FC_DOMAIN}, 0},

    {OP_LOG,       "log",       0, 1, FCV_LOGVALS,  fc_detail::E | FC_ACTS,                           FF_LOG,        {FC_LOGBYTES, FC_LOGVALS, FC_LOGFMT}, 0},
    {OP_TRAP,      "trap",      0, 1, FCV_ARGS,     fc_detail::E | FC_ACTS,                           FF_TWO,        {FC_N, FC_COUNT}, 0},

    {OP_SETREG,    "setreg",    0, 1, FCV_SETREG,   fc_detail::E | FC_ACTS,                           FF_SETREG,     {FC_N, FC_SR}, 0},
    {OP_GETREG,    "getreg",    0, 1, FCV_NONE,     fc_detail::E,                                     FF_SR,         {FC_SR}, 0},
    {OP_POPREG,    "popreg",    0, 1, FCV_NONE,     fc_detail::E | FC_ACTS | FC_SRRANGE,              FF_SRN,        {FC_N, FC_SR}, 0},
    {OP_PUSHSREG,  "pushreg",   0, 1, FCV_NONE,     fc_detail::E | FC_ACTS | FC_SRRANGE,              FF_SRN,        {FC_N, FC_SR}, 0},

    {OP_PUT,       "put",       0, 1, FCV_KEYS_VALS, fc_detail::E | FC_ACTS,                          FF_LIST,       {FC_N, FC_KEYS, FC_TAB}, 0},
    {OP_GET,       "get",       0, 0, FCV_KEYS_GET, fc_detail::E,                                     FF_LIST,       {FC_N, FC_KEYS, FC_TAB}, 0},
    {OP_GETSR,     "getsr",     0, 1, FCV_KEYS,     fc_detail::E | FC_ACTS,                           FF_LIST,       {FC_N, FC_KEYS, FC_TAB}, 0},
    {OP_PUTWTO,    "putwto",    0, 1, FCV_KEYS_VALS, fc_detail::E | FC_ACTS,                          FF_LIST_TO,    {FC_N, FC_KEYS, FC_TAB}, 0},
    {OP_MODIFY,    "modify",    0, 1, FCV_KEYS_VALS, fc_detail::E | FC_ACTS,                          FF_LIST,       {FC_N, FC_KEYS, FC_TAB}, 0},

    {OP_DIRECTIVE, "directive", 0, 1, FCV_NONE,     0,                                                FF_NONE,       {FC_IMM}, 0},
};
// clang-format on

namespace fc_detail {
constexpr std::array<uint8_t, 256> make_index()
{
    std::array<uint8_t, 256> ix{};
    for (auto &i : ix)
        i = 0xff;
    for (unsigned r = 0; r < sizeof fc_insns / sizeof fc_insns[0]; r++)
        ix[fc_insns[r].op] = static_cast<uint8_t>(r);
    return ix;
}
inline constexpr std::array<uint8_t, 256> index = make_index();
static_assert(sizeof fc_insns / sizeof fc_insns[0] < 0xff, "row numbers fit the index");
} // namespace fc_detail

// ---- reading and writing words ------------------------------------------------------------

// The row of an opcode, or null for an unknown one.
constexpr const FcInsn *fc_insn(unsigned op)
{
    return op < 256 && fc_detail::index[op] != 0xff ? &fc_insns[fc_detail::index[op]] : nullptr;
}

constexpr unsigned op_of(uint32_t w) { return w >> 24; }
constexpr unsigned group_of(uint32_t w) { return w >> 28; }

constexpr uint32_t fc_field_mask(FcFieldId f)
{
    return ((uint32_t{1} << fc_fields[f].width) - 1) << fc_fields[f].shift;
}
// Largest value a field holds.
constexpr unsigned fc_field_max(FcFieldId f) { return (1u << fc_fields[f].width) - 1; }
constexpr unsigned fc_get(uint32_t w, FcFieldId f)
{
    return (w & fc_field_mask(f)) >> fc_fields[f].shift;
}
// The word with field f replaced by v (cut to the field's width).
constexpr uint32_t fc_set(uint32_t w, FcFieldId f, unsigned v)
{
    return (w & ~fc_field_mask(f)) | ((static_cast<uint32_t>(v) << fc_fields[f].shift) & fc_field_mask(f));
}
// A word of opcode op with one field set (the others 0).
constexpr uint32_t fc_word(unsigned op, FcFieldId f = FC_NONE, unsigned v = 0)
{
    uint32_t w = static_cast<uint32_t>(op) << 24;
    return f == FC_NONE ? w : fc_set(w, f, v);
}

constexpr unsigned disp_of(uint32_t w) { return fc_get(w, FC_DISP); }
constexpr uint32_t with_disp(uint32_t w, unsigned d) { return fc_set(w, FC_DISP, d); }
constexpr bool is_verdict(unsigned d) { return d >= FC_VERDICT_MIN && d <= fc_field_max(FC_DISP); }

// The name of a verdict, or null for the codes without one.
constexpr const char *fc_verdict_name(unsigned d)
{
    for (const FcVerdict &v : fc_verdicts)
        if (v.code == d)
            return v.name;
    return nullptr;
}

namespace fc_detail {
constexpr std::array<bool, 256> make_jumps()
{
    std::array<bool, 256> j{};
    for (const FcInsn &r : fc_insns)
        j[r.op] = (r.flags & FC_JUMP) != 0;
    return j;
}
inline constexpr std::array<bool, 256> jumps = make_jumps();
} // namespace fc_detail

// Whether the word's displacement field is a jump or a verdict.
constexpr bool has_jump_field(uint32_t w) { return fc_detail::jumps[op_of(w)]; }
// A real (forward) jump: a jump field holding a non-zero distance.
constexpr bool is_jump(uint32_t w)
{
    return has_jump_field(w) && disp_of(w) != 0 && disp_of(w) < FC_VERDICT_MIN;
}

// The immediate forms of the bitwise operators: orb -> orbl, and with the
// operand shifted right by 8, orb -> orbh.
constexpr unsigned fc_low_form(unsigned op) { return op + (OP_ORBL - OP_ORB); }
constexpr unsigned fc_high_form(unsigned op) { return op + (OP_ORBH - OP_ORB); }
// The stack form of an immediate bitwise operator: orbl, orbh -> orb.
constexpr unsigned fc_stack_form(unsigned op)
{
    return op >= OP_ORBH && op <= OP_XORBH ? op - (OP_ORBH - OP_ORB)
           : op >= OP_ORBL && op <= OP_XORBL ? op - (OP_ORBL - OP_ORB)
                                               : op;
}

// The values a known word pops and pushes, as the compiler's code uses them.
// False for an unknown opcode.
constexpr bool fc_stack(uint32_t w, unsigned &pops, unsigned &pushes)
{
    const FcInsn *r = fc_insn(op_of(w));
    if (!r)
        return false;
    pops = r->pops;
    pushes = r->pushes;
    switch (r->var) {
    case FCV_KEYS: pops += fc_get(w, FC_KEYS) + 1; break;
    case FCV_KEYS_VALS: pops += fc_get(w, FC_KEYS) + 1 + fc_get(w, FC_N); break;
    case FCV_KEYS_GET: pops += fc_get(w, FC_KEYS) + 1; pushes += fc_get(w, FC_N); break;
    case FCV_POP: pops += fc_get(w, FC_COUNT); break;
    case FCV_DUP: pushes += fc_get(w, FC_COUNT); break;
    case FCV_ARGS: pops += fc_get(w, FC_COUNT); break;
    case FCV_LOGVALS: pops += fc_get(w, FC_LOGVALS); break;
    case FCV_SETREG: pops += fc_get(w, FC_N) == FC_SETREG_STACK ? 1 : 0; break;
    case FCV_NONE: break;
    }
    if ((r->flags & FC_IMM_STACK) && fc_get(w, FC_IMM) == 0)
        pops++;
    if ((r->flags & FC_TEST) && disp_of(w) != 0)
        pushes--;
    return true;
}
