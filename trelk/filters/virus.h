// The scanner runner (virus.cpp) as the hand-off uses it.
#pragma once

#include <cstdint>

enum { VIRUS_CLEAN = 0, VIRUS_INFECTED = 1, VIRUS_FAILED = 2, VIRUS_TIMEDOUT = 3 };

typedef void (*virus_done_fn)(int c, const char *file, int verdict);

// Starts cmdline for file ("$FILE", "$MESSAGE" macros; else the file is the
// last word); limit: kill time (lib_timesec), 0 none. 1 when started.
int virus_start(int c, const char *cmdline, const char *file, const char *msgfile, const char *mailfrom,
                const char *rcptto, int64_t limit);
int virus_isalive(int c);
// Reports every scanner that ended (or passed its limit) with its verdict.
void virus_checkall(virus_done_fn done);
