// Profiling of the POP3 server's main steps: 56 slots, each counting the
// calls, elapsed milliseconds and CPU time of one measured operation
// (pop::pf_start / pop::pf_end around it, pelmo.h). The manager's profile
// command shows the table (pf_disp). Used by the start-up, the connection
// engine, the background work and the store.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum {
    p_poll, p_idle, p_newchan, p_user, p_pass, p_retr, p_quit, p_getname, p_usort, p_chkowner,
    p_owner, p_flock, p_auth1, p_cache_check, p_mdropcheck, p_burst, p_rburst, p_rchunk, p_dummy,
    p_myfopen, p_db_get, p_write, p_fgets, p_slave1, p_openbin, p_read, p_swrite, p_stat, p_list,
    p_apop, p_mburst, p_other, p_dele, p_background, p_achan_poll, p_achan_spawn, p_schan,
    p_idle_rest, p_pass_other, p_other1, p_other2, p_other3, p_other4, p_other5, p_reload,
    p_idle_sec, p_pass_setd, p_pass_pre, p_other0, p_achan_other, p_pass_acache, p_pass_que,
    p_other6, p_pass_home, p_select, p_other4b, p_lastp
};

// One slot's figures as the table shows them.
struct pf_slot {
    int enabled;
    int calls;
    int64_t total_ms, peak_ms;     // elapsed milliseconds
    int64_t total_cpu, peak_cpu;   // CPU clock ticks
    int64_t start_ms, start_cpu;   // marks of the open measurement, -1 none
};

namespace pop {
void pf_init();                    // every slot enabled and zeroed; the clocks start
void pf_disp(int c);               // the table to channel c
} // namespace pop
int64_t pf_clock();                // the process's CPU time in clock ticks
long pf_clock_rate();              // ticks a second
const pf_slot *pf_get(int slot);   // null outside 0 to 55
const char *pf_name(int slot);     // display name, "" outside 0 to 55
std::vector<std::string> pf_lines(); // the header and one line per slot with calls
