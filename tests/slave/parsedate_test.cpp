// Unit tests of the expiry job's date reader and writer: RFC 822 dates with
// day names, two-digit years, numeric and named zones, military letters,
// unreadable texts, and the UTC arithmetic whatever the local zone is.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "parsedate.h"

namespace {

// Builds the expected value independently of the code under test. Month is 1 to 12 here and
// shifted to the 0-based tm_mon. timegm reads the fields as UTC; mktime would follow TZ and spoil
// the local-zone test.
long utc(int y, int mon, int d, int h, int mi, int s)
{
    struct tm tm = {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return (long)timegm(&tm);
}

struct date_case {
    const char *text;
    // Seconds since the epoch in UTC; 0 is the result for text that cannot be read.
    long want;
};

// Offsets are subtracted to reach UTC: 10:00 +0530 becomes 04:30, and 23:30 -0100 on 31 December
// rolls into the next year. Years below 50 fall in 2000 to 2049, 50 means 1950, and 150 is added
// to 1900 to give 2050. The weekday is not checked against the date: 15 December 2026 is a
// Tuesday, yet the row saying Mon is accepted.
void check_table()
{
    const date_case cases[] = {
        {"Tue, 15 Dec 98 10:00:00 -0500", utc(1998, 12, 15, 15, 0, 0)},
        {"15 Dec 2026 10:00 EST", utc(2026, 12, 15, 15, 0, 0)},
        {"15 Dec 2026 10:00 +0100 (CET)", utc(2026, 12, 15, 9, 0, 0)},
        {"Mon,15 dec 2026 10:00:30 GMT", utc(2026, 12, 15, 10, 0, 30)},
        {"15 Dec 2026 10:00 +0530", utc(2026, 12, 15, 4, 30, 0)},
        {"15 Dec 2026 10:00 -0130", utc(2026, 12, 15, 11, 30, 0)},
        {"15 Dec 2026 10:00", utc(2026, 12, 15, 10, 0, 0)},
        {"15 Dec 2026 1000 z", utc(2026, 12, 15, 10, 0, 0)},
        {"15 Dec 2026 930 PDT", utc(2026, 12, 15, 17, 30, 0)},
        {"15 Dec 2026 10 a", utc(2026, 12, 15, 9, 0, 0)},
        {"15 Dec 2026 10:00 y", utc(2026, 12, 15, 22, 0, 0)},
        {"15 Dec 2026 10:00 +2800", utc(2026, 12, 15, 10, 0, 0)}, // beyond 27 hours: no offset
        {"1 Jan 49 00:00:00 GMT", utc(2049, 1, 1, 0, 0, 0)},
        {"1 Jan 50 00:00:00 GMT", utc(1950, 1, 1, 0, 0, 0)},
        {"1 Jan 150 00:00:00 GMT", utc(2050, 1, 1, 0, 0, 0)},
        {"31 Dec 2026 23:30 -0100", utc(2027, 1, 1, 0, 30, 0)},
        {"1 Jan 1900 00:00:00 GMT", 0},
        {"yesterday", 0},
        {"", 0},
        {"Tue, 15 December 2026 10:00 GMT", 0},
        {"Tue, 0 Dec 2026 10:00 GMT", 0},
        {"15 Dec 2026", 0},
        {"15 Dec 2026 10:00:00:00:00x", utc(2026, 12, 15, 10, 0, 0)},
        {"15 Dec 2026 12345", 0},
    };
    for (const date_case &c : cases) EXPECT_EQ(parsedate(c.text), c.want) << c.text;
}

TEST(Parsedate, TableInUtc)
{
    check_table();
}

TEST(Parsedate, LocalZoneDoesNotMatter)
{
    const char *old = getenv("TZ");
    // Copied because the setenv calls below may invalidate the pointer from getenv.
    std::string saved = old ? old : "";
    for (const char *tz : {"America/New_York", "Asia/Kolkata", "Europe/Berlin"}) {
        setenv("TZ", tz, 1);
        // Makes the C library take up the new TZ before the table runs again.
        tzset();
        check_table();
    }
    // Later tests share this process, so TZ is put back, or removed if it was not set before.
    if (old) setenv("TZ", saved.c_str(), 1);
    else unsetenv("TZ");
    tzset();
}

TEST(Parsedate, Parts)
{
    int h, m, s;
    struct hour_case {
        const char *text;
        int ok, h, m, s;
    } hours[] = {{"10:20:30", 1, 10, 20, 30}, {"10:20", 1, 10, 20, 0}, {"07", 1, 7, 0, 0}, {"930", 1, 9, 30, 0},
                 {"0130", 1, 1, 30, 0},       {"12345", 0, 0, 0, 0},  {"", 0, 0, 0, 0}};
    for (const hour_case &c : hours) {
        EXPECT_EQ(get_hour(c.text, &h, &m, &s), c.ok) << c.text;
        // The parts are compared for readable texts alone, as total seconds: 930 is 9:30, or
        // 34200.
        if (c.ok) {
            EXPECT_EQ((h * 60 + m) * 60 + s, (c.h * 60 + c.m) * 60 + c.s) << c.text;
        }
    }
    // The result is what must be added to local time to get UTC, so its sign is opposite to the
    // text: +0100 gives -3600. Unreadable or unknown zones give 0 and so count as UTC.
    EXPECT_EQ(get_zone("+0100"), -3600);
    EXPECT_EQ(get_zone("-0500"), 18000);
    EXPECT_EQ(get_zone("EDT"), 18000);
    EXPECT_EQ(get_zone("nzdt"), -46800);
    EXPECT_EQ(get_zone("(CET)"), 0);
    EXPECT_EQ(get_zone("+12345"), 0);
    EXPECT_EQ(tzone_find("a"), -3600);
    EXPECT_EQ(tzone_find("M"), -46800);
    EXPECT_EQ(tzone_find("n"), 3600);
    EXPECT_EQ(tzone_find("y"), 43200);
    EXPECT_EQ(tzone_find("z"), 0);
    EXPECT_EQ(tzone_find("nst"), 210 * 60);
    EXPECT_EQ(tzone_find("xyz"), 0);
    // Months are 0-based and match three-letter names in either case. The full name gives -1,
    // which is why the table's "15 December 2026" row reads as 0.
    EXPECT_EQ(month_find("JAN"), 0);
    EXPECT_EQ(month_find("dec"), 11);
    EXPECT_EQ(month_find("December"), -1);
}

TEST(Parsedate, RfcDateAndDescription)
{
    // Single-digit day and time fields show the zero padding, and reading the text back must give
    // the same second.
    time_t t = (time_t)utc(2026, 12, 5, 7, 8, 9);
    struct tm tm;
    gmtime_r(&t, &tm);
    char bf[64];
    EXPECT_EQ(makeRFCdate(&tm, bf, sizeof bf), 29);
    EXPECT_STREQ(bf, "Sat, 05 Dec 2026 07:08:09 GMT");
    EXPECT_EQ(parsedate(bf), (long)t);

    std::string d;
    merge_nolfcr(d, "From: a@b\r\n");
    // Copying stops at the first CR or LF and one space is added, so "y" and "z" are lost.
    merge_nolfcr(d, "Subject: x\ny\rz");
    EXPECT_EQ(d, "From: a@b Subject: x ");
    std::string big(6000, 'q');
    std::string e;
    merge_nolfcr(e, big.c_str());
    // One call keeps at most 5000 characters plus the space. Three calls make 15003; a fourth
    // would pass the total limit, so the text stops at 19999 however many follow.
    EXPECT_EQ(e.size(), 5001u);
    for (int i = 0; i < 5; i++) merge_nolfcr(e, big.c_str());
    EXPECT_EQ(e.size(), 19999u);
}

} // namespace
