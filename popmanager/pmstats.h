// The reports that the POP manager client runs itself: the POP session
// report over the POP3 server's per-session statistics files, and the SMTP
// report over the SMTP server's daily summary logs. Both print to standard
// output; each returns 0, or 1 when the report could not be made.
#pragma once

// pattern: a path holding "/", a file name in stats_path, or empty for
// every "pelmo*.stats" file there.
int pelmo_stats(const char *pattern);
// text: the command line after "statistics", each word followed by a blank.
int trelk_statistics(const char *text);
