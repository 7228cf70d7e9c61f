// Start-up of the POP manager client: the options in their fixed order,
// the configuration, the manager password prompt, the dispatch of the
// command word, and the relay of a manager command to the POP3 server
// (greeting check, challenge token, PELMOXTRA line, printing the replies).
#include "pelmoctl.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "ctlpass.h"
#include "inip.h"
#include "lib_hash.h"
#include "log.h"
#include "mailid/mailid.h"
#include "orvanev.h"
#include "ov_conf/ov_conf.h"
#include "pmstats.h"
#include "popenv.h"
#include "sysutil.h"
#include "vdomain.h"

namespace {

// The MAX values for the options are cut lengths used with bounded(). GREET_MAX leaves one byte of
// the greeting buffer unused, and the waits are passed to tsocket_read as its time limit.
enum { READ_MAX = 1000, GREET_MAX = 999, INIFILE_MAX = 127, PORT_MAX = 19,
       HOST_MAX = 199, PROMPT_MAX = 99, TOKEN_TRIES = 3, TOKEN_WAIT = 10,
       REPLY_WAIT = 20 }; // the server may pause up to 10 s after wrong proofs from this address

const char USAGE[] = "Useage: pelmoctl [-i inifile] [-port n]  [-dom domain] [-passwd password] command\n"
                     "Use: pelmoctl help      For a list of valid commands\n";

// Filled once by read_options and read afterwards by load_config, relay and manager_pass.
// have_passwd tells a password given as an empty word apart from no -passwd at all.
pmctl_opts opts;

// Overlong values are cut without a message: a -port argument of 25 characters keeps its first 19.
std::string bounded(const char *s, size_t max) { return std::string(s).substr(0, max); }

// Overwrites an argument so that process listings no longer show it.
void wipe_arg(char *s) { memset(s, 0, strlen(s)); }

// Reads the options in their fixed order; the index of the command word.
int read_options(int argc, char **argv)
{
    // The index only moves forward, so an option out of order is not recognised: with "-port 110
    // -i x" it stops at "-i", which is then taken as the command word. take() also needs a
    // following word, so an option standing last is left as the command.
    int i = 1;
    auto take = [&](const char *name) { return i + 1 < argc && strcmp(argv[i], name) == 0; };
    if (take("-i")) {
        opts.inifile = bounded(argv[i + 1], INIFILE_MAX);
        // Only the part after the last slash is searched for a dot, so "/etc/pop.d/main" still
        // becomes "/etc/pop.d/main.conf". base points into opts.inifile and must not be used once
        // the text has been appended to.
        const char *base = strrchr(opts.inifile.c_str(), '/');
        if (!strchr(base ? base + 1 : opts.inifile.c_str(), '.')) opts.inifile += ".conf";
        i += 2;
    }
    if (take("-port")) {
        opts.port = bounded(argv[i + 1], PORT_MAX);
        i += 2;
    }
    if (take("-dom")) {
        opts.host = bounded(argv[i + 1], HOST_MAX);
        i += 2;
    }
    if (i < argc && strcmp(argv[i], "-fast") == 0) {
        opts.fast = true;
        i++;
    }
    if (take("-passwd")) {
        // The copy has to come before wipe_arg, which zeroes the argument in place.
        opts.passwd = argv[i + 1];
        opts.have_passwd = true;
        wipe_arg(argv[i + 1]);
        i += 2;
    }
    return i;
}

// Reads one line from the terminal without echo; "" on failure.
std::string read_secret()
{
    termios old{}, quiet{};
    if (tcgetattr(0, &old) != 0) return "";
    quiet = old;
    quiet.c_lflag &= ~(tcflag_t)(ECHO | ECHONL);
    // TCSAFLUSH drops input typed before the prompt. With echo off the user's Enter does not show
    // either, hence the newline printed below. The old settings are put back whether or not fgets
    // got a line.
    tcsetattr(0, TCSAFLUSH, &quiet);
    char bf[PROMPT_MAX + 1] = "";
    char *ok = fgets(bf, sizeof bf, stdin);
    tcsetattr(0, TCSAFLUSH, &old);
    printf("\n");
    // The password ends at the first blank, tab or line end: "ab cd" gives "ab".
    std::string w = ok ? std::string(bf, strcspn(bf, " \t\r\n")) : "";
    memset(bf, 0, sizeof bf);
    return w;
}

// No manager password is stored: asks for one on a terminal and stores it.
void prompt_password()
{
    // Without a terminal the run goes on with no password, and relay() then stops with its own
    // message before connecting.
    if (!isatty(0)) return;
    printf("Enter orvane manager password: ");
    fflush(stdout);
    std::string pw = read_secret();
    if (pw.empty()) return;
    ovc_put(C_MAN_PSWD, pw.c_str());
    pop::save_pass(pw.c_str(), ovc_get(M_WORK));
    std::fill(pw.begin(), pw.end(), 0);
}

// Loads the configuration; 0, 2 (no manager password), or another result.
int load_config()
{
    if (opts.fast) ov_set_nocheck(1);
    std::string file = opts.inifile.empty() ? mailid_config() : opts.inifile;
    int r = ini_readp(file.c_str());
    // Result 1 from the first file, even one named with -i, leads to a second try with the fixed
    // file, whose result then replaces the first.
    if (r == 1) r = ini_readp("/etc/pelmo.conf");
    return r;
}

bool is_number(const char *s)
{
    if (!s || !*s) return false;
    for (; *s; s++)
        if (!isdigit((unsigned char)*s)) return false;
    return true;
}

// A prefix test, not a word test: "password" begins with "pass". A text shorter than w never
// matches.
bool begins(const std::string &s, const char *w) { return s.compare(0, strlen(w), w) == 0; }

// How a relayed command is sent and answered.
struct relay_rules {
    bool quit = true;       // "quit" follows the command
    bool unlimited = false; // replies are read without a time limit
    bool quiet = false;     // read errors end the program silently
};

relay_rules rules_for(int argc, char **argv, int at)
{
    relay_rules r;
    std::string cmd = argv[at];
    bool shutdown = begins(cmd, "shutdown");
    const char *n = at + 1 < argc ? argv[at + 1] : nullptr;
    // The length test comes before atoi so that the number fits an int. "shutdown 30" is a short
    // wait and sends no quit; "shutdown 90" and a bare "shutdown" do send it.
    bool short_wait = shutdown && is_number(n) && strlen(n) <= 9 && atoi(n) <= 59;
    r.quit = !(cmd == "sendlog" || short_wait);
    r.unlimited = begins(cmd, "sleep") || begins(cmd, "sendlog") || begins(cmd, "drop") || shutdown;
    r.quiet = shutdown;
    return r;
}

// Relays the words from argv[at] on (the first already lower-cased).
int relay(int argc, char **argv, int at)
{
    relay_rules rules = rules_for(argc, argv, at);
    std::vector<std::string> words(argv + at, argv + argc);
    const char *pw = manager_pass();
    if (!*pw) {
        printf("Error: no manager password is set (use pelmoctl password xyz to set one)\n");
        return 1;
    }
    if (!command_fits(words)) {
        printf("Error: manager command longer than %d characters\n", CMDLINE_MAX);
        return 1;
    }
    // The -dom option wins over the configured host, and the loopback address is used when both
    // are empty.
    std::string host = !opts.host.empty() ? opts.host : ovc_get(C_PELMOCTL_HOST);
    if (host.empty()) host = "127.0.0.1";
    int s = open_session(host, true);
    if (s < 0) return 1;
    int token = get_token(s);
    if (token < 0) {
        printf("Error: No valid token returned\n");
        close(s);
        return 1;
    }
    std::string line = pelmoxtra_line(pw, token, words);
    ctl::sock_write(s, line);
    std::fill(line.begin(), line.end(), 0);
    // Sent right behind the command without waiting for its reply; print_replies then reads until
    // the server closes the connection.
    if (rules.quit) ctl::sock_write(s, "quit\r\n");
    int refused = print_replies(s, rules.unlimited ? 0 : REPLY_WAIT, rules.quiet);
    close(s);
    return refused ? 2 : 0;
}

// The greeting is the suite's: the configured welcome or the product name.
bool greeting_ok(const std::string &g)
{
    // The first four characters of both texts are skipped and the rest of the welcome must begin
    // the rest of the greeting, so "+OK hello" accepts "+OK hello <123>". A welcome of four
    // characters or fewer decides nothing here.
    std::string welcome = ovc_get(C_POP_WELCOME);
    if (welcome.size() > 4 && g.size() >= 4 &&
        g.compare(4, welcome.size() - 4, welcome, 0, welcome.size() - 4) == 0)
        return true;
    std::string lg = g, name = mailid_get(MAILID_NAME);
    strlwr(lg.data());
    strlwr(name.data());
    // The empty test is needed because find() reports an empty name as present in every greeting.
    return !name.empty() && lg.find(name) != std::string::npos;
}

} // namespace

// Has to run before load_config, because the configuration load reaches the virtual domain tables
// through these calls.
void pelmoctl_install_services()
{
    pop_env env;
    env.log = pop_stdout_log();
    env.init_vdm = init_vdm;
    env.vpath_add = vpath_add;
    env.add_vdomain = add_vdomain;
    popenv_install(env);
}

// An empty -passwd still hides the configured password, and relay() then refuses to send. The
// pointer may lead into opts.passwd, so that string must not change while it is in use.
const char *manager_pass() { return opts.have_passwd ? opts.passwd.c_str() : ovc_get(C_MAN_PSWD); }

// The words separated by single blanks.
static std::string command_text(const std::vector<std::string> &words)
{
    std::string t;
    for (size_t i = 0; i < words.size(); i++) t += (i ? " " : "") + words[i];
    return t;
}

// Measures the same command_text that pelmoxtra_line sends, so a change to the line's layout must
// be made in both.
bool command_fits(const std::vector<std::string> &words)
{
    // "pelmoxtra ", a response of up to 8 digits and a blank come first.
    return 10 + 8 + 1 + command_text(words).size() <= CMDLINE_MAX;
}

// The password itself is not in the line, only its lib_hash with the token, so the token must come
// from the same session that gets the line.
std::string pelmoxtra_line(const char *password, int token, const std::vector<std::string> &words)
{
    return "pelmoxtra " + std::to_string(lib_hash(password, token)) + " " + command_text(words) + "\r\n";
}

int open_session(const std::string &host, bool verbose)
{
    if (verbose) {
        printf("Trying to connect to hostname '%s'...", host.c_str());
        fflush(stdout);
    }
    std::vector<char> hb(host.begin(), host.end());
    hb.push_back(0);
    ctl::tcp_startup();
    int s = ctl::tcp_open(hb.data());
    if (s < 0) {
        printf("tcp_open failed for host {%s}\nPELMO may not be running.\n", hb.data());
        return -1;
    }
    if (verbose) printf("connected!\n");
    // Does not return on a foreign greeting but ends the program. It also takes the greeting off
    // the socket, so that get_token does not read it as the answer to its own request.
    check_response(s);
    return s;
}

int check_response(int sock)
{
    char bf[GREET_MAX + 1];
    // A timeout or read error leaves the greeting empty, which greeting_ok refuses, so a silent
    // server ends the program too.
    int n = tsocket_read(sock, bf, GREET_MAX, REPLY_WAIT);
    std::string g = n > 0 ? std::string(bf, (size_t)n) : "";
    if (greeting_ok(g)) return 1;
    const char *name = mailid_get(MAILID_NAME);
    std::string shown = g.size() > 4 ? g.substr(4) : "";
    shown = shown.substr(0, shown.find('\r'));
    shown = shown.substr(0, shown.find('\n'));
    printf("\nYou have tried to connect pelmoctl to a non-%s server.\n\n", name);
    printf("Pelmoctl received the response: %s\n", shown.c_str());
    printf("Pelmoctl expected the response: %s\n", ovc_get(C_POP_WELCOME));
    printf("\nPelmoctl will now exit.  Please ensure that you are running %s on the\nspecified server.\n",
           name);
    fflush(stdout);
    exit(255);
}

// The number behind "token " at the start of line; -1 when none.
static int token_number(const std::string &line)
{
    // The digit test keeps out signs and blanks that strtol would accept. "token 123" gives 123; a
    // value above the int range gives -1, like a missing one.
    if (line.size() <= 6 || !begins(line, "token ") || !isdigit((unsigned char)line[6])) return -1;
    long v = strtol(line.c_str() + 6, nullptr, 10);
    return v >= 0 && v <= 0x7fffffff ? (int)v : -1;
}

int get_token(int sock)
{
    if (!ctl::sock_write(sock, "xtrauth\r\n")) return -1;
    std::string have;
    // Each read uses up a try, including timeouts and partial lines, so the wait is about 30
    // seconds at most.
    for (int tries = 0; tries < TOKEN_TRIES; tries++) {
        char bf[READ_MAX];
        int n = tsocket_read(sock, bf, READ_MAX, TOKEN_WAIT);
        if (n == -2) printf("Select call failed");
        if (n == -3) printf("Select timeout");
        if (n == -2 || n == -3) continue;
        if (n <= 0) break;
        have.append(bf, (size_t)n);
        // Text is kept across tries until it ends in a newline, so "tok" followed by "en 55" and a
        // line end still gives 55.
        if (have.back() != '\n') {
            printf("waiting for rest of line");
            continue;
        }
        if (begins(have, "token ")) return token_number(have);
        if (begins(have, "-ERR")) { // refused, e.g. too many manager connections from here
            fwrite(have.data(), 1, have.size(), stdout);
            return -1;
        }
        // Other lines may arrive ahead of the token in the same text; they are printed and the
        // number is taken from the line behind them.
        size_t at = have.find("\ntoken ");
        if (at != std::string::npos) {
            printf("%s\n", have.substr(0, at).c_str());
            return token_number(have.substr(at + 1));
        }
        fwrite(have.data(), 1, have.size(), stdout);
        have.clear();
    }
    return -1;
}

// Returns whether the first reply was an error. Only the first line, or at least five characters,
// is collected for that, enough to compare with "-ERR ". A time limit of 0 means none.
int print_replies(int sock, int seconds, bool quiet_errors, int slow_secs, int chunk)
{
    std::string first;
    bool first_done = false, ending = false;
    char bf[READ_MAX];
    for (;;) {
        if (slow_secs > 0) sleep((unsigned)slow_secs);
        int n = tsocket_read(sock, bf, std::min(chunk, (int)READ_MAX), seconds);
        if (n == -3) {
            printf("PELMO connection timed out\n");
            break;
        }
        if (n < 0) {
            if (!quiet_errors) {
                ctl::tcp_perror("tsocket_read");
                printf("Error %d:%s\n", n, "");
            }
            break;
        }
        if (n == 0) break;
        fwrite(bf, 1, (size_t)n, stdout);
        fflush(stdout);
        if (!first_done) {
            first.append(bf, (size_t)n);
            first_done = first.find('\n') != std::string::npos || first.size() >= 5;
        }
        if (ending) break;
        // Without a time limit a refused command could leave the loop waiting, so quit is sent,
        // the limit drops to one second, and at most one more piece is printed.
        if (seconds == 0 && begins(std::string(bf, (size_t)n), "-ERR ")) {
            ctl::sock_write(sock, "quit\r\n");
            seconds = 1;
            ending = true;
        }
    }
    fflush(stdout);
    return begins(first, "-ERR ");
}

std::string statistics_text(int argc, char **argv, int at)
{
    std::string t;
    for (int i = at + 1; i < argc; i++) t += std::string(argv[i]) + " ";
    return t;
}

int pelmoctl_main(int argc, char **argv)
{
    pelmoctl_install_services();
    printf("Pelmoctl %s\n", ORVANE_VERSION);
    int at = read_options(argc, argv);
    int r = load_config();
    if (r != 0 && r != 2) return 1;
    // Must be set before any command opens a session; -port wins over the configured port.
    ctl::lport = atoi(!opts.port.empty() ? opts.port.c_str() : ovc_get(C_POP_PORT));
    // Stands before the test for a missing command, so a run without one can still store a
    // password.
    if (r == 2) prompt_password();
    if (at >= argc) {
        printf("%s", USAGE);
        return 0;
    }
    // Changed in place, so relay() sends the lower-cased word too; the words after it keep their
    // case.
    strlwr(argv[at]);
    std::string w = argv[at];
    const char *next = at + 1 < argc ? argv[at + 1] : nullptr;
    if (begins(w, "stats")) return pelmo_stats(next ? next : "");
    if (begins(w, "statistics")) return trelk_statistics(statistics_text(argc, argv, at).c_str());
    if (begins(w, "pass")) return ctl::cmd_pass(argc, argv, at);
    if (begins(w, "help") || begins(w, "?")) {
        pelmo_help();
        return 0;
    }
    if (begins(w, "bull")) return cmd_bull();
    if (begins(w, "slow")) return cmd_slow(next ? atoi(next) : 1);
    if (begins(w, "blockt")) return cmd_blocktest(next ? atoi(next) : 0);
    if (begins(w, "xusers")) return xusers(0, next ? atoi(next) : 1);
    if (w == "xtest") return xusers(1, next ? atoi(next) : 1);
    // Any word not matched above goes to the server, so a new local command has to be tested
    // before this line.
    return relay(argc, argv, at);
}
