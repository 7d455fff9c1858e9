// The device layer without an engine: the pieces of a write, a character
// device reached through plain system calls, and where the device is.
#include "fwsys/fwsys.h"
#include "fwsys/fwwire.h"
#include "fwu/error.h"
#include "fwu/fwdir.h"
#include "tests/support/tmpdir.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

TEST(FwWrite, PiecesOfFourThousandBytesCarryATrailerExceptTheLast)
{
    std::vector<std::vector<uint8_t>> writes;
    // Records each write that the pieces go out as, and reports every one as fully written.
    auto rec = [](const void *p, int n, void *arg) {
        auto *w = static_cast<std::vector<std::vector<uint8_t>> *>(arg);
        auto *b = static_cast<const uint8_t *>(p);
        w->emplace_back(b, b + n);
        return n;
    };
    std::vector<uint8_t> data(8001);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<uint8_t>(i * 7);

    // No bytes means no write.
    EXPECT_EQ(fw_write_pieces(data.data(), 0, rec, &writes), 0);
    EXPECT_TRUE(writes.empty());
    // Exactly 4000 bytes fit one write, with no trailer.
    EXPECT_EQ(fw_write_pieces(data.data(), 4000, rec, &writes), 4000);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0], std::vector<uint8_t>(data.begin(), data.begin() + 4000));

    writes.clear();
    // 4001 bytes go as the first 4000 with a 4-byte trailer (4004 bytes, FWW_MAXWRITE), then the
    // last byte alone.
    EXPECT_EQ(fw_write_pieces(data.data(), 4001, rec, &writes), 4001);
    ASSERT_EQ(writes.size(), 2u);
    ASSERT_EQ(writes[0].size(), 4004u);
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 4000, writes[0].begin()));
    EXPECT_EQ(std::vector<uint8_t>(writes[0].begin() + 4000, writes[0].end()), (std::vector<uint8_t>{0, 26, '+', '<'}));
    EXPECT_EQ(writes[1], std::vector<uint8_t>{data[4000]});

    writes.clear();
    // 8001 bytes go as 4000, 4000 and 1. The trailer's first byte numbers the pieces from 0.
    EXPECT_EQ(fw_write_pieces(data.data(), 8001, rec, &writes), 8001);
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[1][4000], 1);  // the piece number
}

TEST(CharacterDevice, GetsPlainSystemCalls)
{
    // /dev/null is a character device, which the layer drives with plain system calls.
    setenv("FW_DEVICE", "/dev/null", 1);
    ASSERT_EQ(fwopen(0), 0);
    EXPECT_STREQ(fw_device_path(), "/dev/null");
    EXPECT_GE(fwfd, 0);
    EXPECT_EQ(fwopen(0), 0);  // already open: nothing to do
    fw_status s{};
    // The ioctl fails with ENOTTY on /dev/null, fwwrite reports all 4001 bytes, and a read gets 0
    // at its end.
    EXPECT_EQ(fwioctl(FWSTAT, &s), -1);
    EXPECT_EQ(errno, ENOTTY);
    std::vector<uint8_t> data(4001, 1);
    EXPECT_EQ(fwwrite(data.data(), 4001), 4001);
    EXPECT_EQ(fwread(data.data(), 100), 0);
    // A record's address field must hold the real address there.
    int local = 0;
    // This is checked only where a stack address needs more than 32 bits; there fw_addr cannot fit
    // it and returns 0 with EOVERFLOW.
    if (reinterpret_cast<uintptr_t>(&local) > 0xffffffffu) {
        EXPECT_EQ(fw_addr(&local, sizeof local), 0u);
        EXPECT_EQ(errno, EOVERFLOW);
    }
    EXPECT_EQ(fwclose(), 0);
    // Closing a second time fails and leaves fwfd at -1.
    EXPECT_EQ(fwclose(), -1);
    EXPECT_EQ(fwfd, -1);
    unsetenv("FW_DEVICE");
}

TEST(DevicePath, WithoutASettingItIsTheInstallationsEngineSocket)
{
    struct stat st;
    // The expected path holds only on a host without a character device /dev/fw0, so the test
    // skips on a host that has one.
    if (stat("/dev/fw0", &st) == 0 && S_ISCHR(st.st_mode))
        GTEST_SKIP() << "this host has a filter device";
    unsetenv("FW_DEVICE");
    // fw_resetdir runs on both sides, so the FWDIR setting is read again and does not carry into
    // later tests.
    fw_resetdir();
    setenv("FWDIR", "/opt/fwtest", 1);
    EXPECT_STREQ(fw_device_path(), "/opt/fwtest/run/fw0");
    unsetenv("FWDIR");
    fw_resetdir();
}

// An engine that serves as many connections as it takes refuses one more
// with EMFILE in its greeting: the message says so, not "Too many open
// files".
TEST(EngineSocket, ARefusedConnectionSaysWhy)
{
    TmpDir dir;
    std::string sock = dir.path() + "/fw0";
    // A listening socket stands in for a full engine. The thread accepts one connection, sends
    // only a HELLO reply with result -1 and err EMFILE, and closes it.
    int l = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof sa.sun_path, "%s", sock.c_str());
    ASSERT_EQ(bind(l, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    ASSERT_EQ(listen(l, 1), 0);
    std::thread full([l] {
        int c = accept(l, nullptr, nullptr);
        fww_hdr h{FWW_MAGIC, FWW_REPLY | FWW_HELLO, 0, 0, 0, 0, -1, EMFILE};
        ssize_t w = write(c, &h, sizeof h);
        (void)w;
        close(c);
    });
    setenv("FW_DEVICE", sock.c_str(), 1);
    std::string messages;
    fw_seterrorfunc([](const char *m, void *a) { *static_cast<std::string *>(a) += m; }, &messages);
    // fwopen takes its errno from the greeting's err field.
    EXPECT_EQ(fwopen(0), -1);
    EXPECT_EQ(errno, EMFILE);
    // The thread is joined before the handler and the socket are torn down.
    full.join();
    fw_seterrorfunc(nullptr, nullptr);
    close(l);
    unsetenv("FW_DEVICE");
    EXPECT_NE(messages.find("the filter engine serves as many connections as it takes"), std::string::npos)
        << messages;
    EXPECT_EQ(messages.find("Too many open files"), std::string::npos) << messages;
}

TEST(AddressHandles, AreFreedAndRunOut)
{
    setenv("FW_DEVICE", "/nonexistent/fw0", 1);
    char buf[8];
    std::vector<uint32_t> hs;
    uint32_t h;
    // fw_addr hands out distinct nonzero handles until it returns 0 with ENOSPC, and at least 16
    // exist.
    while ((h = fw_addr(buf, sizeof buf)) != 0)
        hs.push_back(h);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_GE(hs.size(), 16u);
    EXPECT_EQ(std::set<uint32_t>(hs.begin(), hs.end()).size(), hs.size());
    // Freeing one handle makes room again, but the handle given next differs from the one freed.
    fw_addr_release(hs[3]);
    uint32_t again = fw_addr(buf, sizeof buf);
    EXPECT_NE(again, 0u);
    EXPECT_NE(again, hs[3]);  // a released handle is not handed out again as it was
    fw_addr_release(again);
    for (uint32_t x : hs)
        fw_addr_release(x);
    unsetenv("FW_DEVICE");
}

}  // namespace
