// Shared libraries of the packet sources (the netfilter queue, capture
// files), loaded when a source is first opened. Every command of the fw
// executable carries the engine; linked in, these libraries and their own
// dependencies would be mapped and relocated at each start of each command.
//
// A source keeps its library's functions in a record of pointers named as
// the functions are, filled once by eng_lib_open and eng_lib_sym.
#pragma once

// Opens the library soname; null, with a message naming what needed it,
// when it cannot be loaded.
void *eng_lib_open(const char *soname, const char *what);
// The address of the function name in library h; null with a message.
void *eng_lib_sym(void *h, const char *soname, const char *name);
