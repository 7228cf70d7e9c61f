// Test helpers of the queue: a temporary work tree with a configuration
// read into the store, recipient chains, and readers of the files the
// queue writes.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "ov_conf/ov_conf.h"
#include "domains.h"
#include "fwd.h"
#include "trelk/core/lib.h"
#include "trelk/core/log.h"
#include "orvane.h"
#include "queue.h"
#include "tests/common/engine_stub.h"

// A temporary directory with a work directory inside; removed at the end.
struct QueueTree {
    std::string root, work;
    QueueTree()
    {
        char tpl[] = "/tmp/queue_test_XXXXXX";
        const char *p = mkdtemp(tpl);
        root = p ? p : "";
        work = root + "/work/";
        mkdir(work.c_str(), 0750);
    }
    ~QueueTree()
    {
        if (!root.empty()) system(("umount -l '" + work + "' 2>/dev/null; rm -rf '" + root + "'").c_str());
    }
};

inline void spit(const std::string &name, const std::string &text)
{
    std::ofstream f(name);
    f << text;
}

inline bool exists(const std::string &name)
{
    struct stat st;
    return stat(name.c_str(), &st) == 0;
}

// Sorted names in a directory ("." and ".." left out).
inline std::vector<std::string> names_of(const std::string &dir)
{
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    if (!d) return out;
    while (struct dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) out.push_back(e->d_name);
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

// A recipient chain in list order, freed at the end.
struct Chain {
    fwddata *head = nullptr;
    std::vector<fwddata *> recs;
    Chain() = default;
    Chain(std::initializer_list<const char *> paths)
    {
        for (const char *p : paths) add(p);
    }
    Chain(const Chain &) = delete;
    Chain &operator=(const Chain &) = delete;
    ~Chain()
    {
        for (fwddata *f : recs) que_freefwd(f);
    }
    fwddata *add(const std::string &path, const std::string &orcpt = "", int flags = 0)
    {
        fwddata *f = new fwddata{};
        f->path = path;
        f->orcpt = orcpt;
        f->flags = flags;
        if (!recs.empty()) recs.back()->next = f;
        else head = f;
        recs.push_back(f);
        return f;
    }
};

// Adds n recipients with long addresses: their index is larger than any
// file system lets one extended attribute be (64 KiB).
inline void add_many(Chain &c, int n = 800)
{
    std::string local(64, 'l');
    for (int i = 0; i < n; i++) c.add("<" + local + std::to_string(i) + "@far.example>");
}

// The text of message file itm's index attribute (number n), "" without one.
inline std::string attr_of(const std::string &itm, int n)
{
    std::string text;
    return que_attr_index(itm.c_str(), n, text) ? text : "";
}

// Frees a list built by que_read_idx.
inline void free_list(fwddata *f)
{
    while (f) {
        fwddata *n = f->next;
        que_freefwd(f);
        f = n;
    }
}

// The "fwd: " lines of an index.
inline std::vector<std::string> fwd_lines(const std::string &idx)
{
    std::vector<std::string> out;
    for (const std::string &l : lines_of(idx))
        if (l.rfind("fwd: ", 0) == 0) out.push_back(l);
    return out;
}

// Base fixture: a fresh tree, the given configuration, an empty queue.
class QueueTest : public ::testing::Test {
protected:
    QueueTree tree;
    void SetUp() override { conf(""); }
    void TearDown() override
    {
        que_init();
        hideself = 0;
        if (logging) {
            msg_closelog();
            flushlog = saved_flush;
            noprintf = saved_noprintf;
        }
    }
    bool logging = false;
    int saved_flush = 0, saved_noprintf = 0;
    // Sends the log into the tree (log_path), flushed after every line.
    void open_log()
    {
        mkdir((tree.root + "/log").c_str(), 0750);
        ovc_put(M_LOGPATH, (tree.root + "/log/").c_str());
        if (!logging) {
            saved_flush = flushlog;
            saved_noprintf = noprintf;
        }
        noprintf = 1;
        flushlog = 1;
        logging = true;
    }
    std::string logged()
    {
        std::ifstream f(tree.root + "/log/trelk.log");
        return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    // Reads the work path, the host domain and extra as the configuration.
    void conf(const std::string &extra, bool reset = true)
    {
        std::string name = tree.root + "/orvane.conf";
        spit(name, "work_path " + tree.work + "\nhost_domain test.example\n" + extra);
        ovc_clear();
        ASSERT_EQ(ovc_read(name.c_str()), 0) << ovc_serrors();
        lib_prepdomtable(1);
        if (reset) que_init();
    }
    // Writes a work file in the tree; its name.
    std::string work_file(const std::string &text, const std::string &name = "m_5.tmp")
    {
        std::string p = tree.root + "/" + name;
        spit(p, text);
        return p;
    }
    // The hashed sub-directories 00 to 99.
    void make_hash_dirs()
    {
        char bf[16];
        for (int i = 0; i < 100; i++) {
            snprintf(bf, sizeof bf, "%02d", i);
            mkdir((tree.work + bf).c_str(), 0750);
        }
    }
    // Writes an index for file n with the given recipient lines and enters n.
    void put_idx(int n, const std::vector<std::string> &fwds, int itmsize = 100)
    {
        std::string t = "comment: TRELK v1 que entry\nformat: 1.0\narchive: 0\nitmsize: " + std::to_string(itmsize) +
                        "\nmsgid: x@y\ndomain: test.example\nlastdate: 1\nlasttime: 01/01 00:00:00\narrived: 1\n"
                        "revpath: <s@test.example>\nflags: 0\nenvid: ?\n";
        for (const std::string &f : fwds) t += "fwd: " + f + "\n";
        spit(file_qidx(n), t);
        spit(file_qitm(n), "Subject: x\n\nbody\n");
        que_remember(n);
    }
};

// QueueTest with an empty spool directory in the tree.
class SpoolTest : public QueueTest {
protected:
    std::string spool;
    void SetUp() override
    {
        QueueTest::SetUp();
        spool = tree.root + "/spool/";
        mkdir(spool.c_str(), 0750);
    }
};

// Current time as the queue sees it.
inline int now_s()
{
    return (int)lib_timesec();
}
