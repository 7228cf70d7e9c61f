// Setup program: the configuration file. Writes it whole from the answers
// and the distribution's templates, reads an existing one for the paths an
// upgrade or removal needs, and comments out manager_password lines. The
// manager password itself goes to the password file of the work directory.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <sys/stat.h>

#include "mailid/mailid.h"
#include "pelmo/ctlpass.h"
#include "pelmo/log.h"
#include "setup/setup.h"

namespace {

// Returns the second blank-separated word with its case kept, unlike first_word, so paths and
// passwords survive as typed. "work_path /var/orvane" gives b=0, e=9, s=10 and no t, hence
// "/var/orvane". A value stops at its first blank; a line with fewer than two words gives "".
std::string second_word(const std::string &line)
{
    size_t b = line.find_first_not_of(" \t\r\n");
    // npos is passed on from b to e to s, so the single test on s covers a blank line, a lone key
    // and a key followed by blanks.
    size_t e = b == std::string::npos ? b : line.find_first_of(" \t\r\n", b);
    size_t s = e == std::string::npos ? e : line.find_first_not_of(" \t\r\n", e);
    if (s == std::string::npos) return "";
    size_t t = line.find_first_of(" \t\r\n", s);
    return line.substr(s, t == std::string::npos ? std::string::npos : t - s);
}

// getline drops the newline but keeps a carriage return, and a final newline adds no empty entry.
// Code that must reproduce a file byte for byte, such as newconf, cannot use this split.
std::vector<std::string> split_lines(const std::string &data)
{
    std::vector<std::string> v;
    std::istringstream in(data);
    std::string l;
    while (std::getline(in, l)) v.push_back(l);
    return v;
}

// Pairs a template with the keys that must not be copied from it. The keys are compared with
// first_word's result, which is in lower case, so they have to be written in lower case here.
struct tpl_rule {
    const char *file;
    std::vector<std::string> skip;
};

// make_pelmo_conf picks these rows by index: 0 goes in for each installation, 1 with TRELK, 2 with
// CORVEL. Keep the order when adding a row.
const tpl_rule tpl_rules[] = {
    {"pm_conf.tpl",
     {"work_path", "sentrel_path", "drop_path", "lookup_names", "bin_path", "valid_users", "user_ip_name",
      "user_ip_address", "manager_ip_name", "manager_password", "manager_ip_address", "authent_method",
      "authent_process", "authent_domain", "hash_spool", "pelmo_path"}},
    {"ov_conf.tpl",
     {"work_path", "sentrel_path", "trelk_path", "sysadmin", "lookup_names", "bin_path", "valid_users",
      "user_ip_name", "user_ip_address", "manager_ip_name", "manager_password", "manager_ip_address",
      "authent_method", "authent_process", "authent_domain", "hash_spool", "pelmo_path"}},
    {"cv_conf.tpl",
     {"work_path", "sentrel_path", "administrator", "myname", "authent_process", "hash_spool", "corvel_path",
      "smtp", "domain"}},
};

// Appends a template without the lines the setup decides itself.
void append_template(const tpl_rule &r, std::string &out)
{
    std::string data;
    // A template that cannot be read is reported and left out, and the configuration is still
    // written without it. The message relies on read_file restoring errno after its close.
    if (!read_file(r.file, data)) {
        printf("%s: %s\n", r.file, strerror(errno));
        return;
    }
    bool pm = !strcmp(r.file, "pm_conf.tpl");
    std::vector<std::string> lines = split_lines(data);
    for (const std::string &l : lines) {
        std::string w = first_word(l);
        // Lines holding just blanks or a carriage return become a bare newline, which keeps the
        // template's spacing.
        if (w.empty()) {
            out += "\n";
            continue;
        }
        // Whole words are compared, so the key "smtp" does not drop a longer key that begins with
        // it. A commented line has a first word starting with "#", matches no key and is copied.
        bool skip = false;
        for (auto &s : r.skip) skip = skip || w == s;
        if (pm && w == "manager_password")
            xpmsg("manager_password is an obsolete setting and should be removed from %s\n",
                  mailid_get(MAILID_CONFIG));
        if (!skip) out += l + "\n";
    }
}

void add(std::string &o, const std::string &l) { o += l + "\n"; }

// Writes the path settings from the answers. st must be complete by now, since the values are
// copied into the text as they stand.
void header_paths(std::string &o)
{
    add(o, "# This file contains the configuration settings for PELMO, TRELK,Corvel and Imvane.");
    add(o, "# Blank lines and lines starting with # are comments.");
    add(o, "# Include files by adding a new line '#include filename'");
    add(o, "# The manual and the settings pages in the " + st.trelk_path + " directory contain full");
    add(o, "#\tdescriptions of settings");
    add(o, "# The file, ov_conf.htm has a complete list of all settings.");
    add(o, "");
    add(o, "# -------- OVSETUP generated settings -----------");
    add(o, "# Path for PELMO installation");
    add(o, "pelmo_path " + st.pelmo_path);
    add(o, "");
    add(o, "# Path for work files");
    add(o, "work_path " + st.work_path);
    add(o, "");
    add(o, "# Path for log files");
    add(o, "log_path " + st.log_path);
    add(o, "# Logging level, one of debug,info or error");
    add(o, "log_level info");
    add(o, "");
    add(o, "# Path for drop files");
    add(o, "drop_path " + st.drop_path);
    add(o, "");
    add(o, "# Path for bin directories");
    // When the bin directories share the drop directories, ask_drops has stored the word drop_path
    // here instead of a path, so the line reads "bin_path drop_path".
    add(o, "bin_path " + st.bin_path);
    add(o, "");
    add(o, "# Number of Slave processes for handling burst to bin files asynchronously");
    add(o, "slave_number 4");
    add(o, "");
    add(o, "# Slave process should be used for bursting drop files larger than this (in bytes)");
    add(o, "slave_burst_size 500000");
    add(o, "");
    if (st.dosentrel) {
        add(o, "# Path for sentrel files - sentrel monitors and restarts trelk,pelmo,corvel and imvane processes");
        add(o, "sentrel_path " + st.sentrel_path);
        add(o, "");
    }
    // The value turns to "true" in ask_limits or ask_manager once a pattern of host names is
    // given, because matching names needs reverse lookups. With "false" the setting is left out.
    if (st.lookup_names != "false") {
        add(o, "# Perform reverse DNS lookups to enable ipname checking etc. -CAN BE SLOW");
        add(o, "lookup_names " + st.lookup_names);
        add(o, "");
    }
}

// Writes the authentication settings. The method is the lower-case answer, or "External" as set by
// ask_authent, and the process line is added just for the external case.
void header_auth(std::string &o)
{
    add(o, "# Username/password authentication method ");
    add(o, "authent_method " + st.authent_method);
    add(o, "");
    if (st.isexternal) {
        add(o, "# An external routine for authentication (which may also name the drop file)");
        add(o, "authent_process " + st.authent_process);
        add(o, "# Recommended setting when running external authentication ");
        add(o, "# (this means that ALL domains will have usernames of the form, user@domain");
        add(o, "# in the user database).");
        add(o, "authent_domain true");
        add(o, "");
    }
    add(o, "# All drop file names get lowercased  ");
    add(o, "# DO NOT CHANGE this setting unless you know what you are doing!.");
    add(o, "# This should only be changed when using with a case sensitive authent module");
    add(o, "# It MUST be on if using qlauth.");
    add(o, std::string("# Please contact ") + mailid_get(MAILID_SUPPORT_EMAIL) + " if in doubt.");
    add(o, "lowercase_dropfile true");
    add(o, "# All passwords get lowercased before POP login ");
    add(o, "# (uncomment this setting if you want users to be able to supply their  ");
    add(o, "# password in any case, but be aware that if this setting is set the POP server will only ever   ");
    add(o, "#  provide lowercase passwords to the auth module. ) ");
    add(o, "#lowercase_password true");
    add(o, "");
}

// Writes who may connect. Each restriction appears only when the questions produced one, so a
// missing line here means that nothing was asked for.
void header_access(std::string &o)
{
    if (st.limit_access) {
        add(o, "# Valid usernames for connection");
        add(o, "valid_users " + st.valid_users);
        add(o, "");
        add(o, "# Valid ip names for connection");
        add(o, "user_ip_name " + st.user_ip_name);
        add(o, "");
        add(o, "# Valid ip addresses for connection");
        add(o, "user_ip_address 127.0.0.1," + st.user_ip_address);
        add(o, "");
    }
    // ask_manager fills either the name list or the address list, or leaves both empty, so at most
    // one of this block and the next is written after a question pass.
    if (!st.manager_ip_name.empty()) {
        add(o, "# Valid ip names for manager connections - Pelmoctl requires that");
        add(o, "# you add this machine's ipaddress to the list!");
        add(o, "manager_ip_name " + st.manager_ip_name);
        add(o, "");
    }
    if (!st.manager_ip_address.empty()) {
        add(o, "# Valid ip addresses for manager connections");
        add(o, st.manager_ip_address == "127.0.0.1" ? std::string("manager_ip_address 127.0.0.1")
                                                     : "manager_ip_address 127.0.0.1," + st.manager_ip_address);
        add(o, "");
    }
    add(o, "# Method of hashing drop file directories or none");
    add(o, "hash_spool " + std::to_string(st.hash_spool));
    add(o, "");
    if (st.check_gid) {
        add(o, "# Check group ownership of drop files and set group ownership of users mail files to");
        add(o, "check_gid mail");
        add(o, "");
    }
}

// Writes the SMTP side and nothing at all without TRELK.
void header_smtp(std::string &o)
{
    if (!st.dotrelk) return;
    if (!st.trelk_path.empty()) {
        add(o, "# The path trelk was installed to");
        add(o, "trelk_path " + st.trelk_path);
        add(o, "");
    }
    add(o, "# The email address of the email system administrator");
    add(o, "sysadmin " + st.sysadmin);
    add(o, "");
    add(o, "# List of domains which are local - starting with the MAIN domain of this machine");
    add(o, "host_domain " + st.myname);
    // An empty entry ends the list even if more follow. The main domain has been written above, so
    // the entries here are additional ones.
    for (size_t i = 0; i < st.trelk_domain.size() && i < DOMAIN_MAX && !st.trelk_domain[i].empty(); i++)
        add(o, "host_domain " + st.trelk_domain[i]);
    add(o, "");
    add(o, "# List of gateways for email");
    for (size_t i = 0; i < st.gateway.size() && i < GATEWAY_MAX && !st.gateway[i].empty(); i++)
        add(o, (i == 0 && st.add_gateway ? "gateway * " : "gateway ") + st.gateway[i]);
    add(o, "");
    add(o, "");
    add(o, "# Anti-Relaying Settings (see SPAM section of the manual for other ways to do this)");
    add(o, "forward_from_ip " + st.forward_from_ip);
    add(o, "");
    if (st.isexternal) {
        add(o, "# users can relay if they authenticate to TRELK");
        add(o, "auth_allow relay");
        add(o, "");
    }
    if (st.docorvel) {
        add(o, "# Path for CORVEL installation");
        add(o, "corvel_path " + st.corvel_path);
        add(o, "");
    }
}

} // namespace

// Builds the whole text in memory and writes it once, replacing an existing configuration. Returns
// 0 when the PELMO template is absent or the write fails, and 1 otherwise.
int make_pelmo_conf()
{
    if (!file_exists("pm_conf.tpl")) {
        printf("pelmo.conf: %s\n", strerror(ENOENT));
        return 0;
    }
    xpmsg("Writing customized config file for TRELK/PELMO/CORVEL\n");
    // The password goes to the work directory, which must exist by now; install_steps runs
    // make_dirs first. It stays out of the text below because that file gets mode 0644 and each
    // local user can read it. A failed save is logged and the configuration is still written.
    if (!pop::save_pass(st.mpass.c_str(), st.work_path.c_str()))
        log_error("Could not save the manager password in %s\n", st.work_path.c_str());
    std::string o;
    header_paths(o);
    header_auth(o);
    header_access(o);
    header_smtp(o);
    add(o, "# ----------- End of OVSETUP generated settings");
    add(o, "");
    // The templates follow the generated settings, and their skip lists hold back keys decided
    // above, so an answer is not followed by a template's value for the same key.
    append_template(tpl_rules[0], o);
    if (st.dotrelk) append_template(tpl_rules[1], o);
    if (st.docorvel) append_template(tpl_rules[2], o);
    if (!safe_write(st.pelmo_conf, o, 0, 0, 0644)) {
        printf("%s: %s\n", st.pelmo_conf.c_str(), strerror(errno));
        return 0;
    }
    return 1;
}

// Loads an existing configuration into st, where it serves as the source of defaults and paths. A
// key missing from the file leaves its field as it was, apart from pelmo_path. Returns 0 with st
// unchanged if the file cannot be read.
int find_config()
{
    std::string data;
    if (!read_file(st.pelmo_conf, data)) {
        printf("Could not read pelmo_conf: %s\n", strerror(errno));
        return 0;
    }
    // Emptied so that the end of the function can tell whether the file named a path or the TRELK
    // path has to stand in.
    st.pelmo_path.clear();
    bool had_pass = false;
    size_t gw = 0;
    for (const std::string &l : split_lines(data)) {
        std::string w = first_word(l);
        if (w == "gateway") {
            if (gw >= GATEWAY_MAX) continue; // entries beyond the table are ignored
            size_t b = l.find_first_not_of(" \t", l.find_first_not_of(" \t") + 7);
            std::string rest = b == std::string::npos ? "" : l.substr(b);
            rest = rest.substr(0, rest.find_first_of("\t\r"));
            // The table starts with one empty slot, which the first gateway line fills; it grows
            // by one for each further line.
            if (gw >= st.gateway.size()) st.gateway.resize(gw + 1);
            st.gateway[gw++] = rest;
            continue;
        }
        struct {
            const char *key;
            std::string *dst;
        } keys[] = {{"pelmo_path", &st.pelmo_path}, {"work_path", &st.work_path},
                    {"bulletin_path", &st.bull_path}, {"log_path", &st.log_path},
                    {"stats_path", &st.stats_path}, {"sentrel_path", &st.sentrel_path},
                    {"trelk_path", &st.trelk_path}, {"sysadmin", &st.sysadmin},
                    {"corvel_path", &st.corvel_path}, {"drop_path", &st.drop_path}};
        // When a key occurs more than once, the last line wins. A key without a value sets its
        // field to "".
        for (auto &k : keys)
            if (w == k.key) *k.dst = second_word(l);
        if (w == "manager_password") {
            // The value has to be taken before newconf runs below, since that call replaces the
            // line in the file and drops the password.
            st.mpass = second_word(l);
            had_pass = true;
        }
    }
    // Done after the loop because work_path may come later in the file than the place where
    // log_path would stand.
    if (st.log_path.empty()) st.log_path = st.work_path;
    if (had_pass) newconf(st.pelmo_conf);
    if (st.pelmo_path.empty()) st.pelmo_path = st.trelk_path;
    return 1;
}

// Rewrites the file with its manager_password lines reduced to a commented key. Returns nonzero
// only if the file was replaced; 0 stands for nothing to change as well as for a failure.
int newconf(const std::string &path)
{
    std::string data;
    if (!read_file(path, data)) return 0;
    // Owner, group and mode are taken from the old file, because safe_write puts a new file in its
    // place.
    struct stat sb {};
    if (stat(path.c_str(), &sb) != 0) return 0;
    std::string out;
    int changed = 0;
    size_t pos = 0;
    // Walks the raw bytes and keeps each newline with its line, so other lines come out unchanged,
    // including a last one without a newline. For "a\nb", pos goes 0, 2, 3 and the pieces are
    // "a\n" and "b".
    while (pos < data.size()) {
        size_t nl = data.find('\n', pos);
        size_t end = nl == std::string::npos ? data.size() : nl + 1;
        std::string line = data.substr(pos, end - pos);
        pos = end;
        // first_word ignores leading blanks and case, so "  Manager_Password x" is caught. A line
        // already commented starts with "#" and is passed over, which makes a second run change
        // nothing.
        if (first_word(line) == "manager_password") {
            // The key alone: the old value must not stay in the file.
            printf("Commenting out manager_password line from orvane.conf\n");
            out += "#manager_password\n";
            changed++;
        } else {
            out += line;
        }
    }
    if (!changed) return 0;
    // The mask drops the file type bits and keeps the permission and set-id bits: 0100644 becomes
    // 0644.
    return safe_write(path, out, sb.st_uid, sb.st_gid, sb.st_mode & 07777);
}
