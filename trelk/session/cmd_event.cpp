// The connection engine's single entry into the SMTP session layer:
// connection, line, close and background events. Lines go to the command
// dispatcher or to data reception by session state; over-long command
// lines are refused and written to the hacking log. Tracks the command line
// that follows an AUTH step, which may hold credentials (cmd_line_secret,
// cmd_authfollows).
#include <strings.h>

#include <cstring>
#include <string>

#include "chan.h"
#include "mfilter.h"
#include "proto.h"
#include "session_int.h"

enum { CMD_LINEMAX = 255, PF_CONNECT = 25, PF_CLOSE = 26, PF_BACKGND = 27, PF_CMDDO = 28, PF_CMDDATA = 29 };

void cmd_reply(int c, const std::string &text) { tcp_write(c, text.data(), (int)text.size(), 1); }

namespace {

ChanTable<char> auth_next; // the next command line follows an AUTH command or challenge
ChanTable<char> auth_line; // the command line being handled follows one
ChanTable<char> withheld; // that line was no command and was not shown

// True when the first word of line is "auth" (any letter case).
bool is_auth_line(const char *line)
{
    while (*line == ' ') line++;
    return strncasecmp(line, "auth", 4) == 0 && (line[4] == 0 || line[4] == ' ');
}

// True while an AUTH exchange waits for the client's answer.
bool in_exchange(const Chan *ch)
{
    return ch->authstate == AUTH_REQNAME || ch->authstate == AUTH_REQPASS || ch->authstate == AUTH_REQCRAM;
}

// Logs an event for a channel that has no record.
void log_uninitialised(int c, const char *line, int kind)
{
    if (kind == CE_CLOSE)
        XMSG(4, SESSION_MODNUM, " in=%02d: This channel has not been initialised, and is not expecting a close", c);
    else if (line)
        XMSG(4, SESSION_MODNUM,
             " in=%02d: ***PANIC*** This channel has not been initialised, and is not expecting events (like %d %s)",
             c, kind, line);
    else
        XMSG(4, SESSION_MODNUM,
             " in=%02d: ***PANIC*** This channel has not been initialised, and is not expecting events (like %d)", c,
             kind);
}

// The periodic tick: hand-offs, children, tarpit wake-ups, virus robot.
void background()
{
    smtp::pf_start(PF_BACKGND);
    if (cmd_stages_hook) cmd_stages_hook();
    cmd_externcheck();
    process_checkall();
    cmd_relaycheck_background();
    if (cmd_tarpit_hook) cmd_tarpit_hook();
    cmd_vrobot_background();
    smtp::pf_end(PF_BACKGND);
}

// A command line: refused when 256 characters or longer, else dispatched.
// An over-long AUTH line, or one that follows an AUTH step, leaves only
// its length in the hacking log.
void command_line(int c, Chan *ch, const char *line)
{
    auth_line[c] = auth_next[c];
    withheld[c] = false;
    bool exchange = in_exchange(ch);
    size_t len = strlen(line);
    if (len > CMD_LINEMAX) {
        XMSG(1, SESSION_MODNUM, " in=%02d: Got invalid command line. Possible hacking attempt from %s", c,
             tcp_chan_ipnum(c));
        if (auth_line[c] || is_auth_line(line)) {
            cmd_loghack_withheld(c, len);
            withheld[c] = auth_line[c];
        } else {
            cmd_loghack(c, std::string(line, CMD_LINEMAX).c_str());
        }
        cmd_reply(c, "501 Error: Line too long\r\n");
    } else {
        smtp::pf_start(PF_CMDDO);
        cmd_do(c, line);
        smtp::pf_end(PF_CMDDO);
    }
    // After an AUTH command or an exchange line, whatever came of it, while
    // a challenge is out, and after a withheld line (a client sending its
    // credentials blindly), the client's next line may be credentials.
    auth_next[c] = is_auth_line(line) || exchange || in_exchange(ch) || withheld[c];
    auth_line[c] = false;
}

// Forgets the AUTH-step tracking of channel c (a new or closed connection).
void forget_auth_steps(int c)
{
    if (c < 0 || c >= CHAN_MAX) return;
    auth_next[c] = auth_line[c] = withheld[c] = false;
    if (cmd_chanreset_hook) cmd_chanreset_hook(c);
}

// A line by session state.
void line_event(int c, Chan *ch, const char *line)
{
    switch (ch->state) {
    case C_NORM: command_line(c, ch, line); break;
    case C_DATA:
        smtp::pf_start(PF_CMDDATA);
        if (cmd_dodata_hook) cmd_dodata_hook(c, line);
        smtp::pf_end(PF_CMDDATA);
        break;
    default: XMSG(4, SESSION_MODNUM, " in=%02d: Data on closed line", c); break;
    }
}

} // namespace

bool cmd_line_secret(int c) { return c >= 0 && c < CHAN_MAX && auth_line[c]; }

void cmd_note_withheld(int c)
{
    if (c >= 0 && c < CHAN_MAX) withheld[c] = true;
}

int cmd_authfollows(int c)
{
    if (c < 0 || c >= CHAN_MAX) return 0;
    const Chan *ch = chan_get(c);
    return ch && ch->state == C_NORM && auth_next[c];
}

void cmd_event(int c, const char *line, int special)
{
    if (special != CE_LINE && special != CE_BACKGROUND)
        XMSG(2, SESSION_MODNUM, " in=%02d: Event %d (%s)", c, special, line ? line : "");
    if (special == CE_CONNECT) {
        forget_auth_steps(c);
        smtp::pf_start(PF_CONNECT);
        cmd_newconnection(c, line ? line : "", tcp_getrules(c));
        smtp::pf_end(PF_CONNECT);
        return;
    }
    if (special == CE_BACKGROUND) {
        background();
        return;
    }
    Chan *ch = chan_get(c);
    if (!ch) {
        log_uninitialised(c, line, special);
        return;
    }
    if (special == CE_CLOSE) {
        forget_auth_steps(c);
        smtp::pf_start(PF_CLOSE);
        chan_clear(c, 0);
        ch->state = C_CLOSED;
        smtp::pf_end(PF_CLOSE);
        return;
    }
    if (special == CE_LINE) line_event(c, ch, line ? line : "");
}
