// The queue writer of the event loop with the sync helper running: the
// message files are written by the helper, carrying their indexes as
// attributes, while the loop goes on, and one sync of each with its
// directory's queues the message; an index
// too large for an attribute goes into place only once it and its message
// file are on disk; the numbers of a message being queued are
// taken meanwhile, so that a message queued in between gets others; early
// failures are reported at once and leave nothing behind.
#include <poll.h>
#include <sys/mount.h>

#include <chrono>
#include <map>

#include "queue_fixture.h"
#include "syncer.h"
#include "tests/common/sync_gate.h"

namespace {

const char *const MSG = "Received: from x\nSubject: hi\n\nbody line\n..\nlast\n";

struct QueAsync : QueueTest {
    std::map<int, int> done; // result by tag
    static void note(void *arg, int n)
    {
        auto *p = (std::pair<QueAsync *, int> *)arg;
        p->first->done[p->second] = n;
        delete p;
    }
    void add(const std::string &tmp, const Chain &ch, int tag)
    {
        que_add_async(tmp.c_str(), "d", "<s@x>", ch.head, 0, nullptr, nullptr, note,
                      new std::pair<QueAsync *, int>(this, tag));
    }
    bool pump(size_t want)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (done.size() < want && std::chrono::steady_clock::now() < until) {
            struct pollfd p = {syncer_handle(), POLLIN, 0};
            poll(&p, 1, 10);
            syncer_collect();
        }
        return done.size() >= want;
    }
    void TearDown() override
    {
        syncer_stop();
        QueueTest::TearDown();
    }
};

// The index goes into place unsynced beside its message file, which holds
// it as an attribute; one sync of the message file and one of the
// directory, side by side, and only then is the message queued. The file
// work runs on the helper: while it is held, nothing is written, and the
// caller may remove its work file at once.
TEST_F(QueAsync, OneFileSyncAndItsDirectoryQueueAMessage)
{
    ASSERT_EQ(syncer_start(), 1);
    std::string tmp = work_file(MSG);
    Chain a{"<a@far.example>"};
    long calls = syncer_calls(), requests = syncer_requests();
    Gate gate;
    ASSERT_TRUE(gate.close());
    add(tmp, a, 1);
    ASSERT_EQ(unlink(tmp.c_str()), 0);
    syncer_collect();
    EXPECT_TRUE(done.empty());
    EXPECT_EQ(names_of(tree.work), (std::vector<std::string>{}));
    EXPECT_EQ(que_filecount(), 0);
    EXPECT_EQ(syncer_inflight(), 2); // the gate, the file work
    gate.open = true;
    ASSERT_TRUE(pump(1));
    EXPECT_EQ(done[1], 1);
    EXPECT_EQ(que_filecount(), 1);
    EXPECT_EQ(syncer_calls() - calls, 2);
    EXPECT_EQ(syncer_requests() - requests, 2);
    std::string idx = slurp(tree.work + "q_1.idx");
    EXPECT_EQ(fwd_lines(tree.work + "q_1.idx"), (std::vector<std::string>{"fwd: <a@far.example> 0 0 ? 0 (null)"}));
    EXPECT_EQ(attr_of(tree.work + "q_1.itm", 1), idx);
    std::string itm = slurp(tree.work + "q_1.itm");
    EXPECT_EQ(itm.find("Received: from x\nSubject: hi\nMessage-ID: <"), 0u) << itm;
    EXPECT_NE(itm.find(">\n\nbody line\n..\nlast\n"), std::string::npos) << itm;
}

// An index too large for an attribute is synced itself, before its rename:
// it waits under its temporary name until both files are on disk.
TEST_F(QueAsync, IndexesWithoutAttributeGoIntoPlaceOnceTheirFilesAreSynced)
{
    ASSERT_EQ(syncer_start(), 1);
    std::string tmp = work_file(MSG);
    Chain a, b, c{"<c@far.example>"};
    add_many(a);
    add_many(b);
    long calls = syncer_calls();
    add(tmp, a, 1);
    add(tmp, b, 2);
    EXPECT_TRUE(done.empty());
    // Written by the helper, not in place: the indexes wait under their
    // temporary names for the syncs the loop has not asked for yet.
    ASSERT_TRUE(Gate::wait_for([&] { return names_of(tree.work).size() == 4; }));
    EXPECT_EQ(names_of(tree.work), (std::vector<std::string>{"m_q1.idx", "m_q2.idx", "q_1.itm", "q_2.itm"}));
    EXPECT_EQ(que_filecount(), 0);
    // A message queued meanwhile takes another number.
    ASSERT_EQ(que_add(tmp.c_str(), "d", "<s@x>", c.head, 0, 0, nullptr, nullptr), 1);
    EXPECT_EQ(names_of(tree.work),
              (std::vector<std::string>{"m_q1.idx", "m_q2.idx", "q_1.itm", "q_2.itm", "q_3.idx", "q_3.itm"}));
    ASSERT_TRUE(pump(2));
    EXPECT_EQ(done[1], 1);
    EXPECT_EQ(done[2], 1);
    EXPECT_EQ(que_filecount(), 3);
    // Two file syncs each, and at most one directory sync each.
    EXPECT_GE(syncer_calls() - calls, 5);
    EXPECT_LE(syncer_calls() - calls, 6);
    EXPECT_EQ(fwd_lines(tree.work + "q_1.idx").size(), 800u);
    EXPECT_EQ(fwd_lines(tree.work + "q_1.idx").front(), "fwd: <" + std::string(64, 'l') + "0@far.example> 0 0 ? 0 (null)");
    EXPECT_EQ(fwd_lines(tree.work + "q_2.idx").size(), 800u);
    EXPECT_EQ(fwd_lines(tree.work + "q_3.idx"), (std::vector<std::string>{"fwd: <c@far.example> 0 0 ? 0 (null)"}));
    EXPECT_EQ(attr_of(tree.work + "q_1.itm", 1), "");
    EXPECT_EQ(attr_of(tree.work + "q_3.itm", 3), slurp(tree.work + "q_3.idx"));
    for (const std::string &n : names_of(tree.work)) EXPECT_NE(n.rfind("m_q", 0), 0u) << n;
}

// A queue directory on a file system without user attributes: every
// index is synced before its rename, and the log says so once.
TEST_F(QueAsync, WithoutAttributesInTheFileSystemIndexesAreSynced)
{
    if (mount("ramfs", tree.work.c_str(), "ramfs", 0, nullptr) != 0) GTEST_SKIP() << "cannot mount a ramfs here";
    open_log();
    ASSERT_EQ(syncer_start(), 1);
    std::string tmp = work_file(MSG);
    Chain a{"<a@far.example>"}, b{"<b@far.example>"};
    long calls = syncer_calls();
    add(tmp, a, 1);
    add(tmp, b, 2);
    ASSERT_TRUE(Gate::wait_for([&] { return names_of(tree.work).size() == 4; }));
    EXPECT_EQ(names_of(tree.work), (std::vector<std::string>{"m_q1.idx", "m_q2.idx", "q_1.itm", "q_2.itm"}));
    ASSERT_TRUE(pump(2));
    EXPECT_EQ(done[1], 1);
    EXPECT_EQ(done[2], 1);
    EXPECT_EQ(names_of(tree.work), (std::vector<std::string>{"q_1.idx", "q_1.itm", "q_2.idx", "q_2.itm"}));
    EXPECT_GE(syncer_calls() - calls, 5); // two files each and the directory
    std::string log = logged();
    const std::string line = "No extended attributes in the queue directory";
    size_t at = log.find(line);
    EXPECT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find(line, at + 1), std::string::npos) << log;
}

// Failures the loop sees itself (only null recipients, a missing work
// file) are reported at once; a queue file that cannot be made, once the
// helper has tried: -1, nothing left behind, no number taken, the same log.
TEST_F(QueAsync, EarlyFailuresAreReportedAtOnce)
{
    open_log();
    ASSERT_EQ(syncer_start(), 1);
    std::string tmp = work_file(MSG);
    Chain null{"<x@null>"};
    add(tmp, null, 1);
    EXPECT_EQ(done[1], -2);
    Chain a{"<a@far.example>"};
    add(tree.root + "/gone.tmp", a, 2);
    EXPECT_EQ(done[2], -1);
    EXPECT_NE(logged().find("Error opening tmpfile " + tree.root + "/gone.tmp"), std::string::npos) << logged();
    EXPECT_EQ(syncer_inflight(), 0);
    conf("hash_qfiles true\n"); // the hashed directories are missing
    open_log();
    add(tmp, a, 3);
    ASSERT_TRUE(pump(3));
    EXPECT_EQ(done[3], -1);
    EXPECT_NE(logged().find("Error opening q file " + tree.work + "01/q_1.itm"), std::string::npos) << logged();
    EXPECT_EQ(que_filecount(), 0);
    EXPECT_EQ(syncer_inflight(), 0);
    EXPECT_EQ(names_of(tree.work), (std::vector<std::string>{}));
    // The next message is queued as usual, under the next number.
    conf("", false);
    add(tmp, a, 4);
    ASSERT_TRUE(pump(4));
    EXPECT_EQ(done[4], 1);
    EXPECT_EQ(names_of(tree.work), (std::vector<std::string>{"q_2.idx", "q_2.itm"}));
}

} // namespace
