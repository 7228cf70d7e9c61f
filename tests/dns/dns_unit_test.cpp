// Resolver parts that need no name server: query building, the memory
// cache and its failure rule, the disk cache file, the channel limit and
// abandoning, the name-server list and the status line.
#include <gtest/gtest.h>

#include "dns_harness.h"

namespace {

// A configuration whose only name server is never reached by these tests.
struct Unit : ::testing::Test {
    TempDir dir;
    void SetUp() override
    {
        // Order matters here: the configuration must be in place before bk_init reads it, and
        // dns_reset comes last because it installs test_clock as mx_clock, without which
        // g_clock_offset has no effect on the resolver.
        dns_config(dir, "127.0.2.99");
        ASSERT_EQ(bk_init(), 1);
        dns_reset();
    }
    // Some tests end with lookups still queued, so their channels are freed here before the next
    // test counts on idle ones.
    void TearDown() override { dns_reset(); }
};

TEST(MkQuery, EncodesHeaderAndQuestion)
{
    unsigned char buf[512];
    // 22 bytes: a 12-byte header (id 0x1234, flags 0x0100 for recursion desired, one question,
    // three zero counts), 6 bytes of name (each label behind its length, then the zero root
    // label), then type 15 and class 1 in network byte order.
    const unsigned char want[] = {0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 1, 'a',
                                  2,    'b',  'c',  0,    0,    15,   0, 1};
    // The final dot is optional and an empty label is skipped, so all three spellings must give
    // identical bytes.
    for (const char *name : {"a.bc.", "a.bc", "a..bc"}) {
        ASSERT_EQ(bk_mkquery(0x1234, 0, name, 1, 15, buf, sizeof buf), (int)sizeof want) << name;
        EXPECT_EQ(0, memcmp(buf, want, sizeof want)) << name;
    }
}

TEST(MkQuery, RefusesWhatCannotBeEncoded)
{
    unsigned char buf[600];
    // DNS allows 63 bytes in a label, so 64 is the first length refused. The long name is 60 times
    // 5, or 300 characters; its 600-byte buffer has ample room, so only the limit on the name can
    // cause that refusal.
    std::string long_label = std::string(64, 'a') + ".test.", long_name;
    for (int i = 0; i < 60; i++)
        long_name += "abcd.";
    struct Case {
        const char *what;
        const char *name;
        unsigned char *buf;
        int len;
    } cases[] = {
        {"no buffer", "a.b.", nullptr, 512},
        {"buffer below 16", "a.b.", buf, 15},
        {"label of 64", long_label.c_str(), buf, 512},
        {"name over 255 bytes", long_name.c_str(), buf, 600},
        {"buffer too small for the name", "abcdefghij.klmnop.", buf, 20},
    };
    // The last case gets past the minimum of 16 but still cannot fit: 12 bytes of header, 19 of
    // name and 4 of type and class make 35, against a buffer of 20.
    for (const auto &c : cases)
        EXPECT_EQ(bk_mkquery(1, 0, c.name, 1, 1, c.buf, c.len), -1) << c.what;
}

TEST_F(Unit, CachedAnswerIsGivenInTheSamePassWithoutASocket)
{
    mxc_addok("cached.test.", "192.0.2.5 ");
    // Queued without the final dot, the name must still hit the entry stored with one.
    ASSERT_EQ(mx_lookup_que("cached.test", record_cb, 7, 0, 0), 1);
    mx_bkgnd();
    EXPECT_EQ(g_results[7], std::vector<std::string>{"192.0.2.5 "});
    EXPECT_EQ(nopen, 0);
    EXPECT_EQ(mx_get_handle(0), -1);
}

// The failure rule: only a second failure within 100 seconds is answered
// from the cache, and only real name errors become "invalid_domain".
TEST_F(Unit, CachedFailureRule)
{
    struct Case {
        const char *what;
        std::vector<int> fails; // 1: a name error, 0: a time-out or server trouble
        int age;
        bool hit;
        const char *result;
    } cases[] = {
        {"one name error", {1}, 0, false, ""},
        {"two name errors", {1, 1}, 0, true, "invalid_domain"},
        {"two name errors at 100 s", {1, 1}, 100, true, "invalid_domain"},
        {"two name errors at 101 s", {1, 1}, 101, false, ""},
        {"two time-outs", {0, 0}, 0, true, ""},
        {"name error then time-out", {1, 0}, 0, true, ""},
        {"time-out then name error", {0, 1}, 0, true, ""},
    };
    int tag = 100;
    for (const auto &c : cases) {
        // The reset also sets the clock offset back to 0, so the failures are recorded at age 0
        // and only then aged. Without it, entries of the previous case would count towards this
        // one.
        dns_reset();
        for (int nx : c.fails)
            mxc_addfail("gone.test.", nx);
        g_clock_offset = c.age;
        EXPECT_EQ(mxc_find("gone.test.") >= 0, c.hit) << c.what;
        // A miss would send the lookup on to the name server, so only hits are queued.
        if (!c.hit)
            continue;
        ASSERT_EQ(mx_lookup_que("gone.test.", record_cb, tag, 1, 0), 1);
        mx_bkgnd();
        EXPECT_EQ(g_results[tag], std::vector<std::string>{c.result}) << c.what;
        tag++;
    }
}

TEST_F(Unit, GoodAnswerReplacesCachedFailure)
{
    // Two name errors alone would already be answered as "invalid_domain", so the address below
    // can only come from the later mxc_addok.
    mxc_addfail("back.test.", 1);
    mxc_addfail("back.test.", 1);
    mxc_addok("back.test.", "192.0.2.8 ");
    int i = mxc_find("back.test.");
    ASSERT_GE(i, 0);
    ASSERT_EQ(mx_lookup_que("back.test.", record_cb, 3, 1, 0), 1);
    mx_bkgnd();
    EXPECT_EQ(g_results[3], std::vector<std::string>{"192.0.2.8 "});
}

TEST_F(Unit, CacheIsClearedAfterTwoHoursOrWhenForced)
{
    // dns_reset ages the cache before it zeroes the offset and installs mx_clock, so the forced
    // clearing is repeated under the clock that the offsets below build on.
    mxc_age(1);
    mxc_addok("old.test.", "192.0.2.1 ");
    // Exactly 7200 s still keeps the entry; 7201 s clears it.
    g_clock_offset = 7200;
    mxc_age(0);
    EXPECT_GE(mxc_find("old.test."), 0);
    g_clock_offset = 7201;
    mxc_age(0);
    EXPECT_EQ(mxc_find("old.test."), -1);
    mxc_addok("new.test.", "192.0.2.2 ");
    mxc_age(1);
    EXPECT_EQ(mxc_find("new.test."), -1);
}

TEST_F(Unit, TwoHundredAndFirstLookupIsRefusedAndAbandonedOnesNeverAnswer)
{
    // Equal names are not merged: each call takes a channel of its own. The tags alternate between
    // 5000 and 5001, so each mx_freechan below has to free every channel with its tag, not just
    // the first one found.
    for (int i = 0; i < MX_NCHAN; i++)
        ASSERT_EQ(mx_lookup_que("wait.test.", record_cb, 5000 + i % 2, 0, 0), 1);
    // 2 means that no channel was free, as opposed to 1 for a queued lookup.
    EXPECT_EQ(mx_lookup_que("more.test.", record_cb, 6000, 0, 0), 2);
    mx_freechan(5000);
    mx_freechan(5001);
    for (int x = 0; x < MX_NCHAN; x++)
        EXPECT_EQ(mxchan[x].state, BK_IDLE);
    mx_bkgnd();
    EXPECT_TRUE(g_results.empty());
}

TEST_F(Unit, StatusLine)
{
    int a, b, c, d, e, end = 0;
    double t, u;
    // %n stores the number of characters read and is not counted in sscanf's result, hence 7 for
    // five integers and two doubles. The text must end at that position, so trailing output fails
    // the test too.
    int n = sscanf(mx_status(),
                   "DNS nopen=%d nok=%d nlookups=%d nfailed_real=%d nfailed=%d Total speed=%lf DNS "
                   "speed=%lf%n",
                   &a, &b, &c, &d, &e, &t, &u, &end);
    EXPECT_EQ(n, 7) << mx_status();
    EXPECT_EQ(mx_status()[end], 0) << mx_status();
    EXPECT_EQ(a, nopen);
    EXPECT_EQ(b, mx_nok);
    EXPECT_EQ(e, mx_nfail);
}

TEST(NameServers, DnsHostListTimeoutAndResolvFile)
{
    TempDir d;
    std::string eleven;
    for (int i = 1; i <= 11; i++)
        eleven += "127.0.3." + std::to_string(i) + " ";
    dns_config(d, eleven, "dns_timeout 10\n");
    EXPECT_EQ(bk_init(), 1);
    EXPECT_EQ(bkns_n, 10);
    // Index 9 is the tenth address; the eleventh is dropped.
    EXPECT_STREQ(bkhosts[9], "127.0.3.10");
    // A configured 10 comes out as 35, while the 60 used further down is taken unchanged.
    EXPECT_EQ(bktimeout, 35);

    std::string rc = "# comment\nsearch example\n";
    // The tab and the CRLF ending test the parser: the stored host must be the bare address.
    for (int i = 1; i <= 11; i++)
        rc += "nameserver\t127.0.4." + std::to_string(i) + "\r\n";
    d.write("resolv.conf", rc);
    bk_resolv_conf = strdup(d.file("resolv.conf").c_str());
    // With no dns_host line, the servers have to come from the resolv.conf file.
    dns_config(d, "", "dns_timeout 60\n");
    EXPECT_EQ(bk_init(), 1);
    EXPECT_EQ(bkns_n, 10);
    EXPECT_STREQ(bkhosts[0], "127.0.4.1");
    EXPECT_EQ(bktimeout, 60);
    d.write("resolv.conf", "domain x\n");
    // The ten servers of the previous call must not survive into this one, or it would not return
    // 0.
    EXPECT_EQ(bk_init(), 0);
}

// The disk cache file: "name|result" lines, appended and compacted.
struct Disk : Unit {
    std::string file() const { return dir.read("dns_disk.dat"); }
};

TEST_F(Disk, LineFormatAndNoGrowthOnRepeat)
{
    EXPECT_EQ(dns_disk_add("example.test.", "192.0.2.1 192.0.2.2 ", 1), 1);
    EXPECT_EQ(file(), "example.test.|192.0.2.1 192.0.2.2 \n");
    // A repeat reports success although nothing is appended.
    EXPECT_EQ(dns_disk_add("example.test.", "192.0.2.1 192.0.2.2 ", 1), 1);
    EXPECT_EQ(file(), "example.test.|192.0.2.1 192.0.2.2 \n");
    std::string res;
    EXPECT_EQ(dns_disk_lookup("example.test.", res), 1);
    EXPECT_EQ(res, "192.0.2.1 192.0.2.2 ");
    EXPECT_EQ(dns_disk_lookup("EXAMPLE.test.", res), 0);
}

TEST_F(Disk, RefusesNamesAndResultsThatDoNotFit)
{
    std::string n100 = std::string(99, 'a') + ".", n101 = std::string(100, 'a') + ".";
    struct Case {
        const char *name;
        std::string result;
        int want;
    } cases[] = {
        {n100.c_str(), "192.0.2.1 ", 1},
        {"A-b_9.test.", "192.0.2.1 ", 1},
        {"a", "192.0.2.1 ", 0},
        {n101.c_str(), "192.0.2.1 ", 0},
        {"bad|name.", "192.0.2.1 ", 0},
        {"bad name.", "192.0.2.1 ", 0},
        {"bad\nname.", "192.0.2.1 ", 0},
        {"../x.", "192.0.2.1 ", 0},
        {"pipe.test.", "1.2.3.4|x ", 0},
        {"nl.test.", "host.\nother.test.|1 ", 0},
        {"long.test.", std::string(3997, '1'), 0},
    };
    // Collects accepted records only, in call order, so a refused one must leave no trace in the
    // file. A bar or newline let through would break the "name|result" format: the "nl.test."
    // result would add a line for other.test.
    std::string expect;
    for (const auto &c : cases) {
        EXPECT_EQ(dns_disk_add(c.name, c.result.c_str(), 1), c.want) << c.name;
        if (c.want)
            expect += std::string(c.name) + "|" + c.result + "\n";
    }
    EXPECT_EQ(file(), expect);
}

TEST_F(Disk, CompactsAfterMoreThanHundredReplacements)
{
    // Each name keeps its own result throughout; it is the alternation that makes every call a
    // change. The last call, i = 100, is even and stores two.test., which therefore heads the
    // rewritten file.
    for (int i = 0; i <= 100; i++) {
        std::string res = "192.0.2." + std::to_string(i % 2 ? 1 : 2) + " ";
        dns_disk_add(i % 2 ? "one.test." : "two.test.", res.c_str(), 1);
    }
    // 101 changes of two names: rewritten, one line per name, newest first.
    EXPECT_EQ(file(), "two.test.|192.0.2.2 \none.test.|192.0.2.1 \n");
    EXPECT_NE(access(dir.file("dns_disk.dat.tmp").c_str(), F_OK), 0);
}

TEST_F(Disk, HoldsAtMostThousandAndOneRecords)
{
    // 1002 different names are one more than fits, so the oldest, n0, is dropped while n1 and
    // n1001 stay.
    for (int i = 0; i < 1002; i++)
        dns_disk_add(("n" + std::to_string(i) + ".test.").c_str(), "192.0.2.1 ", 0);
    EXPECT_EQ(dns_disk_count(), 1001);
    std::string res;
    EXPECT_EQ(dns_disk_lookup("n0.test.", res), 0);
    EXPECT_EQ(dns_disk_lookup("n1.test.", res), 1);
    EXPECT_EQ(dns_disk_lookup("n1001.test.", res), 1);
}

TEST_F(Disk, LoadKeepsLastLineOfANameAndCompacts)
{
    // Of the five lines, the one without a bar and the one over 5000 characters are skipped, the
    // carriage return is stripped, and the second a.test. line replaces the first, which leaves
    // two records.
    dir.write("dns_disk.dat", "a.test.|192.0.2.1 \n"
                              "junk-without-bar\n" +
                                  std::string(5000, 'x') + "|1 \n"
                                  "b.test.|192.0.2.2 \r\n"
                                  "a.test.|192.0.2.9 \n");
    ASSERT_EQ(dns_disk_init(), 1);
    std::string res;
    ASSERT_EQ(dns_disk_lookup("a.test.", res), 1);
    EXPECT_EQ(res, "192.0.2.9 ");
    EXPECT_EQ(dns_disk_count(), 2);
    EXPECT_EQ(file(), "b.test.|192.0.2.2 \na.test.|192.0.2.9 \n");
}

TEST_F(Disk, MissingFileOnlyCostsTheFallBack)
{
    EXPECT_EQ(dns_disk_init(), 0);
    // The file cannot be written in a missing directory, so dns_disk_add returns 0, yet the record
    // stays in memory and the lookup still finds it.
    ovc_put(M_WORK, "/nonexistent-orvane-dir/");
    EXPECT_EQ(dns_disk_add("kept.test.", "192.0.2.3 ", 1), 0);
    std::string res;
    EXPECT_EQ(dns_disk_lookup("kept.test.", res), 1);
}

} // namespace
