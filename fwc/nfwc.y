/* The KESTREL grammar. Every statement is built into a parse tree
 * (ptree.h) and handed to the back end through the hooks of pstate.h. */

%code requires {
#include "fwc/ptree.h"
}

%code top {
#include <cstdio>
#include <cstdarg>
#include <cstring>
#include <string>
}

%code {
#include "fwc/derror.h"
#include "fwc/fwlex.h"
#include "fwc/pstate.h"

void yyerror(const char *msg);

// The parse trace goes through this function, which writes it in the
// compiler's own wording (see the end of this file).
int fwc_trace_printf(FILE *, const char *fmt, ...);
#define YYFPRINTF fwc_trace_printf

// Stacks grow up to this depth; past it the parse is abandoned with
// "yacc stack overflow".
#define YYMAXDEPTH 100000
// The grown stacks are tracked so that nothing is lost when the parse is
// left by an exception (an ended process under a test harness).
void *fwc_stack_malloc(size_t n);
void fwc_stack_free(void *p);
#define YYMALLOC fwc_stack_malloc
#define YYFREE fwc_stack_free

// Runs a semantic action that may report a user error; the error abandons
// the statement: the parser goes into error recovery and resumes after
// the next ';'.
#define ACT(...) \
    do { \
        try { \
            __VA_ARGS__; \
        } catch (const FwcAbandon &) { \
            YYERROR; \
        } \
    } while (0)

static PNode *mk(PKind k, int op = 0) { PNode *n = pt_new(k); n->op = op; n->line = fw_at_line(); return n; }
static PNode *tabdef(const char *name, int kind) { PNode *n = mk(P_TABDEF, kind); n->str = name; return n; }
static PNode *attr(const char *name, int nvals, uint32_t v0 = 0, uint32_t v1 = 0)
{
    PNode *n = mk(P_ATTR);
    n->str = name;
    n->num = static_cast<uint32_t>(nvals);
    n->vals[0] = v0;
    n->vals[1] = v1;
    return n;
}
static PNode *verdict(int op, PNode *cond) { PNode *n = mk(P_VERDICT, op); n->kid[0] = cond; return n; }
static PNode *ntaction(PNode *act, PNode *cond) { PNode *n = mk(P_NTACTION); n->kid[0] = act; n->kid[1] = cond; return n; }
static PNode *record(int op, PNode *keys, const char *tab, PNode *attrs)
{
    PNode *n = mk(P_RECORD, op);
    n->kid[0] = keys;
    n->str = tab;
    if (attrs) {
        n->first = attrs->first;
        n->last = attrs->last;
        n->count = attrs->count;
    }
    return n;
}
static PNode *logact(const char *action, PNode *packet, const char *format)
{
    PNode *n = mk(P_LOG);
    n->str = format;
    n->str2 = action;
    n->kid[0] = packet;
    return n;
}
static PNode *tabop(PKind k, PNode *keys, const char *tab, int sr = 0)
{
    PNode *n = mk(k);
    n->kid[0] = keys;
    n->str = tab;
    n->num = static_cast<uint32_t>(sr);
    return n;
}
static PNode *withlist(PNode *n, PNode *list)
{
    if (list) {
        n->first = list->first;
        n->last = list->last;
        n->count = list->count;
    }
    return n;
}
static PNode *reg(int op, uint32_t num, PKind k = P_REG, PNode *e = nullptr)
{
    PNode *n = mk(k, op);
    n->num = num;
    n->kid[0] = e;
    return n;
}
static PNode *address(uint32_t sr, PNode *off, PNode *len, const char *swap)
{
    PNode *n = mk(P_ADDRESS);
    n->num = sr;
    n->kid[0] = off;
    n->kid[1] = len;
    n->str = swap;
    return n;
}
static PNode *inop(int op, PNode *left, PNode *right, const char *tab)
{
    PNode *n = mk(P_INOP, op);
    n->kid[0] = left;
    n->kid[1] = right;
    n->str = tab;
    return n;
}
}

%define parse.trace
/* The language is ambiguous in places (172 shift/reduce and 6
 * reduce/reduce conflicts); they are resolved the classic way: shift,
 * else the earlier rule. */
%define parse.error simple

%union {
    int num;
    char *str;
    PNode *node;
}

%token <num> NUMBER 257
%token <str> IDENT 258 DOMAIN_NAME 259
%token STRING 260 DYNAMIC 261
%token <str> EXPIRES 262 REFRESH 263 LIMIT 264 EXPCALL 265 KEEP 266 NEXPIRES 267
%token STATIC 268 FORMAT 269 DEFINE 270 RECORD 271 MODIFY 272 DELETE 273 CALL 274
%token IN 275 NOTIN 276 FROM 277 DO 278 IF 279
%token <str> DUMP 280
%token FWLINE 281 FWRULE 282 DATE 283 DAY 284 TIME 285 HOST 286 INTERFACE 287
%token DIRECTION 288 DOMAIN 289 NET 290 HOSTS 291 IFADDR 292 IFID 293 PACKETID 294
%token XLATESRC 295 XLATEDST 296 XLATESPORT 297 XLATEDPORT 298
%token <num> TIME_SPEC 299 DAY_IN_MONTH 300 DAY_IN_WEEK 301
%token INOUT 302 IN_SYM 303 DIR_IN 304 DIR_OUT 305 DIR_INOUT 306 LOG 307 PACKET 308 SET 309
%token <num> SEGREG 310 SEGREGID 311
%token PUSH 312 POP 313 GET 314 TO 315
%token _ACCEPT 316 _REJECT 317 _DROP 318 _HOLD 319 _VANISH 320
%token T_SIMPLE_ACTION 321 AND 322 NT_SIMPLE_ACTION 323 OR 324 XOR 325
%token NEQ 326 LSS 327 GRT 328 LSE 329 GRE 330 SHIFTL 331 SHIFTR 332
%token UMINUS 334 NOTB 335 NOT 336 NETOF 337

/* The expression after a verdict takes everything to its right; a record,
 * delete, get or log action ends before and, ',', or and xor. */
%left T_SIMPLE_ACTION
%left AND ','
%left NT_SIMPLE_ACTION OR XOR
%left '=' NEQ
%left LSS GRT LSE GRE
%left '|'
%left '^'
%left '&'
%left SHIFTL SHIFTR
%left '+' '-'
%left '*' '/' '%'
%left UMINUS NOTB NOT NETOF

%type <node> rule action simple_action taction_expression ntaction_expression cond_action
%type <node> record_action log_action packet_spec delete_action getsr_action
%type <node> expression inop_expr sexpression opt_sexpression callseq sexpression_list
%type <node> sexpressions sexpression_key_list sexpressions_key simple_value func_val ident
%type <node> macro_spec address literal regval lookup_name constant compound_constant
%type <node> constants constant_list net_constant net_constant_list flat_sexpression_list
%type <node> dynamic_attrs dynamic_attr domain_list forment forment_list ident_list idents
%type <node> tab_idents table_def macro_def scope scope_list scope_ent inter_scope
%type <node> inter_scope_list host_scope host_scope_list
%type <num> static inop opt_segreg dir_scope
%type <str> opt_format path opt_ident opt_swap table_name dtable_name

%start program

%%

program : { fwc_program_begin(); } stats { fwc_program_end(); }
        ;

stats   : null
        | stats { fwc_statement_begin(); } stat
        ;

stat    : definition ';' { fwc_definition_done(); }
        | rule_stat
        | error ';' { fwc_error_stat(); }
        ;

rule_stat : a_rule
        | scope { ACT(fwc_scope_push($1)); } a_rule { fwc_scope_pop(); }
        ;

a_rule  : rule ';'
          {
              try {
                  fwc_rule_done($1);
              } catch (const FwcAbandon &) {
                  /* The ';' is already read: the rule alone is abandoned. */
                  fwc_rule_failed();
              }
          }
        | '{' rule_block '}'
        ;

rule_block : rule_stat
        | rule_block rule_stat
        ;

definition : table_def { ACT(fwc_definition($1)); }
        | macro_def { ACT(fwc_definition($1)); }
        | dump_def
        ;

dump_def : DUMP IDENT { ACT(fwc_dump($1, $2)); }
        | DUMP DOMAIN_NAME { ACT(fwc_dump($1, $2)); }
        ;

table_def : IDENT '=' static '{' constant_list '}' opt_format
            { $$ = tabdef($1, PT_STATIC); $$->kid[0] = $5; $$->fmt = $7; }
        | IDENT '=' path opt_format
            { $$ = tabdef($1, PT_FILE); $$->str2 = $3; $$->fmt = $4; }
        | IDENT '=' DYNAMIC '{' constant_list '}' dynamic_attrs opt_format
            { $$ = tabdef($1, PT_DYNAMIC); $$->kid[0] = $5; $$->kid[1] = $7; $$->fmt = $8; }
        | IDENT '=' DYNAMIC dynamic_attrs opt_format
            { $$ = tabdef($1, PT_DYNAMIC); $$->kid[1] = $4; $$->fmt = $5; }
        | IDENT '=' NET '{' net_constant_list '}'
            { $$ = tabdef($1, PT_NETS); $$->kid[0] = $5; }
        | IDENT '=' HOSTS '{' tab_idents '}'
            { $$ = tabdef($1, PT_HOSTS); $$->kid[0] = $5; }
        | IDENT '=' DOMAIN '{' domain_list '}'
            { $$ = tabdef($1, PT_DOMAINS); $$->kid[0] = $5; }
        | IDENT '=' INTERFACE '{' tab_idents '}'
            { $$ = tabdef($1, PT_INTERFACES); $$->kid[0] = $5; }
        | IDENT '=' FORMAT opt_ident { ACT(fwc_hooks()->format_begin($1)); } '{' forment_list '}'
            { $$ = tabdef($1, PT_FORMAT); $$->str2 = $4; $$->kid[0] = $7; }
        | IDENT '=' FORMAT NUMBER { ACT(fwc_hooks()->format_begin($1)); } '{' forment_list '}'
            { $$ = tabdef($1, PT_FORMAT_NUM); $$->num = static_cast<uint32_t>($4); $$->kid[0] = $7; }
        | IDENT '=' FORMAT opt_ident
            { $$ = tabdef($1, PT_FORMAT); $$->str2 = $4; }
        | IDENT '=' FORMAT NUMBER
            { $$ = tabdef($1, PT_FORMAT_NUM); $$->num = static_cast<uint32_t>($4); }
        ;

opt_format : %empty { $$ = nullptr; }
        | IDENT { $$ = $1; }
        ;

domain_list : %empty { $$ = pt_list(nullptr); }
        | DOMAIN_NAME { $$ = pt_list(pt_name(DOMAIN_NAME, $1)); }
        | domain_list ',' DOMAIN_NAME { $$ = pt_append($1, pt_name(DOMAIN_NAME, $3)); }
        ;

forment : LSS IDENT ',' IDENT ',' sexpression GRT
          { $$ = mk(P_FORMENT); $$->str = $2; $$->str2 = $4; $$->kid[0] = $6; }
        ;

forment_list : %empty { $$ = pt_list(nullptr); }
        | forment { $$ = pt_list($1); }
        | forment_list ',' forment { $$ = pt_append($1, $3); }
        ;

static  : %empty { $$ = 0; }
        | STATIC { $$ = 1; }
        ;

path    : IDENT { $$ = $1; }
        ;

dynamic_attrs : null { $$ = pt_list(nullptr); }
        | dynamic_attrs dynamic_attr { $$ = pt_append($1, $2); }
        ;

dynamic_attr : EXPIRES NUMBER { $$ = attr($1, 1, static_cast<uint32_t>($2)); }
        | REFRESH { $$ = attr($1, 0); }
        | LIMIT NUMBER { $$ = attr($1, 1, static_cast<uint32_t>($2)); }
        | EXPCALL NUMBER { $$ = attr($1, 2, 0, static_cast<uint32_t>($2)); }
        | KEEP { $$ = attr($1, 0); }
        | NEXPIRES { $$ = attr($1, 1, 1024); }
        ;

macro_def : DEFINE IDENT { ACT(fwc_macro_begin($2, nullptr)); } '{' rule opt_semi_col '}'
            { $$ = mk(P_MACRODEF); $$->str = $2; $$->kid[1] = $5; }
        | DEFINE IDENT ident_list { ACT(fwc_macro_begin($2, $3)); } '{' rule opt_semi_col '}'
            { $$ = mk(P_MACRODEF); $$->str = $2; $$->kid[0] = $3; $$->kid[1] = $6; }
        ;

opt_semi_col : %empty
        | ';'
        ;

opt_ident : %empty { $$ = nullptr; }
        | LSS IDENT GRT { $$ = $2; }
        ;

ident_list : '(' idents ')' { $$ = $2; }
        ;

idents  : %empty { $$ = pt_list(nullptr); }
        | IDENT { $$ = pt_list(pt_name(IDENT, $1)); }
        | idents ',' IDENT { $$ = pt_append($1, pt_name(IDENT, $3)); }
        ;

tab_idents : %empty { $$ = pt_list(nullptr); }
        | IDENT { $$ = pt_list(pt_name(IDENT, $1)); }
        | tab_idents ',' IDENT { $$ = pt_append($1, pt_name(IDENT, $3)); }
        ;

rule    : expression { $$ = $1; }
        | null { $$ = nullptr; }
        ;

action  : simple_action
        | cond_action
        ;

simple_action : _ACCEPT taction_expression { $$ = verdict(_ACCEPT, $2); }
        | _REJECT taction_expression { $$ = verdict(_REJECT, $2); }
        | _DROP taction_expression { $$ = verdict(_DROP, $2); }
        | _HOLD taction_expression { $$ = verdict(_HOLD, $2); }
        | _VANISH taction_expression { $$ = verdict(_VANISH, $2); }
        | record_action ntaction_expression { $$ = ntaction($1, $2); }
        | delete_action ntaction_expression { $$ = ntaction($1, $2); }
        | getsr_action ntaction_expression { $$ = ntaction($1, $2); }
        | log_action ntaction_expression { $$ = ntaction($1, $2); }
        ;

taction_expression : %empty { $$ = nullptr; }
        | expression %prec T_SIMPLE_ACTION { $$ = $1; }
        ;

ntaction_expression : %empty { $$ = nullptr; }
        | expression %prec NT_SIMPLE_ACTION { $$ = $1; }
        ;

cond_action : DO '{' expression '}' { $$ = mk(P_DO); $$->kid[0] = $3; }
        | IF expression '{' expression '}' { $$ = mk(P_IF); $$->kid[0] = $2; $$->kid[1] = $4; }
        ;

record_action : RECORD sexpression_key_list IN dtable_name dynamic_attrs { $$ = record(RECORD, $2, $4, $5); }
        | RECORD sexpression IN dtable_name dynamic_attrs { $$ = record(RECORD, $2, $4, $5); }
        | RECORD IN IDENT { $$ = record(RECORD, nullptr, $3, nullptr); }
        | MODIFY sexpression_key_list IN dtable_name dynamic_attrs { $$ = record(MODIFY, $2, $4, $5); }
        | MODIFY sexpression IN dtable_name dynamic_attrs { $$ = record(MODIFY, $2, $4, $5); }
        | MODIFY IN IDENT { $$ = record(MODIFY, nullptr, $3, nullptr); }
        ;

log_action : LOG LSS IDENT GRT IDENT { $$ = logact($3, nullptr, $5); }
        | LOG IDENT { $$ = logact(nullptr, nullptr, $2); }
        | LOG LSS IDENT GRT packet_spec IDENT { $$ = logact($3, $5, $6); }
        | LOG packet_spec IDENT { $$ = logact(nullptr, $2, $3); }
        | LOG LSS IDENT GRT IDENT packet_spec { $$ = logact($3, $6, $5); }
        | LOG IDENT packet_spec { $$ = logact(nullptr, $3, $2); }
        ;

packet_spec : PACKET LSS constant GRT
          {
              $$ = $3;
              if ($$->kind == P_NUMBER)
                  $$->num = fwc_packet_count($$->num);
          }
        ;

delete_action : DELETE sexpression_list FROM dtable_name { $$ = tabop(P_DELETE, $2, $4); }
        | DELETE sexpression FROM dtable_name { $$ = tabop(P_DELETE, $2, $4); }
        | DELETE FROM IDENT { $$ = tabop(P_DELETE, nullptr, $3); }
        ;

getsr_action : GET sexpression_list FROM dtable_name TO SEGREG { $$ = tabop(P_GETSR, $2, $4, $6); }
        | GET sexpression FROM dtable_name TO SEGREG { $$ = tabop(P_GETSR, $2, $4, $6); }
        | GET FROM IDENT TO SEGREG { $$ = tabop(P_GETSR, nullptr, $3, $5); }
        ;

expression : expression AND expression { $$ = pt_binary(AND, $1, $3); }
        | expression ',' expression { $$ = pt_binary(',', $1, $3); }
        | expression OR expression { $$ = pt_binary(OR, $1, $3); }
        | expression XOR expression { $$ = pt_binary(XOR, $1, $3); }
        | expression GRT expression { $$ = pt_binary(GRT, $1, $3); }
        | expression LSS expression { $$ = pt_binary(LSS, $1, $3); }
        | expression LSE expression { $$ = pt_binary(LSE, $1, $3); }
        | expression GRE expression { $$ = pt_binary(GRE, $1, $3); }
        | expression '=' expression { $$ = pt_binary('=', $1, $3); }
        | expression NEQ expression { $$ = pt_binary(NEQ, $1, $3); }
        | NOT expression { $$ = pt_unary(NOT, $2); }
        | inop_expr
        | action
        | '(' expression ')' { $$ = $2; }
        | sexpression
        ;

inop_expr : sexpression inop sexpression { $$ = inop($2, $1, $3, nullptr); }
        | sexpression_list inop table_name { $$ = inop($2, $1, nullptr, $3); }
        | inop IDENT { $$ = inop($1, nullptr, nullptr, $2); }
        ;

sexpression : sexpression '+' sexpression { $$ = pt_binary('+', $1, $3); }
        | sexpression '-' sexpression { $$ = pt_binary('-', $1, $3); }
        | sexpression '/' sexpression { $$ = pt_binary('/', $1, $3); }
        | sexpression '*' sexpression { $$ = pt_binary('*', $1, $3); }
        | sexpression '%' sexpression { $$ = pt_binary('%', $1, $3); }
        | sexpression '|' sexpression { $$ = pt_binary('|', $1, $3); }
        | sexpression '&' sexpression { $$ = pt_binary('&', $1, $3); }
        | sexpression '^' sexpression { $$ = pt_binary('^', $1, $3); }
        | sexpression SHIFTL sexpression { $$ = pt_binary(SHIFTL, $1, $3); }
        | sexpression SHIFTR sexpression { $$ = pt_binary(SHIFTR, $1, $3); }
        | '-' sexpression %prec UMINUS { $$ = pt_unary('-', $2); }
        | '~' sexpression %prec NOTB { $$ = pt_unary('~', $2); }
        | NETOF sexpression { $$ = pt_unary(NETOF, $2); }
        | callseq sexpression_list { $$ = withlist($1, $2); }
        | callseq LSS GRT { $$ = $1; }
        | callseq INOUT { $$ = $1; }
        | SET SEGREG sexpression { $$ = reg(SET, static_cast<uint32_t>($2), P_SETREG, $3); }
        | POP SEGREG opt_sexpression { $$ = reg(POP, static_cast<uint32_t>($2), P_POPREG, $3); }
        | PUSH SEGREG opt_sexpression { $$ = reg(PUSH, static_cast<uint32_t>($2), P_PUSHREG, $3); }
        | simple_value
        | '(' sexpression ')' { $$ = $2; }
        ;

opt_sexpression : %empty { $$ = nullptr; }
        | LSS sexpression GRT { $$ = $2; }
        ;

inop    : IN { $$ = IN; }
        | NOTIN { $$ = NOTIN; }
        ;

callseq : CALL sexpression { $$ = mk(P_CALL); $$->kid[0] = $2; }
        ;

sexpression_list : LSS sexpressions GRT { $$ = $2; }
        ;

sexpressions : sexpression { $$ = pt_list($1); }
        | sexpressions ',' sexpression { $$ = pt_append($1, $3); }
        ;

sexpression_key_list : LSS sexpressions_key GRT { $$ = $2; }
        | LSS sexpressions_key '@' sexpression GRT { $$ = $2; $$->kid[0] = $4; }
        ;

sexpressions_key : sexpression
            { $$ = mk(P_KEYS); pt_append($$, $1); $$->num = 1; $$->vals[0] = 0; }
        | sexpressions_key ',' sexpression
            { $$ = pt_append($1, $3); if (!$$->vals[0]) $$->num++; }
        | sexpressions_key ';' sexpression
            { $$ = pt_append($1, $3); $$->vals[0] = 1; }
        ;

simple_value : ident
        | literal
        | regval
        | address
        | func_val
        ;

func_val : dtable_name '[' { ACT(fwc_hooks()->table_ref($1)); } sexpressions ']'
            { $$ = withlist(mk(P_TABGET), $4); $$->str = $1; }
        | FROM IDENT { $$ = mk(P_FROM); $$->str = $2; }
        ;

ident   : macro_spec
        | lookup_name
        ;

macro_spec : IDENT '(' flat_sexpression_list ')' { $$ = withlist(mk(P_MACRO), $3); $$->str = $1; }
        ;

address : opt_segreg '[' sexpression ':' sexpression opt_swap ']' { $$ = address($1, $3, $5, $6); }
        | opt_segreg '[' sexpression opt_swap ']' { $$ = address($1, $3, nullptr, $4); }
        ;

opt_swap : %empty { $$ = nullptr; }
        | ',' IDENT { $$ = $2; }
        ;

opt_segreg : %empty { $$ = 0; }
        | SEGREGID { $$ = $1; }
        ;

literal : NUMBER { $$ = pt_number(NUMBER, static_cast<uint32_t>($1)); }
        | TIME_SPEC { $$ = pt_number(TIME_SPEC, static_cast<uint32_t>($1)); }
        | DAY_IN_MONTH { $$ = pt_number(DAY_IN_MONTH, static_cast<uint32_t>($1)); }
        | DAY_IN_WEEK { $$ = pt_number(DAY_IN_WEEK, static_cast<uint32_t>($1)); }
        ;

regval  : DAY { $$ = reg(DAY, 0); }
        | DATE { $$ = reg(DATE, 1); }
        | TIME { $$ = reg(TIME, 2); }
        | HOST { $$ = reg(HOST, 3); }
        | INTERFACE { $$ = reg(INTERFACE, 4); }
        | IFID { $$ = reg(IFID, 7); }
        | IFADDR { $$ = reg(IFADDR, 6); }
        | DIRECTION { $$ = reg(DIRECTION, 5); }
        | PACKETID { $$ = reg(PACKETID, 8); }
        | XLATESRC { $$ = reg(XLATESRC, 9); }
        | XLATEDST { $$ = reg(XLATEDST, 10); }
        | XLATESPORT { $$ = reg(XLATESPORT, 11); }
        | XLATEDPORT { $$ = reg(XLATEDPORT, 12); }
        | FWLINE { $$ = reg(FWLINE, 1); }
        | FWRULE { $$ = reg(FWRULE, 2); }
        | SEGREG { $$ = reg(SEGREG, static_cast<uint32_t>($1)); }
        ;

lookup_name : IDENT { $$ = pt_name(IDENT, $1); }
        | DOMAIN_NAME { $$ = pt_name(DOMAIN_NAME, $1); }
        ;

table_name : IDENT { $$ = $1; }
        ;

dtable_name : IDENT { $$ = $1; }
        ;

constant : sexpression
        ;

compound_constant : LSS constants GRT { $$ = $2; }
        ;

constants : constant { $$ = pt_list($1); }
        | constants ',' constant { $$ = pt_append($1, $3); }
        ;

constant_list : %empty { $$ = pt_list(nullptr); }
        | constant { $$ = pt_list($1); }
        | compound_constant { $$ = pt_list($1); }
        | constant_list ',' constant { $$ = pt_append($1, $3); }
        | constant_list ',' compound_constant { $$ = pt_append($1, $3); }
        ;

net_constant : sexpression
        ;

net_constant_list : %empty { $$ = pt_list(nullptr); }
        | net_constant { $$ = pt_list($1); }
        | net_constant_list ',' net_constant { $$ = pt_append($1, $3); }
        ;

flat_sexpression_list : %empty { $$ = pt_list(nullptr); }
        | sexpression { $$ = pt_list($1); }
        | flat_sexpression_list ',' sexpression { $$ = pt_append($1, $3); }
        ;

null    : %empty
        ;

scope   : dir_scope { $$ = pt_list(nullptr); $$->num = static_cast<uint32_t>($1); }
        | dir_scope scope_list { $$ = $2; $$->num = static_cast<uint32_t>($1); }
        ;

scope_list : scope_ent { $$ = pt_list($1); }
        | scope_list ',' scope_ent { $$ = pt_append($1, $3); }
        ;

scope_ent : inter_scope '@' host_scope { $$ = mk(P_LIST); $$->kid[0] = $1; $$->kid[1] = $3; }
        ;

dir_scope : null { $$ = FWC_DIR_BOTH; }
        | LSE { $$ = FWC_DIR_OUT; }
        | IN_SYM { $$ = FWC_DIR_IN; }
        | INOUT { $$ = FWC_DIR_BOTH; }
        ;

inter_scope : IDENT { $$ = pt_list(pt_name(IDENT, $1)); }
        | '{' inter_scope_list '}' { $$ = $2; }
        ;

inter_scope_list : IDENT { $$ = pt_list(pt_name(IDENT, $1)); }
        | inter_scope_list ',' IDENT { $$ = pt_append($1, pt_name(IDENT, $3)); }
        ;

host_scope : IDENT { $$ = pt_list(pt_name(IDENT, $1)); }
        | '{' host_scope_list '}' { $$ = $2; }
        ;

host_scope_list : IDENT { $$ = pt_list(pt_name(IDENT, $1)); }
        | host_scope_list ',' IDENT { $$ = pt_append($1, pt_name(IDENT, $3)); }
        ;

%%

void yyerror(const char *msg)
{
    if (fwc_lex_error_reported() && strcmp(msg, "syntax error") == 0)
        return;  // the scanner has said what was wrong
    if (strcmp(msg, "memory exhausted") == 0)
        msg = "yacc stack overflow";
    userr(0, 1, "ERROR: %s", msg);
}

/* ---- the parse trace --------------------------------------------------
 *
 * The generated parser describes its steps through YYFPRINTF; this
 * function turns them into the trace lines of the compiler:
 *   State %d, token <name>
 *   Received token <name>
 *   Reduce by (%d) "<lhs> : <rhs symbols>"  (rule texts from the tables)
 *   Error recovery pops state %d, uncovers state %d
 *   Error recovery discards token <name>
 * and drops everything else the generated parser says. */

namespace {

struct Trace {
    bool reducing = false;   // collecting the right side of a reduction
    bool want_symbol = false;
    int rule = 0, nrhs = 0, got = 0;
    std::string text;
    bool stack = false;      // inside a "Stack now" line
    int last = -1, top = -1;
    bool popping = false;
    int popped = -1;
    bool reading = false;    // a token is being read
};
Trace trace;

const char *token_name(int c)
{
    if (c == YYEMPTY)
        return "-none-";
    if (c == YYEOF)
        return "end-of-file";
    return yytname[YYTRANSLATE(c)];
}

void emit_reduce()
{
    fwc_printf(1, "Reduce by (%d) \"%s\"\n", trace.rule, trace.text.c_str());
    trace.reducing = false;
}

} // namespace

int fwc_trace_printf(FILE *, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    if (strcmp(fmt, "Entering state %d\n") == 0) {
        trace.top = va_arg(ap, int);
        fwc_printf(1, "State %d, token %s\n", trace.top, token_name(yychar));
    } else if (strcmp(fmt, "Reading a token\n") == 0) {
        trace.reading = true;
    } else if (strcmp(fmt, "Now at end of input.\n") == 0) {
        if (trace.reading)
            fwc_printf(1, "Received token %s\n", token_name(YYEOF));
        trace.reading = false;
    } else if (strcmp(fmt, "%s ") == 0) {
        const char *title = va_arg(ap, const char *);
        if (strcmp(title, "Next token is") == 0) {
            if (trace.reading)
                fwc_printf(1, "Received token %s\n", token_name(yychar));
            trace.reading = false;
        } else if (strcmp(title, "Error: discarding") == 0) {
            fwc_printf(1, "Error recovery discards token %s\n", token_name(yychar));
        } else if (strcmp(title, "Error: popping") == 0) {
            trace.popping = true;
            trace.popped = trace.top;
        }
    } else if (strcmp(fmt, "Reducing stack by rule %d (line %d):\n") == 0) {
        trace.rule = va_arg(ap, int);
        int r = trace.rule + 1;
        trace.nrhs = yyr2[r];
        trace.got = 0;
        trace.text = yytname[yyr1[r]];
        trace.text += " :";
        trace.reducing = true;
        trace.want_symbol = false;
        if (trace.nrhs == 0) {
            trace.text += " /* empty */";
            emit_reduce();
        }
    } else if (trace.reducing && strcmp(fmt, "   $%d = ") == 0) {
        trace.want_symbol = true;
    } else if (trace.reducing && trace.want_symbol && strcmp(fmt, "%s %s (") == 0) {
        (void)va_arg(ap, const char *);
        trace.text += ' ';
        trace.text += va_arg(ap, const char *);
        trace.want_symbol = false;
        if (++trace.got == trace.nrhs)
            emit_reduce();
    } else if (strcmp(fmt, "Stack now") == 0) {
        trace.stack = true;
        trace.last = -1;
    } else if (trace.stack && strcmp(fmt, " %d") == 0) {
        trace.last = va_arg(ap, int);
    } else if (trace.stack && strcmp(fmt, "\n") == 0) {
        trace.stack = false;
        if (trace.popping) {
            fwc_printf(1, "Error recovery pops state %d, uncovers state %d\n", trace.popped,
                       trace.last);
            trace.popping = false;
        }
        trace.top = trace.last;
    }
    va_end(ap);
    return 0;
}

void fwc_trace_reset() { trace = Trace(); }
