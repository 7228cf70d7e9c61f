// Unit tests of the POP3 server's session statistics (the day's file, its
// lines and mode, a file that cannot be opened, the totals, a new file for
// a new local day) and of the greeting (a channel outside the table, text
// inserted by a macro).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "pelmo_fixture.h"
#include "pelmo.h"
#include "pop_pending.h"

namespace {

std::string slurp(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void session(int c, const char *user, int pwtime, int msgs, int bytes)
{
    pop3chan &p = pchan[c];
    memset(&p, 0, sizeof p);
    strcpy(p.user, user);
    p.pwtime = pwtime;
    p.msgs_sent = msgs;
    p.bytes_sent = bytes;
}

TEST(Stats, OneLinePerSessionAndTheTotals)
{
    TmpTree t;
    load_pop_conf(t, "stats_path " + t.file("stats") + "\n");
    EXPECT_TRUE(std::regex_match(std::string(mmmdd()), std::regex("[A-Z][a-z][a-z]\\d\\d")));
    std::string f = t.file("stats/pelmo" + std::string(mmmdd()) + ".stats");
    int m0;
    double k0;
    get_stats(&m0, &k0);
    session(3, "ann", 1000, 2, 1000);
    log_stats(3); // the directory is missing: no line, tried again next time
    mkdir(t.file("stats").c_str(), 0755);
    log_stats(3);
    session(4, "bob", 1001, 1, 500);
    log_stats(4);
    close_stats();
    std::string text = slurp(f);
    std::smatch m; // channels without a peer give an empty address
    ASSERT_TRUE(std::regex_search(text, m, std::regex("^1000 \\d+ ann  2 1000\n1001 \\d+ bob  1 500\n$"))) << text;
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    int msgs;
    double kb;
    get_stats(&msgs, &kb);
    EXPECT_EQ(msgs - m0, 3) << "a session whose line was lost is not counted";
    EXPECT_DOUBLE_EQ(kb - k0, 1.5);
}

TEST(Stats, EachLocalDayHasItsOwnFile)
{
    TmpTree t;
    load_pop_conf(t, "stats_path " + t.path + "/\n");
    const char *tz = getenv("TZ");
    std::string old = tz ? tz : "";
    // Two zones 26 hours apart: the local dates always differ.
    std::vector<std::string> days;
    for (const char *zone : {"UTC+12", "UTC-14"}) {
        setenv("TZ", zone, 1);
        tzset();
        days.push_back(mmmdd());
        session(5, "ann", 1000, 1, 10);
        log_stats(5);
    }
    close_stats();
    if (tz) setenv("TZ", old.c_str(), 1);
    else unsetenv("TZ");
    tzset();
    ASSERT_NE(days[0], days[1]);
    for (const std::string &d : days)
        EXPECT_TRUE(std::regex_match(slurp(t.file("pelmo" + d + ".stats")), std::regex("1000 \\d+ ann  1 10\n"))) << d;
}

TEST(Greeting, ChannelOutsideTheTableGivesNoText)
{
    EXPECT_EQ(fmt_welcome("hello", -1), "");
    EXPECT_EQ(fmt_welcome("hello", POP_MAXCHAN), "");
}

TEST(Greeting, InsertedTextCarriesNoControlCharacters)
{
    TmpTree t;
    load_pop_conf(t, "sysadmin boss\x07\x1b@mail.test\n");
    EXPECT_EQ(fmt_welcome("$ADMIN \x01x", 0), "+OK boss@mail.test \x01x\r\n");
}

} // namespace
