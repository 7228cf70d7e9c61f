// The server's own notices (delivery reports, virus, loop, truncation,
// mail-bomb and disk-full warnings) on their way from a written work file
// into the queue without the event loop waiting for the disk: the work file
// is closed with its write checks but not synced (its queue copy is), handed
// to the queue writer and removed at once, and the notice is counted as
// generated and queued once its queue files are on disk. A notice caused by
// a channel's message is counted against that channel until then, so that
// the channel's final reply and its teardown can wait for it. Served to DATA
// reception, end-of-message processing, the virus warning and the mail-bomb
// cache; the queue writers are set by the program's start-up.
#pragma once

#include <cstdio>
#include <string>

struct fwddata;

// Closes the work file of a notice; false (errno set) when a write or the
// close failed.
bool notice_close(FILE *f);
// Queues the closed work file file to the one recipient to from the null
// sender and removes the file before it returns. c is the channel whose
// message caused the notice, -1 for none. False when no queue writer is set
// (nothing queued).
bool notice_queue(int c, const char *file, const std::string &to, const char *msgid);
// Notices of channel c whose queue files are not yet on disk.
int notice_inflight(int c);
// Calls fn(c) once channel c has no notice in flight (at once when it has none).
void notice_after(int c, void (*fn)(int c));

// The queue writer for the event loop (que_add_async): holds the file open
// when it returns (it may be removed then) and calls done(arg, n) with
// que_add's result once the copy is on disk.
extern void (*notice_queue_async_hook)(const char *tmpfile, const char *domain, const char *revpath, fwddata *fwds,
                                       int flags, const char *envid, const char *msgid,
                                       void (*done)(void *arg, int n), void *arg);
// The synchronous queue writer (que_add), used while the one above is unset.
extern int (*notice_queue_hook)(const char *tmpfile, const char *domain, const char *revpath, fwddata *fwds, int copy,
                                int flags, const char *envid, const char *msgid);
