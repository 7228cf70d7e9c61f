// The SMTP statistics report of the POP manager client ("statistics"):
// reads the SMTP server's daily summary logs ("ovDDMM.log" in stats_path,
// one record per line) over a time frame and reports, for the whole and for
// the busiest domains or users, the messages and bytes received, sent,
// delivered locally and failed, their average per chosen time unit and the
// busiest window of a chosen width. The report goes to standard output and
// to "LogSummary.log" in stats_path. Groups live in a top-down splay tree
// ordered by name, the top list in a second one ordered by the statistic.
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <memory>
#include <new>
#include <string>
#include <unistd.h>
#include <vector>

#include "ov_conf/ov_conf.h"
#include "popmanager/pmstats.h"
#include "popmanager/tstats.h"

namespace tstats {

// ---------------------------------------------------------------- calendar

int days_in(int month, bool leap)
{
    // February is stored with its leap length; the last line of the function takes the day off in
    // other years.
    static const int dpm[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Maps any month number onto 0 to 11, negative ones included. Months beyond 12 are the
    // following year's in a time frame that crosses New Year: 14 gives index 1, February.
    int i = ((month - 1) % 12 + 12) % 12;
    return (i == 1 && !leap) ? 28 : dpm[i];
}

// True for month 2 and for month 14, the February after a New Year crossing.
static bool is_feb29(const TimeDate &t) { return ((t.Month - 1) % 12 + 12) % 12 == 1 && t.Day == 29; }

static long day_seconds(const TimeDate &t) { return t.Hour * 3600L + t.Minute * 60L + t.Second; }

// Expects 0 to 86399, which AddTime and SubtractTime ensure by moving whole days out first: 3661
// becomes 01:01:01. Milliseconds are left as they were.
static void set_day_seconds(TimeDate &t, long s)
{
    t.Hour = (int)(s / 3600);
    t.Minute = (int)(s / 60 % 60);
    t.Second = (int)(s % 60);
}

// The year is dropped, because a TimeDate has none; order across New Year is kept by month numbers
// above 12 instead.
void TransferTime(TimeDate &t, const struct tm &tm)
{
    t.Month = tm.tm_mon + 1;
    t.Day = tm.tm_mday;
    t.Hour = tm.tm_hour;
    t.Minute = tm.tm_min;
    t.Second = tm.tm_sec;
    t.mSec = 0;
}

// Compares field by field from the month down, and equal times give 0. Month 13 therefore sorts
// after December, which the whole report relies on when a frame runs into the next year.
int tGreaterThan(const TimeDate &a, const TimeDate &b)
{
    const int av[6] = {a.Month, a.Day, a.Hour, a.Minute, a.Second, a.mSec};
    const int bv[6] = {b.Month, b.Day, b.Hour, b.Minute, b.Second, b.mSec};
    for (int i = 0; i < 6; i++)
        if (av[i] != bv[i]) return av[i] > bv[i];
    return 0;
}

// With no year to consult, 29 February is accepted in any case. Months up to 24 pass, so that a
// time already moved into the next year stays valid.
int ValidateTimeDate(const TimeDate &t)
{
    if (t.Month < 1 || t.Month > 24) return 0;
    if (t.Day < 1 || t.Day > days_in(t.Month, true)) return 0;
    return t.Hour >= 0 && t.Hour <= 23 && t.Minute >= 0 && t.Minute <= 59 && t.Second >= 0 && t.Second <= 59;
}

void AddTime(TimeDate &t, long seconds, bool leap)
{
    // Whole days are split off so that only a time of day is added: 23:50:00 plus 1200 seconds is
    // 87000, which is one day and 00:10:00. Seconds must not be negative.
    long s = day_seconds(t) + seconds % 86400;
    long days = seconds / 86400 + s / 86400;
    set_day_seconds(t, s % 86400);
    t.Day += (int)days;
    while (t.Day > days_in(t.Month, leap)) {
        t.Day -= days_in(t.Month, leap);
        // The month runs on to 13 and beyond instead of returning to 1, so the result still
        // compares as later than the time it came from.
        t.Month++;
    }
}

void SubtractTime(TimeDate &t, long seconds, bool leap)
{
    long s = day_seconds(t) - seconds % 86400;
    long days = seconds / 86400;
    // A time of day below zero borrows one day: 00:30:00 less 3600 seconds is -1800, which becomes
    // 84600, or 23:30:00 on the day before.
    if (s < 0) {
        s += 86400;
        days++;
    }
    set_day_seconds(t, s);
    t.Day -= (int)days;
    while (t.Day < 1) {
        // Unlike AddTime this wraps, from January back to December. GetTimesAt notices that the
        // start is then later than the finish and moves the finish up by twelve months.
        if (--t.Month < 1) t.Month = 12;
        t.Day += days_in(t.Month, leap);
    }
}

long TimeDifference(const TimeDate &a, const TimeDate &b, bool leap)
{
    // The rest of the function needs a to be no earlier than b, so the reversed case is computed
    // the other way round and negated.
    if (tGreaterThan(b, a)) return -TimeDifference(b, a, leap);
    long days = a.Day - b.Day;
    // Adds the length of every month passed. In a leap year 1 March less 28 February is 1 - 28 +
    // 29, so two days. Milliseconds do not count.
    for (int m = b.Month; m < a.Month; m++) days += days_in(m, leap);
    return days * 86400 + day_seconds(a) - day_seconds(b);
}

// The buffer needs 32 bytes, which is the limit handed to snprintf. Returning it lets the call
// stand directly among printf arguments; two times in one call need two buffers.
const char *OutputTime(char *buf, const TimeDate &t)
{
    snprintf(buf, 32, "%02d:%02d:%02d %02d/%02d", t.Hour, t.Minute, t.Second, t.Month, t.Day);
    return buf;
}

// The number of the digit run that ends just before text[end]; -1 for none.
static int digits_before(const std::string &s, size_t end)
{
    size_t b = end;
    while (b > 0 && isdigit((unsigned char)s[b - 1])) b--;
    // A run of more than four digits gives 9999, which no field accepts, so ValidateTimeDate
    // refuses the time and atoi never sees a number too large for an int.
    if (b == end || end - b > 4) return b == end ? -1 : 9999;
    return atoi(s.substr(b, end - b).c_str());
}

// The number of the digit run that starts at text[at]; -1 for none.
static int digits_after(const std::string &s, size_t at)
{
    size_t e = at;
    while (e < s.size() && isdigit((unsigned char)s[e])) e++;
    // Same limit as in digits_before: an over-long run becomes 9999 and fails the validation.
    if (e == at || e - at > 4) return e == at ? -1 : 9999;
    return atoi(s.substr(at, e - at).c_str());
}

// The caller fills t with the current time first, and only the fields present in the text are
// replaced. "2/1" thus means midnight on 1 February, "10.30.00" means today at that time, and ".."
// leaves the current time unchanged.
int StringToTimeDate(TimeDate &t, const char *text)
{
    std::string s = text;
    size_t slash = s.find('/');
    if (slash != std::string::npos) {
        int m = digits_before(s, slash), d = digits_after(s, slash + 1);
        if (m >= 0) t.Month = m;
        if (d >= 0) t.Day = d;
    }
    size_t p1 = s.find_first_of(".:");
    if (p1 == std::string::npos) {
        // A date alone means the start of that day; with neither date nor time the preset time
        // stays.
        if (slash != std::string::npos) t.Hour = t.Minute = t.Second = 0;
        return ValidateTimeDate(t);
    }
    size_t p2 = s.find_first_of(".:", p1 + 1);
    // A time needs both delimiters, though the numbers around them may be missing: "10.30" is
    // refused, while "10.." sets only the hour.
    if (p2 == std::string::npos) return 0;
    int h = digits_before(s, p1), mi = digits_before(s, p2), se = digits_after(s, p2 + 1);
    if (h >= 0) t.Hour = h;
    if (mi >= 0 && p2 > p1 + 1) t.Minute = mi;
    if (se >= 0) t.Second = se;
    return ValidateTimeDate(t);
}

// ------------------------------------------------------- flags, time frame

// One flag word (the letters behind "-"); 0 when it makes the flags invalid.
static int flag_word(const std::string &w, Flags &f)
{
    if (w.size() == 1) {
        switch (w[0]) {
        case 'a': f.auth = 1; return 1;
        case 'n': f.auth = 2; return 1;
        case 's': f.by_sender = true; return 1;
        case 'r': f.by_sender = false; return 1;
        case 'u': f.by_domain = false; return 1;
        case 'd': f.by_domain = true; return 1;
        default: break;
        }
    }
    // These words have to be tried before the numeric flags, since "delv" starts with 'd' and
    // would fail there for lack of digits. Only the beginning of the word is compared.
    static const struct { const char *word; state s; } sorts[] = {
        {"recv", Recv}, {"sent", Sent}, {"delv", Delv}, {"fail", Fail},
        {"brecv", bRecv}, {"bsent", bSent}, {"bdelv", bDelv}, {"bfail", bFail}};
    for (const auto &x : sorts)
        if (w.compare(0, strlen(x.word), x.word) == 0) {
            f.sort = x.s;
            return 1;
        }
    if (w == "dall") {
        // -1 stands for no limit on the number of groups; FindTop and trelk_statistics test for
        // it.
        f.groups = -1;
        return 1;
    }
    // A word of no known kind is accepted and has no effect; only a p, d or a followed by
    // something other than digits makes the flags invalid.
    if (w.empty() || (w[0] != 'p' && w[0] != 'd' && w[0] != 'a')) return 1;
    long v = 0;
    for (size_t i = 1; i < w.size(); i++) {
        if (!isdigit((unsigned char)w[i])) return 0;
        // Further digits are dropped once the value has nine, so the largest result is 999999999
        // and the cast to int cannot overflow.
        if (v < 100000000) v = v * 10 + (w[i] - '0');
    }
    (w[0] == 'p' ? f.peak : w[0] == 'd' ? f.groups : f.average) = (int)v;
    return 1;
}

// Handles each word that starts at a "-" and moves text behind the last one, so "-u -d5 week "
// leaves " week " for GetTimes. Anything standing between two flags is passed over. On an invalid
// flag text is not moved.
int GetFlags(const char *&text, Flags &f)
{
    const char *after = text;
    for (const char *p = strchr(text, '-'); p; p = strchr(p, '-')) {
        const char *e = p + 1;
        while (*e && *e != ' ') e++;
        if (!flag_word(std::string(p + 1, e), f)) return 0;
        after = p = e;
    }
    text = after;
    return 1;
}

int GetTimesAt(const char *text, StartFinishTimes &t, bool &leap, const struct tm &now)
{
    // Both ends start as the current time, so fields that the text leaves out, or a missing
    // finish, mean now.
    TransferTime(t.StartTime, now);
    TransferTime(t.FinishTime, now);
    // Only a first guess from the current year; OpenNextFile corrects it by whether a log of 29
    // February exists.
    leap = (now.tm_year + 1900) % 4 == 0;
    std::string s = std::string(text).substr(0, 50);
    size_t to = s.find("to");
    // The word "so_far_today" also contains "to", so a text with "today" must not be split into
    // two times.
    if (to != std::string::npos && s.find("today") == std::string::npos) {
        if (!StringToTimeDate(t.StartTime, s.substr(0, to).c_str())) return 0;
        if (!StringToTimeDate(t.FinishTime, s.substr(to + 2).c_str())) return 0;
    } else {
        size_t b = s.find_first_not_of(' ');
        // When no blank follows, the count wraps to a huge number and substr simply takes the
        // rest.
        std::string w = b == std::string::npos ? "" : s.substr(b, s.find(' ', b) - b);
        static const struct { const char *word; long secs; } back[] = {
            {"hour", 3600}, {"day", 86400}, {"week", 604800}, {"month", 2592000}};
        bool done = false;
        for (const auto &x : back)
            if (w == x.word) {
                SubtractTime(t.StartTime, x.secs, leap);
                done = true;
            }
        if (!done) {
            // An empty time frame means the same as so_far_today: from midnight until now.
            if (!w.empty() && w != "so_far_today") return 0;
            t.StartTime.Hour = t.StartTime.Minute = t.StartTime.Second = 0;
        }
    }
    t.LastProcessedTime = t.StartTime;
    if (tGreaterThan(t.StartTime, t.FinishTime)) {
        // A start later than the finish means that the frame crosses New Year. From 30 December to
        // 2 January the finish becomes 13/02, which compares as later again.
        t.FinishTime.Month += 12;
        // The leap guess belongs to the finish's year. When the frame stops before that year's 29
        // February, a February inside it is the previous year's, which is no leap year if this one
        // is.
        if (t.FinishTime.Month == 13 || (t.FinishTime.Month == 14 && t.FinishTime.Day <= 28)) leap = false;
    }
    return 1;
}

int GetTimes(const char *text, StartFinishTimes &t, bool &leap)
{
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    return GetTimesAt(text, t, leap, tm);
}

// ------------------------------------------------------------ record lines

int DayFile::get()
{
    // Joins the parts of a day into one stream, so callers never see where one file ends and the
    // next begins.
    while (cur < n) {
        int c = getc(parts[cur]);
        if (c != EOF) return last = c;
        cur++;
        // Without this newline the last line of one part would run into the first line of the
        // next. last starts as a newline, so an empty part adds none.
        if (last != '\n') return last = '\n'; // a part's unfinished last line ends there
    }
    eof = true;
    return EOF;
}

// Puts the object back to its initial state for the next day, and does no harm when no part is
// open.
void DayFile::close()
{
    for (int i = 0; i < n; i++) fclose(parts[i]);
    n = cur = 0;
    last = '\n';
    eof = false;
}

// Returns 1 when the word ended its line or the input and 0 when a blank followed, so the callers
// know whether a value can still come. Two blanks in a row give an empty word.
int ReadWord(std::string &w, DayFile &f)
{
    w.clear();
    for (;;) {
        int c = f.get();
        if (c == ' ') return 0;
        if (c == '\n' || c == EOF) return 1;
        // A long word is cut at WORD_MAX - 1 characters but read to its end, so the reader stays
        // in step with the line.
        if (w.size() < WORD_MAX - 1) w.push_back((char)c);
    }
}

// Distinct from the 0 and 1 of ReadWord, so that one return value of the parsers can carry both
// the end of the line and a fault.
enum { FAULT = -1 };

// An address value: local part and domain part of the sender or receiver.
static int PAddress(LogData &r, DayFile &f, int end, bool receiver)
{
    // The keyword was the last word of its line, so its value is missing; reading on would take
    // the first word of the next line.
    if (end) return FAULT;
    std::string v;
    int e = ReadWord(v, f);
    if (v.empty()) return FAULT;
    std::string &name = receiver ? r.NameReceiver : r.NameSender;
    std::string &dom = receiver ? r.Receiver : r.Sender;
    if (v[0] != '<') {
        // a local recipient as the server writes it: "user@domain" or a bare name
        size_t at = v.rfind('@');
        if (at != std::string::npos) {
            name = v.substr(0, at);
            dom = v.substr(at + 1);
            return e;
        }
        name = v;
        const char *hd = ovc_get(M_DOMAIN);
        // A bare local name is counted under the configured domain, or under this fixed text when
        // none is set, so that it does not fall into the empty group.
        dom = (hd && *hd) ? hd : "Host Domain";
        return e;
    }
    size_t at = v.rfind('@');
    // "<>" has no "@" and leaves both parts empty. GetUseName turns that into the empty name,
    // which OutputTotals heads as bounce messages.
    if (at == std::string::npos) {
        name.clear();
        dom.clear();
        return e;
    }
    size_t gt = v.rfind('>');
    name = v.substr(1, at - 1);
    dom = v.substr(at + 1, (gt == std::string::npos || gt < at) ? std::string::npos : gt - at - 1);
    return e;
}

// Indexes the word without checking its length, so callers have to test the size first.
static bool digits_at(const std::string &w, std::initializer_list<int> at)
{
    for (int i : at)
        if (!isdigit((unsigned char)w[i])) return false;
    return true;
}

static int two(const std::string &w, int i) { return (w[i] - '0') * 10 + (w[i + 1] - '0'); }

// "date DD/MM hh:mm:ss[.mmm]".
static int PDate(LogData &r, DayFile &f, int end)
{
    if (end) return FAULT;
    std::string d, t;
    // The time must follow on the same line, so a date that ends the line is a fault.
    if (ReadWord(d, f)) return FAULT;
    if (d.size() != 5 || d[2] != '/' || !digits_at(d, {0, 1, 3, 4})) return FAULT;
    int e = ReadWord(t, f);
    if (t.size() <= 7 || t[2] != ':' || t[5] != ':' || !digits_at(t, {0, 1, 3, 4, 6, 7})) return FAULT;
    // The day comes first here, unlike in the time frame of the command line: "05/03" is 5 March.
    // Only the digits are checked at this point; ranges are left to fits_day.
    r.TimeOfLog.Day = two(d, 0);
    r.TimeOfLog.Month = two(d, 3);
    r.TimeOfLog.Hour = two(t, 0);
    r.TimeOfLog.Minute = two(t, 3);
    r.TimeOfLog.Second = two(t, 6);
    r.TimeOfLog.mSec = 0;
    // Milliseconds are taken only from the exact form hh:mm:ss.mmm; any other tail behind the
    // seconds is ignored.
    if (t.size() == 12 && t[8] == '.') {
        if (!digits_at(t, {9, 10, 11})) return FAULT;
        r.TimeOfLog.mSec = atoi(t.c_str() + 9);
    }
    return e;
}

static int PSize(LogData &r, DayFile &f, int end)
{
    if (end) return FAULT;
    std::string v;
    int e = ReadWord(v, f);
    if (v.empty() || !isdigit((unsigned char)v[0])) return FAULT;
    size_t n = 0;
    while (n < v.size() && isdigit((unsigned char)v[n])) n++;
    // Eighteen digits always fit a long long. A longer number is counted as size 0, so it cannot
    // overflow.
    r.Size = n > 18 ? 0 : atoll(v.substr(0, n).c_str());
    return e;
}

static int PAction(LogData &r, const std::string &kw, int end)
{
    // ProcessLine passes only the five action words, so the first letter decides, and "deliver"
    // and "delivered" count alike. The word has no value, so the end-of-line state is handed back
    // unchanged.
    switch (kw[0]) {
    case 'd': r.Action = delivered; break;
    case 'f': r.Action = failed; break;
    case 'r': r.Action = recieved; break;
    case 's': r.Action = sent; break;
    default: r.Action = unknown; break;
    }
    return end;
}

// Reads and drops the value of a word whose value is never a keyword.
static int skip_value(DayFile &f, int end)
{
    // A missing value is no fault here, unlike with the address, date and size.
    if (end) return end;
    std::string v;
    return ReadWord(v, f);
}

// Reads exactly one line and returns 0 when it was parsed and 1 on a fault. Unknown words are
// ignored, and a line without any keyword also returns 0, so fits_day has to reject it by its
// date.
int ProcessLine(LogData &rec, DayFile &f)
{
    rec = LogData{};
    std::string w;
    for (;;) {
        int end = ReadWord(w, f);
        int r = end;
        if (w == "to" || w == "from") r = PAddress(rec, f, end, w == "to");
        else if (w == "date") r = PDate(rec, f, end);
        else if (w == "size") r = PSize(rec, f, end);
        else if (w == "sent" || w == "received" || w == "deliver" || w == "delivered" || w == "failed")
            r = PAction(rec, w, end);
        else if (w == "authenticated") {
            rec.AuithFlag = true;
            r = skip_value(f, end);
        } else if (w == "auth" || w == "rcpt" || w == "msgid" || w == "ipnum")
            r = skip_value(f, end);
        // If the faulty word already ended its line, last is the newline and nothing more is
        // skipped; the next line would otherwise be lost too.
        if (r == FAULT) {
            while (!f.eof && f.last != '\n') f.get(); // the rest of the line goes with it
            return 1;
        }
        if (r) return 0;
    }
}

} // namespace tstats

using namespace tstats;

namespace {

// --------------------------------------------------------- reading records

struct Reader {
    DayFile day;
    bool started = false;
    // Faulty lines seen since the last valid record before the time frame; fGetLine resets it at
    // each such record.
    int errors = 0;
    long records = 0; // lines that were one-line records, in the time frame or not
    long bad = 0;     // lines that were not, never reset
};

std::string stats_dir()
{
    // Trailing slashes go because the callers add their own; a path of "/" alone is kept.
    std::string d = ovc_get(C_STATS_PATH);
    while (d.size() > 1 && d.back() == '/') d.pop_back();
    return d;
}

void GetFullFileName(char *buf, size_t size, int month, int day, int part)
{
    std::string dir = stats_dir();
    // Brings the months after New Year back to 1 to 12 for the name: day 5 of month 13 is
    // "ov0501.log", and its part 2 is "ov0501-2.log".
    int m = ((month - 1) % 12 + 12) % 12 + 1;
    if (day > 99) day = 99;
    if (part) snprintf(buf, size, "%s%cov%02d%02d-%d.log", dir.c_str(), '/', day, m, part);
    else snprintf(buf, size, "%s%cov%02d%02d.log", dir.c_str(), '/', day, m);
}

FILE *open_read(const char *path)
{
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return nullptr;
    FILE *f = fdopen(fd, "r");
    // On success the stream owns the descriptor; when fdopen fails nobody does, so it is closed
    // here.
    if (!f) close(fd);
    return f;
}

// Opens the parts of one day, oldest first; false when none opens.
// main_open tells whether the day's own file (the newest part) was among
// them.
bool open_day(DayFile &d, const TimeDate &t, std::string &main_name, bool &main_open)
{
    char bf[4096];
    main_open = false;
    // The unnumbered file has to come last: it is the newest, and its name is the one left in the
    // buffer for main_name. The slots are filled from d.n on, so d must be closed when this is
    // called.
    for (int part : {3, 2, 1, 0}) {
        GetFullFileName(bf, sizeof bf, t.Month, t.Day, part);
        FILE *f = open_read(bf);
        if (f) d.parts[d.n++] = f;
        if (part == 0) main_open = f != nullptr;
    }
    main_name = bf;
    return d.n > 0;
}

void next_day(TimeDate &t)
{
    // Every February is given 29 days here, so that OpenNextFile tries a file for the 29th and can
    // settle the leap question by it. The month is not wrapped after December.
    if (++t.Day > days_in(t.Month, true)) {
        t.Day = 1;
        t.Month++;
    }
}

bool OpenNextFile(StartFinishTimes &t, DayFile &d, bool &leap)
{
    d.close();
    TimeDate &day = t.LastProcessedTime;
    // With the time cleared the day compares as its midnight, so a finish at exactly 00:00:00
    // still opens that day's file, whose first record then ends the reading.
    day.Hour = day.Minute = day.Second = day.mSec = 0;
    next_day(day);
    std::string name;
    bool main_open = false;
    for (; !tGreaterThan(day, t.FinishTime); next_day(day)) {
        if (open_day(d, day, name, main_open)) {
            // the rotated parts are read, and the missing day file is still named
            if (!main_open && !is_feb29(day)) printf("Error: Cannot open file %s for reading\n", name.c_str());
            if (is_feb29(day) && !leap) {
                printf("Warning: %s found. Including in analysis\n", name.c_str());
                leap = true;
            }
            return true;
        }
        // A missing ordinary day is reported and passed over, so gaps in the logs do not stop the
        // report. A missing 29 February is mentioned only when a leap year was assumed.
        if (!is_feb29(day)) {
            printf("Error: Cannot open file %s for reading\n", name.c_str());
        } else if (leap) {
            printf("Warning: Cannot open file %s for reading, Assuming non-leap year.\n", name.c_str());
            leap = false;
        }
    }
    return false;
}

// A line read without fault that belongs to the file's day.
bool fits_day(LogData &r, const TimeDate &day)
{
    TimeDate &t = r.TimeOfLog;
    // Log lines know only months 1 to 12. In the file of month 13 a January record becomes month
    // 13 as well, so it can be compared with the time frame.
    if (t.Month == day.Month - 12) t.Month += 12;
    if (t.Month != day.Month || t.Day != day.Day) return false;
    // Rejects times that have digits in the right places but no meaning, such as 25:00:00, which
    // PDate lets through.
    return t.Hour >= 0 && t.Hour <= 23 && t.Minute >= 0 && t.Minute <= 59 && t.Second >= 0 && t.Second <= 59 &&
           r.Size >= 0 && t.mSec >= 0;
}

// The next record of the time frame; false at the end of the reading.
bool fGetLine(StartFinishTimes &t, LogData &rec, Reader &rd, bool &leap)
{
    if (!rd.started) {
        rd.started = true;
        SubtractTime(t.LastProcessedTime, 86400, leap);
        if (!OpenNextFile(t, rd.day, leap)) return false;
    }
    for (;;) {
        bool bad = ProcessLine(rec, rd.day) != 0 || !fits_day(rec, t.LastProcessedTime);
        if (bad) {
            // The end of the day's files shows up as one last empty line with eof set, which is
            // not an error.
            if (!rd.day.eof) rd.errors++, rd.bad++;
        } else {
            rd.records++;
            // The frame includes its start and excludes its finish. Faults before the last record
            // that precedes the start belong to an earlier time, so the count begins anew.
            if (tGreaterThan(t.StartTime, rec.TimeOfLog)) {
                rd.errors = 0;
            } else if (tGreaterThan(t.FinishTime, rec.TimeOfLog)) {
                return true;
            } else {
                // Reading stops at the first record at or after the finish, without looking at the
                // rest; this relies on the logs being in time order.
                rd.day.close();
                return false;
            }
        }
        if (rd.day.eof && !OpenNextFile(t, rd.day, leap)) return false;
    }
}

// ------------------------------------------------------------------ totals

struct LogCount {
    // Total covers the whole time frame, CurrentPeak the window being filled, and Peak the fullest
    // window closed so far, with PeakTime as that window's start.
    int Total = 0, Peak = 0, CurrentPeak = 0;
    TimeDate PeakTime;
};

// The same for bytes, in 64 bits, because sums of message sizes soon pass the range of an int.
struct ByteCount {
    long long Total = 0, Peak = 0, CurrentPeak = 0;
    TimeDate PeakTime;
};

struct DomainData {
    std::string Sender;
    LogCount Recv, Sent, Delv, Fail;
    ByteCount bRecv, bSent, bDelv, bFail;
    // Start of the window being filled, shared by all eight counters; AddToTotal moves it in whole
    // peak widths.
    TimeDate TimeCurrent;
};

// Closes the current window. It must run before TimeCurrent moves on, since that is recorded as
// the peak's start. The strict comparison keeps the earliest of equally full windows.
void FlushPeaks(DomainData &d)
{
    for (LogCount *c : {&d.Recv, &d.Sent, &d.Delv, &d.Fail}) {
        if (c->CurrentPeak > c->Peak) {
            c->Peak = c->CurrentPeak;
            c->PeakTime = d.TimeCurrent;
        }
        c->CurrentPeak = 0;
    }
    for (ByteCount *c : {&d.bRecv, &d.bSent, &d.bDelv, &d.bFail}) {
        if (c->CurrentPeak > c->Peak) {
            c->Peak = c->CurrentPeak;
            c->PeakTime = d.TimeCurrent;
        }
        c->CurrentPeak = 0;
    }
}

void AddToTotal(DomainData &d, const LogData &r, int peak, bool leap)
{
    LogCount *c;
    ByteCount *b;
    switch (r.Action) {
    case recieved: c = &d.Recv; b = &d.bRecv; break;
    case sent: c = &d.Sent; b = &d.bSent; break;
    case delivered: c = &d.Delv; b = &d.bDelv; break;
    case failed: c = &d.Fail; b = &d.bFail; break;
    // A record without a known action changes no total and does not move the window.
    default: return;
    }
    c->Total++;
    b->Total += r.Size;
    long dist = TimeDifference(r.TimeOfLog, d.TimeCurrent, leap);
    if (dist >= peak) {
        FlushPeaks(d);
        // Integer division moves the window by whole widths only: with peak 600 and a distance of
        // 1500 it advances 1200, so windows stay aligned to the start of the frame. peak must be
        // at least 1.
        AddTime(d.TimeCurrent, dist / peak * peak, leap);
    }
    c->CurrentPeak++;
    b->CurrentPeak += r.Size;
}

// The report's lines go to standard output and, when open, to the file.
struct Out {
    FILE *file = nullptr;
};

void put(Out &o, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void put(Out &o, const char *fmt, ...)
{
    va_list ap, aq;
    va_start(ap, fmt);
    // Printing uses up an argument list, so the file needs its own copy, made before the first
    // vprintf.
    va_copy(aq, ap);
    vprintf(fmt, ap);
    if (o.file) vfprintf(o.file, fmt, aq);
    va_end(aq);
    va_end(ap);
}

// The peak window's two ends as text; the zero time twice without a peak.
void window(char *a, char *b, const TimeDate &start, bool any, int peak, bool leap)
{
    TimeDate s = any ? start : TimeDate{}, e = s;
    // The stored time is only the window's start; its end is one peak width later.
    if (any) AddTime(e, peak, leap);
    OutputTime(a, s);
    OutputTime(b, e);
}

void OutputTotals(Out &o, DomainData &d, int peak, double factor, bool leap, bool by_domain, bool heading)
{
    // The last window has no later record to close it, so it is closed here. A second call would
    // change nothing, as the running counts are then zero.
    FlushPeaks(d);
    if (heading) {
        if (d.Sender.empty()) put(o, "Bounce Notification Messages\n");
        else put(o, by_domain ? "Domain: %s\n" : "User: %s\n", d.Sender.c_str());
    }
    char a[32], b[32];
    const LogCount *lc[4] = {&d.Recv, &d.Sent, &d.Delv, &d.Fail};
    const char *ll[4] = {"Recieved: ", "Sent:     ", "Transfer: ", "Failed:   "};
    for (int i = 0; i < 4; i++) {
        window(a, b, lc[i]->PeakTime, lc[i]->Peak > 0, peak, leap);
        put(o, "%s%11d %12.2f %11d %s to %s\n", ll[i], lc[i]->Total, lc[i]->Total * factor, lc[i]->Peak, a, b);
    }
    const ByteCount *bc[4] = {&d.bRecv, &d.bSent, &d.bDelv, &d.bFail};
    const char *bl[4] = {"BytesRecv:", "BytesSent:", "BytesTran:", "BytesFail:"};
    for (int i = 0; i < 4; i++) {
        window(a, b, bc[i]->PeakTime, bc[i]->Peak > 0, peak, leap);
        put(o, "%s%11lld %12.2f %11lld %s to %s\n", bl[i], bc[i]->Total, (double)bc[i]->Total * factor,
            bc[i]->Peak, a, b);
    }
    put(o, "\n");
}

std::string GetUseName(const LogData &r, bool by_sender, bool by_domain)
{
    const std::string &dom = by_sender ? r.Sender : r.Receiver;
    const std::string &name = by_sender ? r.NameSender : r.NameReceiver;
    std::string s = by_domain ? dom : name + "@" + dom;
    return s == "@" ? "" : s;
}

// -------------------------------------------------------------- splay trees

struct SplayNode {
    // Not owned by the node. The same group can hang in the name tree and in the top list at once,
    // so freeing a node leaves its element alone.
    DomainData *Element;
    SplayNode *Left, *Right;
};

using Order = int (*)(const DomainData &, const DomainData &, state);

// The statistic is unused; the parameter is there so that both orders fit the tree functions.
int myCompare(const DomainData &a, const DomainData &b, state) { return a.Sender.compare(b.Sender); }

long long statistic(const DomainData &d, state s)
{
    switch (s) {
    case Sent: return d.Sent.Total;
    case Recv: return d.Recv.Total;
    case Delv: return d.Delv.Total;
    case Fail: return d.Fail.Total;
    case bSent: return d.bSent.Total;
    case bRecv: return d.bRecv.Total;
    case bDelv: return d.bDelv.Total;
    case bFail: return d.bFail.Total;
    }
    return 0;
}

// Order by one statistic, then by name.
int myCompareStat(const DomainData &a, const DomainData &b, state s)
{
    long long x = statistic(a, s), y = statistic(b, s);
    if (x != y) return x < y ? -1 : 1;
    // The name breaks ties, so two different groups never compare equal and Insert does not drop
    // one of them for having the same count.
    return a.Sender.compare(b.Sender);
}

// Top-down splay: brings the element equal to key, or the last one met on
// the way to it, to the root.
SplayNode *Splay(const DomainData &key, SplayNode *t, Order cmp, state s)
{
    if (!t) return t;
    // Collects the two side trees during the descent: smaller elements hang under head.Right, with
    // l as their largest node, and larger ones under head.Left, with r as their smallest.
    SplayNode head{nullptr, nullptr, nullptr};
    SplayNode *l = &head, *r = &head;
    for (;;) {
        int c = cmp(key, *t->Element, s);
        if (c < 0) {
            if (!t->Left) break;
            // Two steps in the same direction are rotated first. This shortens the path for later
            // searches, which is what keeps a splay tree fast on average.
            if (cmp(key, *t->Left->Element, s) < 0) {
                SplayNode *y = t->Left;
                t->Left = y->Right;
                y->Right = t;
                t = y;
                if (!t->Left) break;
            }
            // t and everything to its right are larger than the key, so they go to the left edge
            // of the larger side. The descent continues in t's left subtree.
            r->Left = t;
            r = t;
            t = t->Left;
        } else if (c > 0) {
            if (!t->Right) break;
            if (cmp(key, *t->Right->Element, s) > 0) {
                SplayNode *y = t->Right;
                t->Right = y->Left;
                y->Left = t;
                t = y;
                if (!t->Right) break;
            }
            l->Right = t;
            l = t;
            t = t->Right;
        } else {
            break;
        }
    }
    // The root's own subtrees go to the inner edges of the side trees before the root takes those
    // over. If nothing was linked on a side, this writes into head and the root gets its own
    // subtree back.
    l->Right = t->Left;
    r->Left = t->Right;
    t->Left = head.Right;
    t->Right = head.Left;
    return t;
}

// Adds e unless an equal element is there; throws std::bad_alloc.
SplayNode *Insert(DomainData *e, SplayNode *t, Order cmp, state s)
{
    // After this the root is either equal to e or its neighbour in the order, so one comparison
    // decides both whether e exists and on which side the old root goes.
    t = Splay(*e, t, cmp, s);
    if (t && cmp(*e, *t->Element, s) == 0) return t;
    SplayNode *n = new SplayNode{e, nullptr, nullptr};
    if (!t) return n;
    if (cmp(*e, *t->Element, s) < 0) {
        // The root is larger than e while its left subtree is smaller, so the new node goes
        // between the two and the old link is cut.
        n->Left = t->Left;
        n->Right = t;
        t->Left = nullptr;
    } else {
        n->Right = t->Right;
        n->Left = t;
        t->Right = nullptr;
    }
    return n;
}

SplayNode *Remove(const DomainData &e, SplayNode *t, Order cmp, state s)
{
    if (!t) return t;
    t = Splay(e, t, cmp, s);
    // When the element is absent nothing is removed, but the tree may have been rearranged, so the
    // returned root must still be stored.
    if (cmp(e, *t->Element, s) != 0) return t;
    SplayNode *x;
    if (!t->Left) {
        x = t->Right;
    } else {
        // Everything in the left subtree is smaller than e, so the splay brings its largest
        // element up. That one has no right child, which leaves room for the right subtree.
        x = Splay(e, t->Left, cmp, s);
        x->Right = t->Right;
    }
    delete t;
    return x;
}

SplayNode *FindMin(SplayNode *t, Order cmp, state s)
{
    if (!t) return t;
    const SplayNode *m = t;
    while (m->Left) m = m->Left;
    // The minimum ends up at the root, so FindTop can read it there and the Remove that follows
    // has no left subtree to join.
    return Splay(*m->Element, t, cmp, s);
}

// Frees the nodes (the elements belong to their owner).
void MakeEmpty(SplayNode *t)
{
    // A splay tree can degenerate into a long chain, so an explicit stack is used where recursion
    // might run out of call stack.
    std::vector<SplayNode *> st;
    if (t) st.push_back(t);
    while (!st.empty()) {
        SplayNode *n = st.back();
        st.pop_back();
        if (n->Left) st.push_back(n->Left);
        if (n->Right) st.push_back(n->Right);
        delete n;
    }
}

// Calls fn for every element from the largest to the smallest; their number.
template <typename FN>
int PrintTree(SplayNode *t, FN fn)
{
    // Walks right subtree, node, left subtree with its own stack. fn must not rearrange the tree
    // being walked; in write_report the first walk changes only the top list, a different tree.
    std::vector<SplayNode *> st;
    int n = 0;
    while (t || !st.empty()) {
        while (t) {
            st.push_back(t);
            t = t->Right;
        }
        t = st.back();
        st.pop_back();
        fn(*t->Element);
        n++;
        t = t->Left;
    }
    return n;
}

struct CountTree {
    SplayNode *Tree = nullptr;
    // Max is the number of groups to keep, -1 for all. Count grows until it reaches Max and stays
    // there while groups are exchanged.
    int Count = 0, Max = 10;
    bool OutOfMemoryError = false;
};

// Offers a group to the top list; 1 when memory ran out.
int FindTop(CountTree &top, DomainData &d, state s)
{
    try {
        if (top.Max == -1 || top.Count < top.Max) {
            top.Tree = Insert(&d, top.Tree, myCompareStat, s);
            top.Count++;
            return 0;
        }
        top.Tree = FindMin(top.Tree, myCompareStat, s);
        // The list is full, so a group enters only by beating the smallest one: with 5, 7 and 9
        // kept and Max 3, an offered 6 replaces the 5.
        if (top.Tree && myCompareStat(d, *top.Tree->Element, s) > 0) {
            top.Tree = Remove(*top.Tree->Element, top.Tree, myCompareStat, s);
            top.Tree = Insert(&d, top.Tree, myCompareStat, s);
        }
    } catch (const std::bad_alloc &) {
        top.OutOfMemoryError = true;
        return 1;
    }
    return 0;
}

void OutOfMemoryError(const TimeDate &t, bool &flag)
{
    char bf[32];
    printf("Out of Memory, Analysis Ends: %s\n", OutputTime(bf, t));
    flag = true;
}

void print_help()
{
    static const char *const lines[] = {
        "Usage: pelmoctl statistics [flags] timeframe\n",
        "       flags: [-s|r][-d|u][-pn][-an][-dn]\n",
        "\t\t      [-recv|sent|delv|fail|brecv|bsent|bdelv|bfail]\n",
        "   timeframe: [hour|day|week|month|so_far_today|\n",
        "              [MM/dd] [hh.mm.ss] to [MM/dd] [hh.mm.ss]]\n\n",
        "Flags: -a list only authenticated users.\n",
        "       -n list only non-authenticated users.\n",
        "       -s list by senders name/domain(ie 'from' field of message)(default).\n",
        "       -r list by recievers name/domain(ie 'to' field of message).\n",
        "       -d list by domain(default).\n",
        "       -u list by user.\n",
        "       -pn peak width in seconds(default 600s).\n",
        "       -an average denominator in seconds(default 600s).\n",
        "       -dn number of domains/users to display(default 10).\n",
        "           -dall list all domains/users.\n",
        "           -d0 will only give a grandtotal and is much faster.\n",
        "       -recv/-sent/-delv/-fail sort by given statistic.\n",
        "            ie number of messages received, number sent etc.\n",
        "       -brecv/-bsent/-bdelv/-bfail sort by given statistic.\n",
        "            ie number of bytes received, bytes sent etc.\n\n",
        "Timeframe: hour|day|week|month|so_far_today\n",
        "             only considers logs in the last hour/day/week etc.\n",
        "           [MM/dd] [hh.mm.ss] to [MM/dd] [hh.mm.ss]\n",
        "             considers logs between the stated times\n",
        "             Note: if only MM/dd given h,m,s are set to 0,\n",
        "                   if only hh.mm.ss given M,d are set to todays date,\n",
        "                   otherwise any empty fields around the delimiters \n",
        "                   are set to todays time or date.\n\n",
        "Examples: pelmoctl statistics -u -dall -recv 2/1 to ..\n",
        "            list all users stats, sorted by number of messages received\n",
        "            from the 1st february to now.\n\n",
        "          pelmoctl statistics -n -d100 month\n",
        "            list top 100 non-authenticated domains for previous 30days\n\n",
        "          pelmoctl statistics -a3600 2/1 to 3/1\n",
        "            top ten domains for february will be listed with average\n",
        "            hourly usage.\n\n",
        "NB: Pelmoctl statistics requires that the setting, oneline_stats is set\n",
        "    to true in orvane.conf.\n",
    };
    for (const char *l : lines) fputs(l, stdout);
}

FILE *GetOutputFile()
{
    std::string path = stats_dir() + "/LogSummary.log";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640);
    // The caller goes on without a file in this case, and the report then appears on standard
    // output only.
    if (fd < 0) return nullptr;
    FILE *f = fdopen(fd, "w");
    if (!f) close(fd);
    return f;
}

// All groups and the grand total of one run.
struct Tally {
    // Holds the groups through pointers, because the trees keep their addresses and the vector
    // moves its entries as it grows.
    std::vector<std::unique_ptr<DomainData>> owned;
    SplayNode *groups = nullptr;
    DomainData grand;
    // list is false when only the grand total is wanted, or after memory ran out during reading.
    bool list = true, oom = false;
    ~Tally() { MakeEmpty(groups); }
};

// Counts one record into its group (created when new).
void count_group(Tally &ty, const LogData &rec, const Flags &f, const TimeDate &start, bool leap)
{
    DomainData key;
    key.Sender = GetUseName(rec, f.by_sender, f.by_domain);
    // Brings an existing group to the root, so records of busy domains are found quickly on the
    // next lookup.
    ty.groups = Splay(key, ty.groups, myCompare, f.sort);
    if (!ty.groups || myCompare(key, *ty.groups->Element, f.sort) != 0) {
        ty.owned.push_back(std::make_unique<DomainData>());
        DomainData *d = ty.owned.back().get();
        d->Sender = key.Sender;
        // Each group's windows start with the time frame and not with its first record, so they
        // line up with those of the grand total.
        d->TimeCurrent = start;
        ty.groups = Insert(d, ty.groups, myCompare, f.sort);
    }
    // The group is at the root in either case: the splay put it there, or Insert made it the new
    // root.
    AddToTotal(*ty.groups->Element, rec, f.peak, leap);
}

// Reads every record of the time frame into the tally; gives the read
// errors, and in only_other whether the files held lines but not one
// one-line record (the SMTP server writes them only with oneline_stats).
int read_records(Tally &ty, StartFinishTimes &t, const Flags &f, bool &leap, bool &only_other)
{
    Reader rd;
    LogData rec;
    const TimeDate start = t.StartTime;
    try {
        while (fGetLine(t, rec, rd, leap)) {
            // With auth 1 only authenticated records pass, with 2 only the others, and with 0 all
            // of them.
            if (f.auth && rec.AuithFlag != (f.auth == 1)) continue;
            AddToTotal(ty.grand, rec, f.peak, leap);
            if (ty.list) count_group(ty, rec, f, start, leap);
        }
    } catch (const std::bad_alloc &) {
        OutOfMemoryError(rec.TimeOfLog, ty.oom);
        // The report still goes on with the grand total gathered so far, but without the
        // incomplete groups.
        ty.list = false;
    }
    only_other = rd.records == 0 && rd.bad > 0;
    return rd.errors;
}

// Steps after reading: the heading, the top list, the grand total, the end.
void write_report(Tally &ty, const StartFinishTimes &t, const Flags &f, bool leap, int errors, bool only_other)
{
    long len = TimeDifference(t.FinishTime, t.StartTime, leap);
    // Scales a total to the chosen unit: 100 messages in 3600 seconds with a unit of 600 average
    // 16.67. An empty time frame uses 1.0, which avoids dividing by zero.
    double factor = len > 0 ? (double)f.average / (double)len : 1.0;
    Out o;
    o.file = GetOutputFile();
    char a[32], b[32];
    put(o, "Statistical analysis for time period: %s to %s\n", OutputTime(a, t.StartTime), OutputTime(b, t.FinishTime));
    put(o, "                Total      Average        Peak      Time of Peak Occurance\n");
    int shown = f.groups;
    if (ty.list) {
        CountTree top;
        top.Max = f.groups;
        // Every group is offered once to the top list, which is ordered by the chosen statistic;
        // the second walk then prints it from the largest down.
        PrintTree(ty.groups, [&](DomainData &d) {
            if (!top.OutOfMemoryError) FindTop(top, d, f.sort);
        });
        if (top.OutOfMemoryError) {
            put(o, "Out of Memory, Domain Analysis aborted.\n");
        } else {
            shown = PrintTree(top.Tree, [&](DomainData &d) {
                OutputTotals(o, d, f.peak, factor, leap, f.by_domain, true);
            });
        }
        // Frees only the list's nodes; the groups stay with the tally.
        MakeEmpty(top.Tree);
    }
    put(o, "%s\n", ty.grand.Sender.c_str());
    OutputTotals(o, ty.grand, f.peak, factor, leap, f.by_domain, false);
    put(o, "\nReadErrors: %d\n", errors);
    if (only_other) put(o, "no one-line statistics records; set oneline_stats true in trelk\n");
    put(o, "Peak Width:%ds Denominator of Average:%ds Num Domains:%d\n", f.peak, f.average, shown);
    if (o.file) fclose(o.file);
}

} // namespace

int trelk_statistics(const char *text)
{
    try {
        std::string low = text ? text : "";
        for (char &c : low) c = (char)tolower((unsigned char)c);
        // Has to come before GetFlags, which would take "-help" for an unknown word and ignore it.
        if (low.compare(0, 5, "-help") == 0) {
            print_help();
            return 0;
        }
        Flags f;
        // Points into low, and GetFlags moves it on to the time frame, so low must stay unchanged
        // until GetTimes has run.
        const char *p = low.c_str();
        if (!GetFlags(p, f)) {
            printf("Invalid flag: see pelmoctl statistics -help\n");
            return 1;
        }
        Tally ty;
        // "-d0" keeps no groups at all, which saves the name lookup for each record.
        ty.list = f.groups > 0 || f.groups == -1;
        // AddToTotal divides by the peak width, and "-p" without digits gives 0.
        if (f.peak < 1) f.peak = 1;
        if (f.average < 1) f.average = 1;
        ty.grand.Sender = f.auth == 1   ? "Grand Total of Authenticated Users"
                          : f.auth == 2 ? "Grand Total of Non-Authenticated Users"
                                        : "Grand Total of All Domains";
        StartFinishTimes t;
        bool leap = false;
        if (!GetTimes(p, t, leap)) {
            printf("Invalid timeframe: see pelmoctl statistics -help\n");
            return 1;
        }
        // The grand total's first window starts with the time frame, so this can only be set once
        // GetTimes has succeeded.
        ty.grand.TimeCurrent = t.StartTime;
        bool only_other = false;
        int errors = read_records(ty, t, f, leap, only_other);
        write_report(ty, t, f, leap, errors, only_other);
        fflush(stdout);
        return 0;
    } catch (const std::bad_alloc &) {
        printf("Out of Memory\n");
        return 1;
    }
}
