// Guards shared by the manager ports and the SMTP server's logins: random
// one-time challenges, the per-address pause after failed proofs, the count
// of unauthenticated manager connections per address, one log line a second
// per address, and the failure tally with its bar (see guard.h).
#include "guard.h"

#include <sys/random.h>

#include <cerrno>

namespace {

// Makes room in a full table: entries nothing depends on go first, then
// the one touched longest ago.
void make_room(guard_table &t, const std::string &ip, int64_t now)
{
    // An address already in the table needs no new slot, so nothing is evicted for it.
    if (t.addrs.size() < GUARD_ADDRS || t.addrs.count(ip)) return;
    for (auto it = t.addrs.begin(); it != t.addrs.end();) {
        const guard_addr &a = it->second;
        // Idle means that dropping the entry changes no later answer: no open connection, pause
        // over, log gap passed, and failures absent or old enough to be forgotten.
        bool idle = a.open == 0 && now >= a.ready && now - a.last_log >= GUARD_LOG_GAP_MS &&
                    (a.fails == 0 || now - a.last_fail > GUARD_FORGET_MS);
        it = idle ? t.addrs.erase(it) : ++it;
    }
    if (t.addrs.size() < GUARD_ADDRS) return;
    // Entries without open connections are preferred, the smallest last_fail first, so addresses
    // that never failed (last_fail 0) go before those that did. If all have open connections, the
    // first in map order goes.
    auto oldest = t.addrs.begin();
    for (auto it = t.addrs.begin(); it != t.addrs.end(); ++it)
        if (it->second.open == 0 && (oldest->second.open || it->second.last_fail < oldest->second.last_fail))
            oldest = it;
    t.addrs.erase(oldest);
}

// Finds or creates the entry of ip and resets a failure count that has expired. Callers that
// change state go through here; the reference stays good until the entry is erased, as std::map
// does not move its nodes.
guard_addr &entry(guard_table &t, const std::string &ip, int64_t now)
{
    make_room(t, ip, now);
    guard_addr &a = t.addrs[ip];
    if (a.fails && now - a.last_fail > GUARD_FORGET_MS) a.fails = 0;
    return a;
}

// Drops an entry that holds nothing worth keeping.
void tidy(guard_table &t, const std::string &ip)
{
    auto it = t.addrs.find(ip);
    if (it != t.addrs.end() && it->second.open == 0 && it->second.fails == 0 && it->second.ready == 0)
        t.addrs.erase(it);
}

} // namespace

int guard_random()
{
    uint32_t v = 0;
    // Zero means "no challenge", so a draw that masks to 0 is repeated. An interrupted call also
    // uses up one of the 8 tries; any other failure or a short read returns 0.
    for (int tries = 0; v == 0 && tries < 8; tries++) {
        ssize_t r = getrandom(&v, sizeof v, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r != (ssize_t)sizeof v) return 0;
        v &= 0x7fffffff;
    }
    return (int)v;
}

bool guard_pending(const guard_challenge &c, int64_t now)
{
    return c.value != 0 && now - c.issued < GUARD_CHALLENGE_MS;
}

int guard_issue(guard_challenge &c, int64_t now)
{
    c.value = guard_random();
    c.issued = now;
    return c.value;
}

int guard_take(guard_challenge &c, int64_t now)
{
    int v = guard_pending(c, now) ? c.value : 0;
    // Cleared whether or not it was still fresh, so one challenge can serve at most one proof,
    // even a wrong one.
    c = guard_challenge();
    return v;
}

int64_t guard_pause_ms(int fails)
{
    if (fails <= 0) return 0;
    // Returning early keeps the shift below small for large counts. Four failures give 1000 << 3 =
    // 8000 ms; five would give 16000, over the maximum.
    if (fails >= 5) return GUARD_PAUSE_MAX_MS;
    int64_t p = 1000LL << (fails - 1);
    return p < GUARD_PAUSE_MAX_MS ? p : (int64_t)GUARD_PAUSE_MAX_MS;
}

int64_t guard_failed(guard_table &t, const std::string &ip, int64_t now)
{
    // entry() drops expired failures first, so a failure after more than an hour of quiet counts
    // as the first again. A third failure at 50000 gives a pause of 4000 and ready = 54000.
    guard_addr &a = entry(t, ip, now);
    a.fails++;
    a.last_fail = now;
    int64_t pause = guard_pause_ms(a.fails);
    a.ready = now + pause;
    return pause;
}

void guard_passed(guard_table &t, const std::string &ip)
{
    auto it = t.addrs.find(ip);
    if (it == t.addrs.end()) return;
    // The open count is left alone, so the entry survives tidy while connections of this address
    // are still counted.
    it->second.fails = 0;
    it->second.ready = 0;
    tidy(t, ip);
}

int64_t guard_wait(guard_table &t, const std::string &ip, int64_t now)
{
    // Looks up without creating, so asking about unknown addresses does not fill the table.
    auto it = t.addrs.find(ip);
    if (it == t.addrs.end()) return 0;
    return it->second.ready > now ? it->second.ready - now : 0;
}

int guard_fails(guard_table &t, const std::string &ip, int64_t now)
{
    auto it = t.addrs.find(ip);
    if (it == t.addrs.end()) return 0;
    return now - it->second.last_fail > GUARD_FORGET_MS ? 0 : it->second.fails;
}

bool guard_open(guard_table &t, const std::string &ip, int64_t now)
{
    guard_addr &a = entry(t, ip, now);
    // Each true result needs one later guard_close; a refused connection was not counted and must
    // not be closed here.
    if (a.open >= GUARD_CONN_MAX) return false;
    a.open++;
    return true;
}

void guard_close(guard_table &t, const std::string &ip)
{
    auto it = t.addrs.find(ip);
    // The entry may have been evicted by make_room in the meantime, so a missing one is ignored
    // and the count never drops below 0.
    if (it == t.addrs.end() || it->second.open == 0) return;
    it->second.open--;
}

bool guard_log_ok(guard_table &t, const std::string &ip, int64_t now)
{
    guard_addr &a = entry(t, ip, now);
    // A refused line leaves last_log as it is, so the gap runs from the last line allowed. The
    // initial -GUARD_LOG_GAP_MS lets a first line pass even at time 0.
    if (now - a.last_log < GUARD_LOG_GAP_MS) return false;
    a.last_log = now;
    return true;
}

std::string guard_clip(const std::string &line)
{
    std::string out = line.substr(0, GUARD_LOG_BYTES);
    for (char &ch : out)
        if ((unsigned char)ch < 32 || (unsigned char)ch > 126) ch = '?';
    return out;
}

int64_t guard_barred(guard_tally &t, const std::string &ip, int64_t now)
{
    auto it = t.addrs.find(ip);
    if (it == t.addrs.end() || it->second.barred <= now) return 0;
    return it->second.barred - now;
}

bool guard_count(guard_tally &t, const std::string &ip, int64_t now, int64_t window_ms, int limit, int64_t bar_ms)
{
    // Only a new address in a full table evicts: first the records whose bar and window are both
    // over, then, if none were, the one with the earliest first failure, even if it is barred.
    if (t.addrs.size() >= GUARD_ADDRS && !t.addrs.count(ip)) {
        for (auto it = t.addrs.begin(); it != t.addrs.end();)
            it = it->second.barred <= now && now - it->second.first > window_ms ? t.addrs.erase(it) : ++it;
        if (t.addrs.size() >= GUARD_ADDRS) {
            auto oldest = t.addrs.begin();
            for (auto it = t.addrs.begin(); it != t.addrs.end(); ++it)
                if (it->second.first < oldest->second.first) oldest = it;
            t.addrs.erase(oldest);
        }
    }
    guard_tally_rec &r = t.addrs[ip];
    // A bar that has run out starts the address afresh, so it again takes limit failures to bar
    // it.
    if (r.barred && r.barred <= now) r = guard_tally_rec();
    if (r.count && now - r.first > window_ms) r = guard_tally_rec();
    // The window is fixed at the first failure and does not slide with later ones.
    if (!r.count) r.first = now;
    r.count++;
    // Failures during a bar neither lengthen it nor report a new one. With limit 3 and a window of
    // 60000, failures at 0, 1000 and 2000 start the bar on the third; one at 3000 returns false.
    if (r.count < limit || r.barred > now) return false;
    r.barred = now + bar_ms;
    return true;
}
