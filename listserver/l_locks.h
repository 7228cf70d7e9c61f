// The list server's use of the shared drop locks: the dot lock (with
// lock_id) and the whole-file lock (with use_flock, flock or fcntl after
// lock_fcntl) that the SMTP server's writer takes while it appends.
#pragma once

#include <string>

// Routes the lock module's messages to the corvel log and applies lock_id
// and lock_fcntl; called at start-up and after reloads.
void list_lock_init();
// Takes the dot lock of a drop without waiting long; true when held or
// when dot locking is off.
bool list_lock_drop(const std::string &path);
void list_unlock_drop(const std::string &path);
// Exclusive whole-file lock of an open drop without waiting; true when
// held or when use_flock is off. Its system error is kept in errno.
bool list_flock_drop(int fd);
bool list_unflock_drop(int fd);
// Releases every dot lock still held (orderly exit).
void list_lock_exit();
