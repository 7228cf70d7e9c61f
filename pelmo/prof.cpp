// Profiling slots of the POP3 server (see prof.h): start and end marks from
// the millisecond clock and the process's CPU clock, totals and peaks per
// slot, and the table the manager's profile command writes to its channel.
#include "prof.h"

#include <cstdarg>
#include <cstdio>
#include <sys/times.h>
#include <unistd.h>

#include "pelmo.h"
#include "server.h"
#include "sysutil.h"

namespace {

// Indexed by slot number, so the order must follow the enum in prof.h; a new slot needs its name
// at the same position.
const char p_name[p_lastp][40] = {
    "poll loop", "idle", "newchan", "user", "pass", "retr", "quit", "getname", "sort user array",
    "check owner", "set owner", "flock", "auth1", "cache check", "drop check", "burst", "burst w msgs",
    "retr chunk", "dummy", "my fopen", "db_get", "write", "fgets", "vassel1", "open bin", "read",
    "sock write", "stat", "list", "apop", "mburst", "other", "dele", "background", "achan_poll",
    "achan_spawn", "schan", "idle_rest", "pass_other", "other1", "other2", "other3", "other4",
    "other5", "reload", "idle_sec", "pass_setd", "pass_pre", "other0", "achan_other", "pass_acache",
    "pass_que", "other6", "pass_home", "select", "other4b"};

pf_slot slots[p_lastp];
int64_t wall_start = -1, cpu_start = -1;

// The range is tested before the array is read. Until pf_init runs, the slots are zeroed and
// therefore disabled, so marks are ignored.
bool usable(int slot) { return slot >= 0 && slot < p_lastp && slots[slot].enabled; }

} // namespace

long pf_clock_rate()
{
    // Asked of the system once and then kept; if sysconf fails with -1, 100 ticks a second is used
    // from then on.
    static long rate = 0;
    if (!rate) rate = sysconf(_SC_CLK_TCK);
    if (rate <= 0) rate = 100;
    return rate;
}

int64_t pf_clock()
{
    struct tms t;
    times(&t);
    // User plus system time of this process; the times of its child processes, which times()
    // reports separately, are left out.
    return (int64_t)t.tms_utime + (int64_t)t.tms_stime;
}

void pop::pf_init()
{
    // Start marks of -1 mean that no measurement is open, so a pf_end that comes first is ignored.
    for (pf_slot &s : slots) s = pf_slot{1, 0, 0, 0, 0, 0, -1, -1};
    wall_start = lib_msecs();
    cpu_start = pf_clock();
}

namespace pop {

// Each slot holds one open measurement: a second start before the end replaces the marks, and the
// earlier time is lost. Different slots may overlap, and each then counts the shared time.
void pf_start(int slot)
{
    if (!usable(slot)) return;
    pf_slot &s = slots[slot];
    s.start_ms = lib_msecs();
    s.start_cpu = pf_clock();
    if (wall_start < 0) {
        wall_start = s.start_ms;
        cpu_start = s.start_cpu;
    }
}

// An end without an open start is not counted: it would add the whole
// clock to the slot.
void pf_end(int slot)
{
    if (!usable(slot) || slots[slot].start_ms < 0) return;
    pf_slot &s = slots[slot];
    // A start at 1000 ms and an end at 1030 ms add 30 to the total, and raise the peak if it was
    // lower.
    int64_t dt = lib_msecs() - s.start_ms, dc = pf_clock() - s.start_cpu;
    s.calls++;
    s.total_ms += dt;
    if (dt > s.peak_ms) s.peak_ms = dt;
    s.total_cpu += dc;
    // The two peaks are kept apart and may come from different calls.
    if (dc > s.peak_cpu) s.peak_cpu = dc;
    // Closes the measurement, so a repeated pf_end does not count the same span twice.
    s.start_ms = s.start_cpu = -1;
}

} // namespace pop

// Points at the live slot, not a copy, so its figures change as measuring goes on.
const pf_slot *pf_get(int slot) { return slot >= 0 && slot < p_lastp ? &slots[slot] : nullptr; }

const char *pf_name(int slot) { return slot >= 0 && slot < p_lastp ? p_name[slot] : ""; }

std::vector<std::string> pf_lines()
{
    std::vector<std::string> out;
    out.push_back(sys_format("%16s %7s %6s %4s %9s %9s %8s %10s", "Command", "Calls", "%T", "%CPU", "Average",
                      "Ave cpu", "Peak", "Peak cpu"));
    // Time since pf_init, the base of the %T column; since slots may overlap, that column need not
    // add up to 100.
    double wall = wall_start < 0 ? 0 : (double)(lib_msecs() - wall_start);
    double cpu = cpu_start < 0 ? 0 : (double)(pf_clock() - cpu_start);
    double rate = (double)pf_clock_rate();
    for (int i = 0; i < p_lastp; i++) {
        const pf_slot &s = slots[i];
        // Skipping slots without calls also keeps the averages below from dividing by zero.
        if (!s.enabled || s.calls == 0) continue;
        double calls = s.calls;
        // CPU ticks are turned into milliseconds: at 100 ticks a second, 6 ticks over 4 calls
        // average 6 * 1000 / 100 / 4 = 15.0. A slot with 50 ms out of 1000 ms elapsed shows 5.0%.
        out.push_back(sys_format("%16s %7d %4.1f%% %4.1f%%  %8.1f  %8.1f %9d %9.0f", p_name[i], s.calls,
                          wall > 0 ? (double)s.total_ms * 100.0 / wall : 0.0,
                          cpu > 0 ? (double)s.total_cpu * 100.0 / cpu : 0.0, (double)s.total_ms / calls,
                          (double)s.total_cpu * 1000.0 / rate / calls, (int)s.peak_ms,
                          (double)s.peak_cpu / rate * 1000.0));
    }
    return out;
}

void pop::pf_disp(int c)
{
    // The lines contain percent signs themselves, so they go through "%s" and never serve as the
    // format.
    for (const std::string &l : pf_lines()) tcp_write_s(c, "%s", l.c_str());
}
