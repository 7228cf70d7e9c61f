// The external authenticators' answer cache: hits, a password mismatch that
// erases the entry, the life of an entry, the ring, and the method and size
// that turn it on; and the attribute check of an answer line.
#include <gtest/gtest.h>
#include <string>

#include "pelmo/extauth.h"
#include "pelmo_fixture.h"

namespace {

int64_t fake_now = 1000;
int64_t fake_clock() { return fake_now; }

struct AnswerCache : ::testing::Test {
    TmpTree t;
    void SetUp() override { acache_clock = fake_clock; }
    void TearDown() override { acache_clock = saved; }
    int64_t (*saved)() = acache_clock;
    void load(const std::string &text)
    {
        load_pop_conf(t, text);
        acache_init();
    }
};

TEST_F(AnswerCache, HitMismatchAndLife)
{
    load("authent_method External\nauthent_cache 10\n");
    char drop[128] = "";
    int uid = 0;
    const char *attrs = "x";
    EXPECT_EQ(acache_check("ann", "pw", drop, &uid, &attrs), 0);
    EXPECT_EQ(attrs, nullptr);
    acache_add("ann", "pw", "/var/drop/ann", 1001, "+ok ann /var/drop/ann 1001 ip=\"1.2.3.4\"");
    EXPECT_EQ(acache_check("ann", "pw", drop, &uid, &attrs), 1);
    EXPECT_STREQ(drop, "/var/drop/ann");
    EXPECT_EQ(uid, 1001);
    ASSERT_NE(attrs, nullptr);
    EXPECT_STREQ(attrs, "+ok ann /var/drop/ann 1001 ip=\"1.2.3.4\"");
    EXPECT_EQ(acache_check("Ann", "pw", drop, &uid, nullptr), 0); // names compare exactly
    // Another password erases the entry: the right one is then asked again.
    EXPECT_EQ(acache_check("ann", "other", drop, &uid, nullptr), 0);
    EXPECT_EQ(acache_check("ann", "pw", drop, &uid, nullptr), 0);
    // An entry lives a few minutes from the accepted answer, hits or not.
    acache_add("bob", "pw", "/d/bob", 1002, nullptr);
    fake_now += ACACHE_TTL - 1;
    EXPECT_EQ(acache_check("bob", "pw", drop, &uid, nullptr), 1);
    fake_now += 2;
    EXPECT_EQ(acache_check("bob", "pw", drop, &uid, nullptr), 0);
    EXPECT_GT(acache_status(), 0);
    EXPECT_LT(acache_status(), 100);
}

TEST_F(AnswerCache, RingReusesTheOldestSlot)
{
    load("authent_method external\nauthent_cache 2\n");
    char drop[128];
    int uid;
    acache_add("a", "p", "/d/a", 1, nullptr);
    acache_add("b", "p", "/d/b", 2, nullptr);
    acache_add("c", "p", "/d/c", 3, nullptr);
    EXPECT_EQ(acache_check("a", "p", drop, &uid, nullptr), 0);
    EXPECT_EQ(acache_check("b", "p", drop, &uid, nullptr), 1);
    EXPECT_EQ(acache_check("c", "p", drop, &uid, nullptr), 1);
    // A reload empties it.
    acache_init();
    EXPECT_EQ(acache_check("c", "p", drop, &uid, nullptr), 0);
}

TEST_F(AnswerCache, OffForOtherMethodsAndSizeZero)
{
    for (const char *conf : {"authent_method unix_user\nauthent_cache 10\n", "authent_method external\nauthent_cache 0\n"}) {
        SCOPED_TRACE(conf);
        load(conf);
        acache_add("a", "p", "/d/a", 1, nullptr);
        char drop[128];
        int uid;
        EXPECT_EQ(acache_check("a", "p", drop, &uid, nullptr), 0);
    }
}

} // namespace
