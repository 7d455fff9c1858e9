// Database images: built from the user database and the object database,
// installed on this host beside the current databases, and committed or
// dropped together with the policy they came with.
#include "fwsys/fwload.h"
#include "fwsys/fwstate.h"

#include "fwauth/fwa_db.h"
#include "fwobj/fwrelate.h"
#include "fwobj/fwsetaccess.h"
#include "fwobj/objdb.h"
#include "fwset/EncodeSet.h"
#include "fwset/fwsetio.h"
#include "fwu/error.h"
#include "fwu/fwfile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

// The run state of the database loads: the user records and the encoded
// object database read once per command, and the object database put
// aside while a downloaded one is current.
struct DbLoad {
    // Owned here and freed by reset. Between calls every user record holds its private part as
    // "_private"; only gen_scoped_db, for the local host, turns it back into "private" for one
    // encoding.
    fwset *all = nullptr;     // fwa_fetch_all, "private" renamed "_private"
    // Empty when fw_objects was null at init; images then carry no objects and fw_dbdownload skips
    // that part.
    std::string objects;      // EncodeFwset of the object database
    // Set only once every init step has succeeded, so a failed init is retried by the next
    // gen_scoped_db.
    bool ready = false;
    // The fw_objects pointer from before the first download with objects; fw_dbdownload_verify
    // puts it back.
    fwset *aside = nullptr;   // the object database before fw_dbdownload
    fwset *loaded = nullptr;  // the downloaded one
    // Keeps a second download from overwriting aside with the first downloaded set; cleared by
    // fw_dbdownload_verify.
    bool swapped = false;
};
DbLoad S;

void reset()
{
    fwset_destroy(S.all);
    S = DbLoad{};
}

std::string my_hostname()
{
    char buf[256] = "";
    gethostname(buf, sizeof buf - 1);
    return buf;
}

// Renames one attribute in every user record.
void rename_in_users(const char *from, const char *to)
{
    fwset *users = S.all ? S.all->get(FwAtom("users")) : nullptr;
    for (int i = 0; users && i < users->getnattr(); i++)
        if (fwset *u = users->get(i))
            u->rename(FwAtom(from), FwAtom(to));
}

std::string encode(fwset *set, fwset *ns)
{
    int len = 0;
    // A null result becomes an empty string, which both callers report as an encoding failure.
    char *buf = EncodeFwset(set, &len, 0, ns);
    if (!buf)
        return {};
    std::string out(buf, static_cast<size_t>(len));
    free(buf);
    return out;
}

}  // namespace

int fw_dbload_init()
{
    reset();
    if (fwa_db_init(0) < 0) {
        error(0, 0, "Database: failed to open database");
        return -1;
    }
    S.all = fwa_fetch_all();
    if (!S.all) {
        error(0, 0, "Database: failed to read database");
        return -1;
    }
    fwset_save(S.all);
    rename_in_users("private", "_private");
    if (fw_objects) {
        S.objects = encode(fw_objects, nullptr);
        if (S.objects.empty()) {
            error(0, 0, "Database: failed to encode objects.C");
            return -1;
        }
    }
    S.ready = true;
    return 0;
}

int gen_scoped_db(const char *host, fw_dbimage *image)
{
    *image = fw_dbimage{};
    // The first call, or one after a failed init, loads the user records and the object encoding.
    if (!S.ready && fw_dbload_init() < 0)
        return -1;
    bool local = fw_is_local(host);
    // The host's "netobj" entry, found by name; null when there is no host or no object database,
    // which leaves domain null too.
    fwset *obj = host && fw_objects ? set_findname(fw_objects, host, "netobj") : nullptr;
    fwset *domain = obj ? obj->get(FwAtom("encdomain")) : nullptr;
    if (!local) {
        if (!domain)
            error(0, 0, "Warning: no Encryption Domain for %s", host);
        else if (domain->getnattr() == 0 && !*domain->getname().c_str())
            error(0, 0, "Warning: Gateway %s has an empty Encryption Domain", host);
    }
    // The users this host must know get their private part back for the
    // encoding: on this host all of them, the host being the one that
    // authenticates them.
    if (local)
        rename_in_users("_private", "private");
    fwset *users = S.all->get(FwAtom("users"));
    // A temporary "LocalHost_hash" record of type "keyh", carrying the host's encryption domain
    // when there is one, is appended to the users for this encoding only.
    auto *hash = new fwset(FwAtom("LocalHost_hash"));
    hash->append("type", new fwset(FwAtom("keyh")));
    if (domain)
        hash->append("encdomain", domain);
    users->append("", hash);
    image->db = encode(S.all, nullptr);
    // Removed by index as the last member, the position the append gave it; this runs before the
    // empty check, so S.all is restored even when the encoding failed.
    users->remove(users->getnattr() - 1);
    if (local)
        rename_in_users("private", "_private");
    if (image->db.empty()) {
        error(0, 0, "gen_scoped_db: failed to encode database");
        return -1;
    }
    image->objects = S.objects;
    return 0;
}

int fw_dbdownload(const char *host, const fw_dbimage &image)
{
    if (image.empty()) {
        herror("Empty database");
        errno = ENODATA;
        return -1;
    }
    // Objects go first: decoded, written to objects.C.tmp, flushed and synced before fw_objects
    // changes, so a failed write leaves the object database in use as it was.
    if (!image.objects.empty()) {
        fwset *objs = DecodeFwset(image.objects.data(), static_cast<int>(image.objects.size()), nullptr);
        if (!objs) {
            error(0, 0, "Failed to decode objects");
            errno = EINVAL;
            return -1;
        }
        fwset_save(objs);
        char path[FW_PATHMAX];
        FILE *fp = fw_filename(path, "database", "objects.C.tmp", nullptr, nullptr, nullptr) ? fopen(path, "w")
                                                                                           : nullptr;
        bool ok = fp && sio_write(fp, objs) == 0 && fflush(fp) == 0 && fsync(fileno(fp)) == 0;
        // The file is closed whenever it was opened, and a failed close fails the write too.
        if (fp)
            ok = fclose(fp) == 0 && ok;
        if (!ok) {
            error(0, 0, "Unable to write objects.C.tmp");
            fwset_destroy(objs);
            if (fp)
                unlink(path);
            errno = EIO;
            return -1;
        }
        // Only the first download puts the current set aside; later ones free the previously
        // downloaded set, so aside keeps the set from before any download.
        if (!S.swapped) {
            S.aside = fw_objects;
            S.swapped = true;
        } else {
            fwset_destroy(S.loaded);
        }
        S.loaded = objs;
        fw_objects = objs;
        herror("objects build success");
    }
    if (!image.db.empty()) {
        fwset *db = DecodeFwset(image.db.data(), static_cast<int>(image.db.size()), nullptr);
        if (!db) {
            error(0, 0, "Failed to decode database");
            errno = EINVAL;
            return -1;
        }
        fwset_save(db);
        // Null or "localhost" builds for this host under its own name; fw_local_dbload passes
        // "localhost".
        std::string me = host && strcmp(host, "localhost") ? host : my_hostname();
        int rc = fwa_build_db(db, me.c_str());
        fwset_destroy(db);
        if (rc < 0) {
            error(0, 0, "Database build failed");
            errno = EIO;
            return -1;
        }
        herror("database build success");
    }
    return 0;
}

// A nonzero discard drops the staged objects.C and user database, zero commits them. Both are
// verified whatever the first gave; a user-database failure counts only when committing.
int fw_dbdownload_verify(int discard)
{
    int rc = 0;
    if (fw_file_verify("objects.C", discard) != 0)
        rc = -1;
    if (fwa_vrfy_db(discard, 1) < 0 && !discard)
        rc = -1;
    // Whatever the outcome, fw_objects returns to the set from before the downloads and the
    // downloaded one is freed.
    if (S.swapped) {
        fw_objects = S.aside;
        fwset_destroy(S.loaded);
        S.aside = S.loaded = nullptr;
        S.swapped = false;
    }
    return rc;
}

int fw_local_dbload(const fw_dbimage &image)
{
    // Download, save the image in the state, then commit; a failure before the commit discards the
    // staged files and restores the object database.
    if (fw_dbdownload("localhost", image) < 0) {
        fw_dbdownload_verify(1);
        return -1;
    }
    if (fwstate_savedb(image, "localhost") < 0) {
        fw_dbdownload_verify(1);
        return -1;
    }
    if (fw_dbdownload_verify(0) < 0)
        return -1;
    fw_r_refresh();
    return 0;
}
