// What the POP-side libraries (configuration loading, the mailbox store,
// the logger) take from the program that runs them: the log sink, the
// virtual-domain tables, the pools and time-outs re-read at every
// configuration load, the profiling hooks, the channels and the session
// table. Every POP-side program (the POP3 server, the slave, the POP manager
// client, the setup program, tests and fuzzers) fills one pop_env and hands
// it over once at start-up with popenv_install, before it loads a
// configuration or logs. Library code reaches the services only through
// popenv().
#pragma once

#include <cstdarg>

struct pop3chan;

// Kinds of message given to a log sink: the levels of log.h (LOG_ERROR,
// LOG_INFO, LOG_DEBUG), or an error about a file or system call whose errno
// text may follow (filemsg).
enum { POP_LOG_SYSERR = 3 };

// A logger form: one message written (the sink applies its level), the
// level and flush controls of log.h.
struct pop_log_sink {
    void (*write)(int kind, const char *fmt, va_list ap);
    int (*get_level)();
    void (*set_level)(int level);
    const char *(*level_name)(int i);
    int (*level_id)(const char *s);
    void (*set_flush)(int x);
    int (*get_flush)();
};

// The command-line programs' logger: error lines on standard output behind
// "Error: ", no date; info and debug dropped; no files.
const pop_log_sink *pop_stdout_log();

// The services. A null function is filled at installation with the form of
// a program that has none: tables and pools not kept (lines accepted and
// dropped, pools report success), no profiling, every channel closed
// (state 0, no peer, writes give -1), no users.
struct pop_env {
    const pop_log_sink *log = nullptr; // null: pop_stdout_log()

    // Virtual domains and per-domain password files (vdomain.h).
    int (*init_vdm)() = nullptr;             // empties and sizes the tables; 1 or 0
    int (*vpath_add)(char *line) = nullptr;  // one vdomain_passwd value; may cut line
    int (*add_vdomain)(char *line) = nullptr; // one derived vdomain line; 1 added, 0 refused

    // Time-outs and pools, re-read at every configuration load.
    void (*tcp_init_poptimeout)() = nullptr;
    int (*schan_init)(int n) = nullptr; // n: slave slots that exist already
    int (*achan_init)(int n) = nullptr; // n: authenticator slots that exist already
    int (*acache_init)() = nullptr;

    // Profiling hooks around measured operation i (0 to 55).
    void (*pf_start)(int i) = nullptr;
    void (*pf_end)(int i) = nullptr;

    // Channels.
    int (*tcp_state)(int channel) = nullptr;
    const char *(*tcp_ip_name)(int channel) = nullptr;
    int (*tcp_write)(int channel, const char *data, int length) = nullptr;
    void (*tcp_write_noerrors)(int flag) = nullptr;

    // The host name, at most 190 characters, "" when unknown. Null, as every
    // program leaves it, gives the system's host name (logged when unknown):
    // the manager password file is scrambled with it, so all POP-side
    // programs must read and write that file with the same name.
    const char *(*hostname)() = nullptr;

    // Users in the POP3 server's user index.
    int (*nusers)() = nullptr;

    // The session table: nsessions records from sessions (none: null, 0).
    pop3chan *sessions = nullptr;
    int nsessions = 0;
};

// Installs the program's services (copied; nulls filled as above).
void popenv_install(const pop_env &env);

// The installed services; a program that uses them before installing them
// is stopped with a message on standard error.
const pop_env &popenv();

// Session record of channel c of the installed table, or null.
pop3chan *popenv_session(int c);
