// Fuzz harness of the configuration file reader: one input is a main file
// followed by up to four include files, separated by lines "@@@@"; they are
// written as main.conf, inc1 .. inc4 into a private directory, which is the
// working directory while the input is handled (so "#include inc2" finds
// them). Every input is read with ovc_read, its values are walked in the
// first domains, then it is flattened with ovc_combine and the flat copy is
// read again: both reads must give the same values (the POP3 server's smart
// reload relies on it). The store is cleared after every read, so nothing
// of one input is left for the next.
#include <fcntl.h>
#include <sys/stat.h>
#include <strings.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ov_conf/ov_conf.h"
#include "ov_conf/ovc_internal.h"

namespace {

const char *const SEPARATOR = "\n@@@@\n";
const int MAX_INCLUDES = 4;
// Includes nest ten deep, so k include lines can mean k^10 file reads: the
// harness keeps the fan-out to 2^10 reads and the domain count near the
// default limit, which keeps one input in milliseconds and megabytes.
const int MAX_INCLUDE_LINES = 2;
const long MAX_VDOMAIN_VALUE = 4096;
// The flat copy, where no include line can name it (include names have no "/").
const char *const FLAT = "out/flat.conf";

std::string g_dir;
int g_home = -1; // the directory libFuzzer was started in, restored after every input

// Removes the private directory at exit.
void remove_dir()
{
    if (g_dir.empty()) return;
    for (const char *f : {"main.conf", "inc1", "inc2", "inc3", "inc4", FLAT})
        unlink((g_dir + "/" + f).c_str());
    rmdir((g_dir + "/out").c_str());
    rmdir(g_dir.c_str());
}

// Message callback: touches the whole text, which must be a C string.
void take_message(const char *text)
{
    volatile size_t n = strlen(text);
    (void)n;
}

// True when the input stays inside the harness's bounds: include names
// without "/" (only the private files, never devices or other files), at
// most MAX_INCLUDE_LINES include lines and no huge max_vdomain.
bool input_ok(const std::string &in)
{
    int includes = 0;
    size_t start = 0;
    while (start < in.size()) {
        size_t end = in.find('\n', start);
        if (end == std::string::npos) end = in.size();
        std::string line = in.substr(start, end - start);
        start = end + 1;
        for (size_t at = 0; (at = line.find('#', at)) != std::string::npos; at++) {
            if (strncasecmp(line.c_str() + at, "#include", 8) != 0) continue;
            if (++includes > MAX_INCLUDE_LINES || line.find('/') != std::string::npos) return false;
        }
        for (size_t at = 0; (at = line.find("max_vdomain", at)) != std::string::npos; at++) {
            const char *p = line.c_str() + at + 11;
            while (*p == ' ' || *p == '\t') p++;
            if (strtol(p, nullptr, 10) > MAX_VDOMAIN_VALUE || strlen(p) > 18) return false;
        }
    }
    return true;
}

// Writes the pieces of the input as the main file and the include files;
// include files the input does not give are removed.
void write_files(const std::string &in)
{
    std::vector<std::string> pieces;
    size_t start = 0;
    while ((int)pieces.size() < MAX_INCLUDES) {
        size_t at = in.find(SEPARATOR, start);
        if (at == std::string::npos) break;
        pieces.push_back(in.substr(start, at - start + 1));
        start = at + strlen(SEPARATOR);
    }
    pieces.push_back(in.substr(start));
    for (int i = 0; i <= MAX_INCLUDES; i++) {
        std::string name = i == 0 ? "main.conf" : "inc" + std::to_string(i);
        if (i >= (int)pieces.size()) {
            unlink(name.c_str());
            continue;
        }
        FILE *f = fopen(name.c_str(), "w");
        if (!f) abort();
        fwrite(pieces[i].data(), 1, pieces[i].size(), f);
        fclose(f);
    }
}

// Reads every value of every key in the current domain; the walk forward
// (which continues from the remembered position) and the walk backward
// (which starts again each time) must meet the same values.
void walk_domain()
{
    for (int k = 0; k < OVC_ROWS; k++) {
        take_message(ovc_get(k));
        take_message(ini_get(k));
        int n = ovc_n(k);
        if (ovc_n(k) != n) abort();
        std::vector<const char *> forward;
        for (int i = 0; i < n + 1 && i < 16; i++) forward.push_back(ovc_getn(k, i));
        for (int i = (int)forward.size() - 1; i >= 0; i--) {
            if (ovc_getn(k, i) != forward[i]) abort();
            if (forward[i]) take_message(forward[i]);
        }
        if (ovc_get_nodefault(k)) take_message(ovc_get_nodefault(k));
        (void)ovc_true(k);
        (void)ovc_bget(k);
        (void)ovc_kget(k);
        (void)ovc_mget(k);
        if ((ovc_flags(k) & (F_MULTI | F_COMMA_SEP)) == (F_MULTI | F_COMMA_SEP))
            take_message(ovc_get_list(k));
    }
}

// Every stored value of every key in every domain, and the read's result.
struct Snapshot {
    int rc = 0;
    std::vector<std::string> values;
    bool operator==(const Snapshot &o) const { return rc == o.rc && values == o.values; }
};

Snapshot snapshot(int rc)
{
    Snapshot s;
    s.rc = rc;
    for (int d = 0; d < ovs.nvdid; d++)
        for (int k = 0; k < C_LAST; k++)
            for (VN *p = ovc_head(k, d); p; p = p->n)
                s.values.push_back(std::to_string(d) + " " + ini[k].name + " " + p->v);
    return s;
}

// True when a message says an include was refused for its depth: the reader
// nests ten files deep and the flattening copy nine, so such inputs differ.
bool too_deep(const std::string &errors)
{
    return errors.find("Include level too deep") != std::string::npos;
}

// Empties the store and gives every input the same first array size.
void clear_store()
{
    ovc_clear();
    ovs.max_did = 100;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    const char *tmp = getenv("TMPDIR");
    std::string t = std::string(tmp && *tmp ? tmp : "/tmp") + "/orvfuzzconfXXXXXX";
    if (!mkdtemp(t.data())) abort();
    g_dir = t;
    if (mkdir((g_dir + "/out").c_str(), 0700) != 0) abort();
    g_home = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (g_home < 0) abort();
    atexit(remove_dir);
    // "printall" and fast mode print on standard output; libFuzzer reports on stderr.
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 1);
    ovc_emsg(take_message, take_message, take_message);
    clear_store();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string in((const char *)data, size);
    if (!input_ok(in)) return -1;
    if (chdir(g_dir.c_str()) != 0) abort();
    write_files(in);
    ov_set_nocheck(0);
    int rc = ovc_read("main.conf");
    if (rc < -1 || rc > 1) abort();
    if (ovc_get_did() != 0) abort(); // the reader leaves the global domain selected
    int domains = ovs.nvdid < 3 ? ovs.nvdid : 3;
    for (int d = 0; d < domains; d++) {
        if (!ovc_set_did(d)) abort();
        walk_domain();
    }
    ovc_set_did(0);
    for (int n = 0; n < 16 && ovc_getn(M_VDOMAIN, n); n++) take_message(ovc_getn(M_VDOMAIN, n));
    Snapshot direct = snapshot(rc);
    std::string errors = ovc_serrors();
    clear_store();

    int combined;
    while ((combined = ovc_combine(FLAT, "main.conf", -1)) == 0) {} // one line per call
    if (combined != 1) abort();
    errors += ovc_serrors();
    Snapshot flat = snapshot(ovc_read(FLAT));
    errors += ovc_serrors();
    clear_store();
    if (!too_deep(errors) && !(flat == direct)) abort(); // the flat copy reads differently
    if (fchdir(g_home) != 0) abort();
    return 0;
}
