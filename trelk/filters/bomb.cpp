// Mail-bomb detection of the SMTP server: counts every accepted message per
// sender and recipient pair in a decaying cache, dumps a message whose pair
// climbs above bomb_max to a numbered file in bomb_dir and warns the
// sysadmin by a queued notice at most once per remind_timeout. Serves the
// end-of-message processing (bomb_cacheadd, bomb_hit) and housekeeping
// (bomb_crunch).
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "ov_conf/ov_conf.h"
#include "ov_conf/ovc_keyenum.h"
#include "domains.h"
#include "fwd.h"
#include "iplist.h"
#include "trelk/core/lib.h"
#include "maillib.h"
#include "monitor.h"
#include "notice.h"
#include "pending.h"
#include "stats.h"
#include "xmsg.h"

namespace {

enum { BOMB_BUCKETS = 1024, BOMB_MODNUM = 48, NOTICE_CHAN = 99999, SPLIT_BUF = 4096 };

struct bomb_entry {
    std::string to, from;
    int count;
    bomb_entry *next;
};

bomb_entry *bomb_table[BOMB_BUCKETS];
int bomb_entries = 0;
int bomb_upto = 0;
time_t last_bnag = 0;

int conf_int(int key, int dflt)
{
    const char *v = ovc_get(key);
    return v && *v ? atoi(v) : dflt;
}

int bomb_max() { return conf_int(M_BOMBMAX, 50); }

// Bucket of a sender and recipient pair (FNV-1a over both, the sender's
// end marked), so that the pairs of one sender spread over the table.
int bomb_hash(const char *from, const char *to)
{
    uint32_t h = 2166136261u;
    auto mix = [&h](const char *s) {
        for (const unsigned char *p = (const unsigned char *)s; *p; p++) h = (h ^ *p) * 16777619u;
        h = (h ^ 0xffu) * 16777619u;
    };
    mix(from);
    mix(to);
    return (int)(h % BOMB_BUCKETS);
}

const char *after_colon(const char *s)
{
    const char *c = strchr(s, ':');
    return c ? c + 1 : s;
}

// Removes the first entry found with a count below the threshold, scanning
// from a random bucket; the threshold rises with every full round, and
// jumps past the smallest count when no entry is below it.
void make_room()
{
    XMSG(2, BOMB_MODNUM, "** Looking for vacant bomb_table entry");
    int max = bomb_max();
    int thr = max / 10 < 3 ? 3 : max / 10;
    if (max <= thr) thr = 1;
    if (max == 1) thr = 0;
    unsigned r = 0;
    if (getrandom(&r, sizeof r, GRND_NONBLOCK) != (ssize_t)sizeof r) r = (unsigned)time(nullptr);
    int start = (int)(r % BOMB_BUCKETS);
    for (;;) {
        int smallest = -1;
        for (int k = 0; k < BOMB_BUCKETS; k++) {
            int b = (start + k) % BOMB_BUCKETS;
            for (bomb_entry **pp = &bomb_table[b]; *pp; pp = &(*pp)->next) {
                if ((*pp)->count < thr) {
                    bomb_entry *gone = *pp;
                    *pp = gone->next;
                    delete gone;
                    return;
                }
                if (smallest < 0 || (*pp)->count < smallest) smallest = (*pp)->count;
            }
        }
        if (smallest < 0) return; // nothing cached at all
        thr = smallest + 1;
    }
}

std::string dump_name(int n)
{
    char bf[32];
    snprintf(bf, sizeof bf, "bomb%03d.ded", n);
    const char *dir = ovc_get(M_BOMBDIR);
    std::string d = dir ? dir : "./bomb/";
    if (!d.empty() && d.back() != '/') d += '/';
    return d + bf;
}

// Keeps at most keep dump files: 001 goes, the others move down one.
void shift_dumps(int keep)
{
    unlink(dump_name(1).c_str());
    for (int i = 2; i <= keep; i++) rename(dump_name(i).c_str(), dump_name(i - 1).c_str());
}

// Writes the sender, the recipient and the message file of channel c.
void write_dump(const std::string &name, int c, const char *from, const char *to)
{
    std::string dir = name.substr(0, name.rfind('/') + 1);
    if (!dir.empty()) mkdir(dir.c_str(), 0700);
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    FILE *out = fdopen(fd, "wb");
    if (!out) {
        close(fd);
        return;
    }
    FILE *in = fopen(file_tmp(c), "rbe");
    if (in) {
        fprintf(out, "From: %s\nTo: %s\n", from, to);
        char bf[4096];
        size_t n;
        while ((n = fread(bf, 1, sizeof bf, in)) > 0) fwrite(bf, 1, n, out);
        fclose(in);
    }
    fclose(out);
}

// Queues the warning to the sysadmin about a bomb dumped to fname; channel
// c's final reply waits for it.
void nagadmin_bomb(int c, const char *from, const char *to, const char *fname)
{
    const std::string addr = lib_sysadmin_addr();
    if (addr.empty()) {
        XMSG(3, BOMB_MODNUM, "*** Warning *** Possible Mail-bomb found, but no sysadmin to contact, to %s, from %s",
             to, from);
        return;
    }
    const std::string file = file_tmp(NOTICE_CHAN);
    FILE *out = fopenmonitor(__FILE__, __LINE__, file.c_str(), "w");
    if (!out) {
        XMSG(4, BOMB_MODNUM, "*** Warning *** Unable to open message file for mailbomb warning!");
        return;
    }
    char msgid[MSGID_BUF];
    get_msgid(msgid);
    fprintf(out, "From: POSTMASTER@%s\nTo: %s\nDate: %s\nMessage-ID: <%s>\nX-AutoResponder: mailer-daemon\n",
            lib_domainname(), addr.c_str(), smtp::rcvd_date(), msgid);
    fprintf(out, "Subject: Possible mail bomb\n\nA possible mail bomb has been detected. The number of messages sent\n"
                 "from %s to %s in the last hour has exceeded %d.\n"
                 "The offending message has been dumped to the file %s.\n"
                 "If this is the result of normal activity, increasing the config file\n"
                 "setting \"bomb_max\" will increase the server's tolerance.\n\n",
            from, to, bomb_max(), fname);
    if (!notice_close(out)) {
        XMSG(4, BOMB_MODNUM, "*** Warning *** Unable to write message file for mailbomb warning!");
        dupremove(file.c_str(), __FILE__, __LINE__);
        return;
    }
    static char user[SPLIT_BUF], dom[SPLIT_BUF];
    user[0] = dom[0] = 0;
    split_domain(addr.c_str(), user, dom);
    if (!user[0] || strcmp(user, "<") == 0) {
        XMSG(3, BOMB_MODNUM, "*** Error *** Possible mail-bomb, but invalid sysdamin (%s)", ovc_getn(M_SYSADMIN, 0));
        dupremove(file.c_str(), __FILE__, __LINE__);
        return;
    }
    notice_queue(c, file.c_str(), addr, msgid);
}

} // namespace

int bomb_cacheadd(const char *to, const char *from)
{
    if (!from || !*from || strcmp(from, "<>") == 0) return 1;
    const char *t = after_colon(to ? to : ""), *f = after_colon(from);
    int b = bomb_hash(f, t);
    for (bomb_entry *e = bomb_table[b]; e; e = e->next)
        if (e->from == f && e->to == t) return ++e->count > bomb_max() ? 0 : 1;
    int limit = conf_int(M_BOMBENTRIES, 2000);
    if (limit < 1) limit = 1;
    if (bomb_entries < limit) bomb_entries++;
    else make_room();
    bomb_table[b] = new bomb_entry{t, f, 1, bomb_table[b]};
    return 1;
}

void bomb_crunch()
{
    int dec = conf_int(M_BOMBDEC, 50);
    for (bomb_entry *head : bomb_table)
        for (bomb_entry *e = head; e; e = e->next) e->count = e->count > dec ? e->count - dec : 0;
}

void bomb_hit(int c, const char *from, const char *to)
{
    int keep = bomb_max();
    if (keep < 1) keep = 1;
    if (++bomb_upto > keep) {
        bomb_upto = keep;
        shift_dumps(keep);
    }
    std::string name = dump_name(bomb_upto);
    time_t now = time(nullptr);
    if (now - last_bnag > conf_int(M_NAGTIME, 3600)) {
        last_bnag = now;
        nagadmin_bomb(c, from, to, name.c_str());
    }
    write_dump(name, c, from, to);
}
