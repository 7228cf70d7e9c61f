// Tests of trelk's wiring: trelk_wire alone hands the engine, the core, the
// outside checkers and the manager commands the entry points they call in
// the modules above them.
#include <gtest/gtest.h>

#include "admin.h"
#include "chan.h"
#include "domains.h"
#include "extern.h"
#include "trelk/core/lib.h"
#include "lookup.h"
#include "orvane.h"
#include "robot.h"
#include "send.h"
#include "startup.h"
#include "tcp.h"

namespace {

// Every hook trelk_wire sets outside the start-up's own modules, cleared.
void clear_hooks()
{
    tcp_hooks = TcpHooks{};
    tcp_session = TcpSession{};
    tcp_write_hook = nullptr;
    tcp_isclosing_hook = nullptr;
    lib_hostname_hook = nullptr;
    extern_chancount_hook = nullptr;
    admin_stopchildren_hook = nullptr;
    admin_reload_hook = nullptr;
    admin_smartreload_hook = nullptr;
}

TEST(TrelkWire, EngineGetsOutboundPoolAndRobots)
{
    clear_hooks();
    trelk_wire();
    EXPECT_EQ(tcp_hooks.send_step, &send_step);
    EXPECT_EQ(tcp_hooks.send_background, &send_background);
    EXPECT_EQ(tcp_hooks.send_isfree, &send_isfree);
    EXPECT_EQ(tcp_hooks.lookup_pollfds, &lookup_pollfds);
    EXPECT_EQ(tcp_hooks.lookup_get_nspawn, &lookup_get_nspawn);
    EXPECT_EQ(tcp_hooks.lookup_get_handle, &lookup_get_handle);
    EXPECT_EQ(tcp_hooks.spawn_kill, &spawn_kill);
    EXPECT_EQ(tcp_hooks.lookup_idle, &lookup_idle);
    EXPECT_EQ(tcp_hooks.robot_tryemall, &robot_tryemall);
    EXPECT_EQ(tcp_session.chanstate, &cmd_getchanstate);
    EXPECT_EQ(tcp_session.event, &cmd_event);
}

TEST(TrelkWire, CoreCheckersAndManagerGetTheirServices)
{
    clear_hooks();
    trelk_wire();
    EXPECT_EQ(tcp_write_hook, &tcp_write);
    EXPECT_EQ(tcp_isclosing_hook, &tcp_isclosing);
    EXPECT_EQ(lib_hostname_hook, &lib_domainname);
    ASSERT_NE(extern_chancount_hook, nullptr);
    EXPECT_EQ(extern_chancount_hook(), chan_max);
    EXPECT_EQ(admin_stopchildren_hook, &trelk_stopchildren);
    EXPECT_EQ(admin_reload_hook, &ini_reload);
    EXPECT_EQ(admin_smartreload_hook, &reload_start);
}

} // namespace
