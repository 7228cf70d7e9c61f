// trelkctl: the administrator's command-line client of the SMTP server's
// remote administration. Connects to the server's SMTP port, takes a
// challenge with "xtrauth", proves the manager password with the challenge
// hash and sends one "xorvanectl" command (or, with "smtp", any line), then
// prints everything the server answers. It also plays a script (".msc") or
// a raw message body (".bin") on the bare connection, and shows how the
// server resolves one recipient ("testrcpt"). The password comes only from
// the manager password file; it is never taken from the command line.
#include "tools/trelkctl.h"

#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mailid/mailid.h"
#include "ov_conf.h"
#include "tcplib2.h"
#include "ctlpass_smtp.h"

namespace {

struct Options {
    std::string conf, host, bind;
    int port = 25;
    std::vector<std::string> words; // the command and its parameters
};

const char *const USAGE = "Usage: trelkctl [-p port] [-n dom] [-i configfile] command [parameters]\n";

void help()
{
    printf("trelkctl v%s\n%s\n", TRELKCTL_VERSION, USAGE);
    printf("Switches:\n-n Contact mail server using the ip number given by dom\n"
           "-p Use the port given by the port parameter to communicate with mail server\n"
           "-i Use the config file given by the configfile parameter\n\nCommand:\n"
           "help       Displays this text\n"
           "file.msc   Sends the scriptfile file.msc to the mail server\n"
           "smtp       Sends any further arguments straight to the mail server\n"
           "status     Displays a status report\n"
           "shutdown   Tells the mail server to shutdown\n"
           "reload     Tells the mail server to reload its config file\n"
           "config <x> Shows the current config setting for command <x>\n"
           "sendlog    Initiates a live logfile update\n"
           "error\ninfo\ndebug      Changes the loglevel\n");
}

std::string trimmed(const char *v)
{
    std::string s(v);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t'))
        s.pop_back();
    return s.substr(0, 199);
}

// Prints one warning of the configuration library on standard error, apart
// from the server's answers on standard output.
void conf_warning(const char *text) { fprintf(stderr, "%s", text); }

// Reads the configuration file through the configuration library: the
// file's smtp_port (its first port) replaces the port, its work_path the
// password directory, and its trelkctl_host is the server unless a host
// was given.
void read_conf(Options &o, std::string &dir, bool host_given)
{
    FILE *f = fopen(o.conf.c_str(), "re");
    if (!f) {
        printf("Cannot open config file %s: %s\n", o.conf.c_str(), strerror(errno));
        return;
    }
    fclose(f);
    ovc_emsg(conf_warning, nullptr, nullptr);
    ovc_read(o.conf.c_str());
    ovc_emsg(nullptr, nullptr, nullptr);
    ovc_set_did(0);
    if (ovc_get_nodefault(M_SMTP_PORT)) o.port = atoi(ovc_get(M_SMTP_PORT));
    if (ovc_get_nodefault(M_WORK)) dir = trimmed(ini_get(M_WORK));
    const char *host = ovc_get_nodefault(M_TRELKCTL_HOST);
    if (host && !host_given && o.host.empty()) o.host = trimmed(host);
}

// Reads a line from the terminal without echo.
std::string ask_hidden(const char *prompt)
{
    printf("%s", prompt);
    fflush(stdout);
    termios old{}, quiet{};
    tcgetattr(0, &old);
    quiet = old;
    quiet.c_lflag &= ~(tcflag_t)ECHO;
    tcsetattr(0, TCSAFLUSH, &quiet);
    char bf[200] = "";
    if (!fgets(bf, sizeof bf, stdin)) bf[0] = 0;
    tcsetattr(0, TCSAFLUSH, &old);
    printf("\n");
    bf[strcspn(bf, "\r\n")] = 0;
    return bf;
}

// The manager password: the file, else a new one confirmed on a terminal.
bool password(const std::string &dir, std::string &pass)
{
    char bf[CTLPASS_SMTP_BUF] = "";
    int r = smtp::get_pass(bf, dir.c_str());
    if (r == 1) r = smtp::get_pass(bf, ".");
    if (r == 0) {
        pass = bf;
        return true;
    }
    if (!isatty(0)) {
        fprintf(stderr, "Could not read password file ctlpass.dat in %s\n", dir.c_str());
        return false;
    }
    pass = ask_hidden("Could not read password, please enter a new one: ");
    if (pass.empty() || ask_hidden("Please enter it again: ") != pass) {
        fprintf(stderr, "The passwords do not match; nothing was stored\n");
        return false;
    }
    if (smtp::save_pass(pass.c_str(), dir.c_str()) != 0)
        fprintf(stderr, "Could not store the password file in %s\n", dir.c_str());
    return true;
}

// 0 options read, 1 run ends with status 0 (help or usage), 2 bad option.
int parse(int argc, char **argv, Options &o, bool &host_given)
{
    if (argc < 2) {
        printf("trelkctl v%s\n%s", TRELKCTL_VERSION, USAGE);
        return 1;
    }
    for (char *p = argv[1]; *p; p++) *p = (char)tolower((unsigned char)*p);
    int i = 1;
    while (i < argc && argv[i][0] == '-' && argc - i >= 2) {
        std::string opt = argv[i];
        for (char &ch : opt) ch = (char)tolower((unsigned char)ch);
        const char *val = argv[i + 1];
        if (opt == "-h" || opt == "-help") {
            help();
            return 1;
        }
        if (opt == "-passwd") {
            fprintf(stderr, "trelkctl: the password is read from the password file, never from the command line\n");
            return 2;
        }
        int used = 1;
        if (opt == "-p") o.port = atoi(val), used = 2;
        else if (opt == "-n" || opt == "-dom") o.host = std::string(val).substr(0, 199), host_given = true, used = 2;
        else if (opt == "-o") o.bind = std::string(val).substr(0, 199), used = 2;
        else if (opt == "-i") o.conf = val, used = 2;
        i += used;
        if (argc - i < 1) break;
    }
    for (; i < argc; i++) o.words.push_back(argv[i]);
    if (!o.words.empty() && (o.words[0] == "-h" || o.words[0] == "-help")) {
        help();
        return 1;
    }
    if (o.words.empty() || o.words[0][0] == '-') {
        printf("%s", USAGE);
        return 1;
    }
    const std::string &w = o.words[0];
    if (w == "help" || w[0] == '?' || (w.size() > 1 && w[1] == '?')) {
        help();
        return 1;
    }
    if (w == "testrcpt" && o.words.size() < 2) {
        printf("Need a recipient to test\n");
        return 1;
    }
    return 0;
}

bool ends_with(const std::string &w, const char *tail)
{
    size_t n = strlen(tail);
    return w.size() > 4 && w.compare(w.size() - n, n, tail) == 0;
}

// The modes that play a file on the bare connection.
enum Mode { M_COMMAND, M_SCRIPT, M_RAWTEST };

Mode mode_of(const std::string &w) { return ends_with(w, ".msc") ? M_SCRIPT : ends_with(w, ".bin") ? M_RAWTEST : M_COMMAND; }

// The challenge of the server (a positive number up to 2^31-1); -1 when
// there is none (a refusal is printed), -2 not a manager port.
int challenge(tcp_reader &r)
{
    std::string line;
    while (tcp_readline(r, tcp_now_ms() + TCP_REPLY_WAIT * 1000LL, line) == 1) {
        if (line.rfind("token ", 0) == 0) {
            long long v = strtoll(line.c_str() + 6, nullptr, 10);
            return v > 0 && v <= 0x7fffffff ? (int)v : -1;
        }
        if (line.rfind("-ERR", 0) == 0) {
            printf("%s\n", line.c_str());
            return -1;
        }
        if (line[0] == '5') return -2;
        if (line[0] == '2' && sock_write(r.fd, "xtrauth\r\n", 9) != 0) return -1;
    }
    return -1;
}

// Reads one whole reply (to its last line) and prints it unless quiet;
// false when the connection ended or the reply did not come in time. code
// (when given) gets the reply's code.
bool reply(tcp_reader &r, bool quiet = false, int *code = nullptr)
{
    smtp_reply rep;
    int c = smtp_read_reply(r, TCP_REPLY_WAIT * 1000, rep);
    if (!quiet)
        for (const std::string &l : rep.lines) printf("%s\n", l.c_str());
    fflush(stdout);
    if (code) *code = c;
    return c >= 0;
}

bool send_line(int fd, const std::string &line)
{
    std::string l = line + "\r\n";
    return sock_write(fd, l.data(), l.size()) == 0;
}

// Sends a line with "Send (...)" shown and prints its reply.
bool step(tcp_reader &r, const std::string &line, int *code = nullptr)
{
    printf("Send (%s)\n", line.c_str());
    fflush(stdout);
    return send_line(r.fd, line) && reply(r, false, code);
}

// Prints what arrives until the server closes; 1 when a line began "-ERR".
int relay(tcp_reader &r)
{
    int err = 0;
    std::string line;
    long long forever = tcp_now_ms() + 365LL * 86400 * 1000;
    while (tcp_readline(r, forever, line) == 1) {
        printf("%s\n", line.c_str());
        fflush(stdout);
        if (line.rfind("-ERR", 0) == 0) err = 1;
    }
    return err;
}

// Script mode: plays the lines of a ".msc" file; 1 when it cannot be opened.
int run_script(tcp_reader &r, const std::string &name)
{
    FILE *f = fopen(name.c_str(), "re");
    if (!f) {
        printf("Cannot open scriptfile %s:%s\n", name.c_str(), strerror(errno));
        return 1;
    }
    std::vector<char> bf(10000);
    bool message = false, ok = true;
    while (ok && fgets(bf.data(), (int)bf.size(), f)) {
        std::string line(bf.data(), strcspn(bf.data(), "\n"));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        bool starts = !message && (line == "data" || line == "DATA");
        if (message && line == ".") message = false;
        if (message) {
            ok = send_line(r.fd, line);
        } else if (!line.empty() && line[0] == '#') {
            ok = send_line(r.fd, line.substr(1));
            printf("Sent: %s\n", line.c_str() + 1);
        } else {
            ok = step(r, line);
        }
        if (starts) message = true;
    }
    fclose(f);
    return relay(r);
}

// Raw test mode: the bytes of a ".bin" file as the body of one message to
// the local postmaster; 1 when the file cannot be opened.
int run_rawtest(tcp_reader &r, const std::string &name)
{
    FILE *f = fopen(name.c_str(), "rbe");
    if (!f) {
        printf("Cannot open scriptfile %s:%s\n", name.c_str(), strerror(errno));
        return 1;
    }
    int data = 0;
    bool ok = step(r, "EHLO trelkctl.test") && step(r, "MAIL FROM:<>") && step(r, "RCPT TO:<postmaster>") &&
              step(r, "DATA", &data);
    // Without a 354 the server takes the body's lines for commands.
    bool body = ok && data == 354;
    char bf[1024];
    size_t n;
    char last = '\n';
    while (body && (n = fread(bf, 1, sizeof bf, f)) > 0) {
        body = sock_write(r.fd, bf, n) == 0;
        last = bf[n - 1];
    }
    fclose(f);
    // The end marker must stand on a line of its own.
    if (body && last != '\n') body = sock_write(r.fd, "\r\n", 2) == 0;
    if (body) body = step(r, ".");
    if (ok && (body || data != 354)) step(r, "QUIT");
    return relay(r);
}

// Recipient test: how the server resolves one address.
int run_testrcpt(tcp_reader &r, int proof, const std::string &addr)
{
    bool ok = send_line(r.fd, "HELO localhost") && reply(r, true) && send_line(r.fd, "MAIL FROM:<>") &&
              reply(r, true) && send_line(r.fd, "RCPT TO:<" + addr + ">") && reply(r, true) &&
              send_line(r.fd, "xorvanectl " + std::to_string(proof) + " currentrcpts") && send_line(r.fd, "QUIT");
    return relay(r) || !ok;
}

} // namespace

int trelkctl_main(int argc, char **argv)
{
    Options o;
    bool host_given = false;
    int p = parse(argc, argv, o, host_given);
    if (p) return p == 1 ? 0 : 2;
    if (o.conf.empty()) o.conf = mailid_config();
    std::string dir = o.conf.substr(0, o.conf.rfind('/') == std::string::npos ? 0 : o.conf.rfind('/') + 1);
    read_conf(o, dir, host_given);
    if (o.host.empty()) o.host = tcp_hostname();
    Mode mode = mode_of(o.words[0]);
    std::string pass;
    if (mode == M_COMMAND && !password(dir, pass)) return 1;
    std::vector<char> host(o.host.begin(), o.host.end());
    host.push_back(0);
    tcp_reader r;
    r.fd = tcp_openx(host.data(), o.port, o.bind.empty() ? nullptr : o.bind.c_str());
    if (r.fd < 0) {
        printf("Mail server may not be running on %s:%d.\n", o.host.c_str(), o.port);
        return 1;
    }
    if (mode != M_COMMAND) {
        reply(r); // the greeting
        int rc = mode == M_SCRIPT ? run_script(r, o.words[0]) : run_rawtest(r, o.words[0]);
        close(r.fd);
        return rc;
    }
    int seed = challenge(r);
    if (seed == -2) {
        printf("Destination sever does not understand trelkctl commands\n");
        close(r.fd);
        return 1;
    }
    if (seed < 0) {
        close(r.fd);
        return 1;
    }
    if (o.words[0] == "testrcpt") {
        int rc = run_testrcpt(r, lib_hash(pass.c_str(), seed), o.words[1]);
        close(r.fd);
        return rc;
    }
    bool smtp = o.words[0] == "smtp", live = false;
    std::string cmd, shown;
    for (size_t i = smtp ? 1 : 0; i < o.words.size(); i++) {
        cmd += (cmd.empty() ? "" : " ") + o.words[i];
        if (o.words[i] == "sendlog") live = true;
    }
    std::string line = smtp ? cmd : "xorvanectl " + std::to_string(lib_hash(pass.c_str(), seed)) + " " + cmd;
    printf("sending (%s)\n", smtp ? cmd.c_str() : ("xorvanectl xxxx " + cmd).c_str());
    line += live ? "\r\n" : "\r\nquit\r\n";
    if (sock_write(r.fd, line.data(), line.size()) != 0) {
        close(r.fd);
        return 1;
    }
    int err = relay(r);
    close(r.fd);
    return err;
}
