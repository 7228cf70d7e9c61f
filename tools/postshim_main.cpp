// postshim: the program local mail programs run in place of the system's
// sendmail command. It logs the call, reads the sendmail switches, spools
// one message from standard input (completing its header), and hands it to
// the local SMTP server; it also answers to mailq and newaliases, relays an
// SMTP session (-bs) and plays the sendmail daemon (-bd).
#include "tools/postshim.h"
#include "tcplib2.h"
#include "mailid/mailid.h"
#include "logcore.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include "spawn_start.h"

static const char *VERSION_TEXT = "postshim 1.0";
static const char *CALL_LOG = "/usr/local/orvane/sendmail.log";
static const char *PID_FILE = "/var/run/sendmail.pid";

static char spool_name[4200];  // named spool, removed on every exit

static void remove_spool() {
    if (spool_name[0])
        unlink(spool_name);
    spool_name[0] = '\0';
}

[[noreturn]] static void finish(int status) {
    fflush(stdout);
    remove_spool();
    exit(status);
}

static void on_signal(int sig) {
    if (spool_name[0])
        unlink(spool_name);
    signal(sig, SIG_DFL);
    raise(sig);
}

static void install_signals() {
    for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGPIPE})
        signal(sig, on_signal);
}

// The account's full name: its passwd comment up to the first comma.
static std::string account_name() {
    passwd *pw = getpwuid(getuid());
    if (!pw || !pw->pw_gecos)
        return "";
    std::string g = pw->pw_gecos;
    return g.substr(0, std::min(g.find(','), size_t(PS_TEXTMAX)));
}

static std::string login_name() {
    passwd *pw = getpwuid(getuid());
    if (pw && pw->pw_name)
        return pw->pw_name;
    char b[32];
    snprintf(b, sizeof b, "UID_%04d", int(getuid()));
    return b;
}

static void log_call(const std::string &user, int argc, char **argv) {
    time_t now = time(nullptr);
    char tb[64];
    std::string line = ctime_r(&now, tb) ? tb : "\n";
    line += " " + user + " ";
    for (int i = 0; i < argc; i++)
        line += std::string(argv[i]) + " ";
    line += "\n";
    logc_append(CALL_LOG, line.data(), line.size(), 0600);
}

static void usage() {
    printf("\n%s\nHandles most sendmail command line options\nUsage: sendmail \n", VERSION_TEXT);
    printf("\t-host x.x.x.x  (Host to send email to)\n");
    printf("\t-debug  (write debugging to sendmail.debug)\n");
    printf("\t-bd\t(pretend to run as a deamon)\n");
    printf("\t-bq\t(show trelkctl queue)\n");
    printf("\t-bs\t(run like a pipe)\n");
    printf("\t-t\t(suppress argument addresses even if in message to fields)\n");
    printf("\t-i\t(ignore dot stuffing, expect EOF instead)\n");
    printf("\t-mailfromuser@domain.com\t(set MAIL FROM envelope)\n");
    printf("\t-fuser@domain.com\t(set From header)\n");
    printf("\t-help\t\t(this message)\n");
    printf("\t-version\t(this message)\n");
}

static void write_pid(const char *fmt) {
    int fd = open(PID_FILE, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        printf("write_pidf: Cant open pid file %s", PID_FILE);
        return;
    }
    char b[32];
    int n = snprintf(b, sizeof b, fmt, int(getpid()));
    ssize_t w = write(fd, b, size_t(n));
    (void)w;
    close(fd);
}

// Detaches as the starter's child: /dev/null on 0-2 and every other
// descriptor it was started with closed; then a session of its own. The
// parent side exits 0.
[[noreturn]] static void fake_daemon() {
    write_pid("%d");
    printf("Running as a fake daemon pid = %d\n", int(getpid()));
    int err = 0;
    pid_t pid = spawn_fork(spawn_fds{}, &err);
    if (pid < 0)
        exit(PS_FAIL);
    if (pid > 0)
        _exit(0);
    if (setsid() < 0)
        exit(PS_FAIL);
    write_pid("%d\n");
    for (;;)
        sleep(60);
}

// Base name of the program's path.
static const char *base_name(const char *path) {
    const char *s = strrchr(path, '/');
    return s ? s + 1 : path;
}

// Switches standing alone whose value is the next argument (consumed).
static bool takes_value(const char *a) {
    return a[0] == '-' && a[1] && strchr("BCFhLNORVX", a[1]) && a[2] == '\0';
}

// The value of -f or -r: the sender, or, when empty or "<>", the null
// envelope sender (the From: line keeps the login name).
static void set_sender(ps_run &r, const char *v) {
    if (!*v || !strcmp(v, "<>")) {
        r.has_envelope = true;
        r.envelope.clear();
    } else
        r.sender = std::string(v).substr(0, PS_TEXTMAX);
}

// Reads the switches and recipients; exits for the switches that end the run.
static void parse_args(ps_run &r, int argc, char **argv, std::vector<std::string> &cmd_rcpts) {
    bool switches = true;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (!switches || a[0] != '-') {
            if (ps_add_rcpt(r, a))
                cmd_rcpts.push_back(r.rcpts.back());
            continue;
        }
        if (!strcmp(a, "--"))
            switches = false;
        else if (!strcmp(a, "-bd"))
            fake_daemon();
        else if (!strncmp(a, "-host", 5)) {
            if (i + 1 < argc)
                r.host = std::string(argv[++i]).substr(0, PS_HOSTMAX);
        } else if (!strncmp(a, "-help", 5) || !strncmp(a, "-version", 8)) {
            usage();
            finish(0);
        } else if (!strncmp(a, "-debug", 6))
            isdebug = 1;
        else if (!strncmp(a, "-bq", 3)) {
            printf("Use: trelkctl s\n");
            finish(0);
        } else if (!strncmp(a, "-bi", 3))
            finish(0);
        else if (!strcmp(a, "-bs"))
            finish(do_pipe() == 0 ? 0 : PS_FAIL);
        else if (!strcmp(a, "-t"))
            r.header_rcpts = true;
        else if (!strcmp(a, "-i") || !strcmp(a, "-oi"))
            r.eof_only = true;
        else if (!strncmp(a, "-mailfrom", 9)) {
            r.has_envelope = true;
            r.envelope = std::string(a + 9).substr(0, PS_TEXTMAX);
        } else if (!strcmp(a, "-f") || !strcmp(a, "-r")) {
            if (i + 1 < argc)
                set_sender(r, argv[++i]);
        } else if (!strncmp(a, "-f", 2) || !strncmp(a, "-r", 2))
            set_sender(r, a + 2);
        else if (!strcmp(a, "-F")) {
            if (i + 1 < argc)
                r.full_name = std::string(argv[++i]).substr(0, PS_TEXTMAX);
        } else if (!strncmp(a, "-F", 2))
            r.full_name = std::string(a + 2).substr(0, PS_TEXTMAX);
        else if (takes_value(a) && i + 1 < argc)
            i++;
    }
}

// Sender with a domain: the host name when it has a dot, else host_domain.
static void complete_sender(ps_run &r) {
    if (r.sender.find('@') != std::string::npos)
        return;
    std::string host = tcp_hostname();
    std::string dom = host;
    if (host.find('.') == std::string::npos) {
        std::string hd = config_get(r.conf_path, "host_domain", false);
        if (!hd.empty())
            dom = hd;
    }
    r.sender = (r.sender + "@" + dom).substr(0, PS_TEXTMAX);
}

static bool has_breaks(const std::string &t) { return t.find_first_of("\r\n") != std::string::npos; }

// Creates the spool and copies the message into it; the open spool.
static FILE *make_spool(ps_run &r) {
    std::string dir = config_get(r.conf_path, "sendmail_temp");
    if (dir.empty())
        dir = "/tmp";
    snprintf(spool_name, sizeof spool_name, "%s/orvaneXXXXXX", dir.c_str());
    int fd = mkostemp(spool_name, O_CLOEXEC);
    if (fd < 0) {
        perror(spool_name);
        spool_name[0] = '\0';
        finish(PS_FAIL);
    }
    if (isdebug)
        xlogit("Using temp file (%s) \n", spool_name);
    FILE *f = fdopen(fd, "w+");
    if (!f || !ps_spool(r, stdin, f)) {
        perror(spool_name);
        finish(PS_FAIL);
    }
    if (fseek(f, 0, SEEK_SET) != 0) {
        printf("Could not read %s\n", spool_name);
        perror(spool_name);
        finish(PS_FAIL);
    }
    return f;
}

// The mailbox file that keeps a message nobody took: dead.letter in the
// caller's home, else in the working directory.
static std::vector<std::string> dead_letter_paths() {
    std::vector<std::string> p;
    const char *home = getenv("HOME");
    passwd *pw = getpwuid(getuid());
    if (home && *home)
        p.push_back(std::string(home) + "/dead.letter");
    else if (pw && pw->pw_dir && *pw->pw_dir)
        p.push_back(std::string(pw->pw_dir) + "/dead.letter");
    p.push_back("dead.letter");
    return p;
}

// Keeps a message that was not sent: for the server to take from its spool
// directory when it could not take it now, else in dead.letter. The exit
// status: 0 only when the server will send it.
static int keep(ps_run &r, FILE *spool, const ps_result &res) {
    std::string why = res.why;
    std::string what = "message not sent";
    if (res.delivered) {
        what = "message sent, but not to";
        for (const std::string &a : res.later)
            what += " " + a;
    }
    if (res.kind == PS_LATER) {
        std::string name = ps_intake(r, spool, config_get(r.conf_path, "spool_dir"), res.later, why);
        if (!name.empty()) {
            fprintf(stderr, "postshim: the SMTP server could not take the message now; it is kept in %s and "
                            "sent from there\n", name.c_str());
            return PS_OK;
        }
        why = "the SMTP server could not take the message now and it could not be spooled (" + why + ")";
    }
    for (const std::string &p : dead_letter_paths())
        if (ps_dead_letter(r, spool, p)) {
            fprintf(stderr, "postshim: %s, %s; saved in %s\n", what.c_str(), why.c_str(), p.c_str());
            return PS_FAIL;
        }
    fprintf(stderr, "postshim: %s, %s; it could not be saved in dead.letter either: %s\n", what.c_str(),
            why.c_str(), strerror(errno));
    return PS_FAIL;
}

int main(int argc, char **argv) {
    install_signals();
    ps_run r;
    r.conf_path = mailid_config();
    std::string user = login_name();
    r.sender = user.substr(0, PS_TEXTMAX);
    std::string account = account_name();
    log_call(user, argc, argv);
    const char *prog = argc > 0 ? base_name(argv[0]) : "";
    if (strstr(prog, "mailq")) {
        printf("Use: trelkctl s\n");
        finish(0);
    }
    if (strstr(prog, "newaliases"))
        finish(0);
    std::vector<std::string> cmd_rcpts;
    parse_args(r, argc, argv, cmd_rcpts);
    if (cmd_rcpts.empty())
        r.header_rcpts = true;
    for (const std::string &a : cmd_rcpts) {
        std::string line = r.rcpt_line.empty() ? a : r.rcpt_line + "," + a;
        if (line.size() > PS_TEXTMAX)
            break;
        r.rcpt_line = line;
    }
    // Without -f the From: line is the caller's: it carries the account's
    // full name unless -F named another.
    if (r.full_name.empty() && r.sender == user.substr(0, PS_TEXTMAX))
        r.full_name = account;
    complete_sender(r);
    if (has_breaks(r.sender) || has_breaks(r.envelope)) {
        printf("Invalid sender address\n");
        finish(PS_FAIL);
    }
    int port = atoi(config_get(r.conf_path, "TRELK_PORT").c_str());
    r.port = port > 0 && port < 65536 ? port : 25;
    r.date = mail_date(time(nullptr));
    r.msgid = mail_msgid(ps_helo_domain(ps_angle(r.sender)));
    FILE *spool = make_spool(r);
    if (isdebug)
        xlogit("Sending message\n");
    ps_result res = ps_deliver(r, spool);
    int st = res.kind == PS_SENT ? PS_OK : keep(r, spool, res);
    fclose(spool);
    finish(st);
}
