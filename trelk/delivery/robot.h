// Child processes of the SMTP server and program deliveries ("robots"):
// starting a program with split arguments, pipes, environment, identity and
// changed root; reading a line from a child, testing, killing and reaping
// children without blocking; and delivering a message to a program by a
// feed file written to its standard input over several loop passes. Served
// to the lookup pool, local delivery (targets "|command") and the manager.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum {
    ROBOT_MODNUM = 44,
    ROBOT_CMDMAX = 255, // characters of a command line
    ROBOT_MAXARGS = 7,  // words a program receives; more are refused
    ROBOT_LINEMAX = 4094
};

// How a robot's start went, for a delivery that did not wait for it: ok 1
// it runs (its exec succeeded), 0 it could not start (the message stays).
typedef void (*robot_start_fn)(void *arg, int ok);

// One running robot (list newest first).
struct robots {
    uint32_t pid;
    int32_t fpos;     // next byte of the feed file to write; -1 feeding over
    int32_t robread;  // pipe from the robot; -1 closed
    int32_t robwrite; // pipe to the robot's standard input; -1 closed
    int32_t lastrite; // time of the start or the last write
    robots *next;
    robot_start_fn started; // told once the start is known; nullptr: told or none
    void *arg;
};
extern robots *robot1;

// Starts cmdorg as a child. isrobot 1: a robot (environment from the last
// five texts, identity uid/gid, standard output /dev/null, *robread -1);
// 0: a lookup process (server's identity, standard output to *robread).
// Every descriptor above 2 is closed in the child before exec. Returns the
// process id, or 0 when the program could not be started (a line longer
// than 255 characters or with more than seven words is refused, not cut).
// nowait 1 (the event loop): returns right after the fork, and a start
// that fails later is logged and known by robot_started (read at the
// latest when the child is reaped); 0: waits for the exec.
int robot_spawn(const char *cmdorg, int *robwrite, int *robread, int isrobot, const char *rootpath, int uid,
                int gid, const char *from, const char *rcpt, const char *addr, const char *msgsz, const char *ip,
                int nowait = 0);
// The start of a child of robot_spawn(nowait 1), without waiting: 1 it
// runs (or was not started that way), 0 not known yet, -1 it could not
// start (logged; its exit code is -1).
int robot_started(int pid);
// Splits a command line into words (quotes keep blanks; a word in double
// quotes loses them); 0 on unbalanced quotes (rest of the line in bad).
int robot_split(const char *line, std::vector<std::string> &words, std::string &bad);
// Reads one line (at most len - 1 bytes; the ending LF or CR is kept).
int robot_readln(int fd, char *buf, int len);
// Bytes waiting on a pipe.
int robot_isready(int fd);
// 1 while the child runs; reaps it (and logs its exit) once it has ended.
int robot_isalive(int pid);
// Kills the child (SIGKILL) and reaps it; a child not reaped at once is
// reaped by robot_reap on a later pass, so the call never blocks. 1.
int robot_kill(int pid);
// Reaps killed children that had not ended yet; called on every pass.
void robot_reap();
// Exit status of a reaped child: 0.. exit code; -1 killed or stopped by a
// signal, -2 unknown (not a child of ours / not reaped yet).
int robot_exitcode(int pid);
void robot_closehandles(robots *r);
void robot_closehandlesx(int w, int r);
// Feed file name of number n: "<work_path>q_<n>.rbt".
char *robot_file(char *buf, int n);
// Changed root of a domain from domain_chroot, or empty.
void cmd_getchroot(const char *domain, std::string &path);
// Delivers channel c's message to a robot; 0 started, 1 not. With started
// given (the event loop) the exec is not waited for: 0 then means the start
// is under way and started(arg, ok) is called once it is known, from
// robot_tryemall (or robot_genocide); 1 means refused at once, and started
// is not called.
int cmd_deliver_robot(int c, const char *robot, int uid, int gid, const char *from, const char *rcpt,
                      const char *xaddr, robot_start_fn started = nullptr, void *arg = nullptr);
// Prepares feed file 0 from c's work file; its size, 0 on failure.
int64_t robot_preparefile(int c, const char *dom, const char *rcpt);
void robot_add(int robread, int robwrite, int pid);
void robot_feed(robots *r);
// Feeds and ends robots; installed as tcp_hooks.robot_tryemall.
void robot_tryemall();
void robot_genocide();
void robot_init();
