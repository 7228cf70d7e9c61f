// Start-up maintenance of the work directory: tot_fudge moves the queue
// pairs into the layout hash_qfiles asks for (flat, or hashed into the
// sub-directories 00 to 99), registers their numbers and sets the message
// counters; cmd_scrubtempfiles removes the channel work files of an earlier
// run. Also puts the queue behind the hooks of the session and verb modules.
#include "queue.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ov_conf/ov_conf.h"
#include "fwd.h"
#include "trelk/core/lib.h"
#include "orvane.h"
#include "stats.h"
#include "sysutil.h"

namespace {

// The names in dir matching the pattern, taken in one pass.
std::vector<std::string> names_in(const std::string &dir, const char *wild)
{
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    if (!d) return out;
    while (struct dirent *e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        if (match_wild(wild, e->d_name)) out.push_back(e->d_name);
    }
    closedir(d);
    return out;
}

// The hashed sub-directory i of the work directory (with its '/').
std::string hash_dir(int i)
{
    char bf[QUE_NAMEMAX];
    snprintf(bf, sizeof bf, "%s%02d%c", ovc_get(M_WORK), i, '/');
    return bf;
}

// The queue-file number of a name "q_%d.idx".
int name_num(const std::string &name)
{
    return name.size() > 2 ? atoi(name.c_str() + 2) : 0;
}

// The message-file partner of an index name.
std::string itm_of(const std::string &idx)
{
    return idx.substr(0, idx.size() - 4) + ".itm";
}

// 1 when a file of that name exists.
int present(const char *name)
{
    return access(name, F_OK) == 0 ? 1 : 0;
}

// Moves the index files found in dir (and their message files) to their
// names in the current layout, logging each with fmt. Then the message
// files left in dir whose index already is in its place: a move that a
// crash cut short between the two renames.
// Renames one queue file to its place in the current layout; false (logged
// as an error) when it could not be moved. An existing file at the target
// is never overwritten.
bool move_file(const std::string &from, const std::string &to)
{
    if (present(to.c_str())) {
        XMSG(4, QUEUE_MODNUM, "*** Error *** Cannot move %s: %s already exists", from.c_str(), to.c_str());
        return false;
    }
    if (rename(from.c_str(), to.c_str()) == 0) return true;
    XMSG(4, QUEUE_MODNUM, "*** Error *** Cannot move %s to %s: %s", from.c_str(), to.c_str(), filemsg());
    return false;
}

// Renames a stale queue message file to "<name>.ded"; false (logged) on failure.
bool set_aside(const std::string &name)
{
    std::string ded = name + ".ded";
    if (rename(name.c_str(), ded.c_str()) != 0) {
        XMSG(4, QUEUE_MODNUM, "*** Error *** Cannot set aside stale %s: %s", name.c_str(), filemsg());
        return false;
    }
    XMSG(4, QUEUE_MODNUM, "*** Warning *** Stale message file %s without index moved to %s", name.c_str(), ded.c_str());
    return true;
}

void move_pairs(const std::string &dir, const char *fmt)
{
    for (const std::string &nm : names_in(dir, "q*.idx")) {
        if (nm.find(".idx") == std::string::npos) continue;
        int n = name_num(nm);
        std::string idx = dir + nm, itm = dir + itm_of(nm);
        if (idx == file_qidx(n)) continue;
        // A message file at the target without an index beside it is stale
        // while this pair's own message file is still here: set it aside,
        // so the moved index never names another message's text.
        bool own_here = present(itm.c_str());
        if (own_here && !present(file_qidx(n)) && present(file_qitm(n)) && !set_aside(file_qitm(n))) continue;
        // The index moves first; a message file left behind is taken up by
        // the second loop (now or at the next start).
        if (!move_file(idx, file_qidx(n))) continue;
        if (own_here && !move_file(itm, file_qitm(n))) continue;
        XMSG(4, QUEUE_MODNUM, fmt, n);
    }
    for (const std::string &nm : names_in(dir, "q_*.itm")) {
        int n = name_num(nm);
        std::string itm = dir + nm, target = file_qitm(n);
        if (nm != "q_" + std::to_string(n) + ".itm" || itm == target) continue;
        if (!present(file_qidx(n)) || present(target.c_str())) continue;
        if (move_file(itm, target)) XMSG(4, QUEUE_MODNUM, fmt, n);
    }
}

// The value of the first line "key value" of an index text ("" without one).
std::string idx_value(const std::string &text, const std::string &key)
{
    size_t p = 0;
    while (p < text.size()) {
        size_t e = text.find('\n', p);
        if (e == std::string::npos) e = text.size();
        if (text.compare(p, key.size() + 1, key + " ") == 0) return text.substr(p + key.size() + 1, e - p - key.size() - 1);
        p = e + 1;
    }
    return "";
}

// 1 when two index texts are of the same queued message: the same arrival,
// message id and reverse path (the recipient lines change as they are
// delivered, those three never do).
bool same_message(const std::string &a, const std::string &b)
{
    for (const char *key : {"arrived:", "msgid:", "revpath:"})
        if (idx_value(a, key) != idx_value(b, key)) return false;
    return true;
}

// 1 when index idx stands for the message file's attribute text: it ends in
// LF, holds no NUL byte, reads back for delivery and is of the same message
// (one that differs is an older message's text a crash left in a reused
// file).
bool index_stands(const std::string &idx, const std::string &attr)
{
    std::string text;
    if (!sys_read_file(idx, text) || text.empty() || text.back() != '\n') return false;
    if (memchr(text.data(), 0, text.size()) || !same_message(text, attr)) return false;
    int lastdate = 0, arrived = 0, flags = 0, archive = 0, out = 0;
    std::string revpath, envid, msgid;
    fwddata *paths = nullptr;
    int whole = que_read_idx(idx.c_str(), &lastdate, &arrived, &revpath, &paths, &flags, &envid, &archive, &out, &msgid);
    while (paths) {
        fwddata *n = paths->next;
        que_freefwd(paths);
        paths = n;
    }
    return whole == 1;
}

// Writes text as index idx (number n) of dir: under its temporary name, synced, renamed
// into place and the directory synced; false (logged) on failure.
bool rewrite_index(const std::string &dir, int n, const std::string &idx, const std::string &text)
{
    std::string tmp = file_qtmp(n);
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool ok = fd >= 0 && sys_write_all(fd, text.data(), text.size()) && fsync(fd) == 0;
    if (fd >= 0 && close(fd) != 0) ok = false;
    ok = ok && rename(tmp.c_str(), idx.c_str()) == 0 && lib_syncdir(dir.c_str());
    if (ok) return true;
    XMSG(4, QUEUE_MODNUM, "*** Error *** Cannot rewrite %s from its message file: %s", idx.c_str(), filemsg());
    unlink(tmp.c_str());
    return false;
}

// 1 when the pair of index idx was being set aside as a dead letter: its
// index went first, and the dead letter is of this message.
bool being_dead(const std::string &idx, const std::string &attr)
{
    std::string text;
    return sys_read_file(idx + ".ded", text) && same_message(text, attr);
}

// 1 when queue file "q_n.<suffix>" is present in the other layout's place
// than dir: the pair is being moved, and the move completes it.
bool in_other_place(const std::string &dir, int n, const char *suffix)
{
    std::string name = "q_" + std::to_string(n) + "." + suffix;
    for (const std::string &d : {std::string(ovc_get(M_WORK)), hash_dir(n % 100)})
        if (d != dir && present((d + name).c_str())) return true;
    return false;
}

// Gives back their indexes to the message files in dir whose index a crash
// left missing, empty or cut (their attribute holds the text queued); a
// pair being set aside as a dead letter is left as it is.
void recover_indexes(const std::string &dir)
{
    for (const std::string &nm : names_in(dir, "q_*.itm")) {
        int n = name_num(nm);
        if (nm != "q_" + std::to_string(n) + ".itm") continue;
        std::string itm = dir + nm, idx = dir + "q_" + std::to_string(n) + ".idx", attr;
        if (!que_attr_index(itm.c_str(), n, attr) || being_dead(idx, attr)) continue;
        if (present(idx.c_str()) ? index_stands(idx, attr) : in_other_place(dir, n, "idx")) continue;
        if (rewrite_index(dir, n, idx, attr))
            XMSG(4, QUEUE_MODNUM, "*** Warning *** Index of qfile %d missing or cut, rewritten from its message file", n);
    }
}

// Sets aside the indexes in dir whose message file is gone (a removal cut
// short after its message file): there is nothing left to deliver, and
// their recipients must not be told of a failure.
void orphan_indexes(const std::string &dir)
{
    for (const std::string &nm : names_in(dir, "q_*.idx")) {
        int n = name_num(nm);
        if (nm != "q_" + std::to_string(n) + ".idx") continue;
        std::string idx = dir + nm, itm = dir + itm_of(nm), ded = idx + ".ded";
        if (present(itm.c_str()) || in_other_place(dir, n, "itm")) continue;
        if (rename(idx.c_str(), ded.c_str()) != 0)
            XMSG(4, QUEUE_MODNUM, "*** Error *** Cannot set aside %s: %s", idx.c_str(), filemsg());
        else
            XMSG(4, QUEUE_MODNUM, "*** Warning *** Index %s without message file moved to %s", idx.c_str(), ded.c_str());
    }
}

// Registers and counts the index files in dir.
int count_pairs(const std::string &dir)
{
    int count = 0;
    for (const std::string &nm : names_in(dir, "q*.idx")) {
        count++;
        que_remember(name_num(nm));
    }
    return count;
}

// Removes an emptied directory, logged as the logged removal does.
void remove_dir(const std::string &dir)
{
    if (rmdir(dir.c_str()) == 0) XMSG(2, QUEUE_MODNUM, "** Removed file %s, from %s:%d", dir.c_str(), __FILE__, __LINE__);
}

} // namespace

void que_init_step(int reload)
{
    if (!reload) {
        tot_fudge();
        cmd_scrubtempfiles();
    }
}

void tot_fudge()
{
    std::string work = ovc_get(M_WORK);
    std::vector<std::string> hashed;
    for (int i = 0; i < 100; i++) hashed.push_back(hash_dir(i));
    const std::vector<std::string> flat = {work};
    const std::vector<std::string> &now = ovc_true(M_HASHQ) ? hashed : flat, &before = ovc_true(M_HASHQ) ? flat : hashed;
    // A pair still to be moved is made whole first, so that it moves;
    // then the pairs in place.
    for (const std::string &d : before) recover_indexes(d);
    int count = 0;
    if (ovc_true(M_HASHQ)) {
        XMSG(4, QUEUE_MODNUM, "** Hashing qfiles...");
        move_pairs(work, "** Directory hashed qfile %d");
        XMSG(4, QUEUE_MODNUM, "** Done hashing qfiles.");
    } else {
        XMSG(4, QUEUE_MODNUM, "** Un-hashing qfiles...");
        for (int i = 0; i < 100; i++) {
            std::string dir = hash_dir(i);
            move_pairs(dir, "** un-hashed qfile %d");
            remove_dir(dir);
        }
        XMSG(4, QUEUE_MODNUM, "** Done un-hashing qfiles...");
    }
    for (const std::string &d : now) {
        recover_indexes(d);
        orphan_indexes(d);
        count += count_pairs(d);
    }
    totrcv = count;
    totque = count;
}

void cmd_scrubtempfiles()
{
    std::string work = ovc_get(M_WORK);
    for (const char *pattern : {"m_*.*", "w_*.spare"})
        for (const std::string &nm : names_in(work, pattern)) dupremove((work + nm).c_str(), __FILE__, __LINE__);
}
