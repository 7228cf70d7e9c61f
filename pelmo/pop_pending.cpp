// Stand-ins for the modules of later work that the POP3 server calls (see
// pop_pending.h). Each does nothing, or the least a session needs: there is
// no user index, no bulletin, no scheduled command, no statistics file, no
// manager channel, no external authenticator or slave process, and no
// mailbox store (a logged-in session has no messages). The work that builds
// a module removes its stand-ins from here.
#include "pop_pending.h"

#include "pelmo.h"
#include "server.h"
#include "vdomain.h"

int nusers = 0;

int users_init() { return 1; }
int save_userf() { return 1; }
void bull_init() {}
void bull_find() {}
void regular_init() {}
void regular_execute() {}
void pf_init() {}
void close_stats() {}
void online() {}
void access_rewrite() {}
void cmd_status(int) {}

namespace pop {
void pf_start(int) {}
void pf_end(int) {}
} // namespace pop

// The greeting without template macros: "+OK ", the text, CR LF.
std::string fmt_welcome(const char *tmpl, int) { return std::string("+OK ") + tmpl + "\r\n"; }

void cmd_pelmoxtra(int c, char *, int) { tcp_write_s(c, "-ERR manager commands are not available"); }

// Session end without a store: QUIT answers and closes.
void cmd_quit(int c)
{
    if (pchan[c].state == S_TRANS) tcp_write_s(c, "+OK bye %s", vdm(pchan[c].user));
    else tcp_write_s(c, "+OK bye");
    pchan[c].state = S_IDLE;
    tcp_close(c);
}

void cmd_quit2(int) {}
void pchan_close(int c) { pchan[c].state = S_IDLE; }
void cmd_xpelmo(int c, char *) { tcp_write_s(c, "-ERR Invalid command"); }
void cmd_transaction(int c, const char *, char *) { tcp_write_s(c, "-ERR Invalid command"); }
