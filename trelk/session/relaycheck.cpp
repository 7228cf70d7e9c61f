// Relay-check process and welcome line of the SMTP session layer: runs the
// administrator's relay_check_process for a new session (at most the
// incoming idle time-out; exit code non-zero grants relaying, anything else
// denies), then resumes the channel and sends the welcome with the
// smtp_welcome macros. Serves connection screening.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ov_conf/ov_conf.h"
#include "chan.h"
#include "domains.h"
#include "trelk/core/lib.h"
#include "proto.h"
#include "session_int.h"
#include "spawn.h"

namespace {

struct RelayChild {
    int c;
    pid_t pid;
    int64_t deadline;
    int status; // the start's status pipe until the child is reaped
};

std::vector<RelayChild> running; // children whose session waits

// Replaces "$WHOIP" (and one "$" right after it) by ip.
std::string expand_whoip(const std::string &word, const std::string &ip)
{
    std::string out;
    for (size_t i = 0; i < word.size();) {
        if (word.compare(i, 6, "$WHOIP") == 0) {
            out += ip;
            i += 6;
            if (i < word.size() && word[i] == '$') i++;
        } else {
            out += word[i++];
        }
    }
    return out;
}

// Splits the command at blanks (double quotes keep blanks) and expands the
// macro in each word, so the peer's address can never add or split words.
std::vector<std::string> command_words(const std::string &cmd, const std::string &ip)
{
    std::vector<std::string> words;
    size_t i = 0;
    while (i < cmd.size()) {
        while (i < cmd.size() && cmd[i] == ' ') i++;
        if (i >= cmd.size()) break;
        std::string w;
        bool quoted = false;
        for (; i < cmd.size() && (quoted || cmd[i] != ' '); i++) {
            if (cmd[i] == '"') quoted = !quoted;
            else w += cmd[i];
        }
        words.push_back(expand_whoip(w, ip));
    }
    return words;
}

// The incoming idle time-out that bounds the wait for the child.
int64_t wait_limit()
{
    if (tcp_timeout_in > 0) return tcp_timeout_in;
    const char *v = conf_value(M_TCPTIMEOUTIN);
    int t = v ? atoi(v) : atoi(ovc_get(M_TCPTIMEOUT));
    if (t <= 0) t = 300;
    int auth = atoi(ovc_get(C_AUTH_TIMEOUT));
    return t < 2 * auth ? 2 * auth : t;
}

// Kills the child of entry i and removes the entry; the child is reaped later.
void kill_entry(size_t i)
{
    kill(running[i].pid, SIGKILL);
    spawn_reap_later(running[i].pid);
    if (running[i].status >= 0) close(running[i].status);
    running.erase(running.begin() + i);
}

// The local address of a channel, or "" when unknown.
std::string local_ip(int c)
{
    const char *s = tcp_chan_ipus(c);
    return s ? s : "";
}

// The host text of the welcome: the virtual domain of the local IP, else the primary domain.
std::string host_text(int c)
{
    char dom[VDOM_FIELD] = "";
    if (lib_find_ipvdomain(local_ip(c).c_str(), dom) && dom[0]) return dom;
    const char *h = lib_domainname();
    return h ? h : "";
}

// Expands the welcome macros of one template piece.
std::string expand_macros(int c, const std::string &piece, const std::string &host)
{
    struct Macro {
        const char *name;
        std::string value;
        bool use;
    };
    const char *admin = ovc_get(M_SYSADMIN);
    int q = que_filecount_hook ? que_filecount_hook() : 0;
    const char *ip = tcp_chan_ipnum(c), *name = tcp_chan_ipname(c);
    const Macro macros[] = {
        {"$DATE", smtp::rcvd_date(), true},
        {"$HOSTIP", local_ip(c), true},
        {"$HOST", host, true},
        {"$WHOIP", ip ? ip : "", true},
        {"$WHONAME", name ? name : "", true},
        {"$ADMIN", admin ? admin : "", admin && *admin},
        {"$VERSION", version_text ? version_text : "", true},
        {"$QFILES", std::to_string(q), true},
    };
    std::string out;
    for (size_t i = 0; i < piece.size();) {
        const Macro *hit = nullptr;
        if (piece[i] == '$')
            for (const Macro &m : macros)
                if (piece.compare(i, strlen(m.name), m.name) == 0) {
                    hit = &m;
                    break;
                }
        if (hit && hit->use) out += hit->value;
        else if (hit) out += hit->name;
        if (hit) i += strlen(hit->name);
        else out += piece[i++];
    }
    return out;
}

} // namespace

std::string cmd_welcome_text(int c)
{
    std::string host = host_text(c);
    const char *tpl = conf_value(M_SMTPWELCOME);
    if (!tpl)
        return std::string("220 ") + host + (hideself ? " ESMTP Mail Server\r\n" : " TRELK ESMTP Mail Server\r\n");
    std::vector<std::string> pieces;
    std::string t = tpl;
    for (size_t at; (at = t.find("\\n")) != std::string::npos; t.erase(0, at + 2)) pieces.push_back(t.substr(0, at));
    pieces.push_back(t);
    std::string out;
    for (size_t i = 0; i < pieces.size(); i++)
        out += (i + 1 < pieces.size() ? "220-" : "220 ") + expand_macros(c, pieces[i], host) + "\r\n";
    return out;
}

void cmd_relayprocess_throw(int c)
{
    const char *cmd = conf_value(M_RELAYCHECKPROCESS);
    const char *ip = tcp_chan_ipnum(c);
    std::vector<std::string> words = command_words(cmd ? cmd : "", ip ? ip : "");
    if (words.empty() || words[0].empty()) {
        cmd_relayprocess_catch(c, 0);
        return;
    }
    std::vector<const char *> argv;
    for (const std::string &w : words) argv.push_back(w.c_str());
    argv.push_back(nullptr);
    spawn_req req;
    req.argv = argv.data();
    int err = 0, status = -1;
    pid_t pid = spawn_begin(req, &status, &err);
    if (pid < 0) {
        // A process that cannot start grants nothing.
        XMSG(4, SESSION_MODNUM, " in=%02d: *** Error *** fork failed for process %s (%s)", c, cmd, strerror(err));
        cmd_relayprocess_catch(c, 0);
        return;
    }
    cmd_relaycheck_scrub(c);
    running.push_back(RelayChild{c, pid, lib_timesec() + wait_limit(), status});
}

void cmd_relayprocess_catch(int c, int canrelay)
{
    Chan *ch = chan_get(c);
    if (!ch) return;
    tcp_unpause(c);
    const char *cmd = conf_value(M_RELAYCHECKPROCESS);
    if (cmd && canrelay) XMSG(1, SESSION_MODNUM, " in=%02d: Permission to relay given by process %s", c, cmd);
    else if (cmd) XMSG(1, SESSION_MODNUM, " in=%02d: Permission to relay denied by process %s", c, cmd);
    ch->processrelay = canrelay;
    XMSG(1, SESSION_MODNUM, " in=%02d: Sending welcome line", c);
    cmd_reply(c, cmd_welcome_text(c));
}

void cmd_relaycheck_background()
{
    spawn_reap();
    int64_t now = lib_timesec();
    for (size_t i = 0; i < running.size();) {
        int code = 0, err = 0;
        int r = spawn_reaped(running[i].pid, &running[i].status, &code, &err);
        int c = running[i].c;
        if (r == 0 && now < running[i].deadline) {
            i++;
            continue;
        }
        if (r == 0) {
            XMSG(4, SESSION_MODNUM, " in=%02d: Relay check process %d took too long, killed", c, (int)running[i].pid);
            kill_entry(i);
            cmd_relayprocess_catch(c, 0);
            continue;
        }
        // Only a normal exit gives an exit code; a signal, a lost child or
        // one that could not start denies.
        running.erase(running.begin() + i);
        if (err) {
            const char *cmd = conf_value(M_RELAYCHECKPROCESS);
            XMSG(4, SESSION_MODNUM, " in=%02d: *** Error *** fork failed for process %s (%s)", c, cmd ? cmd : "",
                 strerror(err));
        }
        cmd_relayprocess_catch(c, r == 1 && code > 0 ? code : 0);
    }
}

void cmd_relaycheck_scrub(int c)
{
    for (size_t i = 0; i < running.size();)
        if (running[i].c == c) kill_entry(i);
        else i++;
}
