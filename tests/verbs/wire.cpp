// The verb module's entries, as the program's start-up gives them, and the
// relay packets' view of the engine: empty channel tables, and no packet
// is opened in these tests.
#include "tcp.h"
#include "verbs.h"

#include "../session/fake_engine.h"

namespace {

uint8_t used_table[TCP_MINCHANS];
tcp_fn fn_table[TCP_MINCHANS];
int p1_table[TCP_MINCHANS];
int state_table[TCP_MINCHANS];
int no_open(const char *, tcp_fn, int, int) { return -1; }

} // namespace

void session_test_wire()
{
    verbs_wire();
    tcp_tablesize = TCP_MINCHANS;
    chan_used = used_table;
    chan_fn = fn_table;
    chan_p1 = p1_table;
    chan_state = state_table;
    trelk_engine.open = no_open;
}
