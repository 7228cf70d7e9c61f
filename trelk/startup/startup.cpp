// Start-up and stop of the SMTP server trelk: the command line, the exact
// order in which the configuration is loaded and checked, the logs and the
// listening sockets are opened, the process detaches and the modules are
// initialised before the connection engine takes over; the orderly stop of
// fatal conditions (do_die) and the exit handler (myexit). Serves main().
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "mailid/mailid.h"
#include "orvanev.h"
#include "ov_conf/ov_conf.h"
#include "dotlock.h"
#include "lang.h"
#include "admin.h"
#include "chan.h"
#include "dns.h"
#include "domains.h"
#include "iplist.h"
#include "alias.h"
#include "trelk/session/auth.h"
#include "data.h"
#include "deliver.h"
#include "eod.h"
#include "fwd.h"
#include "trelk/core/log.h"
#include "pending.h"
#include "rcpt.h"
#include "resolve.h"
#include "stats.h"
#include "verbs.h"
#include "domuser.h"
#include "lookup.h"
#include "pwwalk.h"
#include "queue.h"
#include "robot.h"
#include "send.h"
#include "virt.h"
#include "maillib.h"
#include "mfilter.h"
#include "dfilter.h"
#include "mime.h"
#include "notice.h"
#include "extern.h"
#include "proto.h"
#include "startup.h"
#include "syncer.h"
#include "tcp.h"

enum { MOD_START = 3, SWITCH_FEEDBACK = 40960 };

std::string cfile;
int confuid = 0;
int confgid = 0;

// Host addresses found by the first names_init; reloads reuse them so that
// no reload waits for the system resolver inside the main loop.
static std::vector<std::string> own_addrs;
static int own_addrs_state = 0; // 0 not looked up, 1 found, -1 lookup failed

const char *ov_getconf() { return cfile.c_str(); }

// Closes the data dump, the main log and the daily log when open.
static void close_logs()
{
    if (logdump) fclosemonitor("startup", __LINE__, logdump);
    logdump = nullptr;
    msg_closelog();
    dlog_close();
}

void do_die()
{
    close_logs();
    realexit = 1;
    exit(1);
}

void trelk_stopchildren()
{
    // Deliveries whose syncs are under way end first: their drops are still
    // locked and their journal records set.
    syncer_stop();
    dotlock_exit();
    lookup_killall();
    robot_genocide();
    cmd_vrobot_kill();
}

// Each pass of the loop: finished syncs, then deliveries whose drop is free again.
static void sync_pass()
{
    syncer_collect();
    dlv_async_tick();
}

// Local deliveries under way: a delivery waiting for its drop tries again
// within milliseconds, not only when a descriptor is ready.
static int timed_work() { return dlv_async_count() > 0; }

// The session layer's tick: tarpit wake-ups, held manager proofs and
// unanswered challenges, held AUTH failure replies.
static void timed_ticks()
{
    cmd_tarpit();
    admin_tick();
    auth_tick();
}

// A connection begins or ends: the manager and AUTH state of its channel go.
static void chan_reset(int c)
{
    admin_chan_reset(c);
    auth_chan_reset(c);
}

// Children the crash handler stops before it aborts.
static void crash_children()
{
    lookup_killall();
    robot_genocide();
    cmd_vrobot_kill();
}

void myexit()
{
    if (realexit == 2) return;
    if (realexit != 1) abort(); // an exit nobody planned: crash handler, pid file stays
    syncer_stop();
    sentrel_unpacify();
    trelk_stopchildren();
}

// Prints a fatal start-up message and stops.
[[noreturn]] static void fatal(const char *text)
{
    printf("%s", text);
    fflush(stdout);
    do_die();
}

// Looks up this host's IPv4 addresses once (start-up, before the loop runs).
static void own_addrs_lookup(const char *host)
{
    struct addrinfo hints, *res = nullptr;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) {
        own_addrs_state = -1;
        return;
    }
    own_addrs_state = 1;
    for (struct addrinfo *a = res; a; a = a->ai_next) {
        const unsigned char *b = (const unsigned char *)&((struct sockaddr_in *)a->ai_addr)->sin_addr;
        char ip[32];
        snprintf(ip, sizeof ip, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
        bool seen = false;
        for (const std::string &s : own_addrs) seen = seen || s == ip;
        if (!seen) own_addrs.push_back(ip);
    }
    freeaddrinfo(res);
}

void names_init()
{
    std::string host = sys_hostname();
    XMSG(4, MOD_START, "** gethostname returns %s", host.c_str());
    if (own_addrs_state == 0) own_addrs_lookup(host.c_str());
    if (own_addrs_state < 0) {
        XMSG(4, MOD_START, "*** ERROR *** Cannot get IP numbers for this machine");
        return;
    }
    for (const std::string &ip : own_addrs) {
        if (lib_isme(ip.c_str())) continue;
        XMSG(4, MOD_START, "** Adding %s to domain list", ip.c_str());
        autohost_store(ip.c_str());
        lib_adddomtable(ip.c_str(), 0);
        XMSG(4, MOD_START, "** Adding %s to host_domain", ip.c_str());
        ovc_putn(M_DOMAIN, ip.c_str());
        XMSG(4, MOD_START, "** Done");
    }
    ovc_putn(M_DOMAIN, "127.0.0.1");
    lib_adddomtable("127.0.0.1", 0);
}

// Options: -version (first argument only), -i PATH, -nofork. Returns 1
// when -version was given.
static int scan_options(int argc, char **argv, int &nofork)
{
    if (argc > 1 && strcmp(argv[1], "-version") == 0) return 1;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "-i") == 0 && i + 1 < argc) cfile = argv[++i];
        else if (strcmp(argv[i], "-nofork") == 0) nofork = 1;
    }
    return 0;
}

// Steps 4 to 9: configuration, checks, domain tables, queue, sessions.
static void load_config()
{
    printf("** Reading %s\n", cfile.c_str());
    if (ovc_read(cfile.c_str()) != 0) {
        printf("*** FATAL *** Cannot load config file:%s\n", ovc_serrors());
        fflush(stdout);
        do_die();
    }
    conf_keepgood(cfile.c_str());
    lib_checkoldrbl();
    send_init();
    fromip_init();
    printf("** Done\n");
    int r = lib_checkvarious();
    if (r == 1) fatal("*** FATAL *** Invalid drop_path setting(s)\n");
    if (r != 0) fatal("*** FATAL *** vdomain setting with same domain as a host_domain entry\n");
    lib_prepdomtable(0);
    lib_prepfastmatchip(0);
    lib_prepfastmatchipconf(M_IPBAN, 0);
    lib_prepfastmatchipconf(M_FORWARDIP, 0);
    if (!lib_checkdirs()) fatal("*** FATAL *** Problems with directory access\n");
    que_init();
    cmd_init(0);
}

// Steps 10 to 13: log rotation, stale pid file, log switches, the logs.
static void open_logs()
{
    std::string name = msg_logname();
    printf("** Using logfile %s\n", name.c_str());
    std::vector<char> feedback(SWITCH_FEEDBACK, 0);
    lib_switchlogs(name.c_str(), feedback.data());
    if (feedback[0]) printf("%s", feedback.data());
    if (!sentrel_removepid()) do_die(); // another server is running
    conf_logswitches(1);
    flushlog = strcasecmp(ovc_get(M_XFLUSH), "true") == 0;
    if (flushlog) {
        printf("** Using flushing logfile\n");
        return;
    }
    printf("** Opening logfile %s\n", name.c_str());
    logfile = fopenmonitor_mode("startup", __LINE__, name.c_str(), "w", PERM_LOG);
    if (!logfile) {
        printf("*** FATAL *** Couldn't open logfile %s\n", name.c_str());
        fflush(stdout);
        do_die();
    }
    dlog_open();
}

// Steps 14 to 17: quiet mode, data dump, banner, log level.
static void banner()
{
    noprintf = strcmp(ovc_get(M_QUIET), "false") != 0;
    if (ovc_true(M_DUMPDATA)) {
        std::string dump = std::string(msg_logdir()) + "trelkdump1.log";
        logdump = fopenmonitor("startup", __LINE__, dump.c_str(), "w");
        if (!logdump) XMSG(4, MOD_START, "*** ERROR *** Couldn't open data dump (%s)\n", filemsg());
    }
    const char *who = hideself ? "SMTP server" : "TRELK";
    printf(noprintf ? "******** %s v%s is now running quietly\n" : "******** %s v%s is not running quietly\n",
           who, ORVANE_VERSION);
    std::string date = smtp::rcvd_date();
    if (hideself)
        XMSG(4, MOD_START, "*** SMTP server v%s logfile commenced on %s (unix build %s)\n", ORVANE_VERSION,
             date.c_str(), __DATE__);
    else
        XMSG(4, MOD_START, "*** TRELK v %s logfile commenced on %s (unix build %s)\n", ORVANE_VERSION,
             date.c_str(), __DATE__);
    printf("*** %s started on %s\n", who, date.c_str());
    const char *lvl = ovc_get(M_LOGLEVEL);
    if (strcmp(lvl, "info") == 0) XMSG(4, MOD_START, "** loglevel info\n");
    else if (strcmp(lvl, "debug") == 0) XMSG(4, MOD_START, "** loglevel debug\n");
    else XMSG(4, MOD_START, "** loglevel error\n");
    verbose = strcmp(lvl, "info") == 0 || strcmp(lvl, "debug") == 0;
    debose = strcmp(lvl, "debug") == 0;
}

// Steps 18 to 23: listening sockets, sysadmin, resolver, detach, pid file.
static void go_live(int nofork)
{
    tcp_startup(); // sizes the channel tables for tcp_max and the descriptor bound
    chan_tables_init(tcp_tablesize);
    tcp_init();
    if (!*ovc_get(M_SYSADMIN)) {
        printf("*** FATAL *** No sysadmin\n");
        XMSG(4, MOD_START, "*** FATAL *** No sysadmin\n");
        fflush(stdout);
        do_die();
    }
    suspend = offline = rasmode = 0;
    gotdns = bk_init() > 0;
    if (!gotdns) printf("*** ERROR *** No valid nameservers. Running on gateways...\n");
    if (!nofork) lib_detach();
    sentrel_pacify();
}

// Steps 24 to 28: the modules that run inside the loop.
static void init_modules()
{
    dotlock_exit();
    fail_init();
    lookup_cacheinit();
    misc_init(0);
    sig_init();
    msg_init();
    admin_init();
    virus_init();
    process_init();
    virt_init();
    robot_init();
    if (!cmd_vrobot_start()) do_die();
    const char *du = ovc_get(M_DOMUSER);
    char reason[1024] = "";
    if (du && *du) domuser_reload(du, reason);
    alias_init(0);
    if (!lookup_init()) do_die();
    names_init();
    dir_start_init();
    pf_init();
    const char *lid = ovc_get(M_LOCK_ID);
    if (lid && *lid) dotlock_setid(lid);
    dotlock_set_nowait(1); // lock calls run inside the loop: none may sleep
    lang_init();
    if (ovc_true(M_LOCK_FCNTL)) myflock_set_fcntl(1);
    XMSG(4, MOD_START, "Locking style is (%s)\n", myflock_style());
    mygetpwnam(nullptr, nullptr, nullptr);
    if (!syncer_start()) XMSG(4, MOD_START, "*** Warning *** Cannot start the sync helper: %s", strerror(errno));
}

// The session layer's cmd_init steps of the modules above it.
static void init_steps(int reload)
{
    que_init_step(reload);
    deliver_init_step(reload);
    packet_init_step(reload);
}

// A channel's session reset in the modules above the session layer.
static void flush_channel(int c)
{
    auth_flush(c);
    lookup_flush(c);
}

// 1 while work on channel c's behalf is under way: its deliveries, or the
// notices its message caused; its teardown waits for them.
static int session_busy(int c) { return eom_busy(c) || notice_inflight(c) > 0 ? 1 : 0; }

// The number of channels of the session tables, for the outside checkers.
static int chan_count() { return chan_max; }

void trelk_wire()
{
    // Shared modules of pelmo/: their lines go to the SMTP logger.
    lang_set_log(xmsg_lang_line);
    dotlock_set_log(xmsg_line);
    // Logger, statistics and crash handler.
    archive_check_hook = archive_check;
    stats_printrty_hook = send_printrty;
    crash_children_hook = crash_children;
    // The services of the connection engine, the lookup pool and the
    // resolver, which the libraries above them call by their usual names.
    trelk_engine = tcp_engine_ops;
    trelk_lookup = lookup_pool_ops;
    trelk_resolver = dns_resolver_ops;
    // The core's writes to channels, and the host name of maildir file names.
    tcp_write_hook = tcp_write;
    tcp_isclosing_hook = tcp_isclosing;
    lib_hostname_hook = lib_domainname;
    // Connection engine: the session layer, housekeeping, outbound delivery,
    // the lookup pool and the robots.
    tcp_session = {cmd_event, cmd_getchanstate, cmd_recentpop, cmd_authfollows, session_busy};
    tcp_hooks.misc_background = misc_background;
    tcp_hooks.send_background = send_background;
    tcp_hooks.send_step = send_step;
    tcp_hooks.send_isfree = send_isfree;
    tcp_hooks.lookup_pollfds = lookup_pollfds;
    tcp_hooks.lookup_get_nspawn = lookup_get_nspawn;
    tcp_hooks.lookup_get_handle = lookup_get_handle;
    tcp_hooks.spawn_kill = spawn_kill;
    tcp_hooks.lookup_idle = lookup_idle;
    tcp_hooks.robot_tryemall = robot_tryemall;
    send_autohost_hook = autohost_store;
    // The dispatcher's verb table.
    verbs_wire();
    cmd_setverb("auth", verb_auth);
    cmd_setverb("rcpt", verb_rcpt);
    cmd_setverb("data", verb_data);
    cmd_setverb("xtrauth", verb_xtrauth);
    cmd_setverb("xorvanectl", verb_orvanectl);
    // Session layer: message lines, AUTH lines, tarpit, chains, resets, init steps.
    cmd_dodata_hook = cmd_dodata;
    cmd_authline_hook = auth_line;
    cmd_tarpit_hook = timed_ticks;
    cmd_chanreset_hook = chan_reset;
    cmd_clearfwds_hook = fwd_freechain;
    lookup_flush_hook = flush_channel;
    cmd_init_hook = init_steps;
    que_filecount_hook = que_filecount;
    // Verbs, DATA and the end of data: the queue, notices and the chain.
    que_forcedom_hook = que_forcedom;
    nagadmin_dfull_hook = nagadmin_dfull;
    cmd_findfooter_hook = cmd_findfooter;
    mime_chan_hook = chan_get;
    mime_footer_hook = cmd_addfooter;
    extern_end_hook = cmd_extern_end;
    cmd_stages_hook = eod_watch_stages;
    extern_virusdone_hook = cmd_virusdone;
    extern_warn_hook = cmd_virus_bounce;
    cmd_enddata_hook = cmd_enddata;
    que_add_hook = que_add;
    eod_deliver_hook = cmd_deliver;
    eod_deliver_async_hook = cmd_deliver_async;
    eod_queue_async_hook = que_add_async;
    notice_queue_async_hook = que_add_async; // the server's own notices
    // The sync helper's results and the deliveries waiting for a drop.
    tcp_hooks.sync_handle = syncer_handle;
    tcp_hooks.sync_pass = sync_pass;
    tcp_hooks.timed_work = timed_work;
    vrobot_catch_hook = cmd_vrobot_catch;
    dfilter_add_fwd_hook = add_fwd; // copies added by the message filter rules
    dfilter_send_hook = trelk_send_file; // the filter's reports, through the raw intake
    // VRFY branches of the mail library.
    vrfy_alias_hook = vrfy_alias;
    vrfy_passwd_hook = vrfy_passwd;
    vrfy_lookup_hook = lookup_vrfy;
    // Recipient resolution: the relay decision, the quota cache, the tally.
    resolve_rcpt_remote_hook = cmd_rcpt_remote;
    resolve_quotacheck_hook = cmd_cache_quotacheck;
    resolve_baduser_hook = baduser_add;
    // Queue scheduler: busy outbound domains.
    que_toomany_hook = send_checktoomany;
    // Outside checkers: hand-off numbers above every channel.
    extern_chancount_hook = chan_count;
    // Manager commands: shutdown's stop of the children, the reloads.
    admin_stopchildren_hook = trelk_stopchildren;
    admin_reload_hook = ini_reload;
    admin_smartreload_hook = reload_start;
}

int trelk_main(int argc, char **argv)
{
    trelk_wire();
    srand((unsigned)time(nullptr));
    setvbuf(stdout, nullptr, _IOLBF, 0); // start-up texts show at once, also in a file
    fd_init();
    noprintf = 0; // start-up lines are echoed until the quiet setting is read
    mailid_init();
    hideself = strcasecmp(mailid_get(MAILID_NAME), "Orvane") != 0;
    cfile = mailid_config();
    int nofork = 0;
    if (scan_options(argc, argv, nofork)) {
        XMSG(4, MOD_START, "*** TRELK v %s (unix build %s)\n", ORVANE_VERSION, __DATE__);
        return 0;
    }
    schizo = verbose = debose = confuid = confgid = 0;
    version_text = ORVANE_VERSION;
    conf_msginit();
    load_config();
    open_logs();
    banner();
    conf_msglogopen();
    go_live(nofork);
    init_modules();
    ontime = lib_timesec();
    realexit = 0;
    atexit(myexit);
    std::string pem = std::string(ovc_get(M_WORK)) + "/server.pem";
    XMSG(4, MOD_START, "SSL cert file is %s", pem.c_str());
    tcp_ssl_setkey(pem.c_str(), pem.c_str());
    tcp_wait();
}
