// corvel, the mailing-list server: start-up (configuration, lists.dat,
// command line, detach, pid file), the cycle loop and the orderly
// shutdown. The watchdog starts it and stops it with "corvel.exit".
#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "corvel.h"
#include "l_lib.h"
#include "l_locks.h"
#include "l_mail.h"
#include "l_svr.h"
#include "mailid/mailid.h"
#include "orvanev.h"
#include "spawn_start.h"

// The "-dup" test: each input line is a sender, "hour" the hourly reset.
static void dup_test()
{
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.size() > 80) line.resize(80);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line == "stop") break;
        if (line == "hour") {
            hourly_subtract(time(nullptr));
            continue;
        }
        emsg("number of emails =%d", dup_count(line));
        table_del();
    }
}

// The test switches: the file is processed as mail to an address of the
// list "juggle" (its post, request or bounce address).
static void test_list(const char *file, int mode)
{
    List *l = list_find_name("juggle");
    if (!l) {
        emsg("List juggle does not exist");
        return;
    }
    list_member_name = l_nameonly(l) + "-request";
    process_file(l, file, mode, 0);
    list_remove_now(l);
}

// "-digest": the named list's digest now.
static void digest_now(int argc, char **argv, int i)
{
    if (i + 1 >= argc) {
        emsg("You must specifiy a list for which to send a digest");
        return;
    }
    List *l = list_find_name(argv[i + 1]);
    if (l) digest_send(l);
}

static std::string platform_text()
{
    struct utsname u;
    return uname(&u) == 0 ? std::string(u.sysname) + "-" + u.machine : "unix";
}

// Start-up steps 2 to 5: configuration, banner, log, lists. Exits on failure.
static void startup_files(int argc, char **argv)
{
    for (int i = 1; i + 1 < argc; i++)
        if (strcmp(argv[i], "-ini") == 0) real_conf = argv[++i];
    if (real_conf.empty()) real_conf = mailid_config();
    if (!ini_read(real_conf)) {
        printf("FATAL, config file could not be read %s\n", real_conf.c_str());
        exit(1);
    }
    std::string plat = platform_text();
    printf("CORVEL V%.200s %.200s starting, logging to %.200s, build date %.200s\n",
           ORVANE_VERSION, plat.c_str(), log_name(0).c_str(), __DATE__);
    fflush(stdout);
    log_rotate();
    ini_checks();
    imsg("CORVEL V%.200s %.200s started, build date %.200s", ORVANE_VERSION, plat.c_str(),
         __DATE__);
    if (ini_get(I_CORVEL_PATH).empty()) {
        emsg("corvel_path must be defined in %s", real_conf.c_str());
        printf("corvel_path must be defined in %s\n", real_conf.c_str());
        exit(1);
    }
    if (!read_lists(lists_file())) {
        emsg("lists.dat file could not be read");
        printf("lists.dat file could not be read\n");
        exit(1);
    }
}

// Step 6: the switches; the test switches act at once and end the program.
// Returns the no-listen flag.
static int startup_options(int argc, char **argv)
{
    int nolisten = 0;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "-ini") == 0) i++;
        else if (strcmp(argv[i], "-nodetach") == 0) nodetach = 1;
        else if (strcmp(argv[i], "-nolisten") == 0) nolisten = 1;
        else if (strcmp(argv[i], "-dup") == 0) {
            dup_test();
            exit(0);
        } else if (strcmp(argv[i], "-testlist") == 0 && i + 1 < argc) {
            test_list(argv[i + 1], M_LIST);
            exit(0);
        } else if (strcmp(argv[i], "-testrequest") == 0 && i + 1 < argc) {
            test_list(argv[i + 1], M_REQUEST);
            exit(0);
        } else if (strcmp(argv[i], "-testbounce") == 0 && i + 1 < argc) {
            test_list(argv[i + 1], M_BOUNCE);
            exit(0);
        } else if (strcmp(argv[i], "-digest") == 0) {
            digest_now(argc, argv, i);
            exit(0);
        } else if (strcmp(argv[i], "-crash") == 0) {
            emsg("Testing crashing effects");
            signal(SIGABRT, SIG_DFL);
            abort();
        }
    }
    return nolisten;
}

static void main_loop()
{
    hourly_begin(time(nullptr));
    while (!endofworld) {
        check_newmail(time(nullptr));
        dmsg("Check config ");
        check_config();
        dmsg("Check lists ");
        check_lists();
        dmsg("Sleep 10 seconds");
        cycle_wait();
        dmsg("Wake up");
        hourly_subtract(time(nullptr));
        ini_checks();
    }
}

int main(int argc, char **argv)
{
    sig_init();
    mailid_init();
    lang_init();
    cache_init();
    startup_files(argc, argv);
    list_lock_init();
    int nolisten = startup_options(argc, argv) || ini_true(I_NOLISTEN);
    // The drop takeover's whole-file locks follow lock_fcntl.
    imsg("Locking style is (%s)\n",
         ini_true(I_LOCK_FCNTL) ? "flock_fcntl_enabled" : "flock_fcntl_disabled");
    if (!nodetach) spawn_detach(); // on a failed fork the server stays in front
    if (!nolisten && !ovsvr_init(svr_port())) {
        emsg("Unable to listen on port 7111 so shutting down as their may already be a corvel "
             "running\n");
        return 0;
    }
    std::string marker = file_sentrel("corvel.exit");
    dmsg("Removing (%.200s) ", marker.c_str());
    unlink(marker.c_str());
    write_pidf();
    // corvel_bind is the local address of the SMTP client's connections.
    main_loop();
    imsg("Shutdown requested, shutting down normally");
    list_lock_exit();
    unlink(marker.c_str());
    remove_pidf();
    return 0;
}
