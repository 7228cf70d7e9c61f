// End of POP sessions: QUIT commits the session's deletions to the store
// (purge, compaction, index rewrites), saves the bulletin counter and the
// quota usage and closes the connection; cmd_quit2 abandons a session when
// the client logs in again on the same connection; pchan_close releases
// what a session holds however it ends. A session that ends without QUIT
// leaves the store as it was at login. Serves the command dispatch and the
// connection engine.
#include <cstring>
#include <string>

#include "lib.h"
#include "log.h"
#include "ov_conf/ov_conf.h"
#include "pop_pending.h"
#include "server.h"
#include "session.h"
#include "store.h"
#include "vdomain.h"

namespace {

std::string inf_file(const pop3chan &p) { return std::string(p.drop_dir, strnlen(p.drop_dir, 123)) + "_inf"; }

void save_hbna(pop3chan &p)
{
    if (!p.mhbna) return;
    log_debug("writing to user.inf hbna for %s is now %d", p.user, p.hbna);
    std::string f = inf_file(p);
    if (uinfo_set(f.c_str(), "hbna", std::to_string(p.hbna).c_str())) uinfo_owner(p.uid, p.gid, f.c_str());
}


// A user whose mail goes back to the drop at the end of every session.
bool drop_user(const pop3chan &p)
{
    const char *l = ovc_get_list(C_DROP_USERS);
    return l && *l && p.drop_user;
}

// True when the session's messages, read marks and highest message read
// are as they were at its start: a commit would write the same indexes.
bool unchanged(const pop3chan &p)
{
    if (p.hna != p.s_hna) return false;
    for (int m = 0; m < p.nmsgs && p.msgs; m++)
        if (p.msgs[m].read != p.msgs[m].s_read || p.msgs[m].deleted != p.msgs[m].s_deleted) return false;
    return true;
}

void undo(pop3chan &p)
{
    p.hna = p.s_hna;
    for (int m = 0; m < p.nmsgs && p.msgs; m++) {
        p.msgs[m].read = p.msgs[m].s_read;
        if (p.msgs[m].deleted == 1) p.msgs[m].deleted = p.msgs[m].s_deleted;
    }
}

} // namespace

int store_commit(pop3chan &p)
{
    close1_midx(&p);
    int n = compact_bins(&p);
    if (n > 0) log_info("%d bins compacted\n", n);
    // The message index is the commit; the bin index follows it.
    int ok = close2_midx(&p);
    if (ok && !close_bidx(&p)) log_error("quit: bin index of %s left to the next login", p.user);
    store_commit_done(&p, ok);
    return ok;
}

void pop::cmd_quit(int c)
{
    pop3chan &p = pchan[c];
    if (p.state == S_TRANS) {
        p.state = S_UPDATE;
        if (p.midxf) {
            log_error("quit: midxf open");
            fclose(p.midxf);
            p.midxf = nullptr;
        }
        if (p.bidxf) {
            log_debug("quit: bidxf open");
            fclose(p.bidxf);
            p.bidxf = nullptr;
        }
        const char *ev = ovc_get_list(M_POP_LOG);
        bool loaded = p.msgs && p.bins;
        if (ev && strstr(ev, "quit")) log_info("%s -> QUIT (%d)", p.user, !p.clean && loaded ? 0 : 1);
        save_hbna(p);
        // Messages only fetched again leave nothing to write.
        if (!p.clean && p.msgs_only && !p.corruption && unchanged(p)) p.clean = 1;
        // A damaged store is not compacted: its mail goes back to the drop.
        if (!p.clean && !p.corruption) {
            if (!loaded) log_debug("quit: msg or bin idx not loaded so must be clean");
            else if (!store_commit(p)) {
                save_quota(&p);
                uinfo_free();
                pchan_close(c);
                tcp_write_s(c, "%s", my_lang_get("-ERR error during quit"));
                pop::tcp_close(c);
                return;
            }
            save_quota(&p);
        }
        if (p.corruption) tcp_write_s(c, "%s", my_lang_get("-ERR Fixing corruption - please try again soon"));
        else {
            char bf[200];
            snprintf(bf, sizeof bf, my_lang_get("+OK bye %s"), vdm(p.user));
            tcp_write_s(c, "%s", bf);
        }
        if (drop_user(p)) {
            log_info("%s is a drop_user, converting msgs to drop file", p.user);
            cmd_drop(&p, 0);
        } else if (p.corruption == 1) {
            if (!cmd_drop(&p, 0)) log_error("corruption: the store of %s is kept as it is", p.user);
            log_error("corruption detected - user %s disconnected and re-dropped", p.user);
        }
    } else {
        tcp_write_s(c, "%s", my_lang_get(p.corruption ? "-ERR Fixing corruption - please try again soon" : "+OK bye"));
    }
    uinfo_free();
    pchan_close(c);
    pop::tcp_close(c);
}

void cmd_quit2(int c)
{
    pop3chan &p = pchan[c];
    undo(p);
    if (p.midxf) log_debug("quit2: midxf open");
    if (p.bidxf) log_debug("quit2: bidxf open");
    if (!p.clean) {
        if (p.msgs && p.bins) {
            if (store_commit(p)) save_hbna(p);
        } else {
            log_debug("quit2: msg or bin idx not loaded so must be clean");
        }
    }
    if (drop_user(p)) {
        log_info("%s is a drop_user, converting msgs to drop file", p.user);
        cmd_drop(&p, 0);
    }
    save_quota(&p);
    store_release(&p);
    free_user_lock(c);
    uinfo_free();
}

void pchan_close(int c)
{
    pop3chan &p = pchan[c];
    log_debug("Closing pchan [%d] %s", c, p.user);
    if (p.state == S_TRANS || p.state == S_UPDATE) {
        // The tables are freed here: the usage they show is recorded first.
        if (p.msgs && p.bins) save_quota(&p);
        log_stats(c);
    }
    store_release(&p);
    free_user_lock(c);
    if (p.state != S_IDLE) {
        p.state = S_IDLE;
        p.did = 0;
        ovc_set_did(0);
    }
}
