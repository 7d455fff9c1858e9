/*
 * Makes a uniquely named directory under the build tree's test-tmp area and removes it with its
 * contents on destruction; write and read take names relative to it.
 */
#include "tests/support/tmpdir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

TmpDir::TmpDir()
{
    std::string base = std::string(FW_BINARY_DIR) + "/test-tmp";
    std::filesystem::create_directories(base);
    std::string templ = base + "/t.XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, so templ then holds the created path.
    if (!mkdtemp(templ.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

TmpDir::~TmpDir()
{
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

std::string TmpDir::write(const std::string &name, const std::string &text) const
{
    std::string p = path_ + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream f(p, std::ios::binary);
    f << text;
    return p;
}

std::string TmpDir::read(const std::string &name) const
{
    std::ifstream f(path_ + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}
