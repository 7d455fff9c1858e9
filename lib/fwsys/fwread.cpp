// The name records of the policy read last, the code-file reader with its
// scopes, the whole-file readers, fw_read and the filter identity.
#include "fwsys/fwread.h"

#include "fwlog/fwformat.h"
#include "fwu/basename.h"
#include "fwu/error.h"
#include "fwu/fwcopen.h"
#include "fwu/fwfile.h"
#include "fwu/md4.h"
#include "fwu/stime.h"
#include "fwu/strlist.h"
#include "fwu/sysconf.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A fixed array per kind of name. Group records own a duplicated member text, which
// fw_namerec_clear frees.
struct NameTable {
    fw_namerec recs[FW_MAX_NAMERECS];
    int count = 0;
};

// Shared by the whole process and indexed by the table constant. fw_read clears both before
// reading a policy, so records of an earlier policy do not survive it.
NameTable tables[2];

}  // namespace

// Single records have no members, so freeing their null pointer does nothing.
void fw_namerec_clear()
{
    for (auto &t : tables) {
        for (int i = 0; i < t.count; i++)
            free(t.recs[i].members);
        t.count = 0;
    }
}

// EINVAL for a bad table or kind, a null name, or a name that does not fit with its terminator.
// ENOSPC when the table is full, ENOMEM when the copy fails. Duplicates are not refused, but
// fw_namerec_find returns the first.
int fw_namerec_add(int table, int kind, const char *name, const char *members)
{
    if ((table != FW_IFNAMES && table != FW_HOSTNAMES) ||
        (kind != FW_NAME_GROUP && kind != FW_NAME_SINGLE) || !name ||
        strlen(name) >= sizeof(fw_namerec::name)) {
        errno = EINVAL;
        return -1;
    }
    NameTable &t = tables[table];
    if (t.count >= FW_MAX_NAMERECS) {
        errno = ENOSPC;
        return -1;
    }
    // The slot is filled before count grows, so a failed duplication leaves the count unchanged
    // and the slot free for reuse.
    fw_namerec &r = t.recs[t.count];
    r.kind = kind;
    strcpy(r.name, name);
    r.members = nullptr;
    if (kind == FW_NAME_GROUP) {
        r.members = strdup(members ? members : "");
        if (!r.members) {
            errno = ENOMEM;
            return -1;
        }
    }
    t.count++;
    return 0;
}

// A linear search that returns the first record of that name.
const fw_namerec *fw_namerec_find(int table, const char *name)
{
    if ((table != FW_IFNAMES && table != FW_HOSTNAMES) || !name)
        return nullptr;
    const NameTable &t = tables[table];
    for (int i = 0; i < t.count; i++)
        if (strcmp(t.recs[i].name, name) == 0)
            return &t.recs[i];
    return nullptr;
}

// An environment variable of the same name wins over the table, for hosts and interfaces alike.
// Only a group record expands; a single name gives null, so callers keep the name itself. An
// allocation failure while splitting ends the process.
char **fw_expand_name(const char *kind, const char *name)
{
    if (!name || !*name)
        return nullptr;
    const char *text = getenv(name);
    if (!text) {
        int table = kind && strcmp(kind, "host") == 0 ? FW_HOSTNAMES : FW_IFNAMES;
        const fw_namerec *r = fw_namerec_find(table, name);
        if (!r || r->kind != FW_NAME_GROUP)
            return nullptr;
        text = r->members;
    }
    char **members = nullptr;
    if (str2strlist(text, &members) < 0)
        error(1, 0, "cannot malloc in fw_expand_hostname");
    return members;
}

char **fw_expand_hostname(const char *name)
{
    return fw_expand_name("host", name);
}

char **fw_expand_ifname(const char *name)
{
    return fw_expand_name("interface", name);
}

int fw_load_verbose = 0;

// ---- scope directives ----------------------------------------------------

int fw_str_lst_get(const char *kind, fw_namelists *lists, const char *text)
{
    // The slot number is read with base 0, so it may be decimal, 0x hexadecimal or octal with a
    // leading 0. It must lie in 0..4095 and be followed by a blank or the end of the text.
    constexpr long MAXSLOT = 4095;
    char *end = nullptr;
    errno = 0;
    long slot = strtol(text ? text : "", &end, 0);
    if (!text || end == text || errno || slot < 0 || slot > MAXSLOT || (*end && !isspace(static_cast<unsigned char>(*end)))) {
        errno = EINVAL;
        return -1;
    }
    std::vector<std::string> names;
    for (const char *p = end;;) {
        while (*p && isspace(static_cast<unsigned char>(*p)))
            p++;
        if (!*p)
            break;
        const char *w = p;
        while (*p && !isspace(static_cast<unsigned char>(*p)))
            p++;
        names.emplace_back(w, static_cast<size_t>(p - w));
    }
    if (names.size() > static_cast<size_t>(FW_SCOPE_NAMEMAX)) {
        errno = E2BIG;
        return -1;
    }
    bool groups = kind && (strcmp(kind, "host") == 0 || strcmp(kind, "interface") == 0);
    // Groups are expanded pass by pass until a pass leaves the count of names unchanged. Reaching
    // FW_SCOPE_PASSMAX gives ELOOP. For example, "1 eth0 dmz" with dmz = "eth1 eth2" becomes three
    // names after pass 0, and pass 1 changes nothing. Direction lists are never expanded.
    for (int pass = 0; groups; pass++) {
        if (pass == FW_SCOPE_PASSMAX) {
            errno = ELOOP;
            return -1;
        }
        size_t before = names.size();
        std::vector<std::string> next;
        for (const std::string &n : names) {
            if (char **members = fw_expand_name(kind, n.c_str())) {
                for (char **m = members; *m; m++)
                    next.emplace_back(*m);
                strlist_free(members);
            } else {
                next.push_back(n);
            }
            if (next.size() > static_cast<size_t>(FW_SCOPE_NAMEMAX)) {
                errno = E2BIG;
                return -1;
            }
        }
        names.swap(next);
        if (names.size() == before)
            break;
    }
    // Slot 0 begins a new set of lists. A higher slot grows the vector, and any slots skipped over
    // stay empty.
    if (slot == 0)
        lists->clear();
    if (lists->size() <= static_cast<size_t>(slot))
        lists->resize(static_cast<size_t>(slot) + 1);
    (*lists)[static_cast<size_t>(slot)] = std::move(names);
    return static_cast<int>(slot);
}

// ---- the code file -------------------------------------------------------

namespace {

bool blank(char c)
{
    return isspace(static_cast<unsigned char>(c)) != 0;
}

const char *skip_blanks(const char *p)
{
    while (*p && blank(*p))
        p++;
    return p;
}

// A hexadecimal number of at most 8 digits at p, ending at a blank or the
// end of the text; *end is set past it.
bool hex_word(const char *p, uint32_t *value, const char **end)
{
    // At most 8 digits, so the value fits in 32 bits; a ninth digit fails. For example,
    // "0000001f\n" gives 31.
    uint32_t v = 0;
    int n = 0;
    for (; isxdigit(static_cast<unsigned char>(*p)); p++, n++) {
        if (n == 8)
            return false;
        int c = tolower(static_cast<unsigned char>(*p));
        v = v << 4 | static_cast<uint32_t>(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    if (n == 0 || (*p && !blank(*p)))
        return false;
    *value = v;
    if (end)
        *end = p;
    return true;
}

// The text with blanks and the newline removed at both ends.
std::string trimmed(const char *p, const char *end = nullptr)
{
    // When end is given, only the text before end is trimmed.
    p = skip_blanks(p);
    if (!end)
        end = p + strlen(p);
    while (end > p && blank(end[-1]))
        end--;
    return std::string(p, static_cast<size_t>(end - p));
}

// Reads lines of at most limit characters. A longer line is consumed whole
// and reported through too_long.
class LineReader {
public:
    // Two bytes beyond the limit hold the newline and the terminator.
    LineReader(FILE *fp, int limit) : fp_(fp), buf_(static_cast<size_t>(limit) + 2) {}
    // The next line (with its newline when it had one), or null at the end.
    // *cut is set when the line was longer than the limit.
    const char *next(bool *cut)
    {
        *cut = false;
        if (!fgets(buf_.data(), static_cast<int>(buf_.size()), fp_))
            return nullptr;
        size_t n = strlen(buf_.data());
        // A full buffer without a newline means the line was longer than the limit. The rest of it
        // is read and dropped up to its newline, so the next call starts on a fresh line.
        if (n == buf_.size() - 1 && buf_[n - 1] != '\n') {
            *cut = true;
            int c;
            while ((c = getc(fp_)) != EOF && c != '\n') {
            }
        }
        return buf_.data();
    }

private:
    FILE *fp_;
    std::vector<char> buf_;
};

// cur is the scope being gathered; its start is the index of the first code word since it began.
// maxdisp collects the largest %maxdisp seen since the last scope closed.
struct CodeReader {
    const char *name = "";
    fw_loadst *ld = nullptr;
    int max = 0;
    int line = 0;
    int errors = 0;
    fw_codescope cur;
    int maxdisp = -1;

    // Each report counts as an error and makes the read fail, but reading goes on so that later
    // lines can be reported too.
    void report(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        va_list ap;
        va_start(ap, fmt);
        std::string text = fw_vformat(fmt, ap);
        va_end(ap);
        error(0, 0, "\"%s\", line %d: %s", name, line, text.c_str());
        errors++;
    }

    void bad_option(const char *text)
    {
        std::string l = trimmed(text);
        report("Badly formed option line '%s'", l.c_str());
    }

    // Closes the current scope when code was read since it began, and
    // begins the next one at the current word, with the same lists.
    void close_scope()
    {
        // A scope with no code is not stored, so directives that follow each other only change the
        // lists of one scope. The lists are kept, so the next scope inherits them until they are
        // replaced. A %maxdisp with no code after it carries over to the next scope.
        int n = ld->ncode();
        if (n <= cur.start)
            return;
        cur.end = n;
        cur.disp = maxdisp;
        maxdisp = -1;
        ld->scopes.push_back(cur);
        cur.start = n;
        cur.end = n;
        cur.disp = -1;
    }

    void names(const char *text, const char *kw, int table);
    void directive(const char *text);
    void opcode(const char *text);
};

// "ifname" and "hostname": "KW NAME: ID MEMBERS" is a group, "KW: ID NAME"
// a single name (several names may share the id).
void CodeReader::names(const char *text, const char *kw, int table)
{
    // The keyword starts at the third character, as in directive. Text between the keyword and the
    // colon makes a group, and its name must be one word. The single form binds each name to id
    // and records it once.
    const char *p = text + 2 + strlen(kw);
    const char *colon = strchr(p, ':');
    if (!colon) {
        bad_option(text);
        return;
    }
    std::string group = trimmed(p, colon);
    const char *q = skip_blanks(colon + 1);
    uint32_t id;
    const char *rest;
    if (!hex_word(q, &id, &rest)) {
        bad_option(text);
        return;
    }
    if (!group.empty()) {
        if (group.find_first_of(" \t") != std::string::npos) {
            bad_option(text);
            return;
        }
        std::string members = trimmed(rest);
        if (fw_namerec_add(table, FW_NAME_GROUP, group.c_str(), members.c_str()) < 0) {
            if (errno == ENOSPC)
                report("cannot insert ifrec in ifname table");
            else
                bad_option(text);
        }
        return;
    }
    std::vector<std::string> singles;
    for (const char *w = skip_blanks(rest); *w;) {
        const char *e = w;
        while (*e && !blank(*e))
            e++;
        singles.emplace_back(w, static_cast<size_t>(e - w));
        w = skip_blanks(e);
    }
    if (singles.empty()) {
        bad_option(text);
        return;
    }
    for (const std::string &s : singles) {
        if (table == FW_IFNAMES) {
            fw_ifbind b{};
            if (s.size() >= sizeof b.ifname) {
                bad_option(text);
                return;
            }
            memcpy(b.ifname, s.c_str(), s.size());
            b.num = id;
            ld->ifbinds.push_back(b);
        }
        // A name the full table cannot take fails the read, as a group does:
        // scopes naming it would otherwise not find it.
        if (!fw_namerec_find(table, s.c_str()) && fw_namerec_add(table, FW_NAME_SINGLE, s.c_str(), nullptr) < 0) {
            if (errno == ENOSPC)
                report("cannot insert ifrec in ifname table");
            else
                bad_option(text);
            return;
        }
    }
}

void CodeReader::directive(const char *text)
{
    // A line this short has no room for a keyword.
    if (strlen(text) < 3) {
        bad_option(text);
        return;
    }
    const char *kw = text + 2;
    // A prefix test, so "hostname" is tested before "host"; otherwise it would be read as a host
    // scope.
    auto is = [kw](const char *word) { return strncmp(kw, word, strlen(word)) == 0; };
    if (is("domain")) {
        std::string l = text;
        if (l.empty() || l.back() != '\n')
            l += '\n';
        ld->domains.push_back(std::move(l));
    } else if (is("ifname")) {
        names(text, "ifname", FW_IFNAMES);
    } else if (is("hostname")) {
        names(text, "hostname", FW_HOSTNAMES);
    } else if (is("maxdisp")) {
        const char *colon = strchr(kw, ':');
        uint32_t v;
        if (!colon || !hex_word(skip_blanks(colon + 1), &v, nullptr) || v > INT_MAX) {
            bad_option(text);
            return;
        }
        // Values above INT_MAX are refused, so the cast keeps the value. Only the largest value is
        // kept.
        maxdisp = std::max(maxdisp, static_cast<int>(v));
    } else if (is("host") || is("interface") || is("direction")) {
        const char *kind = is("host") ? "host" : is("interface") ? "interface" : "direction";
        const char *colon = strchr(kw, ':');
        if (!colon) {
            bad_option(text);
            return;
        }
        // The scope is closed before its lists change, so the code already read keeps the lists
        // that were in force when it was read.
        close_scope();
        fw_namelists *lists = kind[0] == 'h' ? &cur.hosts : kind[0] == 'i' ? &cur.ifs : &cur.dirs;
        std::string names = trimmed(colon + 1);
        if (fw_str_lst_get(kind, lists, names.c_str()) < 0)
            bad_option(text);
    } else if (is("unresolved")) {
        // Names the compiler could not resolve: nothing to do here.
    } else {
        bad_option(text);
    }
}

void CodeReader::opcode(const char *text)
{
    uint32_t w;
    if (!hex_word(text, &w, nullptr)) {
        report("Illegal opcode");
        return;
    }
    // A word beyond the limit is reported and not stored.
    if (ld->ncode() >= max) {
        report("Too many opcodes %d (the code limit; raise %s in conf/sys.conf)", max, FW_CODE_LIMIT_NAME);
        return;
    }
    ld->code.push_back(w);
}

}  // namespace

int fw_read_code_fp(FILE *fp, const char *name, fw_loadst *ld, int max)
{
    CodeReader r;
    r.name = name ? name : "<stdin>";
    r.ld = ld;
    r.max = max;
    // Reading appends to code already in ld. domains0 and binds0 mark where this file's entries
    // begin, so only those are reversed below.
    r.cur.start = ld->ncode();
    size_t domains0 = ld->domains.size(), binds0 = ld->ifbinds.size();
    LineReader lines(fp, FW_CODE_LINEMAX);
    bool cut;
    try {
        while (const char *text = lines.next(&cut)) {
            r.line++;
            if (cut) {
                r.report("Line too long");
                continue;
            }
            // Lines starting with a blank, an empty line among them, are skipped like comments.
            if (text[0] == '#' || blank(text[0]))
                continue;
            if (text[0] == '%')
                r.directive(text);
            else
                r.opcode(text);
            // Once the limit is reached, the first word beyond it reports an error and reading
            // stops, so "Too many opcodes" appears once. An earlier error also stops reading as
            // soon as the limit is reached.
            if (ld->ncode() >= max && r.errors)
                break;
        }
        // Closes the last scope, so code after the last directive gets one too.
        r.close_scope();
    } catch (const std::bad_alloc &) {
        error(0, 0, "Failed to allocate scope structure");
        r.errors++;
    }
    if (ferror(fp)) {
        error(0, -1, "\"%s\": read error", r.name);
        r.errors++;
    }
    // Domain lines and bindings are kept newest first.
    std::reverse(ld->domains.begin() + static_cast<long>(domains0), ld->domains.end());
    std::reverse(ld->ifbinds.begin() + static_cast<long>(binds0), ld->ifbinds.end());
    // The count is every code word in ld, not only those of this file.
    return r.errors ? -1 : ld->ncode();
}

int fw_read_code(const char *file, fw_loadst *ld, int max, const char *dir)
{
    if (!file)
        return fw_read_code_fp(stdin, "<stdin>", ld, max);
    char path[FW_PATHMAX];
    FILE *fp = fwc_open(path, file, "fc", "r", dir);
    if (!fp) {
        error(0, -1, "cannot open <%s>", path);
        return -1;
    }
    int n = fw_read_code_fp(fp, path, ld, max);
    fclose(fp);
    return n;
}

// ---- whole files -----------------------------------------------------------

namespace {

int read_whole(const char *file, const char *suffix, std::string *out, const char *dir, int report, bool pad)
{
    out->clear();
    char path[FW_PATHMAX] = "";
    FILE *fp = fwc_open(path, file, suffix, "r", dir);
    if (!fp) {
        int e = errno;
        if (report)
            error(0, 0, "Failed to open file '%s'", path);
        errno = e;
        return -1;
    }
    struct stat st;
    if (fstat(fileno(fp), &st) < 0 || !S_ISREG(st.st_mode)) {
        int e = S_ISDIR(st.st_mode) ? EISDIR : errno;
        fclose(fp);
        if (report)
            error(0, 0, "Failed to open file '%s'", path);
        errno = e ? e : EINVAL;
        return -1;
    }
    // This message is printed even when report is 0.
    if (st.st_size > FW_FILE_MAX) {
        fclose(fp);
        error(0, 0, "File '%s' is too large (%lld bytes)", path, static_cast<long long>(st.st_size));
        errno = EFBIG;
        return -1;
    }
    size_t size = static_cast<size_t>(st.st_size);
    // pad rounds up to a multiple of 4 with at least one zero byte after the data. For example, 5
    // bytes take 8 and 8 bytes take 12.
    size_t len = pad ? (size + 1 + 3) & ~size_t{3} : size;
    try {
        out->assign(len, '\0');
    } catch (const std::bad_alloc &) {
        fclose(fp);
        error(0, 0, "Memory allocation failure");
        errno = ENOMEM;
        return -1;
    }
    // A file of size zero reads nothing and gives an empty or all-zero result.
    size_t got = size ? fread(out->data(), 1, size, fp) : 0;
    fclose(fp);
    if (got != size) {
        error(0, 0, "Read size mismatched wanted %d got %d", static_cast<int>(size), static_cast<int>(got));
        out->clear();
        errno = EIO;
        return -1;
    }
    return 0;
}

}  // namespace

int fw_read_string(const char *file, const char *suffix, std::string *out, const char *dir, int report)
{
    return read_whole(file, suffix, out, dir, report, true);
}

int fw_read_file(const char *file, const char *suffix, std::string *out, const char *dir, int report)
{
    return read_whole(file, suffix, out, dir, report, false);
}

// The format set is parsed only to check the text. Open failures other than ENOENT print nothing
// here, and too-large or short reads have already printed their own message.
int fw_read_log(const char *file, std::string *out, const char *dir)
{
    if (fw_read_string(file, "lg", out, dir, 0) == 0) {
        // Formats that the log reader could not use are refused here, before
        // anything is installed: every later reading of the log would fail.
        // An empty file was cut short (the compiler writes at least its
        // heading line).
        auto set = std::make_unique<log_formatset>();
        if (!out->empty() && (*out)[0] != '\0' &&
            log_parseformat(out->data(), set.get(), static_cast<int>(out->size())) == 0)
            return 0;
        char path[FW_PATHMAX] = "";
        fwc_open(path, file, "lg", "name", dir);
        error(0, 0, "Badly formed log format file '%s'", path);
        out->clear();
        errno = EINVAL;
        return -1;
    }
    if (errno == ENOENT) {
        char path[FW_PATHMAX] = "";
        fwc_open(path, file, "lg", "name", dir);
        error(0, 0, "Failed to open log format file '%s'", path);
        errno = ENOENT;
    }
    return -1;
}

// A missing rules file counts as an empty rule set.
int fw_read_set(const char *file, std::string *out, const char *dir)
{
    if (fw_read_string(file, "set", out, dir, 0) == 0)
        return 0;
    if (errno == ENOENT) {
        out->clear();
        return 0;
    }
    return -1;
}

// fw_readfiles reads the files in this order.
const char *const fw_state_suffixes[7] = {"fc", "lg", "ft", "ifs", "set", "objects", "db"};

// Missing "set", "objects" and "db" files are left out, so out holds 4 to 7 entries. Any other
// failure empties out and gives -1.
int fw_readfiles(const char *file, const char *dir, fw_fileset *out)
{
    out->clear();
    for (const char *suffix : fw_state_suffixes) {
        fw_fileent e;
        e.suffix = suffix;
        if (fw_read_file(file, suffix, &e.data, dir, 0) < 0) {
            if (errno == ENOENT && (strcmp(suffix, "set") == 0 || strcmp(suffix, "db") == 0 ||
                                    strcmp(suffix, "objects") == 0))
                continue;
            char *base = basename(nullptr, file);
            error(0, 0, "Unable to read %s.%s", base ? base : file, suffix);
            free(base);
            out->clear();
            return -1;
        }
        out->push_back(std::move(e));
    }
    return static_cast<int>(out->size());
}

// The "db" file is required; a missing "objects" file leaves that part empty.
int fw_dbread(const char *file, const char *dir, fw_dbimage *image)
{
    char *base = basename(nullptr, file);
    std::string b = base ? base : file;
    free(base);
    if (fw_read_file(file, "db", &image->db, dir, 0) < 0) {
        error(0, 0, "Failed to read %s.db", b.c_str());
        return -1;
    }
    if (fw_read_file(file, "objects", &image->objects, dir, 0) < 0) {
        if (errno == ENOENT) {
            image->objects.clear();
            return 0;
        }
        error(0, 0, "Failed to read %s.objects", b.c_str());
        return -1;
    }
    return 0;
}

// ---- the filter identity -----------------------------------------------------

fwid fw_makeid(const char *dir, const char *name, long checksum)
{
    fwid id{};
    snprintf(id.name, sizeof id.name, "%s", name ? name : "");
    uint32_t sum;
    int correction = 0;
    std::string text;
    size_t nl;
    // With checksum -1 and a readable log file that has a newline, the sum is an MD4 of the text
    // after the first line. The text is fed as whole 64-byte blocks and then the rest, and the
    // four state words are combined by XOR.
    if (checksum == -1 && name && fw_read_file(name, "lg", &text, dir, 0) == 0 &&
        (nl = text.find('\n')) != std::string::npos) {
        MD4ctx md;
        MD4begin(&md);
        const auto *p = reinterpret_cast<const unsigned char *>(text.data()) + nl + 1;
        size_t n = text.size() - nl - 1;
        size_t whole = n / 64 * 64;
        if (whole)
            MD4update(&md, p, whole);
        MD4update(&md, p + whole, n - whole);
        sum = md.buffer[0] ^ md.buffer[1] ^ md.buffer[2] ^ md.buffer[3];
        correction = static_cast<uint8_t>(-static_cast<long>(nl));
    } else if (checksum == -1 || checksum == 0) {
        sum = static_cast<uint32_t>(fw_now());
    } else {
        sum = static_cast<uint32_t>(checksum);
    }
    id.checksum = sum;
    id.time = static_cast<uint32_t>(fw_now());
    id.hostid = static_cast<uint32_t>(gethostid());
    uint32_t f = 0;
    // fid is the XOR of the four bytes of hostid and of sum, then of correction. For example,
    // hostid 0x01020304 and sum 0x10203040 give 0x04 ^ 0x40 = 0x44. A zero result becomes 1, so
    // fid is never 0.
    for (int i = 0; i < 4; i++)
        f ^= (id.hostid >> (8 * i) & 0xff) ^ (sum >> (8 * i) & 0xff);
    f ^= static_cast<uint32_t>(correction);
    id.fid = f ? static_cast<uint8_t>(f) : 1;
    return id;
}

// ---- the whole policy ----------------------------------------------------------

fw_loadp fw_read(const char *file, const char *dir)
{
    fw_loadp ld;
    try {
        ld = std::make_unique<fw_loadst>();
    } catch (const std::bad_alloc &) {
        error(0, 0, "Failed to allocate load structure");
        return nullptr;
    }
    // Without a file the load is empty, and its identity takes the current time as its checksum.
    if (!file) {
        ld->id = fw_makeid(dir, "", 0);
        return ld;
    }
    fw_namerec_clear();
    char path[FW_PATHMAX] = "";
    // The path is used only for the messages that follow.
    fwc_open(path, file, "ft", "name", dir);
    if (fw_load_verbose)
        printf("Read tables '%s'\n", path);
    // Steps run in order: tables, code, log formats, rules, then the identity. Any failure drops
    // the whole load and gives null.
    if (fw_read_tabfile(file, dir, &ld->tables) < 0) {
        if (fw_load_verbose)
            printf("Table read failed\n");
        return nullptr;
    }
    if (fw_load_verbose)
        printf("Tables read successfully\n");
    fwc_open(path, file, "fc", "name", dir);
    if (fw_load_verbose)
        printf("Read code '%s'\n", path);
    int n = fw_read_code(file, ld.get(), static_cast<int>(fw_code_limit()), dir);
    if (fw_load_verbose)
        printf("Ret %d\n", n);
    if (n < 0)
        return nullptr;
    if (n == 0) {
        // Even a policy that accepts nothing ends in code that says so: a
        // code file without a word was cut short, and installed it would
        // let everything through.
        error(0, 0, "\"%s\": No code in the compiled Security Policy", path);
        return nullptr;
    }
    if (fw_read_log(file, &ld->logfmt, dir) < 0 || fw_read_set(file, &ld->rules, dir) < 0)
        return nullptr;
    char *base = basename(nullptr, file);
    // Checksum -1 derives the identity from the log format file when it can be read.
    ld->id = fw_makeid(dir, base ? base : file, -1);
    free(base);
    return ld;
}
