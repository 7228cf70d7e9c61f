// SMTP server logger: main log "trelk.log" with size rotation, echo to
// standard output, the live log for subscribed administration channels,
// copy rules (log_copylines) into side files, and the ring of recent lines
// for the crash dump. Every SMTP-side module logs through xmsg (xmsg.h).
#pragma once

#include <cstdint>

#include "xmsg.h"

enum { LOG_MAXLINE = 1980, LOG_FMTBUF = 2000, MON_MAX = 100, PANIC_SLOTS = 200, PANIC_SLOT = 80 };

// Live-log subscribers and the ring of recent lines (the crash handler
// and panic_check read them).
extern int monitors[MON_MAX];
extern int monct;
extern int recursionblock;
extern char panicbf[PANIC_SLOTS][PANIC_SLOT];
extern int panicloc;
extern int mfs; // maximum main-log size in kilobytes; <= 0: no size rotation

// Library logging callback: level 1, no copy rules.
void msgwrap(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Handlers for dotlock_set_log and lang_set_log: one line through msgwrap.
void xmsg_line(const char *line);
void xmsg_lang_line(int level, const char *line);
// Start-up initialisation of the logger state.
void msg_init();
// Requests a rotation at the next line; 1 when one was already pending.
int set_rotate();
// Numbered rotation of a log file; feedback (40960 bytes) may be null.
void lib_switchlogs(const char *base, char *feedback);
// Live-log subscribers.
void lib_addmonitor(int channel);
void lib_removemon(int c);
int lib_ismonitor(int channel);
void lib_monitors(int c);
// Name of the main log (log directory + "trelk.log" / "smtp.log").
const char *msg_logname();
// The log directory: log_path, else work_path.
const char *msg_logdir();
// Opens the main log for appending (start-up, after rotation); 1 when open.
int msg_openlog();
// Closes the main log (orderly stop).
void msg_closelog();
// For the crash handler: from now on lines go out with plain writes (no
// stdio, whose locks the interrupted code may hold) to stdout and the main
// log only (no subscriber, no copy file), stamped without the time-zone
// code (dates_signal_safe).
void msg_signal_safe();
// Recomputes the current names of the dated copy files.
void redir_macroupdate();
// Bit of a "$DATE" copy-file pattern (0 when none / too many).
int redir_macrofilenum(const char *macro);
