// The back end: parse trees of statements into code and definitions.
#include "fwc/parse.h"

#include "fwc/cgen.h"
#include "fwc/derror.h"
#include "fwc/dissasm.h"
#include "fwc/fwlex.h"
#include "fwc/nfwc.hpp"
#include "fwc/optimize.h"
#include "fwc/vals.h"
#include "fwu/getsym.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>

namespace {

// ---- the environment of a macro body being expanded ----------------------------

struct Env;

// An argument of a macro use: its parse tree and the environment in which
// it was written. A null node is a placeholder (definition-time check).
struct Binding {
    // The environment the argument is translated in, so that names inside an argument resolve
    // where the argument was written and not inside the macro body that receives it.
    const PNode *node = nullptr;
    const Env *env = nullptr;
};

// One frame per macro expansion under way: args[i] binds macro->params[i], and outer points to the
// frame in which the macro was used.
struct Env {
    const FwMacro *macro = nullptr;   // null: the rule itself
    std::vector<Binding> args;        // one per parameter
    const Env *outer = nullptr;

    // Searches only this frame's parameters, linearly; outer frames are not searched, because a
    // binding carries its own environment. Returns null in the rule's own frame, or when the name
    // is not a parameter.
    const Binding *param(const char *name) const
    {
        if (!macro)
            return nullptr;
        for (size_t i = 0; i < macro->params.size(); i++)
            if (macro->params[i] == name)
                return &args[i];
        return nullptr;
    }
};

// What a name on the right of `in` or in a table position stands for.
struct TabRef {
    // tabref leaves NONE for a name that is neither a table nor a domain, and for a parameter
    // bound to a value; inop then compares against a network.
    enum { NONE, TABLE, DOMAIN, PLACEHOLDER } kind = NONE;
    const FwTable *tab = nullptr;
    // The symbol id from TouchSymbol; it is set only for DOMAIN.
    int domain = 0;
    std::string name;
};

// Abandons the statement by exception. Blocks under construction are held in BlockPtr, so
// unwinding frees them.
[[noreturn]] void fail() { throw FwcAbandon{}; }

// A user error that abandons the statement (also outside a parse).
#define UERROR(...)                 \
    do {                            \
        userr(1, 0, __VA_ARGS__);   \
        fail();                     \
    } while (0)

std::string source_path;  // messages name it until a line marker names a file

// What translating one statement may cost. Its nesting is limited, so that
// no recursion over its trees runs out of stack (a left-deep chain such as
// a or b or c ... is walked with a loop and needs none). So is the number
// of constructs it expands to: macros used inside macro arguments can
// multiply the code without bound, so a statement may expand to at most
// FWC_MAX_WORK constructs, or FWC_WORK_PER_NODE per node of its own parse
// tree and of the macro bodies defined so far in its file when that is
// more: the code of a script stays linear in the script's size.
struct Budget {
    // Current nesting of expr calls, kept by DepthGuard.
    int depth = 0;
    // Constructs charged since the last reset: one per expr call, plus one for each further link
    // of a binary chain.
    long work = 0;
    long limit = FWC_MAX_WORK;
    long defined = 0;  // nodes of the macro bodies of the file

    // A new statement.
    void reset()
    {
        depth = 0;
        work = 0;
        // Recomputed for each statement, because pt_node_count and defined both change. For
        // example, a 100-node statement in a file whose macro bodies hold 50 nodes gets
        // max(FWC_MAX_WORK, FWC_WORK_PER_NODE * 150).
        long nodes = static_cast<long>(pt_node_count()) + defined;
        limit = std::max(FWC_MAX_WORK, FWC_WORK_PER_NODE * nodes);
    }
    // A new source file.
    void reset_file()
    {
        // Cleared per file, so only the bodies that macro_def adds during this file raise the
        // limit.
        defined = 0;
        reset();
    }
    // One more construct.
    void charge()
    {
        // The pre-increment counts this construct first, so the limit-th construct passes and the
        // one after it fails.
        if (++work > limit)
            UERROR("ERROR: statement expands to too much code (more than %ld constructs)", limit);
    }
};
Budget budget;

// Lives for the duration of each expr call. The constructor charges one construct and enters a
// level; the destructor leaves the level, including when an exception unwinds.
struct DepthGuard {
    DepthGuard()
    {
        budget.charge();
        if (++budget.depth > FWC_MAX_DEPTH) {
            // The level is given back by hand, because a destructor does not run for an object
            // whose constructor throws.
            budget.depth--;
            userr(1, 0, "ERROR: expression nested too deeply (more than %d levels)", FWC_MAX_DEPTH);
            throw FwcAbandon{};  // userr returns outside a parse
        }
    }
    ~DepthGuard() { budget.depth--; }
    DepthGuard(const DepthGuard &) = delete;
    DepthGuard &operator=(const DepthGuard &) = delete;
};

// Tables whose getsym values are addresses in network byte order; lookup_sym converts them to host
// order.
bool is_address_table(const char *t)
{
    return t && (!strcmp(t, "hosts") || !strcmp(t, "networks") || !strcmp(t, "netmasks"));
}

// The symbol tables that answer without asking a name server: every table
// but "hosts" (and "netmasks", which may ask a directory service; the
// scanner never makes a name it could know).
const char *const LOCAL_TABLES = "proto,services,rpc,networks,tcp,udp";

// getsym, with addresses as the integers the language uses. With host-name
// resolution off, the host table is never asked.
bool lookup_sym(const char *name, const char *tabs, uint32_t *value, const char **table = nullptr)
{
    // With resolution off, an unrestricted lookup is narrowed to LOCAL_TABLES, and a lookup of
    // exactly "hosts" fails at once. Any other table list is passed on unchanged.
    if (!fwc_resolve_hosts) {
        if (!tabs)
            tabs = LOCAL_TABLES;
        else if (strcmp(tabs, "hosts") == 0)
            return false;
    }
    uint32_t v = 0;
    // getsym returns the name of the table that answered, or null; that name decides whether the
    // value is byte-swapped.
    const char *t = getsym(name, tabs, &v);
    if (!t)
        return false;
    *value = is_address_table(t) ? ntohl(v) : v;
    if (table)
        *table = t;
    return true;
}

std::string dotted(uint32_t a)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff);
    return buf;
}

CodeBlock *placeholder()
{
    // Stands for any argument while a body is checked: code, never folded.
    CodeBlock *b = NewBlock(A_VALUE);
    PutOpCode(b, OP_PUSHLIT, 0);
    return b;
}

// Turns parse trees into CodeBlocks. expr dispatches on the node kind, names go through lookup,
// and a macro use expands its body in a fresh Env. The block-returning methods either hand over a
// new block or throw FwcAbandon.
class Translator {
public:
    // Nodes of the left-deep chains being translated (a stack shared by
    // nested chains).
    std::vector<const PNode *> spine;

    CodeBlock *expr(const PNode *n, const Env *env);
    // count receives the number of key expressions appended.
    CodeBlock *keys(const PNode *n, const Env *env, int &count);
    // written demands a dynamic table. placeholder_tab reports a placeholder argument met during a
    // definition-time check.
    const FwTable *table(const PNode *node, const char *name, const Env *env, bool written,
                         bool *placeholder_tab);
    TabRef tabref(const PNode *n, const char *name, const Env *env);
    FwMacroPtr macro_of(const PNode *n, const char *name, const Env *env);
    CodeBlock *macro_use(const PNode *n, const FwMacroPtr &m, const Env *env, bool plain);
    CodeBlock *lookup(const PNode *n, const Env *env);
    CodeBlock *format_keys(const PNode *node, const char *tabname, const Env *env, int &tab,
                           int &count);
    CodeBlock *inop(const PNode *n, const Env *env);
    CodeBlock *record(const PNode *n, const Env *env);
    CodeBlock *logact(const PNode *n, const Env *env);
    // Translates e and appends it to the list (nothing leaks if either throws).
    void append(BlockPtr &list, const PNode *e, const Env *env)
    {
        BlockPtr b(expr(e, env));
        list.reset(AppendExpr(list.release(), b.release()));
    }
    CodeBlock *do_macro(const PNode *n, const Env *env);
    CodeBlock *do_reg(const PNode *n, const Env *env);
    CodeBlock *do_address(const PNode *n, const Env *env);
    CodeBlock *do_tabget(const PNode *n, const Env *env);
    CodeBlock *do_from(const PNode *n, const Env *env);
    CodeBlock *do_binary(const PNode *n, const Env *env);
    CodeBlock *do_unary(const PNode *n, const Env *env);
    CodeBlock *do_call(const PNode *n, const Env *env);
    CodeBlock *do_setreg(const PNode *n, const Env *env);
    CodeBlock *do_verdict(const PNode *n, const Env *env);
    CodeBlock *do_ntaction(const PNode *n, const Env *env);
    CodeBlock *do_delete(const PNode *n, const Env *env);
    CodeBlock *do_do(const PNode *n, const Env *env);
    CodeBlock *do_if(const PNode *n, const Env *env);
};

// The single translator, used by the hooks, by constant, format_def and macro_def, and by
// ident2ipaddr.
Translator T;

// ---- tables and names ------------------------------------------------------------

const FwTable *Translator::table(const PNode *node, const char *name, const Env *env, bool written,
                                 bool *placeholder_tab)
{
    // Cleared first, so callers can rely on it after every return.
    if (placeholder_tab)
        *placeholder_tab = false;
    // A parameter is followed to its argument, in the argument's own environment. The recursion
    // ends at a placeholder, at a non-name argument, or at a name that is not a parameter there.
    if (const Binding *b = env ? env->param(name) : nullptr) {
        if (!b->node) {
            if (placeholder_tab)
                *placeholder_tab = true;
            return nullptr;
        }
        if (b->node->kind != P_NAME)
            return nullptr;  // a value, not a table
        return table(b->node, b->node->str, b->env, written, placeholder_tab);
    }
    // In a macro body, the tables are those of the macro's definition.
    const FwTable *t = nullptr;
    if (env && env->macro) {
        // Looked up by the cloned node, not by name. bind stored a copy of the table at definition
        // time, so a table defined later under the same name is not seen by the body.
        auto it = env->macro->tables.find(node);
        if (it != env->macro->tables.end())
            t = &it->second;
    } else {
        // Outside a macro body, the current global tables are looked up by name.
        auto &tabs = fwc_names().tabs;
        auto it = tabs.find(name);
        if (it != tabs.end())
            t = &it->second;
    }
    if (!t)
        return nullptr;
    derror(1, 0, 0, "<%s> = <%d>", name, t->id);
    // Only callers that pass written require a dynamic table: record, delete, getsr, from and the
    // table get. A static table named by one of these fails here, while in accepts it.
    if (written && t->kind != TAB_DYNAMIC)
        UERROR("ERROR: table <%s> is of bad type", name);
    return t;
}

// A table that must exist (the forms that write to or name a table).
const FwTable *need_table(const PNode *node, const char *name, const Env *env, bool written,
                          int &tab)
{
    // During a definition-time check, a placeholder table yields id 0 and no table, with no error.
    bool ph = false;
    const FwTable *t = T.table(node, name, env, written, &ph);
    if (ph) {
        tab = 0;
        return nullptr;
    }
    if (!t) {
        // A parameter bound to something other than a table name gets its own message.
        if (env && env->param(name))
            UERROR("ERROR: bad type resolver for table <%s>", name);
        UERROR("ERROR: unknown table <%s>", name);
    }
    tab = t->id;
    return t;
}

TabRef Translator::tabref(const PNode *n, const char *name, const Env *env)
{
    TabRef r;
    r.name = name;
    // Parameters are followed to their arguments, as in table.
    if (const Binding *b = env ? env->param(name) : nullptr) {
        if (!b->node) {
            r.kind = TabRef::PLACEHOLDER;
            return r;
        }
        if (b->node->kind == P_NAME)
            return tabref(b->node, b->node->str, b->env);
        return r;  // a value: network comparison
    }
    // A name written in domain-name form is always a domain, created if it is new, before any
    // table of that name is considered.
    if (n && n->kind == P_NAME && n->op == DOMAIN_NAME) {
        r.kind = TabRef::DOMAIN;
        r.domain = TouchSymbol(AddSymbol(name, SYM_DOMAIN));
        return r;
    }
    if (const FwTable *t = table(n, name, env, false, nullptr)) {
        r.kind = TabRef::TABLE;
        r.tab = t;
        return r;
    }
    // Last, a symbol already known as a domain. Otherwise the result stays NONE, with only the
    // name set.
    if (FwSymbol *s = FindSymbol(name); s && s->kind == SYM_DOMAIN) {
        r.kind = TabRef::DOMAIN;
        r.domain = TouchSymbol(s);
    }
    return r;
}

FwMacroPtr Translator::macro_of(const PNode *n, const char *name, const Env *env)
{
    if (env && env->macro) {
        // Inside a body, lookups go through bound, keyed by the cloned node. A name with no entry
        // there is not a macro, even if such a macro is defined later.
        auto it = env->macro->bound.find(n);
        if (it != env->macro->bound.end())
            return it->second;
        return nullptr;  // names in a body were bound when it was defined
    }
    auto &m = fwc_names().macros;
    auto it = m.find(name);
    return it == m.end() ? nullptr : it->second;
}

CodeBlock *Translator::macro_use(const PNode *n, const FwMacroPtr &m, const Env *env, bool plain)
{
    // plain is a bare name with no argument list. A use with parentheses passes n->count
    // arguments, which must match exactly; for example, using a two-parameter macro as a bare name
    // is an error.
    int nargs = plain ? 0 : n->count;
    if (static_cast<int>(m->params.size()) != nargs)
        UERROR("ERROR: expected %d params for %s (got %d)", static_cast<int>(m->params.size()),
               m->name.c_str(), nargs);
    if (!m->body)
        UERROR("ERROR: cannot expand null macro <%s>", m->name.c_str());
    Env inner;
    inner.macro = m.get();
    inner.outer = env;
    // Each argument keeps the caller's env, so a parameter is re-translated at each of its uses in
    // the body, and each translation is charged to the budget.
    for (const PNode *a = plain ? nullptr : n->first; a; a = a->next)
        inner.args.push_back({a, env});
    // The body is translated now, so its errors surface at the use. Whether it can serve the
    // context is decided later, by resolve_pending.
    BlockPtr body(expr(m->body, &inner));
    // The reference waits for its context: the body, its name and the
    // name's value in the symbol databases, if it has one.
    BlockPtr pending(NewBlock(A_PENDING));
    // Read before PutBlock takes ownership of the body.
    int unexp = body->unexpanded;
    PutBlock(pending.get(), body.release());
    PutString(pending.get(), m->name.c_str());
    uint32_t alt = 0;
    // Only a bare name can also be a protocol, service or rpc name. Its value is kept as a third
    // son, which resolve_pending falls back on.
    if (plain && lookup_sym(m->name.c_str(), "proto,services,rpc", &alt)) {
        PutIntVal(pending.get(), alt);
        pending->twomeanings = 1;
    }
    // Counts the pending references inside the block: the body's own plus this one.
    pending->unexpanded = unexp + 1;
    return pending.release();
}

// Resolution of a pending macro reference in its context.
int resolve_pending(CodeBlock *p, int attr)
{
    // Expects the layout macro_use builds: the body, then the name, then the alternative value
    // when twomeanings is set.
    if (p->nsons < 2 || p->sons[0].kind != SON_BLOCK)
        interr(1, 0, "ExpandBlock", "cannot expand block");
    // Copied out, because *p is replaced below together with the sons that hold the name.
    std::string name = p->sons[1].str.c_str();
    CodeBlock *body = p->sons[0].blk.get();
    bool alt = p->twomeanings && p->nsons > 2;
    uint32_t altval = alt ? p->sons[2].word : 0;
    // The body is used when its attribute is at least the attr the context asks for; it then
    // replaces the reference in place.
    if (body->attr >= attr) {
        if (alt)
            userr(0, 0, "NOTE: ident <%s> has two meanings (macro)", name.c_str());
        // Moved through a temporary, because body is owned by p's own sons: assigning *body
        // straight to *p would replace the sons that own it.
        CodeBlock tmp = std::move(*body);
        *p = std::move(tmp);
        // Pending references left inside the body are expanded for the same context.
        if (p->unexpanded)
            ExpandBlock(p, attr);
        return 0;
    }
    // Otherwise, a name that is also a protocol, service or rpc symbol becomes that constant, with
    // a note.
    if (alt) {
        userr(0, 0, "NOTE: ident <%s> has two meanings (lookup)", name.c_str());
        *p = CodeBlock{};
        p->attr = A_CONST;
        PutIntVal(p, altval);
        return 0;
    }
    UERROR("ERROR: cannot expand macro <%s>", name.c_str());
}

CodeBlock *Translator::lookup(const PNode *n, const Env *env)
{
    const char *name = n->str;
    // The order decides what a name with several meanings stands for: domain form, parameter,
    // table, macro, symbol databases, then any known symbol other than a host name.
    if (n->op == DOMAIN_NAME) {
        CodeBlock *b = MakeConst(static_cast<uint32_t>(TouchSymbol(AddSymbol(name, SYM_DOMAIN))));
        SetValType(b, VT_DOMAIN);
        return b;
    }
    if (const Binding *b = env ? env->param(name) : nullptr) {
        if (!b->node)
            return placeholder();
        // A bare identifier argument that names a table in its own environment is passed as that
        // table's id, with a note.
        if (b->node->kind == P_NAME && b->node->op == IDENT) {
            if (const FwTable *t = table(b->node, b->node->str, b->env, false, nullptr)) {
                userr(0, 0, "NOTE: <%s> taken as a table", b->node->str);
                CodeBlock *c = MakeConst(static_cast<uint32_t>(t->id));
                SetValType(c, VT_TABLE);
                return c;
            }
        }
        // Any other argument is translated afresh in its environment at each use.
        return expr(b->node, b->env);
    }
    if (const FwTable *t = table(n, name, env, false, nullptr)) {
        CodeBlock *c = MakeConst(static_cast<uint32_t>(t->id));
        SetValType(c, VT_TABLE);
        return c;
    }
    if (FwMacroPtr m = macro_of(n, name, env))
        return macro_use(n, m, env, true);
    uint32_t v = 0;
    const char *tabname = nullptr;
    // The symbol databases may answer with an address, already in host order from lookup_sym.
    if (lookup_sym(name, nullptr, &v, &tabname)) {
        derror(1, 0, 0, "<%s> in <%s> = <%d>", name, tabname, static_cast<int>(v));
        return MakeConst(v);
    }
    // Host-name symbols are excluded. Any other known symbol becomes its id, typed as a domain
    // when it is one.
    if (FwSymbol *s = FindSymbol(name); s && s->kind != SYM_HOSTNAME) {
        CodeBlock *c = MakeConst(static_cast<uint32_t>(TouchSymbol(s)));
        if (s->kind == SYM_DOMAIN)
            SetValType(c, VT_DOMAIN);
        return c;
    }
    UERROR("ERROR: cannot find <%s> anywhere", name);
}

// Keys: a P_LIST of expressions or a single expression.
CodeBlock *Translator::keys(const PNode *n, const Env *env, int &count)
{
    BlockPtr list;
    count = 0;
    // P_KEYS is read here like a list; record reads its keys, timeout and values itself.
    if (n->kind == P_LIST || n->kind == P_KEYS) {
        for (const PNode *k = n->first; k; k = k->next) {
            append(list, k, env);
            count++;
        }
    } else {
        append(list, n, env);
        count = 1;
    }
    return list.release();
}

// The key code of a table's format (for "record in T" and the like).
CodeBlock *Translator::format_keys(const PNode *node, const char *tabname, const Env *env,
                                   int &tab, int &count)
{
    bool ph = false;
    const FwTable *t = table(node, tabname, env, false, &ph);
    // A placeholder table stands for one key.
    if (ph) {
        tab = 0;
        count = 1;
        return placeholder();
    }
    if (!t)
        UERROR("ERROR: unknown table <%s>", tabname);
    tab = t->id;
    if (t->format.empty())
        UERROR("ERROR: table <%s> has no predefined format", tabname);
    auto &fm = fwc_names().formats;
    auto it = fm.find(t->format);
    if (it == fm.end())
        UERROR("ERROR: format <%s> of table <%s> undefined", t->format.c_str(), tabname);
    if (it->second.nentries == 0)
        UERROR("ERROR: bad format <%s> of table <%s> undefined", t->format.c_str(), tabname);
    count = it->second.nentries;
    // The format's expressions are copied, so each use owns its own code; nentries was checked to
    // be non-zero above.
    CodeBlock *b = it->second.exprs ? BlockDup(it->second.exprs.get()) : NewBlock(A_VALUE);
    return b;
}

CodeBlock *Translator::inop(const PNode *n, const Env *env)
{
    bool notin = n->op == NOTIN;
    if (!n->kid[1]) {
        // <keys> in T, or in T with the keys of T's format.
        const char *tname = n->str;
        int tab = 0, count = 0;
        BlockPtr k;
        // With explicit keys, the name must be a table or a placeholder; a domain or an unknown
        // name is an error.
        if (n->kid[0]) {
            TabRef r = tabref(n, tname, env);
            if (r.kind == TabRef::TABLE)
                tab = r.tab->id;
            else if (r.kind != TabRef::PLACEHOLDER)
                UERROR(env && env->param(tname) ? "ERROR: bad type resolver for table <%s>"
                                                : "ERROR: unknown table <%s>",
                       tname);
            k.reset(keys(n->kid[0], env, count));
        } else {
            // Without keys, the table's format supplies both the key code and the count.
            k.reset(format_keys(n, tname, env, tab, count));
        }
        return make_inset_table(nullptr, k.release(), count, notin, tab, A_BOOL);
    }
    const PNode *right = n->kid[1];
    BlockPtr x(expr(n->kid[0], env));
    // Only a name on the right can be a table or a domain. Any other right side, and a name that
    // is neither, is evaluated and compared as a network.
    if (right->kind == P_NAME) {
        TabRef r = tabref(right, right->str, env);
        switch (r.kind) {
        case TabRef::TABLE:
            return make_inset_table(nullptr, x.release(), 1, notin, r.tab->id, A_BOOL);
        case TabRef::PLACEHOLDER:
            return make_inset_table(nullptr, x.release(), 1, notin, 0, A_BOOL);
        case TabRef::DOMAIN:
            // The domain field of indom/nindom holds 12 bits.
            if (static_cast<unsigned>(r.domain) > fc_field_max(FC_DOMAIN))
                UERROR("ERROR: domain <%s> has id %d; a domain test holds at most %u",
                       r.name.c_str(), r.domain, fc_field_max(FC_DOMAIN));
            return make_inset_domain(nullptr, x.release(), notin, r.domain, A_BOOL);
        default:
            break;
        }
    }
    BlockPtr net(expr(right, env));
    return make_inset_net(nullptr, x.release(), notin, net.release(), A_BOOL);
}

CodeBlock *Translator::record(const PNode *n, const Env *env)
{
    bool modify = n->op == MODIFY;
    int tab = 0;
    // Existence and the dynamic kind are checked first, even when the format's keys follow, which
    // look the table up again.
    need_table(n, n->str, env, true, tab);
    if (n->first)
        userr(0, 1, "WARNING: dynamic attributes ignored");
    const PNode *k = n->kid[0];
    // With no keys given, the keys of the table's format are used.
    if (!k) {
        int count = 0;
        BlockPtr kb(format_keys(n, n->str, env, tab, count));
        return make_list(nullptr, kb.release(), count, modify ? OP_SETNEW : OP_SET, 0, tab, A_BOOL);
    }
    if (k->kind != P_KEYS) {
        int count = 0;
        BlockPtr kb(keys(k, env, count));
        return make_list(nullptr, kb.release(), 1, modify ? OP_SETNEW : OP_SET, 0, tab, A_BOOL);
    }
    // The first k->num entries of k->count are keys and the rest are values; for example, count 5
    // with num 2 gives 2 keys and 3 values.
    int nkeys = static_cast<int>(k->num);
    int nvals = k->count - nkeys;
    BlockPtr list;
    int i = 0;
    // Keys first, then the timeout, then the values.
    for (const PNode *e = k->first; e && i < nkeys; e = e->next, i++)
        append(list, e, env);
    // A timeout is accepted only by record, not by modify.
    if (k->kid[0]) {
        if (modify)
            UERROR("ERROR: a timeout cannot be given to modify");
        append(list, k->kid[0], env);
    }
    i = 0;
    for (const PNode *e = k->first; e; e = e->next, i++)
        if (i >= nkeys)
            append(list, e, env);
    // The words before the values; for example, 2 keys plus a timeout give 3.
    int kwords = nkeys + (k->kid[0] ? 1 : 0);
    unsigned op;
    int cnt;
    // Without values the set forms are used, and cnt tells whether a timeout word follows. With
    // values the put forms are used, and cnt is the number of values; for example, 2 keys, a
    // timeout and 3 values give OP_PUTWTO with kwords 3 and cnt 3.
    if (nvals == 0) {
        op = modify ? OP_SETNEW : (k->kid[0] ? OP_SETWTO : OP_SET);
        cnt = k->kid[0] ? 1 : 0;
    } else {
        op = modify ? OP_MODIFY : (k->kid[0] ? OP_PUTWTO : OP_PUT);
        cnt = nvals;
    }
    return make_list(nullptr, list.release(), kwords, op, cnt, tab, A_BOOL);
}

CodeBlock *Translator::logact(const PNode *n, const Env *env)
{
    auto &fm = fwc_names().formats;
    auto it = fm.find(n->str);
    if (it == fm.end())
        UERROR("ERROR: unknown format <%s>", n->str);
    const FwFormat &f = it->second;
    // Both the id and the value count are checked against what a log instruction holds; the count
    // checked is the format's entries plus one.
    if (f.id > FWC_MAX_FORMAT_ID)
        UERROR("ERROR: format <%s> has id %d; a log instruction holds at most %d", n->str, f.id,
               FWC_MAX_FORMAT_ID);
    if (f.nentries + 1 > FWC_MAX_LOGVALS)
        UERROR("ERROR: format <%s> logs %d values; a log instruction holds at most %d", n->str,
               f.nentries + 1, FWC_MAX_LOGVALS);
    int action = f.action;
    // An action name in the statement replaces the format's own action.
    if (n->str2)
        action = TouchSymbol(AddSymbol(n->str2, SYM_ACTION));
    int nbytes = 0;
    // The optional operand must fold to a constant; fwc_packet_count converts it into the byte
    // count passed on.
    if (n->kid[0]) {
        BlockPtr c(expr(n->kid[0], env));
        ExpandBlock(c.get(), A_CONST);
        if (!IsConst(c.get()))
            UERROR("ERROR: constant expression expected");
        nbytes = static_cast<int>(fwc_packet_count(ConstVal(c.get())));
    }
    // The format's field expressions are copied, so each log owns its own code.
    CodeBlock *fields = f.exprs ? BlockDup(f.exprs.get()) : nullptr;
    return fwc_make_log(nullptr, fields, f.nentries, action, f.id, nbytes, A_BOOL);
}

// Maps each context-register token to its register number, 0 to 12; any other token gives -1.
int context_reg(int tok)
{
    switch (tok) {
    case DAY: return 0;
    case DATE: return 1;
    case TIME: return 2;
    case HOST: return 3;
    case INTERFACE: return 4;
    case DIRECTION: return 5;
    case IFADDR: return 6;
    case IFID: return 7;
    case PACKETID: return 8;
    case XLATESRC: return 9;
    case XLATEDST: return 10;
    case XLATESPORT: return 11;
    case XLATEDPORT: return 12;
    default: return -1;
    }
}

// Any token other than the four listed verdicts gives V_VANISH.
int verdict_of(int tok)
{
    switch (tok) {
    case _ACCEPT: return V_ACCEPT;
    case _REJECT: return V_REJECT;
    case _DROP: return V_DROP;
    case _HOLD: return V_HOLD;
    default: return V_VANISH;
    }
}

// The constructs of expr, each in a function of its own so that expr's
// frame, which every level of nesting repeats, stays small.

[[gnu::noinline]] CodeBlock *Translator::do_macro(const PNode *n, const Env *env)
{
    // The form with an argument list; unlike lookup, an unknown name here is an error at once.
    FwMacroPtr m = macro_of(n, n->str, env);
    if (!m)
        UERROR("ERROR: unknown macro <%s>", n->str);
    return macro_use(n, m, env, false);
}

[[gnu::noinline]] CodeBlock *Translator::do_reg(const PNode *n, const Env *env)
{
    // FWLINE and FWRULE are compiler registers. SEGREG is a segment register read with OP_GETREG,
    // its number in n->num. Every other token is a context register.
    if (n->op == FWLINE)
        return make_push_fwc_reg(nullptr, DIR_FWLINE, A_VALUE);
    if (n->op == FWRULE)
        return make_push_fwc_reg(nullptr, DIR_FWRULE, A_VALUE);
    if (n->op == SEGREG)
        return fwc_make_segreg(nullptr, OP_GETREG, static_cast<int>(n->num), nullptr, A_VALUE);
    return make_push_context_reg(nullptr, context_reg(n->op), A_VALUE);
}

[[gnu::noinline]] CodeBlock *Translator::do_address(const PNode *n, const Env *env)
{
    // One operand gives make_pusha and two give make_pushblka; num and str are passed through
    // unchanged.
    BlockPtr o(expr(n->kid[0], env));
    if (!n->kid[1])
        return make_pusha(nullptr, o.release(), static_cast<int>(n->num), n->str, A_VALUE);
    BlockPtr l(expr(n->kid[1], env));
    return make_pushblka(nullptr, o.release(), l.release(), static_cast<int>(n->num), n->str,
                         A_VALUE);
}

[[gnu::noinline]] CodeBlock *Translator::do_tabget(const PNode *n, const Env *env)
{
    int tab = 0, count = 0;
    need_table(n, n->str, env, true, tab);
    // A copy of the node retagged as P_LIST, so that keys reads its children as a key list; the
    // copy shares n's child pointers.
    PNode list = *n;
    list.kind = P_LIST;
    BlockPtr k(keys(&list, env, count));
    // A read of one value stored under count keys.
    return make_list(nullptr, k.release(), count, OP_GET, 1, tab, A_VALUE);
}

[[gnu::noinline]] CodeBlock *Translator::do_from(const PNode *n, const Env *env)
{
    int tab = 0, count = 0;
    // The keys come from the table's format, as in record without keys.
    need_table(n, n->str, env, true, tab);
    BlockPtr k(format_keys(n, n->str, env, tab, count));
    return make_list(nullptr, k.release(), count, OP_GET, 1, tab, A_VALUE);
}

// One binary operator over its translated operands.
CodeBlock *binary(int op, BlockPtr a, BlockPtr b)
{
    // ',' is a logical and, the same as AND.
    switch (op) {
    case AND:
    case ',': return make_logic(nullptr, a.release(), b.release(), OP_AND, 0, A_BOOL);
    case OR: return make_logic(nullptr, a.release(), b.release(), OP_OR, 0, A_BOOL);
    case XOR: return make_logic(nullptr, a.release(), b.release(), OP_XOR, 0, A_BOOL);
    case '=': return make_comp(nullptr, a.release(), b.release(), OP_EQ, 0, A_BOOL);
    case NEQ: return make_comp(nullptr, a.release(), b.release(), OP_NE, 0, A_BOOL);
    case LSS: return make_comp(nullptr, a.release(), b.release(), OP_LT, 0, A_BOOL);
    case GRT: return make_comp(nullptr, a.release(), b.release(), OP_GT, 0, A_BOOL);
    case LSE: return make_comp(nullptr, a.release(), b.release(), OP_LE, 0, A_BOOL);
    case GRE: return make_comp(nullptr, a.release(), b.release(), OP_GE, 0, A_BOOL);
    case '+': return make_arith(nullptr, a.release(), b.release(), OP_ADD, A_VALUE);
    case '-': return make_arith(nullptr, a.release(), b.release(), OP_SUB, A_VALUE);
    case '*': return make_arith(nullptr, a.release(), b.release(), OP_MUL, A_VALUE);
    case '/': return make_arith(nullptr, a.release(), b.release(), OP_DIV, A_VALUE);
    case '%': return make_arith(nullptr, a.release(), b.release(), OP_REM, A_VALUE);
    case '|': return make_bit(nullptr, a.release(), b.release(), OP_ORB, A_VALUE);
    case '&': return make_bit(nullptr, a.release(), b.release(), OP_ANDB, A_VALUE);
    case '^': return make_bit(nullptr, a.release(), b.release(), OP_XORB, A_VALUE);
    case SHIFTL: return make_bit(nullptr, a.release(), b.release(), OP_SHIFTL, A_VALUE);
    case SHIFTR: return make_bit(nullptr, a.release(), b.release(), OP_SHIFTR, A_VALUE);
    // interr is followed by fail, so this switch never ends without a block or a throw.
    default: interr(1, 0, "make_expression", "unknown operator %d", op); fail();
    }
}

// A binary operator, and with it the left-deep chain it may head
// (a or b or c ...: the grammar's operators group to the left). The chain
// is walked down its left side with a loop and built up from its first
// operand, in the order a recursion would take, at one level of nesting
// however long it is.
[[gnu::noinline]] CodeBlock *Translator::do_binary(const PNode *n, const Env *env)
{
    // Entries above base belong to this chain; entries below it belong to enclosing chains still
    // being built.
    const size_t base = spine.size();
    // Restores the spine to its size on entry on every exit, including an exception from a nested
    // expr.
    struct Truncate {
        std::vector<const PNode *> &v;
        size_t n;
        ~Truncate() { v.resize(n); }
    } truncate{spine, base};
    const PNode *first = n;
    // Collects the chain's binary nodes, n first. For (a or b) or c, it pushes the outer node,
    // then the inner one, and stops at a.
    for (; first->kind == P_BINARY; first = first->kid[0]) {
        // n's own construct was charged by expr's guard. Each further link is charged here,
        // because it gets no expr call of its own.
        if (first != n)
            budget.charge();
        spine.push_back(first);
    }
    BlockPtr acc(expr(first, env));
    // Walks the pushed nodes from the innermost back to n. For a or b or c, acc becomes a, then (a
    // or b), then ((a or b) or c); each right operand is translated just before it is joined, in
    // left-to-right order.
    for (size_t i = spine.size(); i-- > base;) {
        const PNode *node = spine[i];
        BlockPtr b(expr(node->kid[1], env));
        acc.reset(binary(node->op, std::move(acc), std::move(b)));
    }
    return acc.release();
}

[[gnu::noinline]] CodeBlock *Translator::do_unary(const PNode *n, const Env *env)
{
    BlockPtr e(expr(n->kid[0], env));
    switch (n->op) {
    case NOT: return make_logic1(nullptr, e.release(), OP_NOT, 0, A_BOOL);
    case '-': return make_arith1(nullptr, e.release(), OP_SGN, A_VALUE);
    case '~': return make_bit1(nullptr, e.release(), OP_NOTB, A_VALUE);
    // Any other operator token is translated with make_inet.
    default: return make_inet(nullptr, e.release(), A_VALUE);
    }
}

[[gnu::noinline]] CodeBlock *Translator::do_call(const PNode *n, const Env *env)
{
    // kid[0] gives the number of the called function; the arguments are appended in order and
    // counted.
    BlockPtr num(expr(n->kid[0], env));
    BlockPtr args;
    int nargs = 0;
    for (const PNode *a = n->first; a; a = a->next, nargs++)
        append(args, a, env);
    return fwc_make_call(nullptr, num.release(), args.release(), nargs, A_VALUE);
}

[[gnu::noinline]] CodeBlock *Translator::do_setreg(const PNode *n, const Env *env)
{
    // The operand is optional and passed as null when absent; the node kind picks set, pop or
    // push.
    BlockPtr e(n->kid[0] ? expr(n->kid[0], env) : nullptr);
    unsigned op = n->kind == P_SETREG ? OP_SETREG : n->kind == P_POPREG ? OP_POPREG : OP_PUSHSREG;
    return fwc_make_segreg(nullptr, op, static_cast<int>(n->num), e.release(), A_VALUE);
}

[[gnu::noinline]] CodeBlock *Translator::do_verdict(const PNode *n, const Env *env)
{
    // The optional operand is passed as null when absent.
    BlockPtr c(n->kid[0] ? expr(n->kid[0], env) : nullptr);
    return make_term_action(nullptr, verdict_of(n->op), c.release(), A_BOOL);
}

[[gnu::noinline]] CodeBlock *Translator::do_ntaction(const PNode *n, const Env *env)
{
    BlockPtr a(expr(n->kid[0], env));
    BlockPtr c(n->kid[1] ? expr(n->kid[1], env) : nullptr);
    return make_nonterm_action(nullptr, a.release(), c.release(), A_BOOL);
}

[[gnu::noinline]] CodeBlock *Translator::do_delete(const PNode *n, const Env *env)
{
    int tab = 0, count = 0;
    need_table(n, n->str, env, true, tab);
    // Explicit keys are used if given, otherwise the keys of the table's format.
    BlockPtr k(n->kid[0] ? keys(n->kid[0], env, count) : format_keys(n, n->str, env, tab, count));
    if (n->kind == P_DELETE)
        return make_list(nullptr, k.release(), count, OP_DEL, 0, tab, A_BOOL);
    // For P_GETSR, num is a segment register number; any value above 15 is rejected.
    if (n->num > 15)
        UERROR("ERROR: sreg '%d' + nreg '%d' overflows", static_cast<int>(n->num), 1);
    return make_list(nullptr, k.release(), count, OP_GETSR, static_cast<int>(n->num), tab,
                     A_BOOL);
}

[[gnu::noinline]] CodeBlock *Translator::do_do(const PNode *n, const Env *env)
{
    BlockPtr e(expr(n->kid[0], env));
    return make_doexp(nullptr, e.release(), A_BOOL);
}

[[gnu::noinline]] CodeBlock *Translator::do_if(const PNode *n, const Env *env)
{
    BlockPtr c(expr(n->kid[0], env));
    BlockPtr e(expr(n->kid[1], env));
    return make_ifexp(nullptr, c.release(), e.release(), A_BOOL);
}

CodeBlock *Translator::expr(const PNode *n, const Env *env)
{
    // Every node translated, including each re-translation of a macro argument, costs one
    // construct and one level.
    DepthGuard guard;
    if (!n)
        interr(1, 0, "make_expression", "null expression");
    switch (n->kind) {
    case P_NUMBER:
        return MakeConst(n->num);
    case P_NAME:
        return lookup(n, env);
    case P_MACRO:
        return do_macro(n, env);
    case P_REG:
        return do_reg(n, env);
    case P_ADDRESS:
        return do_address(n, env);
    case P_TABGET:
        return do_tabget(n, env);
    case P_FROM:
        return do_from(n, env);
    case P_BINARY:
        return do_binary(n, env);
    case P_UNARY:
        return do_unary(n, env);
    case P_CALL:
        return do_call(n, env);
    case P_SETREG:
    case P_POPREG:
    case P_PUSHREG:
        return do_setreg(n, env);
    case P_INOP:
        return inop(n, env);
    case P_VERDICT:
        return do_verdict(n, env);
    case P_NTACTION:
        return do_ntaction(n, env);
    case P_RECORD:
        return record(n, env);
    case P_DELETE:
    case P_GETSR:
        return do_delete(n, env);
    case P_LOG:
        return logact(n, env);
    case P_DO:
        return do_do(n, env);
    case P_IF:
        return do_if(n, env);
    default:
        break;
    }
    // Unknown kinds end in interr followed by fail, so no path returns without a block.
    interr(1, 0, "make_expression", "unexpected node %d", n->kind);
    fail();
}

// ---- private copies of macro bodies ----------------------------------------------

struct Cloner {
    // The macro that owns the copied nodes and strings, so the body outlives the parse tree it
    // came from; bind also records in it the macros and tables that the body's names denote at
    // definition time.
    FwMacro &m;

    // Each string is owned through a unique_ptr, so the returned c_str stays valid while m.strs
    // grows.
    const char *str(const char *s)
    {
        if (!s)
            return nullptr;
        m.strs.push_back(std::make_unique<std::string>(s));
        return m.strs.back()->c_str();
    }
    // The node alone: its own fields, no children yet.
    PNode *copy(const PNode *n)
    {
        // All links are cleared, so no copied node points into the parse tree; clone fills them
        // in.
        m.nodes.push_back(std::make_unique<PNode>(*n));
        PNode *c = m.nodes.back().get();
        c->str = str(n->str);
        c->str2 = str(n->str2);
        c->fmt = str(n->fmt);
        c->next = nullptr;
        c->kid[0] = c->kid[1] = nullptr;
        c->first = c->last = nullptr;
        bind(n, c);
        return c;
    }
    // Macros and tables named in the body are those defined now.
    void bind(const PNode *n, PNode *c)
    {
        // Names that are parameters are left unbound, because each use supplies them.
        bool param = false;
        for (const auto &p : m.params)
            param = param || (n->str && p == n->str);
        if (!n->str || param)
            return;
        // A bare identifier or a macro use binds to the macro defined under that name at this
        // moment, if there is one.
        if ((n->kind == P_NAME && n->op == IDENT) || n->kind == P_MACRO) {
            auto &macros = fwc_names().macros;
            if (auto it = macros.find(n->str); it != macros.end())
                m.bound.emplace(c, it->second);
        }
        // Node kinds that can name a table bind to the table of that name, copied into m.tables.
        switch (n->kind) {
        case P_NAME: case P_INOP: case P_RECORD: case P_DELETE: case P_GETSR:
        case P_TABGET: case P_FROM: {
            auto &tabs = fwc_names().tabs;
            if (auto it = tabs.find(n->str); it != tabs.end())
                m.tables.emplace(c, it->second);
            break;
        }
        default:
            break;
        }
    }
    PNode *clone(const PNode *n, int level)
    {
        if (!n)
            return nullptr;
        // The same limit as DepthGuard, counted here by clone's own recursion.
        if (level > FWC_MAX_DEPTH)
            UERROR("ERROR: expression nested too deeply (more than %d levels)", FWC_MAX_DEPTH);
        // Taken only when the left child is also binary, so the recursion down the left side is
        // replaced by a loop; a single binary node takes the general path.
        if (n->kind == P_BINARY && n->kid[0] && n->kid[0]->kind == P_BINARY) {
            // A left-deep chain (a or b or c ...) is copied with a loop.
            std::vector<const PNode *> chain;
            const PNode *p = n;
            for (; p && p->kind == P_BINARY; p = p->kid[0])
                chain.push_back(p);
            // The chain's first operand is cloned, then the links are rebuilt innermost first, as
            // in do_binary.
            PNode *acc = clone(p, level + 1);
            for (size_t i = chain.size(); i-- > 0;) {
                PNode *c = copy(chain[i]);
                c->kid[0] = acc;
                // Right operands still recurse, so right-side nesting is bounded by the level
                // check.
                c->kid[1] = clone(chain[i]->kid[1], level + 1);
                acc = c;
            }
            return acc;
        }
        PNode *c = copy(n);
        c->kid[0] = clone(n->kid[0], level + 1);
        c->kid[1] = clone(n->kid[1], level + 1);
        // List children are cloned and appended in their original order.
        for (const PNode *k = n->first; k; k = k->next) {
            PNode *ck = clone(k, level + 1);
            if (c->last)
                c->last->next = ck;
            else
                c->first = ck;
            c->last = ck;
        }
        return c;
    }
};

// ---- definitions -----------------------------------------------------------------

uint32_t constant(const PNode *n)
{
    // Translated outside any macro frame and folded with ExpandBlock at A_CONST; anything that
    // does not fold is an error.
    BlockPtr b(T.expr(n, nullptr));
    ExpandBlock(b.get(), A_CONST);
    if (!IsConst(b.get()))
        UERROR("ERROR: constant expression expected");
    return ConstVal(b.get());
}

std::vector<FwRow> rows_of(const PNode *list, bool net)
{
    std::vector<FwRow> rows;
    // Each element is one row. A parenthesised list gives one compound row of several values;
    // anything else gives a single value.
    for (const PNode *e = list ? list->first : nullptr; e; e = e->next) {
        FwRow r;
        if (e->kind == P_LIST) {
            r.compound = true;
            for (const PNode *k = e->first; k; k = k->next)
                r.vals.push_back(constant(k));
        } else {
            uint32_t v = constant(e);
            // With net, the low 8 bits are cleared; for example, 0x0a000105 becomes 0x0a000100.
            // Compound rows are left as they are.
            r.vals.push_back(net ? v & ~0xffu : v);
        }
        rows.push_back(std::move(r));
    }
    return rows;
}

std::vector<std::string> names_of(const PNode *list)
{
    std::vector<std::string> v;
    for (const PNode *e = list ? list->first : nullptr; e; e = e->next)
        v.emplace_back(e->str);
    return v;
}

void hosts_tab(const char *name, const PNode *list)
{
    std::vector<std::string> members = names_of(list);
    std::vector<FwRow> rows;
    bool all = true;
    for (const std::string &h : members) {
        AddSymbol(h.c_str(), SYM_HOSTNAME);
        // The address comes from a parameterless macro that folds to a constant, or else from the
        // hosts table.
        std::string a = ident2ipaddr(h.c_str());
        if (a.empty()) {
            userr(0, 1, "WARNING: cannot get address of host <%s>", h.c_str());
            all = false;
            // The first host without an address ends the loop. No value table is made, but the
            // symbol group below is still defined.
            break;
        }
        // inet_addr gives network order; ntohl turns it into the host-order integer the language
        // uses.
        rows.push_back({{ntohl(inet_addr(a.c_str()))}, false});
    }
    if (all)
        fwc_make_table(name, TAB_STATIC, rows, nullptr, {}, "__fw_host_format__", "stab");
    else
        userr(0, 1, "WARNING: will not create a value table for <%s>", name);
    // Members that resolve are replaced by their dotted address for the group; the others keep
    // their names.
    for (std::string &h : members)
        if (std::string a = ident2ipaddr(h.c_str()); !a.empty())
            h = a;
    FwSymbol *s = AddSymbol(name, SYM_HOSTNAME, &members);
    // Only a symbol that is not yet a group takes these members.
    if (!s->group) {
        s->group = true;
        s->members = members;
    }
    int id = TouchSymbol(s);
    // The group line is written to the object file with the symbol's id and its members.
    fwc_emit(fwc_objf, fwc_group_line("hostname", name, id, members));
    if (!all)
        fw_ndefs++;
}

void interface_tab(const char *name, const PNode *list)
{
    std::vector<std::string> members = names_of(list);
    std::vector<FwRow> rows;
    for (const std::string &i : members) {
        // Each interface becomes a symbol, and its row holds that symbol's id.
        FwSymbol *s = AddSymbol(i.c_str(), SYM_IFNAME);
        if (!s)
            interr(1, 0, "fwc_make_interface_tab", "cannot map <%s>", i.c_str());
        rows.push_back({{static_cast<uint32_t>(TouchSymbol(s))}, false});
    }
    fwc_make_table(name, TAB_STATIC, rows, nullptr, {}, "__fw_if_format__", "stab");
    FwSymbol *s = AddSymbol(name, SYM_IFNAME, &members);
    if (!s->group) {
        s->group = true;
        s->members = members;
    }
    int id = TouchSymbol(s);
    fwc_emit(fwc_objf, fwc_group_line("ifname", name, id, members));
}

void format_def(const PNode *d)
{
    std::vector<FwFormEnt> ents;
    BlockPtr exprs;
    // Each entry gives a pair of names and one expression, translated outside any macro frame, in
    // entry order.
    for (const PNode *e = d->kid[0] ? d->kid[0]->first : nullptr; e; e = e->next) {
        ents.push_back({e->str ? e->str : "", e->str2 ? e->str2 : ""});
        T.append(exprs, e->kid[0], nullptr);
    }
    int action = -1;
    // A numbered format takes the number shifted left 12 bits as its action (3 gives 12288). A
    // named action uses the symbol id, and -1 means none.
    if (d->op == PT_FORMAT_NUM)
        action = static_cast<int>(d->num << 12);
    else if (d->str2)
        action = TouchSymbol(AddSymbol(d->str2, SYM_ACTION));
    // A format with an action but no entries still gets an empty expression block.
    if (action >= 0 && !exprs)
        exprs.reset(NewBlock(A_VALUE));
    fwc_make_format(d->str, ents, exprs.release(), action);
    fw_ndefs++;
}

void macro_def(const PNode *d)
{
    auto m = std::make_shared<FwMacro>();
    m->name = d->str;
    // A parameter list, even an empty one, sets has_params; the list is capped at FWC_MAX_PARAMS.
    if (d->kid[0]) {
        m->has_params = true;
        for (const PNode *p = d->kid[0]->first; p; p = p->next) {
            if (m->params.size() >= FWC_MAX_PARAMS)
                UERROR("ERROR: macro <%s> has more than %d parameters", d->str, FWC_MAX_PARAMS);
            m->params.emplace_back(p->str);
        }
    }
    if (d->kid[1]) {
        Env check;
        check.macro = m.get();
        // Null bindings make every parameter a placeholder, so the body is checked without any
        // arguments.
        check.args.resize(m->params.size());  // null nodes: placeholders
        Cloner c{*m};
        m->body = c.clone(d->kid[1], 0);
        // Resolve the body once now: its errors belong to the definition.
        BlockPtr b(T.expr(m->body, &check));
        // The checked block is discarded when b goes out of scope; only its errors matter.
        ExpandBlock(b.get(), A_BOOL);
    }
    auto &names = fwc_names();
    // The name checks come after the body is built, so a body error is reported first. A name that
    // is also a table is rejected; a redefinition is only warned about and then replaced.
    if (names.tabs.count(d->str))
        UERROR("ERROR: macro identifier <%s> is also a table identifier", d->str);
    if (names.macros.count(d->str))
        userr(0, 1, "WARNING: macro identifier <%s> redefined", d->str);
    names.macros[d->str] = m;
    // Raises the work limit of later statements in this file.
    budget.defined += static_cast<long>(m->nodes.size());
    fw_nmacros++;
    fw_ndefs++;
}

void table_def(const PNode *d)
{
    const char *name = d->str;
    switch (d->op) {
    case PT_STATIC:
        fwc_make_table(name, TAB_STATIC, rows_of(d->kid[0], false), nullptr, {}, d->fmt, "stab");
        break;
    case PT_FILE:
        // A table read from the file named in str2, with no rows here.
        fwc_make_table(name, TAB_STATIC, {}, d->str2, {}, d->fmt, "atab");
        break;
    case PT_DYNAMIC: {
        std::vector<FwAttr> attrs;
        for (const PNode *a = d->kid[1] ? d->kid[1]->first : nullptr; a; a = a->next) {
            FwAttr at;
            at.name = a->str;
            // Each attribute keeps at most two of its values.
            for (uint32_t i = 0; i < a->num && i < 2; i++)
                at.vals.push_back(a->vals[i]);
            attrs.push_back(std::move(at));
        }
        fwc_make_table(name, TAB_DYNAMIC, rows_of(d->kid[0], false), nullptr, attrs, d->fmt, "dtab");
        break;
    }
    case PT_NETS:
        // Network rows have their low 8 bits cleared and use a fixed format.
        fwc_make_table(name, TAB_STATIC, rows_of(d->kid[0], true), nullptr, {}, "__fw_net_format__",
                       "stab");
        break;
    case PT_HOSTS:
        hosts_tab(name, d->kid[0]);
        break;
    case PT_INTERFACES:
        interface_tab(name, d->kid[0]);
        break;
    case PT_DOMAINS: {
        // A domain list only defines a symbol group; no table is made.
        std::vector<std::string> members = names_of(d->kid[0]);
        FwSymbol *s = AddSymbol(name, SYM_DOMAIN, &members);
        if (!s->group) {
            s->group = true;
            s->members = members;
        }
        fw_ndefs++;
        break;
    }
    case PT_FORMAT:
    case PT_FORMAT_NUM:
        format_def(d);
        break;
    default:
        interr(1, 0, "definition", "unknown definition %d", d->op);
    }
}

// ---- the hooks ----------------------------------------------------------------------

FwcScope resolved_scope(const FwcScope &s)
{
    // A copy whose host names are replaced by dotted addresses where they resolve; "all" and
    // unresolved names stay as they are.
    FwcScope r = s;
    for (FwcScopeEnt &e : r.ents)
        for (std::string &h : e.hosts)
            if (h != "all")
                if (std::string a = ident2ipaddr(h.c_str()); !a.empty())
                    h = a;
    return r;
}

// The hooks the parser calls per file and per statement. Each statement resets the budget. Rules
// are translated, expanded as booleans and written with their code; definitions go to macro_def or
// table_def.
class Backend : public FwcHooks {
    // Kept from rule to rule, so that their room is reused.
    std::vector<uint32_t> code;
    std::string text;

public:
    void begin_program() override
    {
        budget.reset_file();
        // If no line marker has named a file yet, the source path, quoted, becomes the lexer's
        // file at the current line.
        if (!*fw_at_file() && !source_path.empty())
            fwc_lex_set_position(("\"" + source_path + "\"").c_str(), fw_at_line());
        fwc_new_names();
        fwc_builtin_formats();
        fwc_print_scope(FwcScope{});
    }

    void end_program() override
    {
        // The end code is written only when no earlier error occurred; the symbol and action texts
        // are written either way.
        if (!fwc_failed_before) {
            BlockPtr end(make_end(nullptr));
            std::vector<uint32_t> code;
            FlattenBlock(end.get(), code);
            for (size_t i = 0; i < code.size(); i++)
                if (fwc_objf && fwc_write_word(fwc_objf, code[i], static_cast<int>(i), fw_debug_level) < 0)
                    interr(1, -1, "fwc_end", "cannot write object file");
        }
        fwc_emit(fwc_objf, fwc_symbols_text());
        fwc_emit(fwc_logf, fwc_actions_text());
    }

    void rule(const PNode *rule, const char *echo, int first_line) override
    {
        budget.reset();
        // A missing rule becomes an empty boolean block.
        BlockPtr b(rule ? T.expr(rule, nullptr) : NewBlock(A_BOOL));
        ExpandBlock(b.get(), A_BOOL);
        sval2sexpr(b.get());
        // Counted even after an earlier failure; code is made and written only while no error has
        // occurred.
        fw_nrules++;
        if (fwc_failed_before)
            return;
        // fw_optimize_level is passed on, and the result fills the member vector, reused from rule
        // to rule.
        RuleCode(b.get(), fw_at_line(), fw_nrules, fw_optimize_level, fw_nrules, code);
        if (!fwc_objf)
            return;
        // The rule's lines are written at once.
        text.clear();
        // The rule's source lines and its words are built into one text and written with a single
        // call.
        fwc_append_rule_lines(text, fw_at_file(), first_line, echo ? echo : "", b->maxdisp);
        fwc_append_words(text, code.data(), code.size(), fw_debug_level);
        if (fwc_write_text(fwc_objf, text) < 0)
            interr(1, -1, "OutputBlock", "cannot write object file");
    }

    void definition(const PNode *def) override
    {
        budget.reset();
        // Every other definition, including formats and domain lists, goes through table_def.
        if (def->kind == P_MACRODEF)
            macro_def(def);
        else
            table_def(def);
    }

    void scope_push(const FwcScope &scope) override
    {
        budget.reset();
        // Interfaces and hosts named in a scope must be, or become, symbols of the right kind.
        // "all" is skipped, and a name already known as another kind is an error.
        for (const FwcScopeEnt &e : scope.ents) {
            for (const std::string &i : e.ifaces) {
                if (i == "all")
                    continue;
                FwSymbol *s = AddSymbol(i.c_str(), SYM_IFNAME);
                if (s->kind != SYM_IFNAME)
                    UERROR("ERROR: <%s> is not an interface name/list", i.c_str());
                TouchSymbol(s);
            }
            for (const std::string &h : e.hosts) {
                if (h == "all")
                    continue;
                FwSymbol *s = AddSymbol(h.c_str(), SYM_HOSTNAME);
                if (s->kind != SYM_HOSTNAME)
                    UERROR("ERROR: <%s> is not an host name/list", h.c_str());
                TouchSymbol(s);
            }
        }
        // Printed with host names replaced by addresses where they resolve.
        fwc_print_scope(resolved_scope(scope));
    }

    void scope_pop(const FwcScope &top) override
    {
        budget.reset();
        fwc_print_scope(resolved_scope(top));
    }
};

Backend backend;

} // namespace

// On by default; while it is 0, lookup_sym never asks the host table.
int fwc_resolve_hosts = 1;

// Any non-empty value other than "0" turns resolution off; for example, "1" or "yes" does, while
// "0" and "" do not.
bool fwc_noresolve_env()
{
    const char *e = getenv("FWC_NORESOLVE");
    return e && *e && strcmp(e, "0") != 0;
}

// A null path is kept as an empty string, which begin_program then ignores.
void fwc_set_source_path(const char *path) { source_path = path ? path : ""; }

FwcHooks *fwc_backend()
{
    // Installs resolve_pending before handing out the backend, so that pending macro references
    // are resolved by this file.
    fwc_resolve_pending = resolve_pending;
    return &backend;
}

// A parameterless macro whose body folds to a constant gives the address. A failed translation is
// swallowed and the hosts table is tried instead. An empty result means no address.
std::string ident2ipaddr(const char *name)
{
    auto &macros = fwc_names().macros;
    if (auto it = macros.find(name); it != macros.end() && it->second->body &&
                                      it->second->params.empty()) {
        try {
            Env env;
            env.macro = it->second.get();
            BlockPtr b(T.expr(it->second->body, &env));
            ExpandBlock(b.get(), A_CONST);
            if (IsConst(b.get()))
                return dotted(ConstVal(b.get()));
        } catch (const FwcAbandon &) {
        }
    }
    uint32_t v = 0;
    if (lookup_sym(name, "hosts", &v))
        return dotted(v);
    return {};
}

void fwc_new_run()
{
    // Clears the symbols, ids, failure flag and names, so the next run starts fresh.
    fwc_reset_symbols();
    fwc_reset_ids();
    fwc_failed_before = false;
    fwc_new_names();
}
