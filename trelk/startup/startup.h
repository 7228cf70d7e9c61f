// SMTP server life cycle: the start-up sequence of trelk, the configuration
// reload (plain and smart), the orderly stop and the exit handler, and the
// housekeeping scheduler that the engine runs after every pass. Serves
// main(), the connection engine (housekeeping tick), the manager commands
// (reload, shutdown) and the modules that ask for this host's own names.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "sysutil.h" // lib_detach

// Process-wide state owned by the life cycle.
extern std::string cfile; // configuration file in use
extern int gotdns;        // at least one name server is known
extern int suspend;       // run-time modes set by manager commands
extern int rasmode;
extern int confuid; // identity of targets made from configuration rules
extern int confgid;

// ---- Start-up and stop (startup.cpp) ----
// The whole program: command line, start-up sequence, main loop.
int trelk_main(int argc, char **argv);
// Hands every module the callbacks it calls in the modules above it (the
// whole program's wiring, in one place); trelk_main calls it first.
void trelk_wire();
// Configuration path in use.
const char *ov_getconf();
// Orderly stop of a fatal condition: closes the logs, exits with status 1.
[[noreturn]] void do_die();
// Exit handler registered at the end of start-up.
void myexit();
// Children clean-up shared by every orderly stop (exit marker, shutdown).
void trelk_stopchildren();
// Adds this machine's addresses and 127.0.0.1 to the host domains.
void names_init();

// ---- Reload (reload.cpp) ----
// Reloads the configuration from conffile (null: cfile); 1 when the new
// configuration is in force, 0 when the old one was kept.
int ini_reload(const char *conffile);
// Keeps the configuration just read as the one to fall back on.
void conf_keepgood(const char *path);
// Runs a reload retry that is due (called by housekeeping).
void reload_retrycheck();
// Installs the configuration library's message callbacks (start-up, before
// the first read): warnings are printed and kept until the log is open.
void conf_msginit();
// The main log is open: the kept messages are written to it and later ones
// are logged at once (warnings at level 4, notes at info and debug level).
void conf_msglogopen();
// Recomputes logdata, logmime, verbose and debose from the configuration.
void conf_logswitches(int startup);

// ---- Configuration collation (collate.cpp) ----

// A stream that closes itself.
struct file_closer {
    void operator()(FILE *f) const { fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;
// Opens a configuration file for reading, not inherited by children.
file_ptr collate_open(const char *name);
// Deepest include level the reader follows (the main file is level 0).
enum { COLLATE_MAXLEVEL = 10, COLLATE_MAXFILES = 32 };
// 1 when line (as read) is an include line; its file name goes to name.
int collate_isinclude(const std::string &line, std::string &name);
// Reads one whole line (without its line feed); 0 at the end of the file.
int collate_getline(FILE *f, std::string &line);
// The file with its includes expanded as the reader reads them; 0 when
// the main file cannot be opened.
int collate_all(const char *path, std::string &out);

// ---- Housekeeping and smart reload (housekeep.cpp, smartreload.cpp) ----
void misc_background();
void misc_init(int reload);
void check_exit();
void reload_start(int monitor);
void reload_tick();
void reload_scrub();
// 1 while a smart reload is collating.
int reload_busy();
void baduser_add(const char *s);
void autohost_store(const char *dom);
int autohost_find(const char *who);
void alias_relayhook();
// dir (HASH_MAX + 1 bytes) becomes the hashed directory of user xto
// (HASH_MAX + 1 bytes), which becomes the user's encoded name.
void add_hash(char *dir, char *xto, int oldfubar);
// Name of the smart-reload copy: work_path + "temp.conf".
std::string reload_copyname();
