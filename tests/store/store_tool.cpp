// Test driver of the POP mailbox store: takes over one user's mbox drop and
// bursts it into the store, as a login does, and prints the outcome. Used
// by the Python tests that read the store files with their own reader.
//   store_tool CONF USER DROP_DIR [-retry N]
// Exit status 0 burst, 1 failure, 2 drop locked (after N retries).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "dotlock.h"
#include "lib.h"
#include "ov_conf/ov_conf.h"
#include "store.h"

int main(int argc, char **argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: store_tool CONF USER DROP_DIR [-retry N]\n");
        return 1;
    }
    int retries = argc > 5 && strcmp(argv[4], "-retry") == 0 ? atoi(argv[5]) : 0;
    if (ovc_read(argv[1]) != 0) {
        fprintf(stderr, "configuration: %s\n", ovc_serrors());
        return 1;
    }
    dotlock_setid(ovc_get(M_LOCK_ID));
    myflock_set_fcntl(ovc_true(M_LOCK_FCNTL));
    pop3chan *p = &pchan[0];
    memset(p, 0, sizeof *p);
    p->uid = p->gid = -1;
    p->hbna = -1;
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
    printf("check=0 burst=%d nmsgs=%d dropsize=%d reason=%s\n", b, p->nmsgs, p->dropsize, reason);
    store_release(p);
    dotlock_exit();
    return b ? 0 : 1;
}
