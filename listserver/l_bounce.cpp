// Bounce handling of the list server: the body of every bounce a list with
// bounce_remove receives is read as a delivery report (RFC 3464 fields, else
// the usual text forms); only permanent failures of members count, and only
// when the report quotes a post this list sent lately (sent.log: the posts'
// references and Message-IDs). A member is removed after bounce_count
// counted failures (failures.dat), collected while one address is scanned
// and removed from users.lst at the end of that scan; every removal is
// recorded in the list's removed.log, which is mailed to the moderator once
// a day and then rotated.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "l_lib.h"
#include "l_mail.h"
#include "list.h"

namespace {

// Shared by all lists and without a note of which list an entry belongs to. It is filled during
// one list's scan and must be emptied by list_remove_now before another list is scanned.
std::vector<std::string> bouncelist;
// The part of a report that is read.
const size_t REPORT_MAX = 1 << 20;

// Commas separate words as well as blanks, so "bob@x, said:" gives "bob@x" and "said:". At the
// last word p becomes npos, which makes the next search fail and ends the loop.
std::vector<std::string> words_of(const std::string &line)
{
    std::vector<std::string> w;
    size_t p = 0;
    while ((p = line.find_first_not_of(" ,\t\r\n", p)) != std::string::npos) {
        size_t e = line.find_first_of(" ,\t\r\n", p);
        w.push_back(line.substr(p, e == std::string::npos ? e : e - p));
        p = e;
    }
    return w;
}

// Appends the message from f's position to bounces.log.
void log_bounce_body(FILE *f)
{
    std::string path = ini_get(I_CORVEL_PATH) + "/bounces.log";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    // The whole entry is gathered in memory and appended with one write call, separator line
    // first. Reading moves f to its end, so process_bounce has to seek back afterwards.
    std::string text = "-------------\n";
    char bf[4096];
    size_t n;
    while ((n = fread(bf, 1, sizeof bf, f)) > 0) text.append(bf, n);
    ssize_t w = write(fd, text.data(), text.size());
    (void)w;
    close(fd);
}

// True for an enhanced status code such as "5.1.1".
bool is_status(const std::string &w)
{
    int dots = 0;
    for (char c : w) {
        if (c == '.') dots++;
        else if (c < '0' || c > '9') return false;
    }
    // The dot count is tested first, so an empty word gives false before w[0] is read. "4.2.2"
    // passes here too; permanent_word narrows the class to 5.
    return dots == 2 && w[0] >= '2' && w[0] <= '5';
}

// An address as a report writes it: "rfc822;" and angle brackets removed.
std::string bare_address(std::string a)
{
    // The steps depend on their order: type prefix, opening bracket, everything from ">" on, then
    // trailing punctuation. "<bob@x>:" becomes "bob@x" by the cut at ">", and "bob@x:" by the last
    // loop.
    a = trim_spaces(a);
    if (strncmpnc(a, "rfc822;", 7) == 0) a = trim_spaces(a.substr(7));
    if (!a.empty() && a[0] == '<') a.erase(0, 1);
    a = a.substr(0, a.find('>'));
    while (!a.empty() && (a.back() == ',' || a.back() == ':' || a.back() == '.')) a.pop_back();
    return a.substr(0, 200);
}

// True when a word is a permanent reply code ("550") or status ("5.1.1").
bool permanent_word(const std::string &w)
{
    if (w.size() == 3 && w[0] == '5' && isdigit((unsigned char)w[1]) && isdigit((unsigned char)w[2]))
        return true;
    return w.size() >= 5 && w[0] == '5' && is_status(w);
}

// The address of a text-form bounce line, or "" when the line names none.
std::string bounce_line(const std::string &line, bool &mark)
{
    // The caller passes the same mark for each line of a report. Once a line starting with "did
    // not reach" has set it, the next line of more than two characters that holds a word names the
    // user with its first word.
    std::vector<std::string> w = words_of(line);
    if (mark && line.size() > 2 && !w.empty()) {
        imsg("Bounce for exchange user (%.200s)", w[0].c_str());
        return w[0];
    }
    // atoi yields 0 for a line that starts with no number, which fails the 500 to 599 test. For
    // "550 5.1.1 <bob@x>" k is 2, for "550 <bob@x>" it is 1; the size test guards w[k].
    int code = atoi(line.c_str());
    // The address follows the code, or an enhanced status code after it
    // ("550 5.1.1 <user@host> ...").
    size_t k = w.size() > 2 && is_status(w[1]) ? 2 : 1;
    if (code >= 500 && code <= 599 && w.size() > k && w[k].find('>') != std::string::npos) {
        std::string a = w[k].substr(0, w[k].find('>') + 1);
        imsg("Bounce for user (%.200s)", a.c_str());
        return a;
    }
    // "For ADDRESS, ... said: 550 ...": only with a permanent reply (a
    // delay notice has the same lines with 4xx replies).
    if (line.compare(0, 4, "For ") == 0 && w.size() > 1) {
        // The search starts at the third word, since the first two are "For" and the address. "For
        // bob@x, host said: 450 4.2.2" finds no permanent word and gives "".
        for (size_t i = 2; i < w.size(); i++)
            if (permanent_word(w[i])) {
                imsg("Bounce for user (%.200s)", w[1].c_str());
                return w[1];
            }
        return "";
    }
    if (line.compare(0, 13, "did not reach") == 0) mark = true;
    return "";
}

// Splits at newlines and keeps empty lines, because dsn_failures needs them as group ends:
// "a\r\n\r\nb" gives "a", "" and "b". A line over 998 characters is cut and its rest dropped, not
// carried into the next line.
std::vector<std::string> body_lines(const std::string &text)
{
    std::vector<std::string> out;
    size_t p = 0;
    while (p < text.size()) {
        size_t e = text.find('\n', p);
        if (e == std::string::npos) e = text.size();
        std::string line = text.substr(p, std::min<size_t>(e - p, 998));
        while (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(line);
        p = e + 1;
    }
    return out;
}

// The per-recipient fields of an RFC 3464 report being read.
struct DsnFields {
    std::string final_rcpt, original, action, status, diagnostic;
};

// Ends one recipient group. Only "failed" with a status starting with 5 yields failures, so
// "delayed" with 4.4.1 adds nothing. The fields are reset in either case; otherwise a status could
// leak into the next recipient.
void dsn_flush(DsnFields &d, std::vector<Failure> &out)
{
    std::string action = strlwr(trim_spaces(d.action));
    std::string status = trim_spaces(d.status);
    if (action == "failed" && !status.empty() && status[0] == '5') {
        std::string ev = "Action: failed; Status: " + status +
                         (d.diagnostic.empty() ? "" : "; Diagnostic-Code: " + d.diagnostic);
        std::string fin = bare_address(d.final_rcpt), orig = bare_address(d.original);
        // When both fields name the same address one is dropped, so that a single report does not
        // count twice against a member.
        if (!orig.empty() && strcmpnc(orig, fin) == 0) orig.clear();
        // Both addresses are reported because a member may be subscribed under the original
        // address while the final one differs. process_bounce later discards the one that is no
        // member.
        for (const std::string &b : {fin, orig}) {
            if (b.empty()) continue;
            imsg("Bounce for user (%.200s)", b.c_str());
            out.push_back({b, ev.substr(0, 400)});
        }
    }
    d = DsnFields{};
}

// Reads the fields of an RFC 3464 report (every per-recipient group).
std::vector<Failure> dsn_failures(const std::vector<std::string> &lines)
{
    std::vector<Failure> out;
    DsnFields d;
    struct Field {
        const char *name;
        std::string DsnFields::*field;
    };
    static const Field fields[] = {
        {"Final-Recipient:", &DsnFields::final_rcpt}, {"Original-Recipient:", &DsnFields::original},
        {"Action:", &DsnFields::action},              {"Status:", &DsnFields::status},
        {"Diagnostic-Code:", &DsnFields::diagnostic},
    };
    // Fields collect in d until a blank line ends the group. If a field occurs twice in a group,
    // the later value replaces the earlier one.
    for (const std::string &line : lines) {
        if (trim_spaces(line).empty()) {
            dsn_flush(d, out);
            continue;
        }
        for (const Field &f : fields) {
            size_t n = strlen(f.name);
            if (strncmpnc(line, f.name, n) == 0) d.*(f.field) = trim_spaces(line.substr(n));
        }
    }
    // The last group may end with the text instead of a blank line. Flushing an empty d adds
    // nothing, since its action is not "failed".
    dsn_flush(d, out);
    return out;
}

// A post of sent.log.
struct SentPost {
    long when = 0;
    std::string ref, message_id;
};

// The posts of sent.log of the last bounce_days days.
std::vector<SentPost> sent_recent(List *l, long now)
{
    std::vector<SentPost> out;
    // Days to seconds: a bounce_days of 7 keeps 604800 seconds. A post exactly that old is still
    // kept.
    long keep = ini_num(I_BOUNCE_DAYS) * 86400;
    FILE *f = fopen(file_alist(l, "sent.log").c_str(), "re");
    if (!f) return out;
    char line[1200];
    while (fgets(line, sizeof line, f)) {
        char ref[64] = "", id[1000] = "";
        SentPost p;
        // The field widths leave room for the terminating zero in ref and id. A line needs a time
        // and a reference; the Message-ID may be absent, and "-" also stands for none.
        if (sscanf(line, "%ld %63s %999s", &p.when, ref, id) < 2) continue;
        if (now - p.when > keep) continue;
        p.ref = ref;
        p.message_id = strcmp(id, "-") == 0 ? "" : id;
        out.push_back(p);
    }
    fclose(f);
    return out;
}

// The "<...>" token that follows position p of text, "" when none.
std::string id_after(const std::string &text, size_t p)
{
    size_t a = text.find_first_not_of(" \t\r\n", p);
    if (a == std::string::npos || text[a] != '<') return "";
    size_t b = text.find('>', a);
    // A token has at most 999 characters, the width sent_recent reads back. Together with the ban
    // on blanks and control characters below, this keeps an id one single word in sent.log.
    if (b == std::string::npos || b - a > 998) return "";
    std::string id = text.substr(a, b + 1 - a);
    for (char c : id)
        if ((unsigned char)c <= 0x20 || (unsigned char)c >= 0x7f) return "";
    return id;
}

}  // namespace

// Returns all failed recipients of a standard report, but at most one failure for the text forms,
// where the first line that names an address ends the search. That line becomes the evidence.
std::vector<Failure> report_failures(const std::string &body)
{
    std::vector<std::string> lines = body_lines(body);
    bool dsn = strstrnc(body, "message/delivery-status") != std::string::npos;
    for (const std::string &line : lines)
        if (strncmpnc(line, "Final-Recipient:", 16) == 0) dsn = true;
    // The standard report decides alone: its human-readable part repeats
    // the same recipients, delayed ones included.
    if (dsn) return dsn_failures(lines);
    bool mark = false;
    for (const std::string &line : lines) {
        std::string a = bare_address(bounce_line(line, mark));
        if (!a.empty()) return {{a, line.substr(0, 400)}};
    }
    return {};
}

// Ties a report to this list by one of two quoted headers: X-listMember with the member, this
// list's tag and a known reference, or the Message-ID of a recent post. Without recent posts in
// sent.log nothing can match.
bool report_refers(List *l, const std::string &member, const std::string &body)
{
    std::vector<SentPost> posts = sent_recent(l, long(time(nullptr)));
    if (posts.empty()) return false;
    // Positions found in the lower-cased copy are used to cut from body, so both strings must keep
    // the same length. The original is needed because references and Message-IDs are compared with
    // their case.
    std::string low = strlwr(body);
    std::string tag = "[" + l_nameonly(l) + "-request]";
    for (size_t p = low.find("x-listmember:"); p != std::string::npos;
         p = low.find("x-listmember:", p + 1)) {
        size_t e = body.find('\n', p);
        std::vector<std::string> w =
            words_of(body.substr(p + 13, e == std::string::npos ? std::string::npos : e - p - 13));
        // The header must read "X-listMember: MEMBER [NAME-request] REFERENCE" on one line; 13 is
        // the length of the header name with its colon.
        if (w.size() < 3 || strcmpnc(w[0], member) != 0 || strcmpnc(w[1], tag) != 0) continue;
        for (const SentPost &s : posts)
            if (w[2] == s.ref) return true;
    }
    for (size_t p = low.find("message-id:"); p != std::string::npos;
         p = low.find("message-id:", p + 1)) {
        std::string id = id_after(body, p + 11);
        if (id.empty()) continue;
        for (const SentPost &s : posts)
            if (!s.message_id.empty() && id == s.message_id) return true;
    }
    return false;
}

// Rewrites the file from sent_recent's result, so expired posts drop out with each new one. If the
// write fails the mail is not stopped, but bounces of this post cannot be matched later.
void sent_log_add(List *l, const std::string &ref, const std::string &message_id)
{
    long now = long(time(nullptr));
    std::string text;
    for (const SentPost &p : sent_recent(l, now))
        text += std::to_string(p.when) + " " + p.ref + " " +
                (p.message_id.empty() ? "-" : p.message_id) + "\n";
    std::string id = id_after(message_id, 0);
    text += std::to_string(now) + " " + ref + " " + (id.empty() ? "-" : id) + "\n";
    std::string path = file_alist(l, "sent.log");
    create_dir(path);
    if (!file_replace(path, path + ".tmp", text))
        emsg("Could not write (%.200s) %.200s", path.c_str(), strerror(errno));
}

// Returns true when this failure reaches the limit. With bounce_count 3 the first two store counts
// 1 and 2; the third returns true and leaves the address out of the file, so a member who joins
// again starts from zero.
bool failure_count(List *l, const std::string &address, const std::string &evidence)
{
    long now = long(time(nullptr)), window = ini_num(I_BOUNCE_DAYS) * 86400;
    // A bounce_count of 0 or below is raised to 1, which removes a member at the first counted
    // failure.
    long need = std::max(1L, ini_num(I_BOUNCE_COUNT));
    std::string path = file_alist(l, "failures.dat"), text;
    long count = 0;
    FILE *f = fopen(path.c_str(), "re");
    char line[400];
    while (f && fgets(line, sizeof line, f)) {
        char a[256] = "";
        long n = 0, first = 0;
        // Lines that do not parse or are past the window are not copied to text and so vanish with
        // the rewrite.
        if (sscanf(line, "%255s %ld %ld", a, &n, &first) != 3 || now - first > window) continue;
        if (strcmpnc(a, address) == 0) count = n;
        else text += line;
    }
    if (f) fclose(f);
    count++;
    imsg("Permanent failure %d of %d counted for member (%.200s): %.400s", int(count), int(need),
         address.c_str(), evidence.c_str());
    bool remove = count >= need;
    // The time stored is that of this failure, so the window runs from the member's latest counted
    // failure.
    if (!remove)
        text += address.substr(0, 200) + " " + std::to_string(count) + " " + std::to_string(now) + "\n";
    // With a limit of 1 there is nothing to remember and no file is created. An existing one is
    // still rewritten, to drop the address and old entries.
    if (need > 1 || file_exists(path)) {
        create_dir(path);
        if (!file_replace(path, path + ".tmp", text))
            emsg("Could not write (%.200s) %.200s", path.c_str(), strerror(errno));
    }
    return remove;
}

void list_remove_add(List *, const std::string &address)
{
    dmsg("List_remove_add (%s)\n", address.c_str());
    bouncelist.push_back(address);
}

// Expects f at the start of the body. A failure must name a member and quote a recent post before
// failure_count sees it. Returns 1 if at least one was counted, even when nobody reached the
// limit.
int process_bounce(List *l, FILE *f)
{
    if (!l || !l_true(l, L_BOUNCE_REMOVE)) return 0;
    if (ini_true(I_SEPARATE_LOGS)) log_setlist(l_str(l, L_LIST));
    long body_at = ftell(f);
    if (l_true(l, L_LOG_BOUNCE)) {
        log_bounce_body(f);
        fseek(f, body_at, SEEK_SET);
    }
    // Read in blocks until REPORT_MAX is reached: with full blocks of 8192 bytes the loop stops
    // after 128 of them, at 1048576 bytes.
    std::string body;
    char bf[8192];
    size_t n;
    while (body.size() < REPORT_MAX && (n = fread(bf, 1, sizeof bf, f)) > 0) body.append(bf, n);
    int counted = 0;
    for (const Failure &x : report_failures(body)) {
        bool member = false;
        for (const User &u : list_users_read(l))
            if (strcmpnc(u.name, x.address) == 0) member = true;
        if (!member) {
            imsg("The report names (%.200s), who is no member of the list", x.address.c_str());
            continue;
        }
        if (!report_refers(l, x.address, body)) {
            imsg("The report for member (%.200s) quotes no post of this list of the last %ld days, "
                 "not counted",
                 x.address.c_str(), ini_num(I_BOUNCE_DAYS));
            continue;
        }
        // The address is only noted here; users.lst is rewritten once for all of them in
        // list_remove_now. An address noted twice does no harm, as users_del no longer finds it
        // the second time.
        if (failure_count(l, x.address, x.evidence)) list_remove_add(l, x.address);
        counted++;
    }
    return counted > 0;
}

void list_remove_lots(List *l, const std::vector<std::string> &addresses, const std::string &why)
{
    imsg("List_remove_lots called\n");
    // Cut at the first line break, because the reason is written as one "# " line above each
    // address.
    std::string reason = why.substr(0, why.find_first_of("\r\n")).substr(0, 200);
    std::string path = file_alist(l, "removed.log");
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Works on a copy. The list's own chain is replaced only after users.lst was written, so a
    // failed write leaves the members in memory as they were.
    UserChain chain = list_users_read(l);
    std::string record;
    for (std::string a : addresses) {
        if (!a.empty() && a[0] == '<') a.erase(0, 1);
        a = a.substr(0, a.find('>'));
        imsg("User {%.200s} is being removed from list (%.200s)", a.c_str(), l_str(l, L_LIST).c_str());
        if (!users_del(chain, a)) continue;
        stats_add(l, 6, 0);
        record += "# " + reason + "\n" + a.substr(0, 200) + "\n";
    }
    if (fd >= 0) {
        ssize_t w = write(fd, record.data(), record.size());
        // The record is synced to disk before users.lst changes, so a crash between the two leaves
        // a trace of the removal. A failure here is logged and does not stop the removal.
        if (w != ssize_t(record.size()) || fsync(fd) != 0)
            emsg("Could not write (%.200s) %.200s", path.c_str(), strerror(errno));
        close(fd);
    }
    if (users_write(l, chain)) list_users_set(l, chain);
}

void list_remove_now(List *l)
{
    if (l && !bouncelist.empty()) list_remove_lots(l, bouncelist, "remove_now");
    // Cleared also when l is null, so that no address is carried over to another list.
    bouncelist.clear();
}

// Mails removed.log and then rotates it; without the file there is nothing to do. If the mail file
// cannot be written it returns before the rotation, and the log stays for the next run.
void remove_send(List *l)
{
    set_template_variables(l);
    std::string log = file_alist(l, "removed.log");
    std::string text;
    FILE *f = fopen(log.c_str(), "re");
    if (!f) return;
    char bf[4096];
    size_t n;
    while ((n = fread(bf, 1, sizeof bf, f)) > 0) text.append(bf, n);
    fclose(f);
    const std::string &mod = l_str(l, L_MODERATOR);
    imsg("List %.200s Emailing removed.log to %.200s\n", l_str(l, L_LIST).c_str(), mod.c_str());
    std::string mail = file_alist(l, "removed.email");
    std::string head = "From: " + list_request(l) + "\nTo: " + mod +
                       "\nSubject: CORVEL: Users auto removed from " + list_email(l) + "\n\n";
    if (!file_replace(mail, mail + ".tmp", head + text)) {
        emsg("Could not write (%.200s)", mail.c_str());
        return;
    }
    std::string first = mod.substr(0, mod.find_first_of(", \t"));
    email_file(mail, first, "", l);
    unlink((log + "5").c_str());
    // Goes from the highest number down, so each target name is already free: 4 becomes 5, 3
    // becomes 4, 2 becomes 3, and then the current log becomes 2. Counting upwards would overwrite
    // the older logs.
    for (int i = 4; i >= 2; i--)
        rename((log + std::to_string(i)).c_str(), (log + std::to_string(i + 1)).c_str());
    rename(log.c_str(), (log + "2").c_str());
}
