// Unit tests of the POP mailbox store: the byte-order rule of the index
// files, the burst of hand-written drops (records, stored text, added and
// refused header lines, long lines, oversized messages), the takeover
// (working copy first, locks held by other processes, links refused), the
// repair of the bin index, the folder index and the information file.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "dotlock.h"
#include "lib.h"
#include "ov_conf/ov_conf.h"
#include "store.h"
#include "store_fixture.h"

namespace {

// A temporary tree with drops in drop/ and stores in bins/, a loaded
// configuration and one session record.
struct Store : StoreTree {
    // The tree has to exist first, because conf writes orvane.conf into dir.
    void SetUp() override
    {
        make_tree("store_test");
        conf("");
    }
    // May be called in the middle of a test. The session record starts again from zero, so
    // anything a test sets in p by hand has to be set after this call.
    void conf(const std::string &extra) { load_conf(extra); }
    // Takes the drop over and bursts it; the burst's result.
    int login(int expect_check = 0) { return burst(expect_check, 1); }
};

// A generated unique id: seconds, ".", a sequence of at least three digits.
bool generated_id(const std::string &id)
{
    size_t dot = id.find('.');
    // At least three characters must follow the dot: "1234.001" has 8 - 4 - 1 = 3 and passes,
    // "12.34" has 5 - 2 - 1 = 2 and fails.
    if (dot == std::string::npos || dot == 0 || id.size() - dot - 1 < 3) return false;
    return id.find_first_not_of("0123456789.") == std::string::npos && id.find('.', dot + 1) == std::string::npos;
}

// The text after "X-UIDL: " up to the line end; "" when there is none.
std::string uidl_line(const std::string &t)
{
    size_t at = t.find("X-UIDL: ");
    if (at == std::string::npos) return "";
    // Steps over the 8 characters of "X-UIDL: ". When no line end follows, the count becomes huge
    // and substr stops at the end of the text.
    at += 8;
    return t.substr(at, t.find('\n', at) - at);
}

// ---------------------------------------------------------------------------
// Byte order of the index files.

struct OrderCase {
    bool create_nbo;  // network_byte_order_idx when the file is made
    bool rewrite_nbo; // ... when its header is written again
    bool truncate;    // the rewrite truncates the file (else in place)
    const char *version;
    bool big;
};

// Each row makes the file under one setting, writes its header again under a second and reads it
// back under a third. The order found in an existing header must win over the setting; the setting
// counts only when the file starts out empty.
TEST_F(Store, IndexByteOrderFollowsTheHeaderOrTheSetting)
{
    const OrderCase cases[] = {
        {true, false, false, "N1.0", true},  // updated in place: keeps big-endian
        {true, false, true, "1.0", false},   // written whole: takes the setting
        {false, true, false, "1.0", false},  // native file stays native
        {false, true, true, "N1.0", true},
    };
    std::string f = dir + "/idx";
    for (const OrderCase &c : cases) {
        conf(std::string("network_byte_order_idx ") + (c.create_nbo ? "true" : "false") + "\n");
        FILE *w = fopen(f.c_str(), "w+");
        pop::msghdr h{};
        strcpy(h.ffvrsn, "1.0");
        h.nmsgs = 2;
        h.hna = 0x01020304;
        ASSERT_EQ(msghdr_fwrite(&h, w), 1);
        msgrec r[2]{};
        r[0].offset = 12;
        r[1].bin = 7;
        r[1].size = 0x0a0b0c0d;
        ASSERT_EQ(msgrec_fwrite(r, 2, w), 2);
        EXPECT_EQ(r[1].size, 0x0a0b0c0d); // the caller's array is native again
        fclose(w);
        conf(std::string("network_byte_order_idx ") + (c.rewrite_nbo ? "true" : "false") + "\n");
        // "w+" empties the file, so no earlier header is left to follow and the two records are
        // gone, hence a count of 0. "r+" keeps the bytes, and the count goes from 2 to 3 for the
        // record appended below.
        w = fopen(f.c_str(), c.truncate ? "w+" : "r+");
        h.nmsgs = c.truncate ? 0 : 3;
        ASSERT_EQ(msghdr_fwrite(&h, w), 1);
        if (!c.truncate) {
            // The new record has to go behind the two already in the file; written straight after
            // the header it would replace the first one, whose offset of 12 is read back below.
            fseek(w, 0, SEEK_END);
            msgrec more{};
            more.size = 5;
            ASSERT_EQ(msgrec_fwrite(&more, 1, w), 1);
        }
        fclose(w);
        std::string raw = slurp(f);
        EXPECT_STREQ(raw.c_str(), c.version);
        // The version field takes 8 bytes and is filled up with zeros: 4 of them after "N1.0", 5
        // after "1.0".
        EXPECT_EQ(raw.substr(strlen(c.version), 8 - strlen(c.version)), std::string(8 - strlen(c.version), '\0'));
        const unsigned char *u = (const unsigned char *)raw.data();
        int count = c.truncate ? 0 : 3;
        // The count stands in bytes 8 to 11. A count of 3 is 00 00 00 03 in big-endian order, so
        // byte 11 holds it, and 03 00 00 00 in native order on a little-endian host, so byte 8
        // does.
        EXPECT_EQ(c.big ? u[11] : u[8], count) << c.version;
        // Read back with the opposite setting: the "N" decides.
        conf(std::string("network_byte_order_idx ") + (c.big ? "false" : "true") + "\n");
        FILE *rf = fopen(f.c_str(), "r");
        pop::msghdr back{};
        ASSERT_EQ(msghdr_fread(&back, rf), 1);
        EXPECT_EQ(back.nmsgs, count);
        EXPECT_EQ(back.hna, 0x01020304);
        if (!c.truncate) {
            msgrec all[3];
            ASSERT_EQ(msgrec_fread(all, 3, rf), 3);
            EXPECT_EQ(all[0].offset, 12);
            EXPECT_EQ(all[1].bin, 7);
            EXPECT_EQ(all[1].size, 0x0a0b0c0d);
            EXPECT_EQ(all[2].size, 5);
        }
        fclose(rf);
    }
}

// ---------------------------------------------------------------------------
// Burst.

TEST_F(Store, TwoMessageDropGivesTwoRecordsAndTheAddedLines)
{
    put(drop(), std::string(FROM) + "Subject: one\n\nbody one\n\n" + FROM + "Subject: two\n\nbody two\n\n");
    login();
    ASSERT_EQ(p->nmsgs, 2);
    std::string t1 = text(0), t2 = text(1);
    std::string id1 = uidl_line(t1), id2 = uidl_line(t2);
    ASSERT_TRUE(generated_id(id1)) << t1;
    ASSERT_TRUE(generated_id(id2)) << t2;
    // The From line is not stored, and the two added lines go at the end of the header, before the
    // blank line.
    EXPECT_EQ(t1, "Subject: one\n" + XPELMO + "X-UIDL: " + id1 + "\n\nbody one\n");
    // No separator follows the last message, so its closing blank line stays and counts as a body
    // line. That is why nlines is 2 here and 1 for the first message.
    EXPECT_EQ(t2, "Subject: two\n" + XPELMO + "X-UIDL: " + id2 + "\n\nbody two\n\n");
    EXPECT_EQ(t1.substr(t1.size() - 10), "\nbody one\n"); // the blank before "From " is not counted
    EXPECT_EQ(t2.substr(t2.size() - 11), "\nbody two\n\n");
    // Ids made in one burst have consecutive sequence numbers, such as 007 and 008 after the dot.
    EXPECT_EQ(std::stoi(id2.substr(id2.find('.') + 1)), std::stoi(id1.substr(id1.find('.') + 1)) + 1);
    EXPECT_EQ(p->msgs[0].nlines, 1);
    EXPECT_EQ(p->msgs[1].nlines, 2);
    for (int i = 0; i < 2; i++) {
        // The four are Subject, X-PELMO, X-UIDL and the blank line that ends the header.
        EXPECT_EQ(p->msgs[i].hdrlines, 4);
        // The uidl field is the offset of the id's value within the message text, not within the
        // bin file.
        EXPECT_EQ(text(i).substr((size_t)p->msgs[i].uidl, 5), text(i).substr(text(i).find("X-UIDL: ") + 8, 5));
    }
    std::string bin = slurp(sdir() + "/bin00000.dat");
    // The length line is "<< ", the size right-aligned in 8 columns and a line end: 3 + 8 + 1 = 12
    // bytes. A size of 91 is preceded by six blanks. The record's offset points behind this line,
    // so the first message starts at 12.
    EXPECT_EQ(bin.substr(0, 12), "<< " + std::string(8 - std::to_string(t1.size()).size(), ' ') + std::to_string(t1.size()) + "\n");
    EXPECT_EQ(p->msgs[0].offset, 12);
    // Entry 1: length line, text, the uncounted blank line, end marker.
    EXPECT_EQ(bin.substr(12 + t1.size(), 5), "\n>>\r\n");
    // Up to the second text come the first length line (12), the first text, the uncounted blank
    // line (1), the end marker (4) and the second length line (12).
    EXPECT_EQ(p->msgs[1].offset, (int)(12 + t1.size() + 1 + 4 + 12));
    EXPECT_EQ(p->nbins, 1);
    EXPECT_EQ(p->bins[0].nmsgs, 2);
    // Each message adds 16 bytes to its size, 12 for the length line and 4 for the end marker,
    // which makes 32 for two. The uncounted blank line is not part of the sum.
    EXPECT_EQ(p->bins[0].used, (int)(t1.size() + t2.size() + 32));
    EXPECT_EQ(p->bins[0].fsize, p->bins[0].used);
    EXPECT_FALSE(exists(drop() + ".old"));
    EXPECT_EQ(slurp(drop()), "");
    EXPECT_EQ(slurp(drop() + "_inf"), "used " + std::to_string(p->bins[0].fsize) + "\n");
    // A second burst appends after the first messages.
    put(drop(), std::string(FROM) + "Subject: three\n\nbody three\n");
    login();
    ASSERT_EQ(p->nmsgs, 3);
    EXPECT_EQ(text(0), t1);
    EXPECT_NE(text(2).find("body three\n"), std::string::npos);
}

struct HeaderCase {
    const char *name;
    // A null pointer stands for an X-UIDL line with a value of 71 characters, which the test
    // builds itself.
    const char *header; // header lines of the second message
    bool read;
    bool own_uidl;      // the sender's X-UIDL value is the message's id
};

TEST_F(Store, SenderHeadersNeverControlTheStore)
{
    const HeaderCase cases[] = {
        {"status read", "Status: RO\n", true, false},
        {"deleted header", "deleted yes\n", false, false},
        {"good uidl", "X-UIDL:  \tabc-123_X\n", false, true},
        {"uidl with blank", "X-UIDL: abc def\n", false, false},
        {"uidl too long", nullptr, false, false},
        {"uidl of the first message", "X-UIDL: first-id\n", false, false},
    };
    for (const HeaderCase &c : cases) {
        conf("");
        // Every round needs an empty store. Otherwise first-id would already be taken from the
        // round before, its message would get a generated id, and the message count would not be
        // 2. The conf call above has released the loaded store by then.
        std::system(("rm -rf '" + sdir() + "'").c_str());
        std::string h = c.header ? c.header : "X-UIDL: " + std::string(71, 'u') + "\n";
        // The first message claims first-id, so the last row repeats an id from within the same
        // burst.
        put(drop(), std::string(FROM) + "X-UIDL: first-id\n\nx\n\n" + FROM + "Subject: s\n" + h + "\nbody\n");
        login();
        ASSERT_EQ(p->nmsgs, 2) << c.name;
        const msgrec &r = p->msgs[1];
        std::string t = text(1);
        EXPECT_EQ(r.read, c.read ? 1 : 0) << c.name;
        EXPECT_EQ(r.s_read, c.read ? 1 : 0) << c.name;
        EXPECT_EQ(r.deleted, 0) << c.name;
        EXPECT_EQ(t.find("Status:"), std::string::npos) << c.name;
        // The id is read at the offset in the record and not looked up by header name, because a
        // refused X-UIDL line of the sender may still stand in the text before the generated one.
        std::string id = t.substr((size_t)r.uidl, t.find('\n', (size_t)r.uidl) - (size_t)r.uidl);
        if (c.own_uidl) {
            EXPECT_EQ(id, "abc-123_X") << c.name;
            // The seconds of a generated id begin with 1 on a present-day clock, so finding none
            // shows that no second id line was added beside the sender's.
            EXPECT_EQ(t.find("X-UIDL: 1"), std::string::npos) << c.name;
        } else {
            EXPECT_TRUE(generated_id(id)) << c.name << ": " << id;
            // The Status line is taken out of the text, which leaves Subject, X-PELMO, X-UIDL and
            // the blank line. In the other rows the sender's line still counts, giving 5.
            EXPECT_EQ(r.hdrlines, c.read ? 4 : 5) << c.name;
        }
        EXPECT_EQ(text(0).substr((size_t)p->msgs[0].uidl, 8), "first-id");
    }
}

// The second burst repeats an id that is already in the index on disk and also brings a new one.
// The repeated one is replaced by a generated id, and the next message in the same drop still
// keeps its own.
TEST_F(Store, SenderUidlMustBeUniqueAcrossBursts)
{
    put(drop(), std::string(FROM) + "X-UIDL: kept-1\n\na\n");
    login();
    put(drop(), std::string(FROM) + "X-UIDL: kept-1\n\nb\n\n" + FROM + "X-UIDL: kept-2\n\nc\n");
    login();
    ASSERT_EQ(p->nmsgs, 3);
    auto id = [&](int i) {
        std::string t = text(i);
        return t.substr((size_t)p->msgs[i].uidl, t.find('\n', (size_t)p->msgs[i].uidl) - (size_t)p->msgs[i].uidl);
    };
    EXPECT_EQ(id(0), "kept-1");
    EXPECT_TRUE(generated_id(id(1))) << id(1);
    EXPECT_EQ(id(2), "kept-2");
}

TEST_F(Store, LegacyWorkingCopyAndRelatedFile)
{
    // With drop_old set to ".~" the working copy of alice is named .alice, and drop_kill names a
    // file that belongs to the drop by its suffix _x.
    conf("drop_old .~\ndrop_kill _x\n");
    put(dir + "/drop/.alice", std::string(FROM) + "S: legacy\n\nl\n");
    put(drop() + "_x", "related");
    put(drop(), std::string(FROM) + "S: new\n\nn\n");
    login(); // the legacy copy is the working copy and comes first
    ASSERT_EQ(p->nmsgs, 1);
    EXPECT_NE(text(0).find("S: legacy"), std::string::npos);
    EXPECT_FALSE(exists(dir + "/drop/.alice"));
    // The related file goes with the drop itself. The first login takes up the leftover working
    // copy, so alice_x stays; the second one takes the drop over and renames it to alice_x_old.
    EXPECT_EQ(slurp(drop() + "_x"), "related");
    login();
    ASSERT_EQ(p->nmsgs, 2);
    EXPECT_FALSE(exists(drop() + "_x"));
    EXPECT_EQ(slurp(drop() + "_x_old"), "related");
}

TEST_F(Store, FromQuotingAndSeparators)
{
    // One ">" is taken off a line of the form ">From " with any number of further ">" before it,
    // so ">>From here" becomes ">From here". ">Fromage" has no blank after "From" and stays as it
    // is. "From inside" does not follow a blank line and therefore does not start a new message.
    put(drop(), std::string(FROM) + "S: 1\n\n>From here\n>>From here\n>Fromage\nFrom inside\n\n" + FROM +
                    "S: 2\n\nlast");
    login();
    ASSERT_EQ(p->nmsgs, 2);
    EXPECT_NE(text(0).find("\n\nFrom here\n>From here\n>Fromage\nFrom inside\n"), std::string::npos);
    EXPECT_EQ(p->msgs[0].nlines, 4);
    EXPECT_EQ(text(1).substr(text(1).size() - 6), "\nlast\n"); // the missing final LF is supplied
}

// With from_test on, a line must carry a date as well as "From ". The zone may be missing, stand
// before the year or after it, and the seconds may be left out. Length and number of words alone
// do not suffice, and "Frome" fails for lack of the blank. With the setting off, "From " is
// enough, as the last expectation shows.
TEST_F(Store, StrictSeparatorTest)
{
    conf("from_test true\n");
    const struct {
        const char *line;
        int sep;
    } cases[] = {
        {"From sender Thu Nov 24 18:22:48 1986\n", 1},
        {"From sender Thu Nov 24 18:22 1986 remote from host\n", 1},
        {"From sender Thu Nov 24 18:22:48 PST 1986\n", 1},
        {"From sender Thu Nov 24 18:22:48 +0100 1986\n", 1},
        {"From sender Thu Nov 24 18:22:48 1986 PST\n", 1},
        {"From sender Thu Nov 24 18:22:48 1986 -0800\n", 1},
        {"From here to there\n", 0},
        {"From here to there, and back again later on\n", 0},
        {"Frome sender Thu Nov 24 18:22:48 1986\n", 0},
    };
    for (const auto &c : cases) EXPECT_EQ(fromline(c.line), c.sep) << c.line;
    conf("");
    EXPECT_EQ(fromline("From here to there\n"), 1);
}

TEST_F(Store, MessageSeparatorCharacter)
{
    // The setting reaches the file as a dot, a backslash and an n, and means a line holding just a
    // dot.
    conf("msg_separator .\\n\n");
    // No From lines are used here. A lone dot ends each message and is not stored, and a text line
    // that begins with a dot loses that one dot.
    put(drop(), "S: 1\n\n.dotted\nplain\n.\nS: 2\n\nb\n.\n");
    login();
    ASSERT_EQ(p->nmsgs, 2);
    EXPECT_NE(text(0).find("\n\ndotted\nplain\n"), std::string::npos);
    EXPECT_EQ(text(0).find("\n.\n"), std::string::npos);
}

TEST_F(Store, OnlyABareLineEndIsTakenOffBeforeASeparator)
{
    // "\r\tx" begins with CR, so it counts as blank for the separator test,
    // but it is text and stays in the message.
    put(drop(), std::string(FROM) + "S: 1\n\nbody\n\r\tx\n" + FROM + "S: 2\n\nb\n\r\n" + FROM + "S: 3\n\nc\n");
    login();
    ASSERT_EQ(p->nmsgs, 3);
    EXPECT_EQ(text(0).substr(text(0).size() - 10), "\nbody\n\r\tx\n");
    EXPECT_EQ(p->msgs[0].nlines, 2);
    // The line of just CR and LF before the separator is removed like a plain LF would be, so one
    // body line is left.
    EXPECT_EQ(text(1).substr(text(1).size() - 3), "\nb\n");
    EXPECT_EQ(p->msgs[1].nlines, 1);
}

TEST_F(Store, AppendToTheWorkingCopyDuringTheBurstIsKept)
{
    put(drop(), std::string(FROM) + "S: 1\n\nfirst\n");
    // The two halves of a login are called separately here, because the append has to fall between
    // taking the drop over and reading it.
    ASSERT_EQ(mdrop_check(p), 0);
    ASSERT_NE(p->mf, nullptr);
    struct stat st;
    ASSERT_EQ(stat((drop() + ".old").c_str(), &st), 0);
    // The drop was written with the default mode, so the narrower one comes from the takeover.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // A writer that opened the drop before it was renamed appends now.
    int fd = open((drop() + ".old").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    // The first message ends without a blank line, so the late writer's leading line end supplies
    // the one the separator needs.
    std::string more = std::string("\n") + FROM + "S: 2\n\nsecond\n";
    ASSERT_EQ(write(fd, more.data(), more.size()), (ssize_t)more.size());
    close(fd);
    char reason[512];
    ASSERT_EQ(mdrop_burst(p, reason), 1) << reason;
    ASSERT_EQ(p->nmsgs, 2);
    EXPECT_NE(text(0).find("\nfirst\n"), std::string::npos);
    EXPECT_EQ(text(0).find("second"), std::string::npos);
    EXPECT_NE(text(1).find("\nsecond\n"), std::string::npos);
    EXPECT_FALSE(exists(drop() + ".old"));
}

// Both 12345-character lines must come back in one stretch. A line stored in several pieces still
// counts once, so nlines is 2 (the long line and "end") and hdrlines is 4.
TEST_F(Store, LongLinesAreStoredInPiecesWithoutAddedBytes)
{
    std::string longline(12345, 'L');
    put(drop(), std::string(FROM) + "Subject: " + longline + "\n\n" + longline + "\nend\n");
    login();
    ASSERT_EQ(p->nmsgs, 1);
    std::string t = text(0);
    EXPECT_EQ(t.substr(0, 9 + longline.size() + 1), "Subject: " + longline + "\n");
    EXPECT_NE(t.find("\n\n" + longline + "\nend\n"), std::string::npos);
    EXPECT_EQ(p->msgs[0].nlines, 2);
    EXPECT_EQ(p->msgs[0].hdrlines, 4);
}

TEST_F(Store, HeaderWithoutBodyGetsABlankBody)
{
    put(drop(), std::string(FROM) + "Subject: none\n");
    login();
    ASSERT_EQ(p->nmsgs, 1);
    // After the id come three line ends: the one of the X-UIDL line, the blank line that closes
    // the header and the single blank body line that nlines counts.
    EXPECT_EQ(text(0), "Subject: none\n" + XPELMO + "X-UIDL: " + uidl_line(text(0)) + "\n\n\n");
    EXPECT_TRUE(generated_id(uidl_line(text(0))));
    EXPECT_EQ(p->msgs[0].nlines, 1);
}

// A message too large for the store's length line is never thrown away:
// it is kept whole beside the drop ("alice.toobig.1", a one-message mbox)
// and the user finds a notice in its place naming its sender, date and
// size; the messages around it are stored as usual.
TEST_F(Store, MessageTooLargeForTheLengthLineIsKeptBesideTheDrop)
{
    std::string big = std::string(FROM) + "From: Big Sender <big@example.org>\nDate: Mon, 1 Jan 2001 10:00:00 +0000\n"
                                          "Subject: big\n\n";
    std::string line(999, 'b');
    line += '\n';
    // The number 1 is already taken, so the kept message must go to .toobig.2 and leave this file
    // as it was.
    put(drop() + ".toobig.1", "an older one\n");
    {
        std::ofstream f(drop(), std::ios::binary);
        f << std::string(FROM) << "Subject: first\n\nfirst\n\n" << big;
        for (int i = 0; i < 100000; i++) f << line;
        f << "\n" << FROM << "Subject: small\n\nok\n";
    }
    // Each line is 1000 bytes, so the body alone is 100,000,000 bytes, nine digits where the
    // length line has room for eight. The 1 added at the end is the blank line before the next
    // separator, which is kept and counted here although an ordinary message loses it.
    long long size = (long long)big.size() + 100000LL * 1000 + 1;
    login();
    ASSERT_EQ(p->nmsgs, 3);
    EXPECT_NE(text(0).find("Subject: first"), std::string::npos);
    EXPECT_NE(text(2).find("Subject: small"), std::string::npos);
    std::string notice = text(1);
    EXPECT_NE(notice.find("Subject: Message too large for your mailbox\n"), std::string::npos) << notice;
    EXPECT_NE(notice.find("  From: Big Sender <big@example.org>\n"), std::string::npos) << notice;
    EXPECT_NE(notice.find("  Date: Mon, 1 Jan 2001 10:00:00 +0000\n"), std::string::npos) << notice;
    EXPECT_NE(notice.find("  Size: " + std::to_string(size) + " bytes\n"), std::string::npos) << notice;
    EXPECT_EQ(notice.find(dir), std::string::npos) << "no server path for the user";
    EXPECT_NE(notice.find("X-UIDL: "), std::string::npos);
    EXPECT_EQ(p->msgs[1].hdrlines, 6); // From, Subject, Date, X-PELMO, X-UIDL, blank
    EXPECT_EQ(p->msgs[1].nlines, 8);
    // The bin holds two short messages and the notice; the large body must not have gone into it,
    // not even in part.
    EXPECT_LT(p->bins[0].fsize, 3000);
    EXPECT_EQ(slurp(drop() + ".toobig.1"), "an older one\n");
    std::string kept = slurp(drop() + ".toobig.2");
    ASSERT_EQ((long long)kept.size(), size);
    EXPECT_EQ(kept.compare(0, big.size(), big), 0);
    // The last 1001 bytes are one full line of 1000 and the closing blank line, so nothing was cut
    // off at the end.
    EXPECT_EQ(kept.compare(kept.size() - 1001, 1001, line + "\n"), 0);
    EXPECT_FALSE(exists(drop() + ".old"));
}

// ---------------------------------------------------------------------------
// Takeover.

TEST_F(Store, WorkingCopyOfAnInterruptedLoginComesFirst)
{
    // A .old file present before the login stands for one whose burst did not finish. It is stored
    // first and by itself, and the drop waits for the next login, so the older mail gets the lower
    // index.
    put(drop() + ".old", std::string(FROM) + "Subject: old\n\nold\n");
    put(drop(), std::string(FROM) + "Subject: new\n\nnew\n");
    login();
    ASSERT_EQ(p->nmsgs, 1);
    EXPECT_NE(text(0).find("Subject: old"), std::string::npos);
    EXPECT_NE(slurp(drop()).find("Subject: new"), std::string::npos); // left for the next login
    EXPECT_FALSE(exists(drop() + ".old"));
    login();
    ASSERT_EQ(p->nmsgs, 2);
    EXPECT_NE(text(1).find("Subject: new"), std::string::npos);
    EXPECT_EQ(slurp(drop()), "");
}

// Runs flock(1) on path holding the lock while it sleeps; its pid once held.
pid_t hold_flock(const std::string &path, const std::string &ready)
{
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0); // flock(1) and its command go together
        // -o: the lock stays with flock(1) itself, not with its command.
        execl("/usr/bin/flock", "flock", "-o", path.c_str(), "sh", "-c", ("touch '" + ready + "'; exec sleep 30").c_str(),
              (char *)nullptr);
        // Reached when flock(1) cannot be started. _exit ends the child at once, without running
        // the test program's exit handlers or going on with the tests a second time.
        _exit(127);
    }
    for (int i = 0; i < 500 && !exists(ready); i++) usleep(10000);
    return pid;
}

void stop(pid_t pid)
{
    // The negative pid signals the whole process group set up in hold_flock, so the sleeping
    // command ends too. Waiting for flock(1) itself matters, since it owns the lock and the next
    // login needs it to be free.
    kill(-pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

TEST_F(Store, DropLockedByAnotherProcessGivesLocked)
{
    const std::string mail = std::string(FROM) + "Subject: held\n\nx\n";
    // The rounds share one store: the login at the end of the first leaves one message, so the
    // second must end with two. A result of -2 means locked, and the mail must stay where it was,
    // unchanged.
    for (const char *which : {"drop", "working copy"}) {
        std::string path = strcmp(which, "drop") == 0 ? drop() : drop() + ".old";
        put(path, mail);
        pid_t holder = hold_flock(path, dir + "/ready");
        ASSERT_TRUE(exists(dir + "/ready"));
        EXPECT_EQ(mdrop_check(p), -2) << which;
        EXPECT_EQ(p->mf, nullptr);
        EXPECT_EQ(slurp(path), mail) << which;
        EXPECT_FALSE(exists(drop() + ".new"));
        // In the other round the .old file is the locked file itself, so its absence can be
        // expected for the drop alone.
        if (path == drop()) {
            EXPECT_FALSE(exists(drop() + ".old"));
        }
        stop(holder);
        // A ready file left over would end the wait of the next round before its lock is held.
        unlink((dir + "/ready").c_str());
        login();
        EXPECT_EQ(p->nmsgs, std::string(which) == "drop" ? 1 : 2);
    }
}

TEST_F(Store, DotLockHeldElsewhereGivesLockedAtOnce)
{
    conf("lock_id hosta\n");
    put(drop(), std::string(FROM) + "Subject: d\n\nx\n");
    // Another process's dot lock: a lock file with a second link.
    put(drop() + ".lock_999999_hostb", "");
    ASSERT_EQ(link((drop() + ".lock_999999_hostb").c_str(), (drop() + ".lock").c_str()), 0);
    dotlock_setid("hosta");
    EXPECT_EQ(mdrop_check(p), -2);
    EXPECT_FALSE(exists(drop() + ".old"));
    // Both names of the lock are removed, and the same drop is then taken normally, so the refused
    // attempt did not harm it.
    unlink((drop() + ".lock").c_str());
    unlink((drop() + ".lock_999999_hostb").c_str());
    login();
    EXPECT_EQ(p->nmsgs, 1);
}

// Three forms are refused with -1, unlike the -2 for a lock: a symbolic link as the drop, a drop
// with a second hard link, and a symbolic link in place of the working copy. The drop is removed
// before each new form so that one refusal cannot hide another.
TEST_F(Store, LinkedDropsAreRefused)
{
    std::string target = dir + "/elsewhere";
    put(target, std::string(FROM) + "Subject: t\n\nx\n");
    ASSERT_EQ(symlink(target.c_str(), drop().c_str()), 0);
    EXPECT_EQ(mdrop_check(p), -1);
    EXPECT_EQ(slurp(target), std::string(FROM) + "Subject: t\n\nx\n");
    EXPECT_FALSE(exists(drop() + ".old"));
    unlink(drop().c_str());
    ASSERT_EQ(link(target.c_str(), drop().c_str()), 0);
    EXPECT_EQ(mdrop_check(p), -1);
    EXPECT_FALSE(exists(drop() + ".old"));
    unlink(drop().c_str());
    ASSERT_EQ(symlink(target.c_str(), (drop() + ".old").c_str()), 0);
    EXPECT_EQ(mdrop_check(p), -1);
}

TEST_F(Store, MissingOrEmptyDropAndOverlongPaths)
{
    // A missing drop is no error: the check creates it and returns 0 with no open file in p->mf.
    // The burst then succeeds too and gives the reason why it did nothing.
    EXPECT_EQ(mdrop_check(p), 0);
    EXPECT_EQ(p->mf, nullptr);
    EXPECT_TRUE(exists(drop()));
    char reason[512];
    EXPECT_EQ(mdrop_burst(p, reason), 1);
    EXPECT_STREQ(reason, "drop file is empty, no messages listed, so skipping burst and index load");
    // The padding makes up for the length of dir, so the path has 6 + 130 = 136 characters
    // whatever dir is, more than the 127 allowed below.
    std::string deep = dir + "/drop/" + std::string(130 - dir.size(), 'd');
    ncpy(p->drop_dir, deep.c_str(), 127);
    EXPECT_EQ(mdrop_check(p), -1);
    conf("");
    // The directory has 22 + 1 + 60 = 83 characters and the user name adds 60. p->mf is null here
    // as it was above, where the burst gave 1, so the path length must be tested before the empty
    // drop.
    ncpy(p->bindir_dir, (dir + "/" + std::string(60, 'b')).c_str(), 127);
    ncpy(p->user, std::string(60, 'n').c_str(), 79);
    EXPECT_EQ(mdrop_burst(p, reason), 0); // the store path would not fit
    EXPECT_STREQ(reason, "store path does not fit");
}

// ---------------------------------------------------------------------------
// Bin index repair and the folder index.

TEST_F(Store, BinIndexIsRebuiltWhenMissingOrDamaged)
{
    put(drop(), std::string(FROM) + "S: 1\n\na\n\n" + FROM + "S: 2\n\nbb\n");
    login();
    std::vector<binrec> good(p->bins, p->bins + p->nbins);
    for (const char *damage : {"missing", "version", "count"}) {
        std::string bi = sdir() + "/bin.idx";
        if (strcmp(damage, "missing") == 0) unlink(bi.c_str());
        else {
            std::string raw = slurp(bi);
            if (strcmp(damage, "version") == 0) memcpy(&raw[0], "2.0", 3);
            else memcpy(&raw[8], "\xff\xff\xff\x7f", 4);
            put(bi, raw);
        }
        put(drop(), std::string(FROM) + "S: 3\n\nccc\n");
        login();
        ASSERT_EQ(p->nmsgs, 3) << damage;
        ASSERT_EQ(p->nbins, 1) << damage;
        EXPECT_EQ(p->bins[0].nmsgs, 3) << damage;
        int used = 0;
        for (int i = 0; i < 3; i++) used += p->msgs[i].size + 16;
        EXPECT_EQ(p->bins[0].used, used) << damage;
        // used sums up the messages in the index, while fsize is the real length of the bin file.
        // They drift apart here, because each later round leaves the text of the message it
        // dropped behind in the bin.
        EXPECT_EQ(p->bins[0].fsize, (int)slurp(sdir() + "/bin00000.dat").size()) << damage;
        EXPECT_EQ(slurp(bi).substr(0, 4), std::string("1.0\0", 4)) << damage;
        // Back to two messages for the next round.
        put(drop(), "");
        std::string mi = slurp(sdir() + "/msg.idx");
        // Byte 8 is the low byte of the count. The header takes 16 bytes and a record 44, so 16 +
        // 88 keeps the first two records. Count and length have to be cut together.
        mi[8] = 2;
        put(sdir() + "/msg.idx", mi.substr(0, 16 + 88));
    }
}

TEST_F(Store, RebuiltBinIndexCountsOtherFolders)
{
    put(drop(), std::string(FROM) + "S: 1\n\na\n");
    login();
    // Folder 1 holds a message in bin 1 that the in-box does not reference.
    put(sdir() + "/bin00001.dat", std::string(100, 'x'));
    std::string fi = std::string("1.1\0\0\0\0\0", 8) + std::string("\x02\0\0\0", 4);
    // Each folder entry is a name filled up with zeros to 68 bytes: 6 + 62 for "IN BOX" and 5 + 63
    // for "saved".
    fi += std::string("IN BOX") + std::string(62, '\0');
    fi += std::string("saved") + std::string(63, '\0');
    put(sdir() + "/fldrs.idx", fi);
    msgrec r{};
    r.offset = 12;
    // The numbers fill the bin file exactly: 12 for the length line, 84 for the text and 4 for the
    // end marker make 100, which is what both used and fsize must give.
    r.size = 84;
    r.bin = 1;
    // A folder's index has the layout of msg.idx: 8 bytes of version, a count of 1, 4 more bytes
    // and then the records.
    std::string f1 = std::string("1.0\0\0\0\0\0", 8) + std::string("\x01\0\0\0\0\0\0\0", 8) +
                     std::string((const char *)&r, sizeof r);
    put(sdir() + "/fldr001.idx", f1);
    // Without bin.idx the next login has to work the bins out again, and bin 1 is found through
    // folder 1 alone.
    unlink((sdir() + "/bin.idx").c_str());
    put(drop(), std::string(FROM) + "S: 2\n\nb\n");
    login();
    ASSERT_GE(p->nbins, 2);
    EXPECT_EQ(p->bins[1].nmsgs, 1);
    EXPECT_EQ(p->bins[1].used, 100);
    EXPECT_EQ(p->bins[1].fsize, 100);
    ASSERT_EQ(get_fidx(p), 1);
    EXPECT_EQ(p->nfldrs, 2);
    EXPECT_STREQ(p->fldrs[1].name, "saved");
}

TEST_F(Store, FolderIndexIsCreatedAndReadInEitherOrder)
{
    put(drop(), std::string(FROM) + "S: 1\n\na\n");
    login();
    ASSERT_EQ(get_fidx(p), 1);
    EXPECT_EQ(p->nfldrs, 1);
    EXPECT_STREQ(p->fldrs[0].name, "IN BOX");
    std::string raw = slurp(sdir() + "/fldrs.idx");
    ASSERT_EQ(raw.size(), 12u + 68u);
    EXPECT_EQ(raw.substr(0, 12), std::string("1.1\0\0\0\0\0\1\0\0\0", 12));
    // The header is replaced by its big-endian form, with the count of 1 in the last of the 12
    // bytes. The entry behind it is text and needs no change.
    put(sdir() + "/fldrs.idx", std::string("N1.1\0\0\0\0\0\0\0\1", 12) + raw.substr(12));
    free(p->fldrs);
    // Cleared after the free so that neither get_fidx nor the later release meets a pointer to
    // freed memory.
    p->fldrs = nullptr;
    ASSERT_EQ(get_fidx(p), 1);
    EXPECT_EQ(p->nfldrs, 1);
}

TEST_F(Store, OpenbinReusesTheOpenFile)
{
    put(drop(), std::string(FROM) + "S: 1\n\nabc\n");
    login();
    // Offset 12 lies behind the length line, so the first bytes read are those of the message.
    ASSERT_EQ(openbin(p, 12, 0), 1);
    FILE *first = p->binf;
    char bf[4] = {0};
    ASSERT_EQ(fread(bf, 1, 3, p->binf), 3u);
    EXPECT_STREQ(bf, "S: ");
    // The same stream is kept and moved back to offset 0, instead of being closed and opened
    // again.
    ASSERT_EQ(openbin(p, 0, 0), 1);
    EXPECT_EQ(p->binf, first);
    EXPECT_EQ(ftell(p->binf), 0);
    EXPECT_EQ(openbin(p, 0, 5), 0); // no such bin
}

TEST_F(Store, CachedBinFilesStayWithinTheBudget)
{
    put(drop(), std::string(FROM) + "S: 1\n\nabc\n");
    login();
    int closed = 0;
    for (int c = 1; c <= 100; c++) {
        pop3chan &q = store_session(c);
        memcpy(&q, p, sizeof q);
        // The memcpy also copied pointers that belong to session 0. They are cleared so that each
        // array and stream keeps one owner; otherwise it could be freed or closed twice.
        q.msgs = nullptr;
        q.bins = nullptr;
        q.fldrs = nullptr;
        q.mf = q.midxf = q.bidxf = q.binf = nullptr;
        ASSERT_EQ(openbin(&q, 12, 0), 1);
        int open = 0;
        for (int i = 0; i <= c; i++) open += store_session(i).binf != nullptr;
        EXPECT_LE(open, 80);
        // Sessions 1 to c have each opened a file by now, so fewer than c open ones means that an
        // earlier session lost its own. At c = 81 this must have happened, since at most 80 may be
        // open.
        if (open < c) closed = 1;
    }
    EXPECT_EQ(closed, 1);
    // The session table outlives the test, so the borrowed records are closed and zeroed here.
    // Session 0 is left to TearDown.
    for (int c = 1; c <= 100; c++) {
        if (store_session(c).binf) fclose(store_session(c).binf);
        memset(&store_session(c), 0, sizeof store_session(c));
    }
}

TEST_F(Store, OwnerCheckOfTheDrop)
{
    std::string f = dir + "/drop/bob";
    put(f, "x");
    chmod(f.c_str(), 0600);
    // A user other than the super-user owns the drop (CI runs as root).
    int own = geteuid() == 0 ? 43210 : (int)geteuid();
    if (geteuid() == 0) {
        ASSERT_EQ(chown(f.c_str(), 43210, 43210), 0);
    }
    struct {
        int uid;
        const char *conf;
        int accept;
    } cases[] = {
        {0, "", 1},                             // the super-user's drop is not checked
        {-1, "", 1},                            // unknown owner
        {own + 1, "", 0},                       // someone else's file
        {own, "", 1},
        {own + 1, "check_owner_disable true\n", 1},
        {own, "check_gid no-such-group-here\n", 0},
    };
    for (const auto &c : cases) {
        conf(c.conf);
        // Has to follow conf, which sets the uid back to -1.
        p->uid = c.uid;
        int fd = open(f.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        int r = chkowner(p, fd);
        EXPECT_EQ(r, c.accept) << c.uid << " " << c.conf;
        // fcntl fails on a closed descriptor, which shows that chkowner closed the drop it
        // refused. The caller may therefore close it only after a result of 1.
        EXPECT_EQ(fcntl(fd, F_GETFD) >= 0, r == 1) << "a refused drop is closed";
        if (r) close(fd);
    }
    conf("");
    p->uid = own;
    // The owner now matches, so the second link is the one reason left to refuse the file.
    ASSERT_EQ(link(f.c_str(), (f + "2").c_str()), 0);
    int fd = open(f.c_str(), O_RDONLY);
    EXPECT_EQ(chkowner(p, fd), 0); // a second hard link
}

TEST_F(Store, DirectoryHelpers)
{
    std::string base = dir + "/d";
    // Without a closing slash the last part is taken for a file name and not made. Backslashes
    // work as separators too, and the closing one in the next call makes c a directory as well.
    pop::create_dir((base + "/a/b/c").c_str());
    EXPECT_TRUE(exists(base + "/a/b"));
    EXPECT_FALSE(exists(base + "/a/b/c"));
    pop::create_dir((base + "\\a\\b\\c\\").c_str());
    EXPECT_TRUE(exists(base + "/a/b/c"));
    EXPECT_EQ(pop::lib_checkdir((base + "/x/y/").c_str(), 0775, 0), 1);
    EXPECT_TRUE(exists(base + "/x/y"));
    // With 1 as the last argument the final part is a file name, so just p and q are made; with 0
    // the whole path is. A plain file standing where a directory is wanted gives 0.
    EXPECT_EQ(pop::lib_checkdir((base + "/p/q/file").c_str(), 0775, 1), 1);
    EXPECT_TRUE(exists(base + "/p/q"));
    EXPECT_FALSE(exists(base + "/p/q/file"));
    put(base + "/plain", "");
    EXPECT_EQ(pop::lib_checkdir((base + "/plain").c_str(), 0775, 0), 0);
}

// ---------------------------------------------------------------------------
// Per-user information file.

TEST_F(Store, InformationFileKeepsOtherLines)
{
    std::string f = dir + "/drop/alice_inf";
    put(f, "quota 5000000\nhbna 7\n");
    // A name that is not there yet is added as a new line, and the two others keep their values,
    // so the file has three lines.
    ASSERT_EQ(uinfo_set(f.c_str(), "used", "300"), 1);
    ASSERT_EQ(uinfo_read(f.c_str()), 1);
    EXPECT_STREQ(uinfo_get("quota"), "5000000");
    EXPECT_STREQ(uinfo_get("hbna"), "7");
    EXPECT_STREQ(uinfo_get("used"), "300");
    std::string three = slurp(f);
    EXPECT_EQ(std::count(three.begin(), three.end(), '\n'), 3);
    // Both lines for the same name must give way to the new value. A name without a value reads as
    // "", the same as an absent one, so uinfo_get cannot tell the two apart.
    put(f, "used 1\nwelcome_done\nused 2\n");
    ASSERT_EQ(uinfo_set(f.c_str(), "used", "9"), 1);
    EXPECT_EQ(slurp(f).find("used 1"), std::string::npos);
    EXPECT_EQ(slurp(f).find("used 2"), std::string::npos);
    ASSERT_EQ(uinfo_read(f.c_str()), 1);
    EXPECT_STREQ(uinfo_get("used"), "9");
    EXPECT_STREQ(uinfo_get("welcome_done"), "");
    EXPECT_STREQ(uinfo_get("absent"), "");
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    // put made the file with the default mode, so uinfo_set is what narrows it to the owner.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::string nf = dir + "/drop/new_inf";
    ASSERT_EQ(uinfo_set(nf.c_str(), "hbna", "3"), 1);
    EXPECT_EQ(slurp(nf), "hbna 3\n");
    // An empty name or a null value is refused with 0.
    EXPECT_EQ(uinfo_set(nf.c_str(), "", "3"), 0);
    EXPECT_EQ(uinfo_set(nf.c_str(), "x", nullptr), 0);
    // A symbolic link is refused for reading even though the file behind it is a good one.
    ASSERT_EQ(symlink(nf.c_str(), (dir + "/drop/link_inf").c_str()), 0);
    EXPECT_EQ(uinfo_read((dir + "/drop/link_inf").c_str()), 0);
}

} // namespace
