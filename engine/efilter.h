// The filter-code interpreter: the loader that decodes installed code once
// into records the run loop can trust, the run loop that decides one
// packet, and the glue that counts and logs what it decided. What each
// word means is written down in semantics.md beside this file.
//
// The loader (eload.cpp) reads every word through the instruction table of
// fwc/opcodes.h and refuses code it cannot run safely: unknown or unused
// opcodes, bits outside a word's fields, jumps past the end, verdict codes
// without a meaning, a stack that could go below empty or past
// ENG_STACK_MAX on some path, unknown tables, segment registers, context
// registers, domains or calls. What it keeps (EngProg) holds absolute jump
// targets, operands taken out of their fields and the largest stack depth
// any path can reach, so the run loop (erun.cpp) has no stack checks and
// one bounded fetch for packet bytes.
//
// The code installed on an interface and direction is the selected rules'
// words one after another; the device carries no rule boundaries. Callers
// that know them (capture replay, tests) pass the first word of each rule,
// which only names rules in messages and results.
#pragma once

#include "fwc/opcodes.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct Engine;
struct EngIf;

// Operations of the run loop. Loads, tests and table words come in the
// forms the loader chose for their operands.
enum EngOp : uint8_t {
    EO_END,        // past the last word: the code fell off its end
    EO_LOAD0,      // a bytes at constant offset imm of the packet; target = imm + a
    EO_LOAD,       // a bytes at register b + constant offset imm
    EO_LOADA,      // a bytes at register b + offset popped
    EO_LOADBLKA,   // length and offset popped, register b
    EO_LIT,        // push imm
    EO_SETH,       // top = low 24 bits of top | imm << 24
    EO_CTX,        // push context register imm
    EO_POP,        // discard n
    EO_DUP,        // n more copies of the top
    EO_OR, EO_AND, EO_XOR, EO_NOT, EO_TST,  // tests (how)
    EO_TNOT, EO_TTST,                        // test the top, keep it
    EO_EQ, EO_LT, EO_GT, EO_GE, EO_LE, EO_NE,
    EO_ORB, EO_ANDB, EO_XORB, EO_NOTB,       // bitwise, stack operands
    EO_ORBI, EO_ANDBI, EO_XORBI,             // bitwise with imm (already shifted)
    EO_SHL, EO_SHR, EO_SHLI, EO_SHRI,
    EO_ADD, EO_SUB, EO_MUL, EO_DIV, EO_REM,  // stack operands
    EO_ADDI, EO_SUBI, EO_MULI, EO_DIVI, EO_REMI,
    EO_SGN, EO_NETOF,
    EO_BRANCH,
    EO_IN, EO_NIN, EO_SET, EO_DEL, EO_SETWTO, EO_SETNEW,  // a key words, table tab
    EO_PUT, EO_PUTWTO, EO_MODIFY,                          // a key words, n values
    EO_GET,                                                // a key words, n values pushed
    EO_GETSR,                                              // a key words into registers from b
    EO_INDOM, EO_NINDOM,                                   // domain bit tab
    EO_LOG,        // format tab, n values, imm packet bytes
    EO_TRAP,       // call tab, n arguments
    EO_SETREG,     // register b = imm
    EO_SETREGS,    // register b = popped
    EO_GETREG,     // push register b
    EO_POPREG,     // n registers from b restored from the save stack
    EO_PUSHREGS,   // n registers from b saved on the save stack

    // Runs of words the loader fuses into one operation (no jump lands
    // inside them; skip says how many words they cover).
    EO_LDCMP,      // a bytes at constant offset imm, & imm3, in the range of imm2 and hi: a test
    EO_CMPI,       // the top in the range of imm2 and hi: a test
    EO_HLEN,       // push the IP header's length: ([0:1] & 15) << 2
    EO_LOADAI,     // a bytes at register b + offset popped + imm
    EO_LOADH,      // a bytes at the IP header's length + imm
    EO_LDHCMP,     // the same, & imm3, in the range of imm2 and hi: a test
    // The most frequent of them for each size, big-endian: 1, 2, 4 bytes.
    EO_LDCMP1, EO_LDCMP2, EO_LDCMP4, EO_LDHCMP2,
    // A verdict: imm the verdict, imm2 the word that decided. A branch to
    // a verdict becomes one; tests that end with a verdict jump to one the
    // loader adds after the code (a = 1: it is not counted as run).
    EO_VERDICT,
    // The fused comparisons once more for each of the four ends tests have
    // most often (the loader's last pass picks them; the others take the
    // general end): _PF pushes the result and goes to target when it is 0
    // (a comparison and its tnot); _AF takes the value below with an and
    // first, the result replacing it; _AJ takes the value below with an
    // and, pushes nothing and goes to target when the result is 1; _J
    // pushes nothing and goes to target when the result is 1. In this
    // order, four to each operation of eng_fused_tests.
    EO_LDCMP_PF, EO_LDCMP_AF, EO_LDCMP_AJ, EO_LDCMP_J,
    EO_CMPI_PF, EO_CMPI_AF, EO_CMPI_AJ, EO_CMPI_J,
    EO_LDHCMP_PF, EO_LDHCMP_AF, EO_LDHCMP_AJ, EO_LDHCMP_J,
    EO_LDCMP1_PF, EO_LDCMP1_AF, EO_LDCMP1_AJ, EO_LDCMP1_J,
    EO_LDCMP2_PF, EO_LDCMP2_AF, EO_LDCMP2_AJ, EO_LDCMP2_J,
    EO_LDCMP4_PF, EO_LDCMP4_AF, EO_LDCMP4_AJ, EO_LDCMP4_J,
    EO_LDHCMP2_PF, EO_LDHCMP2_AF, EO_LDHCMP2_AJ, EO_LDHCMP2_J,
    // The start of a run of rules the classifier indexed (eindex.cpp): the
    // key fields read, the run goes on at the first rule of the run whose
    // key is the packet's, or past the run; imm the index in EngProg.
    EO_INDEX,
    EO_NOPS
};
// The fused comparisons that have forms for the four ends, in the order of
// those forms.
inline constexpr uint8_t eng_fused_tests[] = {EO_LDCMP, EO_CMPI, EO_LDHCMP, EO_LDCMP1, EO_LDCMP2, EO_LDCMP4, EO_LDHCMP2};
enum EngEnd : uint8_t { EE_PF, EE_AF, EE_AJ, EE_J, EE_NENDS };
static_assert(EO_LDCMP_PF + EE_NENDS * sizeof eng_fused_tests == EO_INDEX, "four forms to each fused comparison");
static_assert(EO_LDHCMP2_PF == EO_LDCMP_PF + EE_NENDS * 6, "forms in the order of eng_fused_tests");

// What a test does with its result (its displacement field), as the
// loader sees it.
enum EngHow : uint8_t {
    EH_PUSH,     // no displacement: the result is pushed
    EH_JUMP,     // true: go to target; false: go on. Nothing is pushed
    EH_VERDICT,  // true: end with the verdict in target
    // A test fused with the tnot (F) or ttst (T) after it: the result is
    // pushed, and when it is false (F) or true (T) the run goes to target
    // or ends with the verdict in target.
    EH_FJUMP, EH_FVERDICT, EH_TJUMP, EH_TVERDICT,
};

// One decoded word (or a fused run of words). 32 bytes: two to a cache line.
//
// Every test ends alike, whatever its how: the result r is combined with
// the value below it (tcomb), stored on top and kept there when tpush is
// 1, and the run goes to target when r ^ tinv is 1, to the next operation
// otherwise. The loader sets target to the next operation for a result
// that is only pushed, and to a verdict record (EO_VERDICT) for a test
// that ends with a verdict, so the run loop has one way to end a test.
struct EngInsn {
    uint8_t op;       // EngOp
    uint8_t skip;     // words this operation covers (1, more when fused)
    uint8_t a;        // bytes of a load, key words of a table word
    uint8_t b;        // segment register; byte order of a load (high bit)
    uint8_t how;      // EngHow, for tests, tnot/ttst, branch and setwto (the loader's view)
    uint8_t tcomb;    // a test fused with the and (1) or or (2) after it: the value below combined
    uint8_t tpush;    // the test's result stays on the stack
    uint8_t tinv;     // the run goes to target when the result is 0 (tnot and its fused forms)
    uint16_t n;       // counts: values, pop/dup, arguments, registers
    uint16_t tab;     // table id, domain bit, format id, call number
    uint32_t imm;     // immediate, constant offset, setreg value, verdict
    uint32_t target;  // absolute index of the jump target (a verdict, until the loader's last pass)
    uint32_t imm2;    // fused comparisons: the least value of the range; a verdict's word
    uint32_t imm3;    // fused comparisons: the mask of the loaded value
    uint32_t hi;      // fused comparisons: the range's width less one (value - imm2 <= hi)
};
static_assert(sizeof(EngInsn) == 32);

// Loads with this bit in EngInsn::b read the bytes little-endian.
constexpr uint8_t ENG_LITTLE = 0x80;

// Limits of the run.
constexpr uint32_t ENG_STACK_MAX = 65536;  // values the code may need at once
constexpr int ENG_NSREG = 16;              // segment registers
constexpr int ENG_SAVED_MAX = 256;         // registers pushreg can save
constexpr int ENG_RUN_LOGS = 32;           // records one packet can make
constexpr int ENG_DOMAIN_BITS = 32;        // domains a domain answer can name

// Context registers (the operand of pushreg).
enum EngCtx {
    ECX_DAY, ECX_DATE, ECX_TOD, ECX_HOST, ECX_INTERFACE, ECX_DIRECTION, ECX_IFADDR, ECX_IFID,
    ECX_PACKETID, ECX_XLATESRC, ECX_XLATEDST, ECX_XLATESPORT, ECX_XLATEDPORT, ENG_NCTX
};
extern const char *const eng_ctx_names[ENG_NCTX];

// Calls the trap word offers: number, name, arguments it takes.
struct EngTrapCall {
    unsigned num;
    const char *name;
    unsigned minargs, maxargs;
};
extern const EngTrapCall eng_calls[];
extern const int eng_ncalls;
enum { ENG_CALL_TRAP = 0, ENG_CALL_TRACE = 1 };

// The index of a run of rules (eindex.cpp). The rules of the run begin
// with tests of the same packet fields, each an equality of the field
// (under a mask) with a value, and a rule goes on to the next one of the
// run when any of them fails. A rule's key is its mask group (the masks of
// its fields: rules of one run may mask a field differently) and those
// values; a slot holds a key and the first rule of the run with that key.
constexpr int ENG_INDEX_FIELDS = 4;
constexpr int ENG_INDEX_GROUPS = 4;  // mask combinations of one run
struct EngIndexField {
    uint8_t hdr;    // counted from the end of the IP header (1) or its start (0)
    uint8_t a;      // bytes
    uint8_t b;      // ENG_LITTLE or 0
    uint32_t off;   // offset
    uint32_t mask;  // of the value read (a rule's own; the index keeps masks by group)
};
struct EngIndex {
    EngIndexField field[ENG_INDEX_FIELDS];
    uint32_t nfields = 0;
    uint32_t ngroups = 0;
    uint32_t mask[ENG_INDEX_GROUPS][ENG_INDEX_FIELDS] = {};
    uint32_t miss = 0;     // past the run: no rule of it has the packet's key
    uint32_t plain = 0;    // the run's first test, run as it is (a copy after the code)
    uint32_t rules = 0;    // rules in the run
    uint32_t first = 0;    // word of the run's first rule
    uint32_t slotmask = 0; // slots less one (a power of two less one)
    // Slot s: words s * (nfields + 2) ...: the rule's number in the run,
    // its group, its values; ENG_INDEX_EMPTY as the number for an empty
    // slot. targets: where each rule of the run begins (the first rule's
    // at plain).
    std::vector<uint32_t> slots;
    std::vector<uint32_t> targets;
};
// The hash of a key (a mask group and values) in an index.
inline uint32_t eng_index_hash(uint32_t group, const uint32_t *key, uint32_t n)
{
    uint32_t h = 0x9e3779b9u ^ group;
    for (uint32_t i = 0; i < n; i++)
        h = (h ^ key[i]) * 0x85ebca6bu;
    return h ^ (h >> 15);
}
constexpr uint32_t ENG_INDEX_EMPTY = 0xffffffffu;

// Code decoded for running: one record per word and the closing EO_END.
struct EngProg {
    std::vector<EngInsn> insns;
    std::vector<EngIndex> indexes;  // EO_INDEX operations name these
    std::vector<uint32_t> rules;  // first word of each rule, when the loader was told
    uint32_t nwords = 0;
    uint32_t maxdepth = 0;        // stack values any path can hold at once
    uint32_t maxload0 = 0;        // end of the furthest constant load from the packet's start
    bool uses_sregs = false;      // whether any word changes a segment register or saves them
    // The rule (1-based) a word belongs to, 0 when rules are not known.
    uint32_t rule_of(uint32_t word) const;
};
using EngProgP = std::shared_ptr<const EngProg>;

// Decodes n words. Tables named by the code must be loaded in E; rules,
// when given, are the ascending first words of the rules (the first 0).
// 0, or -1 with errno EINVAL and the reason in *why ("rule R, word W
// (listing): ..." or "word W (listing): ..." without rules).
int eng_prog_load(const Engine &E, const uint32_t *words, size_t n, const std::vector<uint32_t> *rules,
                  EngProg *out, std::string *why);
// Whether the loader fuses runs of words into one operation (on; tests and
// the fuzz target turn it off to check that fused code decides alike).
extern bool eng_fuse_runs;
// Whether the loader indexes runs of rules (on; it needs fused runs).
// Tests and the fuzz target turn it off to check that indexed code
// decides alike.
extern bool eng_index_runs;
// Runs of fewer rules are not indexed.
constexpr uint32_t ENG_INDEX_MIN_RULES = 4;

// Bytes the decoded program takes (records, indexes, rule starts).
size_t eng_prog_bytes(const EngProg &P);

// The classifier (eindex.cpp). eng_stack_demand: for each word p of the
// decoded, not yet fused code (P.insns as the loader's decoding left them),
// how many of the values the stack holds on arrival at p some path from p
// reads, capped. eng_index_build: the runs of rules of the finished
// program that the index can take, each given an EO_INDEX operation in
// place of its first test (demand from eng_stack_demand).
std::vector<uint32_t> eng_stack_demand(const EngProg &P, const uint32_t *words, size_t n);
void eng_index_build(EngProg &P, size_t n, const std::vector<uint32_t> &demand);

// Why a run ended as it did.
enum EngReason : uint8_t {
    ER_VERDICT,   // the code reached a verdict
    ER_END,       // the code fell off its end: drop
    ER_SHORT,     // a load reached past the end of the packet: drop
    ER_NOCODE,    // nothing installed on this interface and direction: accept
    ER_BADPKT,    // not an IPv4 packet the engine can run: drop
    ER_OWN,       // a packet the engine sent itself: accept
    ER_HOLDTIME,  // held too long: drop
    ER_BADCODE,   // a word the loader did not decode (never happens): drop
    ER_NREASONS
};
extern const char *const eng_reason_names[ER_NREASONS];

// A packet to decide: the IPv4 header at data[0], len bytes of it (the
// packet's total length), and the values of the context registers.
struct EngPkt {
    const uint8_t *data = nullptr;
    uint32_t len = 0;
    uint32_t ctx[ENG_NCTX] = {};
    // Whether ctx holds day, date and tod; when not, the run reads the
    // clock the first time the code asks for one of them.
    bool have_time = false;
    uint8_t ifnum = 0;  // interface number for log records
    uint8_t dir = 0;    // 0 inbound, 1 outbound
    uint8_t fid = 0;    // identity byte of the code, for log records
};

// A record a run made, kept until the verdict is known.
struct EngRunRec {
    uint8_t format;
    bool trap;         // a trap request: sent whatever the verdict
    uint32_t off, len; // its data in EngRun::recbuf (external form)
};

// The interpreter's scratch, reused from packet to packet.
struct EngRun {
    std::vector<uint32_t> stack;
    uint32_t sregs[ENG_NSREG] = {};
    uint32_t saved[ENG_SAVED_MAX] = {};
    unsigned nsaved = 0;
    std::vector<EngRunRec> recs;
    std::vector<uint8_t> recbuf;
    uint32_t recs_lost = 0;
    uint32_t now = 0;  // the clock, once the run has read it (0: not yet)
};

// The outcome of one packet.
struct EngResult {
    unsigned verdict = V_DROP;  // V_ACCEPT, V_REJECT, V_DROP, V_HOLD or V_VANISH
    EngReason reason = ER_VERDICT;
    uint32_t word = 0;          // the word that decided (the end for ER_END)
    uint32_t rule = 0;          // its rule, 0 when not known
    uint32_t ops = 0;           // words run
    uint32_t need = 0;          // ER_SHORT: the packet bytes the load needed (its end offset)
};

// Runs P on one packet; E's tables, domains and log are used and changed.
// The records the code made are left in E.run for the caller.
void eng_prog_run(Engine &E, const EngProg &P, const EngPkt &pkt, EngResult *res);

// Checks an IPv4 packet of caplen bytes: version 4, header length of at
// least 5 words within the total length, total length within caplen. The
// total length, or 0 when it cannot be run.
uint32_t eng_ipv4_len(const uint8_t *data, size_t caplen);

// Fills the context registers of pkt for a packet on interface i (null:
// none known) in direction dir, and the fields log records take.
void eng_pkt_context(Engine &E, const EngIf *i, int dir, EngPkt *pkt);

// Decides a packet on interface i in direction dir with the code installed
// there: runs it, counts it (request 19 and 37 counters) and queues its log
// records stamped with the verdict. With no code installed it is accepted.
void eng_decide(Engine &E, EngIf &i, int dir, EngPkt &pkt, EngResult *res);

// The verdict's name as the log prints it ("accept", ..., "hold",
// "vanish"); "?" for other codes.
const char *eng_verdict_name(unsigned verdict);
// The action code log records carry for a verdict.
int eng_verdict_action(unsigned verdict);
