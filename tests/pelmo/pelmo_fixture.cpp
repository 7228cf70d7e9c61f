// Fixture of the POP3 server unit tests (see pelmo_fixture.h).
#include "pelmo_fixture.h"

#include <cstdlib>
#include <fstream>
#include <string>

#include "ov_conf/ov_conf.h"
#include "pelmo/pelmo.h"

TmpTree::TmpTree()
{
    // An array, not a literal, because mkdtemp writes the final name over the X's.
    char tmpl[] = "/tmp/pelmo_test_XXXXXX";
    path = mkdtemp(tmpl);
}

TmpTree::~TmpTree() { std::system(("rm -rf '" + path + "'").c_str()); }

void write_text(const std::string &path, const std::string &text)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

// Replaces the whole configuration: the clear drops keys of an earlier load, so a test can call
// this repeatedly.
void load_pop_conf(const TmpTree &t, const std::string &text)
{
    write_text(t.file("orvane.conf"), text);
    ovc_clear();
    ovc_read(t.file("orvane.conf").c_str());
    init_vdm();
    const char *v;
    for (int n = 0; (v = ovc_getn(M_VDOMPASS, n)) != nullptr; n++) {
        // A copy, since the parser gets a writable buffer and the stored value should stay intact.
        std::string line = v;
        vpath_add(line.data());
    }
    for (int n = 0; (v = ovc_getn(M_VDOMAIN, n)) != nullptr; n++) {
        std::string line = v;
        add_vdomain(line.data());
    }
}
