// Which host is this one: the host's own addresses, the local test of a
// target host, and host addresses from the object database.
#include "fwsys/fwload.h"
#include "fwsys/fwstate.h"

#include "fwobj/fwsetaccess.h"
#include "fwobj/fwrelate.h"
#include "fwobj/objdb.h"
#include "fwu/error.h"
#include "fwu/names.h"
#include "fwu/stime.h"

#include <arpa/inet.h>
#include <cstring>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <string>
#include <unistd.h>
#include <vector>

// Checked before anything else in fw_is_local, so it makes even a null or empty name and
// "localhost" count as remote.
int fw_noloopback = 0;

namespace {

// The cache of this host's addresses used by fw_addr_is_local. valid stays false until the first
// successful read, and when is the fw_now time of that read.
struct OwnAddrs {
    std::vector<uint32_t> addrs;  // network order
    time_t when = 0;
    bool valid = false;
};
OwnAddrs own;

constexpr size_t OWN_MAX = 32;
constexpr time_t OWN_TTL = 100;

// Reading at most 255 bytes into the zeroed buffer keeps its last byte as the terminator, even
// when the name is cut short.
std::string my_hostname()
{
    char buf[256] = "";
    gethostname(buf, sizeof buf - 1);
    return buf;
}

void host_addrs_of(fwset *obj, std::vector<uint32_t> *out)
{
    auto add = [out](const char *text) {
        unsigned v;
        if (text && *text && parse_ipv4(text, &v)) {
            uint32_t a = htonl(v);
            for (uint32_t x : *out)
                if (x == a)
                    return;
            out->push_back(a);
        }
    };
    add(obj_attr(obj, "ipaddr"));
    if (fwset *ifs = obj->get(FwAtom("interfaces")))
        for (int i = 0; i < ifs->getnattr(); i++)
            if (fwset *intf = ifs->get(i))
                add(obj_attr(intf, "ipaddr"));
}

}  // namespace

// Only AF_INET entries are read, and the loop stops at max. The same address on two interfaces
// takes one slot.
int fw_ipaddrs(std::vector<uint32_t> *out, size_t max)
{
    out->clear();
    ifaddrs *ifa = nullptr;
    if (getifaddrs(&ifa) < 0)
        return -1;
    for (ifaddrs *p = ifa; p && out->size() < max; p = p->ifa_next) {
        if (!p->ifa_addr || p->ifa_addr->sa_family != AF_INET)
            continue;
        uint32_t a = reinterpret_cast<sockaddr_in *>(p->ifa_addr)->sin_addr.s_addr;
        bool seen = false;
        for (uint32_t x : *out)
            seen = seen || x == a;
        if (!seen)
            out->push_back(a);
    }
    freeifaddrs(ifa);
    return static_cast<int>(out->size());
}

int fw_addr_is_local(uint32_t addr)
{
    // Loopback is answered without reading the interface list.
    if (addr == htonl(INADDR_LOOPBACK))
        return 1;
    time_t now = fw_now();
    // Reread when never read, when older than OWN_TTL, or when the clock went back. A failed read
    // leaves valid and when as they were, so the next call retries. fw_ipaddrs has already cleared
    // the list by then, so until a retry works only loopback counts.
    if (!own.valid || now - own.when > OWN_TTL || now < own.when) {
        if (fw_ipaddrs(&own.addrs, OWN_MAX) >= 0) {
            own.valid = true;
            own.when = now;
        }
    }
    for (uint32_t a : own.addrs)
        if (a == addr)
            return 1;
    return 0;
}

void fw_local_reset()
{
    // Back to the defaults, so the next fw_addr_is_local rereads the addresses.
    own = OwnAddrs{};
}

int fwhostaddrs(const char *host, std::vector<uint32_t> *out)
{
    out->clear();
    herror("fwhostaddrs for %s", host ? host : "");
    fwset *obj = host && fw_objects ? set_findname(fw_objects, host, "netobj") : nullptr;
    if (!obj)
        return -1;
    host_addrs_of(obj, out);
    for (size_t i = 0; i < out->size(); i++)
        herror("ipaddr[%d]: %lx", static_cast<int>(i), static_cast<unsigned long>(ntohl((*out)[i])));
    return static_cast<int>(out->size());
}

int fw_is_local(const char *host)
{
    if (fw_noloopback)
        return 0;
    // The checks run from the cheap name tests to the object database and then the resolver. The
    // first that decides ends the search.
    if (!host || !*host || strcmp(host, "localhost") == 0 || my_hostname() == host)
        return 1;
    std::vector<uint32_t> addrs;
    // A database host with addresses is decided by them alone. A host with none (result 0) falls
    // through to resolution.
    if (fwhostaddrs(host, &addrs) > 0) {
        for (uint32_t a : addrs)
            if (fw_addr_is_local(a))
                return 1;
        return 0;
    }
    uint32_t a = 0;
    // A name starting with a digit is taken as a dotted address. If it does not parse, the host is
    // remote and the resolver is never asked.
    if (host[0] >= '0' && host[0] <= '9') {
        in_addr ia;
        if (inet_aton(host, &ia) == 0)
            return 0;
        a = ia.s_addr;
    } else if (!fw_lookups_allowed() || fw_get_resolver()->byname(host, &a) < 0) {
        // With resolution off a name is local only when it says so itself
        // or the object database does.
        return 0;
    }
    return fw_addr_is_local(a);
}

// The resolver's name is used only when both the forward and the reverse lookup work and
// fw_state_name_ok accepts it. Otherwise the host comes back unchanged.
std::string fw_officialname(const char *host)
{
    if (!host)
        return "";
    if (strcmp(host, "localhost") == 0)
        return my_hostname();
    if ((host[0] >= '0' && host[0] <= '9') || !*host)
        return host;
    uint32_t a;
    std::string name;
    if (fw_lookups_allowed() && fw_get_resolver()->byname(host, &a) == 0 && fw_get_resolver()->byaddr(a, &name) == 0 &&
        fw_state_name_ok(name.c_str()))
        return name;
    return host;
}
