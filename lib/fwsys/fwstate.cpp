// Saved policy states and the links file (the layout and how a state is
// replaced are told in fwstate.h).
#include "fwsys/fwstate.h"

#include "fwsys/fwload.h"
#include "fwset/fwset.h"
#include "fwset/fwsetio.h"
#include "fwu/basename.h"
#include "fwu/error.h"
#include "fwu/fwcopen.h"
#include "fwu/fwfile.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Null until set, so step() does nothing in normal runs; a non-null hook is called with each
// step's name.
void (*fwstate_step_hook)(const char *step) = nullptr;

namespace {

void step(const char *name)
{
    if (fwstate_step_hook)
        fwstate_step_hook(name);
}

// Opens the directory itself and fsyncs it, so that creations, renames and unlinks inside it reach
// the disk. Returns -1 when the directory cannot be opened, else fsync's result.
int sync_dir(const std::string &dir)
{
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int rc = fsync(fd);
    close(fd);
    return rc;
}

int make_dir(const std::string &dir)
{
    // An existing directory counts as success. The mode 0777 is reduced by the umask.
    if (mkdir(dir.c_str(), 0777) < 0 && errno != EEXIST) {
        error(0, -1, "cannot create directory %s", dir.c_str());
        return -1;
    }
    return 0;
}

// Writes a whole file and syncs it; the times of the source when given.
int put_file(const std::string &path, const std::string &data, const struct stat *times, bool exclusive)
{
    // With exclusive the open fails when path exists (a fresh state directory must not already
    // hold the file); without it an existing file is truncated, which the temporary made by
    // mkstemp needs.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC), 0666);
    if (fd < 0)
        return -1;
    const char *p = data.data();
    size_t left = data.size();
    // Short writes continue from where they stopped, and a write interrupted by a signal is
    // retried.
    while (left > 0) {
        ssize_t w = write(fd, p, left);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            // errno is saved around close, so the caller sees the write's error and not one from
            // close.
            int e = errno;
            close(fd);
            errno = e;
            return -1;
        }
        p += w;
        left -= static_cast<size_t>(w);
    }
    // Only the access and modification times are copied; failing to set them is reported but does
    // not fail the write.
    if (times) {
        timespec ts[2] = {times->st_atim, times->st_mtim};
        if (futimens(fd, ts) < 0)
            error(0, -1, "Failed to set utime on %s", path.c_str());
    }
    // The data is synced before close, so when a later rename makes the file visible its contents
    // are already on disk.
    if (fsync(fd) < 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return close(fd);
}

// Replaces the file at path by data: a synced temporary file beside it,
// renamed over it.
int replace_file(const std::string &path, const std::string &data, const struct stat *times = nullptr)
{
    // The temporary sits in the same directory as path, so the rename below stays within one file
    // system and replaces the target in one step.
    std::string tmp = path + ".XXXXXX";
    int fd = mkstemp(tmp.data());
    if (fd < 0)
        return -1;
    // mkstemp only reserves a unique name; put_file reopens it with truncation and writes it.
    close(fd);
    if (put_file(tmp, data, times, false) < 0) {
        int e = errno;
        unlink(tmp.c_str());
        errno = e;
        return -1;
    }
    step("file written");
    // When the rename fails the temporary is removed and the file at path is left as it was.
    if (rename(tmp.c_str(), path.c_str()) < 0) {
        int e = errno;
        unlink(tmp.c_str());
        errno = e;
        return -1;
    }
    return 0;
}

// Reads a whole regular file of at most FW_FILE_MAX bytes into *out, with its status in *st.
// Anything not regular fails with EINVAL, a larger file with EFBIG.
int read_limited(const std::string &path, std::string *out, struct stat *st)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (fstat(fd, st) < 0 || !S_ISREG(st->st_mode) || st->st_size > FW_FILE_MAX) {
        int e = S_ISREG(st->st_mode) ? EFBIG : EINVAL;
        close(fd);
        errno = e;
        return -1;
    }
    out->assign(static_cast<size_t>(st->st_size), '\0');
    size_t got = 0;
    while (got < out->size()) {
        ssize_t r = read(fd, out->data() + got, out->size() - got);
        if (r < 0 && errno == EINTR)
            continue;
        // Zero bytes read before the recorded size is reached means the file shrank while being
        // read; that is reported as EIO.
        if (r <= 0) {
            close(fd);
            errno = r < 0 ? errno : EIO;
            return -1;
        }
        got += static_cast<size_t>(r);
    }
    close(fd);
    return 0;
}

std::string state_path()
{
    return fw_state_dir("state");
}

// Only a string equal to state_path() selects the one-directory-per-state layout; any other
// spelling of a directory is handled as plain files.
bool is_state_dir(const std::string &dir)
{
    return dir == state_path();
}

// The directory the files of base are read from: the one its ".cur" link
// names, or dir itself when there is none.
std::string read_dir(const std::string &dir, const std::string &base)
{
    char target[FW_PATHMAX];
    ssize_t n = readlink((dir + "/" + base + ".cur").c_str(), target, sizeof target - 1);
    // No link, a read error and an empty target all fall back to dir.
    if (n <= 0)
        return dir;
    target[n] = '\0';
    // Only a bare name beginning with '.' is taken, such as ".local.AbC123"; a target holding '/'
    // or any other name leaves reads in dir.
    if (strchr(target, '/') || target[0] != '.')
        return dir;
    return dir + "/" + target;
}

// A relative target resolved from the link's own directory: base "local", suffix "fc" gives
// "local.cur/local.fc".
std::string gen_link_target(const std::string &base, const char *suffix)
{
    return base + ".cur/" + base + "." + suffix;
}

// One file of a new state: its bytes, or a file to take them from.
struct SetEntry {
    // One of fw_state_suffixes; the file becomes base.suffix in the new state.
    std::string suffix;
    // The file's bytes, used only when from is empty.
    std::string data;
    std::string from;   // a file: moved when move is set, else copied with its times
    bool move = false;
};

// Removes a state directory and the files in it.
void remove_gen(const std::string &path)
{
    // Every entry except "." and ".." is unlinked, then the directory itself is removed. Failures
    // are ignored.
    if (DIR *d = opendir(path.c_str())) {
        while (dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
                unlink((path + "/" + e->d_name).c_str());
        closedir(d);
    }
    rmdir(path.c_str());
}

// Whether name is a state directory of base: "." base "." and six
// characters.
bool is_gen_of(const char *name, const std::string &base)
{
    // For base "local" a name such as ".local.AbC123" passes: a leading '.', the base, a '.', and
    // six more characters, 5 + 8 = 13 in all. Those last six are not checked one by one.
    size_t n = strlen(name);
    return name[0] == '.' && n == base.size() + 8 && strncmp(name + 1, base.c_str(), base.size()) == 0 &&
           name[base.size() + 1] == '.';
}

// Points every "base.SUFFIX" of sdir at "base.cur/base.SUFFIX".
int ensure_links(const std::string &sdir, const std::string &base)
{
    // A link that already names the wanted target is left alone, so a repeated call only touches
    // links that are missing or different.
    for (const char *sfx : fw_state_suffixes) {
        std::string link = sdir + "/" + base + "." + sfx;
        std::string want = gen_link_target(base, sfx);
        char got[FW_PATHMAX];
        ssize_t n = readlink(link.c_str(), got, sizeof got - 1);
        if (n >= 0 && static_cast<size_t>(n) == want.size() && memcmp(got, want.data(), want.size()) == 0)
            continue;
        // The new link is made under a per-process temporary name and renamed over the old entry,
        // whether that is a plain file or another link. Unlinking first clears a temporary left by
        // an earlier run with the same process id.
        std::string tmp = link + ".lnk" + std::to_string(getpid());
        unlink(tmp.c_str());
        // A link is made for every suffix, even one the current directory lacks; such a link
        // dangles and opening it fails as if the file were absent.
        if (symlink(want.c_str(), tmp.c_str()) < 0 || rename(tmp.c_str(), link.c_str()) < 0) {
            error(0, -1, "cannot link %s", link.c_str());
            unlink(tmp.c_str());
            return -1;
        }
        step("file linked");
    }
    return 0;
}

// Makes "base.cur" in sdir name the directory gen (a name in sdir).
int switch_to(const std::string &sdir, const std::string &base, const std::string &gen)
{
    // gen is a name relative to sdir, for example ".local.AbC123". The link is built under a
    // temporary name and renamed over "base.cur", so readers see either the old target or the new
    // one.
    std::string cur = sdir + "/" + base + ".cur";
    std::string tmp = cur + ".new" + std::to_string(getpid());
    unlink(tmp.c_str());
    if (symlink(gen.c_str(), tmp.c_str()) < 0 || rename(tmp.c_str(), cur.c_str()) < 0) {
        error(0, -1, "cannot switch state %s", cur.c_str());
        unlink(tmp.c_str());
        return -1;
    }
    // Syncing sdir makes the switch itself survive a crash.
    sync_dir(sdir);
    return 0;
}

// A state kept as plain files is moved into a directory of its own (the
// files stay what they were at every step) before it is replaced.
int adopt(const std::string &sdir, const std::string &base)
{
    struct stat st;
    // lstat sees "base.cur" of any type, so a state already in the directory layout is not adopted
    // twice.
    if (lstat((sdir + "/" + base + ".cur").c_str(), &st) == 0)
        return 0;
    std::vector<const char *> plain;
    // Only regular files count. Existing symbolic links and absent suffixes are skipped.
    for (const char *sfx : fw_state_suffixes)
        if (lstat((sdir + "/" + base + "." + sfx).c_str(), &st) == 0 && S_ISREG(st.st_mode))
            plain.push_back(sfx);
    if (plain.empty())
        return 0;
    std::string gen = sdir + "/." + base + ".XXXXXX";
    if (!mkdtemp(gen.data())) {
        error(0, -1, "cannot create a state directory in %s", sdir.c_str());
        return -1;
    }
    for (const char *sfx : plain) {
        std::string from = sdir + "/" + base + "." + sfx;
        std::string to = gen + "/" + base + "." + sfx;
        // Hard links, not moves: the plain files stay in place and valid until ensure_links
        // renames a link over each. A crash at any point leaves either the plain files or the
        // linked layout, and each holds the same contents.
        if (link(from.c_str(), to.c_str()) < 0) {
            error(0, -1, "cannot keep %s", from.c_str());
            remove_gen(gen);
            return -1;
        }
    }
    sync_dir(gen);
    step("old state kept");
    // The link takes the directory's name relative to sdir.
    if (switch_to(sdir, base, gen.substr(sdir.size() + 1)) < 0)
        return -1;
    step("old state linked");
    return ensure_links(sdir, base);
}

// Writes the complete new state of base into a new directory of sdir,
// synced, not yet current; its name (in sdir) in *name. With keep_others
// the files of the current state whose suffix ents do not name are kept.
int write_gen(const std::string &sdir, const std::string &base, const std::vector<SetEntry> &ents, bool keep_others,
              std::string *name)
{
    // adopt runs first, so a state kept as plain files is already in the directory layout when
    // read_dir resolves the current directory below.
    if (make_dir(sdir) < 0 || adopt(sdir, base) < 0)
        return -1;
    // The current state's directory, or sdir itself when there is no "base.cur".
    std::string old = read_dir(sdir, base);
    std::string gen = sdir + "/." + base + ".XXXXXX";
    if (!mkdtemp(gen.data())) {
        error(0, -1, "cannot create a state directory in %s", sdir.c_str());
        return -1;
    }
    // The umask can only be read by setting it, so it is set and put back at once. mkdtemp creates
    // the directory with mode 0700; chmod gives it the mode mkdir would have.
    mode_t mask = umask(0);
    umask(mask);
    chmod(gen.c_str(), 0777 & ~mask);
    // Every failure from here on removes the partly written directory.
    auto fail = [&gen]() {
        remove_gen(gen);
        return -1;
    };
    for (const SetEntry &e : ents) {
        std::string to = gen + "/" + base + "." + e.suffix;
        if (!e.from.empty()) {
            // A move first tries rename, which works only within one file system. When it fails,
            // the file is copied with its times and the source is unlinked afterwards.
            if (e.move && rename(e.from.c_str(), to.c_str()) == 0) {
                step("file moved");
                continue;
            }
            std::string data;
            struct stat st;
            if (read_limited(e.from, &data, &st) < 0 || put_file(to, data, &st, true) < 0) {
                error(0, -1, "cannot copy code file %s to %s", e.from.c_str(), to.c_str());
                return fail();
            }
            if (e.move)
                unlink(e.from.c_str());
        } else if (put_file(to, e.data, nullptr, true) < 0) {
            error(0, -1, "cannot open <%s>", to.c_str());
            return fail();
        }
        step("file written");
    }
    // old != sdir means a current state directory exists. Each suffix that no entry names and that
    // the current state holds is hard-linked into the new one, sharing its bytes without a copy.
    // fwstate_savedb relies on this to replace only db and objects.
    if (keep_others && old != sdir) {
        for (const char *sfx : fw_state_suffixes) {
            bool named = false;
            for (const SetEntry &e : ents)
                named = named || e.suffix == sfx;
            std::string from = old + "/" + base + "." + sfx;
            if (named || access(from.c_str(), F_OK) < 0)
                continue;
            if (link(from.c_str(), (gen + "/" + base + "." + sfx).c_str()) < 0) {
                error(0, -1, "cannot keep %s", from.c_str());
                return fail();
            }
        }
    }
    // The new directory's entries are synced first, then sdir, so the directory's own name in sdir
    // is durable too.
    if (sync_dir(gen) < 0 || sync_dir(sdir) < 0) {
        error(0, -1, "cannot sync %s", gen.c_str());
        return fail();
    }
    step("state written");
    *name = gen.substr(sdir.size() + 1);
    return 0;
}

// The directories of earlier states of base, and those a crash left: all
// but the one named keep.
void remove_stale(const std::string &sdir, const std::string &base, const std::string &keep)
{
    // Names are collected first and removed only after closedir, so deleting entries never runs
    // while the directory is still being read. keep is compared as a bare name.
    if (DIR *d = opendir(sdir.c_str())) {
        std::vector<std::string> stale;
        while (dirent *e = readdir(d))
            if (is_gen_of(e->d_name, base) && keep != e->d_name)
                stale.push_back(sdir + "/" + e->d_name);
        closedir(d);
        for (const auto &s : stale)
            remove_gen(s);
    }
}

// Makes the written directory name the current state of base.
int flip_gen(const std::string &sdir, const std::string &base, const std::string &name)
{
    // Once switch_to succeeds the new state is current. Link repair and removal of older
    // directories follow, and stale directories are removed even when ensure_links fails; its
    // result is returned.
    if (switch_to(sdir, base, name) < 0)
        return -1;
    step("state switched");
    int rc = ensure_links(sdir, base);
    remove_stale(sdir, base, name);
    sync_dir(sdir);
    return rc;
}

// Writes the complete new state of base into a new directory of sdir and
// switches to it.
int replace_state(const std::string &sdir, const std::string &base, const std::vector<SetEntry> &ents,
                  bool keep_others)
{
    std::string name;
    if (write_gen(sdir, base, ents, keep_others, &name) < 0)
        return -1;
    // flip_gen can fail after the switch already happened, when ensure_links fails; the new
    // directory is current then and must stay. It is removed only when "base.cur" does not name
    // it.
    if (flip_gen(sdir, base, name) < 0) {
        // The link still names the old state when the switch failed.
        char cur[FW_PATHMAX];
        ssize_t n = readlink((sdir + "/" + base + ".cur").c_str(), cur, sizeof cur - 1);
        if (n < 0 || std::string(cur, static_cast<size_t>(n)) != name)
            remove_gen(sdir + "/" + name);
        return -1;
    }
    return 0;
}

// Copies the file from over to (through a synced temporary file) with its
// times.
int copy_to(const std::string &from, const std::string &to)
{
    // Reads the whole source so that its bytes and times go through replace_file.
    std::string data;
    struct stat st;
    if (read_limited(from, &data, &st) < 0) {
        if (errno == ENOENT)
            error(0, 0, "cannot open <%s>", from.c_str());
        else
            error(0, -1, "Failed to get status on %s", from.c_str());
        return -1;
    }
    if (replace_file(to, data, &st) < 0) {
        error(0, -1, "cannot copy code file %s to %s", from.c_str(), to.c_str());
        return -1;
    }
    return 0;
}

// Plain files of base in a directory other than "state": each replaced on
// its own, and the suffixes ents does not name removed.
int replace_files(const std::string &dir, const std::string &base, const std::vector<SetEntry> &ents)
{
    // Suffixes that no entry names are unlinked first, so for example a state without a "set" file
    // does not keep an earlier state's one.
    if (make_dir(dir) < 0)
        return -1;
    for (const char *sfx : fw_state_suffixes) {
        bool named = false;
        for (const SetEntry &e : ents)
            named = named || e.suffix == sfx;
        if (!named)
            unlink((dir + "/" + base + "." + sfx).c_str());
    }
    for (const SetEntry &e : ents) {
        std::string to = dir + "/" + base + "." + e.suffix;
        if (!e.from.empty()) {
            if (copy_to(e.from, to) < 0)
                return -1;
        } else if (replace_file(to, e.data) < 0) {
            error(0, -1, "cannot open <%s>", to.c_str());
            return -1;
        }
    }
    // Syncs the directory once, after all files have been replaced.
    sync_dir(dir);
    return 0;
}

std::string addr_text(uint32_t addr)
{
    char buf[16];
    snprintf(buf, sizeof buf, "%lx", static_cast<unsigned long>(ntohl(addr)));
    return buf;
}

// The member of links that holds the attribute key, or null.
fwset *member_with(fwset *links, const std::string &key)
{
    FwAtom k(key.c_str());
    // The first member holding the key wins; null members are skipped.
    for (int i = 0; i < links->getnattr(); i++)
        if (fwset *m = links->get(i); m && m->index(k) >= 0)
            return m;
    return nullptr;
}

}  // namespace

int fw_state_name_ok(const char *base)
{
    // A name is refused when it is null or empty, starts with '.', is longer than 200 characters
    // or holds "..". So "gw1.example" passes and "../x" does not.
    if (!base || !*base || base[0] == '.' || strlen(base) > 200 || strstr(base, ".."))
        return 0;
    for (const char *p = base; *p; p++)
        if (*p == '/' || static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f)
            return 0;
    return 1;
}

int fw_state_suffix_ok(const char *suffix)
{
    if (!suffix)
        return 0;
    // Only an exact match with one of fw_state_suffixes is accepted.
    for (const char *s : fw_state_suffixes)
        if (strcmp(s, suffix) == 0)
            return 1;
    return 0;
}

std::string fw_state_dir(const char *dir)
{
    // An absolute path is returned unchanged, trailing slashes included.
    if (dir && dir[0] == '/')
        return dir;
    // A null or empty dir means "state". When fw_filename returns null the result is the empty
    // string.
    char *p = fw_filename(nullptr, dir && *dir ? dir : "state", nullptr, nullptr, nullptr, nullptr);
    std::string s = p ? p : "";
    free(p);
    // Trailing slashes are trimmed, but a lone "/" is kept.
    while (s.size() > 1 && s.back() == '/')
        s.pop_back();
    return s;
}

int fw_copyfile(const char *policy, const char *base, const char *suffix, int remove)
{
    char src[FW_PATHMAX] = "";
    fwc_open(src, policy, suffix, "name", nullptr);
    std::string to = std::string(base) + "." + suffix;
    if (copy_to(src, to) < 0)
        return -1;
    // The source is deleted only after the copy has succeeded.
    if (remove)
        unlink(src);
    return 0;
}

int fwstate_savefilter(const char *dir, const char *policy, const fw_target *target, int remove,
                       const fw_dbimage *image)
{
    const char *host = target ? target->host : nullptr;
    std::string base;
    if (fw_is_local(host)) {
        base = "local";
    } else {
        // Failing to enter the host in the links file is only a warning; the save goes on.
        if (fwstate_createlinks(host) < 0)
            error(0, 0, "Warning: %s is not in the links file", host);
        base = fw_officialname(host);
    }
    // The name is checked before any path is built from it.
    if (!fw_state_name_ok(base.c_str())) {
        error(0, 0, "Bad state name '%s'", base.c_str());
        return -1;
    }
    herror("Saving filter for %s", host ? host : "localhost");
    std::string sdir = fw_state_dir(dir);
    if (fw_load_verbose)
        printf("base target: %s/%s\n", sdir.c_str(), base.c_str());
    // Nothing is written when there is no policy name.
    if (!policy || !*policy)
        return -1;

    std::vector<SetEntry> ents;
    char *pname = basename(nullptr, policy);
    // The first line is the policy's base name (or policy itself when basename returns null). Each
    // interface specification follows on its own line, and fwstate_getfilter reads them back in
    // that order.
    SetEntry ifs{"ifs", std::string(pname ? pname : policy) + "\n", "", false};
    free(pname);
    if (target && target->ifs)
        for (char **p = target->ifs; *p; p++)
            ifs.data += std::string(*p) + "\n";
    ents.push_back(ifs);
    std::vector<std::string> sources;
    // "set" is optional. A missing fc, ft or lg file fails the save before anything is written.
    for (const char *sfx : {"fc", "ft", "lg", "set"}) {
        char src[FW_PATHMAX] = "";
        fwc_open(src, policy, sfx, "name", nullptr);
        if (access(src, R_OK) < 0) {
            if (strcmp(sfx, "set") == 0)
                continue;
            error(0, 0, "cannot open <%s>", src);
            return -1;
        }
        // Entries copy the compiled files rather than move them; the sources are deleted only
        // after the whole state is saved, and only with remove.
        ents.push_back(SetEntry{sfx, "", src, false});
        sources.emplace_back(src);
    }
    // With an image, db is always written and objects only when it is not empty.
    if (image) {
        if (!image->objects.empty())
            ents.push_back(SetEntry{"objects", image->objects, "", false});
        ents.push_back(SetEntry{"db", image->db, "", false});
    }
    // Only the "state" directory gets the directory layout; any other directory, such as "tmp",
    // gets plain files.
    int rc = is_state_dir(sdir) ? replace_state(sdir, base, ents, false) : replace_files(sdir, base, ents);
    if (rc < 0)
        return -1;
    if (remove)
        for (const auto &s : sources)
            unlink(s.c_str());
    return 0;
}

int fwstate_getfilter(const char *dir, fw_loadp *load, fw_dbimage *image, std::vector<std::string> *ifs)
{
    herror("getting filter (for local host)");
    // The current directory is resolved once, and every file below is read from it, so a save
    // running at the same time cannot mix two states.
    std::string rd = read_dir(fw_state_dir(dir), "local");
    std::string path = rd + "/local.ifs";
    FILE *fp = fopen(path.c_str(), "r");
    if (!fp) {
        error(0, 0, "Cannot get Security Policy from local: No State Saved");
        return -1;
    }
    std::string policy;
    std::vector<std::string> specs;
    // A line of up to 511 characters plus its newline fits. A longer line, whose chunk ends
    // without '\n' before end of file, marks the file bad; a last line without a newline is
    // accepted.
    char line[513];
    bool bad = false;
    while (fgets(line, sizeof line, fp)) {
        size_t n = strlen(line);
        if (n > 0 && line[n - 1] == '\n')
            line[--n] = '\0';
        else if (!feof(fp)) {
            bad = true;
            break;
        }
        // Blank lines are skipped. The first non-empty line is the policy name, and each later one
        // is a specification.
        if (n == 0)
            continue;
        if (policy.empty())
            policy = line;
        else
            specs.emplace_back(line);
    }
    fclose(fp);
    fw_loadp ld;
    if (!bad && !policy.empty())
        ld = fw_read("local.ifs", rd.c_str());
    // A failing database read discards the load too, so the caller gets both or neither.
    if (ld && image && fw_dbread("local.ifs", rd.c_str(), image) < 0)
        ld.reset();
    if (!ld) {
        error(0, 0, "Cannot get Security Policy from local");
        return -1;
    }
    // The identity's name is replaced by the policy name, truncated to the field's size.
    snprintf(ld->id.name, sizeof ld->id.name, "%s", policy.c_str());
    herror("local Security Policy read successfully");
    herror("Filter id is: %d", ld->id.fid);
    herror("Filter time is: %d", static_cast<int>(ld->id.time));
    *load = std::move(ld);
    if (ifs)
        *ifs = specs;
    // The count of specifications, which can be 0.
    return static_cast<int>(specs.size());
}

int fw_state_file(const char *base, const fw_fileent &entry)
{
    if (!fw_state_suffix_ok(entry.suffix.c_str())) {
        error(0, 0, "Bad state file suffix '%s'", entry.suffix.c_str());
        return -1;
    }
    std::string path = std::string(base) + "." + entry.suffix;
    std::string old;
    struct stat st;
    // A file that cannot be read counts as changed and is written.
    if (read_limited(path, &old, &st) == 0 && old == entry.data) {
        herror("No change in state: %s", path.c_str());
        return 0;
    }
    herror("Save new state: %s", path.c_str());
    if (replace_file(path, entry.data) < 0) {
        error(0, -1, "Failed to rename %s.tmp to %s", path.c_str(), path.c_str());
        return -1;
    }
    return 0;
}

int fwstate_savefiles(const char *dir, const fw_fileset &files)
{
    // seen is indexed by position in fw_state_suffixes. An unknown or repeated suffix refuses the
    // whole set before anything is written.
    bool seen[7] = {};
    for (const fw_fileent &e : files) {
        int k = -1;
        for (int i = 0; i < 7; i++)
            if (e.suffix == fw_state_suffixes[i])
                k = i;
        if (k < 0 || seen[k]) {
            error(0, 0, "Bad state file suffix '%s'", e.suffix.c_str());
            return -1;
        }
        seen[k] = true;
    }
    std::string sdir = fw_state_dir(dir);
    if (!is_state_dir(sdir)) {
        if (make_dir(sdir) < 0)
            return -1;
        // In the plain-file layout, stored suffixes the set lacks are removed first; each entry is
        // then written only when it differs.
        for (int i = 0; i < 7; i++)
            if (!seen[i])
                unlink((sdir + "/local." + fw_state_suffixes[i]).c_str());
        for (const fw_fileent &e : files)
            if (fw_state_file((sdir + "/local").c_str(), e) < 0)
                return -1;
        sync_dir(sdir);
        return 0;
    }
    std::string rd = read_dir(sdir, "local");
    bool changed = false;
    std::vector<SetEntry> ents;
    for (const fw_fileent &e : files) {
        std::string path = sdir + "/local." + e.suffix;
        std::string old;
        struct stat st;
        // Files are compared against the current state's directory, not against the links in sdir.
        if (read_limited(rd + "/local." + e.suffix, &old, &st) == 0 && old == e.data) {
            herror("No change in state: %s", path.c_str());
        } else {
            herror("Save new state: %s", path.c_str());
            changed = true;
        }
        // Every entry is included, changed or not, because the new directory must hold the
        // complete state.
        ents.push_back(SetEntry{e.suffix, e.data, "", false});
    }
    // The state also counts as changed when the current directory holds a file the set lacks,
    // since it has to disappear; keep_others is false for that reason.
    for (int i = 0; i < 7 && !changed; i++)
        changed = !seen[i] && access((rd + "/local." + fw_state_suffixes[i]).c_str(), F_OK) == 0;
    // Nothing is written when every file matches.
    return changed ? replace_state(sdir, "local", ents, false) : 0;
}

fwset *fwstate_loadlinks()
{
    std::string path = state_path() + "/links.C";
    FILE *fp = fopen(path.c_str(), "r");
    if (!fp) {
        // A missing links file gives a new empty set named "links"; any other open error gives
        // null.
        if (errno == ENOENT)
            return new fwset(FwAtom("links"));
        return nullptr;
    }
    struct stat st;
    // An empty file also gives an empty set instead of being parsed.
    bool empty = fstat(fileno(fp), &st) == 0 && st.st_size == 0;
    sio_setfile(path.c_str());
    fwset *s = empty ? nullptr : sio_read(fp);
    fclose(fp);
    sio_setfile(nullptr);
    if (!s && empty)
        return new fwset(FwAtom("links"));
    return s;
}

int fwstate_savelinks(fwset *links)
{
    std::string sdir = state_path();
    if (make_dir(sdir) < 0)
        return -1;
    std::string path = sdir + "/links.C";
    std::string tmp = path + ".XXXXXX";
    int fd = mkstemp(tmp.data());
    FILE *fp = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (!fp) {
        if (fd >= 0)
            close(fd);
        error(0, -1, "Unable to write links file");
        return -1;
    }
    // ok requires the write, the flush and the fsync to succeed. fclose is called in every case,
    // and its failure also counts.
    bool ok = sio_write(fp, links) == 0 && fflush(fp) == 0 && fsync(fileno(fp)) == 0;
    ok = fclose(fp) == 0 && ok;
    step("file written");
    // The temporary replaces links.C only when everything succeeded; otherwise it is removed and
    // links.C is left as it was.
    if (!ok || rename(tmp.c_str(), path.c_str()) < 0) {
        unlink(tmp.c_str());
        error(0, -1, "Unable to write links file");
        return -1;
    }
    sync_dir(sdir);
    return 0;
}

int fwstate_createlinks(const char *host)
{
    herror("Creating links for hostname: %s", host ? host : "");
    // fwset_held owns the loaded set for the rest of the function.
    fwset_held links(fwstate_loadlinks());
    std::vector<uint32_t> addrs;
    // Fails without a links set or without at least one address for the host.
    if (!links || fwhostaddrs(host, &addrs) <= 0) {
        error(0, 0, "Failed to create links");
        return -1;
    }
    std::string base = fw_officialname(host);
    herror("Base filename: %s", base.c_str());
    if (!fw_state_name_ok(base.c_str())) {
        error(0, 0, "Bad state name '%s'", base.c_str());
        error(0, 0, "Failed to create links");
        return -1;
    }
    fwset *L = links.get();
    FwAtom bname(base.c_str());
    // The walk runs backwards, so removing member i never shifts a member not yet visited. Any
    // member of this name is dropped, so entering a host again replaces its entry.
    for (int i = L->getnattr() - 1; i >= 0; i--)
        if (fwset *m = L->get(i); m && m->getname() == bname)
            L->remove(i);
    auto *mine = new fwset(bname);
    for (uint32_t a : addrs) {
        std::string key = addr_text(a);
        herror("Linking to: %s", key.c_str());
        FwAtom k(key.c_str());
        // Each address is taken from every other member, and a member left with no addresses is
        // removed, so an address ends up under one host only.
        for (int i = L->getnattr() - 1; i >= 0; i--) {
            fwset *m = L->get(i);
            if (!m)
                continue;
            while (m->index(k) >= 0)
                m->remove(k);
            if (m->getnattr() == 0)
                L->remove(i);
        }
        char dotted[INET_ADDRSTRLEN] = "";
        in_addr ia{a};
        inet_ntop(AF_INET, &ia, dotted, sizeof dotted);
        // An address listed twice for the host is entered once.
        if (mine->index(k) < 0)
            mine->append(k, new fwset(FwAtom(dotted)));
    }
    L->append(FwAtom(""), mine);
    return fwstate_savelinks(L);
}

int fwstate_getfiles(const std::vector<uint32_t> &addrs, fw_fileset *out)
{
    herror("In fwstate_getfiles");
    fwset_held links(fwstate_loadlinks());
    if (!links) {
        error(0, 0, "Unable to load links");
        return -1;
    }
    // Addresses are tried in order and the first with a member decides. A bad member name stops
    // the search and fails.
    for (uint32_t a : addrs) {
        std::string key = addr_text(a);
        herror("Trying: %s", key.c_str());
        fwset *m = member_with(links.get(), key);
        if (!m)
            continue;
        std::string base = m->getname().c_str();
        if (!fw_state_name_ok(base.c_str())) {
            error(0, 0, "Bad state name '%s'", base.c_str());
            break;
        }
        herror("File %s found", base.c_str());
        std::string sdir = state_path();
        // The files are read from the member's current state directory.
        if (fw_readfiles((base + ".ifs").c_str(), read_dir(sdir, base).c_str(), out) < 0)
            return -1;
        return 0;
    }
    herror("No file found");
    error(0, 0, "Can not get state files");
    return -1;
}

int fwstate_savedb(const fw_dbimage &image, const char *host)
{
    std::string base;
    if (fw_is_local(host)) {
        base = "local";
    } else {
        std::vector<uint32_t> addrs;
        fwset_held links(fwstate_loadlinks());
        // For a remote host with no links set, no addresses or no member, nothing is written and 0
        // is returned.
        if (!links || fwhostaddrs(host, &addrs) <= 0)
            return 0;
        for (uint32_t a : addrs)
            if (fwset *m = member_with(links.get(), addr_text(a))) {
                base = m->getname().c_str();
                break;
            }
        if (base.empty())
            return 0;
    }
    if (!fw_state_name_ok(base.c_str())) {
        error(0, 0, "Bad state name '%s'", base.c_str());
        return -1;
    }
    std::vector<SetEntry> ents;
    if (!image.objects.empty())
        ents.push_back(SetEntry{"objects", image.objects, "", false});
    ents.push_back(SetEntry{"db", image.db, "", false});
    // keep_others keeps the other files of the current state. When objects is empty it is not
    // named, so the stored objects file is kept as well.
    return replace_state(state_path(), base, ents, true);
}

namespace {

std::string pending_path()
{
    return state_path() + "/local.pending";
}

// The entries of the local state waiting in "tmp" (moved into the new
// state: they are read already).
int tmp_entries(std::vector<SetEntry> *ents)
{
    // local.ifs must be present. Each suffix present in "tmp" becomes an entry with move set, so
    // write_gen renames it into the new directory where it can.
    std::string tmp = fw_state_dir("tmp");
    if (access((tmp + "/local.ifs").c_str(), F_OK) < 0) {
        error(0, 0, "Cannot commit the local state: %s/local.ifs is missing", tmp.c_str());
        return -1;
    }
    for (const char *sfx : fw_state_suffixes) {
        std::string from = tmp + "/local." + sfx;
        if (access(from.c_str(), F_OK) == 0)
            ents->push_back(SetEntry{sfx, "", from, true});
    }
    return 0;
}

void remove_tmp_state()
{
    std::string tmp = fw_state_dir("tmp");
    // Every suffix is unlinked; absent files are ignored.
    for (const char *sfx : fw_state_suffixes)
        unlink((tmp + "/local." + sfx).c_str());
}

std::string id_text(const fwid &id)
{
    char buf[96];
    // The name is cut at 31 characters and followed by the four numbers, for example "pol 100 3 7
    // 42". The same text is written in the note and compared in fwstate_recover, so both must use
    // this function.
    snprintf(buf, sizeof buf, "%.31s %u %u %u %u", id.name, id.time, id.fid, id.hostid, id.checksum);
    return buf;
}

}  // namespace

int fwstate_prepare(const fwid &id, std::string *gen)
{
    // Collects the "tmp" files of the local state as entries to move.
    std::vector<SetEntry> ents;
    if (tmp_entries(&ents) < 0)
        return -1;
    std::string sdir = state_path();
    if (write_gen(sdir, "local", ents, false, gen) < 0)
        return -1;
    // Until the link names it, the new directory is only a candidate: a
    // process that ends here leaves this note, and the next installation
    // keeps the directory when the engine runs its policy, else drops it.
    if (replace_file(pending_path(), *gen + "\n" + id_text(id) + "\n") < 0) {
        error(0, -1, "cannot write %s", pending_path().c_str());
        // Without a note the candidate directory is removed at once.
        remove_gen(sdir + "/" + *gen);
        return -1;
    }
    return 0;
}

int fwstate_flip(const std::string &gen)
{
    std::string sdir = state_path();
    // After the switch the note and the "tmp" files are removed. A crash in between leaves a note
    // whose directory is already current, which fwstate_recover or fwstate_abandon handles.
    if (flip_gen(sdir, "local", gen) < 0)
        return -1;
    unlink(pending_path().c_str());
    remove_tmp_state();
    sync_dir(sdir);
    return 0;
}

void fwstate_abandon(const std::string &gen)
{
    std::string sdir = state_path();
    char cur[FW_PATHMAX];
    ssize_t n = readlink((sdir + "/local.cur").c_str(), cur, sizeof cur - 1);
    // gen is not removed when the link already names it, for example when the switch completed but
    // the note remained.
    if (!gen.empty() && (n < 0 || std::string(cur, static_cast<size_t>(n)) != gen))
        remove_gen(sdir + "/" + gen);
    unlink(pending_path().c_str());
    remove_tmp_state();
}

int fwstate_recover(const fwid *running)
{
    std::string sdir = state_path();
    std::string note;
    struct stat st;
    // Without a note there is nothing pending, and only the cleanup below runs.
    if (read_limited(pending_path(), &note, &st) == 0) {
        if (!running)
            return -1;  // cannot tell what the engine runs: left for later
        // The note's first line is the directory and the rest the identity: ".local.AbC123\npol
        // 100 3 7 42\n" gives gen ".local.AbC123" and id "pol 100 3 7 42".
        std::string gen = note.substr(0, note.find('\n'));
        std::string id = note.size() > gen.size() + 1 ? note.substr(gen.size() + 1) : "";
        while (!id.empty() && id.back() == '\n')
            id.pop_back();
        // gen must look like a local state directory, so a damaged note never makes flip_gen link
        // to another name.
        bool runs = is_gen_of(gen.c_str(), "local") && id == id_text(*running);
        herror("An installation was cut short: its state is %s", runs ? "kept" : "dropped");
        if (runs) {
            if (flip_gen(sdir, "local", gen) < 0)
                return -1;
        } else {
            // fwstate_abandon also removes the note and the "tmp" files, and keeps gen when it is
            // already current.
            fwstate_abandon(gen);
        }
        unlink(pending_path().c_str());
    }
    // Directories and files a cut-short installation left.
    char cur[FW_PATHMAX];
    // Stale directories are removed only when a current link exists, keeping the one it names.
    ssize_t n = readlink((sdir + "/local.cur").c_str(), cur, sizeof cur - 1);
    if (n > 0)
        remove_stale(sdir, "local", std::string(cur, static_cast<size_t>(n)));
    remove_tmp_state();
    return 0;
}

int fwstate_move(int commit)
{
    // Without commit the "tmp" files are simply deleted.
    if (!commit) {
        remove_tmp_state();
        return 0;
    }
    std::vector<SetEntry> ents;
    if (tmp_entries(&ents) < 0)
        return -1;
    if (replace_state(state_path(), "local", ents, false) < 0)
        return -1;
    // Any files still in "tmp" are removed, such as sources a failed rename left behind after
    // being copied.
    remove_tmp_state();
    return 0;
}
