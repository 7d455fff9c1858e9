// The KESTREL scanner: turns the characters of one source into the tokens
// of the grammar (token codes in fwc/nfwc.hpp), computes literal values,
// keeps the position for messages and records each statement's text for
// the echo above its code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

// Longest token text, counting the one character read past its end.
constexpr int FWC_TOKEN_LIMIT = 1024;
// Longest text an "export { ... }" block may carry.
constexpr size_t FWC_EXPORT_LIMIT = 1 << 20;

// Next token code, its value in yylval; 0 at end of input. A lexical error
// ("ERROR: ...") abandons the statement: the parser is handed a token that
// no state accepts, and yyerror does not report it again.
int yylex();
// Whether the last token stands for a lexical error already reported.
bool fwc_lex_error_reported();

// Where yylex reads from. Each call starts a new source: the lookahead, the
// position (no file name, line 1) and the end-of-file state are reset.
void fwc_lex_file(FILE *fp);
void fwc_lex_string(const char *buf, size_t len);
// Why reading the current source failed (an errno value), or 0.
int fwc_lex_read_errno();
// Sets the position (the name as a line marker would set it).
void fwc_lex_set_position(const char *file, int line);

// Reads one character of the stream and records it in the statement echo.
int mgetc(FILE *stream);

// Statement echo.
void fw_stat_start();
void fw_stat_rec(int c);
void fw_stat_rewind(int c);
char *fw_stat_end();

// Position for messages.
const char *fw_at_file();
int fw_at_line();

// End of a source: adds the per-file counters to the totals, clears them,
// and reports that no input follows (always 1).
int yywrap();

// The moment that day and date literals are relative to; 0 (the default)
// means the current time.
void fwc_set_now(time_t t);

// Literal values.
uint32_t otoi(const char *s);   // "017"
uint32_t htoi(const char *s);   // "0x1f"
uint32_t ntoi(const char *s);   // "10.5" -> 10.0.0.5 (may raise "bad ip address")
int ttoi(const char *s);        // "h:m:s" -> seconds (may raise "bad time specification")
int make_day(int wday);         // day number of that weekday in the current week
int make_date(int month, int day);  // day number of month/day this year
int day_in_month(const char *s);    // "Mar 3" (may raise "bad date")
