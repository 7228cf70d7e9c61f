// The DATA tests' fixture: engine line endings, the end-of-data chain and
// queue recorders, and the transaction set-up.
#include "data_fixture.h"

#include <cstring>

#include "lang.h"
#include "tests/common/chain_stub.h"
#include "notice.h"

int g_line_end = TCP_EOL_CRLF;
EndSeen g_end;
std::vector<Queued> g_queued;

// The MAIL module's footer hook; MAIL is not linked into these tests.
void (*cmd_findfooter_hook)(int c) = nullptr;

namespace {

// The engine's line ending of the line being delivered: the test's choice.
int line_end(int) { return g_line_end; }

// Stands in for the end-of-data chain: records what it was handed, then
// ends the transaction as every final reply does.
void end_recorder(int c)
{
    Chan *ch = chans[c];
    g_end.calls++;
    // The channel still holds the work file open, so its buffered text is flushed first; slurp
    // reads the file by name and would miss that text otherwise.
    if (ch->f) fflush(ch->f);
    g_end.file = slurp(file_tmp(c));
    g_end.msgsize = ch->msgsize;
    g_end.failed = ch->failed;
    g_end.rcvd = ch->rcvd;
    g_end.takedata = ch->takedata;
    g_end.filterhit = ch->filterhit;
    g_end.msgid = ch->msgid;
    g_end.hdr_from = ch->hdr_from;
    g_end.hdr_subject = ch->hdr_subject;
    g_end.hdr_date = ch->hdr_date;
    g_end.hdr_retpath = ch->hdr_retpath;
    g_end.shunt.clear();
    for (datalist *d = ch->shunthdrs; d; d = d->next) g_end.shunt.push_back(d->string1);
    cmd_freedata(&ch->shunthdrs);
    tcp_write(c, "250 chain\r\n", 11, 1);
    // Clearing comes last: the values above have to be copied while the transaction still holds
    // them, and the tests then read g_end instead of the channel.
    chan_clear(c, 1);
}

int queue_recorder(const char *tmpfile, const char *domain, const char *revpath, fwddata *fwds, int, int,
                   const char *, const char *msgid)
{
    Queued q;
    q.text = slurp(tmpfile);
    q.domain = domain ? domain : "";
    q.revpath = revpath ? revpath : "";
    q.msgid = msgid ? msgid : "";
    for (fwddata *f = fwds; f; f = f->next) q.records++;
    // Address and uinfo come from the first record, while records counts the whole list; a null
    // list leaves both texts empty and the count at 0.
    if (fwds) {
        q.to = fwds->path;
        q.uinfo = fwds->uinfo;
    }
    g_queued.push_back(q);
    return 1;
}

} // namespace

void DataTest::SetUp()
{
    SessionTree::SetUp();
    trelk_engine.line_end = line_end;
    lang_init();
    g_line_end = TCP_EOL_CRLF;
    g_end = EndSeen{};
    g_queued.clear();
    cmd_enddata_hook = end_recorder;
    que_add_hook = queue_recorder;
    notice_queue_hook = queue_recorder; // the notices take the same recorder
    cmd_clearfwds_hook = stub_free_chain;
}

void DataTest::TearDown()
{
    SessionTree::TearDown();
    cmd_enddata_hook = nullptr;
    que_add_hook = nullptr;
    notice_queue_hook = nullptr;
    cmd_clearfwds_hook = nullptr;
}

void DataTest::transaction(const std::string &revpath, const std::vector<Rcpt> &rcpts)
{
    if (!chans[C] || chans[C]->state == C_CLOSED) connect(C, "10.1.2.3", "client.example");
    fake.ip[C] = "10.1.2.3";
    fake.name[C] = "client.example";
    Chan *ch = chans[C];
    ch->domain = "helo.example";
    ch->revpath = revpath;
    ch->ctstate = 1;
    ch->nomaxsize = 0;
    // tail points at the link to fill next, so the first recipient lands in fwdfirst and the rest
    // follow in the order given; an empty list links nothing.
    fwddata **tail = &ch->fwdfirst;
    for (const Rcpt &r : rcpts) {
        fwddata *f = new fwddata{};
        f->path = r.path;
        f->rcpt = r.rcpt;
        f->orcpt = r.orcpt;
        f->flags = r.flags;
        *tail = f;
        tail = &f->next;
    }
    ch->rcpts = (int)rcpts.size();
}

std::string DataTest::feed(const std::string &bytes, std::vector<int> *states)
{
    // Clearing the record first limits the returned text to the replies of this call.
    fake.out[C].clear();
    size_t p = 0;
    while (p < bytes.size()) {
        size_t lf = bytes.find('\n', p);
        // Bytes after the last LF are dropped, so a text without any LF delivers no line at all.
        if (lf == std::string::npos) break;
        std::string l = bytes.substr(p, lf - p);
        // The ending is set again for each line before cmd_event runs: "a\r\n" is delivered as "a"
        // with TCP_EOL_CRLF, "a\n" as "a" with TCP_EOL_LF. TCP_EOL_NONE cannot be produced here; a
        // test that needs it calls cmd_event itself.
        g_line_end = TCP_EOL_LF;
        if (!l.empty() && l.back() == '\r') {
            l.pop_back();
            g_line_end = TCP_EOL_CRLF;
        }
        // The line is handed on as a C string, which an embedded NUL would cut short.
        for (char &ch : l)
            if (ch == 0) ch = ' ';
        cmd_event(C, l.c_str(), CE_LINE);
        if (states) states->push_back(chans[C]->state);
        p = lf + 1;
    }
    return fake.out[C];
}

std::string DataTest::message(const std::string &bytes)
{
    std::string r = feed("DATA\r\n");
    EXPECT_EQ(r.substr(0, 4), "354 ") << r;
    return feed(bytes);
}

std::string DataTest::workfile()
{
    if (chans[C] && chans[C]->f) fflush(chans[C]->f);
    return slurp(file_tmp(C));
}
