// Selection of the code that applies to one interface and direction.
#include "fwsys/fwload.h"

#include "fwu/hostaddr.h"

#include <algorithm>

namespace {

// True when the list holds the word "all".
bool has_all(const std::vector<std::string> &list)
{
    return std::find(list.begin(), list.end(), "all") != list.end();
}

// An empty list matches only the name "all".
bool name_in(const std::string &name, const std::vector<std::string> &list)
{
    return name == "all" || has_all(list) || std::find(list.begin(), list.end(), name) != list.end();
}

// One of the host's addresses in the list; names in the list are compared
// by their addresses.
bool host_in_list(const std::vector<std::string> &hosts, const std::vector<std::string> &list)
{
    if (has_all(list))
        return true;
    // A literal match is tried before hostcmp; with no host addresses only an "all" list matches.
    for (const std::string &h : hosts)
        for (const std::string &e : list)
            if (e == h || hostcmp(e.c_str(), h.c_str()) == 0)
                return true;
    return false;
}

// "all" and "inout" match either direction.
bool dir_in(const std::string &dir, const std::vector<std::string> &list)
{
    for (const std::string &d : list)
        if (d == dir || d == "all" || d == "inout")
            return true;
    return false;
}

// Slot i of dirs, ifs and hosts is tested as one unit. A missing interface or host slot counts as
// an empty list, so that slot never matches by host.
bool applies(const fw_codescope &s, const char *ifname, const char *dir, const std::vector<std::string> &hosts)
{
    if (s.dirs.empty())
        return true;
    for (size_t i = 0; i < s.dirs.size(); i++) {
        static const std::vector<std::string> none;
        const auto &ifs = i < s.ifs.size() ? s.ifs[i] : none;
        const auto &hl = i < s.hosts.size() ? s.hosts[i] : none;
        if (dir_in(dir, s.dirs[i]) && name_in(ifname, ifs) && host_in_list(hosts, hl))
            return true;
    }
    return false;
}

}  // namespace

// Concatenates the word ranges of matching scopes in file order, taking the largest disp among
// them. For example, matching scopes [0,10) with disp 2 and [10,15) with disp -1 give 15 words and
// disp 2.
void fw_scope(const fw_loadst &ld, const char *ifname, const char *dir, const std::vector<std::string> &hosts,
              std::vector<uint32_t> *code, int *disp)
{
    code->clear();
    *disp = -1;
    for (const fw_codescope &s : ld.scopes) {
        if (!applies(s, ifname, dir, hosts))
            continue;
        code->insert(code->end(), ld.code.begin() + s.start, ld.code.begin() + s.end);
        *disp = std::max(*disp, s.disp);
    }
}
