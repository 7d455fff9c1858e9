// "fw putkey": sets the secret that this host shares with peer hosts for
// the authentication of management connections: the vnta password, the
// S/KEY secret it answers a server with, and the S/KEY chain it checks a
// client's answers against.
#include "fwutil/fwctl.h"

#include "fwauth/skey.h"
#include "fwd/fwauth.h"
#include "fwsys/fwload.h"
#include "fwu/error.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The shortest secret accepted, both from -p and when asked.
constexpr size_t MIN_SECRET = 4;
// The S/KEY steps use only this many leading bytes of the secret; the vnta passwords get all of
// it.
constexpr size_t SKEY_SECRET = 8;
// Tries on a terminal before "Sorry." and exit status 1.
constexpr int ATTEMPTS = 3;

[[noreturn]] void putkey_usage()
{
    fprintf(stderr, "Usage: fw putkey [-s] [-c] [-v] [-k num] [-n myname] [-p pswd] host...\n");
    exit(1);
}

void wipe(std::string &s)
{
    // Zeroes the bytes before clear, which by itself would leave them in the buffer. The empty
    // check keeps &s[0] from being taken on an empty string.
    if (!s.empty())
        OPENSSL_cleanse(&s[0], s.size());
    s.clear();
}

// One line from fp without its newline; false at the end.
bool read_line(FILE *fp, std::string *out)
{
    out->clear();
    int c;
    while ((c = getc(fp)) != EOF && c != '\n')
        out->push_back(static_cast<char>(c));
    // Drops a trailing carriage return, so lines ending in CRLF read the same as lines ending in
    // LF.
    if (!out->empty() && out->back() == '\r')
        out->pop_back();
    // False only at end of input with nothing read. A last line without a newline still counts.
    return c != EOF || !out->empty();
}

// Asks on the terminal without echo.
bool ask(const char *prompt, std::string *out)
{
    fputs(prompt, stderr);
    fflush(stderr);
    termios old{}, quiet{};
    // Echo is switched off only when standard input is a terminal. TCSAFLUSH also discards input
    // typed before the prompt.
    bool tty = tcgetattr(0, &old) == 0;
    if (tty) {
        quiet = old;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(0, TCSAFLUSH, &quiet);
    }
    bool ok = read_line(stdin, out);
    if (tty)
        tcsetattr(0, TCSAFLUSH, &old);
    // The Enter key was not echoed, so the newline is written here.
    fputc('\n', stderr);
    return ok;
}

// The secret: asked twice on a terminal (three attempts), or read as one
// line from standard input when it is not one (for scripts).
std::string read_secret()
{
    std::string s, again;
    // Input that is not a terminal gives one line with no confirmation; a line shorter than
    // MIN_SECRET ends with "Password too short".
    if (!isatty(0)) {
        read_line(stdin, &s);
        if (s.size() < MIN_SECRET) {
            wipe(s);
            error(1, 0, "Password too short");
        }
        return s;
    }
    for (int i = 0; i < ATTEMPTS; i++) {
        // End of input at the first prompt ends the attempts at once.
        if (!ask("Enter secret key:", &s))
            break;
        // A short secret uses up one of the three attempts without asking again.
        if (s.size() < MIN_SECRET) {
            fprintf(stderr, "Password too short\n");
            continue;
        }
        ask("Again secret key:", &again);
        bool same = s == again;
        wipe(again);
        if (same)
            return s;
        fprintf(stderr, "Mismatch - password unchanged.\n");
    }
    wipe(s);
    fprintf(stderr, "Sorry.\n");
    exit(1);
}

// A host named on the command line: a numeric address or a host of the
// objects database (no resolver). The dotted address, or "" after the
// message.
std::string resolve(const char *host)
{
    in_addr a;
    // A dotted IPv4 address is used as given. A name such as "10host" fails inet_pton and is
    // looked up in the objects database. inet_ntoa's buffer is copied into the returned string at
    // once.
    if (isdigit(static_cast<unsigned char>(host[0])) && inet_pton(AF_INET, host, &a) == 1)
        return inet_ntoa(a);
    std::vector<uint32_t> addrs;
    if (fwhostaddrs(host, &addrs) > 0) {
        // Of several addresses, the first one is used.
        a.s_addr = addrs[0];
        return inet_ntoa(a);
    }
    error(0, 0, "Cannot find host \"%s\"", host);
    return "";
}

}  // namespace

int main_fwputkey(int argc, char **argv)
{
    bool client_only = false, server_only = false, verbose = false;
    int chainlen = 100;
    const char *myname = nullptr;
    std::string secret;
    bool have_secret = false;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; i++) {
        // Takes the next argument as the option's value and advances i past it. A missing value
        // prints the usage.
        auto value = [&]() -> const char * {
            if (i + 1 >= argc)
                putkey_usage();
            return argv[++i];
        };
        switch (argv[i][1]) {
        case 'c':
            client_only = true;
            break;
        case 's':
            server_only = true;
            break;
        case 'v':
            verbose = true;
            break;
        case 'd':
            fw_debug = 1;
            break;
        case 'k': {
            const char *v = value();
            char *end;
            // The value must start with a digit. Trailing text is ignored, so "-k 12x" gives 12,
            // while "-k 0" and "-k x" are rejected.
            long n = isdigit(static_cast<unsigned char>(v[0])) ? strtol(v, &end, 10) : -1;
            if (n < 1 || n > SKEY_MAXSEQ)
                error(1, 0, "Bad argument to -k");
            chainlen = static_cast<int>(n);
            break;
        }
        case 'n':
            myname = value();
            break;
        case 'p': {
            const char *v = value();
            if (!*v)
                putkey_usage();
            secret = v;
            have_secret = true;
            // What can be done: the copy in our argument vector goes.
            OPENSSL_cleanse(argv[i], strlen(argv[i]));
            error(0, 0, "Warning: a secret given with -p shows in process listings; leave -p out to be asked "
                        "for it, or give it on standard input");
            break;
        }
        default:
            putkey_usage();
        }
    }
    // At least one host must follow the options.
    if (i >= argc)
        putkey_usage();
    if (have_secret && secret.size() < MIN_SECRET) {
        wipe(secret);
        error(1, 0, "Password too short");
    }
    if (!have_secret)
        secret = read_secret();

    int failed = 0;
    // The name is set before any password, and a failure here ends the command before any host is
    // touched.
    if (myname && vnta_set_myname(myname) < 0) {
        wipe(secret);
        error(1, 0, "could not set my authentication name");
    }
    for (int h = i; h < argc; h++) {
        const char *host = argv[h];
        // "any" sets one password with no address for every host.
        if (strcmp(host, "any") == 0) {
            if (verbose)
                printf("setting global init password for any host\n");
            if (vnta_set_password(secret.c_str(), nullptr) < 0) {
                fprintf(stderr, "failed to set vnta password for %s (%s) \n", host, "any");
                failed++;
            }
            continue;
        }
        // A host that cannot be resolved counts as failed here and again in the S/KEY loop below.
        std::string addr = resolve(host);
        if (addr.empty()) {
            failed++;
            continue;
        }
        if (verbose)
            printf("setting vnta init password for %s (%s)\n", host, addr.c_str());
        if (vnta_set_password(secret.c_str(), addr.c_str()) < 0) {
            fprintf(stderr, "failed to set vnta password for %s (%s) \n", host, addr.c_str());
            failed++;
        }
    }
    // The daemon opens the key files at every connection, so there is
    // nothing for it to reload.
    fw_r_refresh();
    printf("fw putkey: the local daemon takes up the new keys at its next connection (no refresh needed)\n");

    // Cut after the vnta passwords are set: a 12-character secret keeps its first 8 for S/KEY.
    if (secret.size() > SKEY_SECRET)
        secret.resize(SKEY_SECRET);
    if (verbose)
        printf("updating skey authentication database\n");
    for (int h = i; h < argc; h++) {
        const char *host = argv[h];
        if (strcmp(host, "any") == 0) {
            if (verbose)
                printf("'Any' not supported for skey authentication.\n");
            continue;
        }
        if (verbose)
            printf("%s:\n", host);
        std::string addr = resolve(host);
        if (addr.empty()) {
            failed++;
            continue;
        }
        // -s skips this block and -c skips the next one; giving both sets neither.
        if (!server_only) {
            if (verbose)
                printf("Setting server key...");
            fwkey_chain c;
            // The chain starts with its last index equal to its length, chainlen (100 unless -k
            // gives another).
            c.last = c.len = chainlen;
            if (fwkey_put(secret.c_str(), addr.c_str(), 1) < 0 || fwkey_putchain(addr.c_str(), c) < 0) {
                if (verbose)
                    printf("\n");
                error(0, -1, "Cannot put key for host \"%s\"", host);
                failed++;
                // A failure here also skips the block below for this host.
                continue;
            }
            if (verbose)
                printf("Done.\n");
        }
        if (!client_only) {
            if (verbose)
                printf("Setting client key...");
            if (skeymakey(addr.c_str(), secret.c_str(), addr.c_str(), chainlen) < 0) {
                if (verbose)
                    printf("\n");
                error(0, -1, "Cannot put key for host \"%s\"", host);
                failed++;
                continue;
            }
            if (verbose)
                printf("Done.\n");
        }
        fflush(stdout);
    }
    // Zeroed before returning. The status is 1 when any host failed in either loop.
    wipe(secret);
    return failed ? 1 : 0;
}
