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
enum { PIECE = 3000, LIST_PASS = 101, OUT_MAX = 9900 };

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

int argnum(const char *rest) { return rest ? atoi(rest) : 0; }

void reply(int c, const char *text) { tcp_write_s(c, "%s", text); }

void replyf(int c, const char *fmt, int a)
{
    char bf[200];
    snprintf(bf, sizeof bf, my_lang_get(fmt), a);
    tcp_write_s(c, "%s", bf);
}

// Number and total size of the listed messages.
void totals(int c, int *n, long long *bytes)
{
    pop3chan &p = pchan[c];
    *n = 0;
    *bytes = 0;
    for (int m = 0; m < p.nmsgs; m++)
        if (listed(p, m)) (*n)++, *bytes += db_getlen(&p, m);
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
    else snprintf(bf, sizeof bf, "%d %d", m + 1, db_getlen(&p, m));
    return bf;
}

// Writes listing lines from inmid on; leaves T_INCMD when the dot is out.
// Lines of one pass go out in one write, the status line (head) before
// the first pass's lines.
void listing(int c, bool uidl, const std::string &head = "")
{
    pop3chan &p = pchan[c];
    int examined = 0, m = p.inmid;
    std::string out = head;
    while (m < p.nmsgs && examined++ < LIST_PASS) {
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
    int n = argnum(rest);
    if (uidl && event("uidl")) log_info("%s -> UIDL %s", p.user, rest ? rest : "");
    if (!uidl && n < 1 && event("list")) log_info("%s -> LIST (%d msgs)", p.user, p.nmsgs);
    if (n >= 1) {
        if (!uidl && event("listn")) log_info("%s -> LIST %s (%d msgs)", p.user, rest, p.nmsgs);
        if (uidl && n <= p.nmsgs) check_record(c, n - 1);
        if (n > p.nmsgs || !listed(p, n - 1)) reply(c, my_lang_get("-ERR invalid message number"));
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
    int n = argnum(rest);
    if (n >= 1 && n <= p.nmsgs) check_record(c, n - 1);
    log(1, "retrieving message %d for user '%s'", n, p.user);
    if (event("retr")) log_info("%s -> RETR %s", p.user, rest ? rest : "");
    if (n < 1 || n > p.nmsgs || !p.msgs) return replyf(c, "-ERR invalid message number %d", n);
    if (!listed(p, n - 1)) return replyf(c, "-ERR message %d is marked as deleted or moved", n);
    int size = db_getlen(&p, n - 1);
    p.msgs_sent++;
    p.bytes_sent += size;
    if (n > p.hna) p.hna = n;
    start_retr(c, n - 1, -1, 0, size);
    p.msgs[n - 1].read = 1;
}

void cmd_top(int c, char *rest)
{
    pop3chan &p = pchan[c];
    char *after = nullptr;
    char *w = get_nextword(rest, &after);
    int n = w ? atoi(w) : 0;
    int k = after ? atoi(after) : 0;
    if (k < 0) k = 0;
    if (n >= 1 && n <= p.nmsgs) check_record(c, n - 1);
    log_debug("nlines = %d\n", k);
    log(1, "retrieving message %d for user '%s'", n, p.user);
    if (n < 1 || n > p.nmsgs || !p.msgs) return replyf(c, "-ERR no such message %d", n);
    if (!listed(p, n - 1)) return replyf(c, "-ERR message %d is marked as deleted or moved", n);
    start_retr(c, n - 1, k + p.msgs[n - 1].hdrlines, 1, db_getlen(&p, n - 1));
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
    int n = argnum(rest);
    if (n < 1 || n > p.nmsgs || !p.msgs) return reply(c, my_lang_get("-ERR invalid message number"));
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

// Converts one piece of source text; false when TOP's line limit ended it.
bool convert(int c, const char *in, int n, std::string &out, int *used)
{
    pop3chan &p = pchan[c];
    retr_state &st = rs[c];
    bool status = ovc_true(M_ADD_STATUS) != 0;
    for (int i = 0; i < n; i++) {
        char b = in[i];
        if (p.inhdrs && st.prev == '\n' && (b == '\n' || b == '\r')) {
            if (status) out += p.msgs[p.inmid].read ? "Status: RO\r\n" : "Status: U\r\n";
            p.inhdrs = 0;
            if (!p.intop) p.msgs[p.inmid].read = 1;
        }
        if (b == '\n' && st.prev != '\r') out += '\r';
        if (b == '.' && st.prev == '\n') out += '.';
        out += b;
        st.prev = b;
        if (b == '\n' && p.sndlines > 0 && --p.sndlines == 0) {
            *used = i + 1;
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
            if (!openbin(&p, r.offset + upto, r.bin)) {
                log_error("db_get: openbin failed\n");
                failed = true;
            } else if ((int)fread(bf, 1, (size_t)want, p.binf) != want) {
                log_error(feof(p.binf) ? "retr_chunk: unexpected eof reached wanted %d bytes"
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

void cmd_transaction(int c, const char *word, char *rest)
{
    pop3chan &p = pchan[c];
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

void trans_incmd(int c)
{
    pop3chan &p = pchan[c];
    if (p.incmd == I_RETR) cmd_retr_chunk(c);
    else if (p.incmd == I_LIST) listing(c, false);
    else if (p.incmd == I_UIDL) listing(c, true);
    else if (p.incmd == I_PASS) login_retry(c);
    else tcp_set_state(c, T_NEXTCMD);
}
