// Password checks of the POP3 server for every method but the external
// one: the built-in test method, the system password database (with shadow
// entries) and per-domain password files, with a cache of successful
// checks; and vgetpwnam, the virtual-domain-aware account lookup. Used by
// the login commands and the start-up's mail group lookup.
#pragma once

#include <pwd.h>
#include <string>

int auth_user(const char *user, const char *pass, char *home, int *uid, int *gid);
int auth_user_real(const char *user, const char *pass, char *home, int *uid, int *gid);
int checkup(const char *user, const char *pass);
int auth_lookup(const char *user, const char *pass);
struct passwd *vgetpwnam(const char *user);
struct passwd *auth_user_info(const char *user, const char *pwfile);
int auth_user_path(const char *user, const char *pass, const char *pwfile, int *uid, int *gid);
struct passwd *myfgetpwent(FILE *f);
int auth_user_cache(const char *user, const char *pass, char *home, int *uid, int *gid);
int auth_user_cache_add(const char *user, const char *pass, const char *home, int uid, int gid);
void auth_user_cache_free();
void pcache_free(int bucket);
int pcache_hash(const char *user);
int auth_cache_count();
// A salted digest of a password (random salt per process), for caches
// that must not keep passwords in the clear.
std::string auth_pass_digest(const char *pass);
