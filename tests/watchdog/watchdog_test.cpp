// Unit tests of the watchdog: control-file lines and files, pid files and
// markers, dead-log copies, the probes' line judging, the settings reader,
// the upload lines of the manager port, the log's rotation and the dates.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "tcplib2.h"
#include "watchdog/sentrel.h"

namespace {

// Owns a fresh directory for one test and removes it with its contents at the end of the scope.
// The path ends in a slash, so file names are appended directly.
struct TempDir {
    std::string path;
    TempDir()
    {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a string literal.
        char t[] = "/tmp/wdunitXXXXXX";
        path = mkdtemp(t);
        path += "/";
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    // Creates or overwrites a file and returns its full path, so a call can stand directly as the
    // argument of the function under test.
    std::string put(const std::string &name, const std::string &text, mode_t mode = 0644) const
    {
        std::string p = path + name;
        // The stream is a temporary that is closed at the end of this statement, so the text is on
        // disk before the path is returned.
        std::ofstream(p) << text;
        // The mode is set explicitly because the umask would otherwise remove bits such as group
        // write, which the control-file tests depend on.
        chmod(p.c_str(), mode);
        return p;
    }
};

// True for a log date: "dd/mm hh:mm:ss".
bool is_log_date(const std::string &s)
{
    int d, mo, h, mi, se;
    char end;
    // The result must be 5 and not 6: the extra %c catches text after the seconds. As %2d also
    // skips blanks and takes single digits, the length and the separator positions are checked
    // separately.
    return s.size() == 14 && sscanf(s.c_str(), "%2d/%2d %2d:%2d:%2d%c", &d, &mo, &h, &mi, &se, &end) == 5 &&
           s[2] == '/' && s[5] == ' ' && d >= 1 && d <= 31 && mo >= 1 && mo <= 12;
}

// The zone of a mail date "Www, dd Mmm yyyy hh:mm:ss ZONE"; "" when the
// rest does not have that shape.
std::string mail_zone(const std::string &s)
{
    char day[8], mon[8], zone[64];
    int d, y, h, mi, se;
    // All eight fields must be read, so a date without a zone stops at seven and gives "". The
    // widths keep each text within its buffer, with room for the closing null.
    if (sscanf(s.c_str(), "%3s, %2d %3s %4d %2d:%2d:%2d %63s", day, &d, mon, &y, &h, &mi, &se, zone) != 8) return "";
    std::string days = "Sun,Mon,Tue,Wed,Thu,Fri,Sat,", months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    std::string dy = std::string(day).substr(0, 3);
    // The fixed part is 26 characters: "Sun, " 5, "27 " 3, "Dec " 4, "2026 " 5, "10:00:00" 8 and
    // one blank. Comparing the total length also rejects text after the zone.
    if (s.compare(3, 2, ", ") != 0 || days.find(dy + ",") == std::string::npos ||
        months.find(mon) == std::string::npos || strlen(mon) != 3 || s.size() != 26 + strlen(zone))
        return "";
    return zone;
}

// A missing file reads as "", just like an empty one, so tests that must tell them apart use
// access().
std::string slurp(const std::string &p)
{
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// All lines go into one record that starts from the defaults, so later lines work on what earlier
// ones left.
watfile parse(std::initializer_list<const char *> lines)
{
    watfile w;
    for (const char *l : lines) watfile_line(w, l);
    return w;
}

} // namespace

TEST(ControlFile, KeysOnTheirLeadingCharacters)
{
    // Longer spellings such as timeout and pidfile are accepted because the key is recognised by
    // its beginning.
    watfile w = parse({"exec /usr/local/orvane/x_start.sh -a b", "timeout 30", "pidfile /x/y.pid",
                       "rest 20000", "sysadmin root@example.org", "logfile /var/log/x.log"});
    EXPECT_EQ(w.exec, "/usr/local/orvane/x_start.sh -a b");
    EXPECT_EQ(w.time, 30);
    EXPECT_EQ(w.pidf, "/x/y.pid");
    // The value 20000 is cut to the upper limit of 10000.
    EXPECT_EQ(w.rest, 10000);
    EXPECT_EQ(w.sysadmin, "root@example.org");
    EXPECT_EQ(w.logfile, "/var/log/x.log");
    EXPECT_EQ(w.disable, 0);
}

TEST(ControlFile, LineTable)
{
    // The defaults are time 60, rest 5, disable 0 and an empty exec, so a row that expects just
    // these shows a line without effect. One blank ends the key and further blanks belong to the
    // value, as the exec row with two blanks shows.
    struct Case {
        const char *line;
        int time, rest, disable;
        const char *exec;
    } cases[] = {
        {"disable true", 60, 5, 1, ""},
        {"disable yes", 60, 5, 0, ""},
        {"Disable true", 60, 5, 0, ""},
        {"disable true and more", 60, 5, 1, ""},
        {"time", 60, 5, 0, ""},          // no blank: ignored
        {"time abc", 0, 5, 0, ""},       // no number reads as 0
        {"time 15s", 15, 5, 0, ""},      // leading number
        {"rest 7", 60, 7, 0, ""},
        {"exec  two blanks", 60, 5, 0, " two blanks"},
        {"Exec /bin/x", 60, 5, 0, ""},   // case-sensitive
    };
    for (const Case &c : cases) {
        watfile w = parse({c.line});
        EXPECT_EQ(w.time, c.time) << c.line;
        EXPECT_EQ(w.rest, c.rest) << c.line;
        EXPECT_EQ(w.disable, c.disable) << c.line;
        EXPECT_EQ(w.exec, c.exec) << c.line;
    }
    EXPECT_EQ(parse({"time 5", "time 9"}).time, 9); // the later line wins
}

TEST(ControlFile, FileReadStripsCrAndRefusesForeignOrWritableFiles)
{
    TempDir d;
    watfile w;
    // Lines with CR LF endings must give values without the CR, or the command and the mail
    // address would carry it along.
    ASSERT_EQ(watfile_read(d.put("a.wat", "exec /bin/true -x\r\ntime 3\r\nsysadmin a@b\r\n").c_str(), w), 1);
    EXPECT_EQ(w.exec, "/bin/true -x");
    EXPECT_EQ(w.time, 3);
    EXPECT_EQ(w.sysadmin, "a@b");
    watfile g;
    // Mode 0664 lets the group write and 0646 lets others write; each alone is enough to refuse
    // the file.
    EXPECT_EQ(watfile_read(d.put("g.wat", "exec /bin/true\n", 0664).c_str(), g), 0);
    EXPECT_EQ(watfile_read(d.put("o.wat", "exec /bin/true\n", 0646).c_str(), g), 0);
    EXPECT_EQ(watfile_read((d.path + "missing.wat").c_str(), g), 0);
    // Giving a file to another user needs root, so the foreign-owner case is left out for ordinary
    // users.
    if (geteuid() == 0) {
        std::string p = d.put("u.wat", "exec /bin/true\n");
        ASSERT_EQ(chown(p.c_str(), 43210, 43210), 0);
        EXPECT_EQ(watfile_read(p.c_str(), g), 0);
    }
}

TEST(ControlFile, GuessedPidFile)
{
    // The ending after the last dot of the whole command text is replaced, arguments included, so
    // the second case takes its name from the configuration file. Without a dot, .pid is appended.
    EXPECT_EQ(guess_pidf("/usr/local/orvane/pelmo_start.sh"), "/usr/local/orvane/pelmo_start.pid");
    EXPECT_EQ(guess_pidf("/bin/x -i /etc/a.conf"), "/bin/x -i /etc/a.pid");
    EXPECT_EQ(guess_pidf("/bin/x"), "/bin/x.pid");
}

TEST(PidFiles, ReadingAndMarkers)
{
    TempDir d;
    wd.home = d.path;
    // The results to tell apart are the number read, 0 for a file without a leading number, and -1
    // for a file that is not there.
    EXPECT_EQ(minion_getpid(d.put("a.pid", "1234\n").c_str()), 1234);
    EXPECT_EQ(minion_getpid(d.put("b.pid", "abc\n").c_str()), 0);
    EXPECT_EQ(minion_getpid(d.put("c.pid", "").c_str()), 0);
    EXPECT_EQ(minion_getpid((d.path + "none.pid").c_str()), -1);
    // A .go file beside the absent pid file changes the answer from -1 to 1.
    d.put("gone.go", "");
    EXPECT_EQ(minion_getpid((d.path + "gone.pid").c_str()), 1);
    // The file exists and holds a number, but its name lacks the .pid ending, so the answer is
    // still -1.
    EXPECT_EQ(minion_getpid(d.put("nopid", "55\n").c_str()), -1);

    EXPECT_EQ(marker_path("/a/b/pelmo.pid", ".exit"), "/a/b/pelmo.exit");
    EXPECT_EQ(marker_path("/a/b/pelmo", ".exit"), "");
    mkdir((d.path + "a").c_str(), 0755);
    // The marker takes the pid file's name with the ending .exit and holds the text "exit". The
    // result tells whether it could be written: 1 here, 0 below where the directory does not
    // exist.
    EXPECT_EQ(minion_kill(77, (d.path + "a/pelmo.pid").c_str()), 1);
    EXPECT_EQ(slurp(d.path + "a/pelmo.exit"), "exit");
    EXPECT_EQ(minion_kill(77, (d.path + "nodir/pelmo.pid").c_str()), 0);
}

TEST(PidFiles, AddStoresPidsAndSuspends)
{
    // The list head is global, so the test starts from an empty list to make the positions below
    // predictable.
    minion1 = nullptr;
    minion_add(20, 20000, "/bin/a", "", "", "/x/a.pid", -3, "a.wat", 0, 0);
    // The given -3 is stored as -1, and so is 321 for the next entry, while -9 further down is
    // kept as given.
    EXPECT_EQ(minion1->mespawn, -1);
    EXPECT_EQ(minion1->rest, 10000);
    minion_add(20, 5, "/bin/b", "", "", "/x/b.pid", 321, "b.wat", 0, 1);
    EXPECT_EQ(minion1->mespawn, -1);
    EXPECT_EQ(minion1->ignore, 1);
    EXPECT_EQ(minion1->next->dfile, "/bin/a"); // new entries go to the head
    minion_add(20, 5, "/bin/c", "", "", "/x/c.pid", -9, "c.wat", 0, 0);
    EXPECT_EQ(minion1->mespawn, -9);
    mlist *found = nullptr;
    EXPECT_EQ(minion_findpid("nosuch", 0, &found), -100);
    // The list now runs c, b, a, so the entry for b is the second one.
    EXPECT_EQ(find_entry("b"), minion1->next);
    while (mlist *m = minion1) {
        // The head moves on before the entry is deleted, since its next pointer cannot be read
        // afterwards. The loop ends with a null head, which leaves the list empty for other tests.
        minion1 = m->next;
        delete m;
    }
}

TEST(DeadLog, CopyNamedAfterDeathAndBaseName)
{
    TempDir d;
    wd.home = d.path;
    // The name is built from the home directory, "d_", the death count and the log's base name up
    // to its first dot, so pelmo.log.1 with count 3 gives d_3pelmo.ded.
    EXPECT_EQ(deadlog_name("/var/log/x/trelk.log", 4), d.path + "d_4trelk.ded");
    EXPECT_EQ(deadlog_name("pelmo.log.1", 3), d.path + "d_3pelmo.ded");
    EXPECT_EQ(deadlog_name("/var/log/x/plain", 1), d.path + "d_1plain.ded");
    std::string log = d.put("trelk.log", "line one\nline two\n");
    // The older copy is longer than the new log, so a copy that did not cut the file first would
    // leave a visible tail.
    d.put("d_4trelk.ded", "older copy, longer than the new one\n");
    minion_copylog(log.c_str(), 4);
    EXPECT_EQ(slurp(d.path + "d_4trelk.ded"), "line one\nline two\n");
    minion_copylog((d.path + "missing.log").c_str(), 5);
    // A missing log must not leave an empty copy behind.
    EXPECT_NE(access((d.path + "d_5missing.ded").c_str(), F_OK), 0);
}

TEST(Probe, FirstWholeLineJudged)
{
    // The line ends at the first CR or LF and the rest of what was received is dropped.
    EXPECT_EQ(probe_line("220 host TRELK ESMTP\r\n250 more\r\n"), "220 host TRELK ESMTP");
    EXPECT_EQ(probe_line("+OK PELMO\r"), "+OK PELMO");
    EXPECT_EQ(probe_line("\r\n"), "");
    // A name alone is not enough. TRELK needs a reply such as 220, so "554 TRELK busy" fails;
    // PELMO needs +OK at the start; hash must begin the line and be followed by a plain number, so
    // "hash 12a" fails.
    struct Case {
        const char *expected, *line;
        int match;
    } cases[] = {
        {"TRELK", "220 wdhost TRELK ESMTP Mail Server", 1},
        {"TRELK", "554 TRELK busy", 0},
        {"TRELK", "220 wdhost ESMTP", 0},
        {"TRELK", "220-TRELK", 1},
        {"PELMO", "+OK PELMO ready", 1},
        {"PELMO", "-ERR PELMO", 0},
        {"PELMO", "+OK other server", 0},
        {"PELMO", "PELMO +OK ", 0},
        {"hash", "hash 12345", 1},
        {"hash", "hash", 0},
        {"hash", "hash 12a", 0},
        {"hash", "xhash 1", 0},
        {"hash", "the hash 1", 0},
        {"* OK", "* OK IMAP ready", 1},
        {"* OK", "x * OK", 0},
    };
    for (const Case &c : cases) EXPECT_EQ(probe_match(c.expected, c.line), c.match) << c.expected << " / " << c.line;
}

TEST(Watch, DeathSuffixFollowsLastDigit)
{
    struct Case {
        int n;
        const char *s;
    } cases[] = {{1, "st"}, {2, "nd"}, {3, "rd"}, {4, "th"}, {10, "th"}, {11, "st"}, {12, "nd"}, {13, "rd"}, {22, "nd"}, {100, "th"}};
    for (const Case &c : cases) EXPECT_STREQ(death_suffix(c.n), c.s) << c.n;
}

TEST(Watch, IsAlive)
{
    EXPECT_EQ(minion_isalive(getpid()), 1);
    // Process 1 exists but must not count as a living service; 1 is also what minion_getpid gives
    // when it finds a .go file.
    EXPECT_EQ(minion_isalive(1), 0);
    // For kill(), zero and negative numbers address process groups and not one process, so they
    // must count as not alive.
    EXPECT_EQ(minion_isalive(0), 0);
    EXPECT_EQ(minion_isalive(-5), 0);
    EXPECT_EQ(minion_isalive(4194304 + 17), 0); // beyond any pid
}

// The settings come from the configuration library's reading of the file:
// exact key names, the first value of a single-valued key, list values,
// #include files, fallbacks and defaults of the key table, and its
// warnings in the log.
TEST(Settings, ReaderTable)
{
    TempDir d;
    std::string conf = d.put("c.conf",
                             "# comment\n"
                             "sentrel_path\t /srv/wd\n"
                             "work_path /var/orvane/work/\n"
                             "corvel_path\t/srv/lists\n"
                             "ovsvr_port 7200\n"
                             "sentrel_nolisten TRUE\n"
                             "timezone +1200\n"
                             "timezone -0300\n"
                             "manager_ip_address 10.0.0.*,\t192.168.1.1\n"
                             "manager_ip_address 127.0.0.1\n"
                             "sentrel_pathx /later/\n");
    // wd is global and is put back to its defaults before a reading, so values from an earlier
    // file or test cannot pass for new ones.
    wd = wd_settings();
    // The reader's warnings reach standard output through the log, so the output is captured to
    // look for them.
    testing::internal::CaptureStdout();
    ASSERT_EQ(gethome_from(conf.c_str()), 1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Unknown ini file setting {sentrel_pathx} ignored"), std::string::npos) << out;
    EXPECT_NE(out.find("Duplicate lines for non  multi setting 0 {timezone=-0300} ignored"), std::string::npos)
        << out;
    // The home directory gains a closing slash while work_path loses the one it had, and code that
    // joins names relies on that difference.
    EXPECT_EQ(wd.home, "/srv/wd/");
    EXPECT_EQ(wd.work_path, "/var/orvane/work");
    EXPECT_EQ(wd.corvel_path, "/srv/lists");
    EXPECT_EQ(wd.snport, 7200);
    EXPECT_EQ(wd.nolisten, 1);
    EXPECT_EQ(wd.timezone, "+1200");
    // Values from repeated lines and from comma or tab lists are joined into one text with single
    // blanks, in file order.
    EXPECT_EQ(wd.managers, "10.0.0.* 192.168.1.1 127.0.0.1");
    EXPECT_EQ(sentrel_log(), "/var/orvane/work/sentrel"); // log_path falls back to work_path
    wd.log_path = "/var/log/o";
    EXPECT_EQ(sentrel_log(), "/var/log/o/sentrel");

    // An included file's keys count.
    d.put("inc.conf", "sentrel_path /inc/wd/\novsvr_port 7300\nmanager_ip_address 10.1.1.1\n");
    wd = wd_settings();
    EXPECT_EQ(gethome_from(d.put("i.conf", "work_path /w\n#include " + d.path + "inc.conf\n").c_str()), 1);
    EXPECT_EQ(wd.home, "/inc/wd/");
    EXPECT_EQ(wd.snport, 7300);
    EXPECT_EQ(wd.managers, "10.1.1.1");

    // Without sentrel_path the directory is the one the servers use: pelmo_path.
    wd = wd_settings();
    // A sentrel_path line without a value counts as not set, so the fallback to pelmo_path applies
    // here too.
    EXPECT_EQ(gethome_from(d.put("m.conf", "work_path /w\npelmo_path /p\nsentrel_path\n").c_str()), 1);
    EXPECT_EQ(wd.home, "/p/");
    EXPECT_EQ(wd.snport, 7110);
    EXPECT_EQ(wd.nolisten, 0);
    EXPECT_EQ(wd.managers, ""); // no manager_ip_address: not the key table's "every address"
    EXPECT_EQ(wd.timezone, "");
    EXPECT_EQ(gethome_from((d.path + "none.conf").c_str()), 0);
    // A backslash at the end of a line does not join it to the next one, and a home directory that
    // ends in it gets no slash added.
    EXPECT_EQ(gethome_from(d.put("s.conf", "sentrel_path /a\\\n").c_str()), 1);
    EXPECT_EQ(wd.home, "/a\\");
    wd = wd_settings();
}

TEST(Manager, TokensUploadLinesAndFiles)
{
    std::vector<std::string> w;
    EXPECT_EQ(token_split("tail  orvane.log 20", w, 5), 3);
    EXPECT_EQ(w, (std::vector<std::string>{"tail", "orvane.log", "20"}));
    // The result counts all words, 7 here, although no more than the allowed 5 are stored, so a
    // caller can notice surplus words.
    EXPECT_EQ(token_split("a b c d e f g", w, 5), 7);
    EXPECT_EQ(w.size(), 5u);
    // The results are 1 for a data line, 0 for the end line and -1 for other input. Just one blank
    // after "data" is removed, so "data  lead" keeps a leading blank and indentation survives an
    // upload.
    struct Case {
        const char *line;
        int r;
        const char *text;
    } cases[] = {{"data x y", 1, "x y"}, {"data ", 1, ""}, {"data", 1, ""}, {"data  lead", 1, " lead"},
                 {"dataend", 0, ""}, {"dataend more", 0, ""}, {"dat", -1, ""}, {"datax", -1, ""}, {"", -1, ""}};
    for (const Case &c : cases) {
        std::string text;
        EXPECT_EQ(upload_line(c.line, text), c.r) << c.line;
        // The text has a meaning just for data lines, so it is not compared for the other results.
        if (c.r == 1) {
            EXPECT_EQ(text, c.text) << c.line;
        }
    }
    wd = wd_settings();
    wd.home = "/srv/wd/";
    wd.corvel_path = "/srv/lists";
    // The directory depends on the file: control files lie in the home directory, list data in
    // corvel_path and the configuration in /etc. Unlisted names and names with a path part give
    // "".
    EXPECT_EQ(ovsvr_file("trelk.wat"), "/srv/wd/trelk.wat");
    EXPECT_EQ(ovsvr_file("lists.dat"), "/srv/lists/lists.dat");
    EXPECT_EQ(ovsvr_file("orvane.conf"), "/etc/orvane.conf");
    EXPECT_EQ(ovsvr_file("other.wat"), "");
    EXPECT_EQ(ovsvr_file("../trelk.wat"), "");
    wd = wd_settings();
}

TEST(Log, RotationAfterHalfAMegabyte)
{
    TempDir d;
    wd = wd_settings();
    wd.work_path = d.path;
    // The count of logged bytes outlives a test, so it is restarted to keep earlier lines from
    // bringing the rotation forward.
    log_reset();
    // This file is shorter than 100 bytes, so the loop below can tell it from the rotated log that
    // must replace it.
    d.put("sentrel.old", "an older rotated log\n");
    std::string text(500, 'x');
    int lines = 0;
    // Text still in the buffer is written before descriptor 1 is redirected, or it would be lost
    // in /dev/null.
    fflush(stdout);
    int saved = dup(1); // the lines go to standard output too: not here
    FILE *nul = fopen("/dev/null", "w");
    dup2(fileno(nul), 1);
    while (access((d.path + "sentrel.old").c_str(), F_OK) == 0 && slurp(d.path + "sentrel.old").size() < 100) {
        qlog("%s", text.c_str());
        // With at least 500 bytes a line, 524288 are passed after 1049 lines at most, so this
        // bound ends the loop if no rotation happens.
        ASSERT_LT(++lines, 2000);
    }
    // Flushed again before the switch back, so that remaining test lines do not appear on the real
    // output.
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    fclose(nul);
    // 524288 bytes were passed: the log went to sentrel.old, the count restarted
    EXPECT_GT(slurp(d.path + "sentrel.old").size(), 524288u);
    // Rotation leaves no current log; the next logged line creates it.
    EXPECT_EQ(access((d.path + "sentrel.log").c_str(), F_OK), -1);
    log("next line");
    std::string now = slurp(d.path + "sentrel.log");
    EXPECT_NE(now.find(" next line\n"), std::string::npos);
    ASSERT_GT(now.size(), 14u);
    EXPECT_TRUE(is_log_date(now.substr(0, 14))) << now;
    // Comparing everything after the 14 characters of the date shows that the new file holds this
    // one line and nothing of the old log.
    EXPECT_EQ(now.substr(14), " next line\n");
    wd = wd_settings();
}

TEST(Dates, MailDateZone)
{
    // A configured zone goes into the date as it stands, ahead of the system's zone.
    wd.timezone = "+1200";
    EXPECT_EQ(mail_zone(rcvd_date()), "+1200") << rcvd_date();
    wd.timezone.clear();
    struct Case {
        // TZ counts hours west of Greenwich as positive, the reverse of a mail date, so EST5
        // becomes -0500 and IST-5:30 becomes +0530.
        const char *tz, *zone;
    } cases[] = {{"EST5", "-0500"}, {"IST-5:30", "+0530"}, {"UTC0", "+0000"}};
    for (const Case &c : cases) {
        setenv("TZ", c.tz, 1);
        // tzset makes the C library take over the changed variable; the pair after the loop does
        // the same to go back to the system's zone.
        tzset();
        EXPECT_EQ(mail_zone(rcvd_date()), c.zone) << rcvd_date();
    }
    unsetenv("TZ");
    tzset();
    EXPECT_TRUE(is_log_date(log_date())) << log_date();
    EXPECT_FALSE(is_log_date("2026-12-27 10:00"));
    EXPECT_EQ(mail_zone("Sun, 27 Dec 2026 10:00:00"), "");
}

TEST(Alert, ServiceLineDotStuffed)
{
    EXPECT_EQ(alert_line("/bin/srv -x", "DATE"), std::string("/bin/srv -x running on ") + tcp_hostname() +
                                                      " terminated at time:DATE.");
    // In SMTP a line with a single dot ends the message, so a leading dot is doubled. Searching
    // backwards from position 0 compares just the start of the text.
    EXPECT_EQ(alert_line(".hidden", "D").rfind("..hidden running on ", 0), 0u);
}

TEST(Probe, PlanByExecTextAndRestartPortByPidFile)
{
    // The words are looked for anywhere in the command and in either case, so CORVEL and PM.sh
    // match too. A command that matches nothing gets an empty plan and no probe.
    struct Case {
        const char *exec;
        std::vector<int> ports;
    } cases[] = {
        {"/opt/o/trelk -i /etc/orvane.conf", {25}},
        {"/opt/o/ov_start.sh", {25}},
        {"/opt/o/CORVEL", {7111}},
        {"/opt/o/cv_run", {7111}},
        {"/opt/o/pelmo_start.sh", {110}},
        {"/opt/o/PM.sh", {110}},
        {"/opt/o/imvane", {143}},
        {"/opt/o/imapdsvc", {143}},
        {"/opt/o/trelk_pm.sh", {25, 110}}, // probed twice, the POP3 probe decides
        {"/usr/bin/python3 /srv/x.py", {}},
    };
    for (const Case &c : cases) {
        std::vector<int> ports;
        for (const wd_probe &p : probe_plan(c.exec)) ports.push_back(p.port);
        // The order of the ports is compared as well, because it decides which probe has the last
        // word.
        EXPECT_EQ(ports, c.ports) << c.exec;
    }
    EXPECT_STREQ(probe_plan("trelk")[0].expected, "TRELK");
    EXPECT_STREQ(probe_plan("pm")[0].expected, "PELMO");
    EXPECT_STREQ(probe_plan("cv")[0].expected, "hash");
    // The whole path is searched, directories included, and 0 means that no port belongs to the
    // service.
    EXPECT_EQ(service_port("/srv/wd/trelk.pid"), 25);
    EXPECT_EQ(service_port("/srv/pelmo/trelk.pid"), 110); // the later match decides
    EXPECT_EQ(service_port("/srv/wd/corvel.pid"), 7111);
    EXPECT_EQ(service_port("/srv/wd/x.pid"), 0);
}
