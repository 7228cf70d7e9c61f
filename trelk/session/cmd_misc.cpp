// VRFY, STARTTLS, RSET and QUIT of the SMTP session, and the helpers the
// verb modules share (channel record, replies, configuration tests, the
// start and end of a transaction). Called by the dispatcher's verb table.
#include <strings.h>

#include <string>

#include "ov_conf/ov_conf.h"
#include "maillib.h"
#include "proto.h"
#include "tcp.h"
#include "verbs.h"
#include "verbs_int.h"

Chan *verb_chan(int c) { return (c >= 0 && c < CHAN_MAX) ? chans[c] : nullptr; }

void verb_reply(int c, const std::string &text) { tcp_write(c, text.data(), (int)text.size(), 1); }

std::string verb_peerip(int c)
{
    const char *ip = tcp_chan_ipnum(c);
    return ip ? ip : "";
}

int verb_hasvalue(int key, const char *word)
{
    const char *v;
    // "" also ends the walk: an unread configuration gives it for every n.
    for (int i = 0; (v = ovc_getn(key, i)) != nullptr && *v; i++)
        if (strcasecmp(v, word) == 0) return 1;
    return 0;
}

int verb_firstis(int key, const char *word)
{
    const char *v = ovc_get(key);
    return v && strcasecmp(v, word) == 0;
}

int verb_vscan_start() { return verb_firstis(M_DOMVSCANCOMBINE, "or") ? 0 : 1; }

void verb_newtransaction(int c)
{
    chan_clear(c, 1);
    Chan *ch = verb_chan(c);
    if (!ch) return;
    ch->rcpts = ch->remrcpts = ch->gotvscan = 0;
    ch->domvscanskip = verb_vscan_start();
    // Codes 2..5 negated by a sender or recipient exception are live again;
    // -1 is a ban already handled at connection time and stays.
    for (datalist *d = ch->rblrules; d; d = d->next)
        if (d->num1 < -1) d->num1 = -d->num1;
    cmd_rblaction(c);
}

void verb_endtransaction(int c)
{
    Chan *ch = verb_chan(c);
    if (!ch) return;
    if (ch->ctstate > 0) totunk++;
    ch->ctstate = 0;
    if (!ch->revpath.empty() && !ch->fwdfirst)
        XMSG(3, VERBS_MODNUM, " in=%02d: No recipients for message from %s", c, ch->revpath.c_str());
}

void cmd_vrfy(int c, const char *arg)
{
    std::string a = arg ? arg : "";
    if (verb_firstis(M_FAKEVRFY, "true")) verb_reply(c, "250 Command VRFY User " + a + " OK\r\n");
    else if (verb_firstis(M_FAKEVRFY, "reject")) verb_reply(c, "550 Command VRFY User " + a + " not OK\r\n");
    else if (verb_firstis(M_FAKEVRFY, "stonewall")) verb_reply(c, "502 Command VRFY not implemented\r\n");
    else user_find(c, a.c_str());
}

void cmd_starttls(int c) { verb_reply(c, "502 Command STARTTLS not implemented\r\n"); }

void cmd_rset(int c)
{
    XMSG(1, VERBS_MODNUM, " in=%02d: Command RSET received", c);
    verb_endtransaction(c);
    verb_newtransaction(c);
    verb_reply(c, "250 Command RSET OK\r\n");
}

void cmd_quit(int c)
{
    Chan *ch = verb_chan(c);
    if (!ch) return;
    verb_endtransaction(c);
    fail_add("Connection closed:(in) it was told to");
    std::string name = ch->domain.empty() ? "<unknown>" : ch->domain;
    verb_reply(c, "221 Command QUIT " + cmd_hosttext(c) + " Service closing transmission channel to " + name + "\r\n");
    ch->domain.clear();
    tcp_close(c);
}

void verb_quit(int c, const char *, const char *, const char *, const char *) { cmd_quit(c); }
void verb_starttls(int c, const char *, const char *, const char *, const char *) { cmd_starttls(c); }
void verb_rset(int c, const char *, const char *, const char *, const char *) { cmd_rset(c); }
void verb_vrfy(int c, const char *p1, const char *, const char *, const char *) { cmd_vrfy(c, p1); }
