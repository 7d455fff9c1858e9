/*
 * Gives out parse-tree nodes and strings from one bump arena, wires them into trees for the
 * grammar, and renders a tree as one line of text. pt_new and pt_strndup carve memory from the
 * arena, and pt_reset takes all of it back at once, so any node or string handed out earlier
 * dangles after a reset. The builders only set fields and link pointers between arena nodes.
 * pt_print walks a tree through print, print_list and opt, writing '-' for each missing child.
 */
#include "fwc/ptree.h"

#include "fwc/nfwc.hpp"

#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

// A bump allocator: chunks of 64 KiB (bigger ones for big strings); reset
// keeps the first chunk so that a parse of many small statements reuses it.
class Arena {
public:
    // Rounds n up to a multiple of 16 (20 becomes 32). When the last chunk cannot hold that, a new
    // chunk is started and the rest of the old one is left unused.
    void *alloc(size_t n)
    {
        n = (n + 15) & ~size_t(15);
        // Example: with used_ at 65520 and n at 32, 65552 exceeds 65536, so a fresh chunk is
        // taken.
        if (chunks_.empty() || used_ + n > chunks_.back().size) {
            // A request above 64 KiB gets a chunk of exactly its rounded size; a 100000-byte
            // string takes a 100000-byte chunk.
            size_t size = n > kChunk ? n : kChunk;
            chunks_.push_back({std::unique_ptr<char[]>(new char[size]), size});
            used_ = 0;
            total_ += size;
        }
        // The block stays put until reset; growing chunks_ moves the Chunk records, not the memory
        // they own.
        void *p = chunks_.back().mem.get() + used_;
        used_ += n;
        return p;
    }
    void reset()
    {
        // Keeps storage only when it is a single standard chunk, so chunks grown for one large
        // statement are freed rather than held for the whole run; the kept chunk is reused from
        // offset 0.
        if (chunks_.size() > 1 || (chunks_.size() == 1 && chunks_[0].size != kChunk)) {
            chunks_.clear();
            total_ = 0;
        }
        used_ = 0;
    }
    // Counts whole chunk sizes, unused tails included.
    size_t bytes() const { return total_; }

private:
    static constexpr size_t kChunk = 64 * 1024;
    struct Chunk {
        std::unique_ptr<char[]> mem;
        size_t size;
    };
    std::vector<Chunk> chunks_;
    size_t used_ = 0;
    size_t total_ = 0;
};

Arena arena;
// Bumped by every pt_new and read through pt_node_count.
size_t nodes = 0;  // made since the last reset

} // namespace

PNode *pt_new(PKind kind)
{
    nodes++;
    // Placement new runs PNode's member initializers, so every field except kind starts as zero or
    // null.
    PNode *n = new (arena.alloc(sizeof(PNode))) PNode;
    n->kind = kind;
    return n;
}

char *pt_strndup(const char *s, size_t n)
{
    // Copies exactly n bytes without stopping at a NUL, so s must have n readable bytes; the extra
    // byte holds the terminator.
    char *p = static_cast<char *>(arena.alloc(n + 1));
    memcpy(p, s, n);
    p[n] = '\0';
    return p;
}

char *pt_strdup(const char *s) { return pt_strndup(s, strlen(s)); }

void pt_reset()
{
    arena.reset();
    nodes = 0;
}

size_t pt_arena_bytes() { return arena.bytes(); }

size_t pt_node_count() { return nodes; }

// With a null first the result is an empty list whose count is 0.
PNode *pt_list(PNode *first)
{
    PNode *l = pt_new(P_LIST);
    if (first)
        pt_append(l, first);
    return l;
}

// Appends in constant time through last, and clears elem->next so the element ends the list.
// Returns the list so grammar actions can chain calls.
PNode *pt_append(PNode *list, PNode *elem)
{
    elem->next = nullptr;
    if (list->last)
        list->last->next = elem;
    else
        list->first = elem;
    list->last = elem;
    list->count++;
    return list;
}

PNode *pt_binary(int op, PNode *a, PNode *b)
{
    PNode *n = pt_new(P_BINARY);
    n->op = op;
    n->kid[0] = a;
    n->kid[1] = b;
    return n;
}

PNode *pt_unary(int op, PNode *a)
{
    PNode *n = pt_new(P_UNARY);
    n->op = op;
    n->kid[0] = a;
    return n;
}

PNode *pt_number(int token, uint32_t value)
{
    PNode *n = pt_new(P_NUMBER);
    n->op = token;
    n->num = value;
    return n;
}

PNode *pt_name(int token, const char *name)
{
    PNode *n = pt_new(P_NAME);
    n->op = token;
    n->str = name;
    return n;
}

// Single-character tokens come back through the static buffer ch, whose second byte stays '\0';
// each such call overwrites the previous text.
const char *pt_opname(int op)
{
    static char ch[2];
    switch (op) {
    case AND: return "and";
    case OR: return "or";
    case XOR: return "xor";
    case NOT: return "not";
    case NETOF: return "netof";
    case NEQ: return "!=";
    case LSS: return "<";
    case GRT: return ">";
    case LSE: return "<=";
    case GRE: return ">=";
    case SHIFTL: return "<<";
    case SHIFTR: return ">>";
    case IN: return "in";
    case NOTIN: return "not in";
    case _ACCEPT: return "accept";
    case _REJECT: return "reject";
    case _DROP: return "drop";
    case _HOLD: return "hold";
    case _VANISH: return "vanish";
    case RECORD: return "record";
    case MODIFY: return "modify";
    case DAY: return "day";
    case DATE: return "date";
    case TIME: return "tod";
    case HOST: return "host";
    case INTERFACE: return "interface";
    case IFID: return "ifid";
    case IFADDR: return "ifaddr";
    case DIRECTION: return "direction";
    case PACKETID: return "packetid";
    case XLATESRC: return "xlatesrc";
    case XLATEDST: return "xlatedst";
    case XLATESPORT: return "xlatesport";
    case XLATEDPORT: return "xlatedport";
    case FWLINE: return "fwline";
    case FWRULE: return "fwrule";
    default:
        // Example: op '=' (61) yields "="; codes at 256 and above that are not listed yield "?".
        if (op > 0 && op < 256) {
            ch[0] = static_cast<char>(op);
            return ch;
        }
        return "?";
    }
}

static void print(std::string &o, const PNode *n);

// Prints the first/next children of l, space-separated in brackets; a null list prints "[]".
static void print_list(std::string &o, const PNode *l)
{
    o += '[';
    for (const PNode *e = l ? l->first : nullptr; e; e = e->next) {
        if (e != l->first)
            o += ' ';
        print(o, e);
    }
    o += ']';
}

// Puts a space before the child, or '-' when it is null, so optional children keep their place.
static void opt(std::string &o, const PNode *n)
{
    o += ' ';
    if (n)
        print(o, n);
    else
        o += '-';
}

static void print(std::string &o, const PNode *n)
{
    if (!n) {
        o += '-';
        return;
    }
    switch (n->kind) {
    case P_NUMBER: o += std::to_string(n->num); break;
    case P_NAME: o += n->str; break;
    case P_MACRO: o += "(macro "; o += n->str; o += ' '; print_list(o, n); o += ')'; break;
    case P_REG:
        if (n->op == SEGREG)
            o += "sr" + std::to_string(n->num);
        else
            o += pt_opname(n->op);
        break;
    case P_ADDRESS:
        o += "(pkt sr" + std::to_string(n->num);
        opt(o, n->kid[0]);
        opt(o, n->kid[1]);
        if (n->str) {
            o += ' ';
            o += n->str;
        }
        o += ')';
        break;
    case P_TABGET: o += "(get "; o += n->str; o += ' '; print_list(o, n); o += ')'; break;
    case P_FROM: o += "(from "; o += n->str; o += ')'; break;
    case P_BINARY: {
        // A left-deep chain (a or b or c ...) is printed with loops.
        std::vector<const PNode *> chain;
        const PNode *p = n;
        for (; p && p->kind == P_BINARY; p = p->kid[0]) {
            chain.push_back(p);
            o += '(';
            o += pt_opname(p->op);
            o += ' ';
        }
        if (p)
            print(o, p);
        else
            o += '-';
        for (size_t i = chain.size(); i-- > 0;) {
            opt(o, chain[i]->kid[1]);
            o += ')';
        }
        break;
    }
    case P_UNARY:
        o += '(';
        o += pt_opname(n->op);
        opt(o, n->kid[0]);
        o += ')';
        break;
    case P_CALL: o += "(call"; opt(o, n->kid[0]); o += ' '; print_list(o, n); o += ')'; break;
    case P_SETREG: o += "(set sr" + std::to_string(n->num); opt(o, n->kid[0]); o += ')'; break;
    case P_POPREG: o += "(pop sr" + std::to_string(n->num); opt(o, n->kid[0]); o += ')'; break;
    case P_PUSHREG: o += "(push sr" + std::to_string(n->num); opt(o, n->kid[0]); o += ')'; break;
    // When str is set, the right side is a bare table name and is printed in place of kid[1].
    case P_INOP:
        o += '(';
        o += pt_opname(n->op);
        opt(o, n->kid[0]);
        if (n->str) {
            o += ' ';
            o += n->str;
        } else {
            opt(o, n->kid[1]);
        }
        o += ')';
        break;
    case P_VERDICT: o += '('; o += pt_opname(n->op); opt(o, n->kid[0]); o += ')'; break;
    case P_NTACTION: o += "(action"; opt(o, n->kid[0]); opt(o, n->kid[1]); o += ')'; break;
    case P_RECORD:
        o += '(';
        o += pt_opname(n->op);
        opt(o, n->kid[0]);
        o += ' ';
        o += n->str;
        if (n->first) {
            o += ' ';
            print_list(o, n);
        }
        o += ')';
        break;
    case P_KEYS:
        o += "(keys " + std::to_string(n->num) + ' ';
        print_list(o, n);
        opt(o, n->kid[0]);
        o += ')';
        break;
    case P_DELETE: o += "(delete"; opt(o, n->kid[0]); o += ' '; o += n->str; o += ')'; break;
    case P_GETSR:
        o += "(getsr";
        opt(o, n->kid[0]);
        o += ' ';
        o += n->str;
        o += " sr" + std::to_string(n->num) + ')';
        break;
    case P_LOG:
        o += "(log ";
        o += n->str2 ? n->str2 : "-";
        o += ' ';
        o += n->str;
        opt(o, n->kid[0]);
        o += ')';
        break;
    case P_DO: o += "(do"; opt(o, n->kid[0]); o += ')'; break;
    case P_IF: o += "(if"; opt(o, n->kid[0]); opt(o, n->kid[1]); o += ')'; break;
    case P_LIST: print_list(o, n); break;
    case P_ATTR:
        o += '(';
        o += n->str;
        // At most two values are printed, as vals holds two.
        for (uint32_t i = 0; i < n->num && i < 2; i++)
            o += ' ' + std::to_string(n->vals[i]);
        o += ')';
        break;
    case P_FORMENT:
        o += "(field ";
        o += n->str;
        o += ' ';
        o += n->str2;
        opt(o, n->kid[0]);
        o += ')';
        break;
    case P_TABDEF: {
        // Indexed by PTabKind; both format kinds print "format", and only the numbered one adds
        // its number.
        static const char *kinds[] = {"?", "static", "file", "dynamic", "nets", "hosts",
                                      "domains", "interfaces", "format", "format"};
        o += '(';
        // An op outside 1..9 prints "?" rather than indexing past the table.
        o += (n->op >= 1 && n->op <= 9) ? kinds[n->op] : "?";
        o += ' ';
        o += n->str;
        if (n->op == PT_FORMAT_NUM)
            o += ' ' + std::to_string(n->num);
        if (n->str2) {
            o += ' ';
            o += n->str2;
        }
        opt(o, n->kid[0]);
        opt(o, n->kid[1]);
        if (n->fmt) {
            o += " fmt ";
            o += n->fmt;
        }
        o += ')';
        break;
    }
    case P_MACRODEF: o += "(define "; o += n->str; opt(o, n->kid[0]); opt(o, n->kid[1]); o += ')'; break;
    case P_DUMP: o += "(export "; o += n->str2; o += ')'; break;
    }
}

// A null tree renders as "-".
std::string pt_print(const PNode *n)
{
    std::string o;
    print(o, n);
    return o;
}
