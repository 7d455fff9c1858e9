// Code generation: the constructors that turn operand blocks into the
// code of each language construct (folding constants on the way), and the
// flattening of a rule's tree into its word array.
//
// Ownership: every constructor consumes the blocks it is given (operands
// and `dst`), on every way out, including a user error that abandons the
// statement by throwing; callers hand them over and never touch them
// again. `dst` is an empty block that becomes the result, or null for a
// new one; the result is returned and belongs to the caller. A result whose operands were all constants is an integer
// constant block (attribute 33), whatever `attr` asks for.
//
// Names (tables, domains, macros, formats, symbols) are resolved by the
// caller: constructors that need one take its id as an argument.
#pragma once

#include "fwc/ctree.h"

#include <cstdint>
#include <cstdio>
#include <vector>

// Byte order of the compiling host (-b); "unknown" by default.
extern const char *fw_border;

// Constant to code, in place: a constant block becomes `pushlit` with the
// low 24 bits and, for a negative value or one above 0xffffff, `pushseth`
// with the top 8 bits (attribute 17). Other blocks are left alone.
CodeBlock *sval2sexpr(CodeBlock *blk);

// a and b / a , b / a or b / a xor b   (op = OP_AND, OP_OR, OP_XOR; d = the
// displacement of the final instruction, normally 0).
CodeBlock *make_logic(CodeBlock *dst, CodeBlock *a, CodeBlock *b, unsigned op, int d, int attr);
// a = b, a != b, a < b, ...   (OP_EQ ... OP_NE)
CodeBlock *make_comp(CodeBlock *dst, CodeBlock *a, CodeBlock *b, unsigned op, int d, int attr);
// a + b ... a % b   (OP_ADD ... OP_REM)
CodeBlock *make_arith(CodeBlock *dst, CodeBlock *a, CodeBlock *b, unsigned op, int attr);
// a | b, a & b, a ^ b, a << b, a >> b   (OP_ORB, OP_ANDB, OP_XORB, OP_SHIFTL, OP_SHIFTR)
CodeBlock *make_bit(CodeBlock *dst, CodeBlock *a, CodeBlock *b, unsigned op, int attr);
// not e   (OP_NOT)
CodeBlock *make_logic1(CodeBlock *dst, CodeBlock *e, unsigned op, int d, int attr);
// - e   (OP_SGN)
CodeBlock *make_arith1(CodeBlock *dst, CodeBlock *e, unsigned op, int attr);
// ~ e   (OP_NOTB)
CodeBlock *make_bit1(CodeBlock *dst, CodeBlock *e, unsigned op, int attr);
// netof e
CodeBlock *make_inet(CodeBlock *dst, CodeBlock *e, int attr);

// Byte transformation of an order word (`[o:l, word]`) against the
// compiler's byte order: X_NONE when there is no word or it is a prefix of
// `border`, else X_B2H for a prefix of "big", X_L2H for a prefix of
// "little"; anything else is the user error
// "ERROR: byte transformation <%s> is unimplemented (Yet)".
int byte_transform(const char *order, const char *border);
// [offset] and [offset : length] in segment register sr; `order` is the
// byte-order word or null.
CodeBlock *make_pusha(CodeBlock *dst, CodeBlock *offset, int sr, const char *order, int attr);
CodeBlock *make_pushblka(CodeBlock *dst, CodeBlock *offset, CodeBlock *length, int sr,
                         const char *order, int attr);

// A context register (day 0 ... xlatedport 12).
CodeBlock *make_push_context_reg(CodeBlock *dst, int regno, int attr);
// fwline (DIR_FWLINE) or fwrule (DIR_FWRULE): a directive resolved at output.
CodeBlock *make_push_fwc_reg(CodeBlock *dst, int which, int attr);
// Segment registers: OP_SETREG (set srN e; e required), OP_GETREG (srN as
// a value; e null), OP_POPREG / OP_PUSHSREG (pop/push srN <e>; e is the
// count, a constant, or null for 1).
CodeBlock *fwc_make_segreg(CodeBlock *dst, unsigned op, int sr, CodeBlock *e, int attr);

// accept/reject/drop/hold/vanish [cond]   (verdict V_*, cond may be null)
CodeBlock *make_term_action(CodeBlock *dst, int verdict, CodeBlock *cond, int attr);
// record/delete/get/log action [cond]   (cond may be null)
CodeBlock *make_nonterm_action(CodeBlock *dst, CodeBlock *action, CodeBlock *cond, int attr);
// do { e }
CodeBlock *make_doexp(CodeBlock *dst, CodeBlock *e, int attr);
// if c { e }
CodeBlock *make_ifexp(CodeBlock *dst, CodeBlock *c, CodeBlock *e, int attr);

// Appends one expression (expanded, constants made code) to a list of key,
// value or argument code; a full list is pushed down one level, so any
// number of expressions fits. `list` null starts a new one (attribute 17).
CodeBlock *AppendExpr(CodeBlock *list, CodeBlock *expr);

// Table operations: [keys] opcode with k = nkeys - 1 (1 to 16 key words),
// tab = table id and the count field n (the displacement field for
// in/set/del/nin/setwto/setnew: 0, or 1 for setwto; the number of values
// for put/putwto/modify/get; the register for getsr). `keys` may be a list
// built with AppendExpr or a single expression.
CodeBlock *make_list(CodeBlock *dst, CodeBlock *keys, int nkeys, unsigned opcode, int n, int tab,
                     int attr);

// Membership (x in T / x not in T) for a T already resolved:
// a table: [keys] in/nin 0, k, tab
CodeBlock *make_inset_table(CodeBlock *dst, CodeBlock *keys, int nkeys, bool notin, int tab,
                            int attr);
// a domain: [x] indom/nindom 0, dom; dup 1; pushlit 2; eq drop
CodeBlock *make_inset_domain(CodeBlock *dst, CodeBlock *x, bool notin, int dom, int attr);
// any other value: network comparison [x] netof, [netof T], eq/ne 0
CodeBlock *make_inset_net(CodeBlock *dst, CodeBlock *x, bool notin, CodeBlock *net, int attr);

// log: [fields] pushlit action, log (format id, nentries + 1 values, packet
// bytes). `fields` (a copy of the format's expression block) may be null;
// action < 0 means none (0xffffff); nbytes keeps its low 10 bits.
CodeBlock *fwc_make_log(CodeBlock *dst, CodeBlock *fields, int nentries, int action, int format,
                        int nbytes, int attr);
// call N <args>: N must be a constant ("ERROR: constant expression
// expected"); [args] trap N, nargs. `args` may be null.
CodeBlock *fwc_make_call(CodeBlock *dst, CodeBlock *num, CodeBlock *args, int nargs, int attr);

// The end of the program: `do drop` (attribute 5), written after the last
// rule of a source without header or maxdisp line.
CodeBlock *make_end(CodeBlock *dst);

// ---- rule output --------------------------------------------------------------

// The leaves of a rule's tree in order, with the displacements that
// parameter substitution made stale re-targeted.
int FlattenBlock(const CodeBlock *blk, std::vector<uint32_t> &code);
// Replaces the directive words: fwline by `pushlit line`, fwrule by
// `pushlit nrules`.
int ResolveDirectives(std::vector<uint32_t> &code, int line, int nrules);

// The optimizer run between flattening and directive resolution; takes the
// words and a zero end word, returns the new length. OptimizeObj by default.
using fwc_optimize_fn = int (*)(uint32_t *code, int len, int level, int rule);
extern fwc_optimize_fn fwc_optimizer;

// Flattens, optimizes at `level` and resolves directives: the words of one
// rule. `rule` numbers the rule in debug messages.
int RuleCode(const CodeBlock *blk, int line, int nrules, int level, int rule,
             std::vector<uint32_t> &code);
// RuleCode, then one listing line per word to `f` (listing at debug level
// `debug`). Returns the number of words or -1 with errno.
int OutputBlock(FILE *f, const CodeBlock *blk, int line, int nrules, int level, int rule,
                int debug);
