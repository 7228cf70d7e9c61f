// Deliveries started from the event loop with the sync helper running: a
// delivery returns before its files are synced and is done only once the
// helper's results are collected; the journal holds one record per append
// in flight, and a start-up after a crash at that moment cuts every drop
// back; a missing drop is made by the helper and synced into its
// directory; a second delivery to a drop of ours waits for the first; a drop
// another process holds is tried again later without waiting. Also the
// helper itself: errors, completions at stop, and the inline form without
// a helper. Maildir deliveries in their steps: the file synced before its
// rename into new/, new/ after it. Drops are read back by Python's mailbox
// module.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "deliver_fixture.h"
#include "chan.h"
#include "deliver.h"
#include "fwd.h"
#include "robot.h"
#include "syncer.h"
#include "tests/common/sync_gate.h"

namespace {

const char *const REV = "<alice@example.org>";

std::string stored(const std::string &subject, const std::string &body)
{
    return "Received: from client.example.org by main.example with SMTP\nSubject: " + subject + "\n\n" + body;
}

// Results of finished deliveries by channel.
std::map<int, int> results;

void record_done(int c, fwddata *, int r) { results[c] = r; }

struct Async : DropTree {
    std::map<int, fwddata> recs;
    void SetUp() override
    {
        DropTree::SetUp();
        results.clear();
        ASSERT_EQ(syncer_start(), 1);
        deliver_init_step(0); // as at the program's start
    }
    void TearDown() override
    {
        pump(5000, [] { return dlv_async_count() == 0; });
        syncer_stop();
        DropTree::TearDown();
    }
    std::string drop(const std::string &user) { return mail + user; }
    std::string journal() { return work + "dropcut.jnl"; }
    // Starts the delivery of channel c's message to user.
    void start(int c, const std::string &user, const std::string &subject, const std::string &body = "")
    {
        chan_init(c);
        chans[c]->revpath = REV;
        put_msg(c, stored(subject, body.empty() ? "body of " + subject + "\n" : body));
        fwddata &rec = recs[c];
        rec = fwddata{};
        rec.uinfo = user + "*" + user + "*none*0/0";
        rec.rcpt = "<" + user + "@main.example>";
        cmd_deliver_async(c, &rec, record_done);
    }
    // Serves the helper's results and the waiting deliveries as the loop
    // does until ready() or the time is up; ready()'s last value.
    template <class F> bool pump(int ms, F ready)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!ready() && std::chrono::steady_clock::now() < until) {
            struct pollfd p = {syncer_handle(), POLLIN, 0};
            poll(&p, 1, 10);
            syncer_collect();
            dlv_async_tick();
        }
        return ready();
    }
    // The drops named by the journal's records, in slot order.
    std::vector<std::string> journal_drops()
    {
        std::string j = slurp(journal());
        std::vector<std::string> out;
        for (size_t at = 0; at < j.size(); at += 8192) {
            std::string slot = j.substr(at, 8192);
            slot = slot.substr(0, slot.find('\0'));
            size_t nl = slot.find('\n');
            if (nl != std::string::npos) out.push_back(slot.substr(nl + 1, slot.size() - nl - 2));
        }
        return out;
    }
    std::vector<std::string> subjects(const std::string &path)
    {
        std::vector<std::string> out;
        for (auto &m : py_mbox(path)) out.push_back(m.hdr("Subject"));
        return out;
    }
};

TEST_F(Async, AppendsInFlightHaveOneRecordEachAndAreCutBackAfterACrash)
{
    put("mail/bob", mbox_of(1, "bob old"), 0600);
    put("mail/carol", mbox_of(2, "carol old"), 0600);
    std::string bob_old = slurp(drop("bob")), carol_old = slurp(drop("carol"));
    start(1, "bob", "to bob");
    start(2, "carol", "to carol");
    // Nothing is done before the helper's results are collected.
    EXPECT_TRUE(results.empty());
    EXPECT_EQ(journal_drops(), (std::vector<std::string>{drop("bob"), drop("carol")}));
    std::string at_crash = slurp(journal());
    ASSERT_TRUE(pump(5000, [] { return results.size() == 2; }));
    EXPECT_EQ(results[1], DLV_OK);
    EXPECT_EQ(results[2], DLV_OK);
    EXPECT_EQ(size_of(journal()), 0);
    EXPECT_EQ(subjects(drop("bob")), (std::vector<std::string>{"bob old 0", "to bob"}));
    EXPECT_EQ(subjects(drop("carol")), (std::vector<std::string>{"carol old 0", "carol old 1", "to carol"}));
    // A crash with both records on disk: neither message was acknowledged.
    put("work/dropcut.jnl", at_crash, 0600);
    syncer_stop();
    dlv_journal_recover();
    EXPECT_EQ(slurp(drop("bob")), bob_old);
    EXPECT_EQ(slurp(drop("carol")), carol_old);
    EXPECT_EQ(size_of(journal()), 0);
}

TEST_F(Async, SecondDeliveryToADropOfOursWaitsForTheFirst)
{
    start(1, "bob", "first");
    start(2, "bob", "second");
    start(3, "carol", "other");
    // Both drops are missing: the helper makes them, and each has its
    // record once it is back. The second to bob waits without a record of
    // its own, and nothing is done while the records are on disk.
    std::vector<std::string> held;
    ASSERT_TRUE(pump(5000, [&] {
        held = journal_drops();
        return held.size() >= 2 || !results.empty();
    }));
    std::sort(held.begin(), held.end()); // the helper's results come back in any order
    EXPECT_EQ(held, (std::vector<std::string>{drop("bob"), drop("carol")}));
    EXPECT_TRUE(results.empty());
    ASSERT_TRUE(pump(5000, [] { return results.size() == 3; }));
    for (int c : {1, 2, 3}) EXPECT_EQ(results[c], DLV_OK) << c;
    EXPECT_EQ(subjects(drop("bob")), (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(subjects(drop("carol")), (std::vector<std::string>{"other"}));
    EXPECT_EQ(size_of(journal()), 0);
    EXPECT_EQ(dlv_async_count(), 0);
}

// A drop made for a delivery is on disk before the result: the new file
// and the directory made for it are synced into their parents (through the
// directory group commit, before the record's, the drop's and the clear's
// syncs).
TEST_F(Async, NewDropAndItsNewDirectoryAreSyncedBeforeTheResult)
{
    long requests = syncer_requests(), calls = syncer_calls();
    chan_init(6);
    chans[6]->revpath = REV;
    put_msg(6, stored("new drop", "body of new drop\n"));
    fwddata &rec = recs[6];
    rec.uinfo = "dave*" + mail + "sub/dave*none*0/0";
    rec.rcpt = "<dave@main.example>";
    cmd_deliver_async(6, &rec, record_done);
    EXPECT_TRUE(results.empty());
    ASSERT_TRUE(pump(5000, [] { return results.count(6) == 1; }));
    EXPECT_EQ(results[6], DLV_OK);
    EXPECT_EQ(subjects(mail + "sub/dave"), (std::vector<std::string>{"new drop"}));
    struct stat st;
    ASSERT_EQ(lstat((mail + "sub/dave").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Record, drop and clear; sub/ and mail/ as directory syncs.
    EXPECT_EQ(syncer_requests() - requests, 5);
    EXPECT_EQ(syncer_calls() - calls, 5);
    EXPECT_EQ(size_of(journal()), 0);
}

// Drops made in one directory at about the same time share its sync, and
// none of their deliveries goes on before that sync is over.
TEST_F(Async, NewDropsMadeTogetherShareTheirDirectorySync)
{
    const std::vector<std::string> users = {"erin", "fred", "gina", "hank"};
    long joined = syncer_dirs_joined();
    for (size_t i = 0; i < users.size(); i++) start(20 + (int)i, users[i], "to " + users[i]);
    // Every drop made by the helper: the batches that made them are over
    // before the gate's, so their results wait for the loop all together.
    ASSERT_TRUE(Gate::wait_for([&] {
        struct stat st;
        for (const std::string &u : users)
            if (lstat(drop(u).c_str(), &st) != 0) return false;
        return true;
    }));
    Gate gate;
    ASSERT_TRUE(gate.close());
    syncer_collect();
    // One sync of mail/ for the four drops. Beside it the drops' records
    // are written and their syncs are out too (the gate, the directory's
    // sync and one per record), but no message is written and nothing is
    // done before the directory's sync is over.
    EXPECT_EQ(syncer_dirs_joined() - joined, 3);
    EXPECT_EQ(syncer_inflight(), 2 + (int)users.size());
    EXPECT_TRUE(results.empty());
    for (const std::string &u : users) EXPECT_EQ(size_of(drop(u)), 0) << u;
    std::vector<std::string> want;
    for (const std::string &u : users) want.push_back(drop(u));
    std::vector<std::string> got = journal_drops();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
    gate.open = true;
    ASSERT_TRUE(pump(5000, [&] { return results.size() == users.size(); }));
    for (size_t i = 0; i < users.size(); i++) {
        EXPECT_EQ(results[20 + (int)i], DLV_OK) << users[i];
        EXPECT_EQ(subjects(drop(users[i])), (std::vector<std::string>{"to " + users[i]}));
    }
    EXPECT_EQ(gate.result, 0);
}

// Without dot or whole-file locks nothing keeps another program from
// moving the drop while its record is being synced: the list server takes
// a drop over by renaming it, a POP server rewrites it and renames the new
// file over it. The message goes to the file the path names at the write.
TEST_F(Async, DropMovedAwayBeforeTheWriteIsOpenedAgain)
{
    struct Case {
        const char *name;
        bool replaced; // a new file renamed over the drop, else the drop renamed away
    } cases[] = {{"taken over", false}, {"rewritten", true}};
    int c = 10;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        results.clear();
        put("mail/bob", mbox_of(1, "old"), 0600);
        std::string old = slurp(drop("bob"));
        start(c, "bob", "new");
        ASSERT_TRUE(results.empty()); // the record's sync is out
        ASSERT_EQ(rename(drop("bob").c_str(), drop("bob.old").c_str()), 0);
        if (k.replaced) put("mail/bob", mbox_of(2, "kept"), 0600);
        ASSERT_TRUE(pump(5000, [c] { return results.count(c) == 1; }));
        EXPECT_EQ(results[c], DLV_OK);
        EXPECT_EQ(slurp(drop("bob.old")), old);
        std::vector<std::string> want = {"new"};
        if (k.replaced) want = {"kept 0", "kept 1", "new"};
        EXPECT_EQ(subjects(drop("bob")), want);
        EXPECT_EQ(size_of(journal()), 0);
        EXPECT_NE(mainlog().find("File discrepancy. inodes don't match"), std::string::npos);
        unlink(drop("bob").c_str());
        unlink(drop("bob.old").c_str());
        c++;
    }
}

TEST_F(Async, DropLockedByAnotherProcessIsTriedAgainLater)
{
    put("mail/bob", mbox_of(1, "old"), 0600);
    pid_t holder = hold_flock(drop("bob"), 0.6);
    ASSERT_GT(holder, 0);
    start(4, "bob", "later");
    // The call came back while the drop is still held: the delivery waits.
    EXPECT_TRUE(results.empty());
    EXPECT_EQ(subjects(drop("bob")), (std::vector<std::string>{"old 0"}));
    ASSERT_TRUE(pump(8000, [] { return results.count(4) == 1; }));
    EXPECT_EQ(results[4], DLV_OK);
    EXPECT_EQ(subjects(drop("bob")), (std::vector<std::string>{"old 0", "later"}));
    EXPECT_NE(mainlog().find(" in=04: Delivery attempt 1 to " + drop("bob") + " succeeded"), std::string::npos);
    reap(holder);
}

TEST_F(Async, OtherResultsComeAtOnce)
{
    // A quota refusal is known before anything is written.
    configure("user_quota 1\n");
    put("mail/bob", mbox_of(40, "full"), 0600);
    start(5, "bob", "too much");
    EXPECT_EQ(results[5], DLV_QUOTA);
    EXPECT_EQ(recs[5].uinfo, "500 Recipient exceeded email quota");
    EXPECT_EQ(dlv_async_count(), 0);
}

TEST_F(Async, OverQuotaNoticeIsSyncedBeforeTheResult)
{
    configure("user_quota 1\n");
    // 950 bytes of the 1024 in use: the message does not fit, the notice does.
    std::string old = "From a@b.example  Sat Jan  1 00:00:00 2000\nSubject: old\n\n";
    old += std::string(950 - old.size() - 1, 'x') + "\n";
    put("mail/bob", old, 0600);
    start(7, "bob", "too big");
    // The notice fits: it is journalled and appended through the helper.
    EXPECT_TRUE(results.empty());
    ASSERT_TRUE(pump(5000, [] { return results.size() == 1; }));
    EXPECT_EQ(results[7], DLV_QUOTA);
    EXPECT_EQ(recs[7].uinfo, "500 Recipient exceeded email quota");
    EXPECT_EQ(subjects(drop("bob")), (std::vector<std::string>{"old", "Quota exceeded"}));
    EXPECT_EQ(slurp(drop("bob")).find("body of too big"), std::string::npos);
    EXPECT_EQ(size_of(journal()), 0);
    EXPECT_EQ(dlv_async_count(), 0);
}

TEST_F(Async, MissingJournalIsMadeAndItsDirectorySyncedThroughTheHelper)
{
    // Removed after start-up: the loop makes it again without waiting.
    unlink(journal().c_str());
    long requests = syncer_requests();
    start(8, "bob", "after the journal went");
    EXPECT_TRUE(results.empty());
    ASSERT_TRUE(pump(5000, [] { return results.size() == 1; }));
    EXPECT_EQ(results[8], DLV_OK);
    // The work directory, the new drop's directory, the record, the drop,
    // the record's clear.
    EXPECT_EQ(syncer_requests() - requests, 5);
    EXPECT_EQ(size_of(journal()), 0);
    EXPECT_EQ(subjects(drop("bob")), (std::vector<std::string>{"after the journal went"}));
    EXPECT_EQ(mainlog().find("append journal"), std::string::npos);
}

TEST_F(Async, FailedAppendFromTheLoopIsCutBack)
{
    put("mail/bob", mbox_of(2, "old"), 0600);
    std::string old = slurp(drop("bob"));
    syncer_stop();
    // The message does not fit under the limit: every attempt's append fails.
    int got = run_limited((int64_t)old.size() + 50000, [&] {
        if (syncer_start() != 1) return 10;
        start(9, "bob", "too big", std::string(200000, 'y') + "\n");
        bool over = pump(10000, [] { return results.count(9) == 1; });
        syncer_stop();
        return !over ? 11 : results[9] == DLV_TEMP ? 0 : 12;
    });
    EXPECT_EQ(got, 0);
    EXPECT_EQ(slurp(drop("bob")), old);
    EXPECT_EQ(size_of(journal()), 0);
    EXPECT_NE(mainlog().find("** Dropfile " + drop("bob") + " cut back to " + std::to_string(old.size()) + " bytes"),
              std::string::npos);
    ASSERT_EQ(syncer_start(), 1); // for the fixture's teardown
}

// Deliveries that wait for a drop while a delivery of ours holds it are
// written together once it is free: under one lock and one journal
// record, with one sync of the drop and one of the record's clear.
TEST_F(Async, DeliveriesWaitingForOneDropShareOneRecordAndOneSync)
{
    put("mail/bob", mbox_of(1, "old"), 0600);
    long requests = syncer_requests(), calls = syncer_calls();
    start(1, "bob", "batch 1");
    for (int c = 2; c <= 5; c++) start(c, "bob", "batch " + std::to_string(c));
    EXPECT_EQ(journal_drops(), (std::vector<std::string>{drop("bob")}));
    ASSERT_TRUE(pump(5000, [] { return results.count(1) == 1; }));
    // The first is done; the four that waited have taken the drop together.
    EXPECT_EQ(results.size(), 1u);
    std::string before = slurp(drop("bob")), at_crash = slurp(journal());
    EXPECT_EQ(journal_drops(), (std::vector<std::string>{drop("bob")}));
    ASSERT_TRUE(pump(5000, [] { return results.size() == 5; }));
    for (int c = 1; c <= 5; c++) EXPECT_EQ(results[c], DLV_OK) << c;
    // Record, drop and clear for the first, and once more for the four.
    EXPECT_EQ(syncer_requests() - requests, 6);
    EXPECT_EQ(syncer_calls() - calls, 6);
    EXPECT_EQ(subjects(drop("bob")),
              (std::vector<std::string>{"old 0", "batch 1", "batch 2", "batch 3", "batch 4", "batch 5"}));
    EXPECT_EQ(size_of(journal()), 0);
    // A crash with the four's record on disk: none of them was
    // acknowledged, and the next start cuts all four away.
    put("work/dropcut.jnl", at_crash, 0600);
    syncer_stop();
    dlv_journal_recover();
    EXPECT_EQ(slurp(drop("bob")), before);
    EXPECT_EQ(size_of(journal()), 0);
}

// A member whose write fails is cut back to where its message began: the
// members before it keep theirs and are done, the ones after it are
// written after the batch, and the failed one is tried again as a lone
// delivery is.
TEST_F(Async, FailedMemberOfABatchIsCutBackAndTheOthersKeepTheirs)
{
    put("mail/bob", mbox_of(1, "old"), 0600);
    std::string old = slurp(drop("bob"));
    syncer_stop();
    int got = run_limited((int64_t)old.size() + 50000, [&] {
        if (syncer_start() != 1) return 10;
        long requests = syncer_requests();
        start(1, "bob", "first");
        start(2, "bob", "second");
        start(3, "bob", "too big", std::string(200000, 'y') + "\n");
        start(4, "bob", "fourth");
        bool over = pump(15000, [] { return results.size() == 4; });
        syncer_stop();
        if (!over) return 11;
        std::map<int, int> want = {{1, DLV_OK}, {2, DLV_OK}, {3, DLV_TEMP}, {4, DLV_OK}};
        if (results != want) return 12;
        // Three each for: the first; the batch of the second and third;
        // the fourth; the third's two attempts alone (record, cut, clear).
        return syncer_requests() - requests == 15 ? 0 : 13;
    });
    EXPECT_EQ(got, 0);
    EXPECT_EQ(subjects(drop("bob")), (std::vector<std::string>{"old 0", "first", "second", "fourth"}));
    EXPECT_EQ(size_of(journal()), 0);
    std::string now = slurp(drop("bob"));
    size_t cut = now.find("\nFrom ", now.find("Subject: second"));
    ASSERT_NE(cut, std::string::npos);
    EXPECT_NE(mainlog().find("** Dropfile " + drop("bob") + " cut back to " + std::to_string(cut) + " bytes"),
              std::string::npos);
    ASSERT_EQ(syncer_start(), 1); // for the fixture's teardown
}

// ---- Maildirs from the loop ----

TEST_F(Async, MaildirFileIsSyncedBeforeItsRenameAndNewAfter)
{
    configure("use_maildir true\n");
    std::string md = drop("bob");
    long calls = syncer_calls();
    start(6, "bob", "to the maildir");
    // Created in tmp/ and handed to the helper, which fills it; nothing visible yet.
    EXPECT_TRUE(results.empty());
    EXPECT_EQ(dlv_async_count(), 1);
    EXPECT_EQ(syncer_inflight(), 1);
    auto tmp = dir_names(md + "/tmp");
    ASSERT_EQ(tmp.size(), 1u);
    EXPECT_TRUE(dir_names(md + "/new").empty());
    // The file is written and synced, but the rename waits for its result to be taken.
    struct pollfd p = {syncer_handle(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    EXPECT_EQ(dir_names(md + "/tmp"), tmp);
    EXPECT_NE(slurp(md + "/tmp/" + tmp[0]).find("body of to the maildir\n"), std::string::npos);
    EXPECT_TRUE(dir_names(md + "/new").empty());
    // Every state the loop passes through: the message is in tmp/ while the
    // delivery waits for its file, in new/ while it waits for the directory,
    // and the delivery is done only with the message in new/.
    ASSERT_TRUE(pump(5000, [&] {
        bool in_new = dir_names(md + "/new") == tmp, in_tmp = dir_names(md + "/tmp") == tmp;
        bool done = results.count(6) > 0;
        EXPECT_NE(in_new, in_tmp);
        if (in_tmp) {
            EXPECT_FALSE(done);
        }
        if (in_new && !done) {
            // Waiting for new/ itself, and as the maildir is new, for the
            // maildir (its tmp/, cur/, new/) and the directory holding it:
            // they come back one by one.
            EXPECT_GE(syncer_inflight(), 1);
            EXPECT_LE(syncer_inflight(), 3);
        }
        if (done) {
            EXPECT_TRUE(in_new);
        }
        return done;
    }));
    EXPECT_EQ(results[6], DLV_OK);
    EXPECT_EQ(syncer_calls() - calls, 4); // the file, then new/ and the two made directories' parents
    EXPECT_EQ(syncer_inflight(), 0);
    EXPECT_EQ(dlv_async_count(), 0);
    auto v = py_maildir(md);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].hdr("Subject"), "to the maildir");
    // Into the maildir that is there now: the file, then new/.
    calls = syncer_calls();
    start(7, "bob", "again");
    ASSERT_TRUE(pump(5000, [&] { return results.count(7) > 0; }));
    EXPECT_EQ(results[7], DLV_OK);
    EXPECT_EQ(syncer_calls() - calls, 2);
    EXPECT_EQ(py_maildir(md).size(), 2u);
}

TEST_F(Async, MaildirResultsAndNoticesFromTheLoop)
{
    struct Case {
        const char *info;       // the user's information file, "" none
        int maxmsg;             // the record's maximum message size
        int result;             // the delivery's result
        const char *uinfo;      // the record's text after it
        const char *subject;    // what new/ holds, nullptr nothing
        bool waits;             // the delivery waits for the helper
    } cases[] = {
        {"", 0, DLV_OK, nullptr, "a message", true},
        {"used 90\nquota 100\n", 0, DLV_QUOTA, "500 Recipient exceeded email quota", "Quota exceeded", true},
        {"used 200\nquota 100\n", 0, DLV_QUOTA, "500 Recipient exceeded email quota", nullptr, false},
        {"used 0\nquota 100000\n", 10, DLV_MAXMSG, "500 Message exceeded recipient's max message size",
         "Maximum message size exceeded", true},
    };
    int c = 10;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.info);
        configure(*k.info ? "use_maildir true\nuser_quota true\n" : "use_maildir true\n");
        std::string user = "md" + std::to_string(c);
        if (*k.info) put("mail/" + user + "_inf", k.info);
        chan_init(c);
        chans[c]->revpath = REV;
        put_msg(c, stored("a message", "body\n"));
        fwddata &rec = recs[c];
        rec.uinfo = user + "*" + user + "*none*0/0";
        rec.rcpt = "<" + user + "@main.example>";
        rec.maxmsg = k.maxmsg;
        cmd_deliver_async(c, &rec, record_done);
        EXPECT_EQ(results.count(c) == 0, k.waits);
        ASSERT_TRUE(pump(5000, [&] { return results.count(c) > 0; }));
        EXPECT_EQ(results[c], k.result);
        if (k.uinfo) {
            EXPECT_EQ(rec.uinfo, k.uinfo);
        }
        auto v = py_maildir(drop(user));
        if (k.subject) {
            ASSERT_EQ(v.size(), 1u);
            EXPECT_EQ(v[0].hdr("Subject"), k.subject);
        } else {
            EXPECT_TRUE(v.empty());
        }
        EXPECT_TRUE(dir_names(drop(user) + "/tmp").empty());
        c++;
    }
}

// ---- The helper ----

struct Helper : ::testing::Test {
    std::vector<int> errs;
    static void note(void *arg, int err) { ((Helper *)arg)->errs.push_back(err); }
    void TearDown() override { syncer_stop(); }
};

TEST_F(Helper, InlineWithoutHelper)
{
    char name[] = "/tmp/orvsyncXXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    syncer_submit(fd, false, note, this);
    EXPECT_EQ(errs, (std::vector<int>{0})); // synced before the call returned
    syncer_submit(-1, true, note, this);
    EXPECT_EQ(errs, (std::vector<int>{0, EBADF}));
    EXPECT_EQ(syncer_handle(), -1);
    close(fd);
    unlink(name);
}

TEST_F(Helper, EveryRequestCompletesOnceWithItsResult)
{
    ASSERT_EQ(syncer_start(), 1);
    char a[] = "/tmp/orvsyncXXXXXX", b[] = "/tmp/orvsyncXXXXXX";
    int fa = mkstemp(a), fb = mkstemp(b);
    ASSERT_GE(fa, 0);
    ASSERT_GE(fb, 0);
    long calls = syncer_calls();
    enum { N = 300 };
    for (int i = 0; i < N; i++) syncer_submit(i % 3 == 2 ? fb : fa, i % 2 == 0, note, this);
    syncer_submit(-1, false, note, this);
    EXPECT_EQ(syncer_inflight(), N + 1);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (errs.size() < N + 1 && std::chrono::steady_clock::now() < until) {
        struct pollfd p = {syncer_handle(), POLLIN, 0};
        poll(&p, 1, 10);
        syncer_collect();
    }
    ASSERT_EQ(errs.size(), (size_t)N + 1);
    EXPECT_EQ(std::count(errs.begin(), errs.end(), 0), N);
    EXPECT_EQ(std::count(errs.begin(), errs.end(), EBADF), 1);
    EXPECT_EQ(syncer_inflight(), 0);
    EXPECT_GT(syncer_calls(), calls);
    close(fa);
    close(fb);
    unlink(a);
    unlink(b);
}

// Results of requests by their own slot.
void note_slot(void *arg, int err) { *(int *)arg = err; }

// A task of the table below: the thread it ran on and the result it gives.
struct TaskSlot {
    pthread_t ran_on{};
    int give = 0;
    int got = -100;
};

int run_task(void *warg)
{
    TaskSlot *t = (TaskSlot *)warg;
    t->ran_on = pthread_self();
    return t->give;
}

void task_done(void *arg, int err) { ((TaskSlot *)arg)->got = err; }

// File work handed to the helper runs on its threads, never on the loop's,
// and its result comes back only through the loop's collection; a write
// and sync is one sync request once the write went in, none when it failed.
TEST_F(Helper, TasksRunOnHelperThreadsAndReportThroughTheLoop)
{
    ASSERT_EQ(syncer_start(), 1);
    std::vector<TaskSlot> tasks(40);
    for (size_t i = 0; i < tasks.size(); i++) tasks[i].give = i % 5 == 4 ? EIO : 0;
    for (TaskSlot &t : tasks) syncer_run(run_task, &t, task_done, &t);
    char name[] = "/tmp/orvsyncXXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "old\n", 4), 4);
    int ap = open(name, O_WRONLY | O_APPEND), ro = open(name, O_RDONLY);
    ASSERT_GE(ap, 0);
    ASSERT_GE(ro, 0);
    long requests = syncer_requests(), calls = syncer_calls();
    int wrote = -100, refused = -100;
    syncer_write(ap, "new line\n", note_slot, &wrote);
    syncer_write(ro, "never\n", note_slot, &refused);
    // Nothing is reported before the loop collects.
    for (const TaskSlot &t : tasks) EXPECT_EQ(t.got, -100);
    EXPECT_EQ(wrote, -100);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (syncer_inflight() > 0 && std::chrono::steady_clock::now() < until) {
        struct pollfd p = {syncer_handle(), POLLIN, 0};
        poll(&p, 1, 10);
        syncer_collect();
    }
    for (size_t i = 0; i < tasks.size(); i++) {
        EXPECT_EQ(tasks[i].got, tasks[i].give) << i;
        EXPECT_FALSE(pthread_equal(tasks[i].ran_on, pthread_self())) << i;
    }
    EXPECT_EQ(wrote, 0);
    EXPECT_EQ(refused, EBADF);
    EXPECT_EQ(syncer_requests() - requests, 1);
    EXPECT_EQ(syncer_calls() - calls, 1);
    EXPECT_EQ(slurp(name), "old\nnew line\n");
    // Emptying: the file's bytes freed and the descriptor closed by the helper.
    int empty = -100;
    syncer_empty(ap, note_slot, &empty);
    until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (empty == -100 && std::chrono::steady_clock::now() < until) {
        struct pollfd p = {syncer_handle(), POLLIN, 0};
        poll(&p, 1, 10);
        syncer_collect();
    }
    EXPECT_EQ(empty, 0);
    EXPECT_EQ(size_of(name), 0);
    close(ro);
    close(fd);
    unlink(name);
}

TEST_F(Helper, FilesOfABatchSyncedSideBySideKeepTheirOwnResults)
{
    ASSERT_EQ(syncer_start(), 1);
    std::vector<std::string> names;
    std::vector<int> fds;
    for (int i = 0; i < 24; i++) {
        char n[] = "/tmp/orvsyncXXXXXX";
        int fd = mkstemp(n);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "data\n", 5), 5);
        names.push_back(n);
        fds.push_back(fd);
    }
    int pp[2];
    ASSERT_EQ(pipe(pp), 0); // a pipe cannot be synced: EINVAL
    // Each file twice, the pipe and a closed descriptor between them.
    std::vector<int> want, got;
    std::vector<int> order;
    for (int round = 0; round < 2; round++)
        for (size_t i = 0; i < fds.size(); i++) {
            order.push_back(fds[i]);
            want.push_back(0);
            if (i % 8 == 3) {
                order.push_back(pp[0]);
                want.push_back(EINVAL);
                order.push_back(-1);
                want.push_back(EBADF);
            }
        }
    got.assign(order.size(), -100);
    long calls = syncer_calls();
    for (size_t i = 0; i < order.size(); i++) syncer_submit(order[i], i % 2 == 0, note_slot, &got[i]);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (syncer_inflight() > 0 && std::chrono::steady_clock::now() < until) {
        struct pollfd p = {syncer_handle(), POLLIN, 0};
        poll(&p, 1, 10);
        syncer_collect();
    }
    EXPECT_EQ(got, want);
    // At most one call per file and batch: never more than the requests.
    EXPECT_LE(syncer_calls() - calls, (long)order.size());
    EXPECT_GE(syncer_calls() - calls, (long)fds.size());
    for (size_t i = 0; i < fds.size(); i++) {
        close(fds[i]);
        unlink(names[i].c_str());
    }
    close(pp[0]);
    close(pp[1]);
}

TEST_F(Helper, StopCompletesWhatIsOutstanding)
{
    ASSERT_EQ(syncer_start(), 1);
    char a[] = "/tmp/orvsyncXXXXXX";
    int fd = mkstemp(a);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 20; i++) syncer_submit(fd, true, note, this);
    syncer_stop();
    EXPECT_EQ(errs, std::vector<int>(20, 0));
    EXPECT_EQ(syncer_handle(), -1);
    close(fd);
    unlink(a);
}

TEST_F(Async, RobotIsDoneOnceItsStartIsKnownAndOneThatCannotStartStaysToBeTried)
{
    // A script whose interpreter is missing looks runnable; its exec fails
    // in the child, after the start has returned.
    std::string lost = put("bin/lost", "#!/nonexistent/interpreter\n", 0755);
    struct Case {
        int c;
        std::string target;
        int result;
        const char *text;
    } cases[] = {{6, "|/bin/true", DLV_OK, ""}, {7, "|" + lost, DLV_TEMP, "450 Error while writing to dropfile"}};
    for (const Case &k : cases) {
        chan_init(k.c);
        chans[k.c]->revpath = REV;
        put_msg(k.c, stored("robot", "body\n"));
        fwddata &rec = recs[k.c];
        rec = fwddata{};
        rec.uinfo = "xspecial <bob@main.example> " + std::to_string(getuid()) + "/" + std::to_string(getgid()) + " " +
                    k.target;
        rec.rcpt = "<bob@main.example>";
        cmd_deliver_async(k.c, &rec, record_done);
        EXPECT_EQ(results.count(k.c), 0u) << k.target; // the loop tells it
        EXPECT_TRUE(pump(20000, [&] {
            robot_tryemall();
            return results.count(k.c) > 0;
        })) << k.target;
        EXPECT_EQ(results[k.c], k.result) << k.target;
        // A failure's text replaces the record; a delivery keeps it.
        EXPECT_EQ(rec.uinfo.rfind(*k.text ? k.text : "xspecial", 0), 0u) << rec.uinfo;
    }
    EXPECT_TRUE(pump(20000, [] {
        robot_tryemall();
        return robot1 == nullptr;
    }));
}

} // namespace
