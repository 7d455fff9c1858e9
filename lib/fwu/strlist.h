// Word lists: null-terminated arrays of heap strings.
#pragma once

// Splits text at white space into a new word list stored in *out; returns
// the number of words, or -1 (errno ENOMEM, *out null) when memory runs out.
// A null text gives an empty list.
int str2strlist(const char *text, char ***out);

// Frees a word list and its words. Accepts null.
void strlist_free(char **list);

// Indexed word lists: a null-terminated array of word lists. text is an
// index (a C integer literal: decimal, 0-octal, 0x-hex) followed by words;
// the words become the word list at that slot (replacing and freeing any
// list there before). Index 0 starts a new array (the previous one stays
// the caller's). The array grows to index + 2 slots and stays
// null-terminated. Returns the index, or -1 with errno EINVAL for a missing,
// negative or too large index (above STR_LST_MAXINDEX) and ENOMEM when
// memory runs out.
constexpr long STR_LST_MAXINDEX = 65535;
int str_lst_get(char ****array, const char *text);

// Frees an indexed word-list array and every list in it. Accepts null.
void str_lst_free(char ***array);

// True when the list or the name is null, the name is "all", the list holds
// "all" or the list holds the name.
int str_in(const char *name, char **list);

// Plain membership among the first n strings of array.
int strinlist(const char *name, char **array, int n);

// As str_in, with list entries compared by hostcmp (equal text, or both
// resolve to the same address).
int host_in(const char *name, char **list);
