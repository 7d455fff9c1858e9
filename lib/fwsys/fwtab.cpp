// The table file of a compiled policy: tables made of '%' attribute lines
// and rows, one row per line, with nested files named by "<" lines.
//
// A table's rows are collected as they come and, when the table ends,
// sorted word by word as unsigned numbers with duplicates dropped, so the
// result does not depend on the order or repetition of the rows.
#include "fwsys/fwread.h"

#include "fwu/error.h"
#include "fwu/fwfile.h"
#include "fwu/fwcopen.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <new>
#include <string>

namespace {

// Reads the table file of a policy into fw_table records through TabReader, which holds the table
// being built. file reads line by line, skips comments and blank lines, goes into '<' files up to
// FW_TAB_NESTMAX deep, and hands '%' lines to attribute and all other lines to row. A '% name'
// line closes the previous table and starts another, '% end' closes it, and the end of input
// closes the last; finish sorts the rows, drops duplicates and keeps a table only when it has an
// id. Every problem is reported with file and line and counted, and any count makes the whole read
// fail.
struct AttrDef {
    const char *name;
    int kind;
    int nvals;
};

// Attributes stored in the table record, each with the number of values it takes. The keys form,
// static, dynamic, id, name and end are handled by attribute itself.
const AttrDef attr_defs[] = {
    {"expires", FW_ATTR_EXPIRES, 1}, {"refresh", FW_ATTR_REFRESH, 0}, {"limit", FW_ATTR_LIMIT, 1},
    {"never", FW_ATTR_NEVER, 0},     {"expcall", FW_ATTR_EXPCALL, 2}, {"keep", FW_ATTR_KEEP, 0},
};

// The cast to unsigned char keeps isspace defined for bytes above 127.
bool blank(char c)
{
    return isspace(static_cast<unsigned char>(c)) != 0;
}

// One value of a row or attribute: hexadecimal, or a dotted IPv4 address
// when it holds a '.' (its value is the address as a number).
bool table_value(const std::string &w, uint32_t *v)
{
    if (w.find('.') != std::string::npos) {
        in_addr a;
        if (inet_aton(w.c_str(), &a) == 0)
            return false;
        *v = ntohl(a.s_addr);
        return true;
    }
    // At most 8 hex digits, so the value fits 32 bits. A 0x prefix is refused because 'x' is no
    // hex digit; e.g. ff gives 255.
    if (w.empty() || w.size() > 8)
        return false;
    uint32_t x = 0;
    for (char c : w) {
        if (!isxdigit(static_cast<unsigned char>(c)))
            return false;
        int d = tolower(static_cast<unsigned char>(c));
        x = x << 4 | static_cast<uint32_t>(d <= '9' ? d - '0' : d - 'a' + 10);
    }
    *v = x;
    return true;
}

// Opens a nested table file: only a regular file (a device or a pipe named
// there would never end or would block).
FILE *open_regular(const char *path)
{
    // O_NONBLOCK keeps open from waiting on a FIFO, and the type check below then refuses it.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return nullptr;
    }
    // The FILE takes over fd; if fdopen fails, fd is closed here.
    FILE *fp = fdopen(fd, "r");
    if (!fp)
        close(fd);
    return fp;
}

// Splits at whitespace. Runs of blanks give no empty words, and an all-blank string gives none.
std::vector<std::string> words_of(const char *p)
{
    std::vector<std::string> out;
    while (*p) {
        while (*p && blank(*p))
            p++;
        const char *w = p;
        while (*p && !blank(*p))
            p++;
        if (p > w)
            out.emplace_back(w, static_cast<size_t>(p - w));
    }
    return out;
}

// Parser state for one read, shared by nested files: cur is the table being built while open is
// set.
struct TabReader {
    std::vector<fw_table> *out = nullptr;
    // Counts every report; a nonzero count makes fw_read_tabfile_fp fail.
    int errors = 0;
    bool open = false;
    // have_kind and have_id catch a repeated type or id line within one table.
    bool have_kind = false;
    bool have_id = false;
    fw_table cur;
    // The file being read, for messages.
    const char *name = "";
    int line = 0;
    // Where the current table began (its "% name" line), for what is found
    // wrong only when it ends.
    std::string begun_in;
    int begun_at = 0;

    void report(const char *msg) { report_at(name, line, msg); }
    void report_at(const char *file, int at, const char *msg)
    {
        error(0, 0, "\"%s\", line %d: %s", file, at, msg);
        errors++;
    }

    // finish runs first, so a new name closes the previous table, with its checks, before cur is
    // reset. The kind stays static unless a type line changes it.
    void begin(const std::string &tname)
    {
        finish();
        cur = fw_table{};
        snprintf(cur.rec.name, sizeof cur.rec.name, "%s", tname.c_str());
        cur.rec.kind = FW_TAB_STATIC;
        have_kind = have_id = false;
        open = true;
        // begun_in copies the name because a table may end after the nested file's path buffer,
        // which name points to, is gone.
        begun_in = name;
        begun_at = line;
    }

    void finish()
    {
        if (!open)
            return;
        open = false;
        // A table without a valid id is dropped whole and reported at its name line.
        if (!have_id) {
            report_at(begun_in.c_str(), begun_at, "Illegal table id");
            return;
        }
        auto &rows = cur.rows;
        // Rows compare as vectors of uint32_t: word by word as unsigned numbers, a shorter row
        // first when it is the start of a longer one. E.g. {1,2}, {1}, {1,2} become {1}, {1,2}
        // with count 2.
        std::sort(rows.begin(), rows.end());
        rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
        cur.rec.count = static_cast<uint32_t>(rows.size());
        out->push_back(std::move(cur));
        // cur has been moved from, so it is reset.
        cur = fw_table{};
    }

    void attribute(const char *text);
    void row(const char *text);
    void file(FILE *fp, const char *fname, int depth);
};

void TabReader::attribute(const char *text)
{
    // The key is the alphanumeric run after '%' and any blanks; an optional ':' follows, and the
    // value is the rest without outer blanks. E.g. "% expires: 3c" gives key expires and value 3c.
    const char *p = text + 1;
    while (*p && blank(*p))
        p++;
    const char *kw = p;
    while (isalnum(static_cast<unsigned char>(*p)))
        p++;
    std::string key(kw, static_cast<size_t>(p - kw));
    if (*p == ':')
        p++;
    while (*p && blank(*p))
        p++;
    std::string value = p;
    while (!value.empty() && blank(value.back()))
        value.pop_back();

    if (key == "name") {
        // A bad name still closes the current table, so the lines after it fall outside any table
        // and are reported.
        if (value.empty() || value.size() >= sizeof cur.rec.name || value.find_first_of(" \t") != std::string::npos) {
            finish();
            report("Illegal table name");
            return;
        }
        begin(value);
        return;
    }
    if (key == "end") {
        finish();
        return;
    }
    // Unknown keys are reported even outside a table; known ones need an open table.
    bool known = key == "form" || key == "static" || key == "dynamic" || key == "id";
    const AttrDef *def = nullptr;
    for (const auto &d : attr_defs)
        if (key == d.name)
            def = &d;
    if (!known && !def) {
        report("Unknown attribute");
        return;
    }
    if (!open) {
        report("Attribute outside a table");
        return;
    }
    if (key == "form") {
        if (value.empty())
            report("Empty format name for table");
        else if (value.size() >= sizeof cur.rec.format)
            report("Format name too long");
        else
            snprintf(cur.rec.format, sizeof cur.rec.format, "%s", value.c_str());
    } else if (key == "static" || key == "dynamic") {
        // A second type line is reported, but its type still takes effect.
        if (have_kind)
            report("Multiple type for table are illegal");
        have_kind = true;
        cur.rec.kind = key == "static" ? FW_TAB_STATIC : FW_TAB_DYNAMIC;
    } else if (key == "id") {
        uint32_t id;
        if (have_id)
            report("Multiple ids for table are illegal");
        else if (!table_value(value, &id) || value.find('.') != std::string::npos || id >= static_cast<uint32_t>(FW_MAXTABS))
            report("Illegal table id");
        else {
            cur.rec.id = id;
            have_id = true;
        }
    } else {
        if (cur.rec.nattrs >= static_cast<uint32_t>(FW_MAXATTRS)) {
            report("Too many attributes");
            return;
        }
        std::vector<std::string> vals = words_of(value.c_str());
        fw_tabattr a{};
        // Values beyond nvals are ignored and too few is an error. The code puts the kind above
        // the value count, e.g. kind 5 with 2 values gives 0x502.
        bool ok = static_cast<int>(vals.size()) >= def->nvals;
        for (int i = 0; ok && i < def->nvals; i++)
            ok = table_value(vals[static_cast<size_t>(i)], &a.vals[i]);
        if (!ok) {
            report("Cannot get attribute values");
            return;
        }
        a.code = static_cast<uint32_t>(def->kind) << 8 | static_cast<uint32_t>(def->nvals);
        cur.rec.attrs[cur.rec.nattrs++] = a;
    }
}

void TabReader::row(const char *text)
{
    if (!open) {
        report("Table value outside a table");
        return;
    }
    // One bad word drops the whole row; rows may differ in length.
    std::vector<std::string> ws = words_of(text);
    if (ws.size() > static_cast<size_t>(FW_MAXKEYS)) {
        report("Too many values in a table row");
        return;
    }
    std::vector<uint32_t> r(ws.size());
    for (size_t i = 0; i < ws.size(); i++)
        if (!table_value(ws[i], &r[i])) {
            report("Illegal table value");
            return;
        }
    // The cap counts rows before duplicates are dropped.
    if (cur.rows.size() >= static_cast<size_t>(FW_MAXROWS)) {
        report("Too many rows in table");
        return;
    }
    // An allocation failure is reported for this row, and reading goes on.
    try {
        if (cur.rows.capacity() == 0)
            cur.rows.reserve(4);
        cur.rows.push_back(std::move(r));
    } catch (const std::bad_alloc &) {
        report("Memory allocation failure");
    }
}

void TabReader::file(FILE *fp, const char *fname, int depth)
{
    // name and line are saved and restored, so that after a nested file the messages again name
    // the outer file and line.
    const char *outer_name = name;
    int outer_line = line;
    name = fname;
    line = 0;
    // Room for FW_TAB_LINEMAX characters plus newline and terminator. A longer line, or a last
    // line without a newline, is reported and skipped up to the next newline.
    std::vector<char> buf(static_cast<size_t>(FW_TAB_LINEMAX) + 2);
    while (fgets(buf.data(), static_cast<int>(buf.size()), fp)) {
        line++;
        char *text = buf.data();
        size_t n = strlen(text);
        if (n == 0 || text[n - 1] != '\n') {
            report("Missing End-of-Line");
            int c;
            while ((c = getc(fp)) != EOF && c != '\n') {
            }
            continue;
        }
        text[n - 1] = '\0';
        // Comments, empty lines and lines that begin with a blank are skipped, so an indented row
        // is ignored.
        if (text[0] == '#' || text[0] == '\0' || blank(text[0]))
            continue;
        if (text[0] == '<') {
            const char *p = text + 1;
            while (*p && blank(*p))
                p++;
            std::string nested = p;
            while (!nested.empty() && blank(nested.back()))
                nested.pop_back();
            if (nested.empty()) {
                report("Empty filename");
                continue;
            }
            // depth is 0 for the top file, so at most FW_TAB_NESTMAX files are open at once.
            if (depth + 1 >= FW_TAB_NESTMAX) {
                report("Nested table files too deep");
                continue;
            }
            char path[FW_PATHMAX];
            // fw_filename resolves the name into path. A name it cannot resolve and a file that
            // cannot be opened or is not regular give the same message.
            FILE *nf = fw_filename(path, nullptr, nested.c_str(), nullptr, nullptr, nullptr) ? open_regular(path)
                                                                                            : nullptr;
            if (!nf) {
                std::string msg = "cannot open <" + nested + ">";
                report(msg.c_str());
                continue;
            }
            // The table state is shared, so rows and attributes of the nested file go to whatever
            // table is open, and a table may run across files.
            file(nf, path, depth + 1);
            fclose(nf);
            continue;
        }
        if (text[0] == '%')
            attribute(text);
        else
            row(text);
    }
    if (ferror(fp))
        report("Read error");
    name = outer_name;
    line = outer_line;
}

}  // namespace

int fw_read_tabfile_fp(FILE *fp, const char *name, std::vector<fw_table> *out)
{
    // Tables collect in a local vector, so out stays untouched when the read fails.
    std::vector<fw_table> tables;
    TabReader r;
    r.out = &tables;
    try {
        r.file(fp, name ? name : "<stdin>", 0);
        // Only the end of the top file closes the last table; a nested file's end does not.
        r.finish();
    } catch (const std::bad_alloc &) {
        error(0, 0, "\"%s\": Memory allocation failure", name ? name : "<stdin>");
        r.errors++;
    }
    if (r.errors)
        return -1;
    *out = std::move(tables);
    return static_cast<int>(out->size());
}

int fw_read_tabfile(const char *file, const char *dir, std::vector<fw_table> *out)
{
    char path[FW_PATHMAX] = "";
    // path, as fwc_open leaves it, names the file in the open error and in every later report.
    FILE *fp = fwc_open(path, file, "ft", "r", dir);
    if (!fp) {
        error(0, -1, "cannot open <%s>", path);
        return -1;
    }
    int n = fw_read_tabfile_fp(fp, path, out);
    fclose(fp);
    return n;
}
