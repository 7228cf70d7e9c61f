// Drop takeover and message intake of the list server: each list drop is
// taken over under the writer's locks, split into messages, and each
// message's header is read, bounces, loops and floods are recognised, an
// approval is looked for, and a post is distributed, sent to the moderator
// or refused. The progress through a taken-over drop is recorded beside it
// after every transaction, so that a restart or a failed delivery resumes
// there: a drop is never lost and only an interrupted transaction repeats.
// Also the reply collected for each message. Serves the scan cycle.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "corvel.h"
#include "l_lib.h"
#include "l_locks.h"
#include "l_mail.h"
#include "spool_hash.h"

MsgState msg;

namespace {

// The drop in hand: its ".old" file, the position file beside it and the
// start of the message being processed.
struct Progress {
    bool active = false;
    std::string pos;       // ".old" name followed by ".pos"
    long long ino = 0;     // identity of the ".old" file it belongs to
    long long size = 0;
    long offset = 0;       // start of the message in hand
    int served = 0;        // its recipients already served
    long first_fail = 0;   // first failed attempt at this point, 0 none
    bool keep_fail = false;  // a retry pass: transactions do not restart the 8 hours
};
Progress prog;
// A message processed under an approval already given (a released held post).
bool force_approved = false;

std::vector<std::string> rlist;
std::string rsubject;
size_t rsize = 0;    // bytes of the reply so far
bool rcut = false;   // the reply reached its limit
// A reply is cut at this size, with a line saying so.
const size_t REPLY_MAX = 1 << 20;

void rmsg_add(const char *text)
{
    size_t n = strlen(text) + 1;
    if (rcut) return;
    if (rsize + n > REPLY_MAX) {
        rcut = true;
        rlist.push_back("(The reply is cut here: it reached 1 MB, the rest is left out)");
        imsg("Reply cut at %d bytes", int(rsize));
        return;
    }
    rsize += n;
    rlist.push_back(text);
}

bool starts_nc(const std::string &line, const char *word)
{
    return strncmpnc(line, word, strlen(word)) == 0;
}

void chop(std::string &line)
{
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
}

bool read_line(FILE *f, std::string &line)
{
    line.clear();
    int c;
    while ((c = getc(f)) != EOF) {
        line += char(c);
        if (c == '\n') break;
    }
    return !line.empty();
}

// Writes the position file through a temporary name.
void progress_write()
{
    if (!prog.active) return;
    std::string text = std::to_string(prog.offset) + " " + std::to_string(prog.served) + " " +
                       std::to_string(prog.ino) + " " + std::to_string(prog.size) + " " +
                       std::to_string(prog.first_fail) + "\n";
    if (!file_replace(prog.pos, prog.pos + ".tmp", text))
        emsg("Could not record the progress of the drop (%.200s) %.200s", prog.pos.c_str(),
             strerror(errno));
}

// Reads the position file of a ".old" file; false when there is none that
// belongs to this very file.
bool progress_load(const std::string &old, const struct stat &st)
{
    prog = Progress{};
    prog.active = true;
    prog.pos = old + ".pos";
    prog.ino = (long long)st.st_ino;
    prog.size = (long long)st.st_size;
    FILE *f = fopen(prog.pos.c_str(), "re");
    if (!f) return false;
    long off = 0, fail = 0;
    int served = 0;
    long long ino = 0, size = 0;
    int n = fscanf(f, "%ld %d %lld %lld %ld", &off, &served, &ino, &size, &fail);
    fclose(f);
    if (n != 5 || ino != prog.ino || size != prog.size || off < 0 || off > size || served < 0)
        return false;
    prog.offset = off;
    prog.served = served;
    prog.first_fail = fail;
    imsg("Resuming drop (%.200s) at %ld with %d recipients served", old.c_str(), off, served);
    return true;
}

// Opens a file for reading without following a symbolic link.
FILE *open_read(const std::string &name)
{
    int fd = open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return nullptr;
    FILE *f = fdopen(fd, "r");
    if (!f) close(fd);
    return f;
}

FILE *open_write(const std::string &name, const char *how)
{
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
    flags |= how[0] == 'a' ? O_APPEND : O_TRUNC;
    int fd = open(name.c_str(), flags, 0600);
    if (fd < 0) return nullptr;
    FILE *f = fdopen(fd, how);
    if (!f) close(fd);
    return f;
}

// Processes one message of the drop; SEND_RETRY leaves the drop for later.
int process_part(List *l, const std::string &work, int mode, bool last)
{
    const char *addr = l ? l_str(l, L_LIST).c_str() : "listserv";
    if (last) imsg("Processing drop file for (%.200s)", addr);
    else imsg("Processing multi part drop file for (%.200s)", addr);
    int r = process_file(l, work, mode, 0);
    if (r == SEND_RETRY) {
        if (!prog.first_fail) prog.first_fail = long(time(nullptr));
        progress_write();
    }
    return r;
}

}  // namespace

std::string list_drop(const List *l, const std::string &suffix)
{
    std::string base = list_dropbase(ini_get(I_DROP_PATH2), lists_drop_path, ini_get(I_DROP_PATH));
    std::string dom = (l && !l_true(l, L_LIST_GLOBAL)) ? l_str(l, L_DOMAIN) : "";
    std::string name = l ? l_nameonly(l) : "listserv";
    return list_droppath(base, name, dom, suffix, ini_get(I_INVALID_CHARS).c_str(),
                         atoi(ini_get(I_HASH_SPOOL).c_str()));
}

std::string corvel::drop_file(const List *l, const std::string &address)
{
    std::string suffix;
    std::string name = l ? l_nameonly(l) : "listserv";
    if (address.size() > name.size()) suffix = address.substr(name.size());
    return list_drop(l, suffix);
}

std::string drop_rename(const std::string &drop, std::string &reason)
{
    reason.clear();
    std::string old = drop + ".old";
    struct stat st;
    if (lstat(old.c_str(), &st) == 0) {
        if (st.st_size > 0) return old;
        if (unlink(old.c_str()) != 0) {
            reason = "Can't remove empty file (" + old.substr(0, 200) + ") (" + strerror(errno) + ") ";
            return "";
        }
    }
    if (lstat(drop.c_str(), &st) != 0) return "";
    if (st.st_size == 0) {
        reason = "File is empty";
        return "";
    }
    if (!list_lock_drop(drop)) {
        reason = "Cant lock file, must be being written " + drop.substr(0, 200);
        return "";
    }
    std::string result;
    int fd = open(drop.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT)
            reason = "Can't open file (" + drop.substr(0, 200) + ") (" + strerror(errno) + ")";
    } else if (!list_flock_drop(fd)) {
        reason = std::string("Cant lock file, must be being written ") + strerror(errno);
    } else {
        struct stat a, b;
        // The writer may have replaced the file between open and lock.
        if (fstat(fd, &a) != 0 || lstat(drop.c_str(), &b) != 0 || a.st_ino != b.st_ino ||
            a.st_dev != b.st_dev)
            reason = "Drop file changed while locking " + drop.substr(0, 200);
        else if (rename(drop.c_str(), old.c_str()) != 0)
            reason = "Cant rename " + drop.substr(0, 200) + " as " + old.substr(0, 200) + " " +
                     strerror(errno);
        else
            result = old;
        if (!list_unflock_drop(fd)) emsg("mdrop_check: Cant unlock drop.old file {%.200s}", old.c_str());
    }
    if (fd >= 0) close(fd);
    list_unlock_drop(drop);
    return result;
}

int file_backup(const std::string &path)
{
    const std::string &v = ini_get(I_BACKUP_SIZE);
    long limit = atol(v.c_str());
    if (limit < 0) return 1;
    if (limit == 0) limit = 1000000;
    FILE *in = open_read(path);
    if (!in) return 0;
    std::string b1 = path + "_b1", b2 = path + "_b2";
    FILE *out = open_write(b1, "a");
    if (!out) {
        fclose(in);
        return 0;
    }
    char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, in)) > 0) fwrite(buf, 1, n, out);
    fclose(in);
    fclose(out);
    if (file_size(b1) > limit) {
        unlink(b2.c_str());
        rename(b1.c_str(), b2.c_str());
    }
    return 1;
}

int progress_served() { return prog.active ? prog.served : 0; }

void progress_save(int served)
{
    if (!prog.active) return;
    prog.served = served;
    if (!prog.keep_fail) prog.first_fail = 0;
    progress_write();
}

void progress_keep_fail(bool keep) { prog.keep_fail = keep; }

// The snapshot file of the drop in hand: beside its position file.
static std::string snapshot_path()
{
    return prog.pos.substr(0, prog.pos.size() - 4) + ".rcpt";
}

bool snapshot_load(PostSnap &s)
{
    s = PostSnap{};
    if (!prog.active) return false;
    FILE *f = open_read(snapshot_path());
    if (!f) return false;
    std::string line;
    read_line(f, line);
    char ref[64] = "";
    long off = -1;
    long long ino = 0;
    long count = -1;
    bool ok = sscanf(line.c_str(), "snapshot %ld %lld %63s %d %d %d %ld", &off, &ino, ref,
                     &s.archived, &s.pass, &s.told, &count) == 7 &&
              off == prog.offset && ino == prog.ino;
    while (ok && read_line(f, line)) {
        chop(line);
        s.rcpts.push_back(line);
    }
    fclose(f);
    if (!ok || long(s.rcpts.size()) != count) {
        s = PostSnap{};
        return false;
    }
    s.ref = ref;
    return true;
}

bool snapshot_save(const PostSnap &s)
{
    if (!prog.active) return true;  // a message outside a drop: kept in memory only
    std::string text = "snapshot " + std::to_string(prog.offset) + " " + std::to_string(prog.ino) +
                       " " + s.ref + " " + std::to_string(s.archived) + " " +
                       std::to_string(s.pass) + " " + std::to_string(s.told) + " " +
                       std::to_string(s.rcpts.size()) + "\n";
    for (const std::string &a : s.rcpts) text += a + "\n";
    std::string path = snapshot_path();
    if (file_replace(path, path + ".tmp", text)) return true;
    emsg("Could not write the recipients of the post (%.200s) %.200s", path.c_str(), strerror(errno));
    return false;
}

bool snapshot_exists()
{
    PostSnap s;
    return snapshot_load(s);
}

// Splits a taken-over drop into messages and processes them from the
// recorded position on; the ".old" file goes when every message is done.
static int drop_process(List *l, const std::string &old, int mode)
{
    FILE *in = open_read(old);
    if (!in) return SEND_OK;
    struct stat st;
    fstat(fileno(in), &st);
    if (!progress_load(old, st)) file_backup(old);
    if (prog.first_fail && time(nullptr) - prog.first_fail > 28800) {
        emsg("Tried for 8 hours so giving up and exiting\n");
        prog.served = 1 << 30;  // the rest of this message's recipients get nothing
    }
    std::string work = ini_get(I_CORVEL_PATH) + "/scan.old";
    FILE *out = open_write(work, "w");
    if (!out || fseek(in, prog.offset, SEEK_SET) != 0) {
        if (out) fclose(out);
        fclose(in);
        prog.active = false;
        return SEND_OK;
    }
    std::string line;
    read_line(in, line);  // the message's "From " line
    bool mark = prog.offset > 0;
    int r = SEND_OK;
    while (true) {
        long at = ftell(in);
        if (!read_line(in, line)) break;
        if (mark && line.compare(0, 5, "From ") == 0) {
            fclose(out);
            if ((r = process_part(l, work, mode, false)) == SEND_RETRY) break;
            prog.offset = at;
            prog.keep_fail = false;
            prog.first_fail = 0;
            progress_save(0);
            out = open_write(work, "w");
            if (!out) break;
            continue;
        }
        std::string t = line;
        chop(t);
        if (t.empty()) mark = true;
        fputs(line.compare(0, 6, ">From ") == 0 ? line.c_str() + 1 : line.c_str(), out);
    }
    fclose(in);
    if (r != SEND_RETRY && out) {
        fclose(out);
        r = process_part(l, work, mode, true);
        if (r != SEND_RETRY) {
            unlink(old.c_str());
            unlink(prog.pos.c_str());
            unlink(snapshot_path().c_str());
        }
    }
    prog.active = false;
    return r == SEND_RETRY ? SEND_RETRY : SEND_OK;
}

int process_single(List *l, const std::string &file, int mode, bool approved)
{
    struct stat st;
    if (lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return SEND_OK;
    progress_load(file, st);
    if (prog.first_fail && time(nullptr) - prog.first_fail > 28800) {
        emsg("Tried for 8 hours so giving up and exiting\n");
        prog.served = 1 << 30;
    }
    force_approved = approved;
    int r = process_file(l, file, mode, 0);
    force_approved = false;
    if (r == SEND_RETRY) {
        if (!prog.first_fail) prog.first_fail = long(time(nullptr));
        progress_write();
    } else {
        unlink(prog.pos.c_str());
        unlink(snapshot_path().c_str());
    }
    prog.active = false;
    return r == SEND_RETRY ? SEND_RETRY : SEND_OK;
}

int scan_drop(List *l, const std::string &suffix, int mode)
{
    std::string drop = list_drop(l, suffix);
    if (drop.empty()) return SEND_OK;
    std::string dom = (l && !l_true(l, L_LIST_GLOBAL)) ? l_str(l, L_DOMAIN) : "";
    dmsg("Looking for drop file (%.200s) domemail (%.200s)", drop.c_str(), dom.c_str());
    if (!dom.empty()) dmsg("domemail (%.200s)", dom.c_str());
    std::string reason;
    std::string old = drop_rename(drop, reason);
    if (old.empty()) {
        if (!reason.empty()) imsg("drop file: %.200s", reason.c_str());
        return SEND_OK;
    }
    return drop_process(l, old, mode);
}

// Sets one header value when line begins with name (any case).
static bool header_value(const std::string &line, const char *name, std::string &value)
{
    size_t n = strlen(name);
    if (!starts_nc(line, name)) return false;
    value = line.size() > n + 1 ? line.substr(n + 1, 999) : "";
    return true;
}

// The postmaster and mailer-daemon tests of one header value.
static void probable_bounce(List *l, const std::string &value)
{
    if (strstrnc(value, "POSTMASTER@") != std::string::npos) {
        if (l_true(l, L_SKIP_POSTMASTER_CHECK)) {
            imsg("Allowing message from postmaster@ to pass.");
        } else if (strlwr(msg.subject).find("mail status") != std::string::npos) {
            imsg("Ignoring probable bounce %.200s %.200s, set skip_postmaster_check true to stop "
                 "this",
                 msg.from.c_str(), msg.subject.c_str());
            msg.isbounce = true;
        }
    }
    if (strstrnc(value, "MAILER-DAEMON@") != std::string::npos) {
        if (l_true(l, L_SKIP_MAILER_CHECK)) {
            imsg("Allowing message from mailer-daemon@ to pass.");
        } else {
            msg.isbounce = true;
            imsg("Ignoring probable bounce %.200s %.200s, set skip_mailer_check true to stop this",
                 msg.from.c_str(), msg.subject.c_str());
        }
    }
}

int process_headers(List *l, FILE *f)
{
    std::string keep = msg.approved_hdr;
    msg = MsgState{};
    msg.approved_hdr = keep;
    std::string line, v;
    while (read_line(f, line)) {
        chop(line);
        if (line.size() > 998) line.resize(998);
        if (line.empty()) break;
        if (header_value(line, "To:", msg.to) || header_value(line, "From:", msg.from) ||
            header_value(line, "Resent-from:", msg.resent_from) ||
            header_value(line, "Subject:", msg.subject) ||
            header_value(line, "Reply-To:", msg.reply_to) ||
            header_value(line, "Return-Path:", msg.return_path) ||
            header_value(line, "X-CORVEL-Approved:", msg.approved_hdr) ||
            header_value(line, "Content-Type:", msg.content_type))
            continue;
        if (header_value(line, "X-Mailing-List:", v)) msg.mailing_list.push_back(v);
        else if (header_value(line, "Message-ID:", v)) msg.message_id = trim_spaces(v);
    }
    if (msg.return_path == "<>") {
        imsg("Return path is <> so ignoring bounce");
        msg.isbounce = true;
    }
    std::string self = list_email(l);
    for (const std::string &x : msg.mailing_list) {
        // The whole list address: another list whose name ends in this
        // one's ("smalltalk" beside "talk") is no loop.
        if (strcmpnc(fix_email(trim_spaces(x)), self) == 0) {
            imsg("Found mailing-list header that matched (%.100s) so must be a bounce\n", x.c_str());
            msg.isbounce = true;
        } else {
            imsg("Checking for loops (%.100s) (%.100s) \n", x.c_str(), self.c_str());
        }
    }
    if (msg.from.find("-request@") != std::string::npos && !ini_true(I_ACCEPT_FROM_REQUEST)) {
        imsg("Probably bounce as from address contains -request (%.200s)", msg.from.c_str());
        msg.isbounce = true;
    }
    imsg("Fix email (%.200s)", msg.from.c_str());
    msg.h_user = fix_email(msg.from);
    imsg("Fix email done (%.200s)", msg.h_user.c_str());
    // The sender is who wrote the mail: Resent-From, else From; Reply-To
    // is only where answers go and proves nothing.
    if (!msg.resent_from.empty()) msg.h_user = fix_email(msg.resent_from);
    probable_bounce(l, msg.from);
    probable_bounce(l, msg.return_path);
    if (msg.return_path == "<>") msg.isbounce = true;
    return 1;
}

void post_first_line(List *l, FILE *f)
{
    std::string line;
    while (read_line(f, line)) {
        chop(line);
        if (!trim_spaces(line).empty()) break;
        line.clear();
    }
    std::vector<std::string> w;
    size_t p = 0;
    while ((p = line.find_first_not_of(" \t", p)) != std::string::npos) {
        size_t e = line.find_first_of(" \t", p);
        w.push_back(line.substr(p, e == std::string::npos ? e : e - p));
        p = e;
    }
    if (w.empty()) return;
    // A subscribe or unsubscribe as the first line runs instead of a post.
    if (post_command(l, w, line)) return;
    if (strncmpnc(w[0], "approv", 6) != 0) return;
    const std::string &pw = l_str(l, L_PASSWORD);
    if (!pw.empty() && w.size() > 1 && strcmpnc(w[1], pw) == 0) {
        msg.isapproved = true;
        list_setmod(1);
        imsg("%s:%d: found approved string and it matched", __FILE__, __LINE__);
    } else {
        imsg("Found approved string but it was wrong");
    }
    msg.remove_approve = true;
}

// The post: size limit, access, distribution or moderation, the reply.
static int process_post(List *l, FILE *f, long size, int strip_password, bool resuming)
{
    post_first_line(l, f);
    long limit = list_max_size(l);
    std::string reason;
    if (resuming) {
        // Taken in already: its recipients are fixed, only the rest go.
        rewind(f);
        return list_send(l, f, strip_password || msg.isapproved);
    }
    if (size > limit) {
        rmsg("Your post bounced as it was too large %d>%d", int(size), int(limit));
    } else if (msg.donesub) {
        imsg("NOT attempting to POST message as already actioned subscribe command within post.");
        return SEND_OK;
    } else if (access_test(l, msg.h_user, A_POST, reason)) {
        rewind(f);
        int r = list_send(l, f, strip_password || msg.isapproved);
        if (r == SEND_RETRY) return r;
        if (msg.isapproved) held_forget(l, msg.message_id);
        return SEND_OK;
    } else if (access_forward(l, msg.h_user, A_POST)) {
        rewind(f);
        if (hold_post(l, msg.h_user, f) != SEND_OK) return SEND_RETRY;
        rmsg("Your POST has been forwarded to the moderator.");
    } else {
        rmsg("Sorry, you are not authorized to post messages to this list");
        rmsg("Reason (%.200s) ", reason.c_str());
        rmsg("Subject: %s", msg.subject.c_str());
    }
    rmsg_send(l);
    return SEND_OK;
}

int process_file(List *l, const std::string &file, int mode, int strip_password)
{
    if (ini_true(I_SEPARATE_LOGS)) log_setlist(l ? l_str(l, L_LIST) : "");
    long size = file_size(file);
    if (l) stats_add(l, mode == M_LIST ? 0 : mode == M_BOUNCE ? 2 : 3, size);
    FILE *f = open_read(file);
    if (!f) {
        emsg("Could not read (%.200s) %.200s", file.c_str(), strerror(errno));
        return 0;
    }
    msg.approved_hdr.clear();
    dmsg("Processing Input File (%.200s) ", file.c_str());
    rmsg_free();
    process_headers(l, f);
    int r = SEND_OK;
    // A post whose recipients were fixed before is being resumed: it was
    // counted and let in then.
    bool resuming = mode == M_LIST && l && snapshot_exists();
    if (force_approved) msg.isbounce = false;
    if (msg.isbounce) {
        emsg("Ignoring message that appears to be a bounce (%.200s) (%.200s)", msg.h_user.c_str(),
             msg.subject.c_str());
        if (l && l_true(l, L_BOUNCE_REMOVE)) process_bounce(l, f);
        if (l && mode != M_BOUNCE) stats_add(l, 2, size);
    } else if (!resuming && !force_approved && dup_count(msg.h_user) > max_per_hour(l)) {
        emsg("Too many messages from that user %.200s, ignoring message", msg.h_user.c_str());
        if (l) stats_add(l, 4, size);
    } else if ((mode == M_REQUEST || mode == M_MAISER) && request_count(msg.h_user) > MAX_REQUESTS) {
        imsg("Too many request mails from (%.200s) this hour, dropped without a reply",
             msg.h_user.c_str());
    } else {
        dmsg("Processing Body (%.200s) ", file.c_str());
        msg.isapproved = msg.remove_approve = msg.donesub = false;
        const std::string &pw = l_str(l, L_PASSWORD);
        if (!pw.empty() && strcmpnc(msg.approved_hdr, pw) == 0) {
            msg.isapproved = true;
            imsg("Found correct X-CORVEL-Approved header for this list.");
        }
        if (force_approved) {
            msg.isapproved = true;
            imsg("Releasing a post approved by a moderator");
        }
        int strip = strip_password;
        if (mode == M_LIST && l) r = process_post(l, f, size, strip_password, resuming);
        else process_body(l, f, mode, &strip);
    }
    fclose(f);
    list_setmod(0);
    if (r == SEND_RETRY) return SEND_RETRY;
    unlink(file.c_str());
    return 1;
}

void rmsg(const char *fmt, ...)
{
    char buf[15999];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, lang_get(fmt), ap);
    va_end(ap);
    rmsg_add(buf);
    imsg("%.200s", buf);
}

void rmsg_nolang(const char *fmt, ...)
{
    char buf[15999];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    rmsg_add(buf);
    imsg("%.200s", buf);
}

void rmsg_free()
{
    rlist.clear();
    rsize = 0;
    rcut = false;
}

void rmsg_subject(const std::string &subject) { rsubject = subject; }

const std::vector<std::string> &rmsg_lines() { return rlist; }

// True for an address of this server: a reply there would loop.
static bool own_address(List *l, const std::string &a)
{
    for (const std::string &x : {list_email(l), list_request(l), list_bounce(l),
                                 list_email(nullptr), list_bounce(nullptr)})
        if (strcmpnc(a, x) == 0) return true;
    return false;
}

int rmsg_send(List *l)
{
    if (!valid_mailbox(msg.h_user)) {
        imsg("Not replying to an address that is no valid mailbox (%.200s)", msg.h_user.c_str());
        return SEND_FAIL;
    }
    if (own_address(l, msg.h_user)) {
        imsg("Not replying to the list server's own address (%.200s)", msg.h_user.c_str());
        return SEND_FAIL;
    }
    std::string path = ini_get(I_CORVEL_PATH) + "/response.txt";
    std::string text = "From: " + list_request(l) + "\n";
    text += "Subject: " + (rsubject.empty() ? "CORVEL: Command processing log" : rsubject) + "\n";
    rsubject.clear();
    if (l) text += "X-Mailing-List: " + list_email(l) + "\n";
    text += "To: " + msg.h_user + "\n\n";
    for (const std::string &s : rlist) text += s + "\n";
    if (!file_replace(path, path + ".tmp", text)) {
        emsg("Could not write temp file (%.200s) %.200s", path.c_str(), strerror(errno));
        return SEND_FAIL;
    }
    return email_file(path, msg.h_user, "", l);
}
