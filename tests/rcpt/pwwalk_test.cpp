// Passwd walk: the system file with the user database as the judge when
// the walk is not conclusive, per-domain files owned by a numeric uid, the
// case rule, the virtual-domain prefix and user_addprefix.
#include <unistd.h>

#include <map>
#include <vector>

#include "rcpt_fixture.h"
#include "maillib.h"
#include "pwwalk.h"

namespace {

// A user database of a few names; records which names were asked.
std::map<std::string, struct passwd> db;
std::vector<std::string> asked;
std::string dbnames[8];

struct passwd *fake_getpwnam(const char *name)
{
    asked.push_back(name);
    auto it = db.find(name);
    return it == db.end() ? nullptr : &it->second;
}

struct PwWalk : RcptTree {
    std::string vfile;
    void SetUp() override
    {
        RcptTree::SetUp();
        const char *names[] = {"alice", "dup", "carl", "shop_eve"};
        db.clear();
        asked.clear();
        for (int i = 0; i < 4; i++) {
            dbnames[i] = names[i];
            struct passwd p{};
            p.pw_name = dbnames[i].data();
            p.pw_uid = 1000 + i;
            db[names[i]] = p;
        }
        pw_sysfile = strdup(put("passwd", "alice:x:1000:1000::/home/alice:/bin/sh\n"
                                          "dup:x:1001:1001::/home/dup:/bin/sh\n"
                                          "DUP:x:1001:1001::/home/dup:/bin/sh\n"
                                          "carl:x:1002:1002::/home/carl:/bin/sh\n"
                                          "shop_eve:x:1003:1003::/home/eve:/bin/sh\n").c_str());
        pw_getpwnam = fake_getpwnam;
        vfile = put("shop.passwd", "bob:secret:1:1:Bob:/home/bob:/bin/sh\n"
                                   "short:x:1:1\n"
                                   "nohome:pw:1:1::-1:/bin/sh\n");
        ASSERT_EQ(chown(vfile.c_str(), 43210, 43211), 0);
        configure("vdomain shop 10.0.0.9 shop.example\nvdomain oth 10.0.0.8 oth.example\n"
                  "vdomain_passwd shop.example " + vfile + "\n");
    }
    void TearDown() override
    {
        free((void *)pw_sysfile);
        pw_sysfile = "/etc/passwd";
        pw_getpwnam = getpwnam;
        RcptTree::TearDown();
    }
    // Name found (after the buffer update) and prefix length, or "-".
    std::string look(const char *user, const char *dom, int *plen = nullptr)
    {
        char bf[PW_USERBUF];
        snprintf(bf, sizeof bf, "%s", user);
        struct passwd *pw = mygetpwnam(bf, dom, plen);
        return pw ? std::string(bf) + "/" + pw->pw_name : "-";
    }
};

TEST_F(PwWalk, SystemFile)
{
    struct { const char *conf, *user, *want, *asked; } cases[] = {
        {"", "alice", "alice/alice", "alice"},
        {"", "ALICE", "alice/alice", "alice"},     // any case; the buffer takes the file's spelling
        {"", "dup", "dup/dup", "dup dup"},         // two lines: the user database decides
        {"", "nobody", "-", "nobody nobody"},
        {"unix_case true\n", "ALICE", "alice/alice", "ALICE alice"}, // walk fails, then lower case
        {"unix_case true\n", "dup", "dup/dup", "dup"},               // only one line in this case
    };
    for (auto &t : cases) {
        configure(t.conf);
        asked.clear();
        EXPECT_EQ(look(t.user, nullptr), t.want) << t.conf << t.user;
        std::string a;
        for (auto &n : asked) a += (a.empty() ? "" : " ") + n;
        EXPECT_EQ(a, t.asked) << t.conf << t.user;
    }
    EXPECT_NE(mainlog().find("** password walk for dup@main.example found 2 hits and 1 misses (prefix is 0 chars)"),
              std::string::npos);
}

TEST_F(PwWalk, PerDomainFile)
{
    char bf[PW_USERBUF] = "BOB";
    int plen = -1;
    struct passwd *pw = mygetpwnam(bf, "Shop.Example", &plen);
    ASSERT_NE(pw, nullptr);
    EXPECT_STREQ(bf, "bob");
    EXPECT_EQ(pw->pw_uid, 43210u); // owner of the file, whatever the line says
    EXPECT_EQ(pw->pw_gid, 43211u);
    EXPECT_STREQ(pw->pw_passwd, "secret");
    EXPECT_STREQ(pw->pw_dir, "/home/bob");
    EXPECT_EQ(plen, 0);
    EXPECT_EQ(look("shop_bob", "shop.example"), "bob/bob"); // the prefix is removed
    EXPECT_EQ(look("short", "shop.example"), "-");          // fewer than seven fields
    EXPECT_EQ(look("alice", "shop.example"), "-");          // never the system file
    pw = mygetpwnam(strcpy(bf, "nohome"), "shop.example", nullptr);
    ASSERT_NE(pw, nullptr);
    EXPECT_STREQ(pw->pw_dir, "");
    EXPECT_NE(mainlog().find("** vdomain password walk for BOB@shop.example found 1 hits and 0 misses (prefix is 0 chars)"),
              std::string::npos);
}

// The per-domain file is read once per change: every rewrite is seen at the
// next lookup, even one of the same size within the same second, and the
// first of two lines for a name is the one used.
TEST_F(PwWalk, PerDomainFileChanges)
{
    EXPECT_EQ(look("bob", "shop.example"), "bob/bob");
    put("shop.passwd", "bob:secret:1:1:Bob:/home/bob:/bin/sh\n"
                       "ann:first:1:1::/home/ann1:/bin/sh\n"
                       "Ann:second:1:1::/home/ann2:/bin/sh\n");
    ASSERT_EQ(chown(vfile.c_str(), 43220, 43221), 0);
    char bf[PW_USERBUF] = "ANN";
    struct passwd *pw = mygetpwnam(bf, "shop.example", nullptr);
    ASSERT_NE(pw, nullptr);
    EXPECT_STREQ(bf, "ann");
    EXPECT_STREQ(pw->pw_dir, "/home/ann1");
    EXPECT_EQ(pw->pw_uid, 43220u);
    EXPECT_NE(mainlog().find("** vdomain password walk for ANN@shop.example found 1 hits and 1 misses"),
              std::string::npos);
    configure("unix_case true\nvdomain shop 10.0.0.9 shop.example\n"
              "vdomain_passwd shop.example " + vfile + "\n");
    EXPECT_EQ(look("Ann", "shop.example"), "Ann/Ann");
    EXPECT_EQ(look("ANN", "shop.example"), "-");
    configure("vdomain shop 10.0.0.9 shop.example\nvdomain_passwd shop.example " + vfile + "\n");
    // Same size, same second: "bob" becomes "rob".
    put("shop.passwd", "rob:secret:1:1:Bob:/home/bob:/bin/sh\n"
                       "ann:first:1:1::/home/ann1:/bin/sh\n"
                       "Ann:second:1:1::/home/ann2:/bin/sh\n");
    EXPECT_EQ(look("bob", "shop.example"), "-");
    EXPECT_EQ(look("rob", "shop.example"), "rob/rob");
    EXPECT_NE(mainlog().find("** vdomain password walk for bob@shop.example found 0 hits and 3 misses"),
              std::string::npos);
}

TEST_F(PwWalk, UnreadableFiles)
{
    unlink(vfile.c_str());
    EXPECT_EQ(look("bob", "shop.example"), "-");
    free((void *)pw_sysfile);
    pw_sysfile = strdup((root + "/nopasswd").c_str());
    EXPECT_EQ(look("alice", nullptr), "alice/alice");
    EXPECT_NE(mainlog().find("** couldn't open " + root + "/nopasswd, using plain old getpwnam"), std::string::npos);
}

TEST_F(PwWalk, VirtualDomainPrefixOnSystemFile)
{
    int plen = 0;
    configure("vdomain shop 10.0.0.9 shop.example\n");
    EXPECT_EQ(look("eve", "shop.example", &plen), "shop_eve/shop_eve");
    EXPECT_EQ(plen, 5);
    EXPECT_EQ(look("shop_eve", "shop.example", &plen), "shop_eve/shop_eve"); // not prefixed twice
    EXPECT_EQ(look("alice", "main.example", &plen), "alice/alice");
    EXPECT_EQ(plen, 0);
    EXPECT_EQ(mygetpwnam(nullptr, nullptr, nullptr), nullptr);
}

TEST_F(PwWalk, AddPrefix)
{
    struct { const char *conf, *user, *dom, *want; } cases[] = {
        {"", "bob", "shop.example", "shop_bob"},
        {"", "shop_bob", "shop.example", "shop_shop_bob"},
        {"", "bob", "main.example", "bob"},
        {"", "bob", "remote.example", "bob"},
        {"vdomain_separator -\n", "bob", "shop.example", "shop-bob"},
    };
    for (auto &t : cases) {
        configure(std::string("vdomain shop 10.0.0.9 shop.example\n") + t.conf);
        std::string u = t.user;
        user_addprefix(u, t.dom);
        EXPECT_EQ(u, t.want) << t.conf << t.user << t.dom;
    }
}

TEST_F(PwWalk, VrfyHook)
{
    ASSERT_NE(vrfy_passwd_hook, nullptr);
    char name[64];
    EXPECT_EQ(vrfy_passwd_hook("BOB", "shop.example", name, sizeof name), 1);
    EXPECT_STREQ(name, "bob");
    EXPECT_EQ(vrfy_passwd_hook("nobody", "main.example", name, sizeof name), 0);
}

} // namespace
