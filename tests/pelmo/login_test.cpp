// Login commands: the failed-login table behind the guessing guard (on a
// clock of the test's own), the disabled list as USER sees it, and the
// name conversions of USER (force_username_conversion, suffixes).
#include <gtest/gtest.h>
#include <string>

#include "pelmo/disabled.h"
#include "sysutil.h"
#include "pelmo/server.h"
#include "pelmo_fixture.h"

namespace {

int64_t fake_now = 1000000;
int64_t fake_clock() { return fake_now; }

struct FailTable : ::testing::Test {
    TmpTree t;
    void SetUp() override
    {
        login_clock = fake_clock;
        load_pop_conf(t, "");
    }
    void TearDown() override { login_clock = lib_timesec; }
};

TEST_F(FailTable, TenQuickFailuresBarUntilSixtyQuietSeconds)
{
    const char *ip = "10.0.0.1", *user = "guard1";
    for (int i = 0; i < 10; i++) {
        if (i) fake_now += 50; // each failure within 60 s of the one before
        EXPECT_EQ(pass_fail_recent(ip, user), 0) << i;
        pass_fail_add(ip, user);
    }
    fake_now += 59;
    EXPECT_EQ(pass_fail_recent(ip, user), 1);
    // a client that keeps trying stays barred: each try renews the time
    fake_now += 59;
    EXPECT_EQ(pass_fail_recent(ip, user), 1);
    fake_now += 60;
    EXPECT_EQ(pass_fail_recent(ip, user), 0);
    // other users and addresses are not affected
    EXPECT_EQ(pass_fail_recent("10.0.0.2", user), 0);
    EXPECT_EQ(pass_fail_recent(ip, "guard2"), 0);
}

TEST_F(FailTable, SlowFailuresRestartTheCount)
{
    const char *ip = "10.0.0.3", *user = "slow";
    for (int i = 0; i < 9; i++) pass_fail_add(ip, user), fake_now += 10;
    fake_now += 61;
    pass_fail_add(ip, user); // more than 60 s after the last: counts from 1
    EXPECT_EQ(pass_fail_recent(ip, user), 0);
    for (int i = 0; i < 9; i++) pass_fail_add(ip, user);
    EXPECT_EQ(pass_fail_recent(ip, user), 1);
}

TEST_F(FailTable, LongKeysAndGuessingAllowAreNeverBarred)
{
    std::string longuser(95, 'x'); // "10.0.0.4 " + 95 characters > 100
    for (int i = 0; i < 12; i++) pass_fail_add("10.0.0.4", longuser.c_str());
    EXPECT_EQ(pass_fail_recent("10.0.0.4", longuser.c_str()), 0);
    for (int i = 0; i < 12; i++) pass_fail_add("10.0.0.5", "allowed");
    EXPECT_EQ(pass_fail_recent("10.0.0.5", "allowed"), 1);
    load_pop_conf(t, "guessing_allow true\n");
    EXPECT_EQ(pass_fail_recent("10.0.0.5", "allowed"), 0);
}

TEST_F(FailTable, OldestOfHundredKeysIsDropped)
{
    for (int i = 0; i < 12; i++) pass_fail_add("10.0.1.1", "first");
    EXPECT_EQ(pass_fail_recent("10.0.1.1", "first"), 1);
    for (int k = 0; k < 99; k++) pass_fail_add("10.0.1.2", ("u" + std::to_string(k)).c_str());
    EXPECT_EQ(pass_fail_recent("10.0.1.1", "first"), 1); // still the 100th
    pass_fail_add("10.0.1.2", "one-more");
    EXPECT_EQ(pass_fail_recent("10.0.1.1", "first"), 0);
}

// USER on a channel slot without a socket: the replies go nowhere, the
// session record and the refusal counters show the outcome.
struct User : ::testing::Test {
    TmpTree t;
    enum { C = 7 };
    pop3chan &p = pchan[C];
    int user(const char *name)
    {
        cmd_init_pchan(&p);
        std::string n = name;
        cmd_user(C, n.data());
        return p.state;
    }
};

TEST_F(User, DisabledListAndSingleName)
{
    load_pop_conf(t, "");
    ASSERT_EQ(disable("dora"), 1);
    EXPECT_EQ(disable("dora"), 0); // already listed
    ASSERT_EQ(disable("dave"), 1);
    EXPECT_EQ(disabled_count(), 2);
    int before = bcons(BCON_DISABLED);
    EXPECT_EQ(user("dora"), S_AUTH1);
    EXPECT_EQ(user("DAVE"), S_AUTH1); // lower-cased before the test
    EXPECT_EQ(bcons(BCON_DISABLED), before + 2);
    EXPECT_EQ(user("dan"), S_AUTH2);
    single_disable("dan");
    EXPECT_EQ(user("dan"), S_AUTH1);
    single_disable(nullptr);
    EXPECT_EQ(user("dan"), S_AUTH2);
    single_disable("dan");
    single_enable();
    EXPECT_EQ(user("dan"), S_AUTH2);
    load_pop_conf(t, "no_disable true\n");
    EXPECT_EQ(user("dora"), S_AUTH2);
    EXPECT_EQ(enable("dora"), 1);
    EXPECT_EQ(enable("dora"), 0);
    EXPECT_EQ(enable("dave"), 1);
    EXPECT_EQ(disabled_count(), 0);
}

TEST_F(User, NameConversions)
{
    const std::string doms = "vdomain sales @d.test d.test\n";
    struct {
        const char *force, *typed, *login;
    } cases[] = {
        {"false", "joe@d.test", "sales_joe"},
        {"false", "joe@other.test", "joe@other.test"},
        {"false", "joe", "joe"},
        {"true", "joe@d.test", "sales_joe"},
        {"true", "joe@other.test", "other.test_joe"},
        {"true", "joe", "joe"},
    };
    for (auto &c : cases) {
        load_pop_conf(t, doms + "force_username_conversion " + c.force + "\n");
        EXPECT_EQ(user(c.typed), S_AUTH2) << c.typed;
        EXPECT_STREQ(p.user, c.login) << c.force << " " << c.typed;
    }
    // the longest name taken (79 characters) converts within the 79
    // characters of the field; 80 characters are refused at USER
    load_pop_conf(t, doms + "force_username_conversion true\n");
    std::string typed = std::string(40, 'a') + "@" + std::string(38, 'b');
    EXPECT_EQ(user(typed.c_str()), S_AUTH2);
    EXPECT_EQ(std::string(p.user), std::string(38, 'b') + "_" + std::string(40, 'a'));
    EXPECT_EQ(user((typed + "b").c_str()), S_AUTH1);
}

TEST_F(User, NamesThatCannotNameADropAreRefused)
{
    load_pop_conf(t, "");
    struct {
        std::string name;
        int bcon; // the refusal counter that grows
    } bad[] = {
        {std::string(80, 'x'), BCON_INVALID_USERNAME_LENGTH},
        {"a/b", BCON_INVALID_USERNAME_POSSIBLE_HACK},
        {"../etc", BCON_INVALID_USERNAME_POSSIBLE_HACK},
        {".hidden", BCON_INVALID_USERNAME_POSSIBLE_HACK},
        {std::string("tab\tname"), BCON_INVALID_USERNAME_POSSIBLE_HACK},
        {std::string("esc\x1bname"), BCON_INVALID_USERNAME_POSSIBLE_HACK},
        {std::string("del\x7fname"), BCON_INVALID_USERNAME_POSSIBLE_HACK},
    };
    for (auto &b : bad) {
        int before = bcons(b.bcon);
        EXPECT_EQ(user(b.name.c_str()), S_AUTH1) << b.name;
        EXPECT_EQ(bcons(b.bcon), before + 1) << b.name;
        EXPECT_STREQ(p.user, "") << b.name;
    }
    // with allow_dds a "/" is still refused: the name ends up in a path
    load_pop_conf(t, "allow_dds true\n");
    EXPECT_EQ(user("../etc"), S_AUTH1);
    const std::string longest(79, 'y');
    for (const char *ok : {"a.b", "joe.", longest.c_str(), "with space"})
        EXPECT_EQ(user(ok), S_AUTH2) << ok;
}

} // namespace
