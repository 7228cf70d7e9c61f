// Outbound delivery, conversation side: the SMTP client dialogue on a
// connection that send.cpp opened for an outbound slot: the proxy request,
// greeting, EHLO with one fall-back to HELO, STARTTLS where it is required,
// AUTH PLAIN where configured, MAIL FROM and RCPT TO with their ESMTP
// parameters, the message streamed from the queue file, and the end of a
// delivery with QUIT or RSET and a follow-on file for the same domain.
// Each reply decides an outcome, which send_bounce applies.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <strings.h>

#include "ov_conf/ov_conf.h"
#include "domains.h"
#include "fwd.h"
#include "iplist.h"
#include "trelk/core/lib.h"
#include "md5.h"
#include "monitor.h"
#include "orvane.h"
#include "queue.h"
#include "send.h"
#include "stats.h"
#include "tcp.h"
#include "wildrep.h"

namespace {

enum {
    REASON_MAX = 199,    // longest outcome reason
    DATA_BUF = 4000,     // bytes gathered for one DATA write
    DATA_FULL = 2976,    // a DATA step stops once the buffer holds more
    SUBST_MAXLINE = 480  // longest Received line the host-name substitution takes
};

const char CLOSED_NOTE[] = "Connection closed:(out) unexpected isclosing()";

// 1 when the connection of the slot is gone or on its way out.
bool conn_lost(const Out &o)
{
    return o.out < 0 || !tcp_isopen(o.out) || chan_state[o.out] == T_CLOSING;
}

// Records a lost connection and lets it go.
void note_lost(int n, Out &o)
{
    fail_add(CLOSED_NOTE);
    XMSG(2, SEND_MODNUM, "out=%02d: tcp_isclosing %d", n, o.out);
    send_drop_conn(o);
}

// Lost before MAIL: try the next address (raised: a greeting was counted).
int lost_early(int n, Out &o, bool raised)
{
    note_lost(n, o);
    if (raised && o.connections > 0) o.connections--;
    o.state = S_DNSLOOKUP;
    return SEND_AGAIN;
}

// Lost during the transaction: the served recipients are retried.
int lost_late(int n, Out &o)
{
    note_lost(n, o);
    if (o.f) fclosemonitor(__FILE__, __LINE__, o.f);
    o.f = nullptr;
    send_outcome(n, F_RETRY, send_reason(o, "442 Remote end unexpectedly disconnected"), SST_DISCO);
    return SEND_AGAIN;
}

bool positive(int code) { return code >= 1 && code <= 399; }

// RETRY for temporary replies and non-numbers, FAILED for permanent ones.
int negative_state(int code) { return code >= 500 ? F_FAILED : F_RETRY; }

// The reply refused the transaction: outcome and end.
int refused(int n, Out &o, const std::string &line)
{
    send_outcome(n, negative_state(send_code(line.c_str())), send_reason(o, line), SST_REFUSED);
    return SEND_AGAIN;
}

// ---- Proxy ----

int step_proxy(int n, Out &o, std::string &)
{
    if (conn_lost(o)) return lost_early(n, o, false);
    send_cmd(o, o.proxycmd);
    o.state = S_PROXY_R;
    return SEND_WAIT;
}

// Position of the first three digits followed by ' ' or '-', or npos.
size_t reply_start(const std::string &s)
{
    for (size_t i = 0; i + 3 < s.size(); i++)
        if (isdigit((unsigned char)s[i]) && isdigit((unsigned char)s[i + 1]) && isdigit((unsigned char)s[i + 2]) &&
            (s[i + 3] == ' ' || s[i + 3] == '-'))
            return i;
    return std::string::npos;
}

int step_proxy_r(int n, Out &o, std::string &line)
{
    if (conn_lost(o)) return lost_early(n, o, false);
    std::string s = line;
    size_t echo = o.proxycmd.empty() ? std::string::npos : s.find(o.proxycmd);
    if (echo != std::string::npos) {
        size_t p = echo + o.proxycmd.size();
        while (p < s.size() && (unsigned char)s[p] < '!') p++;
        s.erase(0, p);
    }
    size_t at = reply_start(s);
    if (at == std::string::npos) return SEND_WAIT;
    line = s.substr(at);
    o.state = S_HELO;
    return SEND_AGAIN;
}

// ---- Greeting and EHLO/HELO ----

// The name this host gives in EHLO/HELO.
std::string helo_name(const Out &o)
{
    size_t at = o.revpath.find('@');
    if (at != std::string::npos) {
        std::string dom = o.revpath.substr(at + 1);
        if (!dom.empty() && dom.back() == '>') dom.pop_back();
        if (!dom.empty() && lib_isme(dom.c_str())) return dom;
    }
    return lib_domainname();
}

int step_helo(int n, Out &o, std::string &line)
{
    if (conn_lost(o)) return lost_early(n, o, false);
    if (send_iscont(line.c_str())) return SEND_WAIT;
    o.connections++;
    if (!positive(send_code(line.c_str()))) {
        fail_add("Connection closed:(out) remote server rejected connection attempt");
        XMSG(2, SEND_MODNUM, "out=%02d: Connection refused (%s)", n, line.c_str());
        send_drop_conn(o);
        o.state = S_DNSLOOKUP;
        return SEND_AGAIN;
    }
    o.got8bit = o.gotdsn = o.gotauthplain = o.gottls = 0;
    o.triedbarefrom = ovc_true(M_ROUTEFROM) ? 0 : 1;
    o.localname = helo_name(o);
    send_cmd(o, "EHLO " + o.localname);
    o.esmtp = 1;
    o.state = S_HELO_R;
    return SEND_WAIT;
}

// The last line of a positive EHLO/HELO reply: TLS demands, then AUTH.
int helo_accepted(int n, Out &o)
{
    o.state = S_AUTH;
    if (!lib_matchipconf(M_REQSSLOUT, o.dstip.c_str())) return SEND_AGAIN;
    if (o.gottls) {
        o.state = S_TLS;
        return SEND_AGAIN;
    }
    XMSG(4, SEND_MODNUM, "out=%02d: SSL required for ip %s (%s), but STARTTLS not found", n, o.dstip.c_str(),
         o.dst.c_str());
    char bf[600];
    snprintf(bf, sizeof bf, "450X STARTTLS not found for domain %s:%s", o.dst.c_str(), o.dstip.c_str());
    send_outcome(n, F_RETRY, bf, SST_REFUSED);
    return SEND_AGAIN;
}

int step_helo_r(int n, Out &o, std::string &line)
{
    if (conn_lost(o)) return lost_early(n, o, true);
    send_caps(o, line.c_str());
    if (send_iscont(line.c_str())) return SEND_WAIT;
    if ((o.flags & MF_8BIT) && !o.got8bit) {
        send_outcome(n, F_FAILED, send_reason(o, "533 Destination cannot receive 8BITMIME messages"), SST_REFUSED);
        return SEND_AGAIN;
    }
    if (positive(send_code(line.c_str()))) return helo_accepted(n, o);
    if (o.esmtp == 1) {
        o.esmtp = 0;
        send_cmd(o, "HELO " + (o.localname.empty() ? std::string(lib_domainname()) : o.localname));
        return SEND_WAIT;
    }
    send_outcome(n, F_RETRY, send_reason(o, line), SST_REFUSED);
    return SEND_AGAIN;
}

// ---- STARTTLS ----

int step_tls(int n, Out &o, std::string &)
{
    XMSG(4, SEND_MODNUM, "out=%02d: Initiating SSL connection", n);
    send_cmd(o, "STARTTLS");
    o.state = S_TLS_R;
    return SEND_WAIT;
}

int step_tls_r(int n, Out &o, std::string &line)
{
    if (conn_lost(o)) return lost_early(n, o, true);
    if (send_iscont(line.c_str())) return SEND_WAIT;
    char bf[600];
    if (!positive(send_code(line.c_str()))) {
        // TLS is demanded for this address: no sending in clear.
        XMSG(4, SEND_MODNUM, "out=%02d: STARTTLS denied for domain %s:%s", n, o.dst.c_str(), line.c_str());
        snprintf(bf, sizeof bf, "450X STARTTLS denied for domain %s:%s", o.dst.c_str(), o.dstip.c_str());
        send_outcome(n, F_RETRY, bf, SST_REFUSED);
        return SEND_AGAIN;
    }
    char reason[256] = "";
    if (tcp_ssl_init(o.out, 0, reason)) {
        o.state = S_AUTH;
        return SEND_AGAIN;
    }
    XMSG(4, SEND_MODNUM, "out=%02d: STARTTLS failed for domain %s:%s", n, o.dst.c_str(), reason);
    snprintf(bf, sizeof bf, "450X STARTTLS failed for domain %s:%s", o.dst.c_str(), reason);
    send_outcome(n, F_RETRY, bf, SST_REFUSED);
    return SEND_AGAIN;
}

// ---- AUTH ----

// Writes the AUTH line straight into the engine's queue, so that no
// write-error or data log of the engine can show it.
void send_secret(Out &o, const std::string &text)
{
    std::string l = text + "\r\n";
    int c = o.out;
    if (!tcp_isopen(c) || chan_outlen[c] + (int)l.size() > TCP_OUTMAX) return;
    memcpy(chan_outbf[c] + chan_outlen[c], l.data(), l.size());
    chan_outlen[c] += (int)l.size();
    chan_outbf[c][chan_outlen[c]] = 0;
    tcp_write_bf(c);
}

int step_auth(int, Out &o, std::string &)
{
    o.state = S_IFROM;
    if (!o.gotauthplain || ovc_n(M_AUTHOUT) <= 0) return SEND_AGAIN;
    const char *v;
    for (int i = 0; (v = ovc_getn(M_AUTHOUT, i)) != nullptr; i++) {
        char pat[256] = "", user[256] = "", pass[256] = "";
        if (sscanf(v, "%255s %255s %255s", pat, user, pass) != 3 || !*user || !*pass) continue;
        if (!lib_matchdom(pat, o.dst.c_str())) continue;
        char *enc = nullptr;
        if (auth_plain_encode(user, pass, &enc) <= 0 || !enc) return SEND_AGAIN;
        send_secret(o, std::string("AUTH PLAIN ") + enc);
        o.state = S_AUTH_R;
        return SEND_WAIT;
    }
    return SEND_AGAIN;
}

int step_auth_r(int n, Out &o, std::string &line)
{
    if (conn_lost(o)) return lost_early(n, o, true);
    if (send_iscont(line.c_str())) return SEND_WAIT;
    if (!positive(send_code(line.c_str())))
        XMSG(4, SEND_MODNUM, "out=%02d: Authentication failed for domain %s:%s", n, o.dst.c_str(), line.c_str());
    o.state = S_IFROM;
    return SEND_AGAIN;
}

// ---- MAIL and RCPT ----

int step_ifrom(int, Out &o, std::string &)
{
    send_cmd(o, send_mailfrom(o));
    o.state = S_FROM_R;
    return SEND_WAIT;
}

int step_from_r(int n, Out &o, std::string &line)
{
    if (conn_lost(o)) return lost_late(n, o);
    if (send_iscont(line.c_str())) return SEND_WAIT;
    int code = send_code(line.c_str());
    if (code >= 400 && o.triedbarefrom == 0) {
        o.triedbarefrom = 1;
        if (o.revpath.find(':') != std::string::npos) {
            o.state = S_IFROM;
            return SEND_AGAIN;
        }
    }
    if (!positive(code)) return refused(n, o, line);
    o.fupto = nullptr;
    o.nsent = 0;
    o.state = S_ITO;
    return SEND_AGAIN;
}

int step_ito(int, Out &o, std::string &)
{
    fwddata *f = o.fupto ? o.fupto->next : o.fwdfirst;
    while (f && f->cur != 1) f = f->next;
    if (!f) {
        o.state = S_IDATA;
        return SEND_AGAIN;
    }
    o.fupto = f;
    send_cmd(o, send_rcptto(o, f));
    o.state = S_TO_R;
    return SEND_WAIT;
}

// 1 when the accepted recipient's message is to be archived.
int archive_wanted(const fwddata *f)
{
    if (ovc_n(M_ARCOUTTO) <= 0) return 1;
    const char *v;
    for (int i = 0; (v = ovc_getn(M_ARCOUTTO, i)) != nullptr; i++)
        if (lib_matchaddr((std::string("<") + v + ">").c_str(), f->path.c_str())) return 1;
    return 0;
}

int step_to_r(int n, Out &o, std::string &line)
{
    if (conn_lost(o)) return lost_late(n, o);
    if (send_iscont(line.c_str())) return SEND_WAIT;
    fwddata *f = o.fupto;
    int code = send_code(line.c_str());
    if (f && positive(code)) {
        o.nsent++;
        if (archive_wanted(f)) o.archive = 1;
    } else if (f) {
        f->cur = 0;
        f->state = negative_state(code);
        f->uinfo = send_reason(o, line);
        f->time = (int)lib_timesec();
        f->rty++;
    }
    o.state = S_ITO;
    return SEND_AGAIN;
}

// ---- DATA ----

int step_idata(int n, Out &o, std::string &)
{
    if (conn_lost(o)) return lost_late(n, o);
    if (o.nsent > 0) {
        send_cmd(o, "DATA");
        o.state = S_DATA_R;
        return SEND_WAIT;
    }
    send_outcome(n, F_FAILED, send_reason(o, "510 No addresses accepted"), SST_REFUSED);
    return SEND_AGAIN;
}

int step_data_r(int n, Out &o, std::string &line)
{
    if (conn_lost(o)) return lost_late(n, o);
    if (send_iscont(line.c_str())) return SEND_WAIT;
    int code = send_code(line.c_str());
    if (code >= 1 && code <= 299) {
        XMSG(2, SEND_MODNUM, "out=%02d: DATA response unexpected: %s", n, line.c_str());
        return SEND_WAIT;
    }
    if (code < 300 || code > 399) return refused(n, o, line);
    o.f = fopenmonitor(__FILE__, __LINE__, file_qitm(o.msg), "rb");
    if (!o.f) {
        XMSG(4, SEND_MODNUM, "out=%02d: Can't read que item (%s):%s", n, file_qitm(o.msg), filemsg());
        send_outcome(n, F_FAILED, send_reason(o, "577 can't read que file"), SST_REFUSED);
        return SEND_AGAIN;
    }
    o.state = S_DATA_SEND;
    // The body goes out in full segments and its last one with the final
    // dot, instead of small writes that each wait for the peer's ack.
    tcp_cork(o.out, 1);
    o.f_seek = 0;
    o.datahack = 0;
    o.midline = 0;
    tcp_sending(o.out, send_step, n);
    if (strcasecmp(ovc_get(M_LOGDATA), "some") == 0)
        XMSG(1, SEND_MODNUM, "out=%02d: Sending data to %s.", n, o.dstip.c_str());
    line.clear();
    return SEND_AGAIN;
}

// The file position could not be kept: the attempt ends as a local error.
int data_fileerror(int n, Out &o, std::string &line, long pos)
{
    int err = errno;
    if (o.f) fclosemonitor(__FILE__, __LINE__, o.f);
    o.f = nullptr;
    tcp_sending(o.out, nullptr, 0);
    tcp_cork(o.out, 0);
    XMSG(4, SEND_MODNUM, "out=%02d: *** Warning *** ftell returned %d: %s", n, (int)pos, strerror(err));
    line = "450 Local file error";
    o.state = S_DATA_SEND_R;
    return SEND_AGAIN;
}

int step_data_send(int n, Out &o, std::string &line)
{
    if (conn_lost(o)) return lost_late(n, o);
    if (!line.empty()) XMSG(2, SEND_MODNUM, "out=%02d: reply while sending data ignored: %s", n, line.c_str());
    std::string buf;
    int atend = 0;
    if (!send_readchunk(o, buf, &atend)) return data_fileerror(n, o, line, -1);
    int w = buf.empty() ? 1 : tcp_write(o.out, buf.data(), (int)buf.size(), 0);
    bool blocked = w <= 0;
    if (atend && !blocked) {
        tcp_write(o.out, ".\r\n", 3, 1);
        tcp_cork(o.out, 0);
        tcp_sending(o.out, nullptr, 0);
        fclosemonitor(__FILE__, __LINE__, o.f);
        o.f = nullptr;
        XMSG(1, SEND_MODNUM, "out=%02d: DATA: Finished, waiting for response from %s.", n, o.dstip.c_str());
        o.state = S_DATA_SEND_R;
        return SEND_WAIT;
    }
    o.datahack++;
    long pos = ftell(o.f);
    if (pos < 0) return data_fileerror(n, o, line, pos);
    o.f_seek = pos;
    if (blocked && o.datahack % 10 == 0)
        XMSG(2, SEND_MODNUM, "out=%02d: DATA Waiting for unblocked state %d", n, o.datahack);
    return SEND_WAIT;
}

int step_data_send_r(int n, Out &o, std::string &line)
{
    if (conn_lost(o)) return lost_late(n, o);
    if (send_iscont(line.c_str())) return SEND_WAIT;
    int code = send_code(line.c_str());
    if (code >= 300 && code <= 399) {
        XMSG(4, SEND_MODNUM, "out=%02d: Possible sync problem after data: %s", n, line.c_str());
        return SEND_WAIT;
    }
    // Only a 2xx reply to the final dot means the message was taken.
    int state = code >= 200 && code <= 299 ? F_SENT : negative_state(code);
    send_outcome(n, state, send_reason(o, line), SST_DONE);
    return SEND_AGAIN;
}

// ---- End of a delivery ----

// Ends the slot: QUIT when wanted, the connection let go, the slot free.
void finish_slot(Out &o, bool quit)
{
    if (o.out >= 0) {
        if (quit && !conn_lost(o)) send_cmd(o, "QUIT");
        fail_add("Connection closed:(out) server told it to");
        send_drop_conn(o);
    }
    send_release(o);
}

int step_iquit(int n, Out &o, std::string &)
{
    send_free(n);
    if (o.tottime > 0) stats_add(SST_TYPE, SST_DURATION, (int)lib_timesec() - o.tottime);
    if (nbusy > 0) nbusy--;
    if (o.out >= 0 && !conn_lost(o)) {
        int next = que_nextdom(o.dst.c_str(), o.msg);
        if (next >= 0) {
            o.msg = next;
            que_removenum(next);
            o.state = S_RSET;
            return SEND_AGAIN;
        }
    }
    finish_slot(o, true);
    return SEND_WAIT;
}

int step_rset(int, Out &o, std::string &)
{
    send_cmd(o, "RSET");
    o.state = S_RSET_R;
    return SEND_WAIT;
}

int step_rset_r(int n, Out &o, std::string &line)
{
    bool lost = conn_lost(o);
    if (lost) {
        XMSG(2, SEND_MODNUM, "out=%02d: tcp_isclosing %d", n, o.out);
        fail_add(CLOSED_NOTE);
    } else if (send_iscont(line.c_str())) {
        return SEND_WAIT;
    } else if (positive(send_code(line.c_str()))) {
        o.state = S_INIT;
        return SEND_AGAIN;
    }
    // The follow-on file stays in the queue as it was.
    que_reread(o.msg, 1);
    finish_slot(o, !lost);
    return SEND_WAIT;
}

// Host-name substitution of a "Received: from" line of the message.
void subst_received(int n, const Out &o, std::string &text)
{
    if (o.localname.empty() || text.compare(0, 14, "Received: from") != 0 || !ovc_true(M_VDOMSUBST)) return;
    if (text.size() + o.localname.size() > SUBST_MAXLINE) return;
    std::string wild = std::string("* ") + lib_domainname() + " *";
    std::string tpl = "%1 " + o.localname + " %2";
    char result[WILDREP_RESULTMAX + 1];
    if (!wildrep(text.c_str(), wild.c_str(), tpl.c_str(), result) || text == result) return;
    XMSG(1, SEND_MODNUM, "out=%02d: turned %s into %s", n, text.c_str(), result);
    text = result;
}

// The stored message read in blocks for one DATA step, from the step's
// file position on.
struct Block {
    FILE *f;
    std::string b;
    size_t used = 0;   // bytes taken by the pieces so far
    bool more = true;  // the file may go on past the bytes read
    bool error = false;
};

// Reads another block onto the end of k.b; false at the end of the file.
bool block_more(Block &k)
{
    if (!k.more) return false;
    size_t had = k.b.size();
    k.b.resize(had + 2 * DATA_BUF);
    size_t got = fread(&k.b[had], 1, 2 * DATA_BUF, k.f);
    k.b.resize(had + got);
    if (got < 2 * DATA_BUF) k.more = false;
    if (ferror(k.f)) k.error = true;
    return got > 0;
}

// Takes one stored line or piece of it (at most room characters) without
// its line end; *eol when the line ended, *eof when the file did. A lone
// CR is not sent. False when the piece runs past the bytes read and may
// not be cut there (first false: only the first piece of a step reads on).
bool take_piece(Block &k, size_t room, bool first, std::string &s, bool *eol, bool *eof)
{
    s.clear();
    *eol = *eof = false;
    size_t i = k.used;
    while (s.size() < room) {
        if (i + 1 >= k.b.size() && k.more) { // a CR needs the byte after it
            if (!first) return false;
            block_more(k);
            if (k.error) return false;
            continue;
        }
        if (i == k.b.size()) {
            *eof = true;
            break;
        }
        char c = k.b[i++];
        if (c == '\n') {
            *eol = true;
            break;
        }
        if (c == '\r') {
            if (i < k.b.size() && k.b[i] == '\n') {
                i++;
                *eol = true;
                break;
            }
            continue;
        }
        s += c;
    }
    k.used = i;
    return true;
}

} // namespace

int send_readchunk(Out &o, std::string &buf, int *atend)
{
    *atend = 0;
    buf.clear();
    if (!o.f || fseek(o.f, o.f_seek, SEEK_SET) != 0) return 0;
    int n = (int)(&o - outs);
    const bool logdata = ovc_true(M_LOGDATA); // once per DATA step
    Block k;
    k.f = o.f;
    block_more(k);
    for (int lines = 0; lines < nibble && buf.size() <= DATA_FULL && !k.error; lines++) {
        size_t room = DATA_BUF - 2 - buf.size();
        bool eol, eof;
        bool start = !o.midline;
        std::string piece;
        if (!take_piece(k, room, lines == 0, piece, &eol, &eof)) break; // the next step takes it
        if (piece.empty() && eof && start) break;
        if (start && eol) subst_received(n, o, piece);
        // A stored line that is a lone dot would end the message early.
        if (start && (eol || eof) && piece == ".") piece = "..";
        if (logdata) XMSG(1, SEND_MODNUM, "out=%02d: Data %s", n, piece.c_str());
        buf += piece;
        o.midline = !(eol || eof);
        if (!o.midline) buf += "\r\n";
        if (eof) break;
    }
    if (k.error) return 0;
    // The stream's position where the pieces stopped, for the next step.
    if (fseek(o.f, o.f_seek + (long)k.used, SEEK_SET) != 0) return 0;
    if (k.used < k.b.size()) return 1;
    if (!k.more) *atend = 1;
    else {
        int c = getc(o.f);
        if (c == EOF) *atend = 1;
        else ungetc(c, o.f);
    }
    return !ferror(o.f);
}

int send_conv_step(int n, Out &o, std::string &line)
{
    switch (o.state) {
    case S_PROXY: return step_proxy(n, o, line);
    case S_PROXY_R: return step_proxy_r(n, o, line);
    case S_HELO: return step_helo(n, o, line);
    case S_HELO_R: return step_helo_r(n, o, line);
    case S_TLS: return step_tls(n, o, line);
    case S_TLS_R: return step_tls_r(n, o, line);
    case S_AUTH: return step_auth(n, o, line);
    case S_AUTH_R: return step_auth_r(n, o, line);
    case S_IFROM: return step_ifrom(n, o, line);
    case S_FROM_R: return step_from_r(n, o, line);
    case S_ITO: return step_ito(n, o, line);
    case S_TO_R: return step_to_r(n, o, line);
    case S_IDATA: return step_idata(n, o, line);
    case S_DATA_R: return step_data_r(n, o, line);
    case S_DATA_SEND: return step_data_send(n, o, line);
    case S_DATA_SEND_R: return step_data_send_r(n, o, line);
    case S_IQUIT: return step_iquit(n, o, line);
    case S_RSET: return step_rset(n, o, line);
    case S_RSET_R: return step_rset_r(n, o, line);
    default: return SEND_BADSTATE;
    }
}

int send_code(const char *line)
{
    if (!line || !isdigit((unsigned char)*line)) return 0;
    return atoi(line);
}

int send_iscont(const char *line) { return line && strlen(line) > 3 && line[3] == '-'; }

std::string send_reason(const Out &o, const std::string &line)
{
    std::string r = line + " (from " + o.dst + ":" + o.dstip + ")";
    if (r.size() > REASON_MAX) r.resize(REASON_MAX);
    return r;
}

void send_outcome(int n, int state, const std::string &reason, int stat)
{
    if (stat >= 0) stats_add(SST_TYPE, stat, 0);
    send_bounce(n, state, reason.c_str());
    outs[n].state = S_IQUIT;
}

void send_drop_conn(Out &o)
{
    int c = o.out;
    o.out = -1;
    if (c < 0 || c >= tcp_tablesize) return;
    tcp_sending(c, nullptr, 0);
    if (tcp_isopen(c)) tcp_closesend(c);
    // No more lines or close notices of this connection reach the slot,
    // which may already hold a new one.
    if (chan_fn[c] == send_step) chan_fn[c] = nullptr;
}

void send_cmd(Out &o, const std::string &text)
{
    if (o.out < 0) return;
    std::string l;
    for (char c : text)
        if (c != '\r' && c != '\n') l += c;
    l += "\r\n";
    tcp_write(o.out, l.data(), (int)l.size(), 1);
}

std::string send_mailfrom(const Out &o)
{
    std::string s = "MAIL FROM:" + o.revpath;
    size_t colon = o.revpath.find(':');
    if (o.triedbarefrom == 1 && colon != std::string::npos) s = "MAIL FROM:<" + o.revpath.substr(colon + 1);
    if ((o.flags & MF_8BIT) && o.got8bit && o.esmtp == 1) s += " BODY=8BITMIME";
    if (o.gotdsn && o.esmtp == 1) {
        if (o.flags & MF_RETFULL) s += " RET=FULL";
        else if (o.flags & MF_RETHDRS) s += " RET=HDRS";
        if (!o.envid.empty()) s += " ENVID=" + o.envid;
    }
    if (o.esmtp == 1 && ovc_true(M_USEFROMSIZE) && o.size > 0) s += " SIZE=" + std::to_string(o.size);
    return s;
}

std::string send_rcptto(const Out &o, const fwddata *f)
{
    std::string s = "RCPT TO:" + f->path;
    if (!o.gotdsn || o.esmtp != 1) return s;
    int bits = f->flags & (NOTIFY_NEVER | NOTIFY_SUCCESS | NOTIFY_DELAY | NOTIFY_FAILURE);
    if (bits) {
        std::string words;
        if (bits & NOTIFY_NEVER) {
            words = "NEVER";
        } else {
            for (auto [bit, word] : {std::pair{(int)NOTIFY_SUCCESS, "SUCCESS"}, std::pair{(int)NOTIFY_DELAY, "DELAY"},
                                     std::pair{(int)NOTIFY_FAILURE, "FAILURE"}})
                if (bits & bit) words += (words.empty() ? "" : ",") + std::string(word);
        }
        s += " NOTIFY=" + words;
    }
    if (!f->orcpt.empty()) s += " ORCPT=" + f->orcpt;
    return s;
}

void send_caps(Out &o, const char *line)
{
    if (!line || strlen(line) <= 3) return;
    const char *t = line + 4; // after the code and its separator
    if (!strcasecmp(t, "8BITMIME")) o.got8bit = 1;
    else if (!strcasecmp(t, "DSN")) o.gotdsn = 1;
    else if (!strcasecmp(t, "STARTTLS")) o.gottls = 1;
    else if (!strncasecmp(t, "AUTH ", 5) && strcasestr(line, "PLAIN")) o.gotauthplain = 1;
}
