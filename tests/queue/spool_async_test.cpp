// Raw intake with the sync helper running: a claimed spool file stays
// claimed until its message is on disk and is then removed, or put back
// (its ready marker with it) when the queue writer fails late, never over a
// file dropped meanwhile; a scan meanwhile takes nothing twice; the manager's reply waits for the disk;
// a report file may go as soon as it has been handed over.
#include <poll.h>
#include <sys/stat.h>

#include <chrono>

#include "queue_fixture.h"
#include "pending.h"
#include "syncer.h"
#include "tests/common/sync_gate.h"

namespace {

const char *const MSG = "To: <t@far.example>\n\nb\n";

// A message for 800 further Bcc recipients with long addresses: its index
// is too large for its message file's attribute, so it is synced itself
// and renamed into place only once the files are on disk, late enough for
// an obstacle put in its way meanwhile.
std::string big_envelope(const std::string &msg)
{
    std::string bcc;
    for (int i = 0; i < 800; i++) bcc += "Bcc: <" + std::string(64, 'b') + std::to_string(i) + "@far.example>\n";
    return bcc + msg;
}

class SpoolAsync : public SpoolTest {
protected:
    void TearDown() override
    {
        syncer_stop();
        SpoolTest::TearDown();
    }
    // Runs the completions until nothing is under way; false on a time-out.
    bool pump()
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (syncer_inflight() > 0 && std::chrono::steady_clock::now() < until) {
            struct pollfd p = {syncer_handle(), POLLIN, 0};
            poll(&p, 1, 10);
            syncer_collect();
        }
        return syncer_inflight() == 0;
    }
    // Names in the work directory that start with prefix.
    std::vector<std::string> work_names(const std::string &prefix)
    {
        std::vector<std::string> out;
        for (const std::string &n : names_of(tree.work))
            if (n.rfind(prefix, 0) == 0) out.push_back(n);
        return out;
    }
    static size_t occurrences(const std::string &text, const std::string &what)
    {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
        return n;
    }
};

TEST_F(SpoolAsync, ClaimHeldUntilTheMessageIsOnDiskAndNotTakenTwice)
{
    conf("spool_dir " + spool + "\n", true);
    open_log();
    spit(spool + "m.msg", MSG);
    ASSERT_EQ(syncer_start(), 1);
    EXPECT_EQ(que_scanspool(), 1);
    // In flight: the file waits claimed, the message is not queued yet.
    EXPECT_EQ(names_of(spool), std::vector<std::string>{});
    EXPECT_EQ(work_names("spool_"), std::vector<std::string>{"spool_m.msg"});
    EXPECT_EQ(slurp(tree.work + "spool_m.msg"), MSG);
    EXPECT_EQ(que_filecount(), 0);
    EXPECT_EQ(logged().find("** inserted message"), std::string::npos);
    EXPECT_EQ(logged().find("Read in"), std::string::npos);
    // A scan meanwhile finds nothing to take.
    EXPECT_EQ(que_scanspool(), 1);
    EXPECT_EQ(work_names("spool_"), std::vector<std::string>{"spool_m.msg"});
    // The helper writes the pair and puts it in place; not yet synced, it
    // is not queued.
    ASSERT_TRUE(Gate::wait_for([&] { return work_names("q_").size() == 2; }));
    EXPECT_EQ(work_names("q_"), (std::vector<std::string>{"q_1.idx", "q_1.itm"}));
    EXPECT_EQ(que_filecount(), 0);

    ASSERT_TRUE(pump());
    EXPECT_EQ(work_names("spool_"), std::vector<std::string>{});
    EXPECT_EQ(work_names("q_"), (std::vector<std::string>{"q_1.idx", "q_1.itm"}));
    EXPECT_EQ(que_filecount(), 1);
    std::string log = logged();
    EXPECT_EQ(occurrences(log, "** inserted message from <> to <t@far.example> "), 1u) << log;
    EXPECT_EQ(occurrences(log, "** Read in 1 files from the spool"), 1u) << log;
    EXPECT_EQ(occurrences(log, "Read in"), 1u) << log;
}

TEST_F(SpoolAsync, LateQueueFailurePutsTheFileAndItsMarkerBack)
{
    conf("spool_dir " + spool + "\nspool_readyfile true\n", true);
    open_log();
    const std::string msg = big_envelope(MSG);
    spit(spool + "a.msg", msg);
    spit(spool + "a.rdy", "");
    ASSERT_EQ(syncer_start(), 1);
    EXPECT_EQ(que_scanspooldir(spool.c_str()), 0); // not queued yet
    // The marker stays while the file is in flight; a scan skips it.
    EXPECT_EQ(names_of(spool), std::vector<std::string>{"a.rdy"});
    EXPECT_EQ(que_scanspooldir(spool.c_str()), 0);
    EXPECT_EQ(work_names("spool_"), std::vector<std::string>{"spool_a.msg"});
    ASSERT_TRUE(Gate::wait_for([&] { return !work_names("q_").empty(); })); // written by the helper
    EXPECT_EQ(work_names("q_"), std::vector<std::string>{"q_1.itm"});
    // The index cannot go into place: the message is not queued.
    ASSERT_EQ(mkdir((tree.work + "q_1.idx").c_str(), 0750), 0);
    ASSERT_TRUE(pump());
    EXPECT_EQ(names_of(spool), (std::vector<std::string>{"a.msg", "a.rdy"}));
    EXPECT_EQ(slurp(spool + "a.msg"), msg);
    EXPECT_EQ(work_names("spool_"), std::vector<std::string>{});
    EXPECT_EQ(que_filecount(), 0);
    EXPECT_NE(logged().find("** unable to insert message from <> to <t@far.example> "), std::string::npos);

    // Put back, it is taken again by the next scan.
    ASSERT_EQ(rmdir((tree.work + "q_1.idx").c_str()), 0);
    que_scanspooldir(spool.c_str());
    ASSERT_TRUE(pump());
    EXPECT_EQ(names_of(spool), std::vector<std::string>{});
    EXPECT_EQ(work_names("spool_"), std::vector<std::string>{});
    EXPECT_EQ(que_filecount(), 1);
}

TEST_F(SpoolAsync, FileDroppedUnderTheSameNameMeanwhileIsNeverReplaced)
{
    conf("spool_dir " + spool + "\n", true);
    open_log();
    const std::string first = big_envelope("To: <first@far.example>\n\nb\n"),
                      second = "To: <second@far.example>\n\nb\n";
    spit(spool + "m.msg", first);
    ASSERT_EQ(syncer_start(), 1);
    que_scanspooldir(spool.c_str());
    ASSERT_EQ(mkdir((tree.work + "q_1.idx").c_str(), 0750), 0); // the first one fails late
    spit(spool + "m.msg", second);
    ASSERT_TRUE(pump());
    // The first stays claimed rather than replace the second.
    EXPECT_EQ(slurp(spool + "m.msg"), second);
    EXPECT_EQ(work_names("spool_"), std::vector<std::string>{"spool_m.msg"});
    EXPECT_EQ(slurp(tree.work + "spool_m.msg"), first);
    EXPECT_NE(logged().find("Spool file " + spool + "m.msg could not be put back from " + tree.work + "spool_m.msg"),
              std::string::npos)
        << logged();
    // The second is claimed under a name of its own and queued.
    ASSERT_EQ(rmdir((tree.work + "q_1.idx").c_str()), 0);
    que_scanspooldir(spool.c_str());
    EXPECT_EQ(work_names("spool_"), (std::vector<std::string>{"spool_1_m.msg", "spool_m.msg"}));
    ASSERT_TRUE(pump());
    EXPECT_EQ(names_of(spool), std::vector<std::string>{});
    EXPECT_EQ(work_names("spool_"), std::vector<std::string>{"spool_m.msg"});
    EXPECT_EQ(slurp(tree.work + "spool_m.msg"), first);
    EXPECT_EQ(que_filecount(), 1);
}

TEST_F(SpoolAsync, ManagerReplyWaitsUntilTheMessagesAreOnDisk)
{
    conf("spool_dir " + spool + "\n", true);
    spit(tree.work + "r1.txt", MSG);
    spit(tree.work + "r2.txt", MSG);
    spit(tree.work + "none.txt", "Subject: nobody\n\nb\n");
    ASSERT_EQ(syncer_start(), 1);
    struct Reply {
        int calls = 0, n = -1;
        static void note(void *arg, int n)
        {
            Reply *r = (Reply *)arg;
            r->calls++;
            r->n = n;
        }
    };
    // Refused and empty patterns are answered at once.
    Reply refused, empty;
    que_scanin_async((tree.root + "/*.txt").c_str(), 1, Reply::note, &refused);
    que_scanin_async((tree.work + "nomatch*").c_str(), 1, Reply::note, &empty);
    EXPECT_EQ(refused.calls, 1);
    EXPECT_EQ(refused.n, 0);
    EXPECT_EQ(empty.calls, 1);
    EXPECT_EQ(empty.n, 0);

    Reply r;
    que_scanin_async((tree.work + "*.txt").c_str(), 1, Reply::note, &r);
    EXPECT_EQ(r.calls, 0);
    EXPECT_EQ(que_filecount(), 0);
    ASSERT_TRUE(pump());
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(r.n, 2);
    EXPECT_EQ(que_filecount(), 2);
    EXPECT_TRUE(exists(tree.work + "r1.txt")); // the files read stay
}

TEST_F(SpoolAsync, ReportFileMayGoOnceHandedOver)
{
    std::string report = tree.work + "df_send.tmp";
    spit(report, "Subject: report\nTo: <x@far.example>\n\nlines\n");
    ASSERT_EQ(syncer_start(), 1);
    ASSERT_EQ(trelk_send_file(report.c_str(), "n@far.example"), 1);
    ASSERT_EQ(unlink(report.c_str()), 0);
    EXPECT_FALSE(exists(tree.work + "m_99999.tmp")); // the work file is gone at once
    ASSERT_TRUE(pump());
    EXPECT_EQ(que_filecount(), 1);
    std::string itm = slurp(file_qitm(1));
    EXPECT_EQ(itm.rfind("Subject: report\nTo: <x@far.example>\n", 0), 0u) << itm;
    EXPECT_EQ(itm.substr(itm.size() - 8), "\n\nlines\n") << itm;
    EXPECT_EQ(fwd_lines(file_qidx(1)), (std::vector<std::string>{"fwd: <n@far.example> 0 0 ? 0 None"}));
}

} // namespace
