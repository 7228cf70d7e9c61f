// The list mail road: drop takeover and message intake (l_intake.cpp),
// access rules and moderation (l_access.cpp), distribution and the SMTP
// client (l_send.cpp), templates, response files and language files
// (l_tpl.cpp), and the reply collected for each message.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "list.h"

// Outcome of a delivery or of processing a message: done, failed for good,
// or to be tried again in a later cycle from where it stopped.
enum { SEND_OK = 0, SEND_FAIL = 1, SEND_RETRY = 2 };

// Per-message state, reset for each message.
struct MsgState {
    std::string from, to, subject, reply_to, resent_from, return_path, content_type;
    std::vector<std::string> mailing_list;  // every X-Mailing-List value
    std::string approved_hdr;               // X-CORVEL-Approved value
    std::string h_user;                     // the sender address
    bool isbounce = false, isapproved = false, remove_approve = false, donesub = false;
    std::vector<std::string> dudusers;      // recipients refused with 550
};
extern MsgState msg;

// Intake.
std::string drop_file(const List *l, const std::string &address);
// The drop of an address of list l (suffix "", "-request", "-bounce"; no
// list: the command drop).
std::string list_drop(const List *l, const std::string &suffix);
std::string drop_rename(const std::string &drop, std::string &reason);
int file_backup(const std::string &path);
// Takes over and processes one address's drop; SEND_RETRY when a message
// is left for a later cycle.
int scan_drop(List *l, const std::string &suffix, int mode);
// 0 when the file cannot be read; else 1, or SEND_RETRY (2) when the
// message must be processed again later (the file is then kept).
int process_file(List *l, const std::string &file, int mode, int strip_password);
int process_headers(List *l, FILE *f);
// The first non-empty body line of a post (approve line).
void post_first_line(List *l, FILE *f);
// The progress of the drop in hand: recipients already served for the
// message being delivered; saved after each transaction.
int progress_served();
void progress_save(int served);

// The reply.
void rmsg(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void rmsg_free();
void rmsg_subject(const std::string &subject);
const std::vector<std::string> &rmsg_lines();
int rmsg_send(List *l);

// Access rules.
enum { A_POST = 0, A_JOIN = 1, A_WHO = 2, A_GET = 3 };
int access_test(List *l, const std::string &address, int action, std::string &reason);
int access_forward(List *l, const std::string &address, int action);
int forward_post(List *l, const std::string &sender, FILE *f);
// The text of the approval mail into out (for forward_post and tests).
void forward_text(List *l, const std::string &sender, FILE *f, long now, std::string &out);

// Distribution and SMTP client.
std::string smtp_host();
int list_send(List *l, FILE *f, int strip_password);
// Sends file to the recipients; served (may be null) is the count of
// recipients already served, advanced and saved after each transaction.
int email_message(const std::string &file, const UserChain &rcpts, const std::string &sender,
                  const std::string &host, List *l, int *served);
int email_file(const std::string &file, const std::string &to, const std::string &sender, List *l);
// The post as distributed (list_send's cur.tmp) from the message file.
void post_prepare(List *l, FILE *f, std::string &out);
// One copy's text as sent after DATA (dot-stuffed, CRLF, footers).
std::string copy_text(const std::string &file_text, List *l, const std::string &rcpt, bool fast);
bool isip(const std::string &text);
int tcp_openx(const std::string &host, int port);
int tcp_readln(int fd, std::string &line, int seconds);
bool tcp_waitfor(int fd, int ms);
std::string tcp_hostname();

// Bounces and removals (l_bounce.cpp).
// Looks for the failed address in a bounce's body (f after the header) on
// a list with bounce_remove; 1 when one was collected.
int process_bounce(List *l, FILE *f);
void list_remove_add(List *l, const std::string &address);
// Removes the collected addresses with the reason "remove_now".
void list_remove_now(List *l);
void list_remove_lots(List *l, const std::vector<std::string> &addresses, const std::string &why);
// Mails removed.log to the moderator and rotates it (removed.log2 to 5).
void remove_send(List *l);

// Templates.
void tpl_var_add(const std::string &name, const std::string &value);
std::string tpl_var_find(const std::string &name);
void tpl_var_free();
void set_template_variables(const List *l);
std::string tpl_var_replace(const std::string &text);
std::string tpl_replace_vars(const std::string &line);
// The footer template's text with its variables replaced; false when missing.
bool tpl_showfile(const std::string &name, std::string &out);
std::string tpl_path(const List *l, const std::string &name);
int respond_file(List *l, const std::string &to, const std::string &name);
bool respond_text(List *l, const std::string &to, const std::string &name, std::string &out);
void cache_init();
bool cache_get(const std::string &file, std::string &data);
void cache_free();
void lang_init();
void lang_read(const std::string &file);
void lang_english();
const char *lang_get(const char *text);
void list_lang_change(const List *l);
// True when both formats hold the same conversions in the same order.
bool same_conversions(const std::string &a, const std::string &b);
