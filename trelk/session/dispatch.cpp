// Command dispatcher of the SMTP session layer: routes AUTH continuation
// lines, splits a command line into a verb and four parameters, logs it
// (secrets masked), refuses control bytes, applies the administrator's
// drop rules and calls the verb's handler from the verb table. Also the
// session layer's start-up and reload preparation (cmd_init).
#include <strings.h>

#include <cctype>
#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "ov_conf/ov_conf.h"
#include "guard.h"
#include "sysutil.h"
#include "admin.h"
#include "trelk/session/auth.h"
#include "chan.h"
#include "data.h"
#include "trelk/core/lib.h"
#include "mfilter.h"
#include "proto.h"
#include "rcpt.h"
#include "session_int.h"
#include "verbs.h"

int filter_on = 0; // the content filter read at least one rule

namespace {

enum { CMD_WORDS = 25, CMD_PARAM = 4095 };

void cmd_noop(int c, const char *, const char *, const char *, const char *)
{
    cmd_reply(c, "250 Command NOOP OK\r\n");
}

void cmd_notimpl(int c, const char *, const char *, const char *, const char *)
{
    cmd_reply(c, "502 This command is not implemented\r\n");
}

void cmd_turn_fn(int c, const char *, const char *, const char *, const char *) { cmd_turn(c); }

struct Verb {
    const char *verb;
    cmd_fn fn; // null: no handler was given (cmd_setverb), the verb is unknown
};

// The verb table, in the order the verbs are compared. The handlers of the
// verb, AUTH, RCPT and DATA modules are given by the program's start-up.
Verb verbs[] = {
    {"noop", cmd_noop},  {"ehlo", nullptr},    {"quit", nullptr},     {"auth", nullptr},
    {"helo", nullptr}, {"etrn", nullptr},    {"help", nullptr},     {"starttls", nullptr},
    {"etrnx", nullptr}, {"mail", nullptr},  {"rcpt", nullptr},     {"rset", nullptr},
    {"send", cmd_notimpl}, {"soml", nullptr},  {"saml", nullptr},     {"vrfy", nullptr},
    {"expn", cmd_notimpl}, {"turn", cmd_turn_fn}, {"data", nullptr},      {"xorvanectl", nullptr},
    {"xtrauth", nullptr},
};

// 1 when the line holds a control byte (below 0x20 or 0x7F); the line end
// was already taken off by the engine.
int has_control(const char *line)
{
    for (const unsigned char *p = (const unsigned char *)line; *p; p++)
        if (*p < 0x20 || *p == 0x7F) return 1;
    return 0;
}

// The first word of a line in lower case, control bytes shown as "?".
std::string first_word(const char *line)
{
    std::string w;
    const char *p = line;
    while (*p == ' ') p++;
    for (; *p && *p != ' '; p++) {
        unsigned char ch = (unsigned char)*p;
        w += (ch < 0x20 || ch == 0x7F) ? '?' : (char)tolower(ch);
    }
    return w;
}

// True when verb names a handler of the verb table.
bool known_verb(const std::string &verb)
{
    for (const Verb &v : verbs)
        if (v.fn && verb == v.verb) return true;
    return false;
}

// A line after an AUTH step that is no command: it may be credentials,
// so neither the log nor the reply shows it.
void refuse_secret(int c, Chan *ch)
{
    const char *ip = tcp_chan_ipnum(c);
    std::string who = ch->domain.empty() ? std::string(ip ? ip : "") : ch->domain + " [" + (ip ? ip : "") + "]";
    XMSG(4, SESSION_MODNUM, " in=%02d: Command from domain %s: xxxx (line after AUTH not shown)", c, who.c_str());
    cmd_reply(c, "500 Command not recognised\r\n");
    cmd_note_withheld(c);
    cmd_addbadcom(c);
}

// Hands an AUTH continuation line over; 1 when it was one.
int auth_continuation(int c, Chan *ch, const char *line)
{
    if (strchr(line, ' ') || strcasecmp(line, "quit") == 0) return 0;
    if (ch->authstate != AUTH_REQPASS && ch->authstate != AUTH_REQNAME && ch->authstate != AUTH_REQCRAM) return 0;
    if (cmd_authline_hook) cmd_authline_hook(c, line);
    return 1;
}

struct Command {
    std::string verb, p[4];
};

// Splits a line into verb and parameters; false for a line without words.
bool split_command(const char *line, Command &cmd)
{
    std::vector<char> bf(line, line + strlen(line) + 1);
    char *w[CMD_WORDS + 1];
    int n = cmd_split(bf.data(), w, CMD_WORDS + 1);
    if (n <= 0) return false;
    std::vector<std::string> words(w, w + n);
    for (std::string &s : words) s = s.substr(0, CMD_PARAM);
    if (words.size() > 2 && !words[1].empty() && words[1].back() == ':') {
        words[1] = (words[1] + words[2]).substr(0, CMD_PARAM);
        words.erase(words.begin() + 2);
    }
    cmd.verb = words[0];
    for (char &ch : cmd.verb) ch = (char)tolower((unsigned char)ch);
    for (size_t i = 1; i < words.size() && i <= 3; i++) cmd.p[i - 1] = words[i];
    for (size_t i = 4; i < words.size(); i++) cmd.p[3] += (i > 4 ? " " : "") + words[i];
    cmd.p[3] = cmd.p[3].substr(0, CMD_PARAM);
    return true;
}

guard_table manager_lines; // the manager lines logged per address

// Logs the command; AUTH responses and the manager password never appear.
// Manager lines (which anyone may send) are logged one a second per
// address, their words cut short, so that they cannot flood the log.
void log_command(int c, Chan *ch, const Command &cmd)
{
    const char *ip = tcp_chan_ipnum(c);
    std::string who = ch->domain.empty() ? std::string(ip ? ip : "")
                                         : ch->domain + " [" + (ip ? ip : "") + "]";
    if (cmd.verb == "xtrauth" || cmd.verb == "xorvanectl") {
        if (!guard_log_ok(manager_lines, ip ? ip : "", lib_msecs())) return;
        Command cut = cmd;
        for (std::string &p : cut.p) p = guard_clip(p);
        if (cmd.verb == "xorvanectl" && admin_secret_args(cmd.p[1].c_str()))
            XMSG(4, SESSION_MODNUM, " in=%02d: Command from domain %s: %s xxxx %s xxxx xxxx", c, who.c_str(),
                 cut.verb.c_str(), cut.p[1].c_str());
        else if (cmd.verb == "xorvanectl")
            XMSG(4, SESSION_MODNUM, " in=%02d: Command from domain %s: %s xxxx %s %s %s", c, who.c_str(),
                 cut.verb.c_str(), cut.p[1].c_str(), cut.p[2].c_str(), cut.p[3].c_str());
        else
            XMSG(4, SESSION_MODNUM, " in=%02d: Command from domain %s: %s", c, who.c_str(), cut.verb.c_str());
        return;
    }
    const char *v = cmd.verb.c_str();
    const char *p1 = cmd.p[0].c_str(), *p2 = cmd.p[1].c_str(), *p3 = cmd.p[2].c_str(), *p4 = cmd.p[3].c_str();
    if (cmd.verb == "auth")
        XMSG(4, SESSION_MODNUM, " in=%02d: Command from domain %s: %s xxxx xxxx %s %s", c, who.c_str(), v, p3, p4);
    else
        XMSG(4, SESSION_MODNUM, " in=%02d: Command from domain %s: %s %s %s %s %s", c, who.c_str(), v, p1, p2, p3,
             p4);
}

// Applies the drop_connection rules; 1 when the connection was dropped.
int drop_rule(int c, const Command &cmd)
{
    for (int i = 0;; i++) {
        const char *v = ovc_getn(M_DROPCONN, i);
        if (!v) return 0;
        const char *b = strchr(v, ' ');
        if (!b || !b[1]) continue;
        std::string rverb(v, b - v);
        if (rverb != "*" && strcasecmp(rverb.c_str(), cmd.verb.c_str()) != 0) continue;
        if (!strstr(cmd.p[0].c_str(), b + 1)) continue;
        XMSG(4, SESSION_MODNUM, " in=%02d: Sysadmin requested drop for '%s %s'", c, cmd.verb.c_str(),
             cmd.p[0].c_str());
        tcp_close(c);
        return 1;
    }
}

void bad_parameter(int c, const std::string &verb)
{
    cmd_reply(c, "501 Command " + verb + " has bad parameter\r\n");
}

// Routes the content filter's messages to the logger.
void filter_msg(int lvl, const char *format, va_list ap)
{
    XMSG(lvl, SESSION_MODNUM, "%s", sys_vformat(format, ap).c_str());
}

void filter_emsg_sink(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    filter_msg(4, format, ap);
    va_end(ap);
}

void filter_imsg_sink(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    filter_msg(1, format, ap);
    va_end(ap);
}

} // namespace

int cmd_setverb(const char *verb, cmd_fn fn)
{
    for (Verb &v : verbs)
        if (strcmp(v.verb, verb) == 0) {
            v.fn = fn;
            return 1;
        }
    return 0;
}

void cmd_turn(int c) { cmd_reply(c, "502 Command TURN is not implemented, as it presents a security risk\r\n"); }

void cmd_function(int c, const char *verb, const char *p1, const char *p2, const char *p3, const char *p4)
{
    for (const Verb &v : verbs)
        if (v.fn && strcmp(v.verb, verb) == 0) {
            v.fn(c, p1, p2, p3, p4);
            return;
        }
    cmd_reply(c, std::string("500 Command ") + verb + " not recognised\r\n");
    cmd_addbadcom(c);
}

void cmd_do(int c, const char *line)
{
    Chan *ch = chan_get(c);
    if (!ch || !line) return;
    bool secret = cmd_line_secret(c);
    if (has_control(line)) {
        if (secret) cmd_note_withheld(c);
        bad_parameter(c, secret ? "xxxx" : first_word(line));
        return;
    }
    if (auth_continuation(c, ch, line)) return;
    if (ch->authstate == AUTH_REQNAME || ch->authstate == AUTH_REQPASS) {
        XMSG(2, SESSION_MODNUM, " in=%02d: Out of step command during AUTH LOGIN. Resetting auth state", c);
        ch->authstate = AUTH_NONE;
    }
    Command cmd;
    if (!split_command(line, cmd)) return;
    if (secret && !known_verb(cmd.verb)) {
        refuse_secret(c, ch);
        return;
    }
    log_command(c, ch, cmd);
    if (cmd.verb.find("\"\"") != std::string::npos) {
        bad_parameter(c, cmd.verb);
        return;
    }
    if (drop_rule(c, cmd)) return;
    cmd_function(c, cmd.verb.c_str(), cmd.p[0].c_str(), cmd.p[1].c_str(), cmd.p[2].c_str(), cmd.p[3].c_str());
}

void cmd_init(int reload)
{
    if (!reload) {
        dfilter_emsg(filter_emsg_sink);
        dfilter_imsg(filter_imsg_sink);
        for (size_t i = 0; i < chandoms.n; i++) chandoms.v[i].clear();
    }
    cmd_clear_fp(1);
    const char *mf = conf_value(M_SPAMFILTER);
    std::string file = mf ? mf : "/etc/ovfilter.txt";
    filter_on = filter_init(file.c_str(), reload);
    fromip_limits();
    if (cmd_init_hook) cmd_init_hook(reload);
}
