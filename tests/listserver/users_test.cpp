// Tests of the subscriber file users.lst (both line forms, flags, counting,
// the reversal on rewrite, the cache, failed writes, a kill during a
// rewrite), the rough address match and the counter file info.dat.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "ls_fixture.h"

namespace {

// Checks how subscribers and list counters pass between memory and the files users.lst and
// info.dat. Table cases feed single lines to users_read; the other tests change a chain or a List,
// write it and compare the file byte for byte or read it back. Both files are replaced through a
// temporary with the ending .new, so the tests put a directory in its place or kill the writer to
// show that the old contents survive. The order of a chain matters throughout: users_add puts a
// new entry in front, and the writer goes from front to back.
struct ReadCase {
    const char *what;
    const char *line;
    int count;  // subscriber lines counted
    const char *name, *full, *pass;  // null: nobody read
    int digest, disabled, holiday;
};

// The t: value is a sum of flags: 1 digest, 2 disabled, 4 holiday, so t:5 means digest and
// holiday. A line starting with u: is counted even when its address is refused, as for u:nobody.
// In the last case a name of 110 digits is cut to its first 100.
const ReadCase kRead[] = {
    {"tagged line", "u:ann@x.org\tf:Ann Lee\tp:ck1\tt:0", 1, "ann@x.org", "Ann Lee", "ck1", 0, 0, 0},
    {"t:5 digest on holiday", "u:bob@x.org\tt:5", 1, "bob@x.org", "", "", 1, 0, 1},
    {"t:2 disabled, tags in any order", "u:cy@x.org\tt:2\tp:ck\tf:Cy", 1, "cy@x.org", "Cy", "ck", 0, 1, 0},
    {"line not starting with u:", "t:2\tu:cy@x.org", 0, nullptr, nullptr, nullptr, 0, 0, 0},
    {"address without @", "u:nobody\tt:0", 1, nullptr, nullptr, nullptr, 0, 0, 0},
    {"unknown tag ignored", "u:dee@x.org\tz:9", 1, "dee@x.org", "", "", 0, 0, 0},
    {"older form", "Eve Smith <eve@x.org>\textra", 1, "eve@x.org", "Eve Smith", "", 0, 0, 0},
    {"older form quoted", "\"fay@x.org\"", 1, "fay@x.org", "", "", 0, 0, 0},
    {"older form without @", "just a name", 0, nullptr, nullptr, nullptr, 0, 0, 0},
    {"comment", "# u:gus@x.org", 0, nullptr, nullptr, nullptr, 0, 0, 0},
    {"empty", "", 0, nullptr, nullptr, nullptr, 0, 0, 0},
    {"value cut at 100", "u:h@x.org\tf:"
     "0123456789012345678901234567890123456789012345678901234567890123456789"
     "0123456789012345678901234567890123456789", 1, "h@x.org",
     "0123456789012345678901234567890123456789012345678901234567890123456789"
     "012345678901234567890123456789", "", 0, 0, 0},
};

class UsersRead : public ListTree, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(UsersRead, Line)
{
    const ReadCase &c = GetParam();
    load("list talk\n");
    List *l = list_top();
    put("talk/users.lst", std::string(c.line) + "\n");
    UserChain chain = users_read(l);
    // The count is checked before the chain, since a line can be counted and still give no
    // subscriber.
    EXPECT_EQ(l_current_users(l), c.count) << c.what;
    if (!c.name) {
        EXPECT_TRUE(chain.empty()) << c.what;
        return;
    }
    // An ASSERT, because the lines below index the first entry.
    ASSERT_EQ(chain.size(), 1u) << c.what;
    EXPECT_EQ(chain[0].name, c.name) << c.what;
    EXPECT_EQ(chain[0].full, c.full) << c.what;
    EXPECT_EQ(chain[0].pass, c.pass) << c.what;
    EXPECT_EQ(chain[0].isdigest, c.digest) << c.what;
    EXPECT_EQ(chain[0].disabled, c.disabled) << c.what;
    EXPECT_EQ(chain[0].isholiday, c.holiday) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Lines, UsersRead, ::testing::ValuesIn(kRead));

TEST_F(ListTree, InvalidAddressIsLogged)
{
    load("list talk\n");
    // The same line as in the table, counted but not read; here the two log messages are checked,
    // the second naming the refused text in braces.
    put("talk/users.lst", "u:nobody\n");
    users_read(list_top());
    std::string log = get("corvel.log");
    EXPECT_NE(log.find("error: Invalid address in password file"), std::string::npos);
    EXPECT_NE(log.find("error: not reading in user {nobody}"), std::string::npos);
}

TEST_F(ListTree, RewriteReversesAndUsesTheWriterForm)
{
    load("list talk\n");
    List *l = list_top();
    // Mixes the tagged form with the older one. Reading puts each entry in front, so a, b, c in
    // the file become c, b, a in the chain and are written that way; another read and write would
    // restore the first order.
    put("talk/users.lst", "u:a@x.org\tf:A\tp:\tt:0\nOld Name <b@x.org>\nu:c@x.org\tt:3\n");
    UserChain chain = users_read(l);
    ASSERT_EQ(users_write(l, chain), 1);
    // Every entry comes out with its four tags in a fixed order, empty ones included, and the
    // older line is converted with its name kept.
    EXPECT_EQ(get("talk/users.lst"), "u:c@x.org\tf:\tp:\tt:3\n"
                                     "u:b@x.org\tf:Old Name\tp:\tt:0\n"
                                     "u:a@x.org\tf:A\tp:\tt:0\n");
    // The temporary must have been renamed into place, not left beside the result.
    EXPECT_FALSE(file_exists(root + "/talk/users.new"));
}

TEST_F(ListTree, WriterKeepsRecordsOnOneLine)
{
    load("list talk\n");
    UserChain chain;
    users_add(chain, "a@x.org", "Evil\tt:7\nu:x@y.org", "", 0, 0, 0);
    ASSERT_EQ(users_write(list_top(), chain), 1);
    UserChain back = users_read(list_top());
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].isdigest + back[0].disabled + back[0].isholiday, 0);
}

TEST_F(ListTree, PathOptionAndMissingDirectories)
{
    // The path option names a base directory that does not exist yet; the list gets its own
    // directory below it, with the dot of its name turned into an underscore.
    load(std::string("list talk.x\npath ") + root + "/elsewhere/deep\n");
    List *l = list_top();
    EXPECT_EQ(users_path(l), root + "/elsewhere/deep/talk_x/users.lst");
    UserChain chain;
    users_add(chain, "a@x.org", "", "", 0, 0, 0);
    // The write has to create the missing directories on the way, two levels from the option and
    // one for the list.
    ASSERT_EQ(users_write(l, chain), 1);
    EXPECT_EQ(get("elsewhere/deep/talk_x/users.lst"), "u:a@x.org\tf:\tp:\tt:0\n");
}

TEST_F(ListTree, FailedWriteKeepsOldFileAndDropsCache)
{
    load("list talk\n");
    List *l = list_top();
    put("talk/users.lst", "u:old@x.org\n");
    // This is a reference to the list's cached chain, not a copy, so the users_add below changes
    // the cache itself before anything is on disk.
    UserChain &cache = list_users_read(l);
    ASSERT_EQ(cache.size(), 1u);
    users_add(cache, "new@x.org", "", "", 0, 0, 0);
    ASSERT_EQ(mkdir((root + "/talk/users.new").c_str(), 0700), 0);  // blocks the temporary
    EXPECT_EQ(users_write(l, cache), 0);
    EXPECT_EQ(get("talk/users.lst"), "u:old@x.org\n");
    // The cache now holds a subscriber the file lacks, so the failed write must mark it invalid.
    // The next read goes back to disk and finds the one old entry.
    EXPECT_FALSE(l->users_cached);
    EXPECT_EQ(list_users_read(l).size(), 1u);
}

TEST_F(ListTree, CacheLastsTwoSeconds)
{
    load("list talk\n");
    List *l = list_top();
    put("talk/users.lst", "u:a@x.org\n");
    EXPECT_EQ(list_users_read(l).size(), 1u);
    put("talk/users.lst", "u:a@x.org\nu:b@x.org\n");
    // The file already has two lines, but a cache younger than two seconds is used without looking
    // at it.
    EXPECT_EQ(list_users_read(l).size(), 1u);
    // Moves the load time back three seconds instead of sleeping, which puts the cache past its
    // limit.
    l->users_time -= 3;
    EXPECT_EQ(list_users_read(l).size(), 2u);
}

TEST_F(ListTree, ChainOperations)
{
    UserChain c;
    users_add(c, "a@x.org", "", "", 0, 0, 0);
    users_add(c, "d@x.org", "", "", 1, 0, 0);
    users_add(c, "h@x.org", "", "", 0, 0, 1);
    users_add(c, "x@x.org", "", "", 1, 1, 0);
    users_add(c, "b@mail.x.org", "", "", 0, 0, 0);
    EXPECT_EQ(c.front().name, "b@mail.x.org");
    // Leaves out digest readers, disabled entries and those on holiday, which keeps a and b of the
    // five.
    UserChain n = users_normal(c);
    ASSERT_EQ(n.size(), 2u);
    EXPECT_EQ(n[0].name, "a@x.org");  // reverse order of the chain
    EXPECT_EQ(n[1].name, "b@mail.x.org");
    UserChain d = users_digest(c);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].name, "d@x.org");
    ASSERT_NE(users_find(c, "A@X.ORG"), nullptr);
    ASSERT_NE(users_find(c, "b@x.org"), nullptr);
    EXPECT_EQ(users_find(c, "b@x.org")->name, "b@mail.x.org");
    EXPECT_EQ(users_find(c, "zz@x.org"), nullptr);
    // The result is the number removed: the first call finds the entry in spite of its case, the
    // second finds nothing, and four of the five remain.
    EXPECT_EQ(users_del(c, "D@x.org"), 1);
    EXPECT_EQ(users_del(c, "D@x.org"), 0);
    EXPECT_EQ(c.size(), 4u);
}

struct RoughCase {
    const char *a, *b;
    int match;
};

// Addresses match in any case, also when one side has a single extra host label, whichever side
// that is. Two extra labels are too many. mail.x.org and news.x.org do not match although both
// shorten to x.org, because a shortened address is compared with the other one in full.
TEST(RoughMatch, Table)
{
    const RoughCase cases[] = {
        {"bob@x.org", "BOB@X.ORG", 1},
        {"bob@mail.x.org", "bob@x.org", 1},
        {"bob@x.org", "bob@mail.x.org", 1},
        {"bob@a.mail.x.org", "bob@x.org", 0},
        {"bob@localhost", "bob@other", 0},
        {"bob", "bob", 1},
        {"bob@x.org", "rob@x.org", 0},
        {"bob@mail.x.org", "bob@news.x.org", 0},
    };
    for (const RoughCase &c : cases) EXPECT_EQ(rough_match(c.a, c.b), c.match) << c.a << " " << c.b;
    EXPECT_EQ(email_shorten("bob@mail.x.org"), "bob@x.org");
    EXPECT_EQ(email_shorten("bob@localhost"), "bob@localhost");
    EXPECT_EQ(email_shorten("nobody"), "nobody");
}

TEST_F(ListTree, InfoFileRoundTrip)
{
    load("list talk\n");
    List *l = list_top();
    l->upto = 42;
    // Kind 0 gets two calls, so its line holds the count 2 and the sum 1234 + 10 = 1244.
    stats_add(l, 0, 1234);
    stats_add(l, 0, 10);
    stats_add(l, 6, 0);
    // With no list given the call is ignored; the 5 must not show up in the totals below.
    stats_add(nullptr, 0, 5);
    ASSERT_EQ(list_write_info(l), 1);
    EXPECT_EQ(get("talk/info.dat"), "upto 42\nstats 0 2 1244\nstats 1 0 0\nstats 2 0 0\n"
                                    "stats 3 0 0\nstats 4 0 0\nstats 5 0 0\nstats 6 1 0\n");
    EXPECT_FALSE(file_exists(root + "/talk/info.new"));
    // A List built by hand with just its name, so the values checked afterwards can come only from
    // the file.
    List fresh;
    fresh.values[L_LIST] = "talk";
    ASSERT_EQ(list_read_info(&fresh), 1);
    EXPECT_EQ(fresh.upto, 42);
    EXPECT_EQ(fresh.stats_n[0], 2);
    EXPECT_EQ(fresh.stats_k[0], 1244);
    EXPECT_EQ(fresh.stats_n[6], 1);
}

TEST_F(ListTree, InfoFileFormsAndFallbacks)
{
    load("list talk\n");
    // The reader takes tabs, leading blanks, CRLF ends and lines in any order. Kind 25 is outside
    // the known kinds and is skipped like the garbage line, without failing the read.
    put("talk/info.dat", "stats\t3 7 700\r\n  upto   9\nstats 25 1 1\ngarbage\n");
    List a;
    a.values[L_LIST] = "talk";
    ASSERT_EQ(list_read_info(&a), 1);
    EXPECT_EQ(a.upto, 9);
    EXPECT_EQ(a.stats_n[3], 7);
    EXPECT_EQ(a.stats_k[3], 700);
    EXPECT_EQ(a.stats_n[1], 0);  // a missing kind starts at 0
    // Without info.dat the archive number is the highest archived post.
    unlink((root + "/talk/info.dat").c_str());
    mkdir((root + "/talk/archive").c_str(), 0700);
    for (const char *f : {"archive/3.msg", "archive/17.msg", "archive/5.msg", "archive/99.txt"})
        put(std::string("talk/") + f, "x");
    List b;
    b.values[L_LIST] = "talk";
    // The result 0 says that no info.dat was read, yet upto is still set. Numbers are compared by
    // value, so 17 beats 5, and 99.txt does not count because it is not a .msg file.
    EXPECT_EQ(list_read_info(&b), 0);
    EXPECT_EQ(b.upto, 17);
}

TEST_F(ListTree, InfoWriteFailureKeepsOldFile)
{
    load("list talk\n");
    List *l = list_top();
    put("talk/info.dat", "upto 3\n");
    // A directory of that name cannot be opened for writing, even by root, whom permission bits
    // alone would not stop.
    ASSERT_EQ(mkdir((root + "/talk/info.new").c_str(), 0700), 0);
    l->upto = 4;
    EXPECT_EQ(list_write_info(l), 0);
    EXPECT_EQ(get("talk/info.dat"), "upto 3\n");
}

// Killing the writer at random moments of a rewrite of a large users.lst
// leaves either the old or the new file, whole.
TEST_F(ListTree, KillDuringRewriteLeavesOneWholeFile)
{
    load("list talk\n");
    List *l = list_top();
    // The two chains differ in addresses, flags and length, so a cut or mixed file equals neither
    // expected text.
    UserChain small, big;
    for (int i = 0; i < 20000; i++)
        users_add(big, "member" + std::to_string(i) + "@big.example.org", "Member Name", "", 0, 0, 0);
    for (int i = 0; i < 30000; i++)
        users_add(small, "m" + std::to_string(i) + "@s.example.org", "", "ck", 1, 0, 0);
    std::string want_small, want_big;
    // The text is built from front to back, the order in which the writer puts out the lines.
    for (const User &u : small) want_small += users_line(u);
    for (const User &u : big) want_big += users_line(u);
    // A whole file has to exist before the first kill, which may come before the child has
    // finished any write.
    ASSERT_EQ(users_write(l, small), 1);
    int seen_small = 0, seen_big = 0;
    for (int round = 0; round < 12; round++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child writes big and small in turn without end, so it cannot fall back into the
            // test code; the kill is its one way out.
            for (int i = 0;; i++) users_write(l, i % 2 ? small : big);
        }
        // The delay is fixed for a round, which keeps runs alike: 20000 microseconds in round 0,
        // 75433 in round 7 and, after the remainder wraps, 23352 in round 8.
        usleep(useconds_t(20000 + round * 7919 % 60000));
        kill(pid, SIGKILL);
        int st;
        // The child must be gone before the file is read, or it could still replace it during the
        // comparison.
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        std::string now = get("talk/users.lst");
        bool whole = now == want_small || now == want_big;
        ASSERT_TRUE(whole) << "round " << round << " size " << now.size();
        (now == want_small ? seen_small : seen_big)++;
    }
    EXPECT_GT(seen_small + seen_big, 0);
}

}  // namespace
