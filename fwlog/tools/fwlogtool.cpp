// fwlogtool: a developer tool for the log path.
//
//   fwlogtool install NAME FID FORMATFILE
//       writes a policy's log structure (identity NAME/FID, the format text
//       of FORMATFILE, a compiler's .lg file) to the filter device, as the
//       installer does; the engine then announces it in its log stream.
//   fwlogtool uninstall NAME FID
//       writes the empty log structure of a removed policy.
//   fwlogtool sample LOGFILE FORMATFILE N
//       appends to LOGFILE the log-info record of FORMATFILE's policy and N
//       records of its first policy format (values 10.1.0.x, port 22...),
//       made by the collector's own path from messages shaped as the
//       engine's log instruction makes them: sample input for "fw log".
#include "fwlog/fwlog.h"
#include "fwlog/fwlogfile.h"
#include "fwlog/fwlogger.h"
#include "fwlog/fwformat.h"
#include "fwsys/fwsys.h"
#include "fwu/error.h"
#include "fwu/fwdir.h"
#include "fwu/stime.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

[[noreturn]] void usage()
{
    fprintf(stderr, "Usage: fwlogtool install NAME FID FORMATFILE\n"
                    "       fwlogtool uninstall NAME FID\n"
                    "       fwlogtool sample LOGFILE FORMATFILE N\n");
    exit(1);
}

std::string slurp(const char *path)
{
    std::ifstream f(path, std::ios::binary);
    if (!f)
        error(1, -1, "Cannot read %s", path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

fwid identity(const char *name, const char *fid)
{
    fwid id{};
    snprintf(id.name, sizeof id.name, "%s", name);
    id.time = static_cast<uint32_t>(fw_now());
    id.fid = static_cast<uint8_t>(atoi(fid));
    id.hostid = 0x7f000001;
    id.checksum = 0x5a5a5a5a;
    return id;
}

// The log structure in memory form, as the installer writes it.
std::vector<unsigned char> logdom(const fwid &id, const std::string &fmt)
{
    fwlogdom d{id, static_cast<uint32_t>(fmt.size()), 0};
    std::vector<unsigned char> v(sizeof d + fmt.size());
    memcpy(v.data(), &d, sizeof d);
    if (!fmt.empty())
        memcpy(v.data() + sizeof d, fmt.data(), fmt.size());
    return v;
}

int write_logdom(const std::vector<unsigned char> &v)
{
    if (fwwrite(v.data(), static_cast<int>(v.size())) < 0)
        error(1, -1, "Cannot write the log structure to %s", fw_device_path());
    return 0;
}

int sample(const char *logfile, const char *fmtfile, int n)
{
    std::string fmt = slurp(fmtfile);
    log_formatset set;
    log_parseformat(fmt.data(), &set, static_cast<int>(fmt.size()));
    int format = -1;
    for (int i = 0; i < 256 && format < 0; i++)
        if (set.fmts[i].defined && set.fmts[i].name.rfind("__fw_", 0) != 0)
            format = i;
    if (format < 0)
        error(1, 0, "%s has no policy format", fmtfile);
    uint32_t action = set.actions.empty() ? LOG_NOACTION : set.actions.begin()->first;

    log_set_collector_addr(inet_addr("127.0.0.1"));
    if (log_open(logfile, "a") < 0)
        error(1, -1, "Cannot open %s", logfile);
    fwid id = identity("sample", "9");
    std::vector<unsigned char> x(FWLOGDOM_SIZE + ((fmt.size() + 3) & ~size_t{3}), 0);
    fwid2x(&id, x.data(), FWID_SIZE);
    log_put32(x.data() + 48, static_cast<uint32_t>(fmt.size()));
    memcpy(x.data() + FWLOGDOM_SIZE, fmt.data(), fmt.size());
    x.insert(x.end(), {LOG_F_LOGINFO, LOG_IFACT_SELF | LOG_IF_DAEMON, 0, id.fid});
    uint32_t now = static_cast<uint32_t>(fw_now());
    log_collect(x.data(), static_cast<int>(x.size()), now);
    size_t nfields = set.fmts[format].fields.size();
    for (int i = 0; i < n; i++) {
        std::vector<unsigned char> m;
        auto word = [&m](uint32_t w) {
            unsigned char b[4];
            log_put32(b, w);
            m.insert(m.end(), b, b + 4);
        };
        for (size_t k = 0; k < nfields; k++) {
            const std::string &type = set.fmts[format].fields[k].type;
            word(type == "ipaddr" ? 0x0a010000u + 1 + static_cast<uint32_t>(i)
                 : type == "port" ? (i % 2 ? 53u : 22u)
                                  : static_cast<uint32_t>(i));
        }
        word(i % 3 == 2 ? action : LOG_NOACTION);
        int act = i % 3;  // drop, reject, accept
        m.insert(m.end(), {static_cast<unsigned char>(format), static_cast<unsigned char>(act << 6 | 1),
                           static_cast<unsigned char>(i % 2), id.fid});
        log_collect(m.data(), static_cast<int>(m.size()), now + static_cast<uint32_t>(i));
    }
    log_close();
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    fw_initdir(nullptr, nullptr);
    ProgName = "fwlogtool";
    if (argc < 2)
        usage();
    std::string cmd = argv[1];
    if (cmd == "install" && argc == 5)
        return write_logdom(logdom(identity(argv[2], argv[3]), slurp(argv[4])));
    if (cmd == "uninstall" && argc == 4)
        return write_logdom(logdom(identity(argv[2], argv[3]), ""));
    if (cmd == "sample" && argc == 5)
        return sample(argv[2], argv[3], atoi(argv[4]));
    usage();
}
