// "fw ctl": direct control requests to the filter engine, one row each.
#include "fwutil/fwctl.h"

#include "fwsys/fwsys.h"
#include "fwu/error.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>
#include <vector>

namespace {

using ctl_fn = int (*)(int argc, char **argv);

[[noreturn]] void ctl_usage();

// The request carries no data, and an ioctl failure becomes -1, which the dispatcher reports as
// "Operation failed".
int simple(uint32_t request)
{
    return fwioctl(request, nullptr) < 0 ? -1 : 0;
}

int ctl_install(int, char **) { return simple(FWINSTALL); }
int ctl_uninstall(int, char **) { return simple(FWUNINSTALL); }
int ctl_resetdom(int, char **) { return simple(FWRESETDOM); }
int ctl_forward(int, char **) { return simple(FWFORWARD); }
int ctl_unforward(int, char **) { return simple(FWUNFORWARD); }

struct DebugOption {
    const char *name;
    uint32_t value;
};
// Each name has its bits in the engine's debug mask; ctl_debug matches names exactly and ORs the
// values, and its usage text lists them in this order.
const DebugOption debug_options[] = {
    {"-buf", 0x80000000}, {"all", 0x1},         {"cookie", 0x4000},  {"crypt", 0x20000},
    {"domain", 0x10000},  {"driver", 0x1000},   {"filter", 0x80},    {"hold", 0x400000},
    {"if", 0x40},         {"install", 0x800},   {"ioctl", 0x10},     {"kbuf", 0x2000},
    {"ld", 0x20},         {"log", 0x100},       {"machine", 0x200000}, {"memory", 0x8000},
    {"misc", 0x2},        {"packet", 0x200},    {"q", 0x400},        {"tcpseq", 0x100000},
    {"xlate", 0x40000},   {"xltrc", 0x80000},
};

int ctl_debug(int argc, char **argv)
{
    // With no arguments the known names are listed and 1 is returned; being positive, it passes
    // through the dispatcher without "Operation failed".
    if (argc < 1) {
        printf("usage: fw ctl debug <id | option>...\n");
        bool first = true;
        for (const auto &o : debug_options) {
            printf(first ? "Where known options are: %s" : ", %s", o.name);
            first = false;
        }
        printf("\n");
        return 1;
    }
    // Each argument adds its bits: "if log" gives 0x40 | 0x100 = 0x140, and "if 256" gives the
    // same mask.
    uint32_t mask = 0;
    for (int i = 0; i < argc; i++) {
        const char *a = argv[i];
        // A leading digit marks a numeric mask; anything else is looked up by name.
        if (isdigit(static_cast<unsigned char>(a[0]))) {
            // Decimal only: "0x10" reads as 0.
            mask |= static_cast<uint32_t>(strtoul(a, nullptr, 10));
            continue;
        }
        // The table is searched to its end; its names are distinct, so at most one matches.
        const DebugOption *o = nullptr;
        for (const auto &d : debug_options)
            if (strcmp(d.name, a) == 0)
                o = &d;
        // An unknown name exits at once, before any mask is sent.
        if (!o) {
            fflush(stdout);
            fprintf(stderr, "%s: unknown kernel debugging option\n", a);
            exit(1);
        }
        mask |= o->value;
    }
    printf("setting kernel's debug variable to 0x%08x\n", mask);
    fflush(stdout);
    return fwioctl(FWDEBUG, &mask) < 0 ? -1 : 0;
}

// The one-word program that accepts every packet, on every interface in
// both directions.
int ctl_accept(int, char **)
{
    // One filter is loaded per direction, inbound first; a failed load returns -1 at once.
    for (uint32_t dir : {FW_DIR_IN, FW_DIR_OUT}) {
        uint32_t code = 0x60000ff2;
        FwAddr a(&code, sizeof code);
        fw_filter f{};
        snprintf(f.id.name, sizeof f.id.name, "accept");
        snprintf(f.ifname, sizeof f.ifname, "all");
        f.dir = dir;
        f.len = 1;
        f.code = a;
        f.disp = 0;
        if (fwioctl(FWLOADFILTER, &f) < 0)
            return -1;
    }
    return 0;
}

// The offset of a symbol in the engine's module file. The symbol tables
// of module files are read by the compiler's object-file support, which
// this build does not have: every symbol is reported as not found.
long fw_symbol_offset(const char *, const char *)
{
    errno = ENOENT;
    return -1;
}

[[noreturn]] void forwarding_usage()
{
    error(1, 0, "Usage: fw ctl forwarding <always|never|default>%s", " [-m <image-name>]");
    exit(1);
}

int ctl_forwarding(int argc, char **argv)
{
    // Only "VALUE" or "VALUE -m IMAGE" is accepted; any other count, or a second word other than
    // "-m", ends in the usage message.
    if (argc != 1 && !(argc == 3 && strcmp(argv[1], "-m") == 0))
        forwarding_usage();
    int32_t value;
    const char *v = argv[0];
    if (strcasecmp(v, "always") == 0) {
        value = 1;
    } else if (strcasecmp(v, "never") == 0) {
        value = -1;
    } else if (strcasecmp(v, "default") == 0) {
        value = 0;
    } else {
        // Any other value must be a whole decimal number within int32: "12x", "" and "9999999999"
        // are refused.
        char *end;
        errno = 0;
        long n = strtol(v, &end, 10);
        if (end == v || *end || errno || n < INT32_MIN || n > INT32_MAX)
            forwarding_usage();
        value = static_cast<int32_t>(n);
    }
    printf("fw_ctl_forwarding: setting to %d\n", value);
    fflush(stdout);
    int rc = 0;
    // A failed ioctl sets status 1 but does not stop the writing of the image that follows.
    if (fwioctl(FWIPFORWARDING, &value) < 0) {
        error(0, -1, "fw_ctl_forwarding: ioctl failed");
        rc = 1;
    }
    // With -m, the value is also written into the image file at the offset of its "fw_ctl_forward"
    // symbol; when that offset is not found the command returns 1.
    if (argc == 3) {
        const char *image = argv[2];
        int fd = open(image, O_RDWR | O_CLOEXEC);
        if (fd < 0)
            error(1, -1, "fw_ctl_fprwarding: open %s failed", image);
        long off = fw_symbol_offset(image, "fw_ctl_forward");
        if (off < 0) {
            close(fd);
            error(0, 0, "fw_ctl_forwarding: symbol %s not found in '%s'", "fw_ctl_forward", image);
            return 1;
        }
        if (lseek(fd, off, SEEK_SET) != off)
            error(1, -1, "fw_ctl_fprwarding: failed to seek");
        if (write(fd, &value, sizeof value) != static_cast<ssize_t>(sizeof value))
            error(1, -1, "fw_ctl_forwarding: failed to write");
        close(fd);
        printf("fw_ctl_forwarding: written in '%s'\n", image);
    }
    return rc;
}

int ctl_pstat(int, char **)
{
    fw_counters c{};
    if (fwioctl(FWPSTAT, &c) < 0)
        return -1;
    // Counters are printed through int, so a count of 0x80000000 shows as -2147483648.
    auto d = [](uint32_t v) { return static_cast<int>(v); };
    printf("Memory: %d bytes, %d avail, Requests: %d alloc, %d free, %d reject\n", d(c.mem_bytes), d(c.mem_avail),
           d(c.mem_allocs), d(c.mem_frees), d(c.rejected));
    printf("Inspct: %d packets, %d operations, %d lookups, %d record, %d extract\n", d(c.packets), d(c.operations),
           d(c.lookups), d(c.records), d(c.extracts));
    printf("Cookies: %d total, %d alloc, %d free, %d dup, %d get, %d put, %d len\n", d(c.cookies_total),
           d(c.cookies_alloc), d(c.cookies_freed), d(c.cookies_dup), d(c.cookies_get), d(c.cookies_put),
           d(c.cookies_len));
    printf("Fragments: %d fragments, %d expired, %d packets\n", d(c.fragments), d(c.frag_expired),
           d(c.frag_packets));
    printf("Encryption: %d encryption, %d decryption, %d short, %d failures\n", d(c.encryptions),
           d(c.decryptions), d(c.short_packets), d(c.crypt_failures));
    printf("Translation: %d/%d forw, %d/%d bckw, %d tcpudp, %d icmp, %d-%d alloc\n", d(c.xl_forw_b), d(c.xl_forw_a),
           d(c.xl_bckw_b), d(c.xl_bckw_a), d(c.xl_tcpudp), d(c.xl_icmp), d(c.alloc_low), d(c.alloc_high));
    return 0;
}

int ctl_iflist(int, char **)
{
    std::vector<fwif> ifs;
    if (fw_kiflist(&ifs) < 0)
        return -1;
    for (const auto &i : ifs)
        printf("%d : %.16s\n", static_cast<int>(i.num), i.name);
    return 0;
}

int ctl_kdebug(int argc, char **argv)
{
    // "-i" reports a buffer read from standard input, "-o" writes the raw bytes instead of the
    // report, and "-f" repeats the read every second.
    bool in = false, raw = false, follow = false;
    for (int i = 0; i < argc; i++) {
        if (strcmp(argv[i], "-i") == 0)
            in = true;
        else if (strcmp(argv[i], "-o") == 0)
            raw = true;
        else if (strcmp(argv[i], "-f") == 0)
            follow = true;
        else
            in = raw = true;  // a usage error below
    }
    // "-i" cannot be combined with "-o" or "-f"; an unknown word sets both flags so it lands here
    // too.
    if (in && (raw || follow)) {
        fflush(stdout);
        fprintf(stderr, "fw ctl kdebug [-i | [-f] -o]\n");
        return 1;
    }
    std::vector<unsigned char> buf(FW_KDEBUG_MAX);
    for (;;) {
        size_t n = 0;
        if (in) {
            // Standard input is read until the buffer is full or until end of file or an error,
            // keeping what was read so far; interrupted reads are retried.
            while (n < buf.size()) {
                ssize_t r = read(0, buf.data() + n, buf.size() - n);
                if (r < 0 && errno == EINTR)
                    continue;
                if (r <= 0)
                    break;
                n += static_cast<size_t>(r);
            }
        } else {
            int r = fw_debugbuf(buf.data(), buf.size());
            if (r < 0)
                error(1, -1, "fwkdebug: fwioctl(FWKDEBUGGET)");
            n = static_cast<size_t>(r);
        }
        // When following, an empty poll prints nothing rather than repeating the notice every
        // second.
        if (n == 0 && !follow)
            printf("fwkdebug: kernel debugging buffer is empty\n");
        if (raw)
            fwrite(buf.data(), 1, n, stdout);
        else
            fwkdebug_report(stdout, buf.data(), n);
        fflush(stdout);
        if (!follow)
            return 0;
        // In follow mode the loop never returns; each pass reads the engine's buffer again after a
        // one-second pause.
        sleep(1);
    }
}

// Declared ahead because ctl_table, defined before it, names it as the "ctl" row.
int ctl_dispatch(int argc, char **argv);

struct CtlRow {
    const char *name;
    ctl_fn fn;
};
// Searched in order; a name matches with or without the "fw" prefix.
const CtlRow ctl_table[] = {
    {"fwinstall", ctl_install},
    {"fwuninstall", ctl_uninstall},
    {"fwdebug", ctl_debug},
    {"fwkdebug", ctl_kdebug},
    {"fwresetdom", ctl_resetdom},
    {"fwaccept", ctl_accept},
    {"fwip_forwarding", ctl_forwarding},
    {"fwforwarding", ctl_forwarding},
    {"fw__forward", ctl_forward},
    {"fw__unforward", ctl_unforward},
    {"fwpstat", ctl_pstat},
    {"fwiflist", ctl_iflist},
    {"fwctl", ctl_dispatch},
};

// Every row of the control table, by its name without "fw".
[[noreturn]] void ctl_usage()
{
    fflush(stdout);
    fprintf(stderr, "Usage: fw ctl command args...\n\nCommands:");
    const char *sep = " ";
    for (const auto &row : ctl_table) {
        // Each name is shown without its "fw", so "fw__forward" appears as "__forward".
        fprintf(stderr, "%s%s", sep, row.name + 2);
        sep = ", ";
    }
    fprintf(stderr, "\n");
    exit(1);
}

// argv[0] names the row; the row gets the arguments after it (the
// dispatcher row "ctl" gets them with the next name first).
int ctl_dispatch(int argc, char **argv)
{
    if (argc < 1 || !argv[0])
        ctl_usage();
    // Only the last path part of argv[0] is matched, so a command run as "bin/fwinstall" finds the
    // "fwinstall" row.
    const char *name = strrchr(argv[0], '/');
    name = name ? name + 1 : argv[0];
    for (const auto &row : ctl_table) {
        if (strcmp(row.name, name) != 0 && strcmp(row.name + 2, name) != 0)
            continue;
        // The "ctl" row restarts the search on the next word, so "ctl ctl pstat" reaches pstat.
        if (row.fn == ctl_dispatch)
            return ctl_dispatch(argc - 1, argv + 1);
        int rc = row.fn(argc - 1, argv + 1);
        // Negative results become status 1 with "NAME: Operation failed"; zero and positive
        // results are returned as they are.
        if (rc < 0) {
            fflush(stdout);
            error(0, -1, "%s: Operation failed", name);
            return 1;
        }
        return rc;
    }
    ctl_usage();
}

}  // namespace

int fw_debugbuf(unsigned char *buf, size_t size)
{
    if (size > static_cast<size_t>(FW_KDEBUG_MAX))
        size = FW_KDEBUG_MAX;
    FwAddr a(buf, size);
    fw_bufdesc d{a, static_cast<uint32_t>(size)};
    int r = fwioctl(FWKDEBUGGET, &d);
    if (r < 0)
        return -1;
    // The engine reports its size in d.size; the result is capped at the buffer given, so the
    // caller never reads past buf.
    return static_cast<int>(std::min<size_t>(d.size, size));
}

int main_fwctl(int argc, char **argv)
{
    // The whole argument vector goes to the table, so argv[0] itself chooses the row.
    return ctl_dispatch(argc, argv);
}
