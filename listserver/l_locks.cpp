// Adapter between corvel and the shared lock module: every dot lock and
// whole-file lock the list server takes goes through here, and the lock
// module's messages are forwarded to the corvel log.
#include "l_locks.h"

#include <cstdarg>
#include <cstdio>

#include "l_lib.h"
#include "list.h"
#include "pelmo/dotlock.h"

// The lock module reports through log_error; this forwards its lines to
// the corvel log at error level (the format is the module's own).
void log_error(const char *fmt, ...)
{
    char buf[2000];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    do_log(L_ERROR, buf);
}

void list_lock_init()
{
    dotlock_setid(ini_get(I_LOCK_ID).c_str());
    myflock_set_fcntl(ini_true(I_LOCK_FCNTL));
}

bool list_lock_drop(const std::string &path)
{
    if (ini_get(I_LOCK_ID).empty()) return true;
    return dotlock_get_nowrite(path.c_str(), 1, 0, 100) == 1;
}

void list_unlock_drop(const std::string &path)
{
    if (!ini_get(I_LOCK_ID).empty()) dotlock_free_nowrite(path.c_str());
}

bool list_flock_drop(int fd)
{
    if (!ini_true(I_USE_FLOCK)) return true;
    return myflock(fd, 2 | 4) == 0;
}

bool list_unflock_drop(int fd)
{
    if (!ini_true(I_USE_FLOCK)) return true;
    return myflock(fd, 8) == 0;
}

void list_lock_exit() { dotlock_exit(); }
