// Decoder of the encoded set format on arbitrary bytes: it must refuse or
// decode without reading outside the buffer, leaking or looping, and
// whatever it decodes must encode and decode again.
#include "fwset/EncodeSet.h"
#include "fwset/fwsetio.h"
#include "fwu/error.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

void quiet(const char *, void *) {}

fwset *make_namespace()
{
    auto member = [](const char *name, const char *type) {
        fwset *m = new fwset(FwAtom(name));
        m->append(FwAtom("type"), new fwset(FwAtom(type)));
        return m;
    };
    fwset *net = new fwset();
    net->append(FwAtom(""), member("gw", "gateway"));
    net->append(FwAtom(""), member("host1", "host"));
    fwset *serv = new fwset();
    serv->append(FwAtom(""), member("telnet", "tcp"));
    fwset *ns = new fwset();
    ns->append(FwAtom("netobj"), net);
    ns->append(FwAtom("servobj"), serv);
    fwset_save(ns);
    return ns;
}

void release(fwset *s)
{
    if (s && s->references() == 0)
        fwset_destroy(s);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static fwset *ns = make_namespace();
    fw_seterrorfunc(quiet, nullptr);
    if (size > 1 << 20)
        return 0;
    // An exact-size copy, so that any read past the end is caught.
    std::unique_ptr<char[]> buf(new char[size ? size : 1]);
    if (size)
        memcpy(buf.get(), data, size);
    fwset *s = DecodeFwset(buf.get(), static_cast<int>(size), ns);
    if (s) {
        int len = 0;
        char *again = EncodeFwset(s, &len, 0, ns);
        if (!again)
            abort();
        fwset *t = DecodeFwset(again, len, ns);
        if (!t)
            abort();
        release(t);
        free(again);
        release(s);
    }
    return 0;
}
