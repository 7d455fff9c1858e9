// The listing line of each instruction word and the other lines of the
// object file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// Name of a verdict displacement ("drop", "reject", "accept", "hold",
// "vanish"; "?" for the unnamed ones).
const char *fwc_verdict_name(unsigned d);

// The listing line of one word, without the newline: eight hex digits, a
// tab and the mnemonic form. At debug level 2 and above the line is padded
// to column 35 and followed by "\t@%08x" (the word's index in the rule)
// and, for a jump, "\t->%08x" (the index of its target). An unknown opcode
// is reported (not fatally) and listed as "???".
std::string DissAsm(uint32_t word, int index, int level);

// Writes DissAsm's line and a newline. 0, or -1 with errno on a write error.
int fwc_write_word(FILE *f, uint32_t word, int index, int level);

// "# %s compiled by %s at %s\n": the header line of the object, table and
// log-format files.
std::string fwc_header_line(const char *source, const char *prog, const char *when);
// The lines before a rule's code: "\n# %s, line %d:" (file, first line),
// "%s\n" (the statement echo) and "%% maxdisp: %x\n".
std::string fwc_rule_lines(const char *file, int line, const char *echo, int maxdisp);
// Writes a text. 0, or -1 with errno on a write error.
int fwc_write_text(FILE *f, const std::string &text);
