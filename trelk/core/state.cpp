// Process-wide state of the SMTP server shared by its modules: logger
// switches, life-cycle flags, the open log handles and the hooks that the
// engine and the program's start-up fill in. Serves every SMTP module.
#include "orvane.h"

int verbose = 0;
int debose = 0;
int noprintf = 1;
int flushlog = 0;
int hideself = 0;
int logdata = 0;
int logmime = 0;

int64_t ontime = 0;
int realexit = 0;
int schizo = 0;
int gotdns = 0;  // at least one name server is known (startup.h)
int suspend = 0; // run-time mode set by manager commands (startup.h)
int rasmode = 0; // dial-up mode, set like suspend (startup.h)

FILE *logfile = nullptr;
FILE *logdump = nullptr;

int (*tcp_write_hook)(int c, const char *data, int len, int loud) = nullptr;
int (*tcp_isclosing_hook)(int c) = nullptr;
void (*archive_check_hook)() = nullptr;
void (*crash_children_hook)() = nullptr;
