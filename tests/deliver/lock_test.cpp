// Deliveries against second processes: flock(1) holding the drop and
// letting go during the attempt loop or holding it past the retries, a
// process that renames the drop aside between our open and our lock, with
// and without holding the lock while it does so, and a renamer that keeps
// taking the drop away while messages arrive. Nothing may be lost or
// written twice.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "deliver_fixture.h"
#include "chan.h"
#include "deliver.h"
#include "fwd.h"

namespace {

const char *const REV = "<alice@example.org>";
const char *const RCPT = "<bob@main.example>";

std::string stored(const std::string &subject, const std::string &body)
{
    return "Received: from client.example.org by main.example with SMTP\nSubject: " + subject + "\n\n" + body;
}

struct Locks : DropTree {
    std::string drop() { return mail + "bob"; }
    // Delivers channel 9's message to bob through the attempt loop.
    int deliver(const std::string &subject, fwddata *out = nullptr)
    {
        chan_init(9);
        chans[9]->revpath = REV;
        put_msg(9, stored(subject, "body of " + subject + "\n"));
        fwddata rec{};
        rec.uinfo = "bob*bob*none*0/0";
        rec.rcpt = RCPT;
        int r = cmd_deliver(9, &rec);
        if (out) *out = rec;
        return r;
    }
    // Subjects of the messages of an mbox as Python reads them.
    std::vector<std::string> subjects(const std::string &path)
    {
        std::vector<std::string> out;
        for (auto &m : py_mbox(path)) out.push_back(m.hdr("Subject"));
        return out;
    }
};

using Clock = std::chrono::steady_clock;

TEST_F(Locks, FlockReleasedDuringDelivery)
{
    put("mail/bob", mbox_of(2, "old"));
    pid_t holder = hold_flock(drop(), 0.5); // gone before the retry a second later
    ASSERT_GT(holder, 0);
    auto t = Clock::now();
    EXPECT_EQ(deliver("fresh"), DLV_OK);
    double secs = std::chrono::duration<double>(Clock::now() - t).count();
    EXPECT_GE(secs, 1.0); // the first attempt met the lock
    EXPECT_EQ(reap(holder), 0);
    EXPECT_EQ(subjects(drop()), (std::vector<std::string>{"old 0", "old 1", "fresh"}));
    std::string log = mainlog();
    EXPECT_NE(log.find("*** Error *** Cannot flock dropfile " + drop()), std::string::npos);
    EXPECT_NE(log.find(" in=09: Delivery attempt 1 to " + drop() + " succeeded"), std::string::npos) << log;
    bool have = false;
    auto mm = mutt_messages(drop(), &have);
    if (have) {
        ASSERT_EQ(mm.size(), 3u);
        EXPECT_NE(mm[2].find("body of fresh"), std::string::npos);
    }
}

TEST_F(Locks, FlockHeldPastTheRetries)
{
    std::string old = mbox_of(1, "old");
    put("mail/bob", old);
    pid_t holder = hold_flock(drop(), 30);
    ASSERT_GT(holder, 0);
    fwddata rec{};
    EXPECT_EQ(deliver("blocked", &rec), DLV_TEMP);
    EXPECT_EQ(rec.uinfo, "500 Error while writing to dropfile");
    EXPECT_EQ(slurp(drop()), old);
    std::string log = mainlog();
    EXPECT_EQ(count_of(log, "*** Error *** Cannot flock dropfile " + drop()), 3);
    EXPECT_NE(log.find(" in=09: Delivery attempt 2 to " + drop()), std::string::npos);
    EXPECT_EQ(count_of(log, "succeeded"), 0);
    // Once the holder is gone the next message goes in cleanly.
    stop(holder);
    EXPECT_EQ(deliver("later"), DLV_OK);
    EXPECT_EQ(subjects(drop()), (std::vector<std::string>{"old 0", "later"}));
}

// Test seam state: the second process the hook runs on its first call.
std::vector<std::string> hook_argv;
DropTree *hook_tree = nullptr;
int hook_calls = 0;

void run_second_process(const char *)
{
    if (hook_calls++ > 0 || !hook_tree) return;
    pid_t p = hook_tree->spawn(hook_argv);
    hook_tree->reap(p);
}

TEST_F(Locks, RenamedBetweenOpenAndLock)
{
    std::string old = mbox_of(2, "old");
    put("mail/bob", old);
    hook_tree = this;
    hook_calls = 0;
    hook_argv = {"/bin/mv", drop(), drop() + ".aside"};
    dlv_opened_hook = run_second_process;
    EXPECT_EQ(deliver("fresh"), DLV_OK);
    dlv_opened_hook = nullptr;
    EXPECT_GE(hook_calls, 2); // opened again after the rename
    EXPECT_EQ(slurp(drop() + ".aside"), old);
    EXPECT_EQ(subjects(drop()), (std::vector<std::string>{"fresh"}));
    EXPECT_NE(mainlog().find("*** Error *** File discrepancy. inodes don't match"), std::string::npos);
}

TEST_F(Locks, RenamedAsideUnderLockByAnotherProcess)
{
    // The other process locks the drop, renames it aside, keeps the lock a
    // moment and lets go, as a mailbox reader taking the drop would.
    std::string old = mbox_of(2, "old");
    put("mail/bob", old);
    std::string script = put("taker.py",
                             "import fcntl, os, sys, time\n"
                             "fd = os.open(sys.argv[1], os.O_RDONLY)\n"
                             "fcntl.flock(fd, fcntl.LOCK_EX)\n"
                             "os.rename(sys.argv[1], sys.argv[1] + '.aside')\n"
                             "open(sys.argv[1] + '.taken', 'w').close()\n"
                             "time.sleep(0.3)\n"
                             "fcntl.flock(fd, fcntl.LOCK_UN)\n"
                             "open(sys.argv[1] + '.done', 'w').close()\n",
                             0755);
    hook_tree = this;
    hook_calls = 0;
    // The taker runs in the background: started from the hook, it takes the
    // lock first, so this attempt finds the drop held.
    hook_argv = {"/bin/sh", "-c",
                 "/usr/bin/python3 " + script + " " + drop() + " & while [ ! -e " + drop() +
                     ".taken ]; do sleep 0.01; done"};
    dlv_opened_hook = run_second_process;
    EXPECT_EQ(deliver("fresh"), DLV_OK);
    dlv_opened_hook = nullptr;
    for (int i = 0; i < 1000 && access((drop() + ".done").c_str(), F_OK) != 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5)); // the taker has ended
    EXPECT_EQ(access((drop() + ".done").c_str(), F_OK), 0);
    EXPECT_EQ(slurp(drop() + ".aside"), old);
    EXPECT_EQ(subjects(drop()), (std::vector<std::string>{"fresh"}));
    EXPECT_NE(mainlog().find("*** Error *** Cannot flock dropfile " + drop()), std::string::npos);
}

TEST_F(Locks, RenamerRacingDeliveriesLosesNothing)
{
    // A reader that keeps taking the drop away the way a mailbox reader
    // does (lock, rename aside, unlock, read, remove), while messages come in.
    std::string collected = root + "/collected";
    std::string stop_file = root + "/stop", ready = root + "/ready", count = root + "/count";
    std::string script = put("renamer.py",
                             "import fcntl, os, sys, time\n"
                             "drop, out, stop, ready, count = sys.argv[1:6]\n"
                             "n = 0\n"
                             "open(ready, 'w').close()\n"
                             "with open(out, 'ab') as o:\n"
                             "    while not os.path.exists(stop):\n"
                             "        try:\n"
                             "            fd = os.open(drop, os.O_RDONLY)\n"
                             "        except FileNotFoundError:\n"
                             "            continue\n"
                             "        fcntl.flock(fd, fcntl.LOCK_EX)\n"
                             "        aside = '%s.%d' % (drop, n)\n"
                             "        try:\n"
                             "            os.rename(drop, aside)\n"
                             "        except FileNotFoundError:\n"
                             "            os.close(fd)\n"
                             "            continue\n"
                             "        n += 1\n"
                             "        fcntl.flock(fd, fcntl.LOCK_UN)\n"
                             "        os.close(fd)\n"
                             "        with open(aside, 'rb') as a:\n"
                             "            data = a.read()\n"
                             "        os.unlink(aside)\n"
                             "        o.write(data + b'\\n')\n"
                             "        o.flush()\n"
                             "open(count, 'w').write(str(n))\n",
                             0755);
    pid_t renamer = spawn({"/usr/bin/python3", script, drop(), collected, stop_file, ready, count});
    ASSERT_GT(renamer, 0);
    for (int i = 0; i < 2000 && access(ready.c_str(), F_OK) != 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(access(ready.c_str(), F_OK), 0);
    const int N = 400;
    std::vector<int> ok(N, 0);
    std::string itm = put_msg(10, "");
    for (int i = 0; i < N; i++) {
        put_msg(10, stored("race " + std::to_string(i), "b\n"));
        // A drop held by the reader is a temporary failure; try again as
        // the attempt loop would, only faster.
        for (int k = 0; k < 1000 && !ok[i]; k++) {
            int r = cmd_deliver_mail(drop().c_str(), "bob", itm.c_str(), REV, "bob@main.example", 0, 0, 1, RCPT, 0, 0,
                                     0);
            ok[i] = r == DLV_OK;
            if (!ok[i]) std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    }
    put("stop", "");
    EXPECT_EQ(reap(renamer), 0);
    EXPECT_GE(atoi(slurp(count).c_str()), 20); // the drop really was taken away while mail came in
    std::string all = slurp(collected) + "\n" + slurp(drop());
    for (int i = 0; i < N; i++) {
        std::string subj = "Subject: race " + std::to_string(i) + "\n";
        ASSERT_TRUE(ok[i]) << i;
        EXPECT_EQ(count_of(all, subj), 1) << i; // neither lost nor written twice
    }
}

} // namespace
