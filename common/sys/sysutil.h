// Helpers that the POP side and the SMTP side share with one behaviour:
// the second and millisecond clocks, bounded copies, ASCII case changes,
// the line formatter, daemonising, the stack-trace text, the host name and
// the month and day names. Declared once here; pelmo/lib.h and
// trelk/lib.h include this header, and every program links orv_sys.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

// Strings: dst holds len + 1 bytes; a null src copies nothing.
char *ncpy(char *dst, const char *src, int len);
// Appends src to dst; dst stays <= len characters (len + 1 bytes).
char *ncat(char *dst, const char *src, int len);
char *strupr(char *s); // ASCII upper case in place
char *strlwr(char *s); // ASCII lower case in place

// The text of a format and its arguments, cut at 2047 bytes: the one
// formatter behind the modules' log handlers and reply texts.
std::string sys_vformat(const char *format, va_list ap);
// The same with the arguments given directly.
std::string sys_format(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Writes all n bytes to fd, again after a short write or an interruption;
// false (errno set, EIO for a write of nothing) on failure.
bool sys_write_all(int fd, const void *buf, size_t n);
// The whole content of a file (not followed through a symbolic link) into
// out; false when it cannot be opened or read.
bool sys_read_file(const std::string &path, std::string &out);

// Time: seconds since the epoch; milliseconds since the first call.
int64_t lib_gmtime();
int64_t lib_timesec();
int64_t lib_msecs();

// Forks into the background with a new session and /dev/null on 0-2; the
// parent exits. 0 in the child, -1 when fork or setsid fails.
int lib_detach();
// Stack-trace text of this build into backtrace_text (size bytes).
int make_backtrace(char *backtrace_text, int size);

// This host's name as gethostname gives it, cut at SYS_HOSTNAME_MAX
// characters; empty (errno set) when it cannot be had.
enum { SYS_HOSTNAME_MAX = 190 };
std::string sys_hostname();

// "Jan".."Dec" by tm_mon and "Sun".."Sat" by tm_wday.
extern const char *const sys_month_names[12];
extern const char *const sys_day_names[7];
