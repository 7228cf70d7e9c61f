// The POP manager client pelmoctl: relays one manager command to the POP3
// server over its POP3 port and prints the answer, and runs the local
// commands (new manager password, bulletin entry, help, the two reports)
// and the test commands. Used by the administrator from the shell and by
// the setup program, which stops the POP3 server through it.
#pragma once

#include <string>
#include <vector>

// Settings of one run, from the options and the configuration.
struct pmctl_opts {
    std::string inifile; // -i (".conf" added to a name without ".")
    std::string port;    // -port
    std::string host;    // -dom
    bool fast = false;   // -fast
    bool have_passwd = false;
    std::string passwd;  // -passwd, or the password entered at the prompt
};

namespace ctl {
extern int lport; // the POP3 server's port of the relayed commands
} // namespace ctl

// Start-up, options and dispatch; the program's exit status.
int pelmoctl_main(int argc, char **argv);
// Hands the client's services to the POP-side libraries (popenv.h): the
// command-line log sink and the real virtual-domain tables, so bulletin
// domains are checked against the configured ones; no pools, channels or
// sessions. pelmoctl_main does it first.
void pelmoctl_install_services();

// Connection helpers (pelmoctl_net.cpp; namespace ctl for the names the
// servers' engines and the SMTP client library also have).
namespace ctl {
void tcp_startup();
void tcp_lasterror();
void tcp_perror(const char *text);
int tcp_open(char *host); // host is lower-cased in place; socket or -1
} // namespace ctl
int tsocket_read(int sock, char *buf, int size, int seconds);
int strnequal(const char *a, const char *b, int n);
namespace ctl {
int sock_write(int sock, const std::string &data); // 1 when all was written
} // namespace ctl

// Manager session steps shared by the relay and the test commands.
// open_session connects to host on lport ("Trying to connect..." when
// verbose) and checks the greeting; -1 after the failure lines.
int open_session(const std::string &host, bool verbose);
int check_response(int sock);
// Sends "xtrauth" and waits for the token line; -1 when none came.
int get_token(int sock);
// The line "pelmoxtra <hash> <words> CR LF" for the token.
std::string pelmoxtra_line(const char *password, int token, const std::vector<std::string> &words);
// Prints the replies until the server closes (relay step 7); 1 when the
// first reply line began "-ERR ". seconds 0: no limit; slow_secs and
// chunk: the slow test's pauses and read size.
int print_replies(int sock, int seconds, bool quiet_errors, int slow_secs = 0, int chunk = 1000);
// Whether the PELMOXTRA line of words fits CMDLINE_MAX characters (without
// its CR LF) whatever the response.
bool command_fits(const std::vector<std::string> &words);
enum { CMDLINE_MAX = 999 };
// The manager password of the relayed commands ("" when none).
const char *manager_pass();

// Local and test commands (pelmoctl_local.cpp).
void pelmo_help();
namespace ctl {
int cmd_pass(int argc, char **argv, int at); // the POP3 server has a PASS command of its own
} // namespace ctl
int cmd_bull();
int xusers(int numbered, int n);
int cmd_slow(int seconds);
int cmd_blocktest(int seconds);
// The argument text of the SMTP report: every argument after `at`,
// each followed by one blank.
std::string statistics_text(int argc, char **argv, int at);
