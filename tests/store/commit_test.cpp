// Unit tests of the commit at the end of a POP session: the purge of the
// loaded message index (order kept, hna moved back), moved records, the
// compaction of sparse bins under new bin numbers, the removal of empty
// bins, a commit whose index writes did not happen, and the message sizes
// and unique ids the transaction commands list.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "dotlock.h"
#include "ov_conf/ov_conf.h"
#include "store.h"
#include "store_fixture.h"

namespace {

struct Commit : StoreTree {
    void SetUp() override
    {
        make_tree("commit_test");
        conf("");
    }
    void conf(const std::string &extra) { load_conf(extra); }
    std::string bin(int b) const
    {
        char name[32];
        snprintf(name, sizeof name, "/bins/alice.bin/bin%.5d.dat", b);
        return dir + name;
    }
    // Delivers the bodies as messages with a Subject line, each body
    // followed by a blank line before the next separator.
    void deliver(const std::vector<std::string> &bodies)
    {
        std::string t;
        for (size_t i = 0; i < bodies.size(); i++)
            t += (i ? "\n" : "") + std::string(FROM) + "Subject: m" + std::to_string(i) + "\n\n" + bodies[i];
        put(drop(), t);
    }
    void login()
    {
        store_release(p);
        ASSERT_EQ(mdrop_check(p), 0);
        char reason[512];
        ASSERT_EQ(mdrop_burst(p, reason), 1) << reason;
        p->clean = 1;
        for (int m = 0; m < p->nmsgs; m++) p->msgs[m].s_read = p->msgs[m].read;
    }
    // The whole QUIT sequence of a session that changed something.
    int quit()
    {
        p->clean = 0;
        close1_midx(p);
        compact_bins(p);
        int ok = close2_midx(p) && close_bidx(p);
        store_commit_done(p, ok);
        save_quota(p);
        return ok;
    }
    // The body line of message m as db_get reads it after the header.
    std::string subject(int m)
    {
        char bf[200];
        db_get(p, m, bf, 0, sizeof bf);
        return bf;
    }
};

TEST_F(Commit, PurgeKeepsOrderAndMovesHnaBack)
{
    struct {
        int read3; // message 3 was read
        int hna;   // after the purge
    } cases[] = {{1, 2}, {0, 0}};
    for (auto &c : cases) {
        SetUp();
        deliver({"a\n", "b\n", "c\n", "d\n", "e\n"});
        login();
        ASSERT_EQ(p->nmsgs, 5);
        p->msgs[1].deleted = p->msgs[3].deleted = 1;
        p->msgs[2].read = c.read3;
        p->hna = 4;
        int used = p->bins[0].used, size1 = p->msgs[1].size, size3 = p->msgs[3].size;
        ASSERT_EQ(close1_midx(p), 1);
        EXPECT_EQ(p->nmsgs, 3);
        EXPECT_EQ(p->hna, c.hna) << c.read3;
        EXPECT_EQ(subject(0), "Subject: m0\n");
        EXPECT_EQ(subject(1), "Subject: m2\n");
        EXPECT_EQ(subject(2), "Subject: m4\n");
        EXPECT_EQ(p->bins[0].nmsgs, 3);
        EXPECT_EQ(p->bins[0].used, used - size1 - size3 - 32);
        TearDown();
    }
}

TEST_F(Commit, SparseBinIsCompactedUnderANewNumberAndTheOldOneGoes)
{
    std::string big(3000, 'x');
    deliver({big + "\n", std::string(86, 'a') + "\n", big + "\n", std::string(186, 'b') + "\n"});
    login();
    ASSERT_EQ(p->nbins, 1);
    int s1 = p->msgs[1].size, s3 = p->msgs[3].size;
    std::string t1 = slurp(bin(0)).substr((size_t)p->msgs[1].offset, (size_t)s1);
    std::string t3 = slurp(bin(0)).substr((size_t)p->msgs[3].offset, (size_t)s3);
    p->msgs[0].deleted = p->msgs[2].deleted = 1;
    ASSERT_EQ(quit(), 1);
    EXPECT_FALSE(exists(bin(0)));
    ASSERT_TRUE(exists(bin(1)));
    EXPECT_EQ((int)slurp(bin(1)).size(), s1 + s3 + 32);
    // the indexes on disk name the new bin: a new session reads both texts
    login();
    ASSERT_EQ(p->nmsgs, 2);
    EXPECT_EQ(p->msgs[0].bin, 1);
    EXPECT_EQ(p->bins[1].fsize, s1 + s3 + 32);
    EXPECT_EQ(p->bins[1].used, p->bins[1].fsize);
    EXPECT_EQ(p->bins[0].nmsgs, 0);
    EXPECT_EQ(slurp(bin(1)).substr((size_t)p->msgs[0].offset, (size_t)s1), t1);
    EXPECT_EQ(slurp(bin(1)).substr((size_t)p->msgs[1].offset, (size_t)s3), t3);
}

TEST_F(Commit, FreedBinNumbersAreReused)
{
    deliver({std::string(6000, 'x') + "\n", "small\n", std::string(3000, 'y') + "\n"});
    login();
    p->msgs[0].deleted = 1;
    ASSERT_EQ(quit(), 1); // bin 0 into bin 1
    EXPECT_FALSE(exists(bin(0)));
    ASSERT_TRUE(exists(bin(1)));
    login();
    ASSERT_EQ(p->nmsgs, 2);
    p->msgs[1].deleted = 1;
    ASSERT_EQ(quit(), 1); // bin 1 into the free number 0
    EXPECT_TRUE(exists(bin(0)));
    EXPECT_FALSE(exists(bin(1)));
    login();
    ASSERT_EQ(p->nmsgs, 1);
    EXPECT_EQ(p->nbins, 1);
    EXPECT_EQ(subject(0), "Subject: m1\n");
}

TEST_F(Commit, BinAboveHalfFullIsLeftAndEmptyLastBinIsRemoved)
{
    deliver({std::string(1000, 'a') + "\n", std::string(1200, 'b') + "\n"});
    login();
    p->msgs[0].deleted = 1; // used / fsize above 0.5
    ASSERT_EQ(quit(), 1);
    ASSERT_TRUE(exists(bin(0)));
    EXPECT_FALSE(exists(bin(1)));
    p->msgs[0].deleted = 1;
    ASSERT_EQ(quit(), 1);
    EXPECT_FALSE(exists(bin(0)));
    login();
    EXPECT_EQ(p->nmsgs, 0);
}

TEST_F(Commit, MovedRecordLeavesItsBinAlone)
{
    std::string big(3000, 'x');
    deliver({big + "\n", "short\n"});
    login();
    int used = p->bins[0].used;
    // moved to another folder: the move counted the folder's copy in the bin
    p->bins[0].nmsgs++;
    p->bins[0].used += p->msgs[0].size + 16;
    p->msgs[0].deleted = -1;
    ASSERT_EQ(quit(), 1);
    EXPECT_EQ(p->nmsgs, 1);
    EXPECT_EQ(p->bins[0].used, used);
    EXPECT_EQ(p->bins[0].nmsgs, 2);
    EXPECT_TRUE(exists(bin(0)));
    EXPECT_FALSE(exists(bin(1)));
}

TEST_F(Commit, WithoutTheIndexWritesTheOldBinAndIndexesStay)
{
    std::string big(3000, 'x');
    deliver({big + "\n", "kept one\n"});
    login();
    std::string before = slurp(bin(0));
    p->msgs[0].deleted = 1;
    p->clean = 0;
    close1_midx(p);
    ASSERT_EQ(compact_bins(p), 1);
    store_commit_done(p, 0); // as after a crash before the index writes
    EXPECT_EQ(slurp(bin(0)), before);
    login();
    ASSERT_EQ(p->nmsgs, 2);
    EXPECT_EQ(subject(1), "Subject: m1\n");
    // the copy left under the new number is a stray: the next pass removes it
    p->msgs[0].deleted = 1;
    ASSERT_EQ(quit(), 1);
    login();
    EXPECT_EQ(p->nmsgs, 1);
    EXPECT_EQ(subject(0), "Subject: m1\n");
}

// The store on disk agrees with itself: every bin record counts exactly
// the records of the message index that lie in it (nmsgs, used), its
// fsize lies between used and its file's size, every named bin exists and
// no bin file lies outside what the indexes name.
void expect_store_agrees(pop3chan *p, const std::string &binpath)
{
    std::string bi = slurp(binpath + "/bin.idx"), mi = slurp(binpath + "/msg.idx");
    ASSERT_GE(bi.size(), sizeof(binhdr));
    ASSERT_GE(mi.size(), sizeof(pop::msghdr));
    binhdr bh;
    pop::msghdr mh;
    FILE *bf = fmemopen(bi.data(), bi.size(), "r"), *mf = fmemopen(mi.data(), mi.size(), "r");
    ASSERT_EQ(binhdr_fread(&bh, bf), 1);
    ASSERT_EQ(msghdr_fread(&mh, mf), 1);
    std::vector<binrec> bins((size_t)bh.nbins);
    std::vector<msgrec> msgs((size_t)mh.nmsgs);
    ASSERT_EQ(binrec_fread(bins.data(), bh.nbins, bf), bh.nbins);
    ASSERT_EQ(msgrec_fread(msgs.data(), mh.nmsgs, mf), mh.nmsgs);
    fclose(bf);
    fclose(mf);
    std::vector<int> refs((size_t)bh.nbins, 0), used((size_t)bh.nbins, 0);
    for (const msgrec &r : msgs) {
        ASSERT_LT(r.bin, bh.nbins) << "message index names a bin beyond the bin index";
        refs[(size_t)r.bin]++;
        used[(size_t)r.bin] += r.size + 16;
        EXPECT_TRUE(exists(bin_fname(p, r.bin)));
    }
    for (int b = 0; b < bh.nbins; b++) {
        const binrec &r = bins[(size_t)b];
        EXPECT_EQ(r.nmsgs, refs[(size_t)b]) << "bin " << b;
        EXPECT_EQ(r.used, used[(size_t)b]) << "bin " << b;
        EXPECT_GE(r.fsize, r.used) << "bin " << b;
        EXPECT_LE(r.fsize, (int)slurp(bin_fname(p, b)).size()) << "bin " << b;
    }
    for (int b = 0; b < 20; b++) {
        if (b < bh.nbins && refs[(size_t)b] > 0) continue;
        EXPECT_TRUE(!exists(bin_fname(p, b)) || (b == 0 && slurp(bin_fname(p, b)).empty())) << "stray bin " << b;
    }
}

// Crashes at each step of a commit that compacts a bin: the compacted copy
// written, the message index written, the bin index written. The next
// login sees the state before or after the commit, with bins and indexes
// agreeing, and a later commit of the deletion leaves one whole message.
TEST_F(Commit, CrashAtEachStepOfTheCommit)
{
    for (int step = 0; step < 3; step++) {
        SCOPED_TRACE(step);
        store_release(p);
        system(("rm -rf " + dir + "/bins").c_str());
        deliver({std::string(6000, 'x') + "\n", "small\n", std::string(3000, 'y') + "\n"});
        login();
        p->msgs[0].deleted = 1;
        ASSERT_EQ(quit(), 1); // bin 0 into bin 1, number 0 free
        login();
        ASSERT_EQ(p->nmsgs, 2);
        ASSERT_EQ(p->msgs[0].bin, 1);
        std::string binpath = dir + "/bins/alice.bin";
        p->msgs[1].deleted = 1;
        p->clean = 0;
        close1_midx(p);
        ASSERT_EQ(compact_bins(p), 1); // bin 1 into the free number 0
        if (step >= 1) {
            ASSERT_EQ(close2_midx(p), 1);
        }
        if (step >= 2) {
            ASSERT_EQ(close_bidx(p), 1);
        }
        store_release(p); // killed here
        login();
        expect_store_agrees(p, binpath);
        ASSERT_EQ(p->nmsgs, step == 0 ? 2 : 1);
        EXPECT_EQ(subject(0), "Subject: m1\n");
        if (step == 0) {
            EXPECT_EQ(subject(1), "Subject: m2\n");
        }
        ASSERT_EQ(quit(), 1); // a session that deletes nothing
        login();
        expect_store_agrees(p, binpath);
        if (step == 0) {
            p->msgs[1].deleted = 1;
            ASSERT_EQ(quit(), 1);
            login();
            expect_store_agrees(p, binpath);
        }
        ASSERT_EQ(p->nmsgs, 1);
        EXPECT_EQ(subject(0), "Subject: m1\n");
    }
}

// A bin index left with counts above what the message index references
// (a crash in a commit of an older release) is brought down at login, its
// unreferenced bins removed, and the usage follows.
TEST_F(Commit, InflatedBinIndexIsReconciledAtLogin)
{
    conf("user_quota true\n");
    deliver({std::string(3000, 'x') + "\n", "two\n"});
    login();
    std::string binpath = dir + "/bins/alice.bin";
    std::vector<binrec> v(p->bins, p->bins + p->nbins);
    v[0].nmsgs += 5;
    v[0].used += 50000;
    v[0].fsize += 50000;
    v.push_back(binrec{3, 90000, 90000});
    put(bin(1), std::string(90000, 'z'));
    FILE *f = fopen((binpath + "/bin.idx").c_str(), "w");
    ASSERT_TRUE(f);
    binhdr h{};
    strcpy(h.ffvrsn, "1.0");
    h.nbins = (int)v.size();
    ASSERT_EQ(binhdr_fwrite(&h, f), 1);
    ASSERT_EQ(binrec_fwrite(v.data(), h.nbins, f), h.nbins);
    fclose(f);
    login();
    expect_store_agrees(p, binpath);
    EXPECT_EQ(p->nbins, 1);
    EXPECT_FALSE(exists(bin(1)));
    ASSERT_EQ(uinfo_read((dir + "/drop/alice_inf").c_str()), 1);
    EXPECT_EQ(atoi(uinfo_get("used")), p->bins[0].fsize);
    uinfo_free();
}

TEST_F(Commit, WireSizesAndUniqueIds)
{
    // header: Subject, X-PELMO, X-UIDL, blank = 4 lines; body 6 lines
    deliver({"1\n2\n3\n4\n5\n6\n"});
    login();
    const msgrec &r = p->msgs[0];
    EXPECT_EQ(r.hdrlines + r.nlines, 10);
    EXPECT_EQ(db_getlen(p, 0), r.size + 10 + 11);
    p->msgs[0].read = 1;
    EXPECT_EQ(db_getlen(p, 0), r.size + 10 + 12);
    conf("add_status false\n");
    login();
    p->crlf_stored = 1; // the session's value of crlf_stored
    EXPECT_EQ(db_getlen(p, 0), p->msgs[0].size);
    char bf[100];
    EXPECT_EQ(db_get(p, 0, bf, p->msgs[0].size, sizeof bf), 0);
    std::string id = db_uidl(p, 0);
    EXPECT_NE(slurp(bin(0)).find("X-UIDL: " + id + "\n"), std::string::npos);
    // a record without a stored id: derived from where its text lies, the
    // same at every call
    p->msgs[0].uidl = 0;
    EXPECT_EQ(db_uidl(p, 0), db_uidl(p, 0));
    EXPECT_NE(db_uidl(p, 0), id);
}

// The unique ids of the loaded messages, in order.
std::vector<std::string> ids(pop3chan *p)
{
    std::vector<std::string> v;
    for (int m = 0; m < p->nmsgs; m++) v.push_back(db_uidl(p, m));
    return v;
}

TEST_F(Commit, StoreBackIntoTheDropAndBurstAgain)
{
    deliver({"plain\n>From x\n>>From y\n", "second\n", "third\n"});
    login();
    std::vector<std::string> before = ids(p);
    std::string t0, t2;
    {
        std::string b = slurp(bin(0));
        t0 = b.substr((size_t)p->msgs[0].offset, (size_t)p->msgs[0].size);
        t2 = b.substr((size_t)p->msgs[2].offset, (size_t)p->msgs[2].size);
    }
    p->msgs[1].deleted = 1; // purged: not written back
    p->msgs[2].read = 1;
    ASSERT_EQ(cmd_drop(p, 0), 1);
    EXPECT_FALSE(exists(bin(0)));
    EXPECT_FALSE(exists(dir + "/bins/alice.bin/msg.idx"));
    std::string d = slurp(drop());
    ASSERT_EQ(d.rfind("From PELMO ", 0), 0u) << d; // no blank line before the first
    size_t second = d.find("\nFrom PELMO ");
    ASSERT_NE(second, std::string::npos);
    EXPECT_EQ(d.substr(second - 1, 2), "\n\n"); // a blank line before the next one
    EXPECT_EQ(d.find("Subject: m1"), std::string::npos);
    EXPECT_NE(d.find("\n>From x\n>>From y\n"), std::string::npos);
    EXPECT_NE(d.find("Status: U\n"), std::string::npos);
    EXPECT_NE(d.find("Status: RO\n"), std::string::npos);
    login();
    ASSERT_EQ(p->nmsgs, 2);
    EXPECT_EQ(ids(p), (std::vector<std::string>{before[0], before[2]}));
    EXPECT_EQ(p->msgs[1].read, 1);
    std::string b = slurp(bin(0));
    EXPECT_EQ(b.substr((size_t)p->msgs[0].offset, (size_t)p->msgs[0].size), t0);
    EXPECT_EQ(b.substr((size_t)p->msgs[1].offset, (size_t)p->msgs[1].size), t2);
}

TEST_F(Commit, StoreIsKeptWhenAMessageCannotBeRead)
{
    deliver({"one\n", "two\n"});
    login();
    put(drop(), "From a@b.example Thu Nov 24 18:22:48 1986\nSubject: new\n\nnew\n");
    std::string before = slurp(drop());
    p->msgs[1].size = 1 << 20; // the record points past the end of its bin
    EXPECT_EQ(cmd_drop(p, 0), 0);
    EXPECT_EQ(slurp(drop()), before);
    EXPECT_TRUE(exists(bin(0)));
    EXPECT_TRUE(exists(dir + "/bins/alice.bin/msg.idx"));
}

TEST_F(Commit, FullRecoveryTakesDeletedMessagesToo)
{
    deliver({"one\n", "two\n"});
    login();
    p->msgs[0].deleted = 1;
    p->msgs[1].deleted = -1;
    ASSERT_EQ(cmd_drop(p, 1), 1);
    login();
    EXPECT_EQ(p->nmsgs, 2);
}

TEST_F(Commit, BinsIntoTheWorkingCopy)
{
    deliver({"one\nFrom here\n", "two\n"});
    login();
    std::vector<std::string> before = ids(p);
    store_release(p);
    ASSERT_EQ(drop_bins(p), 1);
    EXPECT_FALSE(exists(bin(0)));
    EXPECT_FALSE(exists(dir + "/bins/alice.bin/bin.idx"));
    std::string w = slurp(drop() + ".old");
    EXPECT_EQ(w.rfind("From PELMO ", 0), 0u);
    EXPECT_NE(w.find("\n>From here\n"), std::string::npos);
    login(); // the burst takes the working copy first
    ASSERT_EQ(p->nmsgs, 2);
    EXPECT_EQ(ids(p), before);
    EXPECT_FALSE(exists(drop() + ".old"));
}

// Makes folder 1 "keep" of store st a copy of the inbox's index, so that
// its records point into the same bins.
void add_folder(const std::string &st)
{
    put(st + "fldr001.idx", slurp(st + "msg.idx"));
    FILE *f = fopen((st + "fldrs.idx").c_str(), "w");
    ASSERT_TRUE(f);
    fldhdr h{};
    strcpy(h.ffvrsn, "1.1");
    h.nfldrs = 2;
    fldrec r[2]{};
    strcpy(r[0].name, "IN BOX");
    strcpy(r[1].name, "keep");
    ASSERT_EQ(fldhdr_fwrite(&h, f), 1);
    ASSERT_EQ(fldrec_fwrite(r, 2, f), 2);
    fclose(f);
}

TEST_F(Commit, BinsIntoTheWorkingCopyTakeTheFoldersIndexesAlong)
{
    deliver({"one\n", "two\n"});
    login();
    std::string st = dir + "/bins/alice.bin/";
    add_folder(st);
    store_release(p);
    ASSERT_EQ(drop_bins(p), 1);
    EXPECT_FALSE(exists(bin(0)));
    EXPECT_FALSE(exists(st + "fldr001.idx"));
    EXPECT_FALSE(exists(st + "msg.idx"));
    EXPECT_TRUE(exists(st + "fldrs.idx")); // the folders keep their names and numbers
    login();
    EXPECT_EQ(p->nmsgs, 2);
}

TEST_F(Commit, StoreBackIntoTheDropTakesTheOtherFoldersMessages)
{
    deliver({"Subject: one\n\none\n", "Subject: two\n\ntwo\n"});
    login();
    std::string st = dir + "/bins/alice.bin/";
    add_folder(st);
    p->msgs[0].deleted = -1; // moved: the folder holds it
    p->msgs[1].deleted = 1;  // deleted here, still in the folder
    put(drop(), "");
    ASSERT_EQ(cmd_drop(p, 0), 1);
    std::string d = slurp(drop());
    size_t one = d.find("Subject: one\n"), two = d.find("Subject: two\n");
    ASSERT_NE(one, std::string::npos);
    ASSERT_NE(two, std::string::npos);
    EXPECT_EQ(d.find("Subject: one\n", one + 1), std::string::npos);
    EXPECT_EQ(d.find("Subject: two\n", two + 1), std::string::npos);
    EXPECT_FALSE(exists(bin(0)));
    EXPECT_FALSE(exists(st + "fldr001.idx"));
}


// A rebuild of the drop from the bins and the conversion back into the
// drop bring only the messages the committed index holds: purged ones
// whose bytes are still in a bin stay gone.
TEST_F(Commit, RebuildAndDropKeepDeletedMailGone)
{
    for (int rebuild = 0; rebuild < 2; rebuild++) {
        SCOPED_TRACE(rebuild);
        store_release(p);
        system(("rm -rf " + dir + "/bins " + drop() + "*").c_str());
        std::vector<std::string> bodies;
        for (int i = 0; i < 10; i++) bodies.push_back("body " + std::to_string(i) + "\n");
        deliver(bodies);
        login();
        ASSERT_EQ(p->nmsgs, 10);
        for (int m : {2, 5, 7}) p->msgs[m].deleted = 1;
        ASSERT_EQ(quit(), 1);
        ASSERT_EQ(compact_bins(p), 0); // the purged bytes are still in bin 0
        if (rebuild) {
            store_release(p);
            ASSERT_EQ(drop_bins(p), 1);
        } else {
            login();
            put(drop(), "");
            ASSERT_EQ(cmd_drop(p, 0), 1);
        }
        login();
        ASSERT_EQ(p->nmsgs, 7);
        std::vector<std::string> got, want;
        for (int m = 0; m < p->nmsgs; m++) got.push_back(subject(m));
        for (int i : {0, 1, 3, 4, 6, 8, 9}) want.push_back("Subject: m" + std::to_string(i) + "\n");
        EXPECT_EQ(got, want);
    }
}

// Overwrites the message index's file with what damage left of it.
void damage(const std::string &idx, int how)
{
    std::string s = slurp(idx);
    switch (how) {
    case 0: s.clear(); break;                                        // empty file
    case 1: s.replace(0, 8, std::string("9.9\0\0\0\0\0", 8)); break; // foreign version
    case 2: s.replace(8, 4, std::string("\xff\xff\xff\x7f", 4)); break; // impossible count
    case 3: s.resize(16 + 44 + 20); break;                          // records cut short
    }
    put(idx, s);
}

// A damaged message index no longer locks the user out: the login rebuilds
// it from the bins, every message with its text, unique id and line counts
// (so the listed sizes stay the same); a message purged earlier whose bytes
// are still in its bin comes back as present. The reason of a failure
// never names a server path.
TEST_F(Commit, DamagedMessageIndexIsRebuiltFromTheBins)
{
    for (int how = 0; how < 4; how++) {
        SCOPED_TRACE(how);
        store_release(p);
        system(("rm -rf " + dir + "/bins " + drop() + "*").c_str());
        deliver({"Status: RO\n\none\n", "X-UIDL: own-id-2\n\ntwo\nlines\n", "three\n" + std::string(7000, 'x') + "\n",
                 "four\n"});
        login();
        ASSERT_EQ(p->nmsgs, 4);
        std::vector<msgrec> before(p->msgs, p->msgs + p->nmsgs);
        std::vector<std::string> ids_before = ids(p);
        p->msgs[3].deleted = 1;
        ASSERT_EQ(quit(), 1);
        damage(dir + "/bins/alice.bin/msg.idx", how);
        store_release(p);
        ASSERT_EQ(mdrop_check(p), 0);
        char reason[512] = "";
        ASSERT_EQ(mdrop_burst(p, reason), 1) << reason;
        ASSERT_EQ(p->nmsgs, 4);
        EXPECT_EQ(ids(p), ids_before);
        for (int m = 0; m < 4; m++) {
            EXPECT_EQ(p->msgs[m].size, before[(size_t)m].size) << m;
            EXPECT_EQ(p->msgs[m].offset, before[(size_t)m].offset) << m;
            EXPECT_EQ(p->msgs[m].hdrlines, before[(size_t)m].hdrlines) << m;
            EXPECT_EQ(p->msgs[m].nlines, before[(size_t)m].nlines) << m;
            EXPECT_EQ(p->msgs[m].uidl, before[(size_t)m].uidl) << m;
            EXPECT_EQ(p->msgs[m].deleted, 0) << m;
        }
        expect_store_agrees(p, dir + "/bins/alice.bin");
    }
    // a store directory that cannot be used: the reason names no path
    store_release(p);
    system(("rm -rf " + dir + "/bins && mkdir -p " + dir + "/bins && touch " + dir + "/bins/alice.bin").c_str());
    put(drop(), std::string(FROM) + "Subject: x\n\nx\n");
    ASSERT_EQ(mdrop_check(p), 0);
    char reason[512] = "";
    EXPECT_EQ(mdrop_burst(p, reason), 0);
    EXPECT_EQ(std::string(reason).find(dir), std::string::npos) << reason;
}


// A folder index that cannot be read leaves the references of its
// messages unknown: the login removes no bin and keeps the bin index, and
// a rebuild takes every entry of the bins rather than lose the folder's.
TEST_F(Commit, UnreadableFolderIndexKeepsItsBins)
{
    deliver({"one\n", "two\n"});
    login();
    std::string st = dir + "/bins/alice.bin/";
    add_folder(st);
    login(); // the folder's references are counted
    ASSERT_EQ(p->bins[0].nmsgs, 4);
    p->msgs[0].deleted = p->msgs[1].deleted = 1;
    ASSERT_EQ(quit(), 1);
    EXPECT_TRUE(exists(bin(0)));
    put(st + "fldr001.idx", "damaged");
    put(drop(), std::string(FROM) + "Subject: three\n\nthree\n");
    login();
    ASSERT_EQ(p->nmsgs, 1);
    EXPECT_EQ(p->bins[0].nmsgs, 3); // kept as it was, plus the new message
    EXPECT_TRUE(exists(bin(0)));
    store_release(p);
    ASSERT_EQ(drop_bins(p), 1);
    std::string w = slurp(drop() + ".old");
    for (const char *t : {"\none\n", "\ntwo\n", "\nthree\n"}) EXPECT_NE(w.find(t), std::string::npos) << t;
}


// Bins without any message index (lost, or a first burst that died before
// its index was in place) are never taken as empty: a rebuild takes them
// into the working copy whole, a login rebuilds the index from them.
TEST_F(Commit, BinsWithoutAnIndexComeBackWhole)
{
    for (int rebuild = 0; rebuild < 2; rebuild++) {
        SCOPED_TRACE(rebuild);
        store_release(p);
        system(("rm -rf " + dir + "/bins " + drop() + "*").c_str());
        deliver({"one\n", "two\n"});
        login();
        store_release(p);
        unlink((dir + "/bins/alice.bin/msg.idx").c_str());
        if (rebuild) {
            ASSERT_EQ(drop_bins(p), 1);
        }
        login();
        ASSERT_EQ(p->nmsgs, 2);
        EXPECT_EQ(subject(0), "Subject: m0\n");
        EXPECT_EQ(subject(1), "Subject: m1\n");
        expect_store_agrees(p, dir + "/bins/alice.bin");
    }
}

} // namespace
