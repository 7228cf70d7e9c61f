// End of a message in the SMTP session: the end-of-data chain that applies
// the verdicts gathered while the data came in (loops, write failures, bad
// headers, banned attachments, the content filter), runs the outside stages
// (message process, message filter, virus robot, hand-offs) and answers the
// DATA command; and end-of-message processing, which delivers the local
// recipients, queues the remote ones, sends the immediate delivery status
// notification and the disk-full notice. Served to DATA reception (through
// cmd_enddata_hook), the process runner and the virus robot (completions)
// and MAIL (nagadmin_dfull_hook).
#pragma once

#include <cstdint>

struct fwddata;

enum { EOD_MODNUM = 39, EOM_MODNUM = 47, LOOP_KEEP = 9 };
// Completion code of a message process whose program cannot be run.
enum { EOD_PROCESS_NORUN = -3 };

// ---- End-of-data chain ----

// Called at the final "." of a message; ends with the final reply.
void cmd_enddata(int c);
// Starts the outside message process for c (the channel stays paused).
void cmd_msgprocess_throw(int c);
// Continues after the message process: exit code, -1 when none was run,
// PROCESS_TIMEDOUT when it was killed for its time limit, EOD_PROCESS_NORUN
// when its program cannot be run (both refuse the message with 451).
void cmd_msgprocess_catch(int c, int code);
// Continues after the virus robot (verdict null: no robot or a flushed job).
void cmd_vrobot_catch(int c, const char *verdict);
// Moves a work file into the loop store "loop01.ded" .. "loop09.ded".
void cmd_storeloop(const char *path);
// Text of an attachment rule, "(unknown)" without one (static buffer).
const char *cmd_attrulestring(int rule);
// The end of an outside hand-off: reply null delivers, else refuses with it.
void cmd_extern_end(int c, const char *reply, const char *failrec);
// Abandons the messages in the outside stages whose client has closed the
// connection (background tick): nothing delivered, children and files gone.
void eod_watch_stages();
// An outside virus scan of c's hand-off has finished (verdict VIRUS_*).
void cmd_virusdone(int c, const char *file, int verdict);
// The virus warning to the sender of c's message about the attachment name.
void cmd_virus_bounce(int c, const char *name);
void cmd_virus_bounce_notpl(int c, const char *address, const char *name);

// ---- End-of-message processing ----

// What one run of end-of-message processing did.
struct EomOutcome {
    int result;    // as cmd_process: 0 a queue write failed, 1..4 a failed local delivery, else 1
    int delivered; // local records delivered
    int failed;    // local records whose delivery failed
    int queued;    // queue files written
    int unqueued;  // remote records whose queue write failed
    bool retry;    // nothing delivered or queued that the client must not resend: answer 450
};

// Delivers and queues the recipient chain of c; removes the work files.
EomOutcome eom_run(int c);
// Completion of eom_start.
typedef void (*eom_done_fn)(int c, const EomOutcome &o);
// eom_run for the event loop: local deliveries go through
// eod_deliver_async_hook when it is set, and done gets the outcome once
// they are over (before eom_start returns when none had to wait).
void eom_start(int c, eom_done_fn done);
// 1 while an eom_start job of channel c is under way.
int eom_busy(int c);
// cmd_process of the chain: eom_run's result code.
int cmd_process(int c);
// Writes and queues the immediate delivery status notification.
void cmd_dsn(int c, const char *to, fwddata *chain);
// Queues the disk-full notice about the file system of path to sysadmin.
void nagadmin_dfull(const char *path);

// Local delivery of one record (cmd_deliver of deliver.h), set by the
// program's start-up; while unset a local record fails as undeliverable.
extern int (*eod_deliver_hook)(int c, fwddata *rec);
// The same for the event loop (cmd_deliver_async): calls done(c, rec, result)
// once the delivery is over. While unset eod_deliver_hook serves.
extern void (*eod_deliver_async_hook)(int c, fwddata *rec, void (*done)(int c, fwddata *rec, int r));
// The queue writer for the event loop (que_add_async): calls done(arg, n)
// with que_add's result once the message is queued. While unset (or
// que_add_hook is unset) que_add_hook serves.
extern void (*eod_queue_async_hook)(const char *tmpfile, const char *domain, const char *revpath, fwddata *fwds,
                                    int flags, const char *envid, const char *msgid, void (*done)(void *arg, int n),
                                    void *arg);

// Mail-bomb cache: 0 when the pair is a bomb (pending.h for now).
#include "pending.h"
