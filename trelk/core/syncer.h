// Durability without waiting in the event loop: a helper thread that runs
// fsync and fdatasync on descriptors the loop hands it through a pipe (and
// tasks of file work the loop hands it the same way),
// and reports each result back through a second pipe that the loop watches.
// Requests that arrive while the helper is busy are taken together, and
// requests for the same file (same device and inode) in one batch share one
// sync: sessions that finish together share the syncs of the append journal
// and of the queue directory, and the different files of a batch are synced
// side by side by a few worker threads of the helper. All other state stays
// in the loop thread.
// Served to local delivery, the queue writer and the program's start-up.
// Without a started helper (other programs, unit tests) a request is synced
// at once and its completion called before syncer_submit returns.
#pragma once

#include <string>

// Completion of a request: err 0 once the file is durable, else the errno.
typedef void (*syncer_done_fn)(void *arg, int err);

// Starts the helper thread; 1 when it runs.
int syncer_start();
// Waits for the outstanding requests, calls their completions and stops
// the helper (at exit).
void syncer_stop();
// The descriptor the loop watches for finished requests; -1 without helper.
int syncer_handle();
// Asks for fd to be made durable (data_only: fdatasync, else fsync). fd
// stays open until done has been called.
void syncer_submit(int fd, bool data_only, syncer_done_fn done, void *arg);
// A task for the helper's threads: file work of one finished message
// (emptying a work file, making, writing and syncing a drop) that touches only
// what its argument holds, never the loop's state, the log or the
// configuration; 0 or the errno.
typedef int (*syncer_work_fn)(void *warg);
// Runs work(warg) on one of the helper's threads and then done(arg, its
// result) in the loop; without a helper both at once.
void syncer_run(syncer_work_fn work, void *warg, syncer_done_fn done, void *arg);
// Empties fd (its blocks freed) and closes it on a helper thread, then
// done(arg, 0 or the errno) in the loop. fd must be the caller's own,
// opened without the descriptor monitor.
void syncer_empty(int fd, syncer_done_fn done, void *arg);
// Writes data to fd (at its end when it is opened for appending) and
// fsyncs it on a helper thread, then done(arg, 0 once it is durable, else
// the errno of the failed write or sync) in the loop; counted as one sync
// request. fd stays open until done has been called.
void syncer_write(int fd, std::string data, syncer_done_fn done, void *arg);
// Makes the entries of directory dir durable (its fsync) for the renames
// and creations made in it before the call, then done(arg, 0 or the errno)
// in the loop. Syncs of a directory are committed in groups: a request made
// while a sync of dir has not started yet joins it; one made once it has
// begun gets a sync of its own, which later requests join in turn. Each
// request is told when the sync that covers it is over, with its result.
void syncer_dirsync(const std::string &dir, syncer_done_fn done, void *arg);
// Directory sync requests that joined another one.
long syncer_dirs_joined();
// A sync made by a task, counted with the helper's own.
int syncer_fsync(int fd, bool data_only);
// Calls the completions of finished requests and hands on waiting ones;
// the loop calls it every pass.
void syncer_collect();
// Requests handed out and not yet completed.
int syncer_inflight();
// Sync system calls the helper (or the inline path) has made, and requests served.
long syncer_calls();
long syncer_requests();
