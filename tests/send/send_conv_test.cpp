// The outbound SMTP conversation against scripted replies: capabilities,
// the MAIL and RCPT lines with their parameters, the HELO fall-back,
// STARTTLS demands, AUTH PLAIN, refusals, lost connections, the final
// reply after DATA and the follow-on file over RSET.
#include <fstream>
#include <string>
#include <vector>

#include "send_fixture.h"
#include "queue.h"
#include "tcp.h"

namespace {

// Writes queue pair n with recipient lines for domain remote.example.
void put_pair(int n, const std::string &body = "Subject: x\n\nbody\n")
{
    // The temporary stream is closed at the end of the statement, so the index is fully on disk
    // before the next step. The recipient is in remote.example, which lets a pair follow another
    // delivery to that domain.
    std::ofstream(file_qidx(n)) << "comment: TRELK v1 que entry\nformat: 1.0\narchive: 0\nitmsize: 10\nmsgid: x@y\n"
                                   "domain: test.example\nlastdate: 1\nlasttime: 01/01 00:00:00\narrived: 1\n"
                                   "revpath: <alice@test.example>\nflags: 0\nenvid: ?\n"
                                   "fwd: <z@remote.example> 0 0 ? 0 (null)\n";
    std::ofstream(file_qitm(n)) << body;
    // Comes after both files are written, so the queue never learns of a half-made pair.
    que_remember(n);
}

} // namespace

// Plays the remote server: each send_step call feeds one reply line to a delivery slot, and
// take(c) returns what the sender has written since the last take. greet() leads up to the sent
// EHLO and ehlo() answers it, after which the replies go to MAIL, RCPT, DATA and the final dot in
// turn. Results are read from the slot in outs and from the recorded bounces. Tests that play
// several conversations call SetUp again between them, so that counts such as net.bounces start
// afresh.
class ConvTest : public SendTest {
protected:
    // Channel of the current connection, unset until greet() has run.
    int c = -1;
    // A delivery to remote.example through a gateway, greeted by the peer.
    int greet(const std::string &extra = "")
    {
        // The gateway gives a fixed address, so the first step can be the banner. Without one, a
        // delivery first needs a step with the list of addresses, as in
        // LostBeforeMailTriesTheNextAddress.
        conf("gateway remote.example 127.0.2.91\n" + extra);
        int n = start("remote.example");
        c = last_chan();
        send_step(n, "220 peer ESMTP");
        return n;
    }
    // Queue file 7 delivered (up to the reply to its final dot) with file 8
    // of the same domain waiting; the slot.
    int follow_on()
    {
        int n = greet();
        put_pair(7);
        put_pair(8);
        // Enters file 8 under the same domain, which makes it a candidate for the connection once
        // file 7 is done.
        que_addentry("remote.example", 8, 0, 0, 10);
        ehlo(n, {});
        // These answer MAIL, RCPT and DATA in that order.
        for (const char *reply : {"250 ok", "250 ok", "354 go"}) send_step(n, reply);
        // Discards the output up to the final dot, so that the next take shows just what file 8
        // causes.
        take(c);
        send_step(n, "250 queued");
        return n;
    }
    // The EHLO reply with the capability lines caps.
    void ehlo(int n, const std::vector<std::string> &caps)
    {
        if (caps.empty()) {
            send_step(n, "250 peer");
            return;
        }
        send_step(n, "250-peer");
        // A hyphen after the code announces more lines and a blank ends the reply. For
        // {"8BITMIME", "DSN"} the lines are "250-8BITMIME" and "250 DSN".
        for (size_t i = 0; i < caps.size(); i++) send_step(n, ((i + 1 < caps.size() ? "250-" : "250 ") + caps[i]).c_str());
    }
};

TEST_F(ConvTest, CapabilityLines)
{
    struct Case {
        const char *line;
        int b8, dsn, tls, plain;
    } cases[] = {
        {"250-8BITMIME", 1, 0, 0, 0},  {"250 dsn", 0, 1, 0, 0},        {"250-STARTTLS", 0, 0, 1, 0},
        {"250-AUTH LOGIN PLAIN", 0, 0, 0, 1}, {"250-auth plain", 0, 0, 0, 1}, {"250-AUTH LOGIN CRAM-MD5", 0, 0, 0, 0},
        {"250-8BITMIME extra", 0, 0, 0, 0}, {"250-SIZE 1000", 0, 0, 0, 0}, {"250", 0, 0, 0, 0},
        {"250-AUTH=PLAIN", 0, 0, 0, 0},
    };
    for (const Case &k : cases) {
        // A fresh slot for each line, so a flag set by one row cannot help the next.
        Out o{};
        send_caps(o, k.line);
        EXPECT_EQ(o.got8bit, k.b8) << k.line;
        EXPECT_EQ(o.gotdsn, k.dsn) << k.line;
        EXPECT_EQ(o.gottls, k.tls) << k.line;
        EXPECT_EQ(o.gotauthplain, k.plain) << k.line;
    }
}

TEST_F(ConvTest, MultiLineEhloReplyThenMail)
{
    int n = greet();
    EXPECT_EQ(take(c), "EHLO test.example\r\n");
    send_step(n, "250-peer");
    send_step(n, "250-SIZE 1000");
    send_step(n, "250-8BITMIME");
    // Continuation lines are only collected: the state stays and nothing is sent until the line
    // with a blank after the code.
    EXPECT_EQ(outs[n].state, S_HELO_R);
    EXPECT_EQ(take(c), "");
    send_step(n, "250 DSN");
    EXPECT_EQ(outs[n].got8bit, 1);
    EXPECT_EQ(outs[n].gotdsn, 1);
    EXPECT_EQ(outs[n].connections, 1);
    EXPECT_EQ(outs[n].state, S_FROM_R);
    EXPECT_EQ(take(c), "MAIL FROM:<alice@test.example>\r\n");
}

TEST_F(ConvTest, MailFromLines)
{
    struct Case {
        int flags, b8, dsn, esmtp, bare;
        const char *conf, *envid, *revpath, *line;
    } cases[] = {
        {0, 1, 1, 1, 1, "", "", "<a@b.example>", "MAIL FROM:<a@b.example>"},
        {MF_8BIT, 1, 0, 1, 1, "", "", "<a@b.example>", "MAIL FROM:<a@b.example> BODY=8BITMIME"},
        {MF_8BIT, 0, 0, 1, 1, "", "", "<a@b.example>", "MAIL FROM:<a@b.example>"},
        {MF_8BIT | MF_RETFULL, 1, 1, 1, 1, "use_fromsize true\n", "env-1", "<a@b.example>",
         "MAIL FROM:<a@b.example> BODY=8BITMIME RET=FULL ENVID=env-1 SIZE=1234"},
        {MF_RETHDRS, 0, 1, 1, 1, "", "", "<a@b.example>", "MAIL FROM:<a@b.example> RET=HDRS"},
        {MF_RETFULL | MF_RETHDRS, 0, 1, 1, 1, "", "", "<a@b.example>", "MAIL FROM:<a@b.example> RET=FULL"},
        {MF_RETFULL, 0, 0, 1, 1, "use_fromsize true\n", "e", "<a@b.example>", "MAIL FROM:<a@b.example> SIZE=1234"},
        {MF_8BIT | MF_RETFULL, 1, 1, 0, 1, "use_fromsize true\n", "e", "<a@b.example>", "MAIL FROM:<a@b.example>"},
        {0, 0, 0, 1, 1, "", "", "<@r.example:a@b.example>", "MAIL FROM:<a@b.example>"},
        {0, 0, 0, 1, 0, "", "", "<@r.example:a@b.example>", "MAIL FROM:<@r.example:a@b.example>"},
        {0, 0, 0, 1, 1, "", "", "<>", "MAIL FROM:<>"},
    };
    for (const Case &k : cases) {
        // Loaded anew for each row, since use_fromsize differs between them.
        conf(k.conf);
        Out o{};
        o.flags = k.flags;
        o.got8bit = k.b8;
        o.gotdsn = k.dsn;
        o.esmtp = k.esmtp;
        o.triedbarefrom = k.bare;
        o.envid = k.envid;
        o.revpath = k.revpath;
        o.size = 1234;
        EXPECT_EQ(send_mailfrom(o), k.line);
    }
    // The option is on and esmtp is set here, so the zero size alone keeps SIZE out.
    conf("use_fromsize true\n");
    Out o{};
    o.esmtp = 1;
    o.revpath = "<a@b.example>";
    EXPECT_EQ(send_mailfrom(o), "MAIL FROM:<a@b.example>"); // size 0: no SIZE
}

TEST_F(ConvTest, RcptToLines)
{
    struct Case {
        int flags, dsn, esmtp;
        const char *orcpt, *line;
    } cases[] = {
        {NOTIFY_SUCCESS | NOTIFY_FAILURE | NOTIFY_DELAY, 1, 1, "", "RCPT TO:<r@x.example> NOTIFY=SUCCESS,DELAY,FAILURE"},
        {NOTIFY_FAILURE | NOTIFY_SUCCESS, 1, 1, "", "RCPT TO:<r@x.example> NOTIFY=SUCCESS,FAILURE"},
        {NOTIFY_DELAY, 1, 1, "", "RCPT TO:<r@x.example> NOTIFY=DELAY"},
        {NOTIFY_NEVER | NOTIFY_SUCCESS | NOTIFY_DELAY, 1, 1, "", "RCPT TO:<r@x.example> NOTIFY=NEVER"},
        {NOTIFY_FAILURE, 1, 1, "rfc822;o@y.example", "RCPT TO:<r@x.example> NOTIFY=FAILURE ORCPT=rfc822;o@y.example"},
        {0, 1, 1, "rfc822;o@y.example", "RCPT TO:<r@x.example> ORCPT=rfc822;o@y.example"},
        {0x400, 1, 1, "", "RCPT TO:<r@x.example>"},
        {NOTIFY_FAILURE, 0, 1, "rfc822;o@y.example", "RCPT TO:<r@x.example>"},
        {NOTIFY_FAILURE, 1, 0, "rfc822;o@y.example", "RCPT TO:<r@x.example>"},
    };
    for (const Case &k : cases) {
        Out o{};
        o.gotdsn = k.dsn;
        o.esmtp = k.esmtp;
        fwddata f{};
        f.path = "<r@x.example>";
        f.flags = k.flags;
        f.orcpt = k.orcpt;
        EXPECT_EQ(send_rcptto(o, &f), k.line);
    }
}

TEST_F(ConvTest, RcptLinesWithDsnInTheConversation)
{
    // The channel's list holds the recipients in the reverse order of the file.
    net.index.rcpts = {rc("<b@remote.example>", NOTIFY_NEVER),
                       rc("<a@remote.example>", NOTIFY_FAILURE | NOTIFY_DELAY | NOTIFY_SUCCESS, "rfc822;a@remote.example")};
    int n = greet();
    take(c);
    // DSN is announced here, otherwise the recipients' parameters would be left out.
    ehlo(n, {"DSN"});
    take(c);
    send_step(n, "250 sender ok");
    // The recipient listed last above is offered first, each with its own parameters.
    EXPECT_EQ(take(c), "RCPT TO:<a@remote.example> NOTIFY=SUCCESS,DELAY,FAILURE ORCPT=rfc822;a@remote.example\r\n");
    send_step(n, "250 ok");
    EXPECT_EQ(take(c), "RCPT TO:<b@remote.example> NOTIFY=NEVER\r\n");
}

TEST_F(ConvTest, HeloFallbackAfterRefusedEhlo)
{
    int n = greet();
    take(c);
    send_step(n, "500 what is EHLO");
    EXPECT_EQ(take(c), "HELO test.example\r\n");
    // From here on the session counts as plain SMTP, so later commands carry no extension
    // parameters.
    EXPECT_EQ(outs[n].esmtp, 0);
    send_step(n, "250 hello");
    EXPECT_EQ(take(c), "MAIL FROM:<alice@test.example>\r\n");
}

TEST_F(ConvTest, EhloNameIsTheSendersHostDomain)
{
    // Must be set before greet(), which starts the delivery. A sender domain that is not used as a
    // host name, like elsewhere.example below, falls back to test.example.
    net.index.revpath = "<alice@other.example>";
    greet();
    EXPECT_EQ(take(c), "EHLO other.example\r\n");
    SetUp();
    net.index.revpath = "<alice@elsewhere.example>";
    greet();
    EXPECT_EQ(take(c), "EHLO test.example\r\n");
}

TEST_F(ConvTest, HeloAlsoRefusedIsRetried)
{
    int n = greet();
    send_step(n, "500 no EHLO");
    // Answers the HELO that followed the refused EHLO. The 4xx makes it a retry, and the bounce
    // carries the server's text plus domain and address.
    send_step(n, "421 busy");
    ASSERT_EQ(net.bounces.size(), 1u);
    EXPECT_EQ(net.bounces[0].state, F_RETRY);
    EXPECT_EQ(net.bounces[0].reason, "421 busy (from remote.example:127.0.2.91)");
    EXPECT_EQ(outs[n].state, S_FREE);
    // Nothing was taken before, so the output still holds EHLO and HELO; the test looks for QUIT
    // within it.
    EXPECT_NE(take(c).find("QUIT\r\n"), std::string::npos);
    EXPECT_EQ(net.closesent.count(c), 1u);
}

TEST_F(ConvTest, EightBitMessageToServerWithout8BitMime)
{
    net.index.flags = MF_8BIT;
    int n = greet();
    // Without EHLO the server cannot announce 8BITMIME, so the message fails at once instead of
    // going on with HELO.
    send_step(n, "500 no EHLO");
    ASSERT_EQ(net.bounces.size(), 1u);
    EXPECT_EQ(net.bounces[0].state, F_FAILED);
    EXPECT_EQ(net.bounces[0].reason, "533 Destination cannot receive 8BITMIME messages (from remote.example:127.0.2.91)");
    EXPECT_EQ(outs[n].state, S_FREE);
}

TEST_F(ConvTest, RoutedMailFromRetriedBare)
{
    int n = greet("no_route false\nroute_from true\n");
    take(c);
    ehlo(n, {});
    EXPECT_EQ(take(c), "MAIL FROM:<@test.example:alice@test.example>\r\n");
    // A refusal of the routed form is not final: the same MAIL is sent once more without the
    // route. Only the refusal of the bare form decides the outcome.
    send_step(n, "553 no source routes");
    EXPECT_EQ(take(c), "MAIL FROM:<alice@test.example>\r\n");
    send_step(n, "550 still no");
    ASSERT_EQ(net.bounces.size(), 1u);
    EXPECT_EQ(net.bounces[0].state, F_FAILED);
    EXPECT_EQ(net.bounces[0].reason, "550 still no (from remote.example:127.0.2.91)");

    // Without route_from the route is never offered.
    SetUp();
    n = greet("no_route false\n");
    take(c);
    ehlo(n, {});
    EXPECT_EQ(take(c), "MAIL FROM:<alice@test.example>\r\n");
    // The address was bare from the start, so this first refusal ends the delivery, and its 4xx
    // code makes it a retry.
    send_step(n, "451 later");
    ASSERT_EQ(net.bounces.size(), 1u);
    EXPECT_EQ(net.bounces[0].state, F_RETRY);
}

TEST_F(ConvTest, OneRecipientRefusedOneAccepted)
{
    // The list is offered from its end: "later" gets the 450 and "ok" the 250 below.
    net.index.rcpts = {rc("<ok@remote.example>"), rc("<later@remote.example>")};
    int n = greet();
    put_pair(7, "Subject: x\n\nhello\n");
    ehlo(n, {});
    send_step(n, "250 sender ok");
    send_step(n, "450 mailbox busy");
    send_step(n, "250 ok");
    take(c);
    send_step(n, "354 go");
    // Line feeds of the queue file go out as CRLF, followed by the closing dot line.
    EXPECT_EQ(take(c), "Subject: x\r\n\r\nhello\r\n.\r\n");
    EXPECT_EQ(outs[n].state, S_DATA_SEND_R);
    EXPECT_EQ(net.sending[c], -1); // writable calls stopped
    EXPECT_EQ(net.corked.count(c), 1u); // the body was held back and released with the dot
    EXPECT_EQ(net.corked[c], 0);
    send_step(n, "354 again?");     // a sync problem: wait
    EXPECT_EQ(outs[n].state, S_DATA_SEND_R);
    fwddata *later = nullptr;
    for (fwddata *f = outs[n].fwdfirst; f; f = f->next)
        if (f->path == "<later@remote.example>") later = f;
    ASSERT_NE(later, nullptr);
    // The refused recipient stays on the slot's list with its own state and reason, apart from the
    // reply to the message as a whole.
    EXPECT_EQ(later->cur, 0);
    EXPECT_EQ(later->state, F_RETRY);
    EXPECT_EQ(later->rty, 1);
    EXPECT_EQ(later->uinfo, "450 mailbox busy (from remote.example:127.0.2.91)");
    send_step(n, "250 queued");
    ASSERT_EQ(net.bounces.size(), 1u);
    EXPECT_EQ(net.bounces[0].state, F_SENT);
    // The final 250 covers only the recipient that was accepted at RCPT.
    EXPECT_EQ(net.bounces[0].served, std::vector<std::string>{"<ok@remote.example>"});
    EXPECT_EQ(net.bounces[0].reason, "250 queued (from remote.example:127.0.2.91)");
    EXPECT_EQ(outs[n].state, S_FREE);
    EXPECT_EQ(nbusy, 0);
    EXPECT_NE(log_text().find("Possible sync problem after data: 354 again?"), std::string::npos);
}

TEST_F(ConvTest, FinalReplyClasses)
{
    struct Case {
        const char *reply;
        // Just 2xx means sent and 5xx means failed. Anything else is retried, including 4xx, the
        // odd 199 and a line without a code.
        int state;
    } cases[] = {{"250 ok", F_SENT}, {"199 odd", F_RETRY}, {"452 full", F_RETRY}, {"554 spam", F_FAILED},
                 {"garbage", F_RETRY}};
    for (const Case &k : cases) {
        SetUp();
        int n = greet();
        // Repeated for each row because SetUp starts afresh; the body must exist when the 354
        // arrives.
        put_pair(7);
        ehlo(n, {});
        send_step(n, "250 ok");
        send_step(n, "250 ok");
        send_step(n, "354 go");
        send_step(n, k.reply);
        ASSERT_EQ(net.bounces.size(), 1u) << k.reply;
        EXPECT_EQ(net.bounces[0].state, k.state) << k.reply;
    }
}

TEST_F(ConvTest, NoRecipientAccepted)
{
    int n = greet();
    ehlo(n, {});
    send_step(n, "250 ok");
    send_step(n, "550 no such user");
    ASSERT_EQ(net.bounces.size(), 1u);
    EXPECT_EQ(net.bounces[0].state, F_FAILED);
    // With its sole recipient refused, the delivery ends before DATA. The bounce carries the
    // sender's own 510 text, not the server's 550.
    EXPECT_EQ(net.bounces[0].reason, "510 No addresses accepted (from remote.example:127.0.2.91)");
    EXPECT_TRUE(net.bounces[0].served.empty());
}

TEST_F(ConvTest, DataRefusedOrFileMissing)
{
    int n = greet();
    ehlo(n, {});
    send_step(n, "250 ok");
    send_step(n, "250 ok");
    send_step(n, "250 strange"); // 2xx to DATA: logged, wait
    EXPECT_EQ(outs[n].state, S_DATA_R);
    // The body file is first needed here, so its absence shows only after the server has agreed to
    // take data.
    send_step(n, "354 go"); // no message file for pair 7
    ASSERT_EQ(net.bounces.size(), 1u);
    EXPECT_EQ(net.bounces[0].state, F_FAILED);
    EXPECT_EQ(net.bounces[0].reason, "577 can't read que file (from remote.example:127.0.2.91)");

    SetUp();
    n = greet();
    ehlo(n, {});
    send_step(n, "250 ok");
    send_step(n, "250 ok");
    // A 4xx to DATA puts the whole message back for a later try, unlike the unreadable file above,
    // which fails for good.
    send_step(n, "451 not now");
    ASSERT_EQ(net.bounces.size(), 1u);
    EXPECT_EQ(net.bounces[0].state, F_RETRY);
}

TEST_F(ConvTest, RequiredTlsIsNeverSkipped)
{
    struct Case {
        std::vector<std::string> caps;
        const char *tlsreply; // null: STARTTLS not sent
        const char *reason;
    } cases[] = {
        {{"8BITMIME"}, nullptr, "450X STARTTLS not found for domain remote.example:127.0.2.91"},
        {{"STARTTLS"}, "220 go ahead", "450X STARTTLS failed for domain remote.example:SSL not supported by this binary"},
        {{"STARTTLS"}, "454 TLS not available", "450X STARTTLS denied for domain remote.example:127.0.2.91"},
    };
    for (const Case &k : cases) {
        SetUp();
        int n = greet("require_ssl_out 127.0.2.91\n");
        take(c);
        ehlo(n, k.caps);
        if (k.tlsreply) {
            EXPECT_EQ(take(c), "STARTTLS\r\n");
            send_step(n, k.tlsreply);
        }
        ASSERT_EQ(net.bounces.size(), 1u) << k.reason;
        EXPECT_EQ(net.bounces[0].state, F_RETRY);
        EXPECT_EQ(net.bounces[0].reason, k.reason);
        // The point of the test: no MAIL command goes out in clear after any of the three.
        EXPECT_EQ(take(c).find("MAIL"), std::string::npos) << k.reason;
    }
    // Another address is not held to it.
    SetUp();
    // The demand names a different address, so the announced STARTTLS is ignored and MAIL follows
    // directly.
    int n = greet("require_ssl_out 127.0.2.99\n");
    take(c);
    ehlo(n, {"STARTTLS"});
    EXPECT_EQ(take(c), "MAIL FROM:<alice@test.example>\r\n");
}

TEST_F(ConvTest, AuthPlainIsSentButNeverLogged)
{
    // "\0user\0s3cret" in base64.
    const std::string enc = "AHVzZXIAczNjcmV0";
    // The entry for *.other comes first and must not be picked for remote.example. log_data is on,
    // so the searches of the log below run with that option in force.
    int n = greet("smtp_auth_out *.other remote.example\nsmtp_auth_out remote.example user s3cret\nlog_data true\n");
    take(c);
    ehlo(n, {"AUTH LOGIN PLAIN"});
    EXPECT_EQ(take(c), "AUTH PLAIN " + enc + "\r\n");
    EXPECT_EQ(outs[n].state, S_AUTH_R);
    // A refused login does not end the delivery: it goes on with MAIL, unauthenticated, and the
    // refusal is logged.
    send_step(n, "535 bad credentials");
    EXPECT_EQ(take(c), "MAIL FROM:<alice@test.example>\r\n");
    std::string log = log_text();
    EXPECT_EQ(log.find(enc), std::string::npos);
    EXPECT_EQ(log.find("s3cret"), std::string::npos);
    EXPECT_NE(log.find("Authentication failed for domain remote.example:535 bad credentials"), std::string::npos);

    // Not announced: no AUTH.
    SetUp();
    n = greet("smtp_auth_out remote.example user s3cret\n");
    take(c);
    // PLAIN is missing from the announced mechanisms, so the configured login is not tried.
    ehlo(n, {"AUTH LOGIN CRAM-MD5"});
    EXPECT_EQ(take(c), "MAIL FROM:<alice@test.example>\r\n");
}

TEST_F(ConvTest, LostBeforeMailTriesTheNextAddress)
{
    // No gateway here, so the first step below supplies the addresses to try, in order.
    conf("");
    int n = start("remote.example");
    send_step(n, "127.0.2.91 127.0.2.92");
    int first = last_chan();
    send_step(n, "220 hi");
    EXPECT_EQ(outs[n].connections, 1);
    // Lost after the banner but before MAIL: the connection count drops back to 0 and the second
    // address is opened.
    remote_close(n, first);
    EXPECT_EQ(outs[n].connections, 0);
    ASSERT_EQ(net.opens.size(), 2u);
    EXPECT_EQ(net.opens[1].first, "127.0.2.92");
    EXPECT_EQ(outs[n].state, S_HELO);
    EXPECT_EQ(chan_fn[first], nullptr); // no further notices of the old connection
    // Both addresses are now used up, so the delivery ends with the general could-not-connect
    // reason.
    remote_close(n, last_chan());
    ASSERT_EQ(net.bounces.size(), 1u);
    EXPECT_EQ(net.bounces[0].reason,
              "441X could not connect to destination domain (remote.example), destination server not responding");
}

TEST_F(ConvTest, LostDuringTheTransactionIsRetried)
{
    int n = greet();
    ehlo(n, {});
    send_step(n, "250 ok");
    // MAIL has been accepted by now, so the loss is reported as a disconnect during the
    // transaction, not as a failure to connect.
    remote_close(n, c);
    ASSERT_EQ(net.bounces.size(), 1u);
    EXPECT_EQ(net.bounces[0].state, F_RETRY);
    EXPECT_EQ(net.bounces[0].reason, "442 Remote end unexpectedly disconnected (from remote.example:127.0.2.91)");
    EXPECT_EQ(outs[n].state, S_FREE);
    // The slot must not keep the number of a closed channel, which may be used again for another
    // connection.
    EXPECT_EQ(outs[n].out, -1);
    EXPECT_EQ(nbusy, 0);
}

TEST_F(ConvTest, FollowOnFileOverRset)
{
    int n = follow_on();
    EXPECT_EQ(outs[n].msg, 8);
    EXPECT_EQ(outs[n].state, S_RSET_R);
    // File 8 is already held by the slot (que_busy gives 2), but it is not counted as a running
    // delivery until the server accepts RSET.
    EXPECT_EQ(nbusy, 0);
    EXPECT_EQ(que_busy(8), 2);
    EXPECT_EQ(take(c), "RSET\r\n");
    send_step(n, "250 reset");
    EXPECT_EQ(take(c), "MAIL FROM:<alice@test.example>\r\n");
    EXPECT_EQ(nbusy, 1);
    // Still the single open made for file 7: the second message uses the same connection.
    EXPECT_EQ(net.opens.size(), 1u);
    EXPECT_EQ(outs[n].state, S_FROM_R);
}

TEST_F(ConvTest, FollowOnFileLeftAloneWhenRsetFails)
{
    for (int closes = 0; closes < 2; closes++) {
        SetUp();
        int n = follow_on();
        take(c);
        std::string idx8;
        {
            // The index is text without NUL bytes, so reading up to '\0' yields the whole file.
            std::ifstream f(file_qidx(8));
            std::getline(f, idx8, '\0');
        }
        // The two passes lose the connection or have RSET refused; in both, file 8 must come out
        // as it went in.
        if (closes) remote_close(n, c);
        else send_step(n, "500 what");
        EXPECT_EQ(outs[n].state, S_FREE);
        // QUIT is sent when RSET is refused, but not on a connection that is already gone.
        EXPECT_EQ(take(c), closes ? "" : "QUIT\r\n");
        EXPECT_EQ(que_busy(8), 1); // loaded again, not busy
        std::string now8;
        std::ifstream f(file_qidx(8));
        std::getline(f, now8, '\0');
        // Byte for byte the same, so no attempt or delay was recorded against file 8.
        EXPECT_EQ(now8, idx8);
        // This one belongs to file 7, which had been delivered; file 8 must not add another.
        EXPECT_EQ(net.bounces.size(), 1u);
        EXPECT_EQ(nbusy, 0);
    }
}

TEST_F(ConvTest, UnknownStatePanics)
{
    int n = greet();
    outs[n].state = S_OPEN;
    // The death test runs the step in a child process, so the abort does not take the other tests
    // down. The empty pattern accepts any message.
    EXPECT_DEATH(send_step(n, "250 ok"), "");
}
