// A hand-written longest-match scanner. Every rule of the token table is a
// small matcher that measures how many characters it would take at the
// current position; the longest match wins and, between equal lengths, the
// rule listed first. Characters are read through mgetc (which records the
// statement echo) into a lookahead buffer, so a character that is looked at
// and given back is recorded once.
#include "fwc/fwlex.h"

#include "fwc/derror.h"
#include "fwc/ptree.h"
#include "fwc/nfwc.hpp"

#include <cctype>
#include <climits>
#include <cstring>
#include <string>

namespace {

struct Scanner {
    // source
    FILE *fp = nullptr;
    const char *buf = nullptr;
    size_t len = 0, pos = 0;
    bool src_eof = false;
    // lookahead: la[lap..] are read but not consumed
    std::string la;
    size_t lap = 0;
    bool bol = true;  // the next character starts a line
    // position
    std::string file;
    int line = 1;
    bool wrapped = false;
    // statement echo
    std::string echo;
    bool recording = false;
    bool echo_ready = false;
    // token text
    std::string text;
};

Scanner S;
time_t fixed_now = 0;

int src_getc()
{
    if (S.src_eof)
        return EOF;
    int c;
    if (S.fp) {
        c = mgetc(S.fp);
    } else {
        if (S.pos >= S.len) {
            S.src_eof = true;
            return EOF;
        }
        c = static_cast<unsigned char>(S.buf[S.pos++]);
        fw_stat_rec(c);
    }
    if (c == EOF)
        S.src_eof = true;
    return c;
}

// The character i places ahead of the current position, or EOF.
int peek(size_t i)
{
    while (S.la.size() - S.lap <= i) {
        int c = src_getc();
        if (c == EOF)
            return EOF;
        S.la.push_back(static_cast<char>(c));
    }
    return static_cast<unsigned char>(S.la[S.lap + i]);
}

void drop_consumed()
{
    if (S.lap > 4096 || S.lap == S.la.size()) {
        S.la.erase(0, S.lap);
        S.lap = 0;
    }
}

// Consumes one character (from the lookahead first); EOF at the end.
int nextc()
{
    int c = peek(0);
    if (c == EOF)
        return EOF;
    S.lap++;
    S.bol = (c == '\n');
    drop_consumed();
    return c;
}

[[noreturn]] void too_long()
{
    fwc_printf(1, "Input string too long, limit %d\n", FWC_TOKEN_LIMIT);
    fwc_exit(1);
}

// Consumes n characters into the token text, then looks at the character
// after it as the generated scanners do.
void take(size_t n)
{
    S.text.assign(S.la, S.lap, n);
    S.lap += n;
    if (n)
        S.bol = (S.text.back() == '\n');
    drop_consumed();
    peek(0);
}

void newline()
{
    if (S.line < INT_MAX)  // a line marker may have set the largest line
        S.line++;
    if (fw_nlines < INT_MAX)
        fw_nlines++;
}

void count_newlines(const std::string &s)
{
    for (char c : s)
        if (c == '\n')
            newline();
}

bool isdig(int c) { return c >= '0' && c <= '9'; }
bool isblank_nl(int c) { return c == ' ' || c == '\t' || c == '\n'; }
bool isidstart(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isidchar(int c) { return isidstart(c) || isdig(c) || c == '.' || c == '-'; }

// ---- matchers: each returns the length of its match at the position, 0 if none

constexpr size_t LIM = FWC_TOKEN_LIMIT;

size_t run(size_t i, bool (*pred)(int))
{
    while (i < LIM && pred(peek(i)))
        i++;
    return i;
}

size_t m_dec() { return (peek(0) >= '1' && peek(0) <= '9') ? run(1, isdig) : 0; }

size_t m_segreg()
{
    if ((peek(0) == 's' || peek(0) == 'S') && (peek(1) == 'r' || peek(1) == 'R'))
        return run(2, isdig);
    return 0;
}

size_t m_segregid()
{
    size_t n = m_segreg();
    return (n && peek(n) == '.') ? n + 1 : 0;
}

size_t m_oct()
{
    if (peek(0) != '0')
        return 0;
    return run(1, [](int c) { return c >= '0' && c <= '7'; });
}

size_t m_hex()
{
    if (peek(0) != '0' || (peek(1) != 'x' && peek(1) != 'X') || !isxdigit(peek(2)))
        return 0;
    return run(2, [](int c) { return c != EOF && isxdigit(c) != 0; });
}

size_t m_ip()
{
    size_t i = run(0, isdig);
    if (!i)
        return 0;
    size_t best = 0;
    for (int g = 0; g < 3; g++) {
        if (peek(i) != '.' || !isdig(peek(i + 1)))
            break;
        i = run(i + 1, isdig);
        best = i;
    }
    return best;
}

size_t m_time()
{
    size_t i = run(0, isdig);
    for (int g = 0; g < 2; g++) {
        if (!i || peek(i) != ':' || !isdig(peek(i + 1)))
            return 0;
        i = run(i + 1, isdig);
    }
    return i;
}

bool lit(size_t i, const char *s)
{
    for (; *s; s++, i++)
        if (peek(i) != static_cast<unsigned char>(*s))
            return false;
    return true;
}

// "is" blanks "not" and one blank; "not" blanks "in" and one blank.
size_t m_two_words(const char *w1, const char *w2)
{
    size_t n1 = strlen(w1), n2 = strlen(w2);
    if (!lit(0, w1) || !isblank_nl(peek(n1)))
        return 0;
    size_t i = run(n1, isblank_nl);
    if (!lit(i, w2) || !isblank_nl(peek(i + n2)))
        return 0;
    return i + n2 + 1;
}

struct Op {
    const char *text;
    int tok;
};
const Op ops[] = {{"<=", LSE}, {">=", GRE}, {"!=", NEQ}, {">>", SHIFTR}, {"<<", SHIFTL},
                  {"<>", INOUT}, {"><", INOUT}, {"=>", IN_SYM}, {"<", LSS}, {">", GRT},
                  {"!", NOT}};

size_t m_op(int *tok)
{
    for (const Op &o : ops)
        if (lit(0, o.text)) {
            *tok = o.tok;
            return strlen(o.text);
        }
    return 0;
}

const Op keywords[] = {
    {"accept", _ACCEPT}, {"pass", _ACCEPT}, {"reject", _REJECT}, {"drop", _DROP},
    {"hold", _HOLD}, {"vanish", _VANISH}, {"and", AND}, {"or", OR}, {"xor", XOR},
    {"not", NOT}, {"netof", NETOF}, {"dynamic", DYNAMIC}, {"expires", EXPIRES},
    {"refresh", REFRESH}, {"limit", LIMIT}, {"expcall", EXPCALL}, {"keep", KEEP},
    {"nexpires", NEXPIRES}, {"define", DEFINE}, {"in", IN}, {"from", FROM},
    {"record", RECORD}, {"modify", MODIFY}, {"delete", DELETE}, {"do", DO}, {"if", IF},
    {"log", LOG}, {"packet", PACKET}, {"call", CALL}, {"set", SET}, {"pop", POP},
    {"push", PUSH}, {"get", GET}, {"to", TO}, {"date", DATE}, {"day", DAY}, {"tod", TIME},
    {"host", HOST}, {"interface", INTERFACE}, {"interfaces", INTERFACE}, {"ifid", IFID},
    {"ifaddr", IFADDR}, {"direction", DIRECTION}, {"packetid", PACKETID},
    {"xlatesrc", XLATESRC}, {"xlatedst", XLATEDST}, {"xlatesport", XLATESPORT},
    {"xlatedport", XLATEDPORT}, {"fwline", FWLINE}, {"fwrule", FWRULE}, {"domains", DOMAIN},
    {"nets", NET}, {"hosts", HOSTS}, {"format", FORMAT}, {"static", STATIC}};

// The longest keyword that the input starts with.
size_t m_keyword(int *tok)
{
    size_t best = 0;
    for (const Op &k : keywords) {
        size_t n = strlen(k.text);
        if (n > best && lit(0, k.text)) {
            best = n;
            *tok = k.tok;
        }
    }
    size_t n = m_two_words("not", "in");
    if (n > best) {
        best = n;
        *tok = NOTIN;
    }
    return best;
}

// A name whose first letter may be either case.
bool name_at(size_t i, const char *name)
{
    int c = peek(i);
    if (c != name[0] && c != tolower(static_cast<unsigned char>(name[0])))
        return false;
    return lit(i + 1, name + 1);
}

const char *const days_long[] = {"Sunday", "Monday", "Tuesday", "Wednesday",
                                 "Thursday", "Friday", "Saturday"};
const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

size_t m_day(int *wday)
{
    size_t best = 0;
    for (int d = 0; d < 7; d++) {
        std::string shortname(days_long[d], 3);
        size_t n = name_at(0, days_long[d]) ? strlen(days_long[d])
                   : name_at(0, shortname.c_str()) ? 3
                                                   : 0;
        if (n > best) {
            best = n;
            *wday = d;
        }
    }
    return best;
}

size_t m_month()
{
    for (const char *m : months)
        if (name_at(0, m)) {
            if (!isblank_nl(peek(3)))
                return 0;
            size_t i = run(3, isblank_nl);
            return isdig(peek(i)) ? run(i, isdig) : 0;
        }
    return 0;
}

size_t m_ident() { return isidstart(peek(0)) ? run(1, isidchar) : 0; }
size_t m_domain() { return peek(0) == '.' ? run(1, isidchar) : 0; }

// Line marker at line start: '#', blanks, digits [, blanks, "name"].
size_t m_marker(bool with_name)
{
    if (!S.bol || peek(0) != '#')
        return 0;
    size_t i = run(1, [](int c) { return c == ' ' || c == '\t'; });
    if (!isdig(peek(i)))
        return 0;
    i = run(i, isdig);
    if (!with_name)
        return i;
    size_t j = run(i, [](int c) { return c == ' ' || c == '\t'; });
    if (j == i || peek(j) != '"')
        return 0;
    j++;
    while (j < LIM && peek(j) != '"' && peek(j) != '\n' && peek(j) != EOF)
        j++;
    return peek(j) == '"' ? j + 1 : 0;
}

enum Rule {
    R_DEC, R_SEGREG, R_SEGREGID, R_OCT, R_HEX, R_IP, R_TIME, R_CHAR, R_IS, R_ISNOT, R_OP,
    R_KEYWORD, R_QUOTE, R_COMMENT, R_EXPORT, R_MARKER_NAME, R_MARKER, R_DAY, R_MONTH,
    R_IDENT, R_DOMAIN, R_OTHER  // blanks and newlines are handled before the matchers
};

// Left out of the echo: the line on which a comment or line marker stands.
void echo_drop_line()
{
    fw_stat_rewind('\n');
    fw_stat_rewind('\n');
    fw_stat_rec('\n');
}

// Discards the rest of the line, leaving the newline.
void skip_to_eol()
{
    for (int c = peek(0); c != EOF && c != '\n'; c = peek(0))
        nextc();
}

int lex_string()
{
    std::string s;
    for (;;) {
        int c = nextc();
        if (c == EOF) {
            count_newlines(s);
            userr(1, 0, "ERROR: unterminated string");
            return -1;
        }
        if (c == '"') {
            if (!s.empty() && s.back() == '\\') {
                s.back() = '"';
                continue;
            }
            break;
        }
        s.push_back(static_cast<char>(c));
        if (s.size() >= LIM)
            too_long();
    }
    peek(0);
    count_newlines(s);
    yylval.str = pt_strndup(s.data(), s.size());
    return IDENT;
}

int lex_export()
{
    int c;
    while ((c = peek(0)) == ' ' || c == '\t' || c == '\n') {
        nextc();
        if (c == '\n')
            newline();
    }
    std::string s;
    bool too_big = false;
    if (peek(0) == '{') {
        nextc();
        int depth = 1;
        bool quoted = false;
        while ((c = nextc()) != EOF) {
            if (c == '\n')
                newline();
            if (c == '"')
                quoted = !quoted;
            else if (!quoted && c == '{')
                depth++;
            else if (!quoted && c == '}' && --depth == 0)
                break;
            if (s.size() < FWC_EXPORT_LIMIT)
                s.push_back(static_cast<char>(c));
            else
                too_big = true;
        }
    }
    if (too_big)
        userr(1, 0, "ERROR: export text longer than %zu bytes", FWC_EXPORT_LIMIT);
    yylval.str = pt_strndup(s.data(), s.size());
    return DUMP;
}

void lex_marker(bool with_name)
{
    const char *p = S.text.c_str() + 1;
    while (*p == ' ' || *p == '\t')
        p++;
    long n = 0;
    for (; isdig(*p); p++)
        n = n < INT_MAX / 10 ? n * 10 + (*p - '0') : INT_MAX;
    if (with_name) {
        while (*p == ' ' || *p == '\t')
            p++;
        S.file = p;  // the name with its quotes
    }
    skip_to_eol();
    S.line = static_cast<int>(n) - 1;  // the marker's own newline is still to come
    echo_drop_line();
    if (with_name)
        derror(1, 0, 0, "at %s, line: %ld", S.file.c_str(), n);
    else
        derror(1, 0, 0, "line: %ld", n);
}

// Scans one token: its code, or -1 for text that yields none.
int lex_one()
{
    if (peek(0) == EOF) {
        if (!S.wrapped) {
            S.wrapped = true;
            yywrap();
        }
        return 0;
    }
    int c = peek(0);
    // Blanks and newlines start no other token: the common case is quick.
    if (c == ' ' || c == '\t') {
        nextc();
        peek(0);
        return -1;
    }
    if (c == '\n') {
        nextc();
        peek(0);
        newline();
        return -1;
    }
    size_t len[R_OTHER + 1] = {};
    int optok = 0, kwtok = 0, wday = 0;
    bool lower = c >= 'a' && c <= 'z', alpha = lower || (c >= 'A' && c <= 'Z');
    if (isdig(c)) {
        len[R_DEC] = m_dec();
        len[R_OCT] = m_oct();
        len[R_HEX] = m_hex();
        len[R_IP] = m_ip();
        len[R_TIME] = m_time();
    }
    if (c == 's' || c == 'S') {
        len[R_SEGREG] = m_segreg();
        len[R_SEGREGID] = m_segregid();
    }
    len[R_CHAR] = (c != 0 && strchr("[]():+-/*%|&^;{},@~=", c)) ? 1 : 0;
    if (c == 'i') {
        len[R_IS] = lit(0, "is") ? 2 : 0;
        len[R_ISNOT] = m_two_words("is", "not");
    }
    if (c != 0 && strchr("<>!=", c))
        len[R_OP] = m_op(&optok);
    if (lower)
        len[R_KEYWORD] = m_keyword(&kwtok);
    len[R_QUOTE] = c == '"' ? 1 : 0;
    len[R_COMMENT] = lit(0, "//") ? 2 : 0;
    len[R_EXPORT] = c == 'e' && lit(0, "export") ? 6 : 0;
    if (c == '#') {
        len[R_MARKER_NAME] = m_marker(true);
        len[R_MARKER] = m_marker(false);
    }
    if (alpha) {
        len[R_DAY] = m_day(&wday);
        len[R_MONTH] = m_month();
    }
    len[R_IDENT] = m_ident();
    len[R_DOMAIN] = m_domain();
    len[R_OTHER] = 1;
    int rule = R_OTHER;
    for (int r = R_OTHER - 1; r >= 0; r--)
        if (len[r] >= len[rule])
            rule = r;
    if (len[rule] >= LIM)
        too_long();
    take(len[rule]);
    const char *t = S.text.c_str();
    switch (rule) {
    case R_DEC:
        yylval.num = static_cast<int>(static_cast<uint32_t>(strtoull(t, nullptr, 10)));
        return NUMBER;
    case R_SEGREG:
    case R_SEGREGID:
        yylval.num = static_cast<int>(strtoul(t + 2, nullptr, 10));
        return rule == R_SEGREG ? SEGREG : SEGREGID;
    case R_OCT: yylval.num = static_cast<int>(otoi(t)); return NUMBER;
    case R_HEX: yylval.num = static_cast<int>(htoi(t)); return NUMBER;
    case R_IP: yylval.num = static_cast<int>(ntoi(t)); return NUMBER;
    case R_TIME: yylval.num = ttoi(t); return TIME_SPEC;
    case R_CHAR: return t[0];
    case R_IS: return '=';
    case R_ISNOT: count_newlines(S.text); return NEQ;
    case R_OP: return optok;
    case R_KEYWORD:
        count_newlines(S.text);
        switch (kwtok) {
        case EXPIRES: case REFRESH: case LIMIT: case EXPCALL: case KEEP:
            yylval.str = pt_strdup(t);
            break;
        case NEXPIRES:
            yylval.str = pt_strdup(t + 1);
            break;
        default:
            break;
        }
        return kwtok;
    case R_QUOTE: return lex_string();
    case R_COMMENT:
        skip_to_eol();
        peek(0);
        echo_drop_line();
        return -1;
    case R_EXPORT: return lex_export();
    case R_MARKER_NAME: lex_marker(true); return -1;
    case R_MARKER: lex_marker(false); return -1;
    case R_DAY: yylval.num = make_day(wday); return DAY_IN_WEEK;
    case R_MONTH: {
        std::string s = S.text;
        count_newlines(s);
        yylval.num = day_in_month(s.c_str());
        return DAY_IN_MONTH;
    }
    case R_IDENT:
        yylval.str = pt_strdup(t);
        return IDENT;
    case R_DOMAIN:
        yylval.str = pt_strdup(t);
        return DOMAIN_NAME;
    default: {
        std::string shown = S.text;
        userr(1, 0, "ERROR: illegal token <%s>", shown.c_str());
        return -1;
    }
    }
}

} // namespace

// Set while the token just returned stands for a lexical error that has
// been reported already.
static bool lex_error_reported = false;

bool fwc_lex_error_reported() { return lex_error_reported; }

int yylex()
{
    lex_error_reported = false;
    for (;;) {
        int tok;
        try {
            tok = lex_one();
        } catch (const FwcAbandon &) {
            // Already reported. The token is one that no state accepts, so
            // the parser detects the error as for any bad token: at the
            // start of a statement it first enters the statement, where
            // recovery can resume after the next ';' (the error token of
            // the generator would find no such state there and end the
            // parse). yyerror stays silent for it.
            lex_error_reported = true;
            return YYUNDEF;
        }
        if (tok >= 0)
            return tok;
    }
}

static void lex_reset()
{
    S.fp = nullptr;
    S.buf = nullptr;
    S.len = S.pos = 0;
    S.src_eof = false;
    S.la.clear();
    S.lap = 0;
    S.bol = true;
    S.file.clear();
    S.line = 1;
    S.wrapped = false;
    S.text.clear();
    S.recording = false;
    S.echo.clear();
}

void fwc_lex_file(FILE *fp)
{
    lex_reset();
    S.fp = fp;
}

void fwc_lex_string(const char *buf, size_t len)
{
    lex_reset();
    S.buf = buf;
    S.len = len;
}

void fwc_lex_set_position(const char *file, int line)
{
    S.file = file ? file : "";
    S.line = line;
}

int mgetc(FILE *stream)
{
    int c = getc(stream);
    if (c != EOF)
        fw_stat_rec(c);
    return c;
}

// ---- statement echo ---------------------------------------------------------

void fw_stat_start()
{
    if (!S.echo_ready) {
        try {
            S.echo.reserve(65536);
        } catch (const std::bad_alloc &) {
            interr(1, 0, "fw_stat_start", "calloc failed");
        }
        S.echo_ready = true;
    }
    S.echo.clear();
    S.recording = true;
    fw_stat_rec('\n');
}

void fw_stat_rec(int c)
{
    if (!S.recording)
        return;
    try {
        S.echo.push_back(static_cast<char>(c));
        if (c == '\n') {
            size_t n = S.echo.size();
            if (n >= 3 && S.echo.compare(n - 3, 3, "\n#\n") == 0)
                S.echo.pop_back();
            else
                S.echo.push_back('#');
        }
    } catch (const std::bad_alloc &) {
        interr(1, 0, "fw_stat_rec", "statement too long");
    }
}

void fw_stat_rewind(int c)
{
    if (!S.recording)
        return;
    size_t at = S.echo.rfind(static_cast<char>(c));
    if (at != std::string::npos)
        S.echo.erase(at);
}

char *fw_stat_end()
{
    S.recording = false;
    return S.echo.data();  // std::string keeps its terminating NUL
}

const char *fw_at_file() { return S.file.c_str(); }
int fw_at_line() { return S.line; }

int yywrap()
{
    fwc_add_counters();
    return 1;
}

// ---- literal values --------------------------------------------------------

void fwc_set_now(time_t t) { fixed_now = t; }

static time_t now() { return fixed_now ? fixed_now : time(nullptr); }

uint32_t otoi(const char *s)
{
    uint32_t v = 0;
    for (const char *p = s; *p; p++) {
        if (*p < '0' || *p > '7')
            interr(1, 0, "otoi", "bad octal %s", s);
        v = v * 8 + static_cast<uint32_t>(*p - '0');
    }
    return v;
}

uint32_t htoi(const char *s)
{
    uint32_t v = 0;
    const char *p = s;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X'))
        p += 2;
    for (; *p; p++) {
        int c = static_cast<unsigned char>(*p);
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else {
            interr(1, 0, "htoi", "bad hex %d:%d [%c] %s", static_cast<int>(p - s), c, c, s);
            d = 0;
        }
        v = v * 16 + static_cast<uint32_t>(d);
    }
    return v;
}

uint32_t ntoi(const char *s)
{
    uint32_t groups[4] = {};
    int n = 0;
    for (const char *p = s; *p && n < 4; n++) {
        uint32_t g = 0;
        for (; isdig(*p); p++)
            g = g * 10 + static_cast<uint32_t>(*p - '0');
        groups[n] = g;
        if (*p == '.')
            p++;
    }
    int netgroups = groups[0] < 128 ? 1 : groups[0] < 192 ? 2 : 3;
    if (n < netgroups) {
        userr(1, 0, "ERROR: bad ip address <%s>", s);
        return 0;
    }
    uint32_t net = 0;
    for (int i = 0; i < netgroups; i++)
        net |= groups[i] << (24 - 8 * i);
    uint32_t host = 0;
    for (int i = netgroups; i < n; i++)
        host = (host << 8) + groups[i];
    return net + host;
}

// A decimal group, saturating instead of overflowing.
static int satoi(const char *&p)
{
    long v = 0;
    for (; isdig(*p); p++)
        v = v < INT_MAX / 10 ? v * 10 + (*p - '0') : INT_MAX;
    return static_cast<int>(v);
}

int ttoi(const char *s)
{
    const char *p = s;
    int h = satoi(p);
    if (*p == ':')
        p++;
    int m = satoi(p);
    if (*p == ':')
        p++;
    int sec = satoi(p);
    if (h > 23) {
        userr(0, 0, "NOTE: hour %d taken as %d", h, h % 24);
        h %= 24;
    }
    if (m > 59 || sec > 59) {
        userr(1, 0, "ERROR: bad time specification <%s>", s);
        return 0;
    }
    return h * 3600 + m * 60 + sec;
}

static time_t local_midnight(struct tm *tmv)
{
    time_t t = now();
    localtime_r(&t, tmv);
    struct tm mid = *tmv;
    mid.tm_hour = mid.tm_min = mid.tm_sec = 0;
    mid.tm_isdst = -1;
    return mktime(&mid);
}

int make_day(int wday)
{
    struct tm tmv;
    time_t mid = local_midnight(&tmv);
    return static_cast<int>(mid / 86400) + (wday - tmv.tm_wday);
}

int make_date(int month, int day)
{
    struct tm tmv;
    local_midnight(&tmv);
    struct tm d = {};
    d.tm_year = tmv.tm_year;
    d.tm_mon = month;
    d.tm_mday = day;
    d.tm_isdst = -1;
    return static_cast<int>(mktime(&d) / 86400);
}

int day_in_month(const char *s)
{
    int month = 0;
    for (int m = 0; m < 12; m++)
        if (strncmp(s + 1, months[m] + 1, 2) == 0 && tolower(static_cast<unsigned char>(s[0])) ==
                                                         tolower(static_cast<unsigned char>(months[m][0]))) {
            month = m;
            break;
        }
    const char *p = s + 3;
    while (isblank_nl(*p))
        p++;
    int day = satoi(p);
    if (day < 1 || day > 31) {
        userr(1, 0, "ERROR: bad date <%s>", s);
        return 0;
    }
    return make_date(month, day);
}
