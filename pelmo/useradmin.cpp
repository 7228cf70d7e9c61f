// User administration of the POP3 server for its manager channel: the
// listings of the user index (names, addresses, drop paths), the erasure
// of a user's files, the conversion of one or every user's store back into
// a drop file, the rebuild of a drop from the bins, the deletion of one
// message and the listing of a user's bins. Each works on a temporary
// session record built as the login builds it, so it finds the same drop
// and store; a user with a live session is refused, and the user's ".x"
// dot lock is held while the files change.
#include "useradmin.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "dotlock.h"
#include "extauth.h"
#include "inip.h"
#include "lib.h"
#include "log.h"
#include "ov_conf/ov_conf.h"
#include "server.h"
#include "session.h"
#include "slavepool.h"
#include "spool_hash.h"
#include "store.h"
#include "users.h"
#include "vdomain.h"

namespace {

const char BAD_ARGS[] = "-ERR incorrect arguments.  Type 'pelmoctl help' for instructions.";

// A user's temporary session record and the dot lock held for it.
struct admin_user {
    // Filled in step by step: admin_open sets the user name, the store directory and the drop
    // path, admin_lock takes the lock for that path, and load_store reads the messages. Each step
    // relies on the one before.
    pop3chan p;
    std::string xlock;
    bool locked = false;
    // The record starts as all zero bytes, then gets the fields whose unset value is not zero. uid
    // and gid of -1 mean that no owner is known; uinfo_owner, for one, leaves the file's owner
    // alone when uid is -1.
    admin_user()
    {
        memset(&p, 0, sizeof p);
        p.uid = p.gid = p.hbna = -1;
        p.incmd = I_NONE;
        p.clean = 1;
        strcpy(p.cfolder, "msg.idx");
    }
    // Runs on every return path of the commands, which is why none of them cleans up by hand. The
    // store is released before the dot lock, so the lock still covers that work. uinfo_free
    // empties the list that uinfo.cpp shares between all users, so values read for this user
    // cannot turn up for the next one.
    ~admin_user()
    {
        store_release(&p);
        uinfo_free();
        // Only a lock taken here is freed. After a failed admin_lock the flag is still false, and
        // the other process keeps its lock.
        if (locked) dotlock_free_nowrite(xlock.c_str());
    }
    // A copy would release the same store and free the same lock a second time.
    admin_user(const admin_user &) = delete;
    admin_user &operator=(const admin_user &) = delete;
};

// The record of name with the login's store directory and drop path; 0
// when they cannot be made.
int admin_open(admin_user &u, const char *name)
{
    // Names the login refuses never reach a path here either.
    if (!name || !*name || strchr(name, '/') || strstr(name, "..")) return 0;
    // The cast matters for bytes above 0x7f: where char is signed, 0xE9 would compare as -23,
    // below the blank, and a name with accented letters would be refused. Control characters and
    // DEL (0x7f) are what is meant to fail.
    for (const char *s = name; *s; s++)
        if ((unsigned char)*s < ' ' || *s == 0x7f) return 0;
    // The limit of 79 matches erase_user, which turns away names of 80 bytes or more.
    ncpy(u.p.user, name, 79);
    // The store directory comes first; when it cannot be made, set_drop_dir is not called and the
    // caller sees 0.
    return set_user_bindir(u.p) && set_drop_dir(&u.p);
}

// 1 when the user has a session here or a slave works on the drop.
int busy(const char *name) { return cur_user(name) || schan_user_busy(name); }

// Takes the user's ".x" dot lock; 0 when another process holds it.
int admin_lock(admin_user &u)
{
    // Needs a drop path, so admin_open must have succeeded. The name is kept in the record because
    // the destructor frees the lock by it. A path longer than STORE_PATH_MAX gives 0 without an
    // attempt to lock.
    u.xlock = std::string(u.p.drop_dir) + ".x";
    if (u.xlock.size() > STORE_PATH_MAX || !dotlock_get_try(u.xlock.c_str(), 3000)) {
        log_info("the drop of %s is locked by another process", u.p.user);
        return 0;
    }
    u.locked = true;
    return 1;
}

// The index name of a manager argument (the login name as a user types
// it, local@domain, or the internal name); "" after replying -ERR to c.
std::string known_user(int c, const std::string &word)
{
    // resolve_user fills why when it finds nobody, and that reason goes to the log and into the
    // reply. On success the name is returned as a string of its own, so callers do not depend on
    // the index record. After an empty result callers just return, as the error has been sent.
    std::string why;
    const usrrec *r = resolve_user(word.c_str(), &why);
    if (r) return r->name;
    log_info("%s %s", word.c_str(), why.c_str());
    std::string prefixed = login_name(word.c_str());
    // A word with a domain that login_name turns into something else is reported in both forms, so
    // the manager can see which name was looked up.
    if (word.find('@') != std::string::npos && !prefixed.empty() && prefixed != word)
        tcp_write_s(c, my_lang_get("-ERR %s (%s) is not a valid user"), word.c_str(), prefixed.c_str());
    else {
        std::string fmt = "-ERR %s " + why;
        tcp_write_s(c, my_lang_get(fmt.c_str()), word.c_str());
    }
    return "";
}

// The first word of a command's rest; null, empty or all blank input gives "". For "  bob x" b is
// 2 and the next blank is at 5, so 3 characters are taken. With no blank after the word the length
// is huge and substr stops at the end of the string.
std::string first_word(const char *rest)
{
    std::string s = rest ? rest : "";
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_first_of(" \t", b) - b);
}

// Removes a file; a missing one counts as removed.
bool delete_file(const std::string &path)
{
    // unlink removes a symbolic link itself, not what it points to.
    if (unlink(path.c_str()) == 0) {
        log_info("removed %s\n", path.c_str());
        return true;
    }
    if (errno == ENOENT) return true;
    log_debug("didn't remove %s (%s)\n", path.c_str(), strerror(errno));
    return false;
}

// Removes every name in the directory and the directory itself, without
// following a link at any step; true when nothing of it is left.
bool delete_dir_all(const std::string &dir)
{
    // O_NOFOLLOW makes the open fail when dir itself is a link. The entries are then removed
    // relative to this descriptor, so they come from the directory opened here even if the path is
    // renamed meanwhile.
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return true;
        log_error("couldn't open directory %s - %s", dir.c_str(), strerror(errno));
        return false;
    }
    log_debug("deleting all files in directory %s", dir.c_str());
    // On success the stream owns fd and closedir closes it; only the failure branch closes it
    // directly.
    DIR *d = fdopendir(fd);
    if (!d) {
        close(fd);
        return false;
    }
    bool ok = true;
    while (struct dirent *e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        // Flag 0 removes files and links but not directories. A subdirectory therefore counts as a
        // failure and also keeps the rmdir below from succeeding, so callers must remove
        // subdirectories first. An entry that vanished in the meantime is no error.
        if (unlinkat(fd, e->d_name, 0) != 0 && errno != ENOENT) {
            log_error("couldn't remove %s/%s - %s", dir.c_str(), e->d_name, strerror(errno));
            ok = false;
        }
    }
    closedir(d);
    if (rmdir(dir.c_str()) == 0) log_info("removed directory %s\n", dir.c_str());
    else if (errno != ENOENT) {
        log_debug("didn't remove directory %s (%s)\n", dir.c_str(), strerror(errno));
        ok = false;
    }
    return ok;
}

// Message count of the user's message index; -1 when it cannot be read.
int msg_count(pop3chan &p)
{
    // Reads just the header of the index, without a drop check or burst, so new mail still in the
    // drop is not counted. A missing path, a failed open and a short header all give -1, which
    // differs from 0 for an empty store.
    std::string path = store_file(&p, "msg.idx");
    FILE *f = path.empty() ? nullptr : store_open(&p, path.c_str(), O_RDONLY);
    if (!f) return -1;
    pop::msghdr h;
    int n = msghdr_fread(&h, f) == 1 ? h.nmsgs : -1;
    fclose(f);
    return n;
}

// Drop check and burst: the user's new mail goes into the store and the
// store is loaded. 0 done, 1 drop check failed, 2 burst failed (why set).
int load_store(pop3chan &p, char *why)
{
    // The two calls report in opposite ways: mdrop_check gives 0 for success, mdrop_burst gives
    // non-zero. Callers must hold the dot lock, since this changes the user's files.
    if (mdrop_check(&p) != 0) return 1;
    return mdrop_burst(&p, why) ? 0 : 2;
}

// The drop path of LISTUSERSDROPS's "new" form.
std::string new_drop_path(const char *name)
{
    const char *base = get_vdrop(name);
    char bf[HASH_MAX + 1];
    ncpy(bf, base ? base : "", HASH_MAX);
    const char *inv = ovc_get(M_INVALID_CHARS);
    // hash_new extends the base directory in bf in place. When it fails the result is "", and the
    // listing shows an empty "new" path.
    if (!hash_new(bf, vdm1(name), inv ? inv : "", atoi(ovc_get(M_HASH)), 0, nullptr, 0)) return "";
    std::string d = bf;
    // Adds a slash only where one is missing: "/var/mail" becomes "/var/mail/", while "/var/mail/"
    // and an empty path stay as they are.
    if (!d.empty() && d.back() != '/') d += '/';
    return d + encode_invalid(name, inv ? inv : "", 0);
}

// The counterpart of new_drop_path: the directory part comes from pop::add_hash, and last is
// appended as given, without encode_invalid. The caller chooses between the full name and its vdm1
// form.
std::string old_drop_path(const char *name, const char *last)
{
    const char *base = get_vdrop(name);
    char bf[HASH_MAX + 1];
    ncpy(bf, base ? base : "", HASH_MAX);
    pop::add_hash(bf, vdm(name));
    std::string d = bf;
    if (!d.empty() && d.back() != '/') d += '/';
    return d + last;
}

// With diff_only set, users whose two paths agree are left out, and the old path is built with the
// full name instead of its vdm1 form. A null pattern selects all users; otherwise the name must
// contain it, with case counting.
int list_drops(int c, const char *pattern, bool diff_only)
{
    tcp_write_s(c, "+DATA");
    tcp_write_s(c, "%s", "");
    for (int i = 0; user_name(i); i++) {
        const char *name = user_name(i);
        if (pattern && !strstr(name, pattern)) continue;
        std::string nw = new_drop_path(name), old = old_drop_path(name, diff_only ? name : vdm1(name));
        // Only the first 511 bytes are compared, so paths that differ further on count as equal.
        if (diff_only && nw.substr(0, 511) == old.substr(0, 511)) continue;
        tcp_write_s(c, "%s", name);
        tcp_write_s(c, "  new: %s", nw.c_str());
        tcp_write_s(c, "  old: %s", old.c_str());
        tcp_write_s(c, "%s", "");
    }
    return 1;
}

// Converts one user's store back into the drop; the outcome's reply text.
enum { DROP_OK, DROP_CHECK, DROP_BURST, DROP_FAILED };
// Brings new mail into the store before cmd_drop writes it out, so the drop file gets that mail
// too. The caller must have checked busy and taken the dot lock. why has meaning only with
// DROP_BURST.
int drop_user_store(admin_user &u, char *why)
{
    int r = load_store(u.p, why);
    if (r == 1) return DROP_CHECK;
    if (r == 2) return DROP_BURST;
    return cmd_drop(&u.p, 0) ? DROP_OK : DROP_FAILED;
}

// One outcome line of DROPALL, sent and logged.
void outcome(int c, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void outcome(int c, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string l = sys_vformat(fmt, ap);
    va_end(ap);
    // The finished text goes out as an argument of "%s", so a percent sign in a user name is not
    // read as a format.
    tcp_write_s(c, "%s", l.c_str());
    log_info("%s", l.c_str());
}

// Collects below dir (at most depth levels, links not followed) the
// decoded stems of the entries that end in suffix and are directories
// (dirs) or plain files.
void find_stems(const std::string &dir, const char *suffix, bool dirs, int depth, std::set<std::string> &out)
{
    DIR *d = opendir(dir.c_str());
    // A directory that cannot be opened adds nothing and does not stop the search.
    if (!d) return;
    size_t sl = strlen(suffix);
    while (struct dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        struct stat st;
        std::string path = dir + "/" + n;
        // lstat describes a link itself, so a link is neither a directory nor a plain file here:
        // it is not collected and not walked into.
        if (lstat(path.c_str(), &st) != 0) continue;
        bool is_dir = S_ISDIR(st.st_mode);
        // The name must be longer than the suffix, so a file called just "_inf" has no stem and is
        // passed over. For "bob_inf" sl is 4 and the size 7, which leaves the 3 characters "bob".
        if (n.size() > sl && n.compare(n.size() - sl, sl, suffix) == 0 && is_dir == dirs && (dirs || S_ISREG(st.st_mode))) {
            const char *dec = decode_invalid(n.substr(0, n.size() - sl).c_str());
            if (*dec) out.insert(dec);
        } else if (is_dir && depth > 0) {
            // Directories that matched are not searched further. With a depth of 4 the base is
            // read and up to four levels below it, enough for hashed subdirectories within that
            // limit.
            find_stems(path, suffix, dirs, depth - 1, out);
        }
    }
    closedir(d);
}

// A base directory that can be walked: absolute, no per-user parts.
bool walkable(const char *dir)
{
    // "/var/mail" can be walked; "/home/$user$/mail" cannot, as it names a different place for
    // each user. A null setting is refused too.
    return dir && dir[0] == '/' && !strstr(dir, "$user$");
}

// The names that the stores and the information files beside the drops
// show, in every form a login name of them can take.
std::set<std::string> found_names()
{
    std::set<std::string> names;
    enum { DEPTH = 4 };
    const char *bp = ovc_get(C_BIN_PATH);
    // Stores are searched for in one place only: under C_BIN_PATH, or beside the drops in the loop
    // below when C_USE_DROP_DIR is set.
    if (!ovc_true(C_USE_DROP_DIR) && walkable(bp)) find_stems(bp, ".bin", true, DEPTH, names);
    std::vector<std::pair<std::string, std::string>> drops; // (prefix, directory)
    if (walkable(ovc_get(M_DROPDIR))) drops.push_back({"", ovc_get(M_DROPDIR)});
    const char *pre, *dd;
    for (int i = 0; vdm_entry(i, &pre, &dd); i++)
        if (walkable(dd)) drops.push_back({pre, dd});
    for (const auto &[prefix, d] : drops) {
        std::set<std::string> stems;
        find_stems(d, "_inf", false, DEPTH, stems);
        if (ovc_true(C_USE_DROP_DIR)) find_stems(d, ".bin", true, DEPTH, stems);
        for (const std::string &s : stems) {
            names.insert(s);
            // A file shows only its stem, not whether the login name carries the domain's prefix.
            // Both forms go in: for prefix "shop" and stem "bob", "bob" and "shop", the separator
            // and "bob". has_files later drops the form that does not lead to real files.
            if (!prefix.empty()) names.insert(prefix + (char)vdm_sep() + s);
        }
    }
    return names;
}

// True when name's own store or information file exists: the paths the
// login makes for the name lead to what was found.
bool has_files(const std::string &name)
{
    // Builds the paths as a login would and only looks at them with lstat, so no dot lock is
    // taken. One of the two is enough: a store directory or a plain information file.
    admin_user u;
    if (!admin_open(u, name.c_str())) return false;
    struct stat st;
    std::string store = store_dir(&u.p), inf = std::string(u.p.drop_dir) + "_inf";
    return (!store.empty() && lstat(store.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ||
           (lstat(inf.c_str(), &st) == 0 && S_ISREG(st.st_mode));
}

} // namespace

void cmd_rebuild_users(int c)
{
    std::vector<std::string> add;
    // A candidate is added only when the index lacks it and its own paths exist. Users already in
    // the index are left out of the list, so running the command again does not offer them twice.
    for (const std::string &n : found_names())
        if (!find_user(n.c_str()) && has_files(n)) add.push_back(n);
    // A negative result means failure, otherwise it is the number added as reported to the
    // manager.
    int r = add_users(add);
    if (r < 0) {
        log_error("rebuild of the user index: %d users found, but the index could not be written", (int)add.size());
        tcp_write_s(c, "%s", my_lang_get("-ERR the user index could not be written"));
        return;
    }
    log_info("rebuild of the user index: %d users, %d added", nusers, r);
    tcp_write_s(c, my_lang_get("+OK user index rebuilt: %d users, %d added"), nusers, r);
}

void cmd_users(int c)
{
    tcp_write_s(c, "+OK %d (id name drop_user last_bulletin_read)", nusers);
    for (int i = 0; user_name(i); i++) {
        const usrrec *u = find_user(user_name(i));
        // The last column falls back to 0 when the name has no record.
        tcp_write_s(c, "%5d %20s %1d", i, user_name(i), u ? u->drop_user : 0);
    }
    tcp_write_s(c, ".");
}

int list_users_addresses(int c, const std::vector<std::string> &args)
{
    if (args.size() != 2) {
        tcp_write_s(c, "%s", my_lang_get(BAD_ARGS));
        return 0;
    }
    // Only a plain name in the work directory: the command runs as the server.
    const std::string &name = args[1];
    if (name.find('/') != std::string::npos || name == "." || name == "..") {
        tcp_write_s(c, my_lang_get("-ERR couldn't open {%s} - %s"), name.c_str(), "not a plain file name");
        return 0;
    }
    std::string path = pop::file_work(name.c_str());
    // O_EXCL makes the command refuse a name that already exists, so it cannot overwrite a file in
    // the work directory. Mode 0600 keeps the address list private to the server's account.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        tcp_write_s(c, my_lang_get("-ERR couldn't open {%s} - %s"), path.c_str(), strerror(errno));
        return 0;
    }
    std::string out;
    for (int i = 0; user_name(i); i++) {
        char addr[512];
        // Users for whom no address can be made are skipped, so the file may have fewer lines than
        // there are users.
        if (get_email_address(user_name(i), args[0].c_str(), addr)) out += std::string(addr) + "\n";
    }
    bool ok = true;
    // write may take only part of the data: of 10000 bytes a first call may store 4096, and the
    // next starts at offset 4096 with 5904 left. An interrupted call is repeated; a result of 0
    // counts as failure, which also keeps the loop from running forever.
    for (size_t done = 0; ok && done < out.size();) {
        ssize_t n = write(fd, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += (size_t)n;
    }
    // Some file systems report a write error only at close, so its result counts as well.
    if (close(fd) != 0) ok = false;
    if (!ok) {
        log_error("couldn't close file {%s} when listing addresses", path.c_str());
        tcp_write_s(c, my_lang_get("-ERR couldn't close {%s}"), path.c_str());
        return 0;
    }
    tcp_write_s(c, ".");
    return 1;
}

int list_users_drops(int c, const std::vector<std::string> &args)
{
    if (args.size() != 1) {
        tcp_write_s(c, "%s", my_lang_get(BAD_ARGS));
        return 0;
    }
    // The argument is matched as a plain part of the name, not as a wildcard; an empty one matches
    // every user.
    return list_drops(c, args[0].c_str(), false);
}

int list_diff_drops(int c, const std::vector<std::string> &args)
{
    if (!args.empty()) {
        tcp_write_s(c, "%s", my_lang_get(BAD_ARGS));
        return 0;
    }
    return list_drops(c, nullptr, true);
}

int erase_user(int c, const char *name)
{
    std::string n = name ? name : "";
    // Lower-casing has to come before resolve_user, so that the lookup uses the converted
    // spelling.
    if (ovc_true(M_LOWERUSER)) {
        log_debug("converting username to lower-case");
        strlwr(n.data());
    }
    if (n.size() >= 80) {
        log_error("Username too long {%s}\n", n.c_str());
        return 0;
    }
    log_info("deleting user %s\n", n.c_str());
    const usrrec *r = resolve_user(n.c_str(), nullptr);
    if (!r) {
        log_info("cant delete user %s, name not found", n.c_str());
        return 0;
    }
    // From here on the index's own name is used, since busy, the paths and del_user must all mean
    // the same user.
    n = r->name;
    if (busy(n.c_str())) {
        log_error("cant delete %s, user is connected", n.c_str());
        tcp_write_s(c, my_lang_get("-ERR %s is connected"), n.c_str());
        return 0;
    }
    admin_user u;
    if (!admin_open(u, n.c_str())) {
        tcp_write_s(c, "error deleting user %s", n.c_str());
        log_info("error deleting user %s, drop path doesn't exist", n.c_str());
        return 0;
    }
    if (!admin_lock(u)) {
        tcp_write_s(c, my_lang_get("-ERR %s is connected"), n.c_str());
        return 0;
    }
    // All paths are worked out before the first file goes. An empty store or drop file path makes
    // the whole erasure count as failed, though the other files are still removed.
    std::string drop = u.p.drop_dir, store = store_dir(&u.p), file = drop_file(&u.p);
    bool ok = !store.empty() && !file.empty();
    // The deletion stands before "&& ok" on purpose: in the other order the first failure would
    // skip all later deletions.
    ok = delete_file(drop + "_inf") && ok;
    ok = delete_file(drop + ".old") && ok;
    ok = delete_file(file) && ok;
    ok = (store.empty() || delete_dir_all(store)) && ok;
    if (ovc_true(M_MAILDIR)) {
        if (!maildir_locate(&u.p) || u.p.maildir_dir[0] != '/') {
            tcp_write_s(c, "couldn't delete maildir for %s", n.c_str());
            log_info("couldn't delete maildir for %s", n.c_str());
            ok = false;
        } else {
            std::string m = u.p.maildir_dir;
            // The three subdirectories go first, because delete_dir_all does not descend and could
            // not remove the maildir while they exist.
            for (const char *sub : {"/new", "/tmp", "/cur"}) ok = delete_dir_all(m + sub) && ok;
            ok = delete_dir_all(m) && ok;
        }
    }
    // With anything left over the user stays in the index, so the command can be repeated; files
    // already gone count as removed then. del_user runs while the dot lock is still held.
    if (!ok) return 0;
    return del_user(c, n.c_str());
}

void cmd_drop_one(int c, const char *rest)
{
    std::string word = first_word(rest);
    std::string name;
    // In this mode the word is used as typed, domain included, and the external authentication
    // must know it; the user index is not asked. Otherwise known_user supplies the index name and
    // sends its own error reply.
    if (ovc_true(C_PELMOCTL_KEEP_DOMAIN) && ext_auth_on()) {
        char drop[128];
        int uid = 0;
        name = word;
        log_debug("cmd_drop_one: keeping domain on username, so dropping %s instead of %s", word.c_str(), name.c_str());
        if (!achan_lookup(drop, name.c_str(), &uid)) {
            log_info("cmd_drop_one: lookup failed for user, so preventing drop");
            tcp_write_s(c, my_lang_get("-ERR tried to drop, but %s not found in external authentication database"),
                        name.c_str());
            return;
        }
    } else {
        name = known_user(c, word);
        if (name.empty()) return;
        log_debug("User %s found", name.c_str());
    }
    if (busy(name.c_str())) {
        tcp_write_s(c, my_lang_get("-ERR %s is connected"), name.c_str());
        return;
    }
    admin_user u;
    if (!admin_open(u, name.c_str())) {
        tcp_write_s(c, "%s", my_lang_get("-ERR problem determining drop path"));
        return;
    }
    if (!admin_lock(u)) {
        tcp_write_s(c, my_lang_get("-ERR %s is connected"), name.c_str());
        return;
    }
    // Starts empty so that the log line for a burst error has a valid string to print.
    char why[512] = "";
    switch (drop_user_store(u, why)) {
    case DROP_CHECK: tcp_write_s(c, my_lang_get("-ERR %s drop check error converting"), name.c_str()); break;
    case DROP_BURST:
        log_error("drop_one: burst error converting: %s", why);
        tcp_write_s(c, my_lang_get("-ERR %s burst error converting"), name.c_str());
        break;
    case DROP_OK: tcp_write_s(c, my_lang_get("+OK %s converted ok"), name.c_str()); break;
    default: tcp_write_s(c, my_lang_get("-ERR %s error converting"), name.c_str());
    }
}


void cmd_drop_all(int c)
{
    tcp_write_s(c, "+OK %d", nusers);
    for (int i = 0; user_name(i); i++) {
        std::string name = user_name(i);
        // Declared inside the loop, so each user's lock, store and information list are released
        // before the next user is opened, also on every continue.
        admin_user u;
        if (!admin_open(u, name.c_str())) {
            log_info("%d %s **** set_drop_dir() failed so aborting drop for user", i, name.c_str());
            continue;
        }
        if (!u.p.drop_dir[0]) {
            outcome(c, "%d %s **** error getting drop path while converting", i, name.c_str());
            continue;
        }
        // Covers an unreadable index (-1) and an empty store (0). The test comes before the lock,
        // so users with nothing to convert are passed over without waiting for one.
        if (msg_count(u.p) <= 0) {
            outcome(c, "%d %s **** no valid %s can't convert", i, name.c_str(), "msg.idx");
            continue;
        }
        // The session test comes first, and for a connected user the lock is not tried at all.
        if (busy(name.c_str()) || !admin_lock(u)) {
            outcome(c, "%d %s **** is connected", i, name.c_str());
            continue;
        }
        char why[512] = "";
        switch (drop_user_store(u, why)) {
        case DROP_CHECK: outcome(c, "%d %s **** drop check error while converting", i, name.c_str()); break;
        case DROP_BURST:
            // The reason for the failure goes to the log only; the manager gets the short line.
            tcp_write_s(c, "%d %s **** burst error while converting", i, name.c_str());
            log_info("%d %s **** burst error while converting: %s", i, name.c_str(), why);
            break;
        case DROP_OK: outcome(c, "%d %s converted ok", i, name.c_str()); break;
        default:
            tcp_write_s(c, "%d %s **** error converting", i, name.c_str());
            log_info("%d %s **** error converting - view log files for details", i, name.c_str());
        }
    }
    tcp_write_s(c, ".");
    tcp_timeout(c);
}

void cmd_rebuild(int c, const char *rest)
{
    std::string word = first_word(rest);
    std::string name = known_user(c, word);
    if (name.empty()) return;
    if (busy(name.c_str())) {
        tcp_write_s(c, my_lang_get("-ERR %s is connected"), name.c_str());
        return;
    }
    admin_user u;
    if (!admin_open(u, name.c_str())) {
        log_info("set_drop_dir() failed during rebuild in cmd_rebuild()");
        tcp_write_s(c, my_lang_get("-ERR %s rebuild failed"), word.c_str());
        return;
    }
    if (!admin_lock(u)) {
        tcp_write_s(c, my_lang_get("-ERR %s is connected"), name.c_str());
        return;
    }
    // Unlike the other commands this one does no drop check or burst first: drop_bins gets the
    // record with just its paths and the lock.
    if (drop_bins(&u.p)) tcp_write_s(c, my_lang_get("+OK %s rebuild suceeded"), word.c_str());
    else tcp_write_s(c, my_lang_get("-ERR %s rebuild failed"), word.c_str());
}

int cmd_delete_message(int c, const std::vector<std::string> &args)
{
    if (args.size() < 2) return 0;
    // The last two arguments are the user and the message number; anything before them is ignored.
    const std::string &word = args[args.size() - 2];
    // Text that is not a number gives 0, which the range check below refuses.
    int number = atoi(args.back().c_str());
    std::string name = known_user(c, word);
    if (name.empty()) return 0;
    if (busy(name.c_str())) {
        tcp_write_s(c, my_lang_get("-ERR %s is connected"), name.c_str());
        return 0;
    }
    admin_user u;
    if (!admin_open(u, name.c_str())) {
        log_error("delete_message(): user drop file NULL");
        return 0;
    }
    if (!admin_lock(u)) return 0;
    char why[512] = "";
    if (load_store(u.p, why) != 0) {
        log_error("delete_message(): error loading msg index for %s", name.c_str());
        return 0;
    }
    pop3chan &p = u.p;
    // nmsgs is filled by load_store, so the check must follow it. Messages are numbered from 1:
    // with 5 messages, 1 to 5 are accepted and number 3 is msgs[2].
    if (number < 1 || number > p.nmsgs) {
        log_error("delete_message(): cannot delete message %d as only %d message(s) for user %s", number, p.nmsgs,
                  name.c_str());
        return 0;
    }
    msgrec &m = p.msgs[number - 1];
    // A message already marked is reported as failure, and the store is not written again.
    if (m.deleted) {
        log_debug("delete_message(): msg %d already deleted\n", number);
        return 0;
    }
    m.deleted = 1;
    log_info("delete_message(): message %d for user %s marked as deleted", number, name.c_str());
    // The mark exists only in memory until this call writes it, so its result is the result of the
    // command.
    return store_commit(p);
}

void cmd_bins(int c, const char *rest)
{
    std::string word = first_word(rest);
    std::string name = known_user(c, word);
    if (name.empty()) return;
    // Read from the index, because the temporary record is created with hbna -1.
    int hbna = find_user(name.c_str())->hbna;
    if (busy(name.c_str())) {
        log_info("%s bins is currently attached", name.c_str());
        tcp_write_s(c, my_lang_get("-ERR %s currently connected"), name.c_str());
        return;
    }
    admin_user u;
    if (!admin_open(u, name.c_str())) {
        log_info("%s prevented from logging in at cmd_bins() due to set_drop_dir() failure", name.c_str());
        tcp_write_s(c, "%s", my_lang_get("-ERR problem determining drop path"));
        return;
    }
    if (!admin_lock(u)) {
        tcp_write_s(c, my_lang_get("-ERR %s is connected"), name.c_str());
        return;
    }
    char why[512] = "";
    // New mail is burst into the store first, so the listing includes messages that had just
    // arrived, and the command can change the user's files.
    int l = load_store(u.p, why);
    if (l == 1) {
        tcp_write_s(c, my_lang_get("-ERR %s drop check error"), name.c_str());
        return;
    }
    if (l == 2) {
        tcp_write_s(c, my_lang_get("-ERR %s drop burst error"), name.c_str());
        tcp_write_s(c, "mdrop_burst failure reason: %s", why);
        return;
    }
    pop3chan &p = u.p;
    tcp_write_s(c, my_lang_get("+OK %d %d"), p.nbins, hbna);
    for (int b = 0; b < p.nbins; b++) {
        // Collects the messages of one bin, with the numbers from 1 that cmd_delete_message takes.
        // Messages 1, 3 and 4 give " 1", then ",3" and ",4", printed as "( 1,3,4 )"; a bin without
        // messages prints "( )".
        std::string list;
        for (int m = 0; m < p.nmsgs; m++)
            if (p.msgs[m].bin == b) list += (list.empty() ? " " : ",") + std::to_string(m + 1);
        tcp_write_s(c, "%d %d %d %d (%s )", b, p.bins[b].fsize, p.bins[b].used, p.bins[b].nmsgs, list.c_str());
    }
    tcp_write_s(c, ".");
}
