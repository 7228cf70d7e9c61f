// The user index "users.idx" of the POP3 server (users.cpp); users_init
// and save_userf are declared with the start-up's services (pop_pending.h).
#pragma once

#include <cstdint>

// One user (88 bytes on disk, host byte order).
struct usrrec {
    char name[80];
    char drop_user;
    char pad[3];
    int32_t hbna;
};

usrrec *find_user(const char *name);
int add_user(int chan, const char *name); // 1 added
const char *user_name(int i);
// The drop path of record i; null when out of range, logged in or unknown.
const char *user_drop(int i, int flag);
int del_user(int chan, const char *name); // 1 removed (the files stay)
// Recomputes every record's drop_user flag when drop_users has a value.
void users_drop_flags();
