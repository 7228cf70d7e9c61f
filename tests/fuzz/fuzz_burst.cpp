// libFuzzer harness of the POP store's takeover and burst: the first byte
// of the input chooses settings (strict separator test, a message
// separator character, big-endian indexes, CR LF storage), the rest is
// written as a user's mbox drop, taken over and burst into a fresh store.
// Every loaded record must point at a well-formed bin entry (its 12-byte
// length line, its text, the end marker), the bin accounting must add up,
// and the drop and its working copy must be left empty and gone.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "fuzz_tree.h"
#include "ov_conf/ov_conf.h"
#include "pelmo/popenv.h"
#include "pelmo/store.h"

namespace {

std::string g_tree;
pop3chan burst_chan; // the one session record
int g_flags = -1;

void remove_tree()
{
    std::error_code ec;
    std::filesystem::remove_all(g_tree, ec);
}

void configure(int flags)
{
    if (flags == g_flags) return;
    g_flags = flags;
    std::string conf = g_tree + "/fuzz.conf";
    std::ofstream f(conf, std::ios::trunc);
    f << "drop_path " << g_tree << "/drop/\nbin_path " << g_tree << "/bins/\nhost_domain f.example\n";
    f << "from_test " << ((flags & 1) ? "true" : "false") << "\n";
    if (flags & 2) f << "msg_separator " << ((flags & 16) ? ".\\n" : ".") << "\n";
    f << "network_byte_order_idx " << ((flags & 4) ? "true" : "false") << "\n";
    f << "crlf_stored " << ((flags & 8) ? "true" : "false") << "\n";
    f.close();
    ovc_emsg([](const char *) {}, [](const char *) {}, [](const char *) {});
    ovc_clear();
    if (ovc_read(conf.c_str()) != 0) abort();
    fromline_reset();
}

std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void check_store(pop3chan *p, const std::string &store)
{
    int64_t used = 0;
    for (int i = 0; i < p->nmsgs; i++) {
        const msgrec &r = p->msgs[i];
        if (r.bin < 0 || r.bin >= p->nbins || r.size < 0 || r.offset < 12) abort();
        char name[32];
        snprintf(name, sizeof name, "/bin%.5d.dat", r.bin);
        std::string bin = slurp(store + name);
        if ((size_t)r.offset + (size_t)r.size + 4 > bin.size()) abort();
        char len[16];
        snprintf(len, sizeof len, "<< %8d\n", r.size);
        if (bin.compare((size_t)r.offset - 12, 12, len) != 0) abort();
        size_t end = (size_t)r.offset + (size_t)r.size;
        // The end marker follows, or the uncounted blank line and then it.
        if (bin.compare(end, 4, ">>\r\n") != 0 && bin.compare(end + 1, 4, ">>\r\n") != 0 &&
            bin.compare(end + 2, 4, ">>\r\n") != 0)
            abort();
        if (r.uidl <= 0 || r.uidl >= r.size) abort();
        char c = bin[(size_t)r.offset + (size_t)r.uidl];
        if (c == '\r' || c == '\n' || c == ' ') abort();
        used += r.size + 16;
    }
    int64_t bused = 0;
    for (int b = 0; b < p->nbins; b++) bused += p->bins[b].used;
    if (bused != used) abort();
}

} // namespace

// Hands the store the command-line log sink and the harness's one session
// record, as the POP-side programs without the server do.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    pop_env env;
    env.log = pop_stdout_log();
    env.sessions = &burst_chan;
    env.nsessions = 1;
    popenv_install(env);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (g_tree.empty()) {
        // The store syncs every file it writes: on a disk that costs more
        // than the burst itself, so the tree lies in memory when it can.
        struct stat st;
        g_tree = fuzz_tree("burst", stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm" : "/tmp");
        mkdir((g_tree + "/drop").c_str(), 0755);
        atexit(remove_tree);
    }
    if (size < 1) return 0;
    configure(data[0] & 31);
    std::string drop = g_tree + "/drop/u", store = g_tree + "/bins/u.bin";
    std::error_code ec;
    std::filesystem::remove_all(store, ec);
    std::ofstream(drop, std::ios::binary | std::ios::trunc).write((const char *)data + 1, (std::streamsize)size - 1);
    pop3chan *p = &burst_chan;
    store_release(p);
    memset(p, 0, sizeof *p);
    p->uid = p->gid = p->hbna = -1;
    strcpy(p->cfolder, "msg.idx");
    strcpy(p->user, "u");
    strcpy(p->drop_dir, drop.c_str());
    if (mdrop_check(p) != 0) abort();
    char reason[512];
    if (!mdrop_burst(p, reason)) abort();
    if (p->msgs) check_store(p, store);
    struct stat st;
    if (stat(drop.c_str(), &st) != 0 || st.st_size != 0 || stat((drop + ".old").c_str(), &st) == 0) abort();
    store_release(p);
    return 0;
}
