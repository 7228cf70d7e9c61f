// Smart reload of the SMTP server: the configuration file and its includes
// are copied into one flat work copy ("temp.conf" in the work directory),
// a slice of at most 2 seconds at a time between passes of the main loop,
// and the server then reloads from the copy. Include lines are recognised
// and followed exactly as the configuration reader does, so the copy reads
// back to the same configuration. Started by the manager "reload" command.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "ov_conf/ov_conf.h"
#include "proto.h"
#include "startup.h"

enum { MOD_SMART = 4, SLICE_SECS = 2, BATCH_LINES = 100, KEPT_COPIES = 9 };

// One file of the collation chain, from the main file down to the deepest
// include open; the level of a record is its place in the chain.
struct reload_rec {
    std::string fname;
    long pos; // read position to resume from
};

static std::vector<reload_rec> first_reload;

namespace {

// Opens the copy for appending, private to the server (mode 0600).
file_ptr open_copy(const std::string &name)
{
    int fd = open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    fchmod(fd, 0600);
    FILE *f = fdopen(fd, "a");
    if (!f) close(fd);
    return file_ptr(f);
}

// Gives up the collation and reloads from the configuration file itself.
void fall_back()
{
    reload_scrub();
    ini_reload(nullptr);
}

// One include line met in file `from` at level lvl; 1 when it was opened.
int include_one(FILE *out, std::vector<file_ptr> &open, const std::string &name)
{
    const std::string &from = first_reload.back().fname;
    if (first_reload.size() > COLLATE_MAXLEVEL) {
        fprintf(out, "#smart reload not including %s from %s:%s\n", name.c_str(), from.c_str(),
                "include level too deep");
        fprintf(out, "#continuing anyway...\n\n");
        return 0;
    }
    file_ptr f = collate_open(name.c_str());
    if (!f) {
        fprintf(out, "#smart reload not including %s from %s:%s\n", name.c_str(), from.c_str(),
                strerror(errno));
        fprintf(out, "#continuing anyway...\n\n");
        return 0;
    }
    first_reload.back().pos = ftell(open.back().get());
    fprintf(out, "#smart reload including %s from %s\n", name.c_str(), from.c_str());
    first_reload.push_back({name, 0});
    open.push_back(std::move(f));
    return 1;
}

// Copies up to BATCH_LINES lines of the deepest file; 1 when the main file is done.
int copy_batch(FILE *out, std::vector<file_ptr> &open)
{
    std::string line, name;
    for (int n = 0; n < BATCH_LINES; n++) {
        FILE *in = open.back().get();
        if (!collate_getline(in, line)) {
            fprintf(out, "\n#smart reloading done including %s\n\n", first_reload.back().fname.c_str());
            open.pop_back();
            if (open.empty()) return 1;
            first_reload.pop_back();
            return 0;
        }
        if (collate_isinclude(line, name)) {
            if (include_one(out, open, name)) return 0;
            continue;
        }
        fprintf(out, "%s\n", line.c_str());
    }
    return 0;
}

// Re-opens every file of the chain at its saved position; 0 on failure.
int reopen_chain(std::vector<file_ptr> &open)
{
    for (reload_rec &r : first_reload) {
        file_ptr f = collate_open(r.fname.c_str());
        if (!f || fseek(f.get(), r.pos, SEEK_SET) != 0) {
            XMSG(4, MOD_SMART, "*** Error *** couldn't do smart reload. Couldn't restart %s: %s",
                 r.fname.c_str(), filemsg());
            return 0;
        }
        open.push_back(std::move(f));
    }
    return 1;
}

} // namespace

std::string reload_copyname() { return std::string(ovc_get(M_WORK)) + "temp.conf"; }

int reload_busy() { return first_reload.empty() ? 0 : 1; }

void reload_scrub() { first_reload.clear(); }

void reload_start(int monitor)
{
    std::string copy = reload_copyname();
    if (monitor) {
        unlink((copy + std::to_string(KEPT_COPIES)).c_str());
        for (int k = KEPT_COPIES - 1; k >= 1; k--)
            rename((copy + std::to_string(k)).c_str(), (copy + std::to_string(k + 1)).c_str());
        rename(copy.c_str(), (copy + "1").c_str());
    } else {
        unlink(copy.c_str());
    }
    first_reload.clear();
    first_reload.push_back({ov_getconf(), 0});
    XMSG(4, MOD_SMART, "*** Starting smart reload with %s", ov_getconf());
}

void reload_tick()
{
    if (first_reload.empty()) return;
    std::string copy = reload_copyname();
    file_ptr out = open_copy(copy);
    if (!out) {
        unlink(copy.c_str());
        XMSG(4, MOD_SMART, "*** Error *** couldn't do smart reload. No access to temp.conf: %s", filemsg());
        fall_back();
        return;
    }
    std::vector<file_ptr> open;
    if (!reopen_chain(open)) {
        open.clear();
        out.reset();
        unlink(copy.c_str());
        fall_back();
        return;
    }
    time_t until = time(nullptr) + SLICE_SECS;
    int done = 0;
    while (!done && time(nullptr) < until) done = copy_batch(out.get(), open);
    if (!done) {
        for (size_t i = 0; i < open.size(); i++) first_reload[i].pos = ftell(open[i].get());
        return;
    }
    fprintf(out.get(), "# Smart reload successfully finished collating this file\n");
    out.reset();
    reload_scrub();
    ini_reload(copy.c_str());
}
