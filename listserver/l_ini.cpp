// The list server's reader of the shared configuration file: only the keys
// of its own table, the first value of each, trimmed and without one
// trailing slash; a key the file does not set has the default of the shared
// key table (so use_flock is true unless set, as for the SMTP server that
// writes the drops). The log level follows corvel_loglvl (else the shared
// table's corvel_log_level) after each read.
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "l_lib.h"
#include "list.h"

static const char *const ini_names[I_COUNT] = {
    "corvel_loglvl", "corvel_rotate", "corvel_domain", "corvel_names", "corvel_web_abs",
    "corvel_web_rel", "host_domain", "orvane_path", "corvel_path", "log_path",
    "sentrel_path", "drop_path", "work_path", "corvel_smtp_host", "hash_spool",
    "corvel_backup_size", "corvel_accept_from_request", "lock_fcntl", "invalid_chars",
    "corvel_log_data", "corvel_nolisten", "corvel_separate_logs", "corvel_port",
    "corvel_bind", "corvel_drop_path", "corvel_log_level", "lock_id", "use_flock",
    "bounce_days", "bounce_count", "hold_days", "bind_in"};

// The defaults of these keys in the shared key table (ov_conf), which the
// list server does not link; tests/listserver checks that they agree.
static const char *const ini_defaults[I_COUNT] = {
    "", "60000", "", "", "", "", "127.0.0.1", "", "", "", "./sentrel/", "./mail/", "./work/",
    "", "0", "", "false", "false", "", "false", "", "", "", "", "", "info", "", "true",
    "14", "1", "14", ""};

static std::string ini_values[I_COUNT];
static bool ini_isset[I_COUNT];
static const std::string empty_value;

int ini_find(const std::string &name)
{
    for (int i = 0; i < I_COUNT; i++)
        if (strcmpnc(name, ini_names[i]) == 0) return i;
    return -1;
}

const std::string &ini_get(int key)
{
    if (key < 0 || key >= I_COUNT) return empty_value;
    return ini_values[key];
}

int ini_true(int key) { return ini_get(key).find("true") != std::string::npos; }

const char *ini_default(int key)
{
    if (key < 0 || key >= I_COUNT) return "";
    return ini_defaults[key];
}

const char *ini_getname(int key)
{
    if (key < 0 || key >= I_COUNT) return "!unknown ini setting!";
    return ini_names[key];
}

void ini_set(int key, const std::string &value)
{
    if (key < 0 || key >= I_COUNT) return;
    ini_values[key] = value;
    ini_isset[key] = !value.empty();
}

void ini_free()
{
    for (int i = 0; i < I_COUNT; i++) {
        ini_values[i].clear();
        ini_isset[i] = false;
    }
}

// Removes one trailing "/" or "\".
static void trim_slash(std::string &s)
{
    if (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.pop_back();
}

long ini_num(int key)
{
    const std::string &v = ini_get(key);
    char *end = nullptr;
    long n = strtol(v.c_str(), &end, 10);
    if (v.empty() || *end) n = atol(ini_default(key));
    return n;
}

// Gives every key the file did not set its table default.
static void ini_apply_defaults()
{
    for (int i = 0; i < I_COUNT; i++) {
        if (ini_isset[i] || !*ini_defaults[i]) continue;
        ini_values[i] = ini_defaults[i];
        trim_slash(ini_values[i]);
    }
}

// Applies the level keys to the logger.
static void ini_apply_level()
{
    const std::string &lvl = ini_get(I_LOGLVL).empty() ? ini_get(I_LOG_LEVEL) : ini_get(I_LOGLVL);
    log_set(lvl.c_str());
}

int ini_read(const std::string &file)
{
    std::ifstream in(file);
    if (!in) {
        emsg("Unable to find ini file in  {%s} ", file.c_str());
        return 0;
    }
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() > 998) line.resize(998);
        size_t b = line.find_first_not_of(" \t");
        if (b == std::string::npos) continue;
        size_t e = line.find_first_of(" \t", b);
        std::string key = line.substr(b, e == std::string::npos ? std::string::npos : e - b);
        if (key[0] == '#') continue;
        int k = ini_find(trim_spaces(key));
        if (k < 0 || ini_isset[k]) continue;
        std::string value = e == std::string::npos ? "" : trim_spaces(line.substr(e));
        trim_slash(value);
        if (value.empty()) continue;
        ini_values[k] = value;
        ini_isset[k] = true;
    }
    ini_apply_defaults();
    ini_apply_level();
    return 1;
}

int ini_reload(const std::string &file)
{
    // An unreadable file keeps the values in use: blanking every path would
    // leave the pid file, exit marker and logs without a directory.
    std::ifstream probe(file);
    if (!probe) {
        emsg("Unable to find ini file in  {%s} ", file.c_str());
        return 0;
    }
    probe.close();
    ini_free();
    return ini_read(file);
}

void ini_checks()
{
    const std::string &v = ini_get(I_ROTATE);
    if (v.empty()) return;
    long n = atol(v.c_str());
    if (n >= 60000)
        dmsg("%s is set to  %ld bytes.", ini_getname(I_ROTATE), n);
    else
        imsg("%s is less than the minimum setting of %d bytes, will use minimum.\n",
             ini_getname(I_ROTATE), 60000);
}
