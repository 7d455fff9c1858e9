// The KESTREL scanner around its automaton (fwlex.l): each token is
// decided by the automaton in one pass over its characters; here its value
// is computed, the position kept, and the characters recorded in the
// statement echo.
//
// The echo records what the scanner has read: every character of a token,
// and the one after it, which a longest-match scanner looks at before it
// knows that the token ends there. The source is read in large blocks, so
// the scanner counts instead what it has consumed, keeps the source bytes
// that the echo has not yet taken, and makes the echo up to that point
// whenever it is asked for (statement start and end, a line left out).
#include "fwc/fwlex.h"

#include "fwc/derror.h"
#include "fwc/fwlex_rules.h"
#include "fwc/nfwc.hpp"
#include "fwc/ptree.h"

#include <cerrno>
#include <cctype>
#include <climits>
#include <cstring>
#include <string>

// The automaton's own functions (generated from fwlex.l).
int fwcdfa_lex(yyscan_t scanner);
int fwcdfa_lex_init(yyscan_t *scanner);
int fwcdfa_lex_destroy(yyscan_t scanner);
void fwcdfa_restart(FILE *in, yyscan_t scanner);
char *fwcdfa_get_text(yyscan_t scanner);
int fwcdfa_get_leng(yyscan_t scanner);

namespace {

struct Scanner {
    // source
    FILE *fp = nullptr;
    const char *buf = nullptr;
    size_t len = 0, pos = 0;
    int pending = -1;         // a byte read ahead of the automaton, or -1
    bool src_eof = false;
    int read_errno = 0;       // why reading the source failed, or 0
    yyscan_t dfa = nullptr;   // the automaton's state
    // what has been read, for the echo (positions count from the start)
    size_t consumed = 0;      // characters the scanner has consumed
    bool la = false;          // it has also looked at the one after them
    size_t given = 0;         // bytes handed to the automaton
    std::string hist;         // those from hist_base on
    size_t hist_base = 0;
    size_t rec = 0;           // the echo has taken account of all before this
    // position
    std::string file;
    int line = 1;
    bool wrapped = false;
    // statement echo
    std::string echo;
    bool recording = false;
    bool echo_ready = false;
};

Scanner S;
time_t fixed_now = 0;

// One byte of the source, or -1 at its end.
int src_byte()
{
    if (S.src_eof)
        return -1;
    if (S.fp) {
        int c = getc(S.fp);
        if (c == EOF) {
            if (ferror(S.fp) && !S.read_errno)
                S.read_errno = errno ? errno : EIO;
            S.src_eof = true;
            return -1;
        }
        return c;
    }
    if (S.pos >= S.len) {
        S.src_eof = true;
        return -1;
    }
    return static_cast<unsigned char>(S.buf[S.pos++]);
}

bool isdig(int c) { return c >= '0' && c <= '9'; }
bool isblank_nl(int c) { return c == ' ' || c == '\t' || c == '\n'; }

void newline()
{
    if (S.line < INT_MAX)  // a line marker may have set the largest line
        S.line++;
    if (fw_nlines < INT_MAX)
        fw_nlines++;
}

void count_newlines(const char *t, size_t n)
{
    for (const char *p = t, *e = t + n; (p = static_cast<const char *>(memchr(p, '\n', e - p)));
         p++)
        newline();
}

[[noreturn]] void too_long()
{
    fwc_printf(1, "Input string too long, limit %d\n", FWC_TOKEN_LIMIT);
    fwc_exit(1);
}

// ---- the statement echo --------------------------------------------------------

void rec_char(int c)
{
    std::string &e = S.echo;
    if (c == '\n') {
        // After a newline a '#'; an empty line only once.
        size_t n = e.size();
        if (n >= 2 && e[n - 2] == '\n' && e[n - 1] == '#')
            return;
        e.push_back('\n');
        e.push_back('#');
        return;
    }
    e.push_back(static_cast<char>(c));
}

// Records one character now.
void fw_stat_rec_now(int c)
{
    if (!S.recording)
        return;
    try {
        rec_char(c);
    } catch (const std::bad_alloc &) {
        interr(1, 0, "fw_stat_rec", "statement too long");
    }
}

// Records n characters read from the source.
void rec_text(const char *t, size_t n)
{
    if (!S.recording)
        return;
    try {
        const char *e = t + n;
        while (t < e) {
            const char *nl = static_cast<const char *>(memchr(t, '\n', static_cast<size_t>(e - t)));
            const char *stop = nl ? nl : e;
            S.echo.append(t, static_cast<size_t>(stop - t));
            if (!nl)
                break;
            rec_char('\n');
            t = nl + 1;
        }
    } catch (const std::bad_alloc &) {
        interr(1, 0, "fw_stat_rec", "statement too long");
    }
}

// The position up to which a longest-match scanner has read: what it has
// consumed and, after a token, the character after it (read to know that
// the token ends there).
size_t read_end()
{
    if (!S.la)
        return S.consumed;
    if (S.consumed < S.given || fwc_lex_peek() >= 0)
        return S.consumed + 1;
    return S.consumed;
}

// Brings the echo up to what has been read. The echo is made when it is
// asked for (at the start and end of a statement, and where a line is
// left out), from the source bytes kept since.
void catch_up()
{
    size_t end = read_end();
    if (end <= S.rec)
        return;
    if (S.recording) {
        size_t to = std::min(end, S.given);
        if (to > S.rec)
            rec_text(S.hist.data() + (S.rec - S.hist_base), to - S.rec);
        if (end > S.given)  // the byte the source holds next
            fw_stat_rec_now(static_cast<unsigned char>(S.pending));
    }
    S.rec = end;
    // The bytes before are no longer needed.
    size_t drop = std::min(S.rec, S.given) - S.hist_base;
    if (drop > 65536 && drop > S.hist.size() / 2) {
        S.hist.erase(0, drop);
        S.hist_base += drop;
    }
}

// The token just matched (n characters) has been consumed; the scanner
// looks at the one after it.
void read_token(size_t n)
{
    S.consumed += n;
    S.la = true;
}

// One character consumed after the token (export text).
int getc_after()
{
    int c = fwcdfa_getc(S.dfa);
    if (c < 0)
        return -1;
    S.consumed++;
    S.la = false;
    return c;
}

// Gives back the character getc_after gave last; the scanner has looked at it.
void unget_after(int c, int last)
{
    fwcdfa_ungetc(c, last, S.dfa);
    S.consumed--;
    S.la = true;
}

// Left out of the echo: the line on which a comment or line marker stands.
void echo_drop_line()
{
    fw_stat_rewind('\n');
    fw_stat_rewind('\n');
    fw_stat_rec('\n');
}

// ---- tokens with more to them than their rule --------------------------------------

// A quoted string: the text between the quotes, with the backslash before
// each quote inside removed.
int lex_string(const char *t, size_t n, bool closed)
{
    std::string s;
    const char *e = t + n - (closed ? 1 : 0);
    for (const char *p = t + 1; p < e; p++) {
        if (*p == '\\' && p + 1 < e && p[1] == '"')
            continue;
        s.push_back(*p);
    }
    if (s.size() >= FWC_TOKEN_LIMIT)
        too_long();
    count_newlines(s.data(), s.size());
    if (!closed) {
        userr(1, 0, "ERROR: unterminated string");
        return -1;
    }
    yylval.str = pt_strndup(s.data(), s.size());
    return IDENT;
}

// "export": blanks, then the text between the braces that follow, if any.
int lex_export()
{
    int c, last = 't';
    while ((c = getc_after()) == ' ' || c == '\t' || c == '\n') {
        if (c == '\n')
            newline();
        last = c;
    }
    std::string s;
    bool too_big = false;
    if (c == '{') {
        int depth = 1;
        bool quoted = false;
        while ((c = getc_after()) >= 0) {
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
    } else if (c >= 0) {
        unget_after(c, last);
    }
    if (too_big)
        userr(1, 0, "ERROR: export text longer than %zu bytes", FWC_EXPORT_LIMIT);
    yylval.str = pt_strndup(s.data(), s.size());
    return DUMP;
}

// The parts of a line marker "# N "name" rest".
struct Marker {
    const char *blanks_end, *digits_end;
    const char *name = nullptr, *name_end = nullptr;  // with its quotes

    explicit Marker(const char *t)
    {
        const char *p = t + 1;
        while (*p == ' ' || *p == '\t')
            p++;
        blanks_end = p;
        while (*p >= '0' && *p <= '9')
            p++;
        digits_end = p;
        while (*p == ' ' || *p == '\t')
            p++;
        if (p > digits_end && *p == '"') {
            const char *close = strchr(p + 1, '"');
            if (close && !memchr(p + 1, '\n', static_cast<size_t>(close - p - 1))) {
                name = p;
                name_end = close + 1;
            }
        }
    }
};

// "# N" and "# N "name"" with the rest of the line. A marker is scanned
// as the token limit allows: its blanks and digits within it, its name
// ending before it (a name that ends after it is no name).
void lex_marker(const char *t, bool with_name)
{
    Marker m(t);
    long n = 0;
    for (const char *p = m.blanks_end; p < m.digits_end; p++)
        n = n < INT_MAX / 10 ? n * 10 + (*p - '0') : INT_MAX;
    if (static_cast<size_t>(m.digits_end - t) >= FWC_TOKEN_LIMIT)
        too_long();
    if (with_name) {
        size_t close = static_cast<size_t>(m.name_end - 1 - t);
        if (close + 1 >= FWC_TOKEN_LIMIT && close <= FWC_TOKEN_LIMIT)
            too_long();
        if (close > FWC_TOKEN_LIMIT)
            with_name = false;
        else
            S.file.assign(m.name, m.name_end);
    }
    S.line = static_cast<int>(n) - 1;  // the marker's own newline is still to come
    echo_drop_line();
    if (with_name)
        derror(1, 0, 0, "at %s, line: %ld", S.file.c_str(), n);
    else
        derror(1, 0, 0, "line: %ld", n);
}

int day_of(const char *t)
{
    switch (tolower(static_cast<unsigned char>(t[0]))) {
    case 's': return t[1] == 'u' ? 0 : 6;
    case 'm': return 1;
    case 't': return t[1] == 'u' ? 2 : 4;
    case 'w': return 3;
    default: return 5;
    }
}

const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Scans one token: its code, or -1 for text that yields none.
int lex_one()
{
    int r = fwcdfa_lex(S.dfa);
    if (r == 0) {
        if (!S.wrapped) {
            S.wrapped = true;
            yywrap();
        }
        return 0;
    }
    const char *t = fwcdfa_get_text(S.dfa);
    size_t n = static_cast<size_t>(fwcdfa_get_leng(S.dfa));
    read_token(n);
    switch (r) {
    case R_STRING:
    case R_OPEN_STRING:
        return lex_string(t, n, r == R_STRING);
    case R_COMMENT:
        echo_drop_line();
        return -1;
    case R_MARKER_NAME:
    case R_MARKER:
        lex_marker(t, r == R_MARKER_NAME);
        return -1;
    default:
        break;
    }
    if (n >= FWC_TOKEN_LIMIT)
        too_long();
    if (r >= FWC_KW) {
        int tok = r - FWC_KW;
        switch (tok) {
        case EXPIRES: case REFRESH: case LIMIT: case EXPCALL: case KEEP:
            yylval.str = pt_strndup(t, n);
            break;
        case NEXPIRES:
            yylval.str = pt_strndup(t + 1, n - 1);
            break;
        case NOTIN:
            count_newlines(t, n);
            break;
        default:
            break;
        }
        return tok;
    }
    switch (r) {
    case R_DEC: {
        // Beyond 19 digits the platform's conversion decides (it saturates).
        uint64_t v = 0;
        if (n <= 19)
            for (size_t i = 0; i < n; i++)
                v = v * 10 + static_cast<uint64_t>(t[i] - '0');
        else
            v = strtoull(t, nullptr, 10);
        yylval.num = static_cast<int>(static_cast<uint32_t>(v));
        return NUMBER;
    }
    case R_SEGREG:
    case R_SEGREGID:
        yylval.num = static_cast<int>(strtoul(t + 2, nullptr, 10));
        return r == R_SEGREG ? SEGREG : SEGREGID;
    case R_OCT: yylval.num = static_cast<int>(otoi(t)); return NUMBER;
    case R_HEX: yylval.num = static_cast<int>(htoi(t)); return NUMBER;
    case R_IP: yylval.num = static_cast<int>(ntoi(t)); return NUMBER;
    case R_TIME: yylval.num = ttoi(t); return TIME_SPEC;
    case R_CHAR: return t[0];
    case R_IS: return '=';
    case R_ISNOT: count_newlines(t, n); return NEQ;
    case R_EXPORT: return lex_export();
    case R_DAY: yylval.num = make_day(day_of(t)); return DAY_IN_WEEK;
    case R_MONTH: {
        std::string s(t, n);
        count_newlines(t, n);
        yylval.num = day_in_month(s.c_str());
        return DAY_IN_MONTH;
    }
    case R_IDENT:
        yylval.str = pt_strndup(t, n);
        return IDENT;
    case R_DOMAIN:
        yylval.str = pt_strndup(t, n);
        return DOMAIN_NAME;
    default: {
        std::string shown(t, n);
        userr(1, 0, "ERROR: illegal token <%s>", shown.c_str());
        return -1;
    }
    }
}

} // namespace

void fwc_lex_blank(int n)
{
    S.consumed += static_cast<size_t>(n);
    S.la = true;
}

void fwc_lex_newline()
{
    S.consumed++;
    S.la = true;
    newline();
}

int fwc_lex_marker_rule(const char *line)
{
    Marker m(line);
    if (static_cast<size_t>(m.blanks_end - line) >= FWC_TOKEN_LIMIT)
        return R_OTHER;
    return m.name ? R_MARKER_NAME : R_MARKER;
}

static size_t read_source(char *buf, size_t max);

size_t fwc_lex_read(char *buf, size_t max)
{
    size_t n = read_source(buf, max);
    S.hist.append(buf, n);
    S.given += n;
    return n;
}

static size_t read_source(char *buf, size_t max)
{
    size_t n = 0;
    if (S.pending >= 0 && max > 0) {
        buf[n++] = static_cast<char>(S.pending);
        S.pending = -1;
    }
    if (S.src_eof || n >= max)
        return n;
    if (S.fp) {
        size_t got = fread(buf + n, 1, max - n, S.fp);
        if (got < max - n) {
            if (ferror(S.fp) && !S.read_errno)
                S.read_errno = errno ? errno : EIO;
            if (got == 0)
                S.src_eof = true;
        }
        return n + got;
    }
    size_t got = std::min(max - n, S.len - S.pos);
    memcpy(buf + n, S.buf + S.pos, got);
    S.pos += got;
    if (got == 0)
        S.src_eof = true;
    return n + got;
}

int fwc_lex_peek()
{
    if (S.pending < 0)
        S.pending = src_byte();
    return S.pending;
}

int fwc_lex_read_errno() { return S.read_errno; }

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
    S.pending = -1;
    S.src_eof = false;
    S.read_errno = 0;
    S.consumed = S.given = S.hist_base = S.rec = 0;
    S.la = false;
    S.hist.clear();
    S.file.clear();
    S.line = 1;
    S.wrapped = false;
    S.recording = false;
    S.echo.clear();
    if (!S.dfa && fwcdfa_lex_init(&S.dfa) != 0)
        interr(1, -1, "yylex", "cannot set up the scanner");
    fwcdfa_restart(nullptr, S.dfa);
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
    S.recording = false;
    catch_up();  // what was read before does not belong to this echo
    S.echo.clear();
    S.recording = true;
    fw_stat_rec_now('\n');
}

void fw_stat_rec(int c)
{
    catch_up();
    fw_stat_rec_now(c);
}

void fw_stat_rewind(int c)
{
    catch_up();
    if (!S.recording)
        return;
    size_t at = S.echo.rfind(static_cast<char>(c));
    if (at != std::string::npos)
        S.echo.erase(at);
}

char *fw_stat_end()
{
    catch_up();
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
