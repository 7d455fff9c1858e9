// fwauthtry: one user authentication of an installation ($FWDIR), the
// dialogue on standard input and output, as an authenticating server runs
// it, and its outcome logged with the matched rule's track.
//
//   fwauthtry [-a ADDR] [-s SRC] [-p PORT] [-S SERVICE] [-n] [-q] USER
//
// -a the address the records come from (default: this host's name's),
// -s the client's address (default 127.0.0.1) and -p its port (logged as
// "s_port"), -S the service (default telnet), -n no destination asked (client authentication), -q no record
// logged. Exit status 0 when allowed, 1 when refused, 2 on bad usage.
#include "fwauth/au_auth.h"
#include "fwauth/fwlogapi.h"
#include "fwlog/fwlogfile.h"
#include "fwobj/fwrelate.h"
#include "fwu/error.h"
#include "fwu/fwdir.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

void print(const char *text)
{
    fputs(text, stdout);
    fflush(stdout);
}

int prompt(const char *p, char *buf, int size, int echo)
{
    (void)echo;
    fputs(p, stdout);
    fflush(stdout);
    if (!fgets(buf, size, stdin))
        return -1;
    buf[strcspn(buf, "\r\n")] = '\0';
    if (!isatty(0))
        printf("%s\n", echo ? buf : "");
    return 0;
}

int usage()
{
    fprintf(stderr, "usage: fwauthtry [-a ADDR] [-s SRC] [-p PORT] [-S SERVICE] [-n] [-q] USER\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    fw_initdir(nullptr, nullptr);
    const char *src = "127.0.0.1", *service = "telnet";
    int nodst = 0, quiet = 0, c;
    const char *port = nullptr;
    while ((c = getopt(argc, argv, "a:s:p:S:nq")) != -1) {
        switch (c) {
        case 'a': {
            unsigned a = 0;
            if (!parse_ipv4(optarg, &a))
                return usage();
            fwlog_setaddr(htonl(a));
            log_set_myaddr(htonl(a));
            break;
        }
        case 's': src = optarg; break;
        case 'p': port = optarg; break;
        case 'S': service = optarg; break;
        case 'n': nodst = 1; break;
        case 'q': quiet = 1; break;
        default: return usage();
        }
    }
    if (optind + 1 != argc)
        return usage();
    unsigned s = 0;
    if (!parse_ipv4(src, &s))
        return usage();
    const char *user = argv[optind];
    fwlog_addlog("service", service);
    fwlog_addlog("proto", "6");
    fwlog_addlog("user", user);
    if (port)
        fwlog_addlog("s_port", port);
    char buf[16];
    snprintf(buf, sizeof buf, "%u", s);
    fwlog_addlog("src", buf);
    uint32_t dst = 0;
    int ok = au_auth(user, s, &dst, service, nodst, print, prompt);
    printf("\n%s (reason: %s)\n", ok ? "allowed" : "refused", fwlog_getlog("reason"));
    if (!quiet && au_track(ok ? 2 : 1, 1, 0) < 0)
        fprintf(stderr, "fwauthtry: the outcome was not logged\n");
    return ok ? 0 : 1;
}
