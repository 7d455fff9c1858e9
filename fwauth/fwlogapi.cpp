// The authenticating servers' log records: the field table, the local
// policy's formats and the record builder.
#include "fwauth/fwlogapi.h"

#include "fwauth/au_auth.h"
#include "fwlog/fwformat.h"
#include "fwlog/fwlog.h"
#include "fwlog/fwlogfile.h"
#include "fwobj/fwrelate.h"
#include "fwsys/fwread.h"
#include "fwu/error.h"
#include "fwu/fwfile.h"
#include "fwu/getsym.h"
#include "fwu/hostaddr.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Field {
    std::string name, value;
};

// Module state shared by every function here, held in the single instance A. The formats and fid
// are worked out on first use and kept until log_formats_reset. addr replaces getmyipaddr as the
// record origin once fwlog_setaddr has been called.
struct LogApi {
    std::vector<Field> fields;
    // The local policy's formats, read once.
    bool formats_read = false;
    std::unique_ptr<log_formatset> formats;
    bool id_made = false;
    uint8_t fid = 0;
    bool addr_set = false;
    uint32_t addr = 0;   // network order
};
LogApi A;

// The read buffer is one byte larger than this, so a longer file shows up as a read of
// LOCAL_LG_MAX + 1 bytes. For example, a 40000-byte file reads 32769 bytes and is refused.
constexpr long LOCAL_LG_MAX = 32768;

// Reads "local.lg" of "state" once: the format set, or null after a
// message.
const log_formatset *formats()
{
    if (A.formats_read)
        return A.formats.get();
    // Set before the file is read, so a missing or bad file is reported once and not retried on
    // every record until log_formats_reset.
    A.formats_read = true;
    char path[FW_PATHMAX];
    FILE *fp = fw_filename(path, "state", "local.lg", nullptr, nullptr, nullptr) ? fopen(path, "r") : nullptr;
    if (!fp) {
        error(0, 0, "Failed to open logformat file");
        return nullptr;
    }
    std::string text(LOCAL_LG_MAX + 1, '\0');
    size_t n = fread(text.data(), 1, text.size(), fp);
    bool bad = ferror(fp) || n == 0 || n > static_cast<size_t>(LOCAL_LG_MAX);
    fclose(fp);
    if (bad) {
        error(0, 0, "Failed to read logformat file");
        return nullptr;
    }
    // The new set is parsed into a separate object and replaces A.formats only when it parses.
    auto set = std::make_unique<log_formatset>();
    if (log_parseformat(text.data(), set.get(), static_cast<int>(n)) < 0) {
        error(0, 0, "Failed to read logformat file");
        return nullptr;
    }
    A.formats = std::move(set);
    return A.formats.get();
}

// The fid comes from fw_makeid on the "state" directory for "local" and is worked out once. When
// that path cannot be made the fid stays as it was, and this is not retried before
// log_formats_reset.
uint8_t local_fid()
{
    if (!A.id_made) {
        char dir[FW_PATHMAX];
        if (fw_filename(dir, "state", nullptr, nullptr, nullptr, nullptr)) {
            fwid id = fw_makeid(dir, "local", -1);
            A.fid = id.fid;
        }
        A.id_made = true;
    }
    return A.fid;
}

// An optional leading '-' followed by at least one digit: "" and "-" fail, "+5" fails, "-12"
// passes.
bool is_number(const std::string &s)
{
    if (s.empty())
        return false;
    size_t i = s[0] == '-' ? 1 : 0;
    if (i == s.size())
        return false;
    for (; i < s.size(); ++i)
        if (!isdigit(static_cast<unsigned char>(s[i])))
            return false;
    return true;
}

// The value of a numeric field: the number, or for a port field a service
// name of the record's protocol (a name it does not know gives 0).
uint32_t number_value(const log_field &f, const char *v)
{
    std::string s = v;
    // strtoll and then a cast to 32 bits, so "-1" gives 0xFFFFFFFF.
    if (is_number(s))
        return static_cast<uint32_t>(strtoll(s.c_str(), nullptr, 10));
    if ((f.type == "port" || f.type == "service") && !s.empty() && s.size() < 64) {
        uint32_t port = 0;
        if (getsym(s.c_str(), "services", &port))
            return port;
    }
    return 0;
}

// Big-endian: 0x00030002 is written as 00 03 00 02.
void put_word(unsigned char *p, uint32_t w)
{
    p[0] = static_cast<unsigned char>(w >> 24);
    p[1] = static_cast<unsigned char>(w >> 16);
    p[2] = static_cast<unsigned char>(w >> 8);
    p[3] = static_cast<unsigned char>(w);
}

bool local_name(const char *s)
{
    // Any name starting "127." counts as local, as do "localhost" in any case and this host's own
    // name.
    if (!strcasecmp(s, "localhost") || !strcmp(s, "127.1") || !strncmp(s, "127.", 4))
        return true;
    char h[256] = "";
    gethostname(h, sizeof h - 1);
    return !strcasecmp(s, h);
}

} // namespace

// A name already in the table is updated in place, even when the table is full. A null value is
// stored as "". Only new names are refused once FWLOG_MAXFIELDS pairs are held.
int fwlog_addlog(const char *name, const char *value)
{
    if (!name)
        return -1;
    for (auto &f : A.fields)
        if (!strcasecmp(f.name.c_str(), name)) {
            f.value = value ? value : "";
            return 0;
        }
    if (A.fields.size() >= FWLOG_MAXFIELDS)
        return -1;
    A.fields.push_back({name, value ? value : ""});
    return 0;
}

// The pointer stays valid until that value is changed or the table is emptied; a null name gives
// "".
const char *fwlog_getlog(const char *name)
{
    for (const auto &f : A.fields)
        if (name && !strcasecmp(f.name.c_str(), name))
            return f.value.c_str();
    return "";
}

void fwlog_resetlog()
{
    A.fields.clear();
}

void fwlog_setaddr(uint32_t addr)
{
    A.addr = addr;
    A.addr_set = true;
}

void log_formats_reset()
{
    A.formats_read = false;
    A.formats.reset();
    // The fid is cleared as well, so it is worked out again along with the formats.
    A.id_made = false;
}

int fwlog_establish(const char *const *servers)
{
    std::vector<std::string> names;
    if (servers) {
        for (const char *const *s = servers; *s; ++s)
            names.emplace_back(*s);
    } else {
        char path[FW_PATHMAX];
        if (fw_filename(path, "conf", "masters", nullptr, nullptr, nullptr)) {
            std::ifstream in(path);
            std::string line;
            while (std::getline(in, line)) {
                size_t b = line.find_first_not_of(" \t"), e = line.find_last_not_of(" \t\r");
                if (b != std::string::npos && line[b] != '#')
                    names.push_back(line.substr(b, e - b + 1));
            }
        }
        // Appended last, so the local log file is used when no master listed in "conf" is local.
        names.emplace_back("127.1");
    }
    for (const auto &n : names) {
        if (local_name(n.c_str()))
            return log_fp() ? 0 : log_open(nullptr, "a");
        // Log servers elsewhere are reached through the daemon's log
        // transport; without it this entry is passed over.
        herror("fwlog_establish: no log transport to %s", n.c_str());
    }
    errno = EHOSTUNREACH;
    return -1;
}

int fwlog_sendbuf(const char *format, const char *alert, int action, unsigned char *buf, int size, fwlogrec *hdr)
{
    const log_formatset *set = formats();
    if (!set || !format)
        return -1;
    int num = -1;
    // The format number is the index (0 to 255) of the first defined format whose name matches.
    for (int i = 0; i < 256 && num < 0; ++i)
        if (set->fmts[i].defined && !strcasecmp(set->fmts[i].name.c_str(), format))
            num = i;
    if (num < 0) {
        error(0, 0, "Not found format %s", format);
        return -1;
    }
    uint32_t act = LOG_NOACTION;
    // Matches an action whose text has exactly the alert between its first '[' and ']'. For
    // example, "mail [Mail]" matches the alert "Mail". Actions numbered above 31 are passed over.
    // With no match the record is still built, with LOG_NOACTION.
    if (alert && *alert) {
        for (const auto &[n, text] : set->actions) {
            if (n > 31)
                continue;
            size_t lb = text.find('['), rb = text.find(']');
            if (lb != std::string::npos && rb != std::string::npos && rb > lb &&
                text.compare(lb + 1, rb - lb - 1, alert) == 0) {
                act = n;
                break;
            }
        }
        if (act == LOG_NOACTION)
            error(0, 0, "Can't find action %s", alert);
    }
    const log_fmt &f = set->fmts[num];
    size_t nf = f.fields.size();
    size_t words = nf;
    std::vector<uint32_t> data(nf, 0);
    std::vector<uint32_t> strings;
    // A string field's word is (word offset << 16) | word count. For example, with 3 fields and a
    // first string "abc": len 3, count (3+4)/4 = 1, offset 3, word 0x00030001. "abcd" takes 2
    // words, because its NUL needs a fifth byte. Text is cut at 1000 bytes, and an empty string
    // leaves the word 0.
    for (size_t i = 0; i < nf; ++i) {
        const char *v = fwlog_getlog(f.fields[i].name.c_str());
        if (f.fields[i].kind != LOGF_STRING) {
            data[i] = number_value(f.fields[i], v);
            continue;
        }
        size_t len = strnlen(v, 1000);
        uint32_t count = static_cast<uint32_t>((len + 4) / 4);
        if (!*v)
            continue;   // nothing to show: the field is left out
        data[i] = static_cast<uint32_t>(words + strings.size()) << 16 | count;
        std::vector<uint32_t> w(count, 0);
        memcpy(w.data(), v, len);   // bytes as they come, NUL-padded
        strings.insert(strings.end(), w.begin(), w.end());
    }
    // Field words, then string words, then the action word: 3 fields and 1 string word make 20
    // bytes. The result must fit both the caller's buffer and LOG_MAXDATA.
    size_t total = (nf + strings.size() + 1) * 4;
    if (total > static_cast<size_t>(size) || total > static_cast<size_t>(LOG_MAXDATA)) {
        errno = E2BIG;
        return -1;
    }
    unsigned char *p = buf;
    for (uint32_t w : data) {
        put_word(p, w);
        p += 4;
    }
    // String words hold bytes in order: copied, not converted.
    if (!strings.empty())
        memcpy(p, strings.data(), strings.size() * 4);
    p += strings.size() * 4;
    put_word(p, act);
    memset(hdr, 0, sizeof *hdr);
    hdr->type = LOG_T_LOG;
    hdr->orig = A.addr_set ? A.addr : getmyipaddr();
    hdr->time = static_cast<uint32_t>(time(nullptr));
    hdr->format = static_cast<uint8_t>(num);
    hdr->ifact = 0xff;
    // Only the low six bits of the action are kept, shifted: action 17 gives 68.
    hdr->dir = static_cast<uint8_t>((action & 63) << 2);
    hdr->fid = local_fid();
    return static_cast<int>(total);
}

int fwlog_sendlog(int reset, const char *format, const char *alert, int action)
{
    unsigned char buf[LOG_MAXDATA];
    fwlogrec h;
    int len = fwlog_sendbuf(format, alert, action, buf, sizeof buf, &h);
    int rc = -1;
    if (len >= 0) {
        // The log is connected only when no log file is open yet; if connecting fails, nothing is
        // added.
        if (!log_fp() && fwlog_establish(nullptr) < 0)
            len = -1;
        else
            rc = log_add(&h, buf, len) < 0 ? -1 : 0;
        if (rc == 0)
            log_flush();
    }
    // The table is emptied whether or not the record was added.
    if (reset)
        fwlog_resetlog();
    return rc;
}

int au_track(int action, int reset, int rpc)
{
    fwset *track = au_track_object();
    std::string name = "auth", alert;
    if (track) {
        const char *fmt = obj_attr(track, "format");
        // For example, a track format "Long" with action 18 and rpc set gives "rpclong_short".
        // With no track the alert stays empty.
        name = *fmt ? fmt : track->getname().c_str();
        alert = obj_attr(track, "alert");
    }
    for (char &c : name)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (action == 18)
        name += "_short";
    if (rpc)
        name = "rpc" + name;
    return fwlog_sendlog(reset, name.c_str(), alert.c_str(), action);
}
