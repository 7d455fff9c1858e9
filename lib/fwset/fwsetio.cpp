// Reader and writer of the text form of attributed sets.
//
// Text form: "(" name attributes ")" defines a set, ":" name value is one
// attribute, a bare name refers to a set defined earlier in a visible scope,
// "#" starts a comment up to the end of the line, and a name between double
// quotes may hold any byte but the double quote itself.
#include "fwset/fwsetio.h"

#include "fwu/error.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

// ---- character classes -----------------------------------------------------

enum {
    CL_TOKEN = 0x01,     // may start a token (not blank)
    CL_EOL = 0x02,       // ends a comment line, counted as a line
    CL_QUOTE_END = 0x04, // ends a quoted name
    CL_NAME_END = 0x08,  // ends an unquoted name
};

// The entries for end of input (index 0) and for the NUL byte carry every class bit, so either one
// stops every scanning loop below: a comment, a quoted name, an unquoted name, and the blank
// skipping in skip().
static unsigned char token_tab[257];   // indexed by byte + 1; [0] is end of input
static bool bare_tab[256];             // bytes written without quotes

// Fills both tables once; the done flag makes later calls return at once. build, dump and
// sio_putfwset call it before any lookup.
static void sio_init_token_tab()
{
    static bool done = false;
    if (done)
        return;
    for (int c = -1; c <= 255; ++c) {
        unsigned char v = 0;
        if (c == -1 || c == 0) {
            v = 0xff;
        } else {
            // Byte 255 is left out of CL_TOKEN, so skip() passes over it as it does over blanks.
            if (c != ' ' && c != '\t' && c <= 254)
                v |= CL_TOKEN;
            if (c == '\n')
                v |= CL_EOL;
            if (c == '"')
                v |= CL_QUOTE_END;
            // Only blanks, newline and ')' end an unquoted name, so '(' or ':' inside a name is
            // kept; in "(box :size big)" the set's name is "box".
            if (c == ' ' || c == '\t' || c == '\n' || c == ')')
                v |= CL_NAME_END;
        }
        token_tab[c + 1] = v;
    }
    // Letters, digits and "._-@!" are written bare. The c != 0 test is needed because strchr also
    // finds the terminating NUL of its pattern.
    for (int c = 0; c < 256; ++c)
        bare_tab[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      (c != 0 && std::strchr("._-@!", c) != nullptr);
    done = true;
}

// Adds one so EOF (-1) lands in slot 0; c must lie between -1 and 255.
static inline unsigned char cls(int c) { return token_tab[c + 1]; }

// ---- error state -----------------------------------------------------------

static const char *const reason_text[] = {
    "",
    "Unexpected EOF",
    "Syntax Error",
    "Non List Definition",
    "Not in Scope",
    "Cannot Add Attribute",
    "Name Too Long",
};

namespace {
// A single module-wide record shared by the reader, the writer and the sio_ error functions. msgs
// holds the texts, and ptrs mirrors them as the null-terminated char* array that sio_errors hands
// out.
struct ErrorState {
    std::vector<std::string> msgs;
    std::vector<char *> ptrs;   // msgs' texts, null-terminated
    bool overflowed = false;
    int last_code = 0;
    std::unique_ptr<char[]> file;
    int line = 0;

    // Must run after every change to msgs, because push_back may move the strings and so the
    // pointers taken from data().
    void rebuild()
    {
        ptrs.clear();
        for (auto &m : msgs)
            ptrs.push_back(m.data());
        ptrs.push_back(nullptr);
    }
    // Keeps at most SIO_MAXERRORS (31) messages. The 32nd call overwrites the 31st with "Too many
    // errors..." and sets overflowed; every call after that is dropped without rebuilding.
    void add(std::string msg)
    {
        if (msgs.size() < SIO_MAXERRORS) {
            msgs.push_back(std::move(msg));
        } else if (!overflowed) {
            msgs.back() = "Too many errors...\n";
            overflowed = true;
        } else {
            return;
        }
        rebuild();
    }
    // Leaves the file name and line counter alone; only sio_setfile resets those.
    void clear()
    {
        msgs.clear();
        overflowed = false;
        last_code = 0;
        rebuild();
    }
};
} // namespace

static ErrorState &errs()
{
    static ErrorState e;
    return e;
}

void (*sio_noscope_handler)(const char *name) = nullptr;

void sio_seterror(int status, int code, const char *fmt, ...)
{
    ErrorState &e = errs();
    std::string msg;
    if (e.file)
        msg = "\"" + std::string(e.file.get()) + "\", line " + std::to_string(e.line + 1) + ": ";
    va_list ap;
    va_start(ap, fmt);
    msg += fw_vformat(fmt, ap);
    va_end(ap);
    std::string tail = "\n";
    if (code > 0 && code <= SIO_TOOLONG) {
        tail = std::string(": ") + reason_text[code] + "\n";
        e.last_code = code;
    }
    // One message fits in 2048 bytes with its NUL; a long name is cut, the
    // reason and the newline are kept.
    const size_t limit = 2047;
    // For example, a 3000-byte message with the tail ": Name Too Long\n" (16 bytes) is cut to 2031
    // bytes, so the whole message is 2047.
    if (msg.size() + tail.size() > limit)
        msg.resize(limit - tail.size());
    e.add(msg + tail);
    // The message is recorded before exit, but nothing here prints it.
    if (status)
        std::exit(status);
}

void sio_clearerrors(void) { errs().clear(); }

// The array points into ErrorState and stays valid only until the next add or clear rebuilds it.
char **sio_errors(void)
{
    ErrorState &e = errs();
    return e.msgs.empty() ? nullptr : e.ptrs.data();
}

char **sio_error(void) { return sio_errors(); }

int sio_errno(void) { return errs().last_code; }

// Copies the name, so the caller's string may go away afterwards.
const char *sio_setfile(const char *name)
{
    ErrorState &e = errs();
    e.line = 0;
    if (!name) {
        e.file.reset();
        return nullptr;
    }
    size_t n = std::strlen(name);
    e.file.reset(new char[n + 1]);
    std::memcpy(e.file.get(), name, n + 1);
    return e.file.get();
}

extern "C" void siosetfile(char *name) { sio_setfile(name); }

// Missing names share the error list, one per line. Each is compared against every kept message,
// so a repeated name is listed once. A null name is recorded as a bare newline, and the 31-message
// cap applies.
void sio_noscope_ignore(const char *name)
{
    ErrorState &e = errs();
    std::string entry = std::string(name ? name : "") + "\n";
    for (const auto &m : e.msgs)
        if (m == entry)
            return;
    e.add(std::move(entry));
}

void sio_noscope_set(int on)
{
    // Only the exact value 1 installs the handler.
    if (on == 1) {
        sio_setfile(nullptr);
        errs().clear();
        sio_noscope_handler = sio_noscope_ignore;
    } else {
        sio_noscope_handler = nullptr;
    }
}

// ---- scopes ----------------------------------------------------------------

static fwset *empty_namespace()
{
    // Built on first use and given one reference that nothing in this file drops, so it outlives
    // every scope that uses it.
    static fwset *ns = [] {
        auto *s = new fwset();
        fwset_save(s);
        return s;
    }();
    return ns;
}

// Only attributes with the empty name count, and only when their value has a name. A set holding
// ": (host ...)" makes "host" resolvable through the scope.
void makedict(FwScope *scope, fwset *set)
{
    if (!scope || !set)
        return;
    int n = set->getnattr();
    for (int i = 0; i < n; ++i) {
        if (!set->getattrname(i).isempty())
            continue;
        fwset *member = set->get(i);
        if (member && !member->getname().isempty())
            scope->Add(member->getname(), member);
    }
}

// With a caller's scope, ns is not made its bottom set; only the unnamed members of ns's values
// are added. A new scope belongs to the caller, and build and dump free theirs with unique_ptr.
FwScope *sio_namesp(FwScope *scope, fwset *ns)
{
    if (!scope)
        scope = new FwScope(ns ? ns : empty_namespace());
    if (ns) {
        int n = ns->getnattr();
        for (int i = 0; i < n; ++i)
            makedict(scope, ns->get(i));
    }
    return scope;
}

extern "C" {
// C wrappers over FwScope. A null scope gives -1, null or 0 instead of a call.
void *cs_namesp(void *scope, fwset *ns) { return sio_namesp(static_cast<FwScope *>(scope), ns); }
int cs_pushscope(void *scope, fwset *set) { return scope ? static_cast<FwScope *>(scope)->Push(set) : -1; }
int cs_popscope(void *scope) { return scope ? static_cast<FwScope *>(scope)->Pop() : -1; }
fwset *cs_topscope(void *scope) { return scope ? static_cast<FwScope *>(scope)->GetTop() : nullptr; }
int cs_inscope(void *scope, const char *name)
{
    return scope && name && static_cast<FwScope *>(scope)->Get(FwAtom(name)) != nullptr;
}
void cs_stack_destroy(void *scope) { delete static_cast<FwScope *>(scope); }
}

// ---- reading ---------------------------------------------------------------

namespace {

// Reads without taking the stream lock; sio_build holds flockfile for the whole read.
struct FileSource {
    FILE *fp;
    int get() { return getc_unlocked(fp); }
    // Each unget returns the byte that was just read, so at most one byte is ever pending, which
    // is all ungetc promises.
    void unget(int c)
    {
        if (c != EOF)
            ungetc(c, fp);
    }
};

// A NUL-terminated string; its NUL is the end of input.
struct StringSource {
    const unsigned char *p;
    // The first NUL reads as EOF and is not consumed, so every later get also returns EOF.
    int get() { return *p ? *p++ : EOF; }
    void unget(int c)
    {
        if (c != EOF)
            --p;
    }
};

// None means failure or the end of input, Ignore means a reference dropped by the no-scope
// handler, and Set means a value was produced.
enum class Got { None, Ignore, Set };

template <class Source> class Reader {
public:
    Reader(Source src, FwScope *scope) : src_(src), scope_(scope) {}

    // Reads exactly one top-level value; anything after it is left unread.
    fwset *read()
    {
        fwset *s = nullptr;
        return getfwset(&s, true) == Got::Set ? s : nullptr;
    }

private:
    int &line() { return errs().line; }

    // Skips blanks, newlines and comments; returns the first other byte.
    int skip()
    {
        for (;;) {
            int c = src_.get();
            if (c == '\n') {
                ++line();
            } else if (c == '#') {
                int d;
                do
                    d = src_.get();
                while (!(cls(d) & CL_EOL));
                ++line();
            } else if (cls(c) & CL_TOKEN) {
                return c;
            }
        }
    }

    // Reads a name into *out. *def tells whether "(" opened it. False at end
    // of input (an error unless eof_ok) or on a bad name.
    bool getname(bool eof_ok, FwAtom *out, bool *def)
    {
        *def = false;
        int c = skip();
        if (c == EOF) {
            if (!eof_ok)
                sio_seterror(0, SIO_EOF, "ERROR: Cannot get name");
            return false;
        }
        if (c == '(') {
            *def = true;
            c = src_.get();
        }
        size_t n = 0;
        if (c == '"') {
            for (;;) {
                c = src_.get();
                if (cls(c) & CL_QUOTE_END)
                    break;
                if (n == SIO_MAXNAME - 1) {
                    sio_seterror(0, SIO_TOOLONG, "ERROR: Cannot get name");
                    return false;
                }
                buf_[n++] = static_cast<char>(c);
            }
            // The closing quote is consumed, not given back.
            if (c == EOF) {
                sio_seterror(0, SIO_EOF, "ERROR: Cannot get name");
                return false;
            }
        } else {
            while (!(cls(c) & CL_NAME_END)) {
                if (n == SIO_MAXNAME - 1) {
                    sio_seterror(0, SIO_TOOLONG, "ERROR: Cannot get name");
                    return false;
                }
                buf_[n++] = static_cast<char>(c);
                c = src_.get();
            }
            // The terminator is given back so that a ')' is still there for getattrname to see the
            // set's end.
            src_.unget(c);
        }
        *out = n ? FwAtom(buf_, n) : FwAtom::Empty();
        return true;
    }

    // 1 with the attribute name in *out, 0 at ")", -1 on error.
    int getattrname(FwAtom *out)
    {
        int c = skip();
        if (c == EOF) {
            sio_seterror(0, SIO_EOF, "ERROR: Cannot get attribute name");
            return -1;
        }
        if (c == ')')
            return 0;
        bool def;
        if (c == ':') {
            int d = src_.get();
            if (d == ' ' || d == '\t' || d == '\n' || d == '\v' || d == '\f' || d == '\r') {
                *out = FwAtom::Empty();
                return 1;
            }
            src_.unget(d);
            return getname(false, out, &def) ? 1 : -1;
        }
        src_.unget(c);
        // Anything other than ':' or ')' is read as a name only so it can be quoted in the syntax
        // error; if that read fails too, its own error stands. Both paths return -1.
        FwAtom bad;
        if (getname(false, &bad, &def))
            sio_seterror(0, SIO_SYNTAX, "ERROR: Bad format at name <%s>", bad.str());
        return -1;
    }

    const char *topname() const { return scope_->GetTop() ? scope_->GetTop()->getname().str() : ""; }

    // Reads one value. End of input before it is quiet only at top level.
    Got getfwset(fwset **out, bool top)
    {
        FwAtom name;
        bool def;
        if (!getname(top, &name, &def))
            return Got::None;
        if (!def) {
            if (fwset *s = scope_->Get(name)) {
                *out = s;
                return Got::Set;
            }
            if (sio_noscope_handler) {
                sio_noscope_handler(name.str());
                // At top level a dropped reference ends the read with null; inside a set, Ignore
                // makes the caller skip just that attribute.
                return top ? Got::None : Got::Ignore;
            }
            sio_seterror(0, SIO_NOSCOPE, "ERROR: Cannot use <%s::%s>", topname(), name.str());
            return Got::None;
        }
        auto *set = new fwset(name);
        // A negative Push result ends the read with a nesting error.
        if (scope_->Push(set) < 0) {
            sio_seterror(0, SIO_SYNTAX, "ERROR: Nesting too deep at <%s>", name.str());
            delete set;
            return Got::None;
        }
        for (;;) {
            FwAtom attr;
            int r = getattrname(&attr);
            if (r == 0)
                break;
            fwset *value = nullptr;
            // An attribute name that failed to read is handled like a failed value, without
            // reading on.
            Got g = r < 0 ? Got::None : getfwset(&value, false);
            if (g == Got::Ignore)
                continue;
            // SIO_CANTADD is recorded only when a value was read but append refused it; a failed
            // inner read has already recorded its own error. Deleting the partly built set
            // releases the values appended so far.
            if (g == Got::None || set->append(attr, value) < 0) {
                if (g == Got::Set)
                    sio_seterror(0, SIO_CANTADD, "ERROR: Cannot add  <%s> to <%s>", attr.str(), name.str());
                scope_->Pop();
                delete set;
                return Got::None;
            }
        }
        scope_->Pop();
        // Unnamed sets are never registered, so they cannot be referred to by name.
        if (!name.isempty())
            scope_->Add(name, set);
        *out = set;
        return Got::Set;
    }

    Source src_;
    FwScope *scope_;
    char buf_[SIO_MAXNAME];
};

// Each read starts with an empty error list and a fresh scope over ns, freed on return. The reader
// carries an 8192-byte name buffer and is allocated on the heap.
template <class Source> fwset *build(Source src, fwset *ns)
{
    ErrorState &e = errs();
    e.clear();
    sio_init_token_tab();
    std::unique_ptr<FwScope> scope(sio_namesp(nullptr, ns));
    auto reader = std::make_unique<Reader<Source>>(src, scope.get());
    return reader->read();
}

} // namespace

// A null stream clears the errors, sets EINVAL and returns null. The lock is held for the whole
// read because FileSource uses getc_unlocked.
fwset *sio_build(FILE *fp, fwset *ns)
{
    if (!fp) {
        errs().clear();
        errno = EINVAL;
        return nullptr;
    }
    flockfile(fp);
    fwset *s = build(FileSource{fp}, ns);
    funlockfile(fp);
    return s;
}

fwset *sio_strbuild(const char *str, fwset *ns)
{
    // A null string clears the errors and returns null without setting errno.
    if (!str) {
        errs().clear();
        return nullptr;
    }
    return build(StringSource{reinterpret_cast<const unsigned char *>(str)}, ns);
}

fwset *sio_read(FILE *fp) { return sio_build(fp, nullptr); }
fwset *sio_readx(FILE *fp, fwset *ns) { return sio_build(fp, ns); }
fwset *sio_sread(const char *str) { return sio_strbuild(str, nullptr); }
fwset *sio_sreadx(const char *str, fwset *ns) { return sio_strbuild(str, ns); }

// ---- writing ---------------------------------------------------------------

namespace {

// Length of a name as written: bare, empty, or quoted.
size_t written_length(const FwAtom &name, bool *quoted)
{
    // "my name" has a blank, so it is quoted and takes 9 bytes; "a.b" is bare and takes 3; the
    // empty name is never quoted and takes 0, so nothing is written for it.
    const unsigned char *s = reinterpret_cast<const unsigned char *>(name.str());
    size_t n = 0;
    bool bare = true;
    for (; s[n]; ++n)
        if (!bare_tab[s[n]])
            bare = false;
    *quoted = n > 0 && !bare;
    return *quoted ? n + 2 : n;
}

struct FileSink {
    FILE *fp;
    bool failed = false;

    void ch(char c)
    {
        if (putc_unlocked(c, fp) == EOF)
            failed = true;
    }
    // A '"' inside a name is written as '\'' because a quoted name ends at the first '"'; such a
    // name reads back with ' in its place.
    void name(const FwAtom &a)
    {
        bool quoted;
        size_t n = written_length(a, &quoted);
        if (!quoted) {
            if (n && fwrite_unlocked(a.str(), 1, n, fp) != n)
                failed = true;
            return;
        }
        ch('"');
        for (const char *p = a.str(); *p; ++p)
            ch(*p == '"' ? '\'' : *p);
        ch('"');
    }
    // A write error may only show up in ferror, so both are checked.
    bool ok() const { return !failed && !ferror(fp); }
};

// A string buffer: a caller's (bounded) or the module's own (grown).
struct StringSink {
    char *buf;
    size_t cap;
    size_t pos = 0;
    std::vector<char> *own;   // the module's buffer, or null
    bool failed = false;

    // Grows only the module's buffer, by doubling: with cap 1000, pos 998 and need 2, 2 <= 2
    // triggers growth to 2000. A caller's buffer cannot grow, so the sink fails and stays failed.
    bool room(size_t need)   // more than `need` bytes free
    {
        while (cap - pos <= need) {
            if (!own || failed) {
                failed = true;
                return false;
            }
            own->resize(own->size() * 2);
            buf = own->data();
            cap = own->size();
        }
        return true;
    }
    void ch(char c)
    {
        // Needs more than two free bytes, which covers the byte and the NUL written after it.
        if (!room(2))
            return;
        buf[pos++] = c;
        buf[pos] = '\0';
    }
    void name(const FwAtom &a)
    {
        bool quoted;
        size_t n = written_length(a, &quoted);
        // The name is written whole or not at all. The buffer keeps its last NUL, so the text
        // stays terminated where the write stopped.
        if (!room(n + 1))
            return;
        if (quoted)
            buf[pos++] = '"';
        for (const char *p = a.str(); *p; ++p)
            buf[pos++] = *p == '"' ? '\'' : *p;
        if (quoted)
            buf[pos++] = '"';
        buf[pos] = '\0';
    }
    bool ok() const { return !failed; }
};

// Decides whether the set needs a newline and the attribute lines. A non-internal attribute with a
// null value counts here even though the loop below skips it.
bool has_written_attributes(const fwset *set)
{
    int n = set->getnattr();
    for (int i = 0; i < n; ++i)
        if (!set->getattrname(i).internal())
            return true;
    return false;
}

// A named set already in scope is written as a bare reference. Otherwise it is defined, pushed
// while its attributes are written, then popped and added, so later occurrences in the same dump
// become references. A set held by two attributes is written in full once and by name after that,
// which the reader turns back into one shared set.
template <class Sink> int putfwset(Sink &out, fwset *set, FwScope *scope, int indent)
{
    const FwAtom &name = set->getname();
    if (!name.isempty() && scope->Get(name)) {
        out.name(name);
        out.ch('\n');
        return out.ok() ? 0 : -1;
    }
    out.ch('(');
    out.name(name);
    // On Push failure, "(" and the name have already been written.
    if (scope->Push(set) < 0) {
        errno = EOVERFLOW;
        return -1;
    }
    if (has_written_attributes(set)) {
        out.ch('\n');
        int n = set->getnattr();
        for (int i = 0; i < n; ++i) {
            const FwAtom &attr = set->getattrname(i);
            fwset *value = set->get(i);
            if (attr.internal() || !value)
                continue;
            // Attributes get indent + 1 tabs and the closing ')' gets indent tabs: at the top
            // level, one tab and none.
            for (int t = 0; t <= indent; ++t)
                out.ch('\t');
            out.ch(':');
            out.name(attr);
            out.ch(' ');
            if (putfwset(out, value, scope, indent + 1) < 0)
                return -1;
        }
        for (int t = 0; t < indent; ++t)
            out.ch('\t');
    }
    out.ch(')');
    out.ch('\n');
    scope->Pop();
    if (!name.isempty() && scope->Add(name, set) < 0) {
        sio_seterror(0, SIO_CANTADD, "ERROR: Cannot define <%s::%s>",
                     scope->GetTop() ? scope->GetTop()->getname().str() : "", name.str());
        return -1;
    }
    return out.ok() ? 0 : -1;
}

// Names that ns makes resolvable are written as references, not definitions.
template <class Sink> int dump(Sink &out, fwset *set, fwset *ns)
{
    sio_init_token_tab();
    std::unique_ptr<FwScope> scope(sio_namesp(nullptr, ns));
    return putfwset(out, set, scope.get(), 0);
}

std::vector<char> &own_buffer()
{
    // Shared by every call with a null buf; it starts at 1000 bytes and, since it only grows,
    // never shrinks.
    static std::vector<char> b(1000);
    return b;
}

} // namespace

// Takes no stream lock, unlike sio_dump.
int sio_putfwset(FILE *fp, fwset *set, FwScope *scope, int indent)
{
    if (!fp || !set || !scope) {
        errno = EINVAL;
        return -1;
    }
    sio_init_token_tab();
    FileSink out{fp};
    return putfwset(out, set, scope, indent);
}

int sio_dump(FILE *fp, fwset *set, fwset *ns)
{
    // The null set is tested first, so a null set with a null stream still gives 0.
    if (!set)
        return 0;
    if (!fp) {
        errno = EINVAL;
        return -1;
    }
    flockfile(fp);
    FileSink out{fp};
    int r = dump(out, set, ns);
    funlockfile(fp);
    // Buffered output fails only when it reaches the file.
    if (fflush(fp) == EOF || ferror(fp))
        r = -1;
    return r;
}

int sio_writex(FILE *fp, fwset *set, fwset *ns) { return sio_dump(fp ? fp : stdout, set, ns); }

int sio_write(FILE *fp, fwset *set) { return sio_writex(fp, set, nullptr); }

// With len 1 only the NUL fits; the first byte written needs more than two free bytes, so any
// output fails.
int sio_strdump(char *buf, int len, fwset *set, fwset *ns)
{
    if (!buf || len <= 0) {
        errno = EINVAL;
        return -1;
    }
    buf[0] = '\0';
    if (!set)
        return 0;
    StringSink out{buf, static_cast<size_t>(len), 0, nullptr};
    return dump(out, set, ns);
}

// With a null buf the text stays in the module's buffer until the next call of this kind
// overwrites it. A null set gives the empty text.
char *sio_swritex(char *buf, int len, fwset *set, fwset *ns)
{
    if (buf) {
        if (sio_strdump(buf, len, set, ns) < 0)
            return nullptr;
        return buf;
    }
    std::vector<char> &own = own_buffer();
    own[0] = '\0';
    if (!set)
        return own.data();
    StringSink out{own.data(), own.size(), 0, &own};
    if (dump(out, set, ns) < 0)
        return nullptr;
    return own.data();
}

char *sio_swrite(char *buf, int len, fwset *set) { return sio_swritex(buf, len, set, nullptr); }
