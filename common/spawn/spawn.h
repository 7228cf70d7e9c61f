// Child processes over pipes for the POP3 server's pools (external
// authenticators, slaves) and the reaping of ended children without
// waiting, shared with the starter and the host-name cache.
#pragma once

#include <sys/types.h>

#include "spawn_start.h"

// The sink of the line helpers' log lines (level 0 debug, 1 info, 2
// error); none by default. Handed over by the program at start-up.
void spawn_set_log(void (*sink)(int level, const char *text));

// Starts argv[0] with argv and envp, its standard input and output on
// pipes. On success stores the write end of the child's standard input in
// *to_child and the read end of its standard output in *from_child (both
// close-on-exec) and returns the process id, without waiting for the exec.
// A pipe or fork failure or a program that cannot be run copies the
// system's error text into error (at least 200 bytes) and returns 0. An
// exec that fails later ends the child (its output at end of file) and is
// logged by spawn_reap, which reads the start's status pipe.
int spawn_pipes(const char *const argv[], char *const envp[], int *to_child, int *from_child, char *error);

// Writes the whole text with one write; the bytes written or -1.
int lib_sp_write(int fd, const char *text);

// Reads at most size bytes of what is waiting on fd without blocking; 0
// when nothing waits (an ended child and a quiet one look the same).
int spawn_read(int fd, char *buffer, int size);

// Appends what is waiting to the text in buffer (max bytes); 1 when the
// buffer now ends with a newline, 0 when not yet, -1 on a read error.
int lib_sp_bread(int fd, char *buffer, int max);

// Reads one line (newline kept) with a wait of at most about ten seconds;
// the bytes stored, or -1 on a read error (buffer emptied).
int lib_sp_read(int fd, char *buffer, int size);

// Seconds lib_sp_read waits for a line (tests shorten it).
extern int spawn_line_wait;

// Ends a child without waiting: SIGTERM now, then it is polled with WNOHANG
// by spawn_reap and killed with SIGKILL when it has not ended after about a
// second.
void spawn_stop(pid_t pid);
// Remembers a child that ends by itself, to be reaped by spawn_reap.
void spawn_reap_later(pid_t pid);
// Reaps ended children with WNOHANG; SIGKILLs stopped ones past their
// grace; reads the outcome of the starts of spawn_pipes not known yet.
void spawn_reap();
// Children not yet reaped (tests).
int spawn_unreaped();
// Starts of spawn_pipes whose outcome is not read yet (tests).
int spawn_unstarted();
