// Unit tests of the POP3 server's scheduled manager commands (the matching
// of minute and hour lists, the loading of `regular` values) and of its
// profiling table (counts, peaks, the ignored calls, the table's lines).
#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <string>
#include <unistd.h>

#include "pelmo.h"
#include "pelmo_fixture.h"
#include "prof.h"
#include "regular.h"

namespace {

// Calls the matching, schedule and profiling functions directly and compares what they return with
// fixed expectations. The scheduler tests build up in steps: one number against one list, then a
// minute list and an hour list against a local time, then the list that regular_init makes from
// loaded configuration text. A new configuration reaches regular_list only through load_pop_conf
// followed by regular_init, in that order. The profile test uses one table shared by the whole
// process, so it zeroes it with pf_init before and after.
TEST(Schedule, TimeMatchTable)
{
    // A range whose first number is larger wraps round: "22-2" takes 22, 23 and 0 to 2, but not 3
    // or 21. The characters * and ? work as wildcards, so "1?" takes 12 but not 2. Malformed or
    // empty items match nothing.
    struct mcase {
        int value;
        const char *list;
        int want;
    } cases[] = {
        {5, "5", 1},          {6, "5", 0},         {5, "a-a", 0},      {7, "7-7", 1},
        {8, "7-7", 0},        {0, "0-0", 1},       {9, "9-17", 1},     {17, "9-17", 1},
        {18, "9-17", 0},      {8, "9-17", 0},      {22, "22-2", 1},    {23, "22-2", 1},
        {0, "22-2", 1},       {2, "22-2", 1},      {3, "22-2", 0},     {21, "22-2", 0},
        {30, "0,15,30,45", 1}, {31, "0,15,30,45", 0}, {42, "*", 1},     {12, "1?", 1},
        {2, "1?", 0},         {4, "1-3,4", 1},     {4, "1-3,,9", 0},    {0, "", 0},
        {5, "-5", 0},         {5, "5-", 0},        {15, "1*", 1},       {3, "x-y", 0},
    };
    for (const mcase &c : cases) EXPECT_EQ(time_match(c.value, c.list), c.want) << c.value << " in " << c.list;
    // The list is read up to 100 characters.
    std::string longlist = std::string(99, ',') + "77";
    // The first of the two sevens is character 100, so the list that gets read ends in "7": 7
    // matches and 77 does not.
    EXPECT_EQ(time_match(7, longlist.c_str()), 1);
    EXPECT_EQ(time_match(77, longlist.c_str()), 0);
}

long local_at(int hour, int minute)
{
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = 10;
    // A negative value makes mktime work out whether daylight saving applies, so the result has
    // the requested local hour.
    tm.tm_isdst = -1;
    return (long)mktime(&tm);
}

TEST(Schedule, ConfIsatUsesLocalMinuteAndHour)
{
    EXPECT_EQ(conf_isat("0", "9-17", local_at(9, 0)), 1);
    EXPECT_EQ(conf_isat("0", "9-17", local_at(17, 0)), 1);
    EXPECT_EQ(conf_isat("0", "9-17", local_at(18, 0)), 0);
    // The hour fits but the minute is 1, and both lists have to match.
    EXPECT_EQ(conf_isat("0", "9-17", local_at(12, 1)), 0);
    for (int h : {22, 23, 0, 1, 2}) EXPECT_EQ(conf_isat("30", "22-2", local_at(h, 30)), 1) << h;
    for (int h : {3, 12, 21}) EXPECT_EQ(conf_isat("30", "22-2", local_at(h, 30)), 0) << h;
    EXPECT_EQ(conf_isat("*", "*", local_at(4, 44)), 1);
}

TEST(Schedule, LoadingSkipsBadValuesAndRunsNewestFirst)
{
    TmpTree t;
    // "regular 5 x" and "regular lonely" lack a command and are left out; from the third word on,
    // the text is one command, blanks included.
    load_pop_conf(t, "regular 0 9-17 reload\nregular 5 x\nregular 30 22-2 status all users\nregular lonely\n");
    regular_init();
    const std::vector<regular_node> &l = regular_list();
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0].minutes, "30");
    EXPECT_EQ(l[0].hours, "22-2");
    EXPECT_EQ(l[0].command, "status all users");
    EXPECT_EQ(l[1].minutes, "0");
    EXPECT_EQ(l[1].hours, "9-17");
    EXPECT_EQ(l[1].command, "reload");
    // A reload replaces the list.
    load_pop_conf(t, "regular 1 2 flush\n");
    regular_init();
    ASSERT_EQ(regular_list().size(), 1u);
    EXPECT_EQ(regular_list()[0].command, "flush");
    load_pop_conf(t, "");
    regular_init();
    EXPECT_TRUE(regular_list().empty());
}

// Spends about ms milliseconds of CPU time.
void burn(int ms)
{
    timespec a, b;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &a);
    // volatile keeps the compiler from dropping the loop, which has no other effect.
    volatile unsigned x = 0;
    do {
        for (int i = 0; i < 10000; i++) x = x + (unsigned)i;
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &b);
    } while ((b.tv_sec - a.tv_sec) * 1000 + (b.tv_nsec - a.tv_nsec) / 1000000 < ms);
}

TEST(Profile, CountsPeaksAndTable)
{
    pop::pf_init();
    EXPECT_EQ(pf_clock_rate(), sysconf(_SC_CLK_TCK));
    EXPECT_STREQ(pf_name(p_retr), "retr");
    EXPECT_STREQ(pf_name(p_other4b), "other4b");
    EXPECT_STREQ(pf_name(p_lastp), "");
    EXPECT_EQ(p_lastp, 56);
    pop::pf_start(p_retr);
    burn(30);
    pop::pf_end(p_retr);
    pop::pf_start(p_retr);
    // Runs of 30 and 80 ms should give a total near 110 and a peak near 80; the bounds of 100 and
    // 75 below leave room for rounding.
    burn(80);
    pop::pf_end(p_retr);
    pop::pf_end(p_retr);   // no open start: not counted
    pop::pf_end(p_quit);   // never started
    pop::pf_start(56);     // outside the table
    pop::pf_end(56);
    pop::pf_start(-1);
    const pf_slot *s = pf_get(p_retr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->calls, 2);
    EXPECT_GE(s->total_ms, 100);
    EXPECT_GE(s->peak_ms, 75);
    EXPECT_LE(s->peak_ms, s->total_ms);
    EXPECT_GT(s->total_cpu, 0);
    EXPECT_EQ(pf_get(p_quit)->calls, 0);
    EXPECT_EQ(pf_get(56), nullptr);

    std::vector<std::string> lines = pf_lines();
    // The heading and the retr slot only: a slot without calls gets no line.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "         Command   Calls     %T %CPU   Average   Ave cpu     Peak   Peak cpu");
    std::smatch m;
    // The groups are, in order, %T, %CPU, average, average CPU, peak and peak CPU.
    ASSERT_TRUE(std::regex_match(lines[1], m,
                                 std::regex(" {12}retr {7}2 +([0-9.]+)% +([0-9.]+)%  +([0-9.]+)  +([0-9.]+) +(\\d+) +(\\d+)")))
        << lines[1];
    EXPECT_GT(std::stod(m[1]), 50.0); // most of the time since pf_init went to the slot
    EXPECT_LE(std::stod(m[1]), 100.0);
    EXPECT_GE(std::stod(m[3]), 50.0);  // average elapsed ms
    EXPECT_GE(std::stod(m[4]), 40.0);  // average CPU ms at the real clock rate
    EXPECT_LE(std::stod(m[4]), 80.0);
    EXPECT_EQ(std::stoi(m[5]), (int)s->peak_ms);

    pop::pf_init(); // zeroed again
    EXPECT_EQ(pf_get(p_retr)->calls, 0);
    EXPECT_EQ(pf_lines().size(), 1u);
}

} // namespace
