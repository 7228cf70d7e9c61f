// Tests of the log sink of the command-line programs and of the forms the
// POP-side libraries give the services a program leaves out; main installs
// nothing but what such a program installs.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <utility>
#include <vector>
#include <unistd.h>

#include "pelmo/log.h"
#include "pelmo/lib.h"
#include "pelmo/pmtypes.h"
#include "pelmo/popenv.h"

namespace {

// Runs fn with standard output going to a temporary file; gives the output.
template <class F> std::string capture_stdout(F fn)
{
    // Works on descriptor 1 rather than on the stdout stream, so whatever way fn writes to
    // standard output ends up in the file.
    char name[] = "/tmp/poplib_stub_XXXXXX";
    int fd = mkstemp(name);
    // Text still buffered from before belongs to the real output; unflushed, it would be written
    // into the file and returned as fn's.
    fflush(stdout);
    int saved = dup(1);
    dup2(fd, 1);
    fn();
    // Must come before descriptor 1 is put back, or fn's buffered output would go to the real
    // output and be missing from the result.
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::string out;
    char bf[512];
    ssize_t n;
    // dup2 made fd and descriptor 1 share one file offset, which now stands behind the last byte
    // written; without the rewind the read would find nothing.
    lseek(fd, 0, SEEK_SET);
    while ((n = read(fd, bf, sizeof bf)) > 0) out.append(bf, (size_t)n);
    close(fd);
    unlink(name);
    return out;
}

TEST(StubLogger, ErrorLines)
{
    EXPECT_EQ(capture_stdout([] { log_error("one line\n"); }), "Error: one line\n");
    EXPECT_EQ(capture_stdout([] { log_error("no newline %d", 5); }), "Error: no newline 5\n");
    // The cut takes only the message: of 300 letters 199 are left, and the newline is still added
    // after them.
    std::string big(300, 'b');
    EXPECT_EQ(capture_stdout([&] { log_error("%s", big.c_str()); }),
              "Error: " + std::string(199, 'b') + "\n");
    // filemsg adds the text of the current errno in parentheses, so nothing that may change errno
    // can stand between the failed fopen and the call.
    std::string out = capture_stdout([] {
        FILE *f = fopen("/nonexistent-dir/file", "r");
        if (!f) filemsg("open failed ");
    });
    EXPECT_EQ(out, std::string("Error: open failed (") + strerror(ENOENT) + ")\n");
}

TEST(StubLogger, InfoDebugAndLevelsDoNothing)
{
    // The level is set to debug first, so the silence cannot come from a level that filters these
    // messages out.
    EXPECT_EQ(capture_stdout([] {
                  set_loglvl(LOG_DEBUG);
                  log_info("info");
                  log_debug("debug");
              }),
              "");
    EXPECT_EQ(get_loglvl(), 0);
    EXPECT_EQ(get_loglvl_id("debug"), 0);
    EXPECT_STREQ(get_loglvl_name(2), "info");
    // Unlike the level, the flush flag is kept and read back; it goes back to 0 because it
    // outlives this test.
    set_log_flush(1);
    EXPECT_EQ(log_flush(), 1);
    set_log_flush(0);
}

TEST(PopStubs, LeastHarmfulAnswers)
{
    const pop_env &env = popenv();
    char line[] = "pre dom.example example.com";
    EXPECT_EQ(env.init_vdm(), 1);
    EXPECT_EQ(env.add_vdomain(line), 1);
    EXPECT_EQ(env.schan_init(0), 1);
    EXPECT_EQ(env.achan_init(3), 1);
    EXPECT_EQ(env.tcp_write(0, "x", 1), -1);
    EXPECT_STREQ(env.tcp_ip_name(0), "");
    EXPECT_EQ(env.tcp_state(0), 0);
    EXPECT_EQ(env.nusers(), 0);
    EXPECT_EQ(popenv_session(0), nullptr);
    char host[256] = "";
    ASSERT_EQ(gethostname(host, sizeof host), 0);
    // The stub answers with the machine's own host name, cut to 190 characters.
    EXPECT_EQ(std::string(pop::tcp_hostname()), std::string(host).substr(0, 190));
}

// A recording log sink and host name for the installation test.
struct Recorded {
    std::vector<std::pair<int, std::string>> lines; // kind, text
    int level = 1, flush = 0;
} rec;

// The arguments behind ap last only for this call, so the text is formatted here and stored as a
// string of its own.
void rec_write(int kind, const char *fmt, va_list ap)
{
    char bf[256];
    vsnprintf(bf, sizeof bf, fmt, ap);
    rec.lines.emplace_back(kind, bf);
}
int rec_level() { return rec.level; }
void rec_set_level(int l) { rec.level = l; }
const char *rec_level_name(int) { return "recorded"; }
int rec_level_id(const char *) { return 7; }
void rec_set_flush(int x) { rec.flush = x; }
int rec_get_flush() { return rec.flush; }
// Filled by position, so the order must match the fields of pop_log_sink. rec_level and
// rec_get_flush have the same type, as do the two setters, so the compiler would not notice a
// swap.
const pop_log_sink rec_sink = {rec_write,    rec_level,     rec_set_level, rec_level_name,
                               rec_level_id, rec_set_flush, rec_get_flush};
const char *rec_host() { return "installed.host.example"; }
int rec_users() { return 42; }

TEST(PopEnv, InstalledServicesAreTheOnesUsed)
{
    // Local to this test, while the installed environment keeps pointing at it; the plain
    // environment must therefore be installed before the test returns.
    pop3chan table[2] = {};
    pop_env env;
    env.log = &rec_sink;
    env.hostname = rec_host;
    env.nusers = rec_users;
    env.sessions = table;
    env.nsessions = 2;
    popenv_install(env);
    log_error("e %d", 1);
    log_info("i");
    log_debug("d");
    // The sink gets the bare text "f" with the kind POP_LOG_SYSERR; adding the errno text is left
    // to the sink.
    errno = ENOENT;
    filemsg("f");
    set_loglvl(2);
    set_log_flush(1);
    std::vector<std::pair<int, std::string>> want = {
        {LOG_ERROR, "e 1"}, {LOG_INFO, "i"}, {LOG_DEBUG, "d"}, {POP_LOG_SYSERR, "f"}};
    EXPECT_EQ(rec.lines, want);
    EXPECT_EQ(get_loglvl(), 2);
    EXPECT_EQ(log_flush(), 1);
    EXPECT_EQ(get_loglvl_id("x"), 7);
    EXPECT_STREQ(get_loglvl_name(0), "recorded");
    EXPECT_STREQ(pop::tcp_hostname(), "installed.host.example");
    EXPECT_EQ(popenv().nusers(), 42);
    EXPECT_EQ(popenv_session(0), &table[0]);
    EXPECT_EQ(popenv_session(1), &table[1]);
    // With nsessions 2 the valid numbers are 0 and 1; the first one past the end and a negative
    // one both give null.
    EXPECT_EQ(popenv_session(2), nullptr);
    EXPECT_EQ(popenv_session(-1), nullptr);
    // What was left out still has its "none" form.
    EXPECT_EQ(popenv().tcp_write(0, "x", 1), -1);
    EXPECT_EQ(popenv().schan_init(0), 1);
    // Back to what main installed, for the other tests.
    pop_env plain;
    // Names only the stdout log; with no session table set, session 0 is null again.
    plain.log = pop_stdout_log();
    popenv_install(plain);
    EXPECT_EQ(popenv_session(0), nullptr);
}

} // namespace
