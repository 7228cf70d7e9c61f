// Password checks (see auth.h). The cache holds, per user name, a salted
// digest of the password (never the password itself), the home directory
// and the ids; an entry lives at most PCACHE_TTL seconds, and the whole
// cache is emptied when the modification time of a password file it was
// filled from changes.
#include <cstdio>

#include "auth.h"

#include <crypt.h>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <shadow.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "lib.h"
#include "log.h"
#include "ov_conf/ov_conf.h"
#include "vdomain.h"

namespace {

enum { PCACHE_BUCKETS = 1000, MAXPCACHE = 3000, PCACHE_TTL = 300 };

// One cached login, owned by its bucket's chain. A user name occurs once in a chain, because
// auth_user_cache_add overwrites an existing entry instead of linking a second.
struct Pw {
    std::string user, digest, home;
    int uid, gid;
    time_t added;
    Pw *next;
};

Pw *pwhash[PCACHE_BUCKETS];
int npcache = 0;
int bucket_cursor = 0;
std::string cache_salt;

// Modification times of the password files the cache was filled from.
struct src_time {
    std::string path;
    int64_t mtime; // nanoseconds
};
src_time sources[8];
int nsources = 0;

// Nanoseconds let a second edit within the same second show up: 5 s and 20 ns give 5000000020. A
// file that can't be examined counts as 0, so its removal or return is a change too.
int64_t file_mtime(const char *path)
{
    struct stat st;
    if (stat(path, &st) != 0) return 0;
    return (int64_t)st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec;
}

// Empties the cache when any remembered password file has changed.
void check_sources()
{
    for (int i = 0; i < nsources; i++)
        if (file_mtime(sources[i].path.c_str()) != sources[i].mtime) {
            // This also resets nsources, so the loop must not go on after it.
            auth_user_cache_free();
            return;
        }
}

// Called before the file is read, so that an edit made during the check differs from the noted
// time at the next lookup. A path already noted keeps its first time.
void note_source(const char *path)
{
    for (int i = 0; i < nsources; i++)
        if (sources[i].path == path) return;
    if (nsources < 8) sources[nsources++] = {path, file_mtime(path)};
}

// A salted digest of the password; the salt is random per process.
std::string pass_digest(const char *pass)
{
    // Made once, at first use: the same password then gives the same digest for the life of the
    // process, and digests can be compared as strings.
    if (cache_salt.empty()) {
        static const char set[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
        unsigned char r[16];
        int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
        if (fd < 0 || read(fd, r, sizeof r) != (ssize_t)sizeof r)
            for (unsigned i = 0; i < sizeof r; i++) r[i] = (unsigned char)(rand() ^ time(nullptr));
        if (fd >= 0) close(fd);
        // The prefix selects SHA-256 crypt with 1000 rounds. The set has 64 characters, so the 256
        // byte values spread evenly over them; byte 65 gives index 1, a slash.
        cache_salt = "$5$rounds=1000$";
        for (unsigned char c : r) cache_salt += set[c % 64];
    }
    struct crypt_data cd;
    memset(&cd, 0, sizeof cd);
    const char *h = crypt_r(pass, cache_salt.c_str(), &cd);
    return h ? h : "";
}

// Compares a password with a stored crypt hash.
int hash_ok(const char *pass, const char *hash)
{
    struct crypt_data cd;
    memset(&cd, 0, sizeof cd);
    // The stored hash doubles as the setting: crypt_r takes method and salt from its start, so the
    // right password reproduces the whole string.
    const char *h = crypt_r(pass, hash, &cd);
    return h && strcmp(h, hash) == 0;
}

// The file owner's ids, replaced by force_uid and force_gid when set.
void owner_ids(FILE *f, int *uid, int *gid, const char *tag)
{
    struct stat st;
    if (fstat(fileno(f), &st) == 0) {
        *uid = (int)st.st_uid;
        *gid = (int)st.st_gid;
    }
    // Each setting works alone: owner 500:500 with force_uid 600 and no force_gid gives 600:500.
    const char *fu = ovc_getn(M_FORCE_UID, 0), *fg = ovc_getn(M_FORCE_GID, 0);
    if (fu && *fu) {
        *uid = atoi(fu);
        log_info("%s: Force uid %d\n", tag, *uid);
    }
    if (fg && *fg) {
        *gid = atoi(fg);
        log_info("%s: Force gid %d\n", tag, *gid);
    }
}

FILE *open_pwfile(const char *pwfile)
{
    int fd = open(pwfile, O_RDONLY | O_CLOEXEC);
    FILE *f = fd >= 0 ? fdopen(fd, "r") : nullptr;
    if (!f) {
        // Logged before the close, which could change errno.
        filemsg("Could not open (%s) (%s)", pwfile, strerror(errno));
        if (fd >= 0) close(fd);
    }
    return f;
}

// The per-domain password file of a login name, or "" (real: the user).
const char *domain_pwfile(const char *user, char *real)
{
    real[0] = 0;
    const char *dom = get_vdn_dom(user, real);
    return *dom ? vpath_get(dom) : "";
}

} // namespace

int auth_cache_count() { return npcache; }

// Adds the characters as signed values, so the sum can be negative; abs of the remainder keeps the
// bucket within 0 to 999. For "ab", 97 + 98 gives bucket 195.
int pcache_hash(const char *user)
{
    int sum = 0;
    for (const char *p = user; *p; p++) sum += (signed char)*p;
    return abs(sum % PCACHE_BUCKETS);
}

void pcache_free(int bucket)
{
    Pw *p = pwhash[bucket];
    while (p) {
        Pw *n = p->next;
        delete p;
        npcache--;
        p = n;
    }
    pwhash[bucket] = nullptr;
}

void auth_user_cache_free()
{
    for (int i = 0; i < PCACHE_BUCKETS; i++) pcache_free(i);
    nsources = 0; // an empty cache watches no password file
}

int auth_user_cache(const char *user, const char *pass, char *home, int *uid, int *gid)
{
    check_sources();
    time_t now = time(nullptr);
    std::string d = pass_digest(pass);
    for (Pw *p = pwhash[pcache_hash(user)]; p; p = p->next) {
        if (p->user != user) continue;
        // The name is unique in the chain, so a mismatch ends the search. An age of exactly 300
        // seconds still hits, 301 misses. A stale entry stays until a successful check overwrites
        // it or its bucket is emptied.
        if (p->digest != d || now - p->added > PCACHE_TTL) return 0;
        if (home) strcpy(home, p->home.c_str());
        *uid = p->uid;
        *gid = p->gid;
        return 1;
    }
    return 0;
}

int auth_user_cache_add(const char *user, const char *pass, const char *home, int uid, int gid)
{
    int b = pcache_hash(user);
    for (Pw *p = pwhash[b]; p; p = p->next)
        if (p->user == user) {
            *p = {user, pass_digest(pass), home, uid, gid, time(nullptr), p->next};
            return 1;
        }
    Pw *n = new (std::nothrow) Pw{user, pass_digest(pass), home, uid, gid, time(nullptr), pwhash[b]};
    if (!n) return 0;
    pwhash[b] = n;
    npcache++;
    // Going over 3000 entries empties whole buckets, starting after the last one evicted, until
    // the count fits. The entry just added may go as well; the caller holds its own copies of the
    // data.
    while (npcache > MAXPCACHE) {
        bucket_cursor = (bucket_cursor + 1) % PCACHE_BUCKETS;
        pcache_free(bucket_cursor);
    }
    return 1;
}

int auth_user(const char *user, const char *pass, char *home, int *uid, int *gid)
{
    char h[128] = "";
    int r = auth_user_cache(user, pass, h, uid, gid);
    if (!r) {
        r = auth_user_real(user, pass, h, uid, gid);
        if (r) auth_user_cache_add(user, pass, h, *uid, *gid);
    }
    // Runs on failure too, so the caller must go by the result, not by home, uid or gid. The local
    // buffer gives the cache a home directory even when home is null.
    if (home) strcpy(home, h);
    return r;
}

// A name with a domain password file is checked by auth_user_path, and home is then left
// untouched; any other name goes through the system database.
int auth_user_real(const char *user, const char *pass, char *home, int *uid, int *gid)
{
    char real[80];
    const char *pwfile = domain_pwfile(user, real);
    if (*pwfile) {
        note_source(pwfile);
        return auth_user_path(real, pass, pwfile, uid, gid);
    }
    note_source("/etc/passwd");
    note_source("/etc/shadow");
    struct passwd *pw = getpwnam(user);
    if (!pw) {
        log_info("Account doesn't exist (%s)", user);
        return 0;
    }
    if (!pw->pw_passwd) {
        log_info("User %s PELMO does not allow accounts without passwords", user);
        return 0;
    }
    if (home) ncpy(home, pw->pw_dir, 127);
    *uid = (int)pw->pw_uid;
    *gid = (int)pw->pw_gid;
    std::string hash = pw->pw_passwd;
    // An "x" marks a hash kept in the shadow file. Without a readable shadow entry the hash
    // becomes empty, and the test below refuses the login.
    if (hash == "x") {
        struct spwd *sp = getspnam(user);
        hash = (sp && sp->sp_pwdp) ? sp->sp_pwdp : "";
    }
    if (hash.empty()) {
        log_info("POP does not allow accounts without passwords");
        return 0;
    }
    if (hash_ok(pass, hash.c_str())) return 1;
    log_info("Password failed for user (%s) \n", user);
    return 0;
}

// Returns pointers into static storage, so the next call overwrites the previous result, and two
// threads must not use it at once.
struct passwd *myfgetpwent(FILE *f)
{
    static char line[1000];
    static struct passwd pw;
    while (fgets(line, sizeof line, f)) {
        char *nl = strchr(line, '\n');
        if (!nl) continue;
        *nl = 0;
        char *fld[7];
        int n = 0;
        char *p = line;
        // Cuts the line in place at the colons. "bob:h:500:500::/m:/bin/sh" gives seven fields,
        // the fifth empty; text after a seventh colon is dropped. A line with fewer fields is
        // skipped.
        for (; n < 7; n++) {
            fld[n] = p;
            char *c = strchr(p, ':');
            if (!c) {
                n++;
                break;
            }
            *c = 0;
            p = c + 1;
        }
        if (n < 7) continue;
        pw.pw_name = fld[0];
        pw.pw_passwd = fld[1];
        pw.pw_uid = (uid_t)atoi(fld[2]);
        pw.pw_gid = (gid_t)atoi(fld[3]);
        pw.pw_gecos = fld[4];
        pw.pw_dir = fld[5];
        pw.pw_shell = fld[6];
        return &pw;
    }
    return nullptr;
}

// The first entry with the name decides; later duplicates are not tried. The ids come from the
// file's owner or the forced settings, not from the entry, and are set even when the login fails.
int auth_user_path(const char *user, const char *pass, const char *pwfile, int *uid, int *gid)
{
    FILE *f = open_pwfile(pwfile);
    if (!f) return 0;
    owner_ids(f, uid, gid, "V2umowner");
    struct passwd *pw;
    while ((pw = myfgetpwent(f)) != nullptr) {
        if (strcmp(pw->pw_name, user) != 0) continue;
        fclose(f);
        if (!*pw->pw_passwd) {
            log_info("POP does not allow accounts without passwords");
            return 0;
        }
        if (hash_ok(pass, pw->pw_passwd)) return 1;
        log_info("VPassword failed for user (%s) \n", user);
        return 0;
    }
    fclose(f);
    log_info("User (%s) not found in password file (%s)", user, pwfile);
    return 0;
}

// Finds the entry without checking a password and edits the static record of myfgetpwent, so the
// result lasts until the next call of that function and must not be freed.
struct passwd *auth_user_info(const char *user, const char *pwfile)
{
    FILE *f = open_pwfile(pwfile);
    if (!f) return nullptr;
    struct passwd *pw;
    while ((pw = myfgetpwent(f)) != nullptr) {
        if (strcmp(pw->pw_name, user) != 0) continue;
        int uid = (int)pw->pw_uid, gid = (int)pw->pw_gid;
        struct stat st;
        if (fstat(fileno(f), &st) == 0) uid = (int)st.st_uid, gid = (int)st.st_gid;
        log_info("umowner2 using uid gid %d %d %s\n", uid, gid, pwfile);
        owner_ids(f, &uid, &gid, "Vumowner");
        pw->pw_uid = (uid_t)uid;
        pw->pw_gid = (gid_t)gid;
        pw->pw_dir = (char *)"";
        fclose(f);
        return pw;
    }
    fclose(f);
    log_info("User (%s) not found in password file2 (%s)", user, pwfile);
    return nullptr;
}

struct passwd *vgetpwnam(const char *user)
{
    char real[80];
    const char *pwfile = domain_pwfile(user, real);
    if (*pwfile) return auth_user_info(real, pwfile);
    return getpwnam(user);
}

// The built-in test method: the configured test word (quindle_word, at
// least four characters; no default) begins the user name and is the
// password. Without a configured word every login is refused.
int checkup(const char *user, const char *pass)
{
    std::string word = ovc_get(C_QUINDLE_WORD);
    if (word.size() < 4) {
        log_info("No usable quindle_word set: built-in test login refused for %s", user);
        return 0;
    }
    // With the word "abcd", user "abcd01" and password "abcd" give 1; user "xabcd" gives 0.
    return strncmp(user, word.c_str(), word.size()) == 0 && word == pass;
}

int auth_lookup(const char *, const char *) { return 0; }

std::string auth_pass_digest(const char *pass) { return pass_digest(pass); }
