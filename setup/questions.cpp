// Setup program: start, menu, the mail user and the question pass of an
// installation. The steps after the questions are in install.cpp.
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <grp.h>
#include <netdb.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "mailid/mailid.h"
#include "orvanev.h"
#include "pelmo/log.h"
#include "pelmo/lib.h"
#include "pelmo/popenv.h"
#include "setup/setup.h"

// The state shared by the whole setup program. set_defaults fills it, find_config may replace
// values from an existing configuration, the questions offer the current values as defaults and
// store the answers, and the installation steps read the result. Since fields are passed on this
// way, the order of those calls decides which value survives.
setup_state st;

namespace {

// Starting values and the products found in the current directory.
void set_defaults()
{
    // Uses the product name from mailid, so mailid_init and identity_file have to run before this
    // function.
    st.trelk_path = std::string("/usr/local/") + mailid_get(MAILID_NAME_LOWER);
    st.corvel_path = "/usr/local/corvel";
    st.work_path = "/var/orvane";
    st.drop_path = "/var/spool/mail";
    st.authent_method = "Unix_User";
    st.authent_process = "/usr/local/pelmo/authent";
    st.lookup_names = "false";
    // One empty entry makes gateway[0] valid for ask_relay, while header_smtp takes it as the end
    // of the list.
    st.gateway.assign(1, "");
    // The distribution's files are looked for as files that can be opened
    // for reading (the POP library's file_exists), not only as names.
    st.dotrelk = ::file_exists("ov_conf.tpl");
    st.dosentrel = st.dotrelk;
    st.docorvel = ::file_exists("cv_conf.tpl");
    st.doimvane = ::file_exists("imapd.exe") || ::file_exists("imapd");
    st.pelmo_path = st.dotrelk ? st.trelk_path : "";
    st.sentrel_path = st.dosentrel ? st.trelk_path + "/sentrel" : st.trelk_path;
    // These labels appear in prompts and messages and grow with the products found. With all of
    // them present they read "TRELK/PELMO/CORVEL/Imvane" and "POP3 or SMTP or IMAP".
    st.dapps = st.dotrelk ? "TRELK/PELMO" : "PELMO";
    st.dent = st.dotrelk ? "POP3 or SMTP" : "POP3";
    if (st.docorvel) st.dapps += "/CORVEL";
    if (st.doimvane) {
        st.dapps += "/Imvane";
        st.dent += " or IMAP";
    }
}

} // namespace

// The mail user and group; the group-check question on a new installation.
void get_uid(bool ask_gid)
{
    std::string name = "mail";
    struct passwd *pw;
    // Repeats until the name is a known account, so pw is not null below. The first try is "mail"
    // without a question.
    while (!(pw = getpwnam(name.c_str()))) {
        xpmsg("\nUser %s is not in the passwd file. \n", name.c_str());
        name = user_ask("What username shall I use for the files and directories I create\n", "root");
    }
    st.mail_user = pw->pw_uid;
    st.mail_group = pw->pw_gid;
    struct group *gr = getgrnam("mail");
    // A group named mail takes precedence over the account's primary group, even when the user
    // chose another account. Without that group the primary one is used and the check_gid question
    // is skipped.
    if (gr) st.mail_group = gr->gr_gid;
    if (ask_gid && gr) {
        xpmsg("\nPELMO can be set to check the group ownership of drop files before reading them.\n");
        st.check_gid = user_ok("Check drop files belong to group mail. (If you don't understand this question, "
                               "no should be fine.)",
                               0);
    }
}

namespace {

// Question step 6: this host's canonical name and addresses.
void find_host()
{
    // Without a resolvable host name the program ends. In an installation this comes before any
    // copying, since the questions precede install_steps.
    std::string h = pop::tcp_hostname();
    if (h.empty()) {
        log_error("gethostname() failed, check you have a local hostname defined with the hostname command\n");
        exit(1);
    }
    struct hostent *he = gethostbyname(h.c_str());
    if (!he) {
        xpmsg("Error on gethostbyname(%s), have you configured /etc/hosts and hostname? \n", h.c_str());
        exit(1);
    }
    if (!he->h_name) {
        xpmsg("Error with gethostbyname\n");
        exit(1);
    }
    // The resolver's result lies in static storage that a later lookup may overwrite, so the name
    // and addresses are copied into st at once. This runs in each question pass, so the main
    // domain question starts again from the host name.
    st.myname = he->h_name;
    st.myaddr.clear();
    st.firstaddr.clear();
    // firstaddr keeps the first IPv4 address and myaddr ends up with the last; a host with one
    // address has both equal. For another address family both stay empty.
    for (int i = 0; he->h_addrtype == AF_INET && he->h_addr_list[i]; i++) {
        char a[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, he->h_addr_list[i], a, sizeof a);
        if (i == 0) st.firstaddr = a;
        st.myaddr = a;
    }
}

std::string no_blanks(std::string s)
{
    std::string r;
    for (char c : s)
        if (c != ' ' && c != '\t') r += c;
    return r;
}

// Builds the suggested manager password from two random integers written in decimal one after the
// other: 12 and 345 give "12345". If the system does not deliver all the bytes the result is "",
// so a partly filled array is not used.
std::string random_pass()
{
    unsigned int v[2] = {0, 0};
    if (getrandom(v, sizeof v, 0) != (ssize_t)sizeof v) return "";
    return std::to_string(v[0]) + std::to_string(v[1]);
}

void ask_domains()
{
    xpmsg("\nEnter domains other than %s which point at this machine for email\n", st.myname.c_str());
    xpmsg("You may use wildcards as part of an entry\n");
    xpmsg("Enter one name per line with blank to finish the list\n");
    std::vector<std::string> doms;
    for (int i = 0; i < DOMAIN_MAX; i++) {
        // An entry from an earlier pass is offered as the default at the same position.
        std::string prev = i < (int)st.trelk_domain.size() ? st.trelk_domain[i] : "";
        std::string a = user_ask("Another local domain for email", prev);
        if (a.empty()) break;
        doms.push_back(a);
    }
    // The list is replaced as a whole, so entries beyond the new end do not linger.
    st.trelk_domain = doms;
}

// Asks for the directories from the outside in, since the answer for TRELK sets the defaults for
// the rest.
void ask_paths()
{
    if (st.dotrelk) {
        st.trelk_path = trim_sep(user_path_ask("\nWhere shall we install the TRELK server", st.trelk_path));
        // With trelk_path "/opt/trelk" the defaults become "/opt/trelk/corvel", "/opt/trelk/work"
        // and so on. They are set again in each pass and replace values read from an old
        // configuration, so that they follow the path just entered.
        st.corvel_path = st.trelk_path + "/corvel";
        st.pelmo_path = st.trelk_path;
        st.sentrel_path = st.trelk_path + "/sentrel";
        st.work_path = st.trelk_path + "/work";
        st.log_path = st.trelk_path + "/log";
    }
    if (st.docorvel && st.corvel_path != st.trelk_path)
        st.corvel_path = trim_sep(user_path_ask("\nWhere shall we install the CORVEL server", st.corvel_path));
    st.pelmo_path = trim_sep(user_path_ask("\nWhere shall we install the PELMO server", st.pelmo_path));
    if (st.work_path.empty()) st.work_path = st.dotrelk ? st.trelk_path : st.pelmo_path;
    st.work_path = trim_sep(user_path_ask("\nWhere should I store the PELMO/TRELK work files", st.work_path));
    // With TRELK the log directory was set above. Otherwise an empty one falls back to the work
    // directory, which is why this comes after the work path question.
    if (st.log_path.empty()) st.log_path = st.work_path;
    if (st.dosentrel) {
        xpmsg("\nSENTREL is a small service which monitors the three servers ");
        xpmsg("\nand restarts them if necessary.\n");
        xpmsg("It needs a directory to keep small configuration files and ");
        xpmsg("\ncopies of log files in case of unexpected shutdowns.\n");
        std::string s = trim_sep(user_path_ask("Directory for SENTREL files", st.sentrel_path));
        if (s.size() > SENTREL_PATH_MAX) s.resize(SENTREL_PATH_MAX);
        st.sentrel_path = s;
    }
}

// Asks for the main domain and, with TRELK only, for the administrator and further local domains.
void ask_domain_and_admin()
{
    const char *lines[] = {"\nThe answer to the following question sets the default",
                           "\ndomain by which other servers will know your email server.",
                           "\nIf possible this should be resolvable by DNS servers to ",
                           "\nthis machine's IP address.",
                           "\nNB: For this reason you should probably give",
                           "\nyour email domain rather than your machine's name.",
                           "\nIf you are unsure of what to answer give the TCPIP",
                           "\nname of this computer."};
    for (const char *l : lines) xpmsg("%s", l);
    st.myname = user_ask("\n  What is the MAIN (first) email domain on this server going to be", st.myname);
    if (!st.dotrelk) return;
    // Filled in only when empty, so an address from an existing configuration or an earlier pass
    // is offered again.
    if (st.sysadmin.empty()) st.sysadmin = "admin@" + st.myname;
    st.sysadmin = user_ask("\nemail address for system administrator", st.sysadmin);
    ask_domains();
}

void ask_drops()
{
    // Systems keep mail in one of these two places. If the current default is one of them and does
    // not exist, the other is offered instead; any other path is left alone.
    if (st.drop_path == "/var/mail" && access("/var/mail", F_OK) != 0) st.drop_path = "/var/spool/mail";
    else if (st.drop_path == "/var/spool/mail" && access("/var/spool/mail", F_OK) != 0) st.drop_path = "/var/mail";
    st.drop_path = trim_sep(user_path_ask("\nPath for mail drop files", st.drop_path));
    xpmsg("\nPELMO creates a user.bin directory for each user for unread msgs etc.\n");
    st.bins_in_drop_path = user_ok("Do you want to store these in the same directories as drop files", 1);
    if (st.bins_in_drop_path) {
        // This is a word for the configuration file, not a directory. make_dirs checks
        // bins_in_drop_path so that it is not used as a path.
        st.bin_path = "drop_path";
    } else {
        st.bin_path = trim_sep(user_path_ask("Path for user bin directories", st.work_path));
    }
}

void ask_hashing()
{
    struct stat sb;
    int guess = 0;
    // Looks for the directories that the user name smith would need: "s" for one level and "s/m"
    // for two. The second is tested only if the first exists, so the guess is 0, 1 or 2.
    if (stat((st.drop_path + "/s").c_str(), &sb) == 0 && S_ISDIR(sb.st_mode)) guess = 1;
    if (guess && stat((st.drop_path + "/s/m").c_str(), &sb) == 0 && S_ISDIR(sb.st_mode)) guess = 2;
    xpmsg("\nKeeping all user drop files in one directory can be slow because UNIX directory lookups are often "
          "linear searches.\n");
    xpmsg("Storing them in a set of subdirectories speeds this up: smith is then kept under s and jones under j.\n");
    xpmsg("We recommend hash_spool setting 2 (2 levels of directories) as it allows for easier expansion at a "
          "later date.\n");
    if (st.dotrelk) {
        // With TRELK the recommended two levels are the default whatever was found on disk. PELMO
        // alone has to match the program that writes the drop files, so there the guess stands.
        guess = 2;
    } else {
        xpmsg("If the application that creates your drop files (e.g. TRELK) uses hashing PELMO must use the same "
              "scheme.\n");
        xpmsg(guess > 0 ? "It appears your system does use hashing\n"
                        : "It appears your system does NOT use hashing at present\n");
    }
    xpmsg("Drop filename hashing options:\n");
    xpmsg("    0 no hashing\n");
    xpmsg("    1 hash is sum of first four characters modulo 26  (/a  to  /z)\n");
    xpmsg("    2 hash is the first two characters of the user name (smith is stored in /s/m/smith)\n");
    st.hash_spool = user_int_ask("What type of hashing should PELMO use", guess, 2);
}

// Needs pelmo_path and drop_path, so it follows the questions for both.
void ask_authent()
{
    xpmsg("\nUser authentication methods available:\n");
    xpmsg("    External    External Authentication Module (Your own or supplied)\n");
    xpmsg("    Unix_User   Normal UNIX user/password authentication\n");
    xpmsg("    NT_User     Windows NT user/password authentication\n");
    std::string q = "What type of authentication should " + st.dapps + " use";
    std::string a = user_ask(q.c_str(), st.authent_method);
    for (auto &c : a) c = (char)tolower((unsigned char)c);
    st.isexternal = a == "external";
    // The answer is kept in lower case, so accepting the default Unix_User stores "unix_user".
    // Only "external" leads to further questions, and it is stored as "External" below.
    st.authent_method = a;
    if (!st.isexternal) return;
    xpmsg("Note: Your authentication routine must provide drop path or the single word config \n");
    xpmsg("      to indicate PELMO should use path %s from the configuration file.\n", st.drop_path.c_str());
    xpmsg("Unless you have your own external authentication module\n");
    xpmsg("we suggest that you use our QLAuth external authentication module\n");
    xpmsg("because it is fast and efficient for 5 users or 500,000 users!");
    xpmsg("The next question will prompt you to use this module.");
    st.authent_method = "External";
    // The suggested program follows the PELMO directory just chosen, replacing the fixed path from
    // set_defaults and an answer given in an earlier pass.
    st.authent_process = st.pelmo_path + "/qlauth";
    st.authent_process = user_path_ask("Path and name for authentication executable to use", st.authent_process);
    // Remembers that the program was absent at this point. install_steps looks again after
    // copying, because qlauth may be installed by then.
    st.auth_exist_check = !file_exists(st.authent_process);
}

void ask_relay()
{
    if (!st.dotrelk) return;
    st.add_gateway = user_ok("\nShould we use a gateway when sending email to external users", st.add_gateway);
    if (st.add_gateway) {
        // gateway has at least one entry here: set_defaults creates it and find_config can only
        // enlarge the table. The address is just an example for the prompt.
        if (st.gateway[0].empty()) st.gateway[0] = "1.2.3.4";
        st.gateway[0] = user_ask("Enter ip number or local name of gateway machine", st.gateway[0]);
    }
    std::string net = st.firstaddr;
    size_t dot = net.rfind('.');
    if (dot != std::string::npos) net = net.substr(0, dot);
    std::string def = "127.0.0.1," + net + ".*";
    const char *lines[] = {"\n\nEMail servers with outside world access should restrict\n",
                           "the ability for relaying (relaying is where a non-local user sends\n",
                           "email via your SMTP server to another non-local user).\n",
                           "This next setting restricts relaying to a wild card list of\n",
                           "IP Addresses of your local users (Wild card lists take the\n",
                           "form 161.*.2.3*  or 1.2.3.4,5.6.7.* etc.)\n",
                           "You should probably start with 127.0.0.1 and your server's IP address.\n",
                           "Use the asterisk character, * if you really want no relaying restrictions.\n",
                           "NB: there are other ways of doing this,\n",
                           "see the SPAM section of the manual after installation. \n"};
    for (const char *l : lines) xpmsg("%s", l);
    st.forward_from_ip = no_blanks(user_ask("   Wildcard of IP Addresses to accept relay connections from", def));
}

// Asks for the patterns of users, addresses and names. When access is not limited the function
// leaves early, and header_access writes none of the three.
void ask_limits()
{
    st.limit_access = user_ok("\nDo you want to place limits on user access to the PELMO mail server", 0);
    if (!st.limit_access) return;
    xpmsg("You can limit access by using wildcard specifications username, IPname or IPnumber\n");
    xpmsg("Limiting access by number avoids the need for reverse DNS lookups if these are slow\n");
    xpmsg("NB: You should at least allow access from your own this machine's ip address!");
    xpmsg("Wild card specs take the form myplace.* or 161.*.2.3*  or 1.2.3.4,1.2.4.* etc. \n");
    st.valid_users = user_ask("   Wildcard of usernames to accept connections from", "*");
    st.user_ip_address = no_blanks(user_ask("   Wildcard of IP numbers to accept connections from ", "*"));
    std::string n = user_ask("   Wildcard of IP names to accept connections from", "no ip name check");
    // The default text stands for no check and is turned into an empty pattern. It must match the
    // wording offered in the question above exactly.
    st.user_ip_name = n == "no ip name check" ? "" : no_blanks(n);
    // Names can be checked only after a reverse lookup, so giving a pattern switches lookups on.
    // Address patterns do not need this.
    if (!st.user_ip_name.empty()) st.lookup_names = "true";
}

void ask_manager()
{
    std::string q = "\nPassword for manager control of " + st.dapps;
    // Pressing Enter takes the random password as offered by user_pass_ask's default, so a fixed
    // one is not built in.
    st.mpass = user_pass_ask(q.c_str(), random_pass());
    xpmsg("Remember the password.  You will need it if you wish ");
    xpmsg("to use OVAdmin to administer %s remotely)\n", mailid_get(MAILID_NAME));
    xpmsg("You can limit manager control access to %s using wildcard lists of:\n", st.dapps.c_str());
    xpmsg("  IP names:     eg. %s     or   my.domain.*.*\n", st.myname.c_str());
    xpmsg("  IP numbers:   eg. %s     or   161.29.4.3,161.*.5.4\n", st.myaddr.c_str());
    xpmsg("  or just use the manager password protection and connections from *\n");
    // The default takes manager commands from this host only.
    std::string a = no_blanks(user_ask("Limit from-address for manager control to ", "127.0.0.1"));
    st.manager_ip_name = a;
    st.manager_ip_address.clear();
    // One answer serves for names and addresses. Only digits, commas, dots and "*" means
    // addresses, so "161.*" and a bare "*" go to manager_ip_address, while "my.domain.*" stays a
    // name pattern and switches lookups on. An empty answer leaves both lists empty.
    if (a.find_first_not_of("0123456789,.*") == std::string::npos) {
        st.manager_ip_address = a;
        st.manager_ip_name.clear();
    } else if (!a.empty()) {
        st.lookup_names = "true";
    }
}

// The question pass, repeated until the answers are accepted.
void ask_all()
{
    // The order matters: paths feed the bin and authentication defaults, find_host supplies the
    // domain and relay defaults, and the drop path is needed for the hashing guess. A repeated
    // pass starts from the values left in st.
    for (;;) {
        ask_paths();
        find_host();
        ask_domain_and_admin();
        ask_drops();
        ask_hashing();
        ask_authent();
        ask_relay();
        ask_limits();
        ask_manager();
        xpmsg("\nWe are now ready to create the configuration file and copy files to their final locations.\n");
        if (!user_ok("Do you want to change any of your answers", 0)) return;
    }
}

// Menu step 5: an old POP3 configuration file.
void old_pelmo_conf()
{
    bool old = ::file_exists("/etc/pelmo.conf"); // one that can be read
    if (!old) return;
    // With both files present neither is overwritten; the user has to merge them by hand, and the
    // program ends below.
    if (file_exists(st.pelmo_conf)) {
        // Uses errno from rename: ENOENT means the old file has gone since the test, which leaves
        // nothing to do. Other failures end in the same instructions and exit as the conflict
        // above.
        log_error("Error: Found both %s and %s\n", "/etc/pelmo.conf", st.pelmo_conf.c_str());
    } else if (rename("/etc/pelmo.conf", st.pelmo_conf.c_str()) == 0 || errno == ENOENT) {
        return;
    } else {
        xpmsg("Rename %s to %s failed\n", "/etc/pelmo.conf", st.pelmo_conf.c_str());
    }
    xpmsg("       The settings from pelmo.conf must be added to orvane.conf\n");
    xpmsg("       then delete pelmo.conf and restart pelmo\n");
    exit(1);
}

// Installs the identity file if the distribution has one in the current directory. Without it
// nothing is copied.
void identity_file()
{
    std::string data;
    if (read_file("mail_server.id", data)) {
        if (!safe_write("/etc/mail_server.id", data, 0, 0, 0644)) perror("/etc/mail_server.id");
    }
    // Loaded again, even though main did so before, so that a file just installed takes effect.
    mailid_init();
}

} // namespace

// Runs a full installation, either from the menu or when do_upgrade returns -1. Returns 0 if the
// user declines to install over an existing configuration, before anything is asked or changed.
int do_setup()
{
    if (!st.waspelmo && file_exists(st.pelmo_conf)) {
        if (!user_ok("TRELK/PELMO already installed, continue ", 0)) return 0;
        // The old settings become the defaults of the questions. Appending startup lines and
        // starting the servers then default to no, as both may already be done.
        find_config();
        st.append_start_line = 0;
        st.start_pelmo = 0;
    }
    // The group question belongs to a new installation, so it is left out when an upgrade has
    // turned into a setup.
    get_uid(st.option == 1);
    ask_all();
    install_steps();
    return 1;
}

int main()
{
    // The POP-side libraries log through the command-line log sink; the
    // setup program has none of the server's services.
    pop_env env;
    env.log = pop_stdout_log();
    popenv_install(env);
    mailid_init();
    st.pelmo_conf = mailid_config();
    setup_log_open();
    identity_file();
    // Asked for a second time because identity_file may have changed what mailid returns,
    // including the configuration path.
    st.pelmo_conf = mailid_config();
    set_defaults();
    xpmsg("Setup wizard for %s V%s \n", st.dapps.c_str(), ORVANE_VERSION);
    // A user other than root is warned and may go on; the default answer is no.
    if (getuid() != 0 &&
        !user_ok("WARNING, YOU MUST BE LOGGED IN AS ROOT TO INSTALL TRELK/PELMO/Imvane continue", 0))
        return 0;
    // Comes before the menu, since renaming an old file creates the configuration that makes
    // upgrade the default choice below.
    old_pelmo_conf();
    xpmsg("\nDefaults are shown in square brackets [thus] Just press Enter to accept default.\n");
    xpmsg("If you need to, check out the installation notes at \n     %s\n", mailid_get(MAILID_SUPPORT_URL));
    xpmsg("\nOptions:\n");
    xpmsg(" 1 Install %s mail server\n", st.dapps.c_str());
    xpmsg(" 2 Upgrade from earlier version of %s\n", st.dapps.c_str());
    xpmsg(" 3 Remove %s server and associated files\n", st.dapps.c_str());
    xpmsg(" 4 Quit without installing\n");
    st.option = user_int_ask(" Enter option (1,2,3,4) ", file_exists(st.pelmo_conf) ? 2 : 1, 4);
    xmsg("Install option %d\n", st.option);
    int status = 0;
    if (st.option == 1) {
        do_setup();
    } else if (st.option == 2) {
        // -1 asks for a full setup instead. st.option stays 2, which do_setup and the closing
        // messages take into account.
        if (do_upgrade() == -1) do_setup();
    } else if (st.option == 3) {
        status = do_remove();
    } else {
        xpmsg("No action peformed\n");
    }
    if (st.option == 1 || st.option == 2) {
        xpmsg("If any files could not be copied then that is probably ok. ");
        xpmsg("They may simply have been left out of the distribution set. ");
        xpmsg("If you think that you require them, then please contact %s support.\n", mailid_get(MAILID_NAME));
        if (st.option == 2) {
            xpmsg("\nNB: If any executable, e.g. ovadmin, pelmoctl or trelkctl, did not copy you ");
            xpmsg("should upgrade it manually.\n");
        }
    }
    if (st.option >= 1 && st.option <= 3)
        xpmsg("\nThis install/upgrade/remove has been logged to the file %s \n", "ovsetup.log");
    xpmsg("\nPress enter (cr) to finish.\n");
    // The prompt may still be in the output buffer, so it is flushed before the program waits for
    // a key.
    fflush(stdout);
    getchar();
    // A required program that was not copied gives exit status 1 whatever the chosen option
    // returned. Otherwise the status is that of do_remove, or 0.
    if (st.copy_failed) return 1;
    return status;
}
