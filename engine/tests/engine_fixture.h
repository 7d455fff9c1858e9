// A filter engine of its own for each test: a fresh installation directory,
// the engine started from the build tree with FWDIR naming it, and the
// device layer of the test process pointed at its socket.
#pragma once

#include "fwlog/tests/logwrite.h"
#include "fwsys/fwsys.h"
#include "fwsys/fwwire.h"
#include "fwu/error.h"
#include "tests/support/tmpdir.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

inline std::string engine_binary()
{
    return FW_ENGINE_BINARY;
}

// Whether something accepts connections at path.
inline bool socket_serves(const std::string &path)
{
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa;
    socklen_t len;
    int dirfd = -1;
    bool ok = s >= 0 && fw_unix_addr(path, &sa, &len, &dirfd) == 0 &&
              connect(s, reinterpret_cast<sockaddr *>(&sa), len) == 0;
    if (dirfd >= 0)
        close(dirfd);
    if (s >= 0)
        close(s);
    return ok;
}

// Collects the messages error() reports while it lives.
struct Messages {
    std::string text;
    Messages() { fw_seterrorfunc([](const char *m, void *a) { static_cast<Messages *>(a)->text += m; }, this); }
    ~Messages() { fw_seterrorfunc(nullptr, nullptr); }
};

class EngineRun {
public:
    EngineRun()
    {
        mkdir((dir.path() + "/log").c_str(), 0755);
        sock = dir.path() + "/run/fw0";
        setenv("FW_DEVICE", sock.c_str(), 1);
    }
    ~EngineRun()
    {
        fwclose();
        stop();
        unsetenv("FW_DEVICE");
    }

    // Starts the engine in the foreground as a child; true once it serves.
    bool start(const std::vector<std::string> &args = {})
    {
        pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlives a test that crashed
            setenv("FWDIR", dir.path().c_str(), 1);
            unsetenv("FW_DEVICE");  // the engine finds its socket below FWDIR
            std::vector<std::string> av{engine_binary()};
            av.insert(av.end(), args.begin(), args.end());
            std::vector<char *> argv;
            for (auto &a : av)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        for (int i = 0; i < 1000; i++) {
            if (socket_serves(sock))
                return true;
            int st;
            if (waitpid(pid, &st, WNOHANG) == pid) {
                pid = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // SIGTERM and the engine's exit status (-1 when it was not running).
    int stop()
    {
        if (pid <= 0)
            return -1;
        kill(pid, SIGTERM);
        int st = 0;
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }

    TmpDir dir;
    std::string sock;
    pid_t pid = -1;
};

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(eng.start()); }
    EngineRun eng;
};

// A filter identity (the log tests' one, arguments in the engine tests'
// order).
inline fwid make_id(const char *name, uint32_t time, uint8_t fid)
{
    return test_id(name, fid, time);
}

// Installs code words on one interface and direction (request 4).
inline int load_filter(const char *ifname, uint32_t dir, const fwid &id, std::vector<uint32_t> code, int32_t disp = -1)
{
    FwAddr a(code.data(), code.size() * 4);
    fw_filter f{};
    f.id = id;
    snprintf(f.ifname, sizeof f.ifname, "%s", ifname);
    f.dir = dir;
    f.len = static_cast<uint32_t>(code.size());
    f.code = a;
    f.disp = disp;
    return fwioctl(FWLOADFILTER, &f);
}

// A log structure in memory form: identity, lengths, texts.
inline std::vector<uint8_t> make_logdom(const fwid &id, const std::string &fmt, const std::string &dom)
{
    fwlogdom d{id, static_cast<uint32_t>(fmt.size()), static_cast<uint32_t>(dom.size())};
    std::vector<uint8_t> v(sizeof d);
    memcpy(v.data(), &d, sizeof d);
    v.insert(v.end(), fmt.begin(), fmt.end());
    v.insert(v.end(), dom.begin(), dom.end());
    return v;
}
