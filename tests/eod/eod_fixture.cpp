// The end-of-data tests' fixture: recorders for local delivery and the
// queue, the transaction set-up, message sending with background ticks
// while the chain waits, and the notification parser.
#include "eod_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "lang.h"
#include "tests/common/chain_stub.h"
#include "data.h"
#include "deliver.h"
#include "domains.h"
#include "mfilter.h"
#include "maillib.h"
#include "notice.h"
#include "tcp.h"

// The recorders below append to these globals or read their results from them, and SetUp() empties
// them all, so a test sees only its own calls.
std::vector<Queued> g_queued;
std::vector<int> g_queue_results;
std::map<std::string, int> g_deliver_results;
std::vector<std::string> g_delivered;
std::vector<std::string> g_bomb_to, g_bomb_asked, g_bomb_hits;

// The mail-bomb cache: 0 (a bomb) for the listed recipients.
int bomb_cacheadd(const char *to, const char *from)
{
    // Recorded before the lookup, so the list also holds the pairs that turn out not to be bombs.
    g_bomb_asked.push_back(std::string(from) + " " + to);
    for (const std::string &b : g_bomb_to)
        if (b == to) return 0;
    return 1;
}
void bomb_hit(int, const char *from, const char *to) { g_bomb_hits.push_back(std::string(from) + " " + to); }

// Hooks of the MAIL module, which these tests do not link.
void (*cmd_findfooter_hook)(int c) = nullptr;
void (*nagadmin_dfull_hook)(const char *path) = nullptr;

// Local delivery: the listed result, with the failure text the real one puts in.
int cmd_deliver(int, fwddata *rec)
{
    // Indexed by the result code, so a code and its text must stay at the same position.
    static const char *texts[] = {"", "500 Error while writing to dropfile", "500 Recipient exceeded dropfile size quota",
                                  "500 Recipient exceeded email quota",
                                  "500 Message exceeded recipient's max message size"};
    g_delivered.push_back(rec->path);
    auto it = g_deliver_results.find(rec->path);
    int r = it == g_deliver_results.end() ? 0 : it->second;
    // Only results 1 to 4 have a text, which replaces the record's uinfo; with 0 or any other
    // value the record stays as it was.
    if (r >= 1 && r <= 4) rec->uinfo = texts[r];
    return r;
}

namespace {

// Every line reaches DATA reception with a CR LF ending.
int crlf_line_end(int) { return TCP_EOL_CRLF; }

// Stands behind both que_add_hook and notice_queue_hook, so g_queued holds messages and notices in
// the order they were sent.
int queue_recorder(const char *tmpfile, const char *domain, const char *revpath, fwddata *fwds, int, int flags,
                   const char *envid, const char *msgid)
{
    Queued q;
    q.file = tmpfile ? tmpfile : "";
    // The content has to be read during the call, because the chain empties the work file and sets
    // it aside afterwards.
    q.text = slurp(q.file);
    struct stat st;
    if (stat(q.file.c_str(), &st) == 0) q.inode = st.st_ino;
    // Replaces the last four characters of the name, so 6.tmp would give 6.env; a name of four
    // characters or fewer has no envelope.
    std::string env = q.file.size() > 4 ? q.file.substr(0, q.file.size() - 4) + ".env" : "";
    q.envelope = !env.empty() && access(env.c_str(), F_OK) == 0;
    q.domain = domain ? domain : "";
    q.revpath = revpath ? revpath : "";
    q.envid = envid ? envid : "";
    q.msgid = msgid ? msgid : "";
    q.flags = flags;
    for (fwddata *f = fwds; f; f = f->next) {
        q.paths.push_back(f->path);
        q.uinfos.push_back(f->uinfo);
        q.orcpts.push_back(f->orcpt);
    }
    g_queued.push_back(q);
    // Prepared results are used up from the front. With {0} the first call returns 0 and each
    // later one returns 1.
    if (g_queue_results.empty()) return 1;
    int r = g_queue_results.front();
    g_queue_results.erase(g_queue_results.begin());
    return r;
}

} // namespace

void EodTest::SetUp()
{
    SessionTree::SetUp();
    trelk_engine.line_end = crlf_line_end;
    lang_init();
    g_queued.clear();
    g_queue_results.clear();
    g_deliver_results.clear();
    g_delivered.clear();
    g_bomb_to.clear();
    g_bomb_asked.clear();
    g_bomb_hits.clear();
    // These hooks join the real chain to the session code, while queueing and delivery end in the
    // recorders above.
    cmd_enddata_hook = cmd_enddata;
    que_add_hook = queue_recorder;
    notice_queue_hook = queue_recorder; // the notices take the same recorder
    eod_deliver_hook = cmd_deliver;
    vrobot_catch_hook = cmd_vrobot_catch;
    cmd_clearfwds_hook = stub_free_chain;
    process_init();
    reconfigure("");
}

void EodTest::TearDown()
{
    // Children still running belong to the test that failed: stop them.
    for (int i = 0; i < 50 && fake.paused.count(C); i++) {
        // Up to 50 ticks, 20 ms apart, give a paused channel about one second to finish before
        // process_init() is called.
        cmd_event(C, nullptr, CE_BACKGROUND);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    process_init();
    SessionTree::TearDown();
    // The hooks are cleared only after SessionTree::TearDown(), so they are still set while it
    // runs.
    que_add_hook = nullptr;
    notice_queue_hook = nullptr;
    eod_deliver_hook = nullptr;
    vrobot_catch_hook = nullptr;
    cmd_clearfwds_hook = nullptr;
}

void EodTest::reconfigure(const std::string &extra)
{
    configure("sysadmin admin@mail.example.test\nhost_domain other.example.test\n" + extra);
    lib_prepdomtable(1);
}

void EodTest::transaction(const std::string &revpath, const std::vector<Rcpt> &rcpts, int bitflags)
{
    connect(C, "10.1.2.3", "client.example");
    Chan *ch = chans[C];
    ch->domain = "helo.example";
    ch->revpath = revpath;
    ch->ctstate = 1;
    ch->nomaxsize = 0;
    ch->bitflags = bitflags;
    ch->authstate = AUTH_SUCCESS;
    ch->authuser = "alice";
    // tail points to the link to fill next, which keeps the records in the order given. The first
    // write replaces fwdfirst, so the channel must not hold an older chain.
    fwddata **tail = &ch->fwdfirst;
    for (const Rcpt &r : rcpts) {
        fwddata *f = new fwddata{};
        f->path = r.path;
        f->uinfo = r.uinfo;
        f->rcpt = r.rcpt;
        f->orcpt = r.orcpt;
        f->flags = r.flags;
        *tail = f;
        tail = &f->next;
        ch->rcpts++;
        // An empty uinfo is what marks a recipient as remote.
        if (r.uinfo.empty()) ch->remrcpts++;
    }
}

std::string EodTest::message(const std::string &body, void (*prepare)(Chan *), int wait_s)
{
    std::string r = line(C, "DATA");
    EXPECT_EQ(r.substr(0, 4), "354 ") << r;
    // Removes the 354 reply, so the returned text is only the answer to the message itself.
    fake.out[C].clear();
    size_t p = 0;
    while (p < body.size()) {
        size_t e = body.find('\n', p);
        // The last line needs no line end: "a\n\nb" is sent as "a", an empty line and "b", and a
        // final line end adds no extra line.
        if (e == std::string::npos) e = body.size();
        cmd_event(C, body.substr(p, e - p).c_str(), CE_LINE);
        p = e + 1;
    }
    // Runs after the last line, so reception cannot overwrite the adjusted fields.
    if (prepare) prepare(chans[C]);
    cmd_event(C, ".", CE_LINE);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(wait_s);
    // Does not loop at all if the chain finished at once. When the time runs out, the text
    // collected so far is returned and the channel is still paused.
    while (fake.paused.count(C) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        cmd_event(C, nullptr, CE_BACKGROUND);
    }
    return fake.out[C];
}

std::string EodTest::script(const std::string &name, const std::string &body)
{
    std::string p = path(name);
    FILE *f = fopen(p.c_str(), "w");
    fprintf(f, "#!/bin/sh\n%s", body.c_str());
    fclose(f);
    chmod(p.c_str(), 0755);
    return p;
}

std::string parse_dsn(const std::string &text, const std::string &dir)
{
    std::string in = dir + "/dsn.eml", out = dir + "/dsn.out";
    FILE *f = fopen(in.c_str(), "w");
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    // Error output goes into the same file, so a failed parse returns Python's own message after
    // "parse failed: ".
    std::string cmd = "/usr/bin/python3 " EOD_DIR "/parse_dsn.py " + in + " > " + out + " 2>&1";
    int rc = system(cmd.c_str());
    std::string r = slurp(out);
    return rc == 0 ? r : "parse failed: " + r;
}
