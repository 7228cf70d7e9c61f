// The POP manager client's forms of the POP3 server's services (pelmo.h)
// that the shared configuration loader and mailbox store call: no pools,
// no profiling, no channels (a write sends nothing and reports success),
// an empty session table, and the real host name, with which the manager
// password file is scrambled exactly as the server reads it. The client
// links the real virtual-domain module, so it checks bulletin domains
// against the configured tables.
#include <unistd.h>

#include "log.h"
#include "pelmo.h"
#include "sysutil.h"

int nusers = 0;
pop3chan pchan[POP_MAXCHAN];

void tcp_init_poptimeout() {}
int schan_init(int) { return 1; }
int achan_init(int) { return 1; }
int acache_init() { return 1; }

int tcp_state(int) { return 0; }
const char *tcp_ip_name(int) { return ""; }
int tcp_write(int, const char *, int) { return 1; }
void tcp_write_noerrors(int) {}

namespace pop {
void pf_start(int) {}
void pf_end(int) {}

const char *tcp_hostname()
{
    static char bf[SYS_HOSTNAME_MAX + 1];
    std::string h = sys_hostname();
    if (h.empty()) {
        log_error("tcp: Can't get host name");
        return "";
    }
    ncpy(bf, h.c_str(), SYS_HOSTNAME_MAX);
    return bf;
}
} // namespace pop
