// Login commands of the POP3 server: USER with the name checks, the
// virtual-domain mapping and the disabled list, PASS with the throttle, the
// guessing guard (the failed-login table) and the password check of the
// configured method; an accepted password goes on with the post-login
// checks (session.cpp).
#include <cstdio>
#include <cstring>
#include <string>

#include "auth.h"
#include "disabled.h"
#include "extauth.h"
#include "inip.h"
#include "lib.h"
#include "log.h"
#include "manager.h"
#include "ov_conf/ov_conf.h"
#include "server.h"
#include "session.h"
#include "vdomain.h"
#include "wild.h"

namespace {

// The translated text itself becomes the format, so each translation must keep exactly one %s. The
// finished reply, cut to 399 characters, goes out through a plain "%s", so a percent sign typed in
// a name is not read as a conversion.
void reply(int c, const char *fmt, const char *arg)
{
    char bf[400];
    snprintf(bf, sizeof bf, my_lang_get(fmt), arg);
    tcp_write_s(c, "%s", bf);
}

// The name converted as force_username_conversion asks: a virtual-domain
// suffix, else local@domain becomes domain_local.
void force_convert(pop3chan &p, const char *name)
{
    char bf[80];
    ncpy(bf, name, 79);
    log_debug("forcing conversion of %s, trying check_vdsufix()", name);
    // check_vdsufix works on bf in place; when it finds nothing, the fallback starts from the
    // typed name, not from bf.
    if (check_vdsufix(bf)) {
        log_debug("username converted to %s", bf);
    } else {
        log_info("no vdomain found, so trying basic conversion");
        const char *at = strchr(name, '@');
        if (at) {
            std::string conv = std::string(at + 1) + "_" + std::string(name, (size_t)(at - name));
            ncpy(bf, conv.c_str(), 79);
        } else {
            log_info("no '@' found in username %s, so not converting", name);
        }
    }
    log_debug("username is now %s", bf);
    ncpy(p.user, bf, 79);
}

// Maps the typed name to the login name (suffix, or the local address).
void map_user(int c, const char *name)
{
    // Exactly one of three results ends up in p.user: the forced conversion, the suffix mapping,
    // or the prefix for the address the client connected to put before the name. The prefixed form
    // is cut to 79 characters as well.
    pop3chan &p = pchan[c];
    ncpy(p.user, name, 79);
    if (ovc_true(D_FORCE_USERNAME_CONVERSION)) {
        force_convert(p, name);
        return;
    }
    char bf[80];
    ncpy(bf, name, 79);
    if (check_vdsufix(bf)) {
        log_debug("user %s -> {%s}", name, bf);
        ncpy(p.user, bf, 79);
        return;
    }
    std::string pre = get_vdn(tcp_to(c));
    ncpy(p.user, (pre + name).c_str(), 79);
}

// Failed-login table: newest first, keys "address user".
enum { FAIL_ENTRIES = 100, FAIL_KEYMAX = 100 };
struct fail_rec {
    std::string key;
    int count;
    // Time of the last failure, or of the last attempt the guard turned away.
    int64_t last;
};
fail_rec fails[FAIL_ENTRIES];

std::string fail_key(const char *ip, const char *user) { return std::string(ip) + " " + user; }

// The pointer refers to a slot, not to a record: once pass_fail_add shifts the table, the same
// slot holds another key.
fail_rec *fail_find(const std::string &key)
{
    for (fail_rec &f : fails)
        if (!f.key.empty() && f.key == key) return &f;
    return nullptr;
}

// Derives the domain from the already mapped p.user, so it must run after map_user. A name without
// a domain gets the first configured one, and an unknown domain falls back to index 0, which keeps
// did usable as an index.
void set_domain(int c)
{
    pop3chan &p = pchan[c];
    char real[80];
    std::string dom = get_vdn_dom(p.user, real);
    if (dom.empty()) dom = ovc_getn(M_DOMAIN, 0) ? ovc_getn(M_DOMAIN, 0) : "";
    ncpy(p.domain, dom.c_str(), 511);
    p.did = ovc_find_did(M_DOMAIN, p.domain);
    if (p.did < 0) p.did = 0;
    log_debug("set domain for user %s to %s (did = %d)", p.user, p.domain, p.did);
}

// The drop path and the post-login checks after an accepted password.
void logged_in(int c)
{
    // Replies only when the drop path fails; for the other outcomes the reply is left to
    // other_checks.
    pop3chan &p = pchan[c];
    if (!set_drop_dir(&p)) {
        inc_bcons(BCON_SET_DROP_DIR_FAILED);
        tcp_write_s(c, "%s", my_lang_get("-ERR problem determining drop path"));
        return;
    }
    int r = other_checks(c, 1);
    if (r == -2) {
        // The drop is locked by a delivery: the session waits, without a
        // reply, and the check is tried again every 5 seconds.
        p.state = S_LCKWAIT;
        p.incmd = I_PASS;
        tcp_sleep(c, 5);
    }
}

// The configured method's check. Every refused password counts in the
// failed-login table, whatever the method.
int check_password(pop3chan &p, const char *pass)
{
    // A copy, because get_auth_id takes a writable buffer.
    std::string m = ovc_get(M_LOOKUP);
    switch (get_auth_id(m.data())) {
    case AUTH_Quindle: return checkup(p.user, pass);
    case AUTH_NT_User: return auth_lookup(p.user, pass);
    case AUTH_Kerberos:
        // Kerberos and unknown methods end in the Unix check below, whereas External refuses
        // outright.
        log_info("Kerberos authentication not available yet using Unix_User authentication\n");
        break;
    case AUTH_Unix_User: break;
    case AUTH_External:
        log_error("External authentication is not available; login refused");
        return 0;
    default:
        log_error("No default authentication method set using Unix user/password\n");
    }
    return auth_user(p.user, pass, p.home_dir, &p.uid, &p.gid);
}

// A name that cannot name a drop file: holding "/" or a control
// character, or beginning with ".".
bool bad_name(const std::string &n)
{
    if (n[0] == '.' || n.find('/') != std::string::npos) return true;
    // The unsigned type matters: with a signed char, bytes above 127 would be negative and count
    // as control characters.
    for (unsigned char ch : n)
        if (ch < 32 || ch == 127) return true;
    return false;
}

// A plain substring search, so word also matches inside a longer entry; an unset list logs
// nothing.
int event_logged(const char *word)
{
    const char *ev = ovc_get_list(M_POP_LOG);
    return ev && strstr(ev, word) != nullptr;
}

} // namespace

// Clock of the failed-login table, replaceable through this pointer. The delay between two PASS
// commands in cmd_pass reads lib_timesec directly and does not follow it.
int64_t (*login_clock)() = lib_timesec;

int pass_fail_recent(const char *ip, const char *user)
{
    // This switches off the refusal only; pass_fail_add goes on counting.
    if (ovc_true(I_GUESSING_ALLOW)) return 0;
    std::string key = fail_key(ip, user);
    if (key.size() > FAIL_KEYMAX) return 0;
    fail_rec *f = fail_find(key);
    int64_t now = login_clock();
    // Nine failures are tolerated: the tenth brings count to 10, and the next attempt within 59
    // seconds is refused.
    if (!f || now - f->last > 59 || f->count <= 9) return 0;
    log_error("login: %d failed logins from (%s) in the last 10 minute\n", f->count, key.c_str());
    // A refused attempt restarts the 59 seconds without raising count, so a client that keeps
    // trying stays locked out.
    f->last = now;
    return 1;
}

void pass_fail_add(const char *ip, const char *user)
{
    std::string key = fail_key(ip, user);
    if (key.size() > FAIL_KEYMAX) return;
    int64_t now = login_clock();
    fail_rec *f = fail_find(key);
    if (!f) {
        // A new key takes slot 0 and pushes out the record in the last slot. A key that fails
        // again keeps its place, so the order is that of insertion.
        for (int i = FAIL_ENTRIES - 1; i > 0; i--) fails[i] = fails[i - 1];
        fails[0] = {key, 0, now};
        f = &fails[0];
    } else if (now - f->last > 60) {
        // After more than 60 quiet seconds the count starts over, and this failure becomes number
        // 1.
        f->count = 0;
    }
    f->last = now;
    f->count++;
}

// Entry to the file-local logged_in for a password accepted elsewhere than in cmd_pass. The 1 is
// returned whatever logged_in ran into.
int pass_accepted(int c)
{
    logged_in(c);
    return 1;
}

void cmd_user(int c, char *rest)
{
    pop3chan &p = pchan[c];
    std::string name = rest ? rest : "";
    name = name.substr(0, name.find_first_of("\r\n"));
    if (name.empty()) {
        tcp_write_s(c, "%s", my_lang_get("-ERR Sorry invalid username length"));
        inc_bcons(BCON_INVALID_USERNAME_LENGTH);
        log_info("Username length zero recieved");
        return;
    }
    if (event_logged("user")) log_info("%s -> USER", name.c_str());
    if (ovc_true(M_LOWERUSER)) strlwr(name.data());
    if (!test_online()) {
        reply(c, "-ERR PELMO %s", offline_msg());
        log_info("User %s rejected PELMO offline", p.user);
        return;
    }
    // A USER during a transaction starts the session afresh, and this must come before the new
    // state and name are stored.
    if (p.state == S_TRANS) cmd_init_pchan(&p);
    if (name.size() >= 80) {
        reply(c, "-ERR Sorry %s invalid username length", p.user);
        inc_bcons(BCON_INVALID_USERNAME_LENGTH);
        log_info("Username length invalid {%s}\n", p.user);
        return;
    }
    // bad_name already refuses every "/", so M_ALLOW_DDS in effect decides only about "..\".
    if (bad_name(name) ||
        (!ovc_true(M_ALLOW_DDS) && (name.find("../") != std::string::npos || name.find("..\\") != std::string::npos))) {
        reply(c, "-ERR Sorry %s invalid username", p.user);
        log_info("* Possible hacking attempt username {%s}", p.user);
        inc_bcons(BCON_INVALID_USERNAME_POSSIBLE_HACK);
        return;
    }
    // Set before the checks, so a refused name leaves the session here; only a disabled-free match
    // of the valid list moves it on to S_AUTH2.
    p.state = S_AUTH1;
    map_user(c, name.c_str());
    const char *valid = ovc_get_list(C_VALID_USERS);
    if (!valid || !*valid) valid = "*";
    if (disabled(p.user)) {
        reply(c, "-ERR Sorry %s currently disabled", vdm(p.user));
        inc_bcons(BCON_DISABLED);
        log_info("User %s rejected  - disabled", p.user);
    } else if (list_match(valid, p.user)) {
        p.state = S_AUTH2;
        // With isapop set, no reply is sent from here.
        if (!p.isapop) reply(c, "+OK %s nice to hear from you - password required", vdm(p.user));
    } else {
        reply(c, "-ERR Sorry %s doesnt get their mail here", vdm(p.user));
        inc_bcons(BCON_BAD_PASSWORD);
        log_info("User %s rejected  - doesnt match %s\n", p.user, valid);
    }
    set_domain(c);
}

void cmd_pass(int c, char *rest)
{
    pop3chan &p = pchan[c];
    if (event_logged("pass")) log_info("%s -> PASS", p.user);
    std::string pass = rest ? rest : "";
    pass = pass.substr(0, pass.find_first_of("\r\n"));
    if (pass.empty()) log_info("Zero length password for %s", p.user);
    if (ovc_true(C_PASS_LWR)) strlwr(pass.data());
    int now = (int)lib_timesec();
    // A pwtime of 0 means no earlier attempt. After one at second 100, another at 104 is refused
    // and one at 105 goes through. Refusals leave pwtime alone, so hurrying does not lengthen the
    // wait.
    if (p.pwtime && now - p.pwtime <= 4) {
        tcp_sleep(c, 10);
        tcp_write_s(c, "%s", my_lang_get("-ERR too soon for another password - try again later"));
        return;
    }
    p.pwtime = now;
    // Comes before any check, so during a lockout even the right password is refused.
    if (pass_fail_recent(tcp_ip_num(c), p.user)) {
        std::fill(pass.begin(), pass.end(), 0);
        tcp_write_s(c, "%s", my_lang_get("-ERR too many guesses - wait 10 minutes then try again"));
        return;
    }
    if (ext_auth_on()) { // the external authenticators answer in the background
        // The password is overwritten right after this call, so ext_pass must not keep the pointer
        // for its later answer.
        ext_pass(c, pass.c_str());
        std::fill(pass.begin(), pass.end(), 0);
        return;
    }
    int ok = check_password(p, pass.c_str());
    std::fill(pass.begin(), pass.end(), 0);
    if (!ok) {
        inc_bcons(BCON_BAD_PASSWORD);
        tcp_write_s(c, "%s", my_lang_get("-ERR authentication failed"));
        pass_fail_add(tcp_ip_num(c), p.user);
        return;
    }
    logged_in(c);
}
