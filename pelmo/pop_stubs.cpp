// Stub forms of the POP3 server's services (pelmo.h) for the POP-side
// command-line programs and for tests, until they link the real server
// modules. Each stub does the least harmful thing: tables and pools are not
// kept (lines are accepted and dropped, pools report success with no
// slots), profiling does nothing, every channel is closed (writes give -1,
// no peer, state 0). tcp_hostname is real, because the manager password
// file is scrambled with the host name and the command-line programs must
// read and write it exactly as the server does.
#include <cstring>
#include <unistd.h>

#include "pelmo.h"
#include "sysutil.h"

int nusers = 0;

int init_vdm() { return 1; }
int vpath_add(char *) { return 1; }
int add_vdomain(char *) { return 1; }

void tcp_init_poptimeout() {}
int schan_init(int) { return 1; }
int achan_init(int) { return 1; }
int acache_init() { return 1; }

namespace pop {
void pf_start(int) {}
void pf_end(int) {}
} // namespace pop

int tcp_state(int) { return 0; }
const char *tcp_ip_name(int) { return ""; }
int tcp_write(int, const char *, int) { return -1; }
void tcp_write_noerrors(int) {}

namespace pop {
const char *tcp_hostname()
{
    static char bf[SYS_HOSTNAME_MAX + 1];
    ncpy(bf, sys_hostname().c_str(), SYS_HOSTNAME_MAX);
    return bf;
}
} // namespace pop
