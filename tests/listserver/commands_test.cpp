// Unit tests of the mail commands and the digest files: tag washing,
// cookie comparison, the command reader's line rules (multipart
// alternative, blank line after a command, "get" not counting, the approve
// prefix, the bounce-address rule of forwarded requests), base64, content
// types, and the digest entries with their index and number files.
#include <unistd.h>

#include <cstdio>

#include "ls_fixture.h"
#include "l_mail.h"

namespace {

// Feeds mail text and small files to the command and digest functions and compares what comes
// back: return values, reply lines, the log and the files left in the temporary tree. The command
// tests go through run, which writes the message to m.txt, has the header parsed and then the body
// from the same open file, and joins the reply lines. Configuration, lists, msg and the log level
// are global, so SetUp puts them in a known state before each test. Within one test they carry
// over from run to run, and some tests rely on that.
class Commands : public ListTree {
protected:
    void SetUp() override
    {
        // The base must run first: it clears the configuration and sets the log level to info,
        // which would undo the settings below.
        ListTree::SetUp();
        lang_init();
        tpl_var_free();
        msg = MsgState{};
        ini_set(I_HOST_DOMAIN, "d.example");
        ini_set(I_SMTP_HOST, "127.0.0.1:1");  // nothing listens: mail fails fast
        log_set("debug");
    }
    // Reads a message's header and its commands; the reply lines, joined.
    std::string run(List *l, int mode, const std::string &header, const std::string &body)
    {
        // The added newline is the empty line that ends the header, so header must itself end in a
        // newline: "From: a@x\n" and "who\n" give From, an empty line, who.
        put("m.txt", header + "\n" + body);
        FILE *f = fopen((root + "/m.txt").c_str(), "r");
        // ASSERT_NE needs a function returning void, so the failure is recorded here and the next
        // line leaves by hand.
        EXPECT_NE(f, nullptr);
        if (!f) return "";
        // msg outlives a run; without this an approval value from an earlier message of the same
        // test could count for this one.
        msg.approved_hdr.clear();
        process_headers(l, f);
        int strip = 0;
        process_body(l, f, mode, &strip);
        fclose(f);
        std::string out;
        // Each line gets a newline back, so a test can match text that spans two reply lines, as
        // the approve cases do.
        for (const std::string &s : rmsg_lines()) out += s + "\n";
        return out;
    }
    std::string log() { return get("corvel.log"); }
};

// A tag goes and its text stays, but angle brackets around an address are kept, since a command
// may carry one. A "<" with no closing ">" is ordinary text, and a line that is just a tag becomes
// empty.
TEST_F(Commands, WashHtml)
{
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"<p>who</p>", "who"},
        {"unsubscribe <bob@x.example>", "unsubscribe <bob@x.example>"},
        {"<a href=\"x\">get</a> faq.txt", "get faq.txt"},
        {"2 < 3 and no end", "2 < 3 and no end"},
        {"<b>", ""},
    };
    for (const Case &c : cases) EXPECT_EQ(wash_html(c.in), c.out) << c.in;
}

TEST_F(Commands, CookieComparison)
{
    EXPECT_TRUE(cookie_equal("0123456789abcdef", "0123456789abcdef"));
    EXPECT_FALSE(cookie_equal("0123456789abcdef", "0123456789abcdeF"));
    // Fifteen characters against sixteen: a matching prefix is not enough.
    EXPECT_FALSE(cookie_equal("0123456789abcdef", "0123456789abcde"));
    EXPECT_FALSE(cookie_equal("", ""));  // no cookie stored: never activated
}

TEST_F(Commands, ReaderLineRules)
{
    load("list talk\n");
    List *l = list_find_name("talk");
    // Puts the sender of the cases below in the member file, as one tab-separated row.
    put("talk/users.lst", "u:a@x\tf:\tp:\tt:0\n");
    const std::string from = "From: a@x\nSubject: cmds\n";
    // Both strings are searched for in the reply: want must occur and refused must not. In "blank
    // after a command" the two leading empty lines are passed over, who is taken, and the next
    // empty line ends the reading, so frobnicate must not show up. After a get, the empty line
    // does not end it and who is still answered.
    struct Case {
        const char *name, *header, *body, *want, *refused;
    } cases[] = {
        {"alternative", "Content-Type: multipart/alternative; boundary=b\n",
         "preamble\n--b\nContent-Type: text/plain\n\nwho\n", "--CORVEL-Command--> who\n",
         "Unknown list command"},
        {"blank after a command", "", "\n\nwho\n\nfrobnicate\n",
         "--CORVEL-Command--> (Blank Line, End of commands)\n", "frobnicate"},
        {"get does not count", "", "get ../x\n\nwho\n", "Members of the list (talk@d.example)\n",
         "Blank Line"},
        {"end word", "", "end\nwho\n", "--CORVEL-Command--> end\n", "Members of the list"},
        {"approve without password", "", "approve\nwho\n",
         "Incorrect password sorry - you must supply a password after 'approve'\n"
         "Invalid password sorry, command rejected\n",
         "Members"},
        {"password word", "", "password x\nwho\n", "Members of the list", "Unknown"},
    };
    for (const Case &c : cases) {
        std::string out = run(l, M_REQUEST, from + c.header, c.body);
        EXPECT_NE(out.find(c.want), std::string::npos) << c.name << "\n" << out;
        EXPECT_EQ(out.find(c.refused), std::string::npos) << c.name << "\n" << out;
    }
}

TEST_F(Commands, ApprovePrefixAndItsPassword)
{
    // The stored password is "Sesame" and the mail below gives "sesame": case does not matter
    // here.
    load("list talk\npassword Sesame\nmoderator boss@x\n");
    List *l = list_find_name("talk");
    // With the password alone on its line, the approval applies to the command on the following
    // line; the next run puts the command on the approve line itself.
    std::string out = run(l, M_REQUEST, "From: o@x\n", "approve sesame\nsubscribe z@x Zed\n");
    EXPECT_NE(out.find("User (z@x) successfully joined to list (talk@d.example)"), std::string::npos)
        << out;
    EXPECT_NE(get("talk/users.lst").find("u:z@x\tf:Zed\tp:\tt:0"), std::string::npos);
    out = run(l, M_REQUEST, "From: o@x\n", "approve Wrong subscribe y@x\n");
    EXPECT_NE(out.find("Incorrect password sorry\nInvalid password sorry, command rejected"),
              std::string::npos);
    // No list: no password, no approval.
    out = run(nullptr, M_MAISER, "From: o@x\n", "approve sesame lists\n");
    EXPECT_NE(out.find("Incorrect password sorry"), std::string::npos);
    std::string lg = log();
    // Leaving out the first letter catches both spellings, "Sesame" and "sesame", in the log of
    // all three runs.
    EXPECT_EQ(lg.find("esame"), std::string::npos);
    EXPECT_EQ(lg.find("Wrong subscribe"), std::string::npos);
}

TEST_F(Commands, UnknownWordSendsTheNextRequestFromTheBounceAddress)
{
    load("list talk\nmoderator boss@x\naccess_join moderator\n");
    List *l = list_find_name("talk");
    // The reply is not looked at; this run is here for the state it leaves behind for the next
    // one.
    run(l, M_REQUEST, "From: a@x\n", "frobnicate\n");
    std::string out = run(l, M_REQUEST, "From: b@x\n", "subscribe\n");
    EXPECT_NE(out.find("forwarded to the moderator"), std::string::npos) << out;
    // The text above the cut line is a ready command mail that the moderator can send back, so the
    // whole file is compared, line order included.
    EXPECT_EQ(get("fwd.txt"),
              "From: talk-bounce@d.example\nSubject: CORVEL: Subscribe request for talk\n"
              "To: boss@x\n\nsubscribe b@x\nend\n\n-----cut here-----\n"
              "The user b@x has requested you add them to the list talk\n"
              "to action this request simply send the top half of this message\n"
              "to: talk-request@d.example\n");
    run(l, M_REQUEST, "From: c@x\n", "subscribe\n");
    // The effect lasts for one request. The 30 characters are the 28 of the From line, its newline
    // and the S of Subject.
    EXPECT_EQ(get("fwd.txt").compare(0, 30, "From: talk-request@d.example\nS"), 0);
}

TEST_F(Commands, NoReplyToTheServersOwnAddresses)
{
    load("list talk\n");
    List *l = list_find_name("talk");
    // An answer to this sender would go to the list's own request address, where commands are
    // read.
    run(l, M_REQUEST, "From: talk-request@d.example\n", "who\n");
    EXPECT_NE(log().find("Not replying to the list server's own address"), std::string::npos);
}

TEST_F(Commands, NoProcessedMessageStillAnswersWho)
{
    load("list talk\nno_processed_message true\n");
    List *l = list_find_name("talk");
    run(l, M_REQUEST, "From: a@x\n", "lists\n");
    EXPECT_NE(log().find("no processed message for this list"), std::string::npos);
    // The log grows through the test, so this absence has to be checked before the who run below
    // writes the same words.
    EXPECT_EQ(log().find("sent processed message for this list"), std::string::npos);
    run(l, M_REQUEST, "From: a@x\n", "who\n");
    EXPECT_NE(log().find("sent processed message for this list"), std::string::npos);
}

TEST_F(Commands, Base64Lines)
{
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"f", "Zg==\n"},
        {"fo", "Zm8=\n"},
        {"foo", "Zm9v\n"},
        {"any carnal pleas", "YW55IGNhcm5hbCBwbGVhcw==\n"},
    };
    for (const Case &c : cases) EXPECT_EQ(base64_encode(c.in), c.out) << c.in;
    std::string one = base64_encode(std::string(45, '\xff'));
    // 45 bytes are 360 bits, or 60 characters of 6 bits; six one bits are 63, which is "/".
    EXPECT_EQ(one, std::string(60, '/') + "\n");  // exactly one full line
    std::string two = base64_encode(std::string(46, '\xff'));
    // The 46th byte starts a second line: its 8 one bits split into 111111 and 110000, giving
    // "/w", and "==" fills the group of four.
    EXPECT_EQ(two, std::string(60, '/') + "\n/w==\n");
}

TEST_F(Commands, ContentTypesByLastExtension)
{
    struct Case {
        const char *name, *type;
        bool text;
    } cases[] = {
        {"logo.gif", "image/GIF", false},
        {"LOGO.GIF", "image/GIF", false},
        {"a.zip", "application/x-zip-compressed", false},
        {"p.jpeg", "image/JPEG", false},
        {"page.html", "text/html", false},
        {"3.msg", "message/rfc822", false},
        {"notes.txt.exe", "application/octet-stream", false},
        {"logo.gif.txt", "application/octet-stream", true},
        {"run.bat", "application/octet-stream", true},
        {"readme", "application/octet-stream", false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(mime_type(c.name), c.type) << c.name;
        // The text flag does not follow from the type: page.html is text/html but not flagged,
        // run.bat is octet-stream and flagged.
        EXPECT_EQ(text_file_name(c.name), c.text) << c.name;
    }
}

TEST_F(Commands, DigestEntries)
{
    load("list talk\nlist plain\ntext_digest true\n");
    // A 300-character line has to come through the digest whole, neither cut nor wrapped.
    std::string longline(300, 'x');
    // X-Junk and Received must be dropped, X-Junk together with its continuation line, while the
    // folded Subject keeps its second line.
    put("p1.txt", "From: a@x\nX-Junk: y\n continued junk\nSubject: hello\n more subject\n"
                  "Received: z\n\nbody\n" + longline + "\n");
    put("p2.txt", "From: b@x\n\nsecond\n");
    for (const char *name : {"talk", "plain"}) {
        List *l = list_find_name(name);
        digest_add(l, root + "/p1.txt");
        digest_add(l, root + "/p2.txt");
    }
    EXPECT_EQ(get("talk/digest.in"),
              "\n--CorvelMimeBoundary\n\nFrom: a@x\nSubject: hello\n more subject\n\nbody\n" +
                  longline + "\n\n--CorvelMimeBoundary\n\nFrom: b@x\n\nsecond\n");
    // The index takes just the first line of a folded subject, and an entry with no subject is
    // listed as None.
    EXPECT_EQ(get("talk/digest.in.idx"), "         1   hello\n         2  None\n");
    // The number file holds the number of the last entry added.
    EXPECT_EQ(get("talk/digest.in.num"), "2\n");
    const std::string begin = "\n************ Begin message #1 ************\n\nFrom: a@x\n";
    EXPECT_EQ(get("plain/digest.in").substr(0, begin.size()), begin);
    EXPECT_NE(get("plain/digest.in").find("\n************* End message #2 *************\n\n"),
              std::string::npos);
    // Without digest readers nothing is sent and the digest stays.
    EXPECT_EQ(digest_send(list_find_name("talk")), 0);
    EXPECT_NE(get("talk/digest.in"), "");
    EXPECT_NE(log().find("No digest users found"), std::string::npos);
}

}  // namespace
