// Setup program: the question helpers, the setup log "ovsetup.log" in the
// current directory and the running of commands. Used by every step of
// ovsetup.
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "logcore.h"
#include "pelmo/ctlpass.h"
#include "sysutil.h"
#include "setup/setup.h"
#include "spawn_start.h"

namespace {

const char *setup_log = "ovsetup.log";

// Matches whole answers in exactly these spellings, so "Yes" or "yes please" is not caught.
// user_ask and user_int_ask use it to put the question again.
bool yes_no_word(const std::string &a)
{
    return a == "yes" || a == "YES" || a == "no" || a == "NO" || a == "y" || a == "n";
}

// Leading blanks aside, a blank or tab followed by other characters.
bool inner_blank(const std::string &a)
{
    size_t i = a.find_first_not_of(" \t");
    if (i == std::string::npos) return false;
    // The search starts at the first non-blank, so " /opt" gives false and "/my dir" true. "/opt "
    // also gives false, as nothing follows its blank; path_ok is what turns that one down.
    size_t b = a.find_first_of(" \t", i);
    return b != std::string::npos && a.find_first_not_of(" \t", b) != std::string::npos;
}

} // namespace

void setup_log_open()
{
    logc_file f;
    f.name = setup_log;
    f.mode = 0600;
    logc_open(f, true);
    logc_close(f);
}

// One write per text; the log is kept as far as it can be written.
void xlog(const char *text) { logc_append(setup_log, text, strlen(text), 0600); }

void setup::xmsg(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string s = sys_vformat(fmt, ap);
    va_end(ap);
    xlog(s.c_str());
}

// Logs the text before showing it, so an entry is attempted even if the terminal output fails. The
// flush makes a prompt without a line feed visible before the answer is read.
void xpmsg(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string s = sys_vformat(fmt, ap);
    va_end(ap);
    xlog(s.c_str());
    fputs(s.c_str(), stdout);
    fflush(stdout);
}

// Returns the line without its ending. An empty result means a bare Enter or a read error other
// than end of input, and most callers then take their default.
std::string mygets()
{
    char bf[3000];
    fflush(stdout);
    if (!fgets(bf, 2999, stdin)) {
        // Without this exit, a question that repeats on an empty answer, such as a password
        // without a default, would loop forever at end of input.
        if (feof(stdin)) {
            // No more answers: the run cannot go on safely.
            printf("\nNo answer on standard input; ending.\n");
            exit(1);
        }
        return "";
    }
    bf[strcspn(bf, "\r\n")] = 0;
    return bf;
}

std::string user_ask(const char *prompt, const std::string &def)
{
    for (;;) {
        xpmsg("%s [%s] ? ", prompt, def.c_str());
        std::string a = mygets();
        // Tested before the default is filled in, so a default of "no" can still be taken with
        // Enter although typing "no" repeats the question.
        if (yes_no_word(a)) continue;
        if (a.empty()) a = def;
        xmsg("Asked (%s) answer (%s)\n", prompt, a.c_str());
        // Cut only after logging, so the log can show more than the caller receives. The limit
        // also applies to the default.
        if (a.size() > SETUP_TEXT_MAX) a.resize(SETUP_TEXT_MAX);
        return a;
    }
}

// Leading blanks are skipped and an empty or all-blank text passes; user_path_ask turns the latter
// into an empty string.
bool path_ok(const std::string &p)
{
    size_t i = p.find_first_not_of(" \t");
    if (i == std::string::npos) return true;
    for (; i < p.size(); i++) {
        unsigned char c = (unsigned char)p[i];
        if (!isalnum(c) && !strchr("/._-+", c)) return false;
    }
    return true;
}

std::string user_path_ask(const char *prompt, const std::string &def)
{
    for (;;) {
        std::string a = user_ask(prompt, def);
        if (inner_blank(a) || !path_ok(a)) {
            xpmsg("Sorry we do not support paths with spaces in them.\n");
            xpmsg("Please enter a path without spaces.\n");
            continue;
        }
        size_t i = a.find_first_not_of(" \t");
        return i == std::string::npos ? std::string() : a.substr(i);
    }
}

std::string user_pass_ask(const char *prompt, const std::string &def)
{
    bool tty = isatty(0);
    for (;;) {
        // Prompt and default go to the terminal only, never into the log.
        printf("%s [%s] ? ", prompt, def.c_str());
        fflush(stdout);
        termios old{}, quiet{};
        if (tty && tcgetattr(0, &old) == 0) {
            quiet = old;
            quiet.c_lflag &= ~(tcflag_t)ECHO;
            // TCSAFLUSH also drops input typed before the prompt, so it cannot become part of the
            // password.
            tcsetattr(0, TCSAFLUSH, &quiet);
        }
        std::string a = mygets();
        if (tty) {
            tcsetattr(0, TCSAFLUSH, &old);
            printf("\n");
        }
        if (a.empty()) a = def;
        // With no default either, the question is repeated, so callers never get an empty
        // password.
        if (a.empty()) continue;
        if (a.size() > CTLPASS_MAX) {
            // The password file keeps no longer password intact.
            printf("The password may have at most %d characters.\n", (int)CTLPASS_MAX);
            continue;
        }
        xmsg("Asked (%s) answer not logged\n", prompt);
        return a;
    }
}

int user_int_ask(const char *prompt, int def, int max)
{
    for (;;) {
        xpmsg("%s [%d] ? ", prompt, def);
        std::string a = mygets();
        if (yes_no_word(a)) continue;
        // atoi reads leading digits only: "12x" counts as 12 and plain text as 0. Just the upper
        // bound is checked below, and a default above max would be refused too.
        int v = a.empty() ? def : atoi(a.c_str());
        if (v > max) continue;
        xmsg("Asked (%s) answer (%d)\n", prompt, v);
        return v;
    }
}

int user_ok(const char *prompt, int def)
{
    const char *d = def ? "yes" : "no";
    xpmsg("%s [%s] ? ", prompt, d);
    std::string a = mygets();
    for (auto &c : a) c = (char)tolower((unsigned char)c);
    xmsg("Asked (%s) answer (%s)\n", prompt, a.empty() ? d : a.c_str());
    if (a.empty()) return def;
    // Any "y" in the lowered answer means yes, so "Y" and "Yes" give 1 and "no" gives 0. Enter
    // returns def itself.
    return a.find('y') != std::string::npos;
}

// Removes one trailing slash: "/opt/" becomes "/opt", while the root "/" stays whole.
std::string trim_sep(const std::string &p)
{
    if (p.size() > 1 && p.back() == '/') return p.substr(0, p.size() - 1);
    return p;
}

int setup::send_cmd(const std::vector<std::string> &argv)
{
    std::string shown;
    for (auto &a : argv) shown += (shown.empty() ? "" : " ") + a;
    xpmsg("Spawn (%s)\n", shown.c_str());
    // These pointers borrow the strings in argv, which must stay unchanged until the command has
    // been started; the null ends the list.
    std::vector<const char *> av;
    for (auto &a : argv) av.push_back(a.c_str());
    av.push_back(nullptr);
    // The helper talks to the administrator's terminal; its input is /dev/null.
    spawn_req req;
    req.argv = av.data();
    req.fds.out = 1;
    req.fds.err = 2;
    int err = 0;
    pid_t pid = spawn_start(req, &err);
    if (pid < 0) {
        fprintf(stderr, "Cannot run %s: %s\n", av[0] ? av[0] : "", strerror(err));
        // The shell's usual code for a command that was not found; a program that did run may
        // return it as well.
        return 127;
    }
    int code = -1;
    spawn_wait(pid, -1, &code);
    return code;
}
