// Shared by the store tests: a scratch directory, the back end chosen by a
// test parameter, the messages of the error reporter, and raw file access.
#pragma once

#include "fwauth/ndb.h"
#include "fwauth/ndbint.h"
#include "fwu/error.h"
#include "tests/support/tmpdir.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>

// Test helpers and a parameterized fixture for the store tests: raw access to a store file's
// bytes, three-byte big-endian encoding, and block offsets. StoreTest::SetUp picks the back end
// from the test parameter, sends error-reporter messages into `messages`, and names the store
// inside a scratch directory. TearDown restores the default back end and reporter.
// FW_STORE_BACKENDS runs a suite once per back end.
inline std::string file_bytes(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline void put_bytes(const std::string &path, long off, const std::string &bytes)
{
    // Opening in and out overwrites bytes in place without truncating, so the file must already
    // exist.
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(off);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string int24(uint32_t v)
{
    // Most significant byte first: 0x010203 gives the bytes 01 02 03.
    return std::string{static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

inline uint32_t at24(const std::string &s, long off)
{
    return ndb_get24(reinterpret_cast<const unsigned char *>(s.data()) + off);
}

inline long blk(uint32_t k)
{
    return static_cast<long>(ndb_block_offset(k));
}

// Selects a back end for the rest of the process.
inline void use_backend(int backend)
{
    if (backend == NDB_BACKEND_FILE) {
        setenv("FW_NDB_FILE", "1", 1);
    } else {
        unsetenv("FW_NDB_FILE");
    }
    ndb_backend_reset();
}

class StoreTest : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override
    {
        use_backend(GetParam());
        // The lambda captures nothing, so it converts to a plain function pointer; messages pile
        // up over the whole test.
        fw_seterrorfunc([](const char *msg, void *arg) { *static_cast<std::string *>(arg) += msg; }, &messages);
        name = dir.path() + "/st";
        path = name + ".NDB";
    }
    void TearDown() override
    {
        // Unhooked before the fixture, and so `messages`, is destroyed.
        fw_seterrorfunc(nullptr, nullptr);
        unsetenv("FW_NDB_FILE");
        ndb_backend_reset();
    }
    std::string fetch(NDB *h, int type, const char *key)
    {
        int n = -1;
        char *d = ndb_fetch(h, type, key, &n);
        return d ? std::string(d, static_cast<size_t>(n)) : std::string("<none>");
    }

    TmpDir dir;
    std::string name, path, messages;
};

inline std::string backend_name(const ::testing::TestParamInfo<int> &p)
{
    return p.param == NDB_BACKEND_FILE ? "File" : "Mmap";
}

#define FW_STORE_BACKENDS(suite) \
    INSTANTIATE_TEST_SUITE_P(Backends, suite, ::testing::Values(NDB_BACKEND_MMAP, NDB_BACKEND_FILE), backend_name)
