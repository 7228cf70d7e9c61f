// Unit tests of RCPT against the session tests' recording engine: the
// helpers (path_remove, cmd_rcpt_checkspaces, cmd_rfcvalid, NOTIFY and
// ORCPT, the fallback), what RCPT leaves in the session record (NOTIFY bits
// and ORCPT in the records, delayed-DSN records, the block-list codes after
// a recipient exception), the tarpit's longest hold and its release, and
// the relay decision when a finished lookup hands a recipient over.
#include <cstring>
#include <string>
#include <vector>

#include "../session/fake_engine.h"
#include "fwd.h"
#include "trelk/core/lib.h"
#include "rcpt.h"

// The QUIT text of cmd_misc.cpp names the host through the HELO module,
// which these tests do not link (QUIT is not used here).
std::string cmd_hosttext(int) { return "mail.example.test"; }

namespace {

// Runs RCPT on one session, channel 7. A test calls open first; without it chans[C] has no
// transaction to work on. The RcptHelpers tests need no session and use plain TEST.
struct RcptTest : SessionTree {
    static constexpr int C = 7;

    // Connects C from 127.0.0.1 and opens a transaction.
    void open(const std::string &extra)
    {
        // The configuration is read before the connection is made, so that connect and MAIL
        // already run under the extra lines.
        configure(extra);
        connect(C, "127.0.0.1", "client.example");
        ch()->domain = "client.example"; // as HELO leaves it
        ASSERT_EQ(line(C, "MAIL FROM:<s@sender.example>"), "250 Command MAIL OK\r\n");
    }
    // Looked up afresh on each call, so a test does not keep a pointer to a channel that has been
    // replaced.
    Chan *ch() { return chans[C]; }
    // The records of the chain, newest first.
    std::vector<fwddata *> records()
    {
        std::vector<fwddata *> r;
        for (fwddata *f = ch()->fwdfirst; f; f = f->next) r.push_back(f);
        return r;
    }
};

// One call removes one hop of the source route. With more hops left, the hop goes with its comma;
// the last hop goes with its colon, which leaves a plain address. Without a colon there is no
// route, so "<@only.example>" stays as it is.
TEST(RcptHelpers, PathRemove)
{
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"<@a.example,@b.example:u@d.example>", "<@b.example:u@d.example>"},
        {"<@a.example:u@d.example>", "<u@d.example>"},
        {"<@a.example,@b.example,@c.example:u@d.example>", "<@b.example,@c.example:u@d.example>"},
        {"<u@d.example>", "<u@d.example>"},
        {"<@only.example>", "<@only.example>"},
    };
    for (const Case &k : cases) {
        std::string s = k.in;
        path_remove(s);
        EXPECT_EQ(s, k.out) << k.in;
    }
}

// A local part with a blank is put in quotes, with or without angle brackets, and one already
// quoted is not quoted again. With no "@" the whole text counts as the local part.
TEST(RcptHelpers, CheckSpaces)
{
    struct Case {
        std::string in, out;
    } cases[] = {
        {"<a b@x.example>", "<\"a b\"@x.example>"},
        {"<ab@x.example>", "<ab@x.example>"},
        {"<\"a b\"@x.example>", "<\"a b\"@x.example>"},
        {"a b@x.example", "\"a b\"@x.example"},
        {"<a b>", "<\"a b\">"},
    };
    for (const Case &k : cases) {
        std::string s = k.in;
        cmd_rcpt_checkspaces(s);
        EXPECT_EQ(s, k.out) << k.in;
    }
    // The input has 1213 characters: the bracket, 600, the blank, 600 and the 11 of "@x.example>".
    // The result must have exactly RCPT_QUOTEDMAX of them and still begin with the bracket and the
    // added quote.
    std::string big = "<" + std::string(600, 'a') + " " + std::string(600, 'b') + "@x.example>";
    cmd_rcpt_checkspaces(big);
    EXPECT_EQ(big.size(), (size_t)RCPT_QUOTEDMAX);
    EXPECT_EQ(big.substr(0, 2), "<\"");
}

// The path must stand in angle brackets, with dots neither first, last nor doubled in a name, and
// blanks only inside closed quotes. A source route needs its colon and an address behind it.
// Control bytes and bytes above 127 are refused. In the last two cases the "@" ends the hex
// escape; a letter from a to f there would be read as part of it.
TEST(RcptHelpers, RfcValid)
{
    struct Case {
        const char *addr;
        int valid;
    } cases[] = {
        {"<a@b.example>", 1},
        {"<first.last+tag@mail.b.example>", 1},
        {"<\"a b\"@b.example>", 1},
        {"<\"a\\\"b\"@b.example>", 1},
        {"<a@[127.0.0.1]>", 1},
        {"<@hop.example:a@b.example>", 1},
        {"<@hop.example,@hop2.example:a@b.example>", 1},
        {"<|prog@b.example>", 1},
        {"<a/b@b.example>", 1},
        {"<a@b.example.>", 0},
        {"<a..b@b.example>", 0},
        {"<.a@b.example>", 0},
        {"<a b@b.example>", 0},
        {"<a@b@c.example>", 0},
        {"<a@b..example>", 0},
        {"<a(b@b.example>", 0},
        {"<\"open@b.example>", 0},
        {"<a@[1.2.3.4>", 0},
        {"<@hop.example:>", 0},
        {"<@hop.example a@b.example>", 0},
        {"<a@>", 0},
        {"<@b.example>", 0},
        {"<>", 0},
        {"a@b.example", 0},
        {"<a\x01@b.example>", 0},
        {"<\xc3\xa9@b.example>", 0},
    };
    for (const Case &k : cases) EXPECT_EQ(cmd_rfcvalid(k.addr), k.valid) << k.addr;
}

// The bits are 0x08 never, 0x10 success, 0x20 failure and 0x40 delay, so "success,failure" gives
// 0x30. Values are taken from left to right and a refusal does not undo the earlier ones:
// "success,never" fails but leaves 0x10. Keywords match in either case, and the ORCPT value is
// stored in lower case.
TEST_F(RcptTest, NotifyAndOrcptParameters)
{
    open("");
    struct Case {
        std::vector<const char *> params;
        int flags;
        const char *orcpt;
        const char *reply; // of the last parameter; "" when all were accepted
    } cases[] = {
        {{"NOTIFY=success,failure"}, 0x30, "", ""},
        {{"notify=NEVER"}, 0x08, "", ""},
        {{"NOTIFY=delay", "ORCPT=RFC822;A@B.Example"}, 0x40, "rfc822;a@b.example", ""},
        {{"X-OTHER=1", ""}, 0, "", ""},
        {{"NOTIFY=success,never"}, 0x10, "", "501 NOTIFY=NEVER cannot be used with other notify values\r\n"},
        {{"NOTIFY=never,delay"}, 0x08, "", "501 NOTIFY=NEVER cannot be used with other notify values\r\n"},
        {{"NOTIFY=success", "NOTIFY=failure"}, 0x10, "", "501 Multiple NOTIFY commands are not permitted\r\n"},
        {{"NOTIFY=sometimes"}, 0, "", "501 Unknown NOTIFY value sometimes\r\n"},
        {{"ORCPT=x", "ORCPT=y"}, 0, "x", "501 Multiple ORCPT commands are not permitted\r\n"},
        {{"ORCPT="}, 0, "", "501 ORCPT requires a value\r\n"},
    };
    for (const Case &k : cases) {
        // The cases share one session, and a NOTIFY or ORCPT already stored makes the next one a
        // forbidden repeat, so both are emptied before each case.
        ch()->e_rcpt.flags = 0;
        ch()->e_rcpt.orcpt.clear();
        fake.out[C].clear();
        int last = 1;
        for (const char *p : k.params) last = cmd_rcpt_param(C, p);
        // An accepted parameter returns 1 and writes nothing; a refused one returns 0 and has sent
        // its own 501. Only the last return value is compared.
        EXPECT_EQ(last, *k.reply ? 0 : 1) << k.params[0];
        EXPECT_EQ(ch()->e_rcpt.flags, k.flags) << k.params[0];
        EXPECT_EQ(ch()->e_rcpt.orcpt, k.orcpt) << k.params[0];
        EXPECT_EQ(fake.out[C], k.reply) << k.params[0];
    }
}

TEST_F(RcptTest, RecordsCarryTheDsnDataOfTheirRcpt)
{
    open("relay_to remote.example\n");
    EXPECT_EQ(line(C, "RCPT TO:<a@remote.example> NOTIFY=success,failure ORCPT=rfc822;orig@x.example"),
              "250 Command RCPT (remote) OK\r\n");
    // The second RCPT has no parameters, so any flag or ORCPT found in its record would be left
    // over from the first. Its capitals show that relay_to matches domains in either case while
    // the record keeps the spelling.
    EXPECT_EQ(line(C, "RCPT TO:<b@Remote.Example>"), "250 Command RCPT (remote) OK\r\n");
    auto r = records();
    ASSERT_EQ(r.size(), 2u);
    // Records are linked in at the front, so r[1] belongs to the first RCPT and r[0] to the
    // second.
    EXPECT_EQ(r[1]->path, "<a@remote.example>");
    EXPECT_EQ(r[1]->flags, 0x30);
    EXPECT_EQ(r[1]->orcpt, "rfc822;orig@x.example");
    EXPECT_EQ(r[1]->rcpt, "<a@remote.example>");
    EXPECT_EQ(r[0]->flags, 0);
    EXPECT_EQ(r[0]->orcpt, "");
    EXPECT_EQ(r[0]->rcpt, "<b@Remote.Example>");
    EXPECT_EQ(ch()->rcpts, 2);
    EXPECT_EQ(ch()->remrcpts, 2);
}

// With delay_badrcpt a refused recipient gets a 250, and the refusal text goes into the uinfo of a
// record of its own, to be reported later.
TEST_F(RcptTest, DelayedRecordsNameTheirOwnRecipient)
{
    open("relay_to remote.example\nmax_rcpts 2\ndelay_badrcpt true\n");
    EXPECT_EQ(line(C, "RCPT TO:<a@remote.example> NOTIFY=never"), "250 Command RCPT (remote) OK\r\n");
    EXPECT_EQ(line(C, "RCPT TO:<c@elsewhere.example> NOTIFY=success"), "250 Command RCPT accepted\r\n");
    // Accepted although max_rcpts is 2 and this is the third RCPT: the refused c was not counted.
    // The next one, d, is then over the limit.
    EXPECT_EQ(line(C, "RCPT TO:<b@remote.example>"), "250 Command RCPT (remote) OK\r\n");
    EXPECT_EQ(line(C, "RCPT TO:<d@remote.example> NOTIFY=delay"), "250 Command RCPT accepted\r\n");
    auto r = records();
    // From the newest to the oldest: d, b, c, a. The refused ones are r[0] and r[2].
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[2]->path, "<c@elsewhere.example>");
    EXPECT_EQ(r[2]->uinfo, "501 Recipient is not local, and you do not have relay permission");
    EXPECT_EQ(r[2]->cur, 1);
    EXPECT_EQ(r[2]->flags, 0x10);
    EXPECT_EQ(r[0]->path, "<d@remote.example>");
    EXPECT_EQ(r[0]->rcpt, "<d@remote.example>");
    EXPECT_EQ(r[0]->uinfo, "501 Too many recipients for this message");
    EXPECT_EQ(r[0]->cur, 1);
    EXPECT_EQ(r[0]->flags, 0); // refused before its parameters: not the NOTIFY bits of the RCPT before
    EXPECT_EQ(ch()->rcpts, 2);
    EXPECT_EQ(ch()->remrcpts, 2);
}

TEST_F(RcptTest, RecipientExceptionIsUndone)
{
    open("rbl_reject zone.example\nrbl_except_rcpt zone.example ok@remote.example\nrelay_to remote.example\n");
    datalist *d = new datalist{};
    d->num1 = RBL_REJECT;
    d->string1 = strdup("zone.example");
    ch()->rblrules = d;
    // The rule is planted by hand, without a block-list query, so cmd_rblaction has to be called
    // to work out the channel's rblaction from it.
    cmd_rblaction(C);
    EXPECT_EQ(line(C, "RCPT TO:<ok@remote.example>"), "250 Command RCPT (remote) OK\r\n");
    // The exception holds for one recipient only. Rule and action must be back at RBL_REJECT after
    // the RCPT, or the next recipient would slip through; the order of the two RCPTs is what tests
    // this.
    EXPECT_EQ(ch()->rblrules->num1, RBL_REJECT);
    EXPECT_EQ(ch()->rblaction, RBL_REJECT);
    EXPECT_EQ(line(C, "RCPT TO:<other@remote.example>"), "520 Command RCPT rejected. RBL rejection activated\r\n");
}

// A count of 300 against a start of 5 asks for a hold far beyond the limit, so the wake-up time
// must show the cap of 60 seconds.
TEST_F(RcptTest, TarpitHoldsAtMostSixtySeconds)
{
    open("relay_to remote.example\ntarpit_start 5\n");
    ch()->rcptct = 300;
    // The clock is read before the RCPT for the lower bound and again after it for the upper one.
    // Both checks therefore hold even if a second passes in between.
    int before = (int)lib_timesec();
    // A held RCPT sends nothing yet; the channel is paused and the parameter waits in tarparam.
    EXPECT_EQ(line(C, "RCPT TO:<a@remote.example> NOTIFY=delay"), "");
    EXPECT_TRUE(fake.paused.count(C));
    EXPECT_GE(ch()->wakeup - before, 60);
    EXPECT_LE(ch()->wakeup - (int)lib_timesec(), 60);
    // Not yet due: nothing happens.
    cmd_tarpit();
    EXPECT_EQ(fake.out[C], "");
    // Due: released and answered, the held parameter included.
    ch()->wakeup = before - 1;
    // The wake-up time was moved into the past, so the release is tested without waiting a minute.
    cmd_tarpit();
    EXPECT_FALSE(fake.paused.count(C));
    EXPECT_EQ(fake.out[C], "250 Command RCPT (remote) OK\r\n");
    EXPECT_TRUE(ch()->tarparam.empty());
    ASSERT_EQ(records().size(), 1u);
    EXPECT_EQ(records()[0]->flags, 0x40);
    EXPECT_EQ(ch()->rcptct, 302); // held and replayed: counted twice
}

TEST_F(RcptTest, HeldCommandOfAClosedSessionIsDropped)
{
    open("relay_to remote.example\ntarpit_start 5\n");
    ch()->rcptct = 10;
    line(C, "RCPT TO:<a@remote.example>");
    ASSERT_FALSE(ch()->tarparam.empty());
    // Closing the session must drop the held parameter, or the release would run the RCPT on a
    // session that is gone.
    cmd_event(C, nullptr, CE_CLOSE);
    // A wake-up time of 0 is long past, so the silence below comes from the dropped command and
    // not from a hold that is still running.
    ch()->wakeup = 0;
    fake.out[C].clear();
    cmd_tarpit();
    EXPECT_EQ(fake.out[C], "");
    EXPECT_TRUE(ch()->tarparam.empty());
    EXPECT_EQ(ch()->fwdfirst, nullptr);
}

// The last argument 1 marks a call from a finished lookup, where nusers and upto belong to the
// caller and must come back unchanged. Only the recipient with upto 1 is answered; with upto 2 the
// relay decision is still taken, but silently.
TEST_F(RcptTest, RelayDecisionFromLookupLeavesCountersAlone)
{
    open("relay_to remote.example\n");
    struct Case {
        int upto;
        const char *domain;
        const char *reply;
    } cases[] = {
        {1, "remote.example", "250 Command RCPT (remote) OK\r\n"},
        {2, "remote.example", ""},
        {1, "other.example", "551 Command RCPT User not local and relaying not permitted from you (127.0.0.1)\r\n"},
        {2, "other.example", ""},
    };
    for (const Case &k : cases) {
        ch()->nusers = 2;
        ch()->upto = k.upto;
        fake.out[C].clear();
        std::string addr = std::string("u") + std::to_string(k.upto) + "@" + k.domain;
        cmd_rcpt_remote(C, addr.c_str(), k.domain, 1);
        EXPECT_EQ(fake.out[C], k.reply) << addr;
        EXPECT_EQ(ch()->nusers, 2);
        EXPECT_EQ(ch()->upto, k.upto);
    }
    auto r = records();
    // Four calls leave two records: both addresses at remote.example, the silent one included, and
    // neither of those at other.example. The address came in without brackets and is stored with
    // them.
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0]->path, "<u2@remote.example>");
    EXPECT_EQ(ch()->remrcpts, 2);
}

TEST_F(RcptTest, GatewayRuleNeedsADomain)
{
    open("relay_to_gateway true\ngateway gw.example 127.0.0.9\n");
    fake.out[C].clear();
    cmd_rcpt_remote(C, "<x@gw.example>", "gw.example", 0);
    EXPECT_EQ(fake.out[C], "250 Command RCPT (remote) OK\r\n");
    // Whether a reply is sent depends on upto, so the counters are reset to let the second call
    // answer for itself.
    ch()->nusers = ch()->upto = 0;
    fake.out[C].clear();
    cmd_rcpt_remote(C, "<x>", "", 0);
    EXPECT_EQ(fake.out[C], "551 Command RCPT User not local and relaying not permitted from you (127.0.0.1)\r\n");
}

TEST_F(RcptTest, Fallback)
{
    open("fallback_address virt.example <catch@virt.example>\nfallback_address *.example other@x.example\n"
         "fallback_address noblank\n");
    struct Case {
        const char *addr, *before, *after;
    } cases[] = {
        {"joe@virt.example", "", "<catch@virt.example>"},
        {"catch@virt.example", "", ""},
        {"joe@sub.example", "", "<other@x.example>"},
        {"joe@sub.example", "<first@x.example>", "<first@x.example>\a<other@x.example>"},
        {"joe@test.invalid", "", ""},
    };
    for (const Case &k : cases) {
        ch()->fallback = k.before;
        cmd_rcpt_getfallback(C, k.addr);
        EXPECT_EQ(ch()->fallback, k.after) << k.addr;
    }
}

} // namespace
