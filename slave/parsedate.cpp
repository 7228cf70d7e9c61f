// Date texts of mail headers (see parsedate.h). parsedate reads the day,
// month, year, time and up to two zone words of an RFC 822 date and gives
// the moment it names in UTC arithmetic.
#include "parsedate.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <vector>

#include "sysutil.h"

namespace {

// ZONE_LIMIT is 27 hours in seconds; the other values cap how many characters of a text are looked
// at or kept.
enum { DATE_MAX = 199, HOUR_MAX = 190, ZONE_MAX = 30, LINE_PART = 5000, DESC_MAX = 19999,
       ZONE_LIMIT = 97200 };

struct zone_row {
    const char *name;
    int minutes_west;
};

// Minutes are positive west of UTC and negative east of it, so cet at -60 becomes -3600 seconds.
// Names must be lower case, because tzone_find lowers its input and then compares exactly.
const zone_row zones[] = {
    {"gmt", 0},     {"ut", 0},      {"utc", 0},     {"cut", 0},     {"z", 0},       {"wet", 0},
    {"bst", 0},     {"nst", 210},   {"ndt", 210},   {"ast", 240},   {"adt", 240},   {"est", 300},
    {"edt", 300},   {"cst", 360},   {"cdt", 360},   {"mst", 420},   {"mdt", 420},   {"pst", 480},
    {"pdt", 480},   {"yst", 540},   {"ydt", 540},   {"akst", 540},  {"akdt", 540},  {"hst", 600},
    {"hast", 600},  {"hadt", 600},  {"mez", -60},   {"cet", -60},   {"met", -60},   {"ces", -120},
    {"cest", -120}, {"mezt", -120}, {"eet", -120},  {"msk", -180},  {"msd", -240},  {"wast", -480},
    {"hkt", -480},  {"cct", -480},  {"wadt", -540}, {"jst", -540},  {"kst", -540},  {"cast", -570},
    {"cadt", -570}, {"kdt", -600},  {"east", -600}, {"eadt", -600}, {"nzst", -720}, {"nzdt", -780}};

std::string lower(const char *s, size_t max)
{
    std::string r(s, strnlen(s, max));
    for (char &ch : r) ch = (char)tolower((unsigned char)ch);
    return r;
}

// The words of the date: the first ends at a comma too.
std::vector<std::string> date_words(const char *text)
{
    std::string s(text, strnlen(text, DATE_MAX));
    std::vector<std::string> w;
    size_t i = 0;
    while (i < s.size()) {
        // The comma splits only the first word, so "Sun,05 Dec" still gives "Sun" and "05".
        const char *delims = w.empty() ? ", \t\n" : " \t\n";
        size_t a = s.find_first_not_of(delims, i);
        if (a == std::string::npos) break;
        size_t b = s.find_first_of(delims, a);
        if (b == std::string::npos) b = s.size();
        w.push_back(s.substr(a, b - a));
        i = b < s.size() ? b + 1 : b; // the delimiter that ended the word

    }
    return w;
}

} // namespace

int month_find(const char *text)
{
    std::string m = lower(text, ZONE_MAX);
    for (int i = 0; i < 12; i++)
        if (strcasecmp(m.c_str(), sys_month_names[i]) == 0) return i;
    return -1;
}

int tzone_find(const char *text)
{
    std::string z = lower(text, ZONE_MAX);
    if (z.size() == 1) {
        char ch = z[0];
        // Single letters are computed and never reach the table: a gives -3600, n gives 3600, y
        // gives 43200, while z and non-letters give 0.
        if (ch >= 'a' && ch <= 'm') return -(ch - 'a' + 1) * 3600;
        if (ch >= 'n' && ch <= 'y') return (ch - 'm') * 3600;
        return 0;
    }
    for (const zone_row &r : zones)
        if (z == r.name) return r.minutes_west * 60;
    return 0;
}

int get_hour(const char *text, int *hour, int *minute, int *second)
{
    std::string s(text, strnlen(text, HOUR_MAX));
    *hour = *minute = *second = 0;
    size_t c = s.find(':');
    // atoi stops at the next colon, so "10:05:30" gives minute 5. Fields are not range-checked
    // here.
    if (c != std::string::npos) {
        *hour = atoi(s.substr(0, c).c_str());
        *minute = atoi(s.c_str() + c + 1);
        size_t c2 = s.find(':', c + 1);
        if (c2 != std::string::npos) *second = atoi(s.c_str() + c2 + 1);
        return 1;
    }
    // Without a colon the length decides the split: "930" and "0930" both give 9:30, and any other
    // length than 2 to 4 fails with all fields 0.
    if (s.size() == 2) {
        *hour = atoi(s.c_str());
    } else if (s.size() == 3) {
        *hour = s[0] - '0';
        *minute = atoi(s.c_str() + 1);
    } else if (s.size() == 4) {
        *hour = atoi(s.substr(0, 2).c_str());
        *minute = atoi(s.c_str() + 2);
    } else {
        return 0;
    }
    return 1;
}

int get_zone(const char *text)
{
    const char *s = text;
    if (*s == '+') s++;
    bool neg = *s == '-';
    if (neg) s++;
    if (!isdigit((unsigned char)*s)) return tzone_find(s);
    int h, m, sec;
    if (!get_hour(s, &h, &m, &sec)) return 0;
    int east = h * 3600 + m * 60 + sec;
    // The sign flips because the result counts seconds west: "-0500" gives 18000 and "+0100" gives
    // -3600.
    return neg ? east : -east;
}

long parsedate(const char *text)
{
    if (!text) return 0;
    std::vector<std::string> w = date_words(text);
    size_t i = 0;
    // The weekday is optional: a first word that does not start with a digit is skipped unchecked.
    if (i < w.size() && !isdigit((unsigned char)w[i][0])) i++;
    if (i >= w.size()) return 0;
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    tm.tm_mday = atoi(w[i++].c_str());
    // atoi gives 0 for a word without a number, so this also rejects a non-numeric day. The index
    // is tested before each further required word is read.
    if (tm.tm_mday == 0 || i >= w.size()) return 0;
    std::string mon = lower(w[i++].c_str(), ZONE_MAX);
    tm.tm_mon = month_find(mon.c_str());
    if (mon.size() != 3 || tm.tm_mon < 0 || i >= w.size()) return 0;
    int y = atoi(w[i++].c_str());
    // tm_year counts from 1900: 26 becomes 126 (2026), 99 stays 99 (1999), 126 stays 126, and 2026
    // becomes 126.
    tm.tm_year = y <= 49 ? y + 100 : y <= 200 ? y : y - 1900;
    if (tm.tm_year == 0 || i >= w.size()) return 0;
    if (!get_hour(w[i++].c_str(), &tm.tm_hour, &tm.tm_min, &tm.tm_sec)) return 0;
    int offset = 0;
    if (i < w.size()) offset = get_zone(w[i++].c_str());
    // Two zone words are added, so "GMT +0100" gives 0 - 3600. An unknown word such as "(CET)" in
    // brackets adds 0.
    if (i < w.size()) offset += get_zone(w[i].c_str());
    // A sum beyond the limit is dropped and the time is then taken as UTC.
    if (offset > ZONE_LIMIT || offset < -ZONE_LIMIT) offset = 0;
    // Adding seconds west turns local time into UTC: 10:00 -0500 becomes 15:00. Division and
    // remainder both truncate towards zero, so +0530 (-19800) takes off 5 hours and 30 minutes.
    // Hours or minutes may leave their range here; timegm carries them into the neighbouring day.
    tm.tm_hour += offset / 3600;
    tm.tm_min += (offset % 3600) / 60;
    tm.tm_isdst = 0;
    return (long)timegm(&tm);
}

int makeRFCdate(const struct tm *t, char *buf, size_t size)
{
    // The double modulo keeps the name indexes in range even for negative fields: weekday -1
    // becomes 6.
    int n = snprintf(buf, size, "%s, %02d %s %04d %02d:%02d:%02d GMT", sys_day_names[(t->tm_wday % 7 + 7) % 7], t->tm_mday,
                     sys_month_names[(t->tm_mon % 12 + 12) % 12], t->tm_year + 1900, t->tm_hour, t->tm_min, t->tm_sec);
    // This is the length of the full text, which exceeds what buf holds when size was too small.
    return n < 0 ? 0 : n;
}

void merge_nolfcr(std::string &description, const char *line)
{
    std::string l(line, strnlen(line, LINE_PART));
    l = l.substr(0, l.find('\n'));
    // For a line ending in CR LF the LF cut leaves the CR, which this cut removes.
    l = l.substr(0, l.find('\r'));
    description += l + " ";
    // The cap is applied after each append, so a long header loses its tail, including the closing
    // blank.
    if (description.size() > DESC_MAX) description.resize(DESC_MAX);
}
