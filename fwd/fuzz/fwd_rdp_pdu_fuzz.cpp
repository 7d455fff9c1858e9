// The datagram reader and the whole receive path on arbitrary bytes. The
// first byte picks inner/authorised and whether the rest gets a valid
// magic; an agent that replies, one that keeps its message open and an
// outgoing request with a fixed id give replies and acknowledgements
// something to match. Answers go to a sink socket on loopback.
#include "fwd/event.h"
#include "fwd/rdp.h"
#include "fwset/fwset.h"
#include "fwset/fwsetio.h"

#include <arpa/inet.h>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

int sink = -1;
sockaddr_in sink_addr{};

int reply_agent(int, const rdp_key *key, fwset *set, const unsigned char *, int, void *)
{
    if (set)
        rdp_reply(key, set, "x", 1, nullptr, nullptr);
    return 0;
}
int open_agent(int, const rdp_key *, fwset *, const unsigned char *, int, void *)
{
    return 0;
}
int callback(int, const rdp_key *, fwset *, const unsigned char *, int, void *)
{
    return 0;
}

void setup()
{
    sink = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sink_addr.sin_family = AF_INET;
    sink_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(sink, reinterpret_cast<sockaddr *>(&sink_addr), sizeof sink_addr);
    socklen_t l = sizeof sink_addr;
    getsockname(sink, reinterpret_cast<sockaddr *>(&sink_addr), &l);
    rdp_bind_addr(htonl(INADDR_LOOPBACK), 0);
    rdp_init();
    rdp_agent_bind(1, reply_agent, nullptr, 0);
    rdp_agent_bind(2, open_agent, nullptr, 0);
    rdp_agent_bind(3, open_agent, nullptr, 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (sink < 0)
        setup();
    if (size < 1)
        return 0;
    int inner = data[0] & 1, auth = (data[0] >> 1) & 1;
    std::vector<unsigned char> pdu(data + 1, data + size);
    if ((data[0] & 4) && pdu.size() >= 4) {
        pdu[0] = 0xf0;
        pdu[1] = 0x01;
        pdu[2] = 0xcc;
        pdu[3] = 0xcc;
    }
    char text[RDP_MAXPDU];
    rdp_pdu_view v{};
    if (rdp_parse(pdu.data(), static_cast<int>(pdu.size()), &v, text, sizeof text) == 0 &&
        strlen(v.text) != v.textlen)
        __builtin_trap();
    fwset *s = sio_sread("(q :a (1))");
    fwset_held h(s);
    int64_t id = rdp_sendto(&sink_addr, 1, s, nullptr, 0, callback, nullptr);
    (void)id;
    rdp_handlepdu(pdu.data(), static_cast<int>(pdu.size()), &sink_addr, inner, auth);
    unsigned char buf[9000];
    while (recv(sink, buf, sizeof buf, 0) > 0) {
    }
    rdp_reset();
    return 0;
}
