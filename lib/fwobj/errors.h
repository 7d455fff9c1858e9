// The accumulator of rule-base check messages: one per process.
#pragma once

// Forgets every message and re-enables an accumulator disabled by an
// allocation failure.
void fw_error_reset(void);

// Appends one message and a newline; a null format takes the text of the
// current errno. Returns 1, or 0 when the accumulator is disabled.
int fw_error_add(const char *format, ...) __attribute__((format(printf, 1, 2)));

// All messages so far, each ending in a newline; "" when there are none.
const char *fw_error_msg(void);

// Number of messages held; -1 while disabled.
int fw_error_count(void);
