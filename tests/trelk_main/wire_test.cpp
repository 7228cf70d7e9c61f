// Tests of trelk's wiring: trelk_wire alone hands the engine, the core, the
// outside checkers and the manager commands the entry points they call in
// the modules above them.
#include <gtest/gtest.h>

#include <cstring>

#include "admin.h"
#include "chan.h"
#include "dns.h"
#include "domains.h"
#include "extern.h"
#include "trelk/core/lib.h"
#include "lookup.h"
#include "orvane.h"
#include "robot.h"
#include "send.h"
#include "startup.h"
#include "tcp.h"
#include "tcp_own.h"

namespace {

// Every hook trelk_wire sets outside the start-up's own modules, cleared.
void clear_hooks()
{
    tcp_hooks = TcpHooks{};
    tcp_session = TcpSession{};
    trelk_engine = engine_ops{};
    trelk_lookup = lookup_ops{};
    trelk_resolver = resolver_ops{};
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

// Engine, lookup pool and resolver: trelk_wire installs each provider's
// table whole, and every entry of those tables is set (a missing one would
// stop the server at its first call).
TEST(TrelkWire, LayersAboveGetTheEngineThePoolAndTheResolver)
{
    clear_hooks();
    trelk_wire();
    EXPECT_EQ(memcmp(&trelk_engine, &tcp_engine_ops, sizeof trelk_engine), 0);
    EXPECT_EQ(memcmp(&trelk_lookup, &lookup_pool_ops, sizeof trelk_lookup), 0);
    EXPECT_EQ(memcmp(&trelk_resolver, &dns_resolver_ops, sizeof trelk_resolver), 0);
    EXPECT_EQ(trelk_engine.write, &eng_write);
    EXPECT_EQ(trelk_resolver.bkgnd, &mx_bkgnd);
    const engine_ops &e = tcp_engine_ops;
    const struct {
        const char *name;
        bool set;
    } entries[] = {
        {"write", e.write != nullptr},         {"write_bf", e.write_bf != nullptr},
        {"cork", e.cork != nullptr},           {"pause", e.pause != nullptr},
        {"unpause", e.unpause != nullptr},     {"close", e.close != nullptr},
        {"close_slow", e.close_slow != nullptr}, {"closesend", e.closesend != nullptr},
        {"doclose", e.doclose != nullptr},     {"disable", e.disable != nullptr},
        {"isopen", e.isopen != nullptr},       {"peer_gone", e.peer_gone != nullptr},
        {"chan_ipnum", e.chan_ipnum != nullptr}, {"chan_ipus", e.chan_ipus != nullptr},
        {"chan_ipname", e.chan_ipname != nullptr}, {"chan_show", e.chan_show != nullptr},
        {"getrules", e.getrules != nullptr},   {"line_end", e.line_end != nullptr},
        {"open", e.open != nullptr},           {"sending", e.sending != nullptr},
        {"ssl_init", e.ssl_init != nullptr},   {"addsleepy", e.addsleepy != nullptr},
        {"checksleepy", e.checksleepy != nullptr},
        {"lookup method", lookup_pool_ops.method != nullptr}, {"lookup que", lookup_pool_ops.que != nullptr},
        {"mx lookup_que", dns_resolver_ops.lookup_que != nullptr},
        {"mx freechan", dns_resolver_ops.freechan != nullptr}, {"mx age", dns_resolver_ops.age != nullptr},
        {"mx bkgnd", dns_resolver_ops.bkgnd != nullptr},
        {"mx get_nhandle", dns_resolver_ops.get_nhandle != nullptr},
        {"mx get_handle", dns_resolver_ops.get_handle != nullptr},
        {"mx close_slot", dns_resolver_ops.close_slot != nullptr},
    };
    for (const auto &x : entries) EXPECT_TRUE(x.set) << x.name;
}

// A call through an entry nothing installed stops the program with the
// entry's name instead of going on with a made-up answer.
TEST(TrelkWireDeathTest, AnUninstalledServiceStopsWithItsName)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    clear_hooks();
    EXPECT_DEATH(tcp_write(5, "x", 1, 1), "tcp_write called, but no service was installed");
    EXPECT_DEATH(tcp_pause(5, __FILE__, __LINE__), "tcp_pause called, but no service was installed");
    EXPECT_DEATH(user_lookup_que("lookup a", nullptr, 5, nullptr), "user_lookup_que called, but no service");
    EXPECT_DEATH(mx_lookup_que("a.example", nullptr, 5, 0, 0), "mx_lookup_que called, but no service");
    EXPECT_DEATH(mxc_age(1), "mxc_age called, but no service");
    trelk_wire(); // the tests after this one find the program's wiring
}

} // namespace
