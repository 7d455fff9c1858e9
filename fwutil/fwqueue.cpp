// "fw queue on|off|status": the kernel rules that hand the traffic of this
// host's interfaces (all but loopback; INPUT, FORWARD and OUTPUT; IPv4 and
// IPv6) to the filter engine's netfilter queue, in nftables form (a table
// of our own, "inet fw_queue", replaced in one transaction) or in
// iptables-nft form (a chain of our own, "FW_QUEUE", jumped to first from
// each of the three chains, for iptables and ip6tables).
//
// The queue fails closed: while no engine serves it, the kernel drops what
// the rules queue. Only -b makes the rules fail open, with a warning.
// The commands run directly (never through a shell); -n prints them. The
// iptables-nft form is the default where it is installed: it needs only
// the queue target of the x_tables compatibility, which every kernel that
// runs iptables-nft has loaded, where the native nftables queue needs the
// nft_queue module.
#include "fwutil/fwcmds.h"

#include "fwu/cmdhelp.h"
#include "fwu/error.h"
#include "fwu/fwpid.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const char NFT_TABLE[] = "fw_queue";
const char IPT_CHAIN[] = "FW_QUEUE";

struct QueueOpts {
    bool print = false;
    bool fail_open = false;
    unsigned num = 0;
    std::string method;  // "nft" or "iptables"
};

// A program found in PATH or in the system directories root's PATH holds.
std::string find_program(const char *name)
{
    std::string path = getenv("PATH") ? getenv("PATH") : "";
    path += ":/usr/sbin:/sbin:/usr/bin:/bin";
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos)
            end = path.size();
        std::string dir = path.substr(start, end - start);
        start = end + 1;
        if (dir.empty() || dir[0] != '/')
            continue;
        std::string p = dir + "/" + name;
        if (access(p.c_str(), X_OK) == 0)
            return p;
    }
    return "";
}

// Runs argv; its exit status (127 when it could not be run). quiet sends
// its output to /dev/null; input, when given, is its standard input.
int run(const std::vector<std::string> &argv, bool quiet, const std::string *input = nullptr)
{
    std::string prog = find_program(argv[0].c_str());
    if (prog.empty()) {
        error(0, 0, "%s is not installed", argv[0].c_str());
        return 127;
    }
    int in[2] = {-1, -1};
    if (input && pipe(in) < 0)
        return 127;
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        error(0, -1, "Cannot run %s", prog.c_str());
        return 127;
    }
    if (pid == 0) {
        if (input) {
            dup2(in[0], 0);
            close(in[0]);
            close(in[1]);
        }
        if (quiet) {
            int null = open("/dev/null", O_WRONLY);
            if (null >= 0) {
                dup2(null, 1);
                dup2(null, 2);
            }
        }
        std::vector<char *> av;
        for (const auto &a : argv)
            av.push_back(const_cast<char *>(a.c_str()));
        av.push_back(nullptr);
        execv(prog.c_str(), av.data());
        _exit(127);
    }
    if (input) {
        close(in[0]);
        const char *p = input->data();
        size_t left = input->size();
        while (left > 0) {
            ssize_t w = write(in[1], p, left);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                break;
            p += w;
            left -= static_cast<size_t>(w);
        }
        close(in[1]);
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0)
        if (errno != EINTR)
            return 127;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

std::string joined(const std::vector<std::string> &argv)
{
    std::string s;
    for (const auto &a : argv)
        s += (s.empty() ? "" : " ") + a;
    return s;
}

// ---- nftables ----

std::string nft_ruleset(const QueueOpts &o, bool on)
{
    // Declaring the table first makes its deletion succeed whether or not
    // it exists; the whole text is one transaction.
    std::string t = std::string("table inet ") + NFT_TABLE + "\ndelete table inet " + NFT_TABLE + "\n";
    if (!on)
        return t;
    std::string q = "queue num " + std::to_string(o.num) + (o.fail_open ? " bypass" : "");
    t += std::string("table inet ") + NFT_TABLE + " {\n";
    t += "\tchain input {\n\t\ttype filter hook input priority 0; policy accept;\n\t\tiifname != \"lo\" " + q +
         "\n\t}\n";
    t += "\tchain forward {\n\t\ttype filter hook forward priority 0; policy accept;\n\t\t" + q + "\n\t}\n";
    t += "\tchain output {\n\t\ttype filter hook output priority 0; policy accept;\n\t\toifname != \"lo\" " + q +
         "\n\t}\n";
    t += "}\n";
    return t;
}

int nft_apply(const QueueOpts &o, bool on)
{
    std::string text = nft_ruleset(o, on);
    if (o.print) {
        printf("nft -f - <<'EOF'\n%sEOF\n", text.c_str());
        return 0;
    }
    return run({"nft", "-f", "-"}, false, &text) == 0 ? 0 : -1;
}

int nft_status()
{
    std::string prog = find_program("nft");
    if (prog.empty())
        return -1;
    if (run({"nft", "list", "table", "inet", NFT_TABLE}, true) != 0)
        return 0;
    run({"nft", "list", "table", "inet", NFT_TABLE}, false);
    return 1;
}

// ---- iptables-nft ----

using Cmd = std::vector<std::string>;

// The jumps from the three chains to ours.
std::vector<Cmd> ipt_jumps(const char *prog, const char *op)
{
    return {
        {prog, op, "INPUT", "!", "-i", "lo", "-j", IPT_CHAIN},
        {prog, op, "FORWARD", "-j", IPT_CHAIN},
        {prog, op, "OUTPUT", "!", "-o", "lo", "-j", IPT_CHAIN},
    };
}

const char *const IPT_PROGS[] = {"iptables-nft", "ip6tables-nft"};

int ipt_apply(const QueueOpts &o, bool on)
{
    int failed = 0;
    for (const char *prog : IPT_PROGS) {
        // Off: every jump to our chain, then the chain. On: the chain
        // emptied (made when missing) and filled, then each jump inserted
        // first in its chain unless it is there.
        std::vector<std::pair<Cmd, bool>> cmds;  // command, whether it may fail
        if (!on) {
            for (auto &c : ipt_jumps(prog, "-D"))
                cmds.emplace_back(c, true);
            cmds.push_back({{prog, "-F", IPT_CHAIN}, true});
            cmds.push_back({{prog, "-X", IPT_CHAIN}, true});
        } else {
            cmds.push_back({{prog, "-N", IPT_CHAIN}, true});
            cmds.push_back({{prog, "-F", IPT_CHAIN}, false});
            Cmd q = {prog, "-A", IPT_CHAIN, "-j", "NFQUEUE", "--queue-num", std::to_string(o.num)};
            if (o.fail_open)
                q.push_back("--queue-bypass");
            cmds.emplace_back(q, false);
        }
        for (auto &[c, may_fail] : cmds) {
            if (o.print) {
                printf("%s%s\n", joined(c).c_str(), may_fail ? "   # may fail" : "");
                continue;
            }
            if (!on) {
                // A jump may be there more than once.
                if (c[1] == "-D")
                    while (run(c, true) == 0) {
                    }
                else
                    run(c, true);
                continue;
            }
            if (run(c, may_fail) != 0 && !may_fail) {
                error(0, 0, "Failed: %s", joined(c).c_str());
                failed++;
            }
        }
        if (!on)
            continue;
        auto checks = ipt_jumps(prog, "-C");
        auto inserts = ipt_jumps(prog, "-I");
        for (size_t k = 0; k < checks.size(); k++) {
            inserts[k].insert(inserts[k].begin() + 3, "1");
            if (o.print) {
                printf("%s || %s\n", joined(checks[k]).c_str(), joined(inserts[k]).c_str());
                continue;
            }
            if (run(checks[k], true) != 0 && run(inserts[k], false) != 0) {
                error(0, 0, "Failed: %s", joined(inserts[k]).c_str());
                failed++;
            }
        }
    }
    return failed ? -1 : 0;
}

int ipt_status()
{
    int on = 0;
    for (const char *prog : IPT_PROGS) {
        if (find_program(prog).empty())
            return -1;
        bool chain = run({prog, "-n", "-L", IPT_CHAIN}, true) == 0;
        int jumps = 0;
        for (auto &c : ipt_jumps(prog, "-C"))
            jumps += run(c, true) == 0;
        if (chain && jumps == 3) {
            on++;
            printf("%s:\n", prog);
            fflush(stdout);
            run({prog, "-n", "-L", IPT_CHAIN}, false);
        } else if (chain || jumps) {
            printf("%s: incomplete (chain %s, %d of 3 jumps)\n", prog, chain ? "present" : "missing", jumps);
        }
    }
    return on == 2 ? 1 : 0;
}

[[noreturn]] void queue_usage()
{
    fw_help_usage("queue");
}

}  // namespace

int queue_main(int argc, char **argv)
{
    std::string what;
    QueueOpts o;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if ((a == "on" || a == "off" || a == "status") && what.empty()) {
            what = a;
        } else if (a == "-n") {
            o.print = true;
        } else if (a == "-b") {
            o.fail_open = true;
        } else if (a == "-q" && i + 1 < argc) {
            char *end;
            errno = 0;
            unsigned long n = strtoul(argv[++i], &end, 10);
            if (!isdigit(static_cast<unsigned char>(argv[i][0])) || *end || errno || n > 65535)
                error(1, 0, "Bad queue number '%s' (0 to 65535)", argv[i]);
            o.num = static_cast<unsigned>(n);
        } else if (a == "-m" && i + 1 < argc) {
            o.method = argv[++i];
            if (o.method != "nft" && o.method != "iptables")
                error(1, 0, "Unknown rule form '%s': nft or iptables", o.method.c_str());
        } else {
            queue_usage();
        }
    }
    if (what.empty())
        queue_usage();
    if (o.method.empty())
        o.method = !find_program("iptables-nft").empty() || find_program("nft").empty() ? "iptables" : "nft";
    bool nft = o.method == "nft";

    if (what == "status") {
        int on = nft ? nft_status() : ipt_status();
        if (on < 0)
            error(1, 0, "%s is not installed", nft ? "nft" : "iptables-nft");
        if (!on)
            printf("off: no queue rules of %s (the kernel decides alone)\n", nft ? "nftables" : "iptables-nft");
        return on ? 0 : 1;
    }

    bool on = what == "on";
    if (on && o.fail_open)
        error(0, 0, "Warning: the rules fail open: while no engine serves queue %u, the kernel lets the traffic "
                    "pass unfiltered",
              o.num);
    if (!o.print && on && fw_getpid("fwengine.pid") <= 0)
        error(0, 0, "Warning: no filter engine runs here (fwengine -q %u): the traffic queued is %s until one does",
              o.num, o.fail_open ? "passed unfiltered" : "dropped");
    if ((nft ? nft_apply(o, on) : ipt_apply(o, on)) < 0)
        error(1, 0, "Failed to %s the queue rules", on ? "install" : "remove");
    if (o.print)
        return 0;
    if (on)
        printf("Queue rules on (%s): the INPUT, FORWARD and OUTPUT traffic of every interface but lo, IPv4 and "
               "IPv6, goes to queue %u; %s\n",
               nft ? "nftables" : "iptables-nft", o.num,
               o.fail_open ? "without an engine it passes unfiltered (fail open)"
                           : "without an engine serving it the kernel drops it (fail closed)");
    else
        printf("Queue rules off (%s): the kernel decides alone\n", nft ? "nftables" : "iptables-nft");
    return 0;
}
