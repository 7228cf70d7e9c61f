// Setup program: the installation steps after the questions, the copies of
// programs and support files into place, and the start of the services.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "mailid/mailid.h"
#include "pelmo/log.h"
#include "wild.h"
#include "setup/setup.h"

namespace {

// The part after the last slash, or the whole string without one: "dist/pelmo" gives "pelmo".
std::string base_name(const std::string &f)
{
    size_t s = f.rfind('/');
    return s == std::string::npos ? f : f.substr(s + 1);
}

// Copies file into dir under its base name with the owner and mode given.
int copy_as(const std::string &file, const std::string &dir, uid_t uid, gid_t gid, mode_t mode, bool quiet)
{
    std::string target = dir + "/" + base_name(file);
    xmsg("Copy %s --> %s\n", file.c_str(), dir.c_str());
    std::string data;
    // The whole file is held in memory and handed to safe_write, so the target is replaced in one
    // step. The source is read before the target's directory is touched.
    if (!read_file(file, data)) {
        xpmsg("%s: %s\n", file.c_str(), strerror(errno));
        return 0;
    }
    if (!safe_write(target, data, uid, gid, mode)) {
        // quiet silences just this message. A source that cannot be read is reported either way.
        if (!quiet) xpmsg("Cannot write to (%s) %s\n", target.c_str(), strerror(errno));
        return 0;
    }
    return 1;
}

// Programs the installation cannot do without; a failed copy is counted.
int required_exe(const std::string &file, const std::string &dir)
{
    if (do_execopy(file, dir)) return 1;
    xpmsg("Required program %s could not be copied to %s\n", file.c_str(), dir.c_str());
    // main turns a nonzero count into exit status 1. The installation itself carries on after a
    // failed copy.
    st.copy_failed++;
    return 0;
}

// A data directory, given to the mail user when it is created; an
// existing one keeps its owner and mode.
void owned_dir(const std::string &d, mode_t mode)
{
    if (make_dir(d, mode) && chown(d.c_str(), st.mail_user, st.mail_group) != 0) perror(d.c_str());
}

// Step 1: the directories of the installation.
void make_dirs()
{
    // Results are ignored, because make_dir also returns false for a directory that already
    // exists.
    make_dir("/usr/local", 0755);
    make_dir("/usr/bin", 0755);
    // make_dir creates one level at a time, and with TRELK the work and log directories lie below
    // trelk_path by default, so the program directories have to come first.
    program_dirs();
    owned_dir(st.work_path, 0770);
    owned_dir(st.log_path, 0770);
    // owned_dir leaves an existing directory alone, so the mode is set again here: the work
    // directory gets 0770 even when it was there before.
    chmod(st.work_path.c_str(), 0770);
    // With shared directories bin_path holds the word drop_path, not a path, and making it would
    // create a directory of that name in the current one.
    if (!st.bins_in_drop_path) owned_dir(st.bin_path, 0770);
    // The bulletins directory lies inside work_path and so is made after it. A bulletin_path read
    // from an existing configuration suppresses it.
    if (st.bull_path.empty()) owned_dir(st.work_path + "/bulletins", 0770);
}

// Prints the manual startup lines unless they were appended already. With SENTREL its own line is
// enough, as it starts the other servers.
void closing_lines()
{
    if (!st.rc_appended) {
        xpmsg("\nRemember to place these lines in your startup script:\n");
        if (st.dosentrel) {
            xpmsg("%s\n%s\n", st.rm_pids.c_str(), st.sentrel_start.c_str());
        } else {
            xpmsg("%s\n", st.pelmo_start.c_str());
            if (st.dotrelk) xpmsg("%s\n", st.trelk_start.c_str());
            if (st.docorvel) xpmsg("%s\n", st.corvel_start.c_str());
            if (st.doimvane) xpmsg("%s\n", st.imvane_start.c_str());
        }
    }
    xpmsg("\n                Setup Complete\n\n");
    xpmsg("Check the installation notes at \n     %s\n", mailid_get(MAILID_SUPPORT_URL));
    xpmsg("Email technical support for %s is available from\n     %s\n", st.dapps.c_str(),
          mailid_get(MAILID_SUPPORT_EMAIL));
    xpmsg("After starting %s\n", st.dapps.c_str());
    xpmsg("     Check        %s%cpelmo.log          for errors during startup\n", st.log_path.c_str(), '/');
    if (st.dotrelk) xpmsg("     Check        %s%ctrelk.log        for errors during startup\n", st.log_path.c_str(), '/');
    xpmsg("     Use command:  pelmoctl status     to check PELMO is running correctly.\n");
    if (st.dotrelk) xpmsg("     Use command:  trelkctl status     to check TRELK is running correctly.\n");
}

} // namespace

// Support files belong to root and can be read by the mail group but not by other users.
int do_copy(const std::string &file, const std::string &dir, bool quiet)
{
    return copy_as(file, dir, 0, st.mail_group, 0640, quiet);
}

int do_execopy(const std::string &file, const std::string &dir) { return copy_as(file, dir, 0, 0, 0755, false); }

// For optional programs: absence from the distribution is logged and returns 0, without adding to
// st.copy_failed.
int do_ifexist_execopy(const std::string &file, const std::string &dir)
{
    if (file_exists(file)) return do_execopy(file, dir);
    xmsg("%s not in distribution so not copying it\n", file.c_str());
    return 0;
}

// Returns how many matching files were copied. required affects only the message for a pattern
// without any match; a failed copy lowers the count and is reported by copy_as.
int do_xcopy(const char *pattern, const std::string &dir, bool required)
{
    std::vector<std::string> names;
    wild_find(pattern, names);
    int n = 0;
    for (auto &f : names) n += do_copy(f, dir, false);
    if (required && names.empty()) xpmsg("Installation files missing {%s} \n", pattern);
    return n;
}

void program_dirs()
{
    // Parents first: the watchdog's directory lies below trelk_path by default.
    make_dir(st.pelmo_path, 0755);
    if (st.dotrelk) make_dir(st.trelk_path, 0755);
    if (st.docorvel) make_dir(st.corvel_path, 0755);
    if (st.dosentrel) make_dir(st.sentrel_path, 0755);
}

int do_exe()
{
    // Called again although make_dirs did it already, so do_exe also works without that step.
    // Existing directories are left as they are.
    program_dirs();
    if (make_start() && st.doimvane) do_ifexist_execopy("imvane_start.sh", st.pelmo_path);
    required_exe("pelmo", st.pelmo_path);
    if (st.dotrelk) {
        required_exe("trelk", st.trelk_path);
        required_exe("trelkctl", st.trelk_path);
        // The control programs are copied twice, beside their server and into /usr/bin, where a
        // shell finds them by name.
        required_exe("trelkctl", "/usr/bin");
    }
    if (st.docorvel) required_exe("corvel", st.corvel_path);
    if (st.dosentrel) required_exe("sentrel", st.sentrel_path);
    if (st.doimvane) required_exe("imapd", st.pelmo_path);
    required_exe("vassel", st.pelmo_path);
    for (const char *opt : {"qlauth", "zerauth", "boxpull", "webenrol.cgi", "orvreply", "orvsift"})
        do_ifexist_execopy(opt, st.pelmo_path);
    required_exe("pelmoctl", st.pelmo_path);
    required_exe("pelmoctl", "/usr/bin");
    // The result is 1 even when copies failed; failures have to be read from st.copy_failed.
    return 1;
}

void copy_support()
{
    for (const char *p : {"*.c", "*.h", "*.txt", "*.htm", "pm_icon*", "*.gif", "*.tpl"})
        do_xcopy(p, st.pelmo_path, false);
    if (st.docorvel) {
        do_xcopy("join.tpl", st.corvel_path, true);
        do_xcopy("leave.tpl", st.corvel_path, false);
    }
}

// Starts either SENTREL alone or each chosen server by its own command, matching the lines
// closing_lines prints.
void start_services()
{
    if (st.dosentrel) {
        start_sentrel();
    } else {
        send_cmd({"/bin/sh", st.pelmo_start});
        if (st.dotrelk) xpmsg("\n"), send_cmd({"/bin/sh", st.trelk_start});
        if (st.docorvel) xpmsg("\n"), send_cmd({"/bin/sh", st.corvel_start});
        if (st.doimvane) xpmsg("\n"), send_cmd({"/bin/sh", st.imvane_start});
    }
    sleep(2);
}

// Carries out the installation from the finished answers. Most steps report a failure and go on,
// so the later ones must cope with a file that did not arrive.
void install_steps()
{
    xpmsg("\nCopying files...\n");
    make_dirs();
    // Needs the work directory from make_dirs, because the manager password is saved there.
    make_pelmo_conf();
    if (st.docorvel && file_exists("/etc/corvel.conf")) {
        // Root owns the file and the mail group may read it; other users get no access.
        if (chown("/etc/corvel.conf", 0, st.mail_group) != 0 || chmod("/etc/corvel.conf", 0640) != 0)
            perror("/etc/corvel.conf");
    }
    note_scripts();
    copy_support();
    do_exe();
    if (st.dosentrel) make_dot_wats();
    if (st.docorvel) do_xcopy("lists.dat", st.corvel_path, true);
    xpmsg("done.\n\n");
    std::string q = "\nShall I comment out the current " + st.dent + " entries in inetd.conf";
    if (user_ok(q.c_str(), 1)) fix_inetd();
    if (st.dotrelk) {
        install_stub(false);
        if (sendmail_pid() > 0) kill_sendmail("Shall I kill the current sendmail process");
    }
    // rc.local is offered only if make_orvane_init returned 0 and the file exists, so the servers
    // are not entered in both places.
    if (!make_orvane_init() && file_exists("/etc/rc.d/rc.local")) {
        q = "\nShall I append startup lines for " + st.dapps + " to /etc/rc.d/rc.local";
        if (user_ok(q.c_str(), st.append_start_line)) {
            if (st.waspelmo) undo_startup();
            do_startup();
        }
    }
    int start_def = st.start_pelmo;
    // The program was absent when the question was asked, but do_exe may have copied qlauth to
    // that path since, so it is looked for again. If it is still absent, the default answer to
    // starting the services becomes no; the user can still choose yes.
    if (st.auth_exist_check && !file_exists(st.authent_process)) {
        start_def = 0;
        log_error("\a Error: %s does not yet exist. Please create it before starting TRELK/PELMO \n",
                  st.authent_process.c_str());
        log_error("\a (note it down now :-)\n");
    }
    q = "\nShall I start " + st.dapps + " now";
    if (user_ok(q.c_str(), start_def)) start_services();
    closing_lines();
}
