// Tests of the POP3 server's logger: line format and levels, category files,
// rotation generations, live copies to subscribed channels, the message and
// channel-status categories, and recreation of deleted files.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ov_conf/ov_conf.h"
#include "pelmo/log.h"
#include "pelmo/pmtypes.h"
#include "pelmo/popenv.h"
#include "poptest.h"

namespace {

// A log directory with the logger started on it.
struct LogTest : ::testing::Test {
    TmpDir d;
    // Writes a configuration that points log_path at the temporary directory, adds the extra
    // settings and opens the logs. A failed ASSERT here leaves only start(), not the test that
    // called it.
    void start(const std::string &extra = "")
    {
        ASSERT_EQ(load_conf(d, "log_path " + d.path + "\n" + extra), 0);
        ASSERT_EQ(inilog(), 1);
    }
    void SetUp() override
    {
        fake_reset();
        set_loglvl(LOG_DEBUG);
        // Channel 0 gives the "[0] " in front of the message, which the length calculations in
        // later tests count on.
        setchan(0);
    }
    void TearDown() override
    {
        // The files are closed while their directory still exists; d removes it after TearDown.
        close_log();
        ovc_clear();
    }
    std::string logfile(const std::string &name)
    {
        // Lines may still be in the logger's buffer, so they are flushed before the file is read
        // from disk.
        flush_log();
        return read_file(d.file(name));
    }
    std::vector<std::string> lines(const std::string &name)
    {
        std::vector<std::string> out;
        std::stringstream ss(logfile(name));
        // getline drops the newline, so sizes checked on these lines are one less than what was
        // written.
        std::string l;
        while (std::getline(ss, l)) out.push_back(l);
        return out;
    }
};

// True when line is a stamp followed by text.
bool stamped(const std::string &line, const std::string &text)
{
    // The size is compared first because substr(12) would throw on a line shorter than the stamp.
    return line.size() == 12 + text.size() && fits(line.substr(0, 12), STAMP) &&
           line.substr(12) == text;
}

// The flags say whether Info and Debug lines are expected at that level. There is none for errors,
// since they are expected at each of the levels.
struct LevelCase {
    const char *level_name;
    bool info, debug;
};

TEST_F(LogTest, LevelsAndLineFormat)
{
    start();
    const LevelCase cases[] = {
        {"error", false, false}, {"quiet", false, false}, {"info", true, false},
        {"normal", true, false}, {"debug", true, true},   {"verbose", true, true},
    };
    setchan(3);
    for (const auto &c : cases) {
        // The level name is part of each message, so the lines of all six rounds can be told apart
        // in the one file that is read after the loop.
        set_loglvl(get_loglvl_id(c.level_name));
        EXPECT_STREQ(get_loglvl_name(get_loglvl()), get_loglvl_name(get_loglvl_id(c.level_name)));
        log_error("err %s", c.level_name);
        log_info("inf %s", c.level_name);
        log_debug("dbg %s", c.level_name);
    }
    std::string all = logfile("pelmo.log");
    auto l = lines("pelmo.log");
    for (const auto &c : cases) {
        std::string n = c.level_name;
        bool found = false;
        for (auto &line : l) found = found || stamped(line, "[3] Error: err " + n);
        EXPECT_TRUE(found) << n;
        EXPECT_EQ(all.find("[3] Info: inf " + n + "\n") != std::string::npos, c.info) << n;
        EXPECT_EQ(all.find("[3] Debug: dbg " + n + "\n") != std::string::npos, c.debug) << n;
    }
    // A number without a name gives an empty string and not a null pointer.
    EXPECT_EQ(get_loglvl_name(7)[0], 0);
}

TEST_F(LogTest, LevelNames)
{
    // The two sets of names share the ids 0 to 2. Names are case-sensitive: "Error" is unknown and
    // gives -1, as do the empty string and null.
    const std::pair<const char *, int> ids[] = {
        {"error", 0}, {"info", 1}, {"debug", 2}, {"quiet", 0}, {"normal", 1},
        {"verbose", 2}, {"Error", -1}, {"loud", -1}, {"", -1}};
    for (auto &i : ids) EXPECT_EQ(get_loglvl_id(i.first), i.second) << i.first;
    EXPECT_EQ(get_loglvl_id(nullptr), -1);
    EXPECT_STREQ(get_loglvl_name(1), "info");
}

// An unknown level name leaves the level at -1 for good; run in a child so
// that the rest of the tests keep a working level.
TEST_F(LogTest, UnknownLevelSticks)
{
    start();
    // The checks are gathered in ok and handed over as the exit code, because a failed EXPECT
    // inside the child would not count in the parent. At level -1 errors are still written while
    // Info lines are dropped.
    EXPECT_EXIT(
        {
            set_loglvl(get_loglvl_id("loud"));
            bool ok = get_loglvl() == -1;
            set_loglvl(LOG_DEBUG);
            ok = ok && get_loglvl() == -1 && get_loglvl_name(0)[0] == 0;
            log_info("hidden info");
            log_error("shown error");
            std::string all = logfile("pelmo.log");
            ok = ok && all.find("hidden info") == std::string::npos &&
                 all.find("Error: shown error") != std::string::npos;
            _exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(LogTest, SeparateLogs)
{
    start();
    log_error("only main");
    EXPECT_NE(logfile("pelmo.log").find("Error: only main"), std::string::npos);
    // Without separate_logs the error file is not even created, while the message and channel
    // files exist from the start.
    EXPECT_FALSE(exists(d.file("pelmo_error.log")));
    EXPECT_TRUE(exists(d.file("pelmo_msg.log")));
    EXPECT_TRUE(exists(d.file("pelmo_channel.log")));
    // The first set of files is closed before start() loads the new configuration and opens the
    // logs again.
    close_log();

    start("separate_logs true\n");
    log_error("both e");
    log_info("both i");
    log_debug("both d");
    // filemsg writes an Error line, which goes to both the error file and the main log.
    filemsg("file msg");
    EXPECT_NE(logfile("pelmo_error.log").find("Error: both e"), std::string::npos);
    EXPECT_NE(logfile("pelmo_error.log").find("Error: file msg"), std::string::npos);
    EXPECT_NE(logfile("pelmo_info.log").find("Info: both i"), std::string::npos);
    EXPECT_NE(logfile("pelmo_debug.log").find("Debug: both d"), std::string::npos);
    EXPECT_EQ(logfile("pelmo_info.log").find("both e"), std::string::npos);
    std::string main_log = logfile("pelmo.log");
    for (const char *t : {"both e", "both i", "both d", "file msg"})
        EXPECT_NE(main_log.find(t), std::string::npos) << t;
}

TEST_F(LogTest, LongMessageIsCut)
{
    start();
    // The prefix "[0] Error: " takes 11 characters, so 498 of the 800 z's remain in the 509
    // characters after the stamp.
    std::string big(800, 'z');
    log_error("%s", big.c_str());
    auto l = lines("pelmo.log");
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].size(), 12u + 509u);
    log_error("ends in newline\n");
    l = lines("pelmo.log");
    ASSERT_EQ(l.size(), 2u); // no empty line after a text that has its newline
}

TEST_F(LogTest, FilesHaveFixedModeAndStartRotates)
{
    // Both old files are needed to see the order of renaming: pelmo1.log has to move to pelmo2.log
    // before pelmo.log takes its name, or the older run would be lost.
    write_file(d.file("pelmo.log"), "previous run\n");
    write_file(d.file("pelmo1.log"), "run before\n");
    // With an empty umask the 0640 checked below can only come from the logger itself. The old
    // mask is put back right after the files are created.
    mode_t old = umask(0);
    start();
    umask(old);
    EXPECT_EQ(logfile("pelmo.log"), "");
    EXPECT_EQ(read_file(d.file("pelmo1.log")), "previous run\n");
    EXPECT_EQ(read_file(d.file("pelmo2.log")), "run before\n");
    EXPECT_EQ(file_mode(d.file("pelmo.log")), 0640);
    EXPECT_EQ(file_mode(d.file("pelmo_channel.log")), 0640);
}

TEST_F(LogTest, RotationKeepsFourGenerations)
{
    start("max_log_size 1000\n");
    // Each line counts its length plus 12: "[0] Error: gen-K " and padding
    // make 88 characters, so the tenth line reaches exactly 1000.
    auto line_for = [](int k) {
        std::string head = "gen-" + std::to_string(k) + " ";
        // For "gen-1 ", 6 characters long, this gives 88 - 11 - 6 - 1 = 70 x's. The 11 are the
        // "[0] Error: " prefix and the 1 is the newline the logger adds.
        return head + std::string(88 - 11 - head.size() - 1, 'x');
    };
    // Nine lines count as 900 and stay in pelmo.log. The tenth is written first and then causes
    // the rotation, so it ends up in pelmo1.log with the others and leaves an empty main log.
    for (int k = 1; k <= 6; k++) {
        for (int i = 0; i < 9; i++) log_error("%s", line_for(k).c_str());
        EXPECT_EQ(lines("pelmo.log").size(), 9u) << k; // not yet rotated
        log_error("%s", line_for(k).c_str());
        EXPECT_EQ(logfile("pelmo.log"), "") << k;    // rotated on the tenth
    }
    // Six rotations leave generation 6 in pelmo1.log, 5 in pelmo2.log, 4 in pelmo3.log and 3 in
    // pelmo4.log, hence 7 - g. Generations 1 and 2 have dropped off the end.
    for (int g = 1; g <= 4; g++) {
        auto l = lines("pelmo" + std::to_string(g) + ".log");
        ASSERT_EQ(l.size(), 10u) << g;
        EXPECT_NE(l[0].find("gen-" + std::to_string(7 - g) + " "), std::string::npos) << g;
        EXPECT_EQ(l[0].size(), 12u + 87u);
    }
    EXPECT_FALSE(exists(d.file("pelmo5.log")));
    for (int g = 1; g <= 4; g++) {
        std::string all = read_file(d.file("pelmo" + std::to_string(g) + ".log"));
        EXPECT_EQ(all.find("gen-1 "), std::string::npos);
        EXPECT_EQ(all.find("gen-2 "), std::string::npos);
    }
}

TEST_F(LogTest, LiveCopiesToSubscribers)
{
    start();
    // Channel 7 subscribes before channel 2, yet the copies go out in ascending channel order, as
    // the two checks on fake.writes show.
    logging_on(7);
    logging_on(2);
    EXPECT_EQ(logging(7), 1);
    EXPECT_EQ(logging(5), 0);
    setchan(3);
    log_error("to managers");
    ASSERT_EQ(fake.writes.size(), 2u);
    EXPECT_EQ(fake.writes[0].first, 2);
    EXPECT_EQ(fake.writes[1].first, 7);
    const std::string &w = fake.writes[1].second;
    // A live copy is the word "log ", then the stamped line including its newline, which is why
    // the text compared below ends in \n.
    EXPECT_EQ(w.substr(0, 4), "log ");
    EXPECT_TRUE(stamped(w.substr(4), "[3] Error: to managers\n")) << w;
    // The flag is raised and lowered once for the whole round of copies, not once for each
    // channel.
    EXPECT_EQ(fake.noerrors, (std::vector<int>{1, 0}));
    // Subscriptions outlast a test, as TearDown does not remove them, so each test that adds one
    // has to take it back.
    logging_off(7);
    logging_off(2);
    EXPECT_EQ(logging(7), 0);
    fake.writes.clear();
    log_error("nobody");
    EXPECT_TRUE(fake.writes.empty());
    // Valid channels end at POP_MAXCHAN - 1; this is the first number beyond them.
    EXPECT_EQ(logging_on(POP_MAXCHAN), 0);
    EXPECT_EQ(logging(-1), 0);
}

TEST_F(LogTest, CategoryLinesHaveNoChannelOrWord)
{
    start();
    // A subscriber and a channel number other than 0 are set up so that their absence means
    // something: the line has no "[4]", and channel 1 gets no copy.
    logging_on(1);
    setchan(4);
    EXPECT_EQ(log(SEP_MSG, "retrieving message %d for user '%s'", 5, "ann"), 1);
    auto l = lines("pelmo_msg.log");
    ASSERT_EQ(l.size(), 1u);
    EXPECT_TRUE(stamped(l[0], "retrieving message 5 for user 'ann'")) << l[0];
    EXPECT_EQ(logfile("pelmo.log"), "");
    EXPECT_TRUE(fake.writes.empty());
    // The error category has no file of its own here because separate_logs is not set, so log()
    // refuses it just like the unknown number 99.
    EXPECT_EQ(log(SEP_ERROR, "category not in use"), 0);
    EXPECT_EQ(log(99, "bad category"), 0);
    logging_off(1);
}

TEST_F(LogTest, ChannelStatusEntry)
{
    start();
    // The reference leads to the session that log_channel_status(5) reads. Its memory is shared by
    // the whole program, so it is zeroed before use and again at the end.
    pop3chan &p = *popenv_session(5);
    memset(&p, 0, sizeof p);
    strcpy(p.user, "carol");
    p.state = 4;
    p.bytes_sent = 1234;
    p.slavechan = 2;
    p.incmd = 6;
    p.inmid = 7;
    p.upto = 99;
    p.authchan = 3;
    p.isapop = 1;
    p.intop = 0;
    // This is the state reported by the TCP layer. It differs from p.state so that the two cannot
    // be mixed up: the line shows 9 and then 4 after the user name.
    fake.state = 9;
    EXPECT_EQ(log_channel_status(5), 1);
    std::string all = logfile("pelmo_channel.log");
    // Stamp, the ctime text with its newline, then the status fields.
    ASSERT_GT(all.size(), 12u + 25u);
    EXPECT_TRUE(fits(all.substr(0, 12), STAMP)) << all;
    // The underscore accepts a digit or a blank, as ctime pads a one-digit day with a blank.
    EXPECT_TRUE(fits(all.substr(12, 25), "Aaa Aaa _9 99:99:99 9999\n")) << all;
    // The fields start at 12 + 25 = 37, behind the stamp and the ctime text. The entry closes with
    // an empty line.
    EXPECT_EQ(all.substr(37), " [5]        127.0.0.9                carol 9 4 1234 2 4 6 7 99 3 1 0\n\n");
    EXPECT_NE(all.find(" [5]        127.0.0.9                carol "), std::string::npos) << all;
    EXPECT_EQ(log_channel_status(POP_MAXCHAN), 0);
    memset(&p, 0, sizeof p);
}

TEST_F(LogTest, DeletedFileIsRecreated)
{
    start();
    EXPECT_EQ(check_logfile(), 0);
    // Removing the name does not close the logger's open file, so without the check later lines
    // would go to a file nobody can open by name.
    unlink(d.file("pelmo.log").c_str());
    EXPECT_EQ(check_logfile(), 1);
    EXPECT_TRUE(exists(d.file("pelmo.log")));
    log_error("after recreate");
    EXPECT_NE(logfile("pelmo.log").find("after recreate"), std::string::npos);
    EXPECT_EQ(check_logfile(), 0);
}

TEST_F(LogTest, FlushFlagAndClose)
{
    start();
    set_log_flush(1);
    EXPECT_EQ(log_flush(), 1);
    log_error("flushed at once");
    // The file is read directly and not through logfile(), whose flush would hide whether the flag
    // works.
    EXPECT_NE(read_file(d.file("pelmo.log")).find("flushed at once"), std::string::npos);
    set_log_flush(0);
    EXPECT_EQ(log_flush(), 0);
    EXPECT_EQ(close_log(), 1);
    // Logging after close_log must do no harm, and TearDown will call close_log a second time.
    log_error("dropped after close");
    EXPECT_EQ(read_file(d.file("pelmo.log")).find("dropped"), std::string::npos);
}

TEST_F(LogTest, UnopenableDirectoryDropsLines)
{
    // start() cannot be used because it asserts that inilog succeeds. The logger does not create
    // the missing directory either, as the last check shows.
    ASSERT_EQ(load_conf(d, "log_path " + d.file("missing") + "\n"), 0);
    EXPECT_EQ(inilog(), 0);
    log_error("goes nowhere");
    EXPECT_FALSE(exists(d.file("missing")));
}

// The expected log_data results for one setting: D_TRUE accepts either word, D_SOME only "some",
// and D_TRUE_ONLY only "true".
struct DataCase {
    const char *value;
    int d_true, d_some, d_true_only;
};

TEST_F(LogTest, LogDataModes)
{
    start();
    // Words are found in any case and inside a list, so "some,true" satisfies all three modes. In
    // the last value "true" begins at index 19, too far into the text to be recognised.
    const DataCase cases[] = {
        {"true", 1, 0, 1}, {"TRUE", 1, 0, 1}, {"some", 1, 1, 0},
        {"false", 0, 0, 0}, {"some,true", 1, 1, 1}, {"0123456789012345678true", 0, 0, 0},
    };
    for (const auto &c : cases) {
        // Putting the value straight into the loaded configuration changes this one setting
        // without writing and reading a new file.
        ovc_put(M_LOGDATA, c.value);
        EXPECT_EQ(log_data(D_TRUE), c.d_true) << c.value;
        EXPECT_EQ(log_data(D_SOME), c.d_some) << c.value;
        EXPECT_EQ(log_data(D_TRUE_ONLY), c.d_true_only) << c.value;
        EXPECT_EQ(log_data(D_FALSE), 0);
    }
}

} // namespace
