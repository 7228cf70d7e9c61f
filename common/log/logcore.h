// Logger core of the suite: log files opened for appending with a fixed
// mode, whole-line writes (one write call per line, so lines of several
// processes sharing a file never interleave), rotation through numbered
// generations by size and by day, and the level filter that decides before
// a line is formatted. Each program's logger keeps its own line format and
// file names on top of it (SMTP, POP3, slave, list server, watchdog,
// tools, setup).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

// One log file.
struct logc_file {
    std::string name;     // path of the current file
    int fd = -1;          // its descriptor while open, else -1
    int mode = 0640;      // mode of a file the core creates
    int64_t size = 0;     // its length: measured at the open, then counted
    int64_t max_size = 0; // size limit for rotation; 0: no rotation by size
    int day = 0;          // local day (logc_day) the file was opened on
};

// Opens f.name for appending (created with f.mode, never through a symbolic
// link); fresh empties it and gives it f.mode whatever the umask. True when
// open. An open file is left as it is.
bool logc_open(logc_file &f, bool fresh = false);
void logc_close(logc_file &f);
// Writes a whole line with one write call, opening the file when it is
// closed; true when all of it went out. The size counts what was written.
bool logc_write(logc_file &f, const char *line, size_t n);
bool logc_write(logc_file &f, const std::string &line);
// One write call of a whole line to a descriptor; true when all went out.
bool logc_put(int fd, const char *line, size_t n);
// Appends one line to a file by name (open, one write, close) for files
// that several processes share or that may be moved away between lines.
bool logc_append(const char *path, const char *line, size_t n, int mode);

// True when n more bytes would take the file past its size limit.
bool logc_size_due(const logc_file &f, size_t n);
// Local day of t as year * 10000 + month * 100 + day of month, in the
// time zone in force now.
int logc_day(time_t t);
// True when now falls on another local day than the file's open.
bool logc_day_due(const logc_file &f, time_t now);

// Name of generation k of a rotated log (0: the current file).
using logc_namer = std::function<std::string(int)>;
// Called with both names and errno when a rename of a rotation fails.
using logc_failure = std::function<void(const std::string &, const std::string &, int)>;
// Shifts the generations: name(top) removed, then name(k) renamed to
// name(k + 1) for k = top - 1 down to 0; a generation not there (fewer
// rotations so far) is passed over.
void logc_shift(const logc_namer &name, int top, const logc_failure &fail = nullptr);
// Closes f, shifts its generations up to top and opens f.name afresh.
bool logc_rotate(logc_file &f, const logc_namer &name, int top);

// Level filter: a line of detail d (0 the most important) passes a logger
// set to limit when d <= limit.
inline bool logc_wanted(int detail, int limit) { return detail <= limit; }
// Builds head + text into buf (at least maxlen + 2 bytes): the whole cut
// to maxlen characters, a line feed added when it has none. Formats only
// when the detail passes the limit: below it the arguments are never read.
// Returns the length, or -1 (buf untouched) for a line filtered out.
int logc_vline(char *buf, int maxlen, int detail, int limit, const char *head, const char *fmt,
               va_list ap);
