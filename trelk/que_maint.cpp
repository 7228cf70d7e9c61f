// Start-up maintenance of the work directory: tot_fudge moves the queue
// pairs into the layout hash_qfiles asks for (flat, or hashed into the
// sub-directories 00 to 99), registers their numbers and sets the message
// counters; cmd_scrubtempfiles removes the channel work files of an earlier
// run. Also puts the queue behind the hooks of the session and verb modules.
#include "trelk/queue.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ov_conf/ov_conf.h"
#include "trelk/fwd.h"
#include "trelk/lib.h"
#include "trelk/orvane.h"
#include "trelk/stats.h"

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
void move_pairs(const std::string &dir, const char *fmt)
{
    for (const std::string &nm : names_in(dir, "q*.idx")) {
        if (nm.find(".idx") == std::string::npos) continue;
        int n = name_num(nm);
        std::string idx = dir + nm, itm = dir + itm_of(nm);
        rename(idx.c_str(), file_qidx(n));
        rename(itm.c_str(), file_qitm(n));
        XMSG(4, QUEUE_MODNUM, fmt, n);
    }
    for (const std::string &nm : names_in(dir, "q_*.itm")) {
        int n = name_num(nm);
        std::string itm = dir + nm, target = file_qitm(n);
        if (nm != "q_" + std::to_string(n) + ".itm" || itm == target) continue;
        if (!present(file_qidx(n)) || present(target.c_str())) continue;
        rename(itm.c_str(), target.c_str());
        XMSG(4, QUEUE_MODNUM, fmt, n);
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
    for (const std::string &nm : names_in(work, "m_*.*")) dupremove((work + nm).c_str(), __FILE__, __LINE__);
}
