// Test driver of the POP mailbox store: takes over one user's mbox drop and
// bursts it into the store, as a login does, and prints the outcome. Used
// by the Python tests that read the store files with their own reader.
//   store_tool CONF USER DROP_DIR [-retry N] [-hbna N] [-domain D]
// -hbna gives the session's bulletin counter (default -1: no bulletins),
// which is written to the information file after the burst when it moved,
// as the session's end does; -domain the session's domain.
// Exit status 0 burst, 1 failure, 2 drop locked (after N retries).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "dotlock.h"
#include "lib.h"
#include "ov_conf/ov_conf.h"
#include "popenv.h"
#include "store.h"

namespace {
pop3chan tool_chan; // the one session record, handed to the store
} // namespace

int main(int argc, char **argv)
{
    pop_env env;
    env.log = pop_stdout_log();
    env.sessions = &tool_chan;
    env.nsessions = 1;
    popenv_install(env);
    if (argc < 4) {
        fprintf(stderr, "usage: store_tool CONF USER DROP_DIR [-retry N] [-hbna N] [-domain D]\n");
        return 1;
    }
    int retries = 0, hbna = -1;
    const char *domain = "";
    for (int i = 4; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "-retry") == 0) retries = atoi(argv[i + 1]);
        else if (strcmp(argv[i], "-hbna") == 0) hbna = atoi(argv[i + 1]);
        else if (strcmp(argv[i], "-domain") == 0) domain = argv[i + 1];
    }
    if (ovc_read(argv[1]) != 0) {
        fprintf(stderr, "configuration: %s\n", ovc_serrors());
        return 1;
    }
    dotlock_setid(ovc_get(M_LOCK_ID));
    bull_init();
    bull_find();
    myflock_set_fcntl(ovc_true(M_LOCK_FCNTL));
    pop3chan *p = &tool_chan;
    memset(p, 0, sizeof *p);
    p->uid = p->gid = -1;
    p->hbna = hbna;
    ncpy(p->domain, domain, sizeof p->domain - 1);
    strcpy(p->cfolder, "msg.idx");
    ncpy(p->user, argv[2], 79);
    ncpy(p->drop_dir, argv[3], 127);
    int r = mdrop_check(p);
    for (int i = 0; r == -2 && i < retries; i++) {
        usleep(20000);
        r = mdrop_check(p);
    }
    if (r != 0) {
        printf("check=%d\n", r);
        dotlock_exit();
        return r == -2 ? 2 : 1;
    }
    char reason[512];
    int b = mdrop_burst(p, reason);
    if (b && p->mhbna) {
        std::string inf = std::string(p->drop_dir) + "_inf";
        uinfo_set(inf.c_str(), "hbna", std::to_string(p->hbna).c_str());
    }
    printf("check=0 burst=%d nmsgs=%d dropsize=%d hbna=%d reason=%s\n", b, p->nmsgs, p->dropsize, p->hbna, reason);
    store_release(p);
    dotlock_exit();
    return b ? 0 : 1;
}
