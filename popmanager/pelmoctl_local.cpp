// The commands that the POP manager client runs itself: saving a new
// manager password, entering a bulletin, the help text, and the test
// commands that add users or hold a POP3 session open slowly.
#include "pelmoctl.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/random.h>
#include <unistd.h>
#include <vector>

#include "ctlpass.h"
#include "log.h"
#include "ov_conf/ov_conf.h"
#include "lib.h"
#include "store.h"
#include "sysutil.h"
#include "vdomain.h"

namespace {

// DOMAINS_MAX counts the newline that fgets keeps, so a domain answer has at most 509 characters
// of its own. SLOW_LINE_MAX is the length of the slow test's command without its newline, and
// SLOW_CHUNK is the read size in bytes that cmd_slow hands to print_replies.
enum { DOMAINS_MAX = 510, SLOW_LINE_MAX = 126, SLOW_CHUNK = 50 };

// A non-negative random int from the system's unpredictable source.
int random_int()
{
    unsigned v = 0;
    while (getrandom(&v, sizeof v, 0) != (ssize_t)sizeof v)
        if (errno != EINTR) break;
    // Clearing the top bit leaves 0 to 2147483647, so the value fits an int and xusers can take it
    // modulo 26 without meeting a negative remainder.
    return (int)(v & 0x7fffffff);
}

// Entries carry no line end; pelmo_help adds it and prints them through "%s", so a percent sign in
// an entry would be plain text. The Xtest and Xusers lines are printed after this table.
const char *HELP[] = {
    "  Abort    Kelp   Aborts current connection from user Kelp",
    "  Abort_chan  n   Aborts current connection on channel n",
    "  Acache_clear    Clears all entries in the authentication cache",
    "  Add_user Kelp   Adds Kelp to list of active users",
    "  Bins     Kelp   Shows status of bin files belonging to Kelp",
    "  Bulletin        Enter a bulletin message for all users.",
    "  Config          List all PELMO's current config settings.",
    "  Del_user Kelp   Remove user Kelp from PELMO's list of users",
    "  Drop     Kelp   Turns Kelp's bin files back into a drop file",
    "  Drop_all        Converts all users bin files back into drop files",
    "  Disable  Kelp   Temporarily prevent user Kelp from connecting",
    "  Enable   Kelp   Allow disabled user Kelp to connect again",
    "  Erase_user Kelp Remove user Kelp from PELMO's list, and delete all Kelps files",
    "  Expire s a      Start a background expire of messages with size>s age>a days",
    "  Flush_Stats     Flush per user stats records to file",
    "  List_current    Lists currently connected users",
    "  List_disabled   Lists currently disabled users",
    "  List_users      Lists active users; those who have accessed PELMO server",
    "  List_users_addresses domain filename Lists addresses of all users in domain and places that list in file filename.",
    "  List_users_drops Kelp                Lists the drop files of all usernames containing 'Kelp'",
    "  List_diff_drops                      Lists all drop files that have changed since new hashing was adopted",
    "  Log_level debug Sets logging level to error/info/debug for pelmo.log file",
    "  Offline         Disables connections to PELMO. Stops users connecting",
    "  Online          Enables connections to PELMO. ",
    "  Password   n    Save new PELMO manager password for this machine",
    "  Rebuild  Kelp   Deletes users message and bin index and rebuilds drop file from bins.",
    "  Rebuild_users   Adds every user with a store or information file to PELMO's list of users",
    "  Reload          Reloads the configuration file",
    "  Sendlog         Echo all info/errordebug mesages as they occur. Abort with ^C",
    "  Shutdown  n     Disables connections, shuts down when cons=0 or after n secs",
    "  Stats\t 'wcard'  Lists per user connection stats from wcard.stats files",
    "  Status          Provides feedback on current status of PELMO server",
    "  ----------------------------------------------------------------------",
    "         Test commands documented here only for completeness:",
    "  Profile         Prints profile of cpu and elapsed time in msecs for key routines",
    "  Prof_init       Re initialises profile counts and averages",
    "  Die             Causes PELMO server to die suddenly.",
    "  Sleep     n     Puts PELMO to sleep for n seconds.",
    "  Testfiles       Determine the number of file handles available (need 2/con)",
};

// The test word of the POP3 server's built-in logins; "" when unusable.
std::string test_word()
{
    std::string w = ovc_get(C_QUINDLE_WORD);
    // A word shorter than four characters counts as not set. The test commands check for "" first,
    // because the word is both the prefix of the account names and the password that test_login
    // sends.
    return w.size() >= 4 ? w : "";
}

// Runs of blanks give no empty words: " a  b.c " yields "a" and "b.c". Only the blank separates; a
// tab stays inside its word. After the last word i becomes npos, from which the next search finds
// nothing and the loop ends.
std::vector<std::string> split_blanks(const std::string &s)
{
    std::vector<std::string> w;
    size_t i = 0;
    while ((i = s.find_first_not_of(' ', i)) != std::string::npos) {
        size_t e = s.find(' ', i);
        w.push_back(s.substr(i, e == std::string::npos ? e : e - i));
        i = e;
    }
    return w;
}

// Reads the domain answer of a bulletin: one line, cut at CR or LF.
std::string read_domains()
{
    char bf[DOMAINS_MAX + 1] = "";
    // End of input leaves an empty answer, which domains_known treats like a bare <cr>: all
    // domains.
    if (!fgets(bf, sizeof bf, stdin)) bf[0] = 0;
    // The rest of an over-long answer is not bulletin text.
    if (bf[0] && !strchr(bf, '\n'))
        for (int c = getchar(); c != EOF && c != '\n'; c = getchar()) {}
    // Cutting at CR as well as LF keeps a CR typed by a terminal client out of the domain name and
    // out of the header line that cmd_bull builds.
    std::string a(bf, strcspn(bf, "\r\n"));
    for (char c : a) printf("{%c}\t%d\n", c, (unsigned char)c);
    return a;
}

// A line "." followed by LF or CR (or by the end of input) ends the text.
bool is_end_line(const std::string &l) { return l[0] == '.' && (l.size() == 1 || l[1] == '\n' || l[1] == '\r'); }

// Writes the bulletin text from standard input to fd, the header line of
// the domain list first; false when a write failed.
bool write_bulletin(int fd, const std::string &header)
{
    // An empty header, used when the bulletin goes to all domains, writes nothing. This return
    // comes before getline has allocated its buffer, so there is nothing to free yet.
    if (!sys_write_all(fd, header.data(), header.size())) {
        filemsg("Error writing to file");
        return false;
    }
    char *bf = nullptr;
    size_t cap = 0;
    bool ok = true;
    for (;;) {
        printf(">");
        fflush(stdout);
        ssize_t n = getline(&bf, &cap, stdin);
        // End of input finishes the text just as the "." line does, and the bulletin is kept.
        if (n <= 0) break;
        // Built with the length getline reports, so a NUL byte inside the line does not cut it
        // short.
        std::string line(bf, (size_t)n);
        if (is_end_line(line)) break;
        if (!sys_write_all(fd, line.data(), line.size())) {
            filemsg("Error writing to file");
            ok = false;
            break;
        }
    }
    // Each way out of the loop is a break, so that getline's buffer is released here in one place.
    // The descriptor stays open for the caller.
    free(bf);
    return ok;
}

// Syncs the bulletin and gives it its final name; false on failure.
bool publish_bulletin(int fd, const std::string &tmp, const std::string &txt)
{
    // The data is synced before the rename, so after a crash the final name does not stand for
    // text that never reached the disk.
    bool ok = fsync(fd) == 0;
    if (!ok) filemsg("Error writing to file");
    // close comes first in the condition, so the descriptor is closed even when fsync failed;
    // testing ok second keeps the error message from appearing twice.
    if (close(fd) != 0 && ok) {
        filemsg("Error writing to file");
        ok = false;
    }
    if (ok && rename(tmp.c_str(), txt.c_str()) != 0) {
        filemsg("Cant rename %s to %s", tmp.c_str(), txt.c_str());
        ok = false;
    }
    // Every failure ends here with the temporary file removed, so the caller has neither a
    // descriptor nor a file left to clean up.
    if (!ok) {
        unlink(tmp.c_str());
        return false;
    }
    // The directory part with its slash: "/b/12.txt" gives "/b/". Without a slash rfind returns
    // npos, npos + 1 is 0, and the empty result is opened as "." below.
    std::string dir = txt.substr(0, txt.rfind('/') + 1);
    int dfd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        // Syncing the directory makes the rename itself durable. Its result is not checked,
        // because the bulletin already has its final name by then.
        fsync(dfd);
        close(dfd);
    }
    return true;
}

// Announces the receivers; false (after the message) when a word of the
// answer is no virtual domain.
bool domains_known(const std::string &domains)
{
    if (domains.empty()) {
        printf("\nBulletin being sent to all domains...\n");
        return true;
    }
    printf("\nBulletin being sent to domains specified...\n");
    for (const std::string &d : split_blanks(domains))
        if (!check_vdomain_exists(d.c_str())) {
            printf("\nDomain %s not found.  Aborting bulletin creation.\n", d.c_str());
            return false;
        }
    return true;
}

// The bulletin being entered; an interrupt removes it and ends the program.
char entry_tmp[1024];

// Runs as a signal handler, so it uses only unlink and _exit, which may be called there; printf,
// free or a std::string could meet their own state half changed. That is also why the path is kept
// in a plain static array.
void drop_entry(int)
{
    if (entry_tmp[0]) unlink(entry_tmp);
    _exit(1);
}

// Writes bulletin n from standard input as "<n>.tmp" and renames it to
// "<n>.txt" once complete and synced; false when it could not be saved.
bool save_bulletin(int n, const std::string &header)
{
    std::string dir = ovc_get(C_BULL_PATH);
    // With no path configured the prefix stays empty and the bulletin lands in the working
    // directory; otherwise exactly one slash is ensured, so "/b" and "/b/" both give "/b/12.tmp"
    // for n = 12.
    if (!dir.empty() && dir.back() != '/') dir += '/';
    std::string tmp = dir + std::to_string(n) + ".tmp", txt = dir + std::to_string(n) + ".txt";
    // O_TRUNC takes over a temporary file left by an earlier run, and O_NOFOLLOW makes the open
    // fail when the name is a symbolic link.
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        filemsg("Cant open file %s", tmp.c_str());
        return false;
    }
    // The path must be in place before the handlers are installed, since drop_entry reads it as
    // soon as a signal arrives.
    ncpy(entry_tmp, tmp.c_str(), sizeof entry_tmp - 1);
    signal(SIGINT, drop_entry);
    signal(SIGTERM, drop_entry);
    signal(SIGHUP, drop_entry);
    bool ok = write_bulletin(fd, header);
    // write_bulletin leaves the descriptor open on failure, so it is closed here. publish_bulletin
    // closes it itself on every path, and the && below skips that call after a failure, so it is
    // never closed twice.
    if (!ok) {
        close(fd);
        unlink(tmp.c_str());
    }
    ok = ok && publish_bulletin(fd, tmp, txt);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    entry_tmp[0] = 0;
    return ok;
}

void print_bulletin_intro()
{
    printf("\nBulletins can either be delivered to all users, or only to users of a\n"
           "particular virtual domain.  You can either press <cr> at this point to have\n"
           "this bulletin delivered to all users, or type in a list of virtual domain\n"
           "names, separated by spaces.  The bulletin will then be delivered to all\n"
           "specified domains.  An appropriate header will be inserted in the bulletin.\n\n"
           "Press <cr>, or type a list of domains:\n");
    fflush(stdout);
}

std::string test_host()
{
    std::string h = ovc_get(C_PELMOCTL_HOST);
    return h.empty() ? pop::tcp_hostname() : h;
}

// Logs into a POP3 session as the test account user with the test word.
bool test_login(int s, const std::string &user)
{
    // Both lines are sent without waiting for the replies; these stay in the socket until the
    // caller's print_replies shows them. The result only tells whether the lines were written, not
    // whether the login was accepted.
    std::string w = test_word();
    return ctl::sock_write(s, "user " + user + "\r\n") && ctl::sock_write(s, "pass " + w + "\r\n");
}

} // namespace

void pelmo_help()
{
    printf("Pelmoctl commands:\n");
    for (const char *l : HELP) printf("%s\n", l);
    printf("  Xtest  n        Add n users named with the test login prefix and the numbers 0 to n\n");
    printf("  Xusers    n     Add n users with randomly generated names\n");
}

int ctl::cmd_pass(int argc, char **argv, int at)
{
    std::string pw;
    if (at + 1 < argc) {
        pw = argv[at + 1];
        // Blanks the argument in the process's own argument area, so that later process listings
        // no longer show the password. The copy in pw has to be taken first.
        memset(argv[at + 1], 0, strlen(argv[at + 1]));
    } else {
        int a = random_int(), b = random_int();
        printf("Generated random password %d%d\r\n", a, b);
        // Joins the same two decimal numbers that were printed above, so the administrator sees
        // exactly the password that is saved.
        pw = std::to_string(a) + std::to_string(b);
    }
    // An empty argument is not passed to save_pass; it is reported as an error and gives status 1.
    int ok = pw.empty() ? 0 : pop::save_pass(pw.c_str(), ovc_get(M_WORK));
    std::fill(pw.begin(), pw.end(), 0);
    printf(ok ? "New password saved ok\r\n" : "Error saving new password\r\n");
    return ok ? 0 : 1;
}

int cmd_bull()
{
    bull_init();
    bull_find();
    // The number is taken before the prompts, from what bull_hbn gives once bull_init and
    // bull_find have run, and both the message and the file names use it.
    int n = bull_hbn() + 1;
    print_bulletin_intro();
    std::string domains = read_domains();
    // An unknown domain ends the command before any file is created, with status 0.
    if (!domains_known(domains)) return 0;
    printf("Creating bulletin %d. Enter text finish with .<cr>\n", n);
    bool headers = ovc_true(M_BULLETIN_HASHEADERS);
    if (headers)
        printf("   (bulletin_hasheaders is TRUE, you CAN specify your own headers before body.\n"
               "   If doing so finish headers with a blank line!\n"
               "   PELMO will add Date:, X-UIDL: and Message-Id: headers. \n"
               "   It will also add From: and Subject: headers if you don't.)\n");
    // The answer "a.com b.com" becomes the line "X-PELMO-Domainlist: a.com b.com". It is written
    // even when own headers are not allowed; that setting only decides whether it is echoed below.
    std::string header = domains.empty() ? "" : "X-PELMO-Domainlist: " + domains + "\n";
    if (headers && !header.empty()) printf(">%s", header.c_str());
    return save_bulletin(n, header) ? 0 : 1;
}

int xusers(int numbered, int n)
{
    std::string word = test_word();
    if (numbered && word.empty()) {
        printf("Error: quindle_word is not set, so there is no test-account prefix\n");
        return 1;
    }
    // Needed for both kinds of names, since each add_user line carries a hash made from this
    // password.
    const char *pw = manager_pass();
    if (!*pw) {
        printf("Error: no manager password is set (use pelmoctl password xyz to set one)\n");
        return 1;
    }
    for (int i = 0; i < n; i++) {
        // Numbered names count from 0, so n = 3 gives the test word followed by 0, 1 and 2. The
        // random form replaces the whole name with nine letters a to z.
        std::string name = word + std::to_string(i);
        if (!numbered) {
            name.clear();
            for (int k = 0; k < 9; k++) name += (char)('a' + random_int() % 26);
        }
        printf("%d ", i);
        fflush(stdout);
        int s = open_session(pop::tcp_hostname(), false);
        if (s < 0) return 0;
        // Each user gets a connection of its own and so a fresh token, which the add_user line has
        // to answer.
        int token = get_token(s);
        if (token < 0) {
            printf("Error: No valid token returned\n");
            close(s);
            return 1;
        }
        ctl::sock_write(s, pelmoxtra_line(pw, token, {"add_user", name}));
        // The quit makes the server close the session, which is what ends print_replies; otherwise
        // it would wait for its ten second limit.
        ctl::sock_write(s, "quit\r\n");
        print_replies(s, 10, false);
        close(s);
    }
    return 0;
}

int cmd_slow(int seconds)
{
    if (test_word().empty()) {
        printf("Error: quindle_word is not set, so there is no test account\n");
        return 1;
    }
    int s = open_session(test_host(), false);
    if (s < 0) return 0;
    test_login(s, test_word() + "slow");
    printf("Enter command:");
    fflush(stdout);
    char bf[SLOW_LINE_MAX + 2] = "";
    if (!fgets(bf, sizeof bf, stdin)) bf[0] = 0;
    ctl::sock_write(s, std::string(bf, strcspn(bf, "\r\n")) + "\r\n");
    // At least one second of pause is used even for 0 or a negative argument, and the small read
    // size makes a long reply take many pauses.
    print_replies(s, 10, false, seconds > 0 ? seconds : 1, SLOW_CHUNK);
    close(s);
    return 0;
}

int cmd_blocktest(int seconds)
{
    if (test_word().empty()) {
        printf("Error: quindle_word is not set, so there is no test account\n");
        return 1;
    }
    int s = open_session(test_host(), false);
    if (s < 0) return 0;
    test_login(s, test_word() + "block");
    ctl::sock_write(s, "retr 1\r\n");
    // Nothing is read during the sleep, so the server's reply to retr piles up in the socket
    // buffers until its writes can go no further. The test for a positive value matters because a
    // negative one would become a huge unsigned time.
    if (seconds > 0) sleep((unsigned)seconds);
    print_replies(s, 10, false);
    close(s);
    return 0;
}
