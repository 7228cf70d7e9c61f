// SMTP authentication: AUTH PLAIN, LOGIN and CRAM-MD5. PLAIN and LOGIN end
// in one check of a user name and password against the user-lookup method:
// the system passwd file (hashed here with crypt, shadow entries through
// getspnam) or the external authenticator, asked through the lookup pool
// with a "check" line while the channel is paused. CRAM-MD5 is checked
// here against the cram_key values per peer IP or HELO name. Failures are
// counted per client address: past auth_fail_max within auth_fail_window
// AUTH is refused for 10 minutes (the connection closed after the reply),
// and every failure after the third of a session is answered a second later
// than the one before (held on the loop's timer). No password and no digest
// is ever written to the log.
#include "trelk/session/auth.h"

#include <crypt.h>
#include <shadow.h>
#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ov_conf/ov_conf.h"
#include "guard.h"
#include "sysutil.h"
#include "chan.h"
#include "domains.h"
#include "iplist.h"
#include "trelk/core/lib.h"
#include "md5.h"
#include "proto.h"
#include "pwwalk.h"
#include "tcp.h"

#include "lookup.h"

struct spwd *(*auth_getspnam)(const char *) = getspnam;

namespace {

enum { B64_MAX = 1000, PLAIN_MAX = 8192, METHOD_BUILTIN = 1, METHOD_PASSWD = 2, METHOD_EXTERNAL = 4 };
enum { FREE_FAILS = 3, BAR_MS = 600000, DELAY_STEP_MS = 1000, DELAY_MAX_MS = 60000 };

const char BARRED[] = "454 4.7.0 Too many authentication failures, try later\r\n";

// Failed logins per client address, and per session with a reply held back.
guard_tally tally;
guard_table log_lines; // the refusals logged per address
struct Session {
    int fails = 0;     // failed logins of this connection
    bool held = false; // a failure reply waits for its time
    int64_t wake = 0;
    std::string text;
};
ChanTable<Session> sessions;
std::vector<int> held_chans;

// Checks in flight, per channel: set by cmd_check, cleared by completion
// and by a reset of the session record, so that a late answer never acts
// on a later session of the same channel number.
ChanTable<char> pending;
ChanTable<std::string> pending_user; // the user word a "+OK" answer must echo

// Session reset: forgets the channel's check.
void forget_check(int c)
{
    if (c >= 0 && c < CHAN_MAX) {
        pending[c] = false;
        pending_user[c].clear();
    }
}

// The record of channel c, or null.
Chan *auth_chan(int c)
{
    if (c < 0 || c >= CHAN_MAX) return nullptr;
    return chans[c];
}

void reply(int c, const char *text) { tcp_write(c, text, (int)strlen(text), 1); }

std::string peer(int c)
{
    const char *ip = tcp_chan_ipnum(c);
    return ip ? ip : "";
}

// True (and the refusal sent, the connection closing) while the client's
// address is barred for its failed logins.
bool barred(int c)
{
    int64_t now = lib_msecs();
    if (guard_barred(tally, peer(c), now) <= 0) return false;
    if (guard_log_ok(log_lines, peer(c), now)) // one line a second, whatever a client sends
        XMSG(4, AUTH_MODNUM, " in=%02d: AUTH refused to %s: too many authentication failures", c, peer(c).c_str());
    fail_add("Command rejected: too many AUTH failures");
    reply(c, BARRED);
    tcp_close(c);
    return true;
}

// A failed login: counted for the address and the session; the reply goes
// out now, or after one second more for each failure past the third.
void failed(int c, const char *text)
{
    std::string ip = peer(c);
    int64_t now = lib_msecs();
    int limit = atoi(ovc_get(M_AUTH_FAIL_MAX));
    int64_t window = atoll(ovc_get(M_AUTH_FAIL_WINDOW)) * 1000;
    if (limit > 0 && window > 0 && guard_count(tally, ip, now, window, limit, BAR_MS))
        XMSG(4, AUTH_MODNUM, " in=%02d: %d failed AUTH logins from %s: AUTH refused there for 10 minutes", c, limit,
             ip.c_str());
    Session &s = sessions[c];
    s.fails++;
    int64_t delay = s.fails > FREE_FAILS ? (int64_t)(s.fails - FREE_FAILS) * DELAY_STEP_MS : 0;
    if (delay <= 0) {
        reply(c, text);
        return;
    }
    s.held = true;
    s.wake = now + (delay < DELAY_MAX_MS ? delay : (int64_t)DELAY_MAX_MS);
    s.text = text;
    tcp_pause(c, __FILE__, __LINE__);
    held_chans.push_back(c);
}

// Logs a refusal at level 1, records its error text and replies.
void refuse(int c, const char *logfmt, const char *failtext, const char *text)
{
    XMSG(1, AUTH_MODNUM, logfmt, c);
    fail_add(failtext);
    reply(c, text);
}

// 1 when some value of the key equals word (without case).
int key_holds(int key, const char *word)
{
    const char *v;
    for (int i = 0; (v = ovc_getn(key, i)) != nullptr && *v; i++)
        if (strcasecmp(v, word) == 0) return 1;
    return 0;
}

// Decodes base64 into text; false when undecodable. A lone "*" is the
// client cancelling the exchange: never a response.
bool decode_text(const char *line, std::string &out)
{
    if (strcmp(line, "*") == 0) return false;
    std::vector<char> bf(B64_MAX + 1);
    int n = decode_base64(line, bf.data(), B64_MAX);
    if (n < 0) return false;
    out.assign(bf.data(), n);
    return true;
}

// User and password of an AUTH PLAIN argument already found well formed,
// with their exact lengths (everything after the second NUL is password).
void plain_fields(const char *arg, std::string &user, std::string &pass)
{
    std::vector<char> bf(PLAIN_MAX + 1);
    int n = decode_base64(arg, bf.data(), PLAIN_MAX);
    std::string all(bf.data(), n > 0 ? n : 0);
    size_t first = all.find('\0');
    size_t second = first == std::string::npos ? first : all.find('\0', first + 1);
    if (second == std::string::npos) return;
    user = all.substr(first + 1, second - first - 1);
    pass = all.substr(second + 1);
}

// 1 when the text holds a byte below 0x20 or DEL.
bool has_control(const std::string &s)
{
    for (unsigned char ch : s)
        if (ch < 0x20 || ch == 0x7F) return true;
    return false;
}

// A user name fit for a request line: not empty, no blank, no control byte.
bool user_ok(const std::string &user) { return !user.empty() && user.find(' ') == std::string::npos && !has_control(user); }

// The user-lookup method: the pool's choice.
int auth_method()
{
    return lookup_method();
}

// Splits a vdomain value into its words.
std::vector<std::string> words(const char *v)
{
    std::vector<std::string> out;
    for (const char *p = v; *p;) {
        while (*p == ' ') p++;
        const char *e = p;
        while (*e && *e != ' ') e++;
        if (e > p) out.emplace_back(p, e - p);
        p = e;
    }
    return out;
}

// 1 when the vdomain value has a blank after its domain word.
bool blank_after_domain(const char *v)
{
    const char *p = v;
    for (int w = 0; w < 3; w++) {
        while (*p == ' ') p++;
        if (!*p) return false;
        while (*p && *p != ' ') p++;
    }
    return *p == ' ';
}

// Domain guessing for a user without "@": the virtual domain bound to the
// local IP, or the one whose suffix ends the name (cut off); else the
// primary host domain.
void guess_domain(int c, const std::string &user, std::string &local, std::string &domain)
{
    const char *prim = lib_domainname();
    domain = prim ? prim : "";
    local = user;
    const char *us = tcp_chan_ipus(c);
    if (us && us[0] != 'x') {
        const char *v;
        for (int i = 0; (v = ovc_getn(M_VDOMAIN, i)) != nullptr; i++) {
            if (!blank_after_domain(v)) continue;
            std::vector<std::string> w = words(v);
            const std::string &sel = w[1];
            if (isdigit((unsigned char)sel[0])) {
                if (sel != us) continue;
                domain = w[2];
                XMSG(1, AUTH_MODNUM, " in=%02d: Guessed user %s to be %s from %s, based on the IP number they connected to",
                     c, user.c_str(), local.c_str(), domain.c_str());
                return;
            }
            if (sel.size() < user.size() && user.compare(user.size() - sel.size(), sel.size(), sel) == 0) {
                domain = w[2];
                local = user.substr(0, user.size() - sel.size());
                XMSG(1, AUTH_MODNUM, " in=%02d: Guessed user %s to be %s from %s, based on their suffix", c,
                     user.c_str(), local.c_str(), domain.c_str());
                return;
            }
        }
    }
    XMSG(2, AUTH_MODNUM, " in=%02d: Couldn't guess user %s's domain, assuming local user %s\n", c, user.c_str(),
         local.c_str());
}

// 1 when the domain has a passwd file of its own (vdomain_passwd).
bool has_domain_file(const std::string &domain)
{
    const char *v;
    for (int i = 0; (v = ovc_getn(M_VDOMPASS, i)) != nullptr; i++) {
        const char *b = strchr(v, ' ');
        if (b && (size_t)(b - v) == domain.size() && strncasecmp(v, domain.c_str(), b - v) == 0) return true;
    }
    return false;
}

// The stored hash of a passwd record into hash: the shadow entry when the
// field is "x" and the record is a system account; false when there is none.
bool stored_hash(const struct passwd *pw, const std::string &domain, std::string &hash)
{
    hash.clear();
    if (!pw->pw_passwd || !pw->pw_passwd[0]) return false;
    if (strcmp(pw->pw_passwd, "x") != 0) {
        hash.append(pw->pw_passwd);
        return true;
    }
    // A per-domain passwd file holds its own passwords: an "x" there must
    // not open the same-named system account's shadow entry.
    if (has_domain_file(domain)) return false;
    struct spwd *sp = auth_getspnam ? auth_getspnam(pw->pw_name) : nullptr;
    if (!sp || !sp->sp_pwdp || !sp->sp_pwdp[0]) return false;
    hash.append(sp->sp_pwdp);
    return true;
}

// 1 when the password hashes to the stored hash; a crypt failure (null
// or a "*" failure token) is a mismatch.
bool password_matches(const std::string &password, const std::string &hash)
{
    const char *r = crypt(password.c_str(), hash.c_str());
    if (!r || r[0] == '*' || !r[0]) return false;
    return hash == r;
}

// The passwd method: the answer line for user (as given) at domain.
std::string check_passwd(int c, const std::string &user, std::string prefixed, const std::string &domain,
                         const std::string &password)
{
    chandoms[c] = domain;
    int plen = 0;
    struct passwd *pw = mygetpwnam_s(prefixed, domain.c_str(), &plen);
    std::string hash;
    if (!pw || !stored_hash(pw, domain, hash)) {
        XMSG(2, AUTH_MODNUM, " in=%02d: could not get unix passwd for %s (%s)", c, prefixed.c_str(),
             pw ? "invalid password" : "no such user");
        return "-ERR User not found";
    }
    if (!password_matches(password, hash)) {
        XMSG(1, AUTH_MODNUM, " in=%02d: passwd for %s (wrong password)", c, prefixed.c_str());
        return "-ERR User not found";
    }
    std::string name = pw->pw_name ? pw->pw_name : "";
    if (plen > 0 && (size_t)plen <= name.size()) name.erase(0, plen);
    char bf[1024];
    snprintf(bf, sizeof bf, "+OK %s %s%s %d/%d", user.c_str(), "config", name.c_str(), (int)pw->pw_uid,
             (int)pw->pw_gid);
    XMSG(1, AUTH_MODNUM, " in=%02d: sending unix lookup %s to cmd_user_lookup", c, user.c_str());
    return bf;
}

// The external method's request line (without the line end).
std::string check_request(const std::string &prefixed, const std::string &local, const std::string &domain,
                          const std::string &password, std::string &sent_user)
{
    bool dom = ovc_true(M_AUTHDOM), autohost = ovc_true(M_AUTHAUTO), preserve = ovc_true(M_PRESERVEDOM);
    int kind = lib_isme(domain.c_str());
    if (!dom && !autohost && !preserve)
        sent_user = prefixed;
    else if (ovc_true(M_LEGACYAUTHDOM) && (kind == ISME_PRIMARY || kind == ISME_HOST))
        sent_user = local;
    else {
        const char *prim = lib_domainname();
        std::string d = (kind == ISME_HOST && !preserve && !autohost && prim) ? prim : domain;
        sent_user = local + "@" + d;
    }
    return "check " + sent_user + " " + password;
}

// First word after "+OK " of an answer.
std::string answer_user(const char *reply)
{
    const char *p = reply + 3;
    while (*p == ' ') p++;
    const char *e = p;
    while (*e && *e != ' ' && *e != '\r' && *e != '\n') e++;
    return std::string(p, e - p);
}

// 1 when the answer word belongs to an ask for user (the pool's rule: the
// same word exactly).
bool echoes(const std::string &user, const std::string &word) { return !word.empty() && word == user; }

// Routes a continuation line by the authentication state.
void route_line(int c, const char *line)
{
    Chan *ch = auth_chan(c);
    if (!ch) return;
    if (ch->authstate == AUTH_REQNAME)
        cmd_authgotuser(c, line);
    else if (ch->authstate == AUTH_REQPASS)
        cmd_authgotpass(c, line);
    else if (ch->authstate == AUTH_REQCRAM)
        cmd_authgotcram(c, line);
}

// The first cram_key text whose pattern matches the peer IP or HELO name.
bool find_cram_key(int c, Chan *ch, std::string &key)
{
    const char *ip = tcp_chan_ipnum(c);
    const char *v;
    for (int i = 0; (v = ovc_getn(M_CRAMKEY, i)) != nullptr && *v; i++) {
        const char *b = strchr(v, ' ');
        if (!b) continue;
        std::string pat(v, b - v);
        if ((ip && lib_matchip(pat.c_str(), ip)) || (!ch->domain.empty() && lib_matchdom(pat.c_str(), ch->domain.c_str()))) {
            key = b + 1;
            return true;
        }
    }
    return false;
}

// Grants the session: state, user and the tarpit exception.
void grant(Chan *ch, int state, const std::string &user)
{
    ch->authstate = state;
    ch->authuser = user;
    if (key_holds(M_TAREXCEPT, "smtp_auth")) ch->notar = 1;
}

} // namespace

void auth_line(int c, const char *line) { route_line(c, line); }

void auth_flush(int c) { forget_check(c); }

// cmd_check on exact texts (defined below).
static void check_start(int c, const std::string &u, const std::string &pass);

void verb_auth(int c, const char *p1, const char *p2, const char *p3, const char *)
{
    cmd_auth(c, p1, p2, p3);
}

void cmd_auth(int c, const char *mechanism, const char *initial, const char *)
{
    Chan *ch = auth_chan(c);
    if (!ch || barred(c)) return;
    std::string mech = lib_lower(mechanism ? mechanism : "");
    std::string init = initial ? initial : "";
    if (ch->domain.empty()) {
        refuse(c, " in=%02d: Premature AUTH", "Command rejected: premature AUTH",
               "503 Command AUTH not permitted before HELO/EHLO\r\n");
        return;
    }
    if (!ch->revpath.empty()) {
        refuse(c, " in=%02d: Late AUTH", "Command rejected: late AUTH",
               "503 Command AUTH rejected: not permitted after MAIL FROM\r\n");
        return;
    }
    if (ch->authstate != AUTH_NONE) {
        bool done = ch->authstate == AUTH_SUCCESS || ch->authstate == AUTH_RLYSUCCESS ||
                    ch->authstate == AUTH_NORLYSUCCESS;
        XMSG(1, AUTH_MODNUM, " in=%02d: Duplicate AUTH command (%s)", c, done ? "already done" : "out of order");
        fail_add("Command rejected: dup. AUTH");
        reply(c, done ? "503 Command AUTH rejected: you are already authenticated\r\n"
                      : "503 Command AUTH rejected: you are already partway thorugh the AUTH process\r\n");
        return;
    }
    if (mech == "login") {
        XMSG(2, AUTH_MODNUM, " in=%02d: Commencing AUTH LOGIN protocol", c);
        ch->authstate = AUTH_REQNAME;
        // An initial response is the user name: only the password is asked for.
        if (!init.empty())
            cmd_authgotuser(c, init.c_str());
        else
            reply(c, "334 VXNlcm5hbWU6\r\n");
        return;
    }
    if (mech == "cram-md5") {
        char id[MSGID_BUF];
        get_msgid(id);
        ch->cramid = id;
        std::vector<char> enc(4 * (strlen(id) + 1) / 3 + 8);
        encode_base64(id, enc.data(), (int)strlen(id) + 1);
        reply(c, ("334 " + std::string(enc.data()) + "\r\n").c_str());
        XMSG(2, AUTH_MODNUM, " in=%02d: Commencing AUTH CRAM-MD5 protocol", c);
        ch->authstate = AUTH_REQCRAM;
        return;
    }
    if (mech != "plain") {
        refuse(c, " in=%02d: Unsupported AUTH type", "Command rejected: unsupported AUTH",
               "503 Command AUTH rejected: That AUTH method is not available here\r\n");
        return;
    }
    if (init.empty()) {
        refuse(c, " in=%02d: Invalid AUTH command: Zero length auth string", "Command rejected: bad AUTH",
               "503 Command AUTH rejected: must provide an authentication string\r\n");
        return;
    }
    char *user = nullptr, *pass = nullptr;
    if (!auth_plain_decode(init.c_str(), &user, &pass) || !user || !pass) {
        refuse(c, " in=%02d: Invalid AUTH command: Invalid auth string", "Command rejected: bad AUTH",
               "503 Command AUTH rejected: must provide a valid authentication string\r\n");
        return;
    }
    // The exact texts: a NUL inside the password must not shorten it.
    std::string u, p;
    plain_fields(init.c_str(), u, p);
    XMSG(2, AUTH_MODNUM, " in=%02d: Dispatching AUTH PLAIN check for %s", c, u.c_str());
    check_start(c, u, p);
}

void cmd_authgotuser(int c, const char *line)
{
    Chan *ch = auth_chan(c);
    if (!ch) return;
    ch->authname.clear();
    std::string user;
    if (!decode_text(line, user)) {
        XMSG(1, AUTH_MODNUM, " in=%02d: Could not decode username response", c);
        reply(c, "501 AUTH LOGIN protocol error: Could not decode username response\r\n");
        ch->authstate = AUTH_NONE;
        return;
    }
    XMSG(2, AUTH_MODNUM, " in=%02d: Got AUTH LOGIN username %s", c, user.c_str());
    reply(c, "334 UGFzc3dvcmQ6\r\n");
    ch->authname = user;
    ch->authstate = AUTH_REQPASS;
}

void cmd_authgotpass(int c, const char *line)
{
    Chan *ch = auth_chan(c);
    if (!ch) return;
    std::string pass;
    if (!decode_text(line, pass)) {
        XMSG(1, AUTH_MODNUM, " in=%02d: Could not decode password response", c);
        reply(c, "501 AUTH LOGIN protocol error: Could not decode password response\r\n");
        ch->authstate = AUTH_NONE;
        return;
    }
    std::string user = ch->authname;
    ch->authname.clear();
    XMSG(2, AUTH_MODNUM, " in=%02d: Dispatching AUTH LOGIN check for %s", c, user.c_str());
    check_start(c, user, pass);
}

void cmd_authgotcram(int c, const char *line)
{
    Chan *ch = auth_chan(c);
    if (!ch) return;
    std::string key, challenge = ch->cramid;
    const char *ip = tcp_chan_ipnum(c);
    if (challenge.empty() || !find_cram_key(c, ch, key)) {
        ch->cramid.clear();
        XMSG(1, AUTH_MODNUM, " in=%02d: Could not find CRAM-MD5 key for ip %s (%s)", c, ip ? ip : "",
             ch->revpath.empty() ? "unknown" : ch->revpath.c_str());
        reply(c, "501 AUTH CRAM-MD5 protocol error: Could not acquire key\r\n");
        ch->authstate = AUTH_NONE;
        return;
    }
    unsigned char digest[16];
    char expected[33];
    md5_keyed(challenge.data(), challenge.size(), key.data(), key.size(), digest);
    md5_print(digest, expected);
    ch->cramid.clear();
    std::string resp;
    size_t blank = std::string::npos;
    if (decode_text(line, resp)) blank = resp.find(' ');
    if (blank == std::string::npos) {
        XMSG(1, AUTH_MODNUM, " in=%02d: Could not decode CRAM-MD5 response from ip %s", c, ip ? ip : "");
        reply(c, "501 AUTH CRAM-MD5 protocol error: Could not decode response\r\n");
        ch->authstate = AUTH_NONE;
        return;
    }
    std::string user = resp.substr(0, blank), got = resp.substr(blank + 1, 32);
    if (!user_ok(user)) {
        // A control byte in the name would reach the log and the headers.
        XMSG(1, AUTH_MODNUM, " in=%02d: AUTH CRAM-MD5 refused: bad character in user name, ip %s", c, ip ? ip : "");
        ch->authstate = AUTH_NONE;
        failed(c, "535 AUTH CRAM-MD5 failed\r\n");
        return;
    }
    if (got.size() != 32 || strcasecmp(got.c_str(), expected) != 0) {
        // The digests stay out of the log: the expected one proves the key.
        XMSG(1, AUTH_MODNUM, " in=%02d: Mismatching CRAM-MD5 response from user %s, ip %s", c, user.c_str(),
             ip ? ip : "");
        ch->authstate = AUTH_NONE;
        failed(c, "535 AUTH CRAM-MD5 failed\r\n");
        return;
    }
    XMSG(2, AUTH_MODNUM, " in=%02d: AUTH CRAM-MD5 succeeded for user %s, ip %s", c, user.c_str(), ip ? ip : "");
    reply(c, "235 Authentication succeeded\r\n");
    grant(ch, AUTH_SUCCESS, user);
}

void cmd_check(int c, const char *user, const char *password)
{
    check_start(c, user ? user : "", password ? password : "");
}

// cmd_check on texts of any content: a NUL inside is kept, and refused.
static void check_start(int c, const std::string &u, const std::string &pass)
{
    Chan *ch = auth_chan(c);
    if (!ch) return;
    tcp_pause(c, __FILE__, __LINE__);
    pending[c] = true;
    pending_user[c].clear();
    // A blank or control byte in the name, or a control byte in the
    // password, could split or add request lines: refused before any is built.
    if (!user_ok(u) || has_control(pass)) {
        XMSG(1, AUTH_MODNUM, " in=%02d: AUTH refused: bad character in user name or password", c);
        cmd_check_done(c, "-ERR Bad characters");
        return;
    }
    std::string local, domain;
    size_t at = u.rfind('@');
    if (at != std::string::npos) {
        local = u.substr(0, at);
        domain = u.substr(at + 1);
    } else {
        guess_domain(c, u, local, domain);
    }
    domain = lib_lower(domain);
    std::string prefixed = local;
    user_addprefix(prefixed, domain.c_str());
    switch (auth_method()) {
    case METHOD_BUILTIN:
        cmd_check_done(c, "-ERR User not found");
        return;
    case METHOD_EXTERNAL: {
        std::string sent;
        std::string line = check_request(prefixed, local, domain, pass, sent);
        XMSG(2, AUTH_MODNUM, " in=%02d: sending check for %s to external lookup", c, u.c_str());
        pending_user[c] = sent;
        // A full queue is answered by the pool itself on its next pass.
        user_lookup_que(line.c_str(), cmd_check_done, c, domain.c_str());
        return;
    }
    default:
        cmd_check_done(c, check_passwd(c, u, prefixed, domain, pass).c_str());
        return;
    }
}

void cmd_check_done(int c, const char *reply_line)
{
    Chan *ch = auth_chan(c);
    if (!ch || c < 0 || c >= CHAN_MAX) return;
    const char *r = reply_line ? reply_line : "";
    if (!pending[c]) {
        XMSG(1, AUTH_MODNUM, " in=%02d: Ignoring AUTH answer for a session that has ended", c);
        return;
    }
    // A "+OK" must echo the user that was asked for; another user's answer
    // belongs to an older ask of this channel number.
    if (strncmp(r, "+OK", 3) == 0 && !pending_user[c].empty() && !echoes(pending_user[c], answer_user(r))) {
        XMSG(1, AUTH_MODNUM, " in=%02d: Ignoring AUTH answer for another user", c);
        return;
    }
    pending[c] = false;
    pending_user[c].clear();
    tcp_unpause(c);
    ch->authstate = AUTH_NONE;
    if (strncmp(r, "-ERR", 4) == 0) {
        XMSG(2, AUTH_MODNUM, " in=%02d: AUTH failed", c);
        failed(c, "535 Authentication failed\r\n");
    } else if (strncmp(r, "+OK", 3) == 0) {
        XMSG(2, AUTH_MODNUM, " in=%02d: AUTH succeeded", c);
        reply(c, "235 Authentication succeeded\r\n");
        int state = strstr(r, "relay=\"true\"")    ? AUTH_RLYSUCCESS
                    : strstr(r, "relay=\"false\"") ? AUTH_NORLYSUCCESS
                                                   : AUTH_SUCCESS;
        grant(ch, state, answer_user(r));
    } else {
        XMSG(2, AUTH_MODNUM, " in=%02d: AUTH dead or timed out", c);
        reply(c, "454 Temporary authentication failure, try again later\r\n");
    }
}

void auth_tick()
{
    if (held_chans.empty()) return;
    int64_t now = lib_msecs();
    std::vector<int> list;
    list.swap(held_chans);
    for (int c : list) {
        Session &s = sessions[c];
        if (!s.held) continue;
        if (now < s.wake) {
            held_chans.push_back(c);
            continue;
        }
        s.held = false;
        tcp_unpause(c);
        reply(c, s.text.c_str());
        s.text.clear();
    }
}

void auth_chan_reset(int c)
{
    if (c >= 0 && c < CHAN_MAX) sessions[c] = Session();
}

