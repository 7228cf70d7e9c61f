// The server's own notices queued from the event loop with the sync helper
// running: the work file is gone when the call returns, the channel counts
// the notice until its queue files are in place, and a wait on the channel
// ends only then; a notice of no channel is counted by nobody; failures and
// a missing queue writer leave no work file behind.
#include <poll.h>

#include <chrono>

#include "queue_fixture.h"
#include "maillib.h"
#include "notice.h"
#include "stats.h"
#include "syncer.h"

namespace {

const char *const NOTICE =
    "From: POSTMASTER@test.example\nTo: <admin@far.example>\nMessage-ID: <id1@test.example>\nSubject: n\n\nbody\n";

struct Notices : QueueTest {
    static inline std::vector<std::string> seen; // the work tree when a wait ended
    static inline int waits = 0;
    static inline std::string dir;
    static void wait_over(int)
    {
        waits++;
        seen = names_of(dir);
    }
    void SetUp() override
    {
        QueueTest::SetUp();
        dir = tree.work;
        seen.clear();
        waits = 0;
        notice_queue_async_hook = que_add_async;
    }
    void TearDown() override
    {
        syncer_stop();
        notice_queue_async_hook = nullptr;
        notice_queue_hook = nullptr;
        QueueTest::TearDown();
    }
    // The notice work file, written as the notice writers do.
    std::string notice_file()
    {
        std::string f = file_tmp(NOTICE_CHAN);
        FILE *out = fopen(f.c_str(), "w");
        fputs(NOTICE, out);
        EXPECT_TRUE(notice_close(out));
        return f;
    }
    // Runs the loop's share of the sync helper until channel c has no notice in flight.
    bool pump(int c)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (notice_inflight(c) > 0 && std::chrono::steady_clock::now() < until) {
            struct pollfd p = {syncer_handle(), POLLIN, 0};
            poll(&p, 1, 10);
            syncer_collect();
        }
        return notice_inflight(c) == 0;
    }
};

TEST_F(Notices, ChannelWaitsUntilTheQueueFilesAreInPlace)
{
    ASSERT_EQ(syncer_start(), 1);
    int64_t gen = totgen, que = totque;
    std::string f = notice_file();
    ASSERT_TRUE(notice_queue(7, f.c_str(), "<admin@far.example>", "id1@test.example"));
    EXPECT_FALSE(exists(f)); // copied at once, removed at once
    ASSERT_TRUE(notice_queue(-1, notice_file().c_str(), "<admin@far.example>", "id2@test.example"));
    EXPECT_FALSE(exists(f));
    EXPECT_EQ(notice_inflight(7), 1);
    EXPECT_EQ(notice_inflight(-1), 0);
    notice_after(7, wait_over);
    EXPECT_EQ(waits, 0);
    EXPECT_EQ(totgen, gen);
    ASSERT_TRUE(pump(7));
    EXPECT_EQ(waits, 1);
    // When the wait ended the notice's pair was in place under its queue names.
    EXPECT_NE(std::find(seen.begin(), seen.end(), "q_1.idx"), seen.end());
    EXPECT_NE(std::find(seen.begin(), seen.end(), "q_1.itm"), seen.end());
    EXPECT_EQ(fwd_lines(tree.work + "q_1.idx"), (std::vector<std::string>{"fwd: <admin@far.example> 0 0 ? 0 None"}));
    EXPECT_EQ(slurp(tree.work + "q_1.itm"), NOTICE);
    // The notice of no channel finishes on its own.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (syncer_inflight() > 0 && std::chrono::steady_clock::now() < until) {
        struct pollfd p = {syncer_handle(), POLLIN, 0};
        poll(&p, 1, 10);
        syncer_collect();
    }
    EXPECT_EQ(que_filecount(), 2);
    EXPECT_EQ(totgen - gen, 2);
    EXPECT_EQ(totque - que, 2);
}

TEST_F(Notices, WaitsWithoutNoticesAndFailuresEndAtOnce)
{
    ASSERT_EQ(syncer_start(), 1);
    notice_after(3, wait_over); // nothing in flight
    EXPECT_EQ(waits, 1);
    conf("hash_qfiles true\n"); // the hashed directories are missing: the writer fails
    int64_t gen = totgen;
    std::string f = notice_file();
    ASSERT_TRUE(notice_queue(3, f.c_str(), "<admin@far.example>", nullptr));
    EXPECT_FALSE(exists(f));
    ASSERT_TRUE(pump(3)); // once the writer's file work is over
    notice_after(3, wait_over);
    EXPECT_EQ(waits, 2);
    EXPECT_EQ(totgen, gen);
    EXPECT_EQ(que_filecount(), 0);
}

TEST_F(Notices, WithoutAQueueWriterNothingIsQueuedOrLeft)
{
    notice_queue_async_hook = nullptr;
    std::string f = notice_file();
    EXPECT_FALSE(notice_queue(4, f.c_str(), "<admin@far.example>", nullptr));
    EXPECT_FALSE(exists(f));
    EXPECT_EQ(notice_inflight(4), 0);
    // The synchronous writer serves where the loop's is not set.
    notice_queue_hook = que_add;
    f = notice_file();
    int64_t gen = totgen;
    EXPECT_TRUE(notice_queue(4, f.c_str(), "<admin@far.example>", nullptr));
    EXPECT_FALSE(exists(f));
    EXPECT_EQ(notice_inflight(4), 0);
    EXPECT_EQ(que_filecount(), 1);
    EXPECT_EQ(totgen - gen, 1);
}

} // namespace
