// Recipient chain: duplicates, DSN bits and archiving, filter-skip classes,
// the answer rule, the done-aliases guard, fallbacks and freeing chains.
#include <vector>

#include "rcpt_fixture.h"
#include "chan.h"
#include "fwd.h"

namespace {

// The log test expects this number printed with two digits, as in=07, so a new value means new
// expected strings there.
const int C = 7;

// Fixture for one channel. ch is null until restart() has run, so rcpt() and records() depend on
// SetUp having called it. The usual order in a test is restart() for another configuration, rcpt()
// to open a recipient, then the add calls.
struct Chain : RcptTree {
    Chan *ch = nullptr;
    void SetUp() override
    {
        RcptTree::SetUp();
        restart("");
    }
    // Reconfigures and starts a fresh transaction on channel C.
    void restart(const std::string &conf)
    {
        configure(conf);
        chan_init(C);
        // Read again after chan_init, so that ch follows whatever chans[C] holds now.
        ch = chans[C];
    }
    // Starts an RCPT as the RCPT command does.
    void rcpt(const std::string &addr, int flags = 0, const std::string &orcpt = "")
    {
        // Zeroed counters make the next answer the first one again. The chain and filterusrs are
        // left alone, so records of earlier RCPTs stay and the duplicate rules can be tested
        // across two of them.
        ch->nusers = ch->upto = ch->goodusers = 0;
        ch->e_rcpt.flags = flags;
        ch->e_rcpt.orig = 1;
        ch->e_rcpt.orcpt = orcpt;
        ch->e_rcpt.crcpt = addr;
        // The done-aliases calls take no channel, so names left by an earlier RCPT or test have to
        // be cleared here.
        donealiases_clear();
    }
    std::vector<const fwddata *> records()
    {
        std::vector<const fwddata *> v;
        // The chain starts with the newest record. Inserting at the front turns it round, so r[0]
        // is the record added first. The pointers are borrowed from the chain and end with it.
        for (const fwddata *f = ch->fwdfirst; f; f = f->next) v.insert(v.begin(), f);
        return v;
    }
};

TEST_F(Chain, DuplicateRules)
{
    // Each number is the count of records left after two adds. For a local user named by two RCPTs
    // it is 2 by default and 1 with allowdup false; the other two situations give 1 under all
    // three settings.
    struct { const char *conf; int local_two_rcpts, same_rcpt_twice, remote_two_rcpts; } cases[] = {
        {"", 2, 1, 1},
        {"allowdup true\n", 2, 1, 1},
        {"allowdup false\n", 1, 1, 1},
    };
    for (auto &t : cases) {
        restart(t.conf);
        rcpt("<a@main.example>");
        add_fwd_u(C, "bob", "bob*/m/bob*fwd*1/1", 0, 0, 0);
        rcpt("<b@main.example>");
        add_fwd_u(C, "bob", "bob*/m/bob*fwd*1/1", 0, 0, 0);
        EXPECT_EQ(records().size(), (size_t)t.local_two_rcpts) << t.conf;

        // A new transaction empties the chain, otherwise the records of the situation before would
        // be counted too.
        restart(t.conf);
        rcpt("<a@main.example>");
        // The differing user information, u1 and u2, shows that the path alone makes these two a
        // duplicate.
        add_fwd_u(C, "bob", "u1", 0, 0, 0);
        add_fwd_u(C, "bob", "u2", 0, 0, 0);
        EXPECT_EQ(records().size(), (size_t)t.same_rcpt_twice) << t.conf;

        restart(t.conf);
        rcpt("<a@main.example>");
        EXPECT_EQ(add_fwd(C, "<x@remote.example>"), 0);
        rcpt("<b@main.example>");
        add_fwd(C, "<x@remote.example>");
        EXPECT_EQ(records().size(), (size_t)t.remote_two_rcpts) << t.conf;
    }
}

TEST_F(Chain, RecordFieldsAndDsnBits)
{
    rcpt("<a@main.example>", NOTIFY_SUCCESS | NOTIFY_FAILURE, "rfc822;a@main.example");
    // The limits 5000 and 700 go to quota and maxmsg as given; the 10/20 inside the text is not
    // used for them.
    add_fwd_u(C, "bob", "bob*/m/bob*/h/.forward*10/20", 5000, 700, 0);
    add_fwd_u(C, "carol", "carol*/m/carol**11/20", 0, 0, 0);
    add_fwd(C, "<x@remote.example>");
    // With the last argument 1 the text is an error answer instead of user information, and the
    // record comes out with cur and rty set.
    add_fwd_u(C, "<a@main.example>", "501 Unknown recipient", 0, 0, 1);
    auto r = records();
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0]->path, "bob");
    EXPECT_EQ(r[0]->uinfo, "bob*/m/bob*/h/.forward*10/20");
    EXPECT_EQ(r[0]->orcpt, "rfc822;a@main.example");
    EXPECT_EQ(r[0]->rcpt, "<a@main.example>");
    EXPECT_EQ(r[0]->quota, 5000);
    EXPECT_EQ(r[0]->maxmsg, 700);
    EXPECT_EQ(r[0]->flags, NOTIFY_SUCCESS | NOTIFY_FAILURE);
    EXPECT_EQ(r[0]->archive, 1); // no archive_incoming_to: every first record
    EXPECT_EQ(r[0]->cur, 0);
    EXPECT_EQ(r[1]->flags, 0); // later local records carry neither
    EXPECT_EQ(r[1]->archive, 0);
    EXPECT_EQ(r[2]->uinfo, ""); // remote
    EXPECT_EQ(r[2]->flags, NOTIFY_SUCCESS | NOTIFY_FAILURE);
    EXPECT_EQ(r[2]->archive, 0);
    EXPECT_EQ(r[3]->cur, 1); // delayed DSN
    EXPECT_EQ(r[3]->rty, 1);
    EXPECT_EQ(r[3]->uinfo, "501 Unknown recipient");
}

TEST_F(Chain, ArchiveSelection)
{
    restart("archive_incoming_to *@main.example\n");
    rcpt("<a@main.example>");
    add_fwd_u(C, "a", "a*d*f*1/1", 0, 0, 0);
    // This is also the first record of its RCPT, so its archive value of 0 comes from the pattern.
    // The paths a and b have no domain, so the match has to use the RCPT address.
    rcpt("<b@other.example>");
    add_fwd_u(C, "b", "b*d*f*1/1", 0, 0, 0);
    auto r = records();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0]->archive, 1);
    EXPECT_EQ(r[1]->archive, 0);
}

TEST_F(Chain, LongUserInformationIsKeptWhole)
{
    // The drop path is 910 characters and the whole text 943, so a fixed buffer of a few hundred
    // bytes on the way would cut it.
    std::string drop = "/var/mail/" + std::string(900, 'd');
    std::string uinfo = "bob*" + drop + "*/home/bob/.forward*1234/5678";
    rcpt("<bob@main.example>");
    add_fwd_u(C, "bob", uinfo.c_str(), 0, 0, 0);
    ASSERT_NE(ch->fwdfirst, nullptr);
    EXPECT_EQ(ch->fwdfirst->uinfo, uinfo);
}

TEST_F(Chain, FilterSkipClasses)
{
    restart("filter_skip *@skip.example,*@both.example\nfilter_skip_onlyif *@only.example,*@both.example\n");
    // The bit is 1 for a path on neither list, 2 for filter_skip and 4 for filter_skip_onlyif. A
    // path on both gives 4 alone, not 6. The RCPT address is the same in all cases, so the class
    // follows the path of the record.
    struct { const char *path; int bit; } cases[] = {
        {"<plain@main.example>", 1},
        {"<x@skip.example>", 2},
        {"<x@only.example>", 4},
        {"<x@both.example>", 4}, // the later list overrides
    };
    for (auto &t : cases) {
        rcpt("<r@main.example>");
        // rcpt() does not reset this, and the comparison is on the whole value.
        ch->filterusrs = 0;
        add_fwd_u(C, t.path, "u", 0, 0, 0);
        EXPECT_EQ(ch->filterusrs, t.bit) << t.path;
    }
    ch->filterusrs = 0;
    add_fwd(C, "<remote@skip.example>");
    EXPECT_EQ(ch->filterusrs, 0); // remote records record no class
}

TEST_F(Chain, AnswerRule)
{
    rcpt("<a@main.example>");
    // Two lookups and one direct user make nusers 3. The direct one is answered at once, so upto
    // goes 1, 2, 3, and the channel is unpaused when the two meet. goodusers still ends at 1.
    fwd_count_lookup(C);
    fwd_count_lookup(C);
    EXPECT_EQ(fwd_count_direct(C), 1); // first answer replies
    EXPECT_EQ(fwd_answers_done(C), 0);
    EXPECT_EQ(fwd_count_answer(C), 0);
    EXPECT_EQ(fwd_answers_done(C), 0);
    EXPECT_EQ(engine.unpauses[C], 0);
    EXPECT_EQ(fwd_count_answer(C), 0);
    EXPECT_EQ(fwd_answers_done(C), 1);
    EXPECT_EQ(engine.unpauses[C], 1);
    EXPECT_EQ(ch->nusers, 3);
    EXPECT_EQ(ch->upto, 3);
    EXPECT_EQ(ch->goodusers, 1);

    // The counters start from zero again, so this lookup answer returns 1 where the earlier ones
    // returned 0.
    rcpt("<b@main.example>");
    fwd_count_lookup(C);
    EXPECT_EQ(fwd_count_answer(C), 1); // a lookup answer can be the first one
}

TEST_F(Chain, DoneAliases)
{
    // Name and domain form the key together, and an entry stays until the list is cleared.
    EXPECT_EQ(donealiases_check("sales", "main.example"), 0);
    donealiases_add("sales", "main.example");
    EXPECT_EQ(donealiases_check("sales", "main.example"), 1);
    EXPECT_EQ(donealiases_check("Sales", "main.example"), 0); // exact compare
    EXPECT_EQ(donealiases_check("sales", "other.example"), 0);
    donealiases_clear();
    EXPECT_EQ(donealiases_check("sales", "main.example"), 0);
}

TEST_F(Chain, Fallbacks)
{
    // The setting affects just the file target: 43210 becomes its 43210/43210, -5 gives 0/0, and
    // -1 drops the entry, leaving four records. Programs stay at 0/0 throughout. The last two
    // entries are remote addresses and have no user information.
    struct { const char *conf; std::vector<std::pair<std::string, std::string>> want; } cases[] = {
        {"", {{"<|/bin/prog -x>", "xspecial a@main.example 0/0 |/bin/prog -x"},
              {"<|/bin/q>", "xspecial a@main.example 0/0 |/bin/q"},
              {"</var/spool/f>", "xspecial a@main.example 0/0 /var/spool/f"},
              {"<bob@main.example>", ""},
              {"<a@else.example>", ""}}},
        {"writetofile_default_user 43210\n", {{"<|/bin/prog -x>", "xspecial a@main.example 0/0 |/bin/prog -x"},
              {"<|/bin/q>", "xspecial a@main.example 0/0 |/bin/q"},
              {"</var/spool/f>", "xspecial a@main.example 43210/43210 /var/spool/f"},
              {"<bob@main.example>", ""},
              {"<a@else.example>", ""}}},
        {"writetofile_default_user -5\n", {{"<|/bin/prog -x>", "xspecial a@main.example 0/0 |/bin/prog -x"},
              {"<|/bin/q>", "xspecial a@main.example 0/0 |/bin/q"},
              {"</var/spool/f>", "xspecial a@main.example 0/0 /var/spool/f"},
              {"<bob@main.example>", ""},
              {"<a@else.example>", ""}}},
        {"writetofile_default_user -1\n", {{"<|/bin/prog -x>", "xspecial a@main.example 0/0 |/bin/prog -x"},
              {"<|/bin/q>", "xspecial a@main.example 0/0 |/bin/q"},
              {"<bob@main.example>", ""},
              {"<a@else.example>", ""}}},
    };
    for (auto &t : cases) {
        restart(t.conf);
        rcpt("<a@main.example>");
        ch->fallback = "<|/bin/prog -x>\a<\"|/bin/q\">\a</var/spool/f>\a<bob>\a<%1@else.example>";
        add_fallbacks(C);
        auto r = records();
        // The loop indexes want by the size of r, so a mismatch must stop the test here.
        ASSERT_EQ(r.size(), t.want.size()) << t.conf;
        for (size_t i = 0; i < r.size(); i++) {
            EXPECT_EQ(r[i]->path, t.want[i].first) << t.conf;
            EXPECT_EQ(r[i]->uinfo, t.want[i].second) << t.conf;
        }
        // The list has to survive its expansion: with %1 replaced in place, the next RCPT would
        // get this one's user.
        EXPECT_EQ(ch->fallback, "<|/bin/prog -x>\a<\"|/bin/q\">\a</var/spool/f>\a<bob>\a<%1@else.example>");
    }
}

TEST_F(Chain, ChainLoggingAndSessionResetFreesRecords)
{
    restart("log_chain true\n");
    rcpt("<a@main.example>");
    add_fwd_u(C, "bob", "bob*d*f*1/1", 0, 0, 0);
    add_fwd(C, "<x@remote.example>");
    std::string l = mainlog();
    EXPECT_NE(l.find(" in=07: Adding bob to rcpt chain (uinfo=bob*d*f*1/1)"), std::string::npos);
    EXPECT_NE(l.find(" in=07: Adding <x@remote.example> to rcpt chain"), std::string::npos);
    // chan_clear reaches the freeing code through this hook, so the records would leak if it were
    // not set.
    EXPECT_EQ(cmd_clearfwds_hook, &fwd_freechain);
    chan_clear(C, 0); // frees through the hook; the sanitizer checks the leak
    // The channel object itself outlives chan_clear, so ch may still be read.
    EXPECT_EQ(ch->fwdfirst, nullptr);
}

} // namespace
