// Unit tests of what the list server believes of delivery reports: the
// permanent failures a report names (RFC 3464 fields as Postfix, Exim and
// the SMTP server of this suite write them, and the older text forms),
// whether it refers to a post the list sent, and the failure counts; also
// the mailbox check every stored address passes.
#include <ctime>

#include "ls_fixture.h"
#include "l_mail.h"

namespace {

// Postfix: the human part repeats the recipient; the report fields decide.
const char *kPostfix =
    "This is a MIME-encapsulated message.\n\n--B1\nContent-Description: Notification\n"
    "Content-Type: text/plain; charset=us-ascii\n\n"
    "<m2@x.example>: host mx.x.example[192.0.2.7] said: 550 5.1.1 <m2@x.example>:\n"
    "    Recipient address rejected: User unknown (in reply to RCPT TO command)\n\n"
    "--B1\nContent-Description: Delivery report\nContent-Type: message/delivery-status\n\n"
    "Reporting-MTA: dns; relay.example\nX-Postfix-Queue-ID: 4F2A1\n"
    "Arrival-Date: Sun, 27 Dec 2026 10:00:00 +0000 (UTC)\n\n"
    "Final-Recipient: rfc822; m2@x.example\nOriginal-Recipient: rfc822;m2@x.example\n"
    "Action: failed\nStatus: 5.1.1\nRemote-MTA: dns; mx.x.example\n"
    "Diagnostic-Code: smtp; 550 5.1.1 <m2@x.example>: Recipient address rejected\n\n"
    "--B1\nContent-Type: text/rfc822-headers\n\nMessage-ID: <post1@host>\n--B1--\n";
// The same with a delay: nothing counts, though the text has a 5xx-like line.
const char *kPostfixDelay =
    "--B1\nContent-Type: text/plain\n\n<m2@x.example>: host mx said: 550 5.1.1 <m2@x.example>\n\n"
    "--B1\nContent-Type: message/delivery-status\n\nReporting-MTA: dns; relay.example\n\n"
    "Final-Recipient: rfc822; m2@x.example\nAction: delayed\nStatus: 4.4.1\n"
    "Diagnostic-Code: X-Postfix; connect to mx.x.example: Connection timed out\n\n--B1--\n";
// Exim: two recipients in one report, the second one only delayed.
const char *kExim =
    "--E\nContent-type: text/plain; charset=us-ascii\n\nThis message was created automatically.\n\n"
    "--E\nContent-type: message/delivery-status\n\nReporting-MTA: dns; exim.example\n\n"
    "Action: failed\nFinal-Recipient: rfc822;m3@x.example\nStatus: 5.0.0\n"
    "Remote-MTA: dns; mx.x.example\nDiagnostic-Code: smtp; 550 No such user\n\n"
    "Action: delayed\nFinal-Recipient: rfc822;m4@x.example\nStatus: 4.0.0\n\n"
    "--E\nContent-type: message/rfc822\n\nX-listMember: m3@x.example [talk-request] 0011223344556677\n"
    "Subject: hello\n\n--E--\n";
// The notices of this suite's SMTP server: a delay written as "For" lines.
const char *kOwnDelay =
    "Your message to the following address experienced a delay in delivery.\n"
    "You will be notified if further attempts are unsuccessful.\n"
    "For m2@x.example, the destination server said: 451 4.3.0 try later\n\n";
const char *kOwnFailed =
    "When trying to deliver your message, the mail server at h encountered\n"
    "permanent problems with the following address:\n"
    "For m2@x.example, the destination server said: 550 5.1.1 no such user\n\n";

struct ReportCase {
    const char *name, *body;
    std::vector<std::string> failed;  // the addresses taken as failed, in order
};

TEST(ReportFailures, Table)
{
    const ReportCase cases[] = {
        {"postfix failed", kPostfix, {"m2@x.example"}},
        {"postfix delayed", kPostfixDelay, {}},
        {"exim failed and delayed", kExim, {"m3@x.example"}},
        {"own delay notice", kOwnDelay, {}},
        {"own failure notice", kOwnFailed, {"m2@x.example"}},
        {"text 550 line", "Hi\n550 5.1.1 <m5@x.example> user unknown\n", {"m5@x.example"}},
        {"text 450 line", "450 4.2.0 <m5@x.example> mailbox busy\n", {}},
        {"exchange form", "Your message\ndid not reach some or all\n\nm6@x.example on 1/1\n",
         {"m6@x.example"}},
        {"nothing", "Thanks for your mail.\n", {}},
    };
    for (const ReportCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> got;
        for (const Failure &f : report_failures(c.body)) {
            got.push_back(f.address);
            EXPECT_FALSE(f.evidence.empty());
        }
        EXPECT_EQ(got, c.failed);
    }
}

class Reports : public ListTree {
protected:
    List *l = nullptr;
    void SetUp() override
    {
        ListTree::SetUp();
        ini_set(I_HOST_DOMAIN, "d.example");
        load("list talk\nbounce_remove true\n");
        l = list_find_name("talk");
        ASSERT_NE(l, nullptr);
    }
};

TEST_F(Reports, OnlyReportsQuotingARecentPostRefer)
{
    EXPECT_FALSE(report_refers(l, "m3@x.example", kExim));  // nothing sent yet
    sent_log_add(l, "0011223344556677", "<post1@host>");
    EXPECT_TRUE(report_refers(l, "m3@x.example", kExim));    // its X-listMember line
    EXPECT_TRUE(report_refers(l, "m2@x.example", kPostfix));  // the post's Message-ID
    // The X-listMember line names the member it was sent to, this list, and
    // the post's reference.
    EXPECT_FALSE(report_refers(l, "m2@x.example", kExim));
    EXPECT_FALSE(report_refers(l, "m3@x.example",
                               "X-listMember: m3@x.example [talk-request] 9999999999999999\n"));
    EXPECT_FALSE(report_refers(l, "m3@x.example",
                               "X-listMember: m3@x.example [other-request] 0011223344556677\n"));
    EXPECT_FALSE(report_refers(l, "m2@x.example", "550 <m2@x.example>\nMessage-ID: <other@host>\n"));
    // A post older than bounce_days no longer counts.
    put("talk/sent.log", std::to_string(long(time(nullptr)) - 15 * 86400) + " 0011223344556677 <post1@host>\n");
    EXPECT_FALSE(report_refers(l, "m3@x.example", kExim));
    ini_set(I_BOUNCE_DAYS, "30");
    EXPECT_TRUE(report_refers(l, "m3@x.example", kExim));
}

TEST_F(Reports, MemberRemovedAfterBounceCountFailures)
{
    ini_set(I_BOUNCE_COUNT, "3");
    EXPECT_FALSE(failure_count(l, "m2@x.example", "550 one"));
    EXPECT_FALSE(failure_count(l, "M2@x.example", "550 two"));  // the same member, any case
    EXPECT_FALSE(failure_count(l, "m9@x.example", "550 other"));
    EXPECT_TRUE(failure_count(l, "m2@x.example", "550 three"));
    // Counting starts again after a removal; others keep theirs.
    EXPECT_FALSE(failure_count(l, "m2@x.example", "550 again"));
    EXPECT_TRUE(get("talk/failures.dat").find("m9@x.example 1 ") != std::string::npos);
    std::string lg = get("corvel.log");
    EXPECT_NE(lg.find("Permanent failure 3 of 3 counted for member (m2@x.example): 550 three"),
              std::string::npos);
    ini_set(I_BOUNCE_COUNT, "");  // the default: the first failure removes
    EXPECT_TRUE(failure_count(l, "m7@x.example", "550 first"));
}

struct MailboxCase {
    const char *address;
    bool ok;
};

TEST(ValidMailbox, Table)
{
    const MailboxCase cases[] = {
        {"user@example.org", true},
        {"first.last+tag@sub.example.org", true},
        {"o'brien@x.example", true},
        {"m1@x", true},
        {"\"quoted\"@x.example", true},
        {"u@[192.0.2.1]", true},
        {"a;touch${IFS}x@x.example", false},
        {"`id`@x.example", false},
        {"|/bin/sh@x.example", false},
        {"a$b@x.example", false},
        {"a<b@x.example", false},
        {"a>b@x.example", false},
        {"a(b)@x.example", false},
        {"a\\b@x.example", false},
        {"a b@x.example", false},
        {"a\tb@x.example", false},
        {"a\rb@x.example", false},
        {"a\x01@x.example", false},
        {"j\xc3\xbcrgen@x.example", false},
        {"nobody", false},
        {"@x.example", false},
        {"user@", false},
        {"user@.example", false},
        {"user@x..example", false},
        {"user@-x.example", false},
        {".user@x.example", false},
        {"us..er@x.example", false},
        {"", false},
    };
    for (const MailboxCase &c : cases) EXPECT_EQ(valid_mailbox(c.address), c.ok) << c.address;
    EXPECT_FALSE(valid_mailbox(std::string(65, 'a') + "@x.example"));
    EXPECT_FALSE(valid_mailbox("a@" + std::string(260, 'b')));
}

}  // namespace
