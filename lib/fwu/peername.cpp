/*
 * Finds the IPv4 address at either end of a connected socket through one shared helper, and turns
 * the peer's address into a host name; peername builds on peeraddr.
 */
#include "fwu/peername.h"

#include "fwu/error.h"
#include "fwu/hostaddr.h"

#include <netinet/in.h>
#include <sys/socket.h>

static uint32_t sockaddr_of(int fd, bool peer)
{
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr *>(&ss), &len)
                  : getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
    // Families other than AF_INET, such as IPv6 or Unix sockets, count as failure, so the sin_addr
    // read below only ever sees an IPv4 address.
    if (rc != 0 || ss.ss_family != AF_INET) {
        error(0, 0, peer ? "Failed to get socket peer name on %d" : "Failed to get my socket name on %d", fd);
        return static_cast<uint32_t>(-1);
    }
    return reinterpret_cast<sockaddr_in *>(&ss)->sin_addr.s_addr;
}

uint32_t peeraddr(int fd)
{
    return sockaddr_of(fd, true);
}

uint32_t mysockaddr(int fd)
{
    return sockaddr_of(fd, false);
}

const char *peername(int fd)
{
    uint32_t a = peeraddr(fd);
    if (a == static_cast<uint32_t>(-1))
        return "unknown";
    const char *name = get_hostname(a);
    return name ? name : "unknown";
}
