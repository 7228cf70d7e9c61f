// POP-side logging interface. The calls down to log_flush hand every
// message to the log sink the program installed at start-up (popenv.h): the
// POP3 server's full logger (pelmo_log_sink), the slave's, or the one that
// prints error lines to standard output (pop_stdout_log, for the
// command-line programs). Library code never knows which one it calls.
#pragma once

struct pop_log_sink;

void log_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void log_info(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void log_debug(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
namespace pop {
void filemsg(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
} // namespace pop
using pop::filemsg; // the SMTP server has its own

// Levels, with the names "error", "info", "debug" (also "quiet", "normal",
// "verbose").
enum { LOG_ERROR = 0, LOG_INFO = 1, LOG_DEBUG = 2 };

// Level control and flushing: every log sink has these.
int get_loglvl();
void set_loglvl(int level);
const char *get_loglvl_name(int i);
int get_loglvl_id(const char *s);
void set_log_flush(int x);
int log_flush();

// The following belong to the full logger only (library pelmo_log).

// The full logger as a log sink, for popenv_install.
const pop_log_sink *pelmo_log_sink();

// Categories of log file (suffixes "", "_msg", "_channel", "_debug",
// "_info", "_error"); 0 to 2 always exist, all six with separate_logs.
enum { SEP_DEFAULT = 0, SEP_MSG = 1, SEP_CHANNEL = 2, SEP_DEBUG = 3, SEP_INFO = 4, SEP_ERROR = 5,
       SEP_NUM = 6 };

// Protocol-data logging modes of log_data.
enum { D_FALSE = 0, D_TRUE = 1, D_SOME = 2, D_TRUE_ONLY = 3 };

int log(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int log_channel_status(int pop_channel_number);
int inilog();
int close_log();
int flush_log();
int check_logfile();
int log_data(int x);
int logging(int c);
int logging_on(int c);
int logging_off(int c);
int setchan(int c);
// The open log files' descriptors (at most max), for a child of the server
// that keeps logging to them; their count.
int log_fds(int *fds, int max);
// In such a child: no live copies to manager channels (their connections
// are the server's) and no rotation (the server rotates its files).
void log_child();
