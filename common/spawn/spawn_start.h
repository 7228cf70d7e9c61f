// The suite's process starter: every program starts its children here
// (robots, authenticators, filters, scanners, relay checks, slaves, the
// watchdog's services, setup's helpers), so that each child gets the same
// start: default signals, 0-2 on what the caller hands over or /dev/null,
// every other descriptor closed, and an exec failure known to the caller.
// Also the reaping without waiting, the exit-code rule (only a normal exit
// gives one) and detaching from the terminal.
#pragma once

#include <cstdint>
#include <sys/types.h>

// What a child gets as its descriptors.
struct spawn_fds {
    int in = -1, out = -1, err = -1; // become 0, 1, 2 in the child; -1: /dev/null
    const int *keep = nullptr;       // further descriptors the child keeps at their numbers
    int nkeep = 0;
};

// One program to start.
struct spawn_req {
    const char *const *argv = nullptr; // argv[0]: the program's path, run as given (no search)
    char *const *envp = nullptr;       // nullptr: the caller's environment at exec
    spawn_fds fds;
    // Runs in the child after the signals are reset and before the
    // descriptors are arranged (identity, root, environment); 0 to go on,
    // else an error number that fails the start.
    int (*setup)(void *arg) = nullptr;
    void *arg = nullptr;
    // The directory setup makes the child's root, if any. spawn_begin
    // checks before the fork that it is a directory, instead of checking
    // the program (which is looked up under it).
    const char *root = nullptr;
};

// Starts the program and waits (at most ten seconds) for its exec, for
// one-shot tools that may wait; its pid once the exec has succeeded. On a fork,
// descriptor, setup or exec failure: -1 with the error number in *err (when
// err is given); a child that failed is gone or reaped later by spawn_reap.
pid_t spawn_start(const spawn_req &req, int *err);

// Starts the program without waiting for its exec, for the event loops:
// returns right after the fork with the pid, and in *status the read end of
// the start's status pipe (non-blocking, close-on-exec), which tells the
// start's outcome: spawn_started polls it, spawn_reaped reads it when the
// child is reaped. A program that is not there or that the caller may not
// run (or a changed root that is no directory) fails before the fork: -1
// with the error number in *err (when err is given) and *status -1, as
// does a pipe or fork failure.
pid_t spawn_begin(const spawn_req &req, int *status, int *err);

// The start's outcome from its status pipe, without waiting: 0 not known
// yet; 1 the exec succeeded; -1 the child failed before or at its exec
// (setup, descriptors, exec) with the error number in *err. Once known the
// pipe is closed and *status set to -1; a *status of -1 gives 1.
int spawn_started(int *status, int *err);

// spawn_poll for a child of spawn_begin: when it has ended (1, or -1 when
// it is no child of ours) its status pipe is read and closed as well;
// *err is then the error number of a start that failed (*code -1: a
// child that could not start is a failure, never an exit code), else 0.
int spawn_reaped(pid_t pid, int *status, int *code, int *err);

// Forks a child that runs the caller's code instead of a program, with the
// same start as spawn_start. 0 in the child, the pid in the parent, -1 with
// *err set when the fork fails.
pid_t spawn_fork(const spawn_fds &fds, int *err);

// The exit code of a wait status: a normal exit's code, else -1 (killed,
// stopped, dumped core).
int spawn_exit_code(int status);

// Looks once, without waiting, whether the child has ended: 0 still
// running; 1 ended (reaped) with spawn_exit_code's result in *code; -1 no
// such child of ours (*code -1).
int spawn_poll(pid_t pid, int *code);

// Waits for the child's end at most timeout_ms (negative: no limit),
// polling without blocking: as spawn_poll, 0 when the time ran out.
int spawn_wait(pid_t pid, int timeout_ms, int *code);

// Detaches the program from its terminal: the parent exits 0, the child
// gets a session of its own and /dev/null on 0-2. 0 in the child; -1 when
// the fork failed (the caller stays in front) or setsid failed.
int spawn_detach();

// Milliseconds of a monotonic clock (time limits of waits and reaping).
int64_t spawn_msecs();
