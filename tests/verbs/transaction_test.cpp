// What MAIL records in the session record and what RSET and a new MAIL
// clear again: the block-list exception marks and the action in force, the
// sender action of bad_mail, the MAIL parameter bits, the virus-scan choice
// and the received counter. The engine is the session tests' recording fake.
#include <cstring>
#include <tuple>
#include <vector>

#include "../session/fake_engine.h"
#include "stats.h"
#include "tcp.h"
#include "verbs.h"

// The relay packets' view of the engine (no packet is opened in these
// tests) is installed by session_test_wire (wire.cpp).

namespace {

using Transaction = SessionTree;

// The action codes of the channel's hits, in list order.
std::vector<int> codes(int c)
{
    // Entries keep their place in the list and an excepted hit shows its code negated, so {3, -5}
    // means that the first hit still counts and the second is excepted.
    std::vector<int> v;
    for (datalist *d = chans[c]->rblrules; d; d = d->next) v.push_back(d->num1);
    return v;
}

const int C = 7;

} // namespace

TEST_F(Transaction, BlockListExceptionsLastOneTransaction)
{
    configure("rbl_except_mail zone1.example *@friend.example\n"
              "rbl_except_envelope zone2.* *@env.example,*@friend.example\n");
    fake.rules[C] = hits({{3, "zone1.example", nullptr}, {5, "zone2.example", "catch@x.example"}});
    connect(C, "10.3.0.1", "peer.example");
    ASSERT_EQ(line(C, "HELO h.example").substr(0, 3), "250");
    // With both hits live the action in force is 5, the state that each RSET below has to bring
    // back.
    ASSERT_EQ(chans[C]->rblaction, 5);

    struct Step {
        const char *cmd;
        std::vector<int> codes;
        int action;
    };
    // The steps share one channel and run in order, so each expectation also proves that the marks
    // of the step before are gone.
    const Step steps[] = {
        {"MAIL FROM:<a@env.example>", {3, -5}, 3},
        {"RSET", {3, 5}, 5},
        {"MAIL FROM:<a@friend.example>", {-3, -5}, 0},
        {"RSET", {3, 5}, 5},
        {"MAIL FROM:<a@other.example>", {3, 5}, 5},
        {"RSET", {3, 5}, 5},
        // A refused MAIL after the exceptions: the next MAIL starts clean.
        {"MAIL FROM:<a@friend.example> BODY=bad", {-3, -5}, 0},
        {"MAIL FROM:<b@other.example>", {3, 5}, 5},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.cmd);
        // The reply is not compared, because one of the steps is a MAIL that is refused.
        line(C, s.cmd);
        EXPECT_EQ(codes(C), s.codes);
        EXPECT_EQ(chans[C]->rblaction, s.action);
    }
    // The last step leaves both hits live, so the rule text is that of the hit with code 5.
    EXPECT_STREQ(chans[C]->rblrule, "catch@x.example");
}

TEST_F(Transaction, MailRecordsAndRsetClears)
{
    configure("bad_mail reject *@bad.example,*@worse.example\nbad_mail vanish *@worse.example\n"
              "domain_vscan_combine OR\ndomain_vscan_do *.scan.example\n");
    connect(C, "10.3.0.2", "peer.example");
    ASSERT_EQ(line(C, "EHLO h.example").substr(0, 4), "250-");
    struct Case {
        const char *mail;
        int mailaction, bitflags, vscan;
        const char *envid;
    };
    // Both masks with a BODY parameter contain 0x80, while RET=FULL alone gives 0x02. The final
    // case, an empty sender, shows that nothing of the earlier transactions is carried over.
    const Case cases[] = {
        {"MAIL FROM:<a@good.example>", 0, 0, 0, ""},
        {"MAIL FROM:<a@bad.example> BODY=8BITMIME", 1, 0x81, 0, ""},
        {"MAIL FROM:<a@worse.example> BODY=7BIT RET=HDRS", 2, 0x84, 0, ""},
        {"MAIL FROM:<a@x.scan.example> RET=FULL ENVID=id1", 0, 0x02, 2, "id1"},
        {"MAIL FROM:<>", 0, 0, 0, ""},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.mail);
        // The counters are running totals, so the test compares differences, not absolute values.
        int64_t before = totrcv;
        // A sender with a bad_mail action still gets the 250 reply; the action is just recorded in
        // the channel here.
        ASSERT_EQ(line(C, k.mail), "250 Command MAIL OK\r\n");
        EXPECT_EQ(chans[C]->mailaction, k.mailaction);
        EXPECT_EQ(chans[C]->bitflags, k.bitflags);
        EXPECT_EQ(chans[C]->domvscanskip, k.vscan);
        EXPECT_EQ(chans[C]->envid, k.envid);
        EXPECT_EQ(chans[C]->ctstate, 1);
        EXPECT_EQ(totrcv, before + 1);
        int64_t unk = totunk;
        ASSERT_EQ(line(C, "RSET"), "250 Command RSET OK\r\n");
        // Dropping a MAIL that has no recipients yet adds one to this counter.
        EXPECT_EQ(totunk, unk + 1);
        EXPECT_EQ(chans[C]->revpath, "");
        EXPECT_EQ(chans[C]->mailaction, 0);
        EXPECT_EQ(chans[C]->bitflags, 0);
        EXPECT_EQ(chans[C]->envid, "");
        EXPECT_EQ(chans[C]->ctstate, 0);
        EXPECT_EQ(chans[C]->domain, "h.example"); // RSET keeps the HELO name
    }
    // The log gives the channel in two digits, so C = 7 appears as 07.
    EXPECT_NE(mainlog().find(" in=07: No recipients for message from <a@bad.example>"), std::string::npos);
}

TEST(FixBrackets, AddsMissingBrackets)
{
    const std::pair<const char *, const char *> cases[] = {
        {"a@b.example", "<a@b.example>"},
        {"<a@b.example>", "<a@b.example>"},
        {"a@b.example SIZE=10", "<a@b.example> SIZE=10"},
        {"\"a b\"@c.example x", "<\"a b\"@c.example> x"},
        {"", "<>"},
    };
    for (auto &[in, want] : cases) {
        // The text is changed in place and can grow by two characters, so each case needs a
        // writable copy with room to spare.
        char bf[64];
        snprintf(bf, sizeof bf, "%s", in);
        cmd_fixbrackets(bf);
        EXPECT_STREQ(bf, want) << in;
    }
}

namespace {
std::vector<std::string> asked; // domains the queue was asked for
int queue_answer = 0;
int fake_forcedom(const char *domain)
{
    // Stored as a string, so the record stays valid after the caller's pointer is gone.
    asked.push_back(domain);
    return queue_answer;
}
} // namespace

TEST_F(Transaction, EtrnRepliesWithWhatTheQueueAnswers)
{
    connect(C, "10.3.0.3", "peer.example");
    que_forcedom_hook = fake_forcedom;
    asked.clear();
    // The sign of the queue's answer picks the reply: above zero 250 with the count, zero 251,
    // below zero 459. One leading @ is removed for the queue, so @@x.example is asked as
    // @x.example, while the reply repeats the argument as it was typed.
    const std::tuple<int, const char *, const char *, const char *> cases[] = {
        {3, "ETRN @dom.example", "dom.example", "250 Command ETRN OK. 3 messages queued for @dom.example\r\n"},
        {0, "ETRN dom.example", "dom.example", "251 Command ETRN OK. No messages for dom.example\r\n"},
        {-1, "ETRN *", "*", "459 Command ETRN will have no effect: messages already being sent to *\r\n"},
        {1, "ETRN @@x.example", "@x.example", "250 Command ETRN OK. 1 messages queued for @@x.example\r\n"},
    };
    for (auto &[answer, cmd, query, reply] : cases) {
        SCOPED_TRACE(cmd);
        queue_answer = answer;
        EXPECT_EQ(line(C, cmd), reply);
        // Calling back() on an empty vector is undefined, so the case stops here if the hook was
        // not called.
        ASSERT_FALSE(asked.empty());
        EXPECT_EQ(asked.back(), query);
    }
    // The hook is global; clearing it keeps later tests from reaching the fake.
    que_forcedom_hook = nullptr;
}

TEST_F(Transaction, HelpNamesNoProductUnderHideself)
{
    connect(C, "10.3.0.4", "peer.example");
    hideself = 1;
    EXPECT_EQ(line(C, "HELP helo"), "214-HELO <hostname>\r\n214-Lets the SMTP server know who you are.\r\n214 OK\r\n");
    EXPECT_EQ(line(C, "HELP EHLO"), "214-EHLO <hostname>\r\n214-Lets the SMTP server know who you are, and that "
                                     "you are happy with ESMTP.\r\n214 OK\r\n");
    hideself = 0;
}
