// Tests of the manager password file "ctlpass.dat" and the challenge hash:
// round trips for every allowed length, the refusals, the file's form and
// mode, damaged files, a changed host name, and lib_hash against the rule
// recomputed by Python's hashlib in a child process.
#include <gtest/gtest.h>

#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>

#include "pelmo/ctlpass.h"
#include "ctlscramble.h"
#include "lib_hash.h"
#include "pelmo/log.h"
#include "poptest.h"

namespace {

// No log file is opened for these tests. Messages are checked through the live copies sent to
// channel 0, which do not need one.
struct PassTest : ::testing::Test {
    TmpDir d;
    void SetUp() override
    {
        // The reset also puts back the default host name, which matters because stored passwords
        // depend on it and some tests change it.
        fake_reset();
        set_loglvl(LOG_DEBUG);
        logging_on(0);
    }
    void TearDown() override { logging_off(0); }
    std::string pfile() { return d.file("ctlpass.dat"); }
};

// A password of n printable characters that uses the whole printable range.
std::string password_of(int n)
{
    std::string s;
    // 37 and 95 share no factor, so no character repeats within 95 steps. For n = 3 the offsets 3,
    // 40 and 77 give "#Hm".
    for (int i = 0; i < n; i++) s += (char)(' ' + (i * 37 + n) % 95);
    return s;
}

TEST_F(PassTest, RoundTripForEveryLength)
{
    for (int n = 1; n <= CTLPASS_MAX; n++) {
        std::string pw = password_of(n);
        ASSERT_EQ(pop::save_pass(pw.c_str(), d.path.c_str()), 1) << n;
        char got[CTLPASS_MAX + 1];
        // The buffer is filled with x's so that the comparison only succeeds if get_pass writes
        // the terminating zero itself.
        memset(got, 'x', sizeof got);
        ASSERT_EQ(pop::get_pass(got, d.path.c_str()), 1) << n;
        EXPECT_EQ(std::string(got), pw) << n;
        std::string line = read_file(pfile());
        // Each character takes two hex digits, so one character gives a line of 5 bytes and 62
        // characters a line of 127.
        EXPECT_EQ(line.size(), (size_t)(2 * n + 3)) << n; // digits, "00", newline
        EXPECT_EQ(line.find(pw), std::string::npos) << n;  // never in the clear
    }
}

TEST_F(PassTest, LongAndEmptyPasswordsRefused)
{
    // A valid password is stored first, so that the test can show a refused one leaves the file
    // unchanged.
    ASSERT_EQ(pop::save_pass("keepme", d.path.c_str()), 1);
    std::string before = read_file(pfile());
    // The lengths are 63, just above the limit, then 200 and 0.
    const std::string refused[] = {password_of(63), password_of(200), ""};
    for (const auto &pw : refused) {
        // The record is emptied each round, so each refusal must produce its own message.
        fake_reset();
        EXPECT_EQ(pop::save_pass(pw.c_str(), d.path.c_str()), 0) << pw.size();
        EXPECT_TRUE(logged("save_pass: Password must have 1 to 62 characters"));
        EXPECT_EQ(read_file(pfile()), before);
    }
}

TEST_F(PassTest, FileFormAndMode)
{
    // With no umask in force, the mode 0600 checked below must come from save_pass and not from
    // the user's settings.
    mode_t old = umask(0);
    ASSERT_EQ(pop::save_pass("abcde", d.path.c_str()), 1);
    umask(old);
    std::string line = read_file(pfile());
    ASSERT_EQ(line.size(), 13u);
    EXPECT_EQ(line.substr(10), "00\n");
    // The first character that is not a lower-case hex digit is the newline at index 12, behind 10
    // password digits and the two zeros.
    EXPECT_EQ(line.find_first_not_of("0123456789abcdef"), 12u);
    EXPECT_EQ(file_mode(pfile()), 0600);
    // Nothing but the password file is left in the directory.
    DIR *dir = opendir(d.path.c_str());
    int entries = 0;
    // readdir also returns "." and "..", so names starting with a dot are left out of the count.
    while (struct dirent *e = readdir(dir))
        if (e->d_name[0] != '.') entries++;
    closedir(dir);
    EXPECT_EQ(entries, 1);
}

TEST_F(PassTest, MissingFileLeavesPassword)
{
    char got[CTLPASS_MAX + 1] = "unchanged";
    EXPECT_EQ(pop::get_pass(got, d.path.c_str()), 0);
    EXPECT_STREQ(got, "unchanged");
    // A missing file is reported at debug level only, unlike a damaged one, which is logged as an
    // error. The message is seen because SetUp selects debug level.
    EXPECT_TRUE(logged("Debug: get_pass: Cant open password file " + pfile()));
}

TEST_F(PassTest, DamagedFilesAreUnreadable)
{
    ASSERT_EQ(pop::save_pass("abc", d.path.c_str()), 1);
    std::string good = read_file(pfile());
    // The stored byte that unscrambles to a zero at position 1.
    int n = 0;
    // For "abc" the first 8 digits are three scrambled bytes and the zero byte.
    const unsigned char *raw = strtobinx(good.substr(0, 8).c_str(), &n);
    ASSERT_NE(raw, nullptr);
    // Scrambling adds a key byte to each character, modulo 256. Taking 'b' away from the stored
    // byte leaves the key byte alone, and that is what a zero character would be stored as.
    unsigned char zero_at_1 = (unsigned char)(raw[1] - 'b');
    // Digits 2 and 3 hold the byte at position 1; the rest of the line stays valid, so the inner
    // zero is the only damage.
    std::string inner_zero = good.substr(0, 2) + bintostrx(&zero_at_1, 1) + good.substr(4);
    const std::string bad[] = {
        "",                                  // no line
        "\n",                                // empty line
        "00\n",                              // empty password
        good.substr(0, 6) + "\n",            // terminator missing
        good.substr(0, 7) + "\n",            // odd number of digits
        "zz" + good.substr(2),               // not hexadecimal
        "4A4B00\n",                          // upper-case digits
        std::string(2 * 63, '4') + "00\n",   // longer than 62 characters
        inner_zero,                          // a zero inside the password
    };
    for (const auto &b : bad) {
        write_file(pfile(), b);
        fake_reset();
        // A known text in the buffer shows that a failed read does not write a partly decoded
        // password into it.
        char got[CTLPASS_MAX + 1] = "unchanged";
        EXPECT_EQ(pop::get_pass(got, d.path.c_str()), 0) << b;
        EXPECT_STREQ(got, "unchanged") << b;
        EXPECT_TRUE(logged("Error: get_pass: Error reading from password file")) << b;
    }
}

TEST_F(PassTest, OtherHostDoesNotDecode)
{
    ASSERT_EQ(pop::save_pass("secret-pw", d.path.c_str()), 1);
    fake.host = "other.host.example";
    char got[CTLPASS_MAX + 1] = "";
    // Either outcome is allowed: the wrong key may produce a zero inside the text, which get_pass
    // refuses, or just different characters. Only getting the real password back would be wrong.
    if (pop::get_pass(got, d.path.c_str())) {
        EXPECT_STRNE(got, "secret-pw");
    }
    // Key byte i depends on the host name up to position i, and only the
    // first 20 characters of the name count.
    const char *pw = "a-password-of-25-letters!";
    fake.host = "mail.test.example";
    ASSERT_EQ(pop::save_pass(pw, d.path.c_str()), 1);
    std::string a = read_file(pfile());
    // This name has exactly 20 characters and agrees with the one before in the first 17, so the
    // files must differ. The longer name below begins with the same 20 characters and must give
    // the same file.
    fake.host = "mail.test.example.co";
    ASSERT_EQ(pop::save_pass(pw, d.path.c_str()), 1);
    EXPECT_NE(read_file(pfile()), a);
    std::string b = read_file(pfile());
    fake.host = "mail.test.example.com.long";
    ASSERT_EQ(pop::save_pass(pw, d.path.c_str()), 1);
    EXPECT_EQ(read_file(pfile()), b);
}

TEST_F(PassTest, MissingDirectoryFailsToSave)
{
    // save_pass does not create missing directories; the system's reason is appended to its
    // message.
    EXPECT_EQ(pop::save_pass("abc", d.file("no/such").c_str()), 0);
    EXPECT_TRUE(logged("Error: save_pass: Cant open password file " + d.file("no/such") +
                       "/ctlpass.dat - No such file or directory"));
}

TEST_F(PassTest, ScrambleHelpers)
{
    // The values cover a zero byte, a leading zero digit and the highest byte, which a careless
    // signed conversion would get wrong.
    const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff};
    EXPECT_STREQ(bintostrx(bytes, 4), "000fa0ff");
    int n = 0;
    const unsigned char *b = strtobinx("000fa0ff", &n);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(n, 4);
    EXPECT_EQ(memcmp(b, bytes, 4), 0);
    // Three digits cannot form whole bytes, so the result is null. hextobinx reports a bad digit
    // with -1, which no valid pair can give.
    EXPECT_EQ(strtobinx("abc", &n), nullptr);
    EXPECT_EQ(hextobinx("7f"), 0x7f);
    EXPECT_EQ(hextobinx("g0"), -1);
    std::string high = "\x01\x7f\x80\xfe";
    const char *h = x_hide("host", high.c_str());
    ASSERT_NE(h, nullptr);
    // The result is copied into a string so that it does not depend on what later calls do with
    // the returned pointer.
    std::string hidden = h;
    EXPECT_EQ(std::string(x_unhide("host", hidden.c_str())), high);
    // CTL_HIDE_MAX characters are the most that x_hide accepts: one more gives null, and exactly
    // that many make the round trip below.
    EXPECT_EQ(x_hide("host", std::string(CTL_HIDE_MAX + 1, 'a').c_str()), nullptr);
    std::string longest(CTL_HIDE_MAX, 'q');
    hidden = x_hide("host", longest.c_str());
    EXPECT_EQ(std::string(x_unhide("host", hidden.c_str())), longest);
}

struct HashCase {
    const char *pass;
    int challenge;
};

TEST_F(PassTest, HashFollowsTheDocumentedRule)
{
    // The challenges include both ends of the int range. The lowest value is written as a
    // subtraction because 2147483648 does not fit an int.
    const HashCase cases[] = {
        {"secret", 0}, {"secret", 1}, {"secret", 123456789}, {"secret", -1},
        {"", 42}, {"a much longer manager password with spaces", 2147483647},
        {"x", -2147483647 - 1},
    };
    std::vector<std::string> args;
    // Passwords and challenges alternate in the argument list, and the script steps through it in
    // twos. The empty password is passed on as an empty argument.
    for (const auto &c : cases) {
        args.push_back(c.pass);
        args.push_back(std::to_string(c.challenge));
    }
    // The rule is SHA-256 over the challenge as four big-endian bytes followed by the password,
    // with the first three digest bytes as the result. The mask turns -1 into ffffffff, the same
    // bits the int has.
    std::string py = run_python(
        "import sys, hashlib, struct\n"
        "a = sys.argv[1:]\n"
        "for i in range(0, len(a), 2):\n"
        "    d = hashlib.sha256(struct.pack('>I', int(a[i + 1]) & 0xffffffff) + a[i].encode()).digest()\n"
        "    print(d[0] << 16 | d[1] << 8 | d[2])\n",
        args);
    std::string want;
    for (const auto &c : cases) {
        int h = lib_hash(c.pass, c.challenge);
        EXPECT_GE(h, 0);
        // Three bytes give at most 2^24 - 1 = 16777215.
        EXPECT_LE(h, 16777215);
        // The newline goes between the numbers only, because run_python strips the trailing one
        // from its output.
        want += (want.empty() ? "" : "\n") + std::to_string(h);
    }
    EXPECT_EQ(py, want);
}

TEST_F(PassTest, HashDependsOnEveryBitAndCharacter)
{
    const char *pw = "manager-Pass1";
    int base = lib_hash(pw, 0x5a5a1234);
    EXPECT_EQ(lib_hash(pw, 0x5a5a1234), base);
    // A 24-bit result could collide for some inputs, but these are fixed, so the outcome is the
    // same on each run.
    for (int bit = 0; bit < 32; bit++)
        EXPECT_NE(lib_hash(pw, (int)(0x5a5a1234u ^ (1u << bit))), base) << bit;
    std::string s = pw;
    for (size_t i = 0; i < s.size(); i++) {
        std::string t = s;
        // Flipping the lowest bit changes the character but cannot make it zero here, so the
        // string keeps its length of 13.
        t[i] = (char)(t[i] ^ 1);
        EXPECT_NE(lib_hash(t.c_str(), 0x5a5a1234), base) << i;
    }
}

} // namespace
