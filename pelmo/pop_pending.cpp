// Stand-ins for the modules of later work that the POP3 server calls (see
// pop_pending.h). Each does nothing, or the least a session needs: there is
// no scheduled command, no profiling and no expiry run. The
// work that builds a module removes its stand-ins from here.
#include "pop_pending.h"

#include "pelmo.h"
#include "server.h"
#include "slavepool.h"
#include "vdomain.h"

void regular_init() {}
void regular_execute() {}
void pf_init() {}
void pf_disp(int) {}
int schan_expire(int, int) { return 0; }

namespace pop {
void pf_start(int) {}
void pf_end(int) {}
} // namespace pop
