// Watchdog sentrel: reads its settings, makes sure it is the only
// watchdog, detaches, takes over or starts every service of the control
// files in its directory, and watches them until "sentrel.exit" appears.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "mailid/mailid.h"
#include "orvanev.h"
#include "watchdog/sentrel.h"
#include "spawn_start.h"

namespace {

// Start-up steps 7 to 9: the control files; the number of services watched.
int read_controls()
{
    std::string nostart_name = file_sentrel("nostart.dat");
    int nostart = access(nostart_name.c_str(), F_OK) == 0;
    log(nostart ? "*** Found %s" : "*** Didn't find %s", nostart_name.c_str());
    unlink(nostart_name.c_str());
    int count = 0;
    dir_start(wd.home.c_str(), "*.wat");
    while (const char *name = dir_next()) {
        std::string n = name;
        int r = crunchfile(n.c_str(), nostart);
        if (r > 0 || r < -9) count++;
    }
    dir_close();
    return count;
}

} // namespace

int main()
{
    mailid_init();
    if (!gethome()) {
        printf("*** FATAL *** No sentrel_path entry in config file\n");
        return 1;
    }
    log_reset();
    sig_init();
    int lock = pid_lock();
    if (lock == 0) {
        printf("sentrel is already active!!\n");
        return 1;
    }
    if (lock < 0) {
        printf("*** FATAL *** Cannot open %s\n", file_sentrel("sentrel.pid"));
        return 1;
    }
    log("** Checking for another sentrel");
    if (checkfor("hash", wd.snport ? wd.snport : 7110, "sentrel", nullptr)) {
        printf("sentrel is already active!!\n");
        wd_exit(1);
    }
    log("** OK, no other sentrel found");
    log("********** sentrel v%s commencing on %s", ORVANE_VERSION, log_date());
    spawn_detach(); // a failed fork leaves the watchdog in the foreground
    putpid();
    int count = read_controls();
    if (count == 0) {
        log("*** FATAL *** Nothing to do");
        wd_exit(1);
    }
    log("** Found %d processes to watch", count);
    wait_seconds(5);
    ovsvr_init(wd.snport, wd.nolisten);
    unlink(file_sentrel("sentrel.exit"));
    minion_watch();
    log("*** Warning *** sentrel closing down");
    minion_scrub();
    ovsvr_close();
    log("Finished");
    wd_exit(0);
}
