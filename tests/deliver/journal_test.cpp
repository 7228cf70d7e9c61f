// The append journal of the mbox writer: a delivery killed in the middle of
// its append (a forked writer fed through a FIFO, killed with SIGKILL once
// part of the message reached the drop) leaves the journal, and the
// start-up recovery cuts the drop back to the bytes it had; a journal whose
// drop was replaced, is followed by later mail, is unreadable or whose drop
// is locked by another process, and a journal that cannot be written.
// Drops are read back by Python's mailbox module.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "deliver_fixture.h"
#include "chan.h"
#include "deliver.h"
#include "maillib.h"

namespace {

const char *const REV = "<alice@example.org>";
const char *const RCPT = "<bob@main.example>";

std::string stored(const std::string &subject, const std::string &body)
{
    return "Received: from client.example.org by main.example with SMTP\nSubject: " + subject + "\n\n" + body;
}

struct Journal : DropTree {
    std::string drop() { return mail + "bob"; }
    std::string journal() { return work + "dropcut.jnl"; }
    // A pending journal; between deliveries the file stays, empty.
    bool journal_exists() { return size_of(journal()) > 0; }
    int deliver(const std::string &subject)
    {
        std::string itm = put_msg(1, stored(subject, "body of " + subject + "\n"));
        return cmd_deliver_mail(drop().c_str(), "bob", itm.c_str(), REV, "bob@main.example", 0, 0, 1, RCPT, 0, 0,
                                0);
    }
    std::vector<std::string> subjects()
    {
        bool ok = false;
        std::vector<std::string> out;
        for (auto &m : py_mbox(drop(), &ok)) out.push_back(m.hdr("Subject"));
        EXPECT_TRUE(ok);
        return out;
    }
    // Kills a forked writer once more than `past` bytes of its message are in
    // the drop; the message comes through a FIFO that is never closed, so the
    // writer is always in the middle of its append when it dies.
    void crash_mid_append(int64_t past)
    {
        std::string fifo = file_tmp(2);
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        int64_t before = size_of(drop());
        fflush(nullptr);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
            _exit(cmd_deliver_mail(drop().c_str(), "bob", fifo.c_str(), REV, "bob@main.example", 0, 0, 1, RCPT, 0, 0,
                                   0));
        kids.push_back(pid);
        int fd = -1;
        for (int i = 0; i < 1000 && fd < 0; i++) { // the writer opens the FIFO once it holds the drop
            fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_GE(fd, 0) << strerror(errno);
        fcntl(fd, F_SETFL, 0);
        std::string text = stored("cut short", "");
        for (int i = 0; i < 4000; i++) text += "line " + std::to_string(i) + " of a message that never ends\n";
        ASSERT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
        for (int i = 0; i < 1000 && size_of(drop()) <= before + past; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        stop(pid);
        close(fd);
        unlink(fifo.c_str());
        ASSERT_GT(size_of(drop()), before + past);
    }
    // Writes a journal for the drop by hand: its length before, device,
    // inode (and the messages of a batch, when more than one).
    void put_journal(int64_t len, int msgs = 1)
    {
        struct stat st;
        ASSERT_EQ(stat(drop().c_str(), &st), 0);
        FILE *f = fopen(journal().c_str(), "w");
        ASSERT_NE(f, nullptr);
        fprintf(f, "%lld %llu %llu", (long long)len, (unsigned long long)st.st_dev, (unsigned long long)st.st_ino);
        if (msgs > 1) fprintf(f, " %d", msgs);
        fprintf(f, "\n%s\n", drop().c_str());
        fclose(f);
    }
};

// The record of a batch names how many messages it may have written: that
// many are cut back, mail beyond them is someone else's and left alone.
TEST_F(Journal, BatchRecordCoversItsMessagesOnly)
{
    std::string old = mbox_of(1, "old");
    auto msg = [](const char *subject) {
        return std::string("\nFrom alice@example.org  Mon Dec 21 11:00:00 2026\nSubject: ") + subject + "\n\nbody\n";
    };
    struct Case {
        const char *name;
        int msgs;             // messages of the batch in its record
        std::string appended; // what follows the old mail at the next start
        bool cut;
    } cases[] = {
        {"all of the batch written", 3, msg("a") + msg("b") + msg("c"), true},
        {"the batch cut short in its second", 3, msg("a") + msg("b").substr(0, 30), true},
        {"mail after a batch of two", 2, msg("a") + msg("b") + msg("later"), false},
        {"a record without a number is one message", 1, msg("a") + msg("later"), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        put("mail/bob", old + c.appended, 0600);
        put_journal((int64_t)old.size(), c.msgs);
        dlv_journal_recover();
        EXPECT_FALSE(journal_exists());
        EXPECT_EQ(slurp(drop()), c.cut ? old : old + c.appended);
    }
}

TEST_F(Journal, DeliveryLeavesNoJournal)
{
    ASSERT_EQ(deliver("one"), DLV_OK);
    ASSERT_EQ(deliver("two"), DLV_OK);
    EXPECT_FALSE(journal_exists());
    EXPECT_EQ(subjects(), (std::vector<std::string>{"one", "two"}));
}

TEST_F(Journal, AppendKilledHalfWayIsCutBackAtStart)
{
    // Into an existing drop and into a drop the killed writer created.
    for (int existing : {1, 0}) {
        SCOPED_TRACE(existing);
        unlink(drop().c_str());
        std::string old = existing ? mbox_of(2, "old") : "";
        if (existing) put("mail/bob", old, 0600);
        crash_mid_append(40000);
        EXPECT_TRUE(journal_exists());
        EXPECT_NE(slurp(drop()).find("Subject: cut short"), std::string::npos);
        dlv_journal_recover();
        EXPECT_FALSE(journal_exists());
        EXPECT_EQ(slurp(drop()), old);
        EXPECT_NE(mainlog().find("** Dropfile " + drop() + " cut back to " + std::to_string(old.size()) + " bytes"),
                  std::string::npos);
        ASSERT_EQ(deliver("after"), DLV_OK);
        std::vector<std::string> want = existing ? std::vector<std::string>{"old 0", "old 1", "after"}
                                                 : std::vector<std::string>{"after"};
        EXPECT_EQ(subjects(), want);
        dlv_journal_recover(); // a second start finds nothing to do
        EXPECT_EQ(subjects(), want);
    }
}

TEST_F(Journal, RecoveryLeavesWhatItCannotJudge)
{
    std::string old = mbox_of(2, "old");
    std::string later = "\nFrom other@example.org  Mon Dec 21 11:00:00 2026\nSubject: later\n\nlater body\n";
    struct Case {
        const char *name;
        std::function<void(Journal &)> after_crash; // what happened before the next start
        bool cut;                                    // the drop goes back to old
        const char *log;                             // a line the recovery logs
    };
    std::vector<Case> cases = {
        {"alone", [](Journal &) {}, true, "cut back to"},
        {"later mail follows",
         [&](Journal &t) {
             FILE *f = fopen(t.drop().c_str(), "a");
             fputs(later.c_str(), f);
             fclose(f);
         },
         false, "mail follows an append cut short"},
        {"drop replaced",
         [&](Journal &t) {
             ASSERT_EQ(rename(t.drop().c_str(), (t.drop() + ".aside").c_str()), 0);
             t.put("mail/bob", mbox_of(1, "new"), 0600);
         },
         false, "was replaced after an append cut short"},
        {"unreadable journal",
         [](Journal &t) {
             FILE *f = fopen(t.journal().c_str(), "w");
             fputs("12", f);
             fclose(f);
         },
         false, "Unreadable append journal"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        unlink((drop() + ".aside").c_str());
        put("mail/bob", old, 0600);
        crash_mid_append(1000);
        c.after_crash(*this);
        std::string before = slurp(drop());
        dlv_journal_recover();
        EXPECT_FALSE(journal_exists());
        EXPECT_EQ(slurp(drop()), c.cut ? old : before);
        EXPECT_NE(mainlog().find(c.log), std::string::npos);
    }
}

TEST_F(Journal, CompleteButUnacknowledgedAppendIsCutToo)
{
    // Killed after the append was on disk, before the journal went: the
    // message was never acknowledged, so the drop goes back.
    put("mail/bob", mbox_of(1, "old"), 0600);
    ASSERT_EQ(deliver("whole"), DLV_OK);
    put_journal((int64_t)mbox_of(1, "old").size());
    dlv_journal_recover();
    EXPECT_EQ(subjects(), (std::vector<std::string>{"old 0"}));
}

TEST_F(Journal, LockedDropKeepsTheJournalForTheNextStart)
{
    std::string old = mbox_of(1, "old");
    put("mail/bob", old, 0600);
    crash_mid_append(1000);
    pid_t holder = hold_flock(drop(), 5);
    ASSERT_GT(holder, 0);
    std::string cut = slurp(drop());
    dlv_journal_recover();
    EXPECT_TRUE(journal_exists());
    EXPECT_EQ(slurp(drop()), cut);
    EXPECT_NE(mainlog().find("*** Error *** Cannot lock dropfile " + drop() + " to cut it back"), std::string::npos);
    stop(holder);
    dlv_journal_recover();
    EXPECT_FALSE(journal_exists());
    EXPECT_EQ(slurp(drop()), old);
}

TEST_F(Journal, JournalRemovedBetweenDeliveriesIsMadeAgain)
{
    // The journal is kept open between deliveries; one removed meanwhile
    // must not swallow the next record.
    ASSERT_EQ(deliver("one"), DLV_OK);
    EXPECT_EQ(size_of(journal()), 0);
    ASSERT_EQ(unlink(journal().c_str()), 0);
    crash_mid_append(1000);
    EXPECT_TRUE(journal_exists());
    dlv_journal_recover();
    EXPECT_FALSE(journal_exists());
    EXPECT_EQ(subjects(), (std::vector<std::string>{"one"}));
}

TEST_F(Journal, UnwritableJournalRefusesTheDelivery)
{
    std::string old = mbox_of(1, "old");
    put("mail/bob", old, 0600);
    ASSERT_EQ(mkdir(journal().c_str(), 0700), 0); // the journal cannot be created
    EXPECT_EQ(deliver("refused"), DLV_TEMP);
    EXPECT_EQ(slurp(drop()), old);
    EXPECT_NE(mainlog().find("*** Error *** Cannot write append journal " + journal()), std::string::npos);
    rmdir(journal().c_str());
    ASSERT_EQ(deliver("then"), DLV_OK);
    EXPECT_EQ(subjects(), (std::vector<std::string>{"old 0", "then"}));
}

} // namespace
