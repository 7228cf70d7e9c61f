// The message filter tests' fixture and their recorders: the report hook
// and the recipient hook are recorded here in place of the spool intake and
// the recipient records.
#include "mfilter_fixture.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "ov_conf/ov_conf.h"

namespace mft {

std::vector<std::string> messages;
std::vector<std::pair<std::string, std::string>> reports;
// Runs parallel to reports: the same index gives the text of that report's file.
std::vector<std::string> report_texts;
std::vector<std::string> copies;

// The temporary stream is closed at the end of the statement, so the text is on file before a
// caller reads it back.
void write_file(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened gives an empty string, not an error.
std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Matches any part of any message recorded since the last clear.
bool said(const std::string &text)
{
    for (const std::string &m : messages)
        if (m.find(text) != std::string::npos) return true;
    return false;
}

namespace {

// Serves as both the error and the information hook, so the two kinds mix in messages. Text beyond
// 9999 characters is cut.
void record(const char *format, ...)
{
    char bf[10000];
    va_list ap;
    va_start(ap, format);
    vsnprintf(bf, sizeof bf, format, ap);
    va_end(ap);
    messages.push_back(bf);
}

// The report hook, recorded in place of the spool intake.
int record_report(const char *fname, const char *to)
{
    reports.emplace_back(fname, to);
    // The text is copied during the call, so a test can check it even if the file is removed
    // later.
    report_texts.push_back(slurp(fname));
    return 1;
}

int add_copy(int, const char *path)
{
    copies.push_back(path);
    return 0;
}

} // namespace

void Filter::SetUp()
{
    // mkdtemp writes the final name into this array, so it cannot be a string literal.
    char t[] = "/tmp/mfilterXXXXXX";
    dir = mkdtemp(t);
    ovc_clear();
    ovc_emsg([](const char *) {}, [](const char *) {}, [](const char *) {});
    write_file(path("test.conf"), "work_path " + dir + "/\nhost_domain filter.example\n");
    // A fatal failure here skips the test body, though TearDown still runs.
    ASSERT_EQ(ovc_read(path("test.conf").c_str()), 0) << ovc_serrors();
    // The records are globals shared by all tests, so each test starts by emptying them.
    messages.clear();
    reports.clear();
    report_texts.clear();
    copies.clear();
    dfilter_emsg(record);
    dfilter_imsg(record);
    dfilter_add_fwd_hook = add_copy;
    dfilter_send_hook = record_report;
    df_set_session("127.0.0.9", "<sender@remote.example>", 0);
}

void Filter::TearDown()
{
    dfilter_emsg(nullptr);
    dfilter_imsg(nullptr);
    std::string cmd = "rm -rf " + dir;
    ASSERT_EQ(system(cmd.c_str()), 0);
}

// Overwrites the same rules file each time. The caller owns the returned program and frees it with
// dfilter_free; null means the compile failed.
FPROG *Filter::compile(const std::string &rules)
{
    write_file(path("mfilter.rul"), rules);
    return dfilter_compile(path("mfilter.rul").c_str());
}

Chain::Chain(const std::vector<std::string> &addrs)
{
    // tail points at the link to fill next, which keeps the order of addrs and needs no special
    // case for the first node.
    fwddata **tail = &first;
    for (const std::string &a : addrs) {
        *tail = new fwddata{};
        (*tail)->path = a;
        (*tail)->rcpt = a;
        tail = &(*tail)->next;
    }
}

Chain::~Chain()
{
    while (first) {
        // Read before the delete, after which the node's next is gone.
        fwddata *n = first->next;
        delete first;
        first = n;
    }
}

fwddata *Chain::at(int i) const
{
    // Position 0 is the first node; a position past the end gives null.
    fwddata *f = first;
    while (f && i-- > 0) f = f->next;
    return f;
}

} // namespace mft
