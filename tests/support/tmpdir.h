#pragma once

#include <string>

// A fresh directory under the build tree's test scratch area, removed with
// its contents when the object goes.
class TmpDir {
public:
    TmpDir();
    ~TmpDir();
    TmpDir(const TmpDir &) = delete;
    TmpDir &operator=(const TmpDir &) = delete;
    const std::string &path() const { return path_; }
    // Writes `text` to path()/name and returns the full path.
    std::string write(const std::string &name, const std::string &text) const;
    std::string read(const std::string &name) const;

private:
    std::string path_;
};
