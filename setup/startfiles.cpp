// Setup program: the watchdog's control files, the start scripts, the boot
// start (init script and run-level links, or rc.local lines) and the start
// of the watchdog.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "mailid/mailid.h"
#include "setup/setup.h"

namespace {

// Writes the scripts and control files that start the servers, and hooks them into boot by an init
// script with run-level links or by lines in rc.local. Paths, program choices and finished command
// strings are shared through st. note_scripts has to run first, after the paths are settled,
// because the control files, the init script, the rc.local edits and start_sentrel read the
// strings it builds. make_start needs only the paths, but writes the same file names that
// note_scripts records. undo_startup and remove_boot_links take the boot hooks out again.
const char *rc_local = "/etc/rc.d/rc.local";

// One run-level link: level is the digit in the directory name, name the prefix that init reads. S
// links are run with start, K links with stop, in the order of their numbers.
struct boot_link {
    const char *level;
    const char *name;
};
// Levels 0, 1 and 6 stop the servers, 2, 3 and 5 start them. lsb_header states the same levels as
// text, so a change here belongs there too.
const boot_link boot_links[] = {{"0", "K30"}, {"1", "K30"}, {"6", "K30"},
                                {"2", "S60"}, {"3", "S80"}, {"5", "S80"}};

bool has_rc_d() { return access("/etc/rc.d/init.d", F_OK) == 0; }

// Level 3 gives /etc/rc.d/rc3.d/S80orvane with rcd set and /etc/rc3.d/S80orvane without. Creation
// and removal both build the name here, so they stay in step.
std::string link_path(const boot_link &l, bool rcd)
{
    return std::string(rcd ? "/etc/rc.d/rc" : "/etc/rc") + l.level + ".d/" + l.name + "orvane";
}

// The .init suffix belongs only to the rc.d layout; the link targets in make_orvane_init depend on
// the same distinction.
std::string init_path(bool rcd)
{
    std::string lower = mailid_get(MAILID_NAME_LOWER);
    return rcd ? "/etc/rc.d/init.d/" + lower + ".init" : "/etc/init.d/" + lower;
}

// dir goes into the shell text unquoted, so it must hold no blanks; paths_ok refuses such paths on
// an upgrade. The program is the last command and runs in the foreground, so the script lasts as
// long as that command does.
std::string start_script(const std::string &dir, const char *prog)
{
    return "cd " + dir + "\nulimit -c 20000\n" + dir + "/" + prog + "\n";
}

// The pid file is placed in the sentrel directory with the ending .pid, which is what the rm_pids
// wildcard clears before the watchdog starts.
std::string wat_file(const std::string &script, const char *name)
{
    return "exec " + script + "\ntime 20\nrest 5\nsysadmin " + st.sysadmin + "\nlogfile " + st.log_path + "/" +
           name + ".log\npidf " + st.sentrel_path + "/" + name + ".pid\n";
}

std::string lsb_header()
{
    std::string n = mailid_get(MAILID_NAME_LOWER);
    return "### BEGIN INIT INFO\n# Provides:          " + n +
           "\n# Required-Start:    $local_fs $network $remote_fs\n"
           "# Required-Stop:     $local_fs $network $remote_fs\n"
           "# Default-Start:     2 3 5\n# Default-Stop:      0 1 6\n"
           "# Short-Description: " +
           mailid_get(MAILID_NAME) + " mail servers\n### END INIT INFO\n";
}

// The choice of servers is fixed when the text is built: the script holds commands for the flags
// set in st at that time and has to be written again when they change.
std::string init_text(bool rcd)
{
    std::string n = mailid_get(MAILID_NAME);
    std::string t = "#!/bin/sh\n";
    if (!rcd) t += lsb_header();
    t += "#\n# Startup / shutdown script for " + n + " servers\n#\n#\n# Start or stop ?\n";
    t += "case \"$1\" in\n  start)\n        # start servers\n        echo -n \"Starting " + n +
         " servers: \"\n        echo\n";
    // With the watchdog chosen, it is the only program started here. Pid files left from before a
    // reboot are deleted first, as their numbers may by then belong to other processes.
    if (st.dosentrel) {
        t += "        " + st.rm_pids + "\n        " + st.sentrel_path + "/sentrel\n";
    } else {
        t += "        " + st.pelmo_start + "\n";
        if (st.dotrelk) t += "        " + st.trelk_start + "\n";
        if (st.docorvel) t += "        " + st.corvel_start + "\n";
        if (st.doimvane) t += "        " + st.imvane_start + "\n";
    }
    t += "        ;;\n  stop)\n        # stop servers\n        echo -n \"Stoping " + n +
         " servers: \"\n        echo\n        pelmoctl shutdown 10\n";
    if (st.dotrelk) t += "        trelkctl shutdown\n";
    // Corvel is asked to stop through a file, not a control command: corvel.exit appearing in the
    // sentrel directory is the request, as in shutdown_corvel.
    if (st.docorvel)
        t += "        cp " + st.sentrel_path + "/corvel.pid " + st.sentrel_path + "/corvel.exit\n";
    t += "        ;;\n  *)\n        echo -n \"Usage: " + n +
         " {start|stop}\"\n        echo\n        exit 1\nesac\n\nexit 0\n";
    return t;
}

} // namespace

// Call it again whenever a program path changes, since the strings are not updated by themselves.
// An empty path still gives a non-empty string, such as /ov_start.sh.
void note_scripts()
{
    st.pelmo_start = st.pelmo_path + "/pelmo_start.sh";
    st.imvane_start = st.pelmo_path + "/imvane_start.sh";
    st.trelk_start = st.trelk_path + "/ov_start.sh";
    st.corvel_start = st.corvel_path + "/cv_start.sh";
    st.sentrel_start = st.sentrel_path + "/sn_start.sh";
    // Kept as shell text: the wildcard is expanded only when a script or rc.local runs the line.
    st.rm_pids = "rm -f " + st.sentrel_path + "/*.pid";
}

// Pelmo gets a control file in every case, the other two by their flags. The first failed write
// ends the loop with 0, and files already written stay.
int make_dot_wats()
{
    struct {
        bool on;
        const std::string *script;
        const char *name;
    } wats[] = {{true, &st.pelmo_start, "pelmo"},
                {st.docorvel, &st.corvel_start, "corvel"},
                {st.dotrelk, &st.trelk_start, "trelk"}};
    for (auto &w : wats) {
        if (!w.on) continue;
        std::string path = st.sentrel_path + "/" + w.name + ".wat";
        if (!safe_write(path, wat_file(*w.script, w.name), 0, 0, 0644)) {
            xpmsg("Cant open %s\n", path.c_str());
            return 0;
        }
    }
    return 1;
}

// Mode 0755 matters because the init script and rc.local run these files directly by path. As with
// the control files, a failure leaves the earlier scripts in place.
int make_start()
{
    // Written straight into the program directories (not the current one).
    struct {
        bool on;
        const std::string *dir;
        const char *script, *prog;
    } s[] = {{true, &st.pelmo_path, "pelmo_start.sh", "pelmo"},
             {st.dotrelk, &st.trelk_path, "ov_start.sh", "trelk"},
             {st.docorvel, &st.corvel_path, "cv_start.sh", "corvel"},
             {st.dosentrel, &st.sentrel_path, "sn_start.sh", "sentrel"}};
    for (auto &x : s) {
        if (!x.on) continue;
        std::string path = *x.dir + "/" + x.script;
        if (!safe_write(path, start_script(*x.dir, x.prog), 0, 0, 0755)) {
            printf("%s: %s\n", x.script, strerror(errno));
            return 0;
        }
        xmsg("Copy %s --> %s\n", x.script, x.dir->c_str());
    }
    return 1;
}

// Only a failure to write the init script itself gives 0; trouble with links or with the rename is
// reported and the result is still 1.
int make_orvane_init()
{
    bool rcd = has_rc_d();
    std::string path = init_path(rcd);
    if (!safe_write(path, init_text(rcd), 0, 0, 0755)) {
        xpmsg("Cant open %s\n", path.c_str());
        return 0;
    }
    xpmsg("Updating %s\n", path.c_str());
    // Without rc.d the target is relative and resolved from the link's directory: from /etc/rc3.d,
    // ../init.d/ leads to /etc/init.d/.
    std::string target = rcd ? path : "../init.d/" + std::string(mailid_get(MAILID_NAME_LOWER));
    for (auto &l : boot_links) {
        std::string lp = link_path(l, rcd);
        // An upgrade finds the links of the earlier installation, so EEXIST is no error; the
        // existing link is kept as it is.
        if (symlink(target.c_str(), lp.c_str()) != 0 && errno != EEXIST)
            xpmsg("Failed to create symbolic link to orvane.init\n");
    }
    // Only the SMTP server takes the system sendmail's place at boot.
    if (rcd && st.dotrelk && rename("/etc/rc.d/init.d/sendmail.init", "/etc/rc.d/init.d/sendmail.init_old") != 0 &&
        errno != ENOENT)
        xpmsg("Error renaming sendmail.init\n");
    return 1;
}

// Tries both layouts whatever the system uses now. A failed unlink is passed over in silence,
// since names of the layout not in use are normally absent.
void remove_boot_links()
{
    for (int rcd = 1; rcd >= 0; rcd--) {
        for (auto &l : boot_links) {
            std::string lp = link_path(l, rcd);
            if (unlink(lp.c_str()) == 0) xpmsg("%s removed\n", lp.c_str());
        }
        std::string ip = rcd ? "/etc/rc.d/init.d/orvane.init" : "/etc/init.d/orvane";
        if (unlink(ip.c_str()) == 0) xpmsg("%s removed\n", ip.c_str());
    }
}

// Gives 1 when the lines are in place or nothing needs adding, 0 when rc.local cannot be read or
// written. rc_appended is set only after a successful write.
int do_startup()
{
    std::string data;
    if (!read_file(rc_local, data)) return 0;
    bool pop = false, imap = false, smtp = false, sn = false, rm = false;
    for (const std::string &l : raw_lines(data)) {
        // The match is at the start of the line, so a line that undo_startup turned into "# ..."
        // no longer counts as present. The empty check is needed because comparing zero characters
        // would match every line.
        auto starts = [&](const std::string &p) { return !p.empty() && l.compare(0, p.size(), p) == 0; };
        if (starts(st.pelmo_start)) pop = true, xpmsg("PELMO startup lines already appended\n");
        if (starts(st.imvane_start)) imap = true, xpmsg("Imvane startup lines already appended\n");
        if (starts(st.trelk_start)) smtp = true, xpmsg("TRELK startup lines already appended\n");
        if (starts(st.sentrel_start)) sn = true, xpmsg("SENTREL startup lines already appended\n");
        if (starts(st.rm_pids)) rm = true, xpmsg("SENTREL remove .pids startup line already appended\n");
    }
    (void)rm;
    if (pop && (smtp || !st.dotrelk) && (imap || !st.doimvane)) return 1;
    std::string add;
    auto script = [&](const char *comment, const std::string &s) {
        add += std::string(comment) + "\n" + s + "\n";
        xpmsg("Appending:\n   %s\n", s.c_str());
    };
    // Under the watchdog pelmo and trelk get no line of their own, as their .wat files cover them.
    // Imvane has no .wat file, so its line does not depend on dosentrel.
    if (!st.dosentrel && !pop) script("#\tStartup the PELMO mail server", st.pelmo_start);
    if (st.doimvane && !imap) script("#\tStartup the Imvane mail server", st.imvane_start);
    if (!st.dosentrel && st.dotrelk && !smtp) {
        script("#\tStartup the TRELK mail server", st.trelk_start);
        if (st.docorvel) script("#\tStartup the CORVEL list server", st.corvel_start);
    }
    // The pid removal goes in ahead of the start line, because deleting afterwards could remove
    // the pid file of the watchdog just started.
    if (st.dosentrel && !sn) {
        add += "#\tStartup the SENTREL process\n" + st.rm_pids + "\n" + st.sentrel_start + "\n";
        xpmsg("Appending:\n   %s\n", st.sentrel_start.c_str());
    }
    if (add.empty()) return 1;
    // safe_write puts a new file in place, so owner and mode are taken from the old one. The mask
    // drops the file type bits: 0100755 becomes 0755.
    struct stat sb {};
    stat(rc_local, &sb);
    if (!safe_write(rc_local, data + add, sb.st_uid, sb.st_gid, sb.st_mode & 07777)) {
        printf("%s: %s\n", rc_local, strerror(errno));
        return 0;
    }
    st.rc_appended = true;
    return 1;
}

// Comments lines out instead of deleting them, so the administrator can still see them.
// note_scripts must have run, since its strings are what is searched for.
int undo_startup()
{
    std::string data;
    if (!read_file(rc_local, data)) return 0;
    std::string out;
    const std::string *marks[] = {&st.trelk_start, &st.pelmo_start, &st.imvane_start, &st.corvel_start,
                                  &st.sentrel_start, &st.rm_pids};
    for (const std::string &l : raw_lines(data)) {
        bool ours = false;
        // Unlike do_startup this matches anywhere in the line, so an indented command or one
        // behind "sh " is caught too. Empty marks are skipped because find would report them in
        // every line.
        for (auto *m : marks) ours = ours || (!m->empty() && l.find(*m) != std::string::npos);
        // Lines already starting with # are copied unchanged, so a second run adds no further
        // marks. A line that matched a non-empty mark has at least one character, which makes l[0]
        // valid.
        if (ours && l[0] != '#') {
            xpmsg("Commenting out %s", l.c_str());
            out += "# " + l;
        } else {
            out += l;
        }
    }
    struct stat sb {};
    stat(rc_local, &sb);
    return safe_write(rc_local, out, sb.st_uid, sb.st_gid, sb.st_mode & 07777);
}

// Gives 0 both when the watchdog is not wanted and when it already runs; otherwise the result is
// that of the command.
int start_sentrel()
{
    if (!st.dosentrel) return 0;
    std::string pidf = st.sentrel_path + "/sentrel.pid";
    std::string data;
    if (read_file(pidf, data)) {
        pid_t pid = (pid_t)atoi(data.c_str());
        // A pid alone proves nothing after a crash or reboot, as the number may have been reused,
        // so the process must also be the sentrel program.
        if (pid_is(pid, st.sentrel_path + "/sentrel")) return 0;
        xpmsg("Removing stale %s\n", pidf.c_str());
        unlink(pidf.c_str());
    }
    xpmsg("\n");
    // The script has no interpreter line, so the shell is named explicitly.
    return send_cmd({"/bin/sh", st.sentrel_start});
}
