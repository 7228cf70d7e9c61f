// DATA and the stored message: refusals of DATA, the exact lines of the
// work file (Received header from the template, lines added at the end of
// the header block, dot-stuffing kept, X-UIDL and configured headers
// stripped, the no-body marker), header captures, malformed header lines,
// loop markers, kept header lines, the envelope file and footers.
#include <sys/stat.h>

#include <fstream>

#include "data_fixture.h"
#include "trelk/core/lib.h"
#include "daylog.h"

namespace {

// Has no date in it, unlike the line written when no template is configured, so the tests can
// compare the stored Received line character by character.
const std::string RCVD_TPL = "received_template from $REMOTE by $LOCAL for $RCPT env $FROM\n";

// Each row sets the session fields that decide the answer to DATA and gives the exact reply. An
// action value of 2 gets a 354 even where no recipient is left, while a value of 1 for sender or
// recipient is refused with the "no valid rcpt fields" text although the row supplies both a
// sender and a recipient.
TEST_F(DataTest, DataRefusalsAndAcceptance)
{
    struct Case {
        const char *name;
        std::string revpath;
        bool with_rcpt;
        int hackchan, mailaction, rcptaction, rblaction, bitflags;
        std::string reply;
    };
    const Case cases[] = {
        {"no sender", "", true, 0, 0, 0, 0, 0, "503 Command DATA rejected: no valid from field\r\n"},
        {"no recipient", "<s@x.example>", false, 0, 0, 0, 0, 0, "503 Command DATA rejected: no valid rcpt fields\r\n"},
        {"alias hit", "<s@x.example>", false, 1, 0, 0, 0, 0,
         "354 Command DATA Start mail input; end with <CRLF>.<CRLF>\r\n"},
        {"sender vanish", "<s@x.example>", true, 0, 2, 0, 0, 0,
         "354 Command DATA Start mail input; end with <CRLF>.<CRLF>\r\n"},
        {"recipient vanish", "<s@x.example>", false, 0, 0, 2, 0, 0,
         "354 Command DATA Start mail input; end with <CRLF>.<CRLF>\r\n"},
        {"block-list vanish", "<s@x.example>", false, 0, 0, 0, 2, 0,
         "354 Command DATA Start mail input; end with <CRLF>.<CRLF>\r\n"},
        {"sender reject", "<s@x.example>", true, 0, 1, 0, 0, 0, "503 Command DATA rejected: no valid rcpt fields\r\n"},
        {"recipient reject", "<s@x.example>", true, 0, 0, 1, 0, 0,
         "503 Command DATA rejected: no valid rcpt fields\r\n"},
        {"8bitmime", "<s@x.example>", true, 0, 0, 0, 0, 1,
         "354 Command DATA Start 8BITMIME mail input; end with <CRLF>.<CRLF>\r\n"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        if (chans[C]) chan_clear(C, 1);
        transaction(k.revpath, k.with_rcpt ? std::vector<Rcpt>{{"u", "<u@mail.example.test>", ""}}
                                           : std::vector<Rcpt>{});
        Chan *ch = chans[C];
        ch->hackchan = k.hackchan;
        ch->mailaction = k.mailaction;
        ch->rcptaction = k.rcptaction;
        ch->rblaction = k.rblaction;
        ch->bitflags = k.bitflags;
        // Read before DATA is sent, so that the check below proves a step of exactly one on
        // refusal and no change on acceptance.
        int bad = ch->badcoms;
        EXPECT_EQ(feed("DATA\r\n"), k.reply);
        bool accepted = k.reply[0] == '3';
        EXPECT_EQ(ch->state, accepted ? C_DATA : C_NORM);
        EXPECT_EQ(ch->badcoms, accepted ? bad : bad + 1);
        // The work file has to exist exactly when DATA was accepted; a refusal must not leave one
        // behind.
        EXPECT_EQ(access(file_tmp(C), F_OK) == 0, accepted);
        // A sender or recipient action empties the recipient list in both outcomes, the refusal
        // (1) and the accepted but vanishing message (2).
        if (k.mailaction || k.rcptaction) {
            EXPECT_EQ(ch->fwdfirst, nullptr);
        }
    }
}

TEST_F(DataTest, StoredLinesAreExact)
{
    configure(RCVD_TPL);
    transaction("<s@x.example>", {{"u", "<u@mail.example.test>", "rfc822;u@mail.example.test"}});
    std::string r = message("Subject: hi\r\nX-UIDL: 123\r\nx-uidl: 456\r\nFrom: A <a@x.example>\r\n\r\n"
                            "..stuffed\r\nbody line\r\n.\r\n");
    EXPECT_EQ(r, "250 chain\r\n");
    ASSERT_EQ(g_end.calls, 1);
    // Both X-UIDL lines are gone whatever their case, X-Rcpt-To stands after the client's last
    // header line and before the empty line, "..stuffed" keeps both dots, and the final lone dot
    // is not stored.
    const std::string want = "Received: from helo.example ([10.1.2.3]) by mail.example.test for "
                             "rfc822;u@mail.example.test env <s@x.example>\n"
                             "Subject: hi\n"
                             "From: A <a@x.example>\n"
                             "X-Rcpt-To: rfc822;u@mail.example.test\n"
                             "\n"
                             "..stuffed\n"
                             "body line\n";
    EXPECT_EQ(g_end.file, want);
    // The size counts the bytes as stored: one LF per line instead of CRLF, with the Received and
    // X-Rcpt-To lines included and the stripped lines left out.
    EXPECT_EQ(g_end.msgsize, (int)want.size());
    EXPECT_EQ(chans[C]->state, C_NORM);
}

// The engine delivers an over-long line in pieces. The client stuffed only
// real line starts, so a piece that begins with a dot is stored with one
// more: the writers, which take one leading dot off every stored line,
// then give back the text as it was sent.
TEST_F(DataTest, PieceOfLongLineKeepsItsDot)
{
    struct Line {
        std::string text;
        int end;
    };
    struct Case {
        const char *name;
        std::vector<Line> lines;
        std::string stored_body;
    };
    const std::string piece(4088, 'x');
    // The second row is the critical one: a lone dot that continues a piece is text and not the
    // end of the message, so it is stored as ".." and reception goes on. The last row is the
    // counterpart: after a whole line the client has stuffed the dot itself, so "..b" gets no
    // further dot.
    const Case cases[] = {
        {"piece then dotted rest", {{piece, TCP_EOL_NONE}, {".tail", TCP_EOL_CRLF}}, piece + "\n..tail\n"},
        {"piece then a lone dot", {{piece, TCP_EOL_NONE}, {".", TCP_EOL_CRLF}}, piece + "\n..\n"},
        {"two pieces", {{piece, TCP_EOL_NONE}, {"." + piece, TCP_EOL_NONE}, {".end", TCP_EOL_CRLF}},
         piece + "\n.." + piece + "\n..end\n"},
        {"piece then plain rest", {{piece, TCP_EOL_NONE}, {"tail", TCP_EOL_CRLF}}, piece + "\ntail\n"},
        {"stuffed line after a whole line", {{"a", TCP_EOL_CRLF}, {"..b", TCP_EOL_CRLF}}, "a\n..b\n"},
    };
    configure("received_template R\n");
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        g_end = EndSeen{};
        transaction("<s@x.example>", {{"u", "", ""}});
        ASSERT_EQ(feed("DATA\r\n").substr(0, 4), "354 ");
        feed("Subject: t\r\n\r\n");
        for (const Line &l : k.lines) {
            // The ending is set by hand and the line passed straight to cmd_event, because feed
            // derives the ending from the bytes and has no way to report an unfinished line.
            g_line_end = l.end;
            cmd_event(C, l.text.c_str(), CE_LINE);
        }
        // The empty line sent here is stored as well, which is the extra line end after
        // stored_body in the expected text; the dot after it follows a whole line and so does end
        // the message.
        EXPECT_EQ(feed("\r\n.\r\n"), "250 chain\r\n");
        ASSERT_EQ(g_end.calls, 1);
        EXPECT_EQ(g_end.file, "Received: R\nSubject: t\n\n" + k.stored_body + "\n");
    }
}

// The message ends while still in its header block. Both recipients lack an original address, so
// $RCPT becomes "(unknown)", and since the two do not differ no "and others" follows. With two
// addressed recipients no X-Rcpt-To line is added either.
TEST_F(DataTest, MessageWithoutBodyGetsOne)
{
    configure(RCVD_TPL);
    transaction("<>", {{"u", "<u@mail.example.test>", ""}, {"v", "<v@mail.example.test>", ""}});
    message("Subject: no body\r\n.\r\n");
    ASSERT_EQ(g_end.calls, 1);
    EXPECT_EQ(g_end.file, "Received: from helo.example ([10.1.2.3]) by mail.example.test for (unknown) env <>\n"
                          "Subject: no body\n\n[This message had no body]\n");
    // The size is the one before the marker was added.
    EXPECT_EQ(g_end.msgsize, (int)g_end.file.size() - 28);
    EXPECT_NE(mainlog().find("Got a message with no body. Giving it one"), std::string::npos);
}

// $RCPT takes the first recipient's orcpt, or "(unknown)" when that is empty, and adds " and
// others" when a later one differs: o1 with o1 gives "o1", o1 with o2 gives "o1 and others". An
// unknown name such as $COST and a lone $ stay as written. The strip_header rows show that
// "received" in lower case leaves the server's own line alone and that strip_header_except can
// save it from a pattern.
TEST_F(DataTest, ReceivedTemplateMacros)
{
    struct Case {
        std::string conf;
        std::vector<Rcpt> rcpts;
        std::string revpath;
        std::string want; // regular expression of the whole first line
    };
    // want: a pattern of the whole first line ('*' any text).
    const Case cases[] = {
        {"", {{"u", "<u@a>", ""}}, "<s@x>", "Received: from helo.example ([10.1.2.3]) by mail.example.test ; *, * * * *:*:* *"},
        {"hide_rcvd_ip 10.1.2.*\n", {{"u", "<u@a>", ""}}, "<s@x>", "Received: from helo.example by mail.example.test ; *"},
        {"received_template $RCPT|$FROM|$COST|$\n", {{"u", "<u@a>", "o1"}, {"v", "<v@a>", "o1"}}, "<s@x>",
         "Received: o1|<s@x>|$COST|$"},
        {"received_template $RCPT\n", {{"u", "<u@a>", "o1"}, {"v", "<v@a>", "o2"}}, "<s@x>", "Received: o1 and others"},
        {"received_template $RCPT\n", {{"u", "<u@a>", ""}, {"v", "<v@a>", "o2"}}, "<s@x>",
         "Received: (unknown) and others"},
        {"received_template $RCPT$FROM\n", {{"u", "<u@a>", ""}, {"v", "<v@a>", ""}}, "", "Received: (unknown)<>"},
        {"strip_header Received\n", {{"u", "<u@a>", ""}}, "<s@x>", "Subject: t"},
        {"strip_header Rec*\nstrip_header_except Received\n", {{"u", "<u@a>", ""}}, "<s@x>", "Received: from *"},
        {"strip_header received\n", {{"u", "<u@a>", ""}}, "<s@x>", "Received: from *"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.conf);
        if (chans[C]) chan_clear(C, 1);
        configure(k.conf);
        transaction(k.revpath, k.rcpts);
        chans[C]->hackchan = 1; // an empty sender still counts as none
        if (k.revpath.empty()) chans[C]->revpath = "";
        // cmd_rcvdline returns the value without the header name, so the name is put in front to
        // fit the same kind of pattern as the stored lines.
        if (k.revpath.empty()) {
            // DATA refuses without a sender: expand the template directly.
            EXPECT_TRUE(match_wild_s(k.want.c_str(), ("Received: " + cmd_rcvdline(C)).c_str()));
            continue;
        }
        message("Subject: t\r\n\r\nb\r\n.\r\n");
        // The first stored line is the Received line unless a strip_header value dropped it; in
        // that row the client's Subject line moves up to first place.
        std::string first = g_end.file.substr(0, g_end.file.find('\n'));
        EXPECT_TRUE(match_wild_s(k.want.c_str(), first.c_str())) << "[" << first << "]";
    }
}

TEST_F(DataTest, LongTemplateIsCut)
{
    configure("received_template " + std::string(1100, 'r') + "\n");
    transaction("<s@x>", {{"u", "<u@a>", ""}});
    // The expansion holds at most 1023 characters, so 77 of the 1100 plain characters of this
    // template are lost without an error.
    EXPECT_EQ(cmd_rcvdline(C), std::string(1023, 'r'));
}

TEST_F(DataTest, HeaderStripping)
{
    // The server's own Received line follows its own rule: any strip_header
    // value matching "Received" in exact case, "*" included, drops it.
    struct Case {
        std::string conf;
        bool received;
        std::vector<std::string> kept; // of Subject, X-Spam, Keep, X-UIDL
    };
    // For the client's lines the names compare without regard to case, so X-SPAM removes "X-Spam".
    // A bare "*" removes none of them until a strip_header_except value is also given; then just
    // the excepted names remain. X-UIDL goes in every row, even when strip_header_except names it.
    const Case cases[] = {
        {"", true, {"Subject: s", "X-Spam: y", "Keep: k"}},
        {"strip_header *\n", false, {"Subject: s", "X-Spam: y", "Keep: k"}},
        {"strip_header *\nstrip_header_except subject\n", false, {"Subject: s"}},
        {"strip_header X-SPAM\n", true, {"Subject: s", "Keep: k"}},
        {"strip_header x-*\nstrip_header_except x-spam\n", true, {"Subject: s", "X-Spam: y", "Keep: k"}},
        {"strip_header_except x-uidl\n", true, {"Subject: s", "X-Spam: y", "Keep: k"}},
        {"strip_header keep,subject\n", true, {"X-Spam: y"}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.conf);
        if (chans[C]) chan_clear(C, 1);
        configure("received_template R\n" + k.conf);
        transaction("<s@x>", {{"u", "", ""}});
        // "x-UIDL:2" has no blank after its colon and is dropped all the same. The body line
        // "X-Spam: body" has to survive in every row, since stripping ends with the header block.
        message("Subject: s\r\nX-Spam: y\r\nKeep: k\r\nX-uidl: 1\r\nx-UIDL:2\r\n\r\nX-Spam: body\r\n.\r\n");
        std::string want = k.received ? "Received: R\n" : "";
        for (const std::string &l : k.kept) want += l + "\n";
        want += "\nX-Spam: body\n";
        EXPECT_EQ(g_end.file, want);
    }
}

// The first usable value of each header wins: the second Message-ID and Subject change nothing,
// while the empty "From:" does not count, so the next From line is captured with its leading
// blanks taken off. A Subject line in the body is not captured. A Return-Path without angle
// brackets gets them, and one that has them is left as it is.
TEST_F(DataTest, HeaderCaptures)
{
    configure("received_template R\n");
    transaction("<s@x>", {{"u", "", ""}});
    std::string longid = "<" + std::string(250, 'i') + ">";
    message("message-id:   " + longid + "\r\nMessage-ID: <second@x>\r\nFrom:\r\nFrom: \t first@x\r\n"
            "from: lower@x\r\nSubject: s1\r\nSubject: s2\r\nDate: d1\r\nReturn-Path: rp@x\r\n\r\n"
            "Subject: body\r\n.\r\n");
    ASSERT_EQ(g_end.calls, 1);
    ASSERT_EQ(g_end.msgid.size(), 200u);
    // The id sent is 252 characters long. It is cut to 200 with the closing bracket kept: "<", 198
    // of the 250 letters, ">".
    EXPECT_EQ(g_end.msgid, "<" + std::string(198, 'i') + ">");
    EXPECT_EQ(g_end.hdr_from, "first@x");
    EXPECT_EQ(g_end.hdr_subject, "s1");
    EXPECT_EQ(g_end.hdr_date, "d1");
    EXPECT_EQ(g_end.hdr_retpath, "<rp@x>");

    struct Id {
        std::string line, want;
    };
    // A bare id is kept without brackets and cut to 200 characters. With no blank after the colon
    // nothing is captured, and the empty want proves too that no id of the previous message
    // remains on this reused channel.
    const Id ids[] = {{"Message-ID: <short@x>", "<short@x>"},
                      {"MESSAGE-ID: plain", "plain"},
                      {"Message-ID:<nospace@x>", ""},
                      {"Message-ID: " + std::string(230, 'p'), std::string(200, 'p')}};
    for (const Id &i : ids) {
        SCOPED_TRACE(i.line);
        transaction("<s@x>", {{"u", "", ""}});
        message(i.line + "\r\nReturn-Path: <already@x>\r\n\r\nb\r\n.\r\n");
        EXPECT_EQ(g_end.msgid, i.want);
        EXPECT_EQ(g_end.hdr_retpath, "<already@x>");
    }
}

TEST_F(DataTest, MalformedHeaderLines)
{
    struct Case {
        const char *line;
        bool bad;
    };
    // A line starting with a blank or a tab counts as a continuation and passes. Otherwise a name
    // must stand before a colon: an empty name, or one holding a blank, a control character or a
    // byte outside ASCII, is bad, while digits, dots, dashes and underscores are fine.
    const Case cases[] = {
        {"Good: yes", false},     {"\tcontinued: x", false}, {" continued", false}, {"No colon here", true},
        {": empty name", true},   {"Bad Name: x", true},     {"Ctl\x01: x", true},  {"Hi\xc3\xa9: x", true},
        {"X-Ok-1.2_3: x", false},
    };
    for (bool reject : {false, true}) {
        for (const Case &k : cases) {
            SCOPED_TRACE(std::string(k.line) + (reject ? " reject" : " keep"));
            if (chans[C]) chan_clear(C, 1);
            configure(std::string("received_template R\n") + (reject ? "reject_bad_header true\n" : ""));
            transaction("<s@x>", {{"u", "<u@a>", ""}});
            // The leading "A: 1" gives the continuation rows something to continue. When a bad
            // line is kept, the server's own empty line goes in front of it, so the client's empty
            // line is stored as part of the body, between the bad line and "b".
            message(std::string("A: 1\r\n") + k.line + "\r\n\r\nb\r\n.\r\n");
            // A kept non-header line ends the header block: the added
            // header lines and the empty line go before it.
            if (k.bad && !reject)
                EXPECT_EQ(g_end.file, std::string("Received: R\nA: 1\nX-Rcpt-To: <u@a>\n\n") + k.line + "\n\nb\n");
            else
                EXPECT_EQ(g_end.file, std::string("Received: R\nA: 1\n") + k.line + "\nX-Rcpt-To: <u@a>\n\nb\n");
            // With reject_bad_header the bad line stays in its place among the stored headers, and
            // the refusal is passed to the end-of-data chain as failed = 2.
            EXPECT_EQ(g_end.failed, (k.bad && reject) ? 2 : 0);
        }
    }
}

TEST_F(DataTest, EndOfHeaderLines)
{
    struct Case {
        const char *name;
        std::vector<Rcpt> rcpts;
        std::string headers;
        std::string footer;
        int rblaction;
        std::string added;
    };
    // X-Rcpt-To is added when exactly one recipient has an address text, orcpt being preferred
    // over rcpt: two addressed recipients give no line, but one without text beside <v@a> gives
    // "X-Rcpt-To: <v@a>". The footer mark and the flag header are added unless the client sent a
    // header of that name.
    const Case cases[] = {
        {"one recipient", {{"u", "<u@a>", ""}}, "", "", 0, "X-Rcpt-To: <u@a>\n"},
        {"orcpt preferred", {{"u", "<u@a>", "o@a"}}, "", "", 0, "X-Rcpt-To: o@a\n"},
        {"two recipients", {{"u", "<u@a>", ""}, {"v", "<v@a>", ""}}, "", "", 0, ""},
        {"one of two with text", {{"u", "", ""}, {"v", "<v@a>", ""}}, "", "", 0, "X-Rcpt-To: <v@a>\n"},
        // A client's own line is not stored: the server writes its own.
        {"client's X-Rcpt-To", {{"u", "<u@a>", ""}}, "X-Rcpt-To: mine\r\n  more\r\n", "", 0, "X-Rcpt-To: <u@a>\n"},
        {"footer", {{"u", "", ""}}, "", "/f.txt", 0, "X-TRELKFooter: true\n"},
        {"footer already marked", {{"u", "", ""}}, "X-TRELKFooter: old\r\n", "/f.txt", 0, ""},
        {"flag header", {{"u", "", ""}}, "", "", 4, "X-Listed: yes\n"},
        {"flag header present", {{"u", "", ""}}, "X-Listed: yes\r\n", "", 4, ""},
        {"flag only for action 4", {{"u", "", ""}}, "", "", 3, ""},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        if (chans[C]) chan_clear(C, 1);
        configure("received_template R\n");
        transaction("<s@x>", k.rcpts);
        chans[C]->footer = k.footer;
        chans[C]->rblaction = k.rblaction;
        // The same rule text is set in every row, so whether the line appears depends on rblaction
        // and on the client's headers alone.
        chans[C]->rblrule = "X-Listed: yes";
        message("A: 1\r\n" + k.headers + "\r\nb\r\n.\r\n");
        // The client's X-Rcpt-To is dropped together with its continuation line, so nothing of
        // that row's headers is expected; the other rows' headers stay, with their CRLF turned
        // into the stored LF below.
        std::string h = k.headers.compare(0, 10, "X-Rcpt-To:") == 0 ? "" : k.headers;
        for (size_t p; (p = h.find("\r\n")) != std::string::npos;) h.replace(p, 2, "\n");
        EXPECT_EQ(g_end.file, "Received: R\nA: 1\n" + h + k.added + "\nb\n");
    }
}

TEST_F(DataTest, KeptHeaderLinesAndReceivedCount)
{
    configure("received_template R\ncopy_header_to_body Subject,X-Keep-This\n");
    transaction("<s@x>", {{"u", "", ""}});
    message("Subject: one\r\nReceived: from a by b\r\nX-Keep: partial name\r\nReceived: x\r\nX-Keep-This: two\r\n"
            "subject: case\r\n\r\nSubject: body\r\nReceived: body\r\n.\r\n");
    // Names match in exact case, so "subject: case" is left out. "X-Keep" is kept although the
    // list names the longer X-Keep-This, and the order is that of arrival. Lines of the body are
    // neither kept nor counted as Received.
    EXPECT_EQ(g_end.shunt, (std::vector<std::string>{"Subject: one", "X-Keep: partial name", "X-Keep-This: two"}));
    EXPECT_EQ(g_end.rcvd, 2);
}

TEST_F(DataTest, LoopMarkerTest)
{
    struct Case {
        const char *line;
        int want;
    };
    // A result of 0 means the line is a loop marker: it starts with "Received: from", and this
    // server's host name stands both after "from" and one word later. The word between is not
    // looked at, as "(x)" shows. Another case, a doubled blank, a missing second name or a foreign
    // host on either side makes it an ordinary line.
    const Case cases[] = {
        {"Received: from mail.example.test by mail.example.test ; date", 0},
        {"Received: from mail.example.test (x) mail.example.test", 0},
        {"Received: from other.example by other.example", 1},
        {"Received: from mail.example.test by other.example", 1},
        {"Received: from MAIL.example.test by MAIL.example.test", 1},
        {"Received: from mail.example.test  by mail.example.test", 1},
        {"Received: from mail.example.test by", 1},
        {"received: from mail.example.test by mail.example.test", 1},
        {"X-Received: from mail.example.test by mail.example.test", 1},
    };
    for (const Case &k : cases) EXPECT_EQ(cmd_chkloop(k.line), k.want) << k.line;
}

// takedata ends one above the number of markers: two of them reach the self_rcvd limit of 3 here,
// and one reaches 2 in the next test. Reaching the limit queues one notice to the sysadmin and
// ends header work, so the later From is not captured and X-UIDL, normally stripped, is stored.
TEST_F(DataTest, LoopMarkersRaiseAlertAndStopHeaderWork)
{
    configure("received_template R\nself_rcvd 3\nmax_rcvd 17\nsysadmin admin@mail.example.test\n");
    transaction("<s@x.example>", {{"u", "<u@mail.example.test>", ""}, {"v", "", ""}});
    const std::string loop = "Received: from mail.example.test by mail.example.test ; now\r\n";
    message(loop + "Subject: first\r\n" + loop + "From: after@x\r\nX-UIDL: kept now\r\n\r\nb\r\n.\r\n");
    ASSERT_EQ(g_end.calls, 1);
    EXPECT_EQ(g_end.takedata, 3);
    EXPECT_EQ(g_end.hdr_subject, "first");
    EXPECT_EQ(g_end.hdr_from, ""); // header work stopped at the second marker
    EXPECT_NE(g_end.file.find("X-UIDL: kept now\n"), std::string::npos);
    ASSERT_EQ(g_queued.size(), 1u);
    const Queued &q = g_queued[0];
    EXPECT_EQ(q.to, "<admin@mail.example.test>");
    EXPECT_EQ(q.uinfo, "None");
    // The notice goes out with the empty sender "<>", so a failure to deliver it has no address to
    // return to.
    EXPECT_EQ(q.revpath, "<>");
    EXPECT_EQ(q.domain, "mail.example.test");
    EXPECT_EQ(q.records, 1);
    std::string t = q.text;
    EXPECT_EQ(t.rfind("From: POSTMASTER@mail.example.test\nTo: <admin@mail.example.test>\nDate: ", 0), 0u) << t;
    EXPECT_NE(t.find("\nMessage-ID: <" + q.msgid + ">\nX-AutoResponder: mailer-daemon\n"
                     "Subject: Possible message loop\n\nA possible message loop has been found.\n"),
              std::string::npos);
    // 17 is the configured max_rcvd. Each recipient gets a line, and the one without an address
    // gets the "no further info" form.
    EXPECT_NE(t.find("It is currently 17.\n\nu: to = <u@mail.example.test>, from = <s@x.example>\n"
                     "v: no further info available\n\n"),
              std::string::npos);
    EXPECT_EQ(t.substr(t.size() - 2), "\n\n");
    // The notice is built in a work file of its own channel, which must be gone once it is queued;
    // the recorder has copied the text during the call.
    EXPECT_NE(access(file_tmp(NOTICE_CHAN), F_OK), 0);
}

// Without a sysadmin the limit is still reached and the message still taken, but the alert becomes
// a line in the main log and nothing is queued.
TEST_F(DataTest, LoopAlertWithoutSysadmin)
{
    configure("received_template R\nself_rcvd 2\n");
    transaction("<s@x.example>", {{"u", "", ""}});
    message("Received: from mail.example.test by mail.example.test\r\n\r\nb\r\n.\r\n");
    EXPECT_EQ(g_end.takedata, 2);
    EXPECT_TRUE(g_queued.empty());
    EXPECT_NE(mainlog().find("Possible loop message found, but no sysadmin to contact"), std::string::npos);
}

TEST_F(DataTest, EnvelopeFileLines)
{
    transaction("<s@x.example>", {{"u", "<u@a>", ""}, {"v", "", "o"}, {"w", "<w@a>", ""}});
    cmd_createenv(C);
    // "v" is left out because it has just an orcpt; the envelope lists rcpt values. The second
    // call replaces the file instead of adding to it, and a cleared sender gives no From line.
    EXPECT_EQ(slurp(file_env(C)), "From: <s@x.example>\nTo: <u@a>\nTo: <w@a>\n");
    chans[C]->revpath.clear();
    cmd_createenv(C);
    EXPECT_EQ(slurp(file_env(C)), "To: <u@a>\nTo: <w@a>\n");
    // DATA removes the envelope of an earlier message.
    chans[C]->revpath = "<s@x.example>";
    feed("DATA\r\n");
    EXPECT_NE(access(file_env(C), F_OK), 0);
}

TEST_F(DataTest, FooterChoice)
{
    std::ofstream(root + "/f_def.txt") << "x";
    struct Case {
        std::string conf, revpath, want;
    };
    const std::string R = root + "/";
    // The sender's domain is compared without regard to case, and a listed domain beats "default"
    // whichever comes first. "z.test" does not cover q.z.test. The empty sender can get the
    // default footer but is not matched by "*". Relative names are placed below root, absolute
    // ones are used as they are.
    const Case cases[] = {
        {"", "<a@b.example>", ""},
        {"add_footer f_a.txt b.example\n", "<a@B.Example>", R + "f_a.txt"},
        {"add_footer /abs/f.txt x.example,b.example\n", "<a@b.example>", "/abs/f.txt"},
        {"add_footer f_d.txt default\nadd_footer f_b.txt b.example\n", "<a@b.example>", R + "f_b.txt"},
        {"add_footer f_d.txt default\nadd_footer f_b.txt b.example\n", "<a@c.example>", R + "f_d.txt"},
        {"add_footer f_d.txt x.example DEFAULT\nadd_footer f_b.txt *\n", "<>", R + "f_d.txt"},
        {"add_footer f_b.txt *.example\tz.test\n", "<a@q.z.test>", ""},
        {"add_footer f_b.txt *.example\tz.test\n", "<a@z.test>", R + "f_b.txt"},
        {"add_footer f_b.txt *.example\n", "<>", ""},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.conf + k.revpath);
        configure(k.conf);
        transaction(k.revpath, {});
        // The old value tells two results apart: with no add_footer line configured the field is
        // left untouched, while configured lines that do not match empty it.
        chans[C]->footer = "stale";
        cmd_findfooter(C);
        EXPECT_EQ(chans[C]->footer, k.conf.empty() ? "stale" : k.want);
    }
}

TEST_F(DataTest, FooterCopy)
{
    std::ofstream(root + "/f.txt") << "line one\r\n\nline three";
    transaction("<s@x>", {{"u", "", ""}});
    feed("DATA\r\n");
    // The position includes the header text already written but perhaps not yet flushed, so
    // cutting the work file here leaves the footer output alone.
    long before = ftell(chans[C]->f);
    chans[C]->footer = root + "/f.txt";
    // The second argument selects the plain (0) or the HTML form (1), which puts <BR> before each
    // line end. In both a CR before LF is removed, and the last line gets the line end it lacks in
    // the file.
    cmd_addfooter(C, 0);
    cmd_addfooter(C, 1);
    std::string t = workfile().substr(before);
    EXPECT_EQ(t, "line one\n\nline three\nline one<BR>\n<BR>\nline three<BR>\n");
    // A footer file that cannot be found adds nothing, and the text written so far stays as it
    // was.
    chans[C]->footer = root + "/missing.txt";
    cmd_addfooter(C, 0);
    EXPECT_EQ(workfile().substr(before), t);
}

} // namespace

namespace {

// The daily summary log so far.
std::string daylog() { return dlog_current()[0] ? slurp(dlog_current()) : ""; }

TEST_F(DataTest, DailyLogRecords)
{
    struct Case {
        std::string conf;
        std::string authuser;
        int authstate;
        std::vector<std::string> want; // regular expressions, one per record line
    };
    // want: patterns ('*' any text) of lines of the day's log; %d the message size.
    const Case cases[] = {
        {"oneline_stats true\n", "", AUTH_NONE,
         {"* received date * from <s@x.example> to u rcpt <u@a> size %09d msgid <id@x> ipnum 10.1.2.3 auth (unknown)",
          "* received date * from <s@x.example> to v rcpt <unknown> size %09d msgid <id@x> ipnum 10.1.2.3 "
          "auth (unknown)"}},
        {"oneline_stats true\n", "alice", AUTH_SUCCESS,
         {"* received date * to u rcpt <u@a> size %09d msgid <id@x> ipnum 10.1.2.3 authenticated alice auth alice"}},
        {"max_others 1\n", "", AUTH_NONE,
         {"*  in=05: Incoming message from <s@x.example> (10.1.2.3)...", "*  in=05: (00th)            to u",
          "*  in=05: Received incoming message (%d bytes)"}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.conf + k.authuser);
        if (chans[C]) chan_clear(C, 0);
        configure("received_template R\n" + k.conf);
        transaction("<s@x.example>", {{"u", "<u@a>", ""}, {"v", "", ""}});
        chans[C]->authuser = k.authuser;
        chans[C]->authstate = k.authstate;
        // The log keeps growing across the rows, so the search starts at the old end; otherwise a
        // line of an earlier row could satisfy a later one.
        size_t from = daylog().size();
        message("Message-ID: <id@x>\r\n\r\nb\r\n.\r\n");
        std::string log = daylog().substr(from);
        for (const std::string &w : k.want) {
            char pat[512];
            // Each pattern is a format as well, and the size is filled in before matching: this
            // message stores 51 bytes, so %09d gives 000000051. Patterns without a conversion
            // ignore the argument.
            snprintf(pat, sizeof pat, w.c_str(), g_end.msgsize);
            bool found = false;
            for (size_t p = 0, e; !found && (e = log.find('\n', p)) != std::string::npos; p = e + 1)
                found = match_wild_s(pat, log.substr(p, e - p).c_str());
            EXPECT_TRUE(found) << pat << "\n" << log;
        }
        // max_others limits the recipient lines of the multi-line record.
        if (k.conf == "max_others 1\n") {
            // Recipients are numbered from 00, so with a limit of 1 "u" is logged as (00th) and
            // "v", which would be (01th), must be missing.
            EXPECT_EQ(log.find("(01th)"), std::string::npos);
        }
    }
}

} // namespace
