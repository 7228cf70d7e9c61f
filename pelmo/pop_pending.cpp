// Stand-ins for the modules of later work that the POP3 server calls (see
// pop_pending.h). Each does nothing, or the least a session needs: there is
// no scheduled command, no manager channel, no external authenticator or
// slave process, and no folder commands. The work that builds
// a module removes its stand-ins from here.
#include "pop_pending.h"

#include "pelmo.h"
#include "server.h"
#include "vdomain.h"

void regular_init() {}
void regular_execute() {}
void pf_init() {}
void online() {}
int achan_first() { return 1; }
void achan_poll() {}
void achan_exit_all() {}
void schan_poll() {}
int schan_first() { return 1; }
void schan_exit_all() {}
void cmd_status(int) {}
int schan_init(int) { return 1; }
int achan_init(int) { return 1; }
int acache_init() { return 1; }

namespace pop {
void pf_start(int) {}
void pf_end(int) {}
} // namespace pop

void cmd_pelmoxtra(int c, char *, int) { tcp_write_s(c, "-ERR manager commands are not available"); }

void cmd_xpelmo(int c, char *) { tcp_write_s(c, "-ERR Invalid command"); }
