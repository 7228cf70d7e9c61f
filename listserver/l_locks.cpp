// Adapter between corvel and the shared lock module: every dot lock and
// whole-file lock the list server takes goes through here, and the lock
// module's messages are forwarded to the corvel log.
#include "l_locks.h"

#include "l_lib.h"
#include "list.h"
#include "dotlock.h"

namespace {

// The lock module's lines go to the corvel log at error level.
void lock_log(const char *line) { do_log(L_ERROR, line); }

} // namespace

void list_lock_init()
{
    dotlock_set_log(lock_log);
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
