// POP-side utility library: growable texts, case-insensitive compare, word
// and token parsing, the CPU timer, file helpers, free space, the RFC 822
// date and reply-text translation that keeps the POP3 status prefix; the
// helpers both sides share (bounded copies, clocks, daemonising) come with
// common/sys/sysutil.h. Shared by the POP3 server, the slave process, the POP manager
// client and the setup program. Functions that return text return a static
// buffer unless noted; the next call overwrites it.
#pragma once

#include <cstdint>
#include <cstdio>

#include "sysutil.h"

// Growable text. A live record carries SS_LIVE in sig; callers hold a
// pointer to a record, initially null.
enum { SS_LIVE = 12345 };
struct SS {
    int32_t sig; // SS_LIVE while the record is in use
    int sz;      // capacity of bf in bytes
    int l;       // current length
    char *bf;    // the buffer, owned
};
typedef SS sss;

extern const unsigned char (&charmap)[256]; // byte -> ASCII lower case

// Strings.
int strcmpnc(const char *s1, const char *s2);
namespace pop {
char *mystrlwr(char *s);
} // namespace pop
char *strip_crlf(char *bf);   // returns the new end of the text
char *strip_(char *bf);       // returns the new end of the text
int xisnumber(const char *s);
int lib_match(const char *a, const char *b);
char *get_nextword(char *bfp, char **rest);
char *get_rest(char **bfp);
int token_split(char *s, char **p, const char *sep, int tmax);
const char *scat(SS **p, const char *s);
const char *sbf(const SS *p);
int slen(const SS *p);
void sfree(SS **p);
int ssnprintf(char *buffer, int count, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
int imin(int a, int b);

// Time.
int64_t lib_msecs_cpu();

// Files and processes.
FILE *myfopen(const char *name, const char *mode);
int close_on_exec(int fd);
void myfclosep(FILE **stream);
int file_exists(const char *s);
int ux_mymkdir(const char *dirname, int mode);
int lib_test_files(int askedfor);
int stat_to_log(const char *filename);

// The POP-side forms of names the SMTP server gives another behaviour
// (trelk/lib.h has them in namespace smtp).
namespace pop {
char *strip_spaces(char *bf);         // removes every blank; returns the new end
const char *rcvd_date();              // RFC 822 date; logs through log_error
int64_t lib_freespace(const char *s); // kilobytes free for unprivileged users, -1
// The host name (popenv.h), at most 190 characters; "" when unknown.
const char *tcp_hostname();
} // namespace pop

// Line handlers a POP-side program passes at start-up to the shared modules
// that log (lang_set_log, dotlock_set_log): they write through the logger
// form the program links.
void pop_lang_log(int level, const char *line);
void pop_lock_log(const char *line);
// The same for the process starter's line helpers (spawn_set_log).
void pop_spawn_log(int level, const char *line);

// Starts command (words split at blanks; the first is the program's path,
// run as given) with envp, its standard input and output on pipes; as
// spawn_pipes: the pid, or 0 with the system's error text in error.
int lib_spawn(const char *command, char *const envp[], int *to_child, int *from_child, char *error);

// Translation of a POP3 reply line for the current domain.
const char *my_lang_get(const char *phrase);
