// Dates of mail headers for the POP slave's expiry job: the reader of
// RFC 822 date texts (parsedate and its parts) and the writer of the
// notice's "Date:" text, plus the joiner of header lines into a message's
// description. Pure functions; linked by vassel and its tests.
#pragma once

#include <ctime>
#include <string>

// Seconds since 1970 (UTC) that the date text names; 0 when unreadable.
long parsedate(const char *text);
// "HH:MM[:SS]", "HH", "HMM" or "HHMM": 1 with the fields set, else 0.
int get_hour(const char *text, int *hour, int *minute, int *second);
// A zone word ("+0100", "-0500", "EST", "z"): seconds west of UTC, 0 unknown.
int get_zone(const char *text);
// A zone name or military letter: seconds west of UTC, 0 unknown.
int tzone_find(const char *text);
// "jan".."dec" (any case): 0 to 11, else -1.
int month_find(const char *text);
// "Sun, 05 Dec 2026 10:00:00 GMT" for the UTC fields; the text's length.
int makeRFCdate(const struct tm *t, char *buf, size_t size);
// Appends line up to its first LF and then its first CR (at most 5000
// characters) and one blank to the description (at most 19999 characters).
void merge_nolfcr(std::string &description, const char *line);
