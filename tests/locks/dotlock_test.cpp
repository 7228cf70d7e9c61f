// Tests of dot locks and whole-file locks against other real processes:
// a second process of this module, Debian's dotlockfile as a foreign
// dot-locker, util-linux flock(1) and Python fcntl locks; stale locks are
// made with touch -d. The log lines the module writes are captured here.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "dotlock.h"

// The line handler this test passes to the lock module: lines are kept.
static std::vector<std::string> g_log;

static void keep(const char *line) { g_log.push_back(line); }

namespace {

// Number of captured lines containing text.
int logged(const std::string &text)
{
    int n = 0;
    for (const std::string &l : g_log)
        if (l.find(text) != std::string::npos) n++;
    return n;
}

bool exists(const std::string &p)
{
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

int nlink_of(const std::string &p)
{
    struct stat st;
    return lstat(p.c_str(), &st) == 0 ? int(st.st_nlink) : 0;
}

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Runs a shell command (touch, ln) and expects success.
void sh(const std::string &cmd)
{
    ASSERT_EQ(0, system(cmd.c_str())) << cmd;
}

bool have(const char *prog)
{
    std::string cmd = std::string("command -v ") + prog + " >/dev/null 2>&1";
    return system(cmd.c_str()) == 0;
}

// Another process holding a lock: started in its own process group, it
// prints "ready" once it holds the lock; stop() kills the whole group.
struct Holder {
    pid_t pid = -1;
    int out_fd = -1; // kept open so the holder never writes into a closed pipe

    bool start(const std::vector<std::string> &argv)
    {
        int p[2];
        if (pipe(p) != 0) return false;
        pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            dup2(p[1], 1);
            for (int fd = 3; fd < 1024; fd++) close(fd);
            std::vector<char *> av;
            for (const std::string &a : argv) av.push_back(const_cast<char *>(a.c_str()));
            av.push_back(nullptr);
            execvp(av[0], av.data());
            _exit(127);
        }
        close(p[1]);
        std::string out;
        char c;
        while (out.find("ready") == std::string::npos && read(p[0], &c, 1) == 1) out += c;
        out_fd = p[0];
        return out.find("ready") != std::string::npos;
    }

    void stop()
    {
        if (out_fd >= 0) close(out_fd);
        out_fd = -1;
        if (pid <= 0) return;
        kill(-pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }

    ~Holder() { stop(); }
};

class DotLock : public ::testing::Test {
protected:
    std::string dir, file, lock, uniq, waiter;

    void SetUp() override
    {
        dotlock_set_log(keep);
        char tpl[] = "/tmp/orv_dotlockXXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tpl));
        dir = tpl;
        file = dir + "/drop";
        lock = file + ".lock";
        uniq = lock + "_" + std::to_string(getpid()) + "_test";
        waiter = file + ".waiting";
        g_log.clear();
        dotlock_set_silent(0);
        dotlock_setid("test");
    }

    void TearDown() override
    {
        dotlock_set_nowait(0);
        dotlock_exit();
        dotlock_setid("");
        std::filesystem::remove_all(dir);
    }

    bool dir_empty() { return std::filesystem::is_empty(dir); }
};

TEST_F(DotLock, DisabledTouchesNothing)
{
    dotlock_setid("");
    EXPECT_EQ(1, dotlock_get(file.c_str(), 1, 0, 100));
    EXPECT_EQ(1, dotlock_get_nowrite(file.c_str(), 1, 0, 100));
    EXPECT_EQ(1, dotlock_free(file.c_str()));
    EXPECT_EQ(1, dotlock_free_nowrite(file.c_str()));
    dotlock_idle();
    EXPECT_TRUE(dir_empty());
    EXPECT_EQ(0, dotlock_nlocks());
    EXPECT_TRUE(g_log.empty());
}

// Lock, lazy free, re-lock from the held list, then idle release.
TEST_F(DotLock, HeldLockIsReusedThenFreedWhenIdle)
{
    ASSERT_EQ(1, dotlock_get(file.c_str(), 1, 0, 100));
    EXPECT_EQ(2, nlink_of(lock));
    EXPECT_EQ(2, nlink_of(uniq));
    EXPECT_EQ(1, logged("lock: We got the lock, yay " + lock));

    EXPECT_EQ(1, dotlock_free(file.c_str()));
    EXPECT_EQ(1, dotlock_nlocks());
    EXPECT_TRUE(exists(lock)); // still held after the lazy release

    g_log.clear();
    EXPECT_EQ(1, dotlock_get(file.c_str(), 1, 0, 100));
    EXPECT_EQ(0, logged("Trying to get a lock")); // came from the held list
    EXPECT_EQ(1, dotlock_free(file.c_str()));
    EXPECT_EQ(1, dotlock_nlocks());

    sleep(3);
    dotlock_idle();
    EXPECT_EQ(0, dotlock_nlocks());
    EXPECT_EQ(1, logged("lock: Freeing lock " + file + " after 3 seconds"));
    EXPECT_EQ(1, logged("lock: really freeing lock " + file));
    EXPECT_TRUE(dir_empty());
}

TEST_F(DotLock, FreeNowriteAndFreeNowReleaseAtOnce)
{
    ASSERT_EQ(1, dotlock_get_nowrite(file.c_str(), 1, 0, 100));
    EXPECT_EQ(1, dotlock_free_nowrite(file.c_str()));
    EXPECT_TRUE(dir_empty());

    // A lazily held lock released with free_nowrite leaves the held list too,
    // so a later get must take the lock afresh.
    ASSERT_EQ(1, dotlock_get(file.c_str(), 1, 0, 100));
    dotlock_free(file.c_str());
    EXPECT_EQ(1, dotlock_free_nowrite(file.c_str()));
    EXPECT_EQ(0, dotlock_nlocks());
    EXPECT_TRUE(dir_empty());

    std::string other = dir + "/other";
    ASSERT_EQ(1, dotlock_get(file.c_str(), 1, 0, 100));
    ASSERT_EQ(1, dotlock_get(other.c_str(), 1, 0, 100));
    dotlock_free(other.c_str());
    EXPECT_EQ(1, dotlock_free_now(file.c_str()));
    EXPECT_EQ(0, dotlock_nlocks());
    EXPECT_TRUE(dir_empty());
}

// Held locks are named after the lock id: changing or clearing the id gives
// them up instead of leaving lock files nobody can free.
TEST_F(DotLock, ChangingIdReleasesHeldLocks)
{
    ASSERT_EQ(1, dotlock_get(file.c_str(), 1, 0, 100));
    dotlock_free(file.c_str());
    dotlock_setid("test"); // same tag: kept
    EXPECT_EQ(1, dotlock_nlocks());
    EXPECT_TRUE(exists(lock));
    dotlock_setid("");
    EXPECT_EQ(0, dotlock_nlocks());
    EXPECT_TRUE(dir_empty());
}

// A missing directory fails with ENOENT, which delivery uses to create it.
TEST_F(DotLock, MissingDirectoryKeepsErrno)
{
    std::string deep = dir + "/nodir/drop";
    errno = 0;
    EXPECT_EQ(0, dotlock_get(deep.c_str(), 1, 0, 100));
    EXPECT_EQ(ENOENT, errno);
    EXPECT_EQ(1, logged("Could not create (" + deep + ".lock_"));
}

// A lock left 130 seconds old by a dead process is cleared (T 100 -> 120).
TEST_F(DotLock, StaleLockIsCleared)
{
    sh("touch -d '130 seconds ago' " + lock);
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(1, dotlock_get(file.c_str(), 1, 0, 100));
    EXPECT_LT(seconds_since(t0), 5.0);
    EXPECT_EQ(1, logged("seconds old, clearing it"));
    EXPECT_EQ(1, logged("Trying to unblock the lock link " + lock));
    EXPECT_EQ(2, nlink_of(lock));
    dotlock_free_nowrite(file.c_str());
    EXPECT_TRUE(dir_empty());
}

// 100 seconds is not stale: too_old_secs is raised to 120.
TEST_F(DotLock, YoungerThanMinimumStaleAgeIsHeld)
{
    sh("touch -d '100 seconds ago' " + lock);
    EXPECT_EQ(0, dotlock_get_nowrite(file.c_str(), 1, 0, 100));
    EXPECT_TRUE(exists(lock));
    EXPECT_EQ(1, logged("lock: Bother, couldn't lock the darned file " + lock));
}

// A held foreign lock (one link, made by dotlockfile) is never removed after
// a few tries; the time-out gives 0, or 1 with force.
TEST_F(DotLock, ForeignDotlockfileLockIsHeld)
{
    if (!have("dotlockfile")) GTEST_SKIP() << "dotlockfile (liblockfile-bin) not installed";
    Holder h;
    ASSERT_TRUE(h.start({"dotlockfile", "-l", "-r", "0", lock, "sh", "-c", "echo ready; exec sleep 60"}));
    ASSERT_EQ(1, nlink_of(lock));

    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(0, dotlock_get_nowrite(file.c_str(), 2, 0, 100));
    EXPECT_GE(seconds_since(t0), 2.0);
    EXPECT_TRUE(exists(lock));
    EXPECT_GE(logged("has bad link count checking again"), 1);
    EXPECT_FALSE(exists(uniq));

    EXPECT_EQ(1, dotlock_get_nowrite(file.c_str(), 1, 1, 100)); // forced
    EXPECT_TRUE(exists(lock));
    EXPECT_EQ(1, nlink_of(lock));
}

// dotlock_get waits at least 20 seconds, whatever wait says.
TEST_F(DotLock, GetWaitsAtLeastTwentySeconds)
{
    if (!have("dotlockfile")) GTEST_SKIP() << "dotlockfile (liblockfile-bin) not installed";
    Holder h;
    ASSERT_TRUE(h.start({"dotlockfile", "-l", "-r", "0", lock, "sh", "-c", "echo ready; exec sleep 60"}));
    dotlock_set_silent(1);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(0, dotlock_get(file.c_str(), 2, 0, 100));
    EXPECT_GE(seconds_since(t0), 20.0);
    EXPECT_EQ(1, logged("lock: Bother, couldn't lock the darned file " + lock));
    EXPECT_EQ(0, logged("bad link count")); // silent
    EXPECT_TRUE(exists(lock));
}

// The foreign locker respects our lock and gets it once we release it.
TEST_F(DotLock, DotlockfileRespectsOurLock)
{
    if (!have("dotlockfile")) GTEST_SKIP() << "dotlockfile (liblockfile-bin) not installed";
    ASSERT_EQ(1, dotlock_get(file.c_str(), 1, 0, 100));
    std::string try_lock = "dotlockfile -q -l -r 0 " + lock;
    EXPECT_NE(0, system(try_lock.c_str()));
    EXPECT_EQ(2, nlink_of(lock));
    dotlock_free_nowrite(file.c_str());
    EXPECT_EQ(0, system(try_lock.c_str()));
    EXPECT_EQ(0, system(("dotlockfile -u " + lock).c_str()));
}

// A stale unique file of ours (a crashed process with our pid) goes, but a
// fresh lock held by someone else stays.
TEST_F(DotLock, StaleUniqueFileDoesNotClearHeldLock)
{
    if (!have("dotlockfile")) GTEST_SKIP() << "dotlockfile (liblockfile-bin) not installed";
    Holder h;
    ASSERT_TRUE(h.start({"dotlockfile", "-l", "-r", "0", lock, "sh", "-c", "echo ready; exec sleep 60"}));
    sh("touch -d '300 seconds ago' " + uniq);
    EXPECT_EQ(0, dotlock_get_nowrite(file.c_str(), 1, 0, 100));
    EXPECT_TRUE(exists(lock));
    EXPECT_FALSE(exists(uniq));
}

// The waiter marker never follows a symbolic link.
TEST_F(DotLock, WaiterMarkerDoesNotFollowSymlink)
{
    std::string other = dir + "/other_holder";
    sh("touch " + other + " && ln " + other + " " + lock); // held, two links
    std::string target = dir + "/target";
    ASSERT_EQ(0, symlink(target.c_str(), waiter.c_str()));
    EXPECT_EQ(0, dotlock_get_nowrite(file.c_str(), 1, 0, 100));
    EXPECT_FALSE(exists(target));
    EXPECT_EQ(1, logged("Couldn't get the lock yet " + lock));
}

// A waiting process leaves the marker; the holder, re-taking its lock after
// more than 3 seconds, gives all its locks up and the waiter gets the lock.
TEST_F(DotLock, HolderYieldsToWaitingProcess)
{
    std::string got = dir + "/child_got";
    ASSERT_EQ(1, dotlock_get(file.c_str(), 1, 0, 100));
    pid_t pid = fork();
    if (pid == 0) {
        dotlock_setid("test"); // own pid in the unique name
        dotlock_set_silent(1);
        int r = dotlock_get_nowrite(file.c_str(), 30, 0, 100);
        if (r == 1) {
            int fd = open(got.c_str(), O_WRONLY | O_CREAT, 0600);
            close(fd);
            sleep(1);
            dotlock_free_nowrite(file.c_str());
        }
        _exit(r == 1 ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    // Keep re-taking the lock, as a busy server would, until we had to yield.
    auto t0 = std::chrono::steady_clock::now();
    while (!exists(got) && seconds_since(t0) < 25) {
        dotlock_free(file.c_str());
        usleep(300000);
        ASSERT_EQ(1, dotlock_get(file.c_str(), 30, 0, 100));
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(exists(got));
    EXPECT_EQ(1, logged("lock: Process waiting so releasing lock " + file));
    // After the child released it, ours again.
    EXPECT_EQ(2, nlink_of(lock));
    EXPECT_EQ(2, nlink_of(uniq));
    EXPECT_FALSE(exists(waiter));
}

struct ExistsCase {
    const char *touch; // null: no file
    int too_old;
    int result;
    const char *line; // expected log line part, or null for none
};

TEST_F(DotLock, ExistsGivesAge)
{
    const ExistsCase cases[] = {
        {nullptr, 60, 0, nullptr},
        {"now", 60, 1, nullptr},
        {"'200 seconds ago'", 300, 1, nullptr},
        {"'200 seconds ago'", 60, 2, "Ignoring OLD lock file"},
    };
    for (const ExistsCase &c : cases) {
        std::string f = dir + "/ex";
        unlink(f.c_str());
        if (c.touch) sh("touch -d " + std::string(c.touch) + " " + f);
        g_log.clear();
        EXPECT_EQ(c.result, dotlock_exists(f.c_str(), c.too_old, 1)) << (c.touch ? c.touch : "none");
        if (c.line) {
            EXPECT_EQ(1, logged(std::string(c.line) + " (" + f + ") 3 minutes old"));
        } else {
            EXPECT_TRUE(g_log.empty());
        }
    }
    std::string f = dir + "/sized";
    sh("printf 12345 > " + f);
    EXPECT_EQ(5, dotlock_size(f.c_str()));
    EXPECT_EQ(1, dotlock_lib_exists(f.c_str()));
    EXPECT_EQ(0, dotlock_size((dir + "/none").c_str()));
    EXPECT_EQ(0, dotlock_lib_exists((dir + "/none").c_str()));
}

// Whole-file locks against another process, in both styles.
struct FlockCase {
    int use_fcntl;
    const char *holder; // "flock -x", "flock -s", "py LOCK_EX", "py LOCK_SH"
    int op;
    int result;
};

class WholeFileLock : public ::testing::TestWithParam<FlockCase> {
protected:
    std::string dir, file;
    void SetUp() override
    {
        char tpl[] = "/tmp/orv_flockXXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tpl));
        dir = tpl;
        file = dir + "/drop";
        int fd = open(file.c_str(), O_RDWR | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    void TearDown() override
    {
        myflock_set_fcntl(0);
        std::filesystem::remove_all(dir);
    }
};

// Starts the holder process that the case names.
bool start_holder(Holder &h, const std::string &kind, const std::string &file)
{
    // flock(1) locks a descriptor of the shell, which then becomes the
    // sleeping holder: one process, so the lock goes when it is killed.
    if (kind.rfind("flock", 0) == 0)
        return h.start({"sh", "-c", "exec 9<>\"$0\"; flock " + kind.substr(6) + " 9; echo ready; exec sleep 60",
                        file});
    std::string py = "import fcntl, sys, time\n"
                     "f = open(sys.argv[1], 'r+')\n"
                     "fcntl.lockf(f, fcntl." + kind.substr(3) + ")\n"
                     "print('ready', flush=True)\n"
                     "time.sleep(60)\n";
    return h.start({"/usr/bin/python3", "-c", py, file});
}

TEST_P(WholeFileLock, AgainstAnotherProcess)
{
    const FlockCase &c = GetParam();
    EXPECT_EQ(1, myflock_set_fcntl(c.use_fcntl));
    EXPECT_STREQ(c.use_fcntl ? "flock_fcntl_enabled" : "flock_fcntl_disabled", myflock_style());
    Holder h;
    ASSERT_TRUE(start_holder(h, c.holder, file));
    int fd = open(file.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    errno = 0;
    EXPECT_EQ(c.result, myflock(fd, c.op));
    if (c.result != 0) {
        EXPECT_EQ(EWOULDBLOCK, errno);
    } else {
        EXPECT_EQ(0, myflock(fd, LOCK_UN));
    }
    h.stop();
    EXPECT_EQ(0, myflock(fd, LOCK_EX | LOCK_NB)); // free once the holder is gone
    EXPECT_EQ(0, myflock(fd, LOCK_UN));
    close(fd);
}

INSTANTIATE_TEST_SUITE_P(
    Styles, WholeFileLock,
    ::testing::Values(FlockCase{0, "flock -x", LOCK_EX | LOCK_NB, -1},
                      FlockCase{0, "flock -x", LOCK_SH | LOCK_NB, -1},
                      FlockCase{0, "flock -s", LOCK_SH | LOCK_NB, 0},
                      FlockCase{0, "flock -s", LOCK_EX | LOCK_NB, -1},
                      FlockCase{1, "py LOCK_EX", LOCK_EX | LOCK_NB, -1},
                      FlockCase{1, "py LOCK_EX", LOCK_SH | LOCK_NB, -1},
                      FlockCase{1, "py LOCK_SH", LOCK_SH | LOCK_NB, 0},
                      FlockCase{1, "py LOCK_SH", LOCK_EX | LOCK_NB, -1}));

// A blocking fcntl-style request waits until the other process lets go.
TEST_F(WholeFileLock, FcntlBlockingWaitsForRelease)
{
    myflock_set_fcntl(1);
    Holder h;
    std::string py = "import fcntl, sys, time\n"
                     "f = open(sys.argv[1], 'r+')\n"
                     "fcntl.lockf(f, fcntl.LOCK_EX)\n"
                     "print('ready', flush=True)\n"
                     "time.sleep(1)\n";
    ASSERT_TRUE(h.start({"/usr/bin/python3", "-c", py, file}));
    int fd = open(file.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(0, myflock(fd, LOCK_EX));
    EXPECT_GE(seconds_since(t0), 0.5);
    EXPECT_EQ(0, myflock(fd, LOCK_UN));
    close(fd);
}

} // namespace

// ---- The form that never sleeps (event loops) ----

// A lock held by another process is refused at once, with the marker left
// for the holder and the time-out line; force still gives 1.
TEST_F(DotLock, NoWaitRefusesHeldLockAtOnce)
{
    dotlock_set_nowait(1);
    std::string other = dir + "/other_holder";
    sh("touch " + other + " && ln " + other + " " + lock); // held, two links
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(0, dotlock_get(file.c_str(), 1, 0, 100));
    EXPECT_EQ(1, dotlock_get(file.c_str(), 1, 1, 100));
    EXPECT_EQ(0, dotlock_get_nowrite(file.c_str(), 30, 0, 100));
    EXPECT_LT(seconds_since(t0), 0.5);
    EXPECT_TRUE(exists(waiter));
    EXPECT_EQ(3, logged("lock: Bother, couldn't lock the darned file " + lock));
    EXPECT_FALSE(exists(uniq));
    EXPECT_EQ(2, nlink_of(lock));
    // Free again: taken at once, and a stale lock is still cleared.
    sh("rm " + lock + " && touch -d '130 seconds ago' " + lock);
    EXPECT_EQ(1, dotlock_get(file.c_str(), 1, 0, 100));
    EXPECT_EQ(2, nlink_of(uniq));
    dotlock_free_nowrite(file.c_str());
}

// The holder in the no-wait form gives its locks up to a waiting process
// without sleeping, leaves the lock to it for a moment, and takes it again
// once the waiter is done.
TEST_F(DotLock, NoWaitHolderYieldsWithoutSleeping)
{
    std::string got = dir + "/child_got";
    dotlock_set_nowait(1);
    ASSERT_EQ(1, dotlock_get(file.c_str(), 1, 0, 100));
    pid_t pid = fork();
    if (pid == 0) {
        dotlock_set_nowait(0); // the waiting side waits, as the POP3 server does
        dotlock_setid("test");
        dotlock_set_silent(1);
        int r = dotlock_get_nowrite(file.c_str(), 30, 0, 100);
        if (r == 1) {
            int fd = open(got.c_str(), O_WRONLY | O_CREAT, 0600);
            close(fd);
            sleep(1);
            dotlock_free_nowrite(file.c_str());
        }
        _exit(r == 1 ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    double longest = 0;
    int refused = 0;
    auto t0 = std::chrono::steady_clock::now();
    bool held = true;
    while (!exists(got) && seconds_since(t0) < 25) {
        if (held) dotlock_free(file.c_str());
        usleep(300000);
        auto t1 = std::chrono::steady_clock::now();
        held = dotlock_get(file.c_str(), 30, 0, 100) == 1;
        longest = std::max(longest, seconds_since(t1));
        if (!held) refused++;
    }
    if (held) dotlock_free(file.c_str());
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(exists(got));
    EXPECT_EQ(1, logged("lock: Process waiting so releasing lock " + file));
    EXPECT_EQ(0, logged("Sleeping 1 second as some locks were not old enough"));
    EXPECT_GE(refused, 1);
    EXPECT_LT(longest, 0.5);
    // The waiter has gone and the moment left to it is over: the lock is
    // ours again at the first attempt.
    usleep(1100000);
    EXPECT_EQ(1, dotlock_get(file.c_str(), 1, 0, 100));
    EXPECT_EQ(2, nlink_of(uniq));
    EXPECT_FALSE(exists(waiter));
}

// Right after giving a lock up, the try form also leaves it to the waiter.
TEST_F(DotLock, NoWaitTryLeavesYieldedLockToWaiter)
{
    dotlock_set_nowait(1);
    ASSERT_EQ(1, dotlock_get(file.c_str(), 1, 0, 100));
    dotlock_free(file.c_str());
    sleep(4); // held for more than 3 seconds
    dotlock_free(file.c_str());
    sh("touch " + waiter);
    EXPECT_EQ(0, dotlock_get_try(file.c_str(), 100)); // given up to the waiter
    EXPECT_FALSE(exists(lock));
    EXPECT_EQ(0, dotlock_get_try(file.c_str(), 100)); // still left to it
    EXPECT_FALSE(exists(lock));
    sleep(2);
    EXPECT_EQ(1, dotlock_get_try(file.c_str(), 100)); // the waiter never came
    EXPECT_EQ(2, nlink_of(uniq));
}
