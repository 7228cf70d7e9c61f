// Password checks: per-domain password files (format, owner ids, forced
// ids), the built-in test method, the NT method, and the cache (buckets,
// eviction, expiry by a changed password file).
#include <crypt.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include "pelmo/auth.h"
#include "pelmo_fixture.h"

namespace {

std::string hash_of(const char *pw) { return crypt(pw, "$6$testsalt$"); }

struct DomainFile : ::testing::Test {
    TmpTree t;
    std::string pwfile = t.file("d.passwd");
    void SetUp() override { auth_user_cache_free(); }
    void load(const std::string &extra = "")
    {
        write_text(pwfile, "joe:" + hash_of("joe-pw") + ":5:5:Joe:/home/joe:/bin/sh\n"
                           "empty::5:5:E:/h:/bin/sh\n"
                           "six:" + hash_of("six-pw") + ":5:5:S:/h\n"
                           "tail:" + hash_of("tail-pw") + ":5:5:T:/h:/bin/sh");
        ASSERT_EQ(chown(pwfile.c_str(), 43210, 43211), 0);
        load_pop_conf(t, "vdomain dd @d.test d.test\nvdomain_passwd d.test " + pwfile + "\n" + extra);
    }
};

TEST_F(DomainFile, ChecksAndOwnerIds)
{
    load();
    struct {
        const char *user, *pass;
        int ok;
    } cases[] = {
        {"dd_joe", "joe-pw", 1}, {"dd_joe", "wrong", 0}, {"dd_empty", "", 0},
        {"dd_six", "six-pw", 0}, {"dd_tail", "tail-pw", 0}, {"dd_nobody", "x", 0},
    };
    for (auto &c : cases) {
        char home[128] = "unset";
        int uid = -1, gid = -1;
        EXPECT_EQ(auth_user(c.user, c.pass, home, &uid, &gid), c.ok) << c.user;
        if (c.ok) {
            EXPECT_EQ(uid, 43210);
            EXPECT_EQ(gid, 43211);
            EXPECT_STREQ(home, ""); // the file's home field is not used
        }
    }
    struct passwd *pw = vgetpwnam("dd_joe");
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ((int)pw->pw_uid, 43210);
    EXPECT_STREQ(pw->pw_dir, "");
    EXPECT_EQ(vgetpwnam("dd_six"), nullptr);
}

TEST_F(DomainFile, ForcedIds)
{
    load("force_uid 77\nforce_gid 88\n");
    int uid = -1, gid = -1;
    EXPECT_EQ(auth_user_real("dd_joe", "joe-pw", nullptr, &uid, &gid), 1);
    EXPECT_EQ(uid, 77);
    EXPECT_EQ(gid, 88);
}

TEST_F(DomainFile, CacheEmptiedWhenFileChanges)
{
    load();
    int uid, gid;
    ASSERT_EQ(auth_user("dd_joe", "joe-pw", nullptr, &uid, &gid), 1);
    EXPECT_EQ(auth_cache_count(), 1);
    EXPECT_EQ(auth_user_cache("dd_joe", "joe-pw", nullptr, &uid, &gid), 1);
    EXPECT_EQ(auth_user_cache("dd_joe", "other", nullptr, &uid, &gid), 0);
    // a new password file (other modification time): the old password is gone
    write_text(pwfile, "joe:" + hash_of("new-pw") + ":5:5:Joe:/h:/bin/sh\n");
    struct utimbuf tb = {1000000, 1000000};
    ASSERT_EQ(utime(pwfile.c_str(), &tb), 0);
    EXPECT_EQ(auth_user("dd_joe", "joe-pw", nullptr, &uid, &gid), 0);
    EXPECT_EQ(auth_user("dd_joe", "new-pw", nullptr, &uid, &gid), 1);
}

TEST(AuthCache, BucketsAndEviction)
{
    auth_user_cache_free();
    EXPECT_EQ(pcache_hash("\xff\xfe\xfd"), 6);
    for (const char *n : {"a", "zz", "\x80\x80\x80\x80\x80\x80\x80\x80\x80", "joe"}) {
        int b = pcache_hash(n);
        EXPECT_GE(b, 0);
        EXPECT_LT(b, 1000);
    }
    // 3000 entries fill the cache; the 3001st empties bucket 1 (and on while
    // more than 3000 remain)
    const char *in_b1 = "\x01"; // the only name of bucket 1 here
    ASSERT_EQ(pcache_hash(in_b1), 1);
    auth_user_cache_add(in_b1, "p", "", 1, 1);
    for (int i = 0; auth_cache_count() < 3000; i++)
        auth_user_cache_add(("u" + std::to_string(i)).c_str(), "p", "", 1, 1);
    int uid, gid;
    EXPECT_EQ(auth_user_cache(in_b1, "p", nullptr, &uid, &gid), 1);
    auth_user_cache_add("extra", "p", "", 1, 1);
    EXPECT_EQ(auth_cache_count(), 3000);
    EXPECT_EQ(auth_user_cache(in_b1, "p", nullptr, &uid, &gid), 0);
    EXPECT_EQ(auth_user_cache("extra", "p", nullptr, &uid, &gid), 1);
    auth_user_cache_free();
    EXPECT_EQ(auth_cache_count(), 0);
}

TEST(AuthMethods, TestWordAndNt)
{
    TmpTree t;
    // without a configured test word the built-in method refuses
    load_pop_conf(t, "authent_method quindle\n");
    EXPECT_EQ(checkup("wumpus", "wump"), 0);
    EXPECT_EQ(checkup("wump", "wump"), 0);
    load_pop_conf(t, "quindle_word wump\n");
    struct {
        const char *user, *pass;
        int ok;
    } cases[] = {
        {"wumpus", "wump", 1}, {"wump", "wump", 1}, {"wum", "wump", 0},
        {"wumpus", "other", 0}, {"wumpus", "", 0}, {"xwump", "wump", 0},
    };
    for (auto &c : cases) EXPECT_EQ(checkup(c.user, c.pass), c.ok) << c.user << "/" << c.pass;
    // a longer word must begin the name as a whole; a shorter one is unusable
    load_pop_conf(t, "quindle_word probe-77\n");
    EXPECT_EQ(checkup("probe-77x", "probe-77"), 1);
    EXPECT_EQ(checkup("probe-7x", "probe-77"), 0);
    load_pop_conf(t, "quindle_word abc\n");
    EXPECT_EQ(checkup("abcdef", "abc"), 0);
    EXPECT_EQ(auth_lookup("anyone", "anything"), 0);
}

} // namespace
