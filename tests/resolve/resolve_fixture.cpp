// Recording engine stand-in, service recorders and the temporary tree of
// the recipient-resolution tests.
#include "resolve_fixture.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ov_conf/ov_conf.h"
#include "domains.h"
#include "trelk/core/lib.h"
#include "trelk/core/log.h"
#include "orvane.h"
#include "pwwalk.h"
#include "resolve.h"
#include "tests/common/tree_file.h"
#include "tcp.h"
#include "virt.h"

// Gives each resolution test its own directory tree and channel, with process-wide hooks pointed
// at recorders that the tests read back. SetUp installs the hooks before configure reads the
// configuration and starts a session on C. A test then calls rcpt to reset the transaction, runs
// the resolver, and reads the outcome through chain and reply. The recorders and the fake user
// database are globals, so SetUp empties them before each test.
std::vector<std::string> badusers, remotecalls;
std::set<std::string> quotahit;

namespace {

// One user of the fake database; the record points into the strings.
struct FakeUser {
    std::string name, pass, home;
    // Holds raw pointers into the three strings above, so a string that is reassigned needs its
    // pointer set again.
    struct passwd pw;
};
// A std::map keeps its nodes in place, so a record handed out stays valid while other users are
// added, until fakepw_clear.
std::map<std::string, FakeUser> fakedb;

struct passwd *fake_getpwnam(const char *name)
{
    auto it = fakedb.find(name);
    return it == fakedb.end() ? nullptr : &it->second.pw;
}

struct group mailgroup{};
struct group *fake_getgrnam(const char *name)
{
    // gr_name is a plain char pointer, so the name lives in a writable static array instead of a
    // literal.
    static char n[] = "mail";
    mailgroup.gr_name = n;
    mailgroup.gr_gid = 8;
    return std::string(name) == "mail" ? &mailgroup : nullptr;
}
} // namespace

void fakepw_clear() { fakedb.clear(); }

void fakepw_add(const std::string &name, int uid, int gid, const std::string &home)
{
    // Adding a known name again overwrites its entry instead of making a second one.
    FakeUser &u = fakedb[name];
    u.name = name;
    u.pass = "x";
    u.home = home;
    // Zeroes the fields not set below, such as the shell. The pointers are taken after the strings
    // have their final text, since assignment may move a string's buffer.
    u.pw = {};
    u.pw.pw_name = u.name.data();
    u.pw.pw_passwd = u.pass.data();
    u.pw.pw_dir = u.home.data();
    u.pw.pw_uid = uid;
    u.pw.pw_gid = gid;
}

// Services of later modules, recorded.
void baduser_add(const char *s) { badusers.push_back(s); }
void cmd_rcpt_remote(int c, const char *address, const char *domain, int fromlookup)
{
    remotecalls.push_back(std::string(address) + "|" + domain + "|" + std::to_string(fromlookup));
    tcp_write_s(c, "250 remote handler\r\n");
}
int cmd_cache_quotacheck(const char *drop) { return quotahit.count(drop) ? 1 : 0; }

void ResolveTree::SetUp()
{
    ASSERT_EQ(engine_stub_tree("orvresolve", root, work, log), 0);
    mail = root + "/mail/";
    mkdir(mail.c_str(), 0700);
    engine = EngineLog{};
    badusers.clear();
    // The hooks the program's start-up sets (here: the recorders above).
    cmd_clearfwds_hook = fwd_freechain;
    resolve_baduser_hook = baduser_add;
    resolve_rcpt_remote_hook = cmd_rcpt_remote;
    resolve_quotacheck_hook = cmd_cache_quotacheck;
    remotecalls.clear();
    quotahit.clear();
    tcp_write_hook = engine_stub_write;
    tcp_timeout_in = 0;
    resolve_test_pool();
    verbose = debose = 1;
    noprintf = 1;
    flushlog = 1;
    fakepw_clear();
    sysfile = put("passwd", "");
    pw_sysfile = strdup(sysfile.c_str()); // tests rewrite the same file
    pw_getpwnam = fake_getpwnam;
    lookup_getgrnam = fake_getgrnam;
    configure("");
}

void ResolveTree::TearDown()
{
    for (int c = 0; c < CHAN_MAX; c++)
        if (chans[c]) chan_clear(c, 0);
    msg_closelog();
    tcp_write_hook = nullptr;
    // Frees the strdup copy from SetUp; the path is then pointed back at a literal so no dangling
    // pointer is left.
    free((void *)pw_sysfile);
    pw_sysfile = "/etc/passwd";
    pw_getpwnam = getpwnam;
    lookup_getgrnam = getgrnam;
    ovc_clear();
    std::filesystem::remove_all(root);
}

void ResolveTree::configure(const std::string &extra)
{
    std::string more = "vdomain shop 10.0.0.9 shop.example " + root + "/vmail/\n" + extra + "\ndrop_path " + mail + "\n";
    ASSERT_EQ(engine_stub_configure(root, work, log, more), 0) << ovc_serrors();
    virt_reread();
    chan_init(C);
    // Fetched again on each call, because a test may configure a second time and so restart the
    // channel.
    ch = chans[C];
}

std::string ResolveTree::put(const std::string &name, const std::string &text, int mode)
{
    return tree_put(root, name, text, mode);
}

void ResolveTree::rcpt(const std::string &addr)
{
    ch->nusers = ch->upto = ch->goodusers = 0;
    ch->e_rcpt.flags = 0;
    ch->e_rcpt.orig = 1;
    ch->e_rcpt.orcpt.clear();
    ch->e_rcpt.crcpt = addr;
    ch->fallback.clear();
    ch->authauto = 0;
    std::string a = addr.substr(1, addr.size() - 2);
    ch->curruser = a.substr(0, a.find('@'));
    cmd_freedata(&ch->userfwds);
    donealiases_clear();
    // Replies and pause counts start from zero, so they belong to this RCPT alone.
    engine = EngineLog{};
}

std::string ResolveTree::chain()
{
    std::vector<const fwddata *> v;
    // The channel links its newest record first; inserting at the front of the vector turns that
    // into oldest first.
    for (const fwddata *f = ch->fwdfirst; f; f = f->next) v.insert(v.begin(), f);
    std::string s;
    for (const fwddata *f : v) {
        if (f->cur) s += "DSN " + f->path + " [" + f->uinfo + "]\n";
        else if (f->uinfo.empty()) s += f->path + "\n";
        else s += f->path + " [" + f->uinfo + "] q=" + std::to_string(f->quota) + " m=" + std::to_string(f->maxmsg) + "\n";
    }
    return s;
}

std::string ResolveTree::mainlog() { return slurp(log + "trelk.log"); }
