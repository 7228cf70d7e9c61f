// The autoresponder's decisions: its configuration file, the header values,
// the bounce, list and robot tests, the history files (one per delivery
// address, rewritten through a unique temporary name) and the checked form
// of the address the reply goes to.
#include "tools/orvreply.h"
#include "tcplib2.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

// Decides whether an incoming mail gets an automatic reply and which addresses that reply uses.
// Header lines are fed in one at a time and collect in an or_header, which the reply address, the
// threading value and the bounce tests are later drawn from. A message that passes those tests
// goes to claim_reply, which looks the sender up in the history and records the reply under one
// lock. The configuration must be read before the first header line, because ignored header names
// are matched as lines arrive. Logging uses the process and user ids that or_log_init stores, so
// that call comes first.
static std::string log_name = "orvreply.log";
static int my_pid, my_uid;
static bool or_debug_on = false;

void or_set_debug(bool on) { or_debug_on = on; }

void or_log_init(const char *argv0) {
    my_pid = int(getpid());
    my_uid = int(getuid());
    log_name = robot_log_name(argv0, "orvreply.log");
}

const std::string &or_log_name() { return log_name; }

// Formats the message once and writes it twice: to standard output without the ids, and to the log
// with them. Text beyond 2047 characters is cut; the 2200 bytes of line leave room for that, both
// numbers, the fixed characters and the kind.
static void log_line(const char *kind, const char *fmt, va_list ap) {
    char text[2048];
    vsnprintf(text, sizeof text, fmt, ap);
    char line[2200];
    int n = snprintf(line, sizeof line, "%d[USER=%d], %s%s", my_pid, my_uid, kind, text);
    if (n < 0)
        return;
    printf("%s%s", kind, text);
    log_append(log_name.c_str(), line);
}

void or_error(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    log_line("ERROR: ", fmt, ap);
    va_end(ap);
}

void or_debug(const char *fmt, ...) {
    if (!or_debug_on)
        return;
    va_list ap;
    va_start(ap, fmt);
    log_line("", fmt, ap);
    va_end(ap);
}

// Splits text at commas into non-empty words.
static std::vector<std::string> comma_list(const std::string &text, bool lower) {
    std::vector<std::string> out;
    size_t p = 0;
    // The "<=" admits the position just after a trailing comma: "a," gives p = 2, equal to the
    // size, and the empty word found there is dropped.
    while (p <= text.size()) {
        size_t e = text.find(',', p);
        std::string w = text.substr(p, e == std::string::npos ? std::string::npos : e - p);
        if (lower)
            for (char &ch : w)
                ch = char(tolower((unsigned char)ch));
        if (!w.empty())
            out.push_back(w);
        if (e == std::string::npos)
            break;
        p = e + 1;
    }
    return out;
}

// Each line is a key and a value separated by blanks, and only the first word of the value counts,
// so a comma list must be written without spaces. Unknown keys and keys without a value change
// nothing, and a repeated key overrides the earlier one.
void or_read_conf(const char *path, or_conf &c) {
    FILE *f = fopen(path, "re");
    if (!f)
        return;
    char buf[1999];
    while (fgets(buf, sizeof buf, f)) {
        char *save = nullptr;
        char *k = strtok_r(buf, " \t\r\n", &save);
        char *v = k ? strtok_r(nullptr, " \t\r\n", &save) : nullptr;
        if (!v)
            continue;
        std::string val = std::string(v).substr(0, OR_TEXTMAX);
        if (!strcmp(k, "smtphost"))
            c.smtphost = val;
        else if (!strcmp(k, "smtpport"))
            c.smtpport = atoi(val.c_str());
        else if (!strcmp(k, "bind_out"))
            c.bind_out = val;
        else if (!strcmp(k, "ignore_if_from"))
            c.ignore_from = comma_list(val, true);
        else if (!strcmp(k, "ignore_if_header"))
            c.ignore_header = comma_list(val, false);
        else if (!strcmp(k, "keep_history"))
            c.keep_history = strcasecmp(val.c_str(), "true") == 0;
        else if (!strcmp(k, "history_timeout") || !strcmp(k, "days"))
            c.history_timeout = atol(val.c_str());
        else if (!strcmp(k, "history_path"))
            c.history_path = val;
    }
    fclose(f);
    // atol gives 0 for text that is not a number, so "days abc" ends up as 1 here, as do zero and
    // negative values.
    if (c.history_timeout < 1)
        c.history_timeout = 1;  // never more than one reply a day
}

std::string fix_email(const std::string &text) {
    bool quoted = false;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '"')
            quoted = !quoted;
        else if (text[i] == '<' && !quoted) {
            size_t gt = text.find('>', i);
            if (gt != std::string::npos)
                return text.substr(i, gt - i + 1);
            break;
        }
    }
    size_t p = text.find_first_not_of(" \t");
    // A blank header value becomes "<>", which differs from the "" of an absent header and which
    // null_path recognises.
    if (p == std::string::npos)
        return "<>";
    size_t e = text.find_first_of(" \t", p);
    std::string w = text.substr(p, e == std::string::npos ? std::string::npos : e - p).substr(0, 100);
    return "<" + w + ">";
}

// Bracketed and cut to the result's limit.
static std::string bracketed(const std::string &r) {
    std::string out = !r.empty() && r[0] == '<' ? r : "<" + r + ">";
    return out.substr(0, OR_TEXTMAX);
}

// The address from a "<": through the next ">"; "" with an error when invalid.
static std::string angle_part(const char *s) {
    const char *gt = strchr(s, '>');
    if (!gt) {
        or_error("Invalid email address (mis-matched angle brackets): {%s}.\n", s);
        return "";
    }
    std::string r(s, size_t(gt - s + 1));
    // An odd count means that the ">" found lies inside a quoted string: <"a>b"@c> is cut to <"a>,
    // which holds one quote and is refused.
    size_t quotes = 0;
    for (char ch : r)
        quotes += ch == '"';
    if (quotes % 2) {
        or_error("Invalid email address (mis-matched quotes in local part): {%s}.\n", s);
        return "";
    }
    return r;
}

std::string fix_email_envelope(const char *addr) {
    if (!addr) {
        or_error("Invalid email address (it is blank).\n");
        return "";
    }
    const char *s = addr + strspn(addr, " \t");
    // Text without any "@" gives the null path, not the "" that tells the caller of an error.
    if (!strchr(s, '@'))
        return "<>";
    const char *word = s;
    for (const char *p = s; *p;) {
        if (*p == '"') {
            const char *q = strchr(p + 1, '"');
            if (!q) {
                or_error("Invalid email address (mis-matched quotes in line): (%s).\n", s);
                return "";
            }
            // A closing quote directly before "@" ends a quoted local part, which is kept with its
            // quotes and blanks, as in "a b"@x.org. Any other quoted string is treated as a
            // display name: it is skipped and the word starts again after it.
            if (q[1] == '@') {
                size_t n = strcspn(q + 1, " \t");
                return bracketed(std::string(p, size_t(q + 1 - p)) + std::string(q + 1, n));
            }
            p = q + 1;
            word = p;
        } else if (*p == '<') {
            std::string r = angle_part(p);
            return r.empty() ? r : bracketed(r);
        } else if (*p == '@') {
            size_t n = strcspn(p, " \t");
            return bracketed(std::string(word, size_t(p - word)) + std::string(p, n));
        } else if (*p == ' ' || *p == '\t') {
            word = ++p;
        } else
            p++;
    }
    // Reached when every "@" was inside skipped quotes, as in "a@b" c.
    return "<>";
}

// Value of a header line whose name (lower case, with colon) starts it; null otherwise.
static const char *header_value(const char *line, const char *name) {
    size_t n = strlen(name);
    return strncasecmp(line, name, n) == 0 ? line + n : nullptr;
}

static std::string cut(const char *v) { return std::string(v).substr(0, OR_TEXTMAX); }

// The header value without leading and trailing blanks, in lower case.
static std::string lower_trim(const char *v) {
    std::string s = v;
    size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
    s = b == std::string::npos ? "" : s.substr(b, e - b + 1);
    for (char &ch : s)
        ch = char(tolower((unsigned char)ch));
    return s;
}

// Precedence bulk, list or junk, and Auto-Submitted other than "no", mark
// mail that is not to be answered (RFC 3834).
static void mark_bulk(const char *line, or_header &h) {
    const char *v;
    if ((v = header_value(line, "precedence:"))) {
        std::string p = lower_trim(v);
        if (p == "bulk" || p == "list" || p == "junk") {
            or_error("bounce header found Precedence: %s\n", p.c_str());
            h.marked = true;
        }
    } else if ((v = header_value(line, "auto-submitted:"))) {
        std::string a = lower_trim(v);
        // Only the first word counts, so parameters and comments do not disturb the test: "no
        // (manual)" gives "no", while "auto-replied; x=y" gives "auto-replied" and marks the mail.
        // An empty value is not "no" either and marks it too.
        std::string word = a.substr(0, a.find_first_of(" \t(;"));
        if (word != "no") {
            or_error("bounce header found Auto-Submitted: %s\n", a.c_str());
            h.marked = true;
        }
    }
}

// The list headers and the ignore_if_header names.
static void mark_lists(const or_conf &c, const char *line, or_header &h) {
    // X-Autoresponder: is also the line this robot puts into its own replies, so two responders of
    // this kind do not answer each other. The marks are only ever set, so one matching line
    // anywhere in the header is enough.
    static const char *lists[] = {"X-Mailing-List:", "X-Autoresponder:", "X-MailList:", "Mailing-List:",
                                  "List-Id:", "List-Unsubscribe:", "List-Post:"};
    for (const char *l : lists)
        if (strncasecmp(line, l, strlen(l)) == 0) {
            or_error("bounce header found %s\n", l);
            h.marked = true;
        }
    mark_bulk(line, h);
    const char *colon = strchr(line, ':');
    if (c.ignore_header.empty() || !colon)
        return;
    // The whole name before the colon is compared, ignoring case, so names in ignore_if_header are
    // written without a colon.
    std::string name(line, size_t(colon - line));
    for (const std::string &n : c.ignore_header)
        if (strcasecmp(n.c_str(), name.c_str()) == 0) {
            or_error("bounce header found in ignore_if_header setting\n");
            h.marked = true;
        }
}

// A continuation line of the threading headers joins its header's value.
static void continuation(const char *line, or_header &h) {
    // The leading blanks of the folded line shrink to one space. The size limits below are tested
    // before appending, so a value can pass its limit by one line and then stops growing.
    // Continuations of other headers are dropped.
    std::string more = std::string(" ") + (line + strspn(line, " \t"));
    if (h.last == "references" && h.references.size() < 8000)
        h.references += more;
    else if (h.last == "in-reply-to" && h.in_reply_to.size() < 2000)
        h.in_reply_to += more;
    else if (h.last == "message-id" && h.msgid.size() < 2000)
        h.msgid += more;
    else if (h.last == "x-loop" && !h.loops.empty())
        h.loops.back() += more;
}

// Expects the lines in header order with their line ends removed, since a continuation is tied to
// the line before it through h.last. A repeated header replaces the earlier value, except X-Loop,
// whose values are all kept.
void or_header_line(const or_conf &c, const char *line, or_header &h) {
    const char *v;
    if (line[0] == ' ' || line[0] == '\t') {
        continuation(line, h);
        return;
    }
    const char *colon = strchr(line, ':');
    // Set for every line that is not a continuation. A line without a colon clears it, so
    // continuations after that line are not added to an older header.
    h.last = colon ? lower_trim(std::string(line, size_t(colon - line)).c_str()) : "";
    if ((v = header_value(line, "message-id:")))
        h.msgid = v;
    else if ((v = header_value(line, "references:")))
        h.references = v;
    else if ((v = header_value(line, "in-reply-to:")))
        h.in_reply_to = v;
    else if ((v = header_value(line, "x-loop:")))
        h.loops.push_back(v);
    // Names are matched from the start of the line, so "X-Rcpt-To:" cannot be taken for "To:".
    // These values are cut to OR_TEXTMAX, while the threading values above are stored whole
    // because they can hold many ids.
    if ((v = header_value(line, "to:")))
        h.own = fix_email(cut(v));
    else if ((v = header_value(line, "x-rcpt-to:")))
        h.rcpt_to = fix_email(cut(v));
    else if ((v = header_value(line, "from:"))) {
        h.from = fix_email(cut(v));
        h.from_text = cut(v);
        h.has_from_text = *v != '\0';
    } else if ((v = header_value(line, "sender:")))
        h.sender = fix_email(cut(v));
    else if ((v = header_value(line, "reply-to:")))
        h.reply_to = fix_email(cut(v));
    else if ((v = header_value(line, "subject:")))
        h.subject = cut(v);
    else if ((v = header_value(line, "return-path:"))) {
        h.return_path = fix_email(cut(v));
        h.has_return_path = true;
    }
    mark_lists(c, line, h);
}

std::string or_reply_address(const or_header &h) {
    if (!h.reply_to.empty())
        return h.reply_to;
    if (!h.from.empty())
        return h.from;
    return h.sender;
}

// Empty, or "<" and ">" with only blanks or tabs between them.
static bool null_path(const char *t) {
    t += strspn(t, " \t");
    if (!*t)
        return true;
    if (*t != '<')
        return false;
    t++;
    t += strspn(t, " \t");
    return *t == '>';
}

// The message ids ("<...>") of a header value.
static std::vector<std::string> msg_ids(const std::string &v) {
    std::vector<std::string> ids;
    size_t p = 0;
    while ((p = v.find('<', p)) != std::string::npos) {
        size_t e = v.find('>', p);
        if (e == std::string::npos)
            break;
        std::string id = v.substr(p, e - p + 1);
        // An id with a blank inside is skipped because or_references joins ids with spaces and its
        // caller splits them there again. The size test drops an empty "<>".
        if (id.find_first_of(" \t\r\n") == std::string::npos && id.size() > 2)
            ids.push_back(id);
        p = e + 1;
    }
    return ids;
}

std::string or_references(const or_header &h) {
    std::vector<std::string> ids = msg_ids(h.references);
    if (ids.empty()) {
        std::vector<std::string> irt = msg_ids(h.in_reply_to);
        // In-Reply-To stands in for missing References only when it names exactly one id; with
        // several there is no telling which one is the parent.
        if (irt.size() == 1)
            ids = irt;
    }
    // The message's own id goes last, since the sending code takes the last id for the reply's
    // In-Reply-To. References <a@x> <b@x> with Message-ID <c@x> give "<a@x> <b@x> <c@x>".
    std::vector<std::string> own = msg_ids(h.msgid);
    if (!own.empty())
        ids.push_back(own[0]);
    std::string out;
    for (const std::string &id : ids)
        out += (out.empty() ? "" : " ") + id;
    return out;
}

// The local part of an address in angle brackets or bare, lower case.
static std::string local_part(const char *addr) {
    std::string a = fix_email(addr);
    // fix_email returns at least the two brackets, so the subtraction cannot wrap. Without an "@"
    // the next line keeps the whole text, so a bare MAILER-DAEMON is recognised as well.
    a = a.substr(1, a.size() - 2);
    a = a.substr(0, a.find('@'));
    for (char &ch : a)
        ch = char(tolower((unsigned char)ch));
    return a;
}

// An envelope sender that is a list or mail system: MAILER-DAEMON,
// owner-..., ...-request.
static bool robot_sender(const char *mailfrom) {
    std::string l = local_part(mailfrom);
    const std::string req = "-request";
    // Something must stand before "-request": "news-request" matches, "-request" alone does not.
    // The size test also keeps the subtraction from wrapping.
    return l == "mailer-daemon" || l.compare(0, 6, "owner-") == 0 ||
           (l.size() > req.size() && l.compare(l.size() - req.size(), req.size(), req) == 0);
}

// Goes through all groups of tests instead of stopping at the first hit, so the log shows the
// different reasons a message was refused.
bool or_bounce(const or_conf &c, const or_header &h, const char *mailfrom, const std::vector<std::string> &own) {
    bool bounce = h.marked;
    for (const std::string &loop : h.loops)
        for (const std::string &o : own) {
            // An empty search string is found in every text, so without this skip any X-Loop
            // header would count as our own.
            if (o.size() <= 2)
                continue;  // no address ("" or "<>")
            std::string a = o[0] == '<' ? o.substr(1, o.size() - 2) : o;
            if (strcasestr(loop.c_str(), a.c_str())) {
                or_error("bounce header found X-Loop: %s\n", loop.c_str());
                bounce = true;
            }
        }
    // Lowered once for both searches below; the ignore_if_from words were already lowered when the
    // configuration was read. They match anywhere in the address, so a domain or part of one works
    // as well.
    std::string from = h.from;
    for (char &ch : from)
        ch = char(tolower((unsigned char)ch));
    for (const char *b : {"postmaster@", "mailer-daemon@", "autoresponder@"})
        if (from.find(b) != std::string::npos) {
            or_error("bounce detect: %s\n", b);
            bounce = true;
        }
    for (const std::string &w : c.ignore_from)
        if (from.find(w) != std::string::npos) {
            or_error("bounce detect: ignore_if_from setting\n");
            bounce = true;
            break;
        }
    // null_path also accepts an empty string, so the flag is needed: without it mail that has no
    // Return-Path header at all would count as a bounce.
    if (h.has_return_path && null_path(h.return_path.c_str())) {
        or_error("no Return-Path: header\n");
        bounce = true;
    }
    // A null pointer means the envelope sender is not known, and both tests are skipped. An empty
    // string is a null sender and counts as a bounce.
    if (mailfrom && null_path(mailfrom)) {
        or_error("bounce detect; 'MAIL FROM:%s' given to TRELK\n", mailfrom);
        bounce = true;
    } else if (mailfrom && robot_sender(mailfrom)) {
        or_error("bounce detect; 'MAIL FROM:%s' is a list or mail system\n", mailfrom);
        bounce = true;
    }
    return bounce;
}

// Creates each missing directory of path (up to its last "/"), mode 0770.
static void make_parents(const std::string &path) {
    // The search starts at 1 to pass over a leading "/". mkdir's result is ignored because the
    // directories usually exist already; a real failure shows when the history file is opened.
    for (size_t p = path.find('/', 1); p != std::string::npos; p = path.find('/', p + 1))
        mkdir(path.substr(0, p).c_str(), 0770);
}

std::string or_history_file(const std::string &dir, const std::string &key, bool make_dirs) {
    std::string addr = key;
    if (!addr.empty() && addr[0] == '<')
        addr.erase(0, 1);
    if (!addr.empty() && addr.back() == '>')
        addr.pop_back();
    // The address comes from mail: no separator, no hidden name, a bounded
    // length; the directory letters are never "." either.
    addr = safe_file_name(addr, 200);
    if (addr.empty())
        return "";
    std::string local = addr.substr(0, addr.find('@'));
    char c[4];
    for (int i = 0; i < 4; i++) {
        // Short local parts are filled up with "z", so "al" goes to "al/zz". Dots become "_"
        // because two of them in a row would name the parent directory.
        c[i] = size_t(i) < local.size() ? local[size_t(i)] : 'z';
        if (c[i] == '.')
            c[i] = '_';
    }
    std::string d = dir;
    if (d.empty() || (d.back() != '/' && d.back() != '\\'))
        d += '/';
    d += std::string(c, 2) + "/" + std::string(c + 2, 2) + "/";
    // The four characters of ".his" are not counted here, so an accepted path has at most 492
    // characters.
    if (d.size() + addr.size() >= 489)
        return "";
    std::string file = d + addr + ".his";
    if (make_dirs)
        make_parents(file);
    return file;
}

// Time and address of one history line; false when it has no words.
static bool history_entry(const char *line, long &t, std::string &addr) {
    char a[500] = "";
    // A blank line makes sscanf return EOF, which is below 1 as well. A line with only a number
    // passes, with an empty address.
    if (sscanf(line, "%ld %499s", &t, a) < 1)
        return false;
    addr = a;
    return true;
}

// An entry stops counting at the exact second its period ends: with 7 days, one made at 1000000
// holds through 1604799 and has expired at 1604800.
static bool current(const or_conf &c, long t, time_t now) { return now < t + c.history_timeout * 86400; }

// Writes the current lines of file through a unique temporary name renamed over it.
// Opens a history file for reading, never through a symbolic link.
static FILE *open_read(const std::string &file) {
    // O_NOFOLLOW refuses a link only in the last path component; links among the directories above
    // are still followed.
    int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    FILE *f = fd < 0 ? nullptr : fdopen(fd, "r");
    if (fd >= 0 && !f)
        close(fd);
    return f;
}

// A line appended to the old file between the reading and the rename would be lost, so the caller
// should hold the lock that claim_reply takes.
static void rewrite_history(const or_conf &c, const std::string &file, time_t now) {
    FILE *in = open_read(file);
    if (!in)
        return;
    // The temporary file lies beside the target, so the rename stays within one file system and
    // readers see either the old file or the complete new one. mkostemp writes the final name into
    // its argument, hence the writable copy.
    std::string tmp = file + ".XXXXXX";
    std::vector<char> name(tmp.begin(), tmp.end());
    name.push_back('\0');
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        or_error("Failed to create temp file '%s', %s\n", name.data(), strerror(errno));
        fclose(in);
        return;
    }
    fchmod(fd, 0600);
    FILE *out = fdopen(fd, "w");
    char line[500];
    while (fgets(line, sizeof line, in)) {
        long t;
        std::string a;
        if (history_entry(line, t, a) && current(c, t, now))
            fprintf(out, "%ld %s\n", t, a.c_str());
    }
    fclose(in);
    // The data must be on disk before the rename; otherwise a crash could leave an incomplete file
    // under the real name. fclose then closes fd too, as out owns it.
    bool ok = fflush(out) == 0 && fsync(fd) == 0;
    fclose(out);
    if (!ok || rename(name.data(), file.c_str()) != 0) {
        or_error("Failed to rename new history file '%s' to '%s', %s\n", name.data(), file.c_str(), strerror(errno));
        // The old file stays in place when this fails. Its expired lines do no harm, since every
        // lookup tests the time again.
        unlink(name.data());
    }
}

// Opens the history file for reading, retrying a few times unless it is missing.
static FILE *open_history(const std::string &file) {
    for (int i = 0; i < 4; i++) {
        FILE *f = open_read(file);
        // A missing file is the normal case for a key's first reply and returns at once. Other
        // failures are tried four times with a third of a second after each, about 1.3 seconds in
        // all.
        if (f || errno == ENOENT)
            return f;
        usleep(333000);
    }
    return nullptr;
}

bool check_history(const or_conf &c, const std::string &key, const std::string &addr, time_t now) {
    std::string file = or_history_file(c.history_path, key, true);
    if (file.empty()) {
        or_error("history_file username too long, likely hacking attempt\n");
        // A refused file name counts as answered, so in doubt no reply is sent.
        return true;
    }
    // A file that cannot be opened counts as not answered here, but claim_reply still needs
    // add_history to succeed before it allows a reply.
    FILE *f = open_history(file);
    if (!f)
        return false;
    bool answered = false, expired = false;
    char line[499];
    while (fgets(line, sizeof line, f)) {
        long t;
        std::string a;
        if (!history_entry(line, t, a))
            continue;
        if (!current(c, t, now)) {
            // The search goes on after an expired line, even one for the same address, because
            // newer entries are appended further down.
            expired = true;
            continue;
        }
        if (strcasecmp(a.c_str(), addr.c_str()) == 0) {
            answered = true;
            break;
        }
    }
    fclose(f);
    // Done after the loop and with the file closed, so it happens at most once per call, also when
    // the address was found.
    if (expired)
        rewrite_history(c, file, now);
    return answered;
}

bool add_history(const or_conf &c, const std::string &key, const std::string &addr, time_t now) {
    std::string file = or_history_file(c.history_path, key, true);
    int fd = file.empty() ? -1 : open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        or_error("Failed to append to '%s', %s\n", file.c_str(), strerror(errno));
        return false;
    }
    // Holds a time of up to 20 characters, a blank, an address within OR_TEXTMAX and the newline,
    // 521 at most. Callers must keep addr within that limit, because n is used as the length to
    // write.
    char b[600];
    int n = snprintf(b, sizeof b, "%ld %s\n", long(now), addr.c_str());
    // The line goes out in a single write on a descriptor opened with O_APPEND, so it lands at the
    // end of the file. A short write or a failed fsync counts as no record.
    bool ok = write(fd, b, size_t(n)) == n && fsync(fd) == 0;
    close(fd);
    if (!ok)
        or_error("Failed to append to '%s', %s\n", file.c_str(), strerror(errno));
    return ok;
}

or_claim claim_reply(const or_conf &c, const std::string &key, const std::string &addr, time_t now) {
    // Creates the directories as well, so the one to be locked exists before it is opened.
    std::string file = or_history_file(c.history_path, key, true);
    int dir = -1;
    if (!file.empty()) {
        // The lock is on the directory rather than the file because rewrite_history replaces the
        // file: a lock on the old one would not stop a process that opens the new one. Keys that
        // share the four directory letters therefore wait for each other too.
        dir = open(file.substr(0, file.rfind('/')).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dir < 0 || flock(dir, LOCK_EX) != 0)
            or_error("Cannot lock the history directory of '%s', %s\n", file.c_str(), strerror(errno));
    }
    // The entry is added only when the check found none, and before any reply is sent, so a second
    // copy waiting for the lock finds it and gets OR_ANSWERED.
    or_claim r = check_history(c, key, addr, now) ? OR_ANSWERED : add_history(c, key, addr, now) ? OR_CLAIMED : OR_NO_RECORD;
    if (dir >= 0)
        close(dir);  // drops the lock
    return r;
}
