// Settings of the system configuration file "conf/sys.conf". Beside its
// target words the file may hold settings, each one word NAME=VALUE (no
// target word holds '='); the target readers skip them.
//
//   codelimit=N   code words one installation may hold: the reader of
//                 compiled code (and so fw load -n), the device layer and
//                 the filter engine all refuse more (default 32768, at
//                 most 16777216); the daemon's load reads the files
//                 with the same reader, so the same fw_code_limit()
#pragma once

#include <string>

constexpr long FW_CODE_LIMIT_DEFAULT = 32768;
constexpr long FW_CODE_LIMIT_MAX = 16L << 20;  // 64 MiB of words: what one device request carries

// The name of the code limit's setting, for messages.
constexpr const char *FW_CODE_LIMIT_NAME = "codelimit";

// Whether word is a setting (NAME=VALUE) rather than a target word.
bool fw_sysconf_is_setting(const char *word);

// The value of setting name in text (the words of a sys.conf file), or ""
// when it is not set. The last one counts when it is set twice.
std::string fw_sysconf_value(const std::string &text, const char *name);

// The code limit of this installation: "codelimit" of conf/sys.conf below
// $FWDIR, read anew at each call (an engine sees a raised limit at its next
// installation). Without the file or the setting, the default; a value
// that is no number from 1 to FW_CODE_LIMIT_MAX is reported once per
// process and the default holds.
long fw_code_limit();

// The same from the text of a sys.conf file (tests); *bad set when the
// setting is there and not a number in range.
long fw_code_limit_of(const std::string &text, bool *bad = nullptr);
