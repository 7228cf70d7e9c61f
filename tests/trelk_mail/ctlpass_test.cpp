// SMTP-side manager password file: result codes, file format and mode, the
// host-name key, and exchange of files with the POP-side module (run as a
// separate program, as the two modules live in different programs).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "mail_fixture.h"
#include "ctlscramble.h"
#include "ctlpass_smtp.h"

namespace {

std::string slurp(const std::string &name)
{
    std::ifstream f(name);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void spit(const std::string &name, const std::string &text)
{
    std::ofstream f(name);
    f << text;
}

std::string pw_of_len(size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; i++) s += (char)('!' + (i * 7) % 94);
    return s;
}

// Runs the POP-side helper; returns its exit code and its output in out.
int run_pop(const std::vector<std::string> &args, std::string *out)
{
    int fds[2];
    if (pipe(fds) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        std::vector<char *> argv{(char *)POP_PASS_TOOL};
        for (auto &a : args) argv.push_back((char *)a.c_str());
        argv.push_back(nullptr);
        execv(POP_PASS_TOOL, argv.data());
        _exit(127);
    }
    close(fds[1]);
    char bf[512];
    ssize_t n;
    while ((n = read(fds[0], bf, sizeof bf)) > 0)
        if (out) out->append(bf, n);
    close(fds[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(CtlPassSmtp, RoundTripAllLengths)
{
    TempDir d;
    for (size_t n = 1; n <= CTLPASS_SMTP_MAXPASS; n++) {
        std::string pw = pw_of_len(n);
        ASSERT_EQ(smtp::save_pass(pw.c_str(), d.path.c_str()), 0) << n;
        char got[CTLPASS_SMTP_BUF] = "";
        ASSERT_EQ(smtp::get_pass(got, d.path.c_str()), 0) << n;
        EXPECT_EQ(got, pw);
    }
}

TEST(CtlPassSmtp, FileFormatAndMode)
{
    TempDir d;
    ASSERT_EQ(smtp::save_pass("abcde", d.path.c_str()), 0);
    std::string line = slurp(d.file("ctlpass.dat"));
    ASSERT_EQ(line.size(), 13u);
    EXPECT_EQ(line.substr(10), "00\n");
    EXPECT_EQ(line.find_first_not_of("0123456789abcdef\n"), std::string::npos);
    EXPECT_EQ(line.find("abcde"), std::string::npos);
    struct stat st;
    ASSERT_EQ(stat(d.file("ctlpass.dat").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(CtlPassSmtp, ResultCodes)
{
    TempDir d;
    char got[CTLPASS_SMTP_BUF] = "unchanged";
    EXPECT_EQ(smtp::get_pass(got, d.path.c_str()), 1);
    EXPECT_STREQ(got, "unchanged");
    spit(d.file("ctlpass.dat"), "");
    EXPECT_EQ(smtp::get_pass(got, d.path.c_str()), 2);
    spit(d.file("ctlpass.dat"), "zz11\n");
    EXPECT_EQ(smtp::get_pass(got, d.path.c_str()), 2);
    EXPECT_STREQ(got, "unchanged");
    EXPECT_EQ(smtp::save_pass("secret", d.file("missing/dir").c_str()), 1);
    // Too long or empty: refused, the stored password stays.
    ASSERT_EQ(smtp::save_pass("keepme", d.path.c_str()), 0);
    EXPECT_EQ(smtp::save_pass(pw_of_len(CTLPASS_SMTP_MAXPASS + 1).c_str(), d.path.c_str()), 2);
    EXPECT_EQ(smtp::save_pass("", d.path.c_str()), 2);
    ASSERT_EQ(smtp::get_pass(got, d.path.c_str()), 0);
    EXPECT_STREQ(got, "keepme");
}

TEST(CtlPassSmtp, ScrambledWithTheHostName)
{
    TempDir d;
    // A file made on another host does not give its password back here.
    spit(d.file("ctlpass.dat"), std::string(x_hide("some-other-host.example", "secret")) + "\n");
    char got[CTLPASS_SMTP_BUF] = "";
    int r = smtp::get_pass(got, d.path.c_str());
    EXPECT_TRUE(r == 2 || (r == 0 && std::string(got) != "secret"));
}

TEST(CtlPassSmtp, FilesExchangeWithThePopSide)
{
    TempDir d;
    ASSERT_EQ(smtp::save_pass("fromsmtp", d.path.c_str()), 0);
    std::string out;
    ASSERT_EQ(run_pop({"get", d.path}, &out), 0);
    EXPECT_EQ(out, "fromsmtp");
    ASSERT_EQ(run_pop({"save", d.path, "frompop"}, nullptr), 0);
    char got[CTLPASS_SMTP_BUF] = "";
    ASSERT_EQ(smtp::get_pass(got, d.path.c_str()), 0);
    EXPECT_STREQ(got, "frompop");
}

TEST(CtlPassSmtp, ChallengeHashIsTheSharedOne)
{
    // Both sides link the one lib_hash; its values stay within 24 bits.
    for (int h : {0, 1, 12345, 16777215, 2147483647}) {
        int v = lib_hash("secret", h);
        EXPECT_GE(v, 0);
        EXPECT_LE(v, 16777215);
        EXPECT_EQ(v, lib_hash("secret", h));
    }
}

} // namespace
