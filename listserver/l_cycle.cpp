// The scan cycle of the list server: the scan of every list's addresses
// and of the command address, the day change that runs the daily jobs,
// the reload checks of "lists.dat" and the configuration file, the wait
// between cycles and each list's hourly throttle.
#include <sys/stat.h>
#include <unistd.h>

#include "corvel.h"
#include "l_lib.h"
#include "l_locks.h"
#include "l_mail.h"
#include "l_svr.h"

// Set by check_newmail before a list's addresses are scanned, to the list name cut to 200
// characters plus "-request". A throttled list is skipped before this point and leaves the
// previous value in place.
std::string list_member_name;

// Directs the log to the list's file when logs are kept per list.
static void log_for_list(const List *l)
{
    if (ini_true(I_SEPARATE_LOGS)) log_setlist(l ? l_str(l, L_LIST) : "");
}

// A null list, or one without a domain, gives the bare address as the directory name. Otherwise
// the domain follows after "@", so lists with the same name in different domains get separate
// directories.
std::string pickup_dir(const List *l, const std::string &address)
{
    std::string dir = ini_get(I_CORVEL_PATH) + "/in/" + address;
    if (l && !l_str(l, L_DOMAIN).empty()) dir += "@" + l_str(l, L_DOMAIN);
    return dir;
}

void scan_pickup(List *l, const std::string &address, int mode)
{
    for (const std::string &f : dir_scan(pickup_dir(l, address) + "/*.*")) {
        struct stat st;
        // lstat does not follow links, so a link is skipped here just like a directory or a file
        // that vanished since the listing.
        if (lstat(f.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // The position and recipient files kept beside a file in hand.
        if (match_wild("*.pos", f) || match_wild("*.rcpt", f) || match_wild("*.tmp", f)) continue;
        imsg("Processing %s\n", f.c_str());
        // A retry result ends the scan of this address. The files after this one are left in place
        // for a later cycle.
        if (process_single(l, f, mode, false) == SEND_RETRY) return;
    }
}

void list_scan(List *l, const std::string &address, int mode)
{
    scan_pickup(l, address, mode);
    // The mask keeps the index within the four entries whatever mode holds. The first and last
    // entries both mean no suffix.
    static const char *const suffix[] = {"", "-request", "-bounce", ""};
    scan_drop(l, suffix[mode & 3], mode);
    list_remove_now(l);
}

// With recorded at -1 and yday 41 the day is stored but false is returned, so a restart does not
// run the daily jobs. When yday becomes 42 the result is true, once.
bool day_change(int &recorded, int yday)
{
    if (yday == recorded) return false;
    bool run = recorded >= 0;
    recorded = yday;
    return run;
}

void daily_jobs(List *l)
{
    list_lang_change(l);
    log_for_list(l);
    dmsg("Daily jobs for list (%.200s)", l_str(l, L_LIST).c_str());
    digest_send(l);
    remove_send(l);
}

void check_newmail(time_t now)
{
    static int today = -1;
    struct tm tmv;
    localtime_r(&now, &tmv);
    for (List &l : lists) {
        list_lang_change(&l);
        log_for_list(&l);
        // The test comes before the scans, so a throttled list leaves its mail where it is and
        // also misses held_cycle. Its daily jobs still run, as they have their own loop below.
        if (throttle_hit_limit(&l, now)) {
            imsg("hit limit of '%ld' for received messages by list '%s' - waiting until hour "
                 "has elapsed",
                 l_num(&l, L_THROTTLE_HOURLY), l_str(&l, L_LIST).c_str());
            continue;
        }
        std::string name = l_nameonly(&l);
        list_member_name = name.substr(0, 200) + "-request";
        list_scan(&l, name, M_LIST);
        list_scan(&l, name + "-request", M_REQUEST);
        list_scan(&l, name + "-bounce", M_BOUNCE);
        held_cycle(&l, now);
    }
    if (day_change(today, tmv.tm_yday))
        for (List &l : lists) daily_jobs(&l);
    // The command address belongs to no list, so the log and language left by the last list are
    // reset before it is scanned.
    log_for_list(nullptr);
    lang_english();
    list_scan(nullptr, "listserv", M_MAISER);
}

void check_config()
{
    static long long last = 0;
    if (ini_get(I_CORVEL_PATH).empty()) return;  // a reload that lost the key
    // The time is taken before the reload, so a change made to the file during the reload shows a
    // newer time at the next check and is loaded then.
    long long t = lib_file_mod(lists_file());
    if (t == last) return;
    list_reload(lists_file());
    last = t;
}

void check_lists()
{
    // Starting at zero makes the first call load the configuration. Later calls do so when the
    // file time differs, even if it went backwards.
    static long long last = 0;
    long long t = lib_file_mod(orvane_conf());
    if (t == last) return;
    ini_reload(orvane_conf());
    list_lock_init();
    last = t;
}

void cycle_wait()
{
    // The wait is cut into ten steps of about a second so that signals and the exit marker are
    // noticed between steps and not after the whole wait.
    for (int i = 0; i < 10 && !endofworld; i++) {
        if (ovsvr_listening()) ovsvr_sleep(1);
        else sleep(1);
        sig_poll();
        if (!endofworld) check_exit_marker();
    }
}

void throttle_reset(List *l, int force, time_t now)
{
    if (!l) return;
    long since = long(now - l->throttle_time_reset);
    // The hour runs from the last reset, not from the clock hour. At exactly 3600 seconds the
    // count still stands; at 3601, or with force, it starts again at zero.
    if (since > 3600 || force) {
        l->throttle_time_reset = now;
        l->throttle_messages_sent = 0;
        imsg("reset throttle usage for list '%s'", l_str(l, L_LIST).c_str());
    } else {
        dmsg("rejected throttle_reset for list '%s' - time since last reset is %ld, and force "
             "was %d",
             l_str(l, L_LIST).c_str(), since, force);
    }
}

void throttle_increment(List *l, time_t now)
{
    if (!l) return;
    // An expired hour is closed first, so this message counts as the first of the new hour.
    throttle_reset(l, 0, now);
    l->throttle_messages_sent++;
}

int throttle_hit_limit(List *l, time_t now)
{
    long limit = l_num(l, L_THROTTLE_HOURLY);
    if (!l || limit <= 0) {
        dmsg("not throttling list '%s' as no throttle_hourly setting found",
             l_str(l, L_LIST).c_str());
        return 0;
    }
    throttle_reset(l, 0, now);
    // With a limit of 100, a count of 99 still lets the list through and 100 stops it.
    if (l->throttle_messages_sent >= limit) {
        imsg("list '%s' has hit hourly throttle limit - sent '%d' with limit of '%ld'",
             l_str(l, L_LIST).c_str(), l->throttle_messages_sent, limit);
        return 1;
    }
    dmsg("list '%s' is within hourly throttle limit - sent '%d' with limit of '%ld'",
         l_str(l, L_LIST).c_str(), l->throttle_messages_sent, limit);
    return 0;
}

// No reset is tried here, so the count may belong to an hour that has already passed.
int throttle_get_count(const List *l) { return l ? l->throttle_messages_sent : 0; }
