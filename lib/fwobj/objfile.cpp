#include "fwobj/objfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fwobj/objdb.h"
#include "fwset/fwsetio.h"
#include "fwu/error.h"
#include "fwu/fwfile.h"
#include "fwu/getsym.h"

fwset *fw_props = nullptr;
int obj_modified = 0;

void update_keys_to_database(void) {}
void fwlog_refresh(void) {}

char *objects_filename(char *dst, const char *name)
{
    const char *file = name;
    if (!file || !*file) {
        const char *env = getenv("FW_OBJECTS");
        file = env && *env ? env : "objects.C";
    }
    return fw_filename(dst, nullptr, file, "conf", "objects.C", "FW_CONF");
}

// The services table of the symbol lookups holds, after the system's
// services, the TCP and UDP services of the object database that name one
// port ("domain-tcp" on 53); it is loaded again whenever the database
// changes, so it never holds the services of a database no longer loaded.
static void add_object_services()
{
    fwset *servobj = fw_objects ? fw_objects->get(FwAtom("servobj")) : nullptr;
    for (int i = 0; servobj && i < servobj->getnattr(); ++i) {
        fwset *s = servobj->get(i);
        fwset *type = s ? s->get(FwAtom("type")) : nullptr;
        fwset *port = s ? s->get(FwAtom("port")) : nullptr;
        if (!type || !port || s->getname().isempty())
            continue;
        const char *t = type->getname().c_str(), *p = port->getname().c_str();
        char *end = nullptr;
        unsigned long n = strtoul(p, &end, 10);
        if ((strcmp(t, "tcp") && strcmp(t, "udp")) || !isdigit(static_cast<unsigned char>(*p)) || *end || n > 65535)
            continue;
        sym_add("services", s->getname().c_str(), static_cast<uint32_t>(n));
    }
}

void free_objects(void)
{
    fwset_destroy(fw_props);
    fw_props = nullptr;
    fwset_destroy(fw_objects);
    fw_objects = nullptr;
    obj_modified = 0;
    sym_forget("services");
}

// Makes set the object database and finds its properties object.
static void keep_objects(fwset *set)
{
    free_objects();
    fw_sym_services_hook = add_object_services;
    fw_objects = set ? set : new fwset();
    fwset_save(fw_objects);
    if (fwset *props = fw_objects->get(FwAtom("props"))) {
        fw_props = props->getnattr() > 0 && props->getattrname(0) == FwAtom("") ? props->get(0) : props;
        fwset_save(fw_props);
    }
    obj_modified = 0;
}

void restore_objects(fwset *set)
{
    keep_objects(set);
}

std::string read_errors_text()
{
    std::string all;
    if (char **msgs = sio_errors())
        for (; *msgs; ++msgs) {
            all += *msgs;
            if (all.empty() || all.back() != '\n')
                all += '\n';
        }
    return all;
}

// Keeps the set just read as the object database; after a read with errors
// the set is dropped, the reasons reported and the database left empty.
static int keep_read_objects(fwset *set)
{
    if (sio_errno() != 0) {
        error(0, 0, "Failed to read objects file:\n%s", read_errors_text().c_str());
        fwset_destroy(set);
        keep_objects(nullptr);
        return -1;
    }
    keep_objects(set);
    return 0;
}

int load_objects_file(const char *path)
{
    FILE *fp = fopen(path, "r");
    if (!fp) {
        error(0, -1, "Failed to open '%s'", path);
        keep_objects(nullptr);
        return -1;
    }
    sio_setfile(path);
    fwset *set = sio_build(fp, nullptr);
    fclose(fp);
    return keep_read_objects(set);
}

int load_objects_text(const char *text)
{
    sio_setfile(nullptr);
    fwset *set = sio_strbuild(text, nullptr);
    return keep_read_objects(set);
}

int load_objects(void)
{
    char path[FW_PATHMAX];
    if (!objects_filename(path, nullptr)) {
        error(0, -1, "Cannot name the objects file");
        keep_objects(nullptr);
        return -1;
    }
    if (access(path, F_OK) != 0 && errno == ENOENT) {
        keep_objects(nullptr);
        return 0;
    }
    return load_objects_file(path);
}

int cmp_files(const char *a, const char *b)
{
    FILE *fa = fopen(a, "r");
    if (!fa) {
        error(0, -1, "Failed to open %s", a);
        return 0;
    }
    FILE *fb = fopen(b, "r");
    if (!fb) {
        error(0, -1, "Failed to open %s", b);
        fclose(fa);
        return 0;
    }
    int same = 1;
    for (;;) {
        int ca = getc(fa), cb = getc(fb);
        if (ca != cb) {
            same = 0;
            break;
        }
        if (ca == EOF)
            break;
    }
    fclose(fa);
    fclose(fb);
    return same;
}

// Synchronises the directory that holds path, so that a rename in it
// survives a crash.
static void sync_dir_of(const std::string &path)
{
    std::string dir = path;
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

int save_objects(char *name)
{
    update_keys_to_database();
    // Without a name the database is stored only when it was changed, so
    // that writing a rule base does not rewrite an untouched objects file.
    if (!fw_objects || ((!name || !*name) && !obj_modified))
        return 0;
    char pathbuf[FW_PATHMAX];
    const char *target = name && *name ? fw_filename(pathbuf, nullptr, name, "conf", nullptr, "FW_CONF")
                                       : objects_filename(pathbuf, nullptr);
    if (!target) {
        error(0, -1, "Failed to open '%s'", name ? name : "objects.C");
        return -1;
    }
    const std::string path = target;
    // The new text always goes to a separate file first: the target itself
    // is replaced only by a rename once the new text is safely on disk.
    const std::string fresh = path + ".new";
    unlink(fresh.c_str());
    int fd = open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0660);
    FILE *fp = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (!fp) {
        error(0, -1, "Failed to open '%s'", fresh.c_str());
        if (fd >= 0) {
            close(fd);
            unlink(fresh.c_str());
        }
        return -1;
    }
    bool ok = sio_dump(fp, fw_objects, nullptr) == 0;
    ok = fflush(fp) == 0 && ok;
    ok = fsync(fileno(fp)) == 0 && ok;
    ok = fclose(fp) == 0 && ok;
    if (!ok) {
        error(0, -1, "store failed on '%s'", fresh.c_str());
        unlink(fresh.c_str());
        return -1;
    }
    bool exists = access(path.c_str(), F_OK) == 0;
    if (exists && cmp_files(fresh.c_str(), path.c_str())) {
        unlink(fresh.c_str());
    } else {
        if (exists) {
            // Keep the old text as ".bak" by a second link: the file's own
            // name stays in place until the rename below replaces it.
            const std::string bak = path + ".bak";
            unlink(bak.c_str());
            if (link(path.c_str(), bak.c_str()) != 0)
                error(0, -1, "Failed to rename %s to %s", path.c_str(), bak.c_str());
        }
        if (rename(fresh.c_str(), path.c_str()) != 0) {
            error(0, -1, "Failed to rename %s to %s", fresh.c_str(), path.c_str());
            unlink(fresh.c_str());
            return -1;
        }
        sync_dir_of(path);
    }
    if (!name || !*name)
        obj_modified = 0;
    fwlog_refresh();
    return 0;
}
