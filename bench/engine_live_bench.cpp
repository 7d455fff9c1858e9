// Live packets per second through the netfilter queue. In a network
// namespace of its own (the program runs itself again under unshare -Urn),
// a peer namespace sends small UDP datagrams over a veth pair as fast as it
// can for a few seconds, and a receiver counts what arrives: first with no
// queue rule (the kernel alone), then with every packet entering veth0
// queued to the engine (fwengine -q) deciding it with a small policy, then
// with a policy that looks the source up in a table of 10,000 addresses.
//
// Usage: engine_live_bench [SECONDS per measurement, default 2]
#include "bench/bench_util.h"
#include "fwsys/fwread.h"
#include "fwsys/fwsys.h"
#include "fwsys/fwwire.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Returns the target of /proc/self/exe, or an empty string if readlink fails; the link text is not
// NUL-terminated, so its length n is used.
std::string self_exe()
{
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

// Everything before the last "/engine/" of the executable's path, e.g.
// "/b/engine/engine_live_bench" gives "/b"; "." when the path has no such part.
std::string build_dir()
{
    std::string self = self_exe();
    auto cut = self.rfind("/engine/");
    return cut == std::string::npos ? "." : self.substr(0, cut);
}

int sh(const std::string &cmd)
{
    return system(cmd.c_str());
}

// The peer namespace: a child that waits until the pipe closes.
pid_t peer_ns(int *hold)
{
    // Pipe p keeps the child alive: it blocks reading until every write end is closed. Pipe ready
    // carries one byte saying whether its unshare succeeded.
    int p[2], ready[2];
    if (pipe(p) < 0 || pipe(ready) < 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(p[1]);
        // c is 1 if the child got a network namespace of its own, 0 if not; the parent returns -1
        // on 0 or on a short read.
        char c = unshare(CLONE_NEWNET) == 0;
        if (write(ready[1], &c, 1) != 1)
            _exit(1);
        if (read(p[0], &c, 1) < 0)
            _exit(1);
        _exit(0);
    }
    close(p[0]);
    char c = 0;
    if (read(ready[0], &c, 1) != 1 || !c)
        return -1;
    *hold = p[1];
    return pid;
}

// Sends 64-byte datagrams to 10.9.0.1:9000 from the peer for secs seconds.
pid_t start_sender(pid_t peer, double secs)
{
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    // Joins the peer's namespace through its /proc file, so the datagrams leave through veth1.
    int ns = open(("/proc/" + std::to_string(peer) + "/ns/net").c_str(), O_RDONLY);
    if (ns < 0 || setns(ns, CLONE_NEWNET) < 0)
        _exit(1);
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9000);
    inet_pton(AF_INET, "10.9.0.1", &to.sin_addr);
    if (connect(s, reinterpret_cast<sockaddr *>(&to), sizeof to) < 0)
        _exit(1);
    // A payload of 36 bytes plus the 20-byte IPv4 and 8-byte UDP headers makes 64-byte packets.
    char data[64 - 28] = {};
    // 64 messages per sendmmsg call all point at the same buffer; the socket is connected, so none
    // needs an address.
    std::vector<mmsghdr> msgs(64);
    std::vector<iovec> iov(64);
    for (size_t i = 0; i < msgs.size(); i++) {
        iov[i] = {data, sizeof data};
        msgs[i] = mmsghdr{};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    double end = bench_now() + secs;
    while (bench_now() < end)
        sendmmsg(s, msgs.data(), static_cast<unsigned>(msgs.size()), 0);
    _exit(0);
}

// Datagrams received on 10.9.0.1:9000 while the sender runs.
long receive(pid_t peer, double secs)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    // An 8 MiB buffer, forced past the usual limit, holds what arrives between polls.
    int big = 8 << 20;
    setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(9000);
    if (bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0) {
        perror("bind");
        exit(1);
    }
    // The socket is bound before the sender starts, so its first datagrams have a receiver.
    pid_t sender = start_sender(peer, secs);
    long n = 0;
    char buf[2048];
    // Half a second past the sender's run drains what is still queued; the 100 ms poll timeout
    // lets the loop check the clock.
    double end = bench_now() + secs + 0.5;
    while (bench_now() < end) {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        // Non-blocking reads empty the socket, counting each datagram, until recv returns -1.
        while (recv(s, buf, sizeof buf, MSG_DONTWAIT) > 0)
            n++;
    }
    waitpid(sender, nullptr, 0);
    close(s);
    return n;
}

// The child dies with this process (SIGTERM on parent death) and runs fwengine on queue 7, the
// number the NFQUEUE rule uses. FW_DEVICE is removed from the engine's environment. The parent
// retries connecting to fwdir/run/fw0 every 10 ms, 500 times, about 5 s, before giving up.
pid_t start_engine(const std::string &fwdir)
{
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        setenv("FWDIR", fwdir.c_str(), 1);
        unsetenv("FW_DEVICE");
        std::string bin = build_dir() + "/engine/fwengine";
        execl(bin.c_str(), bin.c_str(), "-q", "7", static_cast<char *>(nullptr));
        _exit(127);
    }
    std::string sock = fwdir + "/run/fw0";
    for (int i = 0; i < 500; i++) {
        int s = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sa;
        socklen_t len;
        int dirfd = -1;
        bool ok = fw_unix_addr(sock, &sa, &len, &dirfd) == 0 && connect(s, reinterpret_cast<sockaddr *>(&sa), len) == 0;
        if (dirfd >= 0)
            close(dirfd);
        close(s);
        if (ok)
            return pid;
        usleep(10000);
    }
    fprintf(stderr, "the engine did not start\n");
    exit(1);
}

// Compiles a script and installs it on "all" inbound through the device.
void install(const std::string &dir, const std::string &name, const std::string &script)
{
    // The script goes to dir/name.pf, is compiled there by the example installation's fwc, and is
    // read back with fw_read.
    std::ofstream(dir + "/" + name + ".pf") << script;
    std::string fwdir = build_dir() + "/fwdir";
    if (sh("FWC_NORESOLVE=1 FWDIR='" + fwdir + "' FWTMP='" + dir + "' sh '" + fwdir + "/bin/fwc' '" + dir + "/" + name +
           ".pf' >/dev/null 2>&1") != 0) {
        fprintf(stderr, "cannot compile %s\n", name.c_str());
        exit(1);
    }
    fw_loadp ld = fw_read(name.c_str(), dir.c_str());
    if (!ld)
        exit(1);
    // Each table is loaded one word wide: only the first word of each row is kept, 0 for an empty
    // row, with count the number of rows and no buffer address when there are none.
    for (const fw_table &t : ld->tables) {
        fw_tabrec r = t.rec;
        std::vector<uint32_t> words;
        for (const auto &row : t.rows)
            words.push_back(row.empty() ? 0 : row[0]);
        r.width = 1;
        r.count = static_cast<uint32_t>(words.size());
        FwAddr a(words.data(), words.size() * 4);
        r.buf = words.empty() ? 0 : static_cast<uint32_t>(a);
        if (fwioctl(FWLOADTAB, &r) < 0) {
            perror("load table");
            exit(1);
        }
    }
    FwAddr a(ld->code.data(), ld->code.size() * 4);
    fw_filter f{};
    f.id = ld->id;
    strcpy(f.ifname, "all");
    f.dir = 0;
    f.len = static_cast<uint32_t>(ld->code.size());
    f.code = a;
    f.disp = -1;
    if (fwioctl(FWLOADFILTER, &f) < 0) {
        perror("install");
        exit(1);
    }
}

// If FWSTAT fails the status stays zeroed.
fw_status veth_status()
{
    fw_status s{};
    strcpy(s.ifname, "veth0");
    fwioctl(FWSTAT, &s);
    return s;
}

int inside(double secs)
{
    int hold = -1;
    sh("ip link set lo up");
    pid_t peer = peer_ns(&hold);
    if (peer < 0)
        return 1;
    std::string p = std::to_string(peer);
    if (sh("ip link add veth0 type veth peer name veth1 netns " + p +
           " && ip addr add 10.9.0.1/24 dev veth0 && ip link set veth0 up") != 0 ||
        sh("nsenter -t " + p + " -n sh -c 'ip link set lo up; ip addr add 10.9.0.2/24 dev veth1; ip link set veth1 up'") != 0)
        return 1;
    char tmpl[] = "/tmp/engine_live.XXXXXX";
    if (!mkdtemp(tmpl))
        return 1;
    std::string dir = tmpl;
    std::filesystem::create_directories(dir + "/log");

    receive(peer, 0.3);  // the neighbours learn each other
    long base = receive(peer, secs);
    printf("kernel alone (no queue rule)        %10.0f packets/s received\n", static_cast<double>(base) / secs);

    // Points FW_DEVICE at the socket start_engine waits for, before the fwioctl calls of install
    // and veth_status.
    setenv("FW_DEVICE", (dir + "/run/fw0").c_str(), 1);
    pid_t engine = start_engine(dir);
    // The queue rule is added only once the engine accepts connections.
    sh("iptables-nft -A INPUT -i veth0 -j NFQUEUE --queue-num 7");
    install(dir, "small", "#include \"base.def\"\naccept tcp, dport = 22;\naccept udp, dport = 53;\n"
                          "accept udp, dport = 9000;\naccept icmp;\ndrop;\n");
    // The difference of the FWSTAT counts before and after gives the engine's work during this
    // measurement alone.
    fw_status s0 = veth_status();
    long small = receive(peer, secs);
    fw_status s1 = veth_status();
    printf("queued, small policy                %10.0f packets/s received   ratio %.2f   "
           "(engine: %.0f packets/s decided, %u accepted)\n",
           static_cast<double>(small) / secs, static_cast<double>(small) / static_cast<double>(base),
           (s1.seen - s0.seen) / secs, s1.accepted - s0.accepted);

    std::string t = "#include \"base.def\"\nsrcs = { 10.9.0.2";
    for (int i = 1; i < 10000; i++)
        t += ", 11." + std::to_string(i >> 8) + "." + std::to_string(i & 255) + ".1";
    t += " };\naccept ip_src in srcs;\ndrop;\n";
    install(dir, "big", t);
    s0 = veth_status();
    long big = receive(peer, secs);
    s1 = veth_status();
    printf("queued, 10,000-entry table          %10.0f packets/s received   ratio %.2f   "
           "(engine: %.0f packets/s decided, %u accepted)\n",
           static_cast<double>(big) / secs, static_cast<double>(big) / static_cast<double>(base),
           (s1.seen - s0.seen) / secs, s1.accepted - s0.accepted);

    // Teardown: the device closes, the engine stops, closing hold lets the peer exit, and the
    // temporary directory goes.
    fwclose();
    kill(engine, SIGTERM);
    waitpid(engine, nullptr, 0);
    close(hold);
    waitpid(peer, nullptr, 0);
    std::filesystem::remove_all(dir);
    return 0;
}

}  // namespace

// Without ENGINE_BENCH_NETNS the program runs itself again under unshare -Urn with the same
// seconds and the variable set, and that run calls inside. execl returns only on failure.
int main(int argc, char **argv)
{
    double secs = argc > 1 ? atof(argv[1]) : 2.0;
    if (getenv("ENGINE_BENCH_NETNS"))
        return inside(secs);
    setenv("ENGINE_BENCH_NETNS", "1", 1);
    std::string self = self_exe(), arg = std::to_string(secs);
    execl("/usr/bin/unshare", "unshare", "-Urn", self.c_str(), arg.c_str(), static_cast<char *>(nullptr));
    perror("unshare");
    return 1;
}
