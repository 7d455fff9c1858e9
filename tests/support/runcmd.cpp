/*
 * Runs a program in a forked child whose standard input, output and error are pipes, feeds it the
 * given input, collects both outputs, then reaps it and records its status. One poll loop serves
 * all three pipes, so a child blocked on one stream cannot stall the others. The fw helpers only
 * join fixed names to FW_BINARY_DIR.
 */
#include "tests/support/runcmd.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

static void set_nonblock(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

CmdResult run_cmd(const std::string &path, const std::vector<std::string> &argv,
                  const std::map<std::string, std::string> &env, const std::string &input,
                  const std::string &cwd)
{
    CmdResult r;
    int in[2], out[2], err[2];
    // Either failure returns the default result with status -1.
    if (pipe(in) || pipe(out) || pipe(err))
        return r;
    pid_t pid = fork();
    if (pid < 0)
        return r;
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // A leftover copy of in[1] in the child would keep its stdin from ever reaching end of
        // file.
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
            close(fd);
        for (const auto &[k, v] : env) {
            if (v.empty())
                unsetenv(k.c_str());
            else
                setenv(k.c_str(), v.c_str(), 1);
        }
        if (!cwd.empty() && chdir(cwd.c_str()) != 0)
            _exit(126);
        std::vector<char *> av;
        for (const auto &a : argv)
            av.push_back(const_cast<char *>(a.c_str()));
        av.push_back(nullptr);
        execv(path.c_str(), av.data());
        _exit(127);
    }
    // Without these closes, the parent's own write ends would keep out and err from ever reaching
    // end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // Ignoring SIGPIPE makes a write to a child that has closed its stdin fail instead of killing
    // the test.
    signal(SIGPIPE, SIG_IGN);
    set_nonblock(in[1]);
    size_t written = 0;
    if (input.empty()) {
        close(in[1]);
        in[1] = -1;
    }
    bool out_open = true, err_open = true;
    char buf[8192];
    while (out_open || err_open) {
        struct pollfd p[3];
        int n = 0;
        int io = -1, ie = -1, ii = -1;
        if (out_open) { io = n; p[n++] = {out[0], POLLIN, 0}; }
        if (err_open) { ie = n; p[n++] = {err[0], POLLIN, 0}; }
        if (in[1] >= 0) { ii = n; p[n++] = {in[1], POLLOUT, 0}; }
        if (poll(p, n, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (ii >= 0 && p[ii].revents) {
            ssize_t w = write(in[1], input.data() + written, input.size() - written);
            if (w > 0)
                written += static_cast<size_t>(w);
            // A failed write ends feeding, and the rest of the input is dropped.
            if (w < 0 || written == input.size()) {
                close(in[1]);
                in[1] = -1;
            }
        }
        if (io >= 0 && p[io].revents) {
            ssize_t k = read(out[0], buf, sizeof buf);
            if (k > 0) r.out.append(buf, static_cast<size_t>(k));
            else out_open = false;
        }
        if (ie >= 0 && p[ie].revents) {
            ssize_t k = read(err[0], buf, sizeof buf);
            if (k > 0) r.err.append(buf, static_cast<size_t>(k));
            else err_open = false;
        }
    }
    if (in[1] >= 0)
        close(in[1]);
    close(out[0]);
    close(err[0]);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
    // A child killed by signal 9 gets status 137.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

std::string fw_binary()
{
    return std::string(FW_BINARY_DIR) + "/fwutil/fw";
}

std::string fw_example_dir()
{
    return std::string(FW_BINARY_DIR) + "/fwdir";
}
