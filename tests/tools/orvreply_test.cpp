// The autoresponder's header values, bounce tests, checked addresses,
// history file names and history checks with their rewrite.
#include "tools/orvreply.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

// Error lines of the cases go nowhere: the log's directory does not exist.
static void quiet_log() { or_log_init("/nonexistent-dir/orvreply"); }

// The value is what follows the colon of a header, hence the leading blanks. An address in angle
// brackets is kept with them, brackets inside a quoted name don't count, a bare first word gets
// brackets, and a blank value gives <>.
TEST(Orvreply, FixEmail) {
    struct {
        const char *in, *out;
    } cases[] = {
        {" Joe <joe@x.example>", "<joe@x.example>"},
        {" \"A <b>\" <c@x>", "<c@x>"},
        {" joe@x.example (Joe)", "<joe@x.example>"},
        {"", "<>"},
        {" \t", "<>"},
        {" <>", "<>"},
        {" < >", "< >"},
    };
    for (auto &c : cases)
        EXPECT_EQ(fix_email(c.in), c.out) << c.in;
}

// Two kinds of failure are told apart: text without an address gives <>, while an unclosed bracket
// or quote gives an empty string. In the case with a quote inside the brackets, the open quote
// hides the closing bracket, so it counts as unclosed. Of two bracketed addresses the first is
// taken.
TEST(Orvreply, FixEmailEnvelope) {
    quiet_log();
    struct {
        const char *in, *out;
    } cases[] = {
        {"<a@b.example>", "<a@b.example>"},
        {"  joe@x.example", "<joe@x.example>"},
        {"Joe Bloggs joe@x.example more", "<joe@x.example>"},
        {"\"joe q\"@x.example rest", "<\"joe q\"@x.example>"},
        {"\"Joe Bloggs\" <joe@x.example>", "<joe@x.example>"},
        {"\"Joe\" joe@x.example", "<joe@x.example>"},
        {"noat", "<>"},
        {"<a@b.example", ""},
        {"\"a@b.example", ""},
        {"<\"a@b.example>", ""},
        {"x <y@z> <w@v>", "<y@z>"},
    };
    // Null input gives the same empty string as malformed input, which the check after the loop
    // covers.
    for (auto &c : cases)
        EXPECT_EQ(fix_email_envelope(c.in), c.out) << c.in;
    EXPECT_EQ(fix_email_envelope(nullptr), "");
}

// The header values and marks of a list of header lines.
static or_header collect(const or_conf &c, std::initializer_list<const char *> lines) {
    // One or_header takes the lines in order, because a later line may continue or replace what an
    // earlier one stored.
    or_header h;
    for (const char *l : lines)
        or_header_line(c, l, h);
    return h;
}

TEST(Orvreply, HeaderCollector) {
    quiet_log();
    or_conf c;
    // The last two lines must change nothing: a blank before the colon keeps From from being
    // recognised, and the line after it continues that ignored header. Header names match in
    // either case, as the lower-case to: shows.
    or_header h = collect(c, {"From: Joe <Joe@X.example>", "to: <me@here.example>", "X-Rcpt-To: <box@here.example>",
                              "Subject: hello there", "Sender: s@x.example", "Return-Path: <r@x.example>",
                              "From : ignored@x.example", " continuation@x.example"});
    EXPECT_EQ(h.from, "<Joe@X.example>");
    // The text form keeps the value as written, with its leading blank and the display name,
    // unlike the extracted address.
    EXPECT_EQ(h.from_text, " Joe <Joe@X.example>");
    EXPECT_EQ(h.own, "<me@here.example>");
    EXPECT_EQ(h.rcpt_to, "<box@here.example>");
    EXPECT_EQ(h.subject, " hello there");
    EXPECT_EQ(h.sender, "<s@x.example>");
    EXPECT_EQ(h.return_path, "<r@x.example>");
    EXPECT_FALSE(h.marked);
    EXPECT_EQ(or_reply_address(h), "<Joe@X.example>");
    // Reply-To wins although a From stands on either side of it. Without Reply-To, From is used,
    // then Sender, and an empty string when none of them is there.
    h = collect(c, {"From: a@x.example", "Reply-To: Other <Back@x.example>", "From: b@x.example"});
    EXPECT_EQ(or_reply_address(h), "<Back@x.example>");
    EXPECT_EQ(h.from, "<b@x.example>");  // the later of two wins
    h = collect(c, {"Sender: s@x.example"});
    EXPECT_EQ(or_reply_address(h), "<s@x.example>");
    EXPECT_EQ(or_reply_address(collect(c, {"Subject: x"})), "");
}

TEST(Orvreply, BounceTests) {
    quiet_log();
    or_conf c;
    // Written in lower case, this entry must also match the sender NoReply, so the comparison
    // ignores case.
    c.ignore_from = {"noreply"};
    // These are whole header names: X-Loop must not match X-Loop-Not, which one case below checks.
    c.ignore_header = {"X-Loop", "Precedence"};
    struct {
        std::vector<const char *> lines;
        // Null means that no envelope sender is known and decides nothing. An empty string, <> or
        // brackets around blanks is the null sender of a bounce, so no reply may go out.
        const char *mailfrom;
        bool bounce;
    } cases[] = {
        {{"From: MAILER-DAEMON@x.example"}, nullptr, true},
        {{"From: Postmaster@x.example"}, nullptr, true},
        {{"From: autoresponder@x.example"}, nullptr, true},
        {{"From: a@x.example", "X-Autoresponder: anything"}, nullptr, true},
        {{"From: a@x.example", "mailing-list: x"}, nullptr, true},
        {{"From: a@x.example", "X-Mailing-List: x"}, nullptr, true},
        {{"From: a@x.example", "X-MailList: x"}, nullptr, true},
        {{"From: a@x.example", "Return-Path: <>"}, nullptr, true},
        {{"From: a@x.example", "Return-Path: < >"}, nullptr, true},
        {{"From: a@x.example", "Return-Path:"}, nullptr, true},
        {{"From: a@x.example"}, "<>", true},
        {{"From: a@x.example"}, "", true},
        {{"From: a@x.example"}, " < \t>", true},
        {{"From: NoReply@x.example"}, nullptr, true},
        {{"From: a@x.example", "precedence: bulk"}, nullptr, true},
        {{"From: a@x.example", "X-Loop-Not: x"}, nullptr, false},
        {{"From: a@x.example"}, nullptr, false},
        {{"From: a@x.example", "Return-Path: <a@x.example>"}, "<a@x.example>", false},
    };
    for (auto &cs : cases) {
        or_header h;
        for (const char *l : cs.lines)
            or_header_line(c, l, h);
        // The list of own addresses is empty here, so the results come from the sender, the
        // headers and the two configured lists.
        EXPECT_EQ(or_bounce(c, h, cs.mailfrom, {}), cs.bounce) << cs.lines.back() << " " << (cs.mailfrom ? cs.mailfrom : "-");
    }
}

// RFC 3834: robots, lists and bulk mail get no reply, without any setting.
TEST(Orvreply, AutomaticMailNotAnswered) {
    quiet_log();
    or_conf c;
    struct {
        std::vector<const char *> lines;
        const char *mailfrom;
        bool bounce;
    } cases[] = {
        {{"From: a@x.example"}, "<MAILER-DAEMON@x.example>", true},
        {{"From: a@x.example"}, "<owner-list@x.example>", true},
        {{"From: a@x.example"}, "<list-request@x.example>", true},
        {{"From: a@x.example"}, "<requester@x.example>", false},
        {{"From: a@x.example", "Precedence: List"}, nullptr, true},
        {{"From: a@x.example", "Precedence:  junk "}, nullptr, true},
        {{"From: a@x.example", "Precedence: first-class"}, nullptr, false},
        {{"From: a@x.example", "Auto-Submitted: auto-generated"}, nullptr, true},
        {{"From: a@x.example", "Auto-Submitted: auto-replied"}, nullptr, true},
        {{"From: a@x.example", "Auto-Submitted: No (a person)"}, nullptr, false},
        {{"From: a@x.example", "List-Id: <l.x.example>"}, nullptr, true},
        {{"From: a@x.example", "List-Unsubscribe: <mailto:l@x>"}, nullptr, true},
        {{"From: a@x.example", "List-Post: <mailto:l@x>"}, nullptr, true},
        {{"From: a@x.example", "X-Loop: box@here.example"}, nullptr, true},
        {{"From: a@x.example", "X-Loop: other@else.example"}, nullptr, false},
    };
    for (auto &cs : cases) {
        or_header h;
        for (const char *l : cs.lines)
            or_header_line(c, l, h);
        // The own address matters for X-Loop: a value naming this mailbox shows a message that has
        // already passed here, while another address in the same header doesn't stop the reply.
        EXPECT_EQ(or_bounce(c, h, cs.mailfrom, {"<box@here.example>"}), cs.bounce)
            << cs.lines.back() << " " << (cs.mailfrom ? cs.mailfrom : "-");
    }
}

TEST(Orvreply, ThreadingLines) {
    quiet_log();
    or_conf c;
    struct {
        // Each case feeds header lines in order, folded ones included. The result is the
        // References list followed by the Message-ID, joined by single blanks, with the folding
        // tab gone. In-Reply-To stands in for absent References when it holds exactly one id; with
        // two, as in the m4 case, it is left out.
        std::vector<const char *> lines;
        const char *refs;
    } cases[] = {
        {{"Message-ID: <m1@x>"}, "<m1@x>"},
        {{"References: <a@x>", "\t<b@x>", "Message-ID:", " <m2@x>"}, "<a@x> <b@x> <m2@x>"},
        {{"In-Reply-To: <p@x>", "Message-ID: <m3@x>"}, "<p@x> <m3@x>"},
        {{"In-Reply-To: <p@x> <q@x>", "Message-ID: <m4@x>"}, "<m4@x>"},
        {{"Subject: none"}, ""},
    };
    for (auto &cs : cases) {
        or_header h;
        for (const char *l : cs.lines)
            or_header_line(c, l, h);
        EXPECT_EQ(or_references(h), cs.refs) << cs.lines[0];
    }
}

class History : public ::testing::Test {
protected:
    void SetUp() override {
        quiet_log();
        // The process id keeps test programs running side by side out of each other's files; the
        // directory is removed first in case an earlier run with the same id left one.
        dir = fs::temp_directory_path() / ("orvreply_hist_" + std::to_string(getpid()));
        fs::remove_all(dir);
        fs::create_directory(dir);
        c.keep_history = true;
        // Counted in days, so entries expire after 86400 seconds in the tests below.
        c.history_timeout = 1;
        c.history_path = dir.string();
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string read(const std::string &f) {
        std::ifstream in(f);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    fs::path dir;
    or_conf c;
};

TEST_F(History, FileNames) {
    // The first two characters of the local part name one directory and the next two the second,
    // with z filling the gaps: box gives bo/xz and a gives az/zz. Separators become underscores,
    // and so do dots in the directory parts and a leading dot of the file name. Inner dots stay in
    // the file name, so a..b lies under a_/_b.
    struct {
        const char *key, *rel;
    } cases[] = {
        {"<alice@x.example>", "al/ic/alice@x.example.his"},
        {"<ab@x.example>", "ab/zz/ab@x.example.his"},
        {"<a@x>", "az/zz/a@x.his"},
        {"<Abcdef>", "Ab/cd/Abcdef.his"},
        // Names from mail are made safe: no separator, no hidden or "." part.
        {"<a/b@x>", "a_/bz/a_b@x.his"},
        {"<a\\b@x>", "a_/bz/a_b@x.his"},
        {"<a..b@x>", "a_/_b/a..b@x.his"},
        {"<x@..>", "xz/zz/x@...his"},
        {"<../../etc/passwd>", "__/__/_._.._etc_passwd.his"},
        {"<.hidden@x>", "_h/id/_hidden@x.his"},
    };
    for (auto &cs : cases) {
        std::string f = or_history_file(c.history_path, cs.key, false);
        EXPECT_EQ(f, cs.rel ? (dir / cs.rel).string() : "") << cs.key;
    }
    // A trailing slash on the configured path must not change the result.
    EXPECT_EQ(or_history_file(c.history_path + "/", "<ab@x>", false), (dir / "ab/zz/ab@x.his").string());
    // A long address is cut to a bounded name.
    std::string longer = or_history_file(c.history_path, "<" + std::string(480, 'a') + "@x>", false);
    // The name is cut to 200 characters before .his is added, which keeps it under the usual
    // 255-byte limit for a file name.
    EXPECT_EQ(longer, (dir / "aa/aa" / std::string(200, 'a')).string() + ".his");
}

TEST_F(History, AnsweredOncePerPeriod) {
    time_t now = 1000000;
    EXPECT_FALSE(check_history(c, "<box@h.example>", "<Joe@x.example>", now));
    add_history(c, "<box@h.example>", "<Joe@x.example>", now);
    std::string f = (dir / "bo/xz/box@h.example.his").string();
    // The address is stored as written, while the next check finds it in other letter case.
    EXPECT_EQ(read(f), "1000000 <Joe@x.example>\n");
    // At 86399 seconds the entry still holds; at exactly 86400, checked further down, it has
    // expired.
    EXPECT_TRUE(check_history(c, "<box@h.example>", "<joe@X.EXAMPLE>", now + 86399));
    EXPECT_FALSE(check_history(c, "<box@h.example>", "<other@x.example>", now));
    // Expired a day later: not answered, and the file is rewritten without the line.
    EXPECT_FALSE(check_history(c, "<box@h.example>", "<Joe@x.example>", now + 86400));
    EXPECT_EQ(read(f), "");
    EXPECT_TRUE(fs::is_directory(dir / "bo/xz"));
    // A key holding separators gets a safe name of its own below the directory.
    EXPECT_FALSE(check_history(c, "<../x@h>", "<Joe@x.example>", now));
    EXPECT_TRUE(add_history(c, "<../x@h>", "<Joe@x.example>", now));
    EXPECT_TRUE(fs::is_regular_file(dir / "__/_x/_._x@h.his"));
}

TEST_F(History, ExpiredLineRewrittenMatchStillFound) {
    fs::create_directories(dir / "bo/xz");
    std::string f = (dir / "bo/xz/box@h.example.his").string();
    {
        // The inner block closes the stream, so the lines are on disk before check_history reads
        // them.
        std::ofstream out(f);
        out << "10 <old@x.example>\n\n20000 <joe@x.example>\n30000 <later@x.example>\n";
    }
    // With one day of history at 100000, entries older than 13600 expire: the one of 10 goes,
    // those of 20000 and 30000 stay. The rewrite must also keep the line after the match, so
    // finding a match can't end the copying early. The blank line is dropped too.
    EXPECT_TRUE(check_history(c, "<box@h.example>", "<joe@x.example>", 100000));
    EXPECT_EQ(read(f), "20000 <joe@x.example>\n30000 <later@x.example>\n");
    int files = 0;
    for (auto &e : fs::directory_iterator(dir / "bo/xz"))
        files += e.is_regular_file();
    EXPECT_EQ(files, 1);  // no temporary file left
    // At 106400 the entry of 20000 is exactly one day old and goes, while that of 30000 is 76400
    // seconds old and stays.
    EXPECT_FALSE(check_history(c, "<box@h.example>", "<joe@x.example>", 20000 + 86400));
    EXPECT_EQ(read(f), "30000 <later@x.example>\n");
}

// Copies of the robot started at once for one alias (a server delivers
// several messages of one sender in parallel) reply once between them.
TEST_F(History, ClaimedOnceByRacingProcesses) {
    enum { N = 16 };
    // The pipe serves as a starting gate: nothing is written to it, and each child waits in read
    // until the last write end is closed.
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t kids[N];
    for (int i = 0; i < N; i++) {
        kids[i] = fork();
        ASSERT_GE(kids[i], 0);
        if (kids[i] == 0) {
            // A child that kept its inherited write end would hold its own read open and wait
            // forever.
            close(go[1]);
            char b;
            // End of input is the start signal; another result means the gate failed, and the
            // child leaves with its own code.
            if (::read(go[0], &b, 1) != 0)
                _exit(3);
            // The claim's result travels as the exit status. _exit skips the cleanup of the test
            // program copied by fork, including its buffered output.
            _exit(claim_reply(c, "<away@h.example>", "<joe@x.example>", 5000));
        }
    }
    close(go[0]);
    close(go[1]);  // every child starts now
    int claimed = 0, answered = 0;
    for (pid_t k : kids) {
        int st = 0;
        ASSERT_EQ(waitpid(k, &st, 0), k);
        // A child ended by a signal has no exit status to count, so that fails the test.
        ASSERT_TRUE(WIFEXITED(st));
        claimed += WEXITSTATUS(st) == OR_CLAIMED;
        answered += WEXITSTATUS(st) == OR_ANSWERED;
    }
    EXPECT_EQ(claimed, 1);
    // Together with the single claim this accounts for all 16 children, so none may end with an
    // error code.
    EXPECT_EQ(answered, N - 1);
    // A single line shows that the children that lost the race added nothing to the file.
    EXPECT_EQ(read((dir / "aw/ay/away@h.example.his").string()), "5000 <joe@x.example>\n");
}

TEST(Orvreply, Config) {
    char path[] = "/tmp/orvreply_confXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Covers the reader's rules in one text: a value ends at the first blank, TRUE counts in
    // capitals, and a line starting with # is skipped, so the timeout is 3 and not 9.
    std::string text = "smtphost mail.example extra\nsmtpport 2525\nkeep_history TRUE\n# history_timeout 9\n"
                       "history_timeout 3\nignore_if_from NoReply,bulk\nignore_if_header X-Loop,,Precedence\n"
                       "bind_out\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
    close(fd);
    or_conf c;
    or_read_conf(path, c);
    // Removed before the checks, so a failing one leaves no file behind.
    unlink(path);
    EXPECT_EQ(c.smtphost, "mail.example");
    EXPECT_EQ(c.smtpport, 2525);
    EXPECT_TRUE(c.keep_history);
    EXPECT_EQ(c.history_timeout, 3);
    // Sender words are split at commas and stored in lower case.
    EXPECT_EQ(c.ignore_from, (std::vector<std::string>{"noreply", "bulk"}));
    // Header names keep their case, and the empty item between two commas is dropped.
    EXPECT_EQ(c.ignore_header, (std::vector<std::string>{"X-Loop", "Precedence"}));
    // A keyword without a value leaves an empty string.
    EXPECT_EQ(c.bind_out, "");
    // Defaults: one reply a week; never less than a day.
    or_conf d;
    EXPECT_EQ(d.history_timeout, 7);
    // A file that can't be opened must leave the defaults as they are.
    or_read_conf("/nonexistent/orvreply.conf", d);
    EXPECT_EQ(d.history_timeout, 7);
}
