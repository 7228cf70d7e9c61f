// Maildir delivery: the layout created on first use and its ownership, one
// file per message in new/ with the maildir header rules, quotas and the
// maximum message size from the information file with their notices, and
// nothing left in tmp/ after a refused or failed delivery. Read back by
// Python's mailbox.Maildir (and mutt when present). The delivery from the
// event loop: the body is copied by a helper thread while the loop goes
// on, and its results and failures (with their log lines) come back as the
// blocking delivery gives them.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <filesystem>
#include <string>
#include <vector>

#include "deliver_fixture.h"
#include "chan.h"
#include "deliver.h"
#include "fwd.h"
#include "syncer.h"
#include "tests/common/sync_gate.h"

namespace {

const char *const REV = "<alice@example.org>";
const char *const RCPT = "<bob@main.example>";

std::string stored(const std::string &headers, const std::string &body)
{
    return "Received: from client.example.org by main.example with SMTP\n" + headers + "\n" + body;
}

struct Maildir : DropTree {
    std::string md() { return mail + "bob.md"; }
    int deliver(const std::string &text, int quota = 0, int maxmsg = 0, int uid = 0, int gid = 0,
                const char *rcpt = RCPT)
    {
        std::string itm = put_msg(2, text);
        return cmd_deliver_maildir(md().c_str(), "bob", itm.c_str(), REV, "bob@main.example", uid, gid, rcpt, quota,
                                   maxmsg);
    }
    std::vector<ReadMsg> read()
    {
        bool ok = false;
        auto v = py_maildir(md(), &ok);
        EXPECT_TRUE(ok);
        return v;
    }
    size_t in_tmp() { return dir_names(md() + "/tmp").size(); }
    // The maildir delivery of the event loop; r is set by its completion.
    void start_async(const std::string &itm, int &r, int quota = 0, int maxmsg = 0)
    {
        r = -100;
        cmd_deliver_maildir_async(md().c_str(), itm.c_str(), REV, 0, 0, RCPT, quota, maxmsg,
                                  [](void *arg, int res) { *(int *)arg = res; }, &r);
    }
    // Collects the helper's results as the loop does until r is set (10 s at most).
    static bool wait_done(const int &r)
    {
        for (int i = 0; i < 1000 && r == -100; i++) {
            struct pollfd p = {syncer_handle(), POLLIN, 0};
            poll(&p, 1, 10);
            syncer_collect();
        }
        return r != -100;
    }
    // The async delivery of text with the helper running, to its end.
    int deliver_async(const std::string &text, int quota = 0, int maxmsg = 0)
    {
        std::string itm = put_msg(2, text);
        int r;
        start_async(itm, r, quota, maxmsg);
        EXPECT_TRUE(wait_done(r));
        return r;
    }
    // The bytes of the one message in new/.
    std::string only_new()
    {
        auto names = dir_names(md() + "/new");
        EXPECT_EQ(names.size(), 1u);
        return names.empty() ? "" : slurp(md() + "/new/" + names[0]);
    }
    void TearDown() override
    {
        syncer_stop();
        DropTree::TearDown();
    }
};

TEST_F(Maildir, FirstDeliveryCreatesLayout)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    ASSERT_EQ(deliver(stored("Subject: first\n", "..dot\nFrom quoted\nbody\n"), 0, 0, 43210, 43211), DLV_OK);
    for (const char *d : {"", "/tmp", "/cur", "/new"}) {
        struct stat st;
        ASSERT_EQ(lstat((md() + d).c_str(), &st), 0) << d;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << d;
        EXPECT_EQ(st.st_mode & 07777, 0750u) << d;
        EXPECT_EQ(st.st_uid, 43210u) << d;
        EXPECT_EQ(st.st_gid, 43211u) << d;
    }
    auto v = read();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].subdir, "new");
    EXPECT_EQ(v[0].hdr("Subject"), "first");
    EXPECT_EQ(v[0].count("Return-Path"), 0);
    EXPECT_EQ(v[0].count("Message-ID"), 1);
    EXPECT_EQ(v[0].count("Date"), 1);
    EXPECT_EQ(v[0].hdr("X-Rcpt-To"), RCPT);
    EXPECT_EQ(v[0].body(), ".dot\n>From quoted\nbody\n");
    EXPECT_EQ(v[0].raw.rfind("Received: from", 0), 0u); // no separator line
    EXPECT_EQ(in_tmp(), 0u);
    auto names = dir_names(md() + "/new");
    ASSERT_EQ(names.size(), 1u);
    struct stat st;
    ASSERT_EQ(stat((md() + "/new/" + names[0]).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 43210u);
    EXPECT_EQ(st.st_gid, 43211u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    bool have = false;
    auto mm = mutt_messages(md(), &have);
    if (have) {
        ASSERT_EQ(mm.size(), 1u);
        EXPECT_NE(mm[0].find(">From quoted"), std::string::npos);
    }
}

TEST_F(Maildir, ExistingDirectoriesKeepTheirOwner)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    for (const char *d : {"", "/tmp", "/cur"}) ASSERT_EQ(mkdir((md() + d).c_str(), 0755), 0);
    ASSERT_EQ(deliver(stored("Subject: s\n", "b\n"), 0, 0, 43210, 43211), DLV_OK);
    struct Case {
        const char *d;
        uid_t uid;
        mode_t mode;
    } cases[] = {{"", 0, 0755}, {"/tmp", 0, 0755}, {"/cur", 0, 0755}, {"/new", 43210, 0750}};
    for (auto &c : cases) {
        struct stat st;
        ASSERT_EQ(stat((md() + c.d).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, c.uid) << c.d;
        EXPECT_EQ(st.st_mode & 07777, c.mode) << c.d;
    }
}

TEST_F(Maildir, ManyMessagesManyFiles)
{
    for (int i = 0; i < 5; i++) ASSERT_EQ(deliver(stored("Subject: n" + std::to_string(i) + "\n", "b\n")), DLV_OK);
    auto v = read();
    ASSERT_EQ(v.size(), 5u);
    std::vector<std::string> subjects;
    for (auto &m : v) subjects.push_back(m.hdr("Subject"));
    std::sort(subjects.begin(), subjects.end());
    EXPECT_EQ(subjects, (std::vector<std::string>{"n0", "n1", "n2", "n3", "n4"}));
    EXPECT_EQ(in_tmp(), 0u);
}

TEST_F(Maildir, HeaderRules)
{
    struct Case {
        const char *headers;
        const char *conf;
        int msgid, retpath, date, rcpt;
    } cases[] = {
        {"Subject: s\n", "", 1, 0, 1, 1},
        {"Return-Path: <keep@example.org>\n", "", 1, 1, 1, 1},
        {"x-rcpt-to: <c@d>\n", "", 1, 0, 1, 1}, // any letter case in a maildir
        {"MESSAGE-ID: <a@b>\n", "", 1, 0, 1, 1},
        {"Subject: s\n", "strip_header X-Rcpt-To\n", 1, 0, 1, 0},
        {"Subject: s\n", "strip_header *\n", 0, 0, 0, 0},
    };
    for (auto &c : cases) {
        configure(c.conf);
        std::filesystem::remove_all(md());
        ASSERT_EQ(deliver(stored(c.headers, "b\n")), DLV_OK) << c.headers;
        auto v = read();
        ASSERT_EQ(v.size(), 1u);
        EXPECT_EQ(v[0].count("Message-ID"), c.msgid) << c.headers << c.conf;
        EXPECT_EQ(v[0].count("Return-Path"), c.retpath) << c.headers << c.conf;
        EXPECT_EQ(v[0].count("Date"), c.date) << c.headers << c.conf;
        EXPECT_EQ(v[0].count("X-Rcpt-To"), c.rcpt) << c.headers << c.conf;
    }
    EXPECT_EQ(read()[0].hdr("Subject"), "s");
}

TEST_F(Maildir, LongDateTrimmed)
{
    std::string longdate = "Date: " + std::string(150, 'd');
    ASSERT_EQ(deliver(stored(longdate + "\n", "b\n")), DLV_OK);
    auto v = read();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].hdr("Date"), std::string(58, 'd'));
    EXPECT_NE(mainlog().find("** Trimming suspiciously long Date header"), std::string::npos);
}

TEST_F(Maildir, QuotaAndSize)
{
    struct Case {
        const char *conf, *info;
        int quota, maxmsg;
        int result;
        const char *notice; // subject of the notice in new/, or null
        const char *text;   // part of the notice's body
    } cases[] = {
        {"user_quota true\n", "used 90000\nquota 100000\n", 0, 0, DLV_QUOTA, "Quota exceeded",
         "quota of 97 kbytes.\n"},
        {"user_quota true\n", "used 100001\nquota 100000\n", 0, 0, DLV_QUOTA, nullptr, nullptr},
        {"user_quota true\n", "used 10000\nquota 100000\n", 0, 0, DLV_OK, nullptr, nullptr},
        {"user_quota true\n", "used 10000\nquota 100000\n", 0, 10000, DLV_MAXMSG, "Maximum message size exceeded",
         "requested maximum message size of 9 kbytes.\n"},
        // both over quota and too big: too big wins
        {"user_quota true\n", "used 90000\nquota 100000\n", 0, 10000, DLV_MAXMSG, "Maximum message size exceeded",
         nullptr},
        // the record's quota replaces the quota line's value
        {"user_quota true\n", "used 10000\nquota 100000\n", 25000, 0, DLV_QUOTA, "Quota exceeded",
         "quota of 24 kbytes.\n"},
        // no quota line: never refused
        {"user_quota true\n", "used 999999\n", 1000, 1000, DLV_OK, nullptr, nullptr},
        {"user_quota 1\n", "", 1000, 1000, DLV_OK, nullptr, nullptr},
        // the file is not read without user_quota: never refused
        {"", "used 90000\nquota 100000\n", 0, 1000, DLV_OK, nullptr, nullptr},
        // a number in user_quota reads the file
        {"user_quota 50\n", "used 90000\nquota 100000\n", 0, 0, DLV_QUOTA, "Quota exceeded", nullptr},
        // no used line: usage 0
        {"user_quota true\n", "quota 100000\n", 0, 0, DLV_OK, nullptr, nullptr},
    };
    std::string msg = stored("Subject: big\n", std::string(19900, 'q') + "\n");
    for (auto &c : cases) {
        configure(c.conf);
        std::filesystem::remove_all(md());
        unlink((md() + "_inf").c_str());
        if (*c.info) put("mail/bob.md_inf", c.info);
        int r = deliver(msg, c.quota, c.maxmsg, 0, 0, "<bob@other.example>");
        EXPECT_EQ(r, c.result) << c.conf << c.info << c.quota << "/" << c.maxmsg;
        EXPECT_EQ(in_tmp(), 0u) << c.info;
        auto v = read();
        if (c.result == DLV_OK) {
            ASSERT_EQ(v.size(), 1u);
            EXPECT_EQ(v[0].hdr("Subject"), "big");
        } else if (c.notice) {
            ASSERT_EQ(v.size(), 1u) << c.info;
            EXPECT_EQ(v[0].hdr("Subject"), c.notice);
            EXPECT_EQ(v[0].hdr("From"), "POSTMASTER@other.example");
            EXPECT_EQ(v[0].hdr("To"), "<bob@other.example>");
            EXPECT_EQ(v[0].hdr("X-AutoResponder"), "mailer-daemon");
            EXPECT_EQ(v[0].raw.find(std::string(100, 'q')), std::string::npos);
            EXPECT_NE(v[0].body().find(REV), std::string::npos);
            if (c.text) {
                EXPECT_NE(v[0].body().find(c.text), std::string::npos) << v[0].body();
            }
        } else {
            EXPECT_TRUE(v.empty()) << c.info;
        }
    }
}

TEST_F(Maildir, MissingWorkFileLeavesNothing)
{
    std::string m = md();
    int r = cmd_deliver_maildir(m.c_str(), "bob", (work + "m_55.tmp").c_str(), REV, "bob@main.example", 0, 0, RCPT,
                                0, 0);
    EXPECT_EQ(r, DLV_TEMP);
    EXPECT_EQ(in_tmp(), 0u);
    EXPECT_TRUE(dir_names(m + "/new").empty());
}

TEST_F(Maildir, FailedWriteLeavesNothing)
{
    std::string itm = put_msg(2, stored("Subject: s\n", std::string(300000, 'w') + "\n"));
    std::string m = md();
    int r = run_limited(100000, [&] {
        return cmd_deliver_maildir(m.c_str(), "bob", itm.c_str(), REV, "bob@main.example", 0, 0, RCPT, 0, 0);
    });
    EXPECT_EQ(r, DLV_TEMP);
    EXPECT_EQ(in_tmp(), 0u);
    EXPECT_TRUE(dir_names(m + "/new").empty());
    EXPECT_TRUE(read().empty());
}

TEST_F(Maildir, UnwritableTmpIsTemporary)
{
    ASSERT_EQ(mkdir(md().c_str(), 0750), 0);
    put("mail/bob.md/tmp", "a file where tmp/ should be\n");
    EXPECT_EQ(deliver(stored("Subject: s\n", "b\n")), DLV_TEMP);
    EXPECT_TRUE(dir_names(md() + "/new").empty());
    EXPECT_NE(mainlog().find("*** Error *** Cannot open dropfile " + md() + "/tmp/"), std::string::npos);
}

TEST_F(Maildir, ThroughCmdDeliver)
{
    configure("use_maildir true\n");
    chan_init(8);
    chans[8]->revpath = REV;
    put_msg(8, stored("Subject: via record\n", "b\n"));
    fwddata rec{};
    rec.uinfo = "bob*Bob.MD*none*0/0";
    rec.rcpt = RCPT;
    EXPECT_EQ(cmd_deliver(8, &rec), DLV_OK);
    auto v = py_maildir(mail + "bob.md");
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].hdr("Subject"), "via record");
    put("mail/bob.md_inf", "used 0\nquota 10\n");
    configure("use_maildir true\nuser_quota true\n");
    rec.uinfo = "bob*Bob.MD*none*0/0";
    EXPECT_EQ(cmd_deliver(8, &rec), DLV_QUOTA);
    EXPECT_EQ(rec.uinfo, "500 Recipient exceeded email quota");
    put("mail/bob.md_inf", "used 0\nquota 100000\n");
    rec.uinfo = "bob*Bob.MD*none*0/0";
    rec.maxmsg = 10;
    EXPECT_EQ(cmd_deliver(8, &rec), DLV_MAXMSG);
    EXPECT_EQ(rec.uinfo, "500 Message exceeded recipient's max message size");
}

TEST_F(Maildir, CheckGidGivesGroupMode)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    struct group *g = getgrnam("mail");
    if (!g) GTEST_SKIP() << "no mail group";
    gid_t mg = g->gr_gid;
    configure("check_gid mail\n");
    ASSERT_EQ(deliver(stored("Subject: s\n", "b\n"), 0, 0, 43210, 43211), DLV_OK);
    auto names = dir_names(md() + "/new");
    ASSERT_EQ(names.size(), 1u);
    struct stat st;
    ASSERT_EQ(stat((md() + "/new/" + names[0]).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 43210u);
    EXPECT_EQ(st.st_gid, mg);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
}

// The loop's delivery hands the copy of the body to the helper: with the
// work file a pipe whose writer holds back the rest of the body, the loop
// reads the header and goes on; the writer is let go only from the loop,
// and the message reaches new/ whole. A copy made in the loop would block
// it on the pipe until the writer gives up waiting.
TEST_F(Maildir, AsyncCopyRunsOnTheHelper)
{
    ASSERT_EQ(syncer_start(), 1);
    std::string fifo = work + "m_2.tmp";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string head = "Subject: later\n\n..dot\n", rest = "From quoted\n" + std::string(20000, 'x') + "\n";
    std::atomic<bool> release{false}, gave_up{false};
    std::thread writer([&] {
        int fd = open(fifo.c_str(), O_WRONLY);
        if (fd < 0) return;
        bool ok = write(fd, head.data(), head.size()) == (ssize_t)head.size();
        if (!Gate::wait_for([&] { return release.load(); })) gave_up = true;
        ok = ok && write(fd, rest.data(), rest.size()) == (ssize_t)rest.size();
        close(fd);
        (void)ok;
    });
    int r;
    start_async(fifo, r);
    // The loop's passes: once the file is created in tmp/, the body is the helper's.
    for (int i = 0; i < 1000 && r == -100 && !release; i++) {
        struct pollfd p = {syncer_handle(), POLLIN, 0};
        poll(&p, 1, 10);
        syncer_collect();
        if (dir_names(md() + "/tmp").size() == 1) release = true;
    }
    bool released_from_loop = release && !gave_up;
    release = true;
    bool done = wait_done(r);
    writer.join();
    EXPECT_TRUE(released_from_loop);
    EXPECT_FALSE(gave_up);
    ASSERT_TRUE(done);
    EXPECT_EQ(r, DLV_OK);
    EXPECT_EQ(in_tmp(), 0u);
    auto v = read();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].hdr("Subject"), "later");
    EXPECT_EQ(v[0].count("Message-ID"), 1);
    EXPECT_EQ(v[0].hdr("X-Rcpt-To"), RCPT);
    EXPECT_EQ(v[0].body(), ".dot\n>From quoted\n" + std::string(20000, 'x') + "\n");
}

// Every directory a delivery makes is synced into the one holding it before
// the delivery counts as done: here two missing levels above the maildir,
// the maildir and its tmp/, cur/ and new/; into the maildir that is there
// then, only the file and new/.
TEST_F(Maildir, MadeDirectoriesAreSyncedBeforeTheResult)
{
    ASSERT_EQ(syncer_start(), 1);
    std::string path = mail + "lvl1/lvl2/carol.md";
    auto deliver_to = [&](const std::string &text) {
        std::string itm = put_msg(2, text);
        int r = -100;
        cmd_deliver_maildir_async(path.c_str(), itm.c_str(), REV, 0, 0, RCPT, 0, 0,
                                  [](void *arg, int res) { *(int *)arg = res; }, &r);
        EXPECT_TRUE(wait_done(r));
        return r;
    };
    long calls = syncer_calls();
    EXPECT_EQ(deliver_to(stored("Subject: first\n", "one\n")), DLV_OK);
    // The file, new/, the maildir, lvl2 (holding it), lvl1 and the mail directory.
    EXPECT_EQ(syncer_calls() - calls, 6);
    calls = syncer_calls();
    EXPECT_EQ(deliver_to(stored("Subject: second\n", "two\n")), DLV_OK);
    EXPECT_EQ(syncer_calls() - calls, 2);
    EXPECT_EQ(dir_names(path + "/new").size(), 2u);
}

// The body rules of the copy, the same for the blocking delivery and the
// loop's: dot-stuffing undone and "From " quoted only where a line starts
// (a line is read in pieces of 3998 bytes, and a piece that continues a
// line is copied as it is), the header rules only in the header, a message
// without an empty line left without added lines.
TEST_F(Maildir, BodyRulesOfBothForms)
{
    const std::string cont(3998, 'c'); // exactly one piece: what follows continues the line
    struct Case {
        std::string in, out;
    } cases[] = {
        {"Received: from a by b\nSubject: s\n\n..dot\n.\nFrom x\n>From y\n.From z\nfrom w\n",
         "\n.dot\n\n>From x\n>>From y\n>From z\nfrom w\n"},
        {"Subject: s\n\n" + cont + ".dot\n" + cont + "From x\nnext\n",
         "\n" + cont + ".dot\n" + cont + "From x\nnext\n"},
        {"Subject: s\n\nMessage-ID: <in@body>\nDate: body\n\nend without newline",
         "\nMessage-ID: <in@body>\nDate: body\n\nend without newline"},
        {"Subject: s\n\n", "\n"},
    };
    for (int form = 0; form < 2; form++) {
        if (form == 1) {
            ASSERT_EQ(syncer_start(), 1);
        }
        for (auto &c : cases) {
            SCOPED_TRACE(form);
            SCOPED_TRACE(c.in);
            std::filesystem::remove_all(md());
            ASSERT_EQ(form ? deliver_async(c.in) : deliver(c.in), DLV_OK);
            std::string got = only_new();
            size_t end = got.find("\n\n");
            ASSERT_NE(end, std::string::npos) << got;
            EXPECT_EQ(got.substr(end + 1), c.out);
            EXPECT_EQ(count_of(got.substr(0, end + 1), "Message-ID:"), 1);
            EXPECT_EQ(in_tmp(), 0u);
        }
        // Only a header: nothing added, nothing lost.
        std::filesystem::remove_all(md());
        ASSERT_EQ(form ? deliver_async("Subject: only\n" + cont + "x\nX: y") : deliver("Subject: only\n" + cont + "x\nX: y"),
                  DLV_OK);
        EXPECT_EQ(only_new(), "Subject: only\n" + cont + "x\nX: y");
    }
}

// Results, failures and their log lines of the loop's delivery are those
// of the blocking one: a missing or unreadable work file, a write the
// file-size limit stops (in a child with its own helper), and the sizes
// log_dropsize reports once the helper has written the file.
TEST_F(Maildir, AsyncResultsAndFailures)
{
    std::string big = stored("Subject: big\n", std::string(300000, 'w') + "\n");
    std::string itm = put_msg(2, big);
    std::string m = md();
    int r = run_limited(100000, [&] {
        if (syncer_start() != 1) return 90;
        int res;
        start_async(itm, res);
        if (!wait_done(res)) return 91;
        syncer_stop();
        return res;
    });
    EXPECT_EQ(r, DLV_TEMP);
    EXPECT_EQ(in_tmp(), 0u);
    EXPECT_TRUE(dir_names(m + "/new").empty());
    EXPECT_NE(mainlog().find("*** Error *** Cannot write to file " + m + "/tmp/"), std::string::npos);

    ASSERT_EQ(syncer_start(), 1);
    start_async(work + "m_55.tmp", r);
    EXPECT_EQ(r, DLV_TEMP); // known at once
    EXPECT_EQ(in_tmp(), 0u);
    EXPECT_NE(mainlog().find("*** Error *** Cannot open file " + work + "m_55.tmp for reading"), std::string::npos);

    std::string dir = root + "/notafile";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    start_async(dir, r);
    ASSERT_TRUE(wait_done(r));
    EXPECT_EQ(r, DLV_TEMP);
    EXPECT_EQ(in_tmp(), 0u);
    EXPECT_TRUE(dir_names(m + "/new").empty());
    EXPECT_NE(mainlog().find("*** Error *** Cannot read from file " + dir), std::string::npos);

    configure("log_dropsize true\n");
    std::string msg = stored("Subject: sized\n", "..b\n");
    itm = put_msg(2, msg);
    start_async(itm, r);
    ASSERT_TRUE(wait_done(r));
    EXPECT_EQ(r, DLV_OK);
    std::string got = only_new();
    std::string log = mainlog();
    size_t opened = log.find(" was 0 bytes when opened");
    size_t closed = log.find(" bytes when closed, after having " + std::to_string(msg.size()) + " bytes written to it");
    EXPECT_NE(opened, std::string::npos);
    ASSERT_NE(closed, std::string::npos) << log;
    EXPECT_LT(opened, closed);
    EXPECT_NE(log.find("was " + std::to_string(got.size()) + " bytes when closed"), std::string::npos) << log;
}

} // namespace
