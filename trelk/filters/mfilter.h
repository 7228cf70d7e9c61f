// Services of the message-filter and content-inspection subsystem that the
// SMTP server's core, session layer and delivery call: MIME and uuencode
// inspection, the content filter, the message filter rules, the process
// runner, the virus robot, hand-offs to outside scanners and the
// fingerprint cache.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "datalist.h"

struct mimeinfo; // MIME tracking state of one message, owned by this subsystem
struct fwddata;  // recipient record of the recipient chain

enum { MFILTER_MODNUM = 22, FP_BUCKETS = 32 };

// MIME and uuencode inspection of received lines.
int mime_checkline(int c, const char *line, int body);
int uu_checkline(int c, const char *line);
// Checks the name of a uuencoded file's "begin" line like an attachment name
// (body lines of a message that is not MIME, when uudecode is off).
void uu_checkname(int c, const char *line);
// The message's header section has ended (DATA reception, at its empty line).
void mime_endheader(int c);
void mime_free(mimeinfo *m);
// 1 with the extraction directory (ending in "/") in dir; 0: not extracted.
int mime_createpref(char *dir, const char *name);

// Content filter: 1 when at least one rule was read.
int filter_init(const char *file, int reload);
// Deciding rule number (negative reject, positive accept), 0 none; text: rule text.
int filter_checkline(const char *line, int body, char *text);

// Message filter.
typedef void (*dfilter_sink)(const char *format, ...);
void dfilter_emsg(dfilter_sink sink);
void dfilter_imsg(dfilter_sink sink);
// 1 with a reason in reason (4096 bytes) when the message is refused.
int mfilter_reject(int c, const char *fname, fwddata *rcpts, char *reason, const char *ip,
                   const char *sender, int spamtail);
int mfilter_reload();
void mfilter_test(int c, const char *tfile, const char *rfile);

// Process runner: one child per channel, completion called with the exit code.
typedef void (*process_done_fn)(int c, int code);
int process_start(int c, int spare, const char *cmdline, process_done_fn done, const datalist *env);
// 1 while the child runs; 0 when it has ended, with its exit code in *status.
int process_isalive(int c, int pid, int *status);
void process_checkall();
// Time limit of channel c's running child: once lib_timesec() passes when,
// process_checkall kills it and its completion gets PROCESS_TIMEDOUT in
// place of an exit code. 1 when c has a child, else 0.
// A child that could not start (its setup or exec failed after
// process_start returned 1) gives its completion PROCESS_NOSTART.
enum { PROCESS_TIMEDOUT = -2, PROCESS_NOSTART = -3 };
int process_limit(int c, int64_t when);
void process_init();
void process_scrub(int c);
// Splits a command line into at most 20 words; quoted stretches keep their
// blanks, a word in double quotes loses them. 0 on unbalanced quotes.
int process_split(const std::string &line, std::vector<std::string> &words);

// Outside virus-scanner children.
void virus_init();
void virus_scrub(int c);

// Virus robot. cmd_vrobot_start makes the robot match virus_robot (start-up
// and reload); 0 when the configured robot cannot be started (the caller
// stops the server). Every failed scan reaches vrobot_catch_hook with a
// verdict beginning "TEMPFAIL".
int cmd_vrobot_start();
void cmd_vrobot_kill();
void cmd_vrobot_throw(int c);
void cmd_vrobot_scrub(int c);
void cmd_vrobot_background();

// Hand-off through work-directory files to outside processors.
int cmd_externalise(int c, const char *ext, int64_t wake);
void cmd_externcheck();
void cmd_externscrub(int c);

// Attachment-fingerprint cache.
extern datalist *fp1[FP_BUCKETS];
void cmd_clear_fp(int force);

// Drops the source route of an angle-bracket path in place (maillib.cpp).
char *remove_route(char *path);
// work_path followed by name, in a static buffer (maillib.cpp).
namespace smtp {
const char *file_work(const char *name); // work_path followed by name
} // namespace smtp

// The end-of-data chain's continuation after the virus robot (verdict null:
// no robot or a flushed job): cmd_vrobot_catch of the end-of-data module,
// set by the program's start-up.
extern void (*vrobot_catch_hook)(int c, const char *verdict);
