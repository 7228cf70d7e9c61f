// End-of-message processing through the whole chain: outcomes by recipient
// kind with the exact DATA replies and counters, the queue batches with
// suspended next hops, when a notification is sent, its layout as a mail
// reader parses it, the copy rules of the returned message, and the
// disk-full notice.
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <sstream>

#include "eod_fixture.h"
#include "maillib.h"
#include "notice.h"
#include "queue.h"

namespace {

// Runs complete messages through end-of-data handling with scripted results for local delivery and
// queue writing, then compares the reply, the recorded queue calls, the counters and the files
// left behind. A test first loads g_deliver_results and g_queue_results, then calls transaction()
// to set sender and recipients on channel C, then message(), which returns the reply text. Queue
// calls collect in g_queued, from which notices() and messages() pick by envelope sender. These
// records are globals that grow with each call, so a test that sends several messages clears them
// in between.
const char *const OK = "250 Command DATA Processed mail data Ok\r\n";
// Expected where the client must keep the message and send it again, so the table below pairs it
// with zero notices: a notice as well would report a failure that is still being retried.
const char *const RETRY = "450 Command DATA Delivery failed. Please try again\r\n";

// A local recipient of the primary domain with its drop.
Rcpt local(const std::string &user, int flags = 0)
{
    // The path doubles as the key into g_deliver_results: local("ann") has path "/drop/ann" and
    // user record "ann*ann*fwd*0/0", so {"/drop/ann", 3} makes exactly that delivery fail.
    return {"/drop/" + user, user + "*" + user + "*fwd*0/0", "<" + user + "@mail.example.test>", "", flags};
}
// A remote recipient.
Rcpt remote(const std::string &addr, int flags = 0) { return {"<" + addr + ">", "", "<" + addr + ">", "", flags}; }

// The notifications among the queued messages (sent from "<>").
std::vector<Queued> notices()
{
    // Returns copies in queueing order, so the result stays valid after g_queued is cleared.
    std::vector<Queued> n;
    for (const Queued &q : g_queued)
        if (q.revpath == "<>") n.push_back(q);
    return n;
}
// The queued messages themselves (not from "<>").
std::vector<Queued> messages()
{
    // The split rests on the envelope sender alone, so a message that itself came from "<>" would
    // be counted by notices() instead.
    std::vector<Queued> n;
    for (const Queued &q : g_queued)
        if (q.revpath != "<>") n.push_back(q);
    return n;
}

// One row of the outcome table. A drop path missing from deliver means the delivery succeeds, so
// rows list just the failures.
struct OutcomeCase {
    const char *name;
    std::vector<Rcpt> rcpts;
    std::map<std::string, int> deliver;
    std::vector<int> queue;
    const char *reply;
    // Counts calls, not successes: a call scripted to return -1 is still recorded, which is why
    // "single remote not queued" expects 1 here.
    int messages_queued; // calls for the message itself
    int notices;         // notifications queued
    // Both count per message, not per recipient. Two locals both failing give fail 1, and two
    // locals with one failure give dlv 1 and fail 0. Remote recipients change neither.
    int dlv, fail;       // counter changes
};

class Eom : public EodTest {};

TEST_F(Eom, OutcomesByRecipientKind)
{
    // The rows pin down when a failure becomes a retry and when a notice. A lone recipient with
    // temporary result 1 gets RETRY; with results 2 or 3 the message is accepted and a notice
    // sent. Once another local has taken the message, result 1 also becomes a notice, since a
    // retry would deliver a second copy to that one. If the remote part cannot be queued and no
    // local delivery succeeded, the answer is RETRY without a notice. Queue result -2, unlike -1,
    // counts as accepted.
    const OutcomeCase cases[] = {
        {"local delivered", {local("ann")}, {}, {}, OK, 0, 0, 1, 0},
        {"local delivered with success report", {local("ann", NOTIFY_SUCCESS)}, {}, {}, OK, 0, 1, 1, 0},
        {"single local temporary failure", {local("ann")}, {{"/drop/ann", 1}}, {}, RETRY, 0, 0, 0, 1},
        {"single local over quota", {local("ann")}, {{"/drop/ann", 3}}, {}, OK, 0, 1, 0, 1},
        {"single local drop too big", {local("ann")}, {{"/drop/ann", 2}}, {}, OK, 0, 1, 0, 1},
        {"two locals, one temporary failure", {local("ann"), local("ben")}, {{"/drop/ben", 1}}, {}, OK, 0, 1, 1, 0},
        {"two locals both failing", {local("ann"), local("ben")}, {{"/drop/ann", 1}, {"/drop/ben", 3}}, {}, OK, 0, 1,
         0, 1},
        {"special file target", {{"/tmp/file", "xspecial <x@mail.example.test> 0/0 /tmp/file", "", "", 0}}, {}, {}, OK,
         0, 0, 1, 0},
        {"remote queued", {remote("bob@remote.example")}, {}, {1}, OK, 1, 0, 0, 0},
        {"remote at null", {remote("bob@null")}, {}, {-2}, OK, 1, 0, 0, 0},
        {"single remote not queued", {remote("bob@remote.example")}, {}, {-1}, RETRY, 1, 0, 0, 0},
        {"two remotes not queued", {remote("bob@remote.example"), remote("cy@remote.example")}, {}, {-1}, RETRY, 1, 0,
         0, 0},
        {"local delivered, remote not queued", {local("ann"), remote("bob@remote.example")}, {}, {-1}, OK, 1, 1, 1, 0},
        {"local failed, remote not queued", {local("ann"), remote("bob@remote.example")}, {{"/drop/ann", 3}}, {-1},
         RETRY, 1, 0, 0, 1},
        {"local and remote", {local("ann"), remote("bob@remote.example")}, {}, {1}, OK, 1, 0, 1, 0},
        {"never notify failure", {local("ann", NOTIFY_NEVER), local("ben")}, {{"/drop/ann", 3}}, {}, OK, 0, 0, 1, 0},
        {"failure notify only", {local("ann", NOTIFY_FAILURE), local("ben", NOTIFY_FAILURE)}, {{"/drop/ann", 4}}, {},
         OK, 0, 1, 1, 0},
    };
    for (const OutcomeCase &k : cases) {
        SCOPED_TRACE(k.name);
        // Without this the counts below would include the queue calls of earlier rows.
        g_queued.clear();
        g_deliver_results = k.deliver;
        g_queue_results = k.queue;
        // The totals run on across rows, so each row is judged by the difference from these
        // starting values.
        int64_t dlv = totdlv, fail = totfail;
        transaction("<sender@client.example>", k.rcpts);
        EXPECT_EQ(message("Subject: x\n\nbody", nullptr), k.reply);
        EXPECT_EQ((int)messages().size(), k.messages_queued);
        EXPECT_EQ((int)notices().size(), k.notices);
        EXPECT_EQ(totdlv - dlv, k.dlv);
        EXPECT_EQ(totfail - fail, k.fail);
        // Whatever the outcome, the message's text and envelope files and the notice's own file
        // must be gone and the recipient list emptied, or the next message on the channel would
        // start with leftovers. The login is session state and has to survive.
        EXPECT_FALSE(lib_file_exists(file_tmp(C)));
        EXPECT_FALSE(lib_file_exists(file_env(C)));
        EXPECT_FALSE(lib_file_exists(file_tmp(NOTICE_CHAN))) << slurp(file_tmp(NOTICE_CHAN));
        EXPECT_EQ(chans[C]->fwdfirst, nullptr);
        EXPECT_EQ(chans[C]->authuser, "alice");
    }
}

TEST_F(Eom, NoNotificationForTheNullSenderOrAVanishingSession)
{
    // The first pass uses the null sender, the second an ordinary sender on a vanishing session.
    // Ann fails with 3 while ben is delivered, a mix that would otherwise produce a notice.
    for (int vanish = 0; vanish < 2; vanish++) {
        g_queued.clear();
        g_deliver_results = {{"/drop/ann", 3}};
        transaction(vanish ? "<sender@client.example>" : "<>", {local("ann"), local("ben")});
        if (vanish) chans[C]->rblaction = RBL_VANISH;
        EXPECT_EQ(message("Subject: x\n\nbody", nullptr), OK);
        EXPECT_TRUE(notices().empty());
    }
    // Ann's scripted result 3 from the loop still applies here, so there is again a failure to
    // report and the setting is what holds it back.
    reconfigure("disable_inbounce true\n");
    g_queued.clear();
    transaction("<sender@client.example>", {local("ann"), local("ben")});
    EXPECT_EQ(message("Subject: x\n\nbody", nullptr), OK);
    EXPECT_TRUE(notices().empty());
    // The log line shows that a notice was due and was suppressed; an empty queue alone would also
    // fit a message without failures.
    EXPECT_NE(mainlog().find("Not bouncing message from (<sender@client.example>) as disable_inbounce is true"),
              std::string::npos);
}

TEST_F(Eom, SuspendedNextHopsGetEntriesOfTheirOwn)
{
    // Two comma-separated patterns: the wildcard covers hosts below held.example, the second names
    // one host exactly.
    reconfigure("suspend_domain *.held.example,slow.example\n");
    transaction("<sender@client.example>",
                {remote("a@one.example"), remote("b@x.held.example"), remote("c@two.example"),
                 remote("d@SLOW.example"), remote("e@three.example"), remote("f@slow.example")});
    EXPECT_EQ(message("Subject: x\n\nbody", nullptr), OK);
    // ASSERT rather than EXPECT, because the following lines index the entries and must not run on
    // a shorter vector.
    ASSERT_EQ(g_queued.size(), 3u);
    // Recipients whose hosts are not suspended share the first entry and keep their original
    // order, although suspended ones stood between them.
    EXPECT_EQ(g_queued[0].paths,
              (std::vector<std::string>{"<a@one.example>", "<c@two.example>", "<e@three.example>"}));
    std::vector<std::vector<std::string>> held = {g_queued[1].paths, g_queued[2].paths};
    // The order of the two suspended entries is left open. Vectors compare by their first element,
    // so sorting puts the one starting with "<b@" in held[0] in either case.
    std::sort(held.begin(), held.end());
    EXPECT_EQ(held[0], (std::vector<std::string>{"<b@x.held.example>"}));
    std::vector<std::string> slow = held[1];
    // The order within the entry is left open too. Both addresses share one entry because the host
    // name is compared without regard to case.
    std::sort(slow.begin(), slow.end());
    EXPECT_EQ(slow, (std::vector<std::string>{"<d@SLOW.example>", "<f@slow.example>"}));
    for (const Queued &q : g_queued) EXPECT_EQ(q.revpath, "<sender@client.example>");

    g_queued.clear();
    transaction("<sender@client.example>", {remote("b@x.held.example"), remote("f@slow.example")});
    EXPECT_EQ(message("Subject: x\n\nbody", nullptr), OK);
    // With every recipient suspended there are just the two held entries, with no empty entry for
    // the ordinary batch.
    EXPECT_EQ(g_queued.size(), 2u);
    EXPECT_EQ(que_suspended("a.held.example"), 1);
    // The wildcard needs something before the dot: "a.held.example" matches "*.held.example", the
    // bare domain does not.
    EXPECT_EQ(que_suspended("held.example"), 0);
}

TEST_F(Eom, QueueCopiesCarryPathOrcptAndFlagsOnly)
{
    // The recipient has an empty user record and an original-recipient string, and the final
    // argument, 6, is the message's own flag value, expected unchanged in the queue entry.
    transaction("<sender@client.example>", {{"<bob@remote.example>", "", "<bob@remote.example>",
                                             "rfc822;bob@remote.example", NOTIFY_FAILURE}},
                6);
    chans[C]->envid = "ENV42";
    chans[C]->msgid = "id@client";
    EXPECT_EQ(message("Subject: x\n\nbody", nullptr), OK);
    ASSERT_EQ(g_queued.size(), 1u);
    // An empty user record is written to the queue as the word "None", not as an empty field.
    EXPECT_EQ(g_queued[0].uinfos, std::vector<std::string>{"None"});
    EXPECT_EQ(g_queued[0].orcpts, std::vector<std::string>{"rfc822;bob@remote.example"});
    EXPECT_EQ(g_queued[0].flags, 6);
    EXPECT_EQ(g_queued[0].envid, "ENV42");
    EXPECT_EQ(g_queued[0].msgid, "id@client");
}

TEST_F(Eom, ReturnPathTakesTheNotificationWhenAsked)
{
    reconfigure("bounce_to_returnpath true\n");
    g_deliver_results = {{"/drop/ann", 3}};
    transaction("<sender@client.example>", {local("ann"), remote("bob@remote.example")});
    // Handed to message(), which applies it to the channel, so the return path is in place when
    // the outcome is worked out.
    auto retpath = [](Chan *ch) { ch->hdr_retpath = "<bounces@client.example>"; };
    EXPECT_EQ(message("Subject: x\n\nbody", retpath), OK);
    ASSERT_EQ(notices().size(), 1u);
    EXPECT_EQ(notices()[0].paths, std::vector<std::string>{"<bounces@client.example>"});
    ASSERT_EQ(messages().size(), 1u);
    // The remote copy leaves with the return path as its envelope sender as well, so failures
    // found later on the way go to the same address as the local notice.
    EXPECT_EQ(messages()[0].revpath, "<bounces@client.example>");
}

TEST_F(Eom, NotificationLayoutAsAMailReaderSeesIt)
{
    // Gives one notice all three kinds of entry: ann over quota, ben delivered with a success
    // report requested, and bob failing because the queue write returns -1.
    g_deliver_results = {{"/drop/ann", 3}};
    g_queue_results = {-1};
    transaction("<sender@client.example>",
                {{"/drop/ann", "ann*ann*fwd*0/0", "<ann@other.example.test>", "rfc822;Ann@other.example.test", 0},
                 local("ben", NOTIFY_SUCCESS), remote("bob@remote.example")});
    chans[C]->envid = "ENV-7";
    EXPECT_EQ(message("Subject: about the party\nFrom: sender@client.example\n\nline one\nline two", nullptr), OK);
    ASSERT_EQ(notices().size(), 1u);
    const Queued n = notices()[0];
    EXPECT_EQ(n.paths, std::vector<std::string>{"<sender@client.example>"});
    EXPECT_EQ(n.uinfos, std::vector<std::string>{"None"});
    EXPECT_EQ(n.domain, "mail.example.test");
    // The first Message-ID in the text must be the notice's own and equal the id in the queue
    // entry, not one from the returned message header below it.
    EXPECT_EQ(n.text.find("Message-ID: <" + n.msgid + ">\n"), n.text.find("Message-ID:"));
    std::string got = parse_dsn(n.text, root);
    // The readable part groups by outcome, failures first, while the status part keeps recipient
    // order: ann, ben, bob. Its 4 groups are one for the message plus one for each recipient. Ann
    // alone has an Original-Recipient line because she alone was given an original-recipient
    // string, and the readable part names her by it; the others appear by address. Final-Recipient
    // shows the delivery path.
    const char *want =
        "header From: POSTMASTER@other.example.test\n"
        "header To: <sender@client.example>\n"
        "header Subject: Mail status report\n"
        "header X-AutoResponder: mailer-daemon\n"
        "header MIME-Version: 1.0\n"
        "type multipart/report\n"
        "report-type delivery-status\n"
        "defects 0\n"
        "parts 3\n"
        "part 0 text/plain\n"
        "text Your message could not be delivered to the following addresses:\n"
        "text rfc822;Ann@other.example.test: Recipient exceeded email quota\n"
        "text <bob@remote.example>: Error while writing to queue file\n"
        "text \n"
        "text Your message to the following address was successfully delivered.\n"
        "text <ben@mail.example.test>\n"
        "part 1 message/delivery-status\n"
        "groups 4\n"
        "status 0 Reporting-MTA: dns; other.example.test\n"
        "status 0 Original-Envelope-Id: ENV-7\n"
        "status 1 Original-Recipient: rfc822;rfc822;Ann@other.example.test\n"
        "status 1 Final-Recipient: rfc822;/drop/ann\n"
        "status 1 Action: failed\n"
        "status 1 Status: 5.5.0\n"
        "status 1 Diagnostic-Code: smtp; 550\n"
        "status 1 Last-Attempt-Date: date\n"
        "status 2 Final-Recipient: rfc822;/drop/ben\n"
        "status 2 Action: delivered\n"
        "status 2 Status: 2.5.0\n"
        "status 2 Diagnostic-Code: smtp; 250\n"
        "status 2 Last-Attempt-Date: date\n"
        "status 3 Final-Recipient: rfc822;<bob@remote.example>\n"
        "status 3 Action: failed\n"
        "status 3 Status: 5.5.0\n"
        "status 3 Diagnostic-Code: smtp; 550\n"
        "status 3 Last-Attempt-Date: date\n"
        "part 2 message/rfc822\n";
    // Compares just the leading part, since the returned message follows with lines that are
    // checked separately.
    EXPECT_EQ(got.substr(0, strlen(want)), want) << got;
    // No RET and bounce_body false: the header of the message only.
    EXPECT_NE(got.find("inner Subject: about the party\n"), std::string::npos) << got;
    // Zero body lines: "line one" and "line two" were sent but must not come back.
    EXPECT_NE(got.find("inner body 0\n"), std::string::npos) << got;
    EXPECT_NE(n.text.find("with ENVID ENV-7.\n"), std::string::npos);
    // The boundary: the notification's id, "/" and a capital letter.
    std::string b = "boundary=\"" + n.msgid + "/";
    size_t at = n.text.find(b);
    ASSERT_NE(at, std::string::npos);
    char letter = n.text[at + b.size()];
    // Accepts any capital, as this test does not fix which letter channel C gets; the exact letter
    // is checked for channel 0 in the next test.
    EXPECT_TRUE(letter >= 'A' && letter <= 'Z');
}

TEST_F(Eom, ChannelZeroAlwaysGetsBoundaryLetterA)
{
    char msgid[256];
    // The notification of channel 0 comes from cmd_dsn directly: channel 0 has no session here.
    fwddata f{};
    // Filled by hand as a recipient that has already failed: the user record field carries the
    // reply code and the reason that the notice reports.
    f.path = "/drop/x";
    f.uinfo = "500 Recipient exceeded email quota";
    f.rcpt = "<x@mail.example.test>";
    f.rty = 1;
    cmd_dsn(0, "<s@client.example>", &f);
    ASSERT_EQ(g_queued.size(), 1u);
    snprintf(msgid, sizeof msgid, "boundary=\"%s/A\"", g_queued[0].msgid.c_str());
    EXPECT_NE(g_queued[0].text.find(msgid), std::string::npos) << g_queued[0].text;
    // No message text exists for channel 0 in this test, so the notice is still queued but carries
    // this line in place of the copy.
    EXPECT_NE(g_queued[0].text.find("***Error*** Could not access original message\n"), std::string::npos);
}

// Body lines of about 100 bytes, n of them.
std::string long_body(int n)
{
    std::string b = "Subject: long\n";
    // The newline leads each line, so the first one forms the blank line that ends the header. A
    // line is 95 letters plus a five-digit number, 101 bytes with its newline; the text ends
    // without one. With n = 300 that is 30300 bytes, well past the copy limit of 20480.
    for (int i = 0; i < n; i++) b += "\n" + std::string(95, 'a' + i % 26) + std::to_string(10000 + i);
    return b;
}

TEST_F(Eom, CopyRulesOfTheReturnedMessage)
{
    struct { const char *conf; int bitflags; bool whole; } cases[] = {
        {"", 0, false},                         // no RET, bounce_body false: header
        {"", 4, false},                         // RET=HDRS
        {"", 2, true},                          // RET=FULL
        {"bounce_body true\n", 0, true},       // no RET, bounce_body true
        {"bounce_body true\n", 4, false},      // RET=HDRS wins over true
        {"bounce_body always\n", 4, true},     // always wins over RET=HDRS
        {"bounce_body ALWAYS\n", 0, true},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(std::string(k.conf) + std::to_string(k.bitflags));
        reconfigure(k.conf);
        g_queued.clear();
        g_deliver_results = {{"/drop/ann", 3}};
        transaction("<sender@client.example>", {local("ann"), local("ben")}, k.bitflags);
        EXPECT_EQ(message("Subject: copy\n\nthe body line", nullptr), OK);
        ASSERT_EQ(notices().size(), 1u);
        const std::string t = notices()[0].text;
        EXPECT_NE(t.find("Subject: copy\n"), std::string::npos);
        // The header is expected in every case, so this comparison of two truth values checks both
        // directions: the body is present when whole is true and absent when it is false.
        EXPECT_EQ(t.find("the body line") != std::string::npos, k.whole) << t;
    }
}

TEST_F(Eom, CopyIsCutAfterTheLineThatPassesTheLimit)
{
    g_deliver_results = {{"/drop/ann", 3}};
    // Flag value 2 asks for the full message; a header-only copy would not come near the limit.
    transaction("<sender@client.example>", {local("ann"), local("ben")}, 2);
    EXPECT_EQ(message(long_body(300), nullptr), OK);
    ASSERT_EQ(notices().size(), 1u);
    const std::string t = notices()[0].text;
    std::string mark = "--------------Copy of message truncated at 20480 bytes--------------\n";
    size_t cut = t.find(mark);
    ASSERT_NE(cut, std::string::npos);
    // The copy starts right after the blank line that closes the headers of the last part, so the
    // difference to cut is the number of message bytes copied.
    size_t start = t.find("Content-Type: message/rfc822\n\n") + strlen("Content-Type: message/rfc822\n\n");
    size_t copied = cut - start;
    // Up to and including the first line that takes the total above 20480.
    EXPECT_GT(copied, 20480u);
    // The limit is tested after whole lines. If the total stands at exactly 20480, one more line
    // of 101 bytes is still copied, giving at most 20581.
    EXPECT_LE(copied, 20480u + 101u);
    EXPECT_EQ(t[cut - 1], '\n');
    std::string got = parse_dsn(t, root);
    // The parser prints the marker as one line of the inner message, so its trailing newline is
    // dropped for the search.
    EXPECT_NE(got.find("inner " + mark.substr(0, mark.size() - 1)), std::string::npos) << got;
}

TEST_F(Eom, MailBombScreenSkipsRecordsAndHonoursExceptions)
{
    using V = std::vector<std::string>;
    // Hits are recorded as sender and recipient without angle brackets, separated by one space.
    const std::string ann = "sender@client.example ann@mail.example.test",
                      bob = "sender@client.example bob@remote.example";
    // A screened recipient is dropped from delivery or queueing while the message is still
    // accepted with OK. Exceptions for the sender or the client's IP free both recipients, an
    // exception for a recipient frees just the matching one, and a pattern matching nobody gives
    // the same result as no exception.
    struct { const char *conf; V hits, delivered, queued; } cases[] = {
        {"", {ann, bob}, {"/drop/ben", "/var/files/log"}, {"<cy@remote.example>"}},
        {"bomb_exception_from *@client.example\n", {}, {"<ann@mail.example.test>", "/drop/ben", "/var/files/log"},
         {"<bob@remote.example>", "<cy@remote.example>"}},
        {"bomb_exception_to ann@*\n", {bob}, {"<ann@mail.example.test>", "/drop/ben", "/var/files/log"},
         {"<cy@remote.example>"}},
        {"bomb_exception_ip 10.1.2.*\n", {}, {"<ann@mail.example.test>", "/drop/ben", "/var/files/log"},
         {"<bob@remote.example>", "<cy@remote.example>"}},
        {"bomb_exception_to nobody@*\n", {ann, bob}, {"/drop/ben", "/var/files/log"}, {"<cy@remote.example>"}},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.conf);
        reconfigure(k.conf);
        g_queued.clear();
        g_delivered.clear();
        g_bomb_asked.clear();
        g_bomb_hits.clear();
        g_bomb_to = {"ann@mail.example.test", "bob@remote.example"};
        // Ann's path is an address here, unlike local("ann") with "/drop/ann", so that she is
        // screened at all. Ben and the log file have paths starting with "/" and pass unasked.
        transaction("<sender@client.example>",
                    {{"<ann@mail.example.test>", "ann*ann*fwd*0/0", "<ann@mail.example.test>", "", 0},
                     remote("bob@remote.example"), local("ben"), remote("cy@remote.example"),
                     {"/var/files/log", "xspecial <f@mail.example.test> 0/0 /var/files/log", "", "", 0}});
        EXPECT_EQ(message("Subject: x\n\nbody", nullptr), OK);
        EXPECT_EQ(g_bomb_hits, k.hits);
        EXPECT_EQ(g_delivered, k.delivered);
        ASSERT_EQ(g_queued.size(), 1u);
        EXPECT_EQ(g_queued[0].paths, k.queued);
        // Paths beginning with "/" are file targets: never screened.
        for (const std::string &q : g_bomb_asked) EXPECT_EQ(q.find(" /"), std::string::npos) << q;
        for (const std::string &h : k.hits)
            EXPECT_NE(mainlog().find("Detected possible mailbomb from " + h.substr(0, h.find(' ')) + " to " +
                                     h.substr(h.find(' ') + 1)),
                      std::string::npos);
    }
}

TEST_F(Eom, DiskFullNoticeGoesToTheAdministrator)
{
    nagadmin_dfull("/var/spool/full");
    ASSERT_EQ(g_queued.size(), 1u);
    const Queued &q = g_queued[0];
    EXPECT_EQ(q.paths, std::vector<std::string>{"<admin@mail.example.test>"});
    EXPECT_EQ(q.revpath, "<>");
    EXPECT_FALSE(lib_file_exists(file_tmp(NOTICE_CHAN)));
    // Stops at "Date: " because the date changes from run to run; the check resumes at the
    // Message-ID line.
    std::string want_head = "From: POSTMASTER@mail.example.test\nTo: <admin@mail.example.test>\nDate: ";
    EXPECT_EQ(q.text.compare(0, want_head.size(), want_head), 0) << q.text;
    EXPECT_NE(q.text.find("\nMessage-ID: <" + q.msgid + ">\nX-AutoResponder: mailer-daemon\nSubject: Disk full "
                          "crisis\n\nThe hardrive which /var/spool/full was being written to has run out\nof free "
                          "space. TRELK will not accept any further connections\nuntil more space has been freed up, "
                          "or min_space is lowered\n\n"),
              std::string::npos)
        << q.text;

    // An address without a user part is refused: nothing may be queued, but the log must name the
    // value. The wording is compared letter for letter, so a changed message has to be changed
    // here as well.
    struct { const char *conf; const char *log; } bad[] = {
        {"sysadmin @nowhere.example\n", "*** Error *** Disk full, but invalid sysdamin (@nowhere.example)"},
    };
    for (auto &k : bad) {
        configure(k.conf);
        g_queued.clear();
        nagadmin_dfull("/x");
        EXPECT_TRUE(g_queued.empty());
        EXPECT_FALSE(lib_file_exists(file_tmp(NOTICE_CHAN))); // the written notice goes too
        EXPECT_NE(mainlog().find(k.log), std::string::npos) << mainlog();
    }
    // Leaves no administrator configured, a case logged differently from an invalid one.
    configure("");
    g_queued.clear();
    nagadmin_dfull("/x");
    EXPECT_TRUE(g_queued.empty());
    EXPECT_NE(mainlog().find("*** Error *** Disk full, but no sysadmin to contact"), std::string::npos);
}

// The notices' queue writer of the event loop, holding each completion as
// the sync helper does until the queue files are on disk.
struct HeldNotice {
    // Holds the file's contents rather than its name, since the temporary file is already gone
    // when the test looks at the notice.
    std::string text, to;
    void (*done)(void *, int);
    void *arg;
};
// Kept at namespace scope because the hook is a plain function pointer and cannot capture a test's
// local variables.
std::vector<HeldNotice> held;
void hold_notice(const char *tmpfile, const char *, const char *, fwddata *fwds, int, const char *, const char *,
                 void (*done)(void *, int), void *arg)
{
    // Records the call without completing it; the notice counts as in flight until the test calls
    // done with the same arg. A call without recipients is stored with an empty address.
    held.push_back({slurp(tmpfile), fwds ? fwds->path : "", done, arg});
}

TEST_F(Eom, FinalReplyWaitsUntilTheMessagesNoticeIsQueued)
{
    // The second row shows that a notice that cannot be queued does not change the reply to the
    // message. In the third the message itself is refused, yet the reply still waits for the alert
    // to the administrator.
    struct {
        const char *name;
        Rcpt rcpt;
        void (*prepare)(Chan *);
        const char *reply, *subject, *to;
        int result; // the queue writer's result for the notice
    } cases[] = {
        {"success report", local("ann", NOTIFY_SUCCESS), nullptr, OK, "\nSubject: Mail status report\n",
         "<sender@client.example>", 1},
        {"success report that could not be queued", local("ann", NOTIFY_SUCCESS), nullptr, OK,
         "\nSubject: Mail status report\n", "<sender@client.example>", -1},
        {"loop alert of a refused message", remote("bob@remote.example"), [](Chan *ch) { ch->rcvd = 31; },
         "501 Command DATA found possible MX loop\r\n", "\nSubject: Possible message loop\n",
         "<admin@mail.example.test>", 1},
    };
    // Sends notices to hold_notice in place of the recording queue; it is reset after the loop so
    // that other tests find their notices in g_queued again.
    notice_queue_async_hook = hold_notice;
    for (auto &k : cases) {
        SCOPED_TRACE(k.name);
        held.clear();
        int64_t gen = totgen, que = totque;
        transaction("<sender@client.example>", {k.rcpt});
        EXPECT_EQ(message("Subject: x\n\nbody", k.prepare, 0), ""); // no reply yet
        ASSERT_EQ(held.size(), 1u);
        EXPECT_NE(held[0].text.find(k.subject), std::string::npos) << held[0].text;
        EXPECT_EQ(held[0].to, k.to);
        // Reading stays paused so that the client's next command cannot be handled before the
        // reply to this message has gone out.
        EXPECT_TRUE(fake.paused.count(C)); // nothing read meanwhile
        EXPECT_EQ(notice_inflight(C), 1);
        // Both temporary files are removed before the completion arrives, so the queue writer must
        // have taken what it needs during its call.
        EXPECT_FALSE(lib_file_exists(file_tmp(NOTICE_CHAN)));
        EXPECT_FALSE(lib_file_exists(file_tmp(C)));
        // The completion sends the reply and resumes reading within this call, so the checks can
        // follow directly.
        held[0].done(held[0].arg, k.result);
        EXPECT_EQ(fake.out[C], k.reply);
        EXPECT_FALSE(fake.paused.count(C));
        EXPECT_EQ(notice_inflight(C), 0);
        // Notices are counted on completion and only for a positive result: 1 raises both totals
        // by one, -1 leaves them alone.
        EXPECT_EQ(totgen - gen, k.result > 0 ? 1 : 0);
        EXPECT_EQ(totque - que, k.result > 0 ? 1 : 0);
        EXPECT_TRUE(g_queued.empty()); // the notice went through the loop's writer only
    }
    notice_queue_async_hook = nullptr;
}

} // namespace
