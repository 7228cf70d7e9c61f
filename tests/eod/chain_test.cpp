// The end-of-data chain: every verdict in its order with the exact reply,
// the counters and the end of the transaction; max_rcvd bounds; spam dumps;
// the loop store; the message process with its command line, environment,
// exit-code actions, time limit and programs that cannot be run.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <chrono>
#include <cstdio>
#include <thread>

#include "eod_fixture.h"
#include "maillib.h"
#include "mfilter.h"
#include "tcp.h"

namespace {

// The empty second field, uinfo, makes this a remote recipient: transaction() counts it in
// remrcpts, and the tests expect it at the queue writer rather than in local delivery.
const Rcpt REMOTE{"<bob@remote.example>", "", "<bob@remote.example>", "", 0};

// Record adjustments standing in for what reception noticed in the data.
void none(Chan *) {}
// Three is refused under the default configuration but passes once self_rcvd is 5, so this one
// adjustment serves both self loop rows.
void self_loop(Chan *ch) { ch->takedata = 3; }
// 31 is the lowest count refused when max_rcvd is not configured;
// MaxRcvdIsHeldBetweenFourAndSixtyFour shows 30 still passing.
void mx_loop(Chan *ch) { ch->rcvd = 31; }
void write_failed(Chan *ch) { ch->failed = 1; }
void bad_header(Chan *ch) { ch->failed = 2; }
void banned(Chan *ch) { ch->mimebadattach = 3; }
void filtered(Chan *ch)
{
    // The value is negative, yet the daily record prints it as "filter rule 2", followed by
    // filterdat in brackets.
    ch->filterhit = -2;
    snprintf(ch->filterdat, sizeof ch->filterdat, "bad words");
}
void filtered_skip(Chan *ch)
{
    filtered(ch);
    // The hit from filtered() stays set; filterusrs at 2 is what lets the message through all the
    // same.
    ch->filterusrs = 2;
}
void loop_and_write(Chan *ch)
{
    self_loop(ch);
    write_failed(ch);
}
void write_and_banned(Chan *ch)
{
    write_failed(ch);
    banned(ch);
}
void banned_and_filtered(Chan *ch)
{
    banned(ch);
    filtered(ch);
}
// The work file turns into one whose close fails (the device is full).
void close_fails(Chan *ch)
{
    // The stream that reception opened is closed first, since the next line overwrites the only
    // pointer to it held here.
    fclosemonitor(__FILE__, __LINE__, ch->f);
    ch->f = fopenmonitor(__FILE__, __LINE__, "/dev/full", "w");
    // Gives the chain something to write before it closes the file. On /dev/full, buffered output
    // fails only when it is flushed, so with nothing pending the close would succeed and the row
    // would not see its 451.
    cmd_adddatastring(&ch->shunthdrs, "X-Copied: header");
}

// One row of VerdictsInOrder. WORK in a reply stands for the work file's name, which is known only
// at run time.
struct VerdictCase {
    const char *name;
    void (*prepare)(Chan *);
    const char *conf;
    const char *reply;
    // Expected growth of totrej and totinc during the row, and the number of calls the queue
    // writer gets, which includes notices because they use the same recorder.
    int rejected, incomplete, queued;
};

class Chain : public EodTest {};

TEST_F(Chain, VerdictsInOrder)
{
    // The first rows set one condition each. The last three set two at once and so fix the order
    // of the checks: a loop wins over a failed write, a failed write over a banned attachment, and
    // an attachment over a content hit.
    const VerdictCase cases[] = {
        {"accepted", none, "", "250 Command DATA Processed mail data Ok\r\n", 0, 0, 1},
        {"close", close_fails, "", "451 Command DATA Cannot close (WORK)\r\n", 0, 1, 0},
        {"self loop", self_loop, "", "501 Command DATA found looping message\r\n", 1, 0, 0},
        {"self loop at 5", self_loop, "self_rcvd 5\n", "250 Command DATA Processed mail data Ok\r\n", 0, 0, 1},
        {"mx loop", mx_loop, "", "501 Command DATA found possible MX loop\r\n", 1, 0, 1 /* the alert */},
        {"write", write_failed, "", "452 Command DATA Cannot write all data to (WORK)\r\n", 0, 1, 0},
        {"bad header kept", bad_header, "", "250 Command DATA Processed mail data Ok\r\n", 0, 0, 1},
        {"bad header refused", bad_header, "reject_bad_header true\n",
         "570 This message appears to have an invalid header line\r\n", 1, 0, 0},
        {"attachment", banned, "", "570 Command DATA Message rejected due to presence of banned attachment\r\n", 1, 0,
         0},
        {"content", filtered, "", "570 Command DATA Message rejected due to content\r\n", 1, 0, 0},
        {"content skipped", filtered_skip, "", "250 Command DATA Processed mail data Ok\r\n", 0, 0, 1},
        {"loop before write", loop_and_write, "", "501 Command DATA found looping message\r\n", 1, 0, 0},
        {"write before attachment", write_and_banned, "", "452 Command DATA Cannot write all data to (WORK)\r\n", 0, 1,
         0},
        {"attachment before content", banned_and_filtered, "",
         "570 Command DATA Message rejected due to presence of banned attachment\r\n", 1, 0, 0},
    };
    for (const VerdictCase &k : cases) {
        SCOPED_TRACE(k.name);
        reconfigure(k.conf);
        g_queued.clear();
        transaction("<sender@client.example>", {REMOTE});
        // The totals keep rising from row to row, so only their difference across this one message
        // can be compared.
        int64_t rej = totrej, inc = totinc;
        std::string want = k.reply;
        // Swaps the four letters WORK for the channel's real work file name; replies without the
        // marker are compared as they stand.
        size_t w = want.find("WORK");
        if (w != std::string::npos) want.replace(w, 4, file_tmp(C));
        EXPECT_EQ(message("Subject: hi\n\nbody", k.prepare), want);
        EXPECT_EQ(totrej - rej, k.rejected);
        EXPECT_EQ(totinc - inc, k.incomplete);
        EXPECT_EQ((int)g_queued.size(), k.queued);
        // The transaction is over; only the authentication stays.
        Chan *ch = chans[C];
        EXPECT_EQ(ch->state, C_NORM);
        EXPECT_EQ(ch->fwdfirst, nullptr);
        EXPECT_TRUE(ch->revpath.empty());
        EXPECT_EQ(ch->ctstate, 0);
        EXPECT_EQ(ch->authuser, "alice");
        EXPECT_EQ(ch->authstate, AUTH_SUCCESS);
        EXPECT_EQ(ch->f, nullptr);
        // Holds for refused messages as well as accepted ones: neither the message file nor the
        // envelope may remain under its working name.
        EXPECT_FALSE(lib_file_exists(file_tmp(C)));
        EXPECT_FALSE(lib_file_exists(file_env(C)));
        // A channel still listed here would be waiting for work to finish, so its next command
        // would not be served.
        EXPECT_EQ(fake.paused.count(C), 0u);
    }
}

// One message file per channel, emptied and set aside between messages
// instead of created and removed per message; the envelope file only when a
// program or scanner will read it (the message process reads it in
// Process.*; eod_e2e checks that it sees it).
TEST_F(Chain, WorkFileReusedAndEnvelopeOnlyForItsReaders)
{
    // The inode number identifies the file itself whatever name it has at the moment, which lets
    // the test follow it from the work name to the spare name and back.
    ino_t first = 0;
    for (int k = 0; k < 3; k++) {
        g_queued.clear();
        transaction("<sender@client.example>", {REMOTE});
        EXPECT_EQ(message("Subject: hi " + std::to_string(k) + "\n\nbody"),
                  "250 Command DATA Processed mail data Ok\r\n");
        ASSERT_EQ(g_queued.size(), 1u);
        EXPECT_FALSE(g_queued[0].envelope) << "nothing reads it";
        EXPECT_NE(g_queued[0].text.find("Subject: hi " + std::to_string(k) + "\n"), std::string::npos);
        // The first pass only records the inode; the second and third passes are the ones that
        // prove the reuse.
        if (k == 0) first = g_queued[0].inode;
        EXPECT_EQ(g_queued[0].inode, first) << "the same file each time";
        EXPECT_FALSE(lib_file_exists(file_tmp(C)));
        struct stat st;
        // Between messages the file exists under the file_spare() name, with the same inode and no
        // content. If it were not emptied, text of a longer earlier message could show up behind a
        // shorter one.
        ASSERT_EQ(stat(file_spare(C), &st), 0);
        EXPECT_EQ(st.st_size, 0) << "set aside emptied";
        EXPECT_EQ(st.st_ino, first);
    }
}

TEST_F(Chain, AcceptedMessageIsQueuedWithFooterAndCopiedHeaders)
{
    std::ofstream(path("footer.txt")) << "-- \nfooter line\n";
    transaction("<sender@client.example>", {REMOTE});
    chans[C]->footer = path("footer.txt");
    // message() runs this after the body lines and before the final dot, so the header is in place
    // when the chain finishes the file.
    auto shunt = [](Chan *ch) { cmd_adddatastring(&ch->shunthdrs, "Subject: copied"); };
    EXPECT_EQ(message("Subject: copied\n\nbody", shunt), "250 Command DATA Processed mail data Ok\r\n");
    ASSERT_EQ(g_queued.size(), 1u);
    const std::string &t = g_queued[0].text;
    // One search string covers the whole order: the last body line, then the footer, then the
    // copied headers, with nothing between them.
    EXPECT_NE(t.find("\nbody\n-- \nfooter line\nSubject: copied\n"), std::string::npos) << t;
    EXPECT_EQ(g_queued[0].paths, std::vector<std::string>{"<bob@remote.example>"});
    // The recipient was set up with an empty uinfo, but the queue writer is given the word "None".
    EXPECT_EQ(g_queued[0].uinfos, std::vector<std::string>{"None"});
    EXPECT_EQ(g_queued[0].revpath, "<sender@client.example>");
    EXPECT_EQ(g_queued[0].domain, "helo.example");
}

TEST_F(Chain, MaxRcvdIsHeldBetweenFourAndSixtyFour)
{
    // A count equal to the limit passes and one above it is refused: with max_rcvd 4, a count of 4
    // is accepted and 5 is not. A setting of 100 acts as 64, so 64 passes and 65 is refused.
    struct { const char *conf; int rcvd; bool refused; } cases[] = {
        {"max_rcvd 2\n", 5, true},  {"max_rcvd 4\n", 5, true},   {"max_rcvd 4\n", 4, false},
        {"max_rcvd 100\n", 5, false}, {"max_rcvd 100\n", 65, true}, {"max_rcvd 100\n", 64, false},
        {"", 30, false},            {"", 31, true},
    };
    // prepare is a plain function pointer, so the lambda below cannot capture anything. A static
    // variable can be used without a capture.
    static int rcvd;
    for (auto &k : cases) {
        SCOPED_TRACE(std::string(k.conf) + std::to_string(k.rcvd));
        // The last two rows have no max_rcvd line and follow rows with 100. The refusal at 31
        // therefore also shows that a reload returns to the default limit instead of keeping the
        // old one.
        reconfigure(k.conf);
        transaction("<sender@client.example>", {REMOTE});
        rcvd = k.rcvd;
        std::string r = message("Subject: x\n\nbody", [](Chan *ch) { ch->rcvd = rcvd; });
        EXPECT_EQ(r, k.refused ? "501 Command DATA found possible MX loop\r\n"
                               : "250 Command DATA Processed mail data Ok\r\n");
    }
}

TEST_F(Chain, MxLoopAlertsTheAdministratorAndStoresTheMessage)
{
    transaction("<sender@client.example>", {REMOTE});
    EXPECT_EQ(message("Subject: looping\n\nbody", mx_loop), "501 Command DATA found possible MX loop\r\n");
    // The single queue call is the alert and not the client's message: it goes to the configured
    // sysadmin address. Its empty reverse path means a failed delivery of the alert cannot cause a
    // bounce.
    ASSERT_EQ(g_queued.size(), 1u);
    EXPECT_EQ(g_queued[0].paths, std::vector<std::string>{"<admin@mail.example.test>"});
    EXPECT_EQ(g_queued[0].revpath, "<>");
    // The refused message itself is kept as loop01.ded in the work directory, the slot that holds
    // the latest one.
    std::string stored = slurp(work + "loop01.ded");
    EXPECT_NE(stored.find("Subject: looping\n"), std::string::npos);
    EXPECT_NE(stored.find("\nbody\n"), std::string::npos);
}

TEST_F(Chain, LoopStoreKeepsTheNineLatest)
{
    // Twelve messages go into nine slots, so the three oldest have to drop out.
    for (int n = 1; n <= 12; n++) {
        std::string f = path("msg" + std::to_string(n));
        std::ofstream(f) << "message " << n << "\n";
        cmd_storeloop(f.c_str());
        // Storing takes the file away from its old place, so a caller must not expect to use that
        // path afterwards.
        EXPECT_FALSE(lib_file_exists(f.c_str()));
    }
    for (int k = 1; k <= 9; k++) {
        char name[32];
        snprintf(name, sizeof name, "loop%02d.ded", k);
        // Slot numbers run from newest to oldest: loop01 holds message 12 and loop09 holds message
        // 4, while messages 1 to 3 are gone.
        EXPECT_EQ(slurp(work + name), "message " + std::to_string(13 - k) + "\n") << name;
    }
    EXPECT_FALSE(lib_file_exists((work + "loop10.ded").c_str()));
    EXPECT_FALSE(lib_file_exists((work + "loop00.ded").c_str()));
}

TEST_F(Chain, SpamDumpsGetEveryRefusedMessage)
{
    std::string a = path("spam_a.mbx"), b = path("spam_b.mbx");
    // spam_dump takes a list separated by commas, and each file in it gets its own full copy of
    // both refused messages.
    reconfigure("spam_dump " + a + "," + b + "\n");
    transaction("<sender@client.example>", {REMOTE});
    EXPECT_EQ(message("Subject: first\n\nbody one", filtered), "570 Command DATA Message rejected due to content\r\n");
    transaction("<sender@client.example>", {REMOTE});
    EXPECT_EQ(message("Subject: second\n\nbody two", banned),
              "570 Command DATA Message rejected due to presence of banned attachment\r\n");
    transaction("<sender@client.example>", {REMOTE});
    EXPECT_EQ(message("Subject: third\n\nclean", none), "250 Command DATA Processed mail data Ok\r\n");
    for (const std::string &f : {a, b}) {
        std::string t = slurp(f);
        std::vector<size_t> seps;
        // Collects the offset of each separator. The next search starts one character after the
        // last match, otherwise it would find the same one for ever.
        for (size_t p = t.find("From SpamDump  "); p != std::string::npos; p = t.find("From SpamDump  ", p + 1))
            seps.push_back(p);
        ASSERT_EQ(seps.size(), 2u) << t;
        EXPECT_EQ(seps[0], 0u);
        // The separator carries the 24-character date and a line end, then the message.
        size_t eol = t.find('\n');
        // The fixed text is 15 characters long, two blanks at its end included, so with the date
        // the first line end must be at offset 39.
        EXPECT_EQ(eol, strlen("From SpamDump  ") + 24);
        EXPECT_EQ(t.compare(eol + 1, 9, "Received:"), 0);
        // The recipient line is added as the last header, ahead of the blank line, so the dumped
        // copy still reads as headers followed by a body.
        EXPECT_NE(t.find("Subject: first\nX-Rcpt-To: <bob@remote.example>\n\nbody one\n"), std::string::npos) << t;
        EXPECT_NE(t.find("Subject: second\nX-Rcpt-To: <bob@remote.example>\n\nbody two\n"), std::string::npos);
        // The word occurs only in the body of the third message, which was accepted and so must
        // leave no trace in either dump.
        EXPECT_EQ(t.find("clean"), std::string::npos);
    }
}

TEST_F(Chain, FilterRefusalsWriteTheDailyRecords)
{
    reconfigure("oneline_stats true\n");
    // The second recipient has an empty rcpt field, which the record has to show as <unknown>.
    transaction("<sender@client.example>", {REMOTE, {"<carl@remote.example>", "", "", "", 0}});
    chans[C]->msgid = "abc@client";
    EXPECT_EQ(message("Subject: x\n\nbody", filtered), "570 Command DATA Message rejected due to content\r\n");
    std::string day = mainlog();
    // Each recipient gets a record of its own, so one refused message with two recipients is
    // looked for twice.
    EXPECT_NE(day.find("from <sender@client.example> to <bob@remote.example> rcpt <bob@remote.example> size "),
              std::string::npos) << day;
    EXPECT_NE(day.find("to <carl@remote.example> rcpt <unknown> size"), std::string::npos);
    EXPECT_NE(day.find("msgid abc@client ipnum 10.1.2.3 auth alice filter rule 2 (bad words)"), std::string::npos);
}

// The message up to the virus robot: received, closed and the channel
// paused as the chain leaves it while the robot scans.
void up_to_robot(EodTest &t)
{
    t.transaction("<sender@client.example>", {REMOTE});
    std::string r = t.line(EodTest::C, "DATA");
    // A failed ASSERT leaves only this helper and not the calling test, which would then go on
    // with a channel that is not prepared.
    ASSERT_EQ(r.substr(0, 4), "354 ") << r;
    // The final dot is not sent, because it would start the chain. The lines below bring the
    // channel into the waiting state by hand.
    cmd_event(EodTest::C, "Subject: scanned", CE_LINE);
    cmd_event(EodTest::C, "", CE_LINE);
    cmd_event(EodTest::C, "body", CE_LINE);
    Chan *ch = chans[EodTest::C];
    ASSERT_NE(ch->f, nullptr);
    fclosemonitor(__FILE__, __LINE__, ch->f);
    // The pointer is cleared together with the close, so that later code does not use or close the
    // stream a second time.
    ch->f = nullptr;
    ch->state = C_NORM;
    tcp_pause(EodTest::C, __FILE__, __LINE__);
    // Drops the 354 reply, so that fake.out holds nothing but what the robot's verdict produces.
    fake.out[EodTest::C].clear();
}

TEST_F(Chain, VirusRobotVerdicts)
{
    // The first word of the verdict decides, in upper or lower case, and the rest is passed on as
    // information. A null verdict and an unknown word both let the message through. MODIFIED
    // accepts it too, but leaves a log line, with "(no info)" when no text follows.
    struct { const char *verdict; const char *reply; int queued; const char *log; } cases[] = {
        {nullptr, "250 Command DATA Processed mail data Ok\r\n", 1, nullptr},
        {"CLEAN", "250 Command DATA Processed mail data Ok\r\n", 1, nullptr},
        {"clean no virus", "250 Command DATA Processed mail data Ok\r\n", 1, nullptr},
        {"MODIFIED took it out", "250 Command DATA Processed mail data Ok\r\n", 1,
         "virus robot disinfected message: took it out"},
        {"MODIFIED", "250 Command DATA Processed mail data Ok\r\n", 1, "virus robot disinfected message: (no info)"},
        {"TEMPFAIL scanner down", "470 Attempted virus scan failed. Please try again later\r\n", 0,
         "virus robot failed: scanner down"},
        {"Discard", "250 Message successfully actioned\r\n", 0, "virus robot discarded: (no info)"},
        {"REJECT EICAR-Test", "570 Message rejected due to possible virus EICAR-Test\r\n", 0,
         "virus robot rejected message: EICAR-Test"},
        {"reject", "570 Message rejected due to possible virus \r\n", 0, nullptr},
        {"WHATEVER x", "250 Command DATA Processed mail data Ok\r\n", 1, nullptr},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.verdict ? k.verdict : "(none)");
        g_queued.clear();
        up_to_robot(*this);
        // Called directly with the verdict, in place of a robot process that ends and reports.
        cmd_vrobot_catch(C, k.verdict);
        EXPECT_EQ(fake.out[C], k.reply);
        EXPECT_EQ((int)g_queued.size(), k.queued);
        EXPECT_EQ(fake.paused.count(C), 0u);
        EXPECT_EQ(chans[C]->fwdfirst, nullptr);
        EXPECT_EQ(chans[C]->authuser, "alice");
        EXPECT_FALSE(lib_file_exists(file_tmp(C)));
        // Rows without a log text leave the log unchecked; they do not claim that nothing was
        // logged.
        if (k.log) {
            EXPECT_NE(mainlog().find(k.log), std::string::npos) << k.log;
        }
    }
}

TEST_F(Chain, HandOffsThatCannotBeWrittenRefuseTheMessageForNow)
{
    // No session record reaches the hand-off module here, so no hand-off file can be written.
    struct Row {
        // Both rows must end in a 4xx reply, which tells the client to try again, because the
        // message was neither queued nor handed over.
        const char *conf;
        const char *reply;
        const char *log;
    } rows[] = {
        {"external_processor true\nexternal_viruschecker delay 2\n",
         "470 Attempted virus scan failed. Please try again later\r\n",
         "Couldn't externalise channel for virus checker: "},
        {"external_processor true\n", "451 Command DATA External processor failed. Please try again later\r\n",
         "Couldn't externalise channel: "},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.conf);
        g_queued.clear();
        reconfigure(r.conf);
        up_to_robot(*this);
        cmd_adddatastring(&chans[C]->attachedfiles, "/tmp/extracted.bin");
        // A null verdict counts as no finding, as in VirusRobotVerdicts, so the chain goes on to
        // the hand-off that is meant to fail.
        cmd_vrobot_catch(C, nullptr);
        EXPECT_EQ(fake.out[C], r.reply);
        EXPECT_EQ(g_queued.size(), 0u);
        EXPECT_NE(mainlog().find(r.log), std::string::npos);
        EXPECT_FALSE(lib_file_exists(file_tmp(C)));
    }
}

// ---- The message process ----

std::map<int, int> runner_done; // channel -> completion code

// Records a completion of the process runner.
void runner_record(int c, int code) { runner_done[c] = code; }

TEST(RunnerLimit, KillsOnlyChildrenPastTheirLimit)
{
    process_init();
    runner_done.clear();
    EXPECT_EQ(process_limit(40, lib_timesec()), 0); // no child on the channel
    // The three children cover the three cases: 41 is past its limit, 42 ends by itself before its
    // limit, and 43 has no limit at first.
    ASSERT_EQ(process_start(41, 0, "/bin/sleep 30", runner_record, nullptr), 1);
    ASSERT_EQ(process_start(42, 0, "/bin/sh -c \"exit 7\"", runner_record, nullptr), 1);
    ASSERT_EQ(process_start(43, 0, "/bin/sleep 30", runner_record, nullptr), 1);
    EXPECT_EQ(process_limit(41, lib_timesec() - 1), 1); // already past
    EXPECT_EQ(process_limit(42, lib_timesec() + 60), 1);
    // At most 500 rounds of 10 ms, about 5 seconds. That is far less than the 30 second sleeps, so
    // a completion on 41 can only come from the limit.
    for (int i = 0; i < 500 && runner_done.size() < 2; i++) {
        process_checkall();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(runner_done.count(41), 1u);
    EXPECT_EQ(runner_done[41], PROCESS_TIMEDOUT);
    EXPECT_EQ(runner_done[42], 7); // ended in time: its own code
    EXPECT_EQ(runner_done.count(43), 0u); // no limit: still running
    // The same child, which survived while it had no limit, is now given one that has already
    // passed. This shows that a limit can be set long after the start.
    process_limit(43, lib_timesec() - 1);
    for (int i = 0; i < 500 && !runner_done.count(43); i++) {
        process_checkall();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(runner_done[43], PROCESS_TIMEDOUT);
    process_init();
}

class Process : public EodTest {
protected:
    // Configures the process command and its actions.
    void use(const std::string &cmd, const std::string &actions)
    {
        // The command is copied into the configuration as it is, so any quotes a test needs around
        // a path must already be in cmd.
        reconfigure("message_process " + cmd + "\nmessage_process_action " + actions + "\n");
    }
};

TEST_F(Process, GetsTheWorkFileItsEnvelopeAndTheEnvironment)
{
    std::string out = path("seen");
    // The script copies the work file from its first argument, finds the envelope by changing the
    // .tmp ending to .env, and writes its second argument and the two environment variables into
    // one line separated by bars.
    std::string s = script("copy.sh", "f=\"$1\"\ncp \"$f\" " + out + ".tmp\ncp \"${f%.tmp}.env\" " + out +
                                          ".env\nprintf '%s|%s|%s' \"$2\" \"$MAILFROM\" \"$RCPTTO\" > " + out +
                                          ".vars\nexit 0\n");
    // The second argument tests the expansion: $FILE is replaced by the work file name, while the
    // unknown $x loses only its dollar sign, giving the name with an x behind it.
    use(s + " $FILE $FILE$x", "0 accept");
    transaction("<sender@client.example>",
                {REMOTE, {"/var/mail/carl", "carl*carl*fwd*0/0", "<carl@mail.example.test>", "", 0}});
    std::string r = message("Subject: processed\n\nbody", none);
    EXPECT_EQ(r, "250 Command DATA Processed mail data Ok\r\n");
    std::string tmp = slurp(out + ".tmp");
    EXPECT_EQ(tmp.compare(0, 10, "Received: "), 0);
    EXPECT_NE(tmp.find("\nSubject: processed\n\nbody\n"), std::string::npos) << tmp;
    // The envelope lists the rcpt fields and not the paths, so the local recipient appears with
    // his address instead of /var/mail/carl.
    EXPECT_EQ(slurp(out + ".env"), "From: <sender@client.example>\nTo: <bob@remote.example>\nTo: <carl@mail.example.test>\n");
    EXPECT_EQ(slurp(out + ".vars"), std::string(file_tmp(C)) + "x|<sender@client.example>|<bob@remote.example>, "
                                                                "<carl@mail.example.test>");
    ASSERT_EQ(g_queued.size(), 1u);
    // Only the local record goes to delivery; the remote one accounts for the single queue call
    // checked above.
    EXPECT_EQ(g_delivered, std::vector<std::string>{"/var/mail/carl"});
    EXPECT_EQ(fake.paused.count(C), 0u);
}

TEST_F(Process, QuotedProgramPathWithBlanks)
{
    mkdir(path("my progs").c_str(), 0755);
    std::string out = path("quoted");
    std::string s = script("my progs/run.sh", "printf '%s' \"$1\" > " + out + "\nexit 0\n");
    // Without the quotes the blank in the directory name would split the path into two words.
    use("\"" + s + "\" $FILE", "0 accept");
    transaction("<sender@client.example>", {REMOTE});
    EXPECT_EQ(message("Subject: x\n\nbody", none), "250 Command DATA Processed mail data Ok\r\n");
    EXPECT_EQ(slurp(out), file_tmp(C));
}

TEST_F(Process, RecipientListStopsBefore1021Characters)
{
    std::string out = path("rcpt");
    std::string s = script("rcpt.sh", "printf '%s' \"$RCPTTO\" > " + out + "\n");
    use(s, "0 accept");
    std::vector<Rcpt> many;
    // Sixty addresses would need 1978 characters with their separators, well beyond the limit, so
    // the list has to be cut.
    for (int i = 0; i < 60; i++) {
        std::string a = "<user" + std::to_string(100 + i) + "@remote-domain.example>"; // 31 characters
        many.push_back({a, "", a, "", 0});
    }
    transaction("<s@c.example>", many);
    message("Subject: x\n\nbody", none);
    std::string got = slurp(out);
    // 31 characters each, 33 with the separator: 31 records fit in 1021.
    EXPECT_EQ(got.size(), 31u + 30u * 33u);
    // Numbering starts at 100, so the 31st and last record is user130. It must be complete: an
    // address that does not fit is left out whole and not cut in the middle.
    EXPECT_EQ(got.substr(got.size() - 31), "<user130@remote-domain.example>");
}

TEST_F(Process, ExitCodesChooseTheAction)
{
    // Entries are separated by commas, each with a code, an action and an optional reply text. An
    // exact code wins over the star wherever it is placed: "* reject Go away,0 accept" accepts
    // exit code 0 and refuses 5. A code without an entry, or an action that is not known, leaves
    // the message accepted.
    struct { int code; const char *actions; const char *reply; int queued; } cases[] = {
        {0, "0 accept", "250 Command DATA Processed mail data Ok\r\n", 1},
        {3, "0 accept,3 vanish", "250 Message accepted\r\n", 0},
        {3, "0 accept,3 VANISH", "250 Message accepted\r\n", 0},
        {4, "4 reject", "570 Message rejected due to system policy\r\n", 0},
        {4, "4 REJECT Not from here", "570 Not from here\r\n", 0},
        {5, "* reject Go away,0 accept", "570 Go away\r\n", 0},
        {0, "* reject Go away,0 accept", "250 Command DATA Processed mail data Ok\r\n", 1},
        {7, "0 accept", "250 Command DATA Processed mail data Ok\r\n", 1},
        {7, "novalue,* vanish", "250 Message accepted\r\n", 0},
        {2, "2 vanishing", "250 Command DATA Processed mail data Ok\r\n", 1},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(std::to_string(k.code) + " " + k.actions);
        std::string s = script("exit.sh", "exit " + std::to_string(k.code) + "\n");
        use(s + " $FILE", k.actions);
        g_queued.clear();
        int64_t rej = totrej;
        transaction("<sender@client.example>", {REMOTE});
        EXPECT_EQ(message("Subject: x\n\nbody", none), k.reply);
        EXPECT_EQ((int)g_queued.size(), k.queued);
        // A vanished message counts as rejected too, although the client was given a 250 reply.
        EXPECT_EQ(totrej - rej, k.queued ? 0 : 1);
        EXPECT_EQ(chans[C]->fwdfirst, nullptr);
        EXPECT_FALSE(lib_file_exists(file_tmp(C)));
    }
}

TEST_F(Process, NoProcessWithoutActions)
{
    std::string out = path("ran");
    // The script leaves a file behind, so its absence proves that the program was not started,
    // rather than started with its exit code ignored.
    std::string s = script("touch.sh", "touch " + out + "\nexit 9\n");
    reconfigure("message_process " + s + "\n");
    transaction("<sender@client.example>", {REMOTE});
    EXPECT_EQ(message("Subject: x\n\nbody", none), "250 Command DATA Processed mail data Ok\r\n");
    EXPECT_FALSE(lib_file_exists(out.c_str()));
}

TEST_F(Process, OneThatHangsIsKilledAtTheTimeLimit)
{
    std::string pidf = path("pid");
    // exec turns the shell into the sleep under the same process number. The number in the file is
    // therefore that of the process to be killed, and no separate sleep is left behind.
    std::string s = script("hang.sh", "echo $$ > " + pidf + "\nexec sleep 30\n");
    use(s, "0 accept");
    // One second is well below both the 30 second sleep and the 10 seconds that message() waits,
    // so neither of those can end the test first.
    tcp_timeout_in = 1;
    transaction("<sender@client.example>", {REMOTE});
    auto t0 = std::chrono::steady_clock::now();
    std::string r = message("Subject: x\n\nbody", none, 10);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(r, "451 Command DATA Message processor failed. Please try again later\r\n");
    EXPECT_LT(secs, 5.0);
    EXPECT_GE(secs, 1.0); // not before the limit has passed
    EXPECT_TRUE(g_queued.empty());
    int pid = atoi(slurp(pidf).c_str());
    ASSERT_GT(pid, 0);
    // Signal 0 only checks whether the process exists. A killed child that nobody waited for would
    // still be found, so ESRCH also shows that it was collected.
    EXPECT_EQ(kill(pid, 0), -1); // killed and reaped: no such process any more
    EXPECT_EQ(errno, ESRCH);
    EXPECT_EQ(chans[C]->fwdfirst, nullptr);
    EXPECT_FALSE(lib_file_exists(file_tmp(C)));
}

TEST_F(Process, OneThatCannotRunRefusesForNow)
{
    std::string plain = path("not_executable.sh");
    std::ofstream(plain) << "#!/bin/sh\nexit 0\n";
    // In order: a missing program, a file without execute permission, a directory, a quote that is
    // never closed, and an argument of 300 characters.
    const std::string cmds[] = {"/nonexistent/program $FILE", plain + " $FILE", root + " $FILE",
                                "/bin/true \"unbalanced $FILE", "/bin/true " + std::string(300, 'x')};
    for (const std::string &cmd : cmds) {
        SCOPED_TRACE(cmd);
        // With "* accept" any exit code would let the message through, so the 451 can only come
        // from the failure to run the command.
        use(cmd, "* accept");
        g_queued.clear();
        transaction("<sender@client.example>", {REMOTE});
        EXPECT_EQ(message("Subject: x\n\nbody", none),
                  "451 Command DATA Message processor failed. Please try again later\r\n");
        EXPECT_TRUE(g_queued.empty());
    }
}

} // namespace
