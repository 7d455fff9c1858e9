// The listing line of each instruction word and the other lines of the
// object file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Name of a verdict displacement ("drop", "reject", "accept", "hold",
// "vanish"; "?" for the unnamed ones).
const char *fwc_verdict_name(unsigned d);

// The listing line of one word, without the newline: eight hex digits, a
// tab and the mnemonic form. At debug level 2 and above the line is padded
// to column 35 and followed by "\t@%08x" (the word's index in the rule)
// and, for a jump, "\t->%08x" (the index of its target). An unknown opcode
// is reported (not fatally) and listed as "???".
std::string DissAsm(uint32_t word, int index, int level);
// The same line written into buf, which holds FWC_LISTING_MAX characters;
// returns its length (nothing else is written, no NUL).
constexpr size_t FWC_LISTING_MAX = 128;
size_t fwc_listing_line(char *buf, uint32_t word, int index, int level);
// Appends the lines of n words (indices from 0), each with its newline.
void fwc_append_words(std::string &out, const uint32_t *words, size_t n, int level);

// Writes DissAsm's line and a newline. 0, or -1 with errno on a write error.
int fwc_write_word(FILE *f, uint32_t word, int index, int level);
// Code words fwc_write_word and fwc_append_words have written (the driver compares them with the
// installation's code limit).
extern long fwc_words_written;

// "# %s compiled by %s at %s\n": the header line of the object, table and
// log-format files.
std::string fwc_header_line(const char *source, const char *prog, const char *when);
// The lines before a rule's code: "\n# %s, line %d:" (file, first line),
// "%s\n" (the statement echo) and "%% maxdisp: %x\n".
std::string fwc_rule_lines(const char *file, int line, const char *echo, int maxdisp);
void fwc_append_rule_lines(std::string &out, const char *file, int line, const char *echo,
                           int maxdisp);
// Writes a text. 0, or -1 with errno on a write error.
int fwc_write_text(FILE *f, const std::string &text);

// ---- the other lines of the output files ----------------------------------------

// One entry of a scope: interface names at host names.
struct FwcScopeEntry {
    std::vector<std::string> interfaces;
    std::vector<std::string> hosts;
};
// Scope lines of the object file. No entries: the empty scope (everything),
// "%% host: 0 all", "%% interface: 0 all", "%% direction: 0 all". Else per
// entry i: "%% direction: %x %s" (in, out or all for directions 1, 2, 3),
// then the interface and host lines "%% interface: %x " with "%s " per name.
std::string fwc_scope_lines(int direction, const std::vector<FwcScopeEntry> &entries);
// An interface or host group: "%% %s %s: %x" (kind, name, id), " %s" per
// member, newline.
std::string fwc_group_line(const char *kind, const char *name, int id,
                           const std::vector<std::string> &members);

// A symbol for the symbol lines at the end of the object file.
struct FwcSymbolLine {
    std::string kind;
    int id;
    std::string name;
    bool group;                        // a domain table: listed with its members
    std::vector<std::string> members;
};
// Symbol lines, sorted by kind, id and name: a single name with
// "%% %s: %x" (kind, id) and " %s" (names of the same kind and id share a
// line); a group with "%% %s %s: %x" (kind, name, id) and " %s" per member.
std::string fwc_symbol_lines(std::vector<FwcSymbolLine> symbols);

// Table file: "%% name: %s", "%% static" or "%% dynamic", "%% id: %x" and
// "%% form: %s" when there is a format.
std::string fwc_table_head(const char *name, bool dynamic, int id, const char *format);
// One row of a table (a plain value, or the words of a compound entry):
// "%08x " each, then a newline.
std::string fwc_table_values(const std::vector<uint32_t> &values);
// A table read from a file: "< %s".
std::string fwc_table_path(const char *path);
// A dynamic-table attribute: "%% %s " and " %08x" per value.
std::string fwc_table_attr(const char *name, const std::vector<uint32_t> &values);

// Log-format file: "%% format: %s %x" (blanks and tabs of the name made
// "_"), then "\"%s\" \"%s\" " per entry (field name, type).
std::string fwc_format_head(const char *name, int id);
std::string fwc_format_entry(const char *field, const char *type);
// "%% action: %s %x": the name in double quotes unless it is letters and
// digits only.
std::string fwc_action_line(const char *name, int id);
