// Recording engine stand-in and the temporary tree of the recipient tests.
#include "alias.h"
#include "fwd.h"
#include "maillib.h"
#include "pwwalk.h"
#include "rcpt_fixture.h"

#include <sys/stat.h>
#include <utime.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ov_conf/ov_conf.h"
#include "chan.h"
#include "domains.h"
#include "trelk/core/log.h"
#include "orvane.h"
#include "tests/common/tree_file.h"
#include "tcp.h"

void RcptTree::SetUp()
{
    // A failed ASSERT only leaves the function it stands in. In SetUp that makes gtest skip the
    // test body, while TearDown still runs.
    ASSERT_EQ(engine_stub_tree("orvrcpt", root, work, log), 0);
    engine = EngineLog{};
    tcp_write_hook = engine_stub_write;
    tcp_timeout_in = 0;
    // The hooks the program's start-up sets for these modules.
    cmd_clearfwds_hook = fwd_freechain;
    vrfy_alias_hook = vrfy_alias;
    vrfy_passwd_hook = vrfy_passwd;
    verbose = debose = 1;
    noprintf = 1;
    flushlog = 1;
    configure("");
}

void RcptTree::TearDown()
{
    // Channels are cleared first, while the write hook, the log and the configuration are still
    // there for chan_clear. The tree goes last, after the log inside it is closed.
    for (int c = 0; c < CHAN_MAX; c++)
        if (chans[c]) chan_clear(c, 0);
    msg_closelog();
    tcp_write_hook = nullptr;
    ovc_clear();
    std::filesystem::remove_all(root);
}

void RcptTree::configure(const std::string &extra)
{
    // A failure here returns from configure alone, so the calling test goes on and may report
    // follow-up errors.
    ASSERT_EQ(engine_stub_configure(root, work, log, extra), 0) << ovc_serrors();
}

std::string RcptTree::put(const std::string &name, const std::string &text)
{
    return tree_put(root, name, text);
}

void RcptTree::set_mtime(const std::string &path, long delta)
{
    struct utimbuf u;
    // A negative delta makes the file older: -60 dates it a minute back.
    u.actime = u.modtime = time(nullptr) + delta;
    ASSERT_EQ(utime(path.c_str(), &u), 0);
}

std::string RcptTree::mainlog() { return slurp(log + "trelk.log"); }
