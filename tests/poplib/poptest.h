// Shared helpers of the POP-side library tests: a temporary directory that
// removes itself, file helpers, and the recording fakes of the POP3 server's
// services (poptest.cpp, installed by its main) that stand in for the
// server in these programs.
#pragma once

#include <string>
#include <vector>

// A mkdtemp directory, removed with its contents at the end of the scope.
struct TmpDir {
    std::string path;
    TmpDir();
    ~TmpDir();
    std::string file(const std::string &name) const { return path + "/" + name; }
};

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &text);
bool exists(const std::string &path);
int file_mode(const std::string &path); // permission bits, -1 when missing

// True when s has the shape of pat: '9' a digit, '_' a digit or blank, 'A'
// an upper-case and 'a' a lower-case letter, '+' a plus or minus sign; any
// other character stands for itself.
bool fits(const std::string &s, const char *pat);
// The 12-character log stamp "dd hh:mm:ss " (day space-padded).
constexpr const char *STAMP = "_9 99:99:99 ";

// Runs /usr/bin/python3 -c prog with args; gives its standard output
// without the final newlines.
std::string run_python(const char *prog, const std::vector<std::string> &args);

// Writes a configuration file and loads it with the configuration library.
int load_conf(const TmpDir &d, const std::string &text);

// What the POP-side library asked of the fake POP3 server.
struct FakePop {
    std::vector<std::string> vpath, vdom; // lines given to vpath_add, add_vdomain
    std::vector<int> schan_n, achan_n;    // arguments of schan_init, achan_init
    int init_vdm_calls = 0, acache_calls = 0, poptimeout_calls = 0;
    int add_vdomain_result = 1;
    int pf_start19 = 0, pf_end19 = 0;
    std::string host = "mail.test.example";
    std::string ip = "127.0.0.9";
    int state = 0;
    std::vector<std::pair<int, std::string>> writes; // channel, data
    std::vector<int> noerrors;                       // tcp_write_noerrors flags in order
};
extern FakePop fake;
void fake_reset();

// Lines that reached live channel c, without "log " and the 12-character stamp.
std::vector<std::string> live_lines(int c = 0);
// True when some live line of channel 0 contains text.
bool logged(const std::string &text);
