// The sync helper of the SMTP server: one thread that runs fsync and
// fdatasync for the event loop. The loop writes fixed-size requests into a
// pipe; the thread takes every request waiting, syncs each file once (by
// device and inode) and writes one result per request into the result pipe,
// whose read end the loop watches. The files of one batch are synced side
// by side by a few worker threads, so that their syncs overlap on the disk
// instead of queueing one behind the other. The same threads run the tasks
// the loop hands over (the file work of finished messages: writing and
// syncing drops, making missing ones, emptying work files), so that this work spreads over
// several cores while the loop goes on with the protocol. The threads touch
// nothing but the descriptors and task arguments they are given, the two
// pipes and the batch they share.
// Directory syncs are committed in groups: a request for a directory whose
// sync has not started yet joins that sync, since it will cover the rename
// made before the request; one whose sync has begun gets a new sync, which
// the requests after it join while the helper is still busy.
#include "syncer.h"
#include "sysutil.h"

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
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

struct Req {
    int fd;
    int data_only;
    uint64_t id;
    syncer_work_fn work; // a task run instead of a sync, or null
    void *warg;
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

// One file of a batch: the descriptor synced for every request of it; or
// one task, run once for its request.
struct FileSync {
    int fd;
    bool data_only;
    int err;
    syncer_work_fn work;
    void *warg;
};

// Runs one entry of a batch on the calling thread; 0 or the errno.
int run_one(const FileSync &f) { return f.work ? f.work(f.warg) : sync_one(f.fd, f.data_only); }

// The files of the batch being served, shared with the workers under lock.
enum { WORKERS = 7 }; // besides the helper itself
pthread_mutex_t work_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t work_ready = PTHREAD_COND_INITIALIZER, work_done = PTHREAD_COND_INITIALIZER;
std::vector<FileSync> *work = nullptr;
size_t work_next = 0, work_left = 0;
bool workers_quit = false;
pthread_t workers[WORKERS];
int nworkers = 0;

// Takes and syncs files of the shared batch until none is left untaken;
// called with work_lock held, returns with it held.
void take_files()
{
    while (work && work_next < work->size()) {
        FileSync &f = (*work)[work_next++];
        pthread_mutex_unlock(&work_lock);
        f.err = run_one(f);
        pthread_mutex_lock(&work_lock);
        if (--work_left == 0) pthread_cond_signal(&work_done);
    }
}

void *worker_main(void *)
{
    pthread_mutex_lock(&work_lock);
    while (!workers_quit) {
        take_files();
        if (!workers_quit) pthread_cond_wait(&work_ready, &work_lock);
    }
    pthread_mutex_unlock(&work_lock);
    return nullptr;
}

// Syncs the files side by side: the workers and the helper take them in
// turn; back once every file is done.
void sync_files(std::vector<FileSync> &files)
{
    if (files.size() == 1 || nworkers == 0) {
        for (FileSync &f : files) f.err = run_one(f);
        return;
    }
    pthread_mutex_lock(&work_lock);
    work = &files;
    work_next = 0;
    work_left = files.size();
    pthread_cond_broadcast(&work_ready);
    take_files();
    while (work_left > 0) pthread_cond_wait(&work_done, &work_lock);
    work = nullptr;
    pthread_mutex_unlock(&work_lock);
}

// Starts the workers from the helper, whose signal mask they inherit.
void start_workers()
{
    for (nworkers = 0; nworkers < WORKERS; nworkers++)
        if (pthread_create(&workers[nworkers], nullptr, worker_main, nullptr) != 0) break;
}

void stop_workers()
{
    pthread_mutex_lock(&work_lock);
    workers_quit = true;
    pthread_cond_broadcast(&work_ready);
    pthread_mutex_unlock(&work_lock);
    for (int i = 0; i < nworkers; i++) pthread_join(workers[i], nullptr);
    nworkers = 0;
    workers_quit = false;
}

// Syncs a batch: one call per file, its result for every request of it.
void serve_batch(const std::vector<Req> &batch)
{
    struct Key {
        dev_t dev;
        ino_t ino;
    };
    std::vector<Key> keys(batch.size());
    std::vector<int> err(batch.size(), -1); // -1 a file to sync, -2 a task, else fstat's errno
    std::vector<size_t> file_of(batch.size(), 0);
    std::vector<FileSync> files;
    for (size_t i = 0; i < batch.size(); i++) {
        if (batch[i].work) { // a task: never shared
            err[i] = -2;
            file_of[i] = files.size();
            files.push_back({-1, false, 0, batch[i].work, batch[i].warg});
            continue;
        }
        struct stat st;
        if (fstat(batch[i].fd, &st) != 0) {
            err[i] = errno;
            continue;
        }
        keys[i] = {st.st_dev, st.st_ino};
        size_t k = 0;
        while (k < i && (err[k] != -1 || keys[k].dev != keys[i].dev || keys[k].ino != keys[i].ino)) k++;
        if (k == i) {
            file_of[i] = files.size();
            files.push_back({batch[i].fd, true, 0, nullptr, nullptr});
        } else {
            file_of[i] = file_of[k];
        }
        if (!batch[i].data_only) files[file_of[i]].data_only = false;
    }
    sync_files(files);
    std::vector<Res> out(batch.size());
    for (size_t i = 0; i < batch.size(); i++) out[i] = {batch[i].id, err[i] >= 0 ? err[i] : files[file_of[i]].err, 0};
    sys_write_all(res_wr, out.data(), out.size() * sizeof(Res));
}

// The helper thread: batches until the request pipe is closed.
void *helper_main(void *)
{
    start_workers();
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
        for (const Req &r : batch)
            if (!r.work) sync_requests++; // a task that syncs counts itself
        serve_batch(batch);
    }
    stop_workers();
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
    for (const Req &r : backlog) sys_write_all(req_wr, &r, sizeof r);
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
    Req r{fd, data_only ? 1 : 0, next_id++, nullptr, nullptr};
    pending[r.id] = {done, arg};
    backlog.push_back(r);
    flush_backlog();
}

void syncer_run(syncer_work_fn work, void *warg, syncer_done_fn done, void *arg)
{
    if (!running || stopping) {
        done(arg, work(warg));
        return;
    }
    Req r{-1, 0, next_id++, work, warg};
    pending[r.id] = {done, arg};
    backlog.push_back(r);
    flush_backlog();
}

int syncer_fsync(int fd, bool data_only) { return sync_one(fd, data_only); }

namespace {

// Empties and closes a file (on a helper thread).
int empty_fd(void *warg)
{
    int fd = (int)(intptr_t)warg;
    int err = ftruncate(fd, 0) == 0 ? 0 : errno;
    close(fd);
    return err;
}

} // namespace

void syncer_empty(int fd, syncer_done_fn done, void *arg) { syncer_run(empty_fd, (void *)(intptr_t)fd, done, arg); }

namespace {

// Bytes to append to a file and sync, and whom to tell.
struct WriteSync {
    int fd;
    std::string data;
    syncer_done_fn done;
    void *arg;
};

int write_sync(void *warg)
{
    WriteSync *w = (WriteSync *)warg;
    // As when the loop writes and then asks for the sync: a failed write
    // makes no sync request.
    if (!sys_write_all(w->fd, w->data.data(), w->data.size())) return errno ? errno : EIO;
    sync_requests++;
    return sync_one(w->fd, false);
}

void write_synced(void *arg, int err)
{
    WriteSync *w = (WriteSync *)arg;
    syncer_done_fn done = w->done;
    void *a = w->arg;
    delete w;
    done(a, err);
}

} // namespace

void syncer_write(int fd, std::string data, syncer_done_fn done, void *arg)
{
    WriteSync *w = new WriteSync{fd, std::move(data), done, arg};
    syncer_run(write_sync, w, write_synced, w);
}

namespace {

// One group commit of a directory: the descriptor, whether the helper has
// begun its fsync, and the requests it answers. The loop reads the mark
// with a read-modify-write and the helper sets it with one before its
// fsync: when the loop reads it unset, everything the loop did before
// (the rename) happens before the helper's fsync.
struct DirSync {
    std::string dir;
    int fd = -1;
    std::atomic<int> started{0};
    std::vector<Pending> waiters;
};

// Per directory: the sync handed to the helper last, which requests join
// until it starts; an earlier one may still be running beside it.
std::map<std::string, DirSync *> dirs;
long dir_syncs_joined = 0;

void dir_synced(void *arg, int err);

// The helper's part: marks the sync begun, then syncs the directory.
int dir_sync_task(void *warg)
{
    DirSync *d = (DirSync *)warg;
    d->started.exchange(1, std::memory_order_acq_rel);
    sync_requests++;
    return sync_one(d->fd, false);
}

// A group commit is over: every request it covered is told.
void dir_synced(void *arg, int err)
{
    DirSync *d = (DirSync *)arg;
    auto it = dirs.find(d->dir);
    if (it != dirs.end() && it->second == d) dirs.erase(it);
    close(d->fd);
    std::vector<Pending> waiters = std::move(d->waiters);
    delete d;
    for (const Pending &p : waiters) p.done(p.arg, err);
}

} // namespace

void syncer_dirsync(const std::string &dir, syncer_done_fn done, void *arg)
{
    auto it = dirs.find(dir);
    if (it != dirs.end() && it->second->started.fetch_add(0, std::memory_order_acq_rel) == 0) {
        dir_syncs_joined++;
        it->second->waiters.push_back({done, arg});
        return;
    }
    // None, or the last one has begun and may miss the rename: a new sync,
    // which the helper takes once it has finished the requests before it.
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        done(arg, errno);
        return;
    }
    DirSync *d = new DirSync;
    d->dir = dir;
    d->fd = fd;
    d->waiters.push_back({done, arg});
    dirs[dir] = d;
    syncer_run(dir_sync_task, d, dir_synced, d);
}

long syncer_dirs_joined() { return dir_syncs_joined; }

void syncer_collect()
{
    // Nothing handed out, nothing to take: no read of an empty pipe.
    if (!running || pending.empty()) return;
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
