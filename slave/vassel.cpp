// vassel, the POP slave process: the POP3 server starts it with its
// standard input and output on pipes and the server's configuration file as
// its argument, sends one request line at a time ("burst DROP USER",
// "expire DROP USER size N age D", "exit") and reads one reply line for
// each. The burst job takes over the user's mbox drop and bursts it into the
// bin store, away from the server's event loop; the expiry job (expire.cpp)
// removes old mail from the store. Nothing but replies is ever written to
// standard output.
#include "slave.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "dotlock.h"
#include "inip.h"
#include "lang.h"
#include "lib.h"
#include "log.h"
#include "ov_conf/ov_conf.h"
#include "popenv.h"
#include "spool_hash.h"
#include "store.h"
#include "sysutil.h"

namespace {

enum { REQ_MAX = 1023, REASON_MAX = 199 };

void reply(const char *fmt, const char *a, const char *b)
{
    printf(fmt, a, b);
    fflush(stdout);
}


// The parameters of an expire request: the text of line behind the user
// word (user points into copy, the split copy of line), without leading
// blanks and the line end.
std::string expire_params(const char *line, const std::string &copy, const char *user)
{
    if (!user) return "";
    std::string par = line + (user - copy.data()) + strlen(user);
    size_t a = par.find_first_not_of(" \t");
    par = a == std::string::npos ? "" : par.substr(a);
    return par.substr(0, par.find_first_of("\r\n"));
}

} // namespace

void slave_reset(pop3chan *p)
{
    store_release(p);
    memset(p, 0, sizeof *p);
    p->state = S_AUTH1;
    p->uid = p->gid = p->hbna = -1;
    p->clean = 1;
    p->incmd = I_NONE;
    strcpy(p->cfolder, "msg.idx");
}

int get_user_homedir(const char *user, const char *, char *home)
{
    struct passwd *pw = user && *user ? getpwnam(user) : nullptr;
    if (!pw) {
        log_debug("get_user_homedir(): account doesn't exist (%s)", user ? user : "");
        return 0;
    }
    if (home) ncpy(home, pw->pw_dir, 125);
    return 1;
}

void set_user_bindir(pop3chan *p)
{
    const char *bp = ovc_get(C_BIN_PATH);
    p->bindir_dir[0] = 0;
    if (bp && bp[0] == '~') {
        char home[128] = "";
        if (get_user_homedir(p->user, p->pswd, home)) {
            log_debug("set_user_bindir(): using {%s} instead of {%s}", home, bp);
            ncpy(p->bindir_dir, home, 125);
        }
    } else {
        ncpy(p->bindir_dir, bp ? bp : "", 125);
    }
    if (p->bindir_dir[0] && ovc_true(C_HASH_BINDIR)) {
        char dir[HASH_MAX + 1];
        ncpy(dir, p->bindir_dir, HASH_MAX);
        if (hash_new(dir, p->user, ovc_get(M_INVALID_CHARS), atoi(ovc_get(M_HASH)), 0, nullptr, 0) &&
            strlen(dir) <= 125)
            ncpy(p->bindir_dir, dir, 125);
        else p->bindir_dir[0] = 0;
    }
}

int burst(const char *user, const char *drop, char *reason)
{
    int64_t t0 = lib_msecs();
    pop3chan *p = slave_chan();
    slave_reset(p);
    ncpy(p->user, user, 79);
    ncpy(p->drop_dir, drop, 127);
    set_user_bindir(p);
    int ok = 0;
    if (mdrop_check(p) != 0) {
        snprintf(reason, REASON_MAX + 1, "mdrop_check failed");
    } else if (!mdrop_burst(p, nullptr)) {
        snprintf(reason, REASON_MAX + 1, "mdrop_burst failed");
    } else {
        log_info("Burst of %d bytes for %s took %2.2f secs", p->dropsize, p->user,
                 (double)(lib_msecs() - t0) / 1000.0);
        ok = 1;
    }
    slave_reset(p);
    return ok;
}

int slave_request(char *line)
{
    std::string copy = line;
    char *w[100];
    int n = token_split(copy.data(), w, " \t\r\n", 99);
    const char *cmd = n > 0 ? w[0] : "", *drop = n > 1 ? w[1] : "", *user = n > 2 ? w[2] : "";
    char reason[REASON_MAX + 1] = "";
    if (strcmp(cmd, "burst") == 0) {
        if (burst(user, drop, reason)) reply("+OK %s Burst done\n", user, "");
        else reply("-ERR Burst error: %s\n", reason, "");
    } else if (strcmp(cmd, "expire") == 0) {
        int nexp = 0, kbytes = 0;
        std::string par = expire_params(line, copy, n > 2 ? w[2] : nullptr);
        if (expire(user, drop, par.c_str(), reason, &nexp, &kbytes)) {
            char counts[40];
            snprintf(counts, sizeof counts, "%d %d", nexp, kbytes);
            reply("+OK %s Expire done %s\n", user, counts);
        } else {
            reply("-ERR Expire error: %s\n", reason, "");
        }
    } else if (strcmp(cmd, "exit") == 0) {
        log_info("Vassel %s Closing (%s, build date %s)", VASSEL_VERSION, VASSEL_OS, VASSEL_BUILD_DATE);
        return 0;
    } else {
        reply("-ERR %s Invalid command: %s\n", user, cmd);
    }
    return 1;
}

namespace {

// The one session record the jobs work on.
pop3chan job_chan;

// Hands the slave's logger and its one-record session table to the
// POP-side libraries; no pools, tables or channels of the server.
void install_services()
{
    pop_env env;
    env.log = slave_log_sink();
    env.sessions = &job_chan;
    env.nsessions = 1;
    popenv_install(env);
}

} // namespace

pop3chan *slave_chan() { return &job_chan; }

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: vassel CONFIG\n");
        return 2;
    }
    install_services();
    lang_set_log(pop_lang_log);
    dotlock_set_log(pop_lock_log);
    lang_init();
    if (ini_readp(argv[1]) != 0) return 1;
    umask(027);
    inilog();
    dotlock_setid(ovc_get(M_LOCK_ID));
    myflock_set_fcntl(ovc_true(M_LOCK_FCNTL));
    log_info("Vassel %s Starting (%s, build date %s)", VASSEL_VERSION, VASSEL_OS, VASSEL_BUILD_DATE);
    char line[REQ_MAX + 1];
    int go = 1;
    while (go) {
        log_sep_append_rotate();
        if (!fgets(line, sizeof line, stdin)) break;
        go = slave_request(line);
    }
    slave_reset(slave_chan());
    dotlock_exit();
    return 0;
}
