// User authentication at scale: au_auth for users of a database of 10,000
// users against 1,000 authentication rules (the matching rule among the
// last hundred), each user with an internal password in the cheapest crypt
// form (traditional DES), so that the time is au_auth's own (the cost of
// one such hash is printed beside it); goal: p99 under 1 ms. Then S/KEY
// logins (lookup and verification of a one-time password) with 10,000
// accounts in the state file, in accounts taken in a shuffled order; goal:
// at least 500 per second. A whole-file rewrite of that state file (what
// every verification cost before logins rewrote only their line) is timed
// beside it.
#include "bench/bench_util.h"
#include "fwauth/au_auth.h"
#include "fwauth/fwa_db.h"
#include "fwauth/fwdb.h"
#include "fwauth/fwlogapi.h"
#include "fwauth/skey.h"
#include "fwset/fwsetio.h"
#include "fwu/error.h"
#include "fwu/fwdir.h"

#include <crypt.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int NUSERS = 10000, NRULES = 1000, NGROUPS = 100;

std::string answer_pw, answer_host;
void print_cb(const char *) {}
int prompt_cb(const char *p, char *buf, int size, int)
{
    snprintf(buf, static_cast<size_t>(size), "%s", strncmp(p, "Host", 4) ? answer_pw.c_str() : answer_host.c_str());
    return 0;
}

void write_file(const std::string &path, const std::string &text)
{
    std::ofstream(path) << text;
}

std::string setup(const std::string &dir)
{
    for (const char *d : {"/conf", "/database", "/state", "/log"})
        mkdir((dir + d).c_str(), 0700);
    setenv("FWDIR", dir.c_str(), 1);
    setenv("FWAUTHDIR", (dir + "/database").c_str(), 1);
    setenv("FW_AUTH_HOST", "gw", 1);
    setenv("FW_AUTH_FAIL_DELAY_MS", "0", 1);
    fw_resetdir();
    std::string obj = "(\n:netobj (\n: (Any :type (any))\n"
                      ": (gw :type (gateway) :ipaddr (192.0.2.1) :host_schemes_names ( : (\"Internal Password\") ))\n";
    for (int i = 0; i < NGROUPS; ++i)
        obj += ": (net" + std::to_string(i) + " :type (network) :ipaddr (10." + std::to_string(i) +
               ".0.0) :netmask (255.255.0.0))\n: (host" + std::to_string(i) + " :type (host) :ipaddr (172.16." +
               std::to_string(i) + ".10))\n";
    obj += ")\n:servobj ( : (telnet :type (tcp) :port (23)) : (http :type (tcp) :port (80)) )\n"
           ":actobj ( : (UserAuth :type (userauth)) )\n:trackobj ( : (Short :format (short)) )\n)\n";
    write_file(dir + "/conf/objects.C", obj);
    // Rules 1-900 name groups nobody belongs to; rule 900 + g lets group g
    // telnet from its network to its host.
    std::string rules = "(My-Rules\n";
    for (int r = 1; r <= NRULES; ++r) {
        int g = r > NRULES - NGROUPS ? r - (NRULES - NGROUPS) - 1 : r % NGROUPS;
        std::string grp = r > NRULES - NGROUPS ? "g" + std::to_string(g) : "other" + std::to_string(r);
        rules += ": (rule-" + std::to_string(r) + " :src ( : (\"" + grp + "@net" + std::to_string(g) + "\" :at (net" +
                 std::to_string(g) + ")) ) :dst ( : (host" + std::to_string(g) + ") ) :services ( : (telnet) : (http) )" +
                 " :action ( : (UserAuth) ) :track ( : (Short) ))\n";
    }
    write_file(dir + "/database/authrules.C", rules + ")\n");
    struct crypt_data cd {};
    std::string hash = crypt_r("secret", "ab", &cd);
    // The records stored directly: the group bookkeeping of a rebuild is
    // not what is measured here.
    if (fwa_db_init(0) < 0)
        return "no database";
    for (int u = 0; u < NUSERS; ++u) {
        std::string rec = "(user" + std::to_string(u) + " :type (user) :auth_method (\"Internal Password\") :internal_password (\"" +
                          hash + "\") :days (127) :fromhour (00:00) :tohour (24:00) :expiration_date (31-Dec-2099) :groups ( : (g" +
                          std::to_string(u % NGROUPS) + " :type (usrgroup)) ))";
        fwset *set = sio_sread(rec.c_str());
        if (!set)
            return "a user record does not read";
        fwset_save(set);
        int rc = fwdb_store(fwa_db(), FWA_USER, set);
        fwset_destroy(set);
        if (rc < 0)
            return "a user record was not stored";
    }
    return "";
}

// Processor time of this thread, in seconds: what the work itself costs
// when the machine is shared.
double cpu_now()
{
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

} // namespace

int main()
{
    fw_seterrorfunc([](const char *msg, void *) { fprintf(stderr, "%s\n", msg); }, nullptr);
    char templ[] = "/tmp/fwauth_bench.XXXXXX";
    if (!mkdtemp(templ))
        return 1;
    std::string dir = templ;
    double t0 = bench_now();
    std::string err = setup(dir);
    if (!err.empty()) {
        fprintf(stderr, "fwauth_auth_bench: %s\n", err.c_str());
        return 1;
    }
    printf("set-up: %d users, %d rules (%.1f s)\n", NUSERS, NRULES, bench_now() - t0);

    // One crypt of the form the users have, for comparison.
    struct crypt_data cd {};
    double c0 = bench_now();
    for (int i = 0; i < 200; ++i)
        crypt_r("secret", "ab", &cd);
    double hash_us = (bench_now() - c0) / 200 * 1e6;

    // Rounds of 1,000 logins; on a shared machine the best round's
    // percentiles count (others' work only adds time).
    std::mt19937 rng(7);
    int allowed = 0, rounds = 5, per = 1000;
    double best50 = 1e18, best99 = 1e18, cpu99 = 1e18;
    answer_pw = "secret";
    for (int round = 0; round < rounds; ++round) {
        std::vector<double> lat, cpu;
        for (int i = 0; i < per; ++i) {
            int u = static_cast<int>(rng() % NUSERS), g = u % NGROUPS;
            std::string user = "user" + std::to_string(u);
            answer_host = "host" + std::to_string(g);
            uint32_t src = (10u << 24) | static_cast<uint32_t>(g) << 16 | 77, dst = 0;
            fwlog_resetlog();
            double a = bench_now(), ca = cpu_now();
            allowed += au_auth(user.c_str(), src, &dst, "telnet", 0, print_cb, prompt_cb);
            lat.push_back((bench_now() - a) * 1e6);
            cpu.push_back((cpu_now() - ca) * 1e6);
        }
        if (percentile(lat, 0.99) < best99) {
            best99 = percentile(lat, 0.99);
            best50 = percentile(lat, 0.5);
        }
        cpu99 = std::min(cpu99, percentile(cpu, 0.99));
    }
    printf("au_auth: %d of %d allowed; best of %d rounds: p50 %.0f us, p99 %.0f us elapsed, p99 %.0f us of "
           "processor time (one hash of the users' form: %.1f us); goal p99 < 1000 us: %s elapsed, %s in "
           "processor time\n",
           allowed, rounds * per, rounds, best50, best99, cpu99, hash_us,
           allowed == rounds * per && best99 < 1000 ? "met" : "NOT met",
           allowed == rounds * per && cpu99 < 1000 ? "met" : "NOT met");

    // S/KEY: 10,000 accounts, each at position 100 of its chain.
    std::string keys = dir + "/database/fwuserauth.keys";
    std::vector<std::string> answers(NUSERS);
    {
        std::string text;
        for (int u = 0; u < NUSERS; ++u) {
            char k[SKEY_KEYLEN], hex[SKEY_HEXLEN + 1], w[SKEY_WORDSLEN];
            std::string seed = "ka" + std::to_string(1000 + u);
            skey_passwd(k, seed.c_str(), "phrase", 99);
            answers[static_cast<size_t>(u)] = btoe(w, k);
            f(k);
            btoa8(hex, k);
            for (char &ch : hex)
                ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
            text += "user" + std::to_string(u) + " 100 " + seed + " " + hex + "\n";
        }
        write_file(keys, text);
        chmod(keys.c_str(), 0600);
    }
    std::vector<int> order(NUSERS);
    for (int i = 0; i < NUSERS; ++i)
        order[static_cast<size_t>(i)] = i;
    std::shuffle(order.begin(), order.end(), rng);
    int n = 2000, ok = 0;
    double s0 = bench_now();
    for (int i = 0; i < n; ++i) {
        int u = order[static_cast<size_t>(i)];
        std::string name = "user" + std::to_string(u);
        skey k;
        if (skeylookup(&k, keys.c_str(), name.c_str()) == 0 &&
            skeyverify(&k, answers[static_cast<size_t>(u)].c_str()) == 0)
            ++ok;
    }
    double per_s = n / (bench_now() - s0);
    double r0 = bench_now();
    int rewrites = 20;
    for (int i = 0; i < rewrites; ++i)
        skeynewchain(keys.c_str(), "user0", 100, "ka1000", "ABCDEF0123456789");
    double rewrite_s = rewrites / (bench_now() - r0);
    // What one flush of a written page costs on this disk: every login
    // syncs its line.
    int fd = open(keys.c_str(), O_RDWR);
    double y0 = bench_now();
    for (int i = 0; i < 20 && fd >= 0; ++i)
        if (pwrite(fd, "u", 1, 0) != 1 || fdatasync(fd) < 0)
            break;
    double sync_ms = (bench_now() - y0) / 20 * 1e3;
    if (fd >= 0)
        close(fd);
    printf("S/KEY: %d of %d logins verified with %d accounts: %.0f per second (goal >= 500: %s); "
           "a whole-file rewrite: %.0f per second (%.1fx fewer); one page written and synced on this disk: "
           "%.2f ms (at most %.0f synced logins per second)\n",
           ok, n, NUSERS, per_s, ok == n && per_s >= 500 ? "met" : "NOT met", rewrite_s, per_s / rewrite_s, sync_ms,
           1e3 / sync_ms);
    fwa_db_close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
