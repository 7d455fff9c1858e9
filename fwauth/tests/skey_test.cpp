// The one-time password scheme against the published examples, and the
// state files.
#include "fwauth/skey.h"

#include "fwu/error.h"
#include "tests/support/tmpdir.h"

#include <sys/stat.h>

#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

// Turns an eight-byte key into the hex form the tables use: btoa8 fills h (SKEY_HEXLEN digits plus
// the terminator), and every digit is folded to upper case so the comparison does not depend on
// the case btoa8 writes.
std::string upper_hex(const char *k)
{
    char h[SKEY_HEXLEN + 1];
    btoa8(h, k);
    std::string s(h);
    // Each char is cast to unsigned char before toupper, since a negative value other than EOF is
    // undefined there.
    for (char &c : s)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

} // namespace

// The MD4 examples of RFC 2289, appendix C (pass phrase, seed, count, the
// password in hexadecimal and in six words).
TEST(Skey, PublishedMd4Examples)
{
    // Each row is a pass phrase, a seed and a count, with the expected password in hexadecimal and
    // as six words.
    const struct {
        const char *pass, *seed;
        int n;
        const char *hex, *words;
    } rows[] = {
        {"This is a test.", "TeSt", 0, "D1854218EBBB0B51", "ROME MUG FRED SCAN LIVE LACE"},
        {"This is a test.", "TeSt", 1, "63473EF01CD0B444", "CARD SAD MINI RYE COL KIN"},
        {"This is a test.", "TeSt", 99, "C5E612776E6C237A", "NOTE OUT IBIS SINK NAVE MODE"},
        {"AbCdEfGhIjK", "alpha1", 0, "50076F47EB1ADE4E", "AWAY SEN ROOK SALT LICE MAP"},
        {"AbCdEfGhIjK", "alpha1", 1, "65D20D1949B5F7AB", "CHEW GRIM WU HANG BUCK SAID"},
        {"AbCdEfGhIjK", "alpha1", 99, "D150C82CCE6F62D1", "ROIL FREE COG HUNK WAIT COCA"},
        {"OTP's are good", "correct", 0, "849C79D4F6F55388", "FOOL STEM DONE TOOL BECK NILE"},
        {"OTP's are good", "correct", 1, "8C0992FB250847B1", "GIST AMOS MOOT AIDS FOOD SEEM"},
        {"OTP's are good", "correct", 99, "3F3BF4B4145FD74B", "TAG SLOW NOV MIN WOOL KENO"},
    };
    for (const auto &r : rows) {
        // Labels any failure in the loop with its phrase, seed and count.
        SCOPED_TRACE(std::string(r.pass) + " " + r.seed + " " + std::to_string(r.n));
        char k[SKEY_KEYLEN], w[SKEY_WORDSLEN], back[SKEY_KEYLEN];
        // skey_passwd returns 0 on success and leaves the eight-byte key in k.
        ASSERT_EQ(skey_passwd(k, r.seed, r.pass, r.n), 0);
        EXPECT_EQ(upper_hex(k), r.hex);
        EXPECT_STREQ(btoe(w, k), r.words);
        // etob signals success with 1, unlike skey_passwd and atob8, which use 0; decoding the
        // words back and comparing bytes checks both directions of the encoding.
        ASSERT_EQ(etob(back, r.words), 1);
        EXPECT_EQ(memcmp(back, k, SKEY_KEYLEN), 0);
    }
}

// The six-word forms of RFC 2289's other examples: 28 keys that between
// them use words from all over the dictionary.
TEST(Skey, SixWordEncoding)
{
    // Rows carry only the key and its words, so the dictionary is checked apart from the hashing.
    const struct {
        const char *hex, *words;
    } rows[] = {
        {"85C43EE03857765B", "FOWL KID MASH DEAD DUAL OAF"}, {"9E876134D90499DD", "INCH SEA ANNE LONG AHEM TOUR"},
        {"7965E05436F5029F", "EASE OIL FUM CURE AWRY AVIS"}, {"50FE1962C4965880", "BAIL TUFT BITS GANG CHEF THY"},
        {"87066DD9644BF206", "FULL PEW DOWN ONCE MORT ARC"}, {"7CD34C1040ADD14B", "FACT HOOF AT FIST SITE KENT"},
        {"5AA37A81F212146C", "BODE HOP JAKE STOW JUT RAP"},  {"F205753943DE4CF9", "ULAN NEW ARMY FUSE SUIT EYED"},
        {"DDCDAC956F234937", "SKIM CULT LOB SLAM POE HOWL"}, {"B203E28FA525BE47", "LONG IVY JULY AJAR BOND LEE"},
        {"BB9E6AE1979D8FF4", "MILT VARY MAST OK SEES WENT"}, {"63D936639734385B", "CART OTTO HIVE ODE VAT NUT"},
        {"87FEC7768B73CCF9", "GAFF WAIT SKID GIG SKY EYED"}, {"AD85F658EBE383C9", "LEST OR HEEL SCOT ROB SUIT"},
        {"D07CE229B5CF119B", "RITE TAKE GELD COST TUNE RECK"}, {"27BC71035AAF3DC6", "MAY STAR TIN LYON VEDA STAN"},
        {"D51F3E99BF8E6F0B", "RUST WELT KICK FELL TAIL FRAU"}, {"82AEB52D943774E4", "FLIT DOSE ALSO MEW DRUM DEFY"},
        {"4F296A74FE1567EC", "AURA ALOE HURL WING BERG WAIT"},
    };
    for (const auto &r : rows) {
        char k[SKEY_KEYLEN], w[SKEY_WORDSLEN], back[SKEY_KEYLEN];
        // atob8 reads sixteen hex digits into k and returns 0 when they parse.
        ASSERT_EQ(atob8(k, r.hex), 0) << r.hex;
        EXPECT_STREQ(btoe(w, k), r.words);
        ASSERT_EQ(etob(back, r.words), 1) << r.words;
        EXPECT_EQ(memcmp(back, k, SKEY_KEYLEN), 0) << r.words;
    }
}

// Checks the shape of the word table: within each part the words rise in strcmp order, and all
// words of up to three letters come before the four-letter ones.
TEST(Skey, Dictionary)
{
    for (int i = 1; i < SKEY_NWORDS; ++i) {
        size_t a = strlen(skey_words[i - 1]), b = strlen(skey_words[i]);
        // Index 571 is the first four-letter word; the pair across that switch is not in strcmp
        // order, so only the lengths are checked there.
        if (i == 571) {
            EXPECT_LE(a, 3u);
            EXPECT_EQ(b, 4u);
        } else {
            // Both neighbours must fall on the same side of the three/four-letter split.
            EXPECT_EQ(a < 4, b < 4) << i;
            EXPECT_LT(strcmp(skey_words[i - 1], skey_words[i]), 0) << skey_words[i];
        }
    }
    EXPECT_STREQ(skey_words[0], "A");
    EXPECT_STREQ(skey_words[SKEY_NWORDS - 1], "YOKE");
}

// skey_parse takes hex digits, optionally grouped with blanks and in either case, or six words in
// either case with extra blanks; it returns 0 and the key only for text that decodes exactly.
TEST(Skey, ParsingTypedPasswords)
{
    char k[SKEY_KEYLEN];
    const char *hex = "D1854218EBBB0B51";
    char want[SKEY_KEYLEN];
    ASSERT_EQ(atob8(want, hex), 0);
    const struct {
        const char *text;
        int ok;
    } rows[] = {
        {"D1854218EBBB0B51", 1},   {"d185 4218 ebbb 0b51", 1}, {"rome mug fred scan live lace", 1},
        {"  ROME  MUG FRED SCAN LIVE LACE ", 1},
        {"D1854218EBBB0B5", 0},    // fifteen digits
        {"D1854218EBBB0B511", 0},  // seventeen
        {"D1854218EBBB0B5G", 0},
        {"ROME MUG FRED SCAN LIVE", 0},            // five words
        {"ROME MUG FRED SCAN LIVE LACE LACE", 0},  // seven
        {"ROME MUG FRED SCAN LIVE ZZZZ", 0},       // not a dictionary word
        {"ROME MUG FRED SCAN LIVE LACY", 0},       // checksum bits wrong
        {"", 0},
    };
    for (const auto &r : rows) {
        int rc = skey_parse(k, r.text);
        // A row with ok 1 must give rc 0, and any accepted text must give the same key as the hex
        // form.
        EXPECT_EQ(rc == 0, r.ok == 1) << '"' << r.text << '"';
        if (rc == 0) {
            EXPECT_EQ(memcmp(k, want, SKEY_KEYLEN), 0) << r.text;
        }
    }
    // etob tells the two failures apart: -1 when six known words fail their check bits, 0 when
    // there are not six words.
    EXPECT_EQ(etob(k, "ROME MUG FRED SCAN LIVE LACY"), -1);
    EXPECT_EQ(etob(k, "ROME MUG FRED SCAN LIVE"), 0);
}

// Collects every error message into `messages` and keeps the state file inside a temporary
// directory; TearDown calls SkeyFile_clean so a rebuild a test leaves open does not carry into the
// next one.
class SkeyFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The callback appends each message to the string passed as its argument.
        fw_seterrorfunc([](const char *msg, void *arg) { *static_cast<std::string *>(arg) += msg; }, &messages);
        file = dir.path() + "/keys";
    }
    void TearDown() override
    {
        SkeyFile_clean();
        fw_seterrorfunc(nullptr, nullptr);
    }
    // The password a user would type for the challenge n - 1.
    std::string answer(const char *seed, const char *secret, int n)
    {
        char k[SKEY_KEYLEN], w[SKEY_WORDSLEN];
        skey_passwd(k, seed, secret, n);
        return btoe(w, k);
    }
    TmpDir dir;
    std::string file, messages;
};

// skeymakechain writes the account with count 5 and file mode 0600; skeylookup returns 0 when the
// account is found and 1 when it is missing.
TEST_F(SkeyFileTest, LoginsWalkDownTheChain)
{
    ASSERT_EQ(skeymakechain(file.c_str(), "alice", "a secret phrase", "ka4711", 5), 0);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    skey k;
    ASSERT_EQ(skeylookup(&k, file.c_str(), "alice"), 0);
    EXPECT_EQ(k.n, 5);
    EXPECT_EQ(k.seed, "ka4711");
    EXPECT_EQ(skeylookup(&k, file.c_str(), "nobody"), 1);

    // Challenge 4: the answer is position 4 of the chain.
    EXPECT_EQ(skeyverify(&k, answer("ka4711", "wrong phrase", 4).c_str()), 1);
    // Position 3 is refused while the count is 5: only the password one step below the count
    // passes.
    EXPECT_EQ(skeyverify(&k, answer("ka4711", "a secret phrase", 3).c_str()), 1);
    EXPECT_EQ(skeyverify(&k, "not a password"), 1);
    std::string a4 = answer("ka4711", "a secret phrase", 4);
    ASSERT_EQ(skeyverify(&k, a4.c_str()), 0);
    // An accepted answer lowers the count by one in the handle, so it now wants position 3.
    EXPECT_EQ(k.n, 4);
    // The same answer never works twice.
    EXPECT_EQ(skeyverify(&k, a4.c_str()), 1);
    // A fresh lookup reads count 4, so the login was written to the file.
    skey again;
    ASSERT_EQ(skeylookup(&again, file.c_str(), "alice"), 0);
    EXPECT_EQ(again.n, 4);
    ASSERT_EQ(skeyverify(&again, answer("ka4711", "a secret phrase", 3).c_str()), 0);
    // A copy of the account read before that login is out of date: its
    // answer was used.
    EXPECT_EQ(skeyverify(&k, answer("ka4711", "a secret phrase", 3).c_str()), 1);

    // A new chain: length 100, given by its last password.
    char last[SKEY_KEYLEN], hex[SKEY_HEXLEN + 1];
    skey_passwd(last, "ka4711", "new phrase", 100);
    // With a null seed the account keeps the seed it had, which is why the next answer is built
    // from "ka4711".
    ASSERT_EQ(skeynewchain(file.c_str(), "alice", 100, nullptr, btoa8(hex, last)), 0);
    ASSERT_EQ(skeylookup(&k, file.c_str(), "alice"), 0);
    EXPECT_EQ(k.n, 100);
    EXPECT_EQ(skeyverify(&k, answer("ka4711", "new phrase", 99).c_str()), 0);
    // Each call fails with -1: a key that is not hex, a name with a blank, and a user with no
    // stored seed to keep.
    EXPECT_EQ(skeynewchain(file.c_str(), "alice", 10, nullptr, "no good"), -1);
    EXPECT_EQ(skeynewchain(file.c_str(), "new user", 10, "seed", hex), -1);   // blank in the name
    EXPECT_EQ(skeynewchain(file.c_str(), "carol", 10, nullptr, hex), -1);     // no seed to keep

    ASSERT_EQ(skeydelete(file.c_str(), "alice"), 0);
    EXPECT_EQ(skeylookup(&k, file.c_str(), "alice"), 1);
}

TEST_F(SkeyFileTest, DamagedLinesAreSkipped)
{
    dir.write("keys",
              "alice 10 seed1 D1854218EBBB0B51\n"
              "\n"
              "bob x seed2 D1854218EBBB0B51\n"
              "carol 7 seed3 D1854218EBBB0B5\n"
              "dave 7 seed4 D1854218EBBB0B51 extra\n"
              "erin 3 seed5 63473EF01CD0B444\n");
    skey k;
    EXPECT_EQ(skeylookup(&k, file.c_str(), "alice"), 0);
    EXPECT_EQ(skeylookup(&k, file.c_str(), "erin"), 0);
    EXPECT_EQ(k.n, 3);
    // Each damaged line is skipped, so its account reads as missing.
    for (const char *n : {"bob", "carol", "dave"})
        EXPECT_EQ(skeylookup(&k, file.c_str(), n), 1) << n;
    EXPECT_NE(messages.find("bad line 3"), std::string::npos) << messages;
    EXPECT_NE(messages.find("bad line 5"), std::string::npos) << messages;
}

// The rebuild keeps the accounts it names: updated ones with their new
// chain, touched ones as they stand, including logins made meanwhile.
TEST_F(SkeyFileTest, RebuildWorkingCopy)
{
    ASSERT_EQ(skeymakechain(file.c_str(), "keep", "secret one", "s1", 10), 0);
    ASSERT_EQ(skeymakechain(file.c_str(), "change", "secret two", "s2", 10), 0);
    ASSERT_EQ(skeymakechain(file.c_str(), "gone", "secret three", "s3", 10), 0);

    // SkeyFile_Open starts a working copy; only accounts named by Touch or Update survive
    // SaveAndClose, so "gone" is dropped.
    ASSERT_EQ(SkeyFile_Open(file.c_str()), 0);
    EXPECT_EQ(SkeyFile_Touch("keep"), 0);
    // Touch refuses, with -1, an account the file does not hold.
    EXPECT_EQ(SkeyFile_Touch("nobody"), -1);
    EXPECT_EQ(SkeyFile_Update("change", "ROME MUG FRED SCAN LIVE LACE", "NewSeed", 50), 0);
    EXPECT_EQ(SkeyFile_Update("fresh", "63473EF01CD0B444", "s4", 20), 0);
    EXPECT_EQ(SkeyFile_Update("bad", "not a key", "s5", 20), -1);
    // Update refuses with -1 a key that does not parse and a seed containing a blank.
    EXPECT_EQ(SkeyFile_Update("bad", "63473EF01CD0B444", "two words", 20), -1);

    // A login while the rebuild runs.
    skey k;
    ASSERT_EQ(skeylookup(&k, file.c_str(), "keep"), 0);
    // This login brings keep down from 10 to 9 while the working copy is open; the saved file must
    // show 9.
    ASSERT_EQ(skeyverify(&k, answer("s1", "secret one", 9).c_str()), 0);

    ASSERT_EQ(SkeyFile_SaveAndClose(), 0);
    ASSERT_EQ(skeylookup(&k, file.c_str(), "keep"), 0);
    EXPECT_EQ(k.n, 9);
    ASSERT_EQ(skeylookup(&k, file.c_str(), "change"), 0);
    EXPECT_EQ(k.n, 50);
    // The seed is written in lower case, and the key given as six words is stored as hex.
    EXPECT_EQ(k.seed, "newseed");
    EXPECT_EQ(upper_hex(k.key), "D1854218EBBB0B51");
    EXPECT_EQ(skeylookup(&k, file.c_str(), "fresh"), 0);
    EXPECT_EQ(skeylookup(&k, file.c_str(), "gone"), 1);
    EXPECT_NE(dir.read("keys").find("change 50 newseed D1854218EBBB0B51\n"), std::string::npos);

    // Dropped changes leave the file as it was.
    std::string before = dir.read("keys");
    ASSERT_EQ(SkeyFile_Open(file.c_str()), 0);
    SkeyFile_Update("other", "63473EF01CD0B444", "s6", 5);
    // SkeyFile_clean drops the pending copy, so SaveAndClose has nothing to save, returns -1 and
    // leaves the file untouched.
    SkeyFile_clean();
    EXPECT_EQ(SkeyFile_SaveAndClose(), -1);
    EXPECT_EQ(dir.read("keys"), before);
}

namespace {

// A login rewrites its own account's line in place: the other lines stay
// byte for byte, the line keeps its length (a shorter sequence number is
// padded with blanks) and reads back; the next login and a full rewrite
// work on it.
TEST_F(SkeyFileTest, LoginRewritesOnlyItsLine)
{
    ASSERT_EQ(skeymakechain(file.c_str(), "first", "secret one", "s1", 50), 0);
    ASSERT_EQ(skeymakechain(file.c_str(), "user", "secret two", "s2", 100), 0);
    ASSERT_EQ(skeymakechain(file.c_str(), "zlast", "secret three", "s3", 7), 0);
    std::string before = dir.read("keys");
    skey k;
    ASSERT_EQ(skeylookup(&k, file.c_str(), "user"), 0);
    ASSERT_EQ(skeyverify(&k, answer("s2", "secret two", 99).c_str()), 0);
    std::string after = dir.read("keys");
    // The file keeps its size: going from 100 to 99 removes one digit, which becomes a blank at
    // the end of the line.
    ASSERT_EQ(after.size(), before.size());
    size_t at = before.find("user 100 ");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(after.substr(0, at), before.substr(0, at));
    size_t end = before.find('\n', at);
    EXPECT_EQ(after.substr(end), before.substr(end));
    // The count and the text after it shift left by one byte; only the end of the line takes the
    // padding.
    EXPECT_EQ(after.substr(at, 9), "user 99 s");
    EXPECT_EQ(after[end - 1], ' ');
    ASSERT_EQ(skeylookup(&k, file.c_str(), "user"), 0);
    EXPECT_EQ(k.n, 99);
    // The padded line parses again, and the second login is accepted once and refused on replay.
    ASSERT_EQ(skeyverify(&k, answer("s2", "secret two", 98).c_str()), 0);
    EXPECT_EQ(skeyverify(&k, answer("s2", "secret two", 98).c_str()), 1);
    // Deleting another account rewrites the file, and user keeps the count 98 from the last login.
    ASSERT_EQ(skeydelete(file.c_str(), "first"), 0);
    ASSERT_EQ(skeylookup(&k, file.c_str(), "user"), 0);
    EXPECT_EQ(k.n, 98);
}

} // namespace
