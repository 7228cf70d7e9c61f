// SMTP server helpers: bounded copies, command/header tokenisers, address
// and source-route splitting, glob matching, the formatted channel write,
// file status, the block reader of line pieces, the directory iterator,
// free space, maildir names, directory
// creation and the start-up directory check, time and date texts, the
// logged file removal and a string hash. Used by every SMTP-side module.
// Functions returning text return a static buffer unless noted.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "sysutil.h" // ncpy, ncat, strupr, strlwr, clocks, lib_detach

// Strings.
// The text in ASCII lower case.
std::string lib_lower(std::string s);
const char *str_remove(const char *s, const char *head);
int cmd_split(char *s, char **p, int tmax);
int split_domain(const char *wrd, char *user, char *dom); // user, dom: 4096 bytes
enum { SPLIT_PATH_SLOT = 512 };
int split_path(const char *s, char (*p)[SPLIT_PATH_SLOT], int tmax);
char *strip_brackets(char *s);
char *lib_strippath(char *f);
int lib_str_hash(const char *s, int max); // 0 .. max-1, never negative

// Matching. domatch, match_wild and match_wild_s (only "*" and "\\" special)
// are the shared wildcard matcher of common/wild/wild.h; domatch gives -1 as
// well as 0 for a failed match, so test it with == 1 or use match_wild (1 or 0).
int domatch(const char *text, const char *p);
int match_wild(const char *p, const char *text);
int match_wild_s(const char *p, const char *text);

// Channel output.
int tcp_printf(int c, const char *format, ...) __attribute__((format(printf, 2, 3)));
int tcp_write_s(int c, const char *s);

// Files.
const char *filemsg(); // text of the current errno
int64_t file_length(FILE *f);
int64_t file_mod(FILE *f);
int lib_file_exists(const char *s);
// fsyncs a directory so that names made or removed in it survive; 1 on
// success (errno kept on failure).
int lib_syncdir(const char *dir);
// Appends src to dst behind the line delim, synced; 1 when all of it was
// written, 0 (logged as an error) otherwise.
int lib_concat(const char *src, const char *dst, const char *delim);
// Flushes, fsyncs and closes a written stream; 1 when every step succeeded
// (errno of the first failure kept).
int lib_fclose_synced(FILE *f);
// The same without the fsync, for a work file whose copies are synced.
int lib_fclose_checked(FILE *f);
// Block reader of a file's pieces from its current position: each piece
// ends after a line feed or at max bytes, NUL bytes kept. The file is read
// in blocks, never a byte at a time; the stream's own position runs ahead.
struct lib_pieces {
    FILE *f = nullptr;
    size_t max = 4096;
    std::string buf, carry;
    size_t pos = 0;
    bool error = false; // a read failed
};
// The next piece in p and n (valid until the next call); false at the end
// of the file or on a read error (error set).
bool lib_nextpiece(lib_pieces &r, const char *&p, size_t &n);
void lib_countfiles(char *bb); // bb: at least 100 bytes
const char *lib_maildirname(const char *dir);
void lib_mkpath(const char *s);
// made, when given, gets the directory holding each level created here.
int lib_checkdir(const char *d, int mode, std::vector<std::string> *made = nullptr);
int lib_checkdirs();
void close_on_exec_raw(int fd);
int dupremove(const char *f, const char *file, int line);

// Directory iterator over one snapshot of matching names.
void dir_start_init();
void dir_start(const char *path, const char *wild);
const char *dir_next(); // null when done
void dir_close();

// Time.
int lib_millitime();   // 0..999 of the current second


// Date texts (local time); log_date, dlog_date and from_date share a buffer.
// dates_signal_safe(true) (the crash handler) makes them take the UTC
// offset last seen and leave the C library's time-zone code alone.
void dates_signal_safe(bool on);
const char *log_date();   // "DD/MM hh:mm:ss[.mmm]"
const char *dlog_date();  // "DDMM"
const char *from_date();  // asctime form with line feed
char *lib_datestring(char *bf); // "YYYYMonDD", bf: 16 bytes

// Primary host domain for maildir names (lib_domainname); set by the
// program's start-up.
extern const char *(*lib_hostname_hook)();

// The SMTP-side forms of names the POP-side library (pelmo/lib.h, namespace
// pop) gives another behaviour.
namespace smtp {
// Removes the blanks outside double quotes of an address list, keeping the
// quoted parts; returns bf.
char *strip_spaces(char *bf);
int64_t lib_freespace(const char *s); // kilobytes free, reserved blocks included; -1
const char *rcvd_date();              // RFC 822 date with zone
} // namespace smtp
