// Setup program ovsetup: the settings gathered by the questions, the
// product flags of the distribution and the functions of its modules
// (questions and log, configuration file, control files and start scripts,
// upgrade and removal, installation steps and copies). Serves only ovsetup.
// Its names that other programs' libraries also define (the setup log's
// message, the file check, the command runner) live in namespace setup;
// the directive at the end lets its modules name them unqualified.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

enum { SETUP_TEXT_MAX = 2999, SENTREL_PATH_MAX = 127, GATEWAY_MAX = 20,
       DOMAIN_MAX = 50 };

// Everything the questions decide and the steps read.
struct setup_state {
    std::string trelk_path, pelmo_path, corvel_path, sentrel_path, work_path, log_path;
    std::string bin_path, stats_path, bull_path, drop_path;
    std::string authent_method, authent_process, lookup_names;
    std::string sysadmin, forward_from_ip, valid_users, user_ip_name, user_ip_address;
    std::string manager_ip_name, manager_ip_address;
    int hash_spool = 0;
    std::string mpass;
    std::string myname, myaddr, firstaddr;
    std::vector<std::string> gateway;      // entry 0 present, others as read
    std::vector<std::string> trelk_domain; // further local domains
    int bins_in_drop_path = 1, limit_access = 1, add_gateway = 0, check_gid = 0, isexternal = 0;
    int auth_exist_check = 0, append_start_line = 1, start_pelmo = 1, waspelmo = 0;
    uid_t mail_user = 0;
    gid_t mail_group = 0;
    bool dopelmo = true, dotrelk = false, dosentrel = false, docorvel = false, doimvane = false;
    std::string dapps, dent;
    std::string pelmo_conf;
    int option = 0;        // menu choice
    int copy_failed = 0;   // required programs that could not be copied
    bool rc_appended = false;
    // start scripts and the pid-removal command (noted by the steps)
    std::string pelmo_start, imvane_start, trelk_start, corvel_start, sentrel_start, rm_pids;
};
extern setup_state st;

// Question helpers and the setup log (ask.cpp).
void xlog(const char *text);
namespace setup {
void xmsg(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
} // namespace setup
void xpmsg(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string mygets();
std::string user_ask(const char *prompt, const std::string &def);
std::string user_path_ask(const char *prompt, const std::string &def);
std::string user_pass_ask(const char *prompt, const std::string &def);
int user_int_ask(const char *prompt, int def, int max);
int user_ok(const char *prompt, int def);
bool path_ok(const std::string &p);
std::string trim_sep(const std::string &p);
namespace setup {
int send_cmd(const std::vector<std::string> &argv);
} // namespace setup
int do_setup();
void get_uid(bool ask_gid);
void setup_log_open();

// Files written whole, through a temporary name in their directory
// (files.cpp).
int safe_write(const std::string &path, const std::string &data, uid_t uid, gid_t gid, mode_t mode);
bool read_file(const std::string &path, std::string &data);
namespace setup {
bool file_exists(const std::string &path); // whether path names anything
} // namespace setup
bool pid_is(pid_t pid, const std::string &prog);
// First word of a line, lower-cased (separators blank, tab, newline).
std::string first_word(const std::string &line);
// Lines of a text, each with its line end.
std::vector<std::string> raw_lines(const std::string &data);
bool make_dir(const std::string &path, mode_t mode); // true when created

// Configuration file (conf.cpp).
int make_pelmo_conf();
int find_config();
int newconf(const std::string &path);

// Control files, start scripts, boot start (startfiles.cpp).
void note_scripts();
int make_dot_wats();
int make_start();
int make_orvane_init();
int do_startup();
int undo_startup();
int start_sentrel();
void remove_boot_links();

// Upgrade, removal, inetd, the stub (upgrade.cpp).
int do_upgrade();
int do_remove();
int fix_inetd();
int restore_inetd();
pid_t sendmail_pid();
int install_stub(bool upgrade);
void kill_sendmail(const char *question);
void stop_pelmo();
void stop_trelk();
void stop_corvel();
void stop_sentrel();

// Installation steps and copies (install.cpp).
int do_copy(const std::string &file, const std::string &dir, bool quiet);
int do_execopy(const std::string &file, const std::string &dir);
int do_ifexist_execopy(const std::string &file, const std::string &dir);
int do_xcopy(const char *pattern, const std::string &dir, bool required);
int do_exe();
void program_dirs();
void copy_support();
void install_steps();
void start_services();

using namespace setup;
