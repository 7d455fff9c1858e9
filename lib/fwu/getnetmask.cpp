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

static void read_nis(const char *table)
{
    char *domain = nullptr;
    if (yp_get_default_domain(&domain) != 0 || !domain || !*domain || strcmp(domain, "(none)") == 0)
        return;
    nis_table = table;
    ypall_callback cb{};
    cb.foreach = nis_entry;
    cb.data = nullptr;
    yp_all(domain, "netmasks.byaddr", &cb);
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
