// Raw intake: the envelope taken from a raw file's header (To, Bcc,
// X-Rcpt-To, From, Return-Path, folded and unbracketed forms, a named
// recipient), the Bcc fields left out of the queued copy, the timed file
// names, and the scans of spool directories (templates, ready markers, the
// "*.eml" pass, files set aside or kept, links and unsafe directories) and
// of the manager's patterns.
#include <sys/stat.h>

#include "queue_fixture.h"
#include "pending.h"
#include "stats.h"

namespace {

// Puts raw message files into a temporary tree, runs the intake calls on them and checks what
// reaches the queue. No test here starts the sync helper, so results are checked as soon as a call
// returns. A file goes in through spit, then through que_readraw, trelk_send_file or one of the
// scans, and comes out as an index and message pair. The helpers below read that pair back from
// disk, by default as number 1, so they count on a queue that has just been initialised and holds
// no older pairs.
class Spool : public SpoolTest {
protected:
    // The recipient paths of the index of pair n, in file order.
    std::vector<std::string> rcpts(int n = 1)
    {
        std::vector<std::string> out;
        for (const std::string &l : fwd_lines(file_qidx(n))) out.push_back(l.substr(5, l.find(' ', 5) - 5));
        return out;
    }
    std::string idx_value(const std::string &key, int n = 1)
    {
        // The colon and blank are part of the match, so a key does not match a longer one that
        // begins alike. The first match wins, and an absent key gives the same "" as an empty
        // value.
        for (const std::string &l : lines_of(file_qidx(n)))
            if (l.rfind(key + ": ", 0) == 0) return l.substr(key.size() + 2);
        return "";
    }
    // The queue pairs on disk, by their message files.
    int pairs()
    {
        int n = 0;
        // The length test must come first: for a name under four characters, size() - 4 would wrap
        // round and substr would throw. Only the work directory itself is read, not hashed
        // sub-directories.
        for (const std::string &f : names_of(tree.work)) n += f.size() > 4 && f.substr(f.size() - 4) == ".itm";
        return n;
    }
};

TEST_F(Spool, EnvelopeFromTheHeader)
{
    // The table also fixes which field wins. An address in both X-Rcpt-To and To is dropped,
    // leaving just b, while X-Rcpt-To alone does supply the recipient. Return-Path beats a From
    // before or after it; between two From fields the later counts. Without either, the return
    // path is "<>".
    struct Case {
        const char *name;
        const char *text;
        // Null takes the recipients from the header; a name here replaces all of them, with or
        // without brackets.
        const char *xsendto;
        std::vector<std::string> rcpts; // file order: the reverse of their appearance
        const char *revpath;
    } cases[] = {
        {"lists", "From: Ann <ann@x.example>\nTo: <b@far.example>, c@far.example (Cee)\nSubject: s\n\nbody\n",
         nullptr, {"<c@far.example>", "<b@far.example>"}, "<ann@x.example>"},
        {"folded bcc", "To: \"Bee, B\" <b@far.example>\nBcc: <d@far.example>,\n  e@far.example\n\nb\n", nullptr,
         {"<e@far.example>", "<d@far.example>", "<b@far.example>"}, "<>"},
        {"x-rcpt-to then to", "X-Rcpt-To: <a@far.example>\nTo: <a@far.example>, <b@far.example>\n\nb\n", nullptr,
         {"<b@far.example>"}, "<>"},
        {"x-rcpt-to alone", "X-Rcpt-To: <a@far.example>\nSubject: s\n\nb\n", nullptr, {"<a@far.example>"}, "<>"},
        {"return-path wins", "From: <f@x.example>\nReturn-Path: <rp@x.example>\nFrom: <g@x.example>\n"
                             "To: t@far.example\n\nb\n",
         nullptr, {"<t@far.example>"}, "<rp@x.example>"},
        {"later from replaces", "From: <f@x.example>\nFrom: g@x.example\nTo: t@far.example\n\nb\n", nullptr,
         {"<t@far.example>"}, "<g@x.example>"},
        {"field names at line start, any case",
         "Reply-To: <r@far.example>\nIn-Reply-To: <id@far.example>\nX-Note: To: <n@far.example>\n"
         "to: <t@far.example>\n\nTo: <body@far.example>\n",
         nullptr, {"<t@far.example>"}, "<>"},
        {"named recipient", "To: <t@far.example>\nBcc: <b@far.example>\nX-Rcpt-To: <x@far.example>\n\nb\n",
         "only@far.example", {"<only@far.example>"}, "<>"},
        {"named recipient in brackets", "Subject: none\n\nb\n", "<only@far.example>", {"<only@far.example>"},
         "<>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Restarting the queue and deleting its files go together: each case must be stored as
        // number 1 again, the pair that rcpts() and idx_value() read.
        que_init();
        // The quote closes before q_* so that the shell still expands the pattern.
        system(("rm -f '" + tree.work + "'q_*").c_str());
        spit(spool + "m.txt", c.text);
        ASSERT_EQ(que_readraw(spool.c_str(), "m.txt", c.xsendto), 1);
        EXPECT_EQ(rcpts(), c.rcpts);
        EXPECT_EQ(idx_value("revpath"), c.revpath);
        EXPECT_TRUE(exists(spool + "m.txt")); // the caller's file is left alone
        EXPECT_FALSE(exists(tree.work + "m_99999.tmp"));
    }
}

TEST_F(Spool, BccLeftOutOfTheHeaderOnly)
{
    // The totals are global and carry over from earlier tests, so only their growth is compared.
    int64_t gen = totgen, que = totque;
    spit(spool + "m.txt", "From: <f@x.example>\nBcc: <d@far.example>,\n\t<e@far.example>\nTo: <t@far.example>\n"
                          "Message-ID: <abc@x.example>\n\nBcc: stays in the body\nend\n");
    ASSERT_EQ(que_readraw(spool.c_str(), "m.txt", nullptr), 1);
    // The folded second line of the Bcc field must go with it, while the same word after the blank
    // line is body text and stays.
    EXPECT_EQ(slurp(file_qitm(1)),
              "From: <f@x.example>\nTo: <t@far.example>\nMessage-ID: <abc@x.example>\n\nBcc: stays in the body\nend\n");
    EXPECT_EQ(idx_value("msgid"), "<abc@x.example>");
    EXPECT_EQ(totgen - gen, 1);
    EXPECT_EQ(totque - que, 1);
    // A named recipient: the Bcc fields still go.
    que_init();
    // The source file is still there, since intake leaves it alone; only the queued pair is
    // cleared, so the next one is number 1.
    system(("rm -f '" + tree.work + "'q_*").c_str());
    ASSERT_EQ(trelk_send_file((spool + "m.txt").c_str(), "n@far.example"), 1);
    EXPECT_EQ(rcpts(), (std::vector<std::string>{"<n@far.example>"}));
    EXPECT_EQ(slurp(file_qitm(1)).find("d@far.example"), std::string::npos);
}

TEST_F(Spool, LongHeaderLinesStayWhole)
{
    // Lines longer than one read piece: a To line whose address comes after
    // the first piece, and a Bcc line that goes as a whole.
    std::string pad(5000, 'p');
    // The address follows more than 5000 characters of quoted name, so reading only the first
    // piece of the line would miss it.
    std::string text = "To: \"" + pad + "\" <t@far.example>\nBcc: \"" + pad + "\" <b@far.example>\nSubject: s\n\nbody\n";
    spit(spool + "m.txt", text);
    ASSERT_EQ(que_readraw(spool.c_str(), "m.txt", nullptr), 1);
    EXPECT_EQ(rcpts(), (std::vector<std::string>{"<b@far.example>", "<t@far.example>"}));
    std::string itm = slurp(file_qitm(1));
    EXPECT_EQ(itm.find("Bcc:"), std::string::npos);
    // With the Bcc line gone as a whole, Subject follows To directly; a leftover piece of the
    // padding would break this prefix.
    std::string to = "To: \"" + pad + "\" <t@far.example>\nSubject: s\n";
    EXPECT_EQ(itm.substr(0, to.size()), to);
}

TEST_F(Spool, EarlierClaimIsNeverReplaced)
{
    conf("spool_dir " + spool + "\n", true);
    // This occupies the very name under which m.msg would be claimed, so the scan has to pick
    // another.
    spit(tree.work + "spool_m.msg", "left over from an interrupted scan\n");
    spit(spool + "m.msg", "To: <t@far.example>\n\nb\n");
    EXPECT_EQ(que_scanspooldir(spool.c_str()), 1);
    EXPECT_EQ(slurp(tree.work + "spool_m.msg"), "left over from an interrupted scan\n");
    EXPECT_EQ(names_of(spool), std::vector<std::string>{});
}

TEST_F(Spool, FilesThatQueueNothing)
{
    spit(spool + "none.txt", "Subject: nobody\n\nTo: <body@far.example>\n");
    spit(spool + "null.txt", "To: <a@null>\n\nb\n");
    spit(tree.root + "/target.txt", "To: <t@far.example>\n\nb\n");
    symlink((tree.root + "/target.txt").c_str(), (spool + "link.txt").c_str());
    EXPECT_EQ(que_readraw(spool.c_str(), "none.txt", nullptr), 0);
    EXPECT_EQ(que_readraw(spool.c_str(), "missing.txt", nullptr), 0);
    EXPECT_EQ(que_readraw(spool.c_str(), "link.txt", nullptr), 0); // links are not followed
    EXPECT_EQ(que_readraw(spool.c_str(), "null.txt", nullptr), 1); // a recipient, bit-bucketed
    // The result 1 for null.txt means a recipient was found, not that a pair was written.
    EXPECT_EQ(pairs(), 0);
    // The work directory must be quite empty, so refused files leave no temporary file or index
    // behind either.
    EXPECT_EQ(names_of(tree.work), std::vector<std::string>{});
}

TEST_F(Spool, TimedFileNames)
{
    // With ok 0 the last four values are not compared. A leading * allows other characters before
    // the time: x2030010112 gives 2030, 1, 1, 12, as the name without the x does. Without it the
    // template applies from the start and the rest, such as "-extra", is ignored.
    struct Case {
        const char *name, *tpl;
        int ok, y, m, d, h;
    } cases[] = {
        {"2030010112.msg", "YYYYMMDDHH", 1, 2030, 1, 1, 12},
        {"2030010112-extra.msg", "YYYYMMDDHH", 1, 2030, 1, 1, 12},
        {"urgent.msg", "YYYYMMDDHH", 0, 0, 0, 0, 0},
        {"2030010112", "YYYYMMDDHH", 0, 0, 0, 0, 0}, // no extension
        {"x2030010112.msg", "*YYYYMMDDHH", 1, 2030, 1, 1, 12},
        {"2030010112.msg", "*YYYYMMDDHH", 1, 2030, 1, 1, 12},
        {"030010112.msg", "*YYYYMMDDHH", 0, 0, 0, 0, 0}, // shorter than the template
        {"05010203.msg", "YYMMDDHH", 1, 2005, 1, 2, 3},
        {"05mar0203.msg", "yymmmddhh", 1, 2005, 3, 2, 3},
        {"05Xyz0203.msg", "yymmmddhh", 0, 0, 0, 0, 0},
        {"05Mar03Fri.msg", "YYMMMHHDDD", 1, 2005, 3, 6, 3}, // a day name gives 1 .. 7
        {"20300a0112.msg", "YYYYMMDDHH", 0, 0, 0, 0, 0},
        {"2030-01-01-12.msg", "YYYY-MM-DD-HH", 0, 0, 0, 0, 0}, // other characters end the walk
        {"203001011.msg", "YYYYMMDDH", 0, 0, 0, 0, 0},         // a run of one
        {"20300101.msg", "YYYYMMDD", 0, 0, 0, 0, 0},           // no hour
        {"name.with.dots.msg", "YYYYMMDDHH", 0, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.tpl);
        int y = 0, m = 0, d = 0, h = 0;
        ASSERT_EQ(que_spooltpl(c.name, c.tpl, &y, &m, &d, &h), c.ok);
        if (c.ok) {
            EXPECT_EQ(std::vector<int>({y, m, d, h}), std::vector<int>({c.y, c.m, c.d, c.h}));
        }
    }
}

TEST_F(Spool, ScanTakesDueFilesAndSetsAsideTheRest)
{
    conf("spool_dir " + spool + "\n", true);
    open_log();
    const char *msg = "To: <t@far.example>\n\nb\n";
    spit(spool + "urgent.msg", msg);
    spit(spool + "2099010112.msg", msg); // not due yet
    spit(spool + "2005010100.msg", msg);
    spit(spool + "note.eml", "To: e@far.example\n\nb\n");
    spit(spool + "nothing.msg", "Subject: no recipient\n\nb\n");
    spit(spool + "other.txt", msg);
    spit(tree.root + "/target.msg", msg);
    symlink((tree.root + "/target.msg").c_str(), (spool + "link.msg").c_str());
    EXPECT_EQ(que_scanspool(), 1);
    EXPECT_GT(que_spooltime, 0);
    // The three are urgent.msg, which has no time in its name and so is due at once,
    // 2005010100.msg, whose time has passed, and note.eml.
    EXPECT_EQ(pairs(), 3);
    EXPECT_EQ(que_filecount(), 3);
    EXPECT_EQ(names_of(spool),
              (std::vector<std::string>{"2099010112.msg", "link.msg", "nothing.msg.bad", "other.txt"}));
    std::string log = logged();
    EXPECT_NE(log.find("** Read in 3 files from the spool"), std::string::npos) << log;
    EXPECT_NE(log.find("No recipients in spool file " + spool + "nothing.msg, kept as " + spool + "nothing.msg.bad"),
              std::string::npos)
        << log;
    // Nothing new: nothing queued, the set-aside file is not taken again.
    EXPECT_EQ(que_scanspool(), 1);
    // que_scanspool returns 1 even when it queues nothing, so the unchanged pair count is the real
    // check.
    EXPECT_EQ(pairs(), 3);
    // Only queue files may remain; a leftover spool_ name would be a claim never released.
    for (const std::string &f : names_of(tree.work)) EXPECT_EQ(f.rfind("q_", 0), 0u) << f;
}

TEST_F(Spool, ReadyMarkersAndBlankSuffix)
{
    conf("spool_dir " + spool + "\nspool_readyfile true\n", true);
    const char *msg = "To: <t@far.example>\n\nb\n";
    spit(spool + "a.msg", msg);
    spit(spool + "b.msg", msg);
    spit(spool + "b.rdy", "");
    spit(spool + "c.rdy", ""); // a marker without its message
    // Only b has both message and marker, and both are removed. a.msg waits for its marker.
    EXPECT_EQ(que_scanspooldir(spool.c_str()), 1);
    EXPECT_EQ(names_of(spool), (std::vector<std::string>{"a.msg", "c.rdy"}));

    // The configuration is replaced, not extended, so markers are no longer required here.
    conf("spool_dir " + spool + "\nspool_suffix $blank\n", true);
    // The a.msg left from the first half would otherwise be there for the scan with a blank
    // suffix.
    system(("rm -f '" + spool + "'*").c_str());
    spit(spool + "plain", msg);
    spit(spool + "x.txt", msg);
    EXPECT_EQ(que_scanspooldir(spool.c_str()), 2);
    EXPECT_EQ(names_of(spool), std::vector<std::string>{});
}

TEST_F(Spool, FilesKeptWhenTheQueueFails)
{
    conf("spool_dir " + spool + "\nhash_qfiles true\n", true); // no hashed directories: every write fails
    spit(spool + "m.msg", "To: <t@far.example>\n\nb\n");
    EXPECT_EQ(que_scanspooldir(spool.c_str()), 0);
    // The name is unchanged, without ".bad": a queue failure leaves the file for a later scan,
    // unlike a message without recipients.
    EXPECT_EQ(names_of(spool), std::vector<std::string>{"m.msg"});
    EXPECT_EQ(slurp(spool + "m.msg"), "To: <t@far.example>\n\nb\n");
}

TEST_F(Spool, DirectoryWritableByOthersIsRefused)
{
    conf("spool_dir " + spool + "\n", true);
    open_log();
    chmod(spool.c_str(), 0777);
    spit(spool + "m.msg", "To: <t@far.example>\n\nb\n");
    // The result is 1 although the directory was refused, so the refusal shows only in the files
    // and the log.
    EXPECT_EQ(que_scanspool(), 1);
    EXPECT_EQ(pairs(), 0);
    EXPECT_TRUE(exists(spool + "m.msg"));
    EXPECT_NE(logged().find("Spool directory " + spool + " is writable by others, not read"), std::string::npos);
}

TEST_F(Spool, ManagerPatternsStayInsideTheWorkAndSpoolDirectories)
{
    conf("spool_dir " + spool + "\n", true);
    open_log();
    const char *msg = "To: <t@far.example>\n\nb\n";
    spit(tree.work + "r1.txt", msg);
    spit(tree.work + "r2.txt", msg);
    spit(tree.work + "s.dat", msg);
    spit(spool + "in.txt", msg);
    mkdir((tree.root + "/other").c_str(), 0750);
    spit(tree.root + "/other/o.txt", msg);
    EXPECT_EQ(que_scanin("", 1), 0);
    EXPECT_EQ(que_scanin((tree.work + "r*.txt").c_str(), 1), 2);
    EXPECT_TRUE(exists(tree.work + "r1.txt")); // the files read stay
    std::string back = spool + "in.txt";
    // A pattern written with backslashes must find the same file.
    std::replace(back.begin(), back.end(), '/', '\\');
    EXPECT_EQ(que_scanin(back.c_str(), 1), 1);
    EXPECT_EQ(que_scanin((tree.root + "/other/*.txt").c_str(), 1), 0);
    // This pattern begins with the work directory but leads out of it through "..", so comparing
    // the prefix alone would let it pass.
    EXPECT_EQ(que_scanin((tree.work + "../other/*").c_str(), 1), 0);
    EXPECT_EQ(que_scanin("/etc/pass*", 1), 0);
    // Two files from the work directory and one from the spool; the refused patterns add nothing.
    EXPECT_EQ(pairs(), 3);
    EXPECT_NE(logged().find("readraw refused for " + tree.root + "/other/"), std::string::npos);
}

} // namespace
