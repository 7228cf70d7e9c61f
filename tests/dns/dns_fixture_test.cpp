// Resolver against the Python fixture fake_dns.py on loopback port 53:
// malformed and hostile answers, an answer split across two writes, the
// memory cache counted at the server, the disk cache once the server is
// gone, abandoning a lookup, lookups waiting for a socket, and switching
// from a silent server to a working one.
#include <gtest/gtest.h>

#include "dns_harness.h"

namespace {

// Hostile answers and the cache rules: one answering fixture on 127.0.2.54.
struct Hostile : ::testing::Test {
    TempDir dir;
    ServerProc srv;
    void SetUp() override
    {
        ASSERT_TRUE(start_fixture(srv, dir, "127.0.2.54", "q.log"));
        dns_config(dir, "127.0.2.54");
        ASSERT_EQ(bk_init(), 1);
        dns_reset();
    }
    void TearDown() override { dns_reset(); }
};

TEST_F(Hostile, MalformedAnswersEndInTemporaryFailure)
{
    struct Case {
        const char *name;
        bool at_once; // ends without waiting for the query time-out
    } cases[] = {
        {"len8000.bad", true},    {"servfail.bad", true}, {"refused.bad", true},
        {"ancount50.bad", false}, {"selfptr.bad", false}, {"label40.bad", false},
        {"rdlen2.bad", false},    {"cut.bad", false},
    };
    int tag = 1;
    for (const auto &c : cases) {
        g_clock_offset = 0;
        ASSERT_EQ(mx_lookup_que(c.name, record_cb, tag, 0, 0), 1);
        bool ended = dns_run([&] { return !g_results[tag].empty(); }, c.at_once ? 3000 : 300);
        EXPECT_EQ(ended, c.at_once) << c.name;
        if (!ended) {
            g_clock_offset = bktimeout + 1;
            dns_run([&] { return !g_results[tag].empty(); }, 2000);
        }
        EXPECT_EQ(g_results[tag], std::vector<std::string>{""}) << c.name;
        EXPECT_EQ(nopen, 0) << c.name;
        tag++;
    }
    // The resolver still works after all of them.
    EXPECT_EQ(dns_lookup("after.ok", 0, tag), std::vector<std::string>{"192.0.2.10 "});
}

// Answers without records: an empty answer without SOA is no real negative
// answer and gives a temporary failure; real NODATA answers for both the MX
// and the address query give the permanent one. Neither is cached as a
// name error: the third lookup within 100 s (a cached failure) is temporary.
TEST_F(Hostile, AnswersWithoutRecords)
{
    struct Case {
        const char *name;
        const char *result;
    } cases[] = {
        {"dom.nosoa", ""},
        {"dom.withsoa", "invalid_domain"},
    };
    int tag = 1;
    for (const auto &c : cases) {
        for (int i = 0; i < 2; i++, tag++)
            EXPECT_EQ(dns_lookup(c.name, 0, tag), std::vector<std::string>{c.result}) << c.name << i;
        EXPECT_EQ(query_count(dir, "q.log", std::string(c.name) + ". 1"), 2) << c.name;
        ASSERT_EQ(mx_lookup_que(c.name, record_cb, tag, 0, 0), 1);
        mx_bkgnd(); // answered from the cache in the same pass
        EXPECT_EQ(g_results[tag], std::vector<std::string>{""}) << c.name;
        tag++;
    }
}

TEST_F(Hostile, AnswerSplitAcrossTwoWrites)
{
    EXPECT_EQ(dns_lookup("split.ok", 0, 1), std::vector<std::string>{"192.0.2.10 "});
}

TEST_F(Hostile, TimeOutAfterFirstMailHostGivesItsAddress)
{
    ASSERT_EQ(mx_lookup_que("partial.ok", record_cb, 1, 0, 0), 1);
    dns_run([] { return mxchan[0].name == "h2.partial.ok." && mxchan[0].state == BK_READ; });
    EXPECT_TRUE(g_results.empty());
    g_clock_offset = bktimeout + 1;
    dns_pass(0);
    EXPECT_EQ(g_results[1], std::vector<std::string>{"192.0.2.21 "});
    EXPECT_EQ(query_count(dir, "q.log", "h1.partial.ok. 1"), 1);
    EXPECT_EQ(dir.read("dns_disk.dat"), "partial.ok.|192.0.2.21 \n");
}

TEST_F(Hostile, SecondLookupWithinCachePeriodSendsNoQuery)
{
    EXPECT_EQ(dns_lookup("cache1.ok", 0, 1), std::vector<std::string>{"192.0.2.10 "});
    ASSERT_EQ(mx_lookup_que("cache1.ok", record_cb, 2, 0, 0), 1);
    mx_bkgnd(); // answered in the same pass
    EXPECT_EQ(g_results[2], std::vector<std::string>{"192.0.2.10 "});
    EXPECT_EQ(query_count(dir, "q.log", "cache1.ok. 15"), 1);
    mxc_age(1);
    EXPECT_EQ(dns_lookup("cache1.ok", 0, 3), std::vector<std::string>{"192.0.2.10 "});
    EXPECT_EQ(query_count(dir, "q.log", "cache1.ok. 15"), 2);
}

TEST_F(Hostile, DiskCacheAnswersOnceTheServerIsGone)
{
    EXPECT_EQ(dns_lookup("disk1.ok", 0, 1), std::vector<std::string>{"192.0.2.10 "});
    EXPECT_EQ(dir.read("dns_disk.dat"), "disk1.ok.|192.0.2.10 \n");
    srv.stop();
    dns_disk_clear();
    ASSERT_EQ(bk_init(), 1); // a restart: the list comes back from the file
    mxc_age(1);
    EXPECT_EQ(dns_lookup("disk1.ok", 0, 2), std::vector<std::string>{"192.0.2.10 "});
    // Lookups queued without caching (block lists) get the failure.
    mxc_age(1);
    ASSERT_EQ(mx_lookup_que("disk1.ok", record_cb, 3, 1, 0), 1);
    dns_run([] { return !g_results[3].empty(); });
    EXPECT_EQ(g_results[3], std::vector<std::string>{""});
    ovc_put(M_DNS_DISK_DISABLE, "true");
    mxc_age(1);
    EXPECT_EQ(dns_lookup("disk1.ok", 0, 4), std::vector<std::string>{""});
}

// A silent server (answers nothing) on 127.0.2.55 and a working one on
// 127.0.2.56.
struct Switch : ::testing::Test {
    TempDir dir;
    ServerProc silent, good;
    void SetUp() override
    {
        ASSERT_TRUE(start_fixture(silent, dir, "127.0.2.55", "silent.log", true));
        ASSERT_TRUE(start_fixture(good, dir, "127.0.2.56", "good.log"));
        dns_config(dir, "127.0.2.55 127.0.2.56");
        ASSERT_EQ(bk_init(), 1);
        dns_reset();
    }
    void TearDown() override { dns_reset(); }

    // Runs until every busy channel has written its query.
    static bool all_sent()
    {
        return dns_run([] {
            for (int x = 0; x < nchan; x++)
                if (mxchan[x].state == BK_START || mxchan[x].state == BK_SEND)
                    return false;
            return true;
        });
    }
};

TEST_F(Switch, NinthTimeOutMovesToTheNextServer)
{
    for (int i = 1; i <= 9; i++)
        ASSERT_EQ(mx_lookup_que(("s" + std::to_string(i) + ".ok").c_str(), record_cb, i, 1, 0), 1);
    ASSERT_TRUE(all_sent());
    EXPECT_EQ(bkns, 0);
    g_clock_offset = bktimeout + 1;
    dns_pass(0);
    for (int i = 1; i <= 9; i++)
        EXPECT_EQ(g_results[i], std::vector<std::string>{""}) << i;
    EXPECT_EQ(bkns, 1);
    EXPECT_EQ(dns_lookup("after.ok", 0, 20), std::vector<std::string>{"192.0.2.10 "});
    EXPECT_EQ(query_count(dir, "good.log", "after.ok. 15"), 1);
    EXPECT_EQ(query_count(dir, "silent.log", "s9.ok. 15"), 1);
}

TEST_F(Switch, AbandonedLookupClosesItsSocketAndNeverAnswers)
{
    ASSERT_EQ(mx_lookup_que("free.ok", record_cb, 10042, 0, 0), 1);
    ASSERT_TRUE(all_sent());
    EXPECT_GT(mx_get_handle(0), 0);
    EXPECT_EQ(nopen, 1);
    mx_freechan(10042);
    EXPECT_EQ(mx_get_handle(0), -1);
    EXPECT_EQ(nopen, 0);
    g_clock_offset = bktimeout + 1;
    dns_pass(0);
    EXPECT_TRUE(g_results.empty());
}

TEST_F(Switch, WaitingLookupsStartWhenSocketsAreFreed)
{
    for (int i = 0; i < 12; i++)
        ASSERT_EQ(mx_lookup_que(("w" + std::to_string(i) + ".ok").c_str(), record_cb,
                                i < 10 ? 1 : 2, 1, 0), 1);
    dns_pass(0);
    EXPECT_EQ(nopen, 10);
    mx_freechan(1);
    dns_pass(0); // nothing new was queued: the waiting two still start
    EXPECT_EQ(nopen, 2);
    EXPECT_EQ(mxchan[10].state == BK_SEND || mxchan[10].state == BK_READ, true);
}

} // namespace
