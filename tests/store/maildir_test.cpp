// Unit tests of the maildir drops of the POP store: where the maildir is
// looked for, the burst of its files into the store (added header lines,
// files without body or text, passes of at most 1000 names, files refused
// for their owner, links or type), a maildir read together with the mbox
// drop, and the hashed directory levels of add_hash.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "dotlock.h"
#include "lib.h"
#include "ov_conf/ov_conf.h"
#include "spool_hash.h"
#include "store.h"
#include "store_fixture.h"

namespace {

int entries(const std::string &dir)
{
    DIR *d = opendir(dir.c_str());
    if (!d) return -1;
    int n = 0;
    while (struct dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) n++;
    closedir(d);
    return n;
}

// A temporary tree with maildirs below drop/, stores in bins/, a loaded
// configuration with use_maildir and one session record.
struct Maildir : StoreTree {
    void SetUp() override
    {
        make_tree("maildir_test");
        conf("");
    }
    void conf(const std::string &extra) { load_conf("use_maildir true\n" + extra); }
    std::string newdir() const { return dir + "/drop/alice.mdir/new"; }
    void deliver(const std::string &name, const std::string &text)
    {
        struct stat st;
        if (stat(newdir().c_str(), &st) != 0) std::system(("mkdir -p '" + newdir() + "'").c_str());
        put(newdir() + "/" + name, text);
    }
    // Checks the drop and bursts it; the burst's result.
    int login(int expect = 1) { return burst(0, expect); }
    // The texts of the loaded index without the generated X-UIDL value.
    std::vector<std::string> texts()
    {
        std::vector<std::string> out;
        for (int i = 0; i < p->nmsgs; i++) {
            std::string t = text(i);
            size_t at = t.find("X-UIDL: ");
            if (at != std::string::npos) t.replace(at + 8, t.find('\n', at) - at - 8, "ID");
            out.push_back(t);
        }
        return out;
    }
};

TEST_F(Maildir, DirectoryRules)
{
    struct {
        const char *conf;
        const char *domain;
        const char *user;
        std::string want; // below the test tree; "" for the drop path rules
    } cases[] = {
        {"", "", "alice", "/drop/alice.mdir/new"},
        {"maildir_usesuffix false\n", "", "alice", "/drop/alice/new"},
        {"maildir_home @/md\nhash_spool 0\n", "", "alice", "/md/alice.mdir/new"},
        {"maildir_home ~/mail/\n", "", "alice", "/home/mail/alice.mdir/new"},
        {"maildir_home @/md\nhash_spool 0\nmaildir_althome t.example @/alt2\n", "t.example", "alice",
         "/alt2/alice.mdir/new"},
        {"maildir_home @/md\nhash_spool 0\nmaildir_althome other.example @/alt\n", "t.example", "alice",
         "/md/alice.mdir/new"},
        {"maildir_home @/md\nhash_spool 0\nmaildir_althome t.example\n", "t.example", "alice", "/md/alice.mdir/new"},
        {"maildir_home @/md\nhash_spool 0\ninvalid_chars !\n", "", "al!ce", "/md/al,21ce.mdir/new"},
    };
    for (const auto &c : cases) {
        std::string extra = c.conf;
        for (size_t at; (at = extra.find('@')) != std::string::npos;) extra.replace(at, 1, dir);
        conf(extra);
        strcpy(p->domain, c.domain);
        strcpy(p->user, c.user);
        strcpy(p->home_dir, (dir + "/home").c_str());
        ASSERT_EQ(maildir_locate(p), 1) << c.conf;
        EXPECT_EQ(std::string(p->maildir_dir), dir + c.want) << c.conf;
        EXPECT_EQ(p->maildir_msgs, 0);
    }
    conf("");
    deliver("1", "Subject: a\n\nb\n");
    p->clean = 1;
    ASSERT_EQ(maildir_locate(p), 1);
    EXPECT_EQ(p->maildir_msgs, 1);
    EXPECT_EQ(p->clean, 0);
    conf("maildir_home /" + std::string(200, 'x') + "\n");
    EXPECT_EQ(maildir_locate(p), 0) << "a path longer than the record holds";
    EXPECT_EQ(mdrop_check(p), -1);
}

TEST_F(Maildir, FilesBecomeMessagesAndLeaveTheMaildir)
{
    deliver("1.host", "\n\nSubject: one\nFrom: a@b.example\n\nline 1\n>From here\n");
    deliver("2.host", "\nSubject: two\n\nbody\n");
    deliver("3.host", "Subject: three\n");
    deliver("4.host", "");
    login();
    ASSERT_EQ(p->nmsgs, 4);
    EXPECT_EQ(entries(newdir()), 0);
    std::vector<std::string> t = texts();
    // Files come in directory order; leading blank lines are skipped only
    // before the first message of the pass, so exactly one of the two
    // files that begin with blank lines has an empty header.
    int empty_header = 0, full = 0;
    for (size_t i = 0; i < t.size(); i++) {
        if (t[i] == XPELMO + "X-UIDL: ID\n\nSubject: two\n\nbody\n" ||
            t[i] == XPELMO + "X-UIDL: ID\n\n\nSubject: one\nFrom: a@b.example\n\nline 1\nFrom here\n")
            empty_header++;
        else if (t[i] == "Subject: two\n" + XPELMO + "X-UIDL: ID\n\nbody\n" ||
                 t[i] == "Subject: one\nFrom: a@b.example\n" + XPELMO + "X-UIDL: ID\n\nline 1\nFrom here\n")
            full++;
        else if (t[i] == "Subject: three\n" + XPELMO + "X-UIDL: ID\n\n\n")
            EXPECT_EQ(p->msgs[i].nlines, 1) << "a header without body gets a blank body";
        else
            EXPECT_EQ(t[i], "") << "a file without text is an empty message";
    }
    EXPECT_EQ(empty_header, 1);
    EXPECT_EQ(full, 1);
    // The records count the files; the store is read back after a new login.
    deliver("5.host", "Subject: five\n\nfive\n");
    login();
    ASSERT_EQ(p->nmsgs, 5);
    EXPECT_EQ(texts()[4], "Subject: five\n" + XPELMO + "X-UIDL: ID\n\nfive\n");
    EXPECT_EQ(entries(newdir()), 0);
    // Nothing new: the indexes are loaded all the same.
    login();
    EXPECT_EQ(p->nmsgs, 5);
    ASSERT_NE(p->msgs, nullptr);
}

TEST_F(Maildir, PassesOfAtMostAThousandNames)
{
    for (int n : {950, 1001}) {
        conf("");
        std::system(("rm -rf '" + dir + "/bins' '" + dir + "/drop/alice.mdir'").c_str());
        for (int i = 0; i < n; i++) deliver("m" + std::to_string(i), "Subject: " + std::to_string(i) + "\n\nx\n");
        login();
        EXPECT_EQ(p->nmsgs, n);
        EXPECT_EQ(entries(newdir()), 0) << n;
        std::vector<bool> seen((size_t)n);
        for (int i = 0; i < p->nmsgs; i++) {
            int k = atoi(text(i).c_str() + 9);
            ASSERT_TRUE(k >= 0 && k < n && !seen[(size_t)k]) << i;
            seen[(size_t)k] = true;
        }
    }
}

TEST_F(Maildir, RefusedFirstFileFailsAndMovesNothing)
{
    int own = geteuid() == 0 ? 43210 : (int)geteuid();
    struct {
        const char *what;
        const char *conf;
        int uid;
    } cases[] = {
        {"owner", "", own + 1}, {"links", "", -1}, {"symlink", "", -1}, {"directory", "", -1},
        {"group", "check_gid no-such-group-here\n", own},
    };
    for (const auto &c : cases) {
        conf(c.conf);
        std::system(("rm -rf '" + dir + "/drop/alice.mdir' '" + dir + "/other'").c_str());
        deliver("x", "Subject: x\n\nx\n");
        std::string f = newdir() + "/x";
        if (geteuid() == 0) {
            ASSERT_EQ(chown(f.c_str(), (uid_t)own, (gid_t)own), 0);
        }
        if (!strcmp(c.what, "links")) {
            ASSERT_EQ(link(f.c_str(), (dir + "/other").c_str()), 0);
        }
        if (!strcmp(c.what, "symlink")) {
            ASSERT_EQ(rename(f.c_str(), (dir + "/other").c_str()), 0);
            ASSERT_EQ(symlink((dir + "/other").c_str(), f.c_str()), 0);
        }
        if (!strcmp(c.what, "directory")) {
            ASSERT_EQ(unlink(f.c_str()), 0);
            ASSERT_EQ(mkdir(f.c_str(), 0700), 0);
        }
        p->uid = c.uid;
        login(0);
        EXPECT_EQ(entries(newdir()), 1) << c.what;
        EXPECT_EQ(p->nmsgs, 0) << c.what;
        struct stat st;
        EXPECT_FALSE(stat((sdir() + "/msg.idx").c_str(), &st) == 0 && st.st_size > 16) << c.what;
    }
    // The owner itself, and the checks switched off, are accepted.
    for (const char *extra : {"", "check_owner_disable true\n"}) {
        conf(extra);
        std::system(("rm -rf '" + dir + "/drop/alice.mdir' '" + dir + "/bins'").c_str());
        deliver("x", "Subject: x\n\nx\n");
        if (geteuid() == 0) {
            ASSERT_EQ(chown((newdir() + "/x").c_str(), (uid_t)own, (gid_t)own), 0);
        }
        p->uid = *extra ? own + 1 : own;
        login();
        EXPECT_EQ(p->nmsgs, 1) << extra;
        EXPECT_EQ(entries(newdir()), 0) << extra;
    }
}

// A damaged message index is rebuilt from the bins (here none), and the
// maildir's message is then burst as usual.
TEST_F(Maildir, DamagedIndexIsRebuiltAndTheMaildirBurst)
{
    deliver("1", "Subject: a\n\na\n");
    mkdir((dir + "/bins").c_str(), 0700);
    mkdir(sdir().c_str(), 0700);
    put(sdir() + "/msg.idx", std::string("1.0\0\0\0\0\0", 8) + std::string("\xff\xff\xff\x7f\0\0\0\0", 8));
    login();
    ASSERT_EQ(p->nmsgs, 1);
    EXPECT_EQ(text(0).compare(0, 11, "Subject: a\n"), 0);
    EXPECT_EQ(entries(newdir()), 0);
}

TEST_F(Maildir, MboxDropIsReadAfterTheMaildirWithUseDrop)
{
    conf("use_drop true\n");
    deliver("1", "Subject: maildir\n\na\n");
    put(dir + "/drop/alice", "From a@b.example Thu Nov 24 18:22:48 1986\nSubject: mbox\n\nb\n");
    login();
    ASSERT_EQ(p->nmsgs, 2);
    EXPECT_EQ(text(0).compare(0, 17, "Subject: maildir\n"), 0);
    EXPECT_EQ(text(1).compare(0, 14, "Subject: mbox\n"), 0);
    EXPECT_EQ(entries(newdir()), 0);
    EXPECT_EQ(slurp(dir + "/drop/alice"), "");
    // Without use_drop the mbox drop is left for other readers.
    conf("");
    put(dir + "/drop/alice", "From a@b.example Thu Nov 24 18:22:48 1986\nSubject: mbox\n\nb\n");
    login();
    EXPECT_EQ(p->nmsgs, 2);
    EXPECT_NE(slurp(dir + "/drop/alice"), "");
}

TEST_F(Maildir, AddHashAppendsTheLevelsOfTheUser)
{
    struct {
        const char *conf;
        const char *user;
        int ok;
    } cases[] = {{"hash_spool 0\n", "Alice", 1}, {"hash_spool 1\n", "alice", 1}, {"hash_spool 2\n", "ALICE", 1},
                 {"hash_spool 1\n", "", 0}};
    for (const auto &c : cases) {
        conf(c.conf);
        char bf[HASH_MAX + 1] = "/base";
        char want[HASH_MAX + 1] = "/base";
        int r = pop::add_hash(bf, c.user);
        EXPECT_EQ(r, c.ok) << c.conf << c.user;
        if (c.ok) {
            hash_new(want, "alice", "", atoi(ovc_get(M_HASH)), 0, nullptr, 0);
            EXPECT_STREQ(bf, want) << "lower-cased: " << c.conf;
        } else {
            EXPECT_STREQ(bf, "/base") << "an empty name leaves the directory as it was";
        }
    }
}

} // namespace
