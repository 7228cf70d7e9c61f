// Mbox drop files and file targets: the separator, the added header lines
// and their suppression, dot removal and ">From" quoting, long lines,
// drop_max, quotas with the over-quota notice, symlinked and hard-linked
// drops, ownership, file targets under the target's identity, the attempt
// loop through cmd_deliver and the cut-back after a failed write. Every
// result is read back by Python's mailbox module (and mutt when present).
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "syncer.h"
#include "deliver_fixture.h"
#include "trelk/core/lib.h"
#include "ov_conf/ov_conf.h"
#include "dotlock.h"
#include "chan.h"
#include "deliver.h"
#include "fwd.h"
#include "maillib.h"

namespace {

// Runs messages through the delivery code and compares four things: the return code, the exact
// bytes of the drop, the messages a separate reader finds in it, and the text of the main log.
// Most tests go through Mbox::deliver, which writes a work file and calls cmd_deliver_mail
// directly. Tests that depend on a user record, a file target or the attempt loop prepare a
// channel and call cmd_deliver, which takes its orders from a fwddata record and puts failure text
// back into it. Tables of cases usually reconfigure and then remove or rewrite the drop for each
// row, so that one row's mail and settings don't reach the next. Tests that change owners skip
// themselves unless run as root.
const char *const REV = "<alice@example.org>";
const char *const RCPT = "<bob@main.example>";

// A message as the work file holds it: our Received line first.
std::string stored(const std::string &headers, const std::string &body)
{
    // Each line in headers must bring its own line feed; the "\n" added here then forms the empty
    // line that ends the header. The words "by main.example with" are what
    // ReceivedDomainSubstitution expects to be rewritten or kept.
    return "Received: from client.example.org by main.example with SMTP\n" + headers + "\n" + body;
}

// Fixture for one user's drop. deliver() appends to the same file that only() reads back, so a
// test that calls only() must start from a missing drop or remove it between rows.
struct Mbox : DropTree {
    // Joined without a separator, so mail has to end in a slash; tests that write the same file
    // through put() call it "mail/bob".
    std::string drop() { return mail + "bob"; }
    // One call of the mbox writer for a user's drop.
    int deliver(const std::string &text, const char *rev = REV, const char *rcpt = RCPT, int quota = 0,
                int archive = 0, const std::string &path = "")
    {
        std::string itm = put_msg(1, text);
        // An empty path selects bob's drop, here and in only().
        std::string p = path.empty() ? drop() : path;
        // The two zeros after the address stand where DropOwnership passes a uid and a gid. A
        // quota of 0 means no limit from the caller, though a configured user_quota can still
        // apply.
        return cmd_deliver_mail(p.c_str(), "bob", itm.c_str(), rev, "bob@main.example", 0, 0, 1, rcpt, quota, 0,
                                archive);
    }
    // The only message of the drop as Python reads it.
    ReadMsg only(const std::string &path = "")
    {
        bool ok = false;
        auto v = py_mbox(path.empty() ? drop() : path, &ok);
        EXPECT_TRUE(ok);
        EXPECT_EQ(v.size(), 1u);
        // The EXPECT checks above don't stop the test, and ASSERT can't be used in a function that
        // returns a value. An empty drop therefore gives a blank ReadMsg instead of an access past
        // the end of the vector.
        return v.empty() ? ReadMsg{} : v[0];
    }
};

// Names of the header lines of a raw message, in order.
std::vector<std::string> header_names(const std::string &raw)
{
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < raw.size()) {
        size_t e = raw.find('\n', pos);
        // Stops at the empty line that ends the header, or at a last line without a line feed.
        // This also guarantees that l holds at least one character when l[0] is read below.
        if (e == std::string::npos || e == pos) break;
        std::string l = raw.substr(pos, e - pos);
        // A line that starts with a blank or tab continues the header before it and has no name of
        // its own. A line without a colon is taken whole, since find then gives npos.
        if (l[0] != ' ' && l[0] != '\t') out.push_back(l.substr(0, l.find(':')));
        pos = e + 1;
    }
    return out;
}

TEST_F(Mbox, SeparatorAndAddedLinesInOrder)
{
    ASSERT_EQ(deliver(stored("Subject: hello\n", "body line\n")), DLV_OK);
    std::string file = slurp(drop());
    // rfind with start position 0 can match at offset 0 alone, so this is a test for a prefix.
    EXPECT_EQ(file.rfind("From alice@example.org  ", 0), 0u) << file;
    // 24-character date and a line feed after the two blanks.
    size_t nl = file.find('\n');
    // The prefix is 5 + 17 + 2 = 24 characters, so with a 24-character date the first line feed
    // sits at index 48.
    EXPECT_EQ(nl, strlen("From alice@example.org  ") + 24);
    ReadMsg m = only();
    EXPECT_EQ(m.from.substr(0, 18), "alice@example.org ");
    // Received and Subject come from the stored message. The other four are added behind them, so
    // the message's own lines keep their place at the top and the order of the added ones is fixed
    // too.
    std::vector<std::string> want = {"Received", "Subject", "Message-ID", "Return-Path", "Date", "X-Rcpt-To"};
    EXPECT_EQ(header_names(m.raw), want);
    EXPECT_EQ(m.hdr("Return-Path"), REV);
    EXPECT_EQ(m.hdr("X-Rcpt-To"), RCPT);
    EXPECT_NE(m.hdr("Message-ID").find("@main.example>"), std::string::npos);
    EXPECT_EQ(m.body(), "body line\n");
    bool have = false;
    auto mm = mutt_messages(drop(), &have);
    // mutt is a second opinion; without it the checks above have to do.
    if (have) {
        ASSERT_EQ(mm.size(), 1u);
        EXPECT_EQ(mm[0].rfind("From alice@example.org  ", 0), 0u);
        EXPECT_NE(mm[0].find("body line"), std::string::npos);
    }
}

TEST_F(Mbox, NullSenderGivesThreeBlanks)
{
    ASSERT_EQ(deliver(stored("Subject: bounce\n", "x\n"), "<>"), DLV_OK);
    std::string file = slurp(drop());
    // "From", its blank, an empty address and the usual two blanks make seven characters, so the
    // date has to start at index 7.
    EXPECT_EQ(file.rfind("From   ", 0), 0u) << file.substr(0, 40);
    EXPECT_NE(file[7], ' ');
    EXPECT_EQ(only().hdr("Return-Path"), "<>");
}

TEST_F(Mbox, SecondMessageAfterAnEmptyLine)
{
    ASSERT_EQ(deliver(stored("Subject: one\n", "first\n")), DLV_OK);
    // The size after the first delivery is the offset where the second one starts writing.
    int64_t one = size_of(drop());
    ASSERT_EQ(deliver(stored("Subject: two\n", "second\n")), DLV_OK);
    std::string file = slurp(drop());
    // The empty line is written by the second delivery, in front of its separator. The first body
    // still reads back as "first\n", so that line counts as part of the mailbox format and not of
    // the message.
    EXPECT_EQ(file.substr((size_t)one, 6), "\nFrom ");
    bool ok = false;
    auto v = py_mbox(drop(), &ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0].hdr("Subject"), "one");
    EXPECT_EQ(v[0].body(), "first\n");
    EXPECT_EQ(v[1].hdr("Subject"), "two");
    EXPECT_EQ(v[1].body(), "second\n");
    bool have = false;
    auto mm = mutt_messages(drop(), &have);
    if (have) {
        EXPECT_EQ(mm.size(), 2u);
    }
}

TEST_F(Mbox, LineTreatment)
{
    // One leading dot is removed first and the quoting looks at what remains: ".From dotted"
    // becomes "From dotted" and then ">From dotted". Quoting adds one ">" to lines made of any
    // number of ">" followed directly by "From " with its blank. That is why "From" alone,
    // "Fromage" and "> From" stay as they are, and why a reader can undo it by taking one ">"
    // away.
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"..leading dots\n", ".leading dots\n"},
        {".single\n", "single\n"},
        {"From me to you\n", ">From me to you\n"},
        {">From quoted\n", ">>From quoted\n"},
        {">>>From deep\n", ">>>>From deep\n"},
        {".From dotted\n", ">From dotted\n"},
        {"From\n", "From\n"},
        {"Fromage\n", "Fromage\n"},
        {" From indented\n", " From indented\n"},
        {"plain\n", "plain\n"},
        {"> From spaced\n", "> From spaced\n"},
    };
    // All the lines travel in one message, so the comparison also shows that the treatment of one
    // line doesn't spill over into its neighbours.
    std::string in, out;
    for (auto &c : cases) {
        in += c.in;
        out += c.out;
    }
    ASSERT_EQ(deliver(stored("Subject: lines\n", in)), DLV_OK);
    ReadMsg m = only();
    EXPECT_EQ(m.body(), out);
    bool have = false;
    auto mm = mutt_messages(drop(), &have);
    if (have) {
        ASSERT_EQ(mm.size(), 1u);
        EXPECT_NE(mm[0].find(">>>>From deep\n"), std::string::npos);
    }
}

TEST_F(Mbox, HeaderPresenceRules)
{
    // A header already in the message is not added again. A count of 2 means that the delivery
    // didn't recognise the existing line and added its own; the count itself ignores case, so it
    // sees both "date" and "Date".
    struct Case {
        const char *headers;
        int msgid, retpath, date, rcpt; // expected count of each header after delivery
    } cases[] = {
        {"Subject: s\n", 1, 1, 1, 1},
        {"message-id: <x@y>\n", 1, 1, 1, 1},
        {"RETURN-PATH: <a@b>\n", 1, 1, 1, 1},
        {"Date: Mon, 21 Dec 2026 10:00:00 +0000\n", 1, 1, 1, 1},
        {"date: Mon, 21 Dec 2026 10:00:00 +0000\n", 1, 1, 2, 1}, // Date only in exact case
        {"X-Rcpt-To: <c@d>\n", 1, 1, 1, 1},
        {"x-rcpt-to: <c@d>\n", 1, 1, 1, 2}, // exact case in a drop file
    };
    for (auto &c : cases) {
        // only() insists on a single message, so the drop of the previous row has to go first.
        unlink(drop().c_str());
        ASSERT_EQ(deliver(stored(c.headers, "b\n")), DLV_OK) << c.headers;
        ReadMsg m = only();
        EXPECT_EQ(m.count("Message-ID"), c.msgid) << c.headers;
        EXPECT_EQ(m.count("Return-Path"), c.retpath) << c.headers;
        EXPECT_EQ(m.count("Date"), c.date) << c.headers;
        EXPECT_EQ(m.count("X-Rcpt-To"), c.rcpt) << c.headers;
    }
}

TEST_F(Mbox, NoEmptyLineNoAddedLines)
{
    // The text is passed without stored(), since that would supply the empty line. The added lines
    // belong at the end of the header, and here that end is not marked.
    ASSERT_EQ(deliver("Subject: header only\nX-Other: 1\n"), DLV_OK);
    std::string file = slurp(drop());
    EXPECT_EQ(count_of(file, "Message-ID"), 0);
    EXPECT_EQ(count_of(file, "Return-Path"), 0);
    EXPECT_EQ(count_of(file, "X-Rcpt-To"), 0);
}

TEST_F(Mbox, NoRcptNoRcptLine)
{
    // An empty recipient leaves out the X-Rcpt-To line instead of writing one with no value.
    ASSERT_EQ(deliver(stored("Subject: s\n", "b\n"), REV, ""), DLV_OK);
    EXPECT_EQ(only().count("X-Rcpt-To"), 0);
}

TEST_F(Mbox, StripHeaderSuppression)
{
    // strip_header names the lines to hold back and strip_header_except takes names out of that
    // list again: "*" with the exception Date leaves just Date of the four. An exception without a
    // strip list changes nothing. The stored message has none of the four headers, so each count
    // speaks of the added line alone.
    struct Case {
        const char *conf;
        int msgid, retpath, date, rcpt;
    } cases[] = {
        {"strip_header X-Rcpt-To\n", 1, 1, 1, 0},
        {"strip_header X-Rcpt-To\nstrip_header_except X-Rcpt-To\n", 1, 1, 1, 1},
        {"strip_header *\nstrip_header_except Date\n", 0, 0, 1, 0},
        {"strip_header Return-Path,Message-ID\n", 0, 0, 1, 1},
        {"strip_header_except Date\n", 1, 1, 1, 1},
    };
    for (auto &c : cases) {
        // Configured afresh in each row, so that a strip list from one row doesn't hold in the
        // next.
        configure(c.conf);
        unlink(drop().c_str());
        ASSERT_EQ(deliver(stored("Subject: s\n", "b\n")), DLV_OK) << c.conf;
        ReadMsg m = only();
        EXPECT_EQ(m.count("Message-ID"), c.msgid) << c.conf;
        EXPECT_EQ(m.count("Return-Path"), c.retpath) << c.conf;
        EXPECT_EQ(m.count("Date"), c.date) << c.conf;
        EXPECT_EQ(m.count("X-Rcpt-To"), c.rcpt) << c.conf;
    }
}

TEST_F(Mbox, LongDateTrimmed)
{
    // The line is 38 characters up to the filler plus 200 of filler, 238 in all.
    std::string longdate = "Date: Mon, 21 Dec 2026 10:00:00 +0000 " + std::string(200, 'x');
    ASSERT_EQ(deliver(stored(longdate + "\nSubject: s\n", "b\n")), DLV_OK);
    ReadMsg m = only();
    EXPECT_EQ(m.count("Date"), 1);
    EXPECT_EQ(m.hdr("Subject"), "s");
    // 64 characters are kept, the 38 of the real date and 26 of the filler, followed by a line
    // feed. The next check looks for a 65th character and must not find it. Subject reading back
    // as "s" shows that the cut-off rest didn't run into the following header.
    EXPECT_NE(m.raw.find(longdate.substr(0, 64) + "\n"), std::string::npos);
    EXPECT_EQ(m.raw.find(longdate.substr(0, 65)), std::string::npos);
    EXPECT_NE(mainlog().find("** Trimming suspiciously long Date: header"), std::string::npos);
}

TEST_F(Mbox, ReceivedDomainSubstitution)
{
    // The stored Received line names main.example. The recipient's domain replaces it unless
    // vdomain_substitute is false or there is no recipient to take a domain from.
    struct Case {
        const char *conf, *rcpt, *want;
    } cases[] = {
        {"", "<bob@other.example>", "by other.example with"},
        {"", "<bob@main.example>", "by main.example with"},
        {"vdomain_substitute false\n", "<bob@other.example>", "by main.example with"},
        {"", "", "by main.example with"},
    };
    for (auto &c : cases) {
        configure(c.conf);
        unlink(drop().c_str());
        ASSERT_EQ(deliver(stored("Subject: s\n", "b\n"), REV, c.rcpt), DLV_OK);
        ReadMsg m = only();
        EXPECT_NE(m.hdr("Received").find(c.want), std::string::npos) << c.conf << c.rcpt << m.hdr("Received");
    }
}

TEST_F(Mbox, LongLinesAndBinaryBytes)
{
    // A line longer than one read: quoting looks at the start of a line only.
    std::string longline = "From start " + std::string(4083, 'a') + "From inside\n";
    // The length 10 has to be given because the text contains a zero byte: 3 + 1 + 4 characters
    // and two more bytes. Without it the string would end after "nul".
    std::string bin = std::string("nul\0byte\x01\xff", 10) + "\n";
    // "From inside" starts at offset 11 + 4083 = 4094 of its line. Code that handles the line in
    // pieces must remember that it is still in the middle of one, or it would put a ">" there.
    ASSERT_EQ(deliver(stored("Subject: long\n", longline + bin + "From end\n")), DLV_OK);
    ReadMsg m = only();
    // Compares the whole body, so a zero byte that cut a line short would show, as would a later
    // line that lost its quoting.
    EXPECT_EQ(m.body(), ">" + longline + bin + ">From end\n");
}

TEST_F(Mbox, DropNameAndLowercase)
{
    // By default the name is lowered. lowercase_username false keeps the case as given, and
    // lowercase_dropfile true lowers the file name even then. A name without a directory lands in
    // the mail directory, while a path is used as it is.
    struct Case {
        const char *conf, *drop, *where;
    } cases[] = {
        {"", "Carol", "mail/carol"},
        {"lowercase_username false\n", "Carol", "mail/Carol"},
        {"lowercase_username false\nlowercase_dropfile true\n", "sub/Dave", "sub/dave"},
        {"lowercase_username false\n", "sub/Dave", "sub/Dave"},
    };
    for (auto &c : cases) {
        configure(c.conf);
        // cmd_deliver is given a channel number, not a file name. The sender is read from the
        // channel and the text from the work file put_msg writes under the same number, so the two
        // numbers must agree.
        chan_init(3);
        chans[3]->revpath = REV;
        put_msg(3, stored("Subject: s\n", "b\n"));
        // The first letter tells the two kinds of row apart: entries under "sub/" become absolute
        // paths, bare names stay bare.
        std::string d = c.drop[0] == 's' ? root + "/" + c.drop : c.drop;
        fwddata rec{};
        // Fields separated by "*": the recipient, the drop, the forward file and uid/gid, in the
        // order that UserDecode checks.
        rec.uinfo = "carol*" + d + "*none*0/0";
        rec.rcpt = RCPT;
        EXPECT_EQ(cmd_deliver(3, &rec), DLV_OK) << c.conf << c.drop;
        std::string p = root + "/" + c.where;
        EXPECT_EQ(py_mbox(p).size(), 1u) << p;
        unlink(p.c_str());
    }
}

// A drop the delivery makes has its directory entry synced besides its
// data before the delivery counts as done; an existing drop needs no more.
TEST_F(Mbox, NewDropHasItsDirectorySynced)
{
    auto calls_for = [&](const std::string &where) {
        chan_init(3);
        chans[3]->revpath = REV;
        put_msg(3, stored("Subject: s\n", "b\n"));
        fwddata rec{};
        rec.uinfo = "carol*" + root + "/" + where + "*none*0/0";
        rec.rcpt = RCPT;
        // Only the difference in the counter is used, so syncs made by earlier tests don't matter.
        long before = syncer_calls();
        EXPECT_EQ(cmd_deliver(3, &rec), DLV_OK) << where;
        return syncer_calls() - before;
    };
    // The order of these two calls matters: the first creates the drop and the second finds it
    // there. They are otherwise alike, so the difference of one is the sync of the directory,
    // whatever number of syncs a delivery makes for its data.
    long made = calls_for("sub/erin");
    long existing = calls_for("sub/erin");
    EXPECT_EQ(py_mbox(root + "/sub/erin").size(), 2u);
    EXPECT_EQ(made - existing, 1);
}

TEST_F(Mbox, DropMax)
{
    // drop_max counts units of 1024 bytes, so 10 means 10240. A drop of exactly that size still
    // takes mail and one byte more is refused. What counts is the size before the delivery, as the
    // drop may end up above the limit.
    struct Case {
        int64_t size;
        int result;
    } cases[] = {{10241, DLV_DROPBIG}, {10240, DLV_OK}, {0, DLV_OK}};
    configure("drop_max 10\n");
    for (auto &c : cases) {
        std::string d = mbox_of(1, "pad");
        // Taking the minimum keeps the subtraction from wrapping around when the sample message is
        // longer than the wanted size, as with size 0. In that case nothing is padded and the
        // resize below does the cutting.
        d += std::string((size_t)c.size - std::min<size_t>(d.size(), (size_t)c.size), 'p');
        d.resize((size_t)c.size);
        // Size 0 stands for no drop at all. The test also keeps back() away from an empty string,
        // where calling it is undefined.
        if (c.size) {
            d.back() = '\n';
            put("mail/bob", d);
        } else {
            unlink(drop().c_str());
        }
        EXPECT_EQ(deliver(stored("Subject: s\n", "b\n")), c.result) << c.size;
        if (c.result == DLV_DROPBIG) {
            // A refused delivery must leave the drop as it was, byte for byte.
            EXPECT_EQ(slurp(drop()), d);
            EXPECT_NE(mainlog().find("*** Warning *** dropfile " + drop() + " (for bob@main.example) is too big (10k)"),
                      std::string::npos);
        } else {
            EXPECT_GT(size_of(drop()), c.size);
        }
    }
}

// A drop of exactly n bytes holding one message.
std::string drop_of_size(size_t n)
{
    // The sample message must be shorter than n, otherwise the loop adds nothing and the result
    // has the sample's size. For n = 60000 the filling stops at 59999 bytes and the final line
    // feed completes it.
    std::string d = mbox_of(1, "fill");
    d.pop_back();
    while (d.size() + 1 < n) d += (d.size() % 70 == 0) ? '\n' : 'f';
    d += "\n";
    return d;
}

TEST_F(Mbox, QuotaAndNotice)
{
    // aquota is the quota of the user record in bytes, 0 for none; info is the text of the drop's
    // info file, empty for no file. The usage is the drop plus the "used" figure, and the
    // message's size is added to it for the decision. The notice is sent only if the usage alone
    // was still within the limit. An owner who is already over gets no further notice, so refused
    // mail doesn't keep making the drop bigger.
    struct Case {
        const char *conf;
        int aquota;
        const char *info;
        size_t drop;
        int result;
        bool notice;
    } cases[] = {
        // limit 100000: drop 60000 + used 30000 + 20000 over; usage 90000 within -> notice
        {"", 100000, "used 30000\n", 60000, DLV_QUOTA, true},
        // usage 110000 already over -> no notice
        {"", 100000, "used 30000\n", 80000, DLV_QUOTA, false},
        // room enough
        {"", 200000, "used 30000\n", 60000, DLV_OK, false},
        // the info file's quota replaces the record's
        {"", 500000, "used 30000\nquota 100000\n", 60000, DLV_QUOTA, true},
        // user_quota in kilobytes
        {"user_quota 100\n", 0, "", 90000, DLV_QUOTA, true},
        {"user_quota 200\n", 0, "", 90000, DLV_OK, false},
        // no quota anywhere
        {"", 0, "used 999999999\n", 60000, DLV_OK, false},
        // user_quota true reads the info file's quota
        {"user_quota true\n", 0, "quota 70000\n", 60000, DLV_QUOTA, true},
        // exemptions
        {"noquota_from *@example.org\n", 100000, "used 30000\n", 60000, DLV_OK, false},
        {"noquota_from *@elsewhere.org\n", 100000, "used 30000\n", 60000, DLV_QUOTA, true},
    };
    // With its headers the message comes to about 20000 bytes. In the first row 60000 + 30000 +
    // 20000 exceeds 100000, while the 90000 already in use does not.
    std::string msg = stored("Subject: big\n", std::string(19900, 'm') + "\n");
    for (auto &c : cases) {
        configure(c.conf);
        std::string d = drop_of_size(c.drop);
        put("mail/bob", d);
        // The info file lies beside the drop with "_inf" added to its name. One left over from the
        // row before would bring in a wrong usage or quota.
        unlink((drop() + "_inf").c_str());
        if (*c.info) put("mail/bob_inf", c.info);
        int r = deliver(msg, REV, "<bob@other.example>", c.aquota);
        EXPECT_EQ(r, c.result) << c.conf << c.aquota << c.info << c.drop;
        std::string after = slurp(drop());
        // Whatever the outcome, the old contents must still stand at the start of the file;
        // deliveries and notices are appended.
        ASSERT_EQ(after.compare(0, d.size(), d), 0);
        bool ok = false;
        auto v = py_mbox(drop(), &ok);
        ASSERT_TRUE(ok);
        if (c.result == DLV_OK) {
            ASSERT_EQ(v.size(), 2u);
            EXPECT_EQ(v[1].hdr("Subject"), "big");
        } else if (c.notice) {
            ASSERT_EQ(v.size(), 2u) << c.conf << c.info;
            EXPECT_EQ(v[1].hdr("Subject"), "Quota exceeded");
            // The notice is sent in the name of the recipient's domain, other.example, and not of
            // the main one.
            EXPECT_EQ(v[1].hdr("From"), "POSTMASTER@other.example");
            EXPECT_EQ(v[1].hdr("To"), "<bob@other.example>");
            EXPECT_EQ(v[1].hdr("X-AutoResponder"), "mailer-daemon");
            EXPECT_NE(v[1].body().find(std::string(REV) +
                                       " attempted to send a message to you, but you had exceeded your quota\n"),
                      std::string::npos);
            // The separator of the notice still carries the sender of the refused message. The
            // next check makes sure that none of that message's body came in along with the
            // notice.
            EXPECT_EQ(v[1].from.substr(0, 18), "alice@example.org ");
            EXPECT_EQ(count_of(after, std::string(100, 'm')), 0);
        } else {
            // Already over quota: nothing is added, not even an empty line.
            EXPECT_EQ(after, d);
        }
        if (c.result == DLV_QUOTA) {
            EXPECT_NE(mainlog().find("*** Warning *** user with dropfile " + drop() + " exceeded quota"),
                      std::string::npos);
        }
    }
}

TEST_F(Mbox, QuotaNoticeNamesKilobytesRoundedUp)
{
    put("mail/bob", drop_of_size(60000));
    put("mail/bob_inf", "used 30000\n");
    ASSERT_EQ(deliver(stored("Subject: big\n", std::string(19900, 'm') + "\n"), REV, RCPT, 100000), DLV_QUOTA);
    auto v = py_mbox(drop());
    ASSERT_EQ(v.size(), 2u);
    // 100000 / 1024 is 97.66, which is given as 98.
    EXPECT_NE(v[1].body().find("quota of 98 kbytes.\n"), std::string::npos) << v[1].body();
    EXPECT_EQ(v[1].hdr("From"), "POSTMASTER@main.example");
}

TEST_F(Mbox, NullSenderExemptByBlank)
{
    // In noquota_from the word "blank" stands for the null sender, in either case of letters, and
    // doesn't exempt an ordinary one. Without that entry bounces count against the quota like
    // other mail.
    struct Case {
        const char *conf;
        const char *rev;
        int result;
    } cases[] = {
        {"noquota_from blank\n", "<>", DLV_OK},
        {"noquota_from BLANK\n", "<>", DLV_OK},
        {"noquota_from blank\n", REV, DLV_QUOTA},
        {"", "<>", DLV_QUOTA},
    };
    for (auto &c : cases) {
        configure(c.conf);
        put("mail/bob", drop_of_size(60000));
        // 60000 + 50000 is over 100000, so any DLV_OK here comes from the exemption.
        EXPECT_EQ(deliver(stored("Subject: s\n", std::string(50000, 'z') + "\n"), c.rev, RCPT, 100000), c.result)
            << c.conf << c.rev;
    }
}

TEST_F(Mbox, QuotaHitsCached)
{
    configure("cache_quotahits true\n");
    put("mail/bob", drop_of_size(60000));
    // No hit is recorded yet, so the 1 after the delivery must come from that refusal.
    EXPECT_EQ(cmd_cache_quotacheck(drop().c_str()), 0);
    ASSERT_EQ(deliver(stored("Subject: s\n", std::string(50000, 'z') + "\n"), REV, RCPT, 100000), DLV_QUOTA);
    EXPECT_EQ(cmd_cache_quotacheck(drop().c_str()), 1);
    cmd_init(1); // a reload empties the cache
    EXPECT_EQ(cmd_cache_quotacheck(drop().c_str()), 0);
    // With cache_quotahits no longer set, the refusal still happens but is not remembered. Its
    // DLV_QUOTA is needed here, as the final 0 would mean nothing if the mail had been accepted.
    configure("");
    ASSERT_EQ(deliver(stored("Subject: s\n", std::string(50000, 'z') + "\n"), REV, RCPT, 100000), DLV_QUOTA);
    EXPECT_EQ(cmd_cache_quotacheck(drop().c_str()), 0);
}

TEST(QuotaCache, AgeingAndBuckets)
{
    // A null name empties the cache. The cache outlives a single test, so this test clears it
    // before it starts and again at the end.
    cmd_cache_quotahit(nullptr);
    const int64_t t0 = 2000000000;
    // Sets the time of the last ageing pass to t0, so that the hits below, a few seconds later,
    // don't start a pass of their own.
    cmd_cache_quotaflush_at(t0);
    cmd_cache_quotahit_at("/m/ab", t0);
    cmd_cache_quotahit_at("/m/ba", t0 + 10); // same bucket (same byte sum)
    cmd_cache_quotahit_at("/m/ab", t0 + 20); // refreshed, not added
    // Two entries after three hits: names that share a bucket are kept apart, and a repeated name
    // gets a new time instead of a second entry.
    EXPECT_EQ(cmd_cache_quotacount(), 2);
    EXPECT_EQ(cmd_cache_quotacheck("/m/ab"), 1);
    EXPECT_EQ(cmd_cache_quotacheck("/m/ba"), 1);
    // A name that is merely the beginning of a stored one doesn't match.
    EXPECT_EQ(cmd_cache_quotacheck("/m/a"), 0);
    struct Case {
        int64_t at;
        int ab, ba;
    } cases[] = {
        {t0 + 3609, 1, 1}, // /m/ba exactly 3599 s old stays
        {t0 + 3610, 1, 0}, // 3600 s old goes
        {t0 + 3619, 1, 0}, // /m/ab (refreshed at t0 + 20) 3599 s old stays
        {t0 + 3620, 0, 0},
    };
    // The rows have to run in order of time, because an entry that one pass has dropped stays gone
    // for the rows after it.
    for (auto &c : cases) {
        cmd_cache_quotaflush_at(c.at);
        EXPECT_EQ(cmd_cache_quotacheck("/m/ab"), c.ab) << c.at - t0;
        EXPECT_EQ(cmd_cache_quotacheck("/m/ba"), c.ba) << c.at - t0;
    }
    // Hits age the cache only once more than an hour has passed since the
    // last ageing pass; the check itself never ages.
    const int64_t t1 = t0 + 3620;
    cmd_cache_quotahit_at("/m/ab", t1);
    // Exactly 3600 seconds after the last pass, which is not more than an hour, so no pass runs
    // and "/m/ab" stays although it is old enough to go.
    cmd_cache_quotahit_at("/m/new", t1 + 3600);
    EXPECT_EQ(cmd_cache_quotacheck("/m/ab"), 1);
    // One second later the pass does run. "/m/ab" is now 3601 seconds old and goes, while "/m/new"
    // is 1 second old and stays.
    cmd_cache_quotahit_at("/m/new2", t1 + 3601);
    EXPECT_EQ(cmd_cache_quotacheck("/m/ab"), 0);
    EXPECT_EQ(cmd_cache_quotacheck("/m/new"), 1);
    EXPECT_EQ(cmd_cache_quotacheck("/m/new2"), 1);
    cmd_cache_quotahit(nullptr);
    EXPECT_EQ(cmd_cache_quotacount(), 0);
}

TEST_F(Mbox, SymlinkedDropRefused)
{
    std::string target = put("victim", "precious\n", 0600);
    ASSERT_EQ(symlink(target.c_str(), drop().c_str()), 0);
    EXPECT_EQ(deliver(stored("Subject: s\n", "b\n")), DLV_TEMP);
    // The return code alone wouldn't prove that nothing was written through the link, so the
    // target is read as well.
    EXPECT_EQ(slurp(target), "precious\n");
    EXPECT_NE(mainlog().find("*** Error *** Destination " + drop() + " is not a regular file"), std::string::npos);
    // A link to nowhere is not followed to create a file either.
    unlink(drop().c_str());
    std::string nowhere = root + "/nowhere";
    ASSERT_EQ(symlink(nowhere.c_str(), drop().c_str()), 0);
    EXPECT_EQ(deliver(stored("Subject: s\n", "b\n")), DLV_TEMP);
    EXPECT_EQ(access(nowhere.c_str(), F_OK), -1);
}

TEST_F(Mbox, SymlinkRefusedWithoutRegularCheckToo)
{
    // With the check for a regular file switched off, the refusal comes from opening the drop, as
    // the other log text shows. Refusing links must not depend on this setting.
    configure("check_regulardrop false\n");
    std::string target = put("victim", "precious\n", 0600);
    ASSERT_EQ(symlink(target.c_str(), drop().c_str()), 0);
    EXPECT_EQ(deliver(stored("Subject: s\n", "b\n")), DLV_TEMP);
    EXPECT_EQ(slurp(target), "precious\n");
    EXPECT_NE(mainlog().find("*** Error *** Cannot open the dropfile " + drop() + " for writing:"), std::string::npos);
}

TEST_F(Mbox, UmownerDoesNotFollowLinks)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    std::string target = put("victim", "x\n", 0644);
    std::string lnk = root + "/link";
    ASSERT_EQ(symlink(target.c_str(), lnk.c_str()), 0);
    // On a link umowner returns 0 and touches nothing. The stat calls go to the target by its own
    // name, so a change made through the link would show there.
    EXPECT_EQ(umowner(lnk.c_str(), 43210, 43211), 0);
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // Called on the file itself it returns 1, sets both ids and also narrows the mode from 0644 to
    // 0600.
    EXPECT_EQ(umowner(target.c_str(), 43210, 43211), 1);
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 43210u);
    EXPECT_EQ(st.st_gid, 43211u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(Mbox, HardLinkedDropRefused)
{
    std::string other = put("other", "precious\n", 0600);
    // A hard link looks like any other regular file, so it passes that check and needs one of its
    // own, by the number of links. An append to bob's drop would otherwise also change the file
    // known as "other".
    ASSERT_EQ(link(other.c_str(), drop().c_str()), 0);
    EXPECT_EQ(deliver(stored("Subject: s\n", "b\n")), DLV_TEMP);
    EXPECT_EQ(slurp(other), "precious\n");
    EXPECT_NE(mainlog().find("*** Error *** Destination " + drop() + " has hard links"), std::string::npos);
}

TEST_F(Mbox, NotARegularFileRefused)
{
    // Opening a FIFO for writing normally blocks until somebody reads from it, and nobody does
    // here.
    ASSERT_EQ(mkfifo(drop().c_str(), 0600), 0);
    EXPECT_EQ(deliver(stored("Subject: s\n", "b\n")), DLV_TEMP); // returns: a FIFO is not waited on
    EXPECT_NE(mainlog().find("*** Error *** Destination " + drop() + " is not a regular file"), std::string::npos);
}

TEST_F(Mbox, MissingWorkFile)
{
    put("mail/bob", mbox_of(1, "old"));
    // No work file is written for this number. The failure must leave the drop as it was, without
    // a separator for a message that can't follow.
    int r = cmd_deliver_mail(drop().c_str(), "bob", (work + "m_77.tmp").c_str(), REV, "bob@main.example", 0, 0, 1,
                             RCPT, 0, 0, 0);
    EXPECT_EQ(r, DLV_TEMP);
    EXPECT_EQ(slurp(drop()), mbox_of(1, "old"));
    EXPECT_NE(mainlog().find("*** Error *** Cannot open file " + work + "m_77.tmp for reading:"), std::string::npos);
}

TEST_F(Mbox, FailedWriteCutsDropBack)
{
    std::string old = mbox_of(3, "old");
    put("mail/bob", old);
    // Written before the limited call, so that the limit applies to the delivery and not to making
    // the work file.
    std::string itm = put_msg(1, stored("Subject: s\n", std::string(200000, 'w') + "\n"));
    std::string d = drop();
    // The limit leaves room for 50000 bytes behind the old contents while the body has 200000, so
    // the write fails part of the way through.
    int r = run_limited((int64_t)old.size() + 50000, [&] {
        return cmd_deliver_mail(d.c_str(), "bob", itm.c_str(), REV, "bob@main.example", 0, 0, 1, RCPT, 0, 0, 0);
    });
    EXPECT_EQ(r, DLV_TEMP);
    // The part already written has to be cut off again. Left in place, it would read as a damaged
    // message, and later mail would be appended to it.
    EXPECT_EQ(slurp(drop()), old);
    auto v = py_mbox(drop());
    EXPECT_EQ(v.size(), 3u);
    // The next delivery appends cleanly.
    ASSERT_EQ(deliver(stored("Subject: after\n", "ok\n")), DLV_OK);
    v = py_mbox(drop());
    ASSERT_EQ(v.size(), 4u);
    EXPECT_EQ(v[3].hdr("Subject"), "after");
}

// The copy of a message appended to a file (the spam dumps): a target that
// cannot take the data is reported and logged as an error.
TEST_F(Mbox, AppendedCopyChecksItsWrites)
{
    std::string src = put_msg(1, "Subject: s\n\nbody\n");
    std::string dump = root + "/dump";
    put("dump", "earlier\n");
    // On Linux /dev/full can be opened but fails writes for lack of space, so that row reaches the
    // error after the open, while the missing directory fails at the open itself. A few buffered
    // bytes may fail as late as the flush or close, so those results count too.
    struct Case {
        std::string dst;
        int result;
        const char *log; // logged error, "" for none
    } cases[] = {
        {dump, 1, ""},
        {"/dev/full", 0, "*** Error *** Cannot append "},
        {root + "/no/such/dir/dump", 0, "*** Error *** Cannot open "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dst);
        // Remembers where the log ends, so that an error logged for one row isn't taken for one of
        // the next.
        size_t before = mainlog().size();
        EXPECT_EQ(lib_concat(src.c_str(), c.dst.c_str(), "From SpamDump  x\n"), c.result);
        std::string added = mainlog().substr(before);
        if (*c.log) EXPECT_NE(added.find(std::string(c.log)), std::string::npos) << added;
        else EXPECT_EQ(added.find("*** Error ***"), std::string::npos) << added;
    }
    // The given separator line goes in directly before the copy. Unlike a drop delivery, no empty
    // line is put in front and no header lines are added.
    EXPECT_EQ(slurp(dump), "earlier\nFrom SpamDump  x\nSubject: s\n\nbody\n");
}

TEST_F(Mbox, ArchiveCopy)
{
    std::string arc = root + "/arc";
    mkdir(arc.c_str(), 0700);
    configure("archive_in_dir " + arc + "\n");
    ASSERT_EQ(deliver(stored("Subject: one\n", "b1\n"), REV, RCPT, 0, 1), DLV_OK);
    ASSERT_EQ(deliver(stored("Subject: two\n", "b2\n"), REV, RCPT, 0, 1), DLV_OK);
    // The last argument is 0, so this message reaches the drop but not the archive.
    ASSERT_EQ(deliver(stored("Subject: three\n", "b3\n"), REV, RCPT, 0, 0), DLV_OK);
    auto names = dir_names(arc);
    ASSERT_EQ(names.size(), 1u);
    // The name depends on the day, so its length is compared and not its text. Both archived
    // messages went into this one file.
    EXPECT_EQ(names[0].size(), strlen("YYYYMonDD.in"));
    auto v = py_mbox(arc + "/" + names[0]);
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0].hdr("Subject"), "one");
    EXPECT_EQ(v[1].hdr("Subject"), "two");
    EXPECT_EQ(v[1].body(), "b2\n");
    EXPECT_EQ(py_mbox(drop()).size(), 3u);
}

TEST_F(Mbox, ArchiveMissingStillDelivers)
{
    configure("archive_in_dir " + root + "/no/such/dir\n");
    // An archive that can't be opened is logged but must not hold up the user's mail.
    ASSERT_EQ(deliver(stored("Subject: one\n", "b1\n"), REV, RCPT, 0, 1), DLV_OK);
    EXPECT_EQ(py_mbox(drop()).size(), 1u);
    EXPECT_NE(mainlog().find("*** Error *** Cannot open incoming mail archive"), std::string::npos);
}

TEST_F(Mbox, DropOwnership)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    struct group *g = getgrnam("mail");
    // The drop ends up with the user's ids and mode 0600 whether it was created or already there;
    // the existing one starts as 0644. A check_gid group that doesn't exist falls back to the
    // user's own group.
    struct Case {
        std::string conf;
        bool exists;
        gid_t gid;
        mode_t mode;
    } cases[] = {
        {"", false, 43211, 0600},
        {"", true, 43211, 0600},
        {"check_gid no_such_group_xyz\n", false, 43211, 0600},
    };
    for (auto &c : cases) {
        configure(c.conf);
        unlink(drop().c_str());
        if (c.exists) put("mail/bob", mbox_of(1, "old"), 0644);
        std::string itm = put_msg(1, stored("Subject: s\n", "b\n"));
        ASSERT_EQ(cmd_deliver_mail(drop().c_str(), "bob", itm.c_str(), REV, "bob@main.example", 43210, 43211, 1,
                                   RCPT, 0, 0, 0),
                  DLV_OK);
        struct stat st;
        ASSERT_EQ(stat(drop().c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 43210u) << c.conf;
        EXPECT_EQ(st.st_gid, c.gid) << c.conf;
        EXPECT_EQ(st.st_mode & 07777, c.mode) << c.conf;
    }
    // A system may lack the group "mail", so this part runs only where it was found. With a valid
    // check_gid the drop gets that group instead of the user's, and mode 0660 lets its members
    // write.
    if (g) {
        configure("check_gid mail\n");
        unlink(drop().c_str());
        std::string itm = put_msg(1, stored("Subject: s\n", "b\n"));
        ASSERT_EQ(cmd_deliver_mail(drop().c_str(), "bob", itm.c_str(), REV, "bob@main.example", 43210, 43211, 1,
                                   RCPT, 0, 0, 0),
                  DLV_OK);
        struct stat st;
        ASSERT_EQ(stat(drop().c_str(), &st), 0);
        EXPECT_EQ(st.st_gid, g->gr_gid);
        EXPECT_EQ(st.st_mode & 07777, 0660u);
    }
}

struct FileTarget : Mbox {
    // Delivers channel 4's message through a special record.
    int special(const std::string &target, int uid, int gid, fwddata *out = nullptr)
    {
        chan_init(4);
        chans[4]->revpath = REV;
        put_msg(4, stored("Subject: to a file\n", "file body\n"));
        fwddata rec{};
        // A special record uses blanks, not "*": the keyword, the recipient, uid/gid and then the
        // target.
        rec.uinfo = "xspecial <bob@main.example> " + std::to_string(uid) + "/" + std::to_string(gid) + " " + target;
        rec.rcpt = RCPT;
        int r = cmd_deliver(4, &rec);
        // cmd_deliver replaces uinfo with the failure text, so the caller gets the record as it
        // stands after the call.
        if (out) *out = rec;
        return r;
    }
};

TEST_F(FileTarget, WrittenUnderTheTargetsIdentity)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    std::string own = root + "/own";
    ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
    ASSERT_EQ(chown(own.c_str(), 43210, 43210), 0);
    std::string open_dir = root + "/open";
    ASSERT_EQ(mkdir(open_dir.c_str(), 0777), 0);
    // mkdir takes the umask off the mode it is given, so the open permissions have to be set
    // again.
    chmod(open_dir.c_str(), 0777);
    std::string rootfile = put("open/rootfile", mbox_of(1, "root"), 0600);
    std::string userfile = put("open/userfile", mbox_of(1, "user"), 0640);
    ASSERT_EQ(chown(userfile.c_str(), 43210, 43210), 0);
    struct Case {
        // target is what the record says; path is the file expected to hold the result.
        std::string target, path;
        int result;
        uid_t uid;
        mode_t mode;
        int msgs;
    } cases[] = {
        // created by the target user in a directory only that user may write
        {own + "/new.mbox", own + "/new.mbox", DLV_OK, 43210, 0600, 1},
        // the domain suffix after the last "|" is cut off
        {own + "/sfx.mbox|other.example", own + "/sfx.mbox", DLV_OK, 43210, 0600, 1},
        // a root-only file stays closed to the target user
        {rootfile, rootfile, 1, 0, 0600, 1},
        // an existing file of the user keeps its owner and mode
        {userfile, userfile, DLV_OK, 43210, 0640, 2},
    };
    for (auto &c : cases) {
        fwddata rec{};
        int r = special(c.target, 43210, 43210, &rec);
        EXPECT_EQ(r, c.result) << c.target;
        // The delivery takes on the target's identity for a while. It must be root again
        // afterwards, on failure too, or whatever this process does next would run as the wrong
        // user.
        EXPECT_EQ(geteuid(), 0u);
        EXPECT_EQ(getegid(), 0u);
        if (r) {
            EXPECT_EQ(rec.uinfo, "450 Error while writing to dropfile");
        }
        struct stat st;
        ASSERT_EQ(stat(c.path.c_str(), &st), 0) << c.path;
        EXPECT_EQ(st.st_uid, c.uid) << c.target;
        EXPECT_EQ(st.st_mode & 07777, c.mode) << c.target;
        auto v = py_mbox(c.path);
        EXPECT_EQ((int)v.size(), c.msgs) << c.target;
        if (c.result == DLV_OK && !v.empty()) {
            EXPECT_EQ(v.back().hdr("Subject"), "to a file");
        }
    }
    EXPECT_EQ(access((root + "/own/sfx.mbox|other.example").c_str(), F_OK), -1);
    // The failure on the root-only file was tried again and not given up after the first attempt.
    EXPECT_NE(mainlog().find("Delivery attempt 2 to " + rootfile), std::string::npos);
}

TEST_F(Mbox, UndecodableUserInfoIsTemporary)
{
    // Four fields are needed. The first entry has three and lacks the ids, the second has five,
    // and the last isn't divided at all.
    const char *bad[] = {"bob*mail*none", "bob*mail*x*y*1/1", "no stars at all"};
    for (const char *u : bad) {
        chan_init(5);
        chans[5]->revpath = REV;
        put_msg(5, stored("Subject: s\n", "b\n"));
        fwddata rec{};
        rec.uinfo = u;
        rec.rcpt = RCPT;
        EXPECT_EQ(cmd_deliver(5, &rec), DLV_TEMP) << u;
        EXPECT_EQ(rec.uinfo, "500 Error while writing to dropfile");
    }
    // A record that can't be decoded must not lead to a file under a half-read name.
    EXPECT_TRUE(dir_names(mail).empty());
    EXPECT_NE(mainlog().find("*** Error in user_decode *** invalid uinfo"), std::string::npos);
}

TEST(UserDecode, Fields)
{
    std::string to, drop, fwd;
    // Started at -1, so that values left unset would show.
    int uid = -1, gid = -1;
    ASSERT_EQ(user_decode("bob@x*b/bob*/home/bob/.forward*1001/100", to, drop, fwd, uid, gid), 1);
    EXPECT_EQ(to, "bob@x");
    EXPECT_EQ(drop, "b/bob");
    EXPECT_EQ(fwd, "/home/bob/.forward");
    EXPECT_EQ(uid, 1001);
    EXPECT_EQ(gid, 100);
    // Without a "/" the single number serves as both uid and gid, here 1002. The empty third field
    // must also clear the path that the first call left in fwd.
    ASSERT_EQ(user_decode("bob*bob**1002", to, drop, fwd, uid, gid), 1);
    EXPECT_EQ(fwd, "");
    EXPECT_EQ(uid, 1002);
    EXPECT_EQ(gid, 1002);
}

TEST_F(Mbox, FailureTextsOfResults)
{
    // One unit is 1024 bytes, so the drop of 5000 is already too big.
    configure("drop_max 1\n");
    put("mail/bob", drop_of_size(5000));
    chan_init(6);
    chans[6]->revpath = REV;
    put_msg(6, stored("Subject: s\n", "b\n"));
    fwddata rec{};
    rec.uinfo = "bob*bob*none*0/0";
    rec.rcpt = RCPT;
    EXPECT_EQ(cmd_deliver(6, &rec), DLV_DROPBIG);
    EXPECT_EQ(rec.uinfo, "500 Recipient exceeded dropfile size quota");
    configure("");
    // The failed call replaced uinfo with its text, so the record has to be filled in again before
    // each new delivery.
    rec.uinfo = "bob*bob*none*0/0";
    rec.quota = 5000;
    EXPECT_EQ(cmd_deliver(6, &rec), DLV_QUOTA);
    EXPECT_EQ(rec.uinfo, "500 Recipient exceeded email quota");
    rec.uinfo = "bob*bob*none*0/0";
    rec.quota = 0;
    // With no limit left the third attempt succeeds and leaves uinfo unchanged. It uses the work
    // file written once at the top, so refused deliveries must not use that file up.
    EXPECT_EQ(cmd_deliver(6, &rec), DLV_OK);
    EXPECT_EQ(rec.uinfo, "bob*bob*none*0/0");
}

TEST_F(Mbox, DotLockDirectoryCreatedThenDelivered)
{
    dotlock_setid("orvtest");
    // Neither "deep" nor "er" exists yet. The lock file lies beside the drop, so both directories
    // have to be there before the lock can be taken.
    std::string p = root + "/deep/er/bob";
    chan_init(7);
    chans[7]->revpath = REV;
    put_msg(7, stored("Subject: locked\n", "b\n"));
    fwddata rec{};
    rec.uinfo = "bob*" + p + "*none*0/0";
    rec.rcpt = RCPT;
    EXPECT_EQ(cmd_deliver(7, &rec), DLV_OK);
    auto v = py_mbox(p);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].hdr("Subject"), "locked");
    struct stat st;
    ASSERT_EQ(stat((root + "/deep/er").c_str(), &st), 0);
    // Created directories are open to their owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::string log = mainlog();
    EXPECT_NE(log.find(" in=07: Delivery attempt 1 to " + p + " succeeded"), std::string::npos) << log;
    dotlock_exit();
    // The lock is the drop's name with ".lock" added. None may be left behind, as it could hold up
    // the next delivery to this drop.
    EXPECT_EQ(access((p + ".lock").c_str(), F_OK), -1);
}

} // namespace
