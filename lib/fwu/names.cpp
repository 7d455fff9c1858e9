/*
 * Supplies the name-to-number and number-to-name lookups behind the symbol tables for hosts,
 * protocols, services, RPC programs and networks. Host names go through the current fw_resolver,
 * which is the system one unless another is installed; numeric names never reach it. The other
 * families read the system databases, or, once fw_symdb_dir has named a directory, reparse the
 * matching file there on every call through read_db. The load functions push every official name
 * and alias into a symbol table with sym_add.
 */
#include "fwu/names.h"

#include "fwu/getsym.h"
#include "fwu/hostaddr.h"
#include "fwu/netnormalize.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <fstream>
#include <netdb.h>
#include <netinet/in.h>
#include <rpc/netdb.h>
#include <sstream>
#include <strings.h>
#include <sys/socket.h>
#include <vector>

// Read by addrhost here and by get_fullhostname; 0 makes both skip reverse lookups and show the
// dotted address.
int fw_resolving = 1;

bool fw_lookups_allowed()
{
    const char *e = getenv("FWC_NORESOLVE");
    // Unset, empty or "0" allows lookups; any other value, such as "1" or "no", forbids them.
    return !(e && *e && strcmp(e, "0") != 0);
}

// ---------------------------------------------------------------------------
// Host-name resolution

static int sys_byname(const char *name, uint32_t *addr)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // AF_INET limits the answers to IPv4; naming one socket type keeps getaddrinfo from repeating
    // each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    // A failure or an empty answer means unknown; otherwise only the first answer's address is
    // kept, and it is already in network order.
    if (getaddrinfo(name, nullptr, &hints, &res) != 0 || !res)
        return -1;
    *addr = reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(res);
    return 0;
}

static int sys_byaddr(uint32_t addr, std::string *name)
{
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = addr;
    char host[NI_MAXHOST];
    // NI_NAMEREQD makes the call fail instead of returning the numeric address as text, so an
    // address without a name counts as unknown and addrhost falls back to the dotted form itself.
    if (getnameinfo(reinterpret_cast<sockaddr *>(&sin), sizeof sin, host, sizeof host, nullptr, 0,
                    NI_NAMEREQD) != 0)
        return -1;
    *name = host;
    return 0;
}

static const fw_resolver system_resolver = {sys_byname, sys_byaddr};
static const fw_resolver *resolver = &system_resolver;

void fw_set_resolver(const fw_resolver *r)
{
    resolver = r ? r : &system_resolver;
}

const fw_resolver *fw_get_resolver()
{
    return resolver;
}

// A dotted (or otherwise numeric) IPv4 address, never sent to a resolver.
static bool numeric_addr(const char *name, uint32_t *addr)
{
    in_addr a{};
    // A leading digit is required before inet_aton is tried; inet_aton also accepts short forms,
    // so "10.1" gives 10.0.0.1.
    if (!name || !isdigit(static_cast<unsigned char>(*name)) || inet_aton(name, &a) == 0)
        return false;
    *addr = a.s_addr;
    return true;
}

int gethost(const char *name, uint32_t *value)
{
    if (!name || !*name)
        return -1;
    if (numeric_addr(name, value))
        return 0;
    // A malformed number (digits and dots only) never reaches a resolver;
    // a host name may still begin with a digit.
    if (strspn(name, "0123456789.") == strlen(name))
        return -1;
    uint32_t a = 0;
    // A resolver without a byname function treats every name as unknown; *value is written only on
    // success.
    if (!resolver->byname || resolver->byname(name, &a) != 0)
        return -1;
    *value = a;
    return 0;
}

int addrhost(uint32_t value, std::string *name)
{
    // The resolver's name is used only when reverse lookups are on and it returns a non-empty
    // name; otherwise the dotted quad is used, so this always returns 0.
    if (fw_resolving && resolver->byaddr && resolver->byaddr(value, name) == 0 && !name->empty())
        return 0;
    char buf[16];
    *name = ipaddr(buf, value);
    return 0;
}

// ---------------------------------------------------------------------------
// Database entries: from the system, or from files in a chosen directory.

static std::string dbdir;
// Set together with dbdir by fw_symdb_dir; when true, every database lookup below reads its file
// from dbdir.
static bool use_files = false;

void fw_symdb_dir(const char *dir)
{
    use_files = dir != nullptr;
    dbdir = dir ? dir : "";
}

namespace {

// One line of protocols, services, rpc or networks: the official name, the
// number text (services: "port/proto"), and the aliases.
struct db_entry {
    std::string name;
    std::string number;
    std::vector<std::string> aliases;
};

std::vector<db_entry> read_db(const char *file)
{
    std::vector<db_entry> out;
    // A missing or unreadable file simply yields no entries, so lookups fail as unknown.
    std::ifstream in(dbdir + "/" + file);
    std::string line;
    while (std::getline(in, line)) {
        auto hash = line.find('#');
        // Text from '#' on is dropped, and a line needs a name and a number: "tcp 6 TCP # comment"
        // gives name tcp, number 6 and alias TCP, while a blank line is skipped.
        if (hash != std::string::npos)
            line.resize(hash);
        std::istringstream ws(line);
        db_entry e;
        if (!(ws >> e.name >> e.number))
            continue;
        std::string a;
        while (ws >> a)
            e.aliases.push_back(a);
        out.push_back(std::move(e));
    }
    return out;
}

bool parse_num(const std::string &s, uint32_t *v)
{
    // A leading digit is required because strtoul would accept blanks and a sign; the whole text
    // must be digits and fit in 32 bits, so "6" gives 6 and "6x" fails, with *v written only on
    // success.
    if (s.empty() || !isdigit(static_cast<unsigned char>(s[0])))
        return false;
    char *end = nullptr;
    unsigned long n = strtoul(s.c_str(), &end, 10);
    if (*end || n > 0xffffffffUL)
        return false;
    *v = static_cast<uint32_t>(n);
    return true;
}

// "port/proto" of a services line.
bool parse_service(const std::string &s, uint32_t *port, std::string *proto)
{
    auto slash = s.find('/');
    // "22/tcp" gives port 22 and protocol tcp; a missing slash, a non-numeric port or one above
    // 65535 rejects the entry.
    if (slash == std::string::npos || !parse_num(s.substr(0, slash), port) || *port > 65535)
        return false;
    *proto = s.substr(slash + 1);
    return true;
}

bool entry_named(const db_entry &e, const char *name)
{
    if (e.name == name)
        return true;
    for (auto &a : e.aliases)
        if (a == name)
            return true;
    return false;
}

// Registers the official name and each alias under the same value; the alias array is
// null-terminated and may itself be null.
void add_all(const char *table, const char *name, char **aliases, uint32_t value)
{
    sym_add(table, name, value);
    for (char **a = aliases; a && *a; a++)
        sym_add(table, *a, value);
}

void add_all(const char *table, const db_entry &e, uint32_t value)
{
    sym_add(table, e.name.c_str(), value);
    for (auto &a : e.aliases)
        sym_add(table, a.c_str(), value);
}

// A network number text ("10", "192.168.1") as a normalised address in
// network order.
bool parse_network(const char *text, uint32_t *value)
{
    // inet_network reads "192.168.1" as 0xC0A801 in host order; net_normalize makes it 0xC0A80100,
    // and htonl turns it into network order, the form addrnetwork compares with.
    in_addr_t n = inet_network(text);
    if (n == INADDR_NONE)
        return false;
    *value = htonl(net_normalize(n));
    return true;
}

} // namespace

// ---------------------------------------------------------------------------
// Protocols

int getproto(const char *name, uint32_t *value)
{
    if (!name)
        return -1;
    if (use_files) {
        // The first line naming the protocol, officially or as an alias, with a numeric number
        // wins.
        for (auto &e : read_db("protocols"))
            if (entry_named(e, name) && parse_num(e.number, value))
                return 0;
        return -1;
    }
    protoent *p = getprotobyname(name);
    if (!p)
        return -1;
    *value = static_cast<uint32_t>(p->p_proto);
    return 0;
}

int addrproto(uint32_t value, std::string *name)
{
    if (use_files) {
        uint32_t v;
        // For a number, the first line carrying it gives its official name; aliases are never
        // returned.
        for (auto &e : read_db("protocols"))
            if (parse_num(e.number, &v) && v == value) {
                *name = e.name;
                return 0;
            }
        return -1;
    }
    protoent *p = getprotobynumber(static_cast<int>(value));
    if (!p)
        return -1;
    *name = p->p_name;
    return 0;
}

void load_protocols(const char *table)
{
    if (use_files) {
        uint32_t v;
        for (auto &e : read_db("protocols"))
            if (parse_num(e.number, &v))
                add_all(table, e, v);
        return;
    }
    // setprotoent(1) keeps the database open across the getprotoent calls, and endprotoent closes
    // it.
    setprotoent(1);
    while (protoent *p = getprotoent())
        add_all(table, p->p_name, p->p_aliases, static_cast<uint32_t>(p->p_proto));
    endprotoent();
}

// ---------------------------------------------------------------------------
// Services

// Adds the service entries whose protocol is proto (any when null).
static void load_services_of(const char *table, const char *proto)
{
    if (use_files) {
        uint32_t port;
        std::string pr;
        for (auto &e : read_db("services"))
            if (parse_service(e.number, &port, &pr) && (!proto || strcasecmp(pr.c_str(), proto) == 0))
                add_all(table, e, port);
        return;
    }
    setservent(1);
    while (servent *s = getservent())
        if (!proto || (s->s_proto && strcasecmp(s->s_proto, proto) == 0))
            add_all(table, s->s_name, s->s_aliases, ntohs(static_cast<uint16_t>(s->s_port)));
    endservent();
}

void load_services(const char *table)
{
    load_services_of(table, nullptr);
    // The hook runs only for the full load, after the database entries have been added.
    if (fw_sym_services_hook)
        fw_sym_services_hook();
}

void load_tcp_services(const char *table)
{
    load_services_of(table, "tcp");
}

void load_udp_services(const char *table)
{
    load_services_of(table, "udp");
}

int getservice(const char *name, uint32_t *value)
{
    if (!name)
        return -1;
    if (use_files) {
        uint32_t port;
        std::string pr;
        for (auto &e : read_db("services"))
            if (entry_named(e, name) && parse_service(e.number, &port, &pr)) {
                *value = port;
                return 0;
            }
        return -1;
    }
    // A null protocol lets getservbyname match the name under any protocol.
    servent *s = getservbyname(name, nullptr);
    if (!s)
        return -1;
    *value = ntohs(static_cast<uint16_t>(s->s_port));
    return 0;
}

int addrservice(uint32_t value, std::string *name)
{
    if (value > 65535)
        return -1;
    // tcp is asked before udp; in file mode each pass rereads the file, and continue skips the
    // system call.
    for (const char *proto : {"tcp", "udp"}) {
        if (use_files) {
            uint32_t port;
            std::string pr;
            for (auto &e : read_db("services"))
                if (parse_service(e.number, &port, &pr) && port == value && strcasecmp(pr.c_str(), proto) == 0) {
                    *name = e.name;
                    return 0;
                }
            continue;
        }
        servent *s = getservbyport(htons(static_cast<uint16_t>(value)), proto);
        if (s) {
            *name = s->s_name;
            return 0;
        }
    }
    return -1;
}

// ---------------------------------------------------------------------------
// RPC programs

void load_rpcs(const char *table)
{
    if (use_files) {
        uint32_t v;
        for (auto &e : read_db("rpc"))
            if (parse_num(e.number, &v))
                add_all(table, e, v);
        return;
    }
    setrpcent(1);
    while (rpcent *r = getrpcent())
        add_all(table, r->r_name, r->r_aliases, static_cast<uint32_t>(r->r_number));
    endrpcent();
}

int getrpc(const char *name, uint32_t *value)
{
    if (!name)
        return -1;
    if (use_files) {
        for (auto &e : read_db("rpc"))
            if (entry_named(e, name) && parse_num(e.number, value))
                return 0;
        return -1;
    }
    rpcent *r = getrpcbyname(name);
    if (!r)
        return -1;
    *value = static_cast<uint32_t>(r->r_number);
    return 0;
}

int addrrpc(uint32_t value, std::string *name)
{
    if (use_files) {
        uint32_t v;
        for (auto &e : read_db("rpc"))
            if (parse_num(e.number, &v) && v == value) {
                *name = e.name;
                return 0;
            }
        return -1;
    }
    rpcent *r = getrpcbynumber(static_cast<int>(value));
    if (!r)
        return -1;
    *name = r->r_name;
    return 0;
}

// ---------------------------------------------------------------------------
// Networks

int getnetwork(const char *name, uint32_t *value)
{
    if (!name)
        return -1;
    if (use_files) {
        for (auto &e : read_db("networks"))
            if (entry_named(e, name) && parse_network(e.number.c_str(), value))
                return 0;
        return -1;
    }
    netent *n = getnetbyname(name);
    // n_net is in host order; only IPv4 entries count.
    if (!n || n->n_addrtype != AF_INET)
        return -1;
    *value = htonl(net_normalize(n->n_net));
    return 0;
}

int addrnetwork(uint32_t value, std::string *name)
{
    if (use_files) {
        uint32_t v;
        for (auto &e : read_db("networks"))
            if (parse_network(e.number.c_str(), &v) && v == value) {
                *name = e.name;
                return 0;
            }
        return -1;
    }
    // The database keeps the network number as its line writes it: in full
    // ("127.0.0.0", 0x7f000000), or short ("127", 0x7f). The full number is
    // asked first, then its shorter forms without trailing zero bytes.
    for (uint32_t net = ntohl(value);; net >>= 8) {
        if (netent *n = getnetbyaddr(net, AF_INET)) {
            *name = n->n_name;
            return 0;
        }
        if (!net || (net & 0xff))
            return -1;
    }
}
