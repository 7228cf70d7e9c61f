// The POP-side libraries' hold on the program's services (popenv.h): the
// installed pop_env with the "none" forms for what a program lacks, the
// host name, and the logging calls of log.h, which hand every message to the
// installed sink.
#include "popenv.h"
#include "sysutil.h"
#include "wild.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "lib.h"
#include "log.h"
#include "pmtypes.h"

namespace {

// The single installed copy, which popenv() hands out by reference: a second popenv_install
// changes what holders of an earlier reference see.
pop_env env;
bool installed = false;

int no_table() { return 1; }
int no_line(char *) { return 1; }
void no_timeout() {}
int no_pool(int) { return 1; }
void no_profile(int) {}
int closed_state(int) { return 0; }
const char *no_peer(int) { return ""; }
int closed_write(int, const char *, int) { return -1; }
void no_flag(int) {}
int no_users() { return 0; }

const char *system_hostname()
{
    // The name lives in this one buffer, so each successful call overwrites what an earlier call
    // returned, and callers must not free it.
    static char bf[SYS_HOSTNAME_MAX + 1];
    std::string h = sys_hostname();
    if (h.empty()) h = sys_hostname(); // a second try, as the server always made
    if (h.empty()) {
        // Logging goes through popenv(), so this function can run only after installation has
        // finished.
        log_error("tcp: Can't get host name\n");
        return "";
    }
    ncpy(bf, h.c_str(), SYS_HOSTNAME_MAX);
    return bf;
}

// Keeps a service the program supplied and fills only a null one. Both arguments must give the
// same F, so a fallback with the wrong signature does not compile.
template <class F> void fill(F &slot, F none)
{
    if (!slot) slot = none;
}

const pop_log_sink &sink() { return *popenv().log; }

} // namespace

void popenv_install(const pop_env &e)
{
    env = e;
    // sink() dereferences this pointer unchecked, so it must never stay null.
    if (!env.log) env.log = pop_stdout_log();
    // The line is passed as an argument to "%s", so a percent sign in it is not read as a format.
    wild_find_set_log([](const char *line) { log_error("%s", line); });
    fill(env.init_vdm, no_table);
    fill(env.vpath_add, no_line);
    fill(env.add_vdomain, no_line);
    fill(env.tcp_init_poptimeout, no_timeout);
    fill(env.schan_init, no_pool);
    fill(env.achan_init, no_pool);
    fill(env.acache_init, no_table);
    fill(env.pf_start, no_profile);
    fill(env.pf_end, no_profile);
    fill(env.tcp_state, closed_state);
    fill(env.tcp_ip_name, no_peer);
    fill(env.tcp_write, closed_write);
    fill(env.tcp_write_noerrors, no_flag);
    fill(env.hostname, system_hostname);
    fill(env.nusers, no_users);
    // Without a table the count must be zero, or popenv_session would compute records from a null
    // pointer.
    if (!env.sessions) env.nsessions = 0;
    // Set last, so popenv() never hands out a half-filled table.
    installed = true;
}

const pop_env &popenv()
{
    if (!installed) {
        // Written straight to stderr, because log_error would itself call popenv() and come back
        // here.
        fputs("POP-side services used before the program installed them (popenv_install)\n", stderr);
        abort();
    }
    return env;
}

pop3chan *popenv_session(int c)
{
    const pop_env &e = popenv();
    // With 1024 sessions, channels 0 to 1023 give a record, while -1 and 1024 give null.
    return c >= 0 && c < e.nsessions ? &e.sessions[c] : nullptr;
}

const char *pop::tcp_hostname() { return popenv().hostname(); }

void log_error(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    sink().write(LOG_ERROR, fmt, ap);
    va_end(ap);
}

void pop::filemsg(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    // This kind lets the sink add the errno text, so nothing that could change errno belongs
    // before this call.
    sink().write(POP_LOG_SYSERR, fmt, ap);
    va_end(ap);
}

void log_info(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    sink().write(LOG_INFO, fmt, ap);
    va_end(ap);
}

void log_debug(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    sink().write(LOG_DEBUG, fmt, ap);
    va_end(ap);
}

int get_loglvl() { return sink().get_level(); }
void set_loglvl(int level) { sink().set_level(level); }
const char *get_loglvl_name(int i) { return sink().level_name(i); }
int get_loglvl_id(const char *s) { return sink().level_id(s); }
void set_log_flush(int x) { sink().set_flush(x); }
int log_flush() { return sink().get_flush(); }
