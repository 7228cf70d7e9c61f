// The sync helper of the SMTP server: one thread that runs fsync and
// fdatasync for the event loop. The loop writes fixed-size requests into a
// pipe; the thread takes every request waiting, syncs each file once (by
// device and inode) and writes one result per request into the result pipe,
// whose read end the loop watches. The thread touches nothing but the
// descriptors it is given and the two pipes.
#include "trelk/syncer.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <unordered_map>
#include <vector>

namespace {

struct Req {
    int fd;
    int data_only;
    uint64_t id;
};

struct Res {
    uint64_t id;
    int err;
    int pad;
};

struct Pending {
    syncer_done_fn done;
    void *arg;
};

enum { BATCH_MAX = 1024 };

int req_wr = -1, req_rd = -1; // loop -> helper
int res_wr = -1, res_rd = -1; // helper -> loop
pthread_t helper; // no destructor: a forked child that exits leaves it alone
bool running = false;
bool stopping = false; // inside syncer_stop: new requests are synced at once
uint64_t next_id = 1;
std::unordered_map<uint64_t, Pending> pending;
std::deque<Req> backlog; // requests the full pipe did not take yet
std::atomic<long> sync_calls{0}, sync_requests{0};

// Syncs one file; 0 or the errno.
int sync_one(int fd, bool data_only)
{
    sync_calls++;
    int r = data_only ? fdatasync(fd) : fsync(fd);
    return r == 0 ? 0 : errno;
}

// Writes all of n bytes to a blocking descriptor; false on failure.
bool write_full(int fd, const void *p, size_t n)
{
    const char *s = (const char *)p;
    while (n > 0) {
        ssize_t w = write(fd, s, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        s += w;
        n -= (size_t)w;
    }
    return true;
}

// Syncs a batch: one call per file, its result for every request of it.
void serve_batch(const std::vector<Req> &batch)
{
    struct Key {
        dev_t dev;
        ino_t ino;
    };
    std::vector<Key> keys(batch.size());
    std::vector<int> err(batch.size(), -1);
    for (size_t i = 0; i < batch.size(); i++) {
        struct stat st;
        if (fstat(batch[i].fd, &st) != 0) err[i] = errno;
        else keys[i] = {st.st_dev, st.st_ino};
    }
    for (size_t i = 0; i < batch.size(); i++) {
        if (err[i] >= 0) continue;
        bool data_only = true;
        for (size_t j = i; j < batch.size(); j++)
            if (err[j] < 0 && keys[j].dev == keys[i].dev && keys[j].ino == keys[i].ino && !batch[j].data_only)
                data_only = false;
        int e = sync_one(batch[i].fd, data_only);
        for (size_t j = i; j < batch.size(); j++)
            if (err[j] < 0 && keys[j].dev == keys[i].dev && keys[j].ino == keys[i].ino) err[j] = e;
    }
    std::vector<Res> out(batch.size());
    for (size_t i = 0; i < batch.size(); i++) out[i] = {batch[i].id, err[i], 0};
    write_full(res_wr, out.data(), out.size() * sizeof(Res));
}

// The helper thread: batches until the request pipe is closed.
void *helper_main(void *)
{
    std::vector<char> carry;
    bool open = true;
    while (open) {
        struct pollfd p = {req_rd, POLLIN, 0};
        if (poll(&p, 1, -1) < 0 && errno != EINTR) break;
        char bf[BATCH_MAX * sizeof(Req)];
        for (;;) {
            ssize_t n = read(req_rd, bf, sizeof bf);
            if (n < 0 && errno == EINTR) continue;
            if (n == 0) open = false;
            if (n <= 0) break;
            carry.insert(carry.end(), bf, bf + n);
            if (carry.size() >= sizeof bf) break;
        }
        size_t whole = carry.size() / sizeof(Req);
        if (whole == 0) continue;
        std::vector<Req> batch(whole);
        memcpy(batch.data(), carry.data(), whole * sizeof(Req));
        carry.erase(carry.begin(), carry.begin() + (long)(whole * sizeof(Req)));
        sync_requests += (long)whole;
        serve_batch(batch);
    }
    return nullptr;
}

// Hands waiting requests to the pipe while it takes them.
void flush_backlog()
{
    while (!backlog.empty()) {
        ssize_t w = write(req_wr, &backlog.front(), sizeof(Req));
        if (w < 0 && errno == EINTR) continue;
        if (w != (ssize_t)sizeof(Req)) return;
        backlog.pop_front();
    }
}

// Calls the completion of one result.
void complete(const Res &r)
{
    auto it = pending.find(r.id);
    if (it == pending.end()) return;
    Pending p = it->second;
    pending.erase(it);
    p.done(p.arg, r.err);
}

void close_fd(int &fd)
{
    if (fd >= 0) close(fd);
    fd = -1;
}

} // namespace

int syncer_start()
{
    if (running) return 1;
    int a[2], b[2];
    if (pipe2(a, O_CLOEXEC) != 0) return 0;
    if (pipe2(b, O_CLOEXEC) != 0) {
        close(a[0]);
        close(a[1]);
        return 0;
    }
    req_rd = a[0];
    req_wr = a[1];
    res_rd = b[0];
    res_wr = b[1];
    fcntl(req_rd, F_SETFL, O_NONBLOCK);
    fcntl(req_wr, F_SETFL, O_NONBLOCK);
    fcntl(res_rd, F_SETFL, O_NONBLOCK);
    // Signals stay with the loop thread: the helper is started with all blocked.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    int err = pthread_create(&helper, nullptr, helper_main, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (err != 0) {
        close_fd(req_rd);
        close_fd(req_wr);
        close_fd(res_rd);
        close_fd(res_wr);
        errno = err;
        return 0;
    }
    running = true;
    return 1;
}

void syncer_stop()
{
    if (!running) return;
    stopping = true;
    fcntl(req_wr, F_SETFL, 0);
    for (const Req &r : backlog) write_full(req_wr, &r, sizeof r);
    backlog.clear();
    close_fd(req_wr);
    fcntl(res_rd, F_SETFL, 0);
    while (!pending.empty()) {
        Res r;
        size_t got = 0;
        while (got < sizeof r) {
            ssize_t n = read(res_rd, (char *)&r + got, sizeof r - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += (size_t)n;
        }
        if (got != sizeof r) break;
        complete(r);
    }
    pthread_join(helper, nullptr);
    running = false;
    stopping = false;
    close_fd(req_rd);
    close_fd(res_wr);
    close_fd(res_rd);
    // Completions whose results were lost: their files are not known durable.
    while (!pending.empty()) complete({pending.begin()->first, EIO, 0});
}

int syncer_handle() { return running ? res_rd : -1; }

void syncer_submit(int fd, bool data_only, syncer_done_fn done, void *arg)
{
    if (!running || stopping) {
        sync_requests++;
        done(arg, sync_one(fd, data_only));
        return;
    }
    Req r{fd, data_only ? 1 : 0, next_id++};
    pending[r.id] = {done, arg};
    backlog.push_back(r);
    flush_backlog();
}

void syncer_collect()
{
    if (!running) return;
    static std::vector<char> carry; // a result split by a long write of the helper
    char bf[256 * sizeof(Res)];
    for (;;) {
        ssize_t n = read(res_rd, bf, sizeof bf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        carry.insert(carry.end(), bf, bf + n);
        size_t whole = carry.size() / sizeof(Res);
        std::vector<Res> done(whole);
        memcpy(done.data(), carry.data(), whole * sizeof(Res));
        carry.erase(carry.begin(), carry.begin() + (long)(whole * sizeof(Res)));
        for (const Res &r : done) complete(r);
    }
    flush_backlog();
}

int syncer_inflight() { return (int)pending.size(); }

long syncer_calls() { return sync_calls.load(); }

long syncer_requests() { return sync_requests.load(); }
