// Target words ("interface.direction@host") into target entries.
#include "fwu/targets.h"

#include "fwsys/fwread.h"
#include "fwu/error.h"
#include "fwu/strlist.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <net/if.h>
#include <unistd.h>
#include <vector>

namespace {

// Reads the host name once and caches it; if the read fails, the name stays empty. One byte is
// held back so the buffer keeps its terminating zero even when the name is cut short.
const std::string &local_hostname()
{
    static std::string name;
    static bool read = false;
    if (!read) {
        char buf[256] = "";
        if (gethostname(buf, sizeof buf - 1) == 0)
            name = buf;
        read = true;
    }
    return name;
}

bool is_direction(const char *s)
{
    return strcmp(s, "in") == 0 || strcmp(s, "out") == 0 || strcmp(s, "inout") == 0 ||
           strcmp(s, "all") == 0;
}

// abort keeps the noreturn promise whatever error does.
[[noreturn]] void nomem()
{
    error(1, 0, "Internal error, cannot malloc");
    abort();
}

char *dup(const std::string &s)
{
    char *p = strdup(s.c_str());
    if (!p)
        nomem();
    return p;
}

// The interface side of a word as specifications.
std::vector<std::string> interfaces_of(const std::string &side)
{
    // With no dot the direction is "all": "le0" gives "le0.all"; if "qe" is a group of qe0 and
    // qe1, "qe.in" gives "qe0.in" and "qe1.in"; an empty name gives "all.all" whatever the
    // direction.
    std::vector<std::string> out;
    auto dot = side.find('.');
    std::string name = dot == std::string::npos ? side : side.substr(0, dot);
    std::string dir = dot == std::string::npos ? "all" : side.substr(dot + 1);
    if (name.empty()) {
        out.emplace_back("all.all");
        return out;
    }
    if (char **members = fw_expand_ifname(name.c_str())) {
        for (char **m = members; *m; m++)
            out.push_back(std::string(*m) + "." + dir);
        strlist_free(members);
    } else {
        out.push_back(name + "." + dir);
    }
    return out;
}

// Whether name is an interface, so that a word "name.x" is an interface
// side and not a host name: this host's interfaces, "all" and the
// interface groups.
bool names_interface(const std::string &name)
{
    // The length check keeps names too long for an interface away from if_nametoindex.
    if (name == "all" || (name.size() < IF_NAMESIZE && if_nametoindex(name.c_str()) != 0))
        return true;
    if (char **members = fw_expand_ifname(name.c_str())) {
        strlist_free(members);
        return true;
    }
    return false;
}

// Ends the command for an interface side whose direction is none of the
// four: such a word would otherwise be taken for a host.
void check_direction(const std::string &word, const std::string &side)
{
    auto dot = side.find('.');
    // For example, "le0.up" ends the command, while "le0" with no dot passes.
    if (dot != std::string::npos && !is_direction(side.c_str() + dot + 1))
        error(1, 0, "Bad target '%s': bad direction '%s' (in, out, inout or all)", word.c_str(),
              side.c_str() + dot + 1);
}

struct Pair {
    std::string host;
    std::string spec;
};

}  // namespace

int fw_get_interfaces(const char *spec, char ***out)
{
    // A null spec is read as empty, which gives "all.all"; the null-terminated array and its
    // strdup strings belong to the caller.
    std::vector<std::string> specs = interfaces_of(spec ? spec : "");
    auto **arr = static_cast<char **>(calloc(specs.size() + 1, sizeof(char *)));
    if (!arr)
        nomem();
    for (size_t i = 0; i < specs.size(); i++)
        arr[i] = dup(specs[i]);
    *out = arr;
    return static_cast<int>(specs.size());
}

int fw_calc_scope(char **words, fw_target *targets, int max)
{
    std::vector<Pair> pairs;
    // A null words list and empty words are skipped.
    for (char **w = words; w && *w; w++) {
        std::string word = *w;
        if (word.empty())
            continue;
        std::vector<std::string> specs;
        std::string host;
        auto at = word.find('@');
        // With "@", the left side is the interfaces and the right side the host, where empty means
        // this host: "le0.in@" targets le0.in here.
        if (at != std::string::npos) {
            check_direction(word, word.substr(0, at));
            specs = interfaces_of(word.substr(0, at));
            host = word.substr(at + 1);
            if (host.empty())
                host = local_hostname();
        } else {
            auto dot = word.find('.');
            // Without "@", a word whose part after the first dot is a direction, such as "le0.in",
            // is an interface side on this host.
            if (dot != std::string::npos && is_direction(word.c_str() + dot + 1)) {
                specs = interfaces_of(word);
                host = local_hostname();
            } else {
                // Otherwise the word is a host on all interfaces, unless its part before the dot
                // names an interface, in which case the bad direction ends the command: "le0.up"
                // fails, while "gw.example" is a host.
                if (dot != std::string::npos && names_interface(word.substr(0, dot)))
                    check_direction(word, word);
                specs.emplace_back("all.all");
                host = word;
            }
        }
        // A host group expands to its members, and each member gets all of the word's
        // specifications.
        char **members = fw_expand_hostname(host.c_str());
        std::vector<std::string> hosts;
        if (members) {
            for (char **m = members; *m; m++)
                hosts.emplace_back(*m);
            strlist_free(members);
        } else {
            hosts.push_back(host);
        }
        for (const auto &h : hosts)
            for (const auto &s : specs)
                pairs.push_back({h, s});
    }
    // Sorted by host only; the interface entries of one host keep the order in
    // which they were written.
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const Pair &a, const Pair &b) { return a.host < b.host; });

    // The room limits target entries (hosts), not the pairs they are made of.
    int n = 0;
    size_t i = 0;
    int dropped = 0;
    // Each run of equal hosts becomes one target, with its specifications de-duplicated in
    // first-seen order: "le0.in@h1 le0.in@h1 all.out@h1" gives the single target h1 with le0.in
    // and all.out.
    while (i < pairs.size()) {
        size_t j = i;
        while (j < pairs.size() && pairs[j].host == pairs[i].host)
            j++;
        // Once max targets are filled, further hosts are only counted and reported.
        if (n >= max) {
            dropped++;
            i = j;
            continue;
        }
        std::vector<std::string> specs;
        for (size_t k = i; k < j; k++)
            if (std::find(specs.begin(), specs.end(), pairs[k].spec) == specs.end())
                specs.push_back(pairs[k].spec);
        fw_target &t = targets[n++];
        t.host = dup(pairs[i].host);
        // The ifs array is null-terminated and is freed by fw_free_targets.
        t.ifs = static_cast<char **>(calloc(specs.size() + 1, sizeof(char *)));
        if (!t.ifs)
            nomem();
        for (size_t k = 0; k < specs.size(); k++)
            t.ifs[k] = dup(specs[k]);
        i = j;
    }
    if (dropped)
        error(0, 0, "Too many targets. Ignoring %d targets", dropped);
    return n;
}

// Each entry's pointers are set to null after freeing, so the entries hold no dangling pointers.
void fw_free_targets(fw_target *targets, int n)
{
    for (int i = 0; i < n; i++) {
        free(targets[i].host);
        strlist_free(targets[i].ifs);
        targets[i].host = nullptr;
        targets[i].ifs = nullptr;
    }
}
