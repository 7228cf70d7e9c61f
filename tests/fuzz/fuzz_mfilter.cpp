// libFuzzer harness of the message filter rules: the input is a rules
// file, a NUL byte and a message; the rules are compiled and, when they
// compile, run over the message with a chain of two recipients, with
// reports and rewrites in the harness's own tree. The verdict must be one
// of the run's results, a refusal must come with a reason, and every
// recipient record must stay well formed.
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "fuzz_tree.h"
#include "ov_conf/ov_conf.h"
#include "dfilter.h"
#include "fwd.h"

namespace {

std::string g_tree;

void quiet(const char *, ...) {}
int no_copy(int, const char *path)
{
    if (!path || path[0] != '<') abort();
    return 0;
}

void setup()
{
    g_tree = fuzz_tree("mfilter");
    std::string conf = g_tree + "/fuzz.conf";
    std::ofstream(conf) << "work_path " << g_tree << "/\nhost_domain fuzz.example\n";
    ovc_emsg([](const char *) {}, [](const char *) {}, [](const char *) {});
    if (ovc_read(conf.c_str()) != 0) abort();
    dfilter_emsg(quiet);
    dfilter_imsg(quiet);
    dfilter_add_fwd_hook = no_copy;
    df_set_session("127.0.0.1", "<s@client.example>", 1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (g_tree.empty()) setup();
    std::string in((const char *)data, size);
    size_t nul = in.find('\0');
    std::string rules = in.substr(0, nul);
    std::string msg = nul == std::string::npos ? "Subject: x\n\nbody\n" : in.substr(nul + 1);
    std::string rfile = g_tree + "/mfilter.rul", mfile = g_tree + "/m_1.tmp";
    std::ofstream(rfile, std::ios::binary) << rules;
    std::ofstream(mfile, std::ios::binary) << msg;
    FPROG *prog = dfilter_compile(rfile.c_str());
    if (!prog) {
        if (strcmp(dfilter_error(), "No Error") == 0) abort(); // a failed compile says why
        return 0;
    }
    fwddata b{};
    b.path = "<b@fuzz.example>";
    fwddata a{};
    a.path = "<a@fuzz.example>";
    a.next = &b;
    char reason[4096];
    int r = dfilter_do(1, prog, mfile.c_str(), &a, reason);
    if (r != 0 && r != 1 && r != DF_UNDECIDED) abort();
    if (strlen(reason) >= sizeof reason || (r != 1 && !*reason)) abort();
    for (fwddata *f = &a; f; f = f->next)
        if (f->cur == 1 && f->uinfo.empty()) abort(); // a bounced record carries its text
    dfilter_free(prog);
    return 0;
}
