// The parse tree of a KESTREL statement.
//
// The grammar builds one tree per statement out of PNode records and hands
// complete statements (rules, definitions, scope changes) to the back end
// (FwcHooks, pstate.h). Every node and every string of a tree lives in the
// parse arena: nothing is freed one by one, the arena is emptied before each
// statement and at the end of the parse. A back end that keeps anything
// beyond the call that delivered it copies it into its own records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

enum PKind {
    // ---- values (sexpression) ----
    P_NUMBER = 1, // num; op = NUMBER, TIME_SPEC, DAY_IN_MONTH or DAY_IN_WEEK
    P_NAME,       // str; op = IDENT or DOMAIN_NAME (lookup_name)
    P_MACRO,      // str = macro name; list = argument sexpressions (macro_spec)
    P_REG,        // op = DAY ... XLATEDPORT, FWLINE, FWRULE; or SEGREG with num
    P_ADDRESS,    // kid[0] offset, kid[1] length or null, str = byte-order word
                  // or null, num = segment register (0 unless SEGREGID given)
    P_TABGET,     // str = table; list = key sexpressions  (T[k1, k2])
    P_FROM,       // str = table  (from T)
    P_BINARY,     // op = token of the operator; kid[0], kid[1]
    P_UNARY,      // op = NOT, '-', '~' or NETOF; kid[0]
    P_CALL,       // kid[0] = call number expression; list = arguments
    P_SETREG,     // num = register; kid[0] = value      (set srN e)
    P_POPREG,     // num = register; kid[0] = count or null (pop srN <n>)
    P_PUSHREG,    // num = register; kid[0] = count or null (push srN <n>)
    // ---- conditions ----
    P_INOP,       // op = IN or NOTIN; kid[0] = left (a sexpression, a P_LIST of
                  // keys, or null for "in T"); kid[1] = right sexpression or
                  // null; str = table name when the right side is a name only
    P_VERDICT,    // op = _ACCEPT, _REJECT, _DROP, _HOLD, _VANISH; kid[0] = cond or null
    P_NTACTION,   // kid[0] = P_RECORD, P_DELETE, P_GETSR or P_LOG; kid[1] = cond or null
    P_RECORD,     // op = RECORD or MODIFY; kid[0] = P_KEYS, a single sexpression
                  // or null ("record in T"); str = table; list = P_ATTR
    P_KEYS,       // list = key and value sexpressions, num = how many of them
                  // are keys (those before the first ';'); kid[0] = timeout or null
    P_DELETE,     // kid[0] = P_LIST of keys, a single sexpression or null; str = table
    P_GETSR,      // kid[0] = P_LIST of keys, a single sexpression or null; str = table;
                  // num = segment register
    P_LOG,        // str = format; str2 = action name or null; kid[0] = packet byte
                  // count expression or null
    P_DO,         // kid[0] = expression           (do { e })
    P_IF,         // kid[0] = condition, kid[1] = expression (if c { e })
    // ---- lists and definitions ----
    P_LIST,       // list = elements (sexpressions, names, nested P_LIST rows, ...)
    P_ATTR,       // dynamic attribute: str = name, vals[0..num-1] = values
    P_FORMENT,    // format entry: str = field name, str2 = type, kid[0] = expression
    P_TABDEF,     // table definition, see PTabKind: str = name, op = PTabKind,
                  // kid[0] = values/members (P_LIST) or null, kid[1] = attributes
                  // (P_LIST of P_ATTR) or null, str2 = format name or path,
                  // num = format number (PT_FORMAT_NUM)
    P_MACRODEF,   // str = name; kid[0] = parameters (P_LIST of P_NAME) or null;
                  // kid[1] = body (a rule expression or null for an empty body)
    P_DUMP,       // str = collected text; str2 = suffix (op = IDENT or DOMAIN_NAME)
};

enum PTabKind {
    PT_STATIC = 1,  // name = [static] { constants } [format]
    PT_FILE,        // name = path [format]            (str2 = path, kid[1] unused)
    PT_DYNAMIC,     // name = dynamic [{ constants }] attrs [format]
    PT_NETS,        // name = nets { ... }
    PT_HOSTS,       // name = hosts { idents }
    PT_DOMAINS,     // name = domains { .names }
    PT_INTERFACES,  // name = interfaces { idents }
    PT_FORMAT,      // name = format [<action>] [{ entries }]  (str2 = action or null)
    PT_FORMAT_NUM,  // name = format N [{ entries }]             (num = N)
};

struct PNode {
    PKind kind;
    int op = 0;            // token code (operator, verdict, register...) or PTabKind
    int line = 0;          // source line where the node was built
    uint32_t num = 0;
    const char *str = nullptr;
    const char *str2 = nullptr;
    const char *fmt = nullptr;  // P_TABDEF: format name after the body, or null
    PNode *kid[2] = {nullptr, nullptr};
    PNode *first = nullptr, *last = nullptr, *next = nullptr;  // list children
    int count = 0;         // number of list children
    uint32_t vals[2] = {0, 0};  // P_ATTR values
};

// ---- the parse arena ---------------------------------------------------

PNode *pt_new(PKind kind);
char *pt_strdup(const char *s);
char *pt_strndup(const char *s, size_t n);
// Empties the arena; every node and string handed out before is gone.
void pt_reset();
// Bytes currently held by the arena (for the benchmark and tests).
size_t pt_arena_bytes();
// Nodes made since the arena was last emptied: the size of the statement
// being parsed.
size_t pt_node_count();

// ---- building -----------------------------------------------------------

PNode *pt_list(PNode *first);          // a P_LIST holding first (if not null)
PNode *pt_append(PNode *list, PNode *elem);
PNode *pt_binary(int op, PNode *a, PNode *b);
PNode *pt_unary(int op, PNode *a);
PNode *pt_number(int token, uint32_t value);
PNode *pt_name(int token, const char *name);

// ---- reading ------------------------------------------------------------

// A compact one-line rendering of a tree, used by tests and the fwcparse
// tool: (and a (or b c)), (accept (, a b)), numbers in decimal, names as
// written, lists as [a b].
std::string pt_print(const PNode *n);
// The text of a token code: "and", "=", "accept", ...
const char *pt_opname(int op);
