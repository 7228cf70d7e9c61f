// Unit tests of the store's bulletins: which bulletins are due for a user
// (counter, information file, domain lists, welcome bulletin), the scan of
// the bulletin directory, and the messages a burst appends for them (the
// added header lines, counts of header and body lines, lines kept whole).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "dotlock.h"
#include "lib.h"
#include "ov_conf/ov_conf.h"
#include "store.h"
#include "store_fixture.h"

namespace {

struct Bulletins : StoreTree {
    void SetUp() override
    {
        make_tree("bulletin_test");
        mkdir((dir + "/bulls").c_str(), 0755);
        conf("");
    }
    // The shared configuration with bulletin_path; a known domain and a
    // counter of 0 on the session record, the bulletins scanned.
    void conf(const std::string &extra)
    {
        load_conf("bulletin_path " + dir + "/bulls\n" + extra);
        if (HasFatalFailure()) return;
        p->hbna = 0;
        strcpy(p->domain, "a.example.org");
        bull_init();
        bull_find();
    }
    void bulletin(int n, const std::string &text) { put(dir + "/bulls/" + std::to_string(n) + ".txt", text); }
    std::string inf() const { return dir + "/drop/alice_inf"; }
    // A user who had the welcome step, with counter hbna.
    void known_user(int hbna)
    {
        put(inf(), "welcome_done 1\n");
        p->hbna = hbna;
    }
    int login() { return burst(0, 1); }
    std::vector<std::string> subjects()
    {
        std::vector<std::string> out;
        for (int i = 0; i < p->nmsgs; i++) {
            std::smatch m;
            std::string t = text(i);
            out.push_back(std::regex_search(t, m, std::regex("Subject: ([^\n]*)\n")) ? m[1].str() : "");
        }
        return out;
    }
};

TEST_F(Bulletins, CounterPicksTheBulletinsAboveIt)
{
    bulletin(3, "three\n");
    bulletin(5, "five\n");
    bulletin(7, "seven\n");
    put(dir + "/bulls/notes.txt", "not a bulletin\n");
    put(dir + "/bulls/8a.txt", "not a bulletin\n");
    EXPECT_EQ(bull_find(), 3);
    EXPECT_EQ(bull_hbn(), 7);
    known_user(4);
    EXPECT_EQ(bull_check(p), 1);
    login();
    EXPECT_EQ(subjects(), (std::vector<std::string>{"Bulletin Number 5", "Bulletin Number 7"}));
    EXPECT_EQ(p->hbna, 7);
    EXPECT_EQ(p->mhbna, 1);
    EXPECT_EQ(bull_check(p), 0);
    // Mail in the drop comes before the bulletins of the same burst.
    bulletin(9, "nine\n");
    bull_find();
    put(p->drop_dir, "From a@b.example Thu Nov 24 18:22:48 1986\nSubject: mail\n\nm\n");
    login();
    EXPECT_EQ(subjects(),
              (std::vector<std::string>{"Bulletin Number 5", "Bulletin Number 7", "mail", "Bulletin Number 9"}));
    // A counter in the information file above the session's is taken.
    conf("");
    put(inf(), "welcome_done 1\nhbna 8\n");
    p->hbna = 2;
    EXPECT_EQ(bull_check(p), 1);
    EXPECT_EQ(p->hbna, 8);
    EXPECT_EQ(p->mhbna, 1);
    // Bulletins deleted: a counter above the highest number comes down to it.
    unlink((dir + "/bulls/9.txt").c_str());
    bull_find();
    p->mhbna = 0;
    EXPECT_EQ(bull_check(p), 0);
    EXPECT_EQ(p->hbna, 7);
    EXPECT_EQ(p->mhbna, 1);
    p->hbna = -1;
    EXPECT_EQ(bull_check(p), 0) << "a negative counter switches bulletins off";
}

TEST_F(Bulletins, DomainListReachesOnlyMatchingDomains)
{
    bulletin(1, "X-PELMO-Domainlist: other.example *.example.org\nSubject: for org\n\nhello\n");
    bull_find();
    struct {
        const char *domain;
        bool delivered;
    } cases[] = {{"a.example.org", true}, {"example.net", false}, {"A.EXAMPLE.ORG", false}};
    for (const auto &c : cases) {
        conf("");
        std::system(("rm -rf '" + dir + "/bins'").c_str());
        strcpy(p->domain, c.domain);
        known_user(0);
        EXPECT_EQ(bull_check(p), 1);
        FILE *f = bull_next(p);
        EXPECT_EQ(f != nullptr, c.delivered) << c.domain;
        EXPECT_EQ(p->hbna, 1) << "the counter passes the bulletin either way";
        if (f) {
            char line[100];
            ASSERT_NE(fgets(line, sizeof line, f), nullptr);
            EXPECT_STREQ(line, "Subject: for org\n") << "the domain list is not part of the message";
            fclose(f);
        }
    }
}

TEST_F(Bulletins, StoredBulletinGetsTheMissingHeaderLines)
{
    bulletin(1, "first line\nsecond: line\n");
    bulletin(2, "Subject: own\nX-UIDL: mine\n\nbody\n");
    bulletin(3, "last line without end\n" + std::string(6000, 'x'));
    bull_find();
    known_user(0);
    login();
    ASSERT_EQ(p->nmsgs, 3);
    std::regex one("Subject: Bulletin Number 1\nFrom: Email system administrator\n"
                   "Date: [A-Z][a-z][a-z], \\d\\d [A-Z][a-z][a-z] \\d{4} \\d\\d:\\d\\d:\\d\\d [-+]\\d{4}\n"
                   "X-UIDL: (\\d+\\.\\d{3})\nMessage-id: \\d+\\.\\d{3}@[^\n]+\n\n\nfirst line\nsecond: line\n");
    std::smatch m;
    std::string t = text(0);
    ASSERT_TRUE(std::regex_match(t, m, one)) << t;
    EXPECT_EQ(p->msgs[0].hdrlines, 6);
    EXPECT_EQ(p->msgs[0].nlines, 3);
    EXPECT_EQ(t.substr((size_t)p->msgs[0].uidl, m[1].length()), m[1].str());
    t = text(1);
    EXPECT_EQ(t.find("Bulletin Number"), std::string::npos);
    EXPECT_EQ(t.compare(0, 25, "Subject: own\nX-UIDL: mine"), 0) << t;
    EXPECT_EQ(p->msgs[1].uidl, 0);
    EXPECT_NE(t.find("\n\n\nbody\n"), std::string::npos) << "own blank line replaced by the added one";
    EXPECT_EQ(p->msgs[1].hdrlines, 2 + 3 + 1);
    t = text(2);
    EXPECT_NE(t.find("\n\nlast line without end\n" + std::string(6000, 'x') + "\n"), std::string::npos)
        << "a line is never cut; a line end is added only when missing";
    for (int i = 0; i < 3; i++) {
        std::string s = text(i);
        EXPECT_EQ((int)std::count(s.begin(), s.end(), '\n'), p->msgs[i].hdrlines + p->msgs[i].nlines) << i;
    }
}

TEST_F(Bulletins, WelcomeBulletinForNewUsers)
{
    bulletin(1, "numbered\n");
    bull_find();
    // No welcome file: the first burst only records the welcome step.
    p->hbna = 0;
    login();
    EXPECT_EQ(p->nmsgs, 0);
    EXPECT_NE(slurp(inf()).find("welcome_done 1\n"), std::string::npos);
    login();
    EXPECT_EQ(subjects(), std::vector<std::string>{"Bulletin Number 1"});
    // A welcome file comes before the numbered bulletins.
    conf("welcome_bull " + dir + "/welcome.txt\n");
    put(dir + "/welcome.txt", "Subject: welcome\n\nhi\n");
    std::system(("rm -rf '" + dir + "/bins' '" + inf() + "'").c_str());
    EXPECT_EQ(bull_check(p), 1);
    p->welcome_done = 1; // left by another user of the slot
    p->hbna = 0;
    login();
    EXPECT_EQ(subjects(), (std::vector<std::string>{"welcome", "Bulletin Number 1"}));
    EXPECT_NE(slurp(inf()).find("welcome_done 1\n"), std::string::npos);
    login();
    EXPECT_EQ(p->nmsgs, 2) << "each bulletin once";
}

TEST_F(Bulletins, TableSizeComesFromBulletinMax)
{
    for (int n : {1, 2, 3}) bulletin(n, "b\n");
    struct {
        const char *conf;
        int found;
    } cases[] = {{"bulletin_max 2\n", 2}, {"bulletin_max 0\n", 3}, {"bulletin_max 20000\n", 3}, {"", 3}};
    for (const auto &c : cases) {
        conf(c.conf);
        EXPECT_EQ(bull_find(), c.found) << c.conf;
    }
}

TEST_F(Bulletins, MaildirUserGetsBulletinsWithoutNewMail)
{
    conf("use_maildir true\n");
    bulletin(1, "b\n");
    bull_find();
    known_user(0);
    login();
    EXPECT_EQ(subjects(), std::vector<std::string>{"Bulletin Number 1"});
    login();
    EXPECT_EQ(p->nmsgs, 1);
}

} // namespace
