// The user index "users.idx" of the POP3 server (users.cpp); users_init
// and save_userf are declared with the start-up's services (pop_pending.h).
#pragma once

#include <cstdint>
#include <poll.h>
#include <string>
#include <vector>

// One user (88 bytes on disk, host byte order).
struct usrrec {
    char name[80];
    char drop_user;
    char pad[3];
    int32_t hbna;
};

usrrec *find_user(const char *name);
// 1 added; the file is written by a child, and channel chan's replies
// are held until it is on disk.
int add_user(int chan, const char *name);
const char *user_name(int i);
// The drop path of record i; null when out of range, logged in or unknown.
const char *user_drop(int i, int flag);
int del_user(int chan, const char *name); // 1 removed (the files stay); written as add_user
// Adds the names not yet in the index and writes it once: the number
// added, -1 when the file could not be written.
int add_users(const std::vector<std::string> &names);
// The record of a name as typed: the index's name, local@domain of a
// virtual domain or of the host, a login suffix, or the real name of
// exactly one user; null when none (why: the reason's text).
const usrrec *resolve_user(const char *typed, std::string *why);
// The login name a typed name stands for: the index's record, else the
// name a login would make of it when that is certain (no virtual domains,
// a domain's prefix, a login suffix or local@domain); "" when unknown.
std::string login_name(const char *typed);
// Recomputes every record's drop_user flag when drop_users has a value.
void users_drop_flags();
// The hourly save, written by a child of the server.
void users_save_later();
// The result pipe of the child writing the index, watched for reading.
void users_pollfds(std::vector<pollfd> &v);
// Takes the writer child's result: the replies held for the changes it
// wrote go out, and changes made meanwhile go to the next child.
void users_poll();
