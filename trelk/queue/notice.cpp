// The server's own notices queued from the event loop: the work file handed
// to the queue writer and removed at once, the per-channel count of notices
// whose queue files are not yet durable, and the waits on that count.
#include "notice.h"

#include <cerrno>
#include <cstdint>
#include <unordered_map>

#include "domains.h"
#include "fwd.h"
#include "trelk/core/lib.h"
#include "monitor.h"
#include "stats.h"

void (*notice_queue_async_hook)(const char *tmpfile, const char *domain, const char *revpath, fwddata *fwds, int flags,
                                const char *envid, const char *msgid, void (*done)(void *arg, int n),
                                void *arg) = nullptr;
int (*notice_queue_hook)(const char *tmpfile, const char *domain, const char *revpath, fwddata *fwds, int copy,
                         int flags, const char *envid, const char *msgid) = nullptr;

namespace {

// Notices in flight and the waits for their end, by channel.
std::unordered_map<int, int> inflight;
std::unordered_map<int, void (*)(int)> waiters;

// Counts a queued notice; ends channel c's wait when it was its last.
void notice_over(int c, int n)
{
    if (n > 0) {
        totgen += n;
        totque += n;
    }
    if (c < 0) return;
    auto it = inflight.find(c);
    if (it == inflight.end() || --it->second > 0) return;
    inflight.erase(it);
    auto w = waiters.find(c);
    if (w == waiters.end()) return;
    void (*fn)(int) = w->second;
    waiters.erase(w);
    fn(c);
}

// Completion of the asynchronous queue writer; arg carries the channel.
void notice_queued(void *arg, int n) { notice_over((int)(intptr_t)arg, n); }

} // namespace

bool notice_close(FILE *f) { return lib_fclose_checked(f) == 1; }

bool notice_queue(int c, const char *file, const std::string &to, const char *msgid)
{
    if (!notice_queue_async_hook && !notice_queue_hook) {
        dupremove(file, __FILE__, __LINE__);
        return false;
    }
    fwddata r{};
    r.path = to;
    r.uinfo = "None";
    if (c >= 0) inflight[c]++;
    if (notice_queue_async_hook) {
        // The writer holds the file open when it returns; done may come before.
        notice_queue_async_hook(file, lib_domainname(), "<>", &r, 0, nullptr, msgid, notice_queued, (void *)(intptr_t)c);
        dupremove(file, __FILE__, __LINE__);
        return true;
    }
    int n = notice_queue_hook(file, lib_domainname(), "<>", &r, 0, 0, nullptr, msgid);
    dupremove(file, __FILE__, __LINE__);
    notice_over(c, n);
    return true;
}

int notice_inflight(int c)
{
    auto it = inflight.find(c);
    return it == inflight.end() ? 0 : it->second;
}

void notice_after(int c, void (*fn)(int c))
{
    if (notice_inflight(c) == 0) {
        fn(c);
        return;
    }
    waiters[c] = fn;
}
