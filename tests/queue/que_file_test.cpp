// Queue files: the exact index and message files que_add writes (header
// lines, Message-ID insertion, splitting, the null domain, hashed
// directories), the reader, the number set, removal, dead letters and
// failed writes that must leave nothing behind.
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/xattr.h>

#include "orvanev.h"
#include "queue_fixture.h"

#include <filesystem>
#include "stats.h"

namespace {

// An empty class, so that the tests below run under their own suite name; the work tree, conf,
// work_file and the clean-up between tests come from QueueTest.
class QueFile : public QueueTest {};

// The text has no Message-ID, so the writer has to insert one, and it keeps a line of two dots to
// show that the body is stored without any dot handling.
const char *const MSG = "Received: from x\nSubject: hi\n\nbody line\n..\nlast\n";

// 1 when s has the form f: '9' stands for a digit, other characters for themselves.
bool has_form(const std::string &s, const std::string &f)
{
    // Equal lengths are required first; the loop can then index f with i without running past its
    // end.
    if (s.size() != f.size()) return false;
    for (size_t i = 0; i < s.size(); i++)
        if (f[i] == '9' ? !isdigit((unsigned char)s[i]) : s[i] != f[i]) return false;
    return true;
}

// 1 for a generated message id: digits, then "@test.example".
bool is_new_msgid(const std::string &id)
{
    // The order of the tests matters: substr(npos) would throw, so a missing '@' is refused first.
    // at > 0 is needed because an empty id part would match an empty form.
    size_t at = id.find('@');
    return at != std::string::npos && at > 0 && id.substr(at) == "@test.example" &&
           has_form(id.substr(0, at), std::string(at, '9'));
}

// Value of the index line with the given key ("" when missing).
std::string value_of(const std::vector<std::string> &lines, const std::string &key)
{
    // The first matching line wins, and the key must stand at the start of the line. A line with
    // an empty value gives the same "" as a missing line.
    for (const std::string &l : lines)
        if (l.rfind(key + ": ", 0) == 0) return l.substr(key.size() + 2);
    return "";
}

TEST_F(QueFile, IndexLinesOfAQueuedMessage)
{
    std::string tmp = work_file(MSG);
    Chain ch;
    ch.add("<a@far.example>");
    ch.add("<b@Other.Example>", "rfc822;b@other.example", NOTIFY_SUCCESS | NOTIFY_FAILURE);
    // The clock is read before and after the call; the time written to the index is compared with
    // this range, as the exact second is not predictable.
    int t0 = now_s();
    ASSERT_EQ(que_add(tmp.c_str(), "test.example", "<s@test.example>", ch.head, 0, 0x81, "ENV1", nullptr), 1);
    int t1 = now_s();

    std::vector<std::string> got = lines_of(tree.work + "q_1.idx");
    // Twelve header lines and one fwd line for each of the two recipients.
    ASSERT_EQ(got.size(), 14u);
    int when = atoi(value_of(got, "lastdate").c_str());
    EXPECT_GE(when, t0);
    EXPECT_LE(when, t1);
    std::string id = value_of(got, "msgid");
    EXPECT_TRUE(is_new_msgid(id)) << id;
    std::string lt = value_of(got, "lasttime");
    // The time may be logged with or without milliseconds, so both forms pass; the digits
    // themselves are not compared with the clock.
    EXPECT_TRUE(has_form(lt, "99/99 99:99:99") || has_form(lt, "99/99 99:99:99.999")) << lt;
    // The id and times are taken from the file itself after being checked above, so this
    // comparison pins the order and spelling of every line. 0x81 is written in decimal as 129. The
    // recipient added without details gets "?" and "(null)" as place holders; for the other, 16
    // for success and 32 for failure make 48.
    std::vector<std::string> want = {
        std::string("comment: TRELK v") + ORVANE_VERSION + " que entry",
        "format: 1.0",
        "archive: 0",
        "itmsize: " + std::to_string(strlen(MSG)),
        "msgid: " + id,
        "domain: test.example",
        "lastdate: " + std::to_string(when),
        "lasttime: " + lt,
        "arrived: " + std::to_string(when),
        "revpath: <s@test.example>",
        "flags: 129",
        "envid: ENV1",
        "fwd: <a@far.example> 0 0 ? 0 (null)",
        "fwd: <b@Other.Example> 0 0 rfc822;b@other.example 48 (null)",
    };
    EXPECT_EQ(got, want);
    // The new header line becomes the last of the header, just before the empty line, and carries
    // the same id as the index. itmsize above stays the length of the work file, without this
    // added line.
    EXPECT_EQ(slurp(tree.work + "q_1.itm"),
              "Received: from x\nSubject: hi\nMessage-ID: <" + id + ">\n\nbody line\n..\nlast\n");
    // The pair is registered and its recipients are in memory, nothing else is left.
    EXPECT_EQ(que_query(1), 1);
    EXPECT_EQ(que_filecount(), 1);
    // This counts recipients, not pairs: one pair is registered, but two recipients wait in it.
    EXPECT_EQ(que_numint(), 2);
    EXPECT_EQ(names_of(tree.work), (std::vector<std::string>{"q_1.idx", "q_1.itm"}));
    std::vector<std::string> doms;
    // The entries in memory hang off the pair's number. Their domain is in lower case although the
    // recipient was given as "Other.Example", while the fwd line keeps the spelling it was given.
    for (q_entry *e = firstqs[1]; e; e = e->next) {
        EXPECT_EQ(e->itmsize, (int)strlen(MSG));
        doms.push_back(e->qdst);
    }
    // Sorted first, so that the test does not depend on the order in which the entries are linked.
    std::sort(doms.begin(), doms.end());
    EXPECT_EQ(doms, (std::vector<std::string>{"far.example", "other.example"}));
}

TEST_F(QueFile, HiddenProductNameAndNoEnvid)
{
    // With hideself set the comment line names SMTP instead of the product. The null envelope id
    // passed below must come out as "?", since the line itself is still written.
    hideself = 1;
    std::string tmp = work_file(MSG);
    Chain ch{"<a@far.example>"};
    ASSERT_EQ(que_add(tmp.c_str(), "d.example", "<>", ch.head, 0, 0, nullptr, "given@id"), 1);
    std::vector<std::string> got = lines_of(tree.work + "q_1.idx");
    // An ASSERT, because got[0] is read next and an empty file would make that an access out of
    // range.
    ASSERT_GE(got.size(), 12u);
    EXPECT_EQ(got[0], std::string("comment: SMTP v") + ORVANE_VERSION + " que entry");
    EXPECT_EQ(value_of(got, "msgid"), "given@id"); // the caller's id wins over the generated one
    EXPECT_EQ(value_of(got, "revpath"), "<>");
    EXPECT_EQ(value_of(got, "envid"), "?");
}

TEST_F(QueFile, MessageIdInsertion)
{
    // A field counts as present when its name matches in any case, is followed by a colon and a
    // blank, and stands at the start of a header line. The index then shows the caller's id or
    // "(unknown)", not the id found in the message. Without an empty line the header has no end,
    // so nothing is inserted there either.
    struct Case {
        const char *text;
        const char *caller_id; // null: none given
        bool inserted;
        const char *idx_id; // expected msgid line when nothing was inserted
    } cases[] = {
        {"Subject: a\nMessage-ID: <m1@x>\n\nbody\n", nullptr, false, "(unknown)"},
        {"Subject: a\nMESSAGE-ID: <m1@x>\n\nbody\n", nullptr, false, "(unknown)"},
        {"message-id: <m1@x>\nSubject: a\n\nbody\n", "mine@x", false, "mine@x"},
        {"Subject: a\nMessage-Id:<m1@x>\n\nbody\n", nullptr, true, nullptr},     // no blank after the colon
        {"Subject: a\n\nMessage-ID: <in@body>\n", nullptr, true, nullptr},       // only in the body
        {"Subject: a\nX-Message-ID: <m1@x>\n\nb\n", nullptr, true, nullptr},
        {"Subject: a\nno empty line at all\n", nullptr, false, "(unknown)"},
        {"\nbody only\n", nullptr, true, nullptr},
    };
    int i = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // Starts the numbering again, since each round reads its result from q_1.
        que_init();
        std::string tmp = work_file(c.text, "m_" + std::to_string(i++) + ".tmp");
        Chain ch{"<a@far.example>"};
        ASSERT_EQ(que_add(tmp.c_str(), "d", "<s@x>", ch.head, 0, 0, nullptr, c.caller_id), 1);
        std::string itm = slurp(tree.work + "q_1.itm");
        std::string id = value_of(lines_of(tree.work + "q_1.idx"), "msgid");
        if (c.inserted) {
            std::string text = c.text;
            // The expected text is built by hand. For "Subject: a\n\nMessage-ID: <in@body>\n" the
            // two line feeds are found at 10, so at is 11: the first eleven characters are kept,
            // the new line and the empty line follow, and the rest goes on from 12. A message
            // starting with its empty line gets the field at 0.
            size_t blank = text.find("\n\n");
            size_t at = text[0] == '\n' ? 0 : blank + 1;
            EXPECT_EQ(itm, text.substr(0, at) + "Message-ID: <" + id + ">\n\n" + text.substr(at + 1));
            EXPECT_TRUE(is_new_msgid(id)) << id;
        } else {
            EXPECT_EQ(itm, c.text);
            EXPECT_EQ(id, c.idx_id);
        }
        // The size is that of the work file whether or not a line was inserted.
        EXPECT_EQ(value_of(lines_of(tree.work + "q_1.idx"), "itmsize"), std::to_string(strlen(c.text)));
        que_remove(1);
    }
}

TEST_F(QueFile, LongLinePiecesCountAsLines)
{
    // A header line of exactly 4094 characters leaves its line feed as a
    // piece of its own, which counts as the end of the header.
    std::string longline = "X-Long: " + std::string(4094 - 8, 'a');
    // "X-Long: " has 8 characters, so 4086 letters bring the line to 4094. The message's own
    // Message-ID stands after it, where the writer no longer looks for header fields.
    std::string text = "Subject: a\n" + longline + "\nMessage-ID: <m@x>\n\nbody\n";
    std::string tmp = work_file(text);
    Chain ch{"<a@far.example>"};
    ASSERT_EQ(que_add(tmp.c_str(), "d", "<s@x>", ch.head, 0, 0, nullptr, nullptr), 1);
    std::string id = value_of(lines_of(tree.work + "q_1.idx"), "msgid");
    // "(unknown)" would mean that the writer had still seen <m@x> as a header field and inserted
    // nothing.
    ASSERT_NE(id, "(unknown)");
    EXPECT_EQ(slurp(tree.work + "q_1.itm"),
              "Subject: a\n" + longline + "Message-ID: <" + id + ">\n\nMessage-ID: <m@x>\n\nbody\n");
}

TEST_F(QueFile, EveryByteIsCopied)
{
    // NUL bytes, a missing final line feed and carriage returns are message
    // bytes like any other.
    std::string text = std::string("Message-ID: <a@b>\n\nnul\0inside\r\n", 31) + "no final line feed";
    // The explicit length of 31 in the text above is needed because a plain string constructor
    // would stop at the NUL after "nul". The text has its own Message-ID, so nothing is inserted
    // and the copy can be compared byte for byte.
    std::string tmp = work_file(text);
    Chain ch{"<a@far.example>"};
    ASSERT_EQ(que_add(tmp.c_str(), "d", "<s@x>", ch.head, 0, 0, nullptr, nullptr), 1);
    EXPECT_EQ(slurp(tree.work + "q_1.itm"), text);
    EXPECT_EQ(value_of(lines_of(tree.work + "q_1.idx"), "itmsize"), std::to_string(text.size()));
}

TEST_F(QueFile, SplittingByQfileSplit)
{
    // The sizes show the limits put on the setting: 3 is raised to 5, so 12 recipients give 5, 5
    // and 2, and 20000 is lowered to 10000, so 10001 give 10000 and 1. An exact multiple such as
    // 14 by 7 makes no empty extra pair.
    struct Case {
        const char *split;
        int n;
        std::vector<size_t> sizes;
    } cases[] = {
        {"1000", 2000, {1000, 1000}}, {"1000", 1001, {1000, 1}}, {"1000", 1, {1}},
        {"3", 12, {5, 5, 2}},         {"20000", 10001, {10000, 1}}, {"7", 14, {7, 7}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.split) + " / " + std::to_string(c.n));
        conf(std::string("qfile_split ") + c.split + "\n");
        // The pairs of the last case have to go, because conf starts the queue afresh and the
        // numbers begin at 1 again. The pattern stands outside the quotes so that the shell
        // expands it.
        system(("rm -f '" + tree.work + "'q_*").c_str());
        std::string tmp = work_file(MSG);
        Chain ch;
        for (int i = 0; i < c.n; i++) ch.add("<u" + std::to_string(i) + "@far.example>");
        // The return value is the number of pairs written, not the number of recipients.
        ASSERT_EQ(que_add(tmp.c_str(), "d", "<s@x>", ch.head, 0, 0, nullptr, nullptr), (int)c.sizes.size());
        std::vector<std::string> all;
        std::string itm0 = slurp(tree.work + "q_1.itm");
        for (size_t k = 0; k < c.sizes.size(); k++) {
            int num = (int)k + 1;
            std::vector<std::string> f = fwd_lines(file_qidx(num));
            EXPECT_EQ(f.size(), c.sizes[k]);
            // The lines of all pairs are joined in number order, so the loop further down proves
            // that recipients keep their order across the split and that none is lost or doubled.
            all.insert(all.end(), f.begin(), f.end());
            EXPECT_EQ(slurp(file_qitm(num)), itm0); // the same message text, the same Message-ID
            EXPECT_EQ(que_query(num), 1);
        }
        ASSERT_EQ(all.size(), (size_t)c.n);
        for (int i = 0; i < c.n; i++) EXPECT_EQ(all[i], "fwd: <u" + std::to_string(i) + "@far.example> 0 0 ? 0 (null)");
        EXPECT_EQ(que_filecount(), (int)c.sizes.size());
        // The number after the last expected pair must have no index.
        EXPECT_FALSE(exists(file_qidx((int)c.sizes.size() + 1)));
    }
}

TEST_F(QueFile, NullDomain)
{
    // The result is -2 when no recipient remains to be delivered, which includes an empty list.
    // The domain is compared exactly and begins after the first '@', so "<x@a@null>" has the
    // domain "a@null" and is queued.
    struct Case {
        std::vector<const char *> paths;
        int result;
    } cases[] = {
        {{"<x@null>"}, -2},
        {{"<x@null>", "<y@null>"}, -2},
        {{"<postmaster>"}, -2}, // no recipient with a domain other than "null"
        {{}, -2},
        {{"<x@NULL>"}, 1},    // not exactly "null"
        {{"<x@null.example>"}, 1},
        {{"<x@a@null>"}, 1}, // the text after the first '@'
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.paths.empty() ? "(none)" : c.paths[0]);
        que_init();
        system(("rm -f '" + tree.work + "'q_*").c_str());
        Chain ch;
        for (const char *p : c.paths) ch.add(p);
        std::string tmp = work_file(MSG);
        EXPECT_EQ(que_add(tmp.c_str(), "d", "<s@x>", ch.head, 0, 0, nullptr, nullptr), c.result);
        // Files must exist exactly when the message was queued: -2 leaves the directory empty, and
        // 1 leaves a pair.
        EXPECT_EQ(names_of(tree.work).empty(), c.result == -2);
        EXPECT_EQ(que_filecount(), c.result == -2 ? 0 : 1);
    }
}

TEST_F(QueFile, NullRecipientAmongOthersIsDelivered)
{
    Chain ch;
    ch.add("<a@far.example>");
    // The pointer is kept because the writer records the delivery in the caller's own record, not
    // just in the file.
    fwddata *z = ch.add("<z@null>", "rfc822;z@null", NOTIFY_FAILURE);
    std::string tmp = work_file(MSG);
    int t0 = now_s();
    ASSERT_EQ(que_add(tmp.c_str(), "d", "<s@x>", ch.head, 0, 0, nullptr, nullptr), 1);
    int t1 = now_s();
    std::vector<std::string> f = fwd_lines(tree.work + "q_1.idx");
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0], "fwd: <a@far.example> 0 0 ? 0 (null)");
    EXPECT_GE(z->time, t0);
    EXPECT_LE(z->time, t1);
    // The time is taken from the record, so the index and the record must agree. The fields are
    // the path, one try, the time, the original recipient, 32 for the failure flag, and the reply.
    EXPECT_EQ(f[1], "fwd: <z@null> 1 " + std::to_string(z->time) +
                        " rfc822;z@null 32 250 Message successfully delivered to bit-bucket");
    EXPECT_EQ(z->rty, 1);
    EXPECT_EQ(z->uinfo, "250 Message successfully delivered to bit-bucket");
    // The recipient beside it is still to be delivered, so its record must stay as it was.
    EXPECT_EQ(ch.recs[0]->rty, 0);
    EXPECT_TRUE(ch.recs[0]->uinfo.empty());
}

TEST_F(QueFile, RecipientStateIsCarried)
{
    // A message may be queued with recipients that were tried before. Tries, time and reply go
    // into the index unchanged; the reply may hold blanks because it is the last field of the
    // line.
    Chain ch;
    fwddata *a = ch.add("<a@far.example>", "", 0);
    a->rty = 3;
    a->time = 1234567;
    a->uinfo = "451 try later (from far.example:10.0.0.1)";
    std::string tmp = work_file(MSG);
    ASSERT_EQ(que_add(tmp.c_str(), "d", "<s@x>", ch.head, 0, 0, nullptr, nullptr), 1);
    EXPECT_EQ(fwd_lines(tree.work + "q_1.idx"),
              (std::vector<std::string>{"fwd: <a@far.example> 3 1234567 ? 0 451 try later (from far.example:10.0.0.1)"}));
}

TEST_F(QueFile, HashedDirectories)
{
    conf("hash_qfiles true\n");
    // The writer does not make the sub-directories itself; without them que_add fails, as the next
    // test shows.
    make_hash_dirs();
    // The sub-directory is the last two digits of the number, padded with a zero: 1207 goes to 07,
    // 5 to 05 and 100 to 00.
    EXPECT_EQ(std::string(file_qidx(1207)), tree.work + "07/q_1207.idx");
    EXPECT_EQ(std::string(file_qitm(1207)), tree.work + "07/q_1207.itm");
    EXPECT_EQ(std::string(file_qidx(5)), tree.work + "05/q_5.idx");
    EXPECT_EQ(std::string(file_qitm(100)), tree.work + "00/q_100.itm");
    struct Case {
        int after;
        const char *dir;
        const char *base;
    } cases[] = {{1206, "07", "q_1207"}, {4, "05", "q_5"}, {99998, "99", "q_99999"}};
    for (const Case &c : cases) {
        // The search for a free number begins after lastque, so 1206 makes the next pair 1207.
        lastque = c.after;
        std::string tmp = work_file(MSG);
        Chain ch{"<a@far.example>"};
        ASSERT_EQ(que_add(tmp.c_str(), "d", "<s@x>", ch.head, 0, 0, nullptr, nullptr), 1);
        std::string d = tree.work + c.dir + "/";
        EXPECT_EQ(names_of(d), (std::vector<std::string>{std::string(c.base) + ".idx", std::string(c.base) + ".itm"}));
        EXPECT_EQ(fwd_lines(d + c.base + ".idx"), (std::vector<std::string>{"fwd: <a@far.example> 0 0 ? 0 (null)"}));
    }
    // The queue is not started afresh between the cases, so the three pairs add up.
    EXPECT_EQ(que_filecount(), 3);
    EXPECT_EQ(que_numint(), 3);
    for (const std::string &n : names_of(tree.work)) EXPECT_EQ(n.size(), 2u) << n; // only the sub-directories
}

TEST_F(QueFile, HashedDirectoryMissingFails)
{
    conf("hash_qfiles true\n");
    std::string tmp = work_file(MSG);
    Chain ch{"<a@far.example>"};
    EXPECT_EQ(que_add(tmp.c_str(), "d", "<s@x>", ch.head, 0, 0, nullptr, nullptr), -1);
    EXPECT_TRUE(names_of(tree.work).empty());
    EXPECT_EQ(que_filecount(), 0);
}

TEST_F(QueFile, DeadLetters)
{
    std::string tmp = work_file(MSG);
    Chain ch{"<a@far.example>"};
    ASSERT_EQ(que_add(tmp.c_str(), "d", "<s@x>", ch.head, 0, 0, nullptr, nullptr), 1);
    // A dead letter left under the same number must be replaced, not block the rename.
    spit(tree.work + "q_1.idx.ded", "old dead letter\n");
    std::string idx = slurp(tree.work + "q_1.idx"), itm = slurp(tree.work + "q_1.itm");
    que_dead(1);
    EXPECT_EQ(names_of(tree.work), (std::vector<std::string>{"q_1.idx.ded", "q_1.itm.ded"}));
    EXPECT_EQ(slurp(tree.work + "q_1.idx.ded"), idx);
    EXPECT_EQ(slurp(tree.work + "q_1.itm.ded"), itm);
    EXPECT_EQ(que_query(1), 0);
    EXPECT_EQ(que_filecount(), 0);
}

// A dead-letter rename that fails (its target a directory with a file in
// it) is logged as an error; the pair keeps its number so that no new
// message is written over the files left under their queue names.
TEST_F(QueFile, DeadLettersThatCannotBeRenamed)
{
    // The index is renamed first, and a failure ends the work. With the index blocked both files
    // keep their queue names; with the message file blocked the index has already gone to its
    // dead-letter name and the message file stays.
    struct Case {
        const char *blocked;                 // the dead-letter name that is taken
        std::vector<std::string> left;       // names in the work directory afterwards
    } cases[] = {
        {"q_1.idx.ded", {"q_1.idx", "q_1.idx.ded", "q_1.itm"}},
        {"q_1.itm.ded", {"q_1.idx.ded", "q_1.itm", "q_1.itm.ded"}},
    };
    open_log();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.blocked);
        // The whole tree goes, because the blocking directory of the last case has a file in it;
        // it is made again at once for the next pair.
        std::filesystem::remove_all(tree.work);
        mkdir(tree.work.c_str(), 0750);
        que_init();
        std::string tmp = work_file(MSG);
        Chain ch{"<a@far.example>"};
        ASSERT_EQ(que_add(tmp.c_str(), "d", "<s@x>", ch.head, 0, 0, nullptr, nullptr), 1);
        mkdir((tree.work + c.blocked).c_str(), 0750);
        spit(tree.work + c.blocked + "/x", "x\n");
        que_dead(1);
        EXPECT_EQ(names_of(tree.work), c.left);
        // The number must not become free here, unlike after a dead letter that succeeded.
        EXPECT_EQ(que_query(1), 1);
        std::string log = logged();
        EXPECT_NE(log.find("*** Error *** Cannot rename " + tree.work), std::string::npos) << log;
        EXPECT_NE(log.find("*** Error *** q1 left in place, its number stays in use"), std::string::npos);
    }
}

TEST_F(QueFile, Remove)
{
    std::string tmp = work_file(MSG);
    Chain ch{"<a@far.example>", "<b@far.example>"};
    ASSERT_EQ(que_add(tmp.c_str(), "d", "<s@x>", ch.head, 0, 0, nullptr, nullptr), 1);
    ASSERT_EQ(que_add(tmp.c_str(), "d", "<s@x>", ch.head, 0, 0, nullptr, nullptr), 1);
    // The counter runs on through the whole program, so the test compares its growth and not its
    // value.
    int64_t killed = totqkill;
    que_remove(1);
    // The pair's files go aside emptied as spares, which the next pairs take.
    auto spares = [&] {
        // Lists the spares with their inode numbers, which survive a rename; the test uses them to
        // recognise the same file under its later queue name.
        std::vector<std::pair<std::string, ino_t>> out;
        for (const std::string &n : names_of(tree.work)) {
            if (n.rfind("w_q", 0) != 0) continue;
            struct stat st;
            EXPECT_EQ(stat((tree.work + n).c_str(), &st), 0);
            EXPECT_EQ(st.st_size, 0) << n;
            out.emplace_back(n, st.st_ino);
        }
        return out;
    };
    auto queue_names = [&] {
        std::vector<std::string> out;
        for (const std::string &n : names_of(tree.work))
            if (n.rfind("w_q", 0) != 0) out.push_back(n);
        return out;
    };
    EXPECT_EQ(queue_names(), (std::vector<std::string>{"q_2.idx", "q_2.itm"}));
    auto set_aside = spares();
    ASSERT_EQ(set_aside.size(), 2u);
    // The new pair needs two files, and two spares are there, so none is left over.
    ASSERT_EQ(que_add(tmp.c_str(), "d", "<s@x>", ch.head, 0, 0, nullptr, nullptr), 1);
    EXPECT_TRUE(spares().empty()) << "both taken by the new pair";
    auto now = queue_names();
    ASSERT_EQ(now.size(), 4u);
    // The names are sorted and the test does not rely on which number the new pair got. If it
    // sorts after q_2, its message file is the last of four; if it sorts before, it is the second.
    std::string itm = now[0] == "q_2.idx" ? now[3] : now[1]; // "q_N.itm" beside q_2's files
    ASSERT_EQ(itm.rfind("q_", 0), 0u);
    struct stat st;
    ASSERT_EQ(stat((tree.work + itm).c_str(), &st), 0);
    // An equal inode shows that the message was written into a file set aside earlier and not into
    // a new one.
    EXPECT_TRUE(st.st_ino == set_aside[0].second || st.st_ino == set_aside[1].second);
    EXPECT_NE(slurp(tree.work + itm).find(slurp(tmp).substr(0, 20)), std::string::npos);
    // atoi starts after "q_" and stops at the dot, which gives the pair's number.
    que_remove(atoi(itm.c_str() + 2));
    EXPECT_EQ(queue_names(), (std::vector<std::string>{"q_2.idx", "q_2.itm"}));
    EXPECT_EQ(que_havegot(1), 0);
    EXPECT_EQ(que_havegot(2), 1);
    EXPECT_EQ(que_numint(), 2);
    EXPECT_EQ(que_query(1), 0);
    // Two pairs were removed, with two files and two recipients each; a growth of 2 shows that
    // pairs are counted.
    EXPECT_EQ(totqkill, killed + 2);
    // Removing files that are gone only logs.
    unlink((tree.work + "q_2.itm").c_str());
    // The index is still there and has to go, and the number has to become free, although the
    // message file is missing.
    que_remove(2);
    EXPECT_TRUE(queue_names().empty());
    EXPECT_EQ(que_filecount(), 0);
}

// The names of a file's extended attributes of the queue.
std::vector<std::string> queue_attrs(const std::string &name)
{
    char bf[4096];
    // The names come back one after the other, each ended by a NUL, which is why the loop steps by
    // the length plus one. On failure n is -1, the loop does not run and the list is empty.
    ssize_t n = listxattr(name.c_str(), bf, sizeof bf);
    std::vector<std::string> out;
    for (ssize_t p = 0; p < n; p += (ssize_t)strlen(bf + p) + 1)
        if (strncmp(bf + p, "user.orvane.", 12) == 0) out.push_back(bf + p);
    return out;
}

// Each pair's message file holds the text of its own index as its
// attribute, in both layouts; a message file reused from a removed pair
// carries only the attribute of its new number.
TEST_F(QueFile, EveryPairCarriesItsIndexAsAttribute)
{
    for (bool hashed : {false, true}) {
        SCOPED_TRACE(hashed ? "hashed" : "flat");
        // With a split of 5, twelve recipients make pairs of 5, 5 and 2; with lastque at 40 they
        // get the numbers 41, 42 and 43.
        conf(hashed ? "hash_qfiles true\nqfile_split 5\n" : "qfile_split 5\n");
        if (hashed) make_hash_dirs();
        std::string tmp = work_file(MSG);
        Chain ch;
        for (int i = 0; i < 12; i++) ch.add("<r" + std::to_string(i) + "@far.example>");
        lastque = 40;
        ASSERT_EQ(que_add(tmp.c_str(), "d", "<s@x>", ch.head, 0, 0, nullptr, nullptr), 3);
        for (int n : {41, 42, 43}) {
            std::string idx = slurp(file_qidx(n));
            EXPECT_EQ(fwd_lines(file_qidx(n)).size(), n == 43 ? 2u : 5u);
            EXPECT_EQ(attr_of(file_qitm(n), n), idx) << n;
            // The list must hold this one name: a second attribute would be an index of another
            // number still attached to the message file.
            EXPECT_EQ(queue_attrs(file_qitm(n)), (std::vector<std::string>{que_idx_attr(n)}));
            EXPECT_TRUE(queue_attrs(file_qidx(n)).empty());
        }
        que_remove(41);
        que_remove(42);
        que_remove(43);
        int spares = 0;
        for (const std::string &nm : names_of(tree.work))
            if (nm.rfind("w_q", 0) == 0) {
                spares++;
                // The attribute has to go when the file is set aside; otherwise the next message
                // written into it would carry the index of a removed pair.
                EXPECT_TRUE(queue_attrs(tree.work + nm).empty()) << nm;
            }
        // Three pairs of two files each. The spares lie in the work directory itself in the hashed
        // layout as well.
        EXPECT_EQ(spares, 6);
        Chain one{"<z@far.example>"};
        ASSERT_EQ(que_add(tmp.c_str(), "d", "<s@x>", one.head, 0, 0, nullptr, nullptr), 1);
        EXPECT_EQ(queue_attrs(file_qitm(44)), (std::vector<std::string>{que_idx_attr(44)}));
        EXPECT_EQ(attr_of(file_qitm(44), 44), slurp(file_qidx(44)));
        que_remove(44);
        que_init();
    }
}

// Removal takes the message file first: a removal cut short leaves an
// index without message, never a message file start-up would requeue.
TEST_F(QueFile, RemovalTakesTheMessageFileFirst)
{
    std::string tmp = work_file(MSG);
    Chain ch{"<a@far.example>"};
    ASSERT_EQ(que_add(tmp.c_str(), "d", "<s@x>", ch.head, 0, 0, nullptr, nullptr), 1);
    ASSERT_EQ(que_add(tmp.c_str(), "d", "<s@x>", ch.head, 0, 0, nullptr, nullptr), 1);
    // Non-blocking, so that the read below returns with an error instead of hanging the test when
    // no event came.
    int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(in, 0);
    // The watch is set after both messages are queued, so their creation is not seen. A removal
    // shows up as a move when the file becomes a spare, or as a deletion when it is unlinked.
    ASSERT_GE(inotify_add_watch(in, tree.work.c_str(), IN_MOVED_FROM | IN_DELETE), 0);
    que_remove(1);
    que_remove(2);
    std::vector<std::string> gone;
    // The buffer is read through struct inotify_event, so it must be aligned for it.
    char bf[4096] __attribute__((aligned(8)));
    ssize_t n = read(in, bf, sizeof bf);
    // The records differ in length: each is a fixed part followed by len bytes of padded name.
    // Their order is the order of the file operations, and that is what the test compares.
    for (ssize_t p = 0; p < n;) {
        struct inotify_event *e = (struct inotify_event *)(bf + p);
        if (e->len && strncmp(e->name, "q_", 2) == 0) gone.push_back(e->name);
        p += (ssize_t)sizeof *e + e->len;
    }
    close(in);
    EXPECT_EQ(gone, (std::vector<std::string>{"q_1.itm", "q_1.idx", "q_2.itm", "q_2.idx"}));
}

TEST_F(QueFile, CreatedFilesAreCounted)
{
    int64_t written = totqwrite;
    conf("qfile_split 5\n");
    std::string tmp = work_file(MSG);
    Chain ch;
    for (int i = 0; i < 11; i++) ch.add("<u" + std::to_string(i) + "@far.example>");
    // Eleven recipients by 5 give 5, 5 and 1. The counter checked next grows by pairs, so by 3 and
    // not by 6 files.
    ASSERT_EQ(que_add(tmp.c_str(), "d", "<s@x>", ch.head, 0, 0, nullptr, nullptr), 3);
    EXPECT_EQ(totqwrite, written + 3);
}

TEST_F(QueFile, NumberSet)
{
    EXPECT_EQ(que_query(0), 0);
    EXPECT_EQ(que_query(100000), 0);
    // Numbers outside 1 to 99999 are ignored, so they neither count nor reach past the ends of the
    // set.
    que_remember(0);
    que_remember(100000);
    que_remember(-3);
    EXPECT_EQ(que_filecount(), 0);
    que_remember(7);
    que_remember(7); // already in: left alone
    EXPECT_EQ(que_filecount(), 1);
    que_forget(8); // not in: left alone
    EXPECT_EQ(que_filecount(), 1);
    que_forget(7);
    EXPECT_EQ(que_filecount(), 0);
    EXPECT_EQ(que_query(7), 0);

    // Numbering wraps after 99999 and passes over numbers in use.
    struct Case {
        int last;
        std::vector<int> used;
        int skip;
        int want;
    } cases[] = {
        {0, {}, 0, 1},        {0, {1, 2}, 0, 3},      {99998, {99999, 1}, 0, 2}, {99999, {}, 0, 1},
        {41, {43}, 2, 45},    {99998, {}, 1, 1},
    };
    for (const Case &c : cases) {
        que_init();
        for (int u : c.used) que_remember(u);
        lastque = c.last;
        EXPECT_EQ(que_next_free(c.skip), c.want) << c.last;
        // The result is also left in lastque, so the next search goes on after it.
        EXPECT_EQ(lastque, c.want);
    }
}

TEST_F(QueFile, AllNumbersInUse)
{
    for (int i = 1; i <= QUE_MAXNUM; i++) que_remember(i);
    // A result above QUE_MAXNUM is the sign that no number is free; a caller must check for it
    // before using the number.
    EXPECT_GT(que_next_free(0), QUE_MAXNUM);
    std::string tmp = work_file(MSG);
    Chain ch{"<a@far.example>"};
    EXPECT_EQ(que_add(tmp.c_str(), "d", "<s@x>", ch.head, 0, 0, nullptr, nullptr), -1);
    EXPECT_TRUE(names_of(tree.work).empty());
    // With one number free a message needing two pairs is refused whole.
    que_forget(500);
    // The second argument keeps the filled number set; without it conf would start the queue
    // afresh and all numbers would be free.
    conf("qfile_split 5\n", false);
    Chain ch2;
    for (int i = 0; i < 6; i++) ch2.add("<u" + std::to_string(i) + "@far.example>");
    EXPECT_EQ(que_add(tmp.c_str(), "d", "<s@x>", ch2.head, 0, 0, nullptr, nullptr), -1);
    EXPECT_TRUE(names_of(tree.work).empty());
    // The one free number must be given back when the second pair finds none.
    EXPECT_EQ(que_query(500), 0);
}

// ---- Failed writes leave nothing behind ----

TEST_F(QueFile, MissingWorkFile)
{
    Chain ch{"<a@far.example>"};
    EXPECT_EQ(que_add((tree.root + "/nonesuch.tmp").c_str(), "d", "<s@x>", ch.head, 0, 0, nullptr, nullptr), -1);
    EXPECT_TRUE(names_of(tree.work).empty());
}

TEST_F(QueFile, ObstacleInTheWay)
{
    // A directory where the writer needs a file makes that step fail; the
    // obstacle is not the writer's and stays, everything else goes.
    struct Case {
        // Six recipients by 5 make two pairs, and each obstacle stops just one of them. The other
        // pair must go too, since a message is queued whole or not at all.
        const char *obstacle;
    } cases[] = {{"q_2.itm"}, {"m_q1.idx"}, {"m_q2.idx"}, {"q_1.idx"}, {"q_2.idx"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.obstacle);
        conf("qfile_split 5\n");
        // Removes directories as well, because the obstacle of the last case is one.
        system(("rm -rf '" + tree.work + "'*").c_str());
        mkdir((tree.work + c.obstacle).c_str(), 0750);
        std::string tmp = work_file(MSG);
        Chain ch;
        for (int i = 0; i < 6; i++) ch.add("<u" + std::to_string(i) + "@far.example>");
        EXPECT_EQ(que_add(tmp.c_str(), "d", "<s@x>", ch.head, 0, 0, nullptr, nullptr), -1);
        EXPECT_EQ(names_of(tree.work), (std::vector<std::string>{c.obstacle}));
        EXPECT_EQ(que_filecount(), 0);
        // The recipients must not stay in memory either, or deliveries would be tried for a pair
        // without files.
        EXPECT_EQ(que_numint(), 0);
        EXPECT_EQ(que_query(1) + que_query(2), 0);
    }
}

// Mounts a small tmpfs on the work directory; false when that is impossible.
bool mount_small(const std::string &dir, const char *size)
{
    std::string opt = std::string("size=") + size;
    // Mounting needs privileges that a test run may lack, so the caller skips its test on false.
    return mount("tmpfs", dir.c_str(), "tmpfs", 0, opt.c_str()) == 0;
}

TEST_F(QueFile, FullWorkDirectory)
{
    if (!mount_small(tree.work, "64k")) GTEST_SKIP() << "cannot mount a tmpfs here";
    // The second case fails on its index: 3000 lines with paths of at least 55 characters are far
    // above 64 KB. In the third, the body grows in lines of 71 bytes to 64056, which with pages of
    // 4096 bytes takes all 16 of them and leaves no space for the index.
    struct Case {
        const char *what;
        size_t msgsize;
        int nrcpt;
    } cases[] = {
        {"message too big", 200 * 1024, 1},
        {"index too big", 1024, 3000},
        {"message fits, its index does not", 62 * 1024 + 500, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        que_init();
        std::string body = "Subject: big\n\n";
        while (body.size() < c.msgsize) body += std::string(70, 'x') + "\n";
        std::string tmp = work_file(body);
        Chain ch;
        for (int i = 0; i < c.nrcpt; i++)
            ch.add("<user" + std::to_string(i) + "@a-rather-long-domain-name-for-the-index.example>");
        EXPECT_EQ(que_add(tmp.c_str(), "d", "<s@x>", ch.head, 0, 0, nullptr, nullptr), -1);
        // Leftovers would also take space from the next case, which counts on the full size of the
        // file system.
        EXPECT_TRUE(names_of(tree.work).empty());
        EXPECT_EQ(que_filecount(), 0);
        EXPECT_EQ(que_numint(), 0);
    }
    // A message that fits is queued whole on the same file system.
    que_init();
    std::string tmp = work_file(MSG);
    Chain ch{"<a@far.example>"};
    EXPECT_EQ(que_add(tmp.c_str(), "d", "<s@x>", ch.head, 0, 0, nullptr, nullptr), 1);
    EXPECT_EQ(names_of(tree.work), (std::vector<std::string>{"q_1.idx", "q_1.itm"}));
    // The checks since the mount are EXPECTs, which go on after a failure. An ASSERT would return
    // from the test and leave the file system mounted.
    umount(tree.work.c_str());
}

// ---- The reader ----

struct ReadResult {
    // The starting values are ones the test files do not contain, so a test can tell a value the
    // reader left alone from one it set: size stays at -7 and envid at "unset".
    int rc = 0, lastdate = -1, arrived = -1, flags = -1, archive = 0, size = -7;
    std::string revpath, envid = "unset", msgid;
    std::vector<std::string> recs; // path|rty|time|orcpt|flags|reply in list order
};

ReadResult read_idx(const std::string &name)
{
    ReadResult r;
    fwddata *list = nullptr;
    r.rc = que_read_idx(name.c_str(), &r.lastdate, &r.arrived, &r.revpath, &list, &r.flags, &r.envid, &r.archive,
                        &r.size, &r.msgid);
    for (fwddata *f = list; f; f = f->next)
        r.recs.push_back(f->path + "|" + std::to_string(f->rty) + "|" + std::to_string(f->time) + "|" + f->orcpt + "|" +
                         std::to_string(f->flags) + "|" + f->uinfo);
    // The records belong to the caller even when the reader returns 0, as it may have built some
    // by then. They are freed once their fields are copied as text.
    free_list(list);
    return r;
}

// Two msgid lines are there to show that the first one counts. There is no fwd line, so each test
// adds its own after the last line feed.
const char *const HEAD = "comment: TRELK v1 que entry\nformat: 1.0\narchive: 0\nitmsize: 321\nmsgid: first@id\n"
                         "msgid: second@id\ndomain: test.example\nlastdate: 1700000100\nlasttime: 14/11 22:15:00\n"
                         "arrived: 1700000000\nrevpath: <s@test.example>\nflags: 1\nenvid: E-1\n";

TEST_F(QueFile, ReadIndex)
{
    std::string name = tree.work + "r.idx";
    spit(name, std::string(HEAD) + "fwd: <a@far.example> 2 1700000050 ? 0 451 busy (from far.example:1.2.3.4)\n"
                                   "fwd: <b@far.example> 0 0 rfc822;b@x 16 (null)\n");
    ReadResult r = read_idx(name);
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.lastdate, 1700000100);
    EXPECT_EQ(r.arrived, 1700000000);
    EXPECT_EQ(r.revpath, "<s@test.example>");
    // The reader adds 0x400 to the stored flags because the index has an envelope id; with "?" it
    // is not added.
    EXPECT_EQ(r.flags, 1 | 0x400);
    EXPECT_EQ(r.envid, "E-1");
    EXPECT_EQ(r.archive, 0);
    EXPECT_EQ(r.size, 321);
    EXPECT_EQ(r.msgid, "first@id");
    // The list comes out in the reverse of the file's order. A "?" as original recipient is read
    // as empty, while "(null)" is kept as the reply text.
    EXPECT_EQ(r.recs, (std::vector<std::string>{"<b@far.example>|0|0|rfc822;b@x|16|(null)",
                                                "<a@far.example>|2|1700000050||0|451 busy (from far.example:1.2.3.4)"}));
}

TEST_F(QueFile, ReadIndexCases)
{
    std::string good = "fwd: <a@far.example> 0 0 ? 0 (null)\n";
    // Cuts one line out of HEAD, from its key through its line feed. The key must occur in HEAD,
    // as erase throws when given npos.
    auto without = [](const std::string &key) {
        std::string h = HEAD;
        size_t p = h.find(key);
        return h.erase(p, h.find('\n', p) + 1 - p);
    };
    // Success needs the envid, lastdate, arrived, revpath and flags lines and at least one good
    // fwd line. A failure for a missing header line still hands out the recipients read. An empty
    // reply is accepted, but the blank before it is not optional.
    struct Case {
        const char *what;
        std::string text;
        int rc;
        size_t nrec;
    } cases[] = {
        {"complete", HEAD + good, 1, 1},
        {"no envid line", without("envid:") + good, 0, 1},
        {"no lastdate line", without("lastdate:") + good, 0, 1},
        {"no arrived line", without("arrived:") + good, 0, 1},
        {"no revpath line", without("revpath:") + good, 0, 1},
        {"no flags line", without("flags:") + good, 0, 1},
        {"no itmsize line is fine", without("itmsize:") + good, 1, 1},
        {"no fwd line", HEAD, 0, 0},
        {"no blank after the path", HEAD + std::string("fwd: <a@b>0 0 ? 0 x\n"), 0, 0},
        {"no closing bracket", HEAD + std::string("fwd: a@b 0 0 ? 0 x\n"), 0, 0},
        {"no reply part", HEAD + std::string("fwd: <a@b> 0 0 ? 0\n"), 0, 0},
        {"no flags part", HEAD + std::string("fwd: <a@b> 0 0 ?\n"), 0, 0},
        {"bad lines dropped, good kept", HEAD + std::string("fwd: <a@b> 0\n") + good, 1, 1},
        {"empty reply", HEAD + std::string("fwd: <a@b> 0 0 ? 0 \n"), 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string name = tree.work + "r.idx";
        spit(name, c.text);
        ReadResult r = read_idx(name);
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_EQ(r.recs.size(), c.nrec);
    }
    EXPECT_EQ(read_idx(tree.work + "missing.idx").rc, 0);
}

TEST_F(QueFile, ReadIndexValues)
{
    std::string name = tree.work + "r.idx";
    // An itmsize of 0 or less is not taken over, so size keeps its -7, and an archive value of 2
    // reads as 0. Just "?" alone means no envelope id; "?x" is an id. The path runs to its closing
    // bracket and may hold a blank, and double blanks in the reply are kept.
    struct Case {
        const char *envid_line;
        const char *archive_line;
        const char *itmsize_line;
        const char *fwd;
        std::string envid;
        int archive;
        int size;
        int flags;
        std::string rec;
    } cases[] = {
        {"envid: ?", "archive: 0", "itmsize: 10", "<a@b> 1 2 ? 0 x", "", 0, 10, 4, "<a@b>|1|2||0|x"},
        {"envid: ABC", "archive: 1", "itmsize: 0", "<a@b> 1 2 rfc822;q@r 64 x y  z", "ABC", 1, -7, 4 | 0x400,
         "<a@b>|1|2|rfc822;q@r|64|x y  z"},
        {"envid: ?x", "archive: 2", "itmsize: -5", "<a b@c> 0 0 ? 8 y", "?x", 0, -7, 4 | 0x400, "<a b@c>|0|0||8|y"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fwd);
        // These lines are the required ones and no msgid, so the id checked below has to come back
        // empty.
        spit(name, std::string("lastdate: 5\narrived: 4\nrevpath: <>\nflags: 4\n") + c.envid_line + "\n" +
                       c.archive_line + "\n" + c.itmsize_line + "\nfwd: " + c.fwd + "\n");
        ReadResult r = read_idx(name);
        EXPECT_EQ(r.rc, 1);
        EXPECT_EQ(r.envid, c.envid);
        EXPECT_EQ(r.archive, c.archive);
        EXPECT_EQ(r.size, c.size);
        EXPECT_EQ(r.flags, c.flags);
        ASSERT_EQ(r.recs.size(), 1u);
        EXPECT_EQ(r.recs[0], c.rec);
        EXPECT_EQ(r.msgid, "");
    }
    // The reply text is read back to at most 511 characters.
    std::string reply(700, 'r');
    spit(name, std::string(HEAD) + "fwd: <a@b> 0 0 ? 0 " + reply + "\n");
    ReadResult r = read_idx(name);
    ASSERT_EQ(r.recs.size(), 1u);
    EXPECT_EQ(r.recs[0], "<a@b>|0|0||0|" + std::string(511, 'r'));
}

TEST_F(QueFile, WrittenIndexReadsBack)
{
    std::string tmp = work_file(MSG);
    Chain ch;
    ch.add("<a@far.example>");
    ch.add("<b@far.example>", "rfc822;b@far.example", NOTIFY_DELAY);
    ASSERT_EQ(que_add(tmp.c_str(), "test.example", "<s@test.example>", ch.head, 0, 0x80, "ID7", "m@x"), 1);
    ReadResult r = read_idx(file_qidx(1));
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.revpath, "<s@test.example>");
    EXPECT_EQ(r.envid, "ID7");
    EXPECT_EQ(r.msgid, "m@x");
    EXPECT_EQ(r.flags, 0x80 | 0x400);
    EXPECT_EQ(r.size, (int)strlen(MSG));
    // Reading turns the order round, so b comes first. The reply that was empty when written comes
    // back as the text "(null)", not as an empty string.
    EXPECT_EQ(r.recs, (std::vector<std::string>{"<b@far.example>|0|0|rfc822;b@far.example|64|(null)",
                                                "<a@far.example>|0|0||0|(null)"}));
}

} // namespace
