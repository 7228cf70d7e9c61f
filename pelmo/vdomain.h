// POP virtual domains: the table of domains built from the configuration
// (prefix, key, domain name, drop directory), the per-domain password files,
// and the mappings between typed names, login names, real user names,
// domains and drop directories. Used by the login, the password checks and
// the user listings of the POP3 server.
#pragma once

// The configuration load's calls (the program hands them over in its
// pop_env, popenv.h).
int init_vdm();                 // empties and sizes the tables; 1 or 0
int vpath_add(char *line);      // one vdomain_passwd value; may cut line
int add_vdomain(char *line);    // one derived vdomain line; 1 added, 0 refused

int vdm_sep();                           // the separator, fixed at first use
const char *vdm(const char *login);      // the real user name
const char *vdm1(const char *login);     // the name used in drop paths
int vdm_scan(const char *login, char *domain, const char **real, int *index);
const char *get_vdn_dom(const char *login, char *real); // real: >= 80 bytes
const char *get_vdn_name(const char *login);
const char *get_vdn(const char *address);
int check_vdsufix(char *user);           // user: 80-byte buffer
const char *get_vdrop(const char *login);
const char *vpath_get(const char *domain);
int get_email_address(const char *login, const char *pattern, char *address);
void add_vprefix(char *user, const char *domain); // user: 80-byte buffer
int check_vdomain_exists(const char *domain);
int vdm_count();
// The prefix and drop directory of domain i; 0 when i is out of range.
int vdm_entry(int i, const char **prefix, const char **drop);
