// Passwd-file walk: finds a local user in the system passwd file or in the
// passwd file of the user's virtual domain (`vdomain_passwd`), and gives
// user names the user prefix of their virtual domain. Used by the user
// lookup, SMTP authentication, VRFY, the manager's recipient test and the
// program delivery's default user.
#pragma once

#include <pwd.h>

#include <string>

enum { PW_USERBUF = 256 }; // callers' user-name buffers of mygetpwnam

// The system passwd file and user database; tests point them elsewhere.
extern const char *pw_sysfile;                       // "/etc/passwd"
extern struct passwd *(*pw_getpwnam)(const char *);  // getpwnam

// Walks the passwd file of the domain (null: primary host domain) for user
// (a PW_USERBUF buffer, replaced by the record's name when found);
// prefixlen (may be null) receives the length of an added domain prefix.
// A null user prepares the static record and gives null.
struct passwd *mygetpwnam(char *user, const char *domain, int *prefixlen);
// VRFY (vrfy_passwd_hook): 1 with the passwd name of user at domain in name.
int vrfy_passwd(const char *user, const char *domain, char *name, int size);
// The same on a string of any length.
struct passwd *mygetpwnam_s(std::string &user, const char *domain, int *prefixlen);
// Puts the domain's user prefix and separator in front of a virtual
// domain's user name.
void user_addprefix(std::string &user, const char *domain);
// The virtual domain's prefix followed by the separator; empty otherwise.
std::string pw_userprefix(const char *domain);
