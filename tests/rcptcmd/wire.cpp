// The verb and RCPT modules' entries and hooks, as the program's start-up sets them.
#include "chan.h"
#include "fwd.h"
#include "rcpt.h"
#include "resolve.h"
#include "verbs.h"

#include "../session/fake_engine.h"

// Installs the pool of config_pool.cpp as trelk_lookup.
void config_pool_install();

void session_test_wire()
{
    cmd_setverb("mail", verb_mail);
    cmd_setverb("rset", verb_rset);
    cmd_setverb("rcpt", verb_rcpt);
    cmd_tarpit_hook = cmd_tarpit;
    cmd_clearfwds_hook = fwd_freechain;
    resolve_rcpt_remote_hook = cmd_rcpt_remote;
    config_pool_install();
}
