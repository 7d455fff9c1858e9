// The S/KEY method's messages from a hostile peer. The first byte picks
// the side: even, this host calls and the bytes are the server's (method
// name, challenge, result); odd, this host serves and the bytes are the
// client's (one-time password, renewal). Either way nothing the peer sends
// may crash, hang or be taken for a proof.
#include "auth_fixture.h"

#include "fwd/fwcomm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    authfix::setup("skey");
    if (size < 1)
        return 0;
    fuzzfeed::Feed f(data + 1, size - 1);
    fwcomm_setpeer(f.r, authfix::PEER);
    if (data[0] & 1) {
        if (fw_auth_verify(f.r, "load") == 1)
            abort();   // no input can hold the next one-time password
    } else {
        std::optional<std::string> m;
        if (readstring(f.r, &m, FW_AUTH_MAXNAME) == 0)
            fw_auth_identify(f.r, "load", m ? m->c_str() : "");
    }
    return 0;
}
