// A hostile management client for the daemon's tests:
//   fwdpoke ADDR PORT hold N     opens N connections that send the version
//                                and then nothing; prints how many the
//                                daemon closed at once ("closed at once K"),
//                                then how long until it closed the rest
//                                ("all closed after S s", or "still open M"
//                                after 30 s)
//   fwdpoke ADDR PORT code HEX   sends the version and a command code and
//                                prints the ints the daemon answers until it
//                                closes ("reply -1 -1", "reply none")
//   fwdpoke ADDR PORT trickle    sends the version one byte a second
//                                and prints when the daemon closed it
//   fwdpoke HOST PORT rstat N    N status calls of HOST's daemon, one
//                                connection each, as fw stat makes them
//                                (this installation's keys); prints the
//                                calls per second and the 99th percentile
#include "fwd/fwremote.h"
#include "fwu/fwdir.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

int dial(const char *addr, int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, addr, &a.sin_addr);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) {
        perror("connect");
        exit(2);
    }
    return fd;
}

void put_int(int fd, uint32_t v)
{
    v = htonl(v);
    if (write(fd, &v, 4) != 4)
        perror("write");
}

// Whether the peer closed fd (readable with nothing to read), waiting ms.
bool closed(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0)
        return false;
    char c;
    return recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK) <= 0;
}

double since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: fwdpoke ADDR PORT hold N | code HEX | trickle\n");
        return 2;
    }
    const char *addr = argv[1];
    int port = atoi(argv[2]);
    std::string what = argv[3];
    auto t0 = std::chrono::steady_clock::now();
    if (what == "hold" && argc > 4) {
        std::vector<int> fds;
        for (int i = 0; i < atoi(argv[4]); i++) {
            fds.push_back(dial(addr, port));
            put_int(fds.back(), 0x20000000);
        }
        usleep(300000);
        size_t gone = 0;
        std::vector<bool> done(fds.size());
        for (size_t i = 0; i < fds.size(); i++)
            if (closed(fds[i], 0))
                done[i] = true, gone++;
        printf("closed at once %zu\n", gone);
        fflush(stdout);
        while (gone < fds.size() && since(t0) < 30) {
            for (size_t i = 0; i < fds.size(); i++)
                if (!done[i] && closed(fds[i], 0))
                    done[i] = true, gone++;
            usleep(50000);
        }
        if (gone < fds.size())
            printf("still open %zu\n", fds.size() - gone);
        else
            printf("all closed after %.0f s\n", since(t0));
        return 0;
    }
    if (what == "code" && argc > 4) {
        int fd = dial(addr, port);
        put_int(fd, 0x20000000);
        put_int(fd, static_cast<uint32_t>(strtoul(argv[4], nullptr, 16)));
        std::string out;
        uint32_t v;
        pollfd p{fd, POLLIN, 0};
        while (poll(&p, 1, 5000) > 0 && read(fd, &v, 4) == 4)
            out += " " + std::to_string(static_cast<int32_t>(ntohl(v)));
        printf("reply%s\n", out.empty() ? " none" : out.c_str());
        return 0;
    }
    if (what == "trickle") {
        int fd = dial(addr, port);
        const unsigned char ver[4] = {0x20, 0, 0, 0};
        for (int i = 0; i < 60 && !closed(fd, 0); i++) {
            if (write(fd, &ver[i % 4], 1) != 1)
                break;
            if (closed(fd, 1000))
                break;
        }
        printf("closed after %.0f s\n", since(t0));
        return 0;
    }
    if (what == "rstat" && argc > 4) {
        fw_initdir(nullptr, nullptr);
        int n = atoi(argv[4]);
        std::vector<double> lat;
        std::vector<fw_status> recs(200);
        int failed = 0;
        for (int i = 0; i < n; i++) {
            auto t = std::chrono::steady_clock::now();
            if (fw_rstat(recs.data(), addr, 200) < 0)
                failed++;
            lat.push_back(since(t));
        }
        double total = since(t0);
        std::sort(lat.begin(), lat.end());
        printf("%d calls, %d failed, %.0f calls/s, p99 %.1f ms\n", n, failed, n / total,
               lat.empty() ? 0 : lat[std::min(lat.size() - 1, lat.size() * 99 / 100)] * 1000);
        return failed ? 1 : 0;
    }
    fprintf(stderr, "fwdpoke: unknown mode %s\n", what.c_str());
    return 2;
}
