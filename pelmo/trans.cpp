// Transaction commands of a logged-in POP session: STAT, LIST, UIDL, RETR,
// TOP, DELE, RSET and LAST on the message records loaded for the session.
// Long outputs resume in later loop passes (tcp_incmd): listings continue
// where the output queue filled, and RETR and TOP send the message in
// pieces, turning line ends into CR LF, doubling leading dots and adding
// the "Status:" header line. DELE and RSET only change flags; QUIT writes
// them to the store. Called by the session's command dispatch.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "inip.h"
#include "lib.h"
#include "log.h"
#include "ov_conf/ov_conf.h"
#include "pop_pending.h"
#include "server.h"
#include "session.h"
#include "store.h"

namespace {

// A piece of source text doubles at most (CR before every LF); the output
// of a call stays within what the connection queues (9999 bytes).
enum { PIECE = 3000, LIST_PASS = 1000, LIST_LINE = 200, OUT_MAX = 9900 };

// Conversion state of a message being sent, per channel.
struct retr_state {
    char prev = '\n';   // last source byte (a piece starts after a line end)
    char out1 = 0, out2 = 0; // last two bytes sent
    std::string head;        // the status line, sent with the first piece
};
retr_state rs[POP_MAXCHAN];

bool listed(const pop3chan &p, int m) { return p.msgs && m >= 0 && m < p.nmsgs && p.msgs[m].deleted == 0; }

// Event log lines of the commands named in pop_event_log (a substring test).
bool event(const char *word)
{
    const char *ev = ovc_get_list(M_POP_LOG);
    return ev && strstr(ev, word) != nullptr;
}

// A message number argument: a plain decimal, nothing before it but the
// blanks that separate it from the verb, nothing after it; 0 for anything
// else (a sign, trailing text, a value beyond what an int holds). The
// caller checks it against the number of messages.
int msg_number(const char *arg)
{
    const char *s = arg ? arg : "";
    while (*s == ' ' || *s == '\t') s++;
    long long v = 0;
    const char *d = s;
    for (; *d >= '0' && *d <= '9'; d++)
        if ((v = v * 10 + (*d - '0')) > 2147483647LL) return 0;
    return (d == s || *d) ? 0 : (int)v;
}

// True when message number n (from msg_number) names a record.
bool in_range(const pop3chan &p, int n) { return p.msgs && n >= 1 && n <= p.nmsgs; }

// TOP's number of body lines: a plain decimal (values beyond a billion
// count as a billion); -1 for anything else or none.
int line_count(const char *arg)
{
    const char *s = arg;
    while (*s == ' ' || *s == '\t') s++;
    long long v = 0;
    const char *d = s;
    for (; *d >= '0' && *d <= '9'; d++)
        if (v < 1000000000) v = v * 10 + (*d - '0');
    if (d == s || *d) return -1;
    return v > 1000000000 ? 1000000000 : (int)v;
}

// True when the argument holds anything but blanks.
bool has_arg(const char *rest)
{
    for (const char *s = rest ? rest : ""; *s; s++)
        if (*s != ' ' && *s != '\t') return true;
    return false;
}

void reply(int c, const char *text) { tcp_write_s(c, "%s", text); }

void replyf(int c, const char *fmt, int a)
{
    char bf[200];
    snprintf(bf, sizeof bf, my_lang_get(fmt), a);
    tcp_write_s(c, "%s", bf);
}

// What a message's text becomes on the wire, cached per session record
// (valid while the record still names the same text): its length with CR
// LF line ends and the final line end RETR adds, and whether its header
// ends with a blank line (where the Status line goes). The text is read in
// bounded steps, so a measure can stop at any byte and resume at the next
// loop pass (done: bytes of text read so far).
struct wire_text {
    int bin = -1, offset = -1, size = -1;
    int done = 0, added = 0;
    char prev = '\n';
    bool line_start = true;
    bool hdr_end = false;
    bool complete = false;
    int len = 0;
};
std::vector<wire_text> wire[POP_MAXCHAN];

// Bytes of message text measured in one loop pass before a command that
// needs sizes yields to the other sessions.
enum { MEASURE_PASS = 256 * 1024 };

// The cache entry of message m, emptied when the record names other text.
wire_text &wire_entry(int c, int m)
{
    const msgrec &r = pchan[c].msgs[m];
    std::vector<wire_text> &v = wire[c];
    if ((int)v.size() < pchan[c].nmsgs) v.resize((size_t)pchan[c].nmsgs);
    wire_text &w = v[(size_t)m];
    if (w.bin != r.bin || w.offset != r.offset || w.size != r.size) {
        w = wire_text();
        w.bin = r.bin, w.offset = r.offset, w.size = r.size;
    }
    return w;
}

// Counts the CRs convert adds in bf[0..n) and notes the header's end.
void measure_piece(wire_text &w, const char *bf, int n)
{
    for (int i = 0; i < n;) {
        if (w.line_start && !w.hdr_end && (bf[i] == '\n' || bf[i] == '\r')) w.hdr_end = true;
        const char *lf = (const char *)memchr(bf + i, '\n', (size_t)(n - i));
        if (!lf) {
            w.prev = bf[n - 1];
            w.line_start = false;
            return;
        }
        int j = (int)(lf - bf);
        if ((j > i ? bf[j - 1] : w.prev) != '\r') w.added++;
        w.prev = '\n';
        w.line_start = true;
        i = j + 1;
    }
}

// Reads up to budget bytes more of message m's text into its measure;
// returns the bytes read. An unreadable bin ends the measure with the
// stored size.
int measure_step(pop3chan &p, int m, wire_text &w, int budget)
{
    const msgrec &r = p.msgs[m];
    static char bf[65536];
    int start = w.done;
    if (w.done < r.size && !openbin(&p, r.offset + w.done, r.bin)) w.done = -1;
    while (w.done >= 0 && w.done < r.size && w.done - start < budget) {
        int want = r.size - w.done < (int)sizeof bf ? r.size - w.done : (int)sizeof bf;
        if ((int)fread(bf, 1, (size_t)want, p.binf) != want) {
            w.done = -1;
            break;
        }
        measure_piece(w, bf, want);
        w.done += want;
    }
    w.complete = true;
    if (w.done < 0) {
        log_error("retr: size of msg %d for %s unknown, bin %d unreadable", m + 1, p.user, r.bin);
        w.len = r.size;
        w.hdr_end = false;
        return r.size - start;
    }
    if (w.done < r.size) w.complete = false;
    else w.len = r.size + w.added + (w.prev == '\n' && r.size > 0 ? 0 : 2);
    return w.done - start;
}

// The size of message m as RETR sends it now (the "octets" of the POP
// replies): its converted text and the Status line; dots added for
// transparency are not counted, as the client removes them. Commands
// measure their messages first (sizes_ready); a size asked for before
// is measured at once.
int wire_size(int c, int m)
{
    pop3chan &p = pchan[c];
    if (!p.msgs || m < 0 || m >= p.nmsgs) return 0;
    const msgrec &r = p.msgs[m];
    wire_text &w = wire_entry(c, m);
    while (!w.complete) measure_step(p, m, w, MEASURE_PASS);
    int status = ovc_true(M_ADD_STATUS) && w.hdr_end ? (r.read ? 12 : 11) : 0;
    return w.len + status;
}

// Measures the listed messages from..to-1 for at most about budget bytes
// of text; true when all of them are measured.
bool sizes_ready(int c, int from, int to, int budget)
{
    pop3chan &p = pchan[c];
    if (!p.msgs) return true;
    for (int m = from; m < to && m < p.nmsgs; m++) {
        if (p.msgs[m].deleted != 0) continue;
        wire_text &w = wire_entry(c, m);
        if (w.complete) continue;
        if (budget <= 0) return false;
        budget -= measure_step(p, m, w, budget);
        if (!w.complete) return false;
    }
    return true;
}

// Number and total size of the listed messages.
void totals(int c, int *n, long long *bytes)
{
    pop3chan &p = pchan[c];
    *n = 0;
    *bytes = 0;
    for (int m = 0; m < p.nmsgs; m++)
        if (listed(p, m)) (*n)++, *bytes += wire_size(c, m);
}

// The store check of one record; sets corruption on a damaged one.
void check_record(int c, int m)
{
    pop3chan &p = pchan[c];
    if (check_corruption(c, m)) p.corruption = 1;
}

std::string list_line(int c, int m, bool uidl)
{
    pop3chan &p = pchan[c];
    char bf[200];
    if (uidl) snprintf(bf, sizeof bf, "%d %s", m + 1, db_uidl(&p, m).c_str());
    else snprintf(bf, sizeof bf, "%d %d", m + 1, wire_size(c, m));
    return bf;
}

// Writes listing lines from inmid on; leaves T_INCMD when the dot is out.
// Lines of one pass go out in one write, the status line (head) before
// the first pass's lines. A pass takes as many lines as the output queue
// holds (at most LIST_PASS records), so a listing of a few hundred
// messages is answered in one pass instead of waiting behind the other
// sessions' work for the next.
void listing(int c, bool uidl, const std::string &head = "")
{
    pop3chan &p = pchan[c];
    int examined = 0, m = p.inmid;
    std::string out = head;
    while (m < p.nmsgs && examined++ < LIST_PASS && out.size() + LIST_LINE + 5 <= OUT_MAX) {
        if (uidl) check_record(c, m);
        if (listed(p, m)) out += list_line(c, m, uidl) + "\r\n";
        m++;
    }
    bool end = m >= p.nmsgs;
    if (end) out += ".\r\n";
    if (tcp_write(c, out.data(), (int)out.size()) == (int)out.size()) {
        p.inmid = m;
        if (end) {
            p.incmd = I_IDLE;
            tcp_set_state(c, T_NEXTCMD);
            return;
        }
    } else if (!head.empty()) {
        tcp_write_s(c, "%s", head.substr(0, head.size() - 2).c_str());
    }
    p.incmd = uidl ? I_UIDL : I_LIST;
    tcp_set_state(c, T_INCMD);
}

void cmd_stat(int c)
{
    pop3chan &p = pchan[c];
    if (p.nmsgs > 1000) log_debug("stat: nmsgs=%d", p.nmsgs);
    if (p.nmsgs && !p.msgs) {
        log_error("mrec=0");
        reply(c, my_lang_get("-ERR internal PELMO error 1 please report"));
        return;
    }
    int n;
    long long bytes;
    totals(c, &n, &bytes);
    tcp_write_s(c, "+OK %d %lld", n, bytes);
    if (event("stat")) log_info("%s -> STAT (%d msgs)", p.user, p.nmsgs);
    ovc_set_did(0);
}

void cmd_list(int c, char *rest, bool uidl)
{
    pop3chan &p = pchan[c];
    bool one = has_arg(rest);
    int n = one ? msg_number(rest) : 0;
    if (uidl && event("uidl")) log_info("%s -> UIDL %s", p.user, rest ? rest : "");
    if (!uidl && !one && event("list")) log_info("%s -> LIST (%d msgs)", p.user, p.nmsgs);
    if (one) {
        if (!uidl && event("listn")) log_info("%s -> LIST %s (%d msgs)", p.user, rest, p.nmsgs);
        if (uidl && in_range(p, n)) check_record(c, n - 1);
        if (!in_range(p, n) || !listed(p, n - 1)) reply(c, my_lang_get("-ERR invalid message number"));
        else tcp_write_s(c, "+OK %s", list_line(c, n - 1, uidl).c_str());
        return;
    }
    int count;
    long long bytes;
    totals(c, &count, &bytes);
    if (!uidl && p.nmsgs == 0) {
        static const char empty[] = "+OK 0 (0)\r\n.\r\n";
        tcp_write(c, empty, (int)strlen(empty));
        return;
    }
    char bf[80];
    snprintf(bf, sizeof bf, "+OK %d (%lld)\r\n", count, bytes);
    p.inmid = 0;
    listing(c, uidl, bf);
}

void start_retr(int c, int m, int lines, int top, int size)
{
    pop3chan &p = pchan[c];
    p.sndlines = lines;
    p.incmd = I_RETR;
    p.inmid = m;
    p.upto = 0;
    p.inhdrs = 1;
    p.intop = top;
    rs[c] = retr_state();
    char bf[40];
    snprintf(bf, sizeof bf, "+OK %d octets\r\n", size);
    rs[c].head = bf;
    tcp_set_state(c, T_INCMD);
    cmd_retr_chunk(c);
}

void cmd_retr(int c, char *rest)
{
    pop3chan &p = pchan[c];
    int n = msg_number(rest);
    if (in_range(p, n)) check_record(c, n - 1);
    log(1, "retrieving message %d for user '%s'", n, p.user);
    if (event("retr")) log_info("%s -> RETR %s", p.user, rest ? rest : "");
    if (!in_range(p, n)) return replyf(c, "-ERR invalid message number %d", n);
    if (!listed(p, n - 1)) return replyf(c, "-ERR message %d is marked as deleted or moved", n);
    int size = wire_size(c, n - 1);
    p.msgs_sent++;
    p.bytes_sent += size;
    if (n > p.hna) p.hna = n;
    start_retr(c, n - 1, -1, 0, size);
    p.msgs[n - 1].read = 1;
}

void cmd_top(int c, char *rest)
{
    pop3chan &p = pchan[c];
    // "n k": the message number, blanks, the number of body lines
    std::string a = rest ? rest : "";
    size_t b = a.find_first_not_of(" \t");
    size_t e = b == std::string::npos ? a.size() : a.find_first_of(" \t", b);
    if (e == std::string::npos) e = a.size();
    int n = msg_number(a.substr(0, e).c_str());
    int k = line_count(a.c_str() + e);
    if (in_range(p, n)) check_record(c, n - 1);
    log_debug("nlines = %d\n", k);
    log(1, "retrieving message %d for user '%s'", n, p.user);
    if (!in_range(p, n)) return replyf(c, "-ERR no such message %d", n);
    if (k < 0) return reply(c, my_lang_get("-ERR invalid number of lines"));
    if (!listed(p, n - 1)) return replyf(c, "-ERR message %d is marked as deleted or moved", n);
    start_retr(c, n - 1, k + p.msgs[n - 1].hdrlines, 1, wire_size(c, n - 1));
    if (ovc_true(C_TOP_STATUS)) p.msgs[n - 1].read = 1;
}

void cmd_dele(int c, char *rest)
{
    pop3chan &p = pchan[c];
    const char *w = rest ? rest : "";
    if (event("dele")) log_info("%s -> DELE %s", p.user, w);
    if (strncmp(w, "all", 3) == 0 && (w[3] == 0 || w[3] == ' ')) {
        log(1, "deleting all messages for user '%s'", p.user);
        int n = 0;
        for (int m = 0; m < p.nmsgs; m++)
            if (p.msgs[m].deleted == 0) p.msgs[m].deleted = 1, n++;
        replyf(c, "+OK %d messages deleted", n);
        return;
    }
    int n = msg_number(rest);
    if (!in_range(p, n)) return reply(c, my_lang_get("-ERR invalid message number"));
    if (p.msgs[n - 1].deleted != 0) return replyf(c, "-ERR message %d already deleted or moved", n);
    log(1, "deleting message %d for user '%s'", n - 1, p.user);
    p.msgs[n - 1].deleted = 1;
    reply(c, "+OK ");
}

void cmd_last(int c)
{
    pop3chan &p = pchan[c];
    if (p.hna > p.nmsgs) {
        log_error("cmd_last: hna for %s too high setting to 0", p.user);
        p.hna = 0;
    }
    tcp_write_s(c, "+OK %d", p.hna);
    if (event("last")) log_info("%s -> LAST", p.user);
}

// The header ends at the current source byte: the Status line goes in
// before it and the message counts as read (unless TOP sends it).
void header_end(pop3chan &p, std::string &out)
{
    if (ovc_true(M_ADD_STATUS)) out += p.msgs[p.inmid].read ? "Status: RO\r\n" : "Status: U\r\n";
    p.inhdrs = 0;
    if (!p.intop) p.msgs[p.inmid].read = 1;
}

// Converts one piece of source text a line at a time: CR LF line ends, a
// second dot before a line's leading dot, the Status line at the header's
// end. False when TOP's line limit ended the piece (used says where).
bool convert(int c, const char *in, int n, std::string &out, int *used)
{
    pop3chan &p = pchan[c];
    retr_state &st = rs[c];
    int i = 0;
    while (i < n) {
        if (st.prev == '\n') {
            // a line begins here
            if (p.inhdrs && (in[i] == '\n' || in[i] == '\r')) header_end(p, out);
            if (in[i] == '.') out += '.';
        }
        const char *lf = (const char *)memchr(in + i, '\n', (size_t)(n - i));
        int j = lf ? (int)(lf - in) : n;
        out.append(in + i, (size_t)(j - i));
        if (j == n) {
            st.prev = in[n - 1];
            break;
        }
        char before = j > i ? in[j - 1] : st.prev;
        out += before == '\r' ? "\n" : "\r\n";
        st.prev = '\n';
        i = j + 1;
        if (p.sndlines > 0 && --p.sndlines == 0) {
            *used = i;
            return false;
        }
    }
    *used = n;
    return true;
}

// Ends the run: a final line end when missing, then the dot.
std::string ending(int c, const std::string &out)
{
    retr_state &st = rs[c];
    char l1 = out.size() >= 1 ? out[out.size() - 1] : st.out1;
    char l2 = out.size() >= 2 ? out[out.size() - 2] : (out.size() == 1 ? st.out1 : st.out2);
    std::string e;
    if (l1 != '\n' || l2 != '\r') {
        log_debug("retr: [%d]{%s} msg %d not ending with crlf sent %d of %d adding crlf", c, pchan[c].user,
                  pchan[c].inmid + 1, pchan[c].upto, pchan[c].msgs[pchan[c].inmid].size);
        e = "\r\n";
    }
    return e + ".\r\n";
}

void finish(int c)
{
    pop3chan &p = pchan[c];
    p.incmd = I_IDLE;
    p.intop = 0;
    tcp_set_state(c, T_NEXTCMD);
}

} // namespace

int check_corruption(int c, int m)
{
    pop3chan &p = pchan[c];
    if (!ovc_true(C_CHECK_CORRUPTION)) {
        log_debug("Not checking bin files for corruption for user");
        return 0;
    }
    if (!p.msgs || m < 0 || m >= p.nmsgs || p.msgs[m].deleted != 0) return 0;
    log_debug("Checking message %d for UIDL...", m);
    const msgrec &r = p.msgs[m];
    char bf[100];
    const char *x = "X-UIDL: ";
    if (r.uidl < 8 || db_get(&p, m, bf, r.uidl - 8, sizeof bf) < 8 || strncmp(bf, x, 8) != 0) {
        log_error("ERROR: Bad UIDL retrieved, corruption found in records");
        return 1;
    }
    return 0;
}

// One call: pieces of the message converted into one output of about the
// retr_chunk budget, written at once (a write that the queue cannot take
// leaves everything as it was for the next call).
void cmd_retr_chunk(int c)
{
    pop3chan &p = pchan[c];
    if (!p.msgs || p.inmid < 0 || p.inmid >= p.nmsgs) return finish(c);
    const msgrec &r = p.msgs[p.inmid];
    int budget = atoi(ovc_get(C_RETR_CHUNK) ? ovc_get(C_RETR_CHUNK) : "10000");
    if (budget < PIECE) budget = PIECE;
    if (budget > OUT_MAX) budget = OUT_MAX;
    static char bf[PIECE];
    retr_state keep = rs[c];
    int k_inhdrs = p.inhdrs, k_lines = p.sndlines, k_read = p.msgs[p.inmid].read;
    std::string out;
    int upto = p.upto;
    bool done = false;
    while (!done && (int)out.size() < budget - 2 * PIECE - 20) {
        int want = r.size - upto;
        if (want > PIECE) want = PIECE;
        int used = 0;
        bool more = true, failed = false;
        if (want > 0) {
            int got = readbin(&p, r.offset + upto, r.bin, bf, want);
            if (got == -2) {
                log_error("db_get: openbin failed\n");
                failed = true;
            } else if (got != want) {
                log_error(got >= 0 ? "retr_chunk: unexpected eof reached wanted %d bytes"
                                   : "retr chunk: fread failed wanted %d bytes", want);
                failed = true;
            } else {
                more = convert(c, bf, want, out, &used);
            }
        }
        upto += used;
        done = failed || !more || upto >= r.size;
        if (failed)
            log_error("retr_chunk: msg=%d bin=%d for %s size=%d upto=%d", p.inmid, r.bin, p.user, r.size, upto);
    }
    std::string all = rs[c].head + out;
    if (done) all += ending(c, out);
    if (tcp_write(c, all.data(), (int)all.size()) != (int)all.size()) {
        rs[c] = keep; // resumed at the next pass
        p.inhdrs = k_inhdrs;
        p.sndlines = k_lines;
        p.msgs[p.inmid].read = k_read;
        return;
    }
    rs[c].head.clear();
    p.upto = upto;
    if (out.size() >= 2) rs[c].out2 = out[out.size() - 2], rs[c].out1 = out.back();
    else if (out.size() == 1) rs[c].out2 = rs[c].out1, rs[c].out1 = out[0];
    tcp_timeout(c);
    if (done) finish(c);
}

namespace {

// The messages whose sizes the command's reply holds: from..to-1 (none
// when to <= from). STAT and the full LIST and UIDL replies give totals;
// LIST n, RETR n and TOP n give the size of message n.
void sized_range(int c, const char *word, const char *rest, int *from, int *to)
{
    pop3chan &p = pchan[c];
    *from = *to = 0;
    bool list = !strcmp(word, "LIST"), uidl = !strcmp(word, "UIDL");
    if (!strcmp(word, "STAT") || ((list || uidl) && !has_arg(rest))) {
        *to = p.nmsgs;
        return;
    }
    if (!list && strcmp(word, "RETR") && strcmp(word, "TOP")) return;
    std::string a = rest ? rest : "";
    size_t b = a.find_first_not_of(" \t");
    if (!strcmp(word, "TOP") && b != std::string::npos) a = a.substr(0, a.find_first_of(" \t", b));
    int n = msg_number(a.c_str());
    if (in_range(p, n)) *from = n - 1, *to = n;
}

// A command that needs sizes not yet measured, waiting (I_SIZES) while
// its messages are measured a step per loop pass.
struct sized_cmd {
    std::string word, rest;
};
sized_cmd waiting_cmd[POP_MAXCHAN];

// True when the command must wait for its sizes: it is then kept and the
// channel resumes it from trans_incmd.
bool wait_for_sizes(int c, const char *word, const char *rest)
{
    int from, to;
    sized_range(c, word, rest, &from, &to);
    if (sizes_ready(c, from, to, MEASURE_PASS)) return false;
    waiting_cmd[c] = {word, rest ? rest : ""};
    pchan[c].incmd = I_SIZES;
    tcp_timeout(c);
    tcp_set_state(c, T_INCMD);
    return true;
}

} // namespace

void cmd_transaction(int c, const char *word, char *rest)
{
    pop3chan &p = pchan[c];
    if (wait_for_sizes(c, word, rest)) return;
    if (!strcmp(word, "STAT")) cmd_stat(c);
    else if (!strcmp(word, "LIST")) cmd_list(c, rest, false);
    else if (!strcmp(word, "UIDL")) cmd_list(c, rest, true);
    else if (!strcmp(word, "RETR")) cmd_retr(c, rest);
    else if (!strcmp(word, "TOP")) cmd_top(c, rest);
    else if (!strcmp(word, "DELE")) cmd_dele(c, rest);
    else if (!strcmp(word, "LAST")) cmd_last(c);
    else if (!strcmp(word, "RSET")) {
        int changed = p.hna != p.s_hna;
        p.hna = p.s_hna;
        for (int m = 0; m < p.nmsgs; m++) {
            changed |= p.msgs[m].read != p.msgs[m].s_read;
            p.msgs[m].read = p.msgs[m].s_read;
            if (p.msgs[m].deleted == 1) p.msgs[m].deleted = p.msgs[m].s_deleted, changed = 1;
        }
        if (event("rset")) log_info("%s -> RSET (%d)", p.user, changed);
        reply(c, "+OK ");
    }
}

void trans_forget(int c)
{
    if (c < 0 || c >= POP_MAXCHAN) return;
    std::vector<wire_text>().swap(wire[c]);
    waiting_cmd[c] = sized_cmd();
}

void trans_incmd(int c)
{
    pop3chan &p = pchan[c];
    if (p.incmd == I_RETR) cmd_retr_chunk(c);
    else if (p.incmd == I_LIST) listing(c, false);
    else if (p.incmd == I_UIDL) listing(c, true);
    else if (p.incmd == I_PASS) login_retry(c);
    else if (p.incmd == I_SIZES) {
        sized_cmd w;
        std::swap(w, waiting_cmd[c]);
        p.incmd = I_IDLE;
        tcp_set_state(c, T_NEXTCMD);
        cmd_transaction(c, w.word.c_str(), w.rest.data());
    } else tcp_set_state(c, T_NEXTCMD);
}
