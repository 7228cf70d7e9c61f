// SMTP server self-protection: the pid file the watchdog checks, the crash
// handler with its panic dump, the ring-index check, the descriptor monitor
// through which every file, socket and pipe is opened and closed, and the
// per-day history of channel error texts.
#pragma once

#include <cstdio>

#include "sysutil.h"

// Pid file.
const char *sentrel_pidname();  // sentrel_path (or trelk_path) + trelk.pid / smtp.pid
const char *sentrel_exitname(); // same with ".exit"
// Start-up: refuses (returns 0) when the file names a live process; else
// removes a stale file and returns 1.
int sentrel_removepid();
void sentrel_pacify();
void sentrel_unpacify();

// Crash handling.
void sig_init();
void sig_dump(int bob);
void sig_dumpx(int bob, const char *ver);
void panic_check();
// The stack-trace text comes from make_backtrace (common/sys/sysutil.h).

// Descriptor monitor. Descriptors below FD_RECORDS, or below the bound the
// connection engine runs with (fd_setbound), are recorded; bigger ones are
// reported as unusual.
enum { FD_RECORDS = 10000 };
void fd_init();
void fd_setbound(int n);
// Opens like fopen; a mode that writes never follows a symbolic link at
// the name and creates the file with perm (PERM_WORK for fopenmonitor).
enum { PERM_WORK = 0600, PERM_LOG = 0640, PERM_PUBLIC = 0644 };
FILE *fopenmonitor(const char *file, int line, const char *fname, const char *mode);
FILE *fopenmonitor_mode(const char *file, int line, const char *fname, const char *mode, int perm);
// The same open without a monitor record (for modules that close with fclose).
FILE *fopen_nofollow(const char *fname, const char *mode, int perm);
int fclosemonitor(const char *file, int line, FILE *f);
int socketopenmonitor(const char *file, int line, int sock);
int socketclosemonitor(const char *file, int line, int sock);
int openmonitor(const char *file, int line, int fd);
int closemonitor(const char *file, int line, int fd);
void show_files(int c);

// Channel error history.
enum { FAIL_MAX = 100 };
void fail_init();
void fail_add(const char *s);
void lib_printfails(FILE *stats, int frag);
void lib_showfails(int c);
