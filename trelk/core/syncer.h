// Durability without waiting in the event loop: a helper thread that only
// runs fsync and fdatasync on descriptors the loop hands it through a pipe,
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
// Calls the completions of finished requests and hands on waiting ones;
// the loop calls it every pass.
void syncer_collect();
// Requests handed out and not yet completed.
int syncer_inflight();
// Sync system calls the helper (or the inline path) has made, and requests served.
long syncer_calls();
long syncer_requests();
