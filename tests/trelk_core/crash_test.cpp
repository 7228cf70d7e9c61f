// Crash handler, ring check and pid file, with real child processes: a
// child killed by SIGSEGV leaves its crash lines and the ring dump in the
// main log and aborts with the pid file still there; signal_core leaves
// the signal uncaught; a bad ring index ends the process as a crash; a
// signal that lands inside an allocation or while a stream is locked
// still gets its ring dump.
#include "core_fixture.h"

#include <signal.h>
#include <sys/wait.h>

#include <pthread.h>

#include <cstdio>
#include <new>

#include "orvane.h"

// The test program's operator new: once armed, the next allocation raises
// SIGSEGV from inside itself, as a crash in the middle of malloc would; an
// allocation made after that (by the crash handler) ends the process with
// status 42, since the heap may be half updated at that moment.
static volatile sig_atomic_t new_raises = 0, new_forbidden = 0;

void *operator new(size_t n)
{
    if (new_forbidden) _exit(42);
    if (new_raises) {
        new_raises = 0;
        new_forbidden = 1;
        kill(getpid(), SIGSEGV);
    }
    if (void *p = malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// Out of line, so that the compiler sees no free() of what new returned.
[[gnu::noinline]] static void release(void *p) { free(p); }
void operator delete(void *p) noexcept { release(p); }
void operator delete(void *p, size_t) noexcept { release(p); }

namespace {

struct Crash : CoreTree {
    // Runs body in a child process and returns its wait status.
    template <class F> int in_child(F body)
    {
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            body();
            _exit(0);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        return st;
    }
};

TEST_F(Crash, SegfaultLeavesCrashLinesAndAborts)
{
    int st = in_child([&] {
        ASSERT_EQ(msg_openlog(), 1);
        sig_init();
        sentrel_pacify();
        for (int i = 0; i < 250; i++) XMSG(4, 3, "ring line %d", i);
        kill(getpid(), SIGSEGV);
    });
    ASSERT_TRUE(WIFSIGNALED(st)) << st;
    EXPECT_EQ(WTERMSIG(st), SIGABRT);
    EXPECT_TRUE(std::filesystem::exists(root + "/sentrel/trelk.pid")) << "the watchdog needs it";
    EXPECT_FALSE(std::filesystem::exists(work + "sigfile1.raw"));
    auto l = lines_of(mainlog());
    auto find = [&](const std::string &s) {
        for (size_t i = 0; i < l.size(); i++)
            if (l[i].find(s) != std::string::npos) return (long)i;
        return -1L;
    };
    long fatal = find("*** FATAL *** crashed and burned at ");
    ASSERT_GE(fatal, 0);
    EXPECT_NE(l[fatal].find(":( signal=" + std::to_string(SIGSEGV)), std::string::npos);
    long begins = find("STACK TRACE BEGINS"), ends = find("STACK TRACE ENDS");
    EXPECT_LT(fatal, begins);
    EXPECT_LT(begins, ends);
    EXPECT_GE(find("backtrace:16: execinfo.h not included, so no backtrace produced"), begins);
    long dump = find("***** Panic logdump *****"), done = find("***** Panic logdump done *****");
    ASSERT_GT(dump, ends);
    // The 199 newest ring slots, oldest first: ring lines 59 to 249, then the
    // eight crash lines, of which the four empty ones are skipped.
    ASSERT_EQ(done - dump - 1, 195);
    EXPECT_EQ(l[dump + 1], "ring line 59");
    EXPECT_EQ(l[dump + 191], "ring line 249");
    EXPECT_EQ(l[dump + 192].rfind("*** FATAL *** crashed and burned at ", 0), 0u);
    EXPECT_EQ(l[done - 1], "STACK TRACE ENDS");
}

TEST_F(Crash, SignalInsideAnAllocationStillDumpsTheRing)
{
    // With the main log open and with it closed (the dump then opens it by
    // name); a protocol-data dump is open and kept under its crash name.
    for (bool log_open : {true, false}) {
        SCOPED_TRACE(log_open ? "log open" : "log closed");
        std::filesystem::remove(mainlog());
        std::filesystem::remove(log + "trelkdumpcrash1.log");
        int st = in_child([&] {
            ASSERT_EQ(msg_openlog(), 1);
            sig_init();
            sentrel_pacify();
            logdump = fopen((log + "trelkdump1.log").c_str(), "w");
            fputs("protocol data\n", logdump);
            XMSG(4, 3, "ring line before the crash");
            if (!log_open) msg_closelog();
            new_raises = 1;
            std::string s(200, 'x'); // its allocation raises the signal
            _exit(3);
        });
        ASSERT_TRUE(WIFSIGNALED(st)) << "exit status " << (WIFEXITED(st) ? WEXITSTATUS(st) : -1)
                                     << " (42: the handler allocated)";
        EXPECT_EQ(WTERMSIG(st), SIGABRT);
        std::string m = slurp(mainlog());
        size_t dump = m.find("***** Panic logdump *****\n");
        ASSERT_NE(dump, std::string::npos) << m;
        EXPECT_NE(m.find("ring line before the crash\n", dump), std::string::npos) << m;
        EXPECT_NE(m.find("***** Panic logdump done *****\n", dump), std::string::npos) << m;
        EXPECT_EQ(slurp(log + "trelkdumpcrash1.log"), "protocol data\n");
    }
}

// Holds the locks of stdout and the main log, as code inside a stdio call
// does, until the process ends.
static void *hold_stream_locks(void *)
{
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr); // the signals go to the main thread
    flockfile(stdout);
    flockfile(logfile);
    for (;;) pause();
}

TEST_F(Crash, SignalWhileStreamsAreLockedStillDumpsTheRing)
{
    int st = in_child([&] {
        ASSERT_EQ(msg_openlog(), 1);
        sig_init();
        sentrel_pacify();
        XMSG(4, 3, "ring line before the crash");
        pthread_t t;
        pthread_create(&t, nullptr, hold_stream_locks, nullptr);
        while (ftrylockfile(logfile) == 0) { // until the thread has both locks
            funlockfile(logfile);
            usleep(1000);
        }
        alarm(10); // a handler waiting for a lock dies of SIGALRM
        kill(getpid(), SIGSEGV);
        _exit(3);
    });
    ASSERT_TRUE(WIFSIGNALED(st)) << "exit status " << (WIFEXITED(st) ? WEXITSTATUS(st) : -1);
    EXPECT_EQ(WTERMSIG(st), SIGABRT) << "SIGALRM: the handler waited for a stream lock";
    std::string m = slurp(mainlog());
    EXPECT_NE(m.find("*** FATAL *** crashed and burned at "), std::string::npos) << m;
    EXPECT_NE(m.find("***** Panic logdump done *****\n"), std::string::npos) << m;
}

TEST_F(Crash, SignalCoreLeavesSignalUncaught)
{
    configure("signal_core true\n");
    int st = in_child([&] {
        ASSERT_EQ(msg_openlog(), 1);
        sig_init();
        if (signal(SIGHUP, SIG_IGN) != SIG_IGN) _exit(3); // HUP is still ignored
        if (signal(SIGPIPE, SIG_IGN) != SIG_IGN) _exit(4);
        if (signal(SIGSEGV, SIG_DFL) == sig_dump) _exit(5); // not caught under signal_core
        kill(getpid(), SIGSEGV);
    });
    ASSERT_TRUE(WIFSIGNALED(st)) << "exit status " << (WIFEXITED(st) ? WEXITSTATUS(st) : -1);
    EXPECT_EQ(WTERMSIG(st), SIGSEGV);
    EXPECT_EQ(slurp(mainlog()).find("Panic logdump"), std::string::npos);
}

TEST_F(Crash, BadRingIndexEndsAsCrash)
{
    int st = in_child([&] {
        ASSERT_EQ(msg_openlog(), 1);
        monct = 2;
        panicloc = 500;
        panic_check();
        _exit(9); // not reached
    });
    ASSERT_TRUE(WIFEXITED(st)); // no exit handler here; the server's aborts
    EXPECT_EQ(WEXITSTATUS(st), 1);
    std::string b = slurp(work + "badthing.log");
    EXPECT_EQ(b.rfind("The Very Bad Thing looks like this:\npanicloc=500\n", 0), 0u) << b;
    EXPECT_NE(b.find("00 00 00 00 00 00 00 00 \n02 00 00 00 FF FF FF FF \n\n"), std::string::npos) << b;
    std::string m = slurp(mainlog());
    EXPECT_NE(m.find("*** FATAL *** A Very Bad Thing has happened"), std::string::npos);
    EXPECT_NE(m.find("02 00 00 00 FF FF FF FF"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists("badthing.log")) << "never in the start directory";
}

TEST_F(Crash, PidFileRefusesLiveProcess)
{
    std::string pidf = root + "/sentrel/trelk.pid";
    pid_t sleeper = fork();
    if (sleeper == 0) {
        pause();
        _exit(0);
    }
    std::ofstream(pidf) << sleeper << "\n";
    EXPECT_EQ(sentrel_removepid(), 0);
    EXPECT_TRUE(std::filesystem::exists(pidf)) << "left alone";
    kill(sleeper, SIGKILL);
    waitpid(sleeper, nullptr, 0);
    ASSERT_EQ(msg_openlog(), 1);
    EXPECT_EQ(sentrel_removepid(), 1) << "the process is gone: a stale file";
    EXPECT_FALSE(std::filesystem::exists(pidf));
    EXPECT_EQ(sentrel_removepid(), 1);
    sentrel_pacify();
    EXPECT_EQ(slurp(pidf), std::to_string(getpid()) + "\n");
    std::ofstream(root + "/sentrel/trelk.exit");
    sentrel_unpacify();
    EXPECT_FALSE(std::filesystem::exists(pidf));
    schizo = 1;
    sentrel_pacify();
    sentrel_unpacify();
    schizo = 0;
    EXPECT_TRUE(std::filesystem::exists(pidf)) << "children never remove it";
    EXPECT_FALSE(std::filesystem::exists(root + "/sentrel/trelk.exit"));
    msg_closelog();
    std::string m = slurp(mainlog());
    EXPECT_NE(m.find("*** Removed old pid file " + pidf), std::string::npos);
    EXPECT_NE(m.find("*** No old pid file to remove"), std::string::npos);
    EXPECT_NE(m.find("** writing pidfile " + std::to_string(getpid())), std::string::npos);
}

} // namespace
