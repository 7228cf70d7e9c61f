// Delivery outcomes on real queue files: reading an index into a channel
// (unreadable ones left alone, corrupt ones moved to dead letters), the
// rewritten index, removal once every recipient is actioned, the attempt
// limit, status notifications read back with Python's email package (the
// three groups, NOTIFY, the body copy rules, truncation), failed writes,
// the daily-log records and the retry histogram.
#include "send_out_fixture.h"

#include <poll.h>

#include <chrono>

#include "syncer.h"

// The channel table of the outbound side (this test's own).
Out outs[SEND_SLOTS];

std::vector<int> archived;
// Takes the place of the archive module for these tests: it copies nothing and only notes the
// queue number, so a test can tell whether a copy was requested and for which file. The fixture
// empties the list before each test.
void archive_out(int qn)
{
    archived.push_back(qn);
}

namespace {

// The three digits of a reply come back with dots in the notification's status field: 451 gives
// 4.5.1, 550 gives 5.5.0 and 250 gives 2.5.0. The tail in parentheses names the server and is
// expected unchanged in index, log and report.
const char *const R451 = "451 mailbox busy (from far.example:192.0.2.7)";
const char *const R550 = "550 User unknown (from far.example:192.0.2.7)";
const char *const R250 = "250 ok (from far.example:192.0.2.7)";

// The queue file handed out since before (the notification), 0 when none.
int queued_since(int before)
{
    // lastque moves when a queue number is handed out, but not when a test enters a pair it has
    // written itself. A difference therefore means that a notification was queued, and the new
    // value is its number.
    return lastque != before ? lastque : 0;
}

bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// ---- Reading a queue file into a channel ----

TEST_F(SendOut, ReadsTheIndexIntoTheSlot)
{
    Idx x;
    x.archive = 1;
    x.itmsize = 321;
    x.flags = MF_RETFULL;
    x.envid = "ENV9";
    // Thirty seconds of age match the log check below, where the form "39" means a 3 followed by
    // any digit. The test so tolerates up to nine seconds of delay before the index is read.
    x.arrived = now_s() - 30;
    // The fields are path, attempts, time of the last attempt, original recipient, flags and the
    // last reply. The reply comes last because it may contain blanks: "451 busy" is read back
    // whole.
    x.fwds = {"<a@far.example> 2 1500 ? 0 451 busy", "<b@far.example> 0 0 rfc822;b@far.example 48 (null)"};
    put_pair(7, x);
    // The message number is all the slot needs beforehand; the rest is filled in from the index.
    outs[3].msg = 7;
    ASSERT_EQ(send_readidx(3), 1);
    Out &o = outs[3];
    EXPECT_EQ(o.revpath, "<s@sender.example>");
    // The slot's flags hold the bit 0x400 besides the one written to the file, so a comparison
    // with the file's value alone would fail.
    EXPECT_EQ(o.flags, MF_RETFULL | 0x400);
    EXPECT_EQ(o.envid, "ENV9");
    EXPECT_EQ(o.archive, 1);
    EXPECT_EQ(o.size, 321);
    EXPECT_EQ(o.msgid, "m1@sender.example");
    ASSERT_NE(o.fwdfirst, nullptr);
    EXPECT_EQ(o.fwdfirst->path, "<b@far.example>"); // reverse file order
    EXPECT_EQ(o.fwdfirst->orcpt, "rfc822;b@far.example");
    ASSERT_NE(o.fwdfirst->next, nullptr);
    EXPECT_EQ(o.fwdfirst->next->rty, 2);
    EXPECT_EQ(o.fwdfirst->next->uinfo, "451 busy");
    EXPECT_TRUE(has_form(mainlog(), "out=03: Read in 39 second old qfile"));
}

TEST_F(SendOut, UnreadableIndexIsLeftAloneAndCorruptOneDeadLettered)
{
    // A file without an index keeps its message and its place in the queue. An index that can be
    // opened but lacks a required part is set aside. One bad piece is enough: the second row has a
    // complete fwd line but no envid, the third has all its headers but a fwd line that stops
    // after the two numbers.
    struct Case {
        const char *name;
        const char *idx; // null: no index at all
        bool dead;
    } cases[] = {
        {"no index file", nullptr, false},
        {"no envid line", "revpath: <s@x.example>\nflags: 0\nlastdate: 1\narrived: 1\nfwd: <a@far.example> 0 0 ? 0 x\n",
         true},
        {"no usable fwd line",
         "revpath: <s@x.example>\nflags: 0\nenvid: ?\nlastdate: 1\narrived: 1\nfwd: <a@far.example> 0 0\n", true},
        {"empty index", "", true},
    };
    // The number is raised before use, so the rows have files 11 to 14. Each log check names its
    // own index path and cannot be met by the entry of an earlier row.
    int n = 10;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        n++;
        if (c.idx) put_file(file_qidx(n), c.idx);
        put_file(file_qitm(n), MSG_TEXT);
        que_remember(n);
        // The entry is added and then taken as a starting delivery takes it, so there is something
        // the failed read has to give up. Entries left busy would keep the file from being tried
        // again.
        que_addentry("far.example", n, 0, 0, 10);
        que_removenum(n);
        reset_slot(4);
        outs[4].msg = n;
        EXPECT_EQ(send_readidx(4), 0);
        EXPECT_EQ(outs[4].fwdfirst, nullptr);
        EXPECT_EQ(que_havegot(n), 0); // no busy entries left behind
        std::string idx = file_qidx(n), itm = file_qitm(n);
        if (c.dead) {
            EXPECT_FALSE(file_exists(idx));
            EXPECT_FALSE(file_exists(itm));
            EXPECT_TRUE(file_exists(idx + ".ded"));
            // The message is renamed together with its index and its text is unchanged, so it can
            // still be recovered by hand.
            EXPECT_EQ(slurp(itm + ".ded"), MSG_TEXT);
            EXPECT_EQ(que_query(n), 0);
            EXPECT_TRUE(has(mainlog(), "*** Error *** Corrupt qfile (" + idx + ") moved to dead letters"));
        } else {
            EXPECT_EQ(slurp(itm), MSG_TEXT); // never deleted unread
            EXPECT_FALSE(file_exists(idx + ".ded"));
            EXPECT_EQ(que_query(n), 1);
        }
    }
}

// ---- Rewriting the index ----

TEST_F(SendOut, RewriteCopiesOtherKeysAndWritesTheNewState)
{
    Idx x;
    // A key the program does not know has to survive the rewrite, whereas a line without a blank
    // is no key and value and does not appear in the new index.
    x.extra = "x-custom: keep me\nnoblankline\n";
    // The delivery is for far.example, so a and b are tried and c is not. Their attempts go from 2
    // to 3 and from 0 to 1 with a new time and reply; c must come back with its 1 attempt, time
    // 2000 and old reply.
    x.fwds = {"<a@far.example> 2 1000 ? 0 451 busy (from far.example:192.0.2.7)",
              "<b@far.example> 0 0 rfc822;b@far.example 64 (null)",
              "<c@other.example> 1 2000 ? 32 421 later (from other.example:192.0.2.9)"};
    put_pair(7, x);
    start(3, 7, "far.example");
    const char *why = "452 try again (from far.example:192.0.2.7)";
    // The time of the rewrite cannot be known in advance, so it is read from the new index and
    // checked against the clock before and after. From then on it is used as the expected value.
    int t0 = now_s();
    send_bounce(3, F_RETRY, why);
    std::vector<std::string> got = lines_of(file_qidx(7));
    ASSERT_EQ(got.size(), 16u);
    // Skips the ten characters of "lastdate: ".
    int when = atoi(got[11].substr(10).c_str());
    EXPECT_GE(when, t0);
    EXPECT_LE(when, now_s());
    EXPECT_TRUE(got[12].size() == 24 && has_form(got[12], "lasttime: 99/99 99:99:99")) << got[12];
    std::string w = std::to_string(when);
    // Copied keys keep their order and come first; archive, lastdate and lasttime are written anew
    // after them, so archive moves down from its old third place. The recipients appear in the
    // order of the slot's list, which is the reverse of the old file.
    std::vector<std::string> want = {
        "comment: TRELK v1 que entry",
        "format: 1.0",
        "itmsize: 100",
        "msgid: m1@sender.example",
        "domain: test.example",
        "arrived: 1000",
        "revpath: <s@sender.example>",
        "flags: 0",
        "envid: ?",
        "x-custom: keep me",
        "archive: 0",
        "lastdate: " + w,
        got[12],
        "fwd: <c@other.example> 1 2000 ? 32 421 later (from other.example:192.0.2.9)",
        "fwd: <b@far.example> 1 " + w + " rfc822;b@far.example 64 " + why,
        "fwd: <a@far.example> 3 " + w + " ? 0 " + why,
    };
    EXPECT_EQ(got, want);
    EXPECT_FALSE(file_exists(file_qtmp(7)));
    EXPECT_EQ(que_query(7), 1);
    EXPECT_EQ(que_busy(7), 1); // loaded again, no longer busy
    // No delay notice is due: a has now had 3 attempts and b 1, and without a warn_user setting
    // the notice belongs to the fourth.
    EXPECT_EQ(queued_since(0), 0);
    std::string ml = mainlog();
    EXPECT_TRUE(has(ml, "out=03: send_bounce called 3, " + std::string(why)));
    EXPECT_TRUE(has(ml, "out=03: rewriting qfile 7, skipping -1"));
    // The totals cover the whole list, not just the recipients tried now. The waiting c is counted
    // with a and b, which makes three retries.
    EXPECT_TRUE(has(ml, "out=03: Outgoing transaction -1 completed: 3 found, 0 sent, 0 failed, 3 retry, 0 thru"));
    EXPECT_TRUE(has(ml, "out=03: exiting send_bounce normally"));
    EXPECT_EQ(totsend + tottrash, 0);
}

TEST_F(SendOut, RewriteInHashedLayoutAndOfQueueFile99999)
{
    configure("hash_qfiles true\n");
    // The directories must exist before the pairs are written, because opening a file for writing
    // does not create the directories on its path.
    for (const char *d : {"07", "99"}) mkdir((work + d).c_str(), 0700);
    Idx x;
    x.fwds = {"<a@far.example> 0 0 ? 0 (null)", "<b@far.example> 0 0 ? 0 (null)"};
    put_pair(99999, x);
    put_pair(7, x);
    // File 99999 is a bystander in the first half. Its bytes are kept for comparison, so that any
    // scratch file using the same number would be noticed.
    std::string keep = slurp(file_qidx(99999));
    Out &o = start(3, 7, "far.example");
    // The refusal of b makes a report necessary, so a single outcome exercises both the writing of
    // a notification and the rewriting of an index next to file 99999.
    refuse(o, "<b@far.example>", F_FAILED, R550);
    send_bounce(3, F_RETRY, R451);
    EXPECT_EQ(fwd_lines(7), std::vector<std::string>{"fwd: <a@far.example> 1 " + std::to_string(rec(o, "<a@far.example>")->time) +
                                                     " ? 0 " + R451});
    EXPECT_EQ(slurp(file_qidx(99999)), keep); // neither the rewrite nor the report touched it
    EXPECT_EQ(slurp(file_qitm(99999)), MSG_TEXT);
    int q = queued_since(0);
    ASSERT_GT(q, 0);
    EXPECT_NE(q, 99999);
    EXPECT_FALSE(file_exists(file_tmp(NOTICE_CHAN)));

    // Now 99999 is itself the file to rewrite: both recipients stay for a retry, its message is
    // untouched and its temporary index is gone.
    start(5, 99999, "far.example");
    send_bounce(5, F_RETRY, R451);
    EXPECT_EQ(fwd_lines(99999).size(), 2u);
    EXPECT_EQ(slurp(file_qitm(99999)), MSG_TEXT);
    EXPECT_FALSE(file_exists(file_qtmp(99999)));
}

TEST_F(SendOut, QueueFileRemovedOnceEveryRecipientIsActioned)
{
    // Both settings run the same delivery, so the only difference allowed at the end is the
    // request to the archive.
    for (int archive : {1, 0}) {
        SCOPED_TRACE(archive);
        archived.clear();
        // put_pair raises totque by one, so starting from 0 the removal has to bring it back to 0.
        totque = totsend = 0;
        Idx x;
        x.archive = archive;
        // The reply 250 marks b as delivered by an earlier attempt. It does not keep the file in
        // the queue and is not counted as sent again: totsend rises by 1, and the log lists b
        // under "thru".
        x.fwds = {"<a@far.example> 0 0 ? 0 (null)", "<b@far.example> 1 10 ? 0 250 done earlier"};
        put_pair(7, x);
        start(3, 7, "far.example");
        send_bounce(3, F_SENT, R250);
        EXPECT_FALSE(file_exists(file_qidx(7)));
        EXPECT_FALSE(file_exists(file_qitm(7)));
        EXPECT_EQ(que_query(7), 0);
        EXPECT_EQ(que_havegot(7), 0);
        EXPECT_EQ(totque, 0);
        EXPECT_EQ(totsend, 1);
        EXPECT_EQ(archived, archive ? std::vector<int>{7} : std::vector<int>{});
        std::string ml = mainlog();
        EXPECT_TRUE(has(ml, "out=03: Removing qfile 7, all recipients actioned"));
        EXPECT_TRUE(has(ml, "out=03: Outgoing transaction 1 completed: 2 found, 1 sent, 0 failed, 0 retry, 1 thru"));
        EXPECT_TRUE(has(ml, "out=03: Outgoing transaction 7 completed: OK " + std::string(R250)));
        reset_slot(3);
    }
}

TEST_F(SendOut, RewriteAnswersWhetherTheFileWasRemoved)
{
    Idx x;
    x.fwds = {"<a@far.example> 0 0 ? 0 (null)"};
    put_pair(7, x);
    // The state is set by hand, so this looks at send_rewrite alone, without the counting and
    // reporting that send_bounce does first.
    Out &o = start(3, 7, "far.example");
    o.fwdfirst->state = F_RETRY;
    EXPECT_EQ(send_rewrite(3, 0), 0);
    EXPECT_TRUE(file_exists(file_qidx(7)));
    // With no recipient left that needs another attempt there is nothing to write, so the same
    // call removes the file and answers 1. A caller needs this answer to know whether the index
    // still exists.
    o.fwdfirst->state = F_FAILED;
    EXPECT_EQ(send_rewrite(3, 0), 1);
    EXPECT_FALSE(file_exists(file_qidx(7)));
}

TEST_F(SendOut, OutcomeForASlotThatReadNothingLeavesTheFile)
{
    Idx x;
    x.fwds = {"<a@far.example> 0 0 ? 0 (null)"};
    put_pair(7, x);
    std::string idx = slurp(file_qidx(7));
    // Only the number is set and the index is never read, so the slot's list is empty. An empty
    // list has no recipient waiting, which could pass for a finished message; the file must stay
    // although the outcome says it was sent.
    outs[3].msg = 7;
    send_bounce(3, F_SENT, R250);
    EXPECT_EQ(slurp(file_qidx(7)), idx);
    EXPECT_EQ(slurp(file_qitm(7)), MSG_TEXT);
    EXPECT_EQ(que_query(7), 1);
    EXPECT_EQ(totsend, 0);
}

// ---- Attempt limit and reporting once ----

TEST_F(SendOut, RetriesThatRunOutFailOnTheThirteenthAttemptAndAreReportedOnce)
{
    // This attempt is the thirteenth for a and the twelfth for b. The same temporary reply
    // therefore ends a and leaves b in the queue, within one outcome.
    Idx x;
    x.fwds = {"<a@far.example> 12 1000 ? 0 451 busy", "<b@far.example> 11 1000 ? 0 451 busy"};
    put_pair(7, x);
    Out &o = start(3, 7, "far.example");
    send_bounce(3, F_RETRY, R451);
    // The recipient that ran out is gone from the index; this is what keeps it from being reported
    // again by the next delivery.
    EXPECT_EQ(fwd_lines(7),
              std::vector<std::string>{"fwd: <b@far.example> 12 " + std::to_string(rec(o, "<b@far.example>")->time) +
                                       " ? 0 " + R451});
    int q = queued_since(0);
    ASSERT_GT(q, 0);
    Dsn d = read_dsn(q);
    EXPECT_EQ(d["nrcpt"], "1");
    EXPECT_EQ(d["rcpt.0.final-recipient"], "rfc822;<a@far.example>");
    EXPECT_EQ(d["rcpt.0.action"], "failed");
    EXPECT_EQ(d["rcpt.0.status"], "5.5.1");
    // The server said 451, but the recipient has failed for good, so the first digit is turned
    // into 5 and the status becomes 5.5.1. A 4 here would contradict the action "failed". The
    // words of the reply stay as they were.
    EXPECT_EQ(d["rcpt.0.diagnostic-code"], "smtp; 551 mailbox busy (from far.example:192.0.2.7)");
    EXPECT_TRUE(has(d["text"], "For <a@far.example>, the destination server said: mailbox busy (from "
                               "far.example:192.0.2.7)\n"));
    EXPECT_TRUE(has(daylog(), "out=03: Could not deliver message from <s@sender.example> to <a@far.example> (no more "
                              "retries)"));
    EXPECT_TRUE(has(mainlog(), "out=03: Outgoing transaction -1 completed: 2 found, 0 sent, 1 failed, 1 retry, 0 thru"));
    EXPECT_EQ(totgen, 1);
    // One is file 7, still waiting for b, and the other is the notification.
    EXPECT_EQ(totque, 2);

    // The last retry of b: only b is reported, the file goes.
    Out &o2 = start(4, 7, "far.example");
    // The slot is filled from the rewritten index, which holds only b with 12 attempts. This try
    // is the thirteenth, so b fails and no recipient is left.
    send_bounce(4, F_RETRY, R451);
    EXPECT_FALSE(file_exists(file_qidx(7)));
    EXPECT_EQ(tottrash, 1);
    // The log entry keeps the server's own 451; the changed digit belongs to the notification
    // only.
    EXPECT_TRUE(has(mainlog(), "out=04: Outgoing transaction 7 completed: FAILED " + std::string(R451)));
    int q2 = queued_since(q);
    ASSERT_GT(q2, 0);
    Dsn d2 = read_dsn(q2);
    EXPECT_EQ(d2["nrcpt"], "1");
    EXPECT_EQ(d2["rcpt.0.final-recipient"], "rfc822;<b@far.example>");
    (void)o2;
}

TEST_F(SendOut, PermanentFailureIsReportedWhenDecidedWhateverTheOtherCounts)
{
    Idx x;
    // c has 4 attempts behind it and asks for delay notices, but belongs to another domain. If
    // waiting recipients were judged by their count alone, it would be reported as delayed each
    // time another domain of the message is delivered.
    x.fwds = {"<a@far.example> 0 0 rfc822;a@far.example 0 (null)",
              "<c@other.example> 4 1000 ? 64 451 later (from other.example:192.0.2.9)"};
    int q = outcome(3, 7, x, F_FAILED, R550);
    ASSERT_GT(q, 0);
    Dsn d = read_dsn(q);
    EXPECT_EQ(d["nrcpt"], "1"); // c waits at the warning attempt but was not tried now
    EXPECT_EQ(d["rcpt.0.original-recipient"], "rfc822;a@far.example");
    EXPECT_EQ(d["rcpt.0.status"], "5.5.0");
    EXPECT_EQ(d["rcpt.0.diagnostic-code"], std::string("smtp; ") + R550);
    // The original recipient is named when the sender gave one; otherwise the path in angle
    // brackets is used. The reply code is left out of the readable text.
    EXPECT_TRUE(has(d["text"], "For rfc822;a@far.example, the destination server said: User unknown (from "
                               "far.example:192.0.2.7)\n"));
    // The line of c is the same as before, including its attempts and time, because this delivery
    // did not try it.
    EXPECT_EQ(fwd_lines(7), std::vector<std::string>{"fwd: <c@other.example> 4 1000 ? 64 451 later (from "
                                                     "other.example:192.0.2.9)"});

    // The other domain's delivery: nothing more to report.
    start(4, 7, "other.example", "192.0.2.9");
    send_bounce(4, F_SENT, "250 fine (from other.example:192.0.2.9)");
    // The failure of a has left the index with the first outcome, and c did not ask for a notice
    // of success, so the delivery that completes the message is silent.
    EXPECT_EQ(queued_since(q), 0);
    EXPECT_FALSE(file_exists(file_qidx(7)));
    EXPECT_EQ(totsend, 1);
}

// ---- Notifications ----

TEST_F(SendOut, GroupsFollowStateAndNotify)
{
    // A failure is reported without any NOTIFY bit, but a delay or a success only when its own bit
    // is set. Once NOTIFY is given, a failure needs the FAILURE bit, and NEVER overrules the
    // others. If the peer handles status notifications itself (gotdsn 1), a success is left for it
    // to report.
    struct Case {
        const char *name;
        // The attempt being made is one more than this number, so 3 stands for the fourth attempt,
        // where the delay notice is due by default. With 2 it is too early and with 4 it is over:
        // the notice is sent once, not from then on.
        int rty;      // attempts before this one
        int flags;    // NOTIFY bits
        int state;    // outcome
        const char *reply;
        int gotdsn;
        const char *action; // null: no notification
        const char *status;
    } cases[] = {
        {"failed, no NOTIFY", 0, 0, F_FAILED, R550, 0, "failed", "5.5.0"},
        {"failed, FAILURE", 0, NOTIFY_FAILURE, F_FAILED, R550, 0, "failed", "5.5.0"},
        {"failed, SUCCESS only", 0, NOTIFY_SUCCESS, F_FAILED, R550, 0, nullptr, nullptr},
        {"failed, NEVER", 0, NOTIFY_NEVER | NOTIFY_FAILURE, F_FAILED, R550, 0, nullptr, nullptr},
        {"sent, SUCCESS, no DSN at peer", 0, NOTIFY_SUCCESS, F_SENT, R250, 0, "relayed", "2.5.0"},
        {"sent, SUCCESS, DSN at peer", 0, NOTIFY_SUCCESS, F_SENT, R250, 1, nullptr, nullptr},
        {"sent, no SUCCESS", 0, NOTIFY_FAILURE | NOTIFY_DELAY, F_SENT, R250, 0, nullptr, nullptr},
        {"sent, no NOTIFY", 0, 0, F_SENT, R250, 0, nullptr, nullptr},
        {"retry at warning, DELAY", 3, NOTIFY_DELAY, F_RETRY, R451, 0, "delayed", "4.5.1"},
        {"retry at warning, no NOTIFY", 3, 0, F_RETRY, R451, 0, nullptr, nullptr},
        {"retry at warning, NEVER", 3, NOTIFY_DELAY | NOTIFY_NEVER, F_RETRY, R451, 0, nullptr, nullptr},
        {"retry before warning", 2, NOTIFY_DELAY, F_RETRY, R451, 0, nullptr, nullptr},
        {"retry after warning", 4, NOTIFY_DELAY, F_RETRY, R451, 0, nullptr, nullptr},
    };
    // Each row takes a slot and a file of its own, so no slot has to be emptied in between. The
    // thirteen rows use slots 0 to 12 and files 21 to 33; further rows are limited by SEND_SLOTS.
    int n = 20, slot = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        n++;
        Idx x;
        x.fwds = {"<a@far.example> " + std::to_string(c.rty) + " 1000 ? " + std::to_string(c.flags) + " (null)"};
        int q = outcome(slot++, n, x, c.state, c.reply, c.gotdsn);
        if (!c.action) {
            EXPECT_EQ(q, 0);
            continue;
        }
        ASSERT_GT(q, 0);
        Dsn d = read_dsn(q);
        EXPECT_EQ(d["nrcpt"], "1");
        EXPECT_EQ(d["rcpt.0.action"], c.action);
        EXPECT_EQ(d["rcpt.0.status"], c.status);
        EXPECT_EQ(d["rcpt.0.diagnostic-code"], std::string("smtp; ") + c.reply);
    }
}

TEST_F(SendOut, NotificationLayoutWithAllThreeGroups)
{
    Idx x;
    // This is the second of the two configured host domains. Since the sender belongs to it, the
    // report comes from its postmaster and names it as the reporting server, while the line about
    // relayed addresses still gives test.example.
    x.revpath = "<s@other.test>";
    x.envid = "ENV42";
    x.flags = MF_RETFULL;
    // The list is the reverse of the file, so f1 comes before f2 although it is written last. The
    // other two are placed by their group: failed, then delayed, then relayed.
    x.fwds = {"<r@far.example> 0 0 ? 16 (null)", "<d@far.example> 3 1000 rfc822;d@far.example 64 451 x",
              "<f2@far.example> 0 0 ? 0 (null)", "<f1@far.example> 0 0 rfc822;f1@far.example 32 (null)"};
    put_pair(7, x);
    Out &o = start(3, 7, "far.example");
    // Refusals of single recipients are recorded before the outcome of the whole message. They
    // clear cur, so the F_SENT that follows applies to r alone, and one delivery yields all three
    // groups.
    refuse(o, "<f1@far.example>", F_FAILED, R550);
    refuse(o, "<f2@far.example>", F_FAILED, "553 not here (from far.example:192.0.2.7)");
    // The refusal raises d from 3 attempts to 4, the one at which the delay notice is due.
    refuse(o, "<d@far.example>", F_RETRY, R451);
    send_bounce(3, F_SENT, R250);
    int q = queued_since(0);
    ASSERT_GT(q, 0);
    Dsn d = read_dsn(q);
    EXPECT_EQ(d["from"], "POSTMASTER@other.test");
    EXPECT_EQ(d["to"], "<s@other.test>");
    EXPECT_EQ(d["subject"], "Mail status report");
    EXPECT_EQ(d["x-autoresponder"], "mailer-daemon");
    EXPECT_EQ(d["ctype"], "multipart/report");
    EXPECT_EQ(d["report-type"], "delivery-status");
    EXPECT_EQ(d["defects"], "0");
    EXPECT_EQ(d["parts"], "text/plain,message/delivery-status,message/rfc822");
    // Removes the angle brackets. The boundary is this id, a slash and one capital letter, hence
    // two characters longer than the id.
    std::string id = d["message-id"].substr(1, d["message-id"].size() - 2);
    ASSERT_EQ(d["boundary"].size(), id.size() + 2);
    EXPECT_EQ(d["boundary"].substr(0, id.size() + 1), id + "/");
    EXPECT_TRUE(isupper((unsigned char)d["boundary"].back())) << d["boundary"];
    EXPECT_EQ(d["text"],
              "When trying to deliver your message, the mail server at other.test encountered\n"
              "permanent problems with the following addresses:\n"
              "For rfc822;f1@far.example, the destination server said: User unknown (from far.example:192.0.2.7)\n"
              "For <f2@far.example>, the destination server said: not here (from far.example:192.0.2.7)\n"
              "\n"
              "Your message to the following address experienced a delay in delivery.\n"
              "You will be notified if further attempts are unsuccessful.\n"
              "For rfc822;d@far.example, the destination server said: mailbox busy (from far.example:192.0.2.7)\n"
              "\n"
              "Your message to following address got as far as test.example.\n"
              "The mail server running on the machine this address was intended for cannot\n"
              "inform you if the message was successfully delivered.\n"
              "For <r@far.example>, the destination server said: ok (from far.example:192.0.2.7)\n");
    EXPECT_EQ(d["mta"], "dns; other.test");
    EXPECT_EQ(d["envid"], "ENV42");
    // The loop below reads the blocks 0 to 3, so a wrong count has to stop the test here.
    ASSERT_EQ(d["nrcpt"], "4");
    const char *order[4][3] = {{"rfc822;<f1@far.example>", "failed", "5.5.0"},
                               {"rfc822;<f2@far.example>", "failed", "5.5.3"},
                               {"rfc822;<d@far.example>", "delayed", "4.5.1"},
                               {"rfc822;<r@far.example>", "relayed", "2.5.0"}};
    // The final recipient is always the path as queued, with brackets, even where the readable
    // text names the original recipient instead.
    for (int i = 0; i < 4; i++) {
        std::string k = "rcpt." + std::to_string(i) + ".";
        EXPECT_EQ(d[k + "final-recipient"], order[i][0]);
        EXPECT_EQ(d[k + "action"], order[i][1]);
        EXPECT_EQ(d[k + "status"], order[i][2]);
        EXPECT_FALSE(d[k + "last-attempt-date"].empty());
    }
    EXPECT_EQ(d["rcpt.0.original-recipient"], "rfc822;f1@far.example");
    // The "?" in the index means that no original recipient was given. The field must then be left
    // out, not filled with the question mark.
    EXPECT_EQ(d["rcpt.1.original-recipient"], "");
    EXPECT_EQ(d["orig.subject"], "hello");
    EXPECT_EQ(d["orig.body"], "body line\n");
    // The introduction stands before the first boundary and belongs to no part, so it is looked up
    // in the raw message.
    std::string raw = slurp(file_qitm(q));
    EXPECT_TRUE(has(raw, "\n\nThis is a multi-part MIME message alerting you to the delivery\n"
                         "status of a message you sent, with ENVID ENV42.\n--"));
    // The report is queued from the null sender to the sender.
    std::vector<std::string> idx = lines_of(file_qidx(q));
    // The null sender is what ends the chain: when the report itself cannot be delivered, no
    // further report is made for it.
    EXPECT_NE(std::find(idx.begin(), idx.end(), "revpath: <>"), idx.end());
    EXPECT_EQ(fwd_lines(q), std::vector<std::string>{"fwd: <s@other.test> 0 0 ? 0 None"});
    EXPECT_NE(std::find(idx.begin(), idx.end(), "msgid: " + id), idx.end());
}

TEST_F(SendOut, OwnReasonsGoWithoutTheServerWords)
{
    Idx x;
    // A sender with a source route: the report must go directly to the address behind the colon,
    // both in its To line and in its queue entry.
    x.revpath = "<@relay.example:s@sender.example>";
    x.fwds = {"<a@far.example> 0 0 ? 0 (null)"};
    put_pair(7, x);
    // The destination's name stands in for the address, as no address was ever found.
    start(3, 7, "far.example", "far.example");
    send_bounce(3, F_FAILED, "512X could not look up destination domain (far.example)");
    int q = queued_since(0);
    ASSERT_GT(q, 0);
    Dsn d = read_dsn(q);
    // sender.example is not a domain of this host, so the report falls back to the first
    // configured one.
    EXPECT_EQ(d["from"], "POSTMASTER@test.example");
    EXPECT_EQ(d["to"], "<s@sender.example>"); // the route is dropped
    EXPECT_TRUE(has(d["text"], "For <a@far.example>, could not look up destination domain (far.example)\n")) << d["text"];
    // The X after the code marks a reason found on this side. Claiming that a server had said it
    // would be wrong, since none was reached. The diagnostic line keeps the X, while the status
    // uses just the digits: 512 gives 5.1.2.
    EXPECT_FALSE(has(d["text"], "the destination server said:"));
    EXPECT_EQ(d["rcpt.0.status"], "5.1.2");
    EXPECT_EQ(d["rcpt.0.diagnostic-code"], "smtp; 512X could not look up destination domain (far.example)");
    EXPECT_EQ(fwd_lines(q), std::vector<std::string>{"fwd: <s@sender.example> 0 0 ? 0 None"});
}

TEST_F(SendOut, NoNotificationForTheNullSender)
{
    Idx x;
    x.revpath = "<>";
    // Even a recipient that asks for failure notices gets none here: there is no address to send
    // one to, and a report about a report could otherwise go round without end. The failure still
    // counts in tottrash and the file is removed.
    x.fwds = {"<a@far.example> 0 0 ? 32 (null)"};
    EXPECT_EQ(outcome(3, 7, x, F_FAILED, R550), 0);
    EXPECT_FALSE(file_exists(file_qidx(7)));
    EXPECT_EQ(tottrash, 1);
    EXPECT_EQ(totgen, 0);
}

TEST_F(SendOut, BodyCopyFollowsBounceBodyAndRet)
{
    // With "false" the body is returned only when the sender asked for the full message, with
    // "true" unless the sender asked for headers only, and with "always" whatever was asked. The
    // row with "yes" shows that another word for true does not gain the force of "always".
    struct Case {
        const char *bounce_body;
        int flags;
        bool body;
    } cases[] = {
        {"false", 0, false},          {"false", MF_RETFULL, true},  {"false", MF_RETHDRS, false},
        {"true", 0, true},            {"true", MF_RETFULL, true},   {"true", MF_RETHDRS, false},
        {"always", 0, true},          {"always", MF_RETFULL, true}, {"always", MF_RETHDRS, true},
        {"yes", MF_RETHDRS, false},
    };
    int n = 30;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.bounce_body) + " flags " + std::to_string(c.flags));
        // Reading the configuration also starts the queue afresh, so each row begins with an empty
        // one.
        configure(std::string("bounce_body ") + c.bounce_body + "\n");
        n++;
        Idx x;
        x.flags = c.flags;
        x.fwds = {"<a@far.example> 0 0 ? 0 (null)"};
        int q = outcome(3, n, x, F_FAILED, R550);
        ASSERT_GT(q, 0);
        Dsn d = read_dsn(q);
        EXPECT_EQ(d["orig.subject"], "hello");
        // The headers are returned in every case; only the body depends on the setting. An empty
        // body here means that the copy ended after the headers.
        EXPECT_EQ(d["orig.body"], c.body ? "body line\n" : "");
        reset_slot(3);
    }
}

TEST_F(SendOut, CopyIsTruncatedAtTheLimitAndLongLinesStayWhole)
{
    configure("bounce_maxlen 1\n");
    std::string msg = "Subject: hello\n\n";
    // Forty lines of 100 bytes make a message of about 4000 bytes, well past the limit of 1024.
    // The limit has to hold although the sender asked for the full text.
    for (int i = 0; i < 40; i++) msg += std::string(99, 'a' + i % 26) + "\n";
    Idx x;
    x.flags = MF_RETFULL;
    x.fwds = {"<a@far.example> 0 0 ? 0 (null)"};
    put_pair(7, x, msg);
    start(3, 7, "far.example");
    send_bounce(3, F_FAILED, R550);
    int q = queued_since(0);
    ASSERT_GT(q, 0);
    std::string raw = slurp(file_qitm(q));
    size_t start_at = raw.find("Content-Type: message/rfc822\n\n");
    size_t cut = raw.find("--------------Copy of message truncated at 1024 bytes--------------\n");
    ASSERT_NE(start_at, std::string::npos);
    ASSERT_NE(cut, std::string::npos);
    // Thirty is the length of the heading searched for above, including its two line ends.
    size_t copied = cut - (start_at + 30);
    EXPECT_GT(copied, 1024u);
    // The line that crosses the limit is still copied whole. The header takes 16 bytes and ten
    // lines bring the copy to 1016; the eleventh takes it to 1116 and ends it. The excess is
    // therefore at most one line of 100 bytes.
    EXPECT_LE(copied, 1024u + 100u);
    EXPECT_EQ(raw[cut - 1], '\n');

    // A header line of exactly one read piece and a body line of several.
    configure("bounce_body true\n");
    // "X-Long: " has eight characters, so the line fills one read piece exactly and its line end
    // arrives in the next one. That lone line end must not be taken for the empty line that closes
    // the headers.
    std::string hdr = "X-Long: " + std::string(QUE_LINEMAX - 8, 'h');
    std::string body = std::string(9000, 'b');
    put_pair(8, x, hdr + "\nSubject: hello\n\n" + body + "\nend\n");
    start(4, 8, "far.example");
    int before = lastque;
    send_bounce(4, F_FAILED, R550);
    int q2 = queued_since(before);
    ASSERT_GT(q2, 0);
    raw = slurp(file_qitm(q2));
    // Compared byte by byte: a line read in several pieces must come out without an added or lost
    // line end at the joints.
    EXPECT_TRUE(has(raw, "\n" + hdr + "\nSubject: hello\n\n" + body + "\nend\n"));
    Dsn d = read_dsn(q2);
    // Subject stands after the long line, so finding it as a header shows that the header block
    // was not ended too early.
    EXPECT_EQ(d["orig.subject"], "hello");
}

TEST_F(SendOut, DelayNotificationAtTheConfiguredWarningAttempt)
{
    // The setting names the attempt and the row gives the attempts before it: warn_user 2 reports
    // with 1 behind and stays silent with 3. A value of 0 turns the notice off. With 13 the
    // attempt would be the one that fails, so no delay can be announced; the recipient asks for
    // delay notices only, and so the failure is not reported either.
    struct Case {
        const char *conf;
        int rty; // attempts before this one
        bool report;
    } cases[] = {
        {"", 3, true},  {"warn_user 2\n", 1, true}, {"warn_user 2\n", 3, false},
        {"warn_user 0\n", 0, false}, {"warn_user 13\n", 12, false}, // not below the attempt limit
    };
    int n = 40;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.conf) + std::to_string(c.rty));
        configure(c.conf);
        n++;
        Idx x;
        x.fwds = {"<a@far.example> " + std::to_string(c.rty) + " 1000 ? 64 (null)"};
        int q = outcome(3, n, x, F_RETRY, R451);
        EXPECT_EQ(q != 0, c.report);
        if (q) {
            EXPECT_EQ(read_dsn(q)["rcpt.0.action"], "delayed");
        }
        reset_slot(3);
    }
    // The last row's warn_user 13 is still in force, so the thirteenth attempt is not a warning
    // attempt even when it is the one configured.
    EXPECT_EQ(send_warn_attempt(13), 0);
}

// ---- Rewrites with the sync helper running ----

class SendOutSynced : public SendOut {
protected:
    // The helper is started after the tree and the configuration are ready, and a test without it
    // would be meaningless, so a failed start ends the test.
    void SetUp() override
    {
        SendOut::SetUp();
        ASSERT_EQ(syncer_start(), 1);
    }
    // The helper has to stop first: its last results can still rewrite or remove queue files,
    // which needs the queue, the log and the directories that the base class then takes away.
    void TearDown() override
    {
        syncer_stop();
        SendOut::TearDown();
    }
    // Serves the helper's results as the loop does until the file is let
    // into the queue again or the time is up; whether it was.
    bool pump_until_released(int msg)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // Each round waits at most 10 ms for a result, and the steady clock bounds the whole wait
        // at five seconds, so a lost result makes the test fail instead of hanging.
        while (que_held(msg) && std::chrono::steady_clock::now() < until) {
            struct pollfd p = {syncer_handle(), POLLIN, 0};
            poll(&p, 1, 10);
            syncer_collect();
        }
        // Both conditions are needed: the hold may be over while other requests are still on their
        // way.
        return !que_held(msg) && syncer_inflight() == 0;
    }
    // Pair 7 for a and b at far.example, started on slot 3 with b refused
    // for good; the index as written.
    std::string b_refused(bool archive = false)
    {
        // With b already failed a report is certain, and the outcome given later for a decides
        // what follows it: a retry leads to a rewrite, a failure to the removal of the file.
        Idx x;
        x.archive = archive ? 1 : 0;
        x.fwds = {"<a@far.example> 0 0 ? 0 (null)", "<b@far.example> 0 0 ? 0 (null)"};
        put_pair(7, x);
        // Taken before the delivery starts, so callers can show that the index stays byte for byte
        // the same while the report is pending.
        std::string old = slurp(file_qidx(7));
        Out &o = start(3, 7, "far.example");
        refuse(o, "<b@far.example>", F_FAILED, R550);
        return old;
    }
};

// The new index is renamed over the old one only once it is on disk; till
// then the old one stays, and the file is held out of the queue so that no
// delivery starts from it.
TEST_F(SendOutSynced, RewriteReplacesTheIndexOnceItIsOnDisk)
{
    Idx x;
    x.fwds = {"<a@far.example> 0 0 ? 0 (null)", "<c@far.example> 0 0 ? 0 (null)"};
    put_pair(7, x);
    std::string old = slurp(file_qidx(7));
    Out &o = start(3, 7, "far.example");
    refuse(o, "<c@far.example>", F_RETRY, R451);
    // The counter runs on from earlier requests, so only the difference is compared.
    long requests = syncer_requests();
    send_bounce(3, F_SENT, R250);
    EXPECT_EQ(slurp(file_qidx(7)), old);
    // The new state is already complete under the temporary name, with c at 1 attempt, while the
    // index in force still lists both recipients.
    EXPECT_NE(slurp(file_qtmp(7)).find("fwd: <c@far.example> 1 "), std::string::npos);
    EXPECT_EQ(que_held(7), 1);
    // The file's entries are gone while it is held. Loading them from the old index now would
    // deliver to a a second time.
    EXPECT_EQ(que_havegot(7), 0);
    ASSERT_TRUE(pump_until_released(7));
    EXPECT_EQ(syncer_requests() - requests, 2); // the new index, then its directory
    EXPECT_FALSE(file_exists(file_qtmp(7)));
    std::vector<std::string> l = fwd_lines(7);
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].rfind("fwd: <c@far.example> 1 ", 0), 0u) << l[0];
    EXPECT_EQ(que_busy(7), 1); // loaded again, waiting for its retry time
    EXPECT_EQ(slurp(file_qitm(7)), MSG_TEXT);
}

// A queue file removed while its new index is being synced is not brought
// back by the rename.
TEST_F(SendOutSynced, FileRemovedDuringTheRewriteStaysRemoved)
{
    Idx x;
    x.fwds = {"<a@far.example> 0 0 ? 0 (null)"};
    put_pair(7, x);
    start(3, 7, "far.example");
    send_bounce(3, F_RETRY, R451);
    EXPECT_EQ(que_held(7), 1);
    // Removed between the request to the helper and its result. The temporary index is complete by
    // now, and renaming it would leave an index without a message.
    que_remove(7);
    ASSERT_TRUE(pump_until_released(7));
    EXPECT_FALSE(file_exists(file_qidx(7)));
    EXPECT_FALSE(file_exists(file_qtmp(7)));
    EXPECT_TRUE(has(mainlog(), "*** Error *** Index of qfile 7 gone before it could be rewritten"));
}

// ---- Reports with the sync helper running ----

// Serves one round of the helper's results; false once nothing is in
// flight any more or the time is up.
bool pump_once(std::chrono::steady_clock::time_point until)
{
    // True means that a round was made, not that a result arrived, as the poll may end empty after
    // 10 ms. False has two causes, so the caller has to look at syncer_inflight to tell completion
    // from a timeout.
    if (syncer_inflight() == 0 || std::chrono::steady_clock::now() >= until) return false;
    struct pollfd p = {syncer_handle(), POLLIN, 0};
    poll(&p, 1, 10);
    syncer_collect();
    return true;
}

// A report is on disk before the recipients it reports leave the index,
// and what follows it is taken from the slot when the outcome is applied:
// the slot is reused at once, as for a further file of an open connection.
// Between any two rounds of the helper's results, a changed or removed
// index of file 7 means that the report is queued under its index name.
TEST_F(SendOutSynced, RemovalOrRewriteWaitsForTheReportOnDisk)
{
    struct Case {
        const char *name;
        bool stays; // a recipient waits for a retry: rewrite, else removal
    } cases[] = {{"rewrite", true}, {"removal", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string old = b_refused(true);
        int before = lastque;
        // The outcome applies to a, since b was refused before. With a retry one recipient stays
        // and the index is rewritten; with a failure both are done and the file goes.
        send_bounce(3, c.stays ? F_RETRY : F_FAILED, c.stays ? R451 : R550);
        int q = queued_since(before);
        ASSERT_GT(q, 0);
        EXPECT_FALSE(file_exists(file_tmp(NOTICE_CHAN))); // copied, then removed at once
        // The report has its number but cannot be sent yet. Until it is on disk, file 7 must be
        // exactly as before, because a stop at this point would otherwise lose the news about b.
        EXPECT_EQ(que_query(q), 0); // written, not on disk yet
        EXPECT_EQ(slurp(file_qidx(7)), old);
        EXPECT_FALSE(file_exists(file_qtmp(7)));
        EXPECT_EQ(que_held(7), 1);
        // The counters and the archive request wait as well, so nothing is counted for an outcome
        // that has not been carried out.
        EXPECT_EQ(totgen + tottrash, 0);
        EXPECT_TRUE(archived.empty());

        // The slot goes on with another file before the report is on disk.
        reset_slot(3);
        // File 8 now occupies slot 3. If the pending work for file 7 read the slot again, it would
        // find z's record and apply it to the wrong file.
        Idx y;
        y.fwds = {"<z@far.example> 0 0 ? 0 (null)"};
        put_pair(8, y);
        std::string other = slurp(file_qidx(8));
        start(3, 8, "far.example");

        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        int rounds = 0;
        // The state is examined before the first round and after every further one, so the order
        // of the steps is checked and not just the final result.
        do {
            // Any of three signs shows that work on file 7 has begun: its index is gone, a
            // temporary one exists, or its contents differ.
            bool touched = !file_exists(file_qidx(7)) || file_exists(file_qtmp(7)) || slurp(file_qidx(7)) != old;
            if (touched) {
                ASSERT_TRUE(file_exists(file_qidx(q))) << "index of 7 changed before the report was on disk";
                ASSERT_EQ(que_query(q), 1);
            }
            rounds++;
        } while (pump_once(until));
        // Tells a completed run from one that ran out of time, as pump_once answers false for
        // both.
        ASSERT_EQ(syncer_inflight(), 0);
        // At least one round of results was needed, so the check above saw the files in an
        // intermediate state as well.
        EXPECT_GT(rounds, 1);
        EXPECT_EQ(que_held(7), 0);
        EXPECT_EQ(totgen, 1);
        // b is the first entry in both rows, since the list is the reverse of the file. In the
        // removal row a follows it in the same report.
        EXPECT_EQ(read_dsn(q)["rcpt.0.final-recipient"], "rfc822;<b@far.example>");
        if (c.stays) {
            std::vector<std::string> l = fwd_lines(7);
            ASSERT_EQ(l.size(), 1u);
            EXPECT_EQ(l[0].rfind("fwd: <a@far.example> 1 ", 0), 0u) << l[0];
            // The archive flag comes from the outcome's own copy of the values; the copy for the
            // archive is requested only when the file is finally removed.
            EXPECT_NE(slurp(file_qidx(7)).find("archive: 1\n"), std::string::npos);
            EXPECT_TRUE(archived.empty());
            EXPECT_EQ(tottrash, 0);
        } else {
            EXPECT_FALSE(file_exists(file_qidx(7)));
            EXPECT_FALSE(file_exists(file_qitm(7)));
            EXPECT_EQ(archived, std::vector<int>{7});
            EXPECT_EQ(tottrash, 1);
            // The log entry still carries slot 3 and file 7 although the slot belongs to file 8 by
            // now.
            EXPECT_TRUE(has(mainlog(), "out=03: Outgoing transaction 7 completed: FAILED " + std::string(R550)));
            EXPECT_TRUE(has(mainlog(), "out=03: Removing qfile 7, all recipients actioned"));
        }
        EXPECT_EQ(slurp(file_qidx(8)), other); // the slot's new file is left alone

        reset_slot(3);
        // The next row uses the same numbers again, so the files, the archive list and the
        // counters are put back. After the removal row file 7 is already gone.
        if (file_exists(file_qidx(7))) que_remove(7);
        que_remove(8);
        que_remove(q);
        archived.clear();
        totgen = tottrash = 0;
    }
}

// A file removed by the manager (killq) while its report is synced stays
// removed: neither the rewrite nor the removal touches it, and the report
// is still queued.
TEST_F(SendOutSynced, FileKilledWhileItsReportIsSyncedStaysGone)
{
    for (bool stays : {true, false}) {
        SCOPED_TRACE(stays ? "rewrite" : "removal");
        std::string old = b_refused();
        // Both rows write to one log, so only what is added from here on is examined; otherwise
        // the first row's entries could satisfy or spoil the checks of the second.
        size_t seen = mainlog().size();
        int before = lastque;
        send_bounce(3, stays ? F_RETRY : F_FAILED, stays ? R451 : R550);
        int q = queued_since(before);
        ASSERT_GT(q, 0);
        // These calls take file 7 away while the result for its report is still outstanding. What
        // was planned for afterwards has to notice this by itself.
        que_reread(7, 0); // as killq does
        que_dead(7);
        ASSERT_TRUE(pump_until_released(7));
        EXPECT_FALSE(file_exists(file_qidx(7)));
        EXPECT_FALSE(file_exists(file_qtmp(7)));
        // The set-aside index has its old contents: the pending rewrite must not reach it under
        // its new name either.
        EXPECT_EQ(slurp(file_qidx(7) + std::string(".ded")), old);
        EXPECT_EQ(slurp(file_qitm(7) + std::string(".ded")), MSG_TEXT);
        EXPECT_TRUE(file_exists(file_qidx(q)));
        std::string ml = mainlog().substr(seen);
        if (stays) {
            // A lost rewrite is an error, since the new state has nowhere to go. A removal finds
            // its aim already reached, so it leaves a plain entry and does not claim to have
            // removed the file.
            EXPECT_TRUE(has(ml, "*** Error *** Index of qfile 7 gone before it could be rewritten")) << ml;
        } else {
            EXPECT_TRUE(has(ml, "out=03: qfile 7 gone before it could be removed")) << ml;
            EXPECT_FALSE(has(ml, "Cannot find")) << ml;
            EXPECT_FALSE(has(ml, "Removing qfile 7"));
        }
        reset_slot(3);
        // The next row sets the same file aside again, so the names have to be free.
        unlink((file_qidx(7) + std::string(".ded")).c_str());
        unlink((file_qitm(7) + std::string(".ded")).c_str());
        que_remove(q);
    }
}

// A stop while a report is synced: the helper's last results still run
// the rewrite that follows it, which is then synced at once.
TEST_F(SendOutSynced, StopFinishesTheRewriteAfterAReport)
{
    b_refused();
    int before = lastque;
    send_bounce(3, F_RETRY, R451);
    int q = queued_since(before);
    ASSERT_GT(q, 0);
    EXPECT_EQ(que_held(7), 1);
    // No round is served by the test itself, so everything checked below has to happen inside this
    // call: queueing the report, writing the new index, renaming it and lifting the hold.
    syncer_stop();
    EXPECT_EQ(syncer_inflight(), 0);
    EXPECT_TRUE(file_exists(file_qidx(q)));
    EXPECT_EQ(totgen, 1);
    EXPECT_EQ(que_held(7), 0);
    EXPECT_FALSE(file_exists(file_qtmp(7)));
    std::vector<std::string> l = fwd_lines(7);
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].rfind("fwd: <a@far.example> 1 ", 0), 0u) << l[0];
}

// A report that cannot be queued (the file of its queue number blocked) is
// logged as an error; the attempt's outcome is then written as it would
// be without a report, and nothing stays held.
TEST_F(SendOutSynced, ReportThatCannotBeQueuedIsLoggedBeforeTheRewrite)
{
    b_refused();
    int save = lastque;
    // Asking for a free number uses it up, so lastque is put back. The report is then given this
    // same number, whose message name is blocked by a directory.
    int blocked = que_next_free(0);
    lastque = save;
    ASSERT_EQ(mkdir(file_qitm(blocked), 0700), 0);
    send_bounce(3, F_RETRY, R451);
    ASSERT_TRUE(pump_until_released(7));
    std::string ml = mainlog();
    size_t err = ml.find("*** Error *** Could not queue status report for msg 7 to <s@sender.example>");
    size_t rw = ml.find("out=03: rewriting qfile 7, skipping 1");
    ASSERT_NE(err, std::string::npos) << ml;
    ASSERT_NE(rw, std::string::npos) << ml;
    // The order in the log shows that the rewrite waited until the fate of the report was known,
    // even though that report failed.
    EXPECT_LT(err, rw);
    EXPECT_EQ(totgen, 0);
    EXPECT_FALSE(file_exists(file_tmp(NOTICE_CHAN)));
    std::vector<std::string> l = fwd_lines(7);
    // b is left out of the new index although its report was lost. Keeping it would mean trying a
    // recipient again that was refused for good.
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].rfind("fwd: <a@far.example> 1 ", 0), 0u) << l[0];
    rmdir(file_qitm(blocked));
}

// ---- Failed writes ----

// A rewrite that cannot be written (its temporary name blocked) keeps the
// old index and frees the file's entries; the new state waits in memory
// and the file is held out of the queue, so that neither the delivered
// recipient nor the reported one is attempted again; once the index can be
// written it is, and a restart then reads only the recipient still due.
TEST_F(SendOut, FailedRewriteIsHeldAndWrittenLater)
{
    Idx x;
    x.fwds = {"<a@far.example> 0 0 ? 0 (null)", "<b@far.example> 0 0 ? 0 (null)",
              "<c@far.example> 0 0 ? 0 (null)"};
    put_pair(7, x);
    std::string old = slurp(file_qidx(7));
    std::string blocker = file_qtmp(7);
    mkdir(blocker.c_str(), 0700); // the temporary name cannot be written
    Out &o = start(3, 7, "far.example");
    // One recipient of each kind: a is delivered, b refused for good and c waits. Only c may be
    // tried again, yet the index that stays on disk still lists all three.
    refuse(o, "<b@far.example>", F_FAILED, R550);
    refuse(o, "<c@far.example>", F_RETRY, R451);
    // Loads the entries and then marks them as taken, so that the checks below show the failed
    // rewrite giving them up.
    ASSERT_EQ(que_readin(7, 100000, nullptr), 3);
    que_removenum(7); // as the channel's start does
    send_bounce(3, F_SENT, R250);
    EXPECT_EQ(slurp(file_qidx(7)), old);
    EXPECT_EQ(slurp(file_qitm(7)), MSG_TEXT);
    EXPECT_TRUE(has(mainlog(), "*** Error *** Can't write msg 7:"));
    EXPECT_TRUE(has(mainlog(), "*** Error *** Index of qfile 7 not rewritten"));
    // The entries are freed, and nothing loads the old index again.
    EXPECT_EQ(que_busy(7), 0);
    // The file is held, so reading it in yields no entries, and neither does a scan for its
    // domain. Either way would otherwise bring a and b back from the old index.
    EXPECT_EQ(que_readin(7, 100000, nullptr), 0);
    que_scan("far.example");
    EXPECT_EQ(que_havegot(7), 0);
    // The failure of b was reported once, before the rewrite.
    int q = queued_since(0);
    ASSERT_GT(q, 0);
    EXPECT_EQ(read_dsn(q)["rcpt.0.final-recipient"], "rfc822;<b@far.example>");
    EXPECT_EQ(totgen, 1);

    // Still blocked: the next try fails again and is logged again.
    EXPECT_EQ(send_flush_rewrites(1), 1);
    EXPECT_EQ(slurp(file_qidx(7)), old);

    rmdir(blocker.c_str());
    // The answer is the number of rewrites still waiting: 1 while the name was blocked, 0 now that
    // the index is written.
    EXPECT_EQ(send_flush_rewrites(1), 0);
    EXPECT_TRUE(has(mainlog(), "** Index of qfile 7 rewritten after an earlier failure"));
    std::vector<std::string> l = fwd_lines(7);
    ASSERT_EQ(l.size(), 1u);
    // Still 1 attempt: trying to write the index again is not another delivery attempt.
    EXPECT_EQ(l[0].rfind("fwd: <c@far.example> 1 ", 0), 0u) << l[0];
    EXPECT_EQ(que_busy(7), 1); // loaded again, waiting for its retry time
    // The late rewrite must not repeat the report for b, which was queued with the original
    // outcome.
    EXPECT_EQ(totgen, 1);

    // A restart reads the rewritten index: only c is delivered again.
    que_init();
    reset_slot(3);
    Out &again = start(3, 7, "far.example");
    std::vector<std::string> paths;
    for (const fwddata *f = again.fwdfirst; f; f = f->next) paths.push_back(f->path);
    EXPECT_EQ(paths, std::vector<std::string>{"<c@far.example>"});
}

// A held rewrite of a queue file removed meanwhile is dropped, never
// written: no index without its message comes back.
TEST_F(SendOut, HeldRewriteOfARemovedFileIsDropped)
{
    Idx x;
    x.fwds = {"<a@far.example> 0 0 ? 0 (null)"};
    put_pair(7, x);
    std::string blocker = file_qtmp(7);
    mkdir(blocker.c_str(), 0700);
    start(3, 7, "far.example");
    send_bounce(3, F_RETRY, R451);
    que_remove(7);
    // The name is free again, so writing would succeed now. That no index appears is thus due to
    // the check for the removed file and not to the block.
    rmdir(blocker.c_str());
    EXPECT_EQ(send_flush_rewrites(1), 0);
    EXPECT_FALSE(file_exists(file_qidx(7)));
    EXPECT_FALSE(file_exists(file_qtmp(7)));
    EXPECT_TRUE(has(mainlog(), "*** Error *** Index of qfile 7 gone before it could be rewritten"));
    // The hold goes with the dropped rewrite, so the number does not stay barred from the queue.
    EXPECT_EQ(que_held(7), 0);
}

TEST_F(SendOut, UnwritableNotificationIsLoggedAsAnError)
{
    Idx x;
    x.fwds = {"<a@far.example> 0 0 ? 0 (null)", "<b@far.example> 0 0 ? 0 (null)"};
    put_pair(7, x);
    // A directory under the report's temporary name makes it impossible to create the file.
    mkdir(file_tmp(NOTICE_CHAN), 0700);
    Out &o = start(3, 7, "far.example");
    refuse(o, "<b@far.example>", F_FAILED, R550);
    send_bounce(3, F_RETRY, R451);
    EXPECT_TRUE(has(mainlog(), "*** Error *** Could not create status report for msg 7 in " +
                                   std::string(file_tmp(NOTICE_CHAN))));
    EXPECT_EQ(queued_since(0), 0);
    // The rewrite goes ahead without the report: a keeps its place with 1 attempt and b is gone,
    // so a full disk or a blocked name does not stall the queue.
    ASSERT_EQ(fwd_lines(7).size(), 1u);
    EXPECT_EQ(fwd_lines(7)[0].rfind("fwd: <a@far.example> 1 ", 0), 0u);
}

// ---- Daily log and histogram ----

TEST_F(SendOut, DailyLogRecords)
{
    for (bool oneline : {true, false}) {
        SCOPED_TRACE(oneline);
        configure(oneline ? "oneline_stats true\n" : "");
        // The second pass appends to the same daily log, so only the part after this length
        // belongs to it.
        size_t seen = daylog().size();
        Idx x;
        // c has 12 attempts and a reply of just "4", enough to mark it as waiting. The refusal
        // below makes it 13, so it is logged as failed with "no more retries" although the
        // server's answer was temporary.
        x.fwds = {"<a@far.example> 0 0 ? 0 (null)", "<b@far.example> 0 0 ? 0 (null)", "<c@far.example> 12 1 ? 0 4"};
        put_pair(7, x);
        Out &o = start(3, 7, "far.example", oneline ? "192.0.2.7" : "far.example");
        refuse(o, "<b@far.example>", F_FAILED, R550);
        refuse(o, "<c@far.example>", F_RETRY, R451);
        send_bounce(3, F_SENT, R250);
        std::string dl = daylog().substr(seen);
        if (oneline) {
            // The size is padded to nine digits. In these forms every 9 matches any digit, so the
            // date is matched loosely, and so is the 9 within the address.
            const std::string tail = " rcpt <unknown> size 000000100 msgid m1@sender.example ipnum 192.0.2.7\n";
            const std::string from = "date 99/99 99:99:99 from <s@sender.example> to ";
            EXPECT_TRUE(has_form(dl, " sent     " + from + "<a@far.example>" + tail)) << dl;
            EXPECT_TRUE(has_form(dl, " failed   " + from + "<b@far.example>" + tail));
            EXPECT_TRUE(has_form(dl, " failed   " + from + "<c@far.example>" + tail));
        } else {
            EXPECT_TRUE(has(dl, "out=03: Sent message from <s@sender.example> to <a@far.example>"));
            EXPECT_TRUE(has(dl, "out=03: Could not deliver message from <s@sender.example> to <b@far.example> (" +
                                    std::string(R550) + ")"));
            EXPECT_TRUE(has(dl, "out=03: Could not deliver message from <s@sender.example> to <c@far.example> (no "
                                "more retries)"));
            // The two styles exclude each other: without the setting no one-line record may appear
            // beside the sentences.
            EXPECT_FALSE(has(dl, "sent     date"));
        }
        reset_slot(3);
    }
}

TEST_F(SendOut, FailedRecordWithoutAnAddressGivesNoIpnum)
{
    configure("oneline_stats true\n");
    Idx x;
    x.fwds = {"<a@far.example> 0 0 ? 0 (null)"};
    put_pair(7, x);
    start(3, 7, "far.example", "far.example");
    send_bounce(3, F_FAILED, "512X could not look up destination domain (far.example)");
    EXPECT_TRUE(has(daylog(), "to <a@far.example> rcpt <unknown> size 000000100 msgid m1@sender.example ipnum 0.0.0.0"));
}

TEST_F(SendOut, HistogramCountsTheAttemptsOfDeliveries)
{
    stats_printrty_hook = send_printrty; // as the program's start-up sets it
    Idx x;
    // The number in the index counts earlier attempts, and the delivery itself adds one: a is
    // counted under 3 and c under 1. b reaches 25, outside the table, and must not be written past
    // its end.
    x.fwds = {"<a@far.example> 2 1 ? 0 4", "<b@far.example> 24 1 ? 0 4", "<c@far.example> 0 0 ? 0 (null)",
              "<d@far.example> 2 1 ? 0 4"};
    put_pair(7, x);
    Out &o = start(3, 7, "far.example");
    refuse(o, "<d@far.example>", F_RETRY, R451); // not delivered: not counted
    send_bounce(3, F_SENT, R250);
    EXPECT_EQ(rtysent[3], 1);
    EXPECT_EQ(rtysent[1], 1);
    // The sum over the whole table also catches a count put in a wrong place, which the two checks
    // above would miss.
    int total = 0;
    for (int k : rtysent) total += k;
    EXPECT_EQ(total, 2); // 25 attempts are not recorded

    // The order matters: the first call only prints, and the second prints the same figures and
    // then clears them. If the first had cleared them, the second would show zeros.
    for (int reset : {0, 1}) {
        FILE *f = tmpfile();
        ASSERT_NE(f, nullptr);
        send_printrty(f, reset);
        rewind(f);
        std::string got;
        char bf[256];
        while (fgets(bf, sizeof bf, f)) got += bf;
        fclose(f);
        std::string want = "\n";
        // The expected text has a line for every count from 0 to SEND_RTY - 1, including those
        // with no messages, between two empty lines.
        for (int k = 0; k < SEND_RTY; k++) {
            snprintf(bf, sizeof bf, "%5d messages were sent after %2d retries\n", k == 1 || k == 3 ? 1 : 0, k);
            want += bf;
        }
        EXPECT_EQ(got, want + "\n");
    }
    for (int k : rtysent) EXPECT_EQ(k, 0);
}

} // namespace
