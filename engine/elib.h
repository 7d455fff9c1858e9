// Shared libraries of the packet sources (the netfilter queue, capture
// files), loaded when a source is first opened. Every command of the fw
// executable carries the engine; linked in, these libraries and their own
// dependencies would be mapped and relocated at each start of each command.
//
// A source declares its library with ENG_LIBRARY: a record of pointers
// named as the library's functions are, a pointer L to it that is set once
// the library is loaded, and a function NAME_load() that loads it on the
// first call and says whether it could be.
#pragma once

// Opens the library soname; null, with a message naming what needed it,
// when it cannot be loaded.
void *eng_lib_open(const char *soname, const char *what);
// The address of the function name in library h; null with a message.
void *eng_lib_sym(void *h, const char *soname, const char *name);

#define ENG_LIBRARY(NAME, FUNCTIONS, soname, what)                                                                  \
    struct NAME {                                                                                                   \
        FUNCTIONS(ENG_LIB_POINTER)                                                                                  \
    };                                                                                                              \
    const NAME *L = nullptr;                                                                                        \
    bool NAME##_load()                                                                                              \
    {                                                                                                               \
        static NAME lib;                                                                                            \
        static int state = 0; /* 0 not tried yet, 1 loaded, -1 not loadable */                                     \
        if (state == 0) {                                                                                           \
            const char *so = soname;                                                                                \
            void *h = eng_lib_open(so, what);                                                                       \
            state = h ? 1 : -1;                                                                                     \
            FUNCTIONS(ENG_LIB_FILL)                                                                                 \
            if (state > 0)                                                                                          \
                L = &lib;                                                                                           \
        }                                                                                                           \
        return state > 0;                                                                                           \
    }
#define ENG_LIB_POINTER(f) decltype(::f) *f = nullptr;
#define ENG_LIB_FILL(f)                                                                                             \
    if (state > 0 && !(lib.f = reinterpret_cast<decltype(lib.f)>(eng_lib_sym(h, so, #f))))                        \
        state = -1;
