// Descriptor monitor and channel error history: double closes, opens over
// a descriptor recorded as an open socket, closes with the wrong function,
// the open-file listing, the 100-text limit of the history, and opens that
// never write through a link and create files with the mode asked for.
#include "core_fixture.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

namespace {

// Exercises the wrappers that record which module and line opened or closed a descriptor, checking
// their results and the complaints they write to the main log. SetUp opens that log first and then
// clears the records with fd_init, so a test starts from an empty table. The tests stage mistakes
// by changing descriptors with plain system calls the records do not see, and count on the system
// handing out the lowest free number again. The channel error history is tested with the same
// set-up, because its overflow message goes to the same log.
struct Monitor : CoreTree {
    void SetUp() override
    {
        CoreTree::SetUp();
        ASSERT_EQ(msg_openlog(), 1);
        // The main log itself is opened through the monitor: start clean.
        fd_init();
    }
    // Flushes instead of closing, so the log keeps its descriptor and its closing does not disturb
    // the records or the numbers a test relies on.
    std::string logged()
    {
        fflush(logfile);
        return slurp(mainlog());
    }
};

TEST_F(Monitor, WritingOpensNeverFollowLinksAndSetModes)
{
    const std::string target = root + "/target", link = work + "linked";
    std::ofstream(target) << "keep\n";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    // All of these modes can write, r+ included, so all must refuse the link. Had one followed it,
    // w would have emptied the target, which is compared afterwards.
    for (const char *mode : {"w", "wb", "a", "a+", "w+", "r+"}) {
        SCOPED_TRACE(mode);
        // Cleared so that ELOOP left over from the round before cannot satisfy the check.
        errno = 0;
        EXPECT_EQ(fopenmonitor("mod", 1, link.c_str(), mode), nullptr);
        EXPECT_EQ(errno, ELOOP);
        EXPECT_EQ(fopen_nofollow(link.c_str(), mode, PERM_WORK), nullptr);
    }
    EXPECT_EQ(slurp(target), "keep\n");
    FILE *r = fopenmonitor("mod", 2, link.c_str(), "r"); // reading may follow a link
    ASSERT_NE(r, nullptr);
    fclosemonitor("mod", 3, r);

    // A fixed umask keeps the result independent of the caller's. It takes away group and other
    // write, bits that none of the expected modes contain.
    umask(022);
    struct Case {
        const char *name;
        int perm;
        unsigned want;
    } cases[] = {{"work", PERM_WORK, 0600}, {"log", PERM_LOG, 0640}, {"public", PERM_PUBLIC, 0644}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        std::string path = work + k.name;
        FILE *f = fopenmonitor_mode("mod", 4, path.c_str(), "a", k.perm);
        ASSERT_NE(f, nullptr);
        fputs("x\n", f);
        fclosemonitor("mod", 5, f);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, k.want);
    }
    FILE *w = fopenmonitor("mod", 6, (work + "log").c_str(), "w"); // truncates
    ASSERT_NE(w, nullptr);
    fclosemonitor("mod", 7, w);
    EXPECT_EQ(slurp(work + "log"), "");
}

TEST_F(Monitor, DoubleCloseOfPipeIsReported)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    openmonitor("mod_a", 10, p[0]);
    // The first close is in order and must log nothing; the second names both closers, the late
    // one and the recorded one.
    EXPECT_EQ(closemonitor("mod_b", 20, p[0]), 0);
    EXPECT_EQ(logged().find("FDERROR"), std::string::npos);
    closemonitor("mod_c", 30, p[0]);
    EXPECT_NE(logged().find("***FDERROR*** fd " + std::to_string(p[0]) +
                            " (pipe closed by mod_c:30) was recorded as an already closed pipe by mod_b:20"),
              std::string::npos) << logged();
    // This end was not recorded, so a plain close leaves no stale entry.
    close(p[1]);
}

TEST_F(Monitor, FileOpenOverRecordedSocketFails)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    socketopenmonitor("engine", 55, s);
    close(s); // closed behind the monitor's back: the record says open
    // The new file gets the number just freed, which the table still holds as a socket; the open
    // is refused and returns null.
    FILE *f = fopenmonitor("queue", 77, (work + "x").c_str(), "w");
    EXPECT_EQ(f, nullptr);
    EXPECT_NE(logged().find("***FDERROR*** fd " + std::to_string(s) +
                            " (file wanted by queue:77) is already open (socket for engine:55)"),
              std::string::npos) << logged();
    // A socket over the same stale record is returned, the record left alone.
    int s2 = socket(AF_INET, SOCK_STREAM, 0);
    // Getting the same number again shows that the refused open gave its descriptor back.
    ASSERT_EQ(s2, s);
    EXPECT_EQ(socketopenmonitor("engine", 66, s2), s2);
    EXPECT_NE(logged().find("(socket wanted by engine:66) is already open (socket for engine:55)"), std::string::npos);
    EXPECT_EQ(socketclosemonitor("engine", 67, s2), 0);
}

TEST_F(Monitor, WrongCloserAndStrayCloses)
{
    FILE *f = fopenmonitor("spool", 5, (work + "y").c_str(), "w");
    ASSERT_NE(f, nullptr);
    int fd = fileno(f);
    // Taken before the close, so that an open descriptor is left to put back under the old number.
    // The table then sees a pipe recorded by robot and closed as a socket by engine.
    int dupfd = dup(fd);
    fclosemonitor("spool", 6, f);
    // Reuse the number for a raw descriptor closed as a socket.
    ASSERT_EQ(dup2(dupfd, fd), fd);
    close(dupfd);
    openmonitor("robot", 7, fd);
    socketclosemonitor("engine", 8, fd);
    std::string l = logged();
    EXPECT_NE(l.find("***FDERROR*** fd " + std::to_string(fd) + " (pipe opened by robot:7) was closed as a socket by engine:8"),
              std::string::npos) << l;
    EXPECT_EQ(socketclosemonitor("engine", 9, -1), 0);
    EXPECT_NE(logged().find("***FDWARNING*** fd -1 (socket closed by engine:9) is invalid"), std::string::npos);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // Needs a descriptor limit above 900. The number is far from those the other tests get, so no
    // earlier record can turn this warning into a double-close error.
    ASSERT_EQ(dup2(p[0], 900), 900); // a number no test has recorded
    close(p[0]);
    close(p[1]);
    // An unrecorded descriptor brings a warning, not a refusal: it is closed all the same and the
    // result is 0.
    EXPECT_EQ(closemonitor("x", 1, 900), 0);
    EXPECT_NE(logged().find("***FDWARNING*** fd 900 (pipe closed by x:1) has not been recorded as open"),
              std::string::npos);
    EXPECT_EQ(fcntl(900, F_GETFD), -1) << "still closed";
    // Null arguments are accepted: closing a null stream gives 0 and opening a null path gives
    // null.
    EXPECT_EQ(fclosemonitor("x", 2, nullptr), 0);
    EXPECT_EQ(fopenmonitor("x", 3, nullptr, "r"), nullptr);
}

TEST_F(Monitor, ShowFilesListsOpenRecords)
{
    show_files(3);
    std::string dashes(49, '-');
    // An empty table still prints its frame, with None in place of the entries and no count.
    EXPECT_EQ(g_chan_out[3], dashes + "\r\n" + dashes + "\r\nNone\r\n" + dashes + "\r\n");
    FILE *f = fopenmonitor("alias", 12, (work + "z").c_str(), "w");
    ASSERT_NE(f, nullptr);
    g_chan_out.clear();
    show_files(3);
    EXPECT_NE(g_chan_out[3].find("file " + std::to_string(fileno(f)) + " opened by alias:12 0 seconds ago\r\n"),
              std::string::npos) << g_chan_out[3];
    EXPECT_NE(g_chan_out[3].find("1 files currently open\r\n"), std::string::npos);
    fclosemonitor("alias", 13, f);
}

TEST_F(Monitor, ErrorHistoryCountsAndLimits)
{
    // Equal texts share one entry whose count goes up, so three calls give two lines, in the order
    // the texts first came.
    fail_add("Connection closed:(out) unexpected isclosing()");
    fail_add("Connection closed:(out) unexpected isclosing()");
    fail_add("other");
    lib_showfails(2);
    std::string dashes(49, '-');
    EXPECT_EQ(g_chan_out[2], "\r\nTCP channel history\r\n" + dashes +
                                 "\r\n002 Connection closed:(out) unexpected isclosing()\r\n001 other\r\n" + dashes + "\r\n");
    // Two texts are already stored, so 98 more fill the table to exactly 100 without a complaint.
    // The next new one is logged as an error and not stored.
    for (int i = 0; i < 98; i++) fail_add(("text " + std::to_string(i)).c_str());
    EXPECT_EQ(logged().find("Too many error types"), std::string::npos);
    fail_add("the 101st");
    EXPECT_NE(logged().find("*** Error *** Too many error types (programmer's fault!)"), std::string::npos);
    std::string sta = work + "h.sta";
    FILE *f = fopen(sta.c_str(), "w");
    lib_printfails(f, 1);
    fclose(f);
    auto l = lines_of(sta);
    EXPECT_EQ(l.size(), 102u); // empty line, heading, 100 texts
    EXPECT_EQ(slurp(sta).find("101st"), std::string::npos);
    g_chan_out.clear();
    lib_showfails(2);
    // With no entries even the heading is left out, so nothing at all is sent.
    EXPECT_TRUE(g_chan_out[2].empty()) << "a day end empties the history";
}

} // namespace
