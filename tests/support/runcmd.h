// Test helpers: running a program with a chosen argv[0] and environment.
#pragma once

#include <map>
#include <string>
#include <vector>

struct CmdResult {
    int status = -1;   // exit status, or 128 + signal number
    std::string out;   // standard output
    std::string err;   // standard error
};

// Runs `path` with the argument vector `argv` (argv[0] included) and the
// current environment changed by `env` (an empty value unsets the variable).
// `input` is fed to standard input.
CmdResult run_cmd(const std::string &path, const std::vector<std::string> &argv,
                  const std::map<std::string, std::string> &env = {},
                  const std::string &input = "", const std::string &cwd = "");

// The fw executable of this build and the example installation beside it.
std::string fw_binary();
std::string fw_example_dir();
