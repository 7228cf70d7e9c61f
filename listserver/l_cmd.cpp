// The list server's mail commands: the command reader for the request
// address of a list and the command address "listserv" (subscribing and
// leaving with join cookies, activation, digest and holiday modes, member
// lists, the file index, list of lists and statistics), the approve
// prefix of moderators, activation by subject, and the subscription
// request forwarded to a moderator. Every refusal is a reply line; the
// reply goes to the sender after the last command. Serves the intake.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "corvel.h"
#include "l_lib.h"
#include "l_mail.h"

namespace {

// These flags are shared by the functions of this file. process_body clears sendlog and answered
// before it reads commands, and clears sent_cookie only after deciding on the reply.
int sendlog = 0;       // the reply goes out whatever the address
int sent_cookie = 0;   // a cookie mail replaced the reply
// Set by an unknown command and cleared by forward_subscribe when it uses it; process_body does
// not reset it.
int reply_bounce = 0;  // the next forwarded request comes from the bounce address

int answered = 0;     // a file or help answer went out for this message

enum { C_NEXT, C_QUIET, C_END };
// Commands taken from one request mail; the rest are answered as ignored.
enum { MAX_COMMANDS = 20 };

// Stops at most words or at the end of the line. After the last word p is npos, so the next search
// fails and the loop ends.
std::vector<std::string> split_words(const std::string &line, size_t most)
{
    std::vector<std::string> w;
    size_t p = 0;
    while (w.size() < most && (p = line.find_first_not_of(" \t", p)) != std::string::npos) {
        size_t e = line.find_first_of(" \t", p);
        w.push_back(line.substr(p, e == std::string::npos ? e : e - p));
        p = e;
    }
    return w;
}

// The text of line after its first n words.
std::string after_words(const std::string &line, int n)
{
    // Keeps the blanks inside the remaining text: "subscribe bob@x Bob  Lee" with n = 1 gives
    // "bob@x Bob  Lee". A line with n words or fewer gives "".
    size_t p = 0;
    for (int i = 0; i < n; i++) {
        p = line.find_first_not_of(" \t", p);
        if (p == std::string::npos) return "";
        p = line.find_first_of(" \t", p);
        if (p == std::string::npos) return "";
    }
    p = line.find_first_not_of(" \t", p);
    return p == std::string::npos ? "" : line.substr(p);
}

// Returns false only when nothing at all was left to read. An empty line gives true with line
// empty, and a last line without newline still counts. Characters beyond 998 are read and dropped,
// so they cannot turn up as a line of their own.
bool body_line(FILE *f, std::string &line)
{
    line.clear();
    int c;
    bool any = false;
    while ((c = getc(f)) != EOF) {
        any = true;
        if (c == '\n') break;
        if (line.size() < 998) line += char(c);
    }
    while (!line.empty() && line.back() == '\r') line.pop_back();
    return any;
}

// A command argument as an address: the address inside it when it holds
// one, else the word itself.
std::string arg_address(const std::string &w)
{
    return w.find('@') != std::string::npos ? fix_email(w) : w;
}

// Reads users.lst again and stores chain; false (with the reply) when the
// file cannot be written.
bool users_store(List *l, UserChain &chain)
{
    if (!users_write(l, chain)) {
        rmsg("Could not write users file, please try again later");
        return false;
    }
    // The chain in memory is replaced only after the file was written, so a failed command leaves
    // both unchanged.
    list_users_set(l, chain);
    return true;
}

// The sender's moderator right for the moderator-only commands.
bool need_moderator(List *l)
{
    if (list_ismod(l, msg.h_user)) return true;
    rmsg("%.200s is not a list moderator", msg.h_user.c_str());
    return false;
}

// Anything but these three words means on, an empty parameter included, so a plain "digest" or
// "holiday" switches the mode on.
bool off_word(const std::string &p1)
{
    std::string w = strlwr(p1);
    return w == "no" || w == "off" || w == "false";
}

}  // namespace

// Removes tags that open and close on the same line, so "<b>join</b>" becomes "join". A "<"
// without a closing ">" is taken as text, and the rest of the line is kept.
std::string wash_html(const std::string &line)
{
    std::string out;
    size_t p = 0;
    while (p < line.size()) {
        size_t a = line.find('<', p);
        if (a == std::string::npos) {
            out += line.substr(p);
            break;
        }
        size_t b = line.find('>', a);
        if (b == std::string::npos) {
            out += line.substr(p);
            break;
        }
        out += line.substr(p, a - p);
        // An address in angle brackets stays: "unsubscribe <bob@x>".
        if (line.substr(a, b - a).find('@') != std::string::npos) out += line.substr(a, b + 1 - a);
        p = b + 1;
    }
    return out;
}

// Collects the differences of all bytes instead of stopping at the first, so the time taken does
// not tell how much of a guess was right. An empty stored cookie matches nothing, not even an
// empty argument.
bool cookie_equal(const std::string &stored, const std::string &given)
{
    if (stored.empty() || stored.size() != given.size()) return false;
    unsigned char d = 0;
    for (size_t i = 0; i < stored.size(); i++) d |= (unsigned char)(stored[i] ^ given[i]);
    return d == 0;
}

// A list that is already set wins and name is ignored, which is the case at a list's request
// address. Callers that pass "" therefore work only there and get the "No list name" reply
// elsewhere. On failure *l stays null.
int get_listname(List **l, const std::string &name)
{
    if (*l) return 1;
    if (name.empty()) {
        rmsg("No list name specified");
        return 0;
    }
    List *found = list_find_name(name);
    if (!found) {
        rmsg("Could not find any list called (%.200s)", name.c_str());
        return 0;
    }
    *l = found;
    return 1;
}

int forward_subscribe(List *l, const std::string &sender, const std::string &, const std::string &)
{
    std::string path = ini_get(I_CORVEL_PATH) + "/fwd.txt";
    std::string from = reply_bounce ? list_bounce(l) : list_request(l);
    // Read once and cleared at once, so it affects a single forwarded request.
    reply_bounce = 0;
    const std::string &pw = l_str(l, L_PASSWORD);
    const std::string &mods = l_str(l, L_MODERATOR);
    std::string name = l_str(l, L_LIST);
    std::string text = "From: " + from + "\nSubject: CORVEL: Subscribe request for " + name +
                       "\nTo: " + mods + "\n\n";
    // The top half is itself a command mail: the moderator sends it back, read_commands takes
    // "approved" with the password as the approve prefix, the next line subscribes the user, and
    // "end" stops before the explanation.
    if (!pw.empty()) text += "approved " + pw + "\n";
    text += "subscribe " + sender + "\nend\n\n-----cut here-----\nThe user " + sender +
            " has requested you add them to the list " + name +
            "\nto action this request simply send the top half of this message\nto: " +
            list_request(l) + "\n";
    if (!file_replace(path, path + ".tmp", text)) {
        emsg("Could not write temp file (%.200s) %.200s", path.c_str(), strerror(errno));
        return 0;
    }
    // Only the first moderator address receives the request, although the To line shows the whole
    // setting.
    std::string first = fix_email(mods.substr(0, mods.find_first_of(", \t")));
    if (first.find('@') == std::string::npos) {
        emsg("No moderator address to forward the request to for list (%.200s)", name.c_str());
        return 0;
    }
    email_file(path, first, "", l);
    return 1;
}

// A null l means the command address, where the first word names the list. The steps are: find
// whom to subscribe, check the sender's right, the join rule and the limit, then store the member.
// Returns 1 only when the member was stored.
int c_subscribe(List *l, const std::string &p1, const std::string &p2, const std::string &line)
{
    // Raised before the first check, so a refusal on any path below is mailed back even for a
    // command sent to the posting address.
    sendlog = 1;
    imsg("Doing subscribe command");
    std::string rest = after_words(line, 1).substr(0, 100);
    dmsg("rest (%.200s) ", rest.c_str());
    std::vector<std::string> words = split_words(rest, 95);
    bool named = !l;  // at the command address the first word names the list
    std::string address, full;
    // The first word with "@" is the address, and the words without "@" or "<" form the name:
    // "subscribe bob@x Bob Lee" gives bob@x and "Bob Lee".
    for (size_t i = named ? 1 : 0; i < words.size(); i++) {
        const std::string &w = words[i];
        if (w.find('@') != std::string::npos) {
            if (address.empty()) address = fix_email(w);
        } else if (w.find('<') == std::string::npos) {
            full += (full.empty() ? "" : " ") + w;
        }
    }
    // Without an address in the line the whole rest stands in for it, so that the test below can
    // recognise "subscribe NAME" with the list's own name as a request for the sender.
    if (!named && address.empty()) address = rest;
    if (address.empty() && full.empty()) {
        full = fix_from(msg.from);
        imsg("sender's full name (%.200s)", full.c_str());
    }
    if (named) {
        if (!get_listname(&l, p1)) return 0;
        // At the command address the second word decides: "subscribe news bob@x" takes bob@x, and
        // "subscribe news" leaves the address empty, which means the sender.
        address = arg_address(p2);
    }
    imsg("Subscribe (%.200s) (%.200s) (%.200s)\n", address.c_str(), full.c_str(),
         l_str(l, L_LIST).c_str());
    bool approved = msg.isapproved;
    if (address.empty() || strcmpnc(address, l_nameonly(l)) == 0 ||
        strcmpnc(address, msg.h_user) == 0) {
        address = msg.h_user;
        imsg("Subscribing user {%.200s} to the list: {%.200s}", address.c_str(),
             l_str(l, L_LIST).c_str());
    } else if (!list_ismod(l, msg.h_user)) {
        rmsg("Sorry, only the moderator can subscribe other users (%.200s)\nTo subscribe to the "
             "list send a message\ncontaining subscribe with no parameters, e.g.\n\tsubscribe",
             msg.h_user.c_str());
        return 0;
    } else {
        // A moderator who adds someone else vouches for the address, so no activation is asked
        // for.
        approved = true;
        imsg("Moderator (%.200s) is subscribing (%.200s) to {%.200s}", msg.h_user.c_str(),
             address.c_str(), l_str(l, L_LIST).c_str());
    }
    if (address.find('@') == std::string::npos) {
        rmsg("Sorry, only the moderator can subscribe other users (%.200s)\nTo subscribe to the "
             "list send a message\ncontaining subscribe with no parameters, e.g.\n\tsubscribe",
             msg.h_user.c_str());
        return 0;
    }
    if (!valid_mailbox(address)) {
        rmsg("Sorry, (%.200s) is not a valid mail address, nobody was subscribed", address.c_str());
        return 0;
    }
    // Asked before access_test: under a "moderator" rule that test would refuse the sender,
    // whereas here the request is passed on. Both look at the sender, not at the address to be
    // added.
    if (access_forward(l, msg.h_user, A_JOIN)) {
        rmsg("Your subscription request has been forwarded to the moderator of this list");
        forward_subscribe(l, msg.h_user, p1, p2);
        return 0;
    }
    std::string reason;
    if (!access_test(l, msg.h_user, A_JOIN, reason)) {
        rmsg("Sorry, you may not join this list");
        rmsg("Reason: %.200s", reason.c_str());
        return 0;
    }
    // This is a copy; the member added below reaches the list only through users_store. Each
    // return before that leaves the list as it was.
    UserChain chain = list_users_read(l);
    long limit = l_num(l, L_MAX_USERS);
    // A limit below 1 means no limit. With a limit of 100 the hundredth member still joins and the
    // next one is refused.
    if (limit >= 1 && l_current_users(l) >= limit) {
        rmsg("Sorry, the list is full.  It is limited to %d users", int(limit));
        return 0;
    }
    bool with_cookie = l_true(l, L_JOIN_COOKIE) || l_true(l, L_JOIN_COOKIE_SUBJECT);
    std::string cookie;
    if (with_cookie) {
        cookie = random_hex(8);
        // Without random data the join is refused, as a join cookie that could be predicted would
        // prove nothing about the address.
        if (cookie.empty()) {
            emsg("No random numbers for a join cookie %.200s", strerror(errno));
            rmsg("Could not write users file, please try again later");
            return 0;
        }
    } else {
        imsg("No cookie for this list");
    }
    if (users_find(chain, address)) {
        rmsg("Sorry, (%.200s) is already a member of this list (%.200s)", address.c_str(),
             list_email(l).c_str());
        return 0;
    }
    // The cookie is stored even for an approved member. The condition with_cookie && !approved
    // must stay the same as the one that mails the activation text below, or a member would wait
    // for a cookie that was not sent.
    users_add(chain, address, full, cookie, 0, with_cookie && !approved, 0);
    if (!users_store(l, chain)) return 0;
    if (!l_true(l, L_NO_WELCOME_MESSAGE)) respond_file(l, address, "join.tpl");
    rmsg("User (%.200s) successfully joined to list (%.200s)", address.c_str(),
         list_email(l).c_str());
    l_current_users_inc(l);
    if (limit >= 1) imsg("Total %d users now, with a maximum of %d", l_current_users(l), int(limit));
    if (with_cookie && !approved) {
        if (l_true(l, L_JOIN_COOKIE_SUBJECT)) {
            rmsg("To activate your list membership, reply with \njust the following line:\n"
                 "\tactivate %.200s %.200s\nor simply preserve the subject above",
                 address.c_str(), cookie.c_str());
            // A reply normally keeps this subject, and subject_activation finds the address and
            // cookie in it even behind a "Re:".
            rmsg_subject(" corvel_activate " + address + " " + cookie);
        } else {
            rmsg("To activate your list membership, reply with \njust the following line:\n"
                 "\tactivate %.200s %.200s\n",
                 address.c_str(), cookie.c_str());
        }
        // Sends the collected reply now. sent_cookie then keeps process_body and post_command from
        // sending a second one.
        rmsg_send(l);
        sent_cookie = 1;
    }
    stats_add(l, 5, 0);
    // The join succeeded, so post_command has no refusal left to mail. At the request and command
    // addresses the reply goes out regardless of this flag.
    sendlog = 0;
    return 1;
}

// Returns 1 when the account is active. On 0 run_command ends the commands of this mail.
int c_activate(List *l, const std::string &address, const std::string &cookie)
{
    if (!get_listname(&l, "")) return 0;
    std::string a = arg_address(address);
    imsg("User {%.200s} is activating account (%.200s) from list (%.200s) (%.200s)",
         msg.h_user.c_str(), a.c_str(), l_str(l, L_LIST).c_str(), list_email(l).c_str());
    UserChain chain = list_users_read(l);
    User *u = users_find(chain, a);
    if (!u) {
        rmsg("Could not activate as user (%.200s) doesn't exist", a.c_str());
        return 0;
    }
    if (!cookie_equal(u->pass, cookie)) {
        rmsg("Could not activate user (%.200s) , wrong cookie (%.200s) ", a.c_str(), cookie.c_str());
        return 0;
    }
    // The stored cookie is kept, so sending the same activation again succeeds and changes
    // nothing.
    u->disabled = 0;
    if (!users_store(l, chain)) return 0;
    rmsg("Your account (%.200s) is now activated on the list (%.200s) ", a.c_str(),
         list_email(l).c_str());
    return 1;
}

// A null l means the command address, where p1 names the list and p2 the user. The first block
// settles whom the sender may remove; an empty target then stands for the sender.
int c_unsubscribe(List *l, const std::string &p1, const std::string &p2)
{
    std::string target = p1;
    if (!l) {
        if (!get_listname(&l, p1)) return 0;
        target = p2;
    }
    target = arg_address(target);
    std::string rule = strlwr(l_str(l, L_ACCESS_LEAVE));
    bool self_name = strcmpnc(target, l_nameonly(l)) == 0;
    // Under a "moderator" rule nobody leaves without a moderator: a bare "leave" is refused too,
    // because the user has to be named.
    if (rule.compare(0, 9, "moderator") == 0) {
        if (target.empty()) {
            rmsg("Only moderators can unsubscribe users from this list, and you must specify the "
                 "user to unsubscribe");
            return 0;
        }
        if (!list_ismod(l, msg.h_user)) {
            rmsg("Sorry, you cannot unsubscribe another user, please contact the moderator");
            return 0;
        }
    } else {
        // The list's own name in place of a user means the sender, as in "leave news" sent to that
        // list. The sender's own address counts as such only when access_leave is unset; under
        // other rules a named user needs the moderator right.
        bool own = self_name || (rule.empty() && strcmpnc(target, msg.h_user) == 0);
        if (own) {
            target.clear();
        } else if (!target.empty()) {
            if (!list_ismod(l, msg.h_user)) {
                rmsg("Sorry, you cannot unsubscribe another user, please contact the moderator");
                return 0;
            }
            imsg("Moderator (%.200s) is unsubscribing a user (%.200s)\n", msg.h_user.c_str(),
                 target.c_str());
        }
    }
    if (target.empty()) target = msg.h_user;
    imsg("User {%.200s} is unsubscribing (%.200s) from list (%.200s)", msg.h_user.c_str(),
         target.c_str(), l_str(l, L_LIST).c_str());
    UserChain chain = list_users_read(l);
    if (!users_del(chain, target)) {
        rmsg("User (%.200s) not found in list (%.200s)", target.c_str(), l_str(l, L_LIST).c_str());
        return 0;
    }
    if (!users_store(l, chain)) return 0;
    // Goes to the address that was removed, which differs from the sender when a moderator gave
    // the command.
    respond_file(l, target, "leave.tpl");
    rmsg("User (%.200s) unsubscribed from list (%.200s)", target.c_str(), list_email(l).c_str());
    stats_add(l, 6, 0);
    return 1;
}

int c_who(List *l, const std::string &p1)
{
    if (!get_listname(&l, p1)) return 0;
    std::string reason;
    if (!access_test(l, msg.h_user, A_WHO, reason)) {
        rmsg("Sorry, that information is not available to you (%.200s)", msg.h_user.c_str());
        rmsg("Reason: %.200s", reason.c_str());
        return 0;
    }
    rmsg("Members of the list (%.200s)\n", list_email(l).c_str());
    const UserChain &chain = list_users_read(l);
    for (const User &u : chain)
        rmsg_nolang("  %.200s\t%.200s\t%.200s%.200s", u.name.c_str(), u.full.c_str(),
                    u.isdigest ? "Digest " : "", u.disabled ? "Disabled " : "");
    rmsg("Total of %d users", int(chain.size()));
    return 1;
}

int c_index(List *l, const std::string &p1)
{
    if (!get_listname(&l, p1)) return 0;
    if (l_true(l, L_ARCHIVE)) {
        rmsg("Archive of historical items from 1-%d available\nTo retrieve from archived messages "
             "send a message like:\n\tget 1-%d\n",
             l->upto, l->upto);
        // Numbers whose sender and subject cannot be read are left out of the index, so the lines
        // may have gaps although the range above runs from 1 to upto.
        for (int n = 1; n <= l->upto; n++) {
            std::string from, subject;
            if (get_fromsubj(l, n, from, subject))
                rmsg_nolang("%d %.200s, %.200s", n, subject.c_str(), from.c_str());
        }
        rmsg("%s", "");
    }
    std::string req = list_request(l);
    rmsg("Files available from (%.200s)\n", req.c_str());
    long total = 0;
    std::string last;
    std::vector<std::pair<std::string, long>> files = list_files(l);
    for (const auto &f : files) {
        rmsg_nolang("   %.200s   %d bytes", f.first.c_str(), int(f.second));
        total += f.second;
        last = f.first;
    }
    // The sum is held in a long but printed as an int, so it is capped at 2147483647.
    rmsg("Total %d files, %d bytes", int(files.size()), int(std::min<long>(total, 2147483647L)));
    rmsg("%s", "");
    rmsg("To retrieve a file send email to %.200s containing one line, e.g.", req.c_str());
    rmsg_nolang("    get %.200s", last.empty() ? "faq.txt" : last.c_str());
    return 1;
}

// Sets or clears the sender's digest (flag 1) or holiday (flag 4) mode.
static int set_member_flag(List *l, int flag, bool on)
{
    // Changes a copy and stores it through users_store, so the mode applies only once users.lst
    // was written. The sender must be a member under the address in msg.h_user.
    UserChain chain = list_users_read(l);
    User *u = users_find(chain, msg.h_user);
    if (!u) {
        rmsg("User (%.200s) not found in list (%.200s)", msg.h_user.c_str(),
             l_str(l, L_LIST).c_str());
        return 0;
    }
    (flag == 1 ? u->isdigest : u->isholiday) = on ? 1 : 0;
    return users_store(l, chain) ? 1 : 0;
}

int c_digest(List *l, const std::string &p1)
{
    if (!get_listname(&l, "")) return 0;
    bool on = !off_word(p1);
    std::string req = list_request(l);
    if (on) rmsg("You will now recieve the digest version of this list %.200s", req.c_str());
    else rmsg("You will now recieve the non digest version of this list %.200s", req.c_str());
    return set_member_flag(l, 1, on);
}

int c_holiday(List *l, const std::string &p1)
{
    if (!get_listname(&l, "")) return 0;
    bool on = !off_word(p1);
    std::string req = list_request(l);
    if (on)
        rmsg("Holiday set for list (%.200s)\nTo resume recieving messages send:\n\tholiday "
             "off\nto (%.200s)",
             req.c_str(), req.c_str());
    else
        rmsg("Holiday unset for list (%.200s)\nI hope you enjoyed your vacation!", req.c_str());
    return set_member_flag(l, 4, on);
}

int c_lists(List *current)
{
    rmsg("Lists available on this CORVEL server\n");
    int shown = 0, hidden = 0;
    for (List &l : lists) {
        list_lang_change(&l);
        // Invisible lists are not named but are counted in the total line.
        if (l_true(&l, L_INVISIBLE)) {
            hidden++;
            continue;
        }
        rmsg_nolang("   %.200s\t%.200s\n", l_str(&l, L_LIST).c_str(), l_str(&l, L_TITLE).c_str());
        shown++;
    }
    // The loop switches to each list in turn; this goes back to the sender's list, so later
    // replies are not left with the last one of the loop.
    list_lang_change(current);
    rmsg("Total of %d lists shown, %d are invisible", shown, hidden);
    return 1;
}

int c_status(List *l)
{
    if (!l) return 0;
    rmsg_nolang("Status of list %.200s, %d members", l_str(l, L_LIST).c_str(),
                int(list_users_read(l).size()));
    rmsg_nolang("   Number,  Bytes,  Description");
    // stats_n, stats_k and stats_names are read with the same index, so each needs STATS_KINDS
    // entries in the same order.
    for (int k = 0; k < STATS_KINDS; k++)
        rmsg_nolang("  %6d %9d %.200s", l->stats_n[k], l->stats_k[k], stats_names[k]);
    return 1;
}

int c_help(List *l, const std::string &p1)
{
    // The result is not tested: the help text is sent even if no list was found, with l still
    // null.
    get_listname(&l, p1);
    if (!answer_once()) return 0;
    respond_file(l, msg.h_user, "join.tpl");
    return 1;
}

// The first caller for a message takes the one answer, and later ones get false plus a reply line.
// Ask only when about to send, since the call itself uses up the answer; process_body frees it for
// the next message.
bool answer_once()
{
    if (answered) {
        rmsg("Only one file or help text is sent per request mail, ignored");
        return false;
    }
    answered = 1;
    return true;
}

// "test_digest" and "test_removed": the list's daily jobs now.
static int c_daily(List *l, bool digest)
{
    // The list is settled first, because need_moderator checks the sender against that list.
    if (!get_listname(&l, "") || !need_moderator(l)) return 0;
    if (digest) digest_send(l);
    else remove_send(l);
    return 1;
}

// Runs one command; C_END ends the commands, C_QUIET goes on without
// counting as a command for the blank-line rule.
static int run_command(List *l, const std::string &cmd, const std::vector<std::string> &w,
                       const std::string &p1, const std::string &p2, const std::string &line)
{
    auto is = [&](std::initializer_list<const char *> names) {
        for (const char *n : names)
            if (cmd == n) return true;
        return false;
    };
    if (is({"subscribe", "signon", "join", "sub"})) c_subscribe(l, p1, p2, line);
    else if (is({"unsubscribe", "leave", "signoff", "unsub"})) c_unsubscribe(l, p1, p2);
    else if (cmd == "activate") return c_activate(l, p1, p2) ? C_NEXT : C_END;
    else if (cmd == ">") {
        // Accepts the activation line as a mail program quotes it: "> activate ADDRESS COOKIE" is
        // four words with ">" as the first. Other quoted lines are passed over without a reply.
        if (w.size() < 4 || strlwr(w[1]) != "activate") return C_QUIET;
        return c_activate(l, w[2].substr(0, 100), w[3].substr(0, 100)) ? C_NEXT : C_END;
    } else if (cmd == "digest") c_digest(l, p1);
    else if (cmd == "holiday") c_holiday(l, p1);
    else if (is({"who", "enumerate", "review"})) c_who(l, p1);
    else if (is({"index", "dir"})) c_index(l, p1);
    else if (is({"send", "get"})) {
        c_send(l, p1, p2);
        // A blank line after "get" does not end the commands unless another command has already
        // run.
        return C_QUIET;
    } else if (is({"help", "info"})) c_help(l, p1);
    else if (cmd == "lists") c_lists(l);
    else if (cmd == "status") c_status(l);
    else if (cmd == "password") c_password(p1);
    else if (cmd == "test_digest") c_daily(l, true);
    else if (cmd == "test_removed") c_daily(l, false);
    else if (is({"end", "exit", "stop"})) return C_END;
    else if (cmd == "reject") {
        if (get_listname(&l, "") && need_moderator(l)) held_reject(l, p1);
    } else if (l && msg.isapproved && held_exists(l, w[0])) held_approve(l, w[0]);
    else if (cmd.compare(0, 6, "approv") == 0) {
        // Reached only when a second word beginning with "approv" follows an accepted prefix;
        // read_commands deals with the other approve lines itself.
        rmsg("Invalid password sorry, command rejected");
        return C_END;
    } else {
        rmsg("Unknown list command (%.200s), stopping processing\nValid commands:\n\tjoin\t\t\tJoin "
             "the list\n\tdigest true/false\tRequest digest version\n\tleave [address]\t\tLeave "
             "the list\n\tlists\t\t\tReturns all lists on this host\n\tdir\t\tReturns list of "
             "files available for retrieval\n\tget filename\t\tReturns a file\n\tget "
             "n-m\t\tReturns old messages to the list\n\thelp\t\tSend detailed help\n\twho\t\tReturn "
             "list of users on this list\n\tend\t\tStop processing commands (or blank line)\nSome "
             "commands are only available to members or moderators of the list\nNote: you may "
             "have to turn off 'html/mime' formatting before posting a command.",
             cmd.c_str());
        // Ending here keeps ordinary text or a signature below the bad line from being tried as
        // commands, each with its own error.
        reply_bounce = 1;
        return C_END;
    }
    return C_NEXT;
}

void c_password(const std::string &) {}

// The approve prefix; false (with the replies) when the password is
// missing or wrong. On success the two words are dropped from words and line.
static bool approve_prefix(List *l, std::vector<std::string> &words, std::string &line)
{
    if (words.size() < 2) {
        imsg("Wrong password - none supplied");
        rmsg("Incorrect password sorry - you must supply a password after 'approve'");
        rmsg("Invalid password sorry, command rejected");
        return false;
    }
    const std::string &pw = l_str(l, L_PASSWORD);
    // A list without a password refuses every approve prefix. The comparison ignores case.
    if (pw.empty() || strcmpnc(words[1], pw) != 0) {
        imsg("Wrong password");
        rmsg("Incorrect password sorry");
        rmsg("Invalid password sorry, command rejected");
        return false;
    }
    // Approval holds for the remaining lines of the mail, not just this one; from here on
    // access_test allows and access_forward does not forward.
    msg.isapproved = true;
    list_setmod(1);
    imsg("%s:%d: found approved string and it matched", __FILE__, __LINE__);
    // words and line have to be shortened together, as c_subscribe parses line while other
    // commands use the words. "approve PW subscribe bob@x" leaves "subscribe bob@x" in both.
    words.erase(words.begin(), words.begin() + 2);
    line = after_words(line, 2);
    return true;
}

// Activation by the subject " corvel_activate ADDRESS COOKIE"; true when
// the subject carried both words (the commands then end).
static bool subject_activation(List *l)
{
    // Searched anywhere in the subject, so a reply prefix does no harm; 15 is the length of the
    // keyword.
    size_t p = msg.subject.find("corvel_activate");
    if (p == std::string::npos) return false;
    imsg("Looks like subject activation %.200s", msg.subject.c_str());
    std::vector<std::string> w = split_words(msg.subject.substr(p + 15), 3);
    // With the address or cookie absent the subject is ignored and the body commands run as usual.
    if (w.size() < 2) return false;
    imsg("Found subject activation (%.90s) (%.90s)", w[0].c_str(), w[1].c_str());
    c_activate(l, w[0].substr(0, 100), w[1].substr(0, 100));
    return true;
}

// The first part's own header of a multipart/alternative body is skipped.
static void skip_alternative(FILE *f)
{
    std::string line;
    bool seen = false;
    while (body_line(f, line)) {
        if (!seen) {
            // Everything before the first line starting with "--" is dropped, then that part's
            // header up to its empty line. f is left at the first line of the part's text. Without
            // such a line the body is used up and no commands are found.
            seen = line.compare(0, 2, "--") == 0;
            continue;
        }
        if (line.empty()) break;
    }
}

// Reads the commands one line at a time; the last command's first word
// into last.
static void read_commands(List *l, FILE *f, std::string &last)
{
    // Tells whether a command ran that makes the next blank line the end. Blank lines before it
    // are skipped, so a mail may start with some.
    bool ran = false;
    int taken = 0;
    std::string raw;
    while (body_line(f, raw)) {
        // Tags are removed before the cut, so long markup does not use up the 100 characters.
        std::string line = wash_html(raw).substr(0, 100);
        if (trim_spaces(line).empty()) {
            if (!ran) continue;
            rmsg("%s", "");
            rmsg("--CORVEL-Command--> (Blank Line, End of commands)");
            rmsg("%s", "");
            return;
        }
        std::vector<std::string> words = split_words(line, 95);
        if (strncmpnc(words[0], "approv", 6) == 0) {
            // "approve ID" from a moderator names a held post.
            if (l && words.size() == 2 && held_exists(l, words[1]) && list_ismod(l, msg.h_user)) {
                rmsg("--CORVEL-Command--> %.200s", line.c_str());
                held_approve(l, words[1]);
                // Such an approval ends at the next blank line like a command but does not count
                // towards MAX_COMMANDS.
                ran = true;
                continue;
            }
            if (!approve_prefix(l, words, line)) return;
            // The password may stand on a line of its own, as in the mail forward_subscribe
            // writes; the approval then applies to the lines that follow.
            if (words.empty()) continue;
        }
        // Twenty commands are run and the twenty-first ends the reading. C_QUIET lines count as
        // well.
        if (++taken > MAX_COMMANDS) {
            rmsg("Too many commands, ignored");
            imsg("More than %d commands in one request mail from (%.200s), the rest ignored",
                 int(MAX_COMMANDS), msg.h_user.c_str());
            return;
        }
        std::string cmd = strlwr(words[0]);
        std::string p1 = words.size() > 1 ? words[1].substr(0, 100) : "";
        std::string p2 = words.size() > 2 ? words[2].substr(0, 100) : "";
        rmsg("--CORVEL-Command--> %.200s", line.c_str());
        std::string now;
        for (const std::string &w : words) now += (now.empty() ? "" : " ") + w;
        imsg("--CORVEL-Command %.200s", line.c_str());
        imsg("--CORVEL-Command-now %.200s", now.c_str());
        last = cmd;
        // Looked at only when the body has a command line. If the subject carries an address and
        // cookie, that line is not run and the reading ends, whether or not the activation
        // succeeded.
        if (subject_activation(l)) return;
        int r = run_command(l, cmd, words, p1, p2, line);
        if (r == C_END) return;
        if (r == C_NEXT) ran = true;
        imsg("Next line");
    }
}

int process_body(List *l, FILE *f, int mode, int *strip_password)
{
    std::string ct = strlwr(msg.content_type);
    // The moderator mark, reply text and flags of the previous message must be gone before the
    // first command runs, or its rights and replies would pass to this sender.
    list_setmod(0);
    rmsg_free();
    sendlog = 0;
    answered = 0;
    if (strip_password) *strip_password = 0;
    // A bounce is not read for commands, so automatic mail cannot trigger any or get a reply from
    // here.
    if (mode == M_BOUNCE) {
        imsg("Find which user bounce was from by examining body of message");
        return 1;
    }
    if (ct.find("alternative") != std::string::npos) skip_alternative(f);
    std::string last;
    read_commands(l, f, last);
    set_template_variables(l);
    // The setting suppresses the reply in every mode, except after "who" as the last command,
    // where the reply itself is the answer asked for.
    if (l_true(l, L_NO_PROCESSED_MESSAGE) && last != "who") {
        dmsg("no processed message for this list");
    } else if ((mode == M_REQUEST || mode == M_MAISER || sendlog) && !sent_cookie) {
        dmsg("sent processed message for this list");
        rmsg_send(l);
    }
    // Cleared only here because the test above needs it; left set, it would swallow the reply to
    // the next message.
    sent_cookie = 0;
    imsg("Done processing");
    return 1;
}

// Serves subscribe and leave commands sent to the posting address; w must hold at least one word.
// Returns 0 when the line is no such command and 1 when it was handled, refused or not.
int post_command(List *l, const std::vector<std::string> &w, const std::string &line)
{
    std::string cmd = strlwr(w[0]);
    if (cmd != "subscribe" && cmd != "unsubscribe" && cmd != "leave") return 0;
    sendlog = 0;
    std::string p1 = w.size() > 1 ? w[1].substr(0, 100) : "";
    std::string p2 = w.size() > 2 ? w[2].substr(0, 100) : "";
    rmsg("--CORVEL-Command--> %.200s", line.substr(0, 100).c_str());
    if (cmd == "subscribe") c_subscribe(l, p1, p2, line.substr(0, 100));
    else c_unsubscribe(l, p1, p2);
    msg.donesub = true;
    // c_subscribe leaves sendlog set when it refuses, so the reason is mailed. After a cookie mail
    // the reply has already gone out.
    if (sendlog && !sent_cookie) rmsg_send(l);
    sent_cookie = 0;
    return 1;
}
