// The connection engine's single entry into the SMTP session layer:
// connection, line, close and background events. Lines go to the command
// dispatcher or to data reception by session state; over-long command
// lines are refused and written to the hacking log.
#include <cstring>
#include <string>

#include "trelk/chan.h"
#include "trelk/mfilter.h"
#include "trelk/proto.h"
#include "trelk/session_int.h"

enum { CMD_LINEMAX = 255, PF_CONNECT = 25, PF_CLOSE = 26, PF_BACKGND = 27, PF_CMDDO = 28, PF_CMDDATA = 29 };

void cmd_reply(int c, const std::string &text) { tcp_write(c, text.data(), (int)text.size(), 1); }

namespace {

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
    cmd_externcheck();
    process_checkall();
    cmd_relaycheck_background();
    if (cmd_tarpit_hook) cmd_tarpit_hook();
    cmd_vrobot_background();
    smtp::pf_end(PF_BACKGND);
}

// A command line: refused when 256 characters or longer, else dispatched.
void command_line(int c, const char *line)
{
    if (strlen(line) > CMD_LINEMAX) {
        std::string cut(line, CMD_LINEMAX);
        XMSG(1, SESSION_MODNUM, " in=%02d: Got invalid command line. Possible hacking attempt from %s", c,
             tcp_chan_ipnum(c));
        cmd_loghack(c, cut.c_str());
        cmd_reply(c, "501 Error: Line too long\r\n");
        return;
    }
    smtp::pf_start(PF_CMDDO);
    cmd_do(c, line);
    smtp::pf_end(PF_CMDDO);
}

// A line by session state.
void line_event(int c, Chan *ch, const char *line)
{
    switch (ch->state) {
    case C_NORM: command_line(c, line); break;
    case C_DATA:
        smtp::pf_start(PF_CMDDATA);
        if (cmd_dodata_hook) cmd_dodata_hook(c, line);
        smtp::pf_end(PF_CMDDATA);
        break;
    default: XMSG(4, SESSION_MODNUM, " in=%02d: Data on closed line", c); break;
    }
}

} // namespace

void cmd_event(int c, const char *line, int special)
{
    if (special != CE_LINE && special != CE_BACKGROUND)
        XMSG(2, SESSION_MODNUM, " in=%02d: Event %d (%s)", c, special, line ? line : "");
    if (special == CE_CONNECT) {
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
        smtp::pf_start(PF_CLOSE);
        chan_clear(c, 0);
        ch->state = C_CLOSED;
        smtp::pf_end(PF_CLOSE);
        return;
    }
    if (special == CE_LINE) line_event(c, ch, line ? line : "");
}
