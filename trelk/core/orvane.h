// SMTP server chief header: the process-wide state that the SMTP-side
// modules share (run modes, logger switches, exit kind) and the hooks
// through which the core library reaches the connection engine and the
// modules built on top of it. Included by every SMTP-side module.
#pragma once

#include <cstdint>
#include <cstdio>

#include "xmsg.h"

// Logger switches, set at start-up and on every reload.
extern int verbose;  // level-1 lines are written
extern int debose;   // level-2 lines are written
extern int noprintf; // quiet: only levels 3 and 5 are echoed
extern int flushlog; // open/close the logs around every line
extern int hideself; // neutral file and banner names
extern int logdata;  // protocol-data logging 0 none, 1 some, 2 all
extern int logmime;  // MIME information logging

// Life-cycle state.
extern int64_t ontime; // start time, seconds since the epoch
extern int realexit;   // 0 not planned, 1 orderly stop, 2 child leaving
extern int schizo;     // 1 in forked children of the server

// The main log (open or null) and the protocol-data dump file.
extern FILE *logfile;
extern FILE *logdump;

// Hooks of the core library into the modules above it, set by the
// program's start-up (trelk_wire).
// Connection engine: queue bytes for channel c (loud: data logging);
// returns bytes written now, or -1.
extern int (*tcp_write_hook)(int c, const char *data, int len, int loud);
// Connection engine: 1 when channel c has no socket or is closing.
extern int (*tcp_isclosing_hook)(int c);
// Archive housekeeping, run by msg_init and on each change of day.
extern void (*archive_check_hook)();
// Children to stop from the crash handler: lookup processes, robots, virus robot.
extern void (*crash_children_hook)();
