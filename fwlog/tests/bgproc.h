// A command running in the background for the length of a test, its
// output going to files that the test reads while it runs.
#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

class BgProc {
public:
    // Starts path with argv, the environment changed by env, standard
    // output and error into out and err (files), standard input empty.
    BgProc(const std::string &path, const std::vector<std::string> &argv,
           const std::map<std::string, std::string> &env, std::string out, std::string err)
        : out_(std::move(out)), err_(std::move(err))
    {
        pid_ = fork();
        if (pid_ == 0) {
            int in = open("/dev/null", O_RDONLY);
            int o = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int e = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(in, 0);
            dup2(o, 1);
            dup2(e, 2);
            for (const auto &[k, v] : env) {
                if (v.empty())
                    unsetenv(k.c_str());
                else
                    setenv(k.c_str(), v.c_str(), 1);
            }
            std::vector<char *> av;
            for (const auto &a : argv)
                av.push_back(const_cast<char *>(a.c_str()));
            av.push_back(nullptr);
            execv(path.c_str(), av.data());
            _exit(127);
        }
    }
    ~BgProc() { stop(); }
    BgProc(const BgProc &) = delete;
    BgProc &operator=(const BgProc &) = delete;

    pid_t pid() const { return pid_; }
    std::string out() const { return slurp(out_); }
    std::string err() const { return slurp(err_); }

    // Whether the process is still running.
    bool running()
    {
        if (pid_ <= 0)
            return false;
        int st;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            pid_ = -1;
            return false;
        }
        return true;
    }

    // Sends sig and waits for the end; the exit status (128 + signal when
    // killed), or the status it had already ended with.
    int stop(int sig = SIGTERM)
    {
        if (pid_ > 0) {
            kill(pid_, sig);
            int st = 0;
            while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
            }
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            pid_ = -1;
        }
        return status_;
    }

    static std::string slurp(const std::string &path)
    {
        std::ifstream f(path, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }

private:
    std::string out_, err_;
    pid_t pid_ = -1;
    int status_ = -1;
};

// Whether process pid has ended (a zombie waiting for its reaper counts
// as ended: an orphan's reaper need not be quick).
inline bool process_gone(pid_t pid)
{
    std::string stat = BgProc::slurp("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z' || stat[close + 2] == 'X';
}

// Waits until process pid sleeps in a timed wait (a viewer in follow mode
// between two looks at its file, its first pass done, waiting for the file
// to change). Where the process's
// system call cannot be read, waits a second and a half instead.
inline bool wait_sleeping(pid_t pid, int ms = 8000);

// Polls until cond holds or ms milliseconds have passed; whether it held.
inline bool wait_until(const std::function<bool()> &cond, int ms = 8000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return cond();
}

inline bool wait_sleeping(pid_t pid, int ms)
{
    std::string path = "/proc/" + std::to_string(pid) + "/syscall";
    if (BgProc::slurp(path).empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        return true;
    }
    return wait_until(
        [&] {
            long nr = atol(BgProc::slurp(path).c_str());
            return nr == SYS_clock_nanosleep || nr == SYS_nanosleep || nr == SYS_ppoll
#ifdef SYS_poll
                   || nr == SYS_poll
#endif
                ;
        },
        ms);
}
