// Start-up maintenance: moving queue pairs into and out of the hashed
// sub-directories with registration and counters, and the removal of the
// channel work files of an earlier run.
#include "queue_fixture.h"

#include <sys/xattr.h>

#include <algorithm>
#include <filesystem>

#include "stats.h"

namespace {

class QueMaint : public QueueTest {
protected:
    // A queue pair in the flat layout.
    void flat_pair(int n)
    {
        spit(tree.work + "q_" + std::to_string(n) + ".idx", "idx " + std::to_string(n) + "\n");
        spit(tree.work + "q_" + std::to_string(n) + ".itm", "itm " + std::to_string(n) + "\n");
    }
};

TEST_F(QueMaint, HashingAndBack)
{
    flat_pair(1207);
    flat_pair(5);
    flat_pair(100);
    spit(tree.work + "q_77.itm", "orphan\n");    // no index: neither moved nor counted
    spit(tree.work + "q_9.idx.ded", "dead\n");   // dead letters stay
    spit(tree.work + "m_q3.idx", "partial\n");   // an unfinished index is no queue file

    conf("hash_qfiles true\n");
    make_hash_dirs();
    totque = totrcv = 99;
    tot_fudge();
    EXPECT_EQ(names_of(tree.work + "07"), (std::vector<std::string>{"q_1207.idx", "q_1207.itm"}));
    EXPECT_EQ(names_of(tree.work + "05"), (std::vector<std::string>{"q_5.idx", "q_5.itm"}));
    EXPECT_EQ(names_of(tree.work + "00"), (std::vector<std::string>{"q_100.idx", "q_100.itm"}));
    EXPECT_EQ(slurp(tree.work + "07/q_1207.itm"), "itm 1207\n");
    EXPECT_TRUE(exists(tree.work + "q_77.itm"));
    EXPECT_TRUE(names_of(tree.work + "77").empty());
    EXPECT_TRUE(exists(tree.work + "q_9.idx.ded"));
    EXPECT_EQ(que_filecount(), 3);
    EXPECT_EQ(que_query(1207) + que_query(5) + que_query(100), 3);
    EXPECT_EQ(que_query(77), 0);
    EXPECT_EQ(totque, 3);
    EXPECT_EQ(totrcv, 3);

    // Back to the flat layout: the pairs come out and the emptied
    // sub-directories go; one that holds other files stays.
    spit(tree.work + "12/notes.txt", "keep\n");
    conf("");
    tot_fudge();
    for (const char *n : {"q_1207.idx", "q_1207.itm", "q_5.idx", "q_5.itm", "q_100.idx", "q_100.itm"})
        EXPECT_TRUE(exists(tree.work + n)) << n;
    EXPECT_EQ(slurp(tree.work + "q_5.idx"), "idx 5\n");
    EXPECT_EQ(names_of(tree.work), (std::vector<std::string>{"12", "m_q3.idx", "q_100.idx", "q_100.itm", "q_1207.idx",
                                                             "q_1207.itm", "q_5.idx", "q_5.itm", "q_77.itm",
                                                             "q_9.idx.ded"}));
    EXPECT_EQ(que_filecount(), 3);
    EXPECT_EQ(totque, 3);
    EXPECT_EQ(totrcv, 3);
}

TEST_F(QueMaint, FlatCountOnly)
{
    flat_pair(3);
    flat_pair(99999);
    conf("");
    tot_fudge();
    EXPECT_EQ(que_filecount(), 2);
    EXPECT_EQ(que_query(99999), 1);
    EXPECT_EQ(totque, 2);
    EXPECT_EQ(names_of(tree.work), (std::vector<std::string>{"q_3.idx", "q_3.itm", "q_99999.idx", "q_99999.itm"}));
}

TEST_F(QueMaint, HashedAlreadyInPlace)
{
    conf("hash_qfiles true\n");
    make_hash_dirs();
    spit(tree.work + "07/q_307.idx", "x\n");
    spit(tree.work + "07/q_307.itm", "x\n");
    flat_pair(8);
    tot_fudge();
    EXPECT_EQ(que_filecount(), 2);
    EXPECT_EQ(names_of(tree.work + "08"), (std::vector<std::string>{"q_8.idx", "q_8.itm"}));
    EXPECT_EQ(names_of(tree.work + "07"), (std::vector<std::string>{"q_307.idx", "q_307.itm"}));
}

TEST_F(QueMaint, HashedWithoutSubdirectories)
{
    // A failed move leaves the pair where it was; it is not counted, and
    // the failure is logged as an error instead of the move.
    flat_pair(12);
    conf("hash_qfiles true\n");
    open_log();
    tot_fudge();
    EXPECT_TRUE(exists(tree.work + "q_12.idx"));
    EXPECT_TRUE(exists(tree.work + "q_12.itm"));
    EXPECT_EQ(que_filecount(), 0);
    EXPECT_EQ(totque, 0);
    std::string log = logged();
    EXPECT_NE(log.find("*** Error *** Cannot move " + tree.work + "q_12.idx to " + tree.work + "12/q_12.idx: "),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("** Directory hashed qfile 12"), std::string::npos);
}

TEST_F(QueMaint, MoveNeverOverwritesAPairInPlace)
{
    // The same number in both layouts: the one in place stays as it is.
    flat_pair(307);
    conf("hash_qfiles true\n");
    make_hash_dirs();
    spit(tree.work + "07/q_307.idx", "hashed idx\n");
    spit(tree.work + "07/q_307.itm", "hashed itm\n");
    open_log();
    tot_fudge();
    EXPECT_EQ(slurp(tree.work + "07/q_307.idx"), "hashed idx\n");
    EXPECT_EQ(slurp(tree.work + "07/q_307.itm"), "hashed itm\n");
    EXPECT_EQ(slurp(tree.work + "q_307.idx"), "idx 307\n");
    EXPECT_EQ(slurp(tree.work + "q_307.itm"), "itm 307\n");
    EXPECT_NE(logged().find("*** Error *** Cannot move " + tree.work + "q_307.idx: " + tree.work +
                            "07/q_307.idx already exists"),
              std::string::npos)
        << logged();
    EXPECT_EQ(que_filecount(), 1);
}

TEST_F(QueMaint, StaleMessageFileAtTheTargetIsSetAside)
{
    // A message file cut short by a crash before its index was written is
    // left at the target; a pair of the same number moving in must not end
    // up with that file as its message.
    flat_pair(307);
    conf("hash_qfiles true\n");
    make_hash_dirs();
    spit(tree.work + "07/q_307.itm", "cut short\n");
    open_log();
    tot_fudge();
    EXPECT_EQ(slurp(tree.work + "07/q_307.idx"), "idx 307\n");
    EXPECT_EQ(slurp(tree.work + "07/q_307.itm"), "itm 307\n");
    EXPECT_EQ(slurp(tree.work + "07/q_307.itm.ded"), "cut short\n");
    EXPECT_FALSE(exists(tree.work + "q_307.idx"));
    EXPECT_FALSE(exists(tree.work + "q_307.itm"));
    EXPECT_NE(logged().find("*** Warning *** Stale message file " + tree.work + "07/q_307.itm without index"),
              std::string::npos)
        << logged();
    EXPECT_EQ(que_filecount(), 1);
}

TEST_F(QueMaint, MoveCutShortBetweenTheRenamesIsCompleted)
{
    // A crash after the index was moved and before its message file was:
    // the next start in the same layout moves the message file after it.
    struct Case {
        const char *name, *config, *idx, *itm; // below the work directory
    };
    std::vector<Case> cases = {
        {"into the hashed layout", "hash_qfiles true\n", "07/q_1207.idx", "q_1207.itm"},
        {"into the flat layout", "", "q_1207.idx", "07/q_1207.itm"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(tree.work);
        std::filesystem::create_directories(tree.work + "07");
        spit(tree.work + c.idx, "idx 1207\n");
        spit(tree.work + c.itm, "itm 1207\n");
        spit(tree.work + "q_77.itm", "orphan\n"); // no index anywhere: stays
        conf(c.config);
        if (*c.config) make_hash_dirs();
        tot_fudge();
        std::string at = *c.config ? tree.work + "07/" : tree.work;
        std::string other = *c.config ? tree.work : tree.work + "07/";
        EXPECT_EQ(slurp(at + "q_1207.idx"), "idx 1207\n");
        EXPECT_EQ(slurp(at + "q_1207.itm"), "itm 1207\n");
        EXPECT_FALSE(exists(other + "q_1207.idx"));
        EXPECT_FALSE(exists(other + "q_1207.itm"));
        EXPECT_EQ(slurp(tree.work + "q_77.itm"), "orphan\n");
        EXPECT_TRUE(names_of(tree.work + "77").empty());
        EXPECT_EQ(que_query(1207), 1);
        EXPECT_EQ(que_filecount(), 1);
        que_clearset();
    }
}

TEST_F(QueMaint, MovedPairsLoadAfterwards)
{
    conf("");
    std::string tmp = tree.root + "/m_1.tmp";
    spit(tmp, "Subject: x\n\nbody\n");
    Chain ch{"<a@far.example>"};
    lastque = 1206;
    ASSERT_EQ(que_add(tmp.c_str(), "d", "<s@x>", ch.head, 0, 0, nullptr, nullptr), 1);
    conf("hash_qfiles true\n");
    make_hash_dirs();
    tot_fudge();
    ASSERT_EQ(que_query(1207), 1);
    EXPECT_EQ(que_scan(nullptr), 1);
    char dst[QUE_DOMMAX + 1] = "";
    EXPECT_EQ(que_next(dst), 1207);
    EXPECT_STREQ(dst, "far.example");
}

// What a crash can leave of a queued pair's index, and what start-up makes
// of it: rewritten from the message file's attribute, or left as it is.
struct IndexCase {
    const char *what;
    void (*damage)(int n); // applied to pair n's files
    bool rewritten;         // the index is the attribute's text afterwards
    bool counted;           // the pair is in the queue afterwards
};

void cut_to(int n, off_t len)
{
    ASSERT_EQ(truncate(file_qidx(n), len), 0);
}

const IndexCase INDEX_CASES[] = {
    {"missing", [](int n) { unlink(file_qidx(n)); }, true, true},
    {"empty", [](int n) { cut_to(n, 0); }, true, true},
    {"cut mid-line", [](int n) { cut_to(n, 101); }, true, true},
    {"zeroed tail",
     [](int n) {
         std::string t = slurp(file_qidx(n));
         std::fill(t.begin() + 60, t.end(), '\0');
         spit(file_qidx(n), t);
     },
     true, true},
    {"whole lines, not all of them",
     [](int n) {
         std::string t = slurp(file_qidx(n));
         spit(file_qidx(n), t.substr(0, t.find("flags:")));
     },
     true, true},
    {"another message's index",
     [](int n) {
         std::string t = slurp(file_qidx(n));
         size_t at = t.find("msgid: ") + 7;
         t.replace(at, t.find('\n', at) - at, "older@test.example");
         spit(file_qidx(n), t);
     },
     true, true},
    {"valid, rewritten after an attempt",
     [](int n) {
         std::string t = slurp(file_qidx(n));
         size_t at = t.find("fwd: <a@far.example> 0 ");
         t.replace(at, 23, "fwd: <a@far.example> 3 ");
         spit(file_qidx(n), t);
     },
     false, true},
    {"missing, no attribute",
     [](int n) {
         removexattr(file_qitm(n), que_idx_attr(n).c_str());
         unlink(file_qidx(n));
     },
     false, false},
    {"cut while set aside as a dead letter",
     [](int n) { rename(file_qidx(n), (std::string(file_qidx(n)) + ".ded").c_str()); }, false, false},
};

TEST_F(QueMaint, IndexesACrashLeftAreRewrittenFromTheirMessageFile)
{
    for (bool hashed : {false, true}) {
        SCOPED_TRACE(hashed ? "hashed" : "flat");
        conf(hashed ? "hash_qfiles true\n" : "");
        if (hashed) make_hash_dirs();
        open_log();
        std::string tmp = tree.root + "/m_1.tmp";
        spit(tmp, "Subject: x\n\nbody\n");
        Chain ch{"<a@far.example>", "<b@far.example>"};
        const size_t ncases = sizeof INDEX_CASES / sizeof INDEX_CASES[0];
        std::vector<std::string> attrs;
        for (size_t i = 0; i < ncases; i++) {
            lastque = 100 + (int)i;
            ASSERT_EQ(que_add(tmp.c_str(), "d", "<s@x>", ch.head, 0, 0, nullptr, nullptr), 1);
            attrs.push_back(attr_of(file_qitm(101 + (int)i), 101 + (int)i));
            ASSERT_EQ(attrs.back(), slurp(file_qidx(101 + (int)i)));
        }
        std::vector<std::string> before;
        for (size_t i = 0; i < ncases; i++) {
            INDEX_CASES[i].damage(101 + (int)i);
            before.push_back(exists(file_qidx(101 + (int)i)) ? slurp(file_qidx(101 + (int)i)) : "");
        }
        que_init(); // a new start
        tot_fudge();
        std::string log = logged();
        for (size_t i = 0; i < ncases; i++) {
            const IndexCase &c = INDEX_CASES[i];
            int n = 101 + (int)i;
            SCOPED_TRACE(c.what);
            std::string line = "Index of qfile " + std::to_string(n) + " missing or cut, rewritten from its message file";
            EXPECT_EQ(log.find(line) != std::string::npos, c.rewritten);
            if (c.rewritten) {
                EXPECT_EQ(slurp(file_qidx(n)), attrs[i]);
            } else if (exists(file_qidx(n))) {
                EXPECT_EQ(slurp(file_qidx(n)), before[i]);
            }
            EXPECT_EQ(que_query(n), c.counted ? 1 : 0);
            EXPECT_TRUE(exists(file_qitm(n)));
        }
        EXPECT_EQ(que_filecount(), 7);
        EXPECT_EQ(totque, 7);
        // The rewritten indexes load for delivery.
        EXPECT_EQ(que_scan(nullptr), 14);
        // Leave the next layout an empty queue.
        for (size_t i = 0; i < ncases; i++) {
            unlink(file_qidx(101 + (int)i));
            unlink(file_qitm(101 + (int)i));
            unlink((std::string(file_qidx(101 + (int)i)) + ".ded").c_str());
        }
        que_init();
    }
}

// A flat pair whose index a crash took is made whole before it is moved
// into the hashed layout.
TEST_F(QueMaint, IndexesAreRewrittenBeforePairsAreMoved)
{
    std::string tmp = tree.root + "/m_1.tmp";
    spit(tmp, "Subject: x\n\nbody\n");
    Chain ch{"<a@far.example>"};
    lastque = 1206;
    ASSERT_EQ(que_add(tmp.c_str(), "d", "<s@x>", ch.head, 0, 0, nullptr, nullptr), 1);
    std::string idx = slurp(tree.work + "q_1207.idx");
    unlink((tree.work + "q_1207.idx").c_str());
    conf("hash_qfiles true\n");
    make_hash_dirs();
    tot_fudge();
    EXPECT_EQ(names_of(tree.work + "07"), (std::vector<std::string>{"q_1207.idx", "q_1207.itm"}));
    EXPECT_EQ(slurp(tree.work + "07/q_1207.idx"), idx);
    EXPECT_EQ(que_query(1207), 1);
}

// An index whose message file a removal took first is set aside: nothing is
// left to deliver, and no failure is reported for the message.
TEST_F(QueMaint, IndexWithoutMessageFileIsSetAside)
{
    for (bool hashed : {false, true}) {
        SCOPED_TRACE(hashed ? "hashed" : "flat");
        conf(hashed ? "hash_qfiles true\n" : "");
        if (hashed) make_hash_dirs();
        open_log();
        put_idx(31, {"<a@far.example> 0 0 ? 0 (null)"});
        put_idx(32, {"<b@far.example> 0 0 ? 0 (null)"});
        std::string idx = slurp(file_qidx(31));
        unlink(file_qitm(31));
        que_init();
        tot_fudge();
        EXPECT_FALSE(exists(file_qidx(31)));
        EXPECT_EQ(slurp(std::string(file_qidx(31)) + ".ded"), idx);
        EXPECT_NE(logged().find("Index " + std::string(file_qidx(31)) + " without message file moved to"),
                  std::string::npos);
        EXPECT_EQ(que_query(31), 0);
        EXPECT_EQ(que_query(32), 1);
        EXPECT_EQ(que_filecount(), 1);
        unlink((std::string(file_qidx(31)) + ".ded").c_str());
        unlink(file_qidx(32));
        unlink(file_qitm(32));
        que_init();
    }
}

TEST_F(QueMaint, ScrubTempFiles)
{
    for (const char *n : {"m_1.tmp", "m_1.env", "m_199.tmp", "m_q4.idx", "m_notice.txt", "m_x.y.z", "w_3.spare"})
        spit(tree.work + n, "x\n");
    for (const char *n : {"q_1.idx", "q_1.itm", "m_noext", "mx.tmp", "xm_1.tmp", "ctlpass.dat", "w_3.spares"})
        spit(tree.work + n, "keep\n");
    cmd_scrubtempfiles();
    EXPECT_EQ(names_of(tree.work),
              (std::vector<std::string>{"ctlpass.dat", "m_noext", "mx.tmp", "q_1.idx", "q_1.itm", "w_3.spares",
                                        "xm_1.tmp"}));
}

} // namespace
