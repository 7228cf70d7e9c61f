// Test helpers of the delivery outcomes: a temporary tree with work and log
// directories and a configuration read into the store, queue files written
// by hand, a channel started on one of them the way the outbound client
// starts it, and the notification read back by Python's email package.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/common/engine_stub.h"
#include "ov_conf/ov_conf.h"
#include "daylog.h"
#include "domains.h"
#include "fwd.h"
#include "trelk/core/lib.h"
#include "trelk/core/log.h"
#include "maillib.h"
#include "orvane.h"
#include "queue.h"
#include "send.h"
#include "stats.h"

// Queue numbers the archive module was asked to copy.
extern std::vector<int> archived;

inline void put_file(const std::string &name, const std::string &text)
{
    std::ofstream f(name);
    f << text;
}

inline bool file_exists(const std::string &name)
{
    struct stat st;
    return stat(name.c_str(), &st) == 0;
}

// 1 when some part of text has the form: '9' stands for a digit, '?' for
// any character, other characters for themselves.
inline bool has_form(const std::string &text, const std::string &form)
{
    for (size_t at = 0; at + form.size() <= text.size(); at++) {
        size_t i = 0;
        for (; i < form.size(); i++) {
            char t = text[at + i], f = form[i];
            if (f == '9' ? !isdigit((unsigned char)t) : f != '?' && f != t) break;
        }
        if (i == form.size()) return true;
    }
    return false;
}

inline int now_s()
{
    return (int)lib_timesec();
}

// One hand-written queue index.
struct Idx {
    std::string revpath = "<s@sender.example>";
    int flags = 0;
    std::string envid = "?";
    int archive = 0;
    int itmsize = 100;
    int arrived = 1000;
    std::string extra; // further header lines, each ending in "\n"
    std::vector<std::string> fwds;
};

const char *const MSG_TEXT = "Subject: hello\nMessage-ID: <m1@sender.example>\n\nbody line\n";

// The notification as Python's email package sees it.
typedef std::map<std::string, std::string> Dsn;

class SendOut : public ::testing::Test {
protected:
    std::string root, work, log;

    void SetUp() override
    {
        ASSERT_EQ(engine_stub_tree("send_out_", root, work, log), 0);
        verbose = debose = 1;
        noprintf = 1;
        flushlog = 1;
        archived.clear();
        for (int &k : rtysent) k = 0;
        totsend = tottrash = totque = totgen = 0;
        configure("");
    }

    void TearDown() override
    {
        for (int s = 0; s < SEND_SLOTS; s++) reset_slot(s);
        que_init();
        dlog_close();
        msg_closelog();
        ovc_clear();
        std::filesystem::remove_all(root);
    }

    // Empties slot s (its records freed).
    void reset_slot(int s)
    {
        for (fwddata *f = outs[s].fwdfirst; f;) {
            fwddata *n = f->next;
            que_freefwd(f);
            f = n;
        }
        outs[s] = Out{};
    }

    // Reads the tree's directories, two host domains and extra as the configuration.
    void configure(const std::string &extra)
    {
        std::string conf = root + "/test.conf";
        put_file(conf, "work_path " + work + "\nlog_path " + log +
                           "\nhost_domain test.example\nhost_domain other.test\nno_autohost true\nlog_flush true\n" +
                           extra);
        ovc_clear();
        ovc_emsg([](const char *) {}, [](const char *) {}, [](const char *) {});
        ASSERT_EQ(ovc_read(conf.c_str()), 0) << ovc_serrors();
        msg_init();
        lib_prepdomtable(1);
        que_init();
    }

    // Writes pair n (index and message) and enters it in the queue.
    void put_pair(int n, const Idx &x, const std::string &msg = MSG_TEXT)
    {
        std::string t = "comment: TRELK v1 que entry\nformat: 1.0\narchive: " + std::to_string(x.archive) +
                        "\nitmsize: " + std::to_string(x.itmsize) +
                        "\nmsgid: m1@sender.example\ndomain: test.example\nlastdate: 1000\nlasttime: 01/01 00:00:00\n"
                        "arrived: " + std::to_string(x.arrived) + "\nrevpath: " + x.revpath +
                        "\nflags: " + std::to_string(x.flags) + "\nenvid: " + x.envid + "\n" + x.extra;
        for (const std::string &f : x.fwds) t += "fwd: " + f + "\n";
        put_file(file_qidx(n), t);
        put_file(file_qitm(n), msg);
        que_remember(n);
        totque++;
    }

    // Reads pair n into slot s for destination dst and marks the records the
    // way the start of a delivery does: records of that next hop are served,
    // the state follows the first character of the reply text.
    Out &start(int s, int n, const std::string &dst, const std::string &ip = "192.0.2.7")
    {
        Out &o = outs[s];
        o.msg = n;
        o.dst = dst;
        o.dstip = ip;
        o.state = S_INIT;
        EXPECT_EQ(send_readidx(s), 1);
        for (fwddata *f = o.fwdfirst; f; f = f->next) {
            f->cur = dst == path_next(f->path.c_str()) ? 1 : 0;
            char c = f->uinfo.empty() ? 0 : f->uinfo[0];
            f->state = c == '2' ? F_SENT : c == '4' ? F_RETRY : c == '5' ? F_FAILED : F_NONE;
            if (c == '2') f->cur = 0;
        }
        return o;
    }

    // Writes pair n, delivers it to far.example in slot s with the outcome
    // state and reply, and returns the notification it queued (0 when none).
    int outcome(int s, int n, const Idx &x, int state, const char *reply, int gotdsn = 0)
    {
        put_pair(n, x);
        start(s, n, "far.example").gotdsn = gotdsn;
        int before = lastque;
        send_bounce(s, state, reply);
        return lastque != before ? lastque : 0;
    }

    // The record of path in the channel's list.
    fwddata *rec(Out &o, const std::string &path)
    {
        for (fwddata *f = o.fwdfirst; f; f = f->next)
            if (f->path == path) return f;
        ADD_FAILURE() << "no record " << path;
        return nullptr;
    }

    // An individual RCPT refusal, as the conversation records it.
    void refuse(Out &o, const std::string &path, int state, const std::string &reply)
    {
        fwddata *f = rec(o, path);
        if (!f) return;
        f->cur = 0;
        f->state = state;
        f->uinfo = reply;
        f->time = now_s();
        f->rty++;
    }

    std::string mainlog() { return slurp(log + "trelk.log"); }
    std::string daylog() { return slurp(log + "ov" + std::string(dlog_date()) + ".log"); }

    // The "fwd: " lines of index n.
    std::vector<std::string> fwd_lines(int n)
    {
        std::vector<std::string> out;
        for (const std::string &l : lines_of(file_qidx(n)))
            if (l.rfind("fwd: ", 0) == 0) out.push_back(l);
        return out;
    }

    // Runs the reader on the message file of queue file q.
    Dsn read_dsn(int q)
    {
        Dsn d;
        std::string cmd = std::string("/usr/bin/python3 ") + SEND_OUT_DIR + "/read_dsn.py '" + file_qitm(q) + "'";
        FILE *p = popen(cmd.c_str(), "r");
        if (!p) return d;
        char bf[65536];
        while (fgets(bf, sizeof bf, p)) {
            std::string l = bf;
            if (!l.empty() && l.back() == '\n') l.pop_back();
            size_t eq = l.find('=');
            if (eq == std::string::npos) continue;
            std::string v, raw = l.substr(eq + 1);
            for (size_t i = 0; i < raw.size(); i++) {
                if (raw[i] == '\\' && i + 1 < raw.size()) {
                    v += raw[i + 1] == 'n' ? '\n' : raw[i + 1];
                    i++;
                } else {
                    v += raw[i];
                }
            }
            d[l.substr(0, eq)] = v;
        }
        EXPECT_EQ(pclose(p), 0) << cmd;
        return d;
    }
};
