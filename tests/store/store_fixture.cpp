// Shared fixture of the POP mailbox store unit tests: see store_fixture.h.
#include "store_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "dotlock.h"
#include "ov_conf/ov_conf.h"

std::string slurp(const std::string &path)
{
    // A file that cannot be opened puts nothing in the stream, so a missing file and an empty one
    // look alike to the caller.
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void put(const std::string &path, const std::string &text)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

const char *const FROM = "From a@b.example Thu Nov 24 18:22:48 1986\n";
const std::string XPELMO = "X-PELMO: Version number supressed\n";

void StoreTree::make_tree(const char *tag)
{
    std::string tmpl = std::string("/tmp/") + tag + "_XXXXXX";
    // mkdtemp replaces the X's inside tmpl itself, so dir is copied from it afterwards. When it
    // fails, the assertion leaves this function with dir still empty, which TearDown tests before
    // it removes anything.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    mkdir((dir + "/drop").c_str(), 0755);
}

void StoreTree::TearDown()
{
    store_release(p);
    dotlock_exit();
    dotlock_setid("");
    if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
}

void StoreTree::load_conf(const std::string &extra)
{
    put(dir + "/orvane.conf",
        "drop_path " + dir + "/drop/\nbin_path " + dir + "/bins/\nhost_domain t.example\n" + extra);
    ovc_clear();
    ASSERT_EQ(ovc_read((dir + "/orvane.conf").c_str()), 0) << ovc_serrors();
    fromline_reset();
    // The old store must be released before the memset, which wipes the pointers and open files
    // the record holds. Calling load_conf again within a test therefore drops the loaded index,
    // while the files in the tree stay.
    store_release(p);
    memset(p, 0, sizeof *p);
    // With a uid of -1 the owner counts as unknown, which chkowner accepts.
    p->uid = p->gid = p->hbna = -1;
    strcpy(p->cfolder, "msg.idx");
    strcpy(p->user, "alice");
    strcpy(p->drop_dir, drop().c_str());
}

int StoreTree::burst(int expect_check, int expect)
{
    store_release(p);
    EXPECT_EQ(mdrop_check(p), expect_check);
    char reason[512];
    int r = mdrop_burst(p, reason);
    EXPECT_EQ(r, expect) << reason;
    return r;
}

std::string StoreTree::text(int i)
{
    const msgrec &r = p->msgs[i];
    char name[32];
    // The bin number is padded to five digits: bin 0 is read from /bin00000.dat.
    snprintf(name, sizeof name, "/bin%.5d.dat", r.bin);
    return slurp(sdir() + name).substr((size_t)r.offset, (size_t)r.size);
}
