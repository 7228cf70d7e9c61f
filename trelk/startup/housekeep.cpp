// Housekeeping scheduler of the SMTP server: the tick that the engine runs
// after every pass of its loop (the session layer's background event, the
// exit-marker check, smart-reload slices and the timed jobs), the exit
// marker stop, the list of recent unknown user names, the list of this
// host's own names and the hashed drop directory of a user. Serves the
// engine, the manager commands, recipient lookup and local delivery.
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ov_conf/ov_conf.h"
#include "dotlock.h"
#include "spool_hash.h"
#include "chan.h"
#include "alias.h"
#include "domuser.h"
#include "lookup.h"
#include "pending.h"
#include "queue.h"
#include "mfilter.h"
#include "proto.h"
#include "startup.h"

enum {
    MOD_HOUSE = 4,
    ROUND_MIN = 2,      // seconds between rounds before the marker is checked
    ROUND_FULL = 5,     // seconds between full rounds
    SLICE_GAP = 8,      // smart reload: a slice after more than this
    COUNT_GAP = 900,    // per-IP ageing and domain users
    BOMB_GAP = 360,     // mail-bomb decay
    FLUSH_GAP = 10,     // log flush and dump rotation
    ALIAS_GAP = 300,    // alias reload
    DUMP_MAX = 2048000, // data dump size that starts a new one
    CACHE_LINE = 255
};

static int64_t last_time, last_reloadtick, last_count, last_cachecheck, last_cachemtime;
static int64_t last_exitcheck; // the second the exit marker was last looked for
static int64_t last_bomb, last_flush, last_alias;
static std::vector<std::string> first_autohost; // own host names, newest first

void misc_init(int reload)
{
    first_autohost.clear();
    if (reload) return;
    last_time = last_reloadtick = last_count = last_cachecheck = last_cachemtime = 0;
    last_exitcheck = 0;
    last_bomb = last_flush = last_alias = 0;
}

void autohost_store(const char *dom)
{
    if (dom) first_autohost.insert(first_autohost.begin(), dom);
}

int autohost_find(const char *who)
{
    if (!who) return 0;
    for (const std::string &d : first_autohost)
        if (strcasecmp(d.c_str(), who) == 0) return 1;
    return 0;
}

void baduser_add(const char *s)
{
    if (!s) return;
    int i = 0;
    for (; i < BADNAME_MAX && badnames[i]; i++)
        if (strcmp(badnames[i], s) == 0) {
            badnamect[i]++;
            return;
        }
    if (i == BADNAME_MAX) { // full: the oldest name leaves
        free(badnames[0]);
        memmove(badnames, badnames + 1, sizeof(badnames[0]) * (BADNAME_MAX - 1));
        memmove(badnamect, badnamect + 1, sizeof(badnamect[0]) * (BADNAME_MAX - 1));
        i = BADNAME_MAX - 1;
    }
    badnames[i] = strdup(s);
    badnamect[i] = 1;
}

void alias_relayhook() { alias_reload(last_alias, 1); }

void add_hash(char *dir, char *xto, int oldfubar)
{
    char user[HASH_MAX + 1] = "";
    const char *inv = ovc_get(M_INVALID_CHARS);
    hash_new(dir, xto, inv ? inv : "", atoi(ovc_get(M_HASH)), 0, user, oldfubar);
    size_t l = strlen(dir);
    if (l < HASH_MAX && (l == 0 || (dir[l - 1] != '/' && dir[l - 1] != '\\'))) strcat(dir, "/");
    ncpy(xto, user, HASH_MAX);
}

void check_exit()
{
    FILE *f = fopenmonitor("housekeep", __LINE__, sentrel_exitname(), "r");
    if (!f) return;
    fclosemonitor("housekeep", __LINE__, f);
    unlink(sentrel_exitname());
    XMSG(4, MOD_HOUSE, "*************** terminating via sentrel ***************");
    sentrel_unpacify();
    trelk_stopchildren();
    write_stats(dlog_date(), 0);
    realexit = 1;
    exit(0);
}

// The watched cache file and its interval from cache_clear_file (0: off).
static int cache_watch(std::string &file)
{
    char bf[CACHE_LINE + 1];
    ncpy(bf, ovc_get(M_CLEARCACHE), CACHE_LINE);
    char *p = bf;
    while (*p == ' ' || *p == '\t') p++;
    char *e = p + strcspn(p, " \t");
    file.assign(p, e - p);
    if (!*e) return 0;
    int secs = atoi(e + strspn(e, " \t"));
    if (secs < 1 || file.empty()) return 0;
    return secs < 60 ? 60 : secs;
}

// Clears the lookup answer cache when the watched file changed.
static void cache_check(int64_t now, const std::string &file, int secs)
{
    if (secs <= 0 || now - last_cachecheck <= secs) return;
    last_cachecheck = now;
    FILE *f = fopenmonitor("housekeep", __LINE__, file.c_str(), "r");
    if (!f) return;
    int64_t m = file_mod(f);
    fclosemonitor("housekeep", __LINE__, f);
    if (m <= last_cachemtime) return;
    last_cachemtime = m;
    XMSG(4, MOD_HOUSE, "** Authentication data file modified, clearing cache");
    lookup_cacheclear();
}

// Starts a new data dump once the current one passed its size.
static void dump_rotate()
{
    if (!logdump) return;
    fflush(logdump);
    if (file_length(logdump) <= DUMP_MAX) return;
    fclosemonitor("housekeep", __LINE__, logdump);
    logdump = nullptr;
    std::string dir = msg_logdir();
    unlink((dir + "trelkdump3.log").c_str());
    rename((dir + "trelkdump2.log").c_str(), (dir + "trelkdump3.log").c_str());
    rename((dir + "trelkdump1.log").c_str(), (dir + "trelkdump2.log").c_str());
    logdump = fopenmonitor("housekeep", __LINE__, (dir + "trelkdump1.log").c_str(), "w");
    if (!logdump) XMSG(4, MOD_HOUSE, "*** ERROR *** Couldn't open data dump (%s)\n", filemsg());
}

// The 900-second jobs: per-IP ageing and the domain-user file.
static void count_jobs()
{
    fromip_age();
    XMSG(2, MOD_HOUSE, "** Aging fromip records");
    const char *du = ovc_get(M_DOMUSER);
    char reason[1024] = "";
    if (du && *du && !domuser_reload(du, reason))
        XMSG(2, MOD_HOUSE, "** %s not loaded: %s\n", du, reason);
}

// The jobs of a full round (about every 5 seconds).
static void full_round(int64_t now, const std::string &cfile_watch, int secs)
{
    dotlock_idle();
    stats_ping();
    if (now - last_count > COUNT_GAP) {
        last_count = now;
        count_jobs();
    }
    cache_check(now, cfile_watch, secs);
    if (now - last_bomb > BOMB_GAP) {
        last_bomb = now;
        bomb_crunch();
    }
    if (now - last_flush > FLUSH_GAP) {
        dump_rotate();
        if (!flushlog && logfile) fflush(logfile);
        last_flush = now;
    }
    if (now - last_alias > ALIAS_GAP) {
        alias_reload(last_alias, 0);
        last_alias = now;
    }
    last_time = now;
    que_scan(nullptr);
    que_scanspool();
}

void misc_background()
{
    cmd_clear_fp(0);
    std::string watch;
    int secs = cache_watch(watch);
    cmd_event(0, nullptr, CE_BACKGROUND);
    int64_t now = lib_timesec();
    if (now - last_time < ROUND_MIN) return;
    // Once a second is soon enough for the marker, and saves a failed open
    // on every pass of a busy loop.
    if (now != last_exitcheck) {
        last_exitcheck = now;
        check_exit();
    }
    reload_retrycheck();
    if (now - last_reloadtick > SLICE_GAP) {
        last_reloadtick = now;
        reload_tick();
    }
    if (now - last_time < ROUND_FULL) return;
    full_round(now, watch, secs);
}
