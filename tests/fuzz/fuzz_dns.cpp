// Fuzz harness of the resolver's reply parser: lookups (MX or PTR) are
// queued on lookup channels with no name server, so every query stays
// unsent, and the input's packets are handed to show_query as answers of a
// channel's pending query (the MX or PTR query first, then the A, MX and
// CNAME follow-ups the parser asks for). Between packets the resolver's
// clock moves on and its tick runs; at the end the clock passes the query
// time-out. Every lookup must then have ended with exactly one callback.
// With a second lookup the input is run twice, the second time without the
// second lookup's answers: the first lookup's result must not change, as
// the parser's working state is shared by all channels.
//
// Input: one flags byte (bit 0: the first lookup is a PTR lookup, bit 1: it
// skips the disk cache, bit 2: a second lookup runs beside it, bit 3: that
// one is a PTR lookup), then packets, each [wait][length, 2 bytes
// big-endian][DNS message]. The wait byte's low 7 bits are seconds for the
// clock to move on, its top bit sends the packet to the second lookup. The
// message's ID is added to the ID of the pending query: 0 answers it,
// anything else is a stale answer that the parser must discard.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "ov_conf/ov_conf.h"
#include "ov_conf/ovc_internal.h"
#include "dns.h"

namespace {

const int64_t CLOCK_START = 1800000000;
const int TAGS[2] = {4242, 4343};
const int MAX_PACKETS = 12;
const int FIRST_REQID = 50;

int64_t g_now = CLOCK_START;
std::map<int, std::vector<std::string>> g_results; // by tag, in call order

int64_t fuzz_clock() { return g_now; }

// Lookup callback: records the result after checking it.
void on_result(int tag, const char *result)
{
    if ((tag != TAGS[0] && tag != TAGS[1]) || strlen(result) > MX_MAXRESULT) abort();
    g_results[tag].push_back(result);
}

// Empties every channel and both caches, and winds the clock back.
void reset_resolver()
{
    for (int x = 0; x < MX_NCHAN; x++)
        if (mxchan[x].state != BK_IDLE) mx_freeslot(x);
    mxc_age(1);
    dns_disk_clear();
    mx_free();
    dns_fails = 0;
    g_now = CLOCK_START;
    g_results.clear();
}

// The channel holding the lookup with this tag, or -1 once it has ended.
int lookup_channel(int tag)
{
    for (int x = 0; x < nchan; x++)
        if (mxchan[x].state != BK_IDLE && mxchan[x].n == tag) return x;
    return -1;
}

// Hands one packet to the parser as an answer on the channel's connection;
// true when it was taken as the answer of the pending query.
bool answer(int x, const uint8_t *p, size_t len)
{
    std::vector<unsigned char> msg(p, p + len); // exactly len bytes: over-reads are seen
    bool pending = len >= 2 && (msg[0] | msg[1]) == 0;
    if (len >= 2) {
        int id = (x * 100 + bk_reqid(x) + (msg[0] << 8 | msg[1])) & 0xffff;
        msg[0] = (unsigned char)(id >> 8);
        msg[1] = (unsigned char)id;
    }
    mxchan[x].state = BK_READ; // as once the query is written
    show_query(msg.data(), (int)len);
    return pending;
}

// Queues lookup i (0 or 1) of the kind the flags give.
void queue(int i, int flags)
{
    bool ptr = flags & (i == 0 ? 1 : 8);
    static const char *const names[2][2] = {{"example.org", "4.3.2.1.in-addr.arpa"},
                                            {"example.net", "8.7.6.5.in-addr.arpa"}};
    int nocache = i == 0 && (flags & 2) ? 1 : 0;
    if (mx_lookup_que(names[i][ptr], on_result, TAGS[i], nocache, ptr ? T_PTR : 0) != 1) abort();
}

// Runs the input's lookups; the second lookup's answers are given only when
// feed_second is set. Every lookup must end with exactly one callback.
void run(const uint8_t *data, size_t size, bool feed_second)
{
    reset_resolver();
    int flags = data[0];
    int lookups = flags & 4 ? 2 : 1;
    for (int i = 0; i < lookups; i++) queue(i, flags);
    mx_bkgnd(); // starts the queries, which wait unsent for a name server
    // Every run starts at the same request counter: an answer's bytes hold its
    // ID, which compression pointers may reach.
    for (int i = 0; i < lookups; i++) {
        int x = lookup_channel(TAGS[i]);
        while (x >= 0 && bk_reqid(x) != FIRST_REQID) bk_tick(x); // each unsent try counts one up
    }
    bool closed[2] = {false, false};
    size_t pos = 1;
    for (int n = 0; n < MAX_PACKETS && pos + 3 <= size; n++) {
        g_now += data[pos] & 0x7f;
        int to = (data[pos] & 0x80) && lookups == 2 ? 1 : 0;
        size_t len = (size_t)(data[pos + 1] << 8 | data[pos + 2]);
        pos += 3;
        if (len > size - pos) len = size - pos;
        const uint8_t *msg = data + pos;
        pos += len;
        mx_bkgnd();
        int x = lookup_channel(TAGS[to]);
        if (x < 0 || closed[to] || (to == 1 && !feed_second)) continue;
        if (len >= BK_ANSMAX) {
            closed[to] = true; // the length alone makes the client drop the connection
            continue;
        }
        int id = bk_reqid(x);
        bool took = answer(x, msg, len);
        // An answer that neither ended the lookup nor asked a new query was
        // dropped (its connection closed) or leaves nothing to answer: the
        // server sends no more, the lookup waits for its time-out.
        x = lookup_channel(TAGS[to]);
        if (took && x >= 0 && mxchan[x].state == BK_READ && bk_reqid(x) == id) closed[to] = true;
    }
    for (int i = 0; i < 3 && (lookup_channel(TAGS[0]) >= 0 || lookup_channel(TAGS[1]) >= 0); i++) {
        g_now += bktimeout + 1;
        mx_bkgnd();
    }
    for (int i = 0; i < lookups; i++)
        if (lookup_channel(TAGS[i]) >= 0 || g_results[TAGS[i]].size() != 1) abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 1);
    ovc_clear();
    if (!ovc_init_store()) abort();
    // The disk cache file cannot be written there: the harness leaves no files.
    ovc_put(M_WORK, "/nonexistent-orvane-fuzz/");
    mx_clock = fuzz_clock;
    trelk_resolver = dns_resolver_ops; // the resolver under test, as the start-up installs it
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return -1;
    run(data, size, true);
    if (!(data[0] & 4)) return 0;
    std::string both = g_results[TAGS[0]][0];
    run(data, size, false);
    if (g_results[TAGS[0]][0] != both) abort(); // the other channel's answers changed this result
    return 0;
}
