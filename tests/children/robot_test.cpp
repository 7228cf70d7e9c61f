// Tests of the child-process primitives and of program deliveries: argument
// splitting, refusal of lines that do not fit, descriptors and identity of
// the child, the robot environment and feed (recipient header, domain
// rewrite, final dot), slow and stuck readers, exit status, kill and reap.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "children_fixture.h"
#include "maillib.h"
#include "robot.h"

namespace {

// A robot that records its environment, identity, descriptors above 2 and
// arguments in OUT.env and its standard input in OUT.data. Arguments:
// OUT [seconds to wait before reading] [exit code] [seconds to stay after].
const char *robot_py = R"PY(#!/usr/bin/python3
import os, sys, time
out = sys.argv[1]
fds = []
for fd in range(3, 1024):
    try:
        os.fstat(fd); fds.append(str(fd))
    except OSError:
        pass
if len(sys.argv) > 2: time.sleep(float(sys.argv[2]))
data = sys.stdin.buffer.read()
with open(out + ".data.tmp", "wb") as f: f.write(data)
with open(out + ".env.tmp", "w") as f:
    for k in ("MAILFROM", "RCPTTO", "ADDRESS", "MSGSIZE", "FROMIP", "HOME", "USER"):
        f.write("%s=%s\n" % (k, os.environ.get(k, "(unset)")))
    f.write("uid=%d\ngid=%d\ngroups=%s\n" % (os.getuid(), os.getgid(), ",".join(map(str, os.getgroups()))))
    f.write("fds=%s\nargc=%d\n" % (",".join(fds) or "-", len(sys.argv)))
    for i, a in enumerate(sys.argv[1:]): f.write("arg%d=%s\n" % (i + 1, a))
os.rename(out + ".data.tmp", out + ".data")
os.rename(out + ".env.tmp", out + ".env")
if len(sys.argv) > 4: time.sleep(float(sys.argv[4]))
sys.exit(int(sys.argv[3]) if len(sys.argv) > 3 else 0)
)PY";

struct RobotTest : ChildTree {
    std::string robot, out;
    void SetUp() override
    {
        ChildTree::SetUp();
        robot = put("bin/robot.py", robot_py, 0755);
        out = root + "/out/r";
    }
    // Writes the message work file of channel c.
    void message(int c, const std::string &text) { std::ofstream(file_tmp(c)) << text; }
    // Runs the robots until the list is empty.
    bool settle(double secs) { return pump([] { return robot1 == nullptr; }, secs); }
    std::string env() { return slurp(out + ".env"); }
};

// The Received line names main.example, which engine_stub_configure() sets as a host domain, so a
// domain rewrite shows up in it. The line with two leading dots shows whether dot-stuffing
// survives the feed.
const std::string kMsg = "Received: from a by main.example with SMTP\nSubject: hi\n\nbody line\n..dotted\n";

} // namespace

TEST(RobotSplit, WordsAndQuotes)
{
    struct Case {
        const char *line;
        int ok;
        // Double quotes are stripped only when they enclose a whole word; inside a word they stay,
        // as in x"a b"y. Single quotes and backquotes also hold a word together but remain part of
        // it. Two spaces in a row give an empty word between them.
        std::vector<std::string> words;
    } cases[] = {
        {"/bin/prog a b", 1, {"/bin/prog", "a", "b"}},
        {"/bin/prog 'a b' c", 1, {"/bin/prog", "'a b'", "c"}},
        {"/bin/prog \"a b\" c", 1, {"/bin/prog", "a b", "c"}},
        {"/bin/prog `x y`", 1, {"/bin/prog", "`x y`"}},
        {"/bin/prog  b", 1, {"/bin/prog", "", "b"}},
        {"/bin/prog x\"a b\"y", 1, {"/bin/prog", "x\"a b\"y"}},
        {"/bin/prog \"a", 0, {}},
        {"/bin/prog 'a", 0, {}},
    };
    for (const Case &k : cases) {
        std::vector<std::string> w;
        std::string bad;
        EXPECT_EQ(robot_split(k.line, w, bad), k.ok) << k.line;
        // After a refusal only the return value counts here, so the empty lists in the last two
        // cases are not compared.
        if (k.ok) {
            EXPECT_EQ(w, k.words) << k.line;
        }
    }
    std::vector<std::string> w;
    std::string bad;
    // The remainder handed back starts at the quote that was never closed and runs to the end of
    // the line; the words before it are not part of it.
    ASSERT_EQ(robot_split("/bin/prog ok \"rest of it", w, bad), 0);
    EXPECT_EQ(bad, "\"rest of it");
}

TEST_F(ChildTree, SpawnRefusesWhatDoesNotFit)
{
    // The first command has 10 + 250 = 260 characters, over the limit of 255. The second has the
    // program and seven arguments, eight words where seven are allowed, so the program itself
    // counts as a word.
    struct Case {
        std::string cmd;
        const char *log;
    } cases[] = {
        {"/bin/true " + std::string(250, 'x'), "*** Refusing authent command longer than 255 characters"},
        {"/bin/true 1 2 3 4 5 6 7", "*** Refusing authent command with more than 7 words"},
        {"/bin/true \"open", "*** Unbalanced quotes in robot \"open"},
        {"", "*** Refusing authent command without a program"},
    };
    for (const Case &k : cases) {
        // Preset to a value no refusal yields, so the checks for -1 prove that robot_spawn() sets
        // both handles even when it starts nothing.
        int w = 99, r = 99;
        EXPECT_EQ(robot_spawn(k.cmd.c_str(), &w, &r, 0, "", 0, 0, "", "", "", "", ""), 0) << k.cmd;
        EXPECT_EQ(w, -1);
        EXPECT_EQ(r, -1);
        EXPECT_NE(mainlog().find(k.log), std::string::npos) << k.log;
    }
    // Seven words exactly is fine.
    int w, r;
    int pid = robot_spawn("/bin/true 1 2 3 4 5 6", &w, &r, 0, "", 0, 0, "", "", "", "", "");
    EXPECT_GT(pid, 0);
    robot_closehandlesx(w, r);
    robot_kill(pid);
}

TEST_F(ChildTree, LookupChildGetsPipesAndNoOtherDescriptors)
{
    // A descriptor the server has open without close-on-exec.
    int leak = open("/dev/null", O_RDONLY);
    // The child script lists descriptors from 3 upwards, so a leaked one with a lower number would
    // go unnoticed.
    ASSERT_GT(leak, 2);
    // The child reads one line and answers with that line, its open descriptors above 2 (or a dash
    // for none) and its user id, so a single reply covers the pipes, the inheritance and the
    // identity.
    std::string s = put("bin/echo.py",
                        "#!/usr/bin/python3\nimport os,sys\nfds=[]\nfor fd in range(3,1024):\n"
                        "    try:\n        os.fstat(fd); fds.append(str(fd))\n    except OSError: pass\n"
                        "l=sys.stdin.readline()\nsys.stdout.write('got '+l.strip()+' fds='+(','.join(fds) or '-')+' "
                        "uid=%d\\n' % os.getuid())\nsys.stdout.flush()\n",
                        0755);
    int w, r;
    // The ids 43210 are passed on purpose: the reply below must still show the server's own uid,
    // as they do not apply to a lookup child. The descriptor is closed only after this call, so it
    // is open while the child is created.
    int pid = robot_spawn((s + " \"one arg\"").c_str(), &w, &r, 0, "", 43210, 43210, "", "", "", "", "");
    close(leak);
    ASSERT_GT(pid, 0);
    ASSERT_GE(w, 0);
    ASSERT_GE(r, 0);
    ASSERT_EQ(write(w, "hello\n", 6), 6);
    ASSERT_TRUE(pump([&] { return robot_isready(r) > 0; }, 10));
    // robot_isready() only tells that something can be read; the pause leaves time for the rest of
    // the line to arrive before the single robot_readln() call.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    char bf[200];
    robot_readln(r, bf, sizeof bf);
    // A lookup child keeps the server's identity and gets no descriptor above 2.
    EXPECT_EQ(std::string(bf), "got hello fds=- uid=" + std::to_string(getuid()) + "\n");
    robot_closehandlesx(w, r);
    EXPECT_TRUE(pump([&] { return !robot_isalive(pid); }, 10));
    EXPECT_EQ(robot_exitcode(pid), 0);
    EXPECT_NE(mainlog().find("** Created authent " + s + " \"one arg\", arg1 one arg, arg2 , arg3 , arg4 , pid " +
                             std::to_string(pid)),
              std::string::npos);
}

// The ten bytes are cut into "ab\r" (3), "\n" (1), "cde" (3) and "fgh" (3). CR and LF each end a
// line and are kept in it, so a CRLF pair takes two calls. A buffer of 4 yields three characters,
// the fourth place being the terminator. With the write end closed, the last piece comes back
// without a line end and the next call returns 0.
TEST_F(ChildTree, ReadlnStopsAtEitherLineEndAndAtTheLimit)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(write(p[1], "ab\r\ncdefgh", 10), 10);
    close(p[1]);
    char bf[16];
    EXPECT_EQ(robot_readln(p[0], bf, sizeof bf), 3);
    EXPECT_STREQ(bf, "ab\r");
    EXPECT_EQ(robot_readln(p[0], bf, sizeof bf), 1);
    EXPECT_STREQ(bf, "\n");
    EXPECT_EQ(robot_readln(p[0], bf, 4), 3);
    EXPECT_STREQ(bf, "cde");
    EXPECT_EQ(robot_readln(p[0], bf, sizeof bf), 3);
    EXPECT_STREQ(bf, "fgh");
    EXPECT_EQ(robot_readln(p[0], bf, sizeof bf), 0);
    close(p[0]);
}

TEST_F(ChildTree, ExecFailureIsAFailedStartAndLogged)
{
    // Nonzero presets again, so that the -1 in both handles must come from the failed call.
    int w = 7, r = 7;
    // The caller learns at once that nothing runs: no pid, no pipes.
    EXPECT_EQ(robot_spawn((root + "/bin/missing arg").c_str(), &w, &r, 0, "", 0, 0, "", "", "", "", ""), 0);
    EXPECT_EQ(w, -1);
    EXPECT_EQ(r, -1);
    EXPECT_NE(mainlog().find("*** Error *** Could not create child process " + root + "/bin/missing"),
              std::string::npos);
    EXPECT_NE(mainlog().find("(couldnt execl)"), std::string::npos);
    // The line about a created child must be absent, so the log never shows a start for a program
    // that did not run.
    EXPECT_EQ(mainlog().find("** Created authent " + root + "/bin/missing"), std::string::npos);
}

TEST_F(ChildTree, KillNeverWaitsAndTheChildIsReapedLater)
{
    int w, r;
    int pid = robot_spawn("/bin/sleep 30", &w, &r, 0, "", 0, 0, "", "", "", "", "");
    ASSERT_GT(pid, 0);
    EXPECT_EQ(robot_isalive(pid), 1);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(robot_kill(pid), 1);
    // The child would sleep for 30 seconds, so a return within half a second shows that
    // robot_kill() only sends the signal and leaves the reaping to others.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
    // robot_exitcode() gives -2 as long as no end has been recorded. Reaping is asked for on each
    // pass because the signal may take effect only after robot_kill() has returned.
    EXPECT_TRUE(pump([&] {
        robot_reap();
        return robot_exitcode(pid) != -2;
    }, 10));
    EXPECT_EQ(robot_exitcode(pid), -1); // ended by a signal: no exit code
    EXPECT_EQ(kill(pid, 0), -1);        // reaped, no zombie left
    EXPECT_NE(mainlog().find("*** Warning *** Killing process, handle " + std::to_string(pid)), std::string::npos);
    robot_closehandlesx(w, r);
}

// Waiting for a child can also report a mere stop, depending on its options. Taking that for an
// end would drop a process that can still be continued.
TEST_F(ChildTree, StoppedChildIsNotTakenForAnEndedOne)
{
    int w, r;
    int pid = robot_spawn("/bin/sleep 30", &w, &r, 0, "", 0, 0, "", "", "", "", "");
    ASSERT_GT(pid, 0);
    kill(pid, SIGSTOP);
    // Gives the stop time to take effect; checked at once, the child might still be running and
    // the test would prove nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(robot_isalive(pid), 1);
    EXPECT_EQ(robot_exitcode(pid), -2);
    // A stopped process holds back signals such as SIGTERM until it is continued, while SIGKILL
    // ends it at once. The wait below therefore needs robot_kill() to end even a child that is not
    // running.
    robot_kill(pid);
    EXPECT_TRUE(pump([&] {
        robot_reap();
        return robot_exitcode(pid) != -2;
    }, 10));
    EXPECT_EQ(robot_exitcode(pid), -1);
    robot_closehandlesx(w, r);
}

TEST_F(ChildTree, FeedFileNamesAndChroots)
{
    configure("domain_chroot virt.example /srv/virt\ndomain_chroot other.example /srv/other\n");
    char bf[1024];
    EXPECT_EQ(std::string(robot_file(bf, 0)), work + "q_0.rbt");
    EXPECT_EQ(std::string(robot_file(bf, 4711)), work + "q_4711.rbt");
    struct Case {
        // The domain must match whole and in the same case: neither "VIRT.example" nor the prefix
        // "virt" finds the entry for virt.example, and both give an empty root.
        const char *dom, *root;
    } cases[] = {{"virt.example", "/srv/virt"}, {"other.example", "/srv/other"}, {"VIRT.example", ""}, {"virt", ""}};
    for (const Case &k : cases) {
        // The old content shows that a domain without an entry clears the string instead of
        // leaving it as it was.
        std::string p = "junk";
        cmd_getchroot(k.dom, p);
        EXPECT_EQ(p, k.root) << k.dom;
    }
}

TEST_F(ChildTree, InitRemovesFeedFiles)
{
    // These are names robot_file() builds, for 0 and for a process id. The .tmp file shows that
    // robot_init() goes by the feed file pattern and does not empty the whole work directory.
    put("work/q_0.rbt", "x");
    put("work/q_123.rbt", "x");
    put("work/m_1.tmp", "keep");
    robot_init();
    EXPECT_FALSE(std::filesystem::exists(work + "q_0.rbt"));
    EXPECT_FALSE(std::filesystem::exists(work + "q_123.rbt"));
    EXPECT_TRUE(std::filesystem::exists(work + "m_1.tmp"));
}

TEST_F(RobotTest, DeliveryFeedsTheMessageWithEnvironment)
{
    struct Case {
        std::string conf, msg, target, want;
    } cases[] = {
        // X-Rcpt-To added at the end of the header; dot-stuffing kept.
        {"", kMsg, "", "Received: from a by main.example with SMTP\nSubject: hi\nX-Rcpt-To: <joe@main.example>\n\nbody line\n..dotted\n"},
        // A message with its own recipient line gets none.
        {"", "X-Rcpt-To: <x@y>\n\nb\n", "", "X-Rcpt-To: <x@y>\n\nb\n"},
        // A final dot.
        {"dotstuff_robot true\n", "S: s\n\nb\n", "", "S: s\nX-Rcpt-To: <joe@main.example>\n\nb\n.\n"},
        // A robot of a virtual domain: header lines naming the host domain get that domain.
        {"", kMsg, "|virt.example", "Received: from a by virt.example with SMTP\nSubject: hi\nX-Rcpt-To: <joe@main.example>\n\nbody line\n..dotted\n"},
        {"vdomain_substitute false\n", kMsg, "|virt.example", "Received: from a by main.example with SMTP\nSubject: hi\nX-Rcpt-To: <joe@main.example>\n\nbody line\n..dotted\n"},
    };
    int n = 0;
    for (const Case &k : cases) {
        configure(k.conf);
        // Each case gets its own output prefix, so the files of an earlier case cannot satisfy the
        // checks of a later one.
        std::string o = out + std::to_string(n++);
        message(3, k.msg);
        // In the last two cases the target ends in a bar and a domain. That suffix selects the
        // virtual domain and is cut off before the arguments are made; otherwise the script would
        // write to other file names than those read below.
        std::string cmd = robot + " " + o + k.target;
        ASSERT_EQ(cmd_deliver_robot(3, cmd.c_str(), getuid(), getgid(), "<from@a.example>", "<joe@main.example>",
                                    "bob"),
                  0);
        ASSERT_TRUE(settle(20)) << cmd;
        EXPECT_EQ(slurp(o + ".data"), k.want) << cmd;
        std::string e = slurp(o + ".env");
        EXPECT_NE(e.find("MAILFROM=<from@a.example>\n"), std::string::npos);
        EXPECT_NE(e.find("RCPTTO=<joe@main.example>\n"), std::string::npos);
        // The address is the last argument, bob, joined to the host domain. It stays main.example
        // even for the virtual domain cases, where only header lines are rewritten.
        EXPECT_NE(e.find("ADDRESS=bob@main.example\n"), std::string::npos);
        // The size of what was fed, the final dot not counted.
        size_t dot = k.conf.find("dotstuff") != std::string::npos ? 2 : 0;
        // The final dot line takes two bytes, the dot and its newline. In the third case 40 bytes
        // are fed and MSGSIZE is 38. The recipient line added to the header does count.
        EXPECT_NE(e.find("MSGSIZE=" + std::to_string(k.want.size() - dot) + "\n"), std::string::npos) << e;
        EXPECT_NE(e.find("FROMIP=127.0.0.1\n"), std::string::npos);
        EXPECT_NE(e.find("fds=-\n"), std::string::npos) << e;
    }
    // The feed files are gone.
    for (const auto &f : std::filesystem::directory_iterator(work))
        EXPECT_NE(f.path().extension(), ".rbt") << f.path();
}

TEST_F(RobotTest, RefusedTargetsRunNothing)
{
    message(3, kMsg);
    struct Case {
        std::string conf, target;
        // The call below passes gid 0 each time. A uid of 0 makes the delivery turn to
        // robot_defaultuser, where -1 means that the robot must not run; the nonzero uid 5 gets
        // past that step, so the group lookup is the one that fails.
        int uid;
        std::string log;
    } cases[] = {
        {"", "   ", 1, " in=03: Blank robot"},
        {"robot_defaultuser -1\n", robot + " " + out, 0, " in=03: Robot has root's uid. Non-execution requested."},
        {"robot_defaultuser nosuchuserhere\n", robot + " " + out, 0,
         " in=03: Cannot get uid for robot_defaultuser nosuchuserhere"},
        {"robot_defaultgroup nosuchgrouphere\n", robot + " " + out, 5,
         " in=03: Cannot get gid for robot_defaultuser nosuchgrouphere"},
        {"", robot + " " + out + " 1 2 3 4 5 6 7", 1, "*** Refusing robot command with more than 7 words"},
        {"", robot + " " + out + " " + std::string(260, 'x'), 1, "*** Refusing robot command longer than 255"},
        {"", robot + " \"" + out, 1, "*** Unbalanced quotes in robot"},
        // A robot that cannot start is no delivery: the message stays.
        {"", root + "/bin/nosuchrobot " + out, 1,
         "*** Error *** Could not create child process " + root + "/bin/nosuchrobot"},
    };
    for (const Case &k : cases) {
        configure(k.conf);
        // A return of 1 means nothing was started, and the robot list must be empty at once,
        // without a pass of the event loop.
        EXPECT_EQ(cmd_deliver_robot(3, k.target.c_str(), k.uid, 0, "<f@a>", "<joe@main.example>", ""), 1) << k.log;
        EXPECT_NE(mainlog().find(k.log), std::string::npos) << k.log;
        EXPECT_EQ(robot1, nullptr);
    }
    // Gives a robot that was started by mistake time to write its file; without the pause its
    // absence would prove nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(std::filesystem::exists(out + ".env"));
    EXPECT_FALSE(std::filesystem::exists(work + "q_0.rbt"));
}

TEST_F(RobotTest, MissingWorkFileIsAFileSystemError)
{
    // Makes sure channel 4 has no message file. The delivery then logs twice: the path that could
    // not be opened, and the channel whose robot was not spawned.
    unlink(file_tmp(4));
    EXPECT_EQ(cmd_deliver_robot(4, (robot + " " + out).c_str(), 1, 1, "<f@a>", "<j@main.example>", ""), 1);
    EXPECT_NE(mainlog().find("*** Error *** cannot open file " + std::string(file_tmp(4)) + " to give to robot:"),
              std::string::npos);
    EXPECT_NE(mainlog().find(" in=04: File system error. Cannot spawn robot"), std::string::npos);
}

TEST_F(RobotTest, IdentityDefaultsAndShellPrefix)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to change identities";
    message(3, kMsg);
    struct Case {
        std::string conf;
        int uid, gid;
        // Ids given by the caller win over the configured defaults, which replace only an id of 0.
        // The groups must hold the gid alone, so no supplementary group of the server reaches the
        // robot.
        std::string want;
    } cases[] = {
        {"", 43210, 43211, "uid=43210\ngid=43211\ngroups=43211\n"},
        {"robot_defaultuser 43212\nrobot_defaultgroup 43213\n", 0, 0, "uid=43212\ngid=43213\ngroups=43213\n"},
        {"robot_defaultuser 43212\nrobot_defaultgroup 43213\n", 43214, 43215, "uid=43214\ngid=43215\ngroups=43215\n"},
    };
    int n = 0;
    for (const Case &k : cases) {
        configure(k.conf);
        std::string o = out + std::to_string(n++);
        ASSERT_EQ(cmd_deliver_robot(3, (robot + " " + o).c_str(), k.uid, k.gid, "<f@a>", "<j@main.example>", ""), 0);
        ASSERT_TRUE(settle(20));
        std::string e = slurp(o + ".env");
        EXPECT_NE(e.find(k.want), std::string::npos) << e;
        // No passwd entry for these ids: HOME and USER of user id 0.
        EXPECT_NE(e.find("USER=root\n"), std::string::npos) << e;
    }
    // A shell prefix runs the robot text as one argument of the prefix program.
    configure("shell_prefix /bin/sh -c\n");
    std::string o = out + "sh";
    ASSERT_EQ(cmd_deliver_robot(3, (robot + " " + o + " 0 0").c_str(), 43210, 43210, "<f@a>", "<j@main.example>", ""), 0);
    ASSERT_TRUE(settle(20));
    EXPECT_NE(slurp(o + ".env").find("uid=43210\n"), std::string::npos);
    // The robot text is logged in double quotes as one word after -c, so the shell, not the
    // argument splitter, separates the script from its arguments. The uid found in the output
    // shows that the prefix does not change the identity.
    EXPECT_NE(mainlog().find("Calling robot cmd=/bin/sh -c \"" + robot + " " + o + " 0 0\""), std::string::npos);
}

TEST_F(RobotTest, BadChrootRunsNothing)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to change the root directory";
    configure("domain_chroot virt.example " + root + "/nosuchdir\n");
    message(3, kMsg);
    ASSERT_EQ(cmd_deliver_robot(3, (robot + " " + out + "|virt.example").c_str(), 43210, 43210, "<f@a>",
                                "<j@main.example>", ""),
              1); // not started: the delivery stays to be tried again
    ASSERT_TRUE(settle(20));
    EXPECT_FALSE(std::filesystem::exists(out + ".env"));
    EXPECT_NE(mainlog().find("*** Error *** Could not create child process " + robot), std::string::npos);
    // A root directory that cannot be entered is reported in the same words as a failed exec, with
    // the system's text for a missing file, so this line alone does not tell the two apart.
    EXPECT_NE(mainlog().find(std::string(strerror(ENOENT)) + " (couldnt execl)"), std::string::npos);
    EXPECT_NE(mainlog().find("Looking up chroot for domain virt.example, got " + root + "/nosuchdir"),
              std::string::npos);
}

TEST_F(RobotTest, SlowReaderIsFedOverSeveralPasses)
{
    std::string body;
    // Each line has over 40 characters, which makes more than 240,000 bytes in all. A Linux pipe
    // holds 64 KiB by default, so the feed cannot be finished while the robot sleeps 1.5 seconds
    // before reading.
    for (int i = 0; i < 6000; i++) body += "line " + std::to_string(i) + " of a long message body............\n";
    message(3, "Subject: big\n\n" + body);
    ASSERT_EQ(cmd_deliver_robot(3, (robot + " " + out + " 1.5").c_str(), getuid(), getgid(), "<f@a>",
                                "<j@main.example>", ""),
              0);
    ASSERT_TRUE(settle(30));
    EXPECT_EQ(slurp(out + ".data"), "Subject: big\nX-Rcpt-To: <j@main.example>\n\n" + body);
    // At least two feeding lines show that the write was interrupted and taken up again; the exact
    // comparison above shows that nothing was lost or repeated where it resumed.
    EXPECT_GE(count_of(mainlog(), "** feeding robot"), 2);
    EXPECT_NE(mainlog().find("** Done writing"), std::string::npos);
}

TEST_F(RobotTest, StuckReaderHasItsFeedDropped)
{
    // With this setting the feeding is given up well within the 4 seconds the robot waits before
    // reading. The 400,000 byte body is far more than a default pipe holds, so part of it is still
    // unwritten by then.
    configure("robot_try 1\n");
    std::string body(400000, 'x');
    message(3, "Subject: big\n\n" + body + "\n");
    ASSERT_EQ(cmd_deliver_robot(3, (robot + " " + out + " 4").c_str(), getuid(), getgid(), "<f@a>",
                                "<j@main.example>", ""),
              0);
    ASSERT_NE(robot1, nullptr);
    int pid = (int)robot1->pid;
    // A negative fpos marks a feed that was dropped while the entry stays in the list, as the
    // robot itself may still run. The test for null guards against the entry vanishing during the
    // loop.
    ASSERT_TRUE(pump([] { return robot1 && robot1->fpos < 0; }, 10));
    EXPECT_NE(mainlog().find("** Gave up trying to feed robot " + std::to_string(pid)), std::string::npos);
    char bf[1024];
    EXPECT_FALSE(std::filesystem::exists(robot_file(bf, pid)));
    ASSERT_TRUE(settle(20));
}

TEST_F(RobotTest, ExitStatusIsReapedAndLoggedAndLingerersAreKilled)
{
    // A wait long enough for the quick robot to end and the lingering one
    // to write its data on a loaded machine; the lingerer still sleeps 60 s.
    configure("robot_wait 4\n");
    message(3, kMsg);
    // The arguments after the prefix are the wait before reading and the exit code, so this robot
    // ends at once with status 3. The second one below reads at once too, but then stays for 60
    // seconds.
    ASSERT_EQ(cmd_deliver_robot(3, (robot + " " + out + "a 0 3").c_str(), getuid(), getgid(), "<f@a>",
                                "<j@main.example>", ""),
              0);
    int quick = (int)robot1->pid;
    ASSERT_EQ(cmd_deliver_robot(3, (robot + " " + out + "b 0 0 60").c_str(), getuid(), getgid(), "<f@a>",
                                "<j@main.example>", ""),
              0);
    // A new robot goes to the head of the list, so robot1 is the one just started; each pid has to
    // be taken before the next delivery.
    int linger = (int)robot1->pid;
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(settle(20));
    // The bound lies far below the 60 seconds the second robot would stay, so only the limit set
    // by robot_wait can have emptied the list in time.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));
    // The list is empty once the lingering robot has been given up, but its end may not have been
    // collected yet, so reaping goes on until there is a result.
    EXPECT_TRUE(pump([&] {
        robot_reap();
        return robot_exitcode(linger) != -2;
    }, 10));
    EXPECT_EQ(robot_exitcode(quick), 3);
    EXPECT_EQ(robot_exitcode(linger), -1);
    EXPECT_NE(mainlog().find("** Child process " + std::to_string(quick) + " exited with status 3"), std::string::npos);
    // The lingering robot was killed only after it had read its whole input, since the script
    // renames the data file into place after the read.
    EXPECT_TRUE(std::filesystem::exists(out + "b.data"));
}

TEST_F(RobotTest, GenocideEndsEveryRobot)
{
    message(3, kMsg);
    std::vector<int> pids;
    for (int i = 0; i < 3; i++) {
        // The 60 seconds are the wait before reading, so all three robots are still alive when
        // robot_genocide() is called.
        ASSERT_EQ(cmd_deliver_robot(3, (robot + " " + out + std::to_string(i) + " 60").c_str(), getuid(), getgid(),
                                    "<f@a>", "<j@main.example>", ""),
                  0);
        pids.push_back((int)robot1->pid);
    }
    robot_genocide();
    EXPECT_EQ(robot1, nullptr);
    // The pids were noted beforehand because the list no longer holds them. A result of -1 means
    // ended by a signal; a robot left alone would give -2 until its own end.
    for (int pid : pids)
        EXPECT_TRUE(pump([&] {
            robot_reap();
            return robot_exitcode(pid) == -1;
        }, 10)) << pid;
    for (const auto &f : std::filesystem::directory_iterator(work))
        EXPECT_NE(f.path().extension(), ".rbt") << f.path();
}

namespace {

// Starts of robots from the event loop, by the channel given as the argument.
std::map<int, int> started_ok;
// The argument is a small number cast to a pointer, not an address, so it must not be followed.
// Only the last result for a number is kept; count() tells whether a call came at all.
void note_start(void *arg, int ok) { started_ok[(int)(intptr_t)arg] = ok; }

} // namespace

TEST_F(RobotTest, LoopDeliveryDoesNotWaitForTheExecAndLearnsAFailedStartLater)
{
    // A script whose interpreter is missing looks runnable: its start is
    // under way at once and fails in the child's exec.
    std::string lost = put("bin/lost.py", "#!/nonexistent/interpreter\n", 0755);
    message(3, kMsg);
    // The map outlives a single test, so old entries would make the checks below pass or fail
    // wrongly.
    started_ok.clear();
    struct Case {
        std::string cmd;
        int ok;
    } cases[] = {{robot + " " + out, 1}, {lost + " " + out + "x", 0}};
    int n = 0;
    for (const Case &k : cases) {
        int key = n++;
        // Both cases return 0, the one with the missing interpreter too: with a callback given, 0
        // means only that the start is under way, and the outcome comes through note_start().
        ASSERT_EQ(cmd_deliver_robot(3, k.cmd.c_str(), getuid(), getgid(), "<f@a>", "<j@main.example>", "", note_start,
                                    (void *)(intptr_t)key),
                  0)
            << k.cmd;
        EXPECT_EQ(started_ok.count(key), 0u); // told by the loop, not here
        ASSERT_TRUE(pump([&] { return started_ok.count(key) > 0; }, 20)) << k.cmd;
        EXPECT_EQ(started_ok[key], k.ok) << k.cmd;
    }
    ASSERT_TRUE(settle(20));
    EXPECT_EQ(slurp(out + ".data"), "Received: from a by main.example with SMTP\nSubject: hi\nX-Rcpt-To: "
                                    "<j@main.example>\n\nbody line\n..dotted\n");
    // The error names the script although it is the interpreter that is missing, because exec
    // reports ENOENT for either.
    EXPECT_NE(mainlog().find("*** Error *** Could not create child process " + lost + " " + strerror(ENOENT) +
                             " (couldnt execl)"),
              std::string::npos);
    // The failed robot's feed file is gone; nothing is left to feed.
    for (const auto &f : std::filesystem::directory_iterator(work))
        EXPECT_NE(f.path().extension(), ".rbt") << f.path();
    // What is refused at once is not told later.
    EXPECT_EQ(cmd_deliver_robot(3, (root + "/bin/nosuchrobot").c_str(), 1, 0, "<f@a>", "<j@main.example>", "",
                                note_start, (void *)(intptr_t)9),
              1);
    // The condition is never true, so the loop runs for the full 0.2 seconds, long enough for a
    // late callback to show.
    pump([] { return false; }, 0.2); // a few loop passes
    EXPECT_EQ(started_ok.count(9), 0u);
}

TEST_F(ChildTree, LookupChildThatFailsAtItsExecIsAFailureAtTheReap)
{
    std::string lost = put("bin/lost.py", "#!/nonexistent/interpreter\n", 0755);
    int w, r;
    // The final 1 asks for a start that does not wait for the exec. The call therefore returns a
    // pid here, whereas a spawn without it reports a failed exec at once with 0.
    int pid = robot_spawn(lost.c_str(), &w, &r, 0, "", 0, 0, "", "", "", "", "", 1);
    ASSERT_GT(pid, 0); // the start did not wait for the exec
    EXPECT_TRUE(pump([&] { return !robot_isalive(pid); }, 20));
    EXPECT_EQ(robot_exitcode(pid), -1); // no exit code: it never ran
    EXPECT_EQ(robot_started(pid), 1);   // forgotten once reaped
    // Exactly one line: the failure must not be logged again by the later calls that ask about the
    // same child.
    EXPECT_EQ(count_of(mainlog(), "*** Error *** Could not create child process " + lost), 1);
    robot_closehandlesx(w, r);
}
