// Helpers and recording fakes of the POP3 server's services for the
// POP-side library tests, and their main, which installs the fakes with the
// real POP3 logger before the tests run.
#include "poptest.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ftw.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ov_conf/ov_conf.h"
#include "pelmo/log.h"
#include "pelmo/pmtypes.h"
#include "pelmo/popenv.h"

TmpDir::TmpDir()
{
    // mkdtemp writes the generated name over the X's, so the template must be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/poplib_XXXXXX";
    if (!mkdtemp(tmpl)) {
        perror("mkdtemp");
        abort();
    }
    path = tmpl;
}

static int remove_entry(const char *p, const struct stat *, int, struct FTW *)
{
    // A result other than 0 would stop the walk, leaving the remaining entries on disk.
    return remove(p);
}

// FTW_DEPTH visits the contents before their directory, which can only be removed once empty.
// FTW_PHYS keeps the walk from following symbolic links out of the tree.
TmpDir::~TmpDir() { nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

std::string read_file(const std::string &path)
{
    // A file that cannot be opened gives an empty string, the same as an empty file; tests that
    // need to tell them apart use exists().
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void write_file(const std::string &path, const std::string &text)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    // The stream is closed on return, so the text can be read by other code right after the call.
    f << text;
}

bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

int file_mode(const std::string &path)
{
    struct stat st;
    // The mask removes the file type and keeps the permission bits; -1 means that stat failed.
    return stat(path.c_str(), &st) == 0 ? (int)(st.st_mode & 07777) : -1;
}

int load_conf(const TmpDir &d, const std::string &text)
{
    std::string name = d.file("test.conf");
    write_file(name, text);
    // Clearing first makes the given text the whole configuration, with nothing left over from an
    // earlier load.
    ovc_clear();
    return ovc_read(name.c_str());
}

// Compares s with a pattern of equal length: 9 is a digit, _ a digit or blank, A and a an
// upper-case or lower-case letter, + either sign, and other characters stand for themselves. "Jan
// 5" fits "Aaa _9".
bool fits(const std::string &s, const char *pat)
{
    if (s.size() != strlen(pat)) return false;
    for (size_t i = 0; i < s.size(); i++) {
        char c = s[i], p = pat[i];
        bool ok = p == '9'   ? (c >= '0' && c <= '9')
                  : p == '_' ? ((c >= '0' && c <= '9') || c == ' ')
                  : p == 'A' ? (c >= 'A' && c <= 'Z')
                  : p == 'a' ? (c >= 'a' && c <= 'z')
                  : p == '+' ? (c == '+' || c == '-')
                             : c == p;
        if (!ok) return false;
    }
    return true;
}

// Runs the program in a child process and returns its standard output without trailing newlines.
// The exit status is not passed on, so a failed start shows as an empty result.
std::string run_python(const char *prog, const std::vector<std::string> &args)
{
    int fds[2];
    if (pipe(fds) != 0) return "";
    std::vector<const char *> argv = {"python3", "-c", prog};
    for (auto &a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        // The child keeps only the standard streams. Its output is already on descriptor 1, so
        // both pipe ends can go, along with any log files inherited from the tests.
        for (int fd = 3; fd < 1024; fd++) close(fd);
        execv("/usr/bin/python3", (char *const *)argv.data());
        // _exit ends the child without running the exit handlers and buffer flushes it inherited
        // from the test program.
        _exit(127);
    }
    // The parent must give up its own write end, or the read loop would wait forever for the end
    // of the data.
    close(fds[1]);
    std::string out;
    char bf[256];
    ssize_t n;
    while ((n = read(fds[0], bf, sizeof bf)) > 0) out.append(bf, (size_t)n);
    close(fds[0]);
    int status = 0;
    // The wait comes after reading; the other way round, a child with more output than the pipe
    // holds would block and so would the parent.
    waitpid(pid, &status, 0);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

FakePop fake;
// Assigning a new object clears the recorded calls and restores the default answers in one step.
void fake_reset() { fake = FakePop(); }

std::vector<std::string> live_lines(int c)
{
    std::vector<std::string> out;
    // The 16 skipped characters are "log " and the 12-character stamp. Shorter writes are passed
    // over, since substr(16) would throw on them.
    for (auto &w : fake.writes)
        if (w.first == c && w.second.size() >= 16) out.push_back(w.second.substr(16));
    return out;
}

bool logged(const std::string &text)
{
    // Only channel 0 is searched, so a test must have called logging_on(0) before the message it
    // looks for.
    for (auto &l : live_lines(0))
        if (l.find(text) != std::string::npos) return true;
    return false;
}

// ---- the fake POP3 server services, installed by main

namespace {

pop3chan fake_chans[POP_MAXCHAN];

int fake_init_vdm()
{
    fake.init_vdm_calls++;
    return 1;
}
int fake_vpath_add(char *line)
{
    fake.vpath.push_back(line);
    return 1;
}
int fake_add_vdomain(char *line)
{
    fake.vdom.push_back(line);
    // The result comes from the record, so a test can choose what the server code is told.
    return fake.add_vdomain_result;
}
void fake_poptimeout() { fake.poptimeout_calls++; }
int fake_schan_init(int n)
{
    fake.schan_n.push_back(n);
    return 1;
}
int fake_achan_init(int n)
{
    fake.achan_n.push_back(n);
    return 1;
}
int fake_acache_init()
{
    fake.acache_calls++;
    return 1;
}
// Adds one for index 19 and nothing for other indexes.
void fake_pf_start(int i) { fake.pf_start19 += i == 19; }
void fake_pf_end(int i) { fake.pf_end19 += i == 19; }
int fake_state(int) { return fake.state; }
const char *fake_ip_name(int) { return fake.ip.c_str(); }
int fake_write(int c, const char *data, int len)
{
    // The data is taken by its length and needs no terminating zero. Returning len reports the
    // write as complete.
    fake.writes.emplace_back(c, std::string(data, (size_t)len));
    return len;
}
void fake_noerrors(int flag) { fake.noerrors.push_back(flag); }
// The pointer is into fake.host and is valid only until that string is changed or fake_reset runs.
const char *fake_hostname() { return fake.host.c_str(); }

} // namespace

int main(int argc, char **argv)
{
    pop_env env;
    // The logger is the real one while its output function is a fake, so a message passes through
    // the real formatting before it lands in fake.writes.
    env.log = pelmo_log_sink();
    env.init_vdm = fake_init_vdm;
    env.vpath_add = fake_vpath_add;
    env.add_vdomain = fake_add_vdomain;
    env.tcp_init_poptimeout = fake_poptimeout;
    env.schan_init = fake_schan_init;
    env.achan_init = fake_achan_init;
    env.acache_init = fake_acache_init;
    env.pf_start = fake_pf_start;
    env.pf_end = fake_pf_end;
    env.tcp_state = fake_state;
    env.tcp_ip_name = fake_ip_name;
    env.tcp_write = fake_write;
    env.tcp_write_noerrors = fake_noerrors;
    env.hostname = fake_hostname;
    env.sessions = fake_chans;
    // The count must match the array given in the line above.
    env.nsessions = POP_MAXCHAN;
    // The services are installed before any test runs, because the fixtures already use the logger
    // in SetUp.
    popenv_install(env);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
