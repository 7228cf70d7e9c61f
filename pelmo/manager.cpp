// The POP3 server's manager command channel: an administrator's client
// asks XTRAUTH for a one-time challenge, then sends one PELMOXTRA line
// with the proof (the challenge hash of the manager password) and a
// command. This module checks the peer's address and the proof, runs the
// command of the table
// and answers on the same connection. A challenge is random, good for one
// proof on its connection within 60 s; a wrong proof makes its address wait
// (its next PELMOXTRA line is answered after a growing pause, held on the
// second tick) but never bars a listed address; an address holds at most 4
// connections with a challenge out, each closed without a proof within
// 10 s. The lock-out of addresses that fail too often applies to addresses
// outside manager_ip_address only. It also keeps the on-line state,
// lists the connections and the configuration, reloads the configuration
// and writes the status report (to a channel or, every log_status minutes,
// to the log). The scheduled commands run through the same handler without
// the checks.
#include "manager.h"

#include <cerrno>
#include <cstdarg>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "extauth.h"
#include "guard.h"
#include "inip.h"
#include "lib.h"
#include "lib_hash.h"
#include "log.h"
#include "ov_conf/ov_conf.h"
#include "pop_pending.h"
#include "server.h"
#include "session.h"
#include "slavepool.h"
#include "store.h"
#include "useradmin.h"
#include "users.h"
#include "wild.h"
#include "disabled.h"

int64_t (*manager_clock)() = lib_timesec;

namespace {

enum { FAIL_LIMIT = 20, FAIL_WINDOW = 3599, BAR_SECONDS = 600, GLOBAL_LIMIT = 100, FAIL_ADDRS = 4096 };
enum { LOG_LINE_MAX = 100, ARG_LINE_MAX = 511, AUTH_TEXT_MAX = 1000 };

int pm_online = 1;
char offline_reason[256] = "";
bool w_reload = false;

// Failures of manager passwords: one record per client address and one
// for all addresses together.
struct fail_rec {
    int count = 0;
    int64_t first = 0;  // time of the first counted failure, 0 when none
    int64_t enable = 0; // when the bar ends
};
std::map<std::string, fail_rec> addr_fails;
fail_rec all_fails;

const char REFUSED[] = "-ERR invalid manager command or wrong version of pelmoctl";

// The manager state of one connection, known by its greeting stamp (a new
// connection on the channel starts afresh).
struct mgr_chan {
    std::string stamp;
    guard_challenge chal; // the challenge out, if any
    bool counted = false; // counted among its address's unauthenticated manager connections
    std::string ip;
    int64_t asked = 0;    // when the challenge went out
    bool held = false;    // a line waits for its address's pause
    int64_t wake = 0;
    std::string line;
};
mgr_chan mchans[POP_MAXCHAN];
guard_table guards; // failed proofs, manager connections and log lines by address

void release(mgr_chan &m)
{
    if (m.counted) guard_close(guards, m.ip);
    std::string stamp = m.stamp;
    m = mgr_chan();
    m.stamp = stamp;
}

// Channel c's manager state, reset when the channel holds another connection.
mgr_chan &mgr_of(int c)
{
    mgr_chan &m = mchans[c];
    if (m.stamp != pchan[c].apop_stamp) {
        release(m);
        m.stamp = pchan[c].apop_stamp;
    }
    return m;
}

// Counts channel c among its address's manager connections; false, and
// refused, when the address has too many.
bool counted(int c, mgr_chan &m)
{
    if (m.counted) return true;
    std::string ip = tcp_ip_num(c);
    if (!guard_open(guards, ip, lib_msecs())) {
        if (guard_log_ok(guards, ip, lib_msecs()))
            log_error("Manager command refused: too many manager connections from ip=%s", ip.c_str());
        tcp_write_s(c, "%s", my_lang_get("-ERR too many manager connections from your address"));
        return false;
    }
    m.counted = true;
    m.ip = ip;
    return true;
}

struct xtra {
    int c;
    std::string rest;              // the argument text after the command word
    std::vector<std::string> args; // the arguments in the order typed
};

void reply(int c, const char *text) { tcp_write_s(c, "%s", my_lang_get(text)); }

// Forgets old failures and lifts an ended bar; 1 while barred.
int barred(fail_rec &f, int limit, int64_t now)
{
    if (f.first && now - f.first > FAIL_WINDOW) f = fail_rec{};
    if (f.count < limit) return 0;
    if (now < f.enable) return 1;
    f = fail_rec{};
    return 0;
}

void count_failure(fail_rec &f, int limit, int64_t now)
{
    f.count++;
    if (!f.first) f.first = now;
    if (f.count == limit) f.enable = now + BAR_SECONDS;
}

fail_rec &addr_rec(const std::string &ip, int64_t now)
{
    if (addr_fails.size() >= FAIL_ADDRS && !addr_fails.count(ip)) {
        // Full: records whose window is over go first, then the oldest.
        for (auto it = addr_fails.begin(); it != addr_fails.end();)
            it = now - it->second.first > FAIL_WINDOW && now >= it->second.enable ? addr_fails.erase(it) : ++it;
        if (addr_fails.size() >= FAIL_ADDRS) {
            auto oldest = addr_fails.begin();
            for (auto it = addr_fails.begin(); it != addr_fails.end(); ++it)
                if (it->second.first < oldest->second.first) oldest = it;
            addr_fails.erase(oldest);
        }
    }
    return addr_fails[ip];
}

bool loopback(const char *ip) { return strncmp(ip, "127.", 4) == 0 || strcmp(ip, "::1") == 0; }

// 1 when the proof matches the manager password and the challenge.
int proof_ok(const char *ip, const char *word, int token)
{
    const char *pw = ovc_get(C_MAN_PSWD);
    if (!pw || !*pw || !word || !*word) return 0;
    if (token > 0 && xisnumber(word) && strlen(word) <= 9 && atoi(word) == lib_hash(pw, token)) return 1;
    log_debug("manager command: hashed password check failed");
    // The password itself, only from this host.
    return ovc_true(C_PLAINTEXT) && loopback(ip) && strcmp(word, pw) == 0;
}

// 1 when the address is in manager_ip_address.
int addr_listed(const char *ip)
{
    const char *allowed = ovc_get_list(C_MAN_IP_ADDR);
    return list_match(allowed && *allowed ? allowed : "*.*.*.*", ip);
}

int addr_ok(int c)
{
    const char *ip = tcp_ip_num(c);
    if (addr_listed(ip)) return 1;
    const char *allowed = ovc_get_list(C_MAN_IP_ADDR);
    log_debug("match of %s against %s failed", ip, allowed ? allowed : "");
    std::string name = tcp_ip_name(c);
    strlwr(name.data());
    const char *names = ovc_get_list(C_MAN_IP_NAME);
    return ovc_true(M_LOOKUP_NAMES) && names && *names && list_match(names, name.c_str());
}

// The checks of a command from a connection; 1 when it may run.
int checks(int c, const char *proof)
{
    std::string ip = tcp_ip_num(c);
    mgr_chan &m = mgr_of(c);
    int token = pchan[c].token == m.chal.value ? guard_take(m.chal, lib_msecs()) : 0;
    pchan[c].token = 0; // a challenge serves one command
    release(m);
    // The bar keeps strangers out; a listed address only waits its pause.
    if (!addr_listed(ip.c_str()) && manager_barred(ip.c_str())) {
        log_error("pelmoxtra bad password banned\n");
        reply(c, "-ERR you have been temporarily barred from using PELMOXTRA commands");
        return 0;
    }
    if (!addr_ok(c)) {
        log_error("Invalid manager command {bad from address} from ip=%s lipn=%.30s", ip.c_str(), tcp_ip_name(c));
        tcp_write_s(c, my_lang_get("-ERR invalid manager command from %.30s- manager_ip_addr wrong"), ip.c_str());
        return 0;
    }
    if (!proof_ok(ip.c_str(), proof, token)) {
        if (guard_log_ok(guards, ip, lib_msecs()))
            log_error("Invalid manager command {password error} from ip=%s", ip.c_str());
        // The manager client may have saved a new password since it was
        // loaded; only the password file is read again, from listed
        // addresses, and a proof that then matches is not refused.
        if (!addr_listed(ip.c_str()) || !reread_manager_password() || !proof_ok(ip.c_str(), proof, token)) {
            reply(c, REFUSED);
            manager_failed(ip.c_str());
            guard_failed(guards, ip, lib_msecs());
            return 0;
        }
        reply(c, "+OK wrong version problem fixed by reload");
        log_error("reload solved 'Invalid manager command {password error}'");
    }
    manager_passed(ip.c_str());
    guard_passed(guards, ip);
    return 1;
}

// The command line for the log: from the command word on, at most 100
// characters, the text of AUTH masked.
std::string loggable(const std::string &word, const std::string &from_word)
{
    std::string w = word;
    strip_(w.data());
    w.resize(strlen(w.c_str()));
    strupr(w.data());
    if (w == "AUTH") return word + " xxxxxx";
    return from_word.substr(0, LOG_LINE_MAX);
}

std::string next_word(const std::string &s, size_t &pos)
{
    size_t b = s.find_first_not_of(" \t", pos);
    if (b == std::string::npos) {
        pos = s.size();
        return "";
    }
    size_t e = s.find_first_of(" \t", b);
    if (e == std::string::npos) e = s.size();
    pos = e;
    return s.substr(b, e - b);
}

const char *arg0(const xtra &x) { return x.args.empty() ? nullptr : x.args[0].c_str(); }

// ---------------------------------------------------------------- commands

void x_acacheclear(xtra &x)
{
    acache_init();
    reply(x.c, "+OK successfully cleared authentication cache");
}

void x_adduser(xtra &x)
{
    std::string n = x.rest;
    bool lowered = false;
    if (ovc_true(M_LOWERUSER)) {
        std::string l = n;
        strlwr(l.data());
        lowered = l != n;
        n = l;
    }
    const char *note = lowered ? " {username lowercased}" : "";
    if (!n.empty() && add_user(x.c, n.c_str())) tcp_write_s(x.c, my_lang_get("+OK User %s added ok%s"), n.c_str(), note);
    else tcp_write_s(x.c, my_lang_get("-ERR Cant add user %s%s"), n.c_str(), note);
}

void x_deluser(xtra &x)
{
    if (!x.rest.empty() && del_user(x.c, x.rest.c_str())) tcp_write_s(x.c, my_lang_get("+OK User %s deleted"), x.rest.c_str());
    else tcp_write_s(x.c, my_lang_get("-ERR Cant delete user %s"), x.rest.c_str());
}

void x_eraseuser(xtra &x)
{
    if (!x.rest.empty() && erase_user(x.c, x.rest.c_str())) tcp_write_s(x.c, my_lang_get("+OK User %s erased"), x.rest.c_str());
    else tcp_write_s(x.c, my_lang_get("-ERR Can't delete user %s"), x.rest.c_str());
}

void x_listusers(xtra &x) { cmd_users(x.c); }

void x_listaddresses(xtra &x)
{
    if (list_users_addresses(x.c, x.args)) reply(x.c, "+OK address list complete");
    else reply(x.c, "-ERR can't list users addresses");
}

void x_listdrops(xtra &x)
{
    if (list_users_drops(x.c, x.args)) reply(x.c, "+OK drop file list complete");
    else reply(x.c, "-ERR can't list users drop files");
}

void x_listdiffdrops(xtra &x)
{
    if (list_diff_drops(x.c, x.args)) reply(x.c, "+OK drop file list complete");
    else reply(x.c, "-ERR can't list users drop files");
}

void x_deletemessage(xtra &x)
{
    if (cmd_delete_message(x.c, x.args)) reply(x.c, "+OK message deleted");
    else reply(x.c, "-ERR message not deleted");
}

void x_drop(xtra &x) { cmd_drop_one(x.c, x.rest.c_str()); }

void x_dropall(xtra &x)
{
    int was = pm_online;
    if (was) offline("Offline for dropall");
    cmd_drop_all(x.c);
    if (was) online();
}

void x_rebuild(xtra &x) { cmd_rebuild(x.c, x.rest.c_str()); }
void x_bins(xtra &x) { cmd_bins(x.c, x.rest.c_str()); }
void x_rebuildusers(xtra &x) { cmd_rebuild_users(x.c); }

// The number after the text key ("size ", "age ") anywhere in s; -1 none.
int keyed_number(const std::string &s, const char *key)
{
    size_t at = s.find(key);
    if (at == std::string::npos) return -1;
    return atoi(s.c_str() + at + strlen(key));
}

void x_expire(xtra &x)
{
    int size = keyed_number(x.rest, "size "), age = keyed_number(x.rest, "age ");
    if (size < 0 || age < 0) {
        reply(x.c, "-ERR invalid format for expire command, correct format is 'pelmoctl expire size n age n'");
        return;
    }
    schan_expire(size, age);
    tcp_write_s(x.c, my_lang_get("+OK expire with size>%d and age>%d started"), size, age);
}

void x_auth(xtra &x)
{
    if (!ext_auth_on()) {
        reply(x.c, "-ERR You must use qlauth external authentication for this function to work");
        return;
    }
    if (x.rest.size() > AUTH_TEXT_MAX) {
        reply(x.c, "-ERR Parameter to pass to authentication module must be less than 1000 bytes long");
        log_error("Unable to pass %d bytes to authent module (%s)", (int)x.rest.size(), "xxxxxx");
        return;
    }
    achan_extra(x.c, x.rest.c_str());
}

void x_disable(xtra &x)
{
    const char *n = arg0(x);
    if (!n) reply(x.c, "-ERR must supply username");
    else if (disable(n)) tcp_write_s(x.c, my_lang_get("+OK %s disabled"), n);
    else tcp_write_s(x.c, my_lang_get("-ERR cant disable %s"), n);
}

void x_enable(xtra &x)
{
    const char *n = arg0(x);
    if (!n) reply(x.c, "-ERR must supply username");
    else if (enable(n)) tcp_write_s(x.c, my_lang_get("+OK %s enabled"), n);
    else tcp_write_s(x.c, my_lang_get("-ERR cant enable %s"), n);
}

void x_listdisabled(xtra &x) { listdisabled(x.c); }

void x_abort(xtra &x)
{
    const char *n = arg0(x);
    if (!n) reply(x.c, "-ERR you must supply username");
    else if (cmd_abort(n)) tcp_write_s(x.c, my_lang_get("+OK %s connection aborted"), n);
    else tcp_write_s(x.c, my_lang_get("-ERR cant abort %s connection"), n);
}

void x_abortchan(xtra &x)
{
    const char *n = arg0(x);
    if (!n) {
        reply(x.c, "-ERR you must supply chan number");
        return;
    }
    // Written before the close, which may be the manager's own channel.
    bool ok = xisnumber(n) && strlen(n) <= 6 && pop::tcp_isopen(atoi(n)) && atoi(n) < tcp_nchan();
    if (ok) tcp_write_s(x.c, my_lang_get("+OK chan %s aborted"), n);
    if (!ok || !cmd_abort_chan(atoi(n))) tcp_write_s(x.c, my_lang_get("-ERR cant abort chan %s"), n);
}

void x_listcurrent(xtra &x) { listcurrent(x.c); }

void x_online(xtra &x)
{
    online();
    reply(x.c, "+OK PELMO online");
}

void x_offline(xtra &x)
{
    offline("Manager offline command");
    reply(x.c, "+OK PELMO offline");
}

void x_shutdown(xtra &x)
{
    const char *n = arg0(x);
    int secs = n ? atoi(n) : 2;
    if (secs < 0) secs = 0;
    if (ovc_true(M_STOP_LISTEN)) tcp_stop_listen();
    char bf[100];
    snprintf(bf, sizeof bf, "Shutting down in %d seconds", secs);
    offline(bf);
    shutdown_time = lib_timesec() + secs;
    tcp_write_s(x.c, my_lang_get("+OK PELMO Shutting down in <%d seconds..."), secs);
    log_info("PELMO closing down in %d seconds", secs);
}

void reload_plain(int c)
{
    save_userf();
    set_loglvl(LOG_ERROR);
    int r = ini_readp(pelmoini);
    if (r != 0 && r != 2) {
        log_error("cmd_pelmoxtra: Failure reloading ini file");
        reply(c, "-ERR failure during ini reload");
        return;
    }
    bull_init();
    users_drop_flags();
    regular_init();
    log_error("Pelmo configuration file reloaded");
    reply(c, "+OK configuration file reloaded");
}

std::string combined_copy() { return std::string(pelmoini) + "_temp"; }

void x_reload(xtra &x)
{
    if (!ovc_true(M_SMARTRELOAD)) {
        reload_plain(x.c);
        return;
    }
    reply(x.c, "+OK Combine starting in preparation for reload");
    log_error("Combine of orvane config files starting in preparation for reload");
    int r = ovc_combine(combined_copy().c_str(), pelmoini, 5);
    if (r != 0) {
        do_reload(r);
        return;
    }
    save_userf();
    w_reload = true;
    log_error("Combine of orvane config files started in preparation for reload");
}

void x_config(xtra &x) { list_config(x.c); }
void x_status(xtra &x) { cmd_status(x.c); }

void x_sendlog(xtra &x)
{
    logging_on(x.c);
    tcp_write_s(x.c, my_lang_get("+OK Echoing %s level log messages to chan %d"), get_loglvl_name(get_loglvl()), x.c);
}

void x_loglevel(xtra &x)
{
    const char *n = arg0(x);
    int id = get_loglvl_id(n ? n : "");
    if (id >= 0) set_loglvl(id);
    tcp_write_s(x.c, my_lang_get("+OK log_level = %s"), get_loglvl_name(get_loglvl()));
    log_error("cmd_pelmoxtra: Sample error message");
    log_info("Sample info message");
    log_debug("Sample debug message");
}

void x_flushstats(xtra &x)
{
    flush_stats();
    reply(x.c, "+OK Stats file flushed to disk");
    log_info("+OK Stats file flushed to disk");
}

void x_profinit(xtra &) { pop::pf_init(); }
void x_profile(xtra &x) { pop::pf_disp(x.c); }

// The manager's own channel waits; the server goes on serving the others.
void x_sleep(xtra &x)
{
    const char *n = arg0(x);
    int secs = n ? atoi(n) : 0;
    if (secs < 1) secs = 10;
    tcp_write_s(x.c, my_lang_get("+OK sleeping for %d seconds"), secs);
    if (x.c >= 0 && pop::tcp_isopen(x.c)) tcp_sleep(x.c, secs);
}

void x_testfiles(xtra &x)
{
    tcp_write_s(x.c, my_lang_get("+OK File handles available = %d (test limited to 4000)"), lib_test_files(4000));
}

// The fatal-error path: logged with a backtrace, locks released, children
// told to exit, the process aborted with its pid file left for the watchdog.
void x_die(xtra &)
{
    log_error("PELMO die command");
    raise(SIGQUIT);
}

void x_diee(xtra &) { raise(SIGQUIT); }

struct command {
    const char *word;
    void (*run)(xtra &);
};

const command commands[] = {
    {"ACACHECLEAR", x_acacheclear}, {"ADDUSER", x_adduser}, {"DELUSER", x_deluser},
    {"ERASEUSER", x_eraseuser}, {"LISTUSERS", x_listusers}, {"LISTUSERSADDRESSES", x_listaddresses},
    {"LISTUSERSDROPS", x_listdrops}, {"LISTDIFFDROPS", x_listdiffdrops}, {"DELETEMESSAGE", x_deletemessage},
    {"DROP", x_drop}, {"DROPALL", x_dropall}, {"REBUILD", x_rebuild}, {"BINS", x_bins},
    {"REBUILDUSERS", x_rebuildusers},
    {"EXPIRE", x_expire}, {"AUTH", x_auth}, {"DISABLE", x_disable}, {"ENABLE", x_enable},
    {"LISTDISABLED", x_listdisabled}, {"ABORT", x_abort}, {"ABORTCHAN", x_abortchan},
    {"LISTCURRENT", x_listcurrent}, {"ONLINE", x_online}, {"OFFLINE", x_offline},
    {"SHUTDOWN", x_shutdown}, {"RELOAD", x_reload}, {"CONFIG", x_config}, {"STATUS", x_status},
    {"SENDLOG", x_sendlog}, {"LOGLEVEL", x_loglevel}, {"LOGLVL", x_loglevel}, {"FLUSHSTATS", x_flushstats},
    {"PROFINIT", x_profinit}, {"PROFILE", x_profile}, {"SLEEP", x_sleep}, {"TESTFILES", x_testfiles},
    {"DIE", x_die}, {"DIEE", x_diee},
};

// ------------------------------------------------------------ status report

struct report {
    int c;
    void line(const std::string &s) const
    {
        if (c < 0) log_info("%s", s.c_str());
        else tcp_write_s(c, "%s", s.c_str());
    }
};

std::string started_text()
{
    time_t t = (time_t)start_time;
    char bf[32];
    struct tm tm;
    localtime_r(&t, &tm);
    strftime(bf, sizeof bf, "%b %e %H:%M:%S", &tm);
    return bf;
}

int bins_open()
{
    int n = 0;
    for (int i = 0; i < tcp_nchan() && i < POP_MAXCHAN; i++) n += pchan[i].binf != nullptr;
    return n;
}

} // namespace

int xtra_challenge()
{
    int v = guard_random();
    // No random source: no challenge, so no manager command passes.
    if (!v) log_error("XTRAUTH: no random source (%s)", strerror(errno));
    return v;
}

void pop::cmd_xtrauth(int c)
{
    if (c < 0 || c >= POP_MAXCHAN) return;
    mgr_chan &m = mgr_of(c);
    if (!counted(c, m)) return;
    // A new challenge replaces the one out: one is good at a time.
    pchan[c].token = guard_issue(m.chal, lib_msecs());
    if (!pchan[c].token) log_error("XTRAUTH: no random source (%s)", strerror(errno));
    m.asked = lib_msecs();
    tcp_write_s(c, "token %d", pchan[c].token);
}

void manager_tick()
{
    int64_t now = lib_msecs();
    for (int c = 0; c < POP_MAXCHAN && c < tcp_nchan(); c++) {
        mgr_chan &m = mchans[c];
        if (!m.counted && !m.held) continue;
        if (!pop::tcp_isopen(c) || m.stamp != pchan[c].apop_stamp) {
            release(m);
            continue;
        }
        if (m.held && now >= m.wake) {
            std::string line = m.line;
            m.held = false;
            m.line.clear();
            cmd_pelmoxtra(c, line.data(), 2);
        } else if (!m.held && now - m.asked >= GUARD_PROOF_MS) {
            if (guard_log_ok(guards, m.ip, now))
                log_error("Manager challenge to ip=%s not answered within %d seconds, closing", m.ip.c_str(),
                          GUARD_PROOF_MS / 1000);
            release(m);
            pchan[c].token = 0;
            tcp_write_s(c, "%s", my_lang_get("-ERR no manager command within 10 seconds, closing"));
            pop::tcp_close(c);
        }
    }
}

void manager_reset_failures()
{
    addr_fails.clear();
    all_fails = fail_rec{};
    guards = guard_table();
}

int manager_barred(const char *ip)
{
    int64_t now = manager_clock();
    // Both are looked at: each forgets its old failures and ended bar.
    int mine = barred(addr_rec(ip, now), FAIL_LIMIT, now);
    int all = barred(all_fails, GLOBAL_LIMIT, now);
    return mine || all;
}

void manager_failed(const char *ip)
{
    int64_t now = manager_clock();
    count_failure(addr_rec(ip, now), FAIL_LIMIT, now);
    count_failure(all_fails, GLOBAL_LIMIT, now);
}

void manager_passed(const char *ip) { addr_fails.erase(ip); }

void online()
{
    pm_online = 1;
    offline_reason[0] = 0;
    log_info("PELMO online");
}

void pop::offline(const char *reason)
{
    pm_online = 0;
    snprintf(offline_reason, sizeof offline_reason, "Offline: (%s)", reason ? reason : "");
    log_info("%s", offline_reason);
}

int test_online() { return pm_online; }
const char *offline_msg() { return offline_reason; }

void cmd_pelmoxtra(int c, char *line, int scheduled)
{
    if (c < 0 || c >= POP_MAXCHAN) return;
    ovc_set_did(pchan[c].did);
    std::string l = line ? line : "";
    if (l.size() > ARG_LINE_MAX) l.resize(ARG_LINE_MAX);
    size_t pos = 0;
    std::string proof = next_word(l, pos);
    size_t word_at = l.find_first_not_of(" \t", pos);
    std::string from_word = word_at == std::string::npos ? "" : l.substr(word_at);
    std::string word = next_word(l, pos);
    // Before its proof is checked the line is a stranger's: cut short, and
    // one line a second per address.
    if (scheduled == 1)
        log_error("pelmoxtra command (%s)\n", loggable(word, from_word).c_str());
    else if (guard_log_ok(guards, tcp_ip_num(c), lib_msecs()))
        log_error("pelmoxtra command (%s)\n", guard_clip(loggable(word, from_word)).c_str());
    xtra x{c, "", {}};
    size_t rest_at = l.find_first_not_of(" \t", pos);
    x.rest = rest_at == std::string::npos ? "" : l.substr(rest_at);
    while (!x.rest.empty() && (x.rest.back() == ' ' || x.rest.back() == '\t')) x.rest.pop_back();
    for (size_t p = pos;;) {
        std::string a = next_word(l, p);
        if (a.empty()) break;
        x.args.push_back(a);
    }
    if (scheduled == 0 && guard_wait(guards, tcp_ip_num(c), lib_msecs()) > 0) {
        // The address failed lately: the line is answered after its pause.
        mgr_chan &m = mgr_of(c);
        if (!counted(c, m)) {
            ovc_set_did(0);
            return;
        }
        int64_t wait = guard_wait(guards, tcp_ip_num(c), lib_msecs());
        m.held = true;
        m.wake = lib_msecs() + wait;
        m.line = line ? line : "";
        tcp_sleep(c, (int)(wait / 1000) + 2); // the channel reads no more meanwhile
        ovc_set_did(0);
        return;
    }
    if (scheduled != 1 && !checks(c, proof.c_str())) {
        ovc_set_did(0);
        return;
    }
    strip_(word.data());
    word.resize(strlen(word.c_str()));
    strupr(word.data());
    log_error("xtra command = %s", word.c_str());
    const command *cmd = nullptr;
    for (const command &k : commands)
        if (word == k.word) cmd = &k;
    if (cmd) {
        cmd->run(x);
    } else {
        tcp_write_s(c, my_lang_get("-ERR invalid manager command = %s"), word.c_str());
        log_info("Invalid manager command {%s} from ip = %s", word.c_str(), tcp_ip_num(c));
    }
    ovc_set_did(0);
}

int cmd_abort(const char *name)
{
    for (int i = 0; i < tcp_nchan(); i++) {
        if (!pop::tcp_isopen(i) || strcmp(pchan[i].user, name) != 0) continue;
        tcp_write_s(i, "%s", my_lang_get("-ERR aborted by PELMO manager"));
        pchan_close(i);
        pop::tcp_close(i);
        return 1;
    }
    return 0;
}

int cmd_abort_chan(int n)
{
    if (n < 0 || n >= tcp_nchan() || !pop::tcp_isopen(n)) return 0;
    tcp_write_s(n, "%s", my_lang_get("-ERR aborted by PELMO manager"));
    pchan_close(n);
    pop::tcp_close(n);
    return 1;
}

void listcurrent(int c)
{
    tcp_write_s(c, "chan     ip-number          username       contime  live state sent");
    int64_t now = lib_timesec();
    for (int i = 0; i < tcp_nchan(); i++) {
        if (!pop::tcp_isopen(i)) continue;
        const pop3chan &p = pchan[i];
        int contime = p.pwtime ? (int)(now - p.pwtime) : 0;
        tcp_write_s(c, "[%d] %16s %20s %8d  %4d %d,%d   %d", i, tcp_ip_name(i), p.user, contime, tcp_idle_left(i),
                    tcp_state(i), p.state, p.bytes_sent);
    }
}

int config_secret(int row)
{
    static const int secret[] = {C_MAN_PSWD, M_RAS_PASSWORD, M_AUTHOUT, M_CRAMKEY, C_QUINDLE_WORD, M_ATRNUSER};
    for (int s : secret)
        if (row == s) return 1;
    const char *n = ovc_name(row);
    if (!n) return 0;
    // Any other key named for a password or a secret whose value is text.
    std::string name = n;
    bool named = name.find("password") != std::string::npos || name.find("secret") != std::string::npos;
    return named && name != "lowercase_password" && name != "log_password";
}

void list_config(int c)
{
    tcp_write_s(c, my_lang_get("+OK %d Config settings:"), (int)C_LAST);
    for (int row = 0; row < C_LAST; row++) {
        if (row == C_MAN_PSWD) continue;
        const char *name = ovc_name(row);
        const char *v = ovc_get(row);
        bool mask = config_secret(row) != 0;
        tcp_write_s(c, "%20s  %s", name ? name : "", mask && v && *v ? "xxxxxx" : (v ? v : ""));
        for (int n = 1;; n++) {
            const char *more = ovc_getn(row, n);
            if (!more) break;
            tcp_write_s(c, "%20s  %s", "", mask && *more ? "xxxxxx" : more);
        }
    }
    tcp_write_s(c, ".");
}

void do_reload(int result)
{
    log_error(result == -1 ? "Combine failed doing normal reload starting save user index"
                           : "Combine complete starting save user index");
    save_userf();
    set_loglvl(LOG_ERROR);
    std::string file = result == -1 ? std::string(pelmoini) : combined_copy();
    log_error("Combine complete starting reload of %s", file.c_str());
    int r = ini_readp(file.c_str());
    if (r != 0 && r != 2) log_error("cmd_pelmoxtra: Failure reloading ini file %s", file.c_str());
    log_error("Combine complete starting bull init");
    bull_init();
    log_error("Combine complete starting drop users check");
    users_drop_flags();
    regular_init();
    log_error("Combine reload completed");
}

void reload_step()
{
    if (!w_reload) return;
    int r = ovc_combine(nullptr, nullptr, 1);
    if (r == 0) return;
    w_reload = false;
    do_reload(r);
}

void cmd_status(int c)
{
    report out{c};
    int amax = 0, aidle = 0, smax = 0, sidle = 0;
    int aused = achan_stats(&amax, &aidle), sused = schan_stats(&smax, &sidle);
    if (c >= 0) tcp_write_s(c, "+OK %d", 5 + (aused > 0) + (sused > 0));
    out.line(sys_format("PELMO Version %s port:%s started %s %s", pelmo_version, ovc_get(C_POP_PORT), started_text().c_str(),
                 offline_reason));
    int64_t up = lib_timesec() - start_time;
    int64_t mins = (up + 30) / 60;
    out.line(sys_format("PELMO uptime = %d days %02d:%02d hours:mins      Authentication: %s", (int)(mins / 1440),
                 (int)(mins % 1440 / 60), (int)(mins % 60), ovc_get(M_LOOKUP)));
    out.line(sys_format("Current sessions = %d, h=%d,%d,  peak = %d", tcp_busy_chans(), bins_open(), cmd_nbinf(),
                 tcp_peak_chans()));
    if (bcons_total() == 0) {
        out.line("Total bad connections 0.");
    } else {
        out.line(sys_format("Total bad connections %d.  Bad connections by category:  ", bcons_total()));
        for (int i = 0; i < BCON_NUM; i++)
            if (bcons(i) > 0) out.line(sys_format("     %-35s: %d", get_bcon_reason(i), bcons(i)));
    }
    const char *stats = ovc_get(C_STATS_PATH);
    if (stats && *stats) {
        int msgs = 0;
        double kb = 0;
        get_stats(&msgs, &kb);
        out.line(sys_format("Connections processed = %d,  Messages served = %d, Kilobytes served = %.0f", gcons(), msgs, kb));
    } else {
        out.line(sys_format("Connections processed = %d", gcons()));
    }
    if (aused > 0)
        out.line(sys_format("External authent chans: %d/%d initialized,  %d idle,  %d%% cache hitrate", aused, amax, aidle,
                     acache_status()));
    if (sused > 0) out.line(sys_format("Slave chans: %d/%d initialized,  %d idle", sused, smax, sidle));
    const char *errs = ovc_serrors();
    if (errs && *errs) {
        out.line("Config file errors:\n");
        out.line(errs);
    }
    if (c >= 0) tcp_write_s(c, ".");
}
