// The manager's views of the in-memory queue and of the outbound channels
// (showq, checkq, showsend): lines written to the manager channel.
#include <cstdio>
#include <ctime>

#include "admin.h"
#include "orvane.h"
#include "queue.h"
#include "send.h"
#include "xmsg.h"

namespace {

// Formats snapshots of the queue buckets and the outbound slots as text tables, reading the shared
// arrays without changing them. Each view takes the time once, so its rows are measured against
// the same moment, and counts its rows to tell an empty result apart.
const char *const DASHES = "-------------------------------------------------";

void header(int c)
{
    XMSG(-c, ADMIN_MODNUM, "%s", "");
    XMSG(-c, ADMIN_MODNUM, "QFile Attempts TimeToNext Status  Size(k)  Domain");
    XMSG(-c, ADMIN_MODNUM, "%s", DASHES);
}

void entry_line(int c, const q_entry *e, time_t now)
{
    // The wait runs to 7200 seconds after the entry's time: time 1000 at now 5000 gives 3200, and
    // at now 9000 the negative result becomes 0. An entry without a time also shows 0.
    long next = e->time ? (long)e->time + 7200 - (long)now : 0;
    if (next < 0) next = 0;
    XMSG(-c, ADMIN_MODNUM, "%05d %8d %10ld %s %8d %s", e->qfile, e->qrty, next, e->busy ? "Busy" : "Waiting",
         e->itmsize, e->qdst.c_str());
}

} // namespace

void que_show(int c)
{
    time_t now = time(nullptr);
    header(c);
    int n = 0;
    for (int b = 0; b < QUE_BUCKETS; b++)
        for (const q_entry *e = firstqs[b]; e; e = e->next, n++) entry_line(c, e, now);
    if (!n) XMSG(-c, ADMIN_MODNUM, "None");
    XMSG(-c, ADMIN_MODNUM, "%s", DASHES);
    XMSG(-c, ADMIN_MODNUM, "%s", "");
}

void que_check(int c, int qn)
{
    time_t now = time(nullptr);
    int n = 0;
    // Only the bucket qn % QUE_BUCKETS is walked, and other numbers sharing it are skipped. A
    // negative number would give a negative index, so it starts with a null list and ends as not
    // found.
    for (const q_entry *e = qn >= 0 ? firstqs[qn % QUE_BUCKETS] : nullptr; e; e = e->next) {
        if (e->qfile != qn) continue;
        if (!n++) header(c);
        entry_line(c, e, now);
    }
    if (!n) XMSG(-c, ADMIN_MODNUM, "qfile %d not found", qn);
}

void send_show(int c)
{
    time_t now = time(nullptr);
    XMSG(-c, ADMIN_MODNUM, hideself ? "SMTP v%s" : "TRELK v%s", ORV_VERSION);
    XMSG(-c, ADMIN_MODNUM, "   ");
    XMSG(-c, ADMIN_MODNUM, "Current seconds: %d, Current busy: %d, Max Busy: %d", (int)now, nbusy, max_busy);
    int n = 0;
    for (int i = 0; i < SEND_SLOTS; i++) {
        const Out &o = outs[i];
        if (!o.allocated || o.state == S_FREE) continue;
        n++;
        // The range check keeps an unexpected state from indexing outside snames.
        const char *name = o.state >= 0 && o.state < S_NSTATES ? snames[o.state] : "?";
        XMSG(-c, ADMIN_MODNUM, "Channel %2d, qfile %4d, state %12s, domain %20s, active for %d seconds", i, o.msg,
             name, o.dst.c_str(), o.tottime ? (int)(now - o.tottime) : 0);
    }
    if (!n) XMSG(-c, ADMIN_MODNUM, "None found");
    XMSG(-c, ADMIN_MODNUM, "   ");
}
