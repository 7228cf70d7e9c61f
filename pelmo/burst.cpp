// Burst of an mbox working copy into the POP store (mdrop_burst): the
// working copy that mdrop_check took is cut into messages, each appended to
// a bin file behind a 12-byte length line and given its "X-PELMO:" and
// "X-UIDL:" header lines, with one record per message in the folder's
// message index; then the indexes are committed and loaded into the
// session and the working copy is deleted. Also the separator test, the
// line reader and the choice of bin. Serves the login of the POP3 server,
// its slave process and the manager commands.
#include "store.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "dotlock.h"
#include "lib.h"
#include "log.h"
#include "ov_conf/ov_conf.h"
#include "spool_hash.h"
#include "sysutil.h"
#include "burst_core.h"

namespace bcore {

// A message gets this line first, because its length is known only at its end; complete() then
// overwrites the same 12 bytes. An entry whose writing was cut short keeps the -1, and
// rebuild_msg_idx() stops at such a negative length.
const char PLACEHOLDER[] = "<<       -1\n"; // 12 bytes
const char END_MARK[] = ">>\r\n";          // 4 bytes
// The two sizes leave a gap on purpose: nextbin() picks a bin accounted at 1999999 bytes or less,
// and complete() leaves it only once it has passed 4000000. A chosen bin thus takes about two
// million bytes or more before the burst moves on, instead of changing bins at each message near
// one limit.
enum { BIN_FULL = 4000000, BIN_OPEN = 1999999, UIDL_MAX = 70 };

int uid_seq = 0;      // unique-id sequence of this process
// Three states: -1 not read yet, 0 any "From " line counts, 1 the date must fit as well. The value
// is kept for the whole process, so a changed setting takes effect only after fromline_reset().
int from_strict = -1; // from_test, read at the first fromline call

// Replaces the reason that the caller of the burst gets to see. The bound of 512 is fixed here, so
// a caller's buffer must hold that many bytes; each call overwrites the text of the one before.
void why(burst &b, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(b.reason, 512, fmt, ap);
    va_end(ap);
}

bool begins(const char *s, const char *w) { return strncmp(s, w, strlen(w)) == 0; }
bool blank_line(const char *s) { return s[0] == '\r' || s[0] == '\n'; }

// The line end of a blank line, so that added header lines match the message around them. The
// argument must begin with CR or LF: "\r\n" gives both bytes, a lone "\r" or "\n" gives that one
// byte.
std::string eol_of(const char *blank)
{
    if (blank[0] == '\r' && blank[1] == '\n') return "\r\n";
    return std::string(1, blank[0]);
}

int bin_write(burst &b, const char *s, size_t n) { return fwrite(s, 1, n, b.p->binf) == n; }

// Gives up storing the message: its bytes are cut from the bin; the
// message itself is kept aside when it is complete (keep_toobig).
void refuse(burst &b)
{
    msgstate &m = b.m;
    log_error("mdrop_burst: message %d for %s is %d bytes or more, too large for the store", b.msgno, b.p->user,
              MAX_MSG_SIZE + 1);
    m.refused = true;
    // The flush must come before the cut, or bytes still in the stdio buffer would be written
    // after it and land in the bin again. A message not yet placed has no bytes in the bin and
    // needs no cut.
    if (m.placed && (fflush(b.p->binf) != 0 || ftruncate(fileno(b.p->binf), m.start) != 0))
        log_error("mdrop_burst: can't cut refused message from bin %d", b.p->cbin);
    fseek(b.p->binf, 0, SEEK_END);
    // With the message no longer placed, a notice stored in its stead writes a new placeholder, at
    // the spot where the refused text began.
    m.placed = false;
}

// Appends n bytes to the message being built. It returns 0 only when a write fails. A refused
// message still gives 1, so the callers read on through the rest of its lines and find where the
// next one begins. With strip set, the quoting of a line start is undone first, so the size counts
// the bytes as stored.
int store(burst &b, const char *s, size_t n, bool strip)
{
    msgstate &m = b.m;
    if (m.refused) return 1;
    // With unstuffing on, a text line that began with the separator character carries it twice,
    // and one is dropped. With "." as separator, "..\n" is stored as ".\n", while ".\n" alone
    // never gets here from the body, since ends_message() takes it first.
    if (strip && b.unstuff && b.sep && s[0] == b.sep) s++, n--;
    else if (strip && s[0] == '>') {
        size_t i = 0;
        while (i < n && s[i] == '>') i++;
        // One '>' goes only when the whole run of them is followed by "From ": ">From x" becomes
        // "From x" and ">>From x" becomes ">From x", but "> From x" and ordinary quoted text stay
        // as they are.
        if (n - i >= 5 && strncmp(s + i, "From ", 5) == 0) {
            log_debug("stripping '>' from possible From line");
            s++, n--;
        }
    }
    // The test comes before the write, so a stored message never exceeds MAX_MSG_SIZE and its size
    // fits the 32-bit fields of the record.
    if (m.size + (int64_t)n > MAX_MSG_SIZE) {
        refuse(b);
        return 1;
    }
    // The placeholder waits for the first store call, so a message that never gets a line leaves
    // no trace in the bin. The start is taken from the current position, which start_message() has
    // put at the end of the file.
    if (!m.placed) {
        m.start = ftell(b.p->binf);
        if (!bin_write(b, PLACEHOLDER, 12)) {
            log_error("mdrop_burst: Error writing msg length placeholder to bin file");
            why(b, "error writing msg length placeholder to bin file");
            return 0;
        }
        m.placed = true;
    }
    if (n && !bin_write(b, s, n)) {
        log_error("mdrop_burst: Error writing line to bin file");
        why(b, "error writing line to bin file");
        return 0;
    }
    m.size += (int64_t)n;
    return 1;
}

// Resets the state for the next message. The bin may have changed since the last one, as
// complete() can call nextbin(), so the position is set anew at the end of whichever bin is open
// now.
void start_message(burst &b)
{
    b.m = msgstate();
    memset(&b.m.r, 0, sizeof b.m.r);
    fseek(b.p->binf, 0, SEEK_END);
}

// Puts the record in memory back in its place in the bin index, 12 bytes of header plus 12 per
// bin: bin 3 lies at byte 48. It must run before nextbin(), which changes the bin number and loads
// another record over this one.
int write_binrec(burst &b)
{
    pop3chan *p = b.p;
    if (fseek(p->bidxf, (long)(sizeof(binhdr) + sizeof(binrec) * (size_t)p->cbin), SEEK_SET) != 0) {
        log_error("mdrop_burst: Can't set to record %d", p->cbin);
        why(b, "can't set to record %d\n", p->cbin);
        return 0;
    }
    if (binrec_fwrite(&b.br, 1, p->bidxf) != 1) {
        log_error("mdrop_burst: Error writing binrec for msg %d", b.msgno);
        why(b, "error writing binrec for msg %d", b.msgno);
        return 0;
    }
    return 1;
}

// The working copy's bytes from..to, with a separator line in front when
// they have none, into a new "<drop>.toobig.N" beside the drop, synced and
// given to the user; its path, "" on failure.
std::string keep_aside(burst &b, int64_t from, int64_t to)
{
    pop3chan *p = b.p;
    std::string base = drop_file(p), path;
    int fd = -1;
    // O_EXCL makes each try claim a name that did not exist, so a message kept earlier is never
    // overwritten. Only a taken name leads to the next number; any other error ends the search at
    // once.
    for (int n = 1; fd < 0 && n <= 999 && !base.empty(); n++) {
        path = base + ".toobig." + std::to_string(n);
        fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        log_error("mdrop_burst: can't create a file beside %s for a message too large - %s", base.c_str(), strerror(errno));
        return "";
    }
    pop::umowner_fd(p, fd, path.c_str());
    bool ok = true;
    if (b.msg_from.empty()) {
        // ctime_r ends its text with a line feed, which completes the separator line.
        time_t t = time(nullptr);
        char when[32];
        std::string l = "From MAILER-DAEMON " + std::string(ctime_r(&t, when));
        ok = sys_write_all(fd, l.data(), l.size());
    }
    static char bf[1 << 16];
    // pread takes explicit offsets and so leaves the position of the working copy alone. A read of
    // 0 bytes before the end is a failure, not a short copy, because the message is dropped from
    // the store on the strength of this file.
    for (int64_t at = from; ok && at < to;) {
        ssize_t n = pread(fileno(p->mf), bf, (size_t)std::min<int64_t>(sizeof bf, to - at), (off_t)at);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0 && sys_write_all(fd, bf, (size_t)n);
        at += n > 0 ? n : 0;
    }
    ok = ok && fsync(fd) == 0;
    close(fd);
    if (!ok) {
        log_error("mdrop_burst: can't keep a message too large in %s - %s", path.c_str(), strerror(errno));
        unlink(path.c_str());
        return "";
    }
    sync_dir_of(path);
    return path;
}

// Replaces the message being completed, too large for the store, by a
// short notice to the user naming its sender, date and size, once the
// message itself is kept beside the drop. 0 when it cannot be kept.
int toobig_notice(burst &b, bool last)
{
    pop3chan *p = b.p;
    // For the last message the end is the next byte not yet handed out by the reader: with 8000
    // bytes consumed, a block of 3000 and 500 of it used, that is 8000 - 2500 = 5500. Otherwise
    // the message ends where the separator line just read begins.
    int64_t end = last ? b.rd.consumed - (b.rd.have - b.rd.pos) : b.line_at;
    std::string from = b.m.hfrom, date = b.m.hdate;
    if (from.empty() || date.empty()) { // the separator line: "From sender date"
        std::string l = b.msg_from.substr(0, b.msg_from.find_first_of("\r\n"));
        // The sender starts at index 5, after "From ". In "From joe Mon ..." the next blank is at
        // 8, so the sender is the 3 characters "joe" and the date is all that follows index 8.
        // Values from the message's own header go first.
        size_t s = l.find(' ', 5);
        if (from.empty()) from = l.size() > 5 ? l.substr(5, s == std::string::npos ? s : s - 5) : "";
        if (date.empty() && s != std::string::npos) date = l.substr(s + 1);
    }
    // The message is kept before the state is reset. If that fails, the burst fails with the
    // working copy still in place, so nothing is lost.
    std::string kept = keep_aside(b, b.msg_at, end);
    if (kept.empty()) {
        why(b, "can't keep a message too large for the store");
        return 0;
    }
    long long size = (long long)(end - b.msg_at);
    log_error("mdrop_burst: message %d for %s (%lld bytes, from %s) is too large for the store; kept in %s", b.msgno,
              p->user, size, from.c_str(), kept.c_str());
    // This also clears the refused mark; without it store() would silently drop every line of the
    // notice.
    start_message(b);
    const char *eol = p->crlf_stored ? "\r\n" : "\n";
    std::vector<std::string> hdr = {"From: Mail system <MAILER-DAEMON>", "Subject: Message too large for your mailbox",
                                    std::string("Date: ") + pop::rcvd_date(), ""};
    std::vector<std::string> body = {
        "A message came for you that is too large for your mailbox",
        "(" + std::to_string(MAX_MSG_SIZE + 1) + " bytes or more), so it cannot be fetched:", "",
        "  From: " + (from.empty() ? std::string("(unknown)") : from),
        "  Date: " + (date.empty() ? std::string("(unknown)") : date), "  Size: " + std::to_string(size) + " bytes", "",
        "It is kept aside on the mail server; ask your postmaster for it."};
    // The header goes through header_line() like that of any message, so the empty last entry runs
    // end_header() and the notice gets its own unique id. The body is stored directly, which is
    // why its lines are counted by hand.
    for (const std::string &h : hdr) {
        std::string l = h + eol;
        if (!header_line(b, l.data(), l.size(), false)) return 0;
    }
    for (const std::string &t : body) {
        std::string l = t + eol;
        b.m.r.nlines++;
        if (!store(b, l.data(), l.size(), false)) return 0;
    }
    return 1;
}

// Closes the current message: end marker, true length, then the index record. The record comes
// last, so that it is written only for an entry that is whole. With last set, no new bin is
// opened, since nothing is waiting to go into it. A failure returns 0 and ends the burst.
int complete(burst &b, bool last, const char *tag)
{
    pop3chan *p = b.p;
    msgstate &m = b.m;
    if (m.refused && (b.maildir || !p->mf)) return 1; // a maildir keeps its file
    if (m.refused && !toobig_notice(b, last)) return 0;
    // Storing nothing still writes the placeholder, so even a message without stored bytes has a
    // length line to fill in below.
    if (!m.placed && !store(b, "", 0, false)) return 0;
    msgrec &r = m.r;
    // The size can be smaller than the bytes written, because body_line() takes off the blank line
    // before a separator. Those one or two bytes stay in the bin between text and end marker, and
    // rebuild_msg_idx() allows for them.
    r.size = (int32_t)m.size;
    r.bin = p->cbin;
    r.hdrsize = (int32_t)(uint32_t)time(nullptr); // the arrival time, read by the expiry job
    log_debug("%u, hdrs=%d body=%u size=%u bin=%d %s\n", (unsigned)b.msgno, r.hdrlines, (unsigned)r.nlines,
              (unsigned)r.size, r.bin, tag);
    log_debug("message %u for user '%s': hdrs %d, body %u, size %u, bin %d", (unsigned)b.msgno, p->user,
        r.hdrlines, (unsigned)r.nlines, (unsigned)r.size, r.bin);
    if (!bin_write(b, END_MARK, 4)) {
        log_error("mdrop_burst: Error writing msg end sequence to bin file");
        why(b, "error writing msg end sequence to bin file");
        return 0;
    }
    char len[16];
    snprintf(len, sizeof len, "<< %8d\n", r.size);
    // Goes back to the placeholder and writes over it with exactly 12 bytes: "<< ", eight columns
    // of number, a line feed. For an entry at byte 0 with 100 bytes of text, the text begins at 12
    // and 116 bytes are accounted.
    if (fseek(p->binf, m.start, SEEK_SET) != 0) log_info("mdrop_burst: seek to write msglength failed\n");
    r.offset = (int32_t)(m.start + 12);
    if (!bin_write(b, len, 12) || fflush(p->binf) != 0) {
        log_error("mdrop_burst: Error writing msglength for msg %d", b.msgno);
        why(b, "error writing msglength for msg %d", b.msgno);
        return 0;
    }
    // The position must return to the end, or the next write would overwrite the text just stored.
    if (fseek(p->binf, 0, SEEK_END) != 0) filemsg("mdrop_burst: seek to end of bin file failed\n");
    if (msgrec_fwrite(&r, 1, p->midxf) != 1) {
        log_error("mdrop_burst: Error writing msgrec for msg %d", b.msgno);
        why(b, "error writing msgrec for msg %d", b.msgno);
        return 0;
    }
    b.br.fsize += r.size + 16;
    b.br.used += r.size + 16;
    b.br.nmsgs++;
    b.stored++;
    b.msgno++;
    if (!last && b.br.fsize > BIN_FULL) {
        if (!write_binrec(b)) return 0;
        if (!nextbin(p, &b.br)) {
            log_error("mdrop_burst: couldn't get next bin file, nextbin() returned false");
            why(b, "couldn't get next bin file, nextbin() returned false");
            return 0;
        }
    }
    return 1;
}

// The unique-id value at the start of s: its length, 0 when refused.
size_t uid_value(const char *s)
{
    size_t n = 0;
    while (s[n] && s[n] != '\r' && s[n] != '\n') {
        if (!isgraph((unsigned char)s[n])) return 0;
        n++;
    }
    return n <= UIDL_MAX ? n : 0;
}

// Collects the unique ids of the messages the index already holds.
void load_uids(burst &b)
{
    b.uids_loaded = true;
    pop3chan *p = b.p;
    // complete() appends records at the current position of this same file, so the position is
    // saved here and restored at the end.
    long pos = ftell(p->midxf);
    FILE *bf = nullptr;
    int open_bin = -1;
    for (int i = 0; i < p->nmsgs; i++) {
        msgrec r;
        if (fseek(p->midxf, (long)(sizeof(pop::msghdr) + sizeof(msgrec) * (size_t)i), SEEK_SET) != 0 ||
            msgrec_fread(&r, 1, p->midxf) != 1)
            break;
        if (r.uidl <= 0 || r.bin < 0 || r.bin > MAX_BIN_NUM) continue;
        // Records that follow each other mostly share a bin, so the file stays open until the
        // number changes. A bin that failed to open is not tried again for its neighbours either.
        if (r.bin != open_bin) {
            if (bf) fclose(bf);
            bf = store_open(p, bin_fname(p, r.bin), O_RDONLY);
            open_bin = r.bin;
        }
        // Two bytes more than the longest value: fgets can then read 71 characters, and
        // uid_value() sees that a value is too long instead of accepting a cut one.
        char v[UIDL_MAX + 2] = {0};
        if (!bf || fseek(bf, (long)r.offset + r.uidl, SEEK_SET) != 0 || !fgets(v, sizeof v, bf)) continue;
        size_t n = uid_value(v);
        if (n) b.uids.insert(std::string(v, n));
    }
    if (bf) fclose(bf);
    fseek(p->midxf, pos, SEEK_SET);
}

// True when the index's last message came in the last seconds: an id
// generated now could then repeat one that another process made (the
// sequence starts at 0 in every process), so the index's ids are read.
bool recent_arrival(burst &b)
{
    pop3chan *p = b.p;
    if (p->nmsgs <= 0) return false;
    long pos = ftell(p->midxf);
    msgrec r;
    bool recent = fseek(p->midxf, (long)(sizeof(pop::msghdr) + sizeof(msgrec) * (size_t)(p->nmsgs - 1)), SEEK_SET) == 0 &&
                  msgrec_fread(&r, 1, p->midxf) == 1 && (long)(uint32_t)r.hdrsize >= (long)time(nullptr) - 2;
    fseek(p->midxf, pos, SEEK_SET);
    return recent;
}

// A sender's X-UIDL line: the value is used when it is sound and unique.
void sender_uidl(burst &b, const char *line, bool piece)
{
    msgstate &m = b.m;
    size_t ws = 7;
    while (line[ws] == ' ' || line[ws] == '\t') ws++;
    // The first usable value wins. A line cut by the reader is passed over, since its end is not
    // known, and so is one of 10 characters or fewer: "X-UIDL: a" with its line feed has 10,
    // "X-UIDL: ab" has 11.
    if (m.r.uidl || piece || strlen(line) <= 10 || blank_line(line + ws)) return;
    size_t n = uid_value(line + ws);
    if (!n) return;
    if (!b.uids_loaded) load_uids(b);
    std::string v(line + ws, n);
    // A duplicate leaves the record without an id. The sender's line is still stored as text, and
    // end_header() then adds a fresh X-UIDL line, to which the record points.
    if (!b.uids.insert(v).second) return;
    // This must be set before the line is stored, while the message size is still the offset at
    // which the line will begin. A line at byte 300 with one blank after the colon gives 308.
    m.r.uidl = (int32_t)(m.size + (int64_t)ws);
}

// The blank line that ends the header, with the added header lines.
int end_header(burst &b, const char *line, size_t n)
{
    msgstate &m = b.m;
    m.inhdr = false;
    // Counts as a blank line before the body, so a separator right after the header is recognised
    // and does not end up as text of a message without body.
    m.prev_blank = true;
    std::string eol = eol_of(line);
    const char *x = xpelmo();
    // The line is added only if the setting allows it, the sender's header has none and xpelmo()
    // gives a text. Its count is raised here because it does not pass through header_line().
    if (!b.no_xpelmo && !m.xpelmo && *x) {
        m.r.hdrlines++;
        std::string s = std::string(x) + eol;
        if (!store(b, s.data(), s.size(), false)) return 0;
    }
    if (m.r.uidl) return store(b, line, n, false);
    m.r.hdrlines++;
    char id[64];
    if (!b.uids_loaded && recent_arrival(b)) load_uids(b);
    // Each id that is already taken uses up one sequence number and the next is tried, so the loop
    // ends at the first one not in the set. Inserting it also guards the later messages of this
    // burst.
    do {
        snprintf(id, sizeof id, "%ld.%03d", (long)time(nullptr), uid_seq++);
    } while (!b.uids.insert(id).second);
    std::string s = std::string("X-UIDL: ") + id + eol + std::string(line, n);
    // The value begins 8 bytes into the added line, after "X-UIDL: ", and the size does not
    // include that line yet. The blank line goes in the same write, behind the id.
    m.r.uidl = (int32_t)(m.size + 8);
    return store(b, s.data(), s.size(), false);
}

// A header line's value without its name, blanks and line end (200 bytes at most).
std::string header_value(const char *line)
{
    // The line must contain a colon; both callers have matched "From:" or "Date:" first.
    const char *v = strchr(line, ':') + 1;
    while (*v == ' ' || *v == '\t') v++;
    return std::string(v, std::min<size_t>(strcspn(v, "\r\n"), 200));
}

// Stores one header line, or one piece of a long line, and picks out what the record needs. A line
// is counted once, at its first piece, and later pieces share the fate of the first: stored, or
// dropped with a Status line. The blank line is handed to end_header().
int header_line(burst &b, const char *line, size_t n, bool piece)
{
    msgstate &m = b.m;
    if (b.cont) return b.skipping ? 1 : store(b, line, n, false); // rest of a long line
    b.skipping = false;
    m.r.hdrlines++;
    if (blank_line(line)) return end_header(b, line, n);
    if (m.hfrom.empty() && begins(line, "From:")) m.hfrom = header_value(line);
    else if (m.hdate.empty() && begins(line, "Date:")) m.hdate = header_value(line);
    if (begins(line, "X-PELMO:")) m.xpelmo = true;
    else if (begins(line, "X-UIDL:")) sender_uidl(b, line, piece);
    else if (begins(line, "Status:")) {
        // The Status line is not stored, so its count is taken back. Only an 'R' after the name
        // matters: "Status: RO" marks the message read, "Status: O" leaves it unread.
        m.r.hdrlines--;
        b.skipping = piece;
        if (strchr(line + 7, 'R')) {
            m.r.read = m.r.s_read = 1;
            log_debug("set status to '%d' from Status header, in message for user '%s'", 1, b.p->user);
        }
        return 1;
    }
    return store(b, line, n, true);
}

// True when a body line ends the message.
bool ends_message(burst &b, const char *line)
{
    // With unstuffing, the separator must stand alone on its line, as any other line beginning
    // with it is stuffed text. Without unstuffing, the first character is enough.
    if (b.sep) return line[0] == b.sep && (!b.unstuff || line[1] == '\n' || line[1] == '\r');
    // Requiring a blank line before it keeps a sentence that starts with "From " inside a
    // paragraph from splitting the message.
    return b.m.prev_blank && fromline(line);
}

// Stores a body line or, at a separator, completes the message and starts the next. The separator
// line itself is never stored. The rest of a long line is never tested as a separator, though it
// may look like one.
int body_line(burst &b, const char *line, size_t n)
{
    msgstate &m = b.m;
    if (b.cont) {
        m.prev_blank = false;
        return store(b, line, n, false);
    }
    if (!ends_message(b, line)) {
        m.r.nlines++;
        m.prev_blank = blank_line(line);
        // Only a true blank line ("\n", "\r\n") can be taken off before a separator.
        m.last_blank = (n == 1 && line[0] == '\n') || (n == 2 && line[0] == '\r' && line[1] == '\n') ? (int)n : 0;
        return store(b, line, n, true);
    }
    // The blank line in front of a "From " line belongs to the mailbox format, not to the text.
    // For the body "hi\n\n", the count goes from 2 to 1 and the size drops by 1. A body of a
    // single blank line keeps it.
    if (!b.sep && m.r.nlines >= 2 && m.last_blank) {
        m.r.nlines--;
        m.size -= m.last_blank;
    } else if (!b.sep) {
        log_error("End of message in drop file, message has no body, adding blank line body.");
        log_debug("adding blank line body to message for user '%s'", b.p->user);
    }
    if (!complete(b, false, "x1")) return 0;
    start_message(b);
    b.msg_at = b.line_at; // the separator line begins the next message
    b.msg_from = line;
    return 1;
}

// Message loop over the reader's input; 1 at its end, 0 on a failure.
int message_loop(burst &b)
{
    char line[LINE_MAX_BYTES];
    for (;;) {
        if (b.m.blank_added) {
            log_debug("message for user '%s' has blank body", b.p->user);
            return 1;
        }
        int piece = 0;
        // The reader works in blocks, so its consumed count runs ahead of the lines. Subtracting
        // the unread rest of the block gives the file offset of the line about to be read.
        b.line_at = b.rd.consumed - (b.rd.have - b.rd.pos);
        int n = myfgets(b.rd, line, sizeof line, &piece);
        if (n < 0) {
            // Nothing needs adding when no message began, when it was refused, when it has a body,
            // or when no header line followed the last separator. What remains is a message that
            // ends within or right after its header.
            if (!b.begun || b.m.refused || b.m.r.hdrlines == 0 || b.m.r.nlines > 0) return 1;
            log_error("End of drop file, message has no body, adding blank line body.");
            log_debug("adding blank line body to message for user '%s'", b.p->user);
            b.cont = false;
            // A made-up blank line sends the message through end_header(), so it gets its added
            // lines and unique id like any other. The long-line mark is cleared first, or this
            // line would be taken for the rest of a cut one.
            if (b.m.inhdr && !header_line(b, "\n", 1, false)) return 0;
            b.m.r.nlines++;
            // The next turn of the loop returns on this mark instead of reading on. The message
            // now has one body line, so drain() completes it.
            b.m.blank_added = true;
            if (!store(b, "\n", 1, false)) return 0;
            continue;
        }
        if (!b.begun) {
            // Before the first message, blank lines and separator lines are skipped, along with
            // the rest of long ones. The last separator seen is remembered as the start of the
            // message, in case it must be kept aside whole.
            if (b.cont || blank_line(line) || fromline(line)) {
                if (!b.cont && fromline(line)) b.msg_at = b.line_at, b.msg_from = line;
                b.cont = piece;
                continue;
            }
            b.begun = true;
            start_message(b);
            // Without a separator line, the message starts at its first header line, and
            // keep_aside() puts a separator in front.
            if (b.msg_from.empty()) b.msg_at = b.line_at;
        }
        int ok = b.m.inhdr ? header_line(b, line, (size_t)n, piece) : body_line(b, line, (size_t)n);
        if (!ok) return 0;
        b.cont = piece;
    }
}

// Every way out of the burst passes here. The pointers are cleared, so a second call does nothing
// for them. The bin file is not closed here.
void close_all(pop3chan *p)
{
    for (FILE **f : {&p->bidxf, &p->midxf, &p->mf}) {
        if (*f) fclose(*f);
        *f = nullptr;
    }
}

// The store directory: created with its parents when missing, refused
// when it is not a directory of its own.
int make_store_dir(burst &b, const std::string &dir)
{
    pop3chan *p = b.p;
    struct stat st;
    // lstat does not follow a symbolic link, so a link in the directory's place fails the S_ISDIR
    // test below and is refused, even if it leads to a directory.
    if (lstat(dir.c_str(), &st) != 0) {
        pop::create_dir((dir + "/").c_str());
        if (lstat(dir.c_str(), &st) != 0) return 0;
        int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return 0;
        if (ovc_true(C_SET_USER_OWNED)) {
            log_debug("set permissions for %s to 0700", dir.c_str());
            log_debug("set ownership of %s to %d:%d", dir.c_str(), p->uid, p->gid);
            fchmod(fd, 0700);
            if (fchown(fd, (uid_t)p->uid, (gid_t)p->gid) != 0) log_error("can't give %s to %d", dir.c_str(), p->uid);
        } else {
            log_debug("set permissions for %s to 0600", dir.c_str());
            fchmod(fd, 0600);
        }
        close(fd);
        return 1;
    }
    return S_ISDIR(st.st_mode);
}

// The bin numbers of the store directory's bin files, in order.
std::vector<int> bin_numbers(pop3chan *p)
{
    std::vector<int> v;
    DIR *d = opendir(store_dir(p).c_str());
    if (!d) return v;
    while (struct dirent *e = readdir(d)) {
        int n = -1, len = 0;
        // The length of 12 demands all five digits: "bin00007.dat" gives 7, while "bin7.dat" has
        // length 8 and is passed over. The test for the end of the name refuses anything after
        // ".dat".
        if (sscanf(e->d_name, "bin%5d.dat%n", &n, &len) == 1 && len == 12 && e->d_name[12] == 0 && n >= 0 &&
            n <= MAX_BIN_NUM)
            v.push_back(n);
    }
    closedir(d);
    std::sort(v.begin(), v.end());
    return v;
}

// The places (bin, offset) that the other folders' indexes point at.
std::set<std::pair<int, int>> other_places(pop3chan *p)
{
    std::set<std::pair<int, int>> out;
    FILE *ff = store_open(p, store_file(p, "fldrs.idx").c_str(), O_RDONLY);
    fldhdr fh;
    std::vector<fldrec> fr;
    if (ff && fldhdr_fread(&fh, ff) == 1 && fh.nfldrs >= 1 && fh.nfldrs <= MAX_FLDRS) {
        fr.resize((size_t)fh.nfldrs);
        if (fldrec_fread(fr.data(), fh.nfldrs, ff) != fh.nfldrs) fr.clear();
    }
    // Index 0 is looked at even when the folder index cannot be read, hence at least one turn.
    // Free slots and the folder being rebuilt are skipped, and an index that cannot be read adds
    // no places.
    for (size_t i = 0; i < std::max<size_t>(fr.size(), 1); i++) {
        if (i > 0 && !fr[i].name[0]) continue;
        if (strcmp(idx_name((int)i), p->cfolder) == 0) continue;
        FILE *mf = store_open(p, store_file(p, idx_name((int)i)).c_str(), O_RDONLY);
        pop::msghdr mh;
        if (mf && msghdr_fread(&mh, mf) == 1 && mh.nmsgs > 0 && mh.nmsgs <= MAX_IDX_MSGS) {
            std::vector<msgrec> v((size_t)mh.nmsgs);
            if (msgrec_fread(v.data(), mh.nmsgs, mf) == mh.nmsgs)
                for (const msgrec &r : v) out.insert({r.bin, r.offset});
        }
        if (mf) fclose(mf);
    }
    if (ff) fclose(ff);
    return out;
}

// Fills the record of the entry text of size bytes at f's position: its
// header and body lines and where its unique id lies, as the burst counts
// them. 0 when the text cannot be read.
int entry_record(FILE *f, int32_t size, msgrec &r)
{
    char line[LINE_MAX_BYTES];
    int64_t done = 0;
    bool inhdr = true, cont = false;
    while (done < size) {
        // The limit keeps fgets from reading past the text, so afterwards the file stands right
        // behind it, where rebuild_msg_idx() looks for the end marker.
        int want = (int)std::min<int64_t>(sizeof line - 1, size - done);
        if (!fgets(line, want + 1, f)) return 0;
        size_t n = strlen(line);
        // A line that starts with a zero byte has length 0 here; without this exit the loop would
        // never advance.
        if (n == 0) return 0;
        bool ends = line[n - 1] == '\n';
        if (!cont) {
            if (inhdr) {
                r.hdrlines++;
                if (blank_line(line)) inhdr = false;
                else if (!r.uidl && begins(line, "X-UIDL:")) {
                    size_t ws = 7;
                    while (line[ws] == ' ' || line[ws] == '\t') ws++;
                    if (ws < n && !blank_line(line + ws)) r.uidl = (int32_t)(done + (int64_t)ws);
                }
            } else {
                r.nlines++;
            }
        }
        cont = !ends;
        done += (int64_t)n;
    }
    return 1;
}

// True when a bin file of the store holds anything (the in-box's index
// is missing, so the bins would otherwise be taken as empty).
bool holds_mail(pop3chan *p)
{
    // For any other folder, bytes in the bins prove nothing, since all folders share them; only
    // for the in-box does a missing index beside filled bins mean loss.
    if (strcmp(p->cfolder, "msg.idx") != 0) return false;
    struct stat st;
    for (int n : bin_numbers(p))
        if (lstat(bin_fname(p, n), &st) == 0 && st.st_size > 0) return true;
    return false;
}

// Rebuilds the damaged message index from the bins into midxf: every
// whole entry that no other folder names becomes a live, unread message
// (a deletion the bins cannot tell is lost: the message comes back rather
// than a live one going). 1 done, 0 failure.
int rebuild_msg_idx(burst &b, pop::msghdr &mh, const std::string &path, const char *state)
{
    pop3chan *p = b.p;
    log_error("mdrop_burst: message index %s of %s is %s; rebuilding it from the bins", path.c_str(), p->user, state);
    std::set<std::pair<int, int>> moved = other_places(p);
    std::vector<msgrec> recs;
    int lost = 0;
    for (int n : bin_numbers(p)) {
        FILE *f = store_open(p, bin_fname(p, n), O_RDONLY);
        if (!f) continue;
        struct stat st;
        long long fsize = fstat(fileno(f), &st) == 0 ? (long long)st.st_size : 0, pos = 0;
        // An entry takes at least 16 bytes, 12 of length line and 4 of end marker. The walk
        // depends on each length to find the next entry, so the first one that does not fit ends
        // the bin, and the rest is logged as unreadable.
        while (pos + 16 <= fsize) {
            char len[13] = {0};
            if (fseeko(f, (off_t)pos, SEEK_SET) != 0 || fread(len, 1, 12, f) != 12 || strncmp(len, "<< ", 3) != 0 ||
                len[11] != '\n')
                break;
            char *end = nullptr;
            long sz = strtol(len + 3, &end, 10);
            if (end != len + 11 || sz < 0 || pos + 16 + sz > fsize) break; // an unfinished entry
            msgrec r;
            memset(&r, 0, sizeof r);
            r.offset = (int32_t)(pos + 12);
            r.size = (int32_t)sz;
            r.bin = n;
            if (!entry_record(f, r.size, r)) break;
            char tail[7] = {0};
            size_t got = fread(tail, 1, 6, f);
            int skip = -1;
            // The marker may follow the text directly or after the one or two bytes of a blank
            // line that was taken off the size. An entry at 0 with 100 bytes of text and one such
            // byte puts the next entry at 117.
            for (int k = 0; k <= 2 && skip < 0; k++)
                if ((size_t)k + 4 <= got && memcmp(tail + k, END_MARK, 4) == 0) skip = k;
            if (skip < 0) break;
            pos += 12 + sz + skip + 4;
            // The test comes after the position has moved on, so an entry owned by another folder
            // is left out without stopping the walk.
            if (moved.count({r.bin, r.offset})) continue;
            r.hdrsize = (int32_t)(uint32_t)st.st_mtime; // the arrival time is not known; the bin's age stands for it
            recs.push_back(r);
        }
        if (pos < fsize) lost++, log_error("mdrop_burst: bin %d of %s unreadable from byte %lld on", n, p->user, pos);
        fclose(f);
    }
    memset(&mh, 0, sizeof mh);
    // The rebuilt index is in native order, whatever the damaged one used, and its other header
    // field starts again at 0.
    strcpy(mh.ffvrsn, "1.0");
    mh.nmsgs = (int32_t)recs.size();
    if (fseek(p->midxf, 0, SEEK_SET) != 0 || msghdr_fwrite(&mh, p->midxf) != 1 ||
        (mh.nmsgs && msgrec_fwrite(recs.data(), mh.nmsgs, p->midxf) != mh.nmsgs) || fflush(p->midxf) != 0) {
        log_error("mdrop_burst: Could not write msgidx header from %s\n - %s", path.c_str(), strerror(errno));
        why(b, "could not rebuild the message index %s - %s", p->cfolder, strerror(errno));
        return 0;
    }
    log_error("mdrop_burst: message index %s of %s rebuilt from the bins: %d messages, read and deleted marks lost%s",
              path.c_str(), p->user, mh.nmsgs, lost ? ", some bins partly unreadable" : "");
    return 1;
}

// Copies the counted records of the message index into its temporary
// copy, which becomes midxf positioned after them; 1, 0 failure; a damaged index
// is rebuilt from the bins.
int open_msg_idx(burst &b, pop::msghdr &mh)
{
    pop3chan *p = b.p;
    std::string path = store_file(p, p->cfolder), dir = store_dir(p);
    if (path.empty() || !make_store_dir(b, dir)) {
        log_error("mdrop_burst: Can't create index file {%s} for %s - %s\n", path.c_str(), p->user, strerror(errno));
        why(b, "can't open index file %s for %s - %s", p->cfolder, p->user, "bad store directory");
        return 0;
    }
    FILE *orig = store_open(p, path.c_str(), O_RDONLY);
    // Only an index that does not exist may be created. Any other error ends the burst, because
    // treating it as a new store would hide the messages already listed.
    if (!orig && errno != ENOENT) {
        log_error("mdrop_burst: Can't open index file {%s} for %s - %s", path.c_str(), p->user, strerror(errno));
        why(b, "can't open index file %s for %s - %s", p->cfolder, p->user, strerror(errno));
        return 0;
    }
    std::string tmp = path + ".tmp";
    struct stat st;
    // A copy left by a burst that did not finish would make the O_EXCL open below fail.
    if (lstat(tmp.c_str(), &st) == 0) unlink(tmp.c_str());
    p->midxf = store_open(p, tmp.c_str(), O_RDWR | O_CREAT | O_EXCL);
    if (!p->midxf) {
        log_error("mdrop_burst: Can't create index file {%s} for %s - %s\n", path.c_str(), p->user, strerror(errno));
        why(b, "can't open index file %s for %s - %s", p->cfolder, p->user, strerror(errno));
        if (orig) fclose(orig);
        return 0;
    }
    memset(&mh, 0, sizeof mh);
    if (!orig && holds_mail(p)) return rebuild_msg_idx(b, mh, path, "missing");
    if (!orig) {
        log_info("mdrop_burst: Creating %s for %s\n", path.c_str(), p->user);
        strcpy(mh.ffvrsn, "1.0");
        if (msghdr_fwrite(&mh, p->midxf) != 1) {
            log_error("%s: Could not write msgidx header from %s\n - %s", b.maildir ? "maildir_burst" : "mdrop_burst",
                      path.c_str(), strerror(errno));
            why(b, "could not write msgidx header of %s - %s", p->cfolder, strerror(errno));
            return 0;
        }
        return 1;
    }
    int r = 1;
    char raw[sizeof(pop::msghdr)];
    if (fread(raw, sizeof raw, 1, orig) != 1) {
        filemsg("%s-3: Could not read msgidx header from %s Error: %s\n", b.maildir ? "maildir" : "mdrop", path.c_str(),
                strerror(errno));
        r = -1;
    } else {
        // The raw bytes are kept for the copy, while the caller gets native values. The count is
        // checked before it is used to size the buffer below.
        memcpy(&mh, raw, sizeof mh);
        if (mh.ffvrsn[0] == 'N') bin_msghdr(&mh);
        mh.ffvrsn[7] = 0;
        if (mh.nmsgs < 0 || mh.nmsgs > MAX_IDX_MSGS) {
            log_error("%s-4: Could not read msgidx header from %s contained bad values %d\n",
                      b.maildir ? "maildir" : "mdrop", path.c_str(), mh.nmsgs);
            r = -1;
        } else if (strcmp(mh.ffvrsn, "1.0") != 0 && strcmp(mh.ffvrsn, "N1.0") != 0) {
            const char *who = b.maildir ? "maildir_burst" : "mdrop_burst";
            if (mh.ffvrsn[0] == 'N') log_error("%s: wrong file format. %s cf N%s\n", who, mh.ffvrsn, "1.0");
            else log_error("%s: wrong file format. %s cf %s\n", who, mh.ffvrsn, "1.0");
            r = -1;
        }
    }
    std::vector<char> recs(r == 1 ? sizeof(msgrec) * (size_t)mh.nmsgs : 0);
    // The records are read as one block, so a file shorter than its count says is treated as
    // damaged, not loaded in part. A count of 3 needs 16 + 3 * 44 = 148 bytes in all.
    if (r == 1 && mh.nmsgs && fread(recs.data(), recs.size(), 1, orig) != 1) {
        log_error("mdrop_burst: message index %s holds fewer than %d records", path.c_str(), mh.nmsgs);
        r = -1;
    }
    fclose(orig);
    if (r == 1) {
        // The header bytes as they were (the file keeps its byte order),
        // then the counted records; records after the count are dropped.
        if (fwrite(raw, sizeof raw, 1, p->midxf) != 1 ||
            (mh.nmsgs && fwrite(recs.data(), recs.size(), 1, p->midxf) != 1) || fflush(p->midxf) != 0) {
            log_error("mdrop_burst: Can't set to msg idx record %d", mh.nmsgs);
            why(b, "can't set to message index record %d", mh.nmsgs);
            r = 0;
        }
    }
    if (r < 0) r = rebuild_msg_idx(b, mh, path, "damaged");
    return r;
}

// Derives the store's base directory from bin_path when the login left it empty.
int derive_bindir(burst &b)
{
    pop3chan *p = b.p;
    if (p->bindir_dir[0]) return 1;
    std::string d = ovc_get(C_BIN_PATH) ? ovc_get(C_BIN_PATH) : "";
    if (ovc_true(C_HASH_BINDIR)) {
        char bf[HASH_MAX + 1];
        ncpy(bf, d.c_str(), HASH_MAX);
        const char *inv = ovc_get(M_INVALID_CHARS);
        if (!hash_new(bf, p->user, inv ? inv : "", atoi(ovc_get(M_HASH)), 0, nullptr, 0)) return 0;
        d = bf;
    }
    // A path that is too long is refused, because cutting it would lead to a different directory.
    if (d.size() > STORE_PATH_MAX) return 0;
    ncpy(p->bindir_dir, d.c_str(), STORE_PATH_MAX);
    log_debug("generated bindir_dir '%s' for user '%s'", p->bindir_dir, p->user);
    return 1;
}

// Reads the working copy again under its lock: what a racing append added
// is burst too. 1 when all of it is stored.
int drain(burst &b)
{
    pop3chan *p = b.p;
    for (;;) {
        if (!message_loop(b)) return 0;
        // The last message has no separator after it, so it is completed here. An empty state
        // after a closing separator has no body lines and is left alone.
        if (b.begun && (b.m.refused || b.m.r.nlines > 0) && !complete(b, true, "x2")) return 0;
        if (ovc_true(M_USE_FLOCK) && myflock(fileno(p->mf), LOCK_EX | LOCK_NB) != 0) {
            log_error("mdrop_burst: can't lock working copy of %s", p->user);
            why(b, "can't lock working copy");
            return 0;
        }
        struct stat st;
        if (fstat(fileno(p->mf), &st) != 0) return 0;
        // The size is checked only once the lock is held, so an append made before it is noticed.
        // The lock then stays until the file is closed, which happens after the copy has been
        // deleted.
        if (st.st_size <= b.rd.consumed) return 1;
        b.rd.limit = st.st_size;
        // The added bytes are read as a fresh mailbox: the message before them is already
        // complete, and its separator line must not be taken for that of the next one.
        b.begun = false;
        b.cont = false;
        b.m = msgstate();
        b.msg_from.clear();
    }
}

// Does the burst once the index copy is ready: opens the bin index, chooses a bin, drains the
// working copy, appends bulletins and loads the indexes. With nothing to take and no bulletin due,
// only the loading is left. The caller deletes the working copy only if this returns 1.
int burst_body(burst &b, pop::msghdr &mh, bool due)
{
    pop3chan *p = b.p;
    binhdr bh;
    if (fseek(p->midxf, (long)(sizeof(pop::msghdr) + sizeof(msgrec) * (size_t)p->nmsgs), SEEK_SET) != 0) {
        log_error("mdrop_burst: Can't set to msg idx record %d", p->nmsgs);
        why(b, "can't set to message index record %d", p->nmsgs);
        return 0;
    }
    if (!open_bin_idx(p, &bh)) {
        why(b, "can't open bin index for user %s", p->user);
        return 0;
    }
    if (p->dropsize > 0 || due) {
        if (p->dropsize > 0 && !p->mf) {
            log_error("mdrop_burst: Unable to find mdrop file");
            why(b, "unable to find mdrop file");
            return 0;
        }
        p->crlf_stored = ovc_true(C_CRLF_STORED);
        log_debug("%s burst start", p->user);
        // nextbin() searches upward from this number and needs it to lie within the index, so a
        // value out of range starts again at bin 0.
        if (p->cbin < 0 || p->cbin > p->nbins) p->cbin = 0;
        if (!nextbin(p, &b.br)) {
            log_error("mdrop_burst: couldn't get next bin file, nextbin() returned false");
            why(b, "mdrop_burst: couldn't get next bin file, nextbin() returned false");
            return 0;
        }
        log_debug("starting burst of message for user '%s'", p->user);
        if (p->dropsize > 0) {
            b.rd.f = p->mf;
            b.rd.limit = p->dropsize;
            if (!drain(b)) return 0;
        }
        // The count is raised before the bulletins are added, because do_bull() raises it further
        // by one for each of its own.
        p->nmsgs += b.stored;
        if (!bull_append(p, &b.br)) {
            log_error("mdrop_burst: do_bull() failed");
            why(b, "do_bull() failed");
            return 0;
        }
        // The bin's record and bytes are written out before the indexes that refer to them are
        // loaded.
        if (!write_binrec(b) || !store_sync(p->binf)) return 0;
    } else {
        log_info("mdrop_burst: nothing to burst for %s but indexes to load", p->user);
        why(b, "nothing to burst, but indexes to load");
    }
    log_debug("%s Found %d messages\n", p->user, p->nmsgs);
    log_debug("found %d messages for user '%s'", p->nmsgs, p->user);
    if (!loadindexes(p, &bh, &mh)) {
        log_error("mdrop_burst: failed to load indexes into memory for user %s", p->user);
        why(b, "failed to load indexes into memory for user %s", p->user);
        return 0;
    }
    return 1;
}

// Gives the drop to its user and its group to check_gid's group or "mail".
void give_drop(pop3chan *p)
{
    std::string drop = drop_file(p);
    pop::umowner(p, drop.c_str());
    const char *cg = ovc_get(M_CHECK_GID);
    // Only the first word of the setting is used: "mail, users" gives "mail". An unknown group
    // leaves the group as it is.
    std::string g = cg && *cg ? std::string(cg, strcspn(cg, " ,\t")) : "mail";
    struct group *gr = getgrnam(g.c_str());
    if (!gr) return;
    // O_NONBLOCK keeps the open from hanging if a pipe stands in the drop's place. The check below
    // accepts only a regular file with a single name, since changing a file with further links
    // would change it under those names too.
    int fd = open(drop.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && fchown(fd, (uid_t)-1, gr->gr_gid) != 0)
        log_error("mdrop_burst: can't set group of %s", drop.c_str());
    close(fd);
}

} // namespace bcore

using namespace bcore;

// An empty string means that no line is wanted, and end_header() tests for that.
const char *xpelmo() { return ovc_true(C_XPELMO_HEADER_HIDE) ? "" : "X-PELMO: Version number supressed"; }

void fromline_reset() { from_strict = -1; }

// Checks a "From " line from its end backwards, because the sender may contain blanks while the
// date has fixed columns. For "From joe Mon Jan  1 12:34:56 YYYY", e is 33, x is 28 (the blank
// after the time) and t is 19 (the blank before it). The blanks at 16, 12 and 8 then confirm day,
// month and weekday.
int isfromline(const char *s)
{
    if (strncmp(s, "From ", 5) != 0) return 0;
    int e = 5;
    while (s[e] && s[e] != '\r' && s[e] != '\n') e++;
    // Indexes outside the line give a zero byte, which matches nothing, so the column tests need
    // no bounds of their own.
    auto at = [&](int i) { return i >= 0 && i < e ? s[i] : '\0'; };
    if (e > 40) {
        int lw = e;
        while (lw > 0 && s[lw - 1] != ' ') lw--;
        // An optional tail " remote from host" is cut off, so that the date is again at the end.
        if (lw >= 14 && strncmp(s + lw - 13, " remote from ", 13) == 0) e = lw - 13;
    }
    if (e <= 26) return 0;
    int x;
    // The cases find the blank after the time. In order: the year follows directly; a three-letter
    // zone and the year; a signed four-digit zone and the year; the year and a three-letter zone;
    // the year and a signed zone.
    if (at(e - 5) == ' ' && at(e - 8) == ':') x = e - 5;
    else if (at(e - 5) == ' ' && at(e - 9) == ' ') x = e - 9;
    else if (at(e - 5) == ' ' && at(e - 11) == ' ' && (at(e - 10) == '+' || at(e - 10) == '-')) x = e - 11;
    else if (at(e - 4) == ' ' && at(e - 9) == ' ') x = e - 9;
    else if (at(e - 6) == ' ' && at(e - 11) == ' ' && (at(e - 5) == '+' || at(e - 5) == '-')) x = e - 11;
    else return 0;
    if (at(x - 3) != ':') return 0;
    // The seconds are optional: a second colon three columns further left means hh:mm:ss,
    // otherwise the time is hh:mm.
    int t = at(x - 6) == ':' ? x - 9 : x - 6;
    return at(t) == ' ' && at(t - 3) == ' ' && at(t - 7) == ' ' && at(t - 11) == ' ';
}

int fromline(const char *s)
{
    if (from_strict < 0) from_strict = ovc_true(M_FROM_TEST) ? 1 : 0;
    if (!from_strict) return strncmp(s, "From ", 5) == 0;
    return isfromline(s);
}

// Gives the next line and its length, or -1 at the end. The length matters, as a line may contain
// zero bytes. A line that does not fit comes in pieces of size - 1 bytes with piece set to 1; with
// size 10, that is 9 bytes at a time. The limit can grow during the reading, so text added to the
// file is picked up.
int myfgets(burst_reader &r, char *buf, int size, int *piece)
{
    *piece = 0;
    int n = 0;
    while (n < size - 1) {
        if (r.pos == r.have) {
            if (r.consumed >= r.limit) {
                struct stat st; // the file may have grown under its lock
                if (fstat(fileno(r.f), &st) == 0 && st.st_size > r.limit) r.limit = st.st_size;
            }
            if (r.consumed >= r.limit) break;
            int64_t want = r.limit - r.consumed;
            if (want > (int64_t)sizeof r.bf) want = sizeof r.bf;
            // Each block is read from an explicit offset, so the reader does not depend on where
            // the file position was left.
            if (fseeko(r.f, (off_t)r.consumed, SEEK_SET) != 0) return n ? n : -1;
            size_t got = fread(r.bf, 1, (size_t)want, r.f);
            if (got == 0) {
                log_info("myfgets: fread of %d returned 0", (int)want);
                // A file shorter than expected ends here; lowering the limit makes this the end of
                // the input.
                r.limit = r.consumed;
                break;
            }
            r.have = (int)got;
            r.pos = 0;
            r.consumed += (int64_t)got;
        }
        char c = r.bf[r.pos++];
        buf[n++] = c;
        if (c == '\n') {
            buf[n] = 0;
            return n;
        }
    }
    if (n == size - 1) {
        log_info("Drop file line length > %d wrapping", size);
        *piece = 1;
        buf[n] = 0;
        return n;
    }
    if (n == 0) {
        log_debug("myfgets: end of file reached");
        return -1;
    }
    log_error("myfgets: end of file reached appending EOLS");
    // A last line without a line end gets one, so that the end marker does not follow on the same
    // line. There is room for it, because a full buffer has already returned above.
    buf[n++] = '\n';
    buf[n] = 0;
    r.eof_added = true;
    return n;
}

// Closes the current bin and opens the first one, from the current number upward, that still has
// room, adding a new one if none has. The record in br is replaced, so the caller must have saved
// the old one. On success the bin stands at its end, ready for appending.
int nextbin(pop3chan *p, binrec *br)
{
    if (p->binf) {
        store_sync(p->binf);
        fclose(p->binf);
        p->binf = nullptr;
    }
    for (int attempt = 0; attempt < 2; attempt++) {
        int b = p->cbin < 0 ? 0 : p->cbin;
        bool broken = false;
        for (; b < p->nbins; b++) {
            if (fseek(p->bidxf, (long)(sizeof(binhdr) + sizeof(binrec) * (size_t)b), SEEK_SET) != 0) {
                log_debug("bin: Can't set to record %d\n", b);
                broken = true;
                break;
            }
            if (binrec_fread(br, 1, p->bidxf) != 1) {
                filemsg("bin: Could not read bin index record %d ", b);
                broken = true;
                break;
            }
            if (br->fsize <= BIN_OPEN) break;
        }
        if (broken) {
            // A damaged bin index is repaired once and the search repeated with the new bin count.
            // A second failure gives 0, so the loop cannot go on for ever.
            if (attempt == 0 && fix_bin_idx(p)) {
                binhdr bh;
                if (fseek(p->bidxf, 0, SEEK_SET) == 0 && binhdr_fread(&bh, p->bidxf) == 1) p->nbins = bh.nbins;
                continue;
            }
            return 0;
        }
        // All bins are too full, so a zeroed record is added behind the last one: for b = 2 at
        // byte 12 + 2 * 12 = 36. Numbers end at MAX_BIN_NUM, and beyond that the burst fails.
        if (b == p->nbins) {
            if (b > MAX_BIN_NUM) {
                log_error("bin: store of %s has no room for bin %d", p->user, b);
                return 0;
            }
            memset(br, 0, sizeof *br);
            if (fseek(p->bidxf, (long)(sizeof(binhdr) + sizeof(binrec) * (size_t)b), SEEK_SET) != 0) {
                log_debug("bin: Cant set to eof");
                return 0;
            }
            if (binrec_fwrite(br, 1, p->bidxf) != 1) {
                filemsg("bin: Could not write bin index record %d ", b);
                return 0;
            }
            p->nbins++;
        }
        p->cbin = b;
        pchan_nopen(1);
        // The file is created if needed but not emptied, so bytes that an existing bin already
        // holds stay in front of the new ones.
        p->binf = store_open(p, bin_fname(p, b), O_RDWR | O_CREAT);
        if (!p->binf) {
            log_error("next_bin: Can't open bin file {%s} for %s - %s", bin_fname(p, b), p->user, strerror(errno));
            return 0;
        }
        if (fseek(p->binf, 0, SEEK_END) != 0) {
            log_debug("bin: Can't set to eof for bin %d\n", b);
            return 0;
        }
        return 1;
    }
    return 0;
}

namespace {

// The burst of the session's drop and maildir (take) or, without take, only
// the load of the store's indexes that another process has burst (no drop
// or maildir is read, no bulletin added).
int burst_run(pop3chan *p, char *reason, bool take)
{
    static char own[512];
    burst b;
    b.p = p;
    b.reason = reason ? reason : own;
    why(b, "no failure, or no reason for failure");
    const char *inv = ovc_get(M_INVALID_CHARS);
    const char *enc = encode_invalid(p->user, inv ? inv : "", 0);
    if (!*enc || strlen(enc) > 79) {
        log_error("mdrop_burst: user name %s does not fit the store", p->user);
        why(b, "user name does not fit the store");
        close_all(p);
        return 0;
    }
    ncpy(p->user_encoded, enc, 79);
    // drop_content_len is not honoured: every drop here is the SMTP
    // server's, whose Content-Length lines come from the sender.
    const char *sep = ovc_get(C_MSG_SEPARATOR);
    if (sep && *sep) {
        b.sep = sep[0];
        // The setting holds a backslash and the letter n as plain characters: a separator
        // character followed by these two turns unstuffing on.
        b.unstuff = sep[1] == '\\' && sep[2] == 'n';
    }
    b.no_xpelmo = ovc_true(C_NO_XPELMO);
    if (!take) {
        // Without take, the working copy is closed and the drop size set to 0, so the steps below
        // find nothing to store and only load the indexes.
        if (p->mf) fclose(p->mf);
        p->mf = nullptr;
        p->dropsize = 0;
        if (do_maildir()) maildir_locate(p); // its path, for the session's commands
    } else if (do_maildir()) {
        int r = maildir_burst(p);
        if (!r) {
            log_error("failed to burst maildir - maildir_burst() returned %d", r);
            why(b, "failed to burst maildir - maildir_burst() returned %d", r);
            close_all(p);
            return 0;
        }
        if (!ovc_true(M_USE_DROP)) {
            log_info("using maildir, but not using drop, so not continuing to burst");
            why(b, "using maildir, but not using drop, so not continuing to burst");
            return r;
        }
    }
    int64_t t0 = lib_msecs();
    if (p->midxf) {
        log_error("burst: midxf open");
        fclose(p->midxf);
        p->midxf = nullptr;
    }
    if (p->bidxf) {
        log_debug("burst: bidxf open");
        fclose(p->bidxf);
        p->bidxf = nullptr;
    }
    if (!derive_bindir(b) || store_dir(p).empty()) {
        log_error("mdrop_burst: store path of %s does not fit", p->user);
        why(b, "store path does not fit");
        close_all(p);
        return 0;
    }
    pop::msghdr mh;
    if (open_msg_idx(b, mh) <= 0) {
        close_all(p);
        return 0;
    }
    p->nmsgs = mh.nmsgs;
    p->hna = p->s_hna = mh.hna;
    b.msgno = p->nmsgs + 1;
    bool due = take && bull_check(p);
    // Without drop, messages or bulletins, there is nothing to load either. This counts as
    // success, and the session is marked clean.
    if (p->dropsize == 0 && p->nmsgs == 0 && !due) {
        p->clean = 1;
        log_info("mdrop_burst: Drop file is empty, no messages listed, so skipping burst and index load");
        why(b, "drop file is empty, no messages listed, so skipping burst and index load");
        close_all(p);
        unlink((store_file(p, p->cfolder) + ".tmp").c_str()); // the unused copy of the index
        return 1;
    }
    if (!burst_body(b, mh, due)) {
        close_all(p);
        return 0;
    }
    save_quota(p);
    // The working copy goes only after burst_body() has succeeded, so until then a failure leaves
    // the mail on disk. A copy that cannot be deleted is reported as a failure, because its
    // messages are in the store already.
    if (p->dropsize != 0) {
        std::string old = std::string(p->drop_dir) + ".old";
        if (unlink(old.c_str()) != 0) {
            log_error("mdrop_burst: Can't delete processed drop file %s", old.c_str());
            why(b, "can't delete processed drop file");
            close_all(p);
            return 0;
        }
        sync_dir_of(old);
    }
    p->clean = 1;
    close_all(p); // releases the working copy's lock
    give_drop(p);
    double secs = (double)(lib_msecs() - t0) / 1000.0;
    const char *ev = ovc_get(M_POP_LOG);
    bool info = ev && strstr(ev, "burst");
    if (p->dropsize > 0) {
        if (info) log_info("%s Burst of %d msgs %d bytes took %1.3f secs", p->user, p->nmsgs, p->dropsize, secs);
        else log_debug("%s Burst of %d msgs %d bytes took %1.3f secs", p->user, p->nmsgs, p->dropsize, secs);
    } else if (info) log_info("%s Noburst of %d msgs", p->user, p->nmsgs);
    else log_debug("%s Noburst of %d msgs", p->user, p->nmsgs);
    return 1;
}

} // namespace

// Both entry points return 1 on success and 0 on failure. The reason may be null, otherwise it
// must have room for 512 bytes; it is filled on success too.
int mdrop_burst(pop3chan *p, char *reason) { return burst_run(p, reason, true); }

int mdrop_load(pop3chan *p, char *reason) { return burst_run(p, reason, false); }
