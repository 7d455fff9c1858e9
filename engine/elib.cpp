// Loading the packet sources' shared libraries on first use.
#include "engine/elib.h"

#include "fwu/error.h"

#include <dlfcn.h>

void *eng_lib_open(const char *soname, const char *what)
{
    // RTLD_NOW resolves all symbols now, so a missing dependency fails here rather than at a later
    // call.
    void *h = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!h)
        error(0, 0, "Cannot load %s for %s: %s", soname, what, dlerror());
    return h;
}

void *eng_lib_sym(void *h, const char *soname, const char *name)
{
    void *p = dlsym(h, name);
    // A null address counts as absent; ENG_LIB_FILL then treats the whole library as not loadable.
    if (!p)
        error(0, 0, "%s has no %s", soname, name);
    return p;
}
