// The slave's expiry job: "expire DROP USER size N age D" bursts the user's
// drop into the store, as a login would, and removes every message of at
// least N bytes that entered the store at least D days ago, then appends a
// notice of what went to the user's working copy, which the next burst takes
// into the store. A message's age is the time the burst stored it (kept in
// its index record); the sender's Date: header only describes the message.
// The whole job holds the user's ".x" dot lock.
#include "slave.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "dotlock.h"
#include "lib.h"
#include "log.h"
#include "ov_conf/ov_conf.h"
#include "parsedate.h"
#include "store.h"
#include "sysutil.h"

namespace {

enum { REASON_MAX = 199, LINE_MAX_READ = 5000 };

void set_reason(char *reason, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void set_reason(char *reason, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(reason, REASON_MAX + 1, fmt, ap);
    va_end(ap);
}

// The number after the first "word " in params; false when word is absent.
bool param(const char *params, const char *word, int *value)
{
    const char *at = strstr(params, word);
    if (!at) return false;
    *value = atoi(at + strlen(word));
    return true;
}

// The time message r entered the store: the arrival time the burst keeps
// in the record, or for records without one (stores of older bursts) the
// seconds part of an X-UIDL value of the burst's form ("SECONDS.SEQ"); 0
// when unknown or ahead of now.
long arrival(pop3chan *p, const msgrec &r)
{
    long t = (long)(uint32_t)r.hdrsize;
    char v[80] = "";
    if (!t && r.uidl > 0 && r.uidl < r.size && openbin(p, r.offset + r.uidl, r.bin) && fgets(v, sizeof v, p->binf)) {
        size_t n = strspn(v, "0123456789");
        if (n > 0 && n <= 12 && v[n] == '.' && strspn(v + n + 1, "0123456789") >= 3) t = atol(v);
    }
    return t > 0 && t <= (long)time(nullptr) + 86400 ? t : 0;
}

// The description of the message at the bin's position: its From:,
// Subject: and Date: lines, read up to the header's end.
std::string describe(pop3chan *p, const msgrec &r)
{
    std::string d;
    char line[LINE_MAX_READ];
    long left = r.size;
    while (left > 0 && fgets(line, sizeof line, p->binf)) {
        left -= (long)strlen(line);
        if (line[0] == '\r' || line[0] == '\n') break;
        if (!strncmp(line, "From:", 5) || !strncmp(line, "Subject:", 8) || !strncmp(line, "Date:", 5))
            merge_nolfcr(d, line);
    }
    return d;
}

// The template expanded: %%s sysadmin, %%x the count, %%m the descriptions.
void write_template(FILE *out, FILE *tpl, std::vector<std::string> &expired, int count, const char *admin)
{
    char line[LINE_MAX_READ];
    while (fgets(line, sizeof line, tpl)) {
        for (size_t i = 0; line[i]; i++) {
            if (line[i] != '%' || line[i + 1] != '%') {
                fputc(line[i], out);
                continue;
            }
            char tag = line[i + 2];
            if (tag == 's') fputs(admin, out);
            else if (tag == 'x') fprintf(out, "%d", count);
            else if (tag == 'm') {
                for (const std::string &e : expired) fprintf(out, "%s\n\n", e.c_str());
                expired.clear();
            } else fputs("%UNKNOWN TAG", out);
            if (!tag) break;
            i += 2;
        }
    }
    fputc('\n', out);
}

void write_builtin(FILE *out, const std::vector<std::string> &expired, int count, const char *admin)
{
    fprintf(out, "Your e-mail account contained %d old message%s,", count, count > 1 ? "s" : "");
    fprintf(out, " which ha%s been expired.  Details of these messages follow.\n\n", count > 1 ? "ve" : "s");
    for (const std::string &e : expired) fprintf(out, "%s\n\n", e.c_str());
    fprintf(out, "If you have any enquiries about the expiry process, contact %s.\n\n", admin);
}

// Opens the working copy for appending: no link followed, mode 0600, owned
// like the user's store, locked.
FILE *open_notice(pop3chan *p, const std::string &path)
{
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    struct stat st, dir;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        close(fd);
        return nullptr;
    }
    if (st.st_size == 0 && stat(store_dir(p).c_str(), &dir) == 0 && (dir.st_uid != st.st_uid || dir.st_gid != st.st_gid))
        if (fchown(fd, dir.st_uid, dir.st_gid) != 0) log_debug("log_to_drop: fchown of %s - %s", path.c_str(), strerror(errno));
    fchmod(fd, 0600);
    myflock(fd, LOCK_EX);
    FILE *f = fdopen(fd, "a");
    if (!f) close(fd);
    return f;
}

} // namespace

void log_to_drop(pop3chan *p, std::vector<std::string> &expired, int count)
{
    std::string path = std::string(p->drop_dir) + ".old";
    FILE *out = open_notice(p, path);
    if (!out) {
        filemsg("Could not append to %s", path.c_str());
        return;
    }
    const char *sa = ovc_getn(M_SYSADMIN, 0);
    std::string admin = sa ? sa : "";
    time_t now = time(nullptr);
    struct tm tm;
    gmtime_r(&now, &tm);
    char date[64], from[32];
    makeRFCdate(&tm, date, sizeof date);
    strftime(from, sizeof from, "%a %b %e %H:%M:%S %Y", &tm);
    // A separator line of its own, so the notice is a message by itself.
    struct stat st;
    if (fstat(fileno(out), &st) == 0 && st.st_size > 0) fputc('\n', out);
    fprintf(out, "From %s %s\n", admin.empty() ? "MAILER-DAEMON" : admin.c_str(), from);
    fprintf(out, "Date: %s\nTo: %s\nFrom: %s\nSubject: Expiry of old mail\n\n", date, p->user, admin.c_str());
    const char *dir = ovc_get(C_PELMO_PATH);
    std::string tpl_path = std::string(dir ? dir : "") + "/expire.tpl";
    log_info("using template file %s for expiry", tpl_path.c_str());
    FILE *tpl = fopen(tpl_path.c_str(), "re");
    if (tpl) {
        log_info("template file %s found and opened successfully", tpl_path.c_str());
        write_template(out, tpl, expired, count, admin.c_str());
        fclose(tpl);
    } else {
        log_info("failed to open template file %s successfully - %s", tpl_path.c_str(), strerror(errno));
        write_builtin(out, expired, count, admin.c_str());
    }
    if (!store_sync(out)) log_error("log_to_drop: could not write the notice to %s - %s", path.c_str(), strerror(errno));
    fclose(out);
}

namespace {

// Marks the old messages of the loaded store; their descriptions go to the
// front of expired. -1 when a bin could not be opened (reason set).
int mark_old(pop3chan *p, int min_size, long cutoff, std::vector<std::string> &expired, int *kbytes, char *reason)
{
    int n = 0;
    long now = (long)time(nullptr);
    double bytes = 0;
    for (int m = 0; m < p->nmsgs; m++) {
        msgrec &r = p->msgs[m];
        if (r.deleted != 0) {
            log_debug("Msg %d already deleted", m);
            continue;
        }
        if (r.size < min_size) continue;
        if (!openbin(p, r.offset, r.bin)) {
            log_error("expire: openbin failed for %d %d", r.offset, r.bin);
            set_reason(reason, "openbin failed for %d %d", r.offset, r.bin);
            return -1;
        }
        std::string desc = describe(p, r);
        long at = arrival(p, r);
        if (!at || at > cutoff) {
            log_debug("Msg %d too young to kill (message %ld, ok_time %ld)", m, at, cutoff);
            continue;
        }
        log_debug("expiring msg %d size=%d age=%ld days for user %s", m, r.size, (now - at) / 86400, p->user);
        log_info("expired for %s: %s", p->user, desc.c_str());
        expired.insert(expired.begin(), desc);
        r.deleted = 1;
        bytes += r.size;
        n++;
    }
    *kbytes = (int)(bytes / 1000.0 + 0.5);
    return n;
}

// Writes the store back without the marked messages; 1 when done.
int tidy(pop3chan *p)
{
    p->clean = 0;
    close1_midx(p);
    int nb = compact_bins(p);
    if (nb > 0) log_info("%d bins compacted", nb);
    // The message index is the commit; the bin index follows it.
    int ok = close2_midx(p);
    if (ok && !close_bidx(p)) log_error("expire: bin index of %s left to the next login", p->user);
    store_commit_done(p, ok);
    save_quota(p);
    return ok;
}

// The job under the user's dot lock; the record is set up by the caller.
int expire_locked(pop3chan *p, int size, int age, char *reason, int *nexp, int *kbytes)
{
    int64_t t0 = lib_msecs();
    char why[512] = "";
    int r = mdrop_check(p);
    if (r != 0) {
        set_reason(reason, r == -2 ? "drop of %s is locked" : "mdrop_check failed for %s", p->user);
        return 0;
    }
    if (!mdrop_burst(p, why)) {
        set_reason(reason, "mdrop_burst failed - %s", why);
        return 0;
    }
    if (p->nmsgs > 0 && (!p->msgs || !p->bins)) {
        set_reason(reason, "error loading msg index for %s", p->user);
        return 0;
    }
    std::vector<std::string> expired;
    int total = p->nmsgs;
    long cutoff = (long)time(nullptr) - (long)age * 86400;
    int n = p->msgs ? mark_old(p, size, cutoff, expired, kbytes, reason) : 0;
    if (n < 0) return 0;
    if (n > 0 && !tidy(p)) {
        log_error("expire: error tidying up");
        set_reason(reason, "error tidying up for %s", p->user);
        return 0;
    }
    *nexp = n;
    log_info("Expire of %d/%d messages for %s took %2.2f secs", n, total, p->user,
             (double)(lib_msecs() - t0) / 1000.0);
    if (n > 0 && ovc_true(C_NOTIFY_EXPIRE)) log_to_drop(p, expired, n);
    else if (n > 0) log_debug("would have notified user %s of expiry, but notify_expire is false", p->user);
    return 1;
}

} // namespace

int expire(const char *user, const char *drop, const char *params, char *reason, int *nexp, int *kbytes)
{
    reason[0] = 0;
    *nexp = *kbytes = 0;
    int size = 0, age = 0;
    if (!params || !*params) {
        log_error("expire: no params");
        set_reason(reason, "missing parameters");
    } else if (!param(params, "size ", &size)) {
        log_error("expire: no size n in {%s}", params);
        set_reason(reason, "no size in {%s}", params);
    } else if (!param(params, "age ", &age)) {
        log_error("expire: no age x");
        set_reason(reason, "no age ");
    } else if (!*user || !*drop) {
        set_reason(reason, "missing user or drop");
    }
    if (reason[0]) {
        log_info("expire: err %s", reason);
        return 0;
    }
    log_debug("Expire for %s size>%d age>%d days", user, size, age);
    pop3chan *p = slave_chan();
    slave_reset(p);
    ncpy(p->user, user, 79);
    ncpy(p->drop_dir, drop, 127);
    set_user_bindir(p);
    std::string x = std::string(p->drop_dir) + ".x";
    int ok = 0;
    if (x.size() > STORE_PATH_MAX || !dotlock_get_try(x.c_str(), 3000)) {
        set_reason(reason, "%s is connected on another server", user);
    } else {
        ok = expire_locked(p, size, age, reason, nexp, kbytes);
        dotlock_free_nowrite(x.c_str());
    }
    if (!ok) log_info("expire: err %s", reason);
    slave_reset(p);
    return ok;
}
