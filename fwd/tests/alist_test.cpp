// The call protocol: the command table against the commands' documented
// arguments, golden conversations written out byte by byte, every argument
// type through the cipher in pieces, the keep-alive and refusal paths, bad
// input, and a server that outlives peers that stall, trickle or vanish.
#include "fwd/alist.h"

#include "wire_support.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>

using namespace wire;

namespace {

// These conversations speak the method "none": the call layer's own
// identification, not the one the remote commands install when their
// module is linked into the same test program.
struct IdentifyNone : ::testing::Environment {
    // Registered as a gtest environment, SetUp runs before any test in the program, so both the
    // client calls and serve_one identify through al_identify_none and the golden bytes carry the
    // method "none".
    void SetUp() override { al_identify = al_identify_none; }
};
// The registration happens during static initialisation; gtest owns the environment object from
// then on, and the pointer is kept only so the call has somewhere to run.
const auto *const identify_none = ::testing::AddGlobalTestEnvironment(new IdentifyNone);

// One key for both ends of the cipher test: the enciphering writer and the deciphering reader must
// hold the same 16 bytes or the values read back will not match.
const unsigned char KEY[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 11, 12, 13, 14, 15, 16};

// Resizes a copy of s to exactly n bytes, filling with NULs or cutting, which is the form
// fixed-width name fields take on the wire; pad("le0", 16) gives "le0" and 13 NULs.
std::string pad(const std::string &s, size_t n)
{
    std::string r = s;
    r.resize(n, '\0');
    return r;
}

// Waits for fd to be readable (or closed) for up to ms.
bool wait_in(int fd, int ms)
{
    // poll counts fds with events, so 1 means readable or hung up (a closed peer also wakes it), 0
    // a time-out and -1 an error; only 1 is taken as ready.
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
}

// Everything fd receives until its peer closes (at most ms).
std::string read_to_eof(int fd, int ms = 3000)
{
    // The loop expects fd to be non-blocking: a read that fails with EAGAIN means nothing yet, so
    // it waits up to 50 ms and tries again, and any other error returns what was gathered.
    std::string out;
    auto t0 = std::chrono::steady_clock::now();
    for (;;) {
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, n);
            continue;
        }
        // A zero-byte read is the peer's close, the normal way out.
        if (n == 0)
            return out;
        if (errno != EAGAIN)
            return out;
        // The "<no end>" marker lets callers tell a peer that never closed from one that did, by
        // searching the result for it.
        if (std::chrono::steady_clock::now() - t0 > std::chrono::milliseconds(ms))
            return out + "<no end>";
        wait_in(fd, 50);
    }
}

// ---- the values of the golden messages ----

fw_status status_rec()
{
    // Value-initialised, so bytes that are never set, such as the tails of the names after strcpy,
    // are zero; both the golden bytes and the memcmp of whole records depend on that.
    fw_status s{};
    strcpy(s.ifname, "le0");
    s.dir = 1;
    strcpy(s.id.name, "Standard");
    s.id.time = 0x5f000000;
    s.id.fid = 0x42;
    s.id.hostid = 0x01020304;
    s.id.checksum = 0xa0b0c0d0;
    s.seen = 10;
    s.accepted = 7;
    s.rejected = 1;
    s.dropped = 2;
    s.logged = 3;
    return s;
}

// The same record as the wire carries it, written out field by field:
// words 4, 13, 15, 16 and 17-21 big-endian, the rest as it stands.
std::string status_wire()
{
    // .i writes a big-endian 32-bit word and names are padded to their widths; fid is the one word
    // not converted, so it appears as 42 00 00 00. The total is 16+4+32+4+4+4+4+5*4 = 88 bytes,
    // the length the stat goldens put before the record.
    return Bytes()
        .raw(pad("le0", 16))
        .i(1)
        .raw(pad("Standard", 32))
        .i(0x5f000000)
        .hex("42 00 00 00")
        .i(0x01020304)
        .i(int32_t(0xa0b0c0d0))
        .i(10)
        .i(7)
        .i(1)
        .i(2)
        .i(3);
}

// One dynamic table with one attribute and one entry of two keys and one value; nentries and count
// agree at 1, and SmallForms changes count to show the reader trusts the entries over the word.
al_tabstat tabstat_rec()
{
    al_tabstat t;
    strcpy(t.rec.name, "connections");
    t.rec.kind = FW_TAB_DYNAMIC;
    t.rec.id = 7;
    t.rec.width = 3;
    t.rec.nattrs = 1;
    // The attribute's type word packs FW_ATTR_EXPIRES above a low byte of 1; tabstat_wire expects
    // it on the wire as 0x101, followed by the values 60 and 0.
    t.rec.attrs[0] = {FW_ATTR_EXPIRES << 8 | 1, {60, 0}};
    t.rec.nentries = 1;
    t.rec.count = 1;
    t.rec.clock = 99;
    // Zeroed so the unused key and value slots are 0; tabstat_wire writes 14 zero keys after the
    // two set ones and 15 zero values after the one, as each entry carries 16 of each.
    fw_tabent e{};
    e.nkeys = 2;
    e.keys[0] = 0x0a000001;
    e.keys[1] = 23;
    e.nvals = 1;
    e.vals[0] = 5;
    t.entries.push_back(e);
    return t;
}

// The header is 32+4+4+32+4+4 bytes, then six attribute slots of three words (the first filled,
// five zero), then four words: 80+72+16 = 168 bytes. Each entry is 34 words, 136 bytes. Both parts
// are length-prefixed buffers, which is why BadInputIsRefused can offer a 167-byte header or an
// 8-byte value part.
std::string tabstat_wire()
{
    Bytes h;
    h.raw(pad("connections", 32)).i(2).i(7).raw(pad("", 32)).i(3).i(1).i(0x101).i(60).i(0);
    for (int i = 1; i < 6; i++)
        h.i(0).i(0).i(0);
    h.i(1).i(1).i(0).i(99);  // nentries, count, buffer word (as it stands), clock
    Bytes v;
    v.i(2).i(0x0a000001).i(23);
    for (int i = 2; i < 16; i++)
        v.i(0);
    v.i(1).i(5);
    for (int i = 1; i < 16; i++)
        v.i(0);
    return Bytes().buf(h).buf(v);
}

// One command's request and reply: writers of fixed values, echoes that
// read the golden bytes into fresh values and write those values again,
// and the golden bytes.
struct Golden {
    const char *name;
    uint32_t code;
    // put_req writes fixed values onto an fd; echo_req reads the golden request from its first fd
    // into fresh values and writes them to its second; req is the exact expected bytes, against
    // which both produce and echo are compared.
    std::function<void(int)> put_req;
    std::function<void(int, int)> echo_req;
    std::string req;
    // The same three for the reply, whose bytes start with the return code written by al_putout.
    std::function<void(int)> put_rep;
    std::function<void(int, int)> echo_rep;
    std::string rep;
};

// The list must hold one entry for each of the AL_NCOMMANDS commands, since
// GoldenRequestsAndReplies asserts the count; a new command in the table needs a new entry here.
std::vector<Golden> goldens()
{
    using S = std::vector<std::string>;
    std::vector<Golden> g;
    // stat's request is a targets list and a record limit: count 1, then "localhost" as length 10
    // (nine characters and the NUL) with its bytes, then 64.
    g.push_back({"stat", AL_STAT,
                 [](int fd) { S t{"localhost"}; al_putin(fd, AL_STAT, &t, 64); },
                 [](int in, int out) {
                     S t;
                     int32_t max;
                     al_getin(in, AL_STAT, &t, &max);
                     EXPECT_EQ(t, S{"localhost"});
                     al_putin(out, AL_STAT, &t, max);
                 },
                 Bytes().i(1).str("localhost").i(64),
                 [](int fd) { std::vector<fw_status> r{status_rec()}; al_putout(fd, AL_STAT, 1, &r); },
                 [](int in, int out) {
                     int32_t rc;
                     std::vector<fw_status> r;
                     // al_max gives the reader room for at most 64 records; BadInputIsRefused
                     // shows that more records than the room fail with EMSGSIZE.
                     al_getout(in, AL_STAT, &rc, al_max(&r, 64));
                     EXPECT_EQ(rc, 1);
                     EXPECT_EQ(r.size(), 1u);
                     if (!r.empty()) {
                         EXPECT_EQ(r[0].id.hostid, 0x01020304u);
                     }
                     al_putout(out, AL_STAT, rc, &r);
                 },
                 Bytes().i(1).i(88).raw(status_wire())});
    // The escape record is a fixed 20-byte block, a 16-byte name and a 4-byte port, prefixed by
    // its length 20; 19 or 21 is refused. The port 0x11111111 has four equal bytes, so its wire
    // form is the same whichever byte order the field is written in.
    g.push_back({"escape", AL_ESCAPE,
                 [](int fd) {
                     S t{"gw"};
                     fw_escape e{};
                     strcpy(e.name, "le0");
                     e.port = 0x11111111;
                     al_putin(fd, AL_ESCAPE, &t, static_cast<const fw_escape *>(&e));
                 },
                 [](int in, int out) {
                     S t;
                     fw_escape e{};
                     al_getin(in, AL_ESCAPE, &t, &e);
                     EXPECT_STREQ(e.name, "le0");
                     al_putin(out, AL_ESCAPE, &t, static_cast<const fw_escape *>(&e));
                 },
                 Bytes().i(1).str("gw").i(20).raw(pad("le0", 16)).hex("11111111"),
                 [](int fd) { al_putout(fd, AL_ESCAPE, 0); },
                 [](int in, int out) {
                     // Preset to -5 so that a reader which left rc untouched would echo -5 and
                     // fail the comparison against the golden 0.
                     int32_t rc = -5;
                     al_getout(in, AL_ESCAPE, &rc);
                     al_putout(out, AL_ESCAPE, rc);
                 },
                 Bytes().i(0)});
    // tab_stat's request puts the limit before an optional table name, so its request bytes start
    // with 100 and not with a count.
    g.push_back({"tab_stat", AL_TAB_STAT,
                 [](int fd) { al_putin(fd, AL_TAB_STAT, 100, "connections"); },
                 [](int in, int out) {
                     int32_t max;
                     std::optional<std::string> name;
                     al_getin(in, AL_TAB_STAT, &max, &name);
                     EXPECT_EQ(name, std::optional<std::string>("connections"));
                     // The name is written back through a pointer to const optional, while put_req
                     // passes a plain string literal for the same argument; both give the same
                     // bytes.
                     al_putin(out, AL_TAB_STAT, max, static_cast<const std::optional<std::string> *>(&name));
                 },
                 Bytes().i(100).str("connections"),
                 [](int fd) { al_tabstat t = tabstat_rec(); al_putout(fd, AL_TAB_STAT, 0, &t); },
                 [](int in, int out) {
                     int32_t rc;
                     al_tabstat t;
                     al_getout(in, AL_TAB_STAT, &rc, &t);
                     EXPECT_EQ(t.entries.size(), 1u);
                     EXPECT_EQ(t.rec.attrs[0].vals[0], 60u);
                     al_putout(out, AL_TAB_STAT, rc, &t);
                 },
                 Bytes().i(0).raw(tabstat_wire())});
    // The reply is rc 2, then the names list as its own count 2 and two strings; the reader's room
    // of 1025 names is far above what arrives.
    g.push_back({"get_tab_name", AL_GET_TAB_NAME,
                 [](int fd) { S t{"localhost"}; al_putin(fd, AL_GET_TAB_NAME, &t); },
                 [](int in, int out) {
                     S t;
                     al_getin(in, AL_GET_TAB_NAME, &t);
                     al_putin(out, AL_GET_TAB_NAME, &t);
                 },
                 Bytes().i(1).str("localhost"),
                 [](int fd) { S n{"connections", "pending"}; al_putout(fd, AL_GET_TAB_NAME, 2, &n); },
                 [](int in, int out) {
                     int32_t rc;
                     S n;
                     al_getout(in, AL_GET_TAB_NAME, &rc, al_max(&n, 1025));
                     EXPECT_EQ(n, (S{"connections", "pending"}));
                     al_putout(out, AL_GET_TAB_NAME, rc, &n);
                 },
                 Bytes().i(2).i(2).str("connections").str("pending")});
    // get_logdom takes no arguments, so its golden request is the empty string and the echo must
    // read nothing.
    g.push_back({"get_logdom", AL_GET_LOGDOM,
                 [](int fd) { al_putin(fd, AL_GET_LOGDOM); },
                 [](int in, int out) {
                     al_getin(in, AL_GET_LOGDOM);
                     al_putin(out, AL_GET_LOGDOM);
                 },
                 "",
                 [](int fd) { std::string b("LOGDOM\0x", 8); al_putout(fd, AL_GET_LOGDOM, 0, &b); },
                 [](int in, int out) {
                     int32_t rc;
                     std::string b;
                     al_getout(in, AL_GET_LOGDOM, &rc, &b);
                     al_putout(out, AL_GET_LOGDOM, rc, &b);
                 },
                 Bytes().i(0).buf(std::string("LOGDOM\0x", 8))});
    // The request is an optional host string followed by the image's two length-prefixed buffers,
    // "DB" then "OBJECTS".
    g.push_back({"db_download", AL_DB_DOWNLOAD,
                 [](int fd) { fw_dbimage d{"DB", "OBJECTS"}; al_putin(fd, AL_DB_DOWNLOAD, "gw", &d); },
                 [](int in, int out) {
                     std::optional<std::string> host;
                     fw_dbimage d;
                     al_getin(in, AL_DB_DOWNLOAD, &host, &d);
                     EXPECT_EQ(d.objects, "OBJECTS");
                     al_putin(out, AL_DB_DOWNLOAD, static_cast<const std::optional<std::string> *>(&host), &d);
                 },
                 Bytes().str("gw").buf("DB").buf("OBJECTS"),
                 [](int fd) { fwd_errno = FWD_EBUSY; al_putout(fd, AL_DB_DOWNLOAD, -1); },
                 [](int in, int out) {
                     int32_t rc;
                     // Cleared first, so the check that follows proves the reader set it from the
                     // stream.
                     fwd_errno = 0;
                     al_getout(in, AL_DB_DOWNLOAD, &rc);
                     EXPECT_EQ(rc, -1);
                     EXPECT_EQ(fwd_errno, FWD_EBUSY);
                     al_putout(out, AL_DB_DOWNLOAD, rc);
                 },
                 Bytes().i(-1).i(-8)});
    // The address array is prefixed by its length in bytes, 8 for two addresses; a length that is
    // not a multiple of 4 is refused.
    g.push_back({"fetch", AL_FETCH,
                 [](int fd) { std::vector<uint32_t> a{0x7f000001, 0x0a000001}; al_putin(fd, AL_FETCH, &a); },
                 [](int in, int out) {
                     std::vector<uint32_t> a;
                     al_getin(in, AL_FETCH, &a);
                     al_putin(out, AL_FETCH, &a);
                 },
                 Bytes().i(8).i(0x7f000001).i(0x0a000001),
                 [](int fd) {
                     // A present file set is its count and then name and buffer pairs; the second
                     // buffer's explicit length 4 keeps its trailing NUL.
                     al_fileset s{true, {{"fc", "code"}, {"lg", std::string("fmt\0", 4)}}};
                     al_putout(fd, AL_FETCH, 0, &s);
                 },
                 [](int in, int out) {
                     int32_t rc;
                     al_fileset s;
                     al_getout(in, AL_FETCH, &rc, &s);
                     EXPECT_TRUE(s.present);
                     al_putout(out, AL_FETCH, rc, &s);
                 },
                 Bytes().i(0).i(2).str("fc").buf("code").str("lg").buf(std::string("fmt\0", 4))});
    g.push_back({"load", AL_LOAD,
                 [](int fd) {
                     S t{"gw"};
                     al_fileset s{true, {{"ifs", "Standard\nall.all\n"}}};
                     al_putin(fd, AL_LOAD, &t, &s);
                 },
                 [](int in, int out) {
                     S t;
                     al_fileset s;
                     al_getin(in, AL_LOAD, &t, &s);
                     al_putin(out, AL_LOAD, &t, &s);
                 },
                 Bytes().i(1).str("gw").i(1).str("ifs").buf("Standard\nall.all\n"),
                 [](int fd) { al_putout(fd, AL_LOAD, 0); },
                 [](int in, int out) {
                     int32_t rc;
                     al_getout(in, AL_LOAD, &rc);
                     al_putout(out, AL_LOAD, rc);
                 },
                 Bytes().i(0)});
    g.push_back({"unload", AL_UNLOAD,
                 [](int fd) { S t{"gw"}, i{"le0", "all"}; al_putin(fd, AL_UNLOAD, &t, &i); },
                 [](int in, int out) {
                     S t, i;
                     al_getin(in, AL_UNLOAD, &t, &i);
                     EXPECT_EQ(i, (S{"le0", "all"}));
                     al_putin(out, AL_UNLOAD, &t, &i);
                 },
                 Bytes().i(1).str("gw").i(2).str("le0").str("all"),
                 [](int fd) { fwd_errno = ENOENT; al_putout(fd, AL_UNLOAD, -1); },
                 [](int in, int out) {
                     int32_t rc;
                     al_getout(in, AL_UNLOAD, &rc);
                     EXPECT_EQ(errno, ENOENT);
                     al_putout(out, AL_UNLOAD, rc);
                 },
                 Bytes().i(-1).i(ENOENT)});
    g.push_back({"refresh", AL_REFRESH,
                 [](int fd) { al_putin(fd, AL_REFRESH); },
                 [](int in, int out) {
                     al_getin(in, AL_REFRESH);
                     al_putin(out, AL_REFRESH);
                 },
                 "",
                 [](int fd) { al_putout(fd, AL_REFRESH, 0); },
                 [](int in, int out) {
                     int32_t rc;
                     al_getout(in, AL_REFRESH, &rc);
                     al_putout(out, AL_REFRESH, rc);
                 },
                 Bytes().i(0)});
    g.push_back({"getkey", AL_GETKEY,
                 [](int fd) { al_putin(fd, AL_GETKEY, "(req)"); },
                 [](int in, int out) {
                     std::optional<std::string> s;
                     al_getin(in, AL_GETKEY, &s);
                     al_putin(out, AL_GETKEY, static_cast<const std::optional<std::string> *>(&s));
                 },
                 Bytes().str("(req)"),
                 [](int fd) { al_putout(fd, AL_GETKEY, 0, "(answer)"); },
                 [](int in, int out) {
                     int32_t rc;
                     std::optional<std::string> s;
                     al_getout(in, AL_GETKEY, &rc, &s);
                     al_putout(out, AL_GETKEY, rc, static_cast<const std::optional<std::string> *>(&s));
                 },
                 Bytes().i(0).str("(answer)")});
    return g;
}

// Writes with put into a fresh pair and returns the bytes.
std::string produce(const std::function<void(int)> &put)
{
    // fw_conversation runs the writer and returns its result, which must be 0; the pair's other
    // end then holds exactly the bytes written, which drain collects.
    Pair p;
    EXPECT_EQ(fw_conversation([&] {
                  put(p.a);
                  return 0;
              }),
              0);
    return drain(p.b);
}

// Feeds bytes to echo and returns what it wrote back.
std::string echo(const std::string &bytes, const std::function<void(int, int)> &e)
{
    // Two pairs: in carries the golden bytes to the echo's reader, out catches what its writer
    // produces, so reading and writing never share a stream.
    Pair in, out;
    put_raw(in.a, bytes);
    EXPECT_EQ(fw_conversation([&] {
                  e(in.b, out.a);
                  return 0;
              }),
              0);
    EXPECT_EQ(drain(in.b), "");  // every byte was taken, none more
    return drain(out.b);
}

} // namespace

// The command table decoded against the commands' documented arguments:
// id, request types, reply types (each in wire order), child flag, and
// whether the return code is the first descriptor.
TEST(Alist, CommandTableMatchesTheDocumentedCommands)
{
    struct Row {
        const char *name;
        uint32_t id;
        std::vector<int> req, rep;
        int child;
        bool rc_first;
    };
    // Type numbers are listed in wire order; every reply list starts with type 4, and rc_first
    // records whether the code's first descriptor is that reply return code.
    const Row rows[] = {
        {"stat", 2, {1, 3}, {4, 22}, 0, true},
        {"escape", 3, {1, 23}, {4}, 0, true},
        {"tab_stat", 4, {3, 5}, {4, 24}, 0, false},
        {"get_tab_name", 5, {1}, {4, 1}, 0, true},
        {"get_logdom", 7, {}, {4, 2}, 0, true},
        {"db_download", 9, {5, 26}, {4}, 1, false},
        {"fetch", 11, {6}, {4, 25}, 0, false},
        {"load", 10, {1, 25}, {4}, 1, true},
        {"unload", 12, {1, 1}, {4}, 0, true},
        {"refresh", 13, {}, {4}, 0, true},
        {"getkey", 32, {5}, {4, 5}, 0, false},
    };
    // Counts entries up to the one with a null name; equating that with AL_NCOMMANDS keeps the
    // table and the constant from drifting apart.
    int n = 0;
    for (const al_command *c = al_commands; c->name; c++)
        n++;
    ASSERT_EQ(n, AL_NCOMMANDS);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        const al_command *c = al_command_of(r.id);
        ASSERT_NE(c, nullptr);
        EXPECT_STREQ(c->name, r.name);
        // Only the code's low byte holds the command id; the rest of the word is what al_descs
        // decodes into descriptors.
        EXPECT_EQ(c->code & 0xff, r.id);
        EXPECT_EQ(c->child, r.child);
        std::vector<int> req, rep;
        for (uint32_t d : al_descs(c->code)) {
            // d & 0x1f is the type number and AL_REPLY marks a reply descriptor; each type in the
            // table must have a name.
            ASSERT_NE(al_type_name(d & 0x1f), nullptr);
            (d & AL_REPLY ? rep : req).push_back(d & 0x1f);
        }
        EXPECT_EQ(req, r.req);
        EXPECT_EQ(rep, r.rep);
        EXPECT_EQ(al_desc(c->code, 0) == (AL_REPLY | AL_RC), r.rc_first);
    }
    // No command has id 1, so the lookup fails even though other bytes of the word are set.
    EXPECT_EQ(al_command_of(0x0000ff01), nullptr);
    // Only the id byte names the command.
    EXPECT_EQ(al_command_of(0xffffff02), al_command_of(AL_STAT));
}

// Each command's request and reply: produced byte for byte from values,
// and parsed from the bytes into values that produce them again.
TEST(Alist, GoldenRequestsAndReplies)
{
    std::vector<Golden> gs = goldens();
    ASSERT_EQ(gs.size(), size_t(AL_NCOMMANDS));
    for (const Golden &g : gs) {
        SCOPED_TRACE(g.name);
        // Four checks per command: values write the golden request, the golden request read and
        // written again gives itself, and the same two for the reply.
        EXPECT_EQ(produce(g.put_req), g.req);
        EXPECT_EQ(echo(g.req, g.echo_req), g.req);
        EXPECT_EQ(produce(g.put_rep), g.rep);
        EXPECT_EQ(echo(g.rep, g.echo_rep), g.rep);
    }
}

namespace {

// The "stat" conversation with authentication "none", as each side sends
// it: from the client's version word to the end marker, and from the
// daemon's version answer to its reply (after which it closes).
std::string stat_client_bytes()
{
    // Each hex group is one big-endian word; the targets string is its length 10 and its bytes
    // with the NUL, and the last word, 0, is the client closing the conversation.
    return Bytes()
        .hex("20000000")                  // version
        .hex("d8306402")                  // the "stat" code
        .hex("7f000001")                  // the client's address
        .hex("00000001 0000000a").raw(std::string("localhost\0", 10))  // targets
        .hex("00000040")                  // at most 64 records
        .hex("00000000");                 // end of the conversation
}

std::string stat_daemon_bytes()
{
    // The method is written as a string, length 5 for "none" and its NUL; the reply that follows
    // is rc 1 and the 88-byte status record with its length.
    return Bytes()
        .hex("20000000")                             // the daemon's version
        .hex("7f000001")                             // its address
        .hex("00000005").raw(std::string("none\0", 5))  // the method
        .hex("00000001")                             // verified
        .hex("00000001")                             // rc: one record
        .hex("00000058").raw(status_wire());         // 88 bytes of status
}

// The daemon's side of one command conversation, as the daemon runs it
// (without the authentication step, which answers "none").
int serve_one(int s, std::vector<std::string> *targets)
{
    // Runs the daemon's order: read the version, then the code; refuse an unknown code; otherwise
    // send its own version, exchange addresses, name the method, say verified, read the request
    // with stat's argument shapes whatever the command, reply with one record and wait for the
    // closing 0.
    return fw_conversation([&] {
        if (fw_get_version(s) < 0)
            return -1;
        uint32_t code = ReadInt(s);
        // A code of 0 is a client ending without a command, served as success.
        if (code == 0)
            return 0;
        const al_command *c = al_command_of(code);
        if (!c) {
            // The refusal is the two words -1 and FWD_EUNKNOWN, the same form in which the
            // db_download golden carries its error.
            fwd_errno = 0;
            WriteInt(s, -1);
            WriteInt(s, FWD_EUNKNOWN);
            return -1;
        }
        WriteInt(s, FW_VERSION);
        if (fw_exchange_ips(s) < 0)
            return -1;
        WriteString(s, "none");
        WriteInt(s, 1);
        std::vector<std::string> t;
        int32_t max;
        al_getin(s, code, &t, &max);
        if (targets)
            *targets = t;
        std::vector<fw_status> r{status_rec()};
        al_putout(s, code, 1, &r);
        // The conversation succeeds only when the client ends it with the 0 word, as
        // stat_client_bytes does.
        return ReadInt(s) == 0 ? 0 : -1;
    });
}

} // namespace

TEST(Alist, GoldenStatConversation)
{
    // The client against the daemon's bytes.
    {
        Tcp t;
        int c = fw_callsocket("127.0.0.1", t.port, 2);
        ASSERT_GE(c, 0);
        t.accept_server();
        ASSERT_GE(t.s, 0);
        // The daemon's whole answer is queued before the client starts, so every read the client
        // makes finds its bytes waiting.
        put_raw(t.s, stat_daemon_bytes());
        int32_t rc = -7;
        std::vector<fw_status> recs;
        std::vector<std::string> targets{"localhost"};
        int r = fw_conversation([&] {
            if (al_call(c, AL_STAT, &targets, 64) < 0)
                return -1;
            al_getout(c, AL_STAT, &rc, al_max(&recs, 64));
            // al_call with code 0 sends the closing word, the last word of stat_client_bytes.
            al_call(c, 0);
            return 0;
        });
        EXPECT_EQ(r, 0);
        fwcomm_close(c);
        EXPECT_EQ(rc, 1);
        ASSERT_EQ(recs.size(), 1u);
        fw_status want = status_rec();
        // Compares whole records, which holds only because status_rec zeroes every byte it does
        // not set.
        EXPECT_EQ(memcmp(&recs[0], &want, sizeof(fw_status)), 0);
        // The client's socket was closed just before, so the server side reaches end of stream and
        // read_to_eof returns everything the client sent.
        EXPECT_EQ(read_to_eof(t.s), stat_client_bytes());
    }
    // The daemon against the client's bytes.
    {
        Tcp t;
        // A plain connection is made for the raw client bytes, and fw_get_connection accepts it on
        // the listener for serve_one.
        t.c = fw_get_connected_tcp_ms(htonl(INADDR_LOOPBACK), t.port, 2000);
        ASSERT_GE(t.c, 0);
        put_raw(t.c, stat_client_bytes());
        int s = fw_get_connection(t.l);
        ASSERT_GE(s, 0);
        std::vector<std::string> targets;
        EXPECT_EQ(serve_one(s, &targets), 0);
        fwcomm_close(s);
        EXPECT_EQ(targets, std::vector<std::string>{"localhost"});
        // The daemon's socket was closed, so the raw client reads to end of stream and sees the
        // daemon's answer whole.
        EXPECT_EQ(read_to_eof(t.c), stat_daemon_bytes());
    }
}

namespace {

// Writes one value of every argument type (four codes of request
// arguments and one reply code for the return code).
const uint32_t ALL1 = al_code(0x41, AL_STRINGS, AL_BUF, AL_INT, AL_STRING);
const uint32_t ALL2 = al_code(0x42, AL_INTARRAY, AL_FWID, AL_FWLOAD, AL_SCOPES);
const uint32_t ALL3 = al_code(0x43, AL_TABLES, AL_DOMAINS, AL_IFS, AL_STATUS);
const uint32_t ALL4 = al_code(0x44, AL_FIXED20, AL_TABSTAT, AL_FILESET, AL_DBLOAD);
// Both descriptors are reply return codes: put writes rc1 (3) and then rc2 (-1), and since -1 is
// followed by fwd_errno the stream also carries the 7 that the cipher test checks on arrival.
const uint32_t ALL5 = al_code(0x45, AL_REPLY | AL_RC, AL_REPLY | AL_RC);

struct AllValues {
    std::vector<std::string> strs{"a", "", "ccc"};
    // 1003 bytes ending in NUL, 1 and 2, so the buffer type must carry bytes that are not text,
    // and the stream grows past the 4000 bytes the cipher test asks for.
    std::string buf = std::string(1000, 'b') + std::string("\0\1\2", 3);
    int32_t i = -123456;
    std::optional<std::string> str = std::string("a string");
    std::vector<uint32_t> arr{1, 2, 3, 0xdeadbeef};
    fwid id = status_rec().id;
    al_fwload load;
    std::vector<fw_codescope> scopes;
    std::vector<al_tabstat> tables{tabstat_rec(), tabstat_rec()};
    std::vector<std::string> domains{".example.com", ".example.org"};
    std::vector<fwif> ifs{{"le0", 1}, {"le1", 2}};
    std::vector<fw_status> status{status_rec(), status_rec(), status_rec()};
    fw_escape esc{"le0", 0x11111111};
    al_tabstat tab = tabstat_rec();
    al_fileset files{true, {{"fc", std::string(500, 'c')}, {"ft", "tables"}, {"db", ""}}};
    fw_dbimage db{"database", std::string(300, 'o')};
    int32_t rc1 = 3, rc2 = -1;

    // The policy load record is built from the same scopes, tables, domains, interfaces and id as
    // the standalone values, so it nests every composite type a second time.
    AllValues()
    {
        fw_codescope s;
        s.start = 0;
        s.end = 40;
        s.disp = 12;
        s.hosts = {{"gw", "fw2"}, {"localhost"}};
        s.ifs = {{"le0"}, {}};
        s.dirs = {{"in", "out"}, {"in"}};
        scopes = {s, s};
        load.code = {0x01000000, 0x02000003, 0xff2};
        load.buf1 = "first";
        load.buf2 = "second";
        load.id = id;
        load.scopes = scopes;
        load.tables = tables;
        load.domains = domains;
        load.ifs = ifs;
    }
    void put(int fd) const
    {
        al_putin(fd, ALL1, &strs, &buf, i, &str);
        al_putin(fd, ALL2, &arr, &id, &load, &scopes);
        al_putin(fd, ALL3, &tables, &domains, &ifs, &status);
        al_putin(fd, ALL4, &esc, &tab, &files, &db);
        fwd_errno = 7;
        al_putout(fd, ALL5, rc1, rc2);
    }
    // Every member is reset first so that what get leaves behind, and what put then writes, can
    // only have come from the stream and not from the member initialisers.
    void get(int fd)
    {
        strs.clear();
        buf.clear();
        i = 0;
        str.reset();
        arr.clear();
        id = fwid{};
        load = al_fwload{};
        scopes.clear();
        tables.clear();
        domains.clear();
        ifs.clear();
        status.clear();
        esc = fw_escape{};
        tab = al_tabstat{};
        files = al_fileset{};
        db = fw_dbimage{};
        rc1 = rc2 = 0;
        al_getin(fd, ALL1, &strs, &buf, &i, &str);
        al_getin(fd, ALL2, &arr, &id, &load, &scopes);
        al_getin(fd, ALL3, &tables, &domains, &ifs, &status);
        al_getin(fd, ALL4, &esc, &tab, &files, &db);
        al_getout(fd, ALL5, &rc1, &rc2);
    }
};

} // namespace

// Every argument type between two ends, in clear and enciphered, each read
// seeing pieces of 1, 3, 7 or 4096 bytes; what is read writes the same
// bytes again.
TEST(Alist, EveryTypeThroughTheCipherInPieces)
{
    // The clear bytes of the sent values are the reference: whatever path the values take, writing
    // what was read must reproduce them.
    const AllValues sent;
    const std::string clear = produce([&](int fd) { sent.put(fd); });
    // Over 4000 bytes, so that even 4096-byte pieces split the stream at least once.
    ASSERT_GT(clear.size(), 4000u);
    for (bool cipher : {false, true})
        for (size_t piece : {size_t(1), size_t(3), size_t(7), size_t(4096)}) {
            SCOPED_TRACE(std::string(cipher ? "cipher" : "clear") + " piece " + std::to_string(piece));
            Pair w, r;
            // The writer enciphers on w.a and the reader deciphers on r.b with the same key and
            // opposite final flags; the Relay copies w.b to r.a in the given piece size, so the
            // cipher sees input boundaries at arbitrary points.
            if (cipher) {
                fwcomm_setcrypto(w.a, KEY, 1);
                fwcomm_setcrypto(r.b, KEY, 0);
            }
            // Everything is written before the Relay is made, so the writer never waits on the
            // reader.
            ASSERT_EQ(fw_conversation([&] {
                          sent.put(w.a);
                          return 0;
                      }),
                      0);
            Relay relay(w.b, r.a, piece);
            AllValues got;
            ASSERT_EQ(fw_conversation([&] {
                          got.get(r.b);
                          return 0;
                      }),
                      0);
            // The 7 arrived as the word following rc2's -1.
            EXPECT_EQ(fwd_errno, 7);
            EXPECT_EQ(produce([&](int fd) { got.put(fd); }), clear);
        }
}

// The policy load record's first part follows the connection's version:
// from 0x10300000 on (compared unsigned) with the second buffer, below it
// without (the sender drops it).
TEST(Alist, LoadRecordLayoutFollowsTheVersion)
{
    const uint32_t code = al_code(0x46, AL_FWLOAD);
    AllValues v;
    struct Case {
        int32_t version;
        bool second;
    };
    // FW_VERSION and FW_VERSION_ZERO are at or above the threshold, 0x10300000 is the threshold
    // itself, and 0x10200000 is below. 0x80000000 is negative as an int32, so only the unsigned
    // comparison puts it above and keeps the second buffer.
    for (Case c : {Case{FW_VERSION, true}, Case{FW_VERSION_ZERO, true}, Case{0x10300000, true},
                   Case{0x10200000, false}, Case{int32_t(0x80000000), true}}) {
        Pair p;
        fwcomm_setversion(p.a, c.version);
        fwcomm_setversion(p.b, c.version);
        al_fwload got;
        ASSERT_EQ(fw_conversation([&] {
                      al_putin(p.a, code, &v.load);
                      al_getin(p.b, code, &got);
                      return 0;
                  }),
                  0);
        // Below the threshold, buf2 arrives empty although the sent record holds "second": the
        // sender leaves it out and the reader does not expect it.
        EXPECT_EQ(got.buf2, c.second ? "second" : "");
        EXPECT_EQ(got.code, v.load.code);
        EXPECT_EQ(got.scopes.size(), 2u);
        EXPECT_EQ(got.tables.size(), 2u);
        // Nothing is left in the stream, so writer and reader agree on the layout at every
        // version.
        EXPECT_EQ(drain(p.b), "");
    }
}

// Small forms: a code whose second descriptor is 0 carries one argument;
// an empty strings list is its count alone; an absent file set is -1; a
// null string is length 0 and an empty one length 1.
TEST(Alist, SmallForms)
{
    std::vector<std::string> none;
    // The second descriptor 0 ends the list, so only the 5 is written and the later AL_INT
    // descriptors are never reached.
    EXPECT_EQ(produce([&](int fd) { al_putin(fd, al_code(0x47, AL_INT, 0, AL_INT, AL_INT), 5); }), Bytes().i(5).s);
    EXPECT_EQ(produce([&](int fd) { al_putin(fd, al_code(0x47, AL_STRINGS), &none); }), Bytes().i(0).s);
    al_fileset absent;
    EXPECT_EQ(produce([&](int fd) { al_putin(fd, al_code(0x47, AL_FILESET), &absent); }), Bytes().i(-1).s);
    // A null char pointer is written as the length word 0 alone; an empty string is length 1
    // followed by its NUL.
    EXPECT_EQ(produce([&](int fd) { al_putin(fd, al_code(0x47, AL_STRING, AL_STRING), static_cast<const char *>(nullptr), ""); }),
              Bytes().i(0).i(1).raw(std::string(1, '\0')).s);
    // Read back: absent set, empty list.
    Pair p;
    put_raw(p.a, Bytes().i(-1).i(0));
    // Filled beforehand so the checks prove the reader clears them: -1 makes the set absent and
    // empty, and count 0 empties the list.
    al_fileset fs{true, {{"fc", "x"}}};
    std::vector<std::string> list{"x"};
    ASSERT_EQ(fw_conversation([&] { return al_getin(p.b, al_code(0x47, AL_FILESET, AL_STRINGS), &fs, &list); }), 0);
    EXPECT_FALSE(fs.present);
    EXPECT_TRUE(fs.files.empty());
    EXPECT_TRUE(list.empty());
    // A table header's entry count is the smaller of its word and the
    // entries that came, and its buffer word is zeroed on receipt.
    al_tabstat t = tabstat_rec();
    // The count word says 5 but only one entry is sent, and the buffer word is non-zero; the
    // reader yields count 1 and buffer 0.
    t.rec.count = 5;
    t.rec.buf = 0x12345678;
    Pair q;
    al_tabstat got;
    ASSERT_EQ(fw_conversation([&] {
                  al_putin(q.a, al_code(0x47, AL_TABSTAT), &t);
                  return al_getin(q.b, al_code(0x47, AL_TABSTAT), &got);
              }),
              0);
    EXPECT_EQ(got.rec.count, 1u);
    EXPECT_EQ(got.entries.size(), 1u);
    EXPECT_EQ(got.rec.buf, 0u);
}

// Bad input for the readers: each case aborts the conversation with its
// errno, having read nothing past the bad part.
TEST(Alist, BadInputIsRefused)
{
    // FWD_MAXBUF is set to 100000 for this test, so a file buffer of 100001 bytes is above it.
    Env cap("FWD_MAXBUF", "100000");
    struct Case {
        const char *what;
        uint32_t code;
        bool reply;
        std::string bytes;
        int err;
    };
    std::vector<Case> cases = {
        {"strings count -1", AL_STAT, false, Bytes().i(-1), EMSGSIZE},
        {"strings count 0x7fffffff", AL_STAT, false, Bytes().i(0x7fffffff), EMSGSIZE},
        {"strings count above the cap", AL_STAT, false, Bytes().i(65537), EMSGSIZE},
        {"cut after the count", AL_STAT, false, Bytes().i(2).str("a"), ECONNRESET},
        {"string without NUL", AL_STAT, false, Bytes().i(1).i(3).raw("abc").i(5), EPROTO},
        {"string of 4097 bytes", AL_GETKEY, false, Bytes().i(4097), EMSGSIZE},
        {"11 files", AL_LOAD, false, Bytes().i(0).i(11), EMSGSIZE},
        {"file count -2", AL_LOAD, false, Bytes().i(0).i(-2), EMSGSIZE},
        {"file named ../x", AL_LOAD, false, Bytes().i(0).i(1).str("../x").buf("x"), EPROTO},
        {"file named /etc/passwd", AL_LOAD, false, Bytes().i(0).i(1).str("/etc/passwd").buf("x"), EPROTO},
        {"file without a name", AL_LOAD, false, Bytes().i(0).i(1).i(0).buf("x"), EPROTO},
        {"file above the cap", AL_LOAD, false, Bytes().i(0).i(1).str("fc").i(100001), EMSGSIZE},
        {"database buffer -1", AL_DB_DOWNLOAD, false, Bytes().str("gw").i(-1), EMSGSIZE},
        {"fixed record of 19", AL_ESCAPE, false, Bytes().i(0).i(19).raw(std::string(19, 'x')), EPROTO},
        {"fixed record of 21", AL_ESCAPE, false, Bytes().i(0).i(21).raw(std::string(21, 'x')), EPROTO},
        {"address array of 6 bytes", AL_FETCH, false, Bytes().i(6).raw("abcdef"), EPROTO},
        {"status array of 87 bytes", AL_STAT, true, Bytes().i(1).i(87).raw(std::string(87, 'x')), EPROTO},
        {"status records past the room", AL_STAT, true, Bytes().i(2).i(176 * 40).raw(std::string(176 * 40, 'x')),
         EMSGSIZE},
        {"table header of 167", AL_TAB_STAT, true, Bytes().i(0).i(167).raw(std::string(167, 'x')), EPROTO},
        {"table header absent", AL_TAB_STAT, true, Bytes().i(0).i(0).i(0), EPROTO},
        {"table values not whole entries", AL_TAB_STAT, true,
         Bytes().i(0).i(168).raw(std::string(168, '\0')).i(8).i(1).i(2), EPROTO},
        {"names past the caller's room", AL_GET_TAB_NAME, true, Bytes().i(2).i(3).str("a").str("b").str("c"),
         EMSGSIZE},
        {"file set of 11 in a reply", AL_FETCH, true, Bytes().i(0).i(11), EMSGSIZE},
        {"cut return code", AL_REFRESH, true, Bytes().i(-1), ECONNRESET},
    };
    // Type numbers with no reader, including 0x20, whose low five bits are 0; the first AL_INT
    // reads the word 1, and the unknown second type fails with EPROTO while the 2 and 3 are left
    // unread.
    for (int t : {0x20 | 0, 7, 8, 9, 10, 11, 12, 13, 14, 15, 27, 28, 29, 30, 31})
        cases.push_back({"unknown type", al_code(0x48, AL_INT, uint32_t(t)), false, Bytes().i(1).i(2).i(3), EPROTO});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Pair p;
        put_raw(p.a, c.bytes);
        // Closing the writing side lets the cut cases meet end of stream at once and fail with
        // ECONNRESET, instead of waiting for bytes that will never come.
        shutdown(p.a, SHUT_WR);
        std::vector<std::string> s1, s2;
        std::optional<std::string> str;
        int32_t i1, i2;
        std::vector<uint32_t> arr;
        fw_escape esc;
        al_fileset fs;
        fw_dbimage db;
        std::vector<fw_status> recs;
        al_tabstat tab;
        // Cleared so the expectation sees the reader's errno and not one left from an earlier
        // case.
        errno = 0;
        int r = fw_conversation([&] {
            switch (c.code) {
            case AL_STAT:
                // The room is 4 records; the "past the room" case offers 176*40 = 7040 bytes,
                // which is 80 records of 88 bytes, and fails with EMSGSIZE.
                return c.reply ? al_getout(p.b, c.code, &i1, al_max(&recs, 4)) : al_getin(p.b, c.code, &s1, &i1);
            case AL_GETKEY: return al_getin(p.b, c.code, &str);
            case AL_LOAD: return al_getin(p.b, c.code, &s1, &fs);
            case AL_DB_DOWNLOAD: return al_getin(p.b, c.code, &str, &db);
            case AL_ESCAPE: return al_getin(p.b, c.code, &s1, &esc);
            case AL_FETCH: return c.reply ? al_getout(p.b, c.code, &i1, &fs) : al_getin(p.b, c.code, &arr);
            case AL_TAB_STAT: return al_getout(p.b, c.code, &i1, &tab);
            // Room for 2 names while 3 arrive, which fails with EMSGSIZE.
            case AL_GET_TAB_NAME: return al_getout(p.b, c.code, &i1, al_max(&s2, 2));
            case AL_REFRESH: return al_getout(p.b, c.code, &i1);
            default: return al_getin(p.b, c.code, &i1, &i2);
            }
        });
        EXPECT_EQ(r, -1);
        EXPECT_EQ(errno, c.err) << strerror(errno);
    }
}

// A parameter of the wrong kind is the caller's error, found before any
// byte moves.
TEST(Alist, WrongParameterKindsAbort)
{
    Pair p;
    std::string s;
    errno = 0;
    // stat's first request argument is a strings list, so a single string is the wrong kind and
    // the call fails with EINVAL.
    EXPECT_EQ(fw_conversation([&] { return al_putin(p.a, AL_STAT, &s, 5); }), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(fw_conversation([&] { return al_putin(p.a, AL_STAT); }), -1);
    // Both failed calls wrote nothing, so the kinds are checked before any byte moves.
    EXPECT_EQ(drain(p.b), "");
}

// Three keep-alives, then the final code: "Please wait..." once, "..."
// twice. A refusal (-1 and the daemon's code) is read whole, so "busy"
// reaches the user as the busy text.
TEST(Alist, KeepAlivesAndRefusals)
{
    {
        Pair p;
        // Each -1 followed by -99 is one keep-alive; the final 0 is the return code.
        put_raw(p.a, Bytes().i(-1).i(-99).i(-1).i(-99).i(-1).i(-99).i(0));
        testing::internal::CaptureStderr();
        int32_t rc = -5;
        EXPECT_EQ(fw_conversation([&] { return al_getout(p.b, AL_REFRESH, &rc); }), 0);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, 0);
        // Keep-alives leave fwd_errno at 0, so they are not taken for a refusal.
        EXPECT_EQ(fwd_errno, 0);
        // "Please wait..." for the first keep-alive and "..." for each of the other two make nine
        // dots in all.
        EXPECT_EQ(err, "Please wait.........");
    }
    {
        // Keep-alives past the deadline end the wait.
        Pair p;
        put_raw(p.a, Bytes().i(-1).i(-99).i(-1).i(-99));
        // A deadline already past: the wait ends on the first keep-alive and the call fails with
        // EAGAIN.
        fwcomm_set_deadline(p.b, fwcomm_now() - 1);
        testing::internal::CaptureStderr();
        int32_t rc;
        EXPECT_EQ(fw_conversation([&] { return al_getout(p.b, AL_REFRESH, &rc); }), -1);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(errno, EAGAIN);
    }
    {
        // The daemon refuses "load" as busy.
        Tcp t;
        int c = fw_callsocket("127.0.0.1", t.port, 2);
        ASSERT_GE(c, 0);
        t.accept_server();
        // The refusal -1 and -8 is queued before al_call runs; al_call reads both words, fails,
        // and leaves FWD_EBUSY in fwd_errno.
        put_raw(t.s, Bytes().i(-1).i(-8));
        std::vector<std::string> targets{"gw"};
        al_fileset fs;
        EXPECT_EQ(fw_conversation([&] { return al_call(c, AL_LOAD, &targets, &fs); }), -1);
        EXPECT_EQ(fwd_errno, FWD_EBUSY);
        testing::internal::CaptureStderr();
        // The busy text comes from fwd_errno, since fwd_strerror(-1) on its own gives "Unknown
        // command".
        rerror(0, -1, "fw load");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "fw load: daemon busy doing another load\n");
        EXPECT_STREQ(fwd_strerror(-1), "Unknown command");
        EXPECT_STREQ(fwd_strerror(0), "Command completed");
        // (the descriptor was closed by al_call)
    }
}

// A daemon that answers version 0 is taken as 0x12000000: no address
// exchange, the peer from the socket.
TEST(Alist, VersionZeroAnswer)
{
    Tcp t;
    int c = fw_callsocket("127.0.0.1", t.port, 2);
    ASSERT_GE(c, 0);
    t.accept_server();
    // A version 0 answer is followed directly by the method and the verified word, with no address
    // between them.
    put_raw(t.s, Bytes().i(0).str("none").i(1));
    EXPECT_EQ(fw_conversation([&] { return al_call(c, AL_REFRESH); }), 0);
    EXPECT_EQ(fwcomm_version(c), FW_VERSION_ZERO);
    // With no exchange, the peer's address comes from the socket, here loopback.
    EXPECT_EQ(fwcomm_peer(c), htonl(INADDR_LOOPBACK));
    wait_in(t.s, 1000);
    // The client sent only its version and the code, and no address, since a version 0 peer skips
    // the exchange.
    EXPECT_EQ(drain(t.s), Bytes().i(FW_VERSION).i(int32_t(AL_REFRESH)).s);
    // An unknown method fails the call as unauthorised.
    Tcp u;
    int d = fw_callsocket("127.0.0.1", u.port, 2);
    u.accept_server();
    // "skey" is not a method this side knows, so al_call fails as unauthorised with the message
    // below and FWD_EUNAUTH.
    put_raw(u.s, Bytes().i(FW_VERSION).i(0x7f000001).str("skey"));
    testing::internal::CaptureStderr();
    EXPECT_EQ(fw_conversation([&] { return al_call(d, AL_REFRESH); }), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Authentication for command refresh failed\n");
    EXPECT_EQ(fwd_errno, FWD_EUNAUTH);
    fwcomm_close(c);
}

// A server that serves conversations one after another: one that stalls,
// one that trickles, one that closes in mid-message each end within their
// deadlines with their messages, and the next client is served.
TEST(Alist, ServerOutlivesBadPeers)
{
    // FWD_WAIT_MS bounds each single wait at 300 ms and FWD_REQUEST_MS bounds a whole request at
    // 900 ms; the stall and trickle cases rely on the two limits differing.
    Env w("FWD_WAIT_MS", "300");
    Env rq("FWD_REQUEST_MS", "900");
    Tcp t;
    int errpipe[2];
    ASSERT_EQ(pipe(errpipe), 0);
    // The child serves four conversations in turn with its stderr going to the pipe; fw_debug
    // makes the reader log why it gave up, and _exit leaves without running the parent's exit
    // handlers.
    pid_t pid = fork();
    if (pid == 0) {
        dup2(errpipe[1], 2);
        fw_debug = 1;
        ProgName = "fwd";
        for (int i = 0; i < 4; i++) {
            int s = fw_get_connection(t.l);
            if (s < 0)
                _exit(2);
            if (serve_one(s, nullptr) < 0)
                herror("fw_serve_accept: aborting command on %d", s);
            fwcomm_close(s);
        }
        _exit(0);
    }
    close(errpipe[1]);
    // The client's opening: version, stat's code and an address. The daemon then answers with
    // version 4, address 4, "none" 4+5 and verified 4, which is 21 bytes.
    auto handshake = [&](int c) {
        put_raw(c, Bytes().i(FW_VERSION).i(int32_t(AL_STAT)).i(0x7f000001));
    };
    // Allows ms plus 1500 ms for the end of stream to come, then requires that the peer closed and
    // that it took less than ms plus 1000.
    auto ends_within = [&](int c, int ms) {
        auto t0 = std::chrono::steady_clock::now();
        std::string got = read_to_eof(c, ms + 1500);
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
        EXPECT_EQ(got.find("<no end>"), std::string::npos);
        EXPECT_LT(took.count(), ms + 1000);
    };
    // 1. Stalls after its handshake.
    int c1 = fw_get_connected_tcp_ms(htonl(INADDR_LOOPBACK), t.port, 2000);
    handshake(c1);
    // The daemon waits 300 ms for a request that never comes, then drops the conversation.
    ends_within(c1, 300);
    fwcomm_close(c1);
    // 2. Trickles its request a byte every 150 ms: each wait is short, the
    //    request's deadline ends it.
    int c2 = fw_get_connected_tcp_ms(htonl(INADDR_LOOPBACK), t.port, 2000);
    handshake(c2);
    // 22 bytes at one every 150 ms would take over 3 s, far past the 900 ms request deadline, so
    // the daemon must close well before the last byte.
    std::string req = Bytes().i(1).str("localhost").i(64);
    auto t0 = std::chrono::steady_clock::now();
    bool closed = false;
    for (char ch : req) {
        if (write(c2, &ch, 1) < 0)
            break;
        pollfd pf{c2, POLLIN, 0};
        // The 21 answer bytes make the socket readable early; read_to_eof with 10 ms then returns
        // them with "<no end>" while the daemon still waits, and only a real close ends the loop.
        if (poll(&pf, 1, 150) == 1 && read_to_eof(c2, 10).find("<no end>") == std::string::npos) {
            closed = true;
            break;
        }
    }
    EXPECT_TRUE(closed);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count(),
              2000);
    fwcomm_close(c2);
    // 3. Closes in the middle of its request.
    int c3 = fw_get_connected_tcp_ms(htonl(INADDR_LOOPBACK), t.port, 2000);
    handshake(c3);
    // (after the daemon's answers, so that it is reading when we go)
    std::string answers;
    // Waits up to 40 rounds of 50 ms for the 21 answer bytes, so that the daemon is reading the
    // request when the cut comes.
    for (int k = 0; k < 40 && answers.size() < 21; k++) {
        wait_in(c3, 50);
        answers += drain(c3);
    }
    EXPECT_EQ(answers.size(), 21u);
    // A targets count of 1 and a string of length 10, of which only 3 bytes arrive before the
    // close.
    put_raw(c3, Bytes().i(1).i(10).raw("loc"));
    fwcomm_close(c3);
    // 4. A good client is served.
    int c4 = fw_callsocket("127.0.0.1", t.port, 2);
    ASSERT_GE(c4, 0);
    int32_t rc = -1;
    std::vector<fw_status> recs;
    std::vector<std::string> targets{"localhost"};
    EXPECT_EQ(fw_conversation([&] {
                  al_call(c4, AL_STAT, &targets, 64);
                  al_getout(c4, AL_STAT, &rc, al_max(&recs, 64));
                  al_call(c4, 0);
                  return 0;
              }),
              0);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(recs.size(), 1u);
    fwcomm_close(c4);
    int status = -1;
    waitpid(pid, &status, 0);
    // The child exits 0 only after accepting all four connections, so the bad peers did not stop
    // it serving.
    EXPECT_EQ(status, 0);
    std::string err;
    char buf[4096];
    ssize_t n;
    while ((n = read(errpipe[0], buf, sizeof buf)) > 0)
        err.append(buf, n);
    close(errpipe[0]);
    auto count = [&](const char *what) {
        int k = 0;
        for (size_t at = err.find(what); at != std::string::npos; at = err.find(what, at + 1))
            k++;
        return k;
    };
    // Two "giving up" lines (the stall and the trickle), one "cannot read buf" (the cut), and one
    // "aborting" for each of those three conversations.
    EXPECT_EQ(count("_readbuf: giving up on"), 2) << err;
    EXPECT_EQ(count("_readbuf: cannot read buf from"), 1) << err;
    EXPECT_EQ(count("aborting command on"), 3) << err;
}
