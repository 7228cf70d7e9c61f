// Tests of the external lookup pool and its answer cache, against
// fake_authent.py: method choice, dispatch over several processes, answers
// matched to their asks, time-outs with late (lagged) answers, deaths and
// restarts, recycling, the cache, session resets, a full queue, data
// actions, the status listing and shutdown; and that no password is logged.
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "children_fixture.h"
#include "ov_conf/ov_conf.h"
#include "chan.h"
#include "lookup.h"
#include "tcp.h"

namespace {

// Runs the pool against a scripted program. The table file holds rows of an ask, a tab and the
// reply, and a test may rewrite it while the program runs, as the next ask is answered from the
// new rows. The program writes what it receives to the asks file, so a test can compare what
// reached the program with what reached the callback.
struct PoolTest : ChildTree {
    std::string table, asks;
    void SetUp() override
    {
        ChildTree::SetUp();
        table = root + "/table.txt";
        asks = root + "/asks.log";
        answers_table("");
    }
    // Sets the answer table of the fake program.
    void answers_table(const std::string &rows) { std::ofstream(table) << rows; }
    // Configures the external method with n processes and starts the pool.
    void start(int n, const std::string &extra = "")
    {
        // The extra lines come last, behind the settings common to the pool tests, so a test can
        // add a time-out or a cache setting of its own.
        configure("authent_method external\nauthent_process /usr/bin/python3 " CHILDREN_DIR "/fake_authent.py " +
                  table + " " + asks + "\nauthent_number " + std::to_string(n) + "\n" + extra);
        lookup_init();
        ASSERT_EQ(lookup_method(), LOOKUP_EXTERNAL);
        // Every process has started (it logs its start line).
        ASSERT_TRUE(pump([&] { return count_lines(slurp(asks), "#start") >= n; }, 20));
    }
    // Asks received by the fake programs that begin with prefix.
    int received(const std::string &prefix) { return count_lines(slurp(asks), prefix); }
    // The count covers all answers since the last clear, so a test that has seen one answer must
    // wait for two to see the next.
    bool wait_answers(size_t n, double secs = 20) { return pump([&] { return answers.size() >= n; }, secs); }
    // Process ids from the "#start" lines.
    std::vector<std::string> starts()
    {
        // The process id stands between "#start " (seven characters) and the next blank. The file
        // is appended to, so a restarted process adds a second entry and the first entry stays the
        // oldest process.
        std::vector<std::string> v;
        std::istringstream in(slurp(asks));
        std::string l;
        while (std::getline(in, l))
            if (l.compare(0, 7, "#start ") == 0) v.push_back(l.substr(7, l.find(' ', 7) - 7));
        return v;
    }
};

} // namespace

TEST_F(ChildTree, MethodChoice)
{
    // The method is compared only in the rows with ok 1. A failing row must return 0 and hand back
    // its exact message, while a good row must leave the message empty.
    struct Case {
        std::string conf;
        int ok, method;
        std::string fatal;
    } cases[] = {
        {"", 1, LOOKUP_PASSWD, ""},
        {"authent_method quindle\n", 1, LOOKUP_BUILTIN, ""},
        {"authent_method UNIX_user\n", 1, LOOKUP_PASSWD, ""},
        {"authent_method nt_user\n", 0, 0, "*** FATAL *** nt_user lookups only work on NT platforms\n"},
        {"authent_method ldapish\n", 0, 0, "*** FATAL *** Unknown user lookup method\n"},
        {"authent_method external\n", 0, 0,
         "*** FATAL *** External user_method required, but authent_process has no parameter\n"},
        // A program that is not there cannot start: known at once, never
        // taken for a started process.
        {"authent_method external\nauthent_process " + root + "/nosuch\n", 0, 0,
         "*** FATAL *** Could not spawn ANY " + root + "/nosuch processes\n"},
    };
    for (const Case &k : cases) {
        configure(k.conf);
        std::string fatal;
        EXPECT_EQ(lookup_xinit(fatal), k.ok) << k.conf;
        if (k.ok) {
            EXPECT_EQ(lookup_method(), k.method) << k.conf;
        }
        EXPECT_EQ(fatal, k.fatal) << k.conf;
        // A pool started by one case must be gone before the next configuration is read.
        lookup_killall();
    }
}

TEST_F(ChildTree, NoProcessStartsIsFatal)
{
    // The program path cannot be split: no process can start.
    configure("authent_method external\nauthent_process /bin/x \"open\nauthent_number 2\n");
    std::string fatal;
    EXPECT_EQ(lookup_xinit(fatal), 0);
    // Two processes were asked for, yet there is one message for the whole pool, and it repeats
    // the command as configured, open quote included.
    EXPECT_EQ(fatal, "*** FATAL *** Could not spawn ANY /bin/x \"open processes\n");
}

TEST_F(PoolTest, AnswersGoToTheirAskWithTheDomain)
{
    answers_table("lookup joe@main.example\t+OK joe@main.example /drops/joe\n"
                  "lookup ann@virt.example\t-ERR no such user\n");
    start(2);
    EXPECT_NE(mainlog().find("** nspawn is 2"), std::string::npos);
    EXPECT_EQ(count_of(mainlog(), "** spawning /usr/bin/python3"), 2);
    // Without a domain argument the pool takes the one behind the @ of the user, here
    // main.example. The next ask passes its domain itself. Both must end up in chandoms under the
    // channel number.
    ASSERT_EQ(user_lookup_que("lookup joe@main.example", record_answer, 5, nullptr), 1);
    ASSERT_EQ(user_lookup_que("lookup ann@virt.example mailfrom=<x@y>", record_answer, 6, "virt.example"), 1);
    ASSERT_TRUE(wait_answers(2));
    // Two processes may answer in either order, so the answers are looked up by channel and not by
    // position.
    std::map<int, std::string> got(answers.begin(), answers.end());
    EXPECT_EQ(got[5], "+OK joe@main.example /drops/joe\n");
    EXPECT_EQ(got[6], "-ERR no such user\n");
    EXPECT_EQ(chandoms[5], "main.example");
    EXPECT_EQ(chandoms[6], "virt.example");
    // The program gets the whole ask, mailfrom part included, although the table row that answers
    // it stops at the user.
    EXPECT_EQ(received("lookup ann@virt.example mailfrom=<x@y>"), 1);
    EXPECT_NE(mainlog().find(" in=05: Queued lookup lookup joe@main.example for domain main.example"),
              std::string::npos);
}

// The second word of a reply must be the asked user, letter for letter and in the same case. What
// follows the user in the ask, a mailfrom part or a password, takes no part in the comparison.
TEST_F(PoolTest, EchoMustEqualTheAskedUser)
{
    struct Case {
        std::string ask, reply;
        bool delivered;
    } cases[] = {
        {"lookup joe@a.example", "+OK joe@a.example /d", true},
        {"lookup joe@a.example mailfrom=<m@x>", "+OK joe@a.example /d", true},
        {"lookup joe@a.example", "+OK jo /d", false},          // a prefix of the user is not the user
        {"lookup joe@a.example", "+OK joe@a.example.x /d", false},
        {"lookup joe@a.example", "+OK JOE@a.example /d", false},
        {"check joe@a.example s3cret", "+OK joe@a.example relay=\"true\"", true},
    };
    int c = 0;
    for (const Case &k : cases) {
        // A fresh pool per case: the late answers of one case stay out of the next.
        lookup_killall();
        // Start lines left from the case before would satisfy the wait in start() before the new
        // process is up.
        unlink(asks.c_str());
        // The short time-out ends the dropped cases after about a second. The cache is off because
        // several cases repeat the same ask, and a stored answer from the first would hide the
        // reply under test.
        start(1, "authent_timeout 1\nauth_nocache true\n");
        answers.clear();
        answers_table("*\t" + k.reply + "\n");
        ASSERT_EQ(user_lookup_que(k.ask.c_str(), record_answer, c, nullptr), 1);
        if (k.delivered) {
            ASSERT_TRUE(wait_answers(1, 10)) << k.ask << " / " << k.reply;
            EXPECT_EQ(answers[0].second, k.reply + "\n");
        } else {
            // Dropped: the ask finally times out.
            ASSERT_TRUE(wait_answers(1, 10)) << k.ask;
            EXPECT_EQ(answers[0].second, LOOKUP_ANS_TIMEOUT) << k.ask << " / " << k.reply;
            EXPECT_NE(mainlog().find("Out of sync reply from external auth"), std::string::npos);
        }
        lookup_flush(c);
        c++;
    }
}

TEST_F(PoolTest, ThreeProcessesFourAsks)
{
    // The star row answers any ask, with {user} replaced by the asked user. Three seconds of sleep
    // keep all three processes busy while the fourth ask is examined.
    answers_table("*\t!sleep 3 +OK {user} /d\n");
    start(3);
    for (int c = 0; c < 4; c++) {
        std::string ask = "lookup u" + std::to_string(c) + "@main.example";
        ASSERT_EQ(user_lookup_que(ask.c_str(), record_answer, c, nullptr), 1);
    }
    ASSERT_TRUE(pump([&] { return received("lookup ") >= 3; }, 10));
    // A condition that stays false lets the loops run for 0.3 seconds, well inside the sleep, so a
    // fourth ask sent too early would show up in the count below.
    pump([] { return false; }, 0.3);
    EXPECT_EQ(received("lookup "), 3);
    // Asks already handed to a process are not counted: four were made, three are being worked on
    // and one waits.
    EXPECT_EQ(lookup_quecount(), 1);
    EXPECT_NE(mainlog().find(" in=03: Spare spawn needed, but not found... trying later"), std::string::npos);
    ASSERT_TRUE(wait_answers(4));
    EXPECT_EQ(received("lookup "), 4);
    // The order of the answers is open, so the expected user is rebuilt from the channel number:
    // channel 2 must get the answer for u2.
    for (auto &a : answers) EXPECT_EQ(a.second, "+OK u" + std::to_string(a.first) + "@main.example /d\n");
}

// The program answers after two seconds but the pool gives up after one. The first caller gets the
// time-out, and the late line must not reach anyone, least of all the caller who asks next.
TEST_F(PoolTest, TimeoutThenLaggedAnswerForAnotherUser)
{
    answers_table("lookup slow@main.example\t!sleep 2 +OK slow@main.example /late\n"
                  "lookup next@main.example\t+OK next@main.example /next\n");
    start(1, "authent_timeout 1\n");
    ASSERT_EQ(user_lookup_que("lookup slow@main.example", record_answer, 1, nullptr), 1);
    ASSERT_TRUE(wait_answers(1));
    EXPECT_EQ(answers[0], std::make_pair(1, std::string(LOOKUP_ANS_TIMEOUT)));
    EXPECT_NE(mainlog().find(" in=01: Authent timeout on request (lookup slow@main.example )"), std::string::npos);
    // The only process is still busy with the slow ask, so its late line comes out ahead of the
    // answer to this one. The user name in the line tells the two apart.
    ASSERT_EQ(user_lookup_que("lookup next@main.example", record_answer, 2, nullptr), 1);
    ASSERT_TRUE(wait_answers(2, 10));
    EXPECT_EQ(answers[1], std::make_pair(2, std::string("+OK next@main.example /next\n")));
    EXPECT_NE(mainlog().find("appears to be a lagged reply for (slow@main.example)"), std::string::npos);
    EXPECT_EQ(answers.size(), 2u);
}

// Here both asks name the same user, so the name cannot tell the late reply from the fresh one.
// The pool has to know that more replies are still due from this process and skip the earlier one.
TEST_F(PoolTest, SameUserTwiceFirstTimingOut)
{
    // The first answer comes late; the second ask gets its own, fresh answer.
    answers_table("lookup joe@main.example\t!sleep 2.5 +OK joe@main.example /drop\n");
    start(1, "authent_timeout 1\n");
    ASSERT_EQ(user_lookup_que("lookup joe@main.example", record_answer, 1, nullptr), 1);
    ASSERT_TRUE(wait_answers(1));
    EXPECT_EQ(answers[0].second, LOOKUP_ANS_TIMEOUT);
    // The program took its row for the first ask before this rewrite, so the late reply says /drop
    // and the second ask gets /second. The different paths show which reply was delivered.
    answers_table("lookup joe@main.example\t+OK joe@main.example /second\n");
    ASSERT_EQ(user_lookup_que("lookup joe@main.example", record_answer, 2, nullptr), 1);
    ASSERT_TRUE(wait_answers(2, 10));
    EXPECT_EQ(answers[1], std::make_pair(2, std::string("+OK joe@main.example /second\n")));
    EXPECT_NE(mainlog().find("Ignoring lagged reply for (joe@main.example), there appear to be more replies pending"),
              std::string::npos);
    // The late first answer was not cached for the second ask.
    answers.clear();
    // Whether this comes from the cache or from the program, it must be /second. Had the late
    // reply been stored, /drop would appear here.
    ASSERT_EQ(user_lookup_que("lookup joe@main.example", record_answer, 3, nullptr), 1);
    ASSERT_TRUE(wait_answers(1, 10));
    EXPECT_EQ(answers[0].second, "+OK joe@main.example /second\n");
}

TEST_F(PoolTest, SixTimeoutsKillTheProcess)
{
    answers_table("*\t!silent\n");
    start(1, "authent_timeout 0\n");
    // Waiting for each time-out before the next ask makes them six separate time-outs in a row on
    // the one process.
    for (int k = 0; k < 6; k++) {
        ASSERT_EQ(user_lookup_que(("lookup u" + std::to_string(k)).c_str(), record_answer, 1, nullptr), 1);
        ASSERT_TRUE(wait_answers(k + 1, 10));
    }
    for (auto &a : answers) EXPECT_EQ(a.second, LOOKUP_ANS_TIMEOUT);
    EXPECT_EQ(lookup_get_handle(0), -1); // its pipes are closed, the process gone
    answers_table("*\t+OK {user} /x\n");
    answers.clear();
    // No call restarts the pool here: the ask itself must bring up a new process, which adds the
    // second start line.
    ASSERT_EQ(user_lookup_que("lookup back", record_answer, 1, nullptr), 1);
    ASSERT_TRUE(wait_answers(1, 10));
    EXPECT_EQ(answers[0].second, "+OK back /x\n");
    EXPECT_EQ(starts().size(), 2u);
    EXPECT_NE(mainlog().find("Sucessfully respawned"), std::string::npos);
}

// An ask whose process dies is not tried again: its caller is told at once that the process died.
// The next ask then goes to a newly started process.
TEST_F(PoolTest, DeathIsAnsweredAndTheProcessRestarted)
{
    answers_table("lookup dies\t!die\nlookup fine\t+OK fine /ok\n");
    start(1);
    ASSERT_EQ(user_lookup_que("lookup dies", record_answer, 1, nullptr), 1);
    ASSERT_TRUE(wait_answers(1));
    EXPECT_EQ(answers[0], std::make_pair(1, std::string(LOOKUP_ANS_DIED)));
    EXPECT_NE(mainlog().find(" in=01: Authent died on request (lookup dies )"), std::string::npos);
    ASSERT_EQ(user_lookup_que("lookup fine", record_answer, 2, nullptr), 1);
    ASSERT_TRUE(wait_answers(2));
    EXPECT_EQ(answers[1], std::make_pair(2, std::string("+OK fine /ok\n")));
    EXPECT_EQ(starts().size(), 2u);
    EXPECT_NE(mainlog().find("*** Attempting to resurrect authent process"), std::string::npos);
}

TEST_F(PoolTest, OutOfSyncWithKillSettingReplacesTheProcess)
{
    answers_table("lookup joe\t+OK someoneelse /x\n");
    // With this setting a reply for the wrong user costs the process its life. The time-out is two
    // seconds, so a DEAD answer below, instead of TIMEOUT, shows that the ask was ended by the
    // replacement.
    start(1, "kill_authent_nosync true\nauthent_timeout 2\n");
    ASSERT_EQ(user_lookup_que("lookup joe", record_answer, 1, nullptr), 1);
    ASSERT_TRUE(wait_answers(1));
    // The wrong answer is never delivered; the ask fails as the process is replaced.
    EXPECT_EQ(answers[0].second, LOOKUP_ANS_DEAD);
    EXPECT_NE(mainlog().find("Out of sync reply from external auth (someoneelse) isn't (joe)"), std::string::npos);
    answers_table("lookup joe\t+OK joe /x\n");
    ASSERT_EQ(user_lookup_que("lookup joe", record_answer, 1, nullptr), 1);
    ASSERT_TRUE(wait_answers(2));
    EXPECT_EQ(answers[1].second, "+OK joe /x\n");
    EXPECT_EQ(starts().size(), 2u);
}

TEST_F(PoolTest, CarriageReturnLineFeedIsTwoLines)
{
    // The doubled backslash puts a backslash and an r into the table, which the program sends as a
    // carriage return before its line feed. The pool ends a line at either character, so one reply
    // arrives as a full line and an empty one.
    answers_table("lookup a\t+OK a /x\\r\nlookup b\t+OK b /y\n");
    start(1);
    ASSERT_EQ(user_lookup_que("lookup a", record_answer, 1, nullptr), 1);
    ASSERT_TRUE(wait_answers(1));
    EXPECT_EQ(answers[0].second, "+OK a /x\r");
    // The empty line left over from the first reply is read around this ask and must not be taken
    // for its answer.
    ASSERT_EQ(user_lookup_que("lookup b", record_answer, 2, nullptr), 1);
    ASSERT_TRUE(wait_answers(2));
    EXPECT_EQ(answers[1].second, "+OK b /y\n");
    // The log shows a line end as a blank, so the lone line feed appears as "( )".
    EXPECT_NE(mainlog().find("Ignoring bad line from authent process ( )"), std::string::npos);
}

TEST_F(PoolTest, AnswerInTwoPiecesIsOneLine)
{
    // The program sends "+OK a", waits half a second and then sends the rest. The first piece has
    // no line end and must be kept until the second arrives: taken alone it would be a reply
    // without a drop, as in the next test.
    answers_table("lookup a\t!split +OK a|0.5| /whole\n");
    start(1);
    ASSERT_EQ(user_lookup_que("lookup a", record_answer, 1, nullptr), 1);
    ASSERT_TRUE(wait_answers(1));
    EXPECT_EQ(answers[0].second, "+OK a /whole\n");
}

TEST_F(PoolTest, ConfusedAnswer)
{
    // The user matches, so this is not an out-of-sync reply, but nothing follows the user. The
    // caller gets the CONFUSED answer instead of the raw line.
    answers_table("lookup a\t+OK a\n");
    start(1);
    ASSERT_EQ(user_lookup_que("lookup a", record_answer, 1, nullptr), 1);
    ASSERT_TRUE(wait_answers(1));
    EXPECT_EQ(answers[0].second, LOOKUP_ANS_CONFUSED);
}

TEST_F(PoolTest, CacheSparesTheProcessUnlessSwitchedOff)
{
    struct Case {
        std::string conf;
        // How often the program must see the same ask made twice: once if the second is served
        // from the cache, twice if the cache is off. Either of the two settings switches it off.
        int asks;
    } cases[] = {{"", 1}, {"auth_nocache true\n", 2}, {"authent_cache 0\n", 2}};
    for (const Case &k : cases) {
        lookup_killall();
        unlink(asks.c_str());
        // An answer stored in the case before would spare the program the first ask and spoil the
        // count.
        lookup_cacheinit();
        answers.clear();
        answers_table("*\t+OK {user} /d\n");
        start(1, k.conf);
        for (int i = 0; i < 2; i++) {
            ASSERT_EQ(user_lookup_que("lookup joe@main.example", record_answer, 1, nullptr), 1);
            ASSERT_TRUE(wait_answers(i + 1)) << k.conf;
            EXPECT_EQ(answers[i].second, "+OK joe@main.example /d\n");
        }
        EXPECT_EQ(received("lookup joe@main.example"), k.asks) << k.conf;
    }
}

TEST_F(PoolTest, NoPasswordInLogsStatusOrCache)
{
    answers_table("check joe@main.example Pa55w0rd\t+OK joe@main.example relay=\"true\"\n"
                  "check joe@main.example wrong\t-ERR bad password\n");
    start(1);
    ASSERT_EQ(user_lookup_que("check joe@main.example Pa55w0rd", record_answer, 1, nullptr), 1);
    ASSERT_TRUE(wait_answers(1));
    EXPECT_EQ(answers[0].second, "+OK joe@main.example relay=\"true\"\n");
    // Answered from the cache the second time; a wrong password is not.
    ASSERT_EQ(user_lookup_que("check joe@main.example Pa55w0rd", record_answer, 1, nullptr), 1);
    // Same user, other password: the stored good answer must not serve this ask, so it has to
    // reach the program.
    ASSERT_EQ(user_lookup_que("check joe@main.example wrong", record_answer, 1, nullptr), 1);
    ASSERT_TRUE(wait_answers(3));
    EXPECT_EQ(answers[1].second, "+OK joe@main.example relay=\"true\"\n");
    EXPECT_EQ(answers[2].second, "-ERR bad password\n");
    EXPECT_EQ(received("check joe@main.example Pa55w0rd"), 1);
    EXPECT_EQ(received("check joe@main.example wrong"), 1);
    // A slow check shows in the status listing.
    answers_table("*\t!sleep 1 -ERR x\n");
    ASSERT_EQ(user_lookup_que("check ann@main.example Secret99", record_answer, 2, nullptr), 1);
    // The listing shows an ask in progress only once a process has it, so the test waits until the
    // program has logged it. The sleep of one second then leaves time for lookup_show.
    pump([&] { return received("check ann") == 1; }, 10);
    lookup_idle();
    lookup_show(7);
    ASSERT_TRUE(wait_answers(4));
    std::string status = engine.out[7];
    EXPECT_NE(status.find("1 processes have been requested\r\n"), std::string::npos);
    EXPECT_NE(status.find("ask check ann@main.example\r\n"), std::string::npos) << status;
    std::string all = mainlog() + status;
    // The log and the listing are searched as one text, for the accepted, the refused and the
    // still pending password.
    for (const char *secret : {"Pa55w0rd", "Secret99", "wrong"}) EXPECT_EQ(all.find(secret), std::string::npos) << secret;
    EXPECT_NE(mainlog().find("** Cache: found (check joe@main.example )"), std::string::npos);
}

TEST_F(PoolTest, CycleRestartsAfterItsAnswers)
{
    answers_table("*\t+OK {user} /d\n");
    // A process is replaced after three asks, so five asks need at least two processes. The cache
    // is off so that nothing but real asks is counted.
    start(1, "cycle_auth 3\nauth_nocache true\n");
    for (int i = 0; i < 5; i++) {
        ASSERT_EQ(user_lookup_que(("lookup u" + std::to_string(i)).c_str(), record_answer, 1, nullptr), 1);
        ASSERT_TRUE(wait_answers(i + 1));
    }
    EXPECT_NE(mainlog().find("*** Cycling authent process 0, pid=" + starts()[0]), std::string::npos);
    EXPECT_GE(starts().size(), 2u);
    // The change of process must cost no caller an answer: all five are real replies, not error
    // texts.
    for (auto &a : answers) EXPECT_EQ(a.second.compare(0, 4, "+OK "), 0) << a.second;
}

TEST_F(PoolTest, ResetSessionNeverGetsAnOldAnswer)
{
    answers_table("lookup slow\t!sleep 0.8 +OK slow /old\nlookup q\t+OK q /q\nlookup fresh\t+OK fresh /new\n");
    start(1);
    ASSERT_EQ(user_lookup_que("lookup slow", record_answer, 4, nullptr), 1);
    // Without this wait the slow ask could still be in the queue, and the flush would simply
    // remove it. The test needs it inside the process, where it cannot be taken back.
    ASSERT_TRUE(pump([&] { return received("lookup slow") == 1; }, 10));
    // The only process is busy, so this ask stays in the queue. The flush thus meets both kinds:
    // one ask waiting and one under way.
    ASSERT_EQ(user_lookup_que("lookup q", record_answer, 4, nullptr), 1);
    lookup_flush(4); // the session of channel 4 ends; a new one starts
    EXPECT_EQ(lookup_quecount(), 0);
    ASSERT_EQ(user_lookup_que("lookup fresh", record_answer, 4, nullptr), 1);
    ASSERT_TRUE(wait_answers(1));
    EXPECT_EQ(answers[0], std::make_pair(4, std::string("+OK fresh /new\n")));
    // Half a second more gives a wrongly delivered old answer the chance to show up.
    pump([] { return false; }, 0.5);
    EXPECT_EQ(answers.size(), 1u);
    EXPECT_EQ(received("lookup q"), 0);
    EXPECT_NE(mainlog().find(" in=04: Dropping answer for an ended session (lookup slow )"), std::string::npos);
}

TEST_F(PoolTest, FullQueueRefusesWithDead)
{
    answers_table("*\t!silent\n");
    start(1, "authent_timeout 60\n");
    // No pump runs between the calls, so the asks pile up to the limit. They all belong to channel
    // 8, which lets one flush remove them at the end.
    for (int i = 0; i < LOOKUP_QUEMAX; i++) ASSERT_EQ(user_lookup_que("lookup x", record_answer, 8, nullptr), 1);
    EXPECT_EQ(user_lookup_que("lookup over", record_answer, 9, nullptr), 0);
    EXPECT_TRUE(answers.empty()); // never answered from inside the call
    // The refusal is delivered by the loop's next round, so a caller gets no callback while it is
    // still inside user_lookup_que.
    lookup_idle();
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(answers[0], std::make_pair(9, std::string(LOOKUP_ANS_FULL)));
    lookup_flush(8);
    EXPECT_EQ(lookup_quecount(), 0);
}

TEST_F(PoolTest, DataActionLinesGoToTheManager)
{
    // One action gives three lines. The +DA lines are passed on as they come, and the +OK line
    // ends the action.
    answers_table("adduser bob\t!lines +DA one|+DA two|+OK bob added\n");
    start(1);
    ASSERT_EQ(user_data_que("adduser bob s3cr3tpw", user_data_ret, 3), 1);
    // The manager's channel is paused while the action runs and released once, after the last
    // line. The release is therefore the sign that all output is there.
    EXPECT_EQ(engine.pauses[3], 1);
    ASSERT_TRUE(pump([&] { return engine.unpauses[3] == 1; }, 10));
    EXPECT_EQ(engine.out[3], "+DA one\r\n+DA two\r\n+OK bob added\r\n");
    EXPECT_EQ(received("adduser bob s3cr3tpw"), 1);
    EXPECT_EQ(mainlog().find("s3cr3tpw"), std::string::npos);
    // The same action again really runs again (never answered from the cache).
    ASSERT_EQ(user_data_que("adduser bob s3cr3tpw", user_data_ret, 3), 1);
    ASSERT_TRUE(pump([&] { return engine.unpauses[3] == 2; }, 10));
    EXPECT_EQ(received("adduser bob s3cr3tpw"), 2);
}

TEST_F(PoolTest, KillallSaysExit)
{
    start(2);
    lookup_killall();
    // No pump runs in between, so lookup_killall itself must stay until both programs have read
    // and logged their exit line.
    EXPECT_EQ(received("exit"), 2);
    EXPECT_NE(mainlog().find("** Killing all spawns"), std::string::npos);
    EXPECT_EQ(lookup_get_handle(0), -1);
    EXPECT_EQ(lookup_get_handle(1), -1);
}

TEST_F(PoolTest, ProcessesKeepNoServerDescriptors)
{
    start(2);
    std::istringstream in(slurp(asks));
    std::string l;
    int n = 0;
    while (std::getline(in, l))
        if (l.compare(0, 7, "#start ") == 0) {
            // The last word of a start line is the program's own report on the descriptors it
            // found, and "-" is the value for none left over from the server.
            EXPECT_EQ(l.substr(l.rfind(' ') + 1), "-") << l;
            n++;
        }
    EXPECT_EQ(n, 2);
}

TEST_F(PoolTest, PollfdsAndFlush)
{
    start(1);
    answers_table("*\t!sleep 0.5 +OK {user} /d\n");
    ASSERT_EQ(user_lookup_que("lookup a", record_answer, 2, nullptr), 1);
    ASSERT_EQ(user_lookup_que("lookup b", record_answer, 2, nullptr), 1);
    // One round hands the first ask to the only process, while the second stays queued.
    lookup_idle();
    std::vector<struct pollfd> fds;
    lookup_pollfds(fds);
    ASSERT_EQ(fds.size(), 1u); // the busy process only
    EXPECT_EQ(fds[0].fd, lookup_get_handle(0));
    EXPECT_EQ(fds[0].events, POLLIN);
    lookup_flush(2); // as the session reset calls it (through lookup_flush_hook)
    EXPECT_EQ(lookup_quecount(), 0);
    // A second is longer than the program's sleep of 0.5, so an answer to the flushed ask would
    // have arrived by now.
    pump([] { return false; }, 1);
    EXPECT_TRUE(answers.empty());
}

TEST_F(ChildTree, CacheRing)
{
    configure("authent_cache 10\n"); // below 25: a ring of 25
    // The 26 entries are one more than the ring holds: u0 to u24 fill it and u25 goes back to the
    // first place. So u0 is lost while u1 is still found.
    for (int i = 0; i < 26; i++) {
        std::string ask = "lookup u" + std::to_string(i) + "\n";
        lookup_cacheadd(ask.c_str(), ("+OK u" + std::to_string(i) + " /d\n").c_str());
    }
    EXPECT_NE(mainlog().find("** Authent cache index reset"), std::string::npos);
    char bf[LOOKUP_ANSMAX + 1];
    EXPECT_EQ(lookup_cacheget("lookup u0\n", bf, sizeof bf), 0); // overwritten by u25
    EXPECT_EQ(lookup_cacheget("lookup u25\n", bf, sizeof bf), 1);
    EXPECT_STREQ(bf, "+OK u25 /d\n");
    EXPECT_EQ(lookup_cacheget("lookup u1\n", bf, sizeof bf), 1);
    // Updating keeps one entry.
    lookup_cacheadd("lookup u1\n", "+OK u1 /new\n");
    EXPECT_EQ(lookup_cacheget("lookup u1\n", bf, sizeof bf), 1);
    EXPECT_STREQ(bf, "+OK u1 /new\n");
    struct Case {
        const char *ask, *ans;
        const char *log;
    } cases[] = {
        {"lookup bad\n", "+OK\n", "** Cache: bad entry (+OK )"},
        {"lookup joe\n", "+OK bob /d\n", "*** Error *** out of sync cache hit: (bob) isn't (joe)"},
    };
    for (const Case &k : cases) {
        lookup_cacheadd(k.ask, k.ans);
        EXPECT_EQ(lookup_cacheget(k.ask, bf, sizeof bf), 0) << k.ask;
        EXPECT_NE(mainlog().find(k.log), std::string::npos) << k.log;
    }
    // An ask without a blank has no user to look for and is a miss.
    EXPECT_EQ(lookup_cacheget("nospace", bf, sizeof bf), 0);
    lookup_cacheclear();
    EXPECT_NE(mainlog().find("** Authentication cache cleared"), std::string::npos);
    EXPECT_EQ(lookup_cacheget("lookup u25\n", bf, sizeof bf), 0);
}

TEST(LookupShowAsk, PasswordsAreLeftOut)
{
    struct Case {
        // For check and adduser, everything between the user and the line end is cut, so a
        // password with blanks goes as a whole. A line feed stays if there was one. A lookup
        // carries no password and is shown in full.
        const char *ask, *shown;
    } cases[] = {
        {"check joe@a.example pw", "check joe@a.example"},
        {"check joe@a.example pw with blanks\n", "check joe@a.example\n"},
        {"lookup joe@a.example mailfrom=<x@y>", "lookup joe@a.example mailfrom=<x@y>"},
        {"adduser bob secret", "adduser bob"},
        {"exit", "exit"},
    };
    for (const Case &k : cases) EXPECT_EQ(lookup_showask(k.ask), k.shown) << k.ask;
}
