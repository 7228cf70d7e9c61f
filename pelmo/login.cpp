// Login commands of the POP3 server: USER with the name checks and the
// virtual-domain mapping, PASS with the throttle and the password check of
// the configured method. Until the mailbox store exists a login ends with
// the session in the transaction state and an empty mailbox.
#include <cstdio>
#include <cstring>
#include <string>

#include "auth.h"
#include "inip.h"
#include "lib.h"
#include "log.h"
#include "ov_conf/ov_conf.h"
#include "server.h"
#include "vdomain.h"
#include "wild.h"

namespace {

void reply(int c, const char *fmt, const char *arg)
{
    char bf[400];
    snprintf(bf, sizeof bf, my_lang_get(fmt), arg);
    tcp_write_s(c, "%s", bf);
}

// Maps the typed name to the login name (suffix, or the local address).
void map_user(int c, const char *name)
{
    pop3chan &p = pchan[c];
    ncpy(p.user, name, 79);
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

// The login without a mailbox store: the session enters the transaction
// state with no messages.
void logged_in(int c)
{
    pop3chan &p = pchan[c];
    char bf[200];
    snprintf(bf, sizeof bf, my_lang_get("+OK %s has %d mail messages"), vdm(p.user), p.nmsgs);
    tcp_write_s(c, "%s", bf);
    p.state = S_TRANS;
}

int check_password(pop3chan &p, const char *pass)
{
    std::string m = ovc_get(M_LOOKUP);
    switch (get_auth_id(m.data())) {
    case AUTH_Quindle: return checkup(p.user, pass);
    case AUTH_NT_User: return auth_lookup(p.user, pass);
    case AUTH_Kerberos:
        log_info("Kerberos authentication not available yet using Unix_User authentication\n");
        break;
    case AUTH_Unix_User: break;
    case AUTH_External:
        log_error("External authentication is not available; login refused");
        return 0;
    default: log_error("No default authentication method set using Unix user/password\n");
    }
    return auth_user(p.user, pass, p.home_dir, &p.uid, &p.gid);
}

} // namespace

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
    if (ovc_true(M_LOWERUSER)) strlwr(name.data());
    if (p.state == S_TRANS) cmd_init_pchan(&p);
    if (name.size() > 80) {
        reply(c, "-ERR Sorry %s invalid username length", p.user);
        inc_bcons(BCON_INVALID_USERNAME_LENGTH);
        log_info("Username length invalid {%s}\n", p.user);
        return;
    }
    if (!ovc_true(M_ALLOW_DDS) && (name.find("../") != std::string::npos || name.find("..\\") != std::string::npos)) {
        reply(c, "-ERR Sorry %s invalid username", p.user);
        log_info("* Possible hacking attempt username {%s}", p.user);
        inc_bcons(BCON_INVALID_USERNAME_POSSIBLE_HACK);
        return;
    }
    p.state = S_AUTH1;
    map_user(c, name.c_str());
    const char *valid = ovc_get_list(C_VALID_USERS);
    if (!valid || !*valid) valid = "*";
    if (list_match(valid, p.user)) {
        p.state = S_AUTH2;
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
    std::string pass = rest ? rest : "";
    pass = pass.substr(0, pass.find_first_of("\r\n"));
    if (pass.empty()) log_info("Zero length password for %s", p.user);
    if (ovc_true(C_PASS_LWR)) strlwr(pass.data());
    int now = (int)lib_timesec();
    if (p.pwtime && now - p.pwtime <= 4) {
        tcp_sleep(c, 10);
        tcp_write_s(c, "%s", my_lang_get("-ERR too soon for another password - try again later"));
        return;
    }
    p.pwtime = now;
    int ok = check_password(p, pass.c_str());
    std::fill(pass.begin(), pass.end(), 0);
    if (!ok) {
        inc_bcons(BCON_BAD_PASSWORD);
        tcp_write_s(c, "%s", my_lang_get("-ERR authentication failed"));
        return;
    }
    logged_in(c);
}
