// The POP3 server's pool of slave processes (vassel): a session whose drop
// holds mail is queued here and waits in S_SLVWAIT
// (channel T_INCMD) while a slave bursts the drop into the store, so that
// the loop copies no mail while other sessions wait. Dispatch and polling never
// block; a user stays busy until its slave has answered or ended.
#pragma once

#include <poll.h>
#include <vector>

#include "pmtypes.h"

enum { SLV_INVALID = 0, SLV_IDLE = 1, SLV_BURST = 2, SLV_EXPIRE = 3, SLV_EXIT = 4 };
enum { SCHAN_ABUF = 200, SCHAN_QUEUE = 1024 };

// Whether a slave is to burst the session's drop, so that the loop copies
// no mail itself: 0 no (no pool or slave program, or nothing to copy in
// the drop and its working copy), 1 yes (at least slave_burst_size bytes),
// 2 yes while the queue has room (a smaller drop, else burst by the server).
int schan_wants(const pop3chan *p);
// Queues session c for a burst and puts it in S_SLVWAIT / T_INCMD; 0 when
// the queue is full (the client has then been answered).
int schan_que(int c);
// 1 when schan_que would refuse a session.
int schan_queue_full();
// 1 while a slave bursts (or is queued to burst) the user's drop.
int schan_user_busy(const char *user);
// 1 while a slave expires the user's store (the user may not log in).
int schan_user_expiring(const char *user);

int schan_init(int n);
int schan_first();
int schan_nque();
int schan_spawn();
void schan_poll();
// The answer pipes of the slaves at work, watched for reading so that an
// answer is taken at once.
void schan_pollfds(std::vector<pollfd> &v);
void schan_kill(int slot);
void schan_exit_all();
// Starts an expiry run over every user of the index; 0 while one is running.
int schan_expire(int size, int age);
int schan_stats(int *max, int *idle);
int get_chan_num();
