// POP-side configuration loading (ini_readp) and the small helpers that
// build on the loaded configuration. Serves the POP3 server's start-up and
// reloads and the POP-side command-line programs.
#include "inip.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "ctlpass.h"
#include "lib.h"
#include "log.h"
#include "mailid/mailid.h"
#include "ov_conf/ov_conf.h"
#include "popenv.h"

namespace {

const char *auth_names[AUTH_NMETHODS] = {"quindle", "kerberos", "unix_user", "nt_user", "external"};

// Pool slots that exist after the previous loads. The pools never shrink,
// so this is the largest size applied so far, not the last configured one.
int slave_slots = 0;
int auth_slots = 0;

void conf_error(const char *t) { log_error("%s", t); }
void conf_info(const char *t) { log_info("%s", t); }
void conf_debug(const char *t) { log_debug("%s", t); }

// Stores a value as the global value of key x, whatever domain is current.
void put_global(int x, const char *v)
{
    int did = ovc_get_did();
    ovc_set_did(0);
    ovc_put(x, v);
    ovc_set_did(did);
}

// Fills the POP3 server's virtual-domain and per-domain password tables.
void load_vdomains()
{
    const pop_env &env = popenv();
    env.init_vdm();
    const char *v;
    for (int n = 0; (v = ovc_getn(M_VDOMPASS, n)) != nullptr; n++) {
        std::string line = v;
        if (!line.empty()) env.vpath_add(line.data());
    }
    for (int n = 0; (v = ovc_getn(M_VDOMAIN, n)) != nullptr; n++) {
        std::string line = v, copy = v;
        if (line.empty()) continue;
        if (!env.add_vdomain(line.data())) log_error("Problem with vdomain line %s", copy.c_str());
    }
}

// Gives authent_cache the user count (100 to 1000) when its value is empty.
void size_auth_cache()
{
    if (*ini_get(M_AUTHCACHE)) return;
    int n = std::clamp(popenv().nusers(), 100, 1000);
    put_global(M_AUTHCACHE, std::to_string(n).c_str());
}

// Re-sizes the slave and authenticator pools and the authentication cache.
void init_pools()
{
    const pop_env &env = popenv();
    env.tcp_init_poptimeout();
    int slaves = atoi(ini_get(C_SLV_NUM));
    if (env.schan_init(slave_slots)) slave_slots = std::max(slave_slots, slaves);
    int auths = max_auth();
    if (env.achan_init(auth_slots)) auth_slots = std::max(auth_slots, auths);
    env.acache_init();
}

// Loads the manager password from the password file or the configuration;
// 0 when one is set, 2 when none is available.
int load_manager_password()
{
    const char *work = ini_get(M_WORK);
    std::string workdir = work, conf = mailid_get(0);
    char filepw[CTLPASS_MAX + 1] = "";
    int have_file = pop::get_pass(filepw, workdir.c_str());
    std::string configured = ini_get(C_MAN_PSWD);
    int r = 0;
    if (!configured.empty() && !have_file) {
        log_error("Manager passwords should no longer be stored in %s - saving encrypted form",
                  conf.c_str());
        pop::save_pass(configured.c_str(), workdir.c_str());
        log_error("Please remove manager_password setting from %s.  Use pelmoctl password xyz to "
                  "create new password",
                  conf.c_str());
    } else if (have_file) {
        if (!configured.empty())
            log_error("Manager passwords should no longer be stored in %s - setting ignored",
                      conf.c_str());
        put_global(C_MAN_PSWD, filepw);
    } else {
        log_error("No password is set for manager access - manager commands are refused "
                  "(use pelmoctl password xyz to set one)");
        r = 2;
    }
    std::fill(configured.begin(), configured.end(), 0);
    memset(filepw, 0, sizeof filepw);
    return r;
}

} // namespace

int reread_manager_password()
{
    char filepw[CTLPASS_MAX + 1] = "";
    int changed = pop::get_pass(filepw, ini_get(M_WORK)) && strcmp(filepw, ini_get(C_MAN_PSWD)) != 0;
    if (changed) put_global(C_MAN_PSWD, filepw);
    memset(filepw, 0, sizeof filepw);
    return changed;
}

int ini_readp(const char *inifile)
{
    ovc_emsg(conf_error, conf_info, conf_debug);
    ovc_clear();
    int r = ovc_read(inifile);
    set_log_flush(ovc_true(M_XFLUSH));
    if (r != 0) return r;
    load_vdomains();
    set_loglvl(get_loglvl_id(ini_get(M_LOGLEVEL)));
    size_auth_cache();
    init_pools();
    return load_manager_password();
}

int get_auth_id(char *s)
{
    if (!s) return -1;
    strlwr(s);
    for (int i = 0; i < AUTH_NMETHODS; i++)
        if (strcmp(s, auth_names[i]) == 0) return i;
    return -1;
}

const char *get_auth_name(int i) { return (i >= 0 && i < AUTH_NMETHODS) ? auth_names[i] : ""; }

int max_auth() { return std::clamp(atoi(ini_get(M_NSPAWN)), 0, 10); }

// Joins a configured directory and a file name in the given buffer.
static const char *dir_file(char *bf, size_t sz, int key, const char *s)
{
    snprintf(bf, sz, "%s/%s", ini_get(key), s ? s : "");
    return bf;
}

namespace pop {
const char *file_work(const char *s)
{
    static char bf[1024];
    return dir_file(bf, sizeof bf, M_WORK, s);
}
} // namespace pop

const char *pop::file_sentrel(const char *s)
{
    static char bf[1024];
    return dir_file(bf, sizeof bf, M_SNPATH, s);
}

void lib_sleep(int t) { sleep((unsigned)(t > 0 ? t : 0)); }
