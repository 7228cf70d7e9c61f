// The rules interpreter over message files: whole-message verdicts,
// recipients blocks (bounce, drop, forward, accept, the records RCPT
// refused), the skip-depth machine, header values and pseudo headers,
// content findings, the spam score header, header rewrites, forward_cc
// copies, filter reports and the runs that cannot decide.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "mfilter_fixture.h"

namespace {

using mft::Chain;
using mft::said;

// Expected in reason whenever a test gets DF_UNDECIDED; UndecidedRuns provokes it with an empty
// message file and with an absent one.
const char *const UNDECIDED = "451 Command DATA MFilter could not decide. Please try again later";

// The headers are chosen to tell near misses apart: two Received lines, Toast beginning like To, a
// folded Subject, and Sender-IP and Return-Path values that differ from those of the session. The
// text has 12 lines (9 header lines, the empty one, 2 of body), which the lines() rows rely on, so
// adding a line changes their answers.
const std::string MSG = "Received: from a by b\n"
                        "Received: from c by d\n"
                        "From: Someone <someone@remote.example>\n"
                        "To: one@filter.example\n"
                        "Toast: butter\n"
                        "Subject:   Hello world\n"
                        "  folded part\n"
                        "Sender-IP: 10.9.9.9\n"
                        "Return-Path: <forged@remote.example>\n"
                        "\n"
                        "Body line one\n"
                        "Body line two\n";

// Compiles rules, writes the message file and runs the one over the other. A test may call go
// several times: each call replaces the program, the message file and the reason, while the sink
// messages, reports and copies are not reset by go.
class Run : public mft::Filter {
protected:
    // Owned by the fixture and kept after go returns, so a test can call dfilter_do again with the
    // same program. It is null before the first go and after a failed compile.
    FPROG *prog = nullptr;
    char reason[4096] = "";
    void TearDown() override
    {
        dfilter_free(prog);
        mft::Filter::TearDown();
    }
    std::string msgfile() const { return path("m_1.tmp"); }
    // Runs rules over the message with the chain; the run's result.
    int go(const std::string &rules, const std::string &msg, fwddata *chain)
    {
        // Frees the program of the previous go, which would leak once prog is overwritten; on the
        // first call prog is still null.
        dfilter_free(prog);
        prog = compile(rules);
        EXPECT_NE(prog, nullptr) << dfilter_error();
        // -9 is none of the results the tests expect (1 passed, 0 rejected or dropped,
        // DF_UNDECIDED), so a compile failure also fails a comparison of the result.
        if (!prog) return -9;
        // Written afresh each time because a run can rewrite the file in place, as the spam score
        // header and replace() do.
        mft::write_file(msgfile(), msg);
        // Without this, a reason left by the previous run could satisfy the next check.
        reason[0] = 0;
        return dfilter_do(1, prog, msgfile().c_str(), chain, reason);
    }
    // The chain lives only for this call, so tests that inspect recipient records must build their
    // own and use the other overload.
    int go(const std::string &rules, const std::string &msg = MSG)
    {
        Chain c({"<one@filter.example>"});
        return go(rules, msg, c.first);
    }
};

TEST_F(Run, RejectAndDropOutsideABlock)
{
    Chain c({"<one@filter.example>", "<two@filter.example>"});
    EXPECT_EQ(go("reject \"no spam\"\n", MSG, c.first), 0);
    EXPECT_STREQ(reason, "line 1: no spam");
    EXPECT_EQ(c.at(0)->uinfo, "570 Bounced line 1: no spam");
    EXPECT_EQ(c.at(1)->uinfo, "570 Bounced line 1: no spam");
    EXPECT_EQ(c.at(1)->cur, 1);
    Chain d({"<one@filter.example>"});
    EXPECT_EQ(go("\ndrop junk\n", MSG, d.first), 0);
    EXPECT_STREQ(reason, "999 Drop line 2: junk");
    EXPECT_EQ(d.at(0)->uinfo, "999 Drop line 2: junk");
    EXPECT_TRUE(said("Bounced mfilter.rul one@filter.example line 2: junk"));
}

// Both ways of passing return 1: no rule applying, and an accept, which ends the run before the
// reject on the next line.
TEST_F(Run, NoRuleAppliedPassesUnchanged)
{
    EXPECT_EQ(go("if (exists(x-nothing)) reject x\n"), 1);
    EXPECT_STREQ(reason, "No Rule Applied");
    EXPECT_EQ(mft::slurp(msgfile()), MSG);
    EXPECT_EQ(go("accept \"fine\"\nreject never\n"), 1);
    EXPECT_STREQ(reason, "line 1: fine");
}

// One condition over MSG: true gives the reject.
struct CondRow {
    // Placed between the parentheses of "if (...)", so it must be a complete condition.
    const char *cond;
    bool rejects;
};

// In a match() list the later matching entry decides: "*@remote.example*,!*someone*" ends on the
// negated entry and is false, while "!*someone*,*remote*" ends on the plain one and is true.
// matchall and matchone hold for an absent header, so a rule that needs the header must also ask
// exists(). A value loses its leading blanks but keeps the line break and blanks of a fold. The
// recipient does not exist outside a recipients block.
const CondRow cond_rows[] = {
    {"strcmp(received, \"from c by d\")", true},     // the last of two
    {"strcmp(to, \"one@filter.example\")", true},    // whole name only
    {"isin(to, \"butter\")", false},
    {"strcmp(toast, \"butter\")", true},
    {"strcmp(subject, \"Hello world\\n  folded part\")", true},
    {"rexp(subject, \"^hello\")", true},
    {"rexp_case(subject, \"^hello\")", false},
    {"match(from, \"*@remote.example*\")", true},
    {"match(from, \"*@remote.example*,!*someone*\")", false},
    {"match(from, \"!*someone*,*remote*\")", true},
    {"matchall(x-missing, \"nothing\")", true},
    {"matchone(x-missing, \"nothing\")", true},
    {"matchall(received, \"from *\")", true},
    {"matchone(from, \"nobody,*someone*\")", true},
    {"exists(x-missing)", false},
    {"!exists(x-missing)", true},
    {"exists(body)", true},
    {"isin(body, \"LINE TWO\")", true},
    {"isin(head, \"toast: butter\")", true},
    {"exists(recipient)", false},
    {"strcmp(sender-ip, \"127.0.0.9\")", true},        // from the session, not the message
    {"strcmp(return-path, \"<sender@remote.example>\")", true},
    {"head_len(toast) = 6", true},
    {"lines() > 11", true},
    {"lines() > 12", false},
    {"isbinary()", false},
    {"ishtml()", false},
    {"allmod(to)", true},
    {"3 < 4", true},
    {"-1 > 0", false},
};

TEST_F(Run, Conditions)
{
    // size() counts headers and body together. The number is taken from MSG, so this check follows
    // any change to the text, unlike the lines() rows.
    EXPECT_EQ(go("if (size() = " + std::to_string(MSG.size()) + ") reject size\n"), 0);
    for (const CondRow &r : cond_rows) {
        int res = go(std::string("if (") + r.cond + ") reject hit\n");
        EXPECT_EQ(res, r.rejects ? 0 : 1) << r.cond;
    }
}

// With no empty line there is no body, and the session's pseudo headers are absent too, although
// head can still be searched.
TEST_F(Run, MessageWithoutEmptyLine)
{
    const std::string msg = "From: a@b.example\nSubject: x\n";
    EXPECT_EQ(go("if (exists(body)) reject b\nif (exists(sender-ip)) reject s\n"
                 "if (exists(return-path)) reject r\nif (isin(head, \"subject: x\")) reject h\n",
                 msg),
              0);
    EXPECT_STREQ(reason, "line 4: h");
}

// The skip-depth machine: programs and the flags they leave, read by a
// final reject naming them.
struct FlowRow {
    const char *rules;
    const char *reason; // "No Rule Applied" when nothing rejected
};

const FlowRow flow_rows[] = {
    {"if (1) then\nreject a\nelse\nreject b\nend if\n", "line 2: a"},
    {"if (0) then\nreject a\nelse\nreject b\nend if\n", "line 4: b"},
    {"if (0) then\nif (1) then\nreject a\nelse\nreject b\nend if\nelse\nreject c\nend if\n", "line 8: c"},
    {"if (1) then\nif (0) then\nreject a\nelse\nsetflag(x)\nend if\nend if\nif (isflag(x)) reject x\n", "line 8: x"},
    {"if (0) then\nreject a\nend if\nreject after\n", "line 4: after"},
    {"if (1) and (0) then\nreject a\nend if\n", "No Rule Applied"},
    {"set(n, 5)\nadd(n, 3)\nsub(n, 1)\nif (get(n) = 7) reject seven\n", "line 4: seven"},
    {"setflag(f)\nclearflag(f)\nif (isflag(f)) reject f\n", "No Rule Applied"},
    {"if (1) then\nelse\nreject no\nend if\nreject yes\n", "line 5: yes"},
};

// The result of go is ignored: the reason names the rule that ended the run, and go cleared it
// beforehand.
TEST_F(Run, SkipDepthMachine)
{
    for (const FlowRow &r : flow_rows) {
        go(r.rules);
        EXPECT_STREQ(reason, r.reason) << r.rules;
    }
}

const char *const BLOCK = "recipients\n"
                          "if (match(recipient, \"bad*\")) reject \"not wanted\"\n"
                          "if (match(recipient, \"junk*\")) drop \"silent\"\n"
                          "end recipients\n";

// One recipient remains, so the run returns 1 and the verdicts stay in the records: cur becomes 1
// for the bounced and the dropped one, and uinfo carries the code, the address and the reason.
TEST_F(Run, BlockBouncesSomeRecipients)
{
    Chain c({"<good@filter.example>", "<bad@filter.example>", "<junk@filter.example>"});
    EXPECT_EQ(go(BLOCK, MSG, c.first), 1);
    EXPECT_EQ(c.at(0)->cur, 0);
    EXPECT_EQ(c.at(0)->uinfo, "");
    EXPECT_EQ(c.at(1)->cur, 1);
    EXPECT_EQ(c.at(1)->rty, 1); // the sender hears of it
    EXPECT_EQ(c.at(1)->uinfo, "570 bad@filter.example line 2: not wanted");
    EXPECT_EQ(c.at(2)->cur, 1);
    EXPECT_EQ(c.at(2)->rty, 0); // a drop stays silent
    EXPECT_EQ(c.at(2)->uinfo, "999 junk@filter.example line 3: silent");
    EXPECT_TRUE(said("recipeient good@filter.example"));
    EXPECT_TRUE(said("Bounce mfilter.rul bad@filter.example line 2: not wanted"));
}

// With nobody left the block's outcome becomes a whole-message verdict, returning 0. The records
// then get the "570 Bounced" form in place of the one naming their address.
TEST_F(Run, BlockBouncingEveryoneRejectsWithTheLastReason)
{
    Chain c({"<bad1@filter.example>", "<bad2@filter.example>"});
    EXPECT_EQ(go(BLOCK, MSG, c.first), 0);
    EXPECT_STREQ(reason, "line 2: not wanted");
    EXPECT_EQ(c.at(0)->uinfo, "570 Bounced line 2: not wanted");
    EXPECT_TRUE(said("Boucing message immediately as all recipients were bounced"));
    Chain d({"<junk1@filter.example>", "<junk2@filter.example>"});
    EXPECT_EQ(go(BLOCK, MSG, d.first), 0);
    EXPECT_STREQ(reason, "999 Drop line 3: silent"); // every one dropped: the message is dropped
}

// The first run shows that the block still visits the good recipient, whose flag is read after the
// block. In the second, bad0 would match "bad*", yet its earlier refusal text must survive.
TEST_F(Run, BlockSkipsRecordsRcptRefused)
{
    Chain c({"<bad0@filter.example>", "<good@filter.example>"});
    c.at(0)->cur = 1;
    c.at(0)->rty = 1;
    c.at(0)->uinfo = "550 refused at RCPT";
    EXPECT_EQ(go("recipients\nif (match(recipient, \"good*\")) setflag(seen)\nend recipients\n"
                 "if (isflag(seen)) reject seen\n",
                 MSG, c.first),
              0);
    EXPECT_FALSE(said("recipeient bad0@filter.example"));
    Chain d({"<bad0@filter.example>", "<good@filter.example>"});
    d.at(0)->cur = 1;
    d.at(0)->uinfo = "550 refused at RCPT";
    EXPECT_EQ(go(BLOCK, MSG, d.first), 1);
    EXPECT_EQ(d.at(0)->uinfo, "550 refused at RCPT");
}

// A chain whose records are all refused already still returns 1, unlike a null chain, which
// UndecidedRuns shows being rejected.
TEST_F(Run, OnlyRefusedRecordsLeaveTheMessageToItsNotification)
{
    Chain c({"<gone@filter.example>"});
    c.at(0)->cur = 1;
    c.at(0)->rty = 1;
    c.at(0)->uinfo = "550 no such user";
    EXPECT_EQ(go("if (exists(x-none)) reject x\n", MSG, c.first), 1);
    EXPECT_EQ(c.at(0)->uinfo, "550 no such user");
}

// The run ends at the first accept or forward, so chain order matters. In the first chain vip
// comes first and bad is not judged; in the second, bad comes first and keeps its bounce although
// old then ends the run.
TEST_F(Run, AcceptOrForwardInABlockEndsTheRun)
{
    Chain c({"<vip@filter.example>", "<bad@filter.example>"});
    EXPECT_EQ(go("recipients\nif (match(recipient, \"vip*\")) accept vip\nreject no\nend recipients\n", MSG, c.first), 1);
    EXPECT_STREQ(reason, "line 2: vip");
    EXPECT_EQ(c.at(1)->cur, 0);
    Chain d({"<bad@filter.example>", "<old@filter.example>"});
    EXPECT_EQ(go("recipients\nif (match(recipient, \"old*\")) forward new@remote.example\n"
                 "if (match(recipient, \"bad*\")) reject no\nend recipients\n",
                 MSG, d.first),
              1);
    EXPECT_STREQ(reason, "line 2: forward new@remote.example");
    // Forwarding changes the record itself: the new address goes into path in angle brackets, rcpt
    // is emptied and cur stays 0, so it is still to be delivered.
    EXPECT_EQ(d.at(1)->path, "<new@remote.example>");
    EXPECT_EQ(d.at(1)->rcpt, "");
    EXPECT_EQ(d.at(1)->cur, 0);
    EXPECT_EQ(d.at(0)->cur, 1);
}

TEST_F(Run, RejectAfterTheBlockRejectsTheMessage)
{
    Chain c({"<a@filter.example>", "<b@filter.example>"});
    EXPECT_EQ(go("recipients\nend recipients\nreject late\n", MSG, c.first), 0);
    EXPECT_STREQ(reason, "line 3: late");
    EXPECT_EQ(go("forward x@y.example\n"), 1); // outside a block: nothing
}

// The second address differs from the chain's recipient only in case and adds no copy. The block
// bounces that sole recipient, which alone would give 0 as in
// BlockBouncingEveryoneRejectsWithTheLastReason; with a copy added the run returns 1.
TEST_F(Run, ForwardCcAddsCopies)
{
    Chain c({"<bad@filter.example>"});
    EXPECT_EQ(go(std::string("call forward_cc(\"copy@remote.example\")\ncall forward_cc(\"BAD@filter.example\")\n") + BLOCK,
                 MSG, c.first),
              1);
    EXPECT_EQ(mft::copies, std::vector<std::string>{"<copy@remote.example>"});
    EXPECT_TRUE(said("mfilter: Forwarding to (<copy@remote.example>)"));
}

// Scores add up over the run and the reasons are listed newest first: 5 + 10 + 30 = 45 gives
// "medium: r3,r2,r1". The header goes in as the last one before the empty line.
TEST_F(Run, SpamScoreHeader)
{
    EXPECT_EQ(go("call spamdetect(5, r1)\ncall spamdetect(10, r2)\ncall spamdetect(30, r3)\n"), 1);
    std::string out = mft::slurp(msgfile());
    EXPECT_NE(out.find("Return-Path: <forged@remote.example>\nX-SpamDetect: medium: r3,r2,r1\n\nBody line one\n"),
              std::string::npos)
        << out;
    EXPECT_TRUE(said("spam: 45 r3,r2,r1"));
    EXPECT_EQ(go("call spamdetect(4, a)\ncall spamdetect(6, b)\n"), 1);
    EXPECT_EQ(mft::slurp(msgfile()), MSG); // exactly 10: no header
    EXPECT_EQ(go("call spamdetect(81, a)\n"), 1);
    EXPECT_NE(mft::slurp(msgfile()).find("X-SpamDetect: high: a\n"), std::string::npos);
    // A line break in a reason must become a blank, or the rest of the reason would start a header
    // line of its own.
    EXPECT_EQ(go("call spamdetect(11, \"a\\nInjected: yes\")\n"), 1);
    EXPECT_NE(mft::slurp(msgfile()).find("X-SpamDetect: low: a Injected: yes\n"), std::string::npos);
}

// With 1 as the third session argument the header goes after the body, behind an empty line. The
// 42 characters compared are 13 of body text, 2 line breaks and the 27 of the header line.
TEST_F(Run, SpamTailAppendsTheHeader)
{
    df_set_session("127.0.0.9", "<sender@remote.example>", 1);
    EXPECT_EQ(go("call spamdetect(50, tail)\n"), 1);
    std::string out = mft::slurp(msgfile());
    EXPECT_EQ(out.substr(out.size() - 42), "Body line two\n\nX-SpamDetect: medium: tail\n");
}

// "%1" stands for what the "*" took. The rewritten header comes out on one line, its fold turned
// into a blank and the tab kept, and its name keeps the capitals. Subjectline, the Subject line in
// the body and the replace on body must have no effect, and the long lines must come through
// whole.
TEST_F(Run, ReplaceRewritesOnlyThatHeader)
{
    const std::string msg = "SUBJECT: Hello there\n\tmore\nSubjectline: Hello keep\nX: " + std::string(6000, 'x') +
                            "\n\n" + std::string(7000, 'b') + "\nSubject: Hello body\n";
    EXPECT_EQ(go("call replace(subject, \"Hello *\", \"Bye %1\")\ncall replace(body, \"*\", \"gone\")\n", msg), 1);
    std::string out = mft::slurp(msgfile());
    // Compared inside EXPECT_TRUE so that a failure prints 80 characters instead of two texts of
    // over 13,000.
    EXPECT_TRUE(out == "SUBJECT: Bye there \tmore\nSubjectline: Hello keep\nX: " + std::string(6000, 'x') + "\n\n" +
                           std::string(7000, 'b') + "\nSubject: Hello body\n")
        << out.substr(0, 80);
    EXPECT_NE(access((msgfile() + "_new").c_str(), F_OK), 0);
}

TEST_F(Run, FailedRewriteKeepsTheOriginal)
{
    // A directory under the name of the rewrite's side file keeps that file from being opened for
    // writing.
    ASSERT_EQ(mkdir((msgfile() + "_new").c_str(), 0700), 0);
    EXPECT_EQ(go("call replace(subject, \"*\", \"changed\")\n"), 1);
    EXPECT_EQ(mft::slurp(msgfile()), MSG);
    rmdir((msgfile() + "_new").c_str());
}

TEST_F(Run, ContentFindings)
{
    // The body has two encoded lines, so isbinaryn(2) holds and isbinaryn(3) does not.
    const std::string b64 = "Content-Type: text/plain\nContent-Transfer-Encoding: base64\n\n" +
                            std::string(60, 'Q') + "\n" + std::string(60, 'R') + "\n";
    EXPECT_EQ(go("if (isbase64()) and (isencodedtext()) and (isbinaryn(2)) reject b64\n", b64), 0);
    EXPECT_EQ(go("if (isbinaryn(3)) reject b64\n", b64), 1);
    const std::string html = "Subject: x\n\nhi\n<HTML><body>\n";
    EXPECT_EQ(go("if (ishtml()) reject html\n", html), 0);
    std::string uu = "Subject: x\n\nbegin 644 picture.gif\n";
    for (int i = 0; i < 20; i++) uu += "M" + std::string(60, '!') + "\n";
    uu += "end\n";
    EXPECT_EQ(go("if (isuuencoded()) and (isimage()) and (isbinary()) reject uu\n", uu), 0);
    // The top header says multipart/mixed; text/html and base64 are named only in the part's own
    // header, after the first empty line.
    const std::string part = "Content-Type: multipart/mixed\n\n--b\nContent-Type: text/html\n"
                             "Content-Transfer-Encoding: base64\n\nPGh0bWw+\n";
    EXPECT_EQ(go("if (isencodedhtml()) reject enc\n", part), 0);
}

// size() is the length of the filtered buffer (at most 99,999 bytes);
// lines() counts the whole file.
TEST_F(Run, SizeCountsTheBufferLinesTheWholeFile)
{
    // Grows by 100-byte lines to 150,014 bytes and 1,502 lines. The first 99,999 bytes hold only
    // about 1,000 lines, so lines() > 1400 can hold only if the whole file is counted.
    std::string big = "Subject: big\n\n";
    while (big.size() < 150000) big += std::string(99, 'z') + "\n";
    EXPECT_EQ(go("if (size() = 99999) and (lines() > 1400) reject big\n", big), 0);
    EXPECT_EQ(go("if (size() > 99999) reject bigger\n", big), 1);
}

// The report's text is checked through report_texts, since its file is gone by the time the run
// returns. MSG has fewer than 100 lines and is attached whole.
TEST_F(Run, ReportIsWrittenAndQueued)
{
    EXPECT_EQ(go("call report(\"admin@filter.example\", \"Filter hit\")\n"), 1);
    ASSERT_EQ(mft::reports.size(), 1u);
    EXPECT_EQ(mft::reports[0].first, path("df_send.tmp"));
    EXPECT_EQ(mft::reports[0].second, "admin@filter.example");
    ASSERT_EQ(mft::report_texts.size(), 1u);
    EXPECT_EQ(mft::report_texts[0],
              "From: <postmaster@filter.example>\n"
              "X-MFilter-Report: This is a report generated by mfilter.rul\n"
              "Subject: Filter hit\nTo: admin@filter.example\n\nTop 100 lines of message attached below\n\n" +
                  MSG);
    EXPECT_NE(access(path("df_send.tmp").c_str(), F_OK), 0); // handed over, not left behind
    // Emptied so that the next check can show that a message with the marker in its header queues
    // nothing.
    mft::reports.clear();
    EXPECT_EQ(go("call report(\"admin@filter.example\", \"again\")\n",
                 "Subject: a report\nX-MFilter-Report: This is a report generated by mfilter.rul\n\nbody\n"),
              1);
    EXPECT_TRUE(mft::reports.empty());
    EXPECT_TRUE(said("Not sending report as that message is a report!!"));
    // the marker in the body is no loop
    EXPECT_EQ(go("call report(\"admin@filter.example\", \"body\")\n", "Subject: x\n\nX-MFilter-Report: quoted\n"), 1);
    EXPECT_EQ(mft::reports.size(), 1u);
}

TEST_F(Run, ReportOfALongMessageHasItsFirst100Lines)
{
    std::string msg = "Subject: long\n\n";
    for (int i = 0; i < 300; i++) msg += "line " + std::to_string(i) + "\n";
    go("call report(\"admin@filter.example\", \"long\")\n", msg);
    ASSERT_EQ(mft::report_texts.size(), 1u);
    std::string r = mft::report_texts[0];
    EXPECT_NE(r.find("line 97\n"), std::string::npos);
    EXPECT_EQ(r.find("line 98\n"), std::string::npos); // 2 header lines + 98 body lines
}

TEST_F(Run, UndecidedRuns)
{
    std::string hostile = "Subject: x\n\n" + std::string(99000, 'a') + "\n";
    EXPECT_EQ(go("accept \"first\"\n"), 1);
    // a search the backtracking matcher gave up on is answered
    EXPECT_EQ(go("if (rexp(body, \"a.*b\")) reject x\naccept never\n", hostile), 1);
    EXPECT_STREQ(reason, "line 2: never");
    // a pattern too big for the linear search still runs out of its budget:
    // no match, the rules go on
    std::string huge = "a.*b";
    // Three objects from "a.*b" and 496 from the "c?" make 499, few enough to compile yet too many
    // for the linear search.
    for (int i = 0; i < 496; i++) huge += "c?";
    EXPECT_EQ(go("if (rexp(body, \"" + huge + "\")) reject x\naccept never\n", hostile), 1);
    EXPECT_STREQ(reason, "line 2: never");
    Chain c({"<one@filter.example>"});
    // Calls dfilter_do directly from here on, with the program the last go left, because go would
    // write the message again.
    mft::write_file(msgfile(), "");
    EXPECT_EQ(dfilter_do(1, prog, msgfile().c_str(), c.first, reason), DF_UNDECIDED);
    EXPECT_STREQ(reason, UNDECIDED);
    EXPECT_EQ(dfilter_do(1, prog, path("absent").c_str(), c.first, reason), DF_UNDECIDED);
    EXPECT_STREQ(reason, UNDECIDED);
    // The message file is still empty here, yet the result is a rejection: the lack of recipients
    // is decided before the message is judged.
    EXPECT_EQ(dfilter_do(1, prog, msgfile().c_str(), nullptr, reason), 0);
    EXPECT_STREQ(reason, "Rejected, No recipients");
}

// However many searches a run makes, each is answered: the run never ends
// undecided for the work they took.
TEST_F(Run, ManyCostlySearchesAreAllAnswered)
{
    const std::string body = "Subject: x\n\n" + std::string(5000, 'a') + "\n";
    std::string rules;
    for (int i = 0; i < 50; i++) rules += "if (rexp(body, \"a.{0,50}b\")) reject x\n";
    EXPECT_EQ(go(rules + "accept done\n", body), 1);
    EXPECT_STREQ(reason, "line 51: done");
    EXPECT_EQ(go(rules + "accept done\n", "Subject: x\n\n" + std::string(5000, 'a') + "b\n"), 0);
    EXPECT_STREQ(reason, "line 1: x");
}

// The subject, the pattern and the spam reasons all carry "%s" and "%n". Used as a printf format
// they would read or write through arguments that were not passed, so the text must come out of
// the trace character for character.
TEST_F(Run, MessageTextIsNeverAFormat)
{
    const std::string msg = "Subject: %s%n%s%n\n\n%s%n\n";
    dfilter_trace(1);
    EXPECT_EQ(go("if (rexp(subject, \"%s\")) call spamdetect(20, \"%n%s\")\ncall spamdetect(20, \"%n%s\")\n", msg), 1);
    dfilter_trace(0);
    EXPECT_TRUE(said("reg_match: Found from (%s%n%s%n)"));
}

} // namespace
