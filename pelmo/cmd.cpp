// POP session record and command dispatch: resets the per-channel record,
// splits each command line into its verb and rest, and runs the verb valid
// in the session's state (the handlers of the transaction state, the
// manager channel and the session close come from their own modules).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <string>

#include "folders.h"
#include "inip.h"
#include "lib.h"
#include "log.h"
#include "manager.h"
#include "ov_conf/ov_conf.h"
#include "pop_pending.h"
#include "server.h"
#include "session.h"

// Runs each command line against the pchan record its channel number selects. do_cmd applies the
// SSL restriction, tries the verbs that need no particular state, then hands the rest to
// auth_state or trans_state according to the state on entry. Work that continues after a command
// comes back through tcp_incmd. Both entry points compare p.binf before and after the work to keep
// nbinf current, and both end the session through pop::cmd_quit when p.corruption is set.
pop3chan pchan[POP_MAXCHAN];

namespace {

// Number of channels whose binf is open, adjusted only when a command or a resumed step changes a
// channel's binf between null and non-null.
int nbinf = 0;

const char *capability_list[] = {"TOP", "USER", "UIDL"};

// The text goes through "%s", so a percent sign in a translated or assembled reply is sent as it
// is and not read as a format.
void reply(int c, const char *text) { tcp_write_s(c, "%s", text); }

// Runs APOP as a USER followed by a PASS: the first word of rest goes to cmd_user, the second, the
// digest, to cmd_pass as if it were the password. p.isapop is set before either call.
void cmd_apop(int c, char *rest)
{
    pop3chan &p = pchan[c];
    std::string method = ovc_get(M_LOOKUP);
    int ext = get_auth_id(method.data()) == AUTH_External;
    // Without this connection's own stamp (none was sent, or a login on the
    // connection used it up) no digest can be proven fresh.
    if (!ovc_true(C_APOP_ENABLE) || !ext || !p.apop_stamp[0]) {
        reply(c, my_lang_get("-ERR Authentication method APOP not supported"));
        if (ovc_true(C_APOP_ENABLE) && ext)
            log_info("APOP refused: no stamp of its own on channel %d", c);
        else if (ovc_true(C_APOP_ENABLE))
            log_error("Rejecting APOP request when %s true - not using External Authentication!", "apop_enable");
        else
            log_info("APOP command not enabled,%s false.", "apop_enable");
        return;
    }
    p.isapop = 1;
    char *digest = nullptr;
    char *user = get_nextword(rest, &digest);
    log_debug("APOP authorisation, channel = %d,user = {%s}, isapop = %d", c, user, p.isapop);
    cmd_user(c, user);
    // cmd_user signals acceptance only through the state; without S_AUTH2 the digest is not looked
    // at.
    if (p.state != S_AUTH2) return;
    char *after = nullptr;
    char *d = get_nextword(digest, &after);
    log_debug("apop check, chan = %d, digest = {%s}", c, d);
    cmd_pass(c, d);
}

// Handles the verbs of the two authorisation states; 1 when known.
void auth_state(int c, int state, const char *word, char *rest)
{
    pop3chan &p = pchan[c];
    if (state == S_AUTH1 && strcmp(word, "QUIT") == 0) {
        pop::cmd_quit(c);
    } else if (strcmp(word, "USER") == 0) {
        p.isapop = 0;
        cmd_user(c, rest);
    } else if (state == S_AUTH2 && strcmp(word, "PASS") == 0) {
        cmd_pass(c, rest);
    } else if (strcmp(word, "APOP") == 0) {
        if (state == S_AUTH2) {
            log_debug("While waiting for password got APOP auth {%d}{%s}", c, p.user);
            // Going back to S_AUTH1 makes cmd_apop's later test for S_AUTH2 reflect the new user
            // name. Otherwise the state left by the earlier USER could pass for acceptance.
            p.state = S_AUTH1;
        }
        cmd_apop(c, rest);
    } else if (state == S_AUTH1 && strcmp(word, "AUTH") == 0) {
        char bf[400];
        // The translated text serves as the format here, so each translation must keep exactly one
        // %s.
        snprintf(bf, sizeof bf, my_lang_get("-ERR Authentication method %s not supported"), rest);
        reply(c, bf);
        log_debug("AUTH command %s  not supported", rest);
    } else {
        reply(c, my_lang_get("-ERR Invalid command not logged in"));
        log_info(state == S_AUTH1 ? "Unknown auth command  %s  received" : "Unknown auth command  %s  received\n", word);
    }
}

void trans_state(int c, const char *word, char *rest)
{
    pop3chan &p = pchan[c];
    if (strcmp(word, "QUIT") == 0) {
        pop::cmd_quit(c);
    } else if (strcmp(word, "XPELMO") == 0) {
        // Clears both flags, so a later RETR, DELE or TOP finds clean at 0 and leaves msgs_only at
        // 0.
        p.clean = p.msgs_only = 0;
        cmd_xpelmo(c, rest);
    } else if (strcmp(word, "USER") == 0) {
        p.isapop = 0;
        // The open session is ended before the new login starts on the same channel.
        cmd_quit2(c);
        cmd_user(c, rest);
    } else if (!strcmp(word, "STAT") || !strcmp(word, "LIST") || !strcmp(word, "UIDL") ||
               !strcmp(word, "LAST") || !strcmp(word, "RSET")) {
        cmd_transaction(c, word, rest);
    } else if (!strcmp(word, "RETR") || !strcmp(word, "DELE") || !strcmp(word, "TOP")) {
        // A session starts with clean 1 and msgs_only 0. The first of these verbs turns that into
        // 0 and 1, while STAT, LIST, UIDL, LAST and RSET leave both alone.
        if (p.clean) p.clean = 0, p.msgs_only = 1;
        cmd_transaction(c, word, rest);
    } else {
        reply(c, my_lang_get("-ERR Invalid command"));
        log_info("Unknown transaction command  %s  received\n", word);
    }
}

// Verbs valid in every state; 1 when word was one of them.
int any_state(int c, const char *word, char *rest)
{
    if (strcmp(word, "CAPA") == 0) cmd_capa(c);
    else if (strcmp(word, "STLS") == 0) pop::cmd_starttls(c);
    else if (strcmp(word, "NOOP") == 0) reply(c, "+OK");
    else if (strcmp(word, "XTRAUTH") == 0) pop::cmd_xtrauth(c);
    else if (strcmp(word, "PELMOXTRA") == 0) cmd_pelmoxtra(c, rest, 0);
    else return 0;
    return 1;
}

} // namespace

// Prepares a record for a new session. Pointers are overwritten with null, not freed or closed, so
// whatever the record still owns must be released before the call.
void cmd_init_pchan(pop3chan *p)
{
    p->state = S_AUTH1;
    p->user[0] = p->drop_dir[0] = p->maildir_dir[0] = p->bindir_dir[0] = p->home_dir[0] = 0;
    p->apop_stamp[0] = 0;
    p->nmsgs = p->nbins = p->cbin = p->authchan = p->pwtime = p->msgs_sent = p->bytes_sent = 0;
    p->maildir_msgs = p->nfldrs = p->crlf_stored = p->token = p->drop_user = p->mhbna = 0;
    p->isapop = p->corruption = p->did = p->allow_ssl = p->require_ssl = 0;
    p->msgs = nullptr;
    p->bins = nullptr;
    p->fldrs = nullptr;
    p->mf = p->midxf = p->bidxf = p->binf = nullptr;
    // 0 is a valid uid and gid (root), so -1 marks them as not set.
    p->uid = p->gid = p->hbna = -1;
    p->clean = 1;
    p->msgs_only = 0;
    p->incmd = I_NONE;
    strcpy(p->cfolder, "msg.idx");
    // p may point to a record outside pchan, which has no channel number; the subtraction is
    // meaningful only inside the array.
    if (p >= pchan && p < pchan + POP_MAXCHAN) trans_forget((int)(p - pchan)); // a new session's texts
    ovc_set_did(0);
}

void init_pchan(int c) { cmd_init_pchan(&pchan[c]); }

int cmd_nbinf() { return nbinf; }

void cmd_capa(int c)
{
    reply(c, "+OK Capability list follows");
    for (const char *cap : capability_list) reply(c, cap);
    // A line with a single dot ends a multi-line POP3 reply.
    reply(c, ".");
}

// Both answers are refusals; allow_ssl only selects the wording.
void pop::cmd_starttls(int c)
{
    reply(c, pchan[c].allow_ssl ? "-ERR Command STLS not implemented" : "-ERR not permitted for current user");
}

void do_cmd(int c, char *line)
{
    pop3chan &p = pchan[c];
    // ovc_set_did takes no channel, so the value is set for this command and put back to 0 on
    // either way out.
    ovc_set_did(p.did);
    int had_binf = p.binf != nullptr;
    char bf[301];
    ncpy(bf, line, 300);
    // Trailing blanks go; every other character of the line is kept.
    for (size_t n = strlen(bf); n > 0 && (bf[n - 1] == ' ' || bf[n - 1] == '\t'); n--) bf[n - 1] = 0;
    char *rest = nullptr;
    char *w = get_nextword(bf, &rest);
    char word[301];
    // An empty line may yield no word; it becomes "", matches no verb and gets the error of the
    // current state.
    ncpy(word, w ? w : "", 300);
    // Upper case makes verbs case-insensitive, and lets the masking below catch "pass" as well as
    // "PASS". rest keeps its case.
    strupr(word);
    if (!rest) rest = (char *)"";
    if (log_data(1)) {
        if (strcmp(word, "PASS") == 0) log_info("%s -> PASS xxxxxx", p.user);
        else if (strcmp(word, "PELMOXTRA") == 0) log_info("%s -> PELMOXTRA xxxxxx", p.user); // logged masked by the handler
        else log_info("%s -> %s %s", p.user, word, rest);
    }
    int64_t t0 = lib_msecs();
    int state = p.state;
    // Takes QUIT in states such as S_AUTH2 or S_UPDATE, closing the connection at once. In S_AUTH1
    // and S_TRANS it goes on to pop::cmd_quit through the state handlers.
    if (strcmp(word, "QUIT") == 0 && state != S_TRANS && state != S_AUTH1) {
        reply(c, "+OK");
        log_info("Recieved QUIT from ip=%s while not in transaction state disconnecting...", tcp_ip_num(c));
        p.state = S_IDLE;
        p.did = 0;
        pop::tcp_close(c);
        ovc_set_did(0);
        return;
    }
    static const char *ssl_ok[] = {"PELMOXTRA", "USER", "XTRAUTH", "QUIT", "STLS"};
    int allowed = 1;
    if (p.require_ssl) {
        allowed = 0;
        // While require_ssl is set, a verb outside this list is refused in every state, even CAPA
        // and NOOP, because the test precedes any_state.
        for (const char *s : ssl_ok) allowed |= strcmp(word, s) == 0;
    }
    if (!allowed) reply(c, "-ERR Only secure authentication allowed");
    else if (any_state(c, word, rest)) {
    } else if (state == S_AUTH1 || state == S_AUTH2) auth_state(c, state, word, rest);
    else if (state == S_TRANS) trans_state(c, word, rest);
    else if (state == S_UPDATE) reply(c, my_lang_get("-ERR no commands valid after quit"));
    int64_t took = lib_msecs() - t0;
    // took is in milliseconds: 2500 logs as 2.500 seconds, while exactly 2000 logs nothing.
    if (took > 2000) log_debug("Command: %s took %2.3f seconds", word, took / 1000.0);
    int has_binf = p.binf != nullptr;
    if (!had_binf && has_binf) nbinf++;
    if (had_binf && !has_binf) nbinf--;
    // A handler that already closed the channel leaves S_IDLE, which keeps it from being quit
    // twice.
    if (p.corruption && p.state != S_IDLE) pop::cmd_quit(c);
    ovc_set_did(0);
}

void tcp_incmd(int c)
{
    pop3chan &p = pchan[c];
    // Both values must be read before trans_incmd, which can change binf and incmd. resumed with
    // incmd no longer I_SIZES means the measure ended in this call.
    int had_binf = p.binf != nullptr, resumed = p.incmd == I_SIZES;
    trans_incmd(c); // message pieces, listings, measures and the lock retry
    int has_binf = p.binf != nullptr;
    if (!had_binf && has_binf) nbinf++;
    if (had_binf && !has_binf) nbinf--;
    // a command resumed after its measure checks records as do_cmd's do
    if (resumed && p.incmd != I_SIZES && p.corruption && p.state != S_IDLE) pop::cmd_quit(c);
}
