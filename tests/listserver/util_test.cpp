// Tests of the list server's utilities (address extraction, wildcard and
// pattern-list matching, directory helpers), its logger (line form, level
// filter, per-list files), the per-sender counter, the day-change rule and
// the hourly list throttle.
#include "ls_fixture.h"
#include "l_svr.h"

namespace {

// Checks the small building blocks that the list server's mail handling rests on, mostly through
// tables of input and expected result. Address and pattern functions are called directly, while
// the logger, directory and pickup tests work on files and options of the ListTree fixture. The
// time-dependent parts, namely the sender counter, the day change and the throttle, are given a
// time or day as an argument, so hours and midnights pass without waiting. The sender counter is
// shared by the whole process, so its test measures from a starting total.
struct StrCase {
    const char *in, *out;
};

// An address in angle brackets wins over one in the quoted name before it. Without brackets the
// first word with an @ is taken, free of quotes and trailing comment, and a text without @ comes
// back unchanged.
TEST(FixEmail, Table)
{
    const StrCase cases[] = {
        {"Bob Smith <bob@x.org>", "bob@x.org"},
        {"bob@x.org", "bob@x.org"},
        {"bob@x.org (Bob Smith)", "bob@x.org"},
        {"\"bob@fake.org\" <bob@real.org>", "bob@real.org"},
        {"\"Smith, Bob\" <bob@x.org>", "bob@x.org"},
        {"<bob@x.org>", "bob@x.org"},
        {"\"bob@x.org\"", "bob@x.org"},
        {"  first@x.org second@y.org", "first@x.org"},
        {"no address here", "no address here"},
        {"", ""},
    };
    for (const StrCase &c : cases) EXPECT_EQ(fix_email(c.in), c.out) << c.in;
    // The input has 306 characters; the result is cut to 200.
    EXPECT_EQ(fix_email(std::string(300, 'a') + "@x.org").size(), 200u);
}

// Gives the name part without its quotes, with runs of blanks, tabs and newlines reduced to one
// blank. A bare address has no name and yields an empty text.
TEST(FixFrom, Table)
{
    const StrCase cases[] = {
        {"Bob Smith <bob@x.org>", "Bob Smith"},
        {"\"Smith,  Bob\" <bob@x.org>", "Smith, Bob"},
        {"bob@x.org", ""},
        {"'Ann'\tLee\n<ann@x.org>", "Ann Lee"},
    };
    for (const StrCase &c : cases) EXPECT_EQ(fix_from(c.in), c.out) << c.in;
}

struct WildCase {
    const char *pattern, *text;
    int match;
};

TEST(MatchWild, Table)
{
    // The pattern must cover the whole text, so a tail after x.org fails. Within brackets a ] in
    // first place, also after ^, is an ordinary member, and a bracket that is not closed stands
    // for itself. A backslash takes the meaning from the star after it.
    const WildCase cases[] = {
        {"*", "", 1},
        {"*", "anything", 1},
        {"*@x.org", "bob@x.org", 1},
        {"*@x.org", "bob@x.org.evil", 0},
        {"*@X.org", "bob@x.org", 0},  // case matters
        {"b?b@x.org", "bob@x.org", 1},
        {"b?b@x.org", "bb@x.org", 0},
        {"[a-c]*", "bob", 1},
        {"[a-c]*", "dave", 0},
        {"[^a-c]*", "dave", 1},
        {"[^a-c]*", "bob", 0},
        {"[]x]", "]", 1},
        {"[-x]", "-", 1},
        {"[^]]", "]", 0},
        {"a\\*b", "a*b", 1},
        {"a\\*b", "axb", 0},
        {"*a*b*c", "xxaxxbxxc", 1},
        {"*a*b*c", "xxaxxbxx", 0},
        {"[abc", "[abc", 1},
        {"", "", 1},
        {"", "x", 0},
        {"a**", "a", 1},
        {"*?", "", 0},
    };
    for (const WildCase &c : cases)
        EXPECT_EQ(match_wild(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
    // No exponential backtracking.
    EXPECT_EQ(match_wild("*a*a*a*a*a*a*a*a*a*b", std::string(200, 'a')), 0);
}

TEST(MatchList, Table)
{
    // The list starts at no match and each pattern that fits sets the result, to 0 if it begins
    // with !. For bob the first row goes to 1 and then back to 0; with the order swapped it ends
    // at 1. A list of exclusions alone therefore admits nobody.
    const WildCase cases[] = {
        {"*@x.org, !bob@x.org", "bob@x.org", 0},
        {"*@x.org, !bob@x.org", "ann@x.org", 1},
        {"*@x.org, !bob@x.org", "BOB@X.ORG", 0},
        {"!bob@x.org,*@x.org", "bob@x.org", 1},  // the last match decides
        {"*@X.ORG", "ann@x.org", 1},             // both in lower case
        {"*@y.org", "ann@x.org", 0},
        {"", "ann@x.org", 0},
        {"!*@y.org", "ann@x.org", 0},
    };
    for (const WildCase &c : cases)
        EXPECT_EQ(match_list(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

TEST_F(ListTree, DirScanAndCreateDir)
{
    // The last part of the path is taken as a file name: the directories before it are made, the
    // file is not.
    create_dir(root + "/a/b/c/file.txt");
    struct stat st;
    ASSERT_EQ(stat((root + "/a/b/c").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_NE(stat((root + "/a/b/c/file.txt").c_str(), &st), 0);
    // m2 is created before m1, yet the scan has to return them sorted by name; note lacks the
    // ending and is left out.
    put("a/m2.msg", "");
    put("a/m1.msg", "");
    put("a/note", "");
    std::vector<std::string> got = dir_scan(root + "/a/*.msg");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], root + "/a/m1.msg");
    EXPECT_EQ(got[1], root + "/a/m2.msg");
    // A directory that does not exist gives an empty result, not an error.
    EXPECT_TRUE(dir_scan(root + "/none/*").empty());
}

TEST_F(ListTree, LogLineFormAndLevels)
{
    // At warn the info line is dropped and the error passes, which makes the error the first line
    // of the file; the check by position below depends on that.
    log_set("warn");
    imsg("info line");
    emsg("error line %d", 7);
    log_set("info");
    dmsg("debug line");
    // The text comes in as an argument, so its %s and %n must appear as written, and its newline
    // becomes a blank to keep one record on one line.
    imsg("%s", "outside %s%n text\nsecond");
    std::string log = get("corvel.log");
    EXPECT_EQ(log.find("info line"), std::string::npos);
    EXPECT_EQ(log.find("debug line"), std::string::npos);
    // "DD HH:MM:SS " (day padded with a blank), a blank, level, text.
    ASSERT_GT(log.size(), 13u);
    // In this form 9 stands for a digit and # for a digit or a blank; any other character has to
    // match exactly.
    const char *form = "#9 99:99:99  error: error line 7\n";
    for (size_t i = 0; form[i]; i++) {
        char f = form[i], c = log[i];
        bool ok = f == '9' ? isdigit((unsigned char)c) != 0
                  : f == '#' ? (c == ' ' || isdigit((unsigned char)c)) : c == f;
        EXPECT_TRUE(ok) << "position " << i << " in " << log;
    }
    EXPECT_NE(log.find(" info: outside %s%n text second\n"), std::string::npos) << log;
    // Twelve characters: two for the day, a blank, eight for the time and a blank.
    EXPECT_EQ(log_time_text(0).size(), 12u);
}

TEST_F(ListTree, PerListLogFile)
{
    // The file name is the list name in lower case. The setting lasts until it is changed, so the
    // empty name is needed to return to the main log.
    log_setlist("Sales");
    imsg("for the list");
    log_setlist("");
    imsg("for the main log");
    EXPECT_NE(get("sales.log").find("for the list"), std::string::npos);
    EXPECT_EQ(get("corvel.log").find("for the list"), std::string::npos);
    EXPECT_NE(get("corvel.log").find("for the main log"), std::string::npos);
    EXPECT_EQ(log_name(2), root + "/corvel2.log");
    // With no log path set, the log goes to the work path; number 0 adds no digit to the name.
    ini_set(I_LOG_PATH, "");
    ini_set(I_WORK_PATH, root + "/w");
    EXPECT_EQ(log_name(0), root + "/w/corvel.log");
}

// 60000 is the lower limit: an unset or smaller value is raised to it, a larger one is kept.
TEST_F(ListTree, RotationSize)
{
    const StrCase cases[] = {{"", "60000"}, {"1000", "60000"}, {"250000", "250000"}};
    for (const StrCase &c : cases) {
        ini_set(I_ROTATE, c.in);
        EXPECT_EQ(log_rotate_size(), atol(c.out)) << c.in;
    }
}

// A character adds its code times its position times 8, and the sum is reduced to the table size.
// The position counts from 0, so the first character has no influence. The result must lie from 0
// to 99 even when bytes above 127 make the sum negative.
TEST(StrHash, Values)
{
    EXPECT_EQ(str_hash("", 100), 0);
    EXPECT_EQ(str_hash("a", 100), 0);  // position 0 adds nothing
    // "ab": 98 * 1 * 8 = 784.
    EXPECT_EQ(str_hash("ab", 100), 84);
    // "abc": 98*8 + 99*16 = 2368.
    EXPECT_EQ(str_hash("abc", 100), 68);
    // Signed characters: "a\xff" gives -8, made non-negative.
    EXPECT_EQ(str_hash("a\xff", 100), 92);
    for (const char *s : {"bob@x.org", "\x80\x80\x80\x80", "zzzzzzzzzzzzzzzzzzzzzzzz"}) {
        int h = str_hash(s, 100);
        EXPECT_GE(h, 0);
        EXPECT_LT(h, 100);
    }
}

TEST(DupCount, CountsResetsAndTrims)
{
    time_t t0 = 1000000;
    // Sets the start of the counting hour, so the times below are measured from t0.
    hourly_subtract(t0);  // a first reset
    int base = dup_total();
    EXPECT_EQ(dup_count("dc_a@x.org"), 1);
    EXPECT_EQ(dup_count("dc_a@x.org"), 2);
    EXPECT_EQ(dup_count("DC_A@x.org"), 1);  // exact text
    EXPECT_EQ(dup_count("dc_b@x.org"), 1);
    // Three new records, since the text that differs only in case has one of its own.
    EXPECT_EQ(dup_total(), base + 3);
    hourly_subtract(t0 + 3599);  // too early
    EXPECT_EQ(dup_count("dc_a@x.org"), 3);
    hourly_subtract(t0 + 3600);
    // After a full hour the count starts again at 1; one second earlier it still went on to 3.
    EXPECT_EQ(dup_count("dc_a@x.org"), 1);
    EXPECT_EQ(dup_total(), base + 3);  // records stay
    // Fills the table past 2000 records so that table_del has something to trim. It must come down
    // to that limit without dropping many more, hence the lower bound of 1900.
    for (int i = 0; i < 2500; i++) dup_count("fill" + std::to_string(i) + "@x.org");
    EXPECT_GT(dup_total(), 2000);
    table_del();
    EXPECT_LE(dup_total(), 2000);
    EXPECT_GT(dup_total(), 1900);
}

TEST(DayChange, Sequence)
{
    struct Step {
        int yday;
        bool run;
    };
    // Start at 23:59 of day 364, midnight to day 0, stay, then day 1.
    const Step steps[] = {{364, false}, {364, false}, {0, true}, {0, false}, {1, true},
                          {1, false}};
    // -1 means that no day is recorded yet: the first call stores the day without a run, so a
    // start late in the evening triggers nothing. day_change updates this variable, and a run
    // follows any different day, also a smaller one such as 364 to 0.
    int recorded = -1;
    for (const Step &s : steps) EXPECT_EQ(day_change(recorded, s.yday), s.run) << s.yday;
}

TEST_F(ListTree, HourlyThrottle)
{
    load("list free\nlist capped\nthrottle_hourly 2\n");
    List *capped = list_find_name("capped"), *free_list = list_find_name("free");
    time_t t = 5000000;
    // Starts the hour at t. The limit of two is reached with the second increment, and the hour
    // ends only after more than 3600 seconds: t + 3600 is still blocked, t + 3601 clears the
    // count.
    throttle_reset(capped, 1, t);
    EXPECT_EQ(throttle_hit_limit(capped, t), 0);
    throttle_increment(capped, t + 10);
    EXPECT_EQ(throttle_hit_limit(capped, t + 20), 0);
    throttle_increment(capped, t + 30);
    EXPECT_EQ(throttle_get_count(capped), 2);
    EXPECT_EQ(throttle_hit_limit(capped, t + 40), 1);
    EXPECT_EQ(throttle_hit_limit(capped, t + 3600), 1);
    EXPECT_EQ(throttle_hit_limit(capped, t + 3601), 0);
    EXPECT_EQ(throttle_get_count(capped), 0);
    // A list without throttle_hourly is not stopped, however many posts it counts.
    for (int i = 0; i < 50; i++) throttle_increment(free_list, time(nullptr));
    EXPECT_EQ(throttle_hit_limit(free_list, time(nullptr)), 0);
    EXPECT_EQ(throttle_get_count(nullptr), 0);
    // The suffix k multiplies by 1000, not 1024.
    load("list capped\nthrottle_hourly 1k\n");
    EXPECT_EQ(l_num(list_top(), L_THROTTLE_HOURLY), 1000);
}

TEST_F(ListTree, PickupDirectories)
{
    load("list talk@dom.org\nlist plain\n");
    EXPECT_EQ(pickup_dir(list_find_name("talk@dom.org"), "talk-request"),
              root + "/in/talk-request@dom.org");
    EXPECT_EQ(pickup_dir(list_find_name("plain"), "plain"), root + "/in/plain");
    EXPECT_EQ(pickup_dir(nullptr, "listserv"), root + "/in/listserv");
}

// Word splitting of admin requests and command lines: runs of separators,
// and at most room - 5 words.
TEST(TokenSplit, RunsOfSeparatorsAndRoom)
{
    // seps is a set of characters, not one separator text. In the last case room 8 allows 8 - 5 =
    // 3 of the seven words and the rest are dropped; the returned count is the number kept.
    struct Case {
        const char *text, *seps;
        int room;
        std::vector<std::string> want;
    } cases[] = {
        {"password 123", " ", 10, {"password", "123"}},
        {"  a   b  ", " ", 10, {"a", "b"}},
        {"", " ", 10, {}},
        {"a\tb, c", " ,\t", 10, {"a", "b", "c"}},
        {"a b c d e f g", " ", 8, {"a", "b", "c"}},
    };
    for (const Case &c : cases) {
        std::vector<std::string> w;
        EXPECT_EQ(token_split(c.text, w, c.seps, c.room), int(c.want.size())) << c.text;
        EXPECT_EQ(w, c.want) << c.text;
    }
}

}  // namespace
