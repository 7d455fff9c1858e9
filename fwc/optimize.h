// Constant folding of the expression constructors and the peephole
// optimizer of a rule's flat code.
#pragma once

#include <cstdint>

// Optimization level (-O, default 4): below 2 nothing is done, 2 threads
// jumps through known values, 3 and above also rewrites word pairs.
extern int fw_optimize_level;

// Folds a binary operation (opcode of the operator) over two constants.
// All values are 32-bit unsigned. Division by zero gives 0 and the
// remainder by zero gives the dividend, so folding never traps; shifts
// take their count modulo 32. Constant `xor` and the `...h` bitwise forms
// are the internal error "operation %d unimplemented"; any other opcode
// "unknown op2 %d".
uint32_t do_op2(unsigned op, uint32_t a, uint32_t b);
// Folds a unary operation: not, notb, sgn, netof ("unknown op1 %d" else).
uint32_t do_op1(unsigned op, uint32_t a);

// Optimizes the `len` words of one rule in place; code[len] must be a zero
// word (the end mark). Returns the new length; the word after the last one
// is zero again. `rule` is only used in debug messages.
int OptimizeObj(uint32_t *code, int len, int level, int rule);

// Whether OptimizeObj may reuse the outcome of an earlier rule of the same
// shape (the same words but for the values of literals, of which only
// whether they are 0 counts); on by default. Debug reports turn it off.
extern int fw_optimize_by_shape;

// Passes over the code made by OptimizeObj so far (value-flow rounds and
// transformation passes), for measurements: each pass takes time linear
// in the rule's length.
extern long fw_optimize_passes;
