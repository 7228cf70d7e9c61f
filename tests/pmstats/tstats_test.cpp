// Unit tests of the SMTP statistics report's inner parts: calendar
// arithmetic on day-and-time values without a year, the flags, the time
// frames seen at a fixed local time, and the reading of daily-log records.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "popmanager/tstats.h"
#include "pelmo/popenv.h"

using namespace tstats;

namespace {

// Feeds the report's inner functions with literal values and compares the results as text. The
// helpers td, str and at build and print times, so the case tables stay readable. A TimeDate has
// no year: a January that follows December is month 13, which keeps later times greater, and
// whether February has 29 days is passed separately as a flag. The record tests put log text into
// temporary files, join them in a DayFile and let ProcessLine or ReadWord consume it, so each call
// depends on where the previous one stopped.
TimeDate td(int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0)
{
    TimeDate t;
    t.Month = mo, t.Day = d, t.Hour = h, t.Minute = mi, t.Second = s, t.mSec = ms;
    return t;
}

std::string str(const TimeDate &t)
{
    char bf[32];
    // Milliseconds are appended only when they are not zero, and without padding: 250 prints as
    // ".250", but 5 would print as ".5".
    return OutputTime(bf, t) + std::string(t.mSec ? "." + std::to_string(t.mSec) : "");
}

struct tm at(int y, int mo, int d, int h = 12, int mi = 0, int s = 0)
{
    struct tm tm = {};
    // struct tm counts years from 1900 and months from 0, so at(2026, 5, 10) stores 126 and 4.
    tm.tm_year = y - 1900, tm.tm_mon = mo - 1, tm.tm_mday = d, tm.tm_hour = h, tm.tm_min = mi, tm.tm_sec = s;
    return tm;
}

TEST(TimeArithmetic, AddSubtractAndDifference)
{
    // Going forward past December continues with month 13, while going back from January lands in
    // month 12: 1/15 less 2592000 seconds, which is 30 days, is 12/16. Adding 0 seconds still
    // normalizes the date, so 2/29 without a leap year becomes 03/01.
    struct Case {
        TimeDate from;
        long secs; // > 0 added, < 0 subtracted
        bool leap;
        const char *want;
    } cases[] = {
        {td(3, 1, 10), -86400, true, "10:00:00 02/29"},
        {td(3, 1, 10), -86400, false, "10:00:00 02/28"},
        {td(1, 15, 12), -2592000, false, "12:00:00 12/16"},
        {td(1, 1, 0, 0, 30), -60, false, "23:59:30 12/31"},
        {td(12, 31, 23, 55), 600, false, "00:05:00 13/01"},
        {td(2, 28, 8), 86400, false, "08:00:00 03/01"},
        {td(2, 28, 8), 86400, true, "08:00:00 02/29"},
        {td(2, 29, 8), 0, false, "08:00:00 03/01"},
        {td(4, 30, 23, 59, 59), 1, false, "00:00:00 05/01"},
        {td(5, 3, 10, 0, 0), 3 * 600, false, "10:30:00 05/03"},
    };
    for (const Case &c : cases) {
        TimeDate t = c.from;
        // Zero goes through AddTime, which the 2/29 case relies on.
        if (c.secs >= 0) AddTime(t, c.secs, c.leap);
        else SubtractTime(t, -c.secs, c.leap);
        EXPECT_EQ(str(t), c.want) << str(c.from) << " by " << c.secs;
        // After 1/15 goes back to 12/16 the result has the larger month, and TimeDifference would
        // take it for a later time, so the reverse check is left out for such cases.
        bool wrapped = c.secs < 0 && t.Month > c.from.Month; // back into the year before: no month order
        // A start of 2/29 is excluded as well, because the day does not exist when the leap flag
        // is false.
        if (c.secs && !wrapped && !(c.from.Month == 2 && c.from.Day == 29)) {
            EXPECT_EQ(TimeDifference(t, c.from, c.leap), c.secs) << str(c.from);
        }
    }
    // From 12/30 to 13/02 it is three days: 12/31, 13/01 and 13/02. Swapping the arguments only
    // changes the sign.
    EXPECT_EQ(TimeDifference(td(13, 2), td(12, 30), false), 3 * 86400);
    EXPECT_EQ(TimeDifference(td(12, 30), td(13, 2), false), -3 * 86400);
    EXPECT_EQ(TimeDifference(td(3, 1), td(2, 1), true), 29 * 86400);
    EXPECT_EQ(TimeDifference(td(3, 1), td(2, 1), false), 28 * 86400);
}

TEST(TimeArithmetic, OrderAndValidation)
{
    // Month 13 makes the first of January later than the last second of December, although the
    // calendar month is smaller.
    EXPECT_TRUE(tGreaterThan(td(13, 1), td(12, 31, 23, 59, 59)));
    EXPECT_TRUE(tGreaterThan(td(5, 3, 10, 15, 30, 251), td(5, 3, 10, 15, 30, 250)));
    EXPECT_FALSE(tGreaterThan(td(5, 3), td(5, 3)));
    // Without a year 2/29 has to be accepted, while 2/30 is refused. Months run up to 24, so that
    // frames crossing a year's end stay valid.
    EXPECT_TRUE(ValidateTimeDate(td(2, 29)));
    EXPECT_TRUE(ValidateTimeDate(td(24, 31, 23, 59, 59)));
    for (TimeDate bad : {td(0, 1), td(25, 1), td(2, 30), td(4, 31), td(1, 0), td(1, 1, 24), td(1, 1, 0, 60),
                         td(1, 1, 0, 0, 60)})
        EXPECT_FALSE(ValidateTimeDate(bad)) << str(bad);
}

TEST(TimeText, StringToTimeDate)
{
    // A part left out keeps its value from the starting time: "/3" keeps month 5 and "7/" keeps
    // day 10. A date alone sets the time to midnight, a time alone keeps the date, and ".." or
    // empty text changes nothing. A time needs hours, minutes and seconds, so "10.00" is refused.
    struct Case {
        const char *text;
        int ok;
        const char *want; // from 05/10 14:20:30
    } cases[] = {
        {"2/1 ", 1, "00:00:00 02/01"},
        {" 12/30 ", 1, "00:00:00 12/30"},
        {"/3 ", 1, "00:00:00 05/03"},
        {"7/ ", 1, "00:00:00 07/10"},
        {"10.00.00", 1, "10:00:00 05/10"},
        {"12:30:15 ", 1, "12:30:15 05/10"},
        {"2/1 10.05.07", 1, "10:05:07 02/01"},
        {" .. ", 1, "14:20:30 05/10"},
        {"", 1, "14:20:30 05/10"},
        {"10.00", 0, ""},
        {"2/30", 0, ""},
        {"24.00.00", 0, ""},
        {"25/1", 0, ""},
        {"1/123456", 0, ""},
    };
    for (const Case &c : cases) {
        // Each case starts from the same time, since the omitted parts are taken from it.
        TimeDate t = td(5, 10, 14, 20, 30);
        EXPECT_EQ(StringToTimeDate(t, c.text), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(str(t), c.want) << c.text;
        }
    }
}

TEST(Flags, Words)
{
    // With no flags both groupings are on, peak and average are 600 and groups is 10. A bare -p
    // sets the peak to 0, but a bare -a leaves the average alone and sets auth to 1; only -a with
    // a number changes the average. -dall gives groups -1. When several sort words appear the last
    // one counts, so "-bsent -fail" sorts by Fail.
    struct Case {
        const char *text;
        int ok;
        bool by_sender, by_domain;
        int peak, average, groups;
        state sort;
        int auth;
        const char *rest;
    } cases[] = {
        {"-s -u -p300 -recv month ", 1, true, false, 300, 600, 10, Recv, 0, " month "},
        {"-r -d -delv ", 1, false, true, 600, 600, 10, Delv, 0, " "},
        {"-d0 -a3600 2/1 to 3/1 ", 1, true, true, 600, 3600, 0, Recv, 0, " 2/1 to 3/1 "},
        {"-dall -bfail -n day ", 1, true, true, 600, 600, -1, bFail, 2, " day "},
        {"-a -bsent -fail ", 1, true, true, 600, 600, 10, Fail, 1, " "},
        {"-x -brecvx hour ", 1, true, true, 600, 600, 10, bRecv, 0, " hour "},
        {"month -u ", 1, true, false, 600, 600, 10, Recv, 0, " "},
        {"week ", 1, true, true, 600, 600, 10, Recv, 0, "week "},
        {"-d100 -p ", 1, true, true, 0, 600, 100, Recv, 0, " "},
        {"-px ", 0, true, true, 600, 600, 10, Recv, 0, ""},
        {"-d10x ", 0, true, true, 600, 600, 10, Recv, 0, ""},
        {"-a5.0 ", 0, true, true, 600, 600, 10, Recv, 0, ""},
    };
    for (const Case &c : cases) {
        Flags f;
        const char *p = c.text;
        // GetFlags moves p past the last flag, and the rest is what remains for the time frame.
        // Words before the first flag are skipped, as in "month -u ", but text without any flag is
        // left whole, as in "week ".
        ASSERT_EQ(GetFlags(p, f), c.ok) << c.text;
        // After a refused flag neither the fields nor the position of p are checked.
        if (!c.ok) continue;
        EXPECT_EQ(f.by_sender, c.by_sender) << c.text;
        EXPECT_EQ(f.by_domain, c.by_domain) << c.text;
        EXPECT_EQ(f.peak, c.peak) << c.text;
        EXPECT_EQ(f.average, c.average) << c.text;
        EXPECT_EQ(f.groups, c.groups) << c.text;
        EXPECT_EQ(f.sort, c.sort) << c.text;
        EXPECT_EQ(f.auth, c.auth) << c.text;
        EXPECT_STREQ(p, c.rest) << c.text;
    }
}

TEST(TimeFrame, AtFixedTimes)
{
    // A finish that would fall before the start is moved on by 12 months: 12/30 to 1/2 ends at
    // 13/02, and 12/30 to 3/2 ends at 15/02. Empty text means today from midnight until now, and
    // ".." as the finish means now. The leap flag is expected only for the 2028 frames that run
    // into March; the 2028 frame ending on 1/2 leaves it false.
    struct Case {
        const char *text;
        struct tm now;
        int ok;
        const char *start, *finish;
        bool leap;
    } cases[] = {
        {" 2/1 to 3/1 ", at(2026, 5, 10), 1, "00:00:00 02/01", "00:00:00 03/01", false},
        {" 12/30 to 1/2 ", at(2027, 1, 2, 9), 1, "00:00:00 12/30", "00:00:00 13/02", false},
        {" 12/30 to 1/2 ", at(2028, 1, 2, 9), 1, "00:00:00 12/30", "00:00:00 13/02", false},
        {" 12/30 to 3/2 ", at(2028, 3, 2, 9), 1, "00:00:00 12/30", "00:00:00 15/02", true},
        {" 10.00.00 to 12.30.00 ", at(2026, 6, 7, 13), 1, "10:00:00 06/07", "12:30:00 06/07", false},
        {" 2/1 to .. ", at(2026, 6, 7, 13, 5, 9), 1, "00:00:00 02/01", "13:05:09 06/07", false},
        {" day ", at(2028, 3, 1, 9, 30), 1, "09:30:00 02/29", "09:30:00 03/01", true},
        {" day ", at(2027, 3, 1, 9, 30), 1, "09:30:00 02/28", "09:30:00 03/01", false},
        {"hour ", at(2026, 6, 7, 0, 20), 1, "23:20:00 06/06", "00:20:00 06/07", false},
        {"week ", at(2026, 6, 7, 8), 1, "08:00:00 05/31", "08:00:00 06/07", false},
        {" month ", at(2026, 1, 15, 8), 1, "08:00:00 12/16", "08:00:00 13/15", false},
        {"", at(2026, 6, 7, 13, 5, 9), 1, "00:00:00 06/07", "13:05:09 06/07", false},
        {" so_far_today ", at(2026, 6, 7, 13, 5, 9), 1, "00:00:00 06/07", "13:05:09 06/07", false},
        {" 10.00 to 12.00 ", at(2026, 6, 7), 0, "", "", false},
        {" fortnight ", at(2026, 6, 7), 0, "", "", false},
        {" 2/31 to 3/1 ", at(2026, 6, 7), 0, "", "", false},
    };
    for (const Case &c : cases) {
        StartFinishTimes t;
        // Starts as the opposite of the expected value, so the check passes only if GetTimesAt
        // really sets it.
        bool leap = !c.leap;
        ASSERT_EQ(GetTimesAt(c.text, t, leap, c.now), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(str(t.StartTime), c.start) << c.text;
        EXPECT_EQ(str(t.FinishTime), c.finish) << c.text;
        // Processing begins at the start of the frame.
        EXPECT_EQ(str(t.LastProcessedTime), c.start) << c.text;
        EXPECT_EQ(leap, c.leap) << c.text;
    }
}

// A day file over the given parts' texts.
void day_of(DayFile &d, std::initializer_list<std::string> parts)
{
    for (const std::string &p : parts) {
        FILE *f = tmpfile();
        // A fatal assertion returns from day_of only; the calling test goes on with the parts
        // added so far.
        ASSERT_NE(f, nullptr);
        fputs(p.c_str(), f);
        // Needed between writing and reading the same stream, and it makes reading begin at the
        // first byte.
        rewind(f);
        d.parts[d.n++] = f;
    }
}

// Log dates are day first, so 05/03 is 5 March and prints as 03/05 through str. Besides being a
// case of its own, this record follows each other case to show that reading has recovered.
const char *RECEIVED = "05/03 10:15:30 received date 05/03 10:15:30 from <ann@a.example> to <bob@b.example> "
                       "rcpt <unknown> size 000001234 msgid m1@a.example ipnum 127.0.0.1 auth (unknown)\n";

TEST(Records, ProcessLine)
{
    const std::string w300(300, 'w');
    struct Case {
        std::string line;
        int fault;
        actions act;
        const char *time;
        const char *from_name, *from_dom, *to_name, *to_dom;
        long long size;
        bool authed;
    } cases[] = {
        {RECEIVED, 0, recieved, "10:15:30 03/05", "ann", "a.example", "bob", "b.example", 1234, false},
        {"05/03 10:15:30 received date 05/03 10:15:30 from <ann@a.example> to <bob@b.example> rcpt <unknown> "
         "size 000000010 msgid (unknown) ipnum 127.0.0.1 authenticated sent auth failed\n",
         0, recieved, "10:15:30 03/05", "ann", "a.example", "bob", "b.example", 10, true},
        {"05/03 10:15:30 deliver  date 05/03 10:15:30.250 from <> to <c@d.example> size 000000007\n", 0,
         delivered, "10:15:30 03/05.250", "", "", "c", "d.example", 7, false},
        {"x sent     date 31/12 23:59:59 from <a@b%c.example> to <@hop:e@f.example> size 5\n", 0, sent,
         "23:59:59 12/31", "a", "b%c.example", "@hop:e", "f.example", 5, false},
        {"failed   date 01/01 00:00:00 to localuser size 3\n", 0, failed, "00:00:00 01/01", "", "", "localuser",
         "Host Domain", 3, false},
        {"deliver  date 01/01 00:00:00 from <a@b> to alice@virt.example size 3\n", 0, delivered,
         "00:00:00 01/01", "a", "b", "alice", "virt.example", 3, false},
        {"filtered date 05/03 10:15:30 from <a@b> to <c@d> size 1\n", 0, unknown, "10:15:30 03/05", "a", "b",
         "c", "d", 1, false},
        {"quotahit  date 05/03 10:15:30 size 1\n", 0, unknown, "10:15:30 03/05", "", "", "", "", 1, false},
        {"received date 05/03 10:15:30 " + w300 + " size 000000099 to <c@d>\n", 0, recieved, "10:15:30 03/05",
         "", "", "c", "d", 99, false},
        {"received date 05/03 10:15:30 to <" + w300 + "@d> size 1\n", 0, recieved, "10:15:30 03/05", "", "", "",
         "", 1, false},
        {"received date 05/03 10:15:30 size 1234567890123456789\n", 0, recieved, "10:15:30 03/05", "", "", "",
         "", 0, false},
    };
    std::vector<Case> all(std::begin(cases), std::end(cases));
    // These are faults rather than odd values: one-digit dates, a time without seconds, a letter
    // among the milliseconds, a missing or non-numeric field, and an empty word after "to" caused
    // by the second blank.
    for (const char *bad : {"received date 5/3 10:15:30 size 1\n",
                            "received date 05/03 10:15\n",
                            "received date 05/03 10:15:30.2x0 size 1\n",
                            "received date 05/03\n",
                            "received size abc\n",
                            "received date 05/03 10:15:30 from\n",
                            "received date 05/03 10:15:30 to  size 1\n"})
        all.push_back(Case{bad, 1, unknown, "", "", "", "", "", 0, false});
    for (const Case &c : all) {
        DayFile d;
        // Both records are in one part, so a faulty line that was not consumed up to its line feed
        // would spoil the second read.
        day_of(d, {c.line + RECEIVED});
        LogData r;
        ASSERT_EQ(ProcessLine(r, d), c.fault) << c.line;
        if (!c.fault) {
            EXPECT_EQ(r.Action, c.act) << c.line;
            EXPECT_EQ(str(r.TimeOfLog), c.time) << c.line;
            EXPECT_EQ(r.NameSender, c.from_name) << c.line;
            EXPECT_EQ(r.Sender, c.from_dom) << c.line;
            EXPECT_EQ(r.NameReceiver, c.to_name) << c.line;
            EXPECT_EQ(r.Receiver, c.to_dom) << c.line;
            EXPECT_EQ(r.Size, c.size) << c.line;
            EXPECT_EQ(r.AuithFlag, c.authed) << c.line;
        }
        // the next line is read whole, whatever went wrong before it
        ASSERT_EQ(ProcessLine(r, d), 0) << c.line;
        EXPECT_EQ(r.Size, 1234) << c.line;
        EXPECT_EQ(r.NameReceiver, "bob") << c.line;
        // Reading the last record does not set eof; only the next attempt does, so a caller must
        // test eof after a read and before using the record.
        EXPECT_FALSE(d.eof);
        ProcessLine(r, d);
        EXPECT_TRUE(d.eof) << c.line;
    }
}

TEST(Records, PartsReadInOrder)
{
    DayFile d;
    // The empty middle part is passed over without producing a record or an early end.
    day_of(d, {"received date 05/03 01:00:00 size 1", "", "received date 05/03 02:00:00 size 2\n"});
    LogData r;
    ASSERT_EQ(ProcessLine(r, d), 0);
    EXPECT_EQ(r.Size, 1); // a part's last line without its line feed ends with the part
    ASSERT_EQ(ProcessLine(r, d), 0);
    EXPECT_EQ(r.Size, 2);
    EXPECT_EQ(str(r.TimeOfLog), "02:00:00 03/05");
    EXPECT_FALSE(d.eof);
    ProcessLine(r, d);
    EXPECT_TRUE(d.eof);
}

TEST(Records, WordsAndBlanks)
{
    DayFile d;
    day_of(d, {"a  b\tc " + std::string(300, 'x') + "\n"});
    std::string w;
    EXPECT_EQ(ReadWord(w, d), 0);
    EXPECT_EQ(w, "a");
    EXPECT_EQ(ReadWord(w, d), 0);
    EXPECT_EQ(w, ""); // two blanks: an empty word
    EXPECT_EQ(ReadWord(w, d), 0);
    // Only a blank separates words; a tab stays inside the word.
    EXPECT_EQ(w, "b\tc");
    // 1 means the word ended the line. Of the 300 characters 199 are kept and the others are
    // consumed, so the next read is already at the end of the data.
    EXPECT_EQ(ReadWord(w, d), 1);
    EXPECT_EQ(w, std::string(199, 'x'));
    // The end of the data also returns 1, so eof is what tells it from the end of a line.
    EXPECT_EQ(ReadWord(w, d), 1);
    EXPECT_TRUE(d.eof);
}

} // namespace
