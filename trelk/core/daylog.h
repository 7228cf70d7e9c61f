// SMTP server daily summary log: level-5 lines go into "ovDDMM.log" in the
// log directory; a change of day writes the day's statistics, refreshes
// dated copy files, runs the archive check and purges old files. Used by
// the logger.
#pragma once

#include <cstddef>

// Writes one level-5 line (time stamp and text) to the day's summary log.
void dlog_write(const char *stamp, const char *text);
// Opens the current day's summary log early (start-up, reload).
void dlog_open();
// Closes the summary log (orderly stop).
void dlog_close();
// Name of the summary log currently in use (empty before the first line).
const char *dlog_current();
// Forgets the summary log name (logger start-up).
void dlog_reset();
// Removes the summary, statistics and dump files that left the keep window.
void lib_purgelogs();
