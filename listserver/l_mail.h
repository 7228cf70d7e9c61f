// The list mail road: drop takeover and message intake (l_intake.cpp),
// access rules and moderation (l_access.cpp), distribution and the SMTP
// client (l_send.cpp), templates, response files and language files
// (l_tpl.cpp), and the reply collected for each message.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "base64.h" // base64_encode of the digests and file answers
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
    std::string message_id;                 // Message-ID value
    // Of the delivery in hand: recipients refused with a 5xx reply and
    // those replies, recipients whose transaction failed at the next hop
    // and its first reply, and the count of recipients accepted.
    std::vector<std::string> dudusers, dud_replies, hop_failed;
    std::string hop_reply;
    int accepted = 0;
};
extern MsgState msg;

// Intake.
namespace corvel {
std::string drop_file(const List *l, const std::string &address);
} // namespace corvel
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
// In a retry pass the transactions do not restart the 8-hour limit.
void progress_keep_fail(bool keep);
// Processes one message file (a pick-up file or a released held post) with
// a position file beside it, as a drop's message; approved: the approval
// was given already. SEND_RETRY keeps it for a later cycle.
int process_single(List *l, const std::string &file, int mode, bool approved);

// The recipients of the post in hand, fixed when it is taken in and kept
// beside the position file (written and synced before the first copy).
struct PostSnap {
    std::string ref;    // the post's reference, quoted in X-listMember
    int archived = 0;   // archive copy, digest entry and counters done
    int pass = 0;       // 0: the distribution; then retries of next-hop failures
    int told = 0;       // the list owner was told of a next-hop failure
    std::vector<std::string> rcpts;
};
// The snapshot of the message in hand; false when it has none yet.
bool snapshot_load(PostSnap &s);
bool snapshot_save(const PostSnap &s);
bool snapshot_exists();

// Request mails answered per sender address and hour.
enum { MAX_REQUESTS = 50 };

// The reply.
void rmsg(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// A reply line that is not translated (member, file, list and statistics lines).
void rmsg_nolang(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void rmsg_free();
void rmsg_subject(const std::string &subject);
const std::vector<std::string> &rmsg_lines();
int rmsg_send(List *l);

// Access rules.
enum { A_POST = 0, A_JOIN = 1, A_WHO = 2, A_GET = 3 };
int access_test(List *l, const std::string &address, int action, std::string &reason);
int access_forward(List *l, const std::string &address, int action);
// The text of the approval mail into out (for hold_post and tests); held
// names the held post the moderator may approve or reject by name.
void forward_text(List *l, const std::string &sender, FILE *f, long now, std::string &out,
                  const std::string &held = "");

// Held posts (l_held.cpp), kept in held/ of the list folder.
// Keeps a post for the moderators and sends each of them the approval
// request; SEND_OK once the post is on disk.
int hold_post(List *l, const std::string &sender, FILE *f);
// Each cycle: approval requests still owed to moderators, released posts
// to distribute, posts held longer than hold_days (their senders told).
void held_cycle(List *l, time_t now);
bool held_exists(List *l, const std::string &id);
// Releases a held post for distribution (next cycle) or rejects it.
int held_approve(List *l, const std::string &id);
int held_reject(List *l, const std::string &id);
// Drops the held copy of a post that was approved by sending it again.
void held_forget(List *l, const std::string &message_id);
// The moderator addresses of a list, each a bare address.
std::vector<std::string> moderator_list(const List *l);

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

// Clears the delivery results kept in msg.
void delivery_clear();

// Bounces and removals (l_bounce.cpp).
// A permanent failure of the named member and the evidence for it.
struct Failure {
    std::string address, evidence;
};
// The permanent failures a delivery report names: the fields of an RFC 3464
// report (Action: failed, Status: 5.x.x) when it has them, else the first
// text form (5xx line, "For" line with a 5xx reply, "did not reach").
std::vector<Failure> report_failures(const std::string &body);
// True when the report quotes the X-listMember line (with the post's
// reference) for this member, or the Message-ID, of a post the list
// distributed in the last bounce_days days.
bool report_refers(List *l, const std::string &member, const std::string &body);
// Records the post distributed under reference ref for report_refers.
void sent_log_add(List *l, const std::string &ref, const std::string &message_id);
// Counts one permanent failure of a member (logged with its evidence);
// true when the member has reached bounce_count and is to be removed.
bool failure_count(List *l, const std::string &address, const std::string &evidence);
// Looks for the failed address in a bounce's body (f after the header) on
// a list with bounce_remove; 1 when one was collected.
int process_bounce(List *l, FILE *f);
void list_remove_add(List *l, const std::string &address);
// Removes the collected addresses with the reason "remove_now".
void list_remove_now(List *l);
void list_remove_lots(List *l, const std::vector<std::string> &addresses, const std::string &why);
// Mails removed.log to the moderator and rotates it (removed.log2 to 5).
void remove_send(List *l);

// Mail commands (l_cmd.cpp).
// Reads the commands of a request or command mail (f after the header)
// and sends the reply; always 1.
int process_body(List *l, FILE *f, int mode, int *strip_password);
// The first line of a post when it is a subscribe or unsubscribe: runs it
// (the post is then not distributed); 0 for any other line.
int post_command(List *l, const std::vector<std::string> &words, const std::string &line);
// The line without its "<...>" tags; a bracketed address stays.
std::string wash_html(const std::string &line);
// Constant-time cookie comparison; an empty cookie never matches.
bool cookie_equal(const std::string &stored, const std::string &given);
// The list a command works on: the current one, else the one named.
int get_listname(List **l, const std::string &name);
int forward_subscribe(List *l, const std::string &sender, const std::string &p1,
                      const std::string &p2);
int c_subscribe(List *l, const std::string &p1, const std::string &p2, const std::string &line);
int c_unsubscribe(List *l, const std::string &p1, const std::string &p2);
int c_activate(List *l, const std::string &address, const std::string &cookie);
int c_who(List *l, const std::string &p1);
int c_index(List *l, const std::string &p1);
int c_digest(List *l, const std::string &p1);
int c_holiday(List *l, const std::string &p1);
int c_lists(List *current);
int c_status(List *l);
int c_help(List *l, const std::string &p1);
void c_password(const std::string &p1);
// True the first time in a request mail that a file or help text is sent
// back; later ones are answered as ignored (one answer per request mail).
bool answer_once();

// Digests, archives and file retrieval (l_digest.cpp).
enum { MAX_RANGE = 100 };
void digest_add(List *l, const std::string &post_file);
// Sends the list's digest to its digest readers; the collected digest is
// removed only once it went out.
int digest_send(List *l);
void archive_save(List *l, const std::string &post_file);
int get_message_number(const std::string &file);
int put_message_number(const std::string &file, int n);
void remove_number_file(const std::string &file);
// The "get" and "send" commands.
int c_send(List *l, const std::string &p1, const std::string &p2);
// From and Subject of archived post n; false when it cannot be read.
bool get_fromsubj(List *l, int n, std::string &from, std::string &subject);
// The regular files of the list's files directory whose names hold ".",
// with their sizes, sorted by name.
std::vector<std::pair<std::string, long>> list_files(List *l);
// The content type of an attachment by the name's last extension.
std::string mime_type(const std::string &name);
// True when the name's last extension makes it a text answer.
bool text_file_name(const std::string &name);
// The answer mail of mime_file into out (for tests); false when nothing
// can be sent (the replies say why).
bool mime_text(List *l, const std::string &name, const std::string &to, int first, int last,
               long now, std::string &out);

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
namespace corvel {
void lang_init();
void lang_read(const std::string &file);
void lang_english();
const char *lang_get(const char *text);
} // namespace corvel
void list_lang_change(const List *l);
// True when both formats hold the same conversions in the same order.
bool same_conversions(const std::string &a, const std::string &b);
