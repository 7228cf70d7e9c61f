// Tests of the POP-side utility library: bounded strings, parsing, growable
// texts, file and process helpers, and the RFC 822 date checked by Python's
// email.utils in a child process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ov_conf/ov_conf.h"
#include "pelmo/inip.h"
#include "pelmo/lib.h"
#include "pelmo/log.h"
#include "poptest.h"

namespace {

// Captures the live log copy on channel 0 at debug level.
struct UtilTest : ::testing::Test {
    // Clearing the fake first means that logged() finds only lines written during the current
    // test.
    void SetUp() override
    {
        fake_reset();
        set_loglvl(LOG_DEBUG);
        logging_on(0);
    }
    void TearDown() override { logging_off(0); }
};

// len counts characters without the final zero, so a buffer needs len + 1 bytes. The copy cases
// leave dst unused.
struct CopyCase {
    const char *dst, *src;
    int len;
    const char *want;
};

TEST_F(UtilTest, BoundedCopyAndAppend)
{
    const CopyCase cpy[] = {
        {"", "abcdefghijklmnopqrst", 9, "abcdefghi"},
        {"", "abc", 9, "abc"},
        {"", "abc", 0, ""},
    };
    for (const auto &c : cpy) {
        // Exactly len + 1 bytes for the longest case: with len 9 the final zero falls on bf[9],
        // the last one.
        char bf[10];
        memset(bf, 'x', sizeof bf);
        ncpy(bf, c.src, c.len);
        EXPECT_STREQ(bf, c.want) << c.src;
        EXPECT_EQ(bf[c.len], 0);
    }
    const CopyCase cat[] = {
        {"abcdefgh", "xyz", 10, "abcdefghxy"},
        {"ab", "cd", 10, "abcd"},
        {"abcdefghijkl", "z", 10, "abcdefghij"}, // already too long: cut at len
        {"", "", 10, ""},
    };
    for (const auto &c : cat) {
        // The fill with 'x' gives the check of bf[len] its meaning: for "ab" + "cd" strcpy and the
        // append end the text by bf[4], so the zero at bf[10] must be written by ncat separately.
        char bf[16];
        memset(bf, 'x', sizeof bf);
        strcpy(bf, c.dst);
        ncat(bf, c.src, c.len);
        EXPECT_STREQ(bf, c.want) << c.dst << "+" << c.src;
        EXPECT_EQ(bf[c.len], 0);
    }
}

TEST_F(UtilTest, CaseHandling)
{
    EXPECT_EQ(strcmpnc("Hello", "hELLO"), 0);
    // By byte value 'B' (66) sorts before 'a' (97); the negative result shows that the letters are
    // compared after folding.
    EXPECT_LT(strcmpnc("a", "B"), 0);
    EXPECT_GT(strcmpnc("abd", "ABC"), 0);
    EXPECT_LT(strcmpnc("ab", "abc"), 0);
    // The cast matters where char is signed: '\xc4' would be a negative index into the table.
    EXPECT_EQ(charmap[(unsigned char)'\xc4'], 0xc4); // only ASCII letters change
    char s[] = "MiXed-1\xc4";
    EXPECT_STREQ(strupr(s), "MIXED-1\xc4");
    EXPECT_STREQ(strlwr(s), "mixed-1\xc4");
    char t[] = "ABC";
    EXPECT_STREQ(pop::mystrlwr(t), "abc");
}

struct StripCase {
    char *(*fn)(char *);
    const char *in, *want;
};

TEST_F(UtilTest, StripFunctionsReturnNewEnd)
{
    const StripCase cases[] = {
        {strip_crlf, "line\r\nrest", "line"},
        {strip_crlf, "line\nrest", "line"},
        {strip_crlf, "none", "none"},
        {pop::strip_spaces, " a b  c ", "abc"},
        {strip_, "_a_b__c_", "abc"},
    };
    // The returned pointer is the address of the new final zero, so a caller gets the length as
    // end - bf without another strlen.
    for (const auto &c : cases) {
        char bf[32];
        strcpy(bf, c.in);
        char *end = c.fn(bf);
        EXPECT_STREQ(bf, c.want);
        EXPECT_EQ(end, bf + strlen(c.want));
    }
}

TEST_F(UtilTest, NumberAndPrefixTests)
{
    // Digits, '.', ',' and '*' are accepted and an empty text passes too; a sign or a blank makes
    // it fail.
    const std::pair<const char *, int> nums[] = {
        {"", 1}, {"123", 1}, {"1.2,3*", 1}, {"12a", 0}, {"-1", 0}, {" 1", 0}};
    for (auto &n : nums) EXPECT_EQ(xisnumber(n.first), n.second) << n.first;

    // The two texts agree on indexes 0 to 98 and differ at index 99, 'q' against 'p', so comparing
    // even one more character would turn the match into a failure.
    std::string long_prefix(120, 'p');
    std::string text = std::string(99, 'p') + "q" + std::string(30, 'p');
    EXPECT_EQ(lib_match("hello world", "hello"), 1);
    EXPECT_EQ(lib_match("hello", "Hello"), 0);
    EXPECT_EQ(lib_match("hello", ""), 1);
    EXPECT_EQ(lib_match("he", "hello"), 0);
    EXPECT_EQ(lib_match(text.c_str(), long_prefix.c_str()), 1); // only 99 characters count
    EXPECT_EQ(imin(3, -2), -2);
}

TEST_F(UtilTest, NextWordAndRest)
{
    // Each call continues from the rest the call before it stored. Quotes keep a blank inside a
    // word, and once only the line end is left the word is empty rather than null.
    char line[] = "  \"two words\" next\tlast\r\n";
    char *rest = nullptr;
    EXPECT_STREQ(get_nextword(line, &rest), "two words");
    EXPECT_STREQ(get_nextword(rest, &rest), "next");
    EXPECT_STREQ(get_nextword(rest, &rest), "last");
    EXPECT_STREQ(get_nextword(rest, &rest), "");

    char open_quote[] = "\"unterminated text";
    EXPECT_STREQ(get_nextword(open_quote, &rest), "unterminated text");
    EXPECT_EQ(*rest, 0);

    // p stops at the line end without skipping it. The '\r' is still in r although the returned
    // text ends before it, so that text is a copy and not a part of r.
    char r[] = " \t rest of line\r\nnext";
    char *p = r;
    EXPECT_STREQ(get_rest(&p), "rest of line");
    EXPECT_STREQ(p, "\r\nnext");

    // One call gives at most 511 characters and moves the pointer by just as many, so the other
    // 189 of the 700 are left for a further call.
    std::string big(700, 'x');
    char *q = big.data();
    EXPECT_EQ(strlen(get_rest(&q)), 511u);
    EXPECT_EQ(q, big.data() + 511);
}

struct SplitCase {
    const char *line, *sep;
    int tmax, want;
    bool warns;
};

TEST_F(UtilTest, TokenSplit)
{
    // The usable number of tokens is tmax - 5: with 10, eight words give 5 and a warning; with 8,
    // two words still fit; with 5 not even one does.
    const SplitCase cases[] = {
        {"a b c d e f g h", " ", 10, 5, true},
        {"a,,b, c", ", ", 10, 3, false},
        {"  ", " ", 10, 0, false},
        {"a b", " ", 8, 2, false},
        {"one", " ", 5, 0, true},
    };
    for (const auto &c : cases) {
        // Clears the log for each case, or the warning of an earlier line would count for a later
        // one.
        fake_reset();
        char bf[64];
        strcpy(bf, c.line);
        char *p[16];
        int n = token_split(bf, p, c.sep, c.tmax);
        EXPECT_EQ(n, c.want) << c.line;
        // The list ends with a null pointer, so the array needs one slot more than the tokens
        // returned.
        EXPECT_EQ(p[n], nullptr);
        EXPECT_EQ(logged("Info: Too many tokens on line"), c.warns) << c.line;
    }
    // Every character of the separator text separates by itself, and a run such as ",," or ", "
    // yields no empty token.
    char bf[] = "a,,b, c";
    char *p[10];
    token_split(bf, p, ", ", 10);
    EXPECT_STREQ(p[0], "a");
    EXPECT_STREQ(p[1], "b");
    EXPECT_STREQ(p[2], "c");
}

TEST_F(UtilTest, GrowableText)
{
    // A null pointer is a valid empty text: it can be read, measured and appended to, and the
    // first append creates the object.
    SS *s = nullptr;
    EXPECT_STREQ(sbf(s), "");
    EXPECT_EQ(slen(s), 0);
    std::string want;
    for (int i = 0; i < 200; i++) {
        // Lengths run from 0 to 6, so empty pieces are mixed in; the 200 pieces add up to 594
        // characters, appended in small steps to make the text grow.
        std::string piece(i % 7, (char)('a' + i % 26));
        scat(&s, piece.c_str());
        want += piece;
    }
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->sig, SS_LIVE);
    EXPECT_EQ(sbf(s), want);
    EXPECT_EQ(slen(s), (int)want.size());
    // The length stays below the allocated size, which leaves room for the final zero.
    EXPECT_LT(s->l, s->sz);
    sfree(&s);
    EXPECT_EQ(s, nullptr);
    scat(&s, "");
    EXPECT_STREQ(sbf(s), "");
    sfree(&s);
}

TEST_F(UtilTest, BoundedFormat)
{
    char bf[8];
    memset(bf, 'x', sizeof bf);
    // The result is the full length, 10, as with snprintf, although only 6 characters fit; a
    // result above the size tells the caller of the cut.
    EXPECT_EQ(ssnprintf(bf, sizeof bf, "%s", "abcdefghij"), 10);
    EXPECT_STREQ(bf, "abcdef"); // count - 2 characters
    // With room for one byte only the final zero is written.
    char one[1] = {'x'};
    ssnprintf(one, 1, "%d", 5);
    EXPECT_EQ(one[0], 0);

    // The same limit of count - 2 shows here: a buffer of 20 holds 18 characters of the message.
    char bt[20];
    EXPECT_EQ(make_backtrace(bt, sizeof bt), 0);
    EXPECT_EQ(strlen(bt), 18u);
    char big[200];
    make_backtrace(big, sizeof big);
    EXPECT_STREQ(big, "backtrace:16: execinfo.h not included, so no backtrace produced\n");
}

TEST_F(UtilTest, Timers)
{
    // Sleeps 20 ms but asks for only 15, to allow for coarse clocks; there is no upper limit,
    // since a busy machine may wake the process late.
    int64_t m0 = lib_msecs();
    usleep(20000);
    int64_t m1 = lib_msecs();
    EXPECT_GE(m1 - m0, 15);
    int64_t now = (int64_t)time(nullptr);
    // The two clock readings may fall on either side of a full second, so a difference of 1 is
    // accepted.
    EXPECT_LE(std::llabs(lib_timesec() - now), 1);
    EXPECT_LE(std::llabs(lib_gmtime() - now), 1);
    EXPECT_GE(lib_msecs_cpu(), 0);
}

TEST_F(UtilTest, FileHelpers)
{
    TmpDir d;
    std::string f = d.file("a.txt");
    EXPECT_EQ(file_exists(f.c_str()), 0);
    write_file(f, "x");
    EXPECT_EQ(file_exists(f.c_str()), 1);

    FILE *fp = myfopen(f.c_str(), "r");
    ASSERT_NE(fp, nullptr);
    EXPECT_TRUE(fcntl(fileno(fp), F_GETFD) & FD_CLOEXEC);
    // One successful open makes exactly one start and one end call to the server's service;
    // checked here, before the next myfopen can add to the counts.
    EXPECT_EQ(fake.pf_start19, 1);
    EXPECT_EQ(fake.pf_end19, 1);
    // Takes the address of the pointer so that it can set it to null, which makes a second close
    // of the same file detectable.
    myfclosep(&fp);
    EXPECT_EQ(fp, nullptr);
    EXPECT_EQ(myfopen(d.file("missing").c_str(), "r"), nullptr);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    EXPECT_EQ(close_on_exec(fds[0]), 0);
    EXPECT_TRUE(fcntl(fds[0], F_GETFD) & FD_CLOEXEC);
    // Closed to make fcntl fail. Nothing may open a descriptor before the next call, because the
    // number would be reused and the call would succeed.
    close(fds[0]);
    EXPECT_EQ(close_on_exec(fds[0]), -1);
    EXPECT_TRUE(logged("Error doing close on exit fcntl"));
    close(fds[1]);
}

TEST_F(UtilTest, NullCloseAborts)
{
    FILE *fp = nullptr;
    // The statement runs in a child process, so the abort does not end the test program; the empty
    // pattern accepts any error text.
    EXPECT_DEATH(myfclosep(&fp), "");
}

TEST_F(UtilTest, MkdirModeIgnoresUmask)
{
    TmpDir d;
    // This mask would turn a plain mkdir with 0755 into 0700, so finding 0755 shows that the
    // requested mode wins.
    mode_t old = umask(077);
    EXPECT_EQ(ux_mymkdir(d.file("open").c_str(), 0755), 0);
    EXPECT_EQ(file_mode(d.file("open")), 0755);
    // umask can only be read by setting it: this call returns the mask in force and leaves 0
    // behind, until the end of the test restores the first one.
    EXPECT_EQ(umask(0), 077); // the mask is left as it was
    EXPECT_EQ(ux_mymkdir(d.file("closed").c_str(), 0700), 0);
    EXPECT_EQ(file_mode(d.file("closed")), 0700);
    EXPECT_EQ(ux_mymkdir(d.file("closed").c_str(), 0700), -1);
    umask(old);
}

TEST_F(UtilTest, FreeSpace)
{
    TmpDir d;
    int64_t kb = pop::lib_freespace(d.path.c_str());
    EXPECT_GT(kb, 0);
    EXPECT_NE(kb, 100000000);
    EXPECT_EQ(pop::lib_freespace(d.file("no/such/dir").c_str()), -1);
}

TEST_F(UtilTest, StatToLog)
{
    TmpDir d;
    std::string f = d.file("s");
    write_file(f, "x");
    // chmod is not subject to the umask, so the mode is exactly 0640, shown as rw-r-----.
    chmod(f.c_str(), 0640);
    EXPECT_EQ(stat_to_log(f.c_str()), 0);
    EXPECT_TRUE(logged("file stats for '" + f + "':"));
    EXPECT_TRUE(logged("  permissions:  -rw-r-----"));
    EXPECT_TRUE(logged("  last mod:     "));
    EXPECT_NE(stat_to_log(d.file("missing").c_str()), 0);
}

TEST_F(UtilTest, TestFilesCountsAndCleansUp)
{
    TmpDir d;
    ASSERT_EQ(load_conf(d, "work_path " + d.path + "\nmax_sessions 5000\n"), 0);
    // 256 is the least it tries for, even when asked for 10.
    EXPECT_EQ(lib_test_files(10), 256);
    EXPECT_TRUE(logged("lib_test_files: Asked for = 10"));
    EXPECT_FALSE(exists(d.file("xtest0.tmp")));
    // Asking for 5000 is cut to 4000 files, so the soft limit is raised to 4200, which leaves 200
    // for descriptors that are already open.
    struct rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_max == RLIM_INFINITY || rl.rlim_max >= 4200) {
        rl.rlim_cur = 4200;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    // Read again because the limit may not have been raised; the result below is exact only if it
    // was, otherwise 4000 is just the upper bound.
    getrlimit(RLIMIT_NOFILE, &rl);
    int n = lib_test_files(5000);
    if (rl.rlim_cur >= 4200) EXPECT_EQ(n, 4000);
    else EXPECT_LE(n, 4000);
    EXPECT_TRUE(logged("max_sessions setting of 5000 requires more than 4000 file handles - limiting to 4000"));
    EXPECT_FALSE(exists(d.file("xtest1.tmp")));
    // A link planted at one of the names is removed, its target untouched.
    std::string target = d.file("victim");
    { FILE *f = fopen(target.c_str(), "w"); fputs("keep", f); fclose(f); }
    ASSERT_EQ(symlink(target.c_str(), d.file("xtest3.tmp").c_str()), 0);
    EXPECT_EQ(lib_test_files(10), 256);
    struct stat st;
    // stat gives the size of the target: still the 4 bytes of "keep", so it was not emptied
    // through the link. lstat below looks at the link itself and must fail.
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4);
    EXPECT_NE(lstat(d.file("xtest3.tmp").c_str(), &st), 0);
    // No test file can be created in a directory that does not exist, so the count is 0.
    ASSERT_EQ(load_conf(d, "work_path " + d.file("missing") + "\n"), 0);
    EXPECT_EQ(lib_test_files(300), 0);
    ovc_clear();
}

// lib_detach in a child: the child's parent side must exit 0 at once, and
// the detached grandchild reports its session and standard descriptors.
TEST_F(UtilTest, DetachStartsNewSession)
{
    // The grandchild is not a child of the test and cannot be waited for; the pipe is how its
    // findings get back.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The branch leaves through _exit, so neither buffered output nor exit handlers copied from
    // the test program run a second time.
    if (pid == 0) {
        close(fds[0]);
        if (lib_detach() != 0) _exit(3);
        struct stat null_st, st;
        stat("/dev/null", &null_st);
        // Every descriptor must be open and have the device number of /dev/null; comparing st_rdev
        // works whatever path was used to open it.
        bool nulls = true;
        for (int fd = 0; fd <= 2; fd++)
            nulls = nulls && fstat(fd, &st) == 0 && st.st_rdev == null_st.st_rdev;
        // A session leader has a session id equal to its process id. Capitals mean passed, so "SN"
        // is the full success.
        char r[2] = {getsid(0) == getpid() ? 'S' : 's', nulls ? 'N' : 'n'};
        if (write(fds[1], r, 2) != 2) _exit(4);
        _exit(0);
    }
    // Without this the read below could wait forever if the grandchild ended without writing, as
    // the test itself would hold the write end open.
    close(fds[1]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    char r[3] = {0, 0, 0};
    ASSERT_EQ(read(fds[0], r, 2), 2);
    close(fds[0]);
    EXPECT_STREQ(r, "SN");
}

// Runs Python's email.utils on a date text; gives "epoch offset dayname".
std::string python_parse(const std::string &date)
{
    // The date travels as an argument and not inside the program text, so it needs no quoting.
    return run_python("import sys, email.utils as u\n"
                      "d = u.parsedate_to_datetime(sys.argv[1])\n"
                      "print(int(d.timestamp()), int(d.utcoffset().total_seconds()),"
                      " d.strftime('%a'))\n",
                      {date});
}

// In tz the sign is reversed, as POSIX has it: "EET-2" lies two hours east, giving "+0200" and
// 7200 seconds, and "NST+3:30" gives -12600.
struct ZoneCase {
    const char *tz, *suffix;
    int offset;
};

TEST_F(UtilTest, RcvdDateParsesBackInEveryZone)
{
    const ZoneCase zones[] = {
        {"UTC0", "+0000", 0},          {"EET-2", "+0200", 7200},
        {"IST-5:30", "+0530", 19800},  {"NST+3:30", "-0330", -12600},
        {"EST+5", "-0500", -18000},    {"CHAST-12:45", "+1245", 45900},
    };
    const char *old = getenv("TZ");
    // A copy, because the setenv calls below may invalidate the pointer that getenv returned.
    std::string saved = old ? old : "";
    const std::string months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    for (const auto &z : zones) {
        setenv("TZ", z.tz, 1);
        // Makes the C library take over the changed TZ before the date is built.
        tzset();
        int64_t t0 = (int64_t)time(nullptr);
        std::string d = pop::rcvd_date();
        EXPECT_TRUE(fits(d, "Aaa, 99 Aaa 9999 99:99:99 +9999")) << d;
        EXPECT_EQ(months.find(d.substr(8, 3)) % 3, 0u) << d;
        EXPECT_EQ(d.substr(d.size() - 5), z.suffix) << z.tz;
        long epoch = 0;
        int off = 0;
        char day[8] = "";
        std::string py = python_parse(d);
        ASSERT_EQ(sscanf(py.c_str(), "%ld %d %7s", &epoch, &off, day), 3) << py;
        // t0 was read before the date was made, so the parsed time cannot be earlier; 2 seconds
        // are allowed for a slow run.
        EXPECT_GE(epoch, t0) << d;
        EXPECT_LE(epoch, t0 + 2) << d;
        EXPECT_EQ(off, z.offset) << d;
        EXPECT_EQ(d.substr(0, 3), day) << d;
    }
    // An unset TZ is not the same as an empty one, so it is removed again if it was not set
    // before.
    if (old) setenv("TZ", saved.c_str(), 1);
    else unsetenv("TZ");
    tzset();
}

TEST_F(UtilTest, RcvdDateUsesTimezoneSetting)
{
    TmpDir d;
    // The configured name replaces the numeric offset at the end of the date.
    ASSERT_EQ(load_conf(d, "timezone EST\n"), 0);
    std::string s = pop::rcvd_date();
    EXPECT_EQ(s.substr(s.size() - 4), " EST");
    ovc_clear();
}

} // namespace
