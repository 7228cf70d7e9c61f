// Stand-ins for the modules of later work that the POP3 server calls (see
// pop_pending.h). Each does nothing, or the least a session needs: there is
// no manager channel. The
// work that builds a module removes its stand-ins from here.
#include "pop_pending.h"

#include "pelmo.h"
#include "server.h"
#include "slavepool.h"
#include "vdomain.h"

void online() {}
void cmd_status(int) {}

void cmd_pelmoxtra(int c, char *, int) { tcp_write_s(c, "-ERR manager commands are not available"); }
