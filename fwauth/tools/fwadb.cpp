// fwadb: a developer's look at the user database of an installation
// ($FWDIR, or $FWAUTHDIR for the database directory).
//
//   fwadb build IMAGE [GATEWAY]  rebuild the database from a downloaded
//                                image (text form), with the S/KEY accounts
//                                of GATEWAY's users
//   fwadb list                   every record: record type and name
//   fwadb show NAME              the record of a user or template
//   fwadb otp SEQ SEED           the one-time password at position SEQ of the
//                                chain of SEED and the secret read from
//                                standard input
//   fwadb login USER PASSWORD    checks a one-time password against USER's
//                                S/KEY account (and uses it up)
#include "fwauth/fwa_db.h"
#include "fwauth/fwdb.h"
#include "fwauth/skey.h"
#include "fwset/fwsetio.h"
#include "fwu/error.h"
#include "fwu/fwdir.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

namespace {

int usage()
{
    fprintf(stderr, "usage: fwadb build IMAGE [GATEWAY] | list | show NAME | otp SEQ SEED | login USER PASSWORD\n");
    return 2;
}

int build(const char *image, const char *gateway)
{
    FILE *fp = fopen(image, "r");
    if (!fp) {
        error(0, -1, "Cannot open %s", image);
        return 1;
    }
    fwset *set = sio_read(fp);
    fclose(fp);
    if (!set) {
        error(0, 0, "Cannot read %s", image);
        return 1;
    }
    fwset_save(set);
    int rc = fwa_db_init(0) < 0 || fwa_build_db(set, gateway) < 0;
    rc = fwa_vrfy_db(rc, 1) < 0 || rc;
    fwset_destroy(set);
    if (!rc)
        printf("database %s built\n", ndb_filename(fwa_db()));
    return rc;
}

int list()
{
    if (fwa_db_init(0) < 0)
        return 1;
    static const char *kinds[] = {"", "node", "address", "domain", "user", "group", "keyh"};
    for (int type = FWA_NODE; type <= FWA_KEYH; ++type) {
        NDB_ITER *it = ndb_iter_create(fwa_db(), type);
        while (const char *name = ndb_iter_next(it, nullptr, nullptr))
            printf("%-8s %s\n", kinds[type], name);
        ndb_iter_destroy(it);
    }
    return 0;
}

int show(const char *name)
{
    if (fwa_db_init(0) < 0)
        return 1;
    fwset *u = fwa_fetchuser(name);
    if (!u) {
        error(0, 0, "No user %s", name);
        return 1;
    }
    sio_write(stdout, u);
    fwset_destroy(u);
    return 0;
}

int otp(const char *seq, const char *seed)
{
    std::string secret;
    std::getline(std::cin, secret);
    char k[SKEY_KEYLEN], w[SKEY_WORDSLEN], h[SKEY_HEXLEN + 1];
    if (skey_passwd(k, seed, secret.c_str(), atoi(seq)) < 0)
        return 1;
    printf("%s\n%s\n", btoe(w, k), btoa8(h, k));
    return 0;
}

int login(const char *user, const char *password)
{
    skey k;
    int rc = skeylookup(&k, skey_userfile(), user);
    if (rc != 0) {
        error(0, 0, "User %s not recognized by skey system", user);
        return 1;
    }
    printf("SKEY CHALLENGE: %d %s\n", k.n - 1, k.seed.c_str());
    if (skeyverify(&k, password) != 0) {
        printf("Access denied for user %s.\n", user);
        return 1;
    }
    printf("User %s authenticated by S/Key system.\n", user);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    fw_initdir(nullptr, nullptr);
    if (argc >= 3 && argc <= 4 && !strcmp(argv[1], "build"))
        return build(argv[2], argc == 4 ? argv[3] : nullptr);
    if (argc == 2 && !strcmp(argv[1], "list"))
        return list();
    if (argc == 3 && !strcmp(argv[1], "show"))
        return show(argv[2]);
    if (argc == 4 && !strcmp(argv[1], "otp"))
        return otp(argv[2], argv[3]);
    if (argc == 4 && !strcmp(argv[1], "login"))
        return login(argv[2], argv[3]);
    return usage();
}
