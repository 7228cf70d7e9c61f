// Start-up maintenance of the work directory: tot_fudge moves the queue
// pairs into the layout hash_qfiles asks for (flat, or hashed into the
// sub-directories 00 to 99), registers their numbers and sets the message
// counters; cmd_scrubtempfiles removes the channel work files of an earlier
// run. Also puts the queue behind the hooks of the session and verb modules.
#include "queue.h"

#include <dirent.h>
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
    int count = 0;
    if (ovc_true(M_HASHQ)) {
        XMSG(4, QUEUE_MODNUM, "** Hashing qfiles...");
        move_pairs(work, "** Directory hashed qfile %d");
        XMSG(4, QUEUE_MODNUM, "** Done hashing qfiles.");
        for (int i = 0; i < 100; i++) count += count_pairs(hash_dir(i));
    } else {
        XMSG(4, QUEUE_MODNUM, "** Un-hashing qfiles...");
        for (int i = 0; i < 100; i++) {
            std::string dir = hash_dir(i);
            move_pairs(dir, "** un-hashed qfile %d");
            remove_dir(dir);
        }
        XMSG(4, QUEUE_MODNUM, "** Done un-hashing qfiles...");
        count = count_pairs(work);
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
