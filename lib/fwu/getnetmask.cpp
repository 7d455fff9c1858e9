#include "fwu/getnetmask.h"

#include "fwu/getsym.h"
#include "fwu/hostaddr.h"
#include "fwu/netmask.h"
#include "fwu/netnormalize.h"

#include <arpa/inet.h>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#ifdef FW_HAVE_NIS
#include <dlfcn.h>
#include <rpcsvc/ypclnt.h>
#endif

const char *fw_netmasks_file = "/etc/netmasks";
int fw_netmasks_nis = 1;

// One "network mask" line; false when it holds no such pair.
static bool add_line(const char *table, const std::string &line)
{
    std::istringstream ws(line.substr(0, line.find('#')));
    std::string net, mask;
    if (!(ws >> net >> mask))
        return false;
    in_addr_t n = inet_network(net.c_str());
    in_addr_t m = inet_network(mask.c_str());
    if (n == INADDR_NONE || m == INADDR_NONE)
        return false;
    char buf[16];
    sym_add(table, ipaddr(buf, htonl(net_normalize(n))), htonl(net_normalize(m)));
    return true;
}

#ifdef FW_HAVE_NIS
static const char *nis_table;

static int nis_entry(int status, char *, int, char *val, int vallen, char *)
{
    if (status != 1)   // YP_TRUE: one more entry follows
        return 1;   // the end of the map, or an error: stop
    if (val && vallen > 0)
        add_line(nis_table, std::string(val, static_cast<size_t>(vallen)));
    return 0;
}

// The NIS client library is loaded on first use, not linked: it brings the
// RPC and Kerberos libraries with it, whose loading every start of every
// command would pay for a map that few installations have.
struct NisClient {
    decltype(&yp_get_default_domain) get_domain = nullptr;
    decltype(&yp_all) all = nullptr;
};

static const NisClient &nis_client()
{
    static NisClient c = [] {
        NisClient n;
        void *h = dlopen("libnsl.so.2", RTLD_LAZY | RTLD_LOCAL);
        if (!h)
            h = dlopen("libnsl.so.1", RTLD_LAZY | RTLD_LOCAL);
        if (h) {
            n.get_domain = reinterpret_cast<decltype(n.get_domain)>(dlsym(h, "yp_get_default_domain"));
            n.all = reinterpret_cast<decltype(n.all)>(dlsym(h, "yp_all"));
        }
        return n;
    }();
    return c;
}

static void read_nis(const char *table)
{
    const NisClient &nis = nis_client();
    if (!nis.get_domain || !nis.all)
        return;
    char *domain = nullptr;
    if (nis.get_domain(&domain) != 0 || !domain || !*domain || strcmp(domain, "(none)") == 0)
        return;
    nis_table = table;
    ypall_callback cb{};
    cb.foreach = nis_entry;
    cb.data = nullptr;
    nis.all(domain, "netmasks.byaddr", &cb);
}
#endif

void init_netmasks(const char *table)
{
    if (fw_netmasks_file) {
        std::ifstream in(fw_netmasks_file);
        std::string line;
        while (std::getline(in, line))
            add_line(table, line);
    }
#ifdef FW_HAVE_NIS
    if (fw_netmasks_nis)
        read_nis(table);
#endif
}

uint32_t getnetmask(uint32_t addr)
{
    uint32_t cls = netmask(addr);
    char buf[16];
    uint32_t mask = 0;
    if (getsym(ipaddr(buf, addr & cls), "netmasks", &mask))
        return mask;
    return cls;
}
