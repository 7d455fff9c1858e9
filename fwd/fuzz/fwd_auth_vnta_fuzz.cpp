// The vnta method's messages from a hostile peer. The first byte picks the
// side (even: this host calls, the bytes are the server's first message
// and result; odd: this host serves, the bytes are the client's answer)
// and, with bit 1 set, that the rest are fields of a well-formed message
// (one a line: version, nonce, from, to, proof) rather than raw bytes, so
// that the checks past the decoder are reached. No input may pass as a
// proof.
#include "auth_fixture.h"

#include "fwd/fwcomm.h"
#include "fwset/fwset.h"

#include <string>
#include <vector>

namespace {

std::string structured(const uint8_t *data, size_t size)
{
    std::vector<std::string> fields(5);
    size_t k = 0;
    for (size_t i = 0; i < size && k < fields.size(); i++) {
        if (data[i] == '\n')
            k++;
        else
            fields[k].push_back(static_cast<char>(data[i]));
    }
    const char *names[] = {"version", "nonce", "from", "to", "proof"};
    fwset_held s(new fwset(FwAtom("vnta")));
    for (size_t i = 0; i < fields.size(); i++)
        if (!fields[i].empty())
            s->append(FwAtom(names[i]), new fwset(FwAtom(fields[i].c_str())));
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    fwcomm_reset(sv[0]);
    writefwset(sv[0], s.get(), nullptr);
    writeint(sv[0], 1);
    shutdown(sv[0], SHUT_WR);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(sv[1], buf, sizeof buf)) > 0)
        out.append(buf, n);
    fwcomm_close(sv[0]);
    close(sv[1]);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    authfix::setup("vnta");
    if (size < 1)
        return 0;
    std::string bytes = data[0] & 2 ? structured(data + 1, size - 1)
                                    : std::string(reinterpret_cast<const char *>(data + 1), size - 1);
    fuzzfeed::Feed f(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
    fwcomm_setpeer(f.r, authfix::PEER);
    if (data[0] & 1) {
        if (fw_auth_verify(f.r, "log") == 1)
            abort();
    } else {
        std::string method = "vnta";
        if (fw_auth_identify(f.r, "log", method.c_str()) == 1)
            abort();
    }
    return 0;
}
