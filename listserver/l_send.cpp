// Distribution of posts and the list server's SMTP client: the post is
// prepared as it will be sent (header rewriting, Reply-To, password
// blanking), and every mail the server sends (posts, replies, approval
// requests, response files) goes to corvel_smtp_host in transactions of
// one recipient (each copy with its own X-listMember header and footer) or,
// with send_faster, of up to 100. Every wait on the peer is bounded, so a
// stalled peer costs a time-out and a retry in a later cycle, never a hang.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "corvel.h"
#include "l_lib.h"
#include "l_mail.h"
#include "l_svr.h"
#include "smtp_client.h"
#include "tcplib2.h" // tcp_hostname
#include "sysutil.h"

namespace {

enum { CONNECT_SECS = 10, REPLY_SECS = 10, DOT_SECS = 120, SEND_SECS = 60 };

// The reference of the post being distributed, quoted in X-listMember so
// that a delivery report can be matched to it ("" outside a distribution).
std::string post_ref;

bool starts_nc(const std::string &line, const char *word)
{
    return strncmpnc(line, word, strlen(word)) == 0;
}

std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> out;
    size_t p = 0;
    while (p < text.size()) {
        size_t e = text.find('\n', p);
        std::string line = text.substr(p, e == std::string::npos ? e : e - p);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(line);
        p = e == std::string::npos ? text.size() : e + 1;
    }
    return out;
}

// Overwrites every occurrence of pw (any case) with blanks.
void blank_password(std::string &line, const std::string &pw)
{
    if (pw.empty()) return;
    size_t p;
    bool hit = false;
    while ((p = strstrnc(line, pw)) != std::string::npos) {
        line.replace(p, pw.size(), std::string(pw.size(), ' '));
        hit = true;
    }
    if (hit) dmsg("blanked password string");
}

// The header lines a post gets at the end of its header.
std::string list_headers(List *l)
{
    std::string self = list_email(l);
    std::string out = "X-Mailing-List: " + self + "\n";
    const std::string &rt = l_str(l, L_REPLY_TO_USER);
    if (rt.empty() || rt.find("false") != std::string::npos) {
        out += "Reply-To: " + self + "\n";
    } else if (strlwr(rt).find("true") == std::string::npos) {
        std::string a = fix_email(rt);
        imsg("setting Reply-To field to {<%.200s>}", a.c_str());
        out += "Reply-To: <" + a + ">\n";
    }
    return out;
}

// The body line writer: dot-stuffing and CRLF.
void put_line(std::string &out, const std::string &line)
{
    if (!line.empty() && line[0] == '.') out += '.';
    out += line;
    out += "\r\n";
}

void put_text(std::string &out, const std::string &text)
{
    for (const std::string &s : split_lines(text)) put_line(out, s);
}

// The HTML footer: inserted once, before the boundary after the HTML part.
struct HtmlFooter {
    std::string file, boundary;
    bool html = false, done = false;
};

bool html_footer_line(HtmlFooter &h, List *l, const std::string &line, std::string &out)
{
    if (h.file.empty() || h.done) return false;
    if (line.find("Content-Type: text/html") != std::string::npos) h.html = true;
    size_t b = line.find("boundary=\"");
    if (h.boundary.empty() && b != std::string::npos) {
        size_t e = line.find('"', b + 10);
        h.boundary = line.substr(b + 10, e == std::string::npos ? e : e - b - 10);
        imsg("found MIME boundary: '%s'", h.boundary.c_str());
        return false;
    }
    if (!h.html || h.boundary.empty()) return false;
    size_t p = line.find("--" + h.boundary + "--");
    if (p == std::string::npos) p = line.find("--" + h.boundary);
    if (p == std::string::npos) return false;
    h.done = true;
    imsg("applying HTML footer '%s' at end of first HTML part", h.file.c_str());
    if (p > 0) put_line(out, line.substr(0, p));
    std::string ft;
    if (tpl_showfile(tpl_path(l, h.file), ft)) {
        put_text(out, ft);
        imsg("applied html footer template '%.200s' to message", h.file.c_str());
    } else {
        emsg("failed to open footer file, {%.200s}", h.file.c_str());
    }
    imsg("replacing boundary '%s' after footer", h.boundary.c_str());
    put_line(out, line.substr(p));
    return true;
}

void data_log(const char *dir, const std::string &text)
{
    if (ini_true(I_LOG_DATA)) data_msg("%s %.100s", dir, text.c_str());
}

bool send_cmd(smtp_conn &c, const std::string &cmd)
{
    data_log("->", cmd);
    return smtp_send_line(c, cmd);
}

// Logs a reply read; its first digit, -1 when nothing came in time (0
// when it is no well-formed reply).
int reply_digit(const smtp_reply &r, const char *what, std::string &line)
{
    for (const std::string &l : r.lines) dmsg("<-- %.200s", l.c_str());
    line = r.last();
    if (r.code < 0) {
        emsg("Socket closed while expecting %.200s", what);
        return -1;
    }
    size_t p = line.find_first_not_of(" \t");
    char c = p == std::string::npos ? 0 : line[p];
    dmsg("response code starts %c", c ? c : ' ');
    return r.code / 100;
}

// Reads a reply (its continuation lines too); its first digit, -1 when
// nothing came in time.
int read_reply(smtp_conn &c, const char *what, int seconds, std::string &line)
{
    smtp_reply r;
    smtp_read_reply(c, seconds * 1000, r);
    return reply_digit(r, what, line);
}

// One SMTP conversation with the peer for a delivery.
struct Dialogue {
    smtp_conn c;
    std::string line;
    ~Dialogue() { smtp_close(c); }
    int cmd(const std::string &cmd, const char *what, int secs = REPLY_SECS)
    {
        if (!send_cmd(c, cmd)) return -1;
        return read_reply(c, what, secs, line);
    }
};

// Connects to host:port, bound to corvel_bind when set; -1 when it failed.
int open_peer(const std::string &host, int port, std::string &err)
{
    smtp_target t;
    t.host = host;
    t.port = port;
    t.bind = ini_get(I_BIND).substr(0, 100);
    t.bind_optional = true;
    t.connect_ms = CONNECT_SECS * 1000;
    t.send_ms = SEND_SECS * 1000;
    if (!t.bind.empty()) imsg("Binding outgoing connection to %s\n", ini_get(I_BIND).c_str());
    int bind_error = 0;
    int fd = smtp_connect(t, err, &bind_error);
    if (bind_error) imsg("LCL Bind failed - %.200s - will bind to free port instead\n", strerror(bind_error));
    return fd;
}

// Opens the dialogue up to HELO; false when it must be tried again later.
bool dialogue_open(Dialogue &d, const std::string &host)
{
    std::string h = host.substr(0, 100);
    int port = 25;
    size_t c = h.rfind(':');
    if (c != std::string::npos) {
        port = atoi(h.c_str() + c + 1);
        h.resize(c);
    }
    std::string err;
    d.c.fd = open_peer(h, port, err);
    if (d.c.fd < 0) {
        emsg("Could not connect to SMTP server %.200s:%d %.200s, will keep trying", h.c_str(), port,
             err.c_str());
        return false;
    }
    int r = read_reply(d.c, "Welcome", REPLY_SECS, d.line);
    if (r < 0) return false;
    if (r != 2) {
        emsg("Bad welcome response %.200s", d.line.c_str());
        return false;
    }
    r = d.cmd(std::string("HELO ") + tcp_hostname(), "Helo response");
    if (r < 0) return false;
    if (r != 2) {
        emsg("Bad helo response %.200s", d.line.c_str());
        return false;
    }
    return true;
}

// Between transactions: the exit marker and signals; true on a stop.
bool stop_requested(time_t &last)
{
    time_t now = time(nullptr);
    if (now - last > 5) {
        ovsvr_sleep(0);
        last = time(nullptr);
        sig_poll();
        if (!endofworld) check_exit_marker();
    }
    if (!endofworld) return false;
    imsg("Shutdown requested while sending to list, attempting to obey\n");
    return true;
}

// Outcome of one transaction: done, recipients refused (normal mode), to
// be tried again from here, or failed at the next hop (MAIL FROM, DATA or
// the end of the text refused, or every recipient of a block refused).
enum { T_DONE, T_FAILED, T_RETRY, T_HOP, T_HOP_ALL };

// Records a transaction that failed at the next hop for its recipients.
int hop_failure(const std::string &reply, const UserChain &rcpts, size_t first, size_t n)
{
    emsg("The next hop refused the transaction: %.200s", reply.c_str());
    if (msg.hop_reply.empty()) msg.hop_reply = reply.substr(0, 500);
    for (size_t i = first; i < first + n && i < rcpts.size(); i++)
        msg.hop_failed.push_back(rcpts[i].name);
    return T_HOP;
}

// The RCPT replies of a transaction: accepted ones counted, 4xx or no
// reply give T_RETRY, refused ones collected into refused (index, reply).
int rcpt_phase(Dialogue &d, const UserChain &rcpts, size_t first, size_t n, bool fast,
               size_t &accepted, std::vector<std::pair<size_t, std::string>> &refused)
{
    std::vector<std::string> cmds;
    for (size_t i = first; i < first + n; i++) {
        cmds.push_back("RCPT TO:<" + rcpts[i].name + ">");
        imsg("Sending message to %.200s", rcpts[i].name.c_str());
        data_log("->", cmds.back());
    }
    // Fast mode sends the block's commands at once and then reads its
    // replies; normal mode has one recipient a transaction.
    std::vector<smtp_reply> replies;
    smtp_commands(d.c, cmds, fast, REPLY_SECS * 1000, replies);
    for (size_t k = 0; k < replies.size(); k++) {
        int code = reply_digit(replies[k], "To response", d.line);
        if (code < 0 || code == 4) return T_RETRY;
        if (code == 2) {
            accepted++;
            continue;
        }
        emsg("Invalid destination user %.200s, you might like to REMOVE them from the users.lst "
             "file.",
             rcpts[first + k].name.c_str());
        emsg("SMTP server said: %s", d.line.c_str());
        refused.push_back({first + k, d.line});
    }
    return replies.size() == n ? T_DONE : T_RETRY;
}

// One transaction for the recipients [first, first + n).
int transaction(Dialogue &d, const std::string &text, const std::string &sender, List *l,
                const UserChain &rcpts, size_t first, size_t n, bool fast)
{
    int r = d.cmd("MAIL FROM:<" + sender + ">", "From response");
    if (r != 2) {
        emsg("Bad from response %.200s", r < 0 ? "" : d.line.c_str());
        if (r != 5) return T_RETRY;
        hop_failure(d.line, rcpts, first, rcpts.size() - first);
        return T_HOP_ALL;
    }
    size_t accepted = 0;
    std::vector<std::pair<size_t, std::string>> refused;
    if (rcpt_phase(d, rcpts, first, n, fast, accepted, refused) == T_RETRY) return T_RETRY;
    if (fast) imsg("Sent block of %d recipients", int(n));
    if (!accepted && fast && n > 1) return hop_failure(refused.back().second, rcpts, first, n);
    if (accepted) {
        r = d.cmd("DATA", "Data response");
        if (r == 5) return hop_failure(d.line, rcpts, first, n);
        if (r != 3) return r < 0 || r == 4 ? T_RETRY : T_FAILED;
        imsg("Sending data");
        std::string copy = copy_text(text, l, rcpts[first].name, fast);
        smtp_data_raw(d.c, copy);
        if (!smtp_data_end(d.c)) return T_RETRY;
        r = read_reply(d.c, "End of message", DOT_SECS, d.line);
        if (r != 2) emsg("Message refused %.200s", r < 0 ? "" : d.line.c_str());
        if (r == 5) return hop_failure(d.line, rcpts, first, n);
        if (r < 0 || r == 4) return T_RETRY;
    }
    // A refusal counts against the member only with a permanent (5xx) reply.
    for (const auto &x : refused) {
        if (x.second.empty() || x.second[0] != '5') continue;
        msg.dudusers.push_back(rcpts[x.first].name);
        msg.dud_replies.push_back(x.second);
    }
    msg.accepted += int(accepted);
    return accepted && (r == 2 || r == 3) ? T_DONE : T_FAILED;
}

}  // namespace

std::string smtp_host()
{
    const std::string &h = ini_get(I_SMTP_HOST);
    return h.empty() ? "127.0.0.1" : h;
}

std::string copy_text(const std::string &file_text, List *l, const std::string &rcpt, bool fast)
{
    std::string out;
    bool header = true, to_user = l_true(l, L_TO_USER);
    HtmlFooter h;
    h.file = l_str(l, L_FOOTER_HTML);
    const std::string &pw = l_str(l, L_PASSWORD);
    for (const std::string &line : split_lines(file_text)) {
        // Approval mails carry the list password; the log never does.
        bool secret = !pw.empty() && strstrnc(line, pw) != std::string::npos;
        dmsg("data-> %.90s", secret ? "(a line holding the list password)" : line.c_str());
        if (header) {
            if (to_user && line.compare(0, 3, "To:") == 0) continue;
            if (line.empty()) {
                header = false;
                if (!fast) {
                    out += "X-listMember: " + rcpt + " [" + l_nameonly(l).substr(0, 200) +
                           "-request]" + (post_ref.empty() ? "" : " " + post_ref) + "\r\n";
                    if (to_user) out += "To: " + rcpt + "\r\n";
                }
            }
        }
        if (!html_footer_line(h, l, line, out)) put_line(out, line);
    }
    dmsg("end of file (%.200s)", "Success");
    tpl_var_add("list_member", rcpt);
    const std::string &footer = l_str(l, L_FOOTER);
    if (!footer.empty()) {
        std::string ft;
        if (tpl_showfile(tpl_path(l, footer), ft)) {
            put_text(out, ft);
            imsg("applied footer template '%.200s' to message", footer.c_str());
        } else {
            imsg("failed to open footer file, {%.200s}", footer.c_str());
        }
    }
    return out;
}

int email_message(const std::string &file, const UserChain &rcpts, const std::string &sender,
                  const std::string &host, List *l, int *served)
{
    bool fast = l_true(l, L_SEND_FASTER);
    imsg("Faster setting is (%d) \n", int(fast));
    imsg("Sending EMAIL to list of users %p to %.200s %d", (const void *)&rcpts, host.c_str(),
         int(rcpts.size()));
    std::string text;
    if (!sys_read_file(file, text)) return SEND_FAIL;
    size_t next = served ? size_t(std::max(0, *served)) : 0;
    if (next >= rcpts.size() && !rcpts.empty()) return SEND_OK;
    Dialogue d;
    if (!dialogue_open(d, host)) {
        emsg("SMTP connection finish un-successfully");
        return SEND_RETRY;
    }
    time_t last = time(nullptr);
    while (next < rcpts.size()) {
        if (stop_requested(last)) {
            send_cmd(d.c, "QUIT");
            return SEND_RETRY;
        }
        size_t block = fast ? std::min<size_t>(100, rcpts.size() - next) : 1;
        int t = transaction(d, text, sender, l, rcpts, next, block, fast);
        if (t == T_RETRY) {
            emsg("SMTP connection finish un-successfully");
            return SEND_RETRY;
        }
        // A refused MAIL FROM fails every recipient still to go.
        next = t == T_HOP_ALL ? rcpts.size() : next + block;
        if (served) {
            *served = int(next);
            progress_save(*served);
        }
        if (next < rcpts.size() && d.cmd("RSET", "Rset") < 0) {
            emsg("SMTP connection finish un-successfully");
            return SEND_RETRY;
        }
    }
    if (rcpts.empty() && d.cmd("MAIL FROM:<" + sender + ">", "From response") < 0)
        return SEND_RETRY;
    send_cmd(d.c, "QUIT");
    smtp_readline(d.c, smtp_now_ms() + REPLY_SECS * 1000, d.line);
    return SEND_OK;
}

int email_file(const std::string &file, const std::string &to, const std::string &sender, List *l)
{
    set_template_variables(l);
    std::string t = to.substr(0, to.find(','));
    t = t.substr(0, t.find(' ')).substr(0, 200);
    delivery_clear();
    if (access(file.c_str(), R_OK) != 0) return SEND_FAIL;
    UserChain one;
    one.push_back(User{t, "", "", 0, 0, 0});
    return email_message(file, one, sender, smtp_host(), l, nullptr);
}

void post_prepare(List *l, FILE *f, std::string &out)
{
    const std::string &pw = l_str(l, L_PASSWORD);
    const std::string &prefix = l_str(l, L_SUBJECT_PREFIX);
    bool header = true, skipping = msg.remove_approve;
    out.clear();
    std::string line;
    char *buf = nullptr;
    size_t cap = 0;
    ssize_t len;
    while ((len = getline(&buf, &cap, f)) >= 0) {
        line.assign(buf, size_t(len));
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        blank_password(line, pw);
        if (!header) {
            if (skipping) {
                if (strstrnc(line, "approv") != std::string::npos) skipping = false;
                continue;
            }
            out += line + "\n";
            continue;
        }
        if (line.empty()) {
            header = false;
            out += list_headers(l) + "\n";
            continue;
        }
        if ((!l_true(l, L_REPLY_TO_USER) && starts_nc(line, "Reply-to:")) ||
            starts_nc(line, "Return-Path:") || starts_nc(line, "Received:")) {
            line = "X-" + line;
        } else if (starts_nc(line, "X-CORVEL-Approved:")) {
            imsg("Removing approved header from outgoing post");
            continue;
        } else if (starts_nc(line, "Subject:") && !prefix.empty() &&
                   line.find(prefix) == std::string::npos) {
            line = "Subject: " + prefix + " " + (line.size() > 9 ? line.substr(9) : "");
        }
        out += line + "\n";
    }
    free(buf);
    if (header) out += list_headers(l) + "\n";
}

void delivery_clear()
{
    msg.dudusers.clear();
    msg.dud_replies.clear();
    msg.hop_failed.clear();
    msg.hop_reply.clear();
    msg.accepted = 0;
}

// The recipients of a new post: the members who get single posts, each
// a valid mailbox (anything else in users.lst is logged and skipped).
static PostSnap take_snapshot(List *l)
{
    PostSnap s;
    s.ref = random_hex(8);
    for (const User &u : users_normal(list_users_read(l))) {
        if (valid_mailbox(u.name)) s.rcpts.push_back(u.name);
        else emsg("Not sending to (%.200s): not a valid mail address", u.name.c_str());
    }
    return s;
}

// Tells the list owner (the first moderator) that the next hop refused
// the post, with its reply.
static void owner_tell(List *l, const std::string &reply, size_t count)
{
    std::vector<std::string> mods = moderator_list(l);
    if (mods.empty()) return;
    std::string path = ini_get(I_CORVEL_PATH) + "/owner.txt";
    char line[400];
    snprintf(line, sizeof line, "for %d members", int(count));
    std::string text = "From: " + list_request(l) + "\nTo: " + mods[0] +
                       "\nSubject: CORVEL: The next hop refused a post to " + list_email(l) +
                       "\n\nThe SMTP server " + smtp_host() + " refused the post \"" +
                       msg.subject.substr(0, 200) + "\" to the list " + list_email(l) + " " + line +
                       ".\nNobody was removed from the list; the post is tried again later.\n"
                       "The server said:\n    " + reply + "\n";
    if (!file_replace(path, path + ".tmp", text)) {
        emsg("Could not write temp file (%.200s) %.200s", path.c_str(), strerror(errno));
        return;
    }
    imsg("Telling the list owner (%.200s) of the refusal", mods[0].c_str());
    email_file(path, mods[0], "", l);
}

// After a pass over the snapshot: the refusals counted against members,
// the archive and digest copies made once, and the recipients whose
// transaction failed at the next hop kept for a retry (SEND_RETRY).
static int delivery_end(List *l, PostSnap &snap, const std::string &path)
{
    std::vector<std::string> refused = msg.dudusers, replies = msg.dud_replies;
    std::vector<std::string> hop = msg.hop_failed;
    std::string hop_reply = msg.hop_reply;
    // More refusals than acceptances: the next hop refuses (relaying denied,
    // a smarthost misconfigured), not the members.
    if (!refused.empty() && int(refused.size()) > msg.accepted) {
        imsg("%d of %d recipients refused: taken as a failure of the next hop",
             int(refused.size()), int(refused.size()) + msg.accepted);
        if (hop_reply.empty()) hop_reply = replies[0];
        hop.insert(hop.end(), refused.begin(), refused.end());
        refused.clear();
    }
    delivery_clear();
    if (!snap.archived) {
        archive_save(l, path);
        digest_add(l, path);
        throttle_increment(l, time(nullptr));
        snap.archived = 1;
    }
    if (l_true(l, L_BOUNCE_REMOVE)) {
        std::vector<std::string> gone;
        for (size_t i = 0; i < refused.size(); i++)
            if (failure_count(l, refused[i], "refused at RCPT: " + replies[i]))
                gone.push_back(refused[i]);
        if (!gone.empty()) {
            list_remove_lots(l, gone, "Invalid local address");
            imsg("Removed lots of users quickly\n");
        }
    }
    if (hop.empty()) return SEND_OK;
    if (!snap.told) {
        owner_tell(l, hop_reply, hop.size());
        snap.told = 1;
    }
    snap.rcpts = hop;
    snap.pass++;
    imsg("Post kept for %d recipients, tried again later", int(hop.size()));
    progress_keep_fail(true);
    if (snapshot_save(snap)) progress_save(0);
    return SEND_RETRY;
}

int list_send(List *l, FILE *f, int strip_password)
{
    (void)strip_password;  // the list password is blanked in every copy
    imsg("list_send called");
    std::string path = ini_get(I_CORVEL_PATH) + "/cur.tmp";
    set_template_variables(l);
    std::string text;
    post_prepare(l, f, text);
    if (!file_replace(path, path + ".tmp", text)) {
        emsg("Could not write temp file %.200s %.200s", path.c_str(), strerror(errno));
        return SEND_RETRY;
    }
    PostSnap snap;
    int served = progress_served();
    if (!snapshot_load(snap)) {
        // The recipients are fixed now, on disk before the first copy:
        // changes to users.lst during the run apply to later posts.
        snap = take_snapshot(l);
        if (snap.ref.empty() || !snapshot_save(snap)) return SEND_RETRY;
        served = 0;
        progress_keep_fail(false);
        progress_save(0);
        sent_log_add(l, snap.ref, msg.message_id);
        stats_add(l, 1, long(text.size()));
    }
    progress_keep_fail(snap.pass > 0);
    UserChain rcpts;
    for (const std::string &a : snap.rcpts) rcpts.push_back(User{a, "", "", 0, 0, 0});
    delivery_clear();
    post_ref = snap.ref;
    int r = email_message(path, rcpts, list_bounce(l), smtp_host(), l, &served);
    post_ref.clear();
    if (r == SEND_RETRY) return r;
    return delivery_end(l, snap, path);
}
