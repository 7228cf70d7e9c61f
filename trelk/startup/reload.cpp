// Configuration reload of the SMTP server (ini_reload): reads the new
// configuration, checks it as start-up does, and only then re-derives the
// run-time state from it. A configuration that cannot be read or fails the
// checks is not taken: the last good configuration, kept as a flat text of
// the file and its includes, is read back and the server goes on with it.
// Called by the manager "reload" command and by the smart reload.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ov_conf/ov_conf.h"
#include "lang.h"
#include "chan.h"
#include "dns.h"
#include "domains.h"
#include "iplist.h"
#include "virt.h"
#include "maillib.h"
#include "mfilter.h"
#include "proto.h"
#include "startup.h"

enum { MOD_RELOAD = 3, RETRY_SECS = 2 };

static std::string good_text;    // last configuration that was taken, flattened
static int good_from_start = 0;  // it was taken at start-up (legacy keys mapped)
static std::string pending_text; // configuration being checked
static std::string retry_path;   // reload to try once more
static int64_t retry_at = 0;     // when (0: none)

// ---- Messages of the configuration library ----

// Messages reported while no log is open yet (start-up), with their level.
struct conf_note {
    int lvl;
    std::string text;
};
static std::vector<conf_note> conf_early;
static int conf_logging = 0; // the main log is open: messages go to it

// One message of the configuration library at log level lvl: warnings
// ("*** Warning *** ") at level 4, notes at info or debug level. Before the
// log is open a warning is printed the way start-up texts are, and every
// message is kept for the log.
static void conf_msg(int lvl, const char *text)
{
    std::string t = text ? text : "";
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
    if (lvl == 4) t = "*** Warning *** " + t;
    else t = "** " + t;
    if (!conf_logging) {
        if (lvl == 4) printf("%s\n", t.c_str());
        conf_early.push_back({lvl, t});
        return;
    }
    XMSG(lvl, MOD_RELOAD, "%s", t.c_str());
}

static void conf_msg_error(const char *text) { conf_msg(4, text); }
static void conf_msg_info(const char *text) { conf_msg(1, text); }
static void conf_msg_debug(const char *text) { conf_msg(2, text); }

void conf_msginit() { ovc_emsg(conf_msg_error, conf_msg_info, conf_msg_debug); }

void conf_msglogopen()
{
    conf_logging = 1;
    int quiet = noprintf;
    noprintf = 1; // the warnings were printed already
    for (const conf_note &n : conf_early) XMSG(n.lvl, MOD_RELOAD, "%s", n.text.c_str());
    noprintf = quiet;
    conf_early.clear();
}

void conf_logswitches(int startup)
{
    const char *d = ovc_get(M_LOGDATA);
    logdata = strcasecmp(d, "true") == 0 ? 2 : strcasecmp(d, "some") == 0 ? 1 : 0;
    logmime = strcasecmp(ovc_get(M_LOGMIME), "true") == 0;
    if (startup) return;
    const char *lvl = ovc_get(M_LOGLEVEL);
    verbose = strcmp(lvl, "info") == 0 || strcmp(lvl, "debug") == 0;
    debose = strcmp(lvl, "debug") == 0;
}

void conf_keepgood(const char *path)
{
    std::string text;
    if (!collate_all(path, text)) {
        XMSG(4, MOD_RELOAD, "*** Error *** Cannot keep a copy of %s: %s", path, filemsg());
        return;
    }
    good_text.swap(text);
    good_from_start = 1;
}

// Writes text to a new private file in dir; its name goes to name.
static int write_private(const std::string &dir, const std::string &text, std::string &name)
{
    std::string tmpl = dir + "trelkconfXXXXXX";
    std::vector<char> bf(tmpl.begin(), tmpl.end());
    bf.push_back(0);
    int fd = mkstemp(bf.data());
    if (fd < 0) return 0;
    name = bf.data();
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += (size_t)n;
    }
    close(fd);
    if (done == text.size()) return 1;
    unlink(name.c_str());
    return 0;
}

// The derived changes that the last good load made to the store and tables.
static void rederive_store()
{
    if (good_from_start) lib_checkoldrbl();
    lib_checkvarious();
    lib_prepdomtable(1);
    lib_prepfastmatchip(1);
    lib_prepfastmatchipconf(M_IPBAN, 1);
    lib_prepfastmatchipconf(M_FORWARDIP, 1);
    misc_init(1); // the own host names are learnt again
    names_init();
}

// Puts the last good configuration back into the store.
static void restore_good(const std::string &workdir)
{
    std::string name;
    if (!write_private(workdir, good_text, name) && !write_private("/tmp/", good_text, name)) {
        XMSG(4, MOD_RELOAD, "*** FATAL *** Cannot restore the previous configuration: %s", filemsg());
        do_die();
    }
    ovc_clear();
    int r = ovc_read(name.c_str());
    unlink(name.c_str());
    if (r != 0) {
        XMSG(4, MOD_RELOAD, "*** FATAL *** Cannot restore the previous configuration:%s", ovc_serrors());
        do_die();
    }
    rederive_store();
    XMSG(4, MOD_RELOAD, "*** Reload failed, still running on the previous configuration");
}

// Reads path and runs the start-up checks; 0 with a reason when not usable.
static int read_and_check(const char *path, std::string &why)
{
    ovc_clear();
    if (ovc_read(path) != 0) {
        why = std::string("Cannot load config file:") + ovc_serrors();
        return 0;
    }
    if (!collate_all(path, pending_text)) {
        why = std::string("Cannot load config file:") + path;
        return 0;
    }
    int r = lib_checkvarious();
    if (r == 1) why = "Invalid drop_path setting(s)";
    else if (r != 0) why = "vdomain setting with same domain as a host_domain entry";
    else if (!lib_checkdirs()) why = "Problems with directory access";
    return why.empty();
}

// Switches between flushing and open logs when log_flush changed.
static void reload_logs()
{
    std::string name = msg_logname();
    printf("** Using logfile %s\n", name.c_str());
    int nflush = strcmp(ovc_get(M_XFLUSH), "true") == 0;
    if (nflush == flushlog) return;
    flushlog = nflush;
    if (flushlog) {
        msg_closelog();
        dlog_close();
        printf("** Using flushing logfile\n");
        return;
    }
    printf("** Opening logfile %s\n", name.c_str());
    if (!msg_openlog()) printf("Oops\n");
    dlog_open();
}

// Re-opens the data dump for appending when dump_data is on.
static void reload_dump()
{
    if (logdump) fclosemonitor("reload", __LINE__, logdump);
    logdump = nullptr;
    if (!ovc_true(M_DUMPDATA)) return;
    std::string dump = std::string(msg_logdir()) + "trelkdump1.log";
    logdump = fopenmonitor("reload", __LINE__, dump.c_str(), "a");
    if (!logdump) XMSG(4, MOD_RELOAD, "*** ERROR *** Couldn't open data dump (%s)\n", filemsg());
}

// Re-derives the run-time state from the configuration just taken.
static void apply_new()
{
    verbose = debose = 0;
    mxc_age(1);
    XMSG(4, MOD_RELOAD, "*** Reload Done *** %s", ovc_serrors());
    misc_init(1);
    lang_init();
    cmd_init(1);
    if (!cmd_vrobot_start()) do_die();
    lib_prepdomtable(1);
    lib_prepfastmatchip(1);
    lib_prepfastmatchipconf(M_IPBAN, 1);
    lib_prepfastmatchipconf(M_FORWARDIP, 1);
    names_init();
    virt_reread();
    fromip_limits();
    reload_logs();
    alias_relayhook();
    noprintf = strcmp(ovc_get(M_QUIET), "false") != 0;
    if (noprintf) printf("******** now running quietly\n");
    XMSG(4, MOD_RELOAD, "*** config file reloaded on %s", smtp::rcvd_date());
    reload_dump();
    conf_logswitches(0);
}

// One attempt; a first failed read is tried again RETRY_SECS later.
static int reload_try(const std::string &path, int last_try)
{
    std::string workdir = ovc_get(M_WORK);
    std::string why;
    if (!read_and_check(path.c_str(), why)) {
        XMSG(4, MOD_RELOAD, "*** ERROR *** %s", why.c_str());
        int unreadable = why.compare(0, 23, "Cannot load config file") == 0;
        restore_good(workdir);
        if (unreadable && !last_try) {
            retry_path = path;
            retry_at = lib_timesec() + RETRY_SECS;
            XMSG(4, MOD_RELOAD, "** Trying the reload again in %d seconds", RETRY_SECS);
        }
        return 0;
    }
    good_text.swap(pending_text);
    pending_text.clear();
    good_from_start = 0;
    apply_new();
    return 1;
}

int ini_reload(const char *conffile)
{
    std::string path = conffile && *conffile ? conffile : cfile;
    XMSG(4, MOD_RELOAD, "*** config file began reloading on %s", smtp::rcvd_date());
    retry_at = 0;
    return reload_try(path, 0);
}

void reload_retrycheck()
{
    if (!retry_at || lib_timesec() < retry_at) return;
    retry_at = 0;
    XMSG(4, MOD_RELOAD, "*** config file began reloading on %s", smtp::rcvd_date());
    reload_try(retry_path, 1);
}
