// SMTP server figures: the message counters written to the day's
// statistics file, the performance counters dumped every dump_stats
// minutes, the section profiler for the manager's "profile" command, and
// the empty dial-up and scripting hooks. Raised by the engine, sessions,
// queue, resolver and delivery; written for operators only.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "ov_conf/ov_conf.h"
#include "trelk/core/lib.h"
#include "trelk/core/log.h"
#include "monitor.h"
#include "orvane.h"
#include "stats.h"

// Collects running figures from the rest of the server and appends them as text to files in the
// log directory. Callers raise the global counters directly or through stats_add, which also sorts
// durations into seven time blocks; stats_ping, called repeatedly, decides when stats_dump is due,
// while write_stats produces the message report. The profiler keeps its own table: pf_init must
// switch the sections on, and pf_start and pf_end record nothing until the first pf_disp arms
// them. The state is plain globals without locks, so all of this expects to run on one thread.
enum { MOD_STATS = 8 };

int64_t totrcv, totdbl, totdlv, totsend, tottrash, totque, totunk, totinc, totrej, totgen, totleak;
int64_t totfail = 0;
int64_t totread, totwrite;
// Heap strings filled from index 0 without gaps: the first null entry ends the list. badnamect
// holds the count for the name at the same index.
char *badnames[BADNAME_MAX];
int badnamect[BADNAME_MAX];
int dns[4], auth[4];
int64_t totq, totqnolook, totqnodom, totqbadenv, totqdisco, totqdone;
// Seven slots each, indexed by the result of stats_timeblock.
int64_t totqtime[7], qfirst[7];
int64_t totqwrite, totqkill;
// Time of the last periodic dump in lib_timesec seconds; 0 means none yet, which stats_dump uses
// to choose its heading.
int64_t lastdump = 0;
void (*stats_printrty_hook)(FILE *f, int reset) = nullptr;

// The bounds are inclusive, so 4 gives block 0, 5 gives block 1, 599 gives block 5 and 600 gives
// block 6. A negative time lands in block 0, so the result always fits the seven-slot arrays.
int stats_timeblock(int64_t secs)
{
    static const int64_t upper[6] = {4, 14, 29, 59, 299, 599};
    for (int i = 0; i < 6; i++)
        if (secs <= upper[i]) return i;
    return 6;
}

// Prints a byte counter as bytes below 20480, else as kbytes.
static void print_bytes(FILE *f, const char *bytes_fmt, const char *kb_fmt, int64_t v)
{
    // 20479 is printed as bytes, 20480 as 20 kbytes; the division drops the remainder. Both
    // formats must take exactly one long long.
    if (v < 20480) fprintf(f, bytes_fmt, (long long)v);
    else fprintf(f, kb_fmt, (long long)(v / 1024));
}

// Writes the bad user names; with frag the list is emptied.
static void print_badnames(FILE *f, int frag)
{
    int n = 0;
    while (n < BADNAME_MAX && badnames[n]) n++;
    if (n == 1) fprintf(f, "\nLast bad username\n");
    else if (n > 1) fprintf(f, "\nLast %d bad usernames\n", n);
    for (int i = 0; i < n; i++) {
        fprintf(f, "%20s: %d times\n", badnames[i], badnamect[i]);
        if (frag) {
            // The entry must be cleared after the free, since a null pointer is what marks the end
            // of the list for the next report.
            free(badnames[i]);
            badnames[i] = nullptr;
            badnamect[i] = 0;
        }
    }
}

// Appends the report to the file named after date, four characters read as day and month, or after
// 0000 when date is null. The message totals are left as they are; frag empties the bad names and
// is passed on to the failure and retry printers.
void write_stats(const char *date, int frag)
{
    char d[5] = "0000";
    if (date) ncpy(d, date, 4);
    std::string name = std::string(msg_logdir()) + "ov" + d + ".sta";
    // This must come after the file name is built: without frag the name keeps the caller's date
    // and only the heading changes. A heading date of 0407 reads as day 04 of month 07.
    if (!frag) ncpy(d, dlog_date(), 4); // heading shows today
    FILE *f = fopenmonitor_mode("stats", __LINE__, name.c_str(), "a", PERM_LOG);
    if (!f) return;
    fprintf(f, "Message Statistics for day %c%c of month %c%c\n", d[0], d[1], d[2], d[3]);
    const struct { const char *fmt; int64_t v; } rows[] = {
        {"Messages     received: %lld\n", totrcv}, {"Messages local/remote: %lld\n", totdbl},
        {"Messages    delivered: %lld\n", totdlv}, {"Messages      sent on: %lld\n", totsend},
        {"Messages      gave up: %lld\n", tottrash}, {"Messages      pending: %lld\n", totque},
        {"Messages   to unknown: %lld\n", totunk}, {"Messages   incomplete: %lld\n", totinc},
        {"Messages     rejected: %lld\n", totrej}};
    for (auto &r : rows) fprintf(f, r.fmt, (long long)r.v);
    print_bytes(f, "\nTotal bytes read: %lld", "\nTotal kbytes read: %lld", totread);
    print_bytes(f, "   Total bytes written %lld\n", "   Total kbytes written %lld\n", totwrite);
    lib_printfails(f, frag);
    if (stats_printrty_hook) stats_printrty_hook(f, frag);
    print_badnames(f, frag);
    fprintf(f, "\n");
    fclosemonitor("stats", __LINE__, f);
}

// The type picks the group and value1 the counter in it, or the seconds to sort for type 1. For
// type 4, value1 6 files value2 seconds in a time block; for type 5, value2 is the amount to add.
// Unknown types and out-of-range indexes are ignored without a trace.
void stats_add(int type, int value1, int value2)
{
    // The order fixes the meaning of value1 for type 4, so a new counter must not be inserted in
    // the middle.
    int64_t *q[6] = {&totq, &totqnolook, &totqnodom, &totqbadenv, &totqdisco, &totqdone};
    if (type == 1) qfirst[stats_timeblock(value1)]++;
    else if (type == 2 && value1 >= 0 && value1 < 4) dns[value1]++;
    else if (type == 4 && value1 >= 0 && value1 < 6) (*q[value1])++;
    else if (type == 4 && value1 == 6) totqtime[stats_timeblock(value2)]++;
    else if (type == 5 && value1 == 0) totqwrite += value2;
    else if (type == 5 && value1 == 1) totqkill += value2;
    else if (type == 6 && value1 >= 0 && value1 < 4) auth[value1]++;
}

// Cheap enough to call often, as it returns until the interval has passed. An empty setting means
// 60 minutes, but a written 0 is raised to 5; the upper limit is 720.
void stats_ping()
{
    int mins = atoi(ovc_get(M_DUMPSTATS));
    if (mins <= 0 && !*ovc_get(M_DUMPSTATS)) mins = 60;
    if (mins < 5) mins = 5;
    if (mins > 720) mins = 720;
    int64_t now = lib_timesec();
    if (now - lastdump < (int64_t)mins * 60) return;
    // The dump must run before lastdump moves, because it computes the elapsed time from the old
    // value. The time moves on even when the file could not be opened, so the next try waits a
    // full interval.
    stats_dump();
    lastdump = now;
}

// Prints seven time-block counters with the given format.
static void print_blocks(FILE *f, const char *fmt, const int64_t *b)
{
    fprintf(f, fmt, (long long)b[0], (long long)b[1], (long long)b[2], (long long)b[3],
            (long long)b[4], (long long)b[5], (long long)b[6]);
}

// Appends a snapshot and clears none of the counters it prints.
void stats_dump()
{
    std::string name = std::string(msg_logdir()) + "ov" + dlog_date() + ".dmp";
    FILE *f = fopenmonitor_mode("stats", __LINE__, name.c_str(), "a", PERM_LOG);
    if (!f) {
        XMSG(4, MOD_STATS, "*** Eeep! Can't open stats dump file: %s", filemsg());
        return;
    }
    int64_t now = lib_timesec();
    char stamp[64];
    ncpy(stamp, log_date(), sizeof stamp - 1);
    if (lastdump == 0) {
        fprintf(f, "----------- Stats dump at %s (%lld seconds) ----------- (first one since startup)\n",
                stamp, (long long)now);
    } else {
        // For example, 3725 seconds print as 01 hours, 02 mins, 05 seconds.
        int64_t s = now - lastdump;
        fprintf(f, "----------- Stats dump at %s (%lld seconds) ----------- for the last %02d hours, %02d mins, %02d seconds\n",
                stamp, (long long)now, (int)(s / 3600), (int)(s % 3600 / 60), (int)(s % 60));
    }
    // An uptime of 93784 seconds prints as 1 days, 02 hours, 03 minutes.
    int64_t up = now - ontime;
    fprintf(f, "Uptime: %d days, %02d hours, %02d minutes\n\n", (int)(up / 86400),
            (int)(up % 86400 / 3600), (int)(up % 3600 / 60));
    fprintf(f, "DNS: %d lookups, %d cache hits, %d successes, %d fails\n", dns[0], dns[1], dns[2],
            dns[3]);
    fprintf(f, "Auth: %d lookups, %d lookup cache hits, %d AUTH checks, %d AUTH check cache hits\n",
            auth[0], auth[1], auth[2], auth[3]);
    print_blocks(f, "Process times (seconds): %lld < 5, %lld < 15, %lld < 30, %lld < 60,  %lld < 300, %lld < 600, %lld >600\n", totqtime);
    fprintf(f, "Processing: %lld total, %lld failed DNS lookup, %lld unresponsive remote server, %lld rejected envelopes, %lld disconnects, %lld done\n",
            (long long)totq, (long long)totqnolook, (long long)totqnodom, (long long)totqbadenv,
            (long long)totqdisco, (long long)totqdone);
    print_blocks(f, "First-time wait (seconds): %lld < 5, %lld < 15, %lld < 30, %lld < 60, %lld < 300, %lld < 600, %lld >600\n", qfirst);
    fprintf(f, "Q file throughput: %lld written, %lld deleted\n", (long long)totqwrite,
            (long long)totqkill);
    fprintf(f, "Messages: Total in %lld, local %lld, remote %lld, failed %lld, and %lld qfiles remain. Received %lld kb, Sent %lld kb of mail\n",
            (long long)totrcv, (long long)totdlv, (long long)totsend, (long long)tottrash,
            (long long)totque, (long long)(totread / 1024), (long long)(totwrite / 1024));
    fprintf(f, "\n");
    fclosemonitor("stats", __LINE__, f);
}

// Profiler state of one section.
struct pf_section {
    const char *name;
    int on;
    // The prefixes t, m and s stand for total, maximum and start of the current run; delta fields
    // are in milliseconds, cpu fields in ticks of 1/60 second.
    int64_t ncalls, tdelta, mdelta, sdelta, tcpu, mcpu, scpu;
};
// The position is the section number that callers pass to pf_start and pf_end, so the order must
// match the PF_ constants. Every section is off until pf_init runs.
static pf_section pf_tab[PF_SECTIONS] = {
    {"poll loop", 0, 0, 0, 0, 0, 0, 0, 0}, {"idle", 0, 0, 0, 0, 0, 0, 0, 0},
    {"drop", 0, 0, 0, 0, 0, 0, 0, 0}, {"que", 0, 0, 0, 0, 0, 0, 0, 0},
    {"send", 0, 0, 0, 0, 0, 0, 0, 0}, {"cmd", 0, 0, 0, 0, 0, 0, 0, 0},
    {"lookup", 0, 0, 0, 0, 0, 0, 0, 0}, {"robot", 0, 0, 0, 0, 0, 0, 0, 0},
    {"auth resp", 0, 0, 0, 0, 0, 0, 0, 0}, {"address", 0, 0, 0, 0, 0, 0, 0, 0},
    {"dropcalc", 0, 0, 0, 0, 0, 0, 0, 0}, {"lib_isme", 0, 0, 0, 0, 0, 0, 0, 0},
    {"select", 0, 0, 0, 0, 0, 0, 0, 0}, {"tcp misc", 0, 0, 0, 0, 0, 0, 0, 0},
    {"tcp cmd", 0, 0, 0, 0, 0, 0, 0, 0}, {"tcp read", 0, 0, 0, 0, 0, 0, 0, 0},
    {"tcp write", 0, 0, 0, 0, 0, 0, 0, 0}, {"tcp_send", 0, 0, 0, 0, 0, 0, 0, 0},
    {"lookup_next", 0, 0, 0, 0, 0, 0, 0, 0}, {"que add", 0, 0, 0, 0, 0, 0, 0, 0},
    {"que remove", 0, 0, 0, 0, 0, 0, 0, 0}, {"select only", 0, 0, 0, 0, 0, 0, 0, 0},
    {"tcp new", 0, 0, 0, 0, 0, 0, 0, 0}, {"cache callback", 0, 0, 0, 0, 0, 0, 0, 0},
    {"read callback", 0, 0, 0, 0, 0, 0, 0, 0}, {"cmd connect", 0, 0, 0, 0, 0, 0, 0, 0},
    {"cmd close", 0, 0, 0, 0, 0, 0, 0, 0}, {"cmd backgnd", 0, 0, 0, 0, 0, 0, 0, 0},
    {"cmd do", 0, 0, 0, 0, 0, 0, 0, 0}, {"cmd data", 0, 0, 0, 0, 0, 0, 0, 0},
    {"send callback", 0, 0, 0, 0, 0, 0, 0, 0}, {"mx bkgnd", 0, 0, 0, 0, 0, 0, 0, 0},
    {"mx success", 0, 0, 0, 0, 0, 0, 0, 0}, {"mx failed", 0, 0, 0, 0, 0, 0, 0, 0},
    {"mx callback", 0, 0, 0, 0, 0, 0, 0, 0}};
static int64_t time_start = 0, cpu_start = 0;
static int pf_started = 0;
// Measuring costs two clock reads per section boundary, one of them a system
// call; the sections are measured only once an operator has asked for the
// table, from that moment on.
static int pf_measuring = 0;

// Process CPU time in ticks of 1/60 second.
static int64_t pf_cputicks()
{
    struct timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    // 1.5 seconds of CPU time give 60 + 30 = 90 ticks. The integer divisor is slightly short, so
    // the very end of a second may already count as the first tick of the next; the value still
    // never falls.
    return (int64_t)ts.tv_sec * 60 + ts.tv_nsec / (1000000000 / 60);
}

// Clears all figures but keeps the names, and stops measuring until the next pf_disp.
void pf_init()
{
    for (auto &s : pf_tab) {
        const char *n = s.name;
        s = pf_section{n, 1, 0, 0, 0, 0, 0, 0, 0};
    }
    pf_started = 0;
    pf_measuring = 0;
}

// Starts the measurements and the profiler's start times.
static void pf_arm()
{
    if (pf_measuring) return;
    pf_measuring = 1;
    // Marks every section as not opened, so that a pf_end whose pf_start came before arming is
    // dropped by the time_start check.
    for (auto &s : pf_tab) s.sdelta = -1;
    time_start = lib_msecs();
    cpu_start = pf_cputicks();
    pf_started = 1;
}

void smtp::pf_start(int pf)
{
    if (!pf_measuring || pf < 0 || pf >= PF_SECTIONS || !pf_tab[pf].on) return;
    pf_tab[pf].sdelta = lib_msecs();
    pf_tab[pf].scpu = pf_cputicks();
    if (!pf_started) {
        time_start = pf_tab[pf].sdelta;
        cpu_start = pf_tab[pf].scpu;
        pf_started = 1;
    }
}

// Needs a pf_start before each call: the start time is not cleared here, so a second pf_end would
// count the same stretch again. Starting a section anew before it ends discards the earlier start.
void smtp::pf_end(int pf)
{
    if (!pf_measuring || pf < 0 || pf >= PF_SECTIONS || !pf_tab[pf].on) return;
    pf_section &s = pf_tab[pf];
    if (s.sdelta < time_start) return; // opened before the measurements started
    int64_t dt = lib_msecs() - s.sdelta, dc = pf_cputicks() - s.scpu;
    s.ncalls++;
    s.tdelta += dt;
    if (dt > s.mdelta) s.mdelta = dt;
    s.tcpu += dc;
    if (dc > s.mcpu) s.mcpu = dc;
}

// The first call arms the profiler and so prints only the column titles; later calls show the
// figures gathered since then, without resetting them.
void pf_disp(int c)
{
    pf_arm();
    tcp_printf(c, "%13s %9s %4s %4s %8s %8s %9s %10s\r\n", "Command", "Calls", "Perc T",
               "Perc CPU", "Average", "Ave cpu", "Peak", "Peak cpu");
    // Elapsed wall and CPU time since arming are the bases of the two percentage columns. Sections
    // may overlap, so a column need not add up to 100.
    double el = (double)(lib_msecs() - time_start), ec = (double)(pf_cputicks() - cpu_start);
    for (auto &s : pf_tab) {
        if (!s.on || s.ncalls == 0) continue;
        double calls = (double)s.ncalls;
        // CPU ticks are converted to milliseconds, so 3 ticks print as 50. The zero checks cover a
        // table asked for within the same millisecond or tick as the arming.
        tcp_printf(c, "%13s %9d %4.1f%% %4.1f%% %8.1f %8.1f %9d %9.0f\r\n", s.name, (int)s.ncalls,
                   el > 0 ? s.tdelta * 100.0 / el : 0.0, ec > 0 ? s.tcpu * 100.0 / ec : 0.0,
                   s.tdelta / calls, s.tcpu * 1000.0 / 60.0 / calls, (int)s.mdelta,
                   s.mcpu / 60.0 * 1000.0);
    }
}

void ras_checkall() {}
void ras_exit() {}
// Answers 1 without dialling anything, while ras_hangup and script_getstate answer 0.
int ras_dial() { return 1; }
int ras_hangup() { return 0; }
void script_init(int) {}
void script_event(int, const char *, int) {}
int script_getstate(int) { return 0; }
