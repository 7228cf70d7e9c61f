// Tests of the log sink of the command-line programs and of the forms the
// POP-side libraries give the services a program leaves out; main installs
// nothing but what such a program installs.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "pelmo/log.h"
#include "pelmo/lib.h"
#include "pelmo/pmtypes.h"
#include "pelmo/popenv.h"

namespace {

// Runs fn with standard output going to a temporary file; gives the output.
template <class F> std::string capture_stdout(F fn)
{
    char name[] = "/tmp/poplib_stub_XXXXXX";
    int fd = mkstemp(name);
    fflush(stdout);
    int saved = dup(1);
    dup2(fd, 1);
    fn();
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::string out;
    char bf[512];
    ssize_t n;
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
    std::string big(300, 'b');
    EXPECT_EQ(capture_stdout([&] { log_error("%s", big.c_str()); }),
              "Error: " + std::string(199, 'b') + "\n");
    std::string out = capture_stdout([] {
        FILE *f = fopen("/nonexistent-dir/file", "r");
        if (!f) filemsg("open failed ");
    });
    EXPECT_EQ(out, std::string("Error: open failed (") + strerror(ENOENT) + ")\n");
}

TEST(StubLogger, InfoDebugAndLevelsDoNothing)
{
    EXPECT_EQ(capture_stdout([] {
                  set_loglvl(LOG_DEBUG);
                  log_info("info");
                  log_debug("debug");
              }),
              "");
    EXPECT_EQ(get_loglvl(), 0);
    EXPECT_EQ(get_loglvl_id("debug"), 0);
    EXPECT_STREQ(get_loglvl_name(2), "info");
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
    EXPECT_EQ(std::string(pop::tcp_hostname()), std::string(host).substr(0, 190));
}

} // namespace

int main(int argc, char **argv)
{
    pop_env env;
    env.log = pop_stdout_log();
    popenv_install(env);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
