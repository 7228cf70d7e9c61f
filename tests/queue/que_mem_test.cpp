// The in-memory queue: the derived settings, loading an index with its due,
// attempt and suspension rules, the periodic and ETRN scans with pruning,
// and the picks of the outbound side.
#include "queue_fixture.h"

namespace {

class QueMem : public QueueTest {};

// The entries of file n as "domain/rty/time/busy/itmsize", newest first.
std::vector<std::string> entries_of(int n)
{
    std::vector<std::string> out;
    for (q_entry *e = firstqs[n % QUE_BUCKETS]; e; e = e->next)
        if (e->qfile == n)
            out.push_back(e->qdst + "/" + std::to_string(e->qrty) + "/" + std::to_string(e->time) + "/" +
                          std::to_string(e->busy) + "/" + std::to_string(e->itmsize));
    return out;
}

// A recipient line value for path with rty and time.
std::string fwd(const std::string &path, int rty, int time)
{
    return path + " " + std::to_string(rty) + " " + std::to_string(time) + " ? 0 (null)";
}

TEST_F(QueMem, DerivedSettings)
{
    struct Case {
        const char *retry;   // null: not configured
        const char *maxtime; // null: not configured
        int secs;
        int limit;
    } cases[] = {
        {nullptr, nullptr, 7200, 13}, {"120", "24", 7200, 13}, {"1", "24", 120, 721}, {"0", "24", 120, 721},
        {"-5", "24", 120, 721},       {"2", "24", 120, 721},   {"3", "24", 180, 481}, {"1440", "24", 43200, 2},
        {"2000", "24", 43200, 1},     {"120", "48", 7200, 25}, {"", "24", 7200, 721}, {"120", "", 7200, 24},
        {"60", "", 3600, 48},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.retry ? c.retry : "-") + " " + (c.maxtime ? c.maxtime : "-"));
        conf("");
        if (c.retry) ovc_put(M_RETRYTIME, c.retry);
        if (c.maxtime) ovc_put(M_RTYTIME, c.maxtime);
        EXPECT_EQ(que_retry_secs(), c.secs);
        EXPECT_EQ(que_retry_limit(), c.limit);
    }
}

TEST_F(QueMem, LimitAndSuspensionTimeout)
{
    struct Q {
        const char *v;
        int want;
    } qs[] = {{"1000", 1000}, {"50", 100}, {"100", 100}, {"200000", 99999}, {"99999", 99999}};
    for (const Q &q : qs) {
        conf(std::string("max_queue ") + q.v + "\n");
        EXPECT_EQ(que_maxqueue(), q.want) << q.v;
    }
    struct S {
        const char *extra;
        int want;
    } ss[] = {
        {"", 0},
        {"suspend_domain_timeout 60\n", 0},
        {"suspend_domain sus.example\n", 2880 * 60},
        {"suspend_domain sus.example\nsuspend_domain_timeout 0\n", 0},
        {"suspend_domain sus.example\nsuspend_domain_timeout -3\n", 0},
        {"suspend_domain sus.example\nsuspend_domain_timeout 60\n", 120 * 60},
        {"suspend_domain sus.example\nsuspend_domain_timeout 60\nretry_interval 30\n", 60 * 60},
        {"suspend_domain sus.example\nsuspend_domain_timeout 1\nretry_interval 30\n", 30 * 60},
    };
    for (const S &s : ss) {
        conf(s.extra);
        EXPECT_EQ(que_suspend_timeout(), s.want) << s.extra;
    }
    conf("suspend_domain sus.example\nsuspend_domain_timeout 2880\n");
    ovc_put(M_DOMSUSPTIMEOUT, "");
    EXPECT_EQ(que_suspend_timeout(), 0);
}

TEST_F(QueMem, Suspended)
{
    conf("suspend_domain sus.example,*.hold.example\n");
    struct Case {
        const char *dom;
        int want;
    } cases[] = {{"sus.example", 1},     {"SUS.example", 1},   {"x.hold.example", 1},
                 {"hold.example", 0},   {"far.example", 0},   {"sus.example.org", 0}};
    for (const Case &c : cases) EXPECT_EQ(que_suspended(c.dom), c.want) << c.dom;
}

TEST_F(QueMem, ReadinRules)
{
    int now = now_s();
    put_idx(3, {fwd("<a@Far.Example>", 0, 0), fwd("<b@far.example>", 2, now - 30), fwd("<c@future.example>", 1, now + 1000),
                fwd("<d@neg.example>", -1, 0), fwd("<@relay.example:e@dst.example>", 4, 0), "<f@short.example>"},
            777);
    EXPECT_EQ(que_readin(3, 7500, nullptr), 4);
    EXPECT_EQ(entries_of(3), (std::vector<std::string>{"short.example/0/0/0/777", "relay.example/4/0/0/777",
                                                        "far.example/2/" + std::to_string(now - 30) + "/0/777",
                                                        "far.example/0/0/0/777"}));
    EXPECT_EQ(que_numint(), 4);
    EXPECT_EQ(que_readin(4, 7500, nullptr), -1);
    // A smaller tolerance leaves out what falls due later.
    que_reread(3, 0);
    EXPECT_EQ(que_readin(3, 0, nullptr), 3);
    // A domain filter takes the matching entries whatever their due time or
    // attempts; it is matched against the domain as the path writes it.
    que_reread(3, 0);
    EXPECT_EQ(que_readin(3, 0, "*.example"), 5); // all but "Far.Example"
    que_reread(3, 0);
    EXPECT_EQ(que_readin(3, 0, "*.Example"), 1);
    que_reread(3, 0);
    EXPECT_EQ(que_readin(3, 0, "future.example"), 1);
    EXPECT_EQ(entries_of(3), (std::vector<std::string>{"future.example/1/" + std::to_string(now + 1000) + "/0/777"}));
}

TEST_F(QueMem, ItmsizeAppliesToTheLinesAfterIt)
{
    spit(file_qidx(8), "fwd: <a@x.example> 0 0 ? 0 (null)\nitmsize: 55\nfwd: <b@x.example> 0 0 ? 0 (null)\n");
    EXPECT_EQ(que_readin(8, 7500, nullptr), 2);
    EXPECT_EQ(entries_of(8), (std::vector<std::string>{"x.example/0/0/0/55", "x.example/0/0/0/0"}));
}

TEST_F(QueMem, SuspendedDomainWithoutTimeout)
{
    conf("suspend_domain sus.example\nsuspend_domain_timeout 0\n");
    put_idx(1, {fwd("<a@sus.example>", 0, 0), fwd("<b@free.example>", 0, 0)});
    EXPECT_EQ(que_scan(nullptr), 1);
    EXPECT_EQ(entries_of(1), (std::vector<std::string>{"free.example/0/0/0/100"}));
    // Only ETRN loads it; the file already in memory is not read again.
    que_reread(1, 0);
    EXPECT_EQ(que_forcedom("sus.example"), 1);
    EXPECT_EQ(entries_of(1), (std::vector<std::string>{"sus.example/0/0/0/100"}));
}

TEST_F(QueMem, SuspendedDomainWithTimeout)
{
    conf("suspend_domain sus.example\n"); // default time-out 2880 minutes
    int now = now_s(), t = 2880 * 60;
    put_idx(1, {fwd("<a@sus.example>", 3, now - t + 100)});
    put_idx(2, {fwd("<b@sus.example>", 3, now - t - 100)});
    put_idx(3, {fwd("<c@sus.example>", 3, 0)});
    EXPECT_EQ(que_scan(nullptr), 2);
    EXPECT_TRUE(entries_of(1).empty());
    // Loaded with the attempt limit minus one (13 - 1), then picked like others.
    EXPECT_EQ(entries_of(2), (std::vector<std::string>{"sus.example/12/" + std::to_string(now - t - 100) + "/0/100"}));
    EXPECT_EQ(entries_of(3), (std::vector<std::string>{"sus.example/12/0/0/100"}));
    char dst[QUE_DOMMAX + 1] = "";
    EXPECT_EQ(que_next(dst), 2);
    EXPECT_STREQ(dst, "sus.example");
}

TEST_F(QueMem, PeriodicScanDueAndThrottle)
{
    int now = now_s();
    put_idx(1, {fwd("<a@far.example>", 1, now - 30)});
    EXPECT_EQ(que_scan(nullptr), 1);
    EXPECT_EQ(que_havegot(1), 1);
    // Loaded, but not picked before the retry interval has passed.
    char dst[QUE_DOMMAX + 1] = "";
    EXPECT_EQ(que_next(dst), -1);
    // A second periodic scan within 60 seconds does nothing.
    put_idx(2, {fwd("<b@far.example>", 0, 0)});
    EXPECT_EQ(que_scan(nullptr), 0);
    EXPECT_EQ(que_havegot(2), 0);
    // A directed scan is not throttled.
    EXPECT_EQ(que_scan("far.example"), 1); // half of 1 in memory, rounded down, plus 1 loaded
    EXPECT_EQ(que_havegot(2), 1);
    EXPECT_EQ(que_next(dst), 2);
    EXPECT_STREQ(dst, "far.example");
}

TEST_F(QueMem, ScanStopsAtTheLimitAndRotates)
{
    conf("max_queue 100\n");
    for (int n = 1; n <= 150; n++) put_idx(n, {fwd("<u@far.example>", 0, 0)});
    EXPECT_EQ(que_scan(nullptr), 100);
    EXPECT_EQ(que_numint(), 100);
    EXPECT_EQ(que_havegot(100), 1);
    EXPECT_EQ(que_havegot(101), 0);
    // ETRN starts its total at half the entries in memory and goes on from 101.
    EXPECT_EQ(que_scan("far.example"), 100);
    EXPECT_EQ(que_numint(), 150);
    EXPECT_EQ(que_havegot(150), 1);
}

TEST_F(QueMem, PruneThresholds)
{
    struct Case {
        int entries;
        int result;
        int left;
        bool scanned;
    } cases[] = {{1600, 0, 750, false}, {800, 0, 800, false}, {751, 0, 751, false}, {750, 751, 751, true},
                 {700, 701, 701, true}};
    int now = now_s();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.entries);
        conf("max_queue 1000\n");
        for (int i = 0; i < c.entries; i++) que_addentry("mem.example", 60000 + i, 0, now, 0);
        put_idx(7, {fwd("<a@disk.example>", 0, 0)});
        EXPECT_EQ(que_scan(nullptr), c.result);
        EXPECT_EQ(que_numint(), c.left);
        EXPECT_EQ(que_havegot(7) == 1, c.scanned);
    }
}

TEST_F(QueMem, PruneWindows)
{
    int now = now_s();
    auto fill = [&] {
        que_init();
        que_addentry("a", 1, 0, now, 0);        // never due within any window
        que_addentry("b", 2, 0, now - 5000, 0); // due within 3600, not within 1800
        que_addentry("c", 3, 0, now - 5000, 0);
        que_addentry("d", 4, 0, 0, 0); // due: always kept
        que_addentry("e", 5, 0, 0, 0);
        que_removenum(2); // busy entries go as well
    };
    struct Case {
        int count;
        int window;
        std::vector<int> kept;
    } cases[] = {{0, 3600, {1, 2, 3, 4, 5}}, {1, 3600, {2, 3, 4, 5}}, {2, 1800, {3, 4, 5}},
                 {3, 1800, {4, 5}},          {10, 450, {4, 5}}};
    for (const Case &c : cases) {
        fill();
        EXPECT_EQ(que_prune(c.count), c.window) << c.count;
        std::vector<int> kept;
        for (int n = 1; n <= 5; n++)
            if (que_havegot(n)) kept.push_back(n);
        EXPECT_EQ(kept, c.kept) << c.count;
        EXPECT_EQ(que_numint(), (int)c.kept.size());
    }
}

TEST_F(QueMem, NextPicksFewestAttempts)
{
    int now = now_s();
    que_addentry("one.example", 1, 3, 0, 0);
    que_addentry("big.example", 9999, 0, 0, 0);
    char dst[QUE_DOMMAX + 1] = "";
    EXPECT_EQ(que_next(dst), 9999); // 0 attempts beat any bucket order
    EXPECT_STREQ(dst, "big.example");
    que_removenum(9999);
    EXPECT_EQ(que_next(dst), 1);
    que_removenum(1);
    EXPECT_EQ(que_next(dst), -1);

    que_init();
    que_addentry("never.example", 5, 5000, 0, 0);          // 5000 attempts or more: never
    que_addentry("recent.example", 6, 0, now - 7000, 0);   // retried less than 7200 s ago
    EXPECT_EQ(que_next(dst), -1);
    que_addentry("due.example", 7, 4, now - 7300, 0);
    EXPECT_EQ(que_next(dst), 7);
    EXPECT_STREQ(dst, "due.example");
}

TEST_F(QueMem, NextRotates)
{
    que_addentry("a.example", 10, 1, 0, 0);
    que_addentry("b.example", 20, 1, 0, 0);
    char dst[QUE_DOMMAX + 1] = "";
    EXPECT_EQ(que_next(dst), 10); // ties: first met
    EXPECT_EQ(que_next(dst), 20); // the next call starts after bucket 10
    EXPECT_EQ(que_next(dst), 10); // wrapped round to 10 again
}

TEST_F(QueMem, NextDomain)
{
    que_addentry("a.example", 1, 3, 0, 0);  // current file
    que_addentry("a.example", 2, 5, 0, 0);
    que_addentry("a.example", 3, 2, 99, 0); // long due
    // Attempted a moment ago (a temporary failure): waits its retry
    // interval even though a connection to its domain is open.
    que_addentry("a.example", 11, 0, (int)time(nullptr) - 5, 0);
    que_addentry("a.example", 5, 1, 0, 0);  // busy
    que_removenum(5);
    que_addentry("a.example", 6, 250, 0, 0); // 200 attempts or more
    que_addentry("b.example", 7, 0, 0, 0);
    que_addentry("a.example", 8, 1, 0, 0); // file 8 has an entry with fewer attempts:
    que_addentry("b.example", 8, 0, 0, 0); // not now
    que_addentry("A.EXAMPLE", 9, 4, 0, 0); // stored in lower case
    EXPECT_EQ(que_nextdom("a.example", 1), 3);
    EXPECT_EQ(que_nextdom("a.example", 3), 1);
    EXPECT_EQ(que_nextdom("A.example", 1), -1); // exact comparison
    EXPECT_EQ(que_nextdom("b.example", 7), 8);
    EXPECT_EQ(que_nextdom("c.example", 1), -1);
    que_removenum(3);
    EXPECT_EQ(que_nextdom("a.example", 1), 9);
    EXPECT_EQ(que_busy(5), 2);
    EXPECT_EQ(que_busy(1), 1);
    EXPECT_EQ(que_busy(4), 0);
}

TEST_F(QueMem, TryAll)
{
    que_addentry("a", 1, 3, 100, 0);
    que_addentry("b", 2, 0, 100, 0);
    que_addentry("c", 3, 2, 0, 0);
    EXPECT_EQ(que_tryall(), 3);
    EXPECT_EQ(entries_of(1), (std::vector<std::string>{"a/2/0/0/0"}));
    EXPECT_EQ(entries_of(2), (std::vector<std::string>{"b/0/0/0/0"}));
    EXPECT_EQ(entries_of(3), (std::vector<std::string>{"c/2/0/0/0"}));
    que_init();
    EXPECT_EQ(que_tryall(), 0);
}

TEST_F(QueMem, ForceDomain)
{
    struct R {
        const char *dom;
    } refused[] = {{""}, {"a"}, {"ab"}, {"*"}};
    for (const R &r : refused) EXPECT_EQ(que_forcedom(r.dom), -1) << r.dom;
    EXPECT_EQ(que_forcedom(nullptr), -1);
    EXPECT_EQ(que_forcedom("abc"), 0);

    int now = now_s();
    put_idx(1, {fwd("<u@far.example>", 3, now - 10), fwd("<v@far.example>", 1, now + 5000)});
    put_idx(2, {fwd("<w@near.example>", 0, 0)});
    put_idx(3, {fwd("<x@far.example>", 2, now - 10)});
    EXPECT_EQ(que_forcedom("far.example"), 3);
    EXPECT_EQ(que_havegot(2), 0);
    EXPECT_EQ(entries_of(1), (std::vector<std::string>{"far.example/1/0/0/100", "far.example/3/0/0/100"}));
    EXPECT_EQ(entries_of(3), (std::vector<std::string>{"far.example/2/0/0/100"}));
    EXPECT_EQ(que_forcedom("near.example"), 1);
    EXPECT_EQ(que_forcedom("*.example"), 0); // a pattern loads, but only an exact domain is made due
    EXPECT_EQ(que_forcedom("other.example"), 0);
}

TEST_F(QueMem, Reread)
{
    put_idx(4, {fwd("<a@far.example>", 0, 0)});
    ASSERT_EQ(que_readin(4, 7500, nullptr), 1);
    put_idx(4, {fwd("<a@far.example>", 1, 0), fwd("<b@far.example>", 1, 0)});
    que_reread(4, 1);
    EXPECT_EQ(entries_of(4), (std::vector<std::string>{"far.example/1/0/0/100", "far.example/1/0/0/100"}));
    EXPECT_EQ(que_numint(), 2);
    que_reread(4, 0);
    EXPECT_EQ(que_havegot(4), 0);
    EXPECT_EQ(que_numint(), 0);
    que_addentry("x", 10004, 0, 0, 0); // same bucket, other file
    que_addentry("y", 4, 0, 0, 0);
    que_reread(4, 0);
    EXPECT_EQ(que_havegot(10004), 1);
    EXPECT_EQ(que_numint(), 1);
    que_hide();
    EXPECT_EQ(que_numint(), 0);
    EXPECT_EQ(que_havegot(10004), 0);
}

TEST_F(QueMem, ShouldGo)
{
    que_addentry("a", 12, 2, 0, 0);
    que_addentry("b", 12, 1, 0, 0);
    que_addentry("c", 12, 1, 0, 0);
    for (q_entry *e = firstqs[12]; e; e = e->next) EXPECT_EQ(que_shouldgo(e), e->qrty == 1 ? 1 : 0) << e->qdst;
}

TEST_F(QueMem, InitEmptiesEverything)
{
    que_addentry("a", 12, 2, 0, 0);
    que_remember(12);
    lastque = 40;
    que_spooltime = 5;
    que_init();
    EXPECT_EQ(que_numint(), 0);
    EXPECT_EQ(que_filecount(), 0);
    EXPECT_EQ(lastque, 0);
    EXPECT_EQ(que_spooltime, -1);
    EXPECT_EQ(que_next_free(0), 1);
}

} // namespace
