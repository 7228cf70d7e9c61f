// Inner parts of the SMTP statistics report (trelk_stats.cpp): day-and-time
// values without a year and their calendar arithmetic, the report's flags
// and time frame, and the reading of one daily-log record. Declared here so
// that the unit tests can reach them; the POP manager client itself calls
// only trelk_statistics (pmstats.h).
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

namespace tstats {

// A local time without a year; months 13 to 24 lie in the following year.
struct TimeDate {
    int Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;
    int mSec = 0;
};

struct StartFinishTimes {
    TimeDate StartTime, LastProcessedTime, FinishTime;
};

enum actions { sent = 0, recieved = 1, delivered = 2, failed = 3, unknown = 4 };
enum state { Sent = 0, Recv = 1, Delv = 2, Fail = 3, bSent = 4, bRecv = 5, bDelv = 6, bFail = 7 };

enum { WORD_MAX = 200 };

// One record of the daily log.
struct LogData {
    actions Action = unknown;
    TimeDate TimeOfLog;
    std::string Sender, Receiver, NameSender, NameReceiver; // domain and local parts
    bool AuithFlag = false;
    long long Size = 0;
};

// The report's options.
struct Flags {
    bool by_sender = true, by_domain = true;
    int peak = 600, average = 600, groups = 10;
    state sort = Recv;
    int auth = 0; // 0 all, 1 authenticated only, 2 non-authenticated only
};

int days_in(int month, bool leap);
void TransferTime(TimeDate &t, const struct tm &tm);
int tGreaterThan(const TimeDate &a, const TimeDate &b);
int ValidateTimeDate(const TimeDate &t);
int StringToTimeDate(TimeDate &t, const char *text);
void AddTime(TimeDate &t, long seconds, bool leap);
void SubtractTime(TimeDate &t, long seconds, bool leap);
long TimeDifference(const TimeDate &a, const TimeDate &b, bool leap);
// "hh:mm:ss MM/dd" into buf (at least 32 bytes).
const char *OutputTime(char *buf, const TimeDate &t);

// Parses the flags; text moves behind the last flag word. 0 when invalid.
int GetFlags(const char *&text, Flags &f);
// The time frame of text as seen at the local time now. 0 when invalid.
int GetTimesAt(const char *text, StartFinishTimes &t, bool &leap, const struct tm &now);
int GetTimes(const char *text, StartFinishTimes &t, bool &leap);

// The characters of one day's log parts, read one after the other.
struct DayFile {
    FILE *parts[4] = {};
    int cur = 0, n = 0;
    int last = '\n'; // the last character handed out
    bool eof = false;
    int get();
    void close();
    ~DayFile() { close(); }
};

// Reads a word (at most WORD_MAX - 1 characters kept); 1 when it ended at a
// line feed or the end, 0 at a blank.
int ReadWord(std::string &w, DayFile &f);
// Reads one line into rec; 0 when read to its end without a fault.
int ProcessLine(LogData &rec, DayFile &f);

} // namespace tstats
