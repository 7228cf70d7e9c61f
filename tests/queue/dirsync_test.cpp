// Group commit of directory syncs by the sync helper: requests for a
// directory whose sync has not started join it, a request made once it has
// begun gets a new one, every joined request gets the result; and
// messages queued together share the sync of their queue directory.
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "queue_fixture.h"
#include "syncer.h"
#include "tests/common/sync_gate.h"

namespace {

// Results of directory sync requests, in the order they came back.
struct Answers {
    std::vector<int> err;
    std::vector<int> order;
    struct Slot {
        Answers *a;
        int i;
    };
    std::vector<Slot> slots;
    explicit Answers(int n) : err(n, -100) { slots.reserve(n); }
    static void note(void *arg, int e)
    {
        Slot *s = (Slot *)arg;
        s->a->err[s->i] = e;
        s->a->order.push_back(s->i);
    }
    void ask(const std::string &dir)
    {
        slots.push_back({this, (int)slots.size()});
        syncer_dirsync(dir, note, &slots.back());
    }
    // Collects as the loop does until every request is answered.
    bool pump()
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (order.size() < slots.size() && std::chrono::steady_clock::now() < until) {
            struct pollfd p = {syncer_handle(), POLLIN, 0};
            poll(&p, 1, 10);
            syncer_collect();
        }
        return order.size() == slots.size();
    }
};

struct DirSync : QueueTest {
    void TearDown() override
    {
        syncer_stop();
        QueueTest::TearDown();
    }
};

TEST_F(DirSync, RequestsJoinAQueuedSyncButNotARunningOne)
{
    ASSERT_EQ(syncer_start(), 1);
    Gate gate;
    ASSERT_TRUE(gate.close());
    // Three renames' requests while the helper is busy: one sync for all.
    Answers a(6);
    long joined = syncer_dirs_joined(), calls = syncer_calls();
    for (int i = 0; i < 3; i++) a.ask(tree.work);
    EXPECT_EQ(syncer_dirs_joined() - joined, 2);
    syncer_collect();
    EXPECT_TRUE(a.order.empty()); // nobody is told before the sync is over
    gate.open = true;
    ASSERT_TRUE(a.pump());
    EXPECT_EQ(a.err, (std::vector<int>{0, 0, 0, -100, -100, -100}));
    EXPECT_EQ(syncer_calls() - calls, 1);
    // A sync that has begun may miss a later rename: the next request gets
    // a sync of its own, which the one after it joins.
    calls = syncer_calls();
    a.ask(tree.work);
    ASSERT_TRUE(Gate::wait_for([&] { return syncer_calls() > calls; }));
    Gate again;
    ASSERT_TRUE(again.close());
    joined = syncer_dirs_joined();
    a.ask(tree.work);
    EXPECT_EQ(syncer_dirs_joined() - joined, 0);
    a.ask(tree.work);
    EXPECT_EQ(syncer_dirs_joined() - joined, 1);
    again.open = true;
    ASSERT_TRUE(a.pump());
    EXPECT_EQ(a.err, (std::vector<int>(6, 0)));
    EXPECT_EQ(syncer_calls() - calls, 2);
    EXPECT_EQ(a.order[3], 3); // the running sync's request is told first
    EXPECT_EQ(syncer_inflight(), 0);
    EXPECT_EQ(gate.result, 0);
}

TEST_F(DirSync, AFailedSyncReachesEveryJoinedRequest)
{
    ASSERT_EQ(syncer_start(), 1);
    Gate gate;
    ASSERT_TRUE(gate.close());
    // A directory of /proc opens but cannot be synced (EINVAL); a missing one
    // is answered at once; other directories are not held by their failures.
    Answers a(5);
    for (int i = 0; i < 3; i++) a.ask("/proc");
    a.ask(tree.work);
    a.ask(tree.root + "/missing");
    EXPECT_EQ(a.order, (std::vector<int>{4}));
    EXPECT_EQ(a.err[4], ENOENT);
    gate.open = true;
    ASSERT_TRUE(a.pump());
    EXPECT_EQ(a.err, (std::vector<int>{EINVAL, EINVAL, EINVAL, 0, ENOENT}));
}

TEST_F(DirSync, WithoutTheHelperEachRequestIsSyncedAtOnce)
{
    Answers a(2);
    a.ask(tree.work);
    a.ask("/proc");
    EXPECT_EQ(a.err, (std::vector<int>{0, EINVAL}));
}

// Messages queued together: one sync each for their message files (which
// carry their indexes), one for the queue directory they all went into;
// none counts as queued before both of its syncs are over.
TEST_F(DirSync, MessagesQueuedTogetherShareTheirDirectorySync)
{
    ASSERT_EQ(syncer_start(), 1);
    std::string tmp = work_file("Subject: hi\n\nbody\n");
    long calls = syncer_calls(), joined = syncer_dirs_joined();
    std::vector<Chain> rcpts(5);
    std::vector<int> got(5, -100);
    for (int i = 0; i < 5; i++) {
        rcpts[i].add("<r" + std::to_string(i) + "@far.example>");
        que_add_async(tmp.c_str(), "d", "<s@x>", rcpts[i].head, 0, nullptr, nullptr,
                      [](void *arg, int n) { *(int *)arg = n; }, &got[i]);
    }
    // Once the helper has written the pairs it is held, so that the syncs
    // the loop then asks for wait together.
    ASSERT_TRUE(Gate::wait_for([&] { return names_of(tree.work).size() == 10; }));
    Gate gate;
    ASSERT_TRUE(gate.close());
    syncer_collect();
    EXPECT_EQ(syncer_dirs_joined() - joined, 4);
    EXPECT_EQ(std::count(got.begin(), got.end(), -100), 5);
    gate.open = true;
    ASSERT_TRUE(Gate::wait_for([&] {
        syncer_collect();
        return std::count(got.begin(), got.end(), 1) == 5;
    }));
    EXPECT_EQ(syncer_calls() - calls, 5 + 1);
    EXPECT_EQ(que_filecount(), 5);
}

} // namespace
