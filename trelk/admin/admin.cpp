// Remote administration of the SMTP server: issues challenges, checks each
// manager command line (client address, manager password file, password or
// proof) and runs the command of the table. Challenges are random, one per
// connection at a time, good for one proof within 60 s; a failed proof makes
// its address wait before its next proof is answered (the line is held on a
// timer of the loop), a connection holding a challenge proves within 10 s
// or is closed, and an address holds at most 4 such connections. Serves the
// dispatcher's "xtrauth" and "xorvanectl" verbs.
#include "admin.h"

#include <unistd.h>

#include <strings.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "ov_conf/ov_conf.h"
#include "ov_conf/ovc_keyenum.h"
#include "dotlock.h"
#include "guard.h"
#include "lib_hash.h"
#include "sysutil.h"
#include "chan.h"
#include "ctlpass_smtp.h"
#include "dns.h"
#include "eod.h"
#include "iplist.h"
#include "trelk/core/lib.h"
#include "trelk/core/log.h"
#include "lookup.h"
#include "md5.h"
#include "mfilter.h"
#include "dfilter.h"
#include "monitor.h"
#include "orvane.h"
#include "pending.h"
#include "queue.h"
#include "startup.h"
#include "stats.h"
#include "tcp.h"
#include "xmsg.h"

// Null until set; the commands test a hook before calling it, so an unset one is simply skipped.
void (*admin_stopchildren_hook)() = nullptr;
int (*admin_reload_hook)(const char *conffile) = nullptr;
void (*admin_smartreload_hook)(int monitor) = nullptr;

namespace {

// One text serves a barred address, an unusable password file and a wrong proof alike, so the
// client cannot tell them apart; the log lines can.
const char *const REFUSED = "-ERR Invalid password, command rejected";

// A new entry has last at 0, so its first failure always looks older than the window and counting
// starts at 1.
struct Failures {
    int count = 0;
    time_t last = 0;
};

std::map<std::string, Failures> fails; // by client address, for the alert
// The status command measures uptime from here while ontime is still 0.
time_t started = 0;

// The manager state of one connection.
struct AdminChan {
    guard_challenge chal; // the challenge out, if any
    // True means this channel owns one place in guards under ip; release gives it back exactly
    // once, because it clears the flag as well.
    bool counted = false; // counted among its address's unauthenticated manager connections
    int64_t asked = 0;    // when the challenge went out
    bool held = false;    // a proof waits for the address's pause
    int64_t wake = 0;     // when it is answered
    std::string ip;       // the address counted
    // Kept as copies because the line runs from a later tick, after the verb handler that received
    // it has returned.
    std::string words[4]; // the held line's words
};
ChanTable<AdminChan> achan;
guard_table guards;       // failed proofs, open manager connections, log lines by address
// The tick visits only these channels. Closing a channel does not remove it here; the next tick
// drops it when it finds neither held nor counted set.
std::vector<int> watched; // channels with a challenge out or a proof held

// Sends one reply line to channel c (CR LF appended by the logger).
void say(int c, const std::string &text) { XMSG(-c, ADMIN_MODNUM, "%s", text.c_str()); }

// Turns a missing address into an empty string, so callers can use the result as a map key or
// print it without a null test.
std::string chan_ip(int c)
{
    const char *ip = tcp_chan_ipnum(c);
    return ip ? ip : "";
}

void watch(int c)
{
    // A channel may ask for a challenge and then have its proof held; a second entry would make
    // the tick visit it twice in one pass.
    for (int w : watched)
        if (w == c) return;
    watched.push_back(c);
}

// Forgets the manager state of channel c (its challenge and its count).
void release(int c)
{
    AdminChan &a = achan[c];
    // The place must be given back before the next line, which wipes both the flag and the address
    // it was counted under.
    if (a.counted) guard_close(guards, a.ip);
    a = AdminChan();
}

// Counts channel c among its address's unauthenticated manager connections
// (a challenge out or a proof held); false, refused, when it has too many.
bool counted(int c, int64_t now)
{
    AdminChan &a = achan[c];
    // A connection takes one place however often it comes here, so a challenge followed by a held
    // proof counts once.
    if (a.counted) return true;
    std::string ip = chan_ip(c);
    // On refusal the log line is rate limited by address but the reply is always sent, so callers
    // just return on false.
    if (!guard_open(guards, ip, now)) {
        if (guard_log_ok(guards, ip, now))
            XMSG(4, ADMIN_MODNUM, " in=%02d: trelkctl command refused to %s: too many manager connections", c,
                 ip.c_str());
        say(c, "-ERR Too many manager connections from your address");
        return false;
    }
    a.counted = true;
    a.ip = ip;
    return true;
}

bool is_loopback(const char *ip) { return ip && strncmp(ip, "127.", 4) == 0; }

// The proof is a decimal number only.
bool read_number(const char *s, long &v)
{
    if (!s || !*s) return false;
    char *end = nullptr;
    v = strtol(s, &end, 10);
    // The whole text must be used up: "123" ends on the closing zero and passes, "123x" stops at
    // the x and fails.
    return *end == 0;
}

bool proof_ok(const char *given, const char *pass, int seed, const char *ip)
{
    // The plain password is accepted from the local host only. A local client whose text does not
    // match still falls through to the challenge proof below.
    if (is_loopback(ip) && strcmp(given, pass) == 0) return true;
    long v = 0;
    // A seed of zero or less stands for no usable challenge, so a number sent without asking for
    // one first cannot pass.
    if (seed <= 0 || !read_number(given, v)) return false;
    return v == lib_hash(pass, seed);
}

// The hourly count of failures: past the limit the alert is logged (once
// an hour); it bars nobody, as a failed proof never bars a correct one.
void count_for_alert(int c, const std::string &ip)
{
    time_t now = time(nullptr);
    // Keeps the map bounded: once it holds more than GUARD_ADDRS addresses all counts are dropped,
    // and the address at hand starts again from 1.
    if (fails.size() > GUARD_ADDRS) fails.clear();
    Failures &f = fails[ip];
    // The window runs from the latest failure, not the first, so failures less than an hour apart
    // keep adding to one count.
    if (now - f.last > ADMIN_FAIL_WINDOW) f.count = 0;
    f.count++;
    f.last = now;
    // Equality makes the alert fire once per run of failures: with a limit of 10 the 11th logs it,
    // while the 12th and later return here until an hour's gap resets the count.
    if (f.count != ADMIN_FAIL_LIMIT + 1) return;
    XMSG(4, ADMIN_MODNUM,
         " in=%02d: *** ALERT *** There have been a suspicious number of manager commands with bad passwords", c);
    XMSG(4, ADMIN_MODNUM,
         " in=%02d: *** ALERT *** in the last hour. Please review the previous hour's worth of loglines for such "
         "activity.",
         c);
}

// Counts one failure of the address (its pause grows) and refuses.
void refuse_bad(int c, const char *ip)
{
    count_for_alert(c, ip);
    int64_t now = lib_msecs();
    // Records the failure and yields the pause in milliseconds; verb_orvanectl meets it through
    // guard_wait when the address sends its next line.
    int64_t pause = guard_failed(guards, ip, now);
    const char *name = tcp_chan_ipname(c);
    if (guard_log_ok(guards, ip, now))
        XMSG(4, ADMIN_MODNUM,
             " in=%02d: *** Warning *** Invalid trelkctl (remote admin) password from %s (%s), its next proof waits "
             "%d ms",
             c, name ? name : "", ip, (int)pause);
    say(c, REFUSED);
}

// Steps before the command; true when the command may run.
bool admitted(int c, const char *given)
{
    std::string ip = chan_ip(c);
    // Taken before any check, so the challenge is spent even when the address or the password file
    // then causes a refusal.
    int seed = guard_take(achan[c].chal, lib_msecs()); // a challenge serves one command line
    // Must follow guard_take, since it wipes the challenge. It also frees the address's place, so
    // a connection running a command no longer counts as unauthenticated.
    release(c);
    // A barred address is turned away before the password file is read, and this refusal is not
    // counted as a failed proof.
    if (!lib_matchipconf(C_MAN_IP_ADDR, ip.c_str())) {
        XMSG(4, ADMIN_MODNUM, " in=%02d: trelkctl command from unauthorised IP number", c);
        say(c, REFUSED);
        return false;
    }
    char pass[CTLPASS_SMTP_BUF] = "";
    int r = smtp::get_pass(pass, smtp::file_work(""));
    // A result of 1 means the file was not found, any other nonzero value that it could not be
    // read. Neither lengthens the address's pause.
    if (r != 0) {
        XMSG(4, ADMIN_MODNUM,
             r == 1 ? " in=%02d: Could not find trelkctl (remote admin) password file."
                    : " in=%02d: Could not read trelkctl (remote admin) password file.",
             c);
        say(c, REFUSED);
        return false;
    }
    // An empty password never admits anyone; without the first test an empty word from the local
    // host would equal it.
    bool ok = *pass && proof_ok(given ? given : "", pass, seed, ip.c_str());
    // Clears the password from the stack as soon as it has been compared; unlike a plain memset,
    // this call is not optimised away.
    explicit_bzero(pass, sizeof pass);
    if (!ok) refuse_bad(c, ip.c_str());
    else guard_passed(guards, ip);
    return ok;
}

// Sends a reply that holds a secret: never copied into the data dump.
void say_secret(int c, const std::string &text)
{
    // This path bypasses the logger, which ends lines for say, so the CR LF has to be added here.
    std::string line = text + "\r\n";
    tcp_write(c, line.data(), (int)line.size(), 0);
}

// Missing or non-numeric text reads as 0, which callers treat as a queue number like any other;
// negative values come through for them to refuse.
int num(const char *s) { return s ? atoi(s) : 0; }

// ---- Commands -----------------------------------------------------------

using Handler = void (*)(int c, const char *a1, const char *a2);

// Ends the process in order: the reply goes out before the channel is closed, and the statistics
// are written before exit, which never returns to the loop.
void c_shutdown(int c, const char *, const char *)
{
    XMSG(4, ADMIN_MODNUM,
         hideself ? "*************** SMTP server terminating normally ***************"
                  : "*************** TRELK terminating normally ***************");
    say(c, hideself ? "+OK smtp server terminating normally" : "+OK trelk terminating normally");
    tcp_close(c);
    sentrel_unpacify();
    dotlock_exit();
    if (admin_stopchildren_hook) admin_stopchildren_hook();
    write_stats(dlog_date(), 0);
    realexit = 1;
    exit(0);
}

// Common frame of the listings: the channel is paused while fn writes its lines, then resumed
// before the closing "+OK" that tells the client the list is complete.
void paused(int c, void (*fn)(int))
{
    tcp_pause(c, __FILE__, __LINE__);
    fn(c);
    tcp_unpause(c);
    say(c, "+OK finished");
}

void c_showauth(int c, const char *, const char *) { paused(c, lookup_show); }
void c_showchans(int c, const char *, const char *) { paused(c, tcp_chan_show); }
void c_showsend(int c, const char *, const char *) { paused(c, send_show); }
void c_showq(int c, const char *, const char *) { paused(c, que_show); }
void c_monitors(int c, const char *, const char *)
{
    lib_monitors(c);
    say(c, "+OK finished");
}
void c_profile(int c, const char *, const char *)
{
    pf_disp(c);
    say(c, "+OK finished");
}
void c_showfiles(int c, const char *, const char *) { show_files(c); }
void c_showbad(int c, const char *, const char *) { badip_show(c); }

void c_queue_count(int c, const char *, const char *) { say(c, sys_format("+OK %d q-files found", que_filecount())); }

void c_authdecode(int c, const char *a1, const char *)
{
    char *u = nullptr, *p = nullptr;
    if (!a1 || !*a1 || !auth_plain_decode(a1, &u, &p) || !u || !p) {
        say(c, "-ERR Invalid string");
        return;
    }
    // The reply carries the decoded user and password, hence say_secret and not say.
    say_secret(c, sys_format("+OK %s %s", u, p));
}

void c_authencode(int c, const char *a1, const char *a2)
{
    char *e = nullptr;
    if (!a1 || !*a1 || !auth_plain_encode(a1, a2 ? a2 : "", &e) || !e) {
        say(c, "-ERR Invalid string");
        return;
    }
    say_secret(c, sys_format("+OK %s", e));
}

std::string b64(const char *text)
{
    std::string in(text);
    // Base64 works on groups of three bytes; the added zeros keep an encoder that reads a full
    // last group inside the string.
    in.append(3, '\0');
    // Twice the input plus 8 exceeds the 4 characters per 3 bytes that base64 needs. For "abc"
    // there are 20 characters of room, while the 4 bytes passed (text and one zero) encode to 8.
    std::string out(in.size() * 2 + 8, '\0');
    encode_base64(in.data(), out.data(), (int)strlen(text) + 1);
    return out.c_str();
}

std::string unb64(const char *text)
{
    char bf[1001] = "";
    int n = decode_base64(text, bf, 1000);
    // A negative result becomes an empty text, and the clamp below keeps the closing zero within
    // the 1001 bytes.
    if (n < 0) n = 0;
    bf[n > 1000 ? 1000 : n] = 0;
    // Returned as a C string, so decoded data ends at its first zero byte; that is how the zero
    // encoded by b64 disappears again.
    return bf;
}

void c_loopcode(int c, const char *a1, const char *)
{
    if (!a1 || !*a1) return say(c, "-ERR nothing to encode");
    // Encodes and decodes in one go, so the two texts in the reply should be equal for input that
    // fits unb64's buffer.
    say(c, sys_format("+DATA loopcoding %s gives %s", a1, unb64(b64(a1).c_str()).c_str()));
    say(c, "+OK Done");
}

void c_encode(int c, const char *a1, const char *)
{
    if (!a1 || !*a1) return say(c, "-ERR nothing to encode");
    say(c, sys_format("+DATA encoding %s gives %s", a1, b64(a1).c_str()));
    say(c, "+OK Done");
}

void c_decode(int c, const char *a1, const char *)
{
    if (!a1 || !*a1) return say(c, "-ERR nothing to decode");
    say(c, sys_format("+DATA decoding %s gives %s", a1, unb64(a1).c_str()));
    say(c, "+OK Done");
}

void c_countfiles(int c, const char *, const char *)
{
    char bb[128] = "";
    lib_countfiles(bb);
    say(c, sys_format("+OK %s", bb));
}

void c_checkq(int c, const char *a1, const char *)
{
    que_check(c, num(a1));
    say(c, "+OK finished");
}

// Sends a file as "+DATA" lines; index lines skip empty ones.
void send_file(int c, const char *path, bool index)
{
    // The "e" asks for close-on-exec, so a child program started meanwhile does not inherit the
    // file.
    FILE *f = fopen(path, "re");
    if (!f) return say(c, sys_format("+DATA *** Couldn't open %s", path));
    char bf[1024];
    // A line longer than 1023 characters arrives in pieces, and each piece becomes its own "+DATA"
    // line.
    while (fgets(bf, sizeof bf, f)) {
        size_t l = strlen(bf);
        // Index lines lose only their line ends and are skipped when empty. Other files lose all
        // trailing control characters, tabs included, and an empty line is still sent; the
        // unsigned cast there keeps bytes from 0x80 up from counting as control characters.
        if (index) {
            while (l && (bf[l - 1] == '\n' || bf[l - 1] == '\r')) bf[--l] = 0;
            if (!l) continue;
        } else {
            while (l && (unsigned char)bf[l - 1] < 0x20) bf[--l] = 0;
        }
        say(c, sys_format("+DATA %s", bf));
    }
    fclose(f);
}

void c_showqfile(int c, const char *a1, const char *)
{
    int n = num(a1);
    if (n < 0) return say(c, "-ERR Invalid q number");
    // An unknown number is answered with "+OK", not "-ERR", so a client has to read the text to
    // learn that nothing was listed.
    if (!que_query(n)) return say(c, sys_format("+OK No such qfile %d", n));
    const std::string sep = "+DATA " + std::string(50, '-');
    say(c, sep);
    send_file(c, file_qidx(n), true);
    tcp_pause(c, __FILE__, __LINE__);
    say(c, sep);
    send_file(c, file_qitm(n), false);
    say(c, sep);
    say(c, "+OK Done");
    tcp_unpause(c);
}

void c_clear_cache_all(int c, const char *, const char *)
{
    lookup_cacheclear();
    say(c, "+OK user authentication cache cleared");
}

void c_killq(int c, const char *a1, const char *)
{
    int n = num(a1);
    if (n < 0) return say(c, "-ERR Invalid q number");
    if (!que_query(n)) return say(c, sys_format("+OK No such qfile %d", n));
    // Only the busy state 2 stops the kill. This reply and the one above also begin with "+OK"
    // though nothing was deleted.
    if (que_busy(n) == 2) return say(c, sys_format("+OK Cannot delete qfile %d, it appears to be busy", n));
    que_reread(n, 0);
    que_dead(n);
    say(c, sys_format("+OK Killed qfile %d", n));
}

void c_offline(int c, const char *, const char *)
{
    // The reply is chosen before the flag is set because it reports the former state; the other on
    // and off commands below keep the same order.
    say(c, offline ? "+OK Incoming connections already suspended" : "+OK Incoming connections suspended");
    offline = 1;
}

void c_online(int c, const char *, const char *)
{
    say(c, offline ? "+OK Incoming connections allowed" : "+OK Incoming connections already allowed");
    offline = 0;
}

void c_que_query(int c, const char *a1, const char *)
{
    say(c, que_query(num(a1)) ? "+OK qfile is in memory" : "+OK qfile is not in memory");
}

void c_suspend(int c, const char *, const char *)
{
    say(c, suspend ? "+OK Outgoing message processing already suspended" : "+OK Outgoing message processing suspended");
    suspend = 1;
}

void c_resume(int c, const char *, const char *)
{
    // Dialup mode refuses only the resume; suspending is allowed in either mode.
    if (rasmode) return say(c, "-ERR server is in dialup mode");
    say(c, suspend ? "+OK Outgoing message processing resumed" : "+OK Outgoing message processing already active");
    suspend = 0;
}

// debose is tested first because the debug level sets both flags.
const char *level_name() { return debose ? "debug" : verbose ? "info" : "error"; }

void c_sendlog(int c, const char *, const char *)
{
    lib_addmonitor(c);
    say(c, sys_format("+OK Sending live %s level logfile updates to you ****", level_name()));
}

void c_configcount(int c, const char *a1, const char *)
{
    int x = ovc_find(a1 ? a1 : "");
    if (x < 0) return say(c, sys_format("-ERR Unknown command: %s", a1 ? a1 : ""));
    say(c, sys_format("+OK Command %s has %d entries", a1, ovc_n(x)));
}

// The configuration listing of key for the domain id in force.
void config_list(int c, const char *key, const char *pattern)
{
    int x = ovc_find(key ? key : "");
    if (x < 0) return say(c, sys_format("-ERR Unknown command: %s", key ? key : ""));
    int n = ovc_n(x);
    // A known key without entries still gets the full ending, "." and "+OK finished", whereas an
    // unknown key is answered with a single line.
    if (n <= 0) {
        say(c, sys_format("-ERR No params for command %s", key));
        say(c, ".");
        return say(c, "+OK finished");
    }
    std::string pat;
    if (pattern && *pattern) {
        pat = pattern;
        // A star is added at each end that lacks one, so "foo", "*foo" and "foo*" all become
        // "*foo*" and match anywhere in a value.
        if (pat[0] != '*') pat = "*" + pat;
        if (pat.back() != '*') pat += "*";
    }
    // Decided once from the key; each entry of a secret key is then listed as "xxxx", so only the
    // number of entries shows.
    bool secret = admin_secret_key(key);
    say(c, "+DATA");
    say(c, sys_format("+DATA Command %s has %d params", key, n));
    if (!pat.empty()) say(c, sys_format("+DATA Matching to: %s", pattern));
    const std::string sep = "+DATA " + std::string(48, '-');
    say(c, sep);
    int shown = 0;
    bool cut = false;
    for (int i = 0; i < n; i++) {
        const char *v = ovc_getn(x, i);
        if (!v) break;
        if (!pat.empty() && !match_wild_s(pat.c_str(), v)) continue;
        // Reached only by a further matching entry, so exactly 500 matches are listed without the
        // note and the 501st sets it.
        if (shown >= 500) {
            cut = true;
            break;
        }
        say(c, secret ? std::string("+DATA xxxx") : sys_format("+DATA %s", v));
        shown++;
    }
    say(c, sep);
    if (cut) say(c, "+DATA Only the first 500 entries can be shown");
    say(c, "+OK");
    say(c, ".");
    say(c, "+OK finished");
}

void c_config(int c, const char *a1, const char *a2) { config_list(c, a1, a2); }

void c_configdomain(int c, const char *a1, const char *a2)
{
    std::string rest = a2 ? a2 : "";
    // The second argument holds the key and an optional pattern, split at the first space:
    // "some_key abc" gives key "some_key" and pattern "abc". Without a space the whole text is the
    // key.
    std::string key = rest.substr(0, rest.find(' '));
    std::string pat = rest.find(' ') == std::string::npos ? "" : rest.substr(rest.find(' ') + 1);
    // The domain in force is shared state. It is put back to 0 after the listing, and since
    // config_list's early exits return here, that happens on every path.
    ovc_set_domain(a1 ? a1 : "");
    config_list(c, key.c_str(), pat.c_str());
    ovc_set_did(0);
}

void c_dumpstats(int c, const char *a1, const char *)
{
    // Without a name the statistics go under dlog_date(), as they do at shutdown.
    write_stats(a1 && *a1 ? a1 : dlog_date(), 0);
    say(c, "+OK done");
}

void c_rotate(int c, const char *, const char *)
{
    say(c, set_rotate() ? "+OK A logfile rotation has already been requested"
                        : "+OK A logfile rotation has been requested");
}

void c_clear_dns_cache(int c, const char *, const char *)
{
    mxc_age(1);
    say(c, "+OK dns cache cleared");
}

void c_trace(int c, const char *, const char *)
{
    // Static to keep 16 KB off the stack. It is emptied first, so nothing from an earlier trace is
    // sent should the call write nothing.
    static char bt[16384];
    bt[0] = 0;
    make_backtrace(bt, sizeof bt);
    char *save = nullptr;
    // Splits the buffer in place; empty lines are skipped and the others go out without a "+DATA"
    // prefix.
    for (char *l = strtok_r(bt, "\n", &save); l; l = strtok_r(nullptr, "\n", &save)) say(c, l);
}

// The whole server sleeps, at most ADMIN_SLEEP_MAX seconds.
void server_sleep(int c, const char *a1)
{
    int n = num(a1);
    // A request for 9999 sleeps 600 seconds; a number below 1, or no number, returns without a
    // reply.
    if (n > ADMIN_SLEEP_MAX) n = ADMIN_SLEEP_MAX;
    if (n < 1) return;
    say(c, sys_format("+OK Sleeping for %d seconds", n));
    // Blocks the whole process, so no channel is served and no tick runs until it ends; the first
    // reply is therefore given beforehand.
    sleep((unsigned)n);
    say(c, "+OK Done");
}

void c_sleep(int c, const char *a1, const char *) { server_sleep(c, a1); }

void c_status(int c, const char *, const char *)
{
    time_t now = time(nullptr);
    long up = now - (ontime ? ontime : started);
    // At least 1, so the rates below never divide by zero in the first second or after the clock
    // was set back.
    long secs = up < 1 ? 1 : up;
    say(c, "+DATA");
    say(c, hideself ? sys_format("\nStatus as at %s", from_date()) : sys_format("\nTRELK v%s status as at %s", ORV_VERSION, from_date()));
    // For example, 93784 seconds print as 1 days, 02 hours, 03 minutes.
    say(c, sys_format("\nUptime: %ld days, %02ld hours, %02ld minutes", up / 86400, up % 86400 / 3600, up % 3600 / 60));
    say(c, sys_format("\nCon per second %4.2f,  delivered/sec %4.2f", (double)ncon / secs, (double)totdlv / secs));
    say(c, "\nMessage Statistics");
    say(c, sys_format("Messages     received: %lld", (long long)totrcv));
    say(c, sys_format("Messages local/remote: %lld\n", (long long)totdbl));
    say(c, sys_format("Messages    generated: %lld\n", (long long)totgen));
    say(c, sys_format("Messages    delivered: %lld", (long long)totdlv));
    say(c, sys_format("Messages       failed: %lld", (long long)totfail));
    say(c, sys_format("Messages      sent on: %lld", (long long)totsend));
    say(c, sys_format("Messages      gave up: %lld", (long long)tottrash));
    say(c, sys_format("Messages      pending: %lld", (long long)totque));
    say(c, sys_format("Messages   to unknown: %lld", (long long)totunk));
    say(c, sys_format("Messages   incomplete: %lld", (long long)totinc));
    say(c, sys_format("Messages     rejected: %lld\n", (long long)totrej));
    if (totleak > 0) say(c, sys_format("Messages       leaked: %lld\n", (long long)totleak));
    // The two totals can be compared: what came in against every outcome, with pending messages
    // counted on the outgoing side.
    say(c, sys_format("Total in:  %lld", (long long)(totrcv + totdbl + totgen)));
    say(c, sys_format("Total out: %lld\n",
               (long long)(totdlv + totsend + tottrash + totque + totunk + totinc + totrej + totfail)));
    say(c, sys_format("\nTotal kbytes read: %lld\n", (long long)(totread / 1024)));
    say(c, sys_format("Total kbytes written: %lld\n\n", (long long)(totwrite / 1024)));
    // Multiplied before dividing to keep the percentage in whole numbers: 3 of 8 gives 37. No
    // requests at all give 0.
    long long pct = totauth > 0 ? totauthc * 100 / totauth : 0;
    say(c, sys_format("Authentication requests: %lld (%lld failed, %lld (%lld percent) from cache)\n", (long long)totauth,
               (long long)totauthf, (long long)totauthc, pct));
    lib_showfails(c);
    say(c, "");
    say(c, "Config file notes:");
    say(c, ovc_serrors() ? ovc_serrors() : "");
    say(c, "");
    say(c, ".");
    say(c, "+OK finished");
}

// The messages read in are on disk: the manager gets its reply.
void readraw_done(void *arg, int n)
{
    int c = (int)(intptr_t)arg;
    // The client may have gone while the messages were being written; then there is nobody to
    // resume or answer.
    if (!tcp_isopen(c)) return;
    tcp_unpause(c);
    say(c, sys_format("+OK %d messages read in", n));
}

// The channel waits until the messages read in are on disk.
void c_readraw(int c, const char *a1, const char *)
{
    // Paused before the scan starts, so that the callback always finds a pause to lift. The
    // channel number itself travels in the pointer argument, leaving nothing to free.
    tcp_pause(c, __FILE__, __LINE__);
    que_scanin_async(a1, 1, readraw_done, (void *)(intptr_t)c);
}

void c_currentrcpts(int c, const char *, const char *) { admin_currentrcpts(c); }

void c_rcpt(int c, const char *a1, const char *) { admin_rcpt(c, a1); }

void c_filters(int c, const char *a1, const char *)
{
    tcp_pause(c, __FILE__, __LINE__);
    show_filters(c, a1);
    tcp_unpause(c);
    say(c, "+OK finished");
}

// The message filter's trace run; both files must lie under the work or
// spool directories.
void c_mfilter_test(int c, const char *a1, const char *a2)
{
    std::string rules = a2 && *a2 ? std::string(a2).substr(0, 100) : smtp::file_work("mfilter.rul");
    // Both paths are checked before the filter run gets either; the default rules file goes
    // through the same test as a given one.
    if (!que_manager_file(a1) || !que_manager_file(rules.c_str())) {
        XMSG(4, ADMIN_MODNUM, " in=%02d: mfilter_test refused: files outside the work and spool directories", c);
        return say(c, "-ERR mfilter_test reads only files under the work and spool directories");
    }
    mfilter_test(c, a1, rules.c_str());
}

// "user_"name: a data action for the external lookup helpers.
void c_user(int c, const char *name, const char *a1, const char *a2)
{
    if (lookup_method() == LOOKUP_EXTERNAL) {
        // For "user_add" with arguments x and y the text is "add x y". Channel c goes along with
        // it so that user_data_ret knows whom to answer.
        std::string text = std::string(name) + " " + a1 + " " + a2;
        user_data_que(text.c_str(), user_data_ret, c);
    } else {
        say(c, "-ERR not using an external authent method\n");
    }
    say(c, "+OK finished");
}

void c_tryall(int c, const char *, const char *) { say(c, sys_format("+OK %d messages queued for retry", que_tryall())); }

void c_loglvl(int c, const char *a1, const char *)
{
    if (!a1 || !*a1) return say(c, sys_format("+OK log level currently '%s'", level_name()));
    // The two flags are set together so that level_name reads back the word given: debug needs
    // both, info must clear debose.
    if (strcmp(a1, "error") == 0) verbose = debose = 0;
    else if (strcmp(a1, "info") == 0) verbose = 1, debose = 0;
    else if (strcmp(a1, "debug") == 0) verbose = debose = 1;
    else return say(c, sys_format("-ERR Unknown loglvl (%s)", a1));
    say(c, sys_format("+OK log level now '%s'", level_name()));
}

// Ends the process at once by a signal, without the reply, child stop or statistics of shutdown.
void c_die(int, const char *, const char *) { abort(); }

void c_reload(int c, const char *, const char *)
{
    const char *sr = ovc_get(M_SMARTRELOAD);
    // Either value, in any case, selects the smart reload, which is answered when it starts;
    // "monitor" passes 1 to the hook. Anything else, or no setting, takes the plain reload below.
    if (sr && (strcasecmp(sr, "true") == 0 || strcasecmp(sr, "monitor") == 0)) {
        say(c, "+OK started reloading config file");
        if (admin_smartreload_hook) admin_smartreload_hook(strcasecmp(sr, "monitor") == 0 ? 1 : 0);
        return;
    }
    if (admin_reload_hook) admin_reload_hook(nullptr);
    mfilter_reload();
    say(c, "+OK successfully reloaded config file");
}

void c_quiet(int c, const char *, const char *)
{
    // A toggle, so sending the command twice restores the earlier state.
    noprintf = !noprintf;
    if (noprintf) {
        printf("******** now running quietly\n");
        fflush(stdout);
    }
    say(c, noprintf ? "+OK now running quietly" : "+OK not running quietly");
}

struct Command {
    const char *word;
    Handler fn;
};

// Searched from the top for an exact, case-sensitive word; several words may share a handler, as
// "pause" and "sleep" do.
const Command table[] = {
    {"shutdown", c_shutdown},
    {"showauth", c_showauth},
    {"showchans", c_showchans},
    {"queue_count", c_queue_count},
    {"authdecode", c_authdecode},
    {"authencode", c_authencode},
    {"loopcode", c_loopcode},
    {"encode", c_encode},
    {"decode", c_decode},
    {"countfiles", c_countfiles},
    {"showsend", c_showsend},
    {"checkq", c_checkq},
    {"showqfile", c_showqfile},
    {"clear_cache_all", c_clear_cache_all},
    {"killq", c_killq},
    {"monitors", c_monitors},
    {"offline", c_offline},
    {"online", c_online},
    {"que_query", c_que_query},
    {"suspend", c_suspend},
    {"resume", c_resume},
    {"sendlog", c_sendlog},
    {"showfiles", c_showfiles},
    {"configcount", c_configcount},
    {"config", c_config},
    {"configdomain", c_configdomain},
    {"dumpstats", c_dumpstats},
    {"profile", c_profile},
    {"rotate", c_rotate},
    {"clear_dns_cache", c_clear_dns_cache},
    {"trace", c_trace},
    {"pause", c_sleep},
    {"showbad", c_showbad},
    {"status", c_status},
    {"showq", c_showq},
    {"tryall", c_tryall},
    {"loglvl", c_loglvl},
    {"log_level", c_loglvl},
    {"loglevel", c_loglvl},
    {"sleep", c_sleep},
    {"die", c_die},
    {"reload", c_reload},
    {"quiet", c_quiet},
    {"readraw", c_readraw},
    {"currentrcpts", c_currentrcpts},
    {"rcpt", c_rcpt},
    {"filters", c_filters},
    {"mfilter_test", c_mfilter_test},
};

} // namespace

void admin_init()
{
    fails.clear();
    // The channels' own state is left alone, so this belongs before the first connection: a
    // channel counted earlier would later give back a place the new table never gave out.
    guards = guard_table();
    started = time(nullptr);
}

int admin_secret_key(const char *key)
{
    // A configuration key that holds a secret must be listed here, or the config commands show its
    // values in clear. The whole name has to match, in any case.
    static const char *const keys[] = {"cram_key", "smtp_auth_out", "ras_password", "manager_password"};
    for (const char *k : keys)
        if (key && strcasecmp(key, k) == 0) return 1;
    return 0;
}

void cmd_tmsg(int c, const char *format, ...)
{
    char bf[2001];
    va_list ap;
    va_start(ap, format);
    // Longer text is cut at 2000 characters and stays terminated. It then passes through say as an
    // argument, so percent signs in it are not formatted again.
    vsnprintf(bf, sizeof bf, format, ap);
    va_end(ap);
    say(c, bf);
}

void cmd_xtrauth(int c)
{
    AdminChan &a = achan[c];
    int64_t now = lib_msecs();
    // The repeated token leaves the asking time untouched, so asking again does not extend the
    // time allowed for the proof.
    if (guard_pending(a.chal, now)) { // one challenge per connection at a time
        say(c, sys_format("token %d", a.chal.value));
        return;
    }
    // The place is taken before a challenge is made; counted has already sent the refusal when it
    // fails.
    if (!counted(c, now)) return;
    if (!guard_issue(a.chal, now)) {
        XMSG(4, ADMIN_MODNUM, " in=%02d: xtrauth: no random source", c);
        // Gives back the place just taken, as no challenge is out to justify it.
        release(c);
        say(c, "-ERR No challenge available");
        return;
    }
    a.asked = now;
    watch(c);
    say(c, sys_format("token %d", a.chal.value));
}

void cmd_orvanectl(int c, const char *pass, const char *cmd, const char *a1, const char *a2)
{
    // The refusal has already been sent by then, so nothing more is said.
    if (!admitted(c, pass)) return;
    for (const Command &k : table)
        if (cmd && strcmp(k.word, cmd) == 0) {
            // Handlers receive an empty string for a missing argument, never null; some of them
            // use their arguments without a test and depend on it.
            k.fn(c, a1 ? a1 : "", a2 ? a2 : "");
            return;
        }
    // Tried only after the table, so a table word beginning with "user_" would win over the lookup
    // helpers.
    if (cmd && strncmp(cmd, "user_", 5) == 0) return c_user(c, cmd + 5, a1 ? a1 : "", a2 ? a2 : "");
    XMSG(4, ADMIN_MODNUM, " in=%02d: Unknown trelkctl command (%s)", c, cmd ? cmd : "");
    say(c, sys_format("-ERR Unknown trelkctl command (%s)", cmd ? cmd : ""));
}

void verb_xtrauth(int c, const char *, const char *, const char *, const char *) { cmd_xtrauth(c); }

void verb_orvanectl(int c, const char *p1, const char *p2, const char *p3, const char *p4)
{
    // The pause belongs to the address, so a correct proof waits as well, even on a new
    // connection.
    int64_t wait = guard_wait(guards, chan_ip(c), lib_msecs());
    if (wait <= 0) {
        cmd_orvanectl(c, p1, p2, p3, p4);
        return;
    }
    // The address failed lately: the proof is answered when its pause is over.
    if (!counted(c, lib_msecs())) return;
    AdminChan &a = achan[c];
    const char *p[4] = {p1, p2, p3, p4};
    for (int i = 0; i < 4; i++) a.words[i] = p[i] ? p[i] : "";
    a.held = true;
    // Fixed now: with 3000 ms to wait at clock 50000 the line runs at the first tick from 53000
    // on, whatever other connections of the address do meanwhile.
    a.wake = lib_msecs() + wait;
    tcp_pause(c, __FILE__, __LINE__);
    watch(c);
}

void admin_tick()
{
    int64_t now = lib_msecs();
    std::vector<int> list;
    // The loop walks its own copy, because watch appends to watched while it runs; channels still
    // waiting are put back at the end of each pass.
    list.swap(watched);
    for (int c : list) {
        AdminChan &a = achan[c];
        if (a.held && now >= a.wake) {
            // Copied out because admitted resets the channel's state, which would destroy the
            // words while the command still points to them.
            std::string w[4] = {a.words[0], a.words[1], a.words[2], a.words[3]};
            a.held = false;
            // Resumed before the command runs, since a handler such as readraw may pause the
            // channel again and rely on that pause lasting.
            tcp_unpause(c);
            // Calls the command directly and not the verb handler, so the line is not held a
            // second time. The challenge is taken only now, so the time spent waiting counts
            // towards its age.
            cmd_orvanectl(c, w[0].c_str(), w[1].c_str(), w[2].c_str(), w[3].c_str());
        } else if (!a.held && a.counted && now - a.asked >= GUARD_PROOF_MS) {
            if (guard_log_ok(guards, a.ip, now))
                XMSG(4, ADMIN_MODNUM, " in=%02d: trelkctl challenge to %s not answered within %d s: closing", c,
                     a.ip.c_str(), GUARD_PROOF_MS / 1000);
            // Comes after the log line, which needs the address, and before the close, so the
            // place is free whatever closing the channel sets off.
            release(c);
            tcp_close(c);
        }
        // Looks at the state afresh, as the steps above may have cleared it; a channel that is
        // neither held nor counted drops off the list here.
        if (achan[c].held || achan[c].counted) watch(c);
    }
}

void admin_chan_reset(int c)
{
    // Numbers outside the channel table are ignored. A channel without manager state may be reset
    // freely, since release gives back a place only when one is held.
    if (c >= 0 && c < CHAN_MAX) release(c);
}
