// Setup program: upgrade and removal of an installation, the inetd
// configuration changes and their undoing, the submission stub in place of
// the system's sendmail command, and the stopping of running services.
#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "mailid/mailid.h"
#include "pelmo/ctlpass.h"
#include "pelmo/log.h"
#include "setup/setup.h"

namespace {

// Upgrades or removes an installation and makes or undoes its changes to inetd.conf and the
// sendmail command. do_upgrade and do_remove drive the work: each loads the existing settings into
// st through find_config and checks the paths before any server is stopped, and servers are
// stopped before files are replaced or removed. The inetd edits rewrite the whole text in memory
// and leave a backup, which restore_inetd later compares with to know which lines to bring back.
// For sendmail, the saved copy under its _old name is itself the sign that the stub has been
// installed.
const char *inetd_conf = "/etc/inetd.conf";
const char *inetd_old = "/etc/inetd.conf_old";
const char *sm_path = "/usr/sbin/sendmail";
const char *sm_old = "/usr/sbin/sendmail_old";
const char *sm_pidf = "/var/run/sendmail.pid";

// A line of nothing but line ends gives an empty string, because npos + 1 wraps to 0. "pop3\r\n"
// gives "pop3".
std::string no_eol(const std::string &l) { return l.substr(0, l.find_last_not_of("\r\n") + 1); }

// Runs the distribution's inetd reload script by its full path.
void run_fixinetd()
{
    // The script is looked for in the current directory, so setup has to run from the
    // distribution's directory. If that directory cannot be determined, no reload is tried.
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return;
    send_cmd({"/bin/sh", std::string(cwd) + "/fixinetd.sh"});
    sleep(1);
}

// Replaces inetd.conf by text, keeping the old file as the backup; both
// keep the old file's owner and mode.
bool replace_inetd(const std::string &old, const std::string &text)
{
    struct stat sb {};
    // lstat looks at the name itself, so a symbolic link is refused; writing a new file under that
    // name would otherwise replace the link.
    if (lstat(inetd_conf, &sb) != 0 || !S_ISREG(sb.st_mode)) return false;
    // The backup comes first: if it cannot be written, inetd.conf has not been touched yet.
    if (!safe_write(inetd_old, old, sb.st_uid, sb.st_gid, sb.st_mode & 07777)) return false;
    return safe_write(inetd_conf, text, sb.st_uid, sb.st_gid, sb.st_mode & 07777);
}

// Every path read or answered must be one the setup can hand to commands.
bool paths_ok()
{
    const std::string *p[] = {&st.pelmo_path, &st.trelk_path, &st.corvel_path, &st.sentrel_path, &st.work_path,
                              &st.log_path,   &st.bull_path,  &st.stats_path};
    for (auto *x : p) {
        std::string s = *x;
        size_t i = s.find_first_not_of(" \t");
        // An empty or all-blank value counts as not set and passes.
        if (i == std::string::npos) continue;
        // Leading blanks are skipped only for the blank search: "/usr/my mail" is refused for its
        // inner blank, while path_ok judges the whole value, leading blanks included.
        if (s.find_first_of(" \t", i) != std::string::npos || !path_ok(s)) {
            xpmsg("Sorry we do not support paths with spaces in them.\n");
            xpmsg("The path (%s) in %s cannot be used; nothing was changed.\n", s.c_str(), st.pelmo_conf.c_str());
            return false;
        }
    }
    return true;
}

// Leaves a request and does not wait for corvel to end. The file holds the current time in
// seconds; callers that go on to replace or remove things pause afterwards.
int shutdown_corvel()
{
    std::string path = st.sentrel_path + "/corvel.exit";
    if (!safe_write(path, std::to_string(time(nullptr)) + "\n", 0, 0, 0644)) {
        xpmsg("Can't create corvel exit file {%s}\n", path.c_str());
        return 0;
    }
    return 1;
}

// A missing or empty pid file means there is nothing to stop. If the user declines, both process
// and pid file are left alone.
void shutdown_sentrel()
{
    std::string pidf = st.sentrel_path + "/sentrel.pid";
    std::string data;
    if (!read_file(pidf, data) || data.empty()) return;
    pid_t pid = (pid_t)atoi(data.c_str());
    // The number may have passed to an unrelated process since the file was written, so it is
    // checked before a signal is sent.
    if (!pid_is(pid, st.sentrel_path + "/sentrel")) {
        xpmsg("%s names no running sentrel: removing it\n", pidf.c_str());
        unlink(pidf.c_str());
        return;
    }
    if (!user_ok("Shall I stop sentrel process", 1)) return;
    kill(pid, SIGTERM);
    // Waits up to 50 times 0.1 seconds, 5 seconds in all. Signal 0 sends nothing and only tests
    // that the process exists; pid_is ends the wait if another program has taken the number.
    for (int i = 0; i < 50 && kill(pid, 0) == 0 && pid_is(pid, st.sentrel_path + "/sentrel"); i++) usleep(100000);
    unlink(pidf.c_str());
}

void stub_copy()
{
    // The mode is set only after a successful copy, so a failed one does not alter the file
    // already there.
    if (do_execopy("sendmail", "/usr/sbin")) chmod(sm_path, 0755);
}

void show_stub_text(bool upgrade)
{
    const char *n = mailid_get(MAILID_NAME);
    xpmsg("\nImportant! \n");
    xpmsg("\nSendmail needs to be replaced by a 'stub' to stop it running at startup.\n");
    if (upgrade) xpmsg("as we need to replace the sendmail daemon.\n");
    else xpmsg("as %s replaces the sendmail daemon.\n", n);
    xpmsg("The stub allows UNIX commands like 'mail' to continue to function.\n");
    xpmsg("Your old sendmail exe will be saved as %s and the new stub\n", sm_old);
    xpmsg("which talks to the %s servers will run in its place.\n", n);
    xpmsg("NB: For %s to run you must answer yes to the following question. \n", n);
}

// Deletes nothing, it only lists the directories that remain, for the user to clear by hand.
void remove_messages()
{
    xpmsg("\n%s is using files in these directories:\n", st.dapps.c_str());
    // Prints a directory only if it is set and cond holds. The callers use cond to avoid repeats:
    // with trelk, sentrel and corvel all in the pelmo directory, that directory is shown once, as
    // pelmo's.
    auto show = [](const char *f, const std::string &v, bool cond) {
        if (cond && !v.empty()) xpmsg(f, v.c_str());
    };
    show("     drop files:    %s\n", st.drop_path, true);
    show("     pelmo files:    %s\n", st.pelmo_path, true);
    show("     Main files:    %s\n", st.trelk_path, st.trelk_path != st.pelmo_path);
    show("     sentrel files:    %s\n", st.sentrel_path, st.sentrel_path != st.trelk_path);
    show("     corvel files:    %s\n", st.corvel_path, st.corvel_path != st.trelk_path);
    show("     work files:    %s\n", st.work_path, st.work_path != st.pelmo_path);
    show("     bin files:    %s\n", st.bin_path, true);
    show("     log files:    %s\n", st.log_path, st.log_path != st.work_path);
    show("     stat files:    %s\n", st.stats_path, true);
    xpmsg("As you may have other files in these directories it is probably safest\n");
    xpmsg("for you to delete the %s files by hand.\n", st.dapps.c_str());
    xpmsg("\nRemoval complete\n");
}

// The reverse of install_stub: renaming the saved program over the stub replaces it in one step.
// The second rename undoes the one in make_orvane_init, which was done only on rc.d systems, hence
// the check that the file exists.
void restore_sendmail()
{
    if (!st.dotrelk || !file_exists(sm_old)) return;
    if (!user_ok("Shall I restore the original copy of sendmail", 1)) return;
    if (rename(sm_old, sm_path) != 0) log_error("Error restoring original sendmail\n");
    else xpmsg("sendmail restored\n");
    if (file_exists("/etc/rc.d/init.d/sendmail.init_old") &&
        rename("/etc/rc.d/init.d/sendmail.init_old", "/etc/rc.d/init.d/sendmail.init") != 0)
        log_error("Error restoring sendmail.init\n");
}

void upgrade_password()
{
    char pass[CTLPASS_MAX + 1];
    // Only whether a stored password can be read matters here, so the buffer is cleared and the
    // user is not asked. Otherwise a new one is requested, with st.mpass as the default answer.
    if (pop::get_pass(pass, st.work_path.c_str())) {
        memset(pass, 0, sizeof pass);
        return;
    }
    xpmsg("Manager passwords are now encrypted and stored in a seperate file ctlpass.dat\n");
    xpmsg("so now is a good time to change your password.\n");
    std::string p = user_pass_ask("New manager password", st.mpass);
    if (!pop::save_pass(p.c_str(), st.work_path.c_str()))
        log_error("Could not save the manager password in %s\n", st.work_path.c_str());
}

// If the user declines, nothing is started and the hints on checking the servers are left out, as
// they make sense only with the servers running.
void upgrade_start()
{
    std::string q = "Shall I start " + st.dapps + " now";
    if (!user_ok(q.c_str(), 1)) return;
    start_services();
    xpmsg("\nTry command:    pelmoctl status     to check PELMO is running correctly\n");
    if (st.dotrelk) xpmsg("Try command:    trelkctl status    to check TRELK is running correctly\n");
    xpmsg("\nCheck file      %s%cpelmo.log    for errors on startup\n", st.log_path.c_str(), '/');
    if (st.dotrelk) xpmsg("Check file      %s%ctrelk.log    for errors on startup\n", st.log_path.c_str(), '/');
    if (st.docorvel) xpmsg("Check file      %s%ccorvel.log    for errors on startup\n", st.log_path.c_str(), '/');
}

} // namespace

// 0 stands for no usable pid: the file is missing or does not start with a number. atoi stops at
// the first non-digit, so "812\n/usr/sbin/sendmail -bd" gives 812.
pid_t sendmail_pid()
{
    std::string data;
    if (!read_file(sm_pidf, data)) return 0;
    return (pid_t)atoi(data.c_str());
}

void kill_sendmail(const char *question)
{
    pid_t pid = sendmail_pid();
    if (pid == 0) return;
    // Both names are accepted because install_stub may have renamed the program. A pid that
    // belongs to neither is stale, and only the file is removed.
    if (!pid_is(pid, sm_path) && !pid_is(pid, sm_old)) {
        xpmsg("%s names no running sendmail (%d): removing it\n", sm_pidf, (int)pid);
        unlink(sm_pidf);
        return;
    }
    if (!user_ok(question, 1)) return;
    kill(pid, SIGTERM);
    unlink(sm_pidf);
}

// Gives 0 when the user declines or the old program cannot be renamed, and in both cases the
// system's sendmail stays as it was.
int install_stub(bool upgrade)
{
    // With a saved copy present, the file at sm_path is taken to be the stub. Renaming again would
    // overwrite the saved original with the stub, so only the stub is refreshed.
    if (file_exists(sm_old)) {
        xpmsg("Updating postshim\n");
        stub_copy();
        if (upgrade) xpmsg("Your old sendmail exe is still located at %s\n", sm_old);
        return 1;
    }
    show_stub_text(upgrade);
    char q[400];
    snprintf(q, sizeof q,
             upgrade ? "Shall I rename %s as %s and replace it with the stub"
                     : "Shall I rename %s as %s and replace it with a stub",
             sm_path, sm_old);
    if (!user_ok(q, 1)) return 0;
    // ENOENT means the system had no sendmail to save; the stub is still put in, but no _old copy
    // then exists.
    if (rename(sm_path, sm_old) != 0 && errno != ENOENT) {
        log_error("Error renaming %s as %s\n", sm_path, sm_old);
        return 0;
    }
    stub_copy();
    return 1;
}

// Uses the installed pelmoctl with the installed configuration, so it must run before the program
// files are replaced and before do_remove deletes the configuration file.
void stop_pelmo()
{
    xpmsg("\n***\nStopping current version of PELMO\n");
    send_cmd({st.pelmo_path + "/pelmoctl", "-i", st.pelmo_conf, "shutdown", "10"});
    xpmsg("***\n");
}

void stop_trelk()
{
    xpmsg("\n***\nStopping current version of TRELK\n");
    send_cmd({st.trelk_path + "/trelkctl", "shutdown", "10"});
    xpmsg("***\n");
}

void stop_corvel()
{
    xpmsg("\n***\nStopping current version of Corvel\n");
    shutdown_corvel();
    xpmsg("***\n");
}

void stop_sentrel()
{
    xpmsg("\n***\nStopping current version of Sentrel\n");
    shutdown_sentrel();
    xpmsg("***\n");
}

// Gives 1 only if the file was rewritten, so 0 covers both nothing to do and failure. A service
// line left active would keep inetd on the port that the new server has to bind.
int fix_inetd()
{
    std::string data;
    if (!read_file(inetd_conf, data)) return 0;
    std::string out;
    bool changed = false;
    for (const std::string &l : raw_lines(data)) {
        // first_word lower-cases, so "POP3" matches as well. An already commented line has "#pop3"
        // as its first word and gets no second mark.
        std::string w = first_word(l);
        const char *msg = nullptr;
        if (w == "pop3" || w == "pop-3") msg = "Commenting out pop-3 or pop3 line from inetd.conf\n";
        else if (st.dotrelk && w == "smtp") msg = "Commenting out smtp line from inetd.conf\n";
        else if (st.doimvane && w == "imap") msg = "Commenting out imap line from inted.conf\n";
        if (msg) {
            xpmsg("%s", msg);
            // No blank after the mark: restore_inetd recognises the line by first words such as
            // "#pop3".
            out += "#" + l;
            changed = true;
        } else {
            out += l;
        }
    }
    // Imvane's imapd is itself run by inetd through tcpd, so the old imap line is commented out
    // above and a new one is added. The newline check keeps the entry from being joined to an
    // unfinished last line.
    if (st.doimvane) {
        xpmsg("Creating a new imap line in inetd.conf\n");
        if (!out.empty() && out.back() != '\n') out += "\n";
        out += "imap\tstream\ttcp\tnowait\troot\t/usr/sbin/tcpd\t" + st.pelmo_path + "/imapd\n";
        changed = true;
    }
    if (!changed) return 0;
    if (!replace_inetd(data, out)) {
        printf("%s: %s\n", inetd_conf, strerror(errno));
        return 0;
    }
    xpmsg("Modified /etc/inetd.conf, Before %s will run inetd process must reload .conf file\n", st.dapps.c_str());
    xpmsg("I will try to send it a -HUP signal using two approaches, due to variations in ps parameters.\n");
    xpmsg("If both fail %s will give a cant bind error on startup and you will have to do it by hand :-)\n",
          st.dapps.c_str());
    run_fixinetd();
    return 1;
}

// Only lines found active in the backup are uncommented. Gives 1 when inetd.conf was rewritten, 0
// when nothing changed or a file operation failed.
int restore_inetd()
{
    std::string data, backup;
    if (!read_file(inetd_conf, data)) {
        log_error("Error opening inetd.conf\n");
        return 0;
    }
    // Holds the backup's lines without line ends. A line the administrator had already commented
    // out stands there as "#pop3 ...", so its plain form is not found and it stays commented.
    // Without a backup the set is empty and no line is uncommented.
    std::set<std::string> orig;
    if (read_file(inetd_old, backup))
        for (const std::string &l : raw_lines(backup)) orig.insert(no_eol(l));
    xpmsg("Scannting inetd.conf for ");
    if (st.dotrelk) xpmsg("#smtp ");
    if (st.doimvane) xpmsg("#imap imap ");
    xpmsg("#pop3 and #pop-3 lines...\n");
    std::string out;
    bool changed = false;
    for (const std::string &l : raw_lines(data)) {
        std::string w = first_word(l);
        const char *msg = nullptr;
        if (w == "#pop3" || w == "#pop-3") msg = "Restoring pop-3 or pop3 line from inetd.conf\n";
        else if (st.dotrelk && w == "#smtp") msg = "Restoring smtp line from inetd.conf\n";
        else if (st.doimvane && w == "#imap") msg = "Restoring original imap line in inetd.conf\n";
        // The imapd path tells the line added by fix_inetd from another imap entry, which is kept.
        // It is dropped here, before the uncommenting below can bring back the original.
        if (st.doimvane && w == "imap" && l.find(st.pelmo_path + "/imapd") != std::string::npos) {
            xpmsg("Removing previously added imap line from inetd.conf\n");
            changed = true;
            continue;
        }
        size_t hash = l.find('#');
        // Removes only the first mark: "#pop3 stream # note" becomes "pop3 stream # note", so a
        // remark at the end of the line survives for the comparison.
        std::string plain = hash == std::string::npos ? l : l.substr(0, hash) + l.substr(hash + 1);
        if (msg && orig.count(no_eol(plain))) {
            xpmsg("%s", msg);
            out += plain;
            changed = true;
        } else {
            out += l;
        }
    }
    if (!changed) return 0;
    // This overwrites the backup with the text just read, which is why the old backup had to be
    // loaded into orig beforehand.
    if (!replace_inetd(data, out)) {
        printf("%s: %s\n", inetd_conf, strerror(errno));
        return 0;
    }
    xpmsg("Modified /etc/inetd.conf, Before original %s server will run inetd process must reload .conf file\n",
          st.dent.c_str());
    xpmsg("I will try to send it a -HUP signal using two approaches, due to variations in ps parameters.\n");
    xpmsg("If both fail you will have to persuade the inetd process to reload inetd.conf :-)\n");
    run_fixinetd();
    return 1;
}

// Gives -1 when the user chooses to go from pelmo alone to the full set: pelmo has then been
// stopped but no file copied. 0 covers both refused paths and a finished upgrade.
int do_upgrade()
{
    std::string def_trelk = st.trelk_path;
    // Cleared so that a value found afterwards can only come from the configuration; still empty,
    // it shows an installation without trelk. The former value is kept as the default for that
    // case.
    st.trelk_path.clear();
    find_config();
    if (!paths_ok()) return 0;
    if (st.pelmo_path.empty()) st.pelmo_path = st.trelk_path;
    if (st.dotrelk && st.trelk_path.empty()) {
        st.trelk_path = def_trelk;
        st.waspelmo = 1;
        if (user_ok("I presume you want to upgrade from pelmo to orvane/pelmo/corvel", 1)) {
            xpmsg("Stopping current version of PELMO\n");
            send_cmd({st.pelmo_path + "/pelmoctl", "-i", st.pelmo_conf, "shutdown", "10"});
            return -1;
        }
        // The user declined the larger set, so the rest runs as an upgrade of pelmo without trelk,
        // corvel and the watchdog.
        st.dotrelk = st.docorvel = st.dosentrel = false;
    }
    get_uid(false); // the mail user and group, without the group-check question
    if (st.docorvel) stop_corvel();
    stop_pelmo();
    if (st.dotrelk) stop_trelk();
    // Must come after the paths are final and before make_orvane_init, which writes these commands
    // into the init script.
    note_scripts();
    make_orvane_init();
    if (st.dosentrel) stop_sentrel();
    upgrade_password();
    xpmsg("\nCopying files...\n");
    // Corvel's stop is only a request, so the servers get some time to end before their files are
    // replaced.
    sleep(6);
    program_dirs();
    if (chmod(st.work_path.c_str(), 0770) != 0) perror("chmod failed");
    for (const std::string *d : {&st.pelmo_path, &st.trelk_path, &st.corvel_path})
        if (!d->empty() && file_exists(*d) && chmod(d->c_str(), 0755) != 0) perror("chmod failed");
    do_exe();
    if (st.dosentrel) make_dot_wats();
    copy_support();
    unlink("/usr/local/bin/pelmoctl");
    xpmsg("done.\n\n");
    // With no bulletin directory configured, one is made under the work directory. Only a newly
    // created one is given to the mail user and group, whose ids get_uid obtained above; an
    // existing one keeps its owner.
    if (st.bull_path.empty()) {
        std::string b = st.work_path + "/bulletins";
        if (make_dir(b, 0770) && chown(b.c_str(), st.mail_user, st.mail_group) != 0) perror(b.c_str());
    }
    if (st.dotrelk) {
        // A running sendmail is dealt with before the stub goes in and before upgrade_start, since
        // it would hold the port that trelk needs.
        if (sendmail_pid() != 0) {
            xpmsg("It appears sendmail may still be running. ");
            xpmsg("It needs to be stopped and replaced by a stub.\n");
            kill_sendmail("Shall I just kill the sendmail process for now");
        }
        install_stub(true);
    }
    upgrade_start();
    xpmsg("\nCheck the latest update notes at\n        %s\n", mailid_get(MAILID_UPDATES_URL));
    xpmsg("\nTechnical support via email is available from\n        %s\n", mailid_get(MAILID_SUPPORT_EMAIL));
    return 0;
}

// Gives 1 only when the paths are refused; an abort by the user and a completed removal both give
// 0.
int do_remove()
{
    find_config();
    if (!paths_ok()) return 1;
    xpmsg("If users have read but 'left on server' messages they will now be stored\n");
    xpmsg("in PELMO's bin files. If you are intending to revert to a traditional POP3\n");
    xpmsg("server these messages need to be put back into drop files.\n");
    xpmsg("To do this use the command:   pelmoctl drop_all\n");
    // Answering yes ends the removal here, while the servers are still untouched, so that the user
    // can run the command first and start the removal again later.
    if (user_ok("Do you want to do that before we remove PELMO", 0)) {
        xpmsg("PELMO removal aborted.");
        return 0;
    }
    stop_pelmo();
    if (st.dotrelk) stop_trelk();
    if (st.docorvel) stop_corvel();
    if (st.dosentrel) stop_sentrel();
    sleep(6);
    // undo_startup below searches rc.local for these strings, so they have to be built from the
    // paths just read.
    note_scripts();
    xpmsg("\nWhen %s was installed any %s lines in the inetd.conf file where \n", st.dapps.c_str(), st.dent.c_str());
    xpmsg("commented out. To revert to the previous %s server these need to be restored.\n", st.dent.c_str());
    std::string q = "Shall I attempt to uncomment the " + st.dent + " lines";
    if (user_ok(q.c_str(), 0)) restore_inetd();
    if (file_exists("/etc/rc.d/rc.local")) {
        q = "\nShall I comment out any " + st.dapps + " startup lines from /etc/rc.d/rc.local";
        if (user_ok(q.c_str(), 1)) undo_startup();
    }
    restore_sendmail();
    if (unlink("/etc/corvel.conf") == 0) xpmsg("%s removed\n", "/etc/corvel.conf");
    // Deleted only now because stop_pelmo passes this file to pelmoctl.
    if (unlink(st.pelmo_conf.c_str()) != 0) log_error("\nError removing %s\n", st.pelmo_conf.c_str());
    else xpmsg("%s removed\n", st.pelmo_conf.c_str());
    remove_boot_links();
    remove_messages();
    return 0;
}
