// libFuzzer harness of the mbox drop writer of local delivery: each input
// is a stored message (dot-stuffed lines with line feeds, as the work file
// holds it). It is delivered twice into an empty drop file (the second
// time from its middle line on, from the null sender), the drop is read back and decoded as an
// mboxrd mailbox by rules of the drop format, independently of the writer:
// separator lines, the empty line between messages, one ">" taken from
// quoted "From " lines; each decoded message must be the stored one with
// one leading dot removed per line, the long Date line cut and the
// missing header lines added at the end of the header. A mismatch aborts,
// so that the fuzzer reports the input.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <strings.h>
#include <vector>

#include "fuzz_tree.h"
#include "ov_conf/ov_conf.h"
#include "dotlock.h"
#include "deliver.h"
#include "domains.h"
#include "trelk/core/log.h"
#include "maillib.h"
#include "monitor.h"
#include "orvane.h"
#include "dns.h"
#include "lookup.h"
#include "tcp.h"

namespace fs = std::filesystem;

namespace {

// The senders of the two messages: a path, then the null path (whose
// separator is "From" and three blanks).
const char *const REVPATH[2] = {"<s@client.example>", "<>"};
const char *const SENDER[2] = {"s@client.example", ""};
// The recipient's domain is the primary host domain: no Received rewrite.
const char *const RCPT = "<bob@main.example>";

std::string root, drop, work_file;

// One expected line: the exact text, or for an added line with a fresh
// value (message id, date) the text it starts with.
struct Want {
    std::string text;
    bool prefix;
};

std::vector<std::string> split_lines(const std::string &s)
{
    std::vector<std::string> out;
    size_t p = 0;
    while (p < s.size()) {
        size_t e = s.find('\n', p);
        if (e == std::string::npos) e = s.size();
        out.push_back(s.substr(p, e - p));
        p = e + 1;
    }
    return out;
}

bool starts(const std::string &s, const char *head) { return s.compare(0, strlen(head), head) == 0; }
bool starts_nocase(const std::string &s, const char *head) { return strncasecmp(s.c_str(), head, strlen(head)) == 0; }

// The message the drop must hold for a stored message, by the drop rules.
std::vector<Want> expected(const std::string &stored, const char *revpath)
{
    std::vector<Want> out;
    bool header = true, id = false, rp = false, date = false, rcpt = false;
    for (std::string l : split_lines(stored)) {
        if (header && l.empty()) {
            header = false;
            if (!id) out.push_back({"Message-ID: <", true});
            if (!rp) out.push_back({std::string("Return-Path: ") + revpath, false});
            if (!date) out.push_back({"Date: ", true});
            if (!rcpt) out.push_back({std::string("X-Rcpt-To: ") + RCPT, false});
        } else if (header) {
            if (starts_nocase(l, "Message-ID:")) id = true;
            else if (starts_nocase(l, "Return-Path:")) rp = true;
            else if (starts(l, "X-Rcpt-To:")) rcpt = true;
            else if (starts(l, "Date:")) {
                date = true;
                if (l.size() > 64) l.resize(64);
            }
        }
        if (!l.empty() && l[0] == '.') l.erase(0, 1);
        out.push_back({l, false});
    }
    return out;
}

// An mboxrd "From " line that was quoted: one or more '>' before "From ".
bool quoted_from(const std::string &l)
{
    size_t p = l.find_first_not_of('>');
    return p != std::string::npos && p > 0 && l.compare(p, 5, "From ") == 0;
}

// The separator line of message n: "From ", its sender, two blanks and a
// 24-character date.
bool separator_ok(const std::string &l, size_t n)
{
    if (n > 1) return false;
    std::string head = std::string("From ") + SENDER[n] + "  ";
    return starts(l, head.c_str()) && l.size() == head.size() + 24;
}

[[noreturn]] void mismatch(const char *what, size_t msg, size_t line, const std::string &got, const std::string &want)
{
    fprintf(stderr, "fuzz_mbox: %s (message %zu, line %zu)\n  got:  [%s]\n  want: [%s]\n", what, msg, line,
            got.c_str(), want.c_str());
    abort();
}

// Decodes the drop into messages: lines of each, quoting undone.
std::vector<std::vector<std::string>> decode(const std::string &text)
{
    if (text.empty() || text.back() != '\n') mismatch("drop does not end with a line feed", 0, 0, "", "");
    std::vector<std::vector<std::string>> msgs;
    for (const std::string &l : split_lines(text)) {
        if (starts(l, "From ")) {
            if (!separator_ok(l, msgs.size())) mismatch("bad separator line", msgs.size(), 0, l, "From <sender>  <date>");
            if (!msgs.empty()) {
                // The empty line written before a separator belongs to no message.
                if (msgs.back().empty() || !msgs.back().back().empty())
                    mismatch("no empty line before a separator", msgs.size(), 0, "", "");
                msgs.back().pop_back();
            }
            msgs.emplace_back();
            continue;
        }
        if (msgs.empty()) mismatch("drop does not begin with a separator", 0, 0, l, "");
        msgs.back().push_back(quoted_from(l) ? l.substr(1) : l);
    }
    return msgs;
}

void compare(const std::vector<std::string> &got, const std::vector<Want> &want, size_t msg)
{
    for (size_t i = 0; i < got.size() || i < want.size(); i++) {
        if (i >= got.size()) mismatch("line missing", msg, i, "", want[i].text);
        if (i >= want.size()) mismatch("line in excess", msg, i, got[i], "");
        bool ok = want[i].prefix ? starts(got[i], want[i].text.c_str()) && got[i].size() > want[i].text.size()
                                 : got[i] == want[i].text;
        if (!ok) mismatch("line differs", msg, i, got[i], want[i].text);
    }
}

std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Writes the work file and appends it to the drop; the writer's result.
int deliver(const std::string &stored, const char *revpath)
{
    std::ofstream(work_file, std::ios::binary | std::ios::trunc) << stored;
    return cmd_deliver_mail(drop.c_str(), "bob", work_file.c_str(), revpath, "bob@main.example", 0, 0, 1, RCPT, 0,
                            0, 0);
}

void remove_tree() { fs::remove_all(root); }

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    root = fuzz_tree("mbox");
    for (const char *d : {"work", "log", "mail"}) fs::create_directories(root + "/" + d);
    std::string conf = root + "/test.conf";
    std::ofstream(conf) << "work_path " << root << "/work/\nlog_path " << root << "/log/\ntrelk_path " << root
                        << "/\ndrop_path " << root << "/mail/\nhost_domain main.example\n";
    // The engine, the lookup pool and the resolver, as the start-up installs them.
    trelk_engine = tcp_engine_ops;
    trelk_lookup = lookup_pool_ops;
    trelk_resolver = dns_resolver_ops;
    fd_init();
    ovc_emsg([](const char *) {}, [](const char *) {}, [](const char *) {});
    if (ovc_read(conf.c_str()) != 0) abort();
    msg_init();
    lib_prepdomtable(1);
    logfile = fopen("/dev/null", "w");
    noprintf = 1;
    drop = root + "/mail/bob";
    work_file = root + "/work/m_7.tmp";
    atexit(remove_tree);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string a((const char *)data, size);
    if (a.empty() || a.back() != '\n') a.push_back('\n'); // the stored form ends every line
    size_t half = a.find('\n', a.size() / 2);
    std::string b = half + 1 < a.size() ? a.substr(half + 1) : a;
    unlink(drop.c_str());
    if (deliver(a, REVPATH[0]) != DLV_OK || deliver(b, REVPATH[1]) != DLV_OK) {
        fprintf(stderr, "fuzz_mbox: delivery failed\n");
        abort();
    }
    std::vector<std::vector<std::string>> msgs = decode(slurp(drop));
    if (msgs.size() != 2) mismatch("wrong number of messages", msgs.size(), 0, "", "2");
    compare(msgs[0], expected(a, REVPATH[0]), 0);
    compare(msgs[1], expected(b, REVPATH[1]), 1);
    unlink(drop.c_str());
    return 0;
}
