// Remote administration over the SMTP port: the challenge (xtrauth), the
// checked manager command line (xorvanectl) and its command table, and the
// queue and outbound views the commands show. Serves the dispatcher (its
// verb handlers are given by the program's start-up) and the manager
// clients that speak the same lines.
#pragma once

enum { ADMIN_MODNUM = 45, ADMIN_FAIL_LIMIT = 10, ADMIN_FAIL_WINDOW = 3600, ADMIN_SLEEP_MAX = 600 };

// Verb handlers for the dispatcher's table (cmd_setverb).
void verb_xtrauth(int c, const char *p1, const char *p2, const char *p3, const char *p4);
void verb_orvanectl(int c, const char *p1, const char *p2, const char *p3, const char *p4);

// Issues channel c's challenge (the one out, while it is good).
void cmd_xtrauth(int c);
// Checks the password or proof and runs one manager command.
void cmd_orvanectl(int c, const char *pass, const char *cmd, const char *a1, const char *a2);
// Formats at most 2000 characters and sends them to channel c as one line.
void cmd_tmsg(int c, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Start-up: forgets every failure count and notes the start time.
void admin_init();
// The life cycle's services the manager commands use, set by the program's
// start-up: the children's stop of an orderly shutdown, the plain reload
// (1 when the new configuration is in force) and the smart reload's start.
extern void (*admin_stopchildren_hook)();
extern int (*admin_reload_hook)(const char *conffile);
extern void (*admin_smartreload_hook)(int monitor);
// The loop's tick: answers held proofs whose pause is over and closes
// connections that hold an unanswered challenge for 10 s.
void admin_tick();
// A connection of channel c begins or ends: its challenge and count go.
void admin_chan_reset(int c);
// 1 when the manager command word cmd carries secret arguments (the
// dispatcher's command log line masks them).
inline int admin_secret_args(const char *cmd)
{
    return cmd && (__builtin_strcmp(cmd, "authencode") == 0 || __builtin_strcmp(cmd, "authdecode") == 0);
}
// 1 when the configuration key holds a secret that listings mask.
int admin_secret_key(const char *key);

// Queue views: every in-memory entry; the entries of queue file qn.
void que_show(int c);
void que_check(int c, int qn);
// The outbound channels at work.
void send_show(int c);

// The manager's test commands (admin_tests.cpp).
// Lists the content filter rules matching a pattern, or the rule numbered arg.
void show_filters(int c, const char *arg);
// The recipient test of address a1 (gateways, aliases, then the lookup).
void admin_rcpt(int c, const char *a1);
// Resolves user at a local domain through the lookup method for the test.
void cmd_ctlrcpt(int c, const char *user, const char *domain);
// Turns a lookup answer into the test's reply; resumes the channel.
void cmd_ctlrcpt_ret(int c, const char *answer);
// Lists the recipient chain of channel c's own transaction.
void admin_currentrcpts(int c);
