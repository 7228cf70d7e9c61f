// The shared guards of the manager ports and logins: challenges expire and
// serve once, failed proofs make their address wait (growing, bounded) but
// never bar it, connections and log lines are bounded per address, and the
// login tally bars an address at its limit for the bar's time.
#include <gtest/gtest.h>

#include <set>

#include "guard.h"

TEST(Guard, ChallengesAreLargeRandomAndDistinct)
{
    std::set<int> seen;
    int above = 0;
    for (int i = 0; i < 200; i++) {
        int v = guard_random();
        ASSERT_GT(v, 0);
        above += v > 9999;
        seen.insert(v);
    }
    EXPECT_EQ(seen.size(), 200u);
    EXPECT_GT(above, 190); // the old 1..9999 range would give none
}

TEST(Guard, ChallengeServesOnceAndExpires)
{
    guard_challenge c;
    EXPECT_FALSE(guard_pending(c, 0));
    int v = guard_issue(c, 1000);
    ASSERT_NE(v, 0);
    EXPECT_TRUE(guard_pending(c, 1000 + GUARD_CHALLENGE_MS - 1));
    EXPECT_EQ(guard_take(c, 2000), v);
    EXPECT_EQ(guard_take(c, 2000), 0); // used
    guard_issue(c, 1000);
    EXPECT_FALSE(guard_pending(c, 1000 + GUARD_CHALLENGE_MS));
    EXPECT_EQ(guard_take(c, 1000 + GUARD_CHALLENGE_MS), 0); // expired
}

TEST(Guard, PauseGrowsToTenSecondsAndAProofClearsIt)
{
    const struct {
        int fails;
        int64_t ms;
    } table[] = {{0, 0}, {1, 1000}, {2, 2000}, {3, 4000}, {4, 8000}, {5, 10000}, {20, 10000}, {1000, 10000}};
    for (const auto &r : table) EXPECT_EQ(guard_pause_ms(r.fails), r.ms) << r.fails;

    guard_table t;
    int64_t now = 5000;
    for (int i = 0; i < 20; i++) guard_failed(t, "127.0.0.1", now);
    EXPECT_EQ(guard_wait(t, "127.0.0.1", now), 10000);
    EXPECT_EQ(guard_wait(t, "127.0.0.1", now + 10000), 0); // never longer than the pause
    EXPECT_EQ(guard_wait(t, "127.0.0.2", now), 0);          // another address is not held
    EXPECT_EQ(guard_fails(t, "127.0.0.1", now), 20);
    guard_passed(t, "127.0.0.1");
    EXPECT_EQ(guard_fails(t, "127.0.0.1", now), 0);
    EXPECT_EQ(guard_wait(t, "127.0.0.1", now), 0);
    guard_failed(t, "127.0.0.1", now);
    EXPECT_EQ(guard_fails(t, "127.0.0.1", now + GUARD_FORGET_MS + 1), 0); // an hour later forgotten
}

TEST(Guard, ConnectionsAndLogLinesPerAddress)
{
    guard_table t;
    for (int i = 0; i < GUARD_CONN_MAX; i++) EXPECT_TRUE(guard_open(t, "10.0.0.1", 0));
    EXPECT_FALSE(guard_open(t, "10.0.0.1", 0));
    EXPECT_TRUE(guard_open(t, "10.0.0.2", 0));
    guard_close(t, "10.0.0.1");
    EXPECT_TRUE(guard_open(t, "10.0.0.1", 0));

    EXPECT_TRUE(guard_log_ok(t, "10.0.0.1", 0));
    EXPECT_FALSE(guard_log_ok(t, "10.0.0.1", 999));
    EXPECT_TRUE(guard_log_ok(t, "10.0.0.2", 999));
    EXPECT_TRUE(guard_log_ok(t, "10.0.0.1", 1000));

    std::string garbage(1022, 'x');
    garbage[3] = '\033';
    std::string c = guard_clip(garbage);
    EXPECT_EQ(c.size(), (size_t)GUARD_LOG_BYTES);
    EXPECT_EQ(c.substr(0, 5), "xxx?x");
}

TEST(Guard, TableStaysBounded)
{
    guard_table t;
    for (int i = 0; i < GUARD_ADDRS + 100; i++) guard_failed(t, "a" + std::to_string(i), i);
    EXPECT_LE(t.addrs.size(), (size_t)GUARD_ADDRS);
}

TEST(Guard, TallyBarsAtTheLimitForTheBarTime)
{
    guard_tally t;
    const int64_t window = 3600000, bar = 600000;
    for (int i = 1; i < 10; i++) EXPECT_FALSE(guard_count(t, "1.2.3.4", i, window, 10, bar));
    EXPECT_EQ(guard_barred(t, "1.2.3.4", 10), 0);
    EXPECT_TRUE(guard_count(t, "1.2.3.4", 10, window, 10, bar));
    EXPECT_EQ(guard_barred(t, "1.2.3.4", 10), bar);
    EXPECT_EQ(guard_barred(t, "5.6.7.8", 10), 0);
    EXPECT_EQ(guard_barred(t, "1.2.3.4", 10 + bar), 0); // ten minutes later

    // Failures spread wider than the window never reach the limit.
    guard_tally u;
    for (int i = 0; i < 30; i++) EXPECT_FALSE(guard_count(u, "9.9.9.9", i * 500000LL, window, 10, bar));
}
