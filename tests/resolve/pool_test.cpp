// The external method against the real lookup pool: a Python lookup
// program (tests/children/fake_authent.py) answers the asks of RCPT
// resolution through pipes; the RCPT is answered by the first answer and
// the channel resumed once every answer is in.
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "ov_conf/ov_conf.h"
#include "resolve_fixture.h"
#include "alias.h"
#include "lookup.h"
#include "monitor.h"
#include "resolve.h"
#include "robot.h"
#include "tcp.h"

// The pool of these tests is the real one, as the start-up installs it.
void resolve_test_pool() { trelk_lookup = lookup_pool_ops; }

namespace {

const int C = ResolveTree::C;

struct Pool : ResolveTree {
    std::string table, asklog;
    void start(const std::string &rows, const std::string &conf)
    {
        table = put("answers.tab", rows);
        asklog = root + "/asks.log";
        configure("authent_method external\nauthent_number 1\nauthent_timeout 1\nauth_nocache true\n"
                  "authent_process /usr/bin/python3 " CHILDREN_DIR "/fake_authent.py " + table + " " + asklog +
                  "\n" + conf);
        fd_init();
        lookup_cacheinit();
        std::string fatal;
        ASSERT_EQ(lookup_xinit(fatal), 1) << fatal;
    }
    void TearDown() override
    {
        lookup_killall();
        for (int k = 0; k < 50; k++) {
            robot_reap();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ResolveTree::TearDown();
    }
    // Serves the pool until the channel is resumed or 10 seconds pass.
    void serve()
    {
        for (int i = 0; i < 2000 && engine.unpauses[C] == 0; i++) {
            lookup_idle();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
};

TEST_F(Pool, AnswersOfTheProgram)
{
    std::string M = mail;
    struct { const char *rows, *addr, *reply; std::string want; } cases[] = {
        {"lookup joe\t+OK joe config 1001/1001 quota=\"1M\"\n", "<joe@main.example>", "250 Command RCPT User found OK\r\n",
         "joe [joe*" + M + "joe*" + M + "joe.fwd*1001/1001] q=1048576 m=0\n"},
        {"lookup joe\t+OK joe config 1001/1001 fwd=\"away@remote.example\"\n", "<joe@main.example>",
         "250 Command RCPT User found OK\r\n", "<away@remote.example>\n"},
        {"lookup nobody\t-ERR nobody not found\n", "<nobody@main.example>",
         "550 Command RCPT User <nobody@main.example> not OK\r\n", ""},
        // an answer of two blanks is not understood
        {"", "<nobody@main.example>", "450 Command RCPT User <nobody@main.example> not OK\r\n", ""},
        // an answer for another user is dropped; the ask then times out
        {"lookup joe\t+OK someoneelse config 1/1\nlookup joe\t!die\n", "<joe@main.example>",
         "450 Command RCPT User not OK. User database is down or broken. Try again later.\r\n", ""},
    };
    for (auto &t : cases) {
        start(t.rows, "");
        rcpt(t.addr);
        process_rcpt(C, std::string(t.addr).substr(1, strlen(t.addr) - 2).c_str());
        EXPECT_EQ(reply(), "") << "answered before the program did";
        EXPECT_EQ(engine.pauses[C], 1);
        serve();
        EXPECT_EQ(reply(), t.reply) << t.rows;
        EXPECT_EQ(chain(), t.want) << t.rows;
        EXPECT_EQ(engine.unpauses[C], 1) << t.rows;
        lookup_killall();
    }
}

TEST_F(Pool, AliasOfTwoUsersWaitsForBoth)
{
    std::string al = put("aliases", "both: ann, ben\n");
    start("lookup ann\t!sleep 0.3 +OK ann config 1/1\nlookup ben\t+OK ben config 2/2\n",
          "authent_number 2\nuse_old_alias false\nalias_file " + al + "\n");
    alias_init(0);
    rcpt("<both@main.example>");
    process_rcpt(C, "both@main.example");
    EXPECT_EQ(reply(), "250 Command RCPT User found OK\r\n");
    serve();
    EXPECT_EQ(engine.unpauses[C], 1);
    EXPECT_EQ(chain(), "ann [ann*" + mail + "ann*" + mail + "ann.fwd*1/1] q=0 m=0\nben [ben*" + mail + "ben*" + mail +
                           "ben.fwd*2/2] q=0 m=0\n");
    EXPECT_EQ(ch->nusers, ch->upto);
}

} // namespace
