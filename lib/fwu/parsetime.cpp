#include "fwu/parsetime.h"

#include "fwu/stime.h"

#include <cctype>
#include <cstring>
#include <initializer_list>
#include <strings.h>

namespace {

// ---------------------------------------------------------------------------
// Tokens

enum TokKind { T_END, T_NUM, T_WORD };

struct pttok {
    TokKind kind = T_END;
    const char *s = nullptr;   // start of the token's text
    size_t len = 0;
    char before = 0;           // separator right before the token, or 0
    char after = 0;            // first non-blank character after it, or 0
    const char *end = nullptr; // where the next token's search starts
};

bool is_sep(char c)
{
    return c && strchr("(),-./:", c) != nullptr;
}

bool is_blank(char c)
{
    return isspace(static_cast<unsigned char>(c)) != 0;
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

pttok pttoken(const char *text, const char *p)
{
    pttok t;
    while (*p && (is_blank(*p) || is_sep(*p)))
        p++;
    t.end = p;
    if (!*p)
        return t;
    t.s = p;
    if (is_digit(*p)) {
        t.kind = T_NUM;
        while (is_digit(*p))
            p++;
    } else {
        t.kind = T_WORD;
        while (*p && !is_digit(*p) && !is_sep(*p) && !is_blank(*p))
            p++;
    }
    t.len = static_cast<size_t>(p - t.s);
    t.end = p;
    t.before = t.s > text && is_sep(t.s[-1]) ? t.s[-1] : 0;
    const char *q = p;
    while (is_blank(*q))
        q++;
    t.after = *q;
    return t;
}

// ---------------------------------------------------------------------------
// Words

enum WordKind { W_MONTH, W_WDAY, W_12HOUR, W_IGNORE };

struct ptword {
    const char *name;
    WordKind kind;
    int value;
};

const ptword words[] = {
    {"january", W_MONTH, 0},    {"february", W_MONTH, 1}, {"march", W_MONTH, 2},
    {"april", W_MONTH, 3},      {"may", W_MONTH, 4},      {"june", W_MONTH, 5},
    {"july", W_MONTH, 6},       {"august", W_MONTH, 7},   {"september", W_MONTH, 8},
    {"october", W_MONTH, 9},    {"november", W_MONTH, 10}, {"december", W_MONTH, 11},
    {"sunday", W_WDAY, 0},      {"monday", W_WDAY, 1},    {"tuesday", W_WDAY, 2},
    {"wednesday", W_WDAY, 3},   {"thursday", W_WDAY, 4},  {"friday", W_WDAY, 5},
    {"saturday", W_WDAY, 6},    {"noon", W_12HOUR, 12},   {"midnight", W_12HOUR, 0},
    {"at", W_IGNORE, 0},
};

// Does the word equal the first characters of name (without regard to
// case)? exact tells whether it is the whole name.
bool ptmatchstr(const char *w, size_t len, const char *name, bool *exact)
{
    size_t n = strlen(name);
    if (len > n || strncasecmp(w, name, len) != 0)
        return false;
    *exact = len == n;
    return true;
}

// The word table entry of a word token: an entry of the same length wins at
// once; otherwise the one entry the word begins; none when unknown or
// ambiguous.
const ptword *ptitoken(const pttok &t)
{
    const ptword *found = nullptr;
    int prefixes = 0;
    for (const auto &w : words) {
        bool exact = false;
        if (!ptmatchstr(t.s, t.len, w.name, &exact))
            continue;
        if (exact)
            return &w;
        found = &w;
        prefixes++;
    }
    return prefixes == 1 ? found : nullptr;
}

bool is_time_word(const pttok &t)
{
    if (t.kind != T_WORD)
        return false;
    const ptword *w = ptitoken(t);
    return w && w->kind == W_12HOUR;
}

bool is_month_word(const pttok &t)
{
    if (t.kind != T_WORD)
        return false;
    const ptword *w = ptitoken(t);
    return w && w->kind == W_MONTH;
}

// ---------------------------------------------------------------------------
// The parser

bool ptstash(int *field, int value)
{
    if (*field == -1) {
        *field = value;
        return true;
    }
    return *field == value;
}

class Parser {
public:
    Parser(const char *text, tm *t) : text_(text), pos_(text), tm_(t) {}

    bool run()
    {
        for (;;) {
            pttok t = next();
            if (t.kind == T_END)
                return pt12hack();
            if (t.kind == T_WORD) {
                if (!word(t))
                    return false;
                continue;
            }
            if (t.len >= 7)
                return false;
            int n = value(t);
            int r;
            switch (t.len) {
            // Fields are recorded in a fixed order, and a conflict stops at
            // once: the fields recorded before it stay (parsetime uses them).
            case 6:   // hh, then mmss as a clock continuation
                r = stash(&tm_->tm_hour, n / 10000) && stash(&tm_->tm_min, n / 100 % 100) &&
                    stash(&tm_->tm_sec, n % 100) ? 1 : 0;
                break;
            case 5:   // hmmss: second, minute, hour
                r = stash(&tm_->tm_sec, n % 100) && stash(&tm_->tm_min, n / 100 % 100) &&
                    stash(&tm_->tm_hour, n / 10000) ? 1 : 0;
                break;
            case 4:
                r = four(t, n);
                break;
            case 3:   // hmm: minute, hour
                r = hhmm(n);
                break;
            default:
                r = small(t, n);
                break;
            }
            // r: 0 failure, 1 go on, 2 the text ended with success.
            if (r == 0)
                return false;
            if (r == 2)
                return pt12hack();
        }
    }

private:
    const char *text_;
    const char *pos_;
    tm *tm_;
    int h12_ = -1;   // value of the 12-hour word given, or -1

    pttok next()
    {
        pttok t = pttoken(text_, pos_);
        pos_ = t.end;
        return t;
    }

    pttok peek() const { return pttoken(text_, pos_); }

    // The value of a number token; -1 for one of 7 or more digits, which
    // no rule accepts (and which could overflow).
    static int value(const pttok &t)
    {
        if (t.len >= 7)
            return -1;
        int n = 0;
        for (size_t i = 0; i < t.len; i++)
            n = n * 10 + (t.s[i] - '0');
        return n;
    }

    static bool stash(int *field, int v) { return ptstash(field, v); }

    bool year(const pttok &t, int n) { return stash(&tm_->tm_year, t.len == 4 ? n - 1900 : n); }

    bool word(const pttok &t)
    {
        const ptword *w = ptitoken(t);
        if (!w)
            return false;
        switch (w->kind) {
        case W_MONTH:
            return stash(&tm_->tm_mon, w->value);
        case W_WDAY:
            return stash(&tm_->tm_wday, w->value);
        case W_12HOUR:
            if (h12_ != -1 && h12_ != w->value)
                return false;
            h12_ = w->value;
            return true;
        case W_IGNORE:
            return true;
        }
        return false;
    }

    // The minute and second after an hour ("hh:" seen).
    int clock()
    {
        pttok t = next();
        if (t.kind == T_END)
            return 2;
        if (t.kind != T_NUM)
            return 0;
        int n = value(t);
        if (t.len == 4)
            return stash(&tm_->tm_min, n / 100) && stash(&tm_->tm_sec, n % 100) ? 1 : 0;
        if (t.len != 2 || !stash(&tm_->tm_min, n))
            return 0;
        if (t.after == ':')
            return seconds();
        return 1;
    }

    // A two-digit second must follow; the end of the text is success.
    int seconds()
    {
        pttok s = next();
        if (s.kind == T_END)
            return 2;
        if (s.kind != T_NUM || s.len != 2)
            return 0;
        return stash(&tm_->tm_sec, value(s)) ? 1 : 0;
    }

    // hhmm (and hmm): the minute first, then the hour.
    int hhmm(int n) { return stash(&tm_->tm_min, n % 100) && stash(&tm_->tm_hour, n / 100) ? 1 : 0; }

    int four(const pttok &t, int n)
    {
        if (tm_->tm_year != -1)
            return hhmm(n);
        if (tm_->tm_hour != -1 || n % 100 > 59)
            return year(t, n) ? 1 : 0;
        if (t.after == ':') {
            // hhmm:ss: here the hour comes first.
            if (!stash(&tm_->tm_hour, n / 100) || !stash(&tm_->tm_min, n % 100))
                return 0;
            return seconds();
        }
        if (t.after != ',' && t.after != '/' && is_time_word(peek()))
            return hhmm(n);
        if ((t.before && strchr("-,/.", t.before)) || t.after == '-')
            return year(t, n) ? 1 : 0;
        return hhmm(n);
    }

    // Records a date field: the month as n - 1, the day as n.
    bool date_field(int *field, int n) { return stash(field, field == &tm_->tm_mon ? n - 1 : n); }

    int small(const pttok &t, int n)
    {
        if (t.after == ':') {
            if (!stash(&tm_->tm_hour, n))
                return 0;
            return clock();
        }
        if (n > 31)
            return year(t, n) ? 1 : 0;
        for (char c : {'/', '-', '.'}) {
            int *first = c == '.' ? &tm_->tm_mday : &tm_->tm_mon;
            int *second = c == '.' ? &tm_->tm_mon : &tm_->tm_mday;
            if (t.after == c && t.before != c) {
                if (is_month_word(peek()))
                    return date_field(&tm_->tm_mday, n) ? 1 : 0;
                return date_field(first, n) ? 1 : 0;
            }
            if (t.after == c && t.before == c) {
                if (tm_->tm_mday == -1 && tm_->tm_year != -1)
                    return date_field(&tm_->tm_mon, n) ? 1 : 0;
                return date_field(second, n) ? 1 : 0;
            }
            if (t.before == c && *first != -1) {
                if (*second == -1)
                    return date_field(second, n) ? 1 : 0;
                return year(t, n) ? 1 : 0;
            }
        }
        if (t.len == 2 && tm_->tm_hour != -1 && tm_->tm_mday != -1 && tm_->tm_year == -1)
            return year(t, n) ? 1 : 0;
        if (tm_->tm_hour != -1)
            return stash(&tm_->tm_mday, n) ? 1 : 0;
        if (tm_->tm_mday != -1)
            return stash(&tm_->tm_hour, n) ? 1 : 0;
        if (n > 24)
            return stash(&tm_->tm_mday, n) ? 1 : 0;
        pttok nt = peek();
        if (nt.kind == T_END)
            return stash(&tm_->tm_mday, n) ? 1 : 0;
        if (nt.kind == T_WORD) {
            const ptword *w = ptitoken(nt);
            if (!w)
                return 0;
            if (w->kind == W_12HOUR)
                return stash(&tm_->tm_hour, n) ? 1 : 0;
        }
        return stash(&tm_->tm_mday, n) ? 1 : 0;
    }

    // At the end of the text: applies a "noon" or "midnight" that was given.
    bool pt12hack()
    {
        if (h12_ == -1)
            return true;
        if ((tm_->tm_min != -1 && tm_->tm_min != 0) || (tm_->tm_sec != -1 && tm_->tm_sec != 0))
            return false;
        if (tm_->tm_hour == -1 || tm_->tm_hour == 12) {
            tm_->tm_hour = h12_;
            return true;
        }
        return h12_ == 0 && (tm_->tm_hour == 0 || tm_->tm_hour == 24);
    }
};

} // namespace

int partime(const char *text, struct tm *t)
{
    if (!text || !t)
        return 0;
    Parser p(text, t);
    return p.run() ? 1 : 0;
}

time_t parsetime(const char *text)
{
    tm t{};
    t.tm_sec = t.tm_min = t.tm_hour = t.tm_mday = t.tm_mon = t.tm_year = -1;
    t.tm_wday = t.tm_yday = t.tm_isdst = -1;
    partime(text ? text : "", &t);

    time_t now = fw_now();
    tm cur{};
    localtime_r(&now, &cur);
    // Finest to coarsest. The weekday and the day of the year take no part:
    // mktime ignores them, and a lone weekday name must not turn the date
    // into day 0 of year 1900.
    int *fields[] = {&t.tm_sec, &t.tm_min, &t.tm_hour, &t.tm_mday, &t.tm_mon, &t.tm_year};
    const int curv[] = {cur.tm_sec, cur.tm_min, cur.tm_hour, cur.tm_mday, cur.tm_mon, cur.tm_year};
    int firstset = -1;
    for (int i = 0; i < 6; i++)
        if (*fields[i] != -1) {
            firstset = i;
            break;
        }
    // Unset fields finer than the first one given take their smallest
    // value (the day of month 1, not 0, which would be the last day of the
    // month before); coarser ones take the current time's.
    for (int i = 0; i < 6; i++)
        if (*fields[i] == -1)
            *fields[i] = firstset >= 0 && i < firstset ? (i == 3 ? 1 : 0) : curv[i];
    t.tm_isdst = -1;
    return mktime(&t);
}
