// The list server's view of the shared configuration file, read by the
// configuration library like every other program of the suite (#include
// files, domain blocks, fallbacks and the same warnings): the keys of its
// own table, each the global value of the file or the key table's default,
// without one trailing slash. The values are copied so that the modules
// hold them as texts and the tests can set them. The log level follows
// corvel_loglvl (else corvel_log_level) after each read; the reader's
// warnings are logged by the next ini_checks.
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "l_lib.h"
#include "list.h"
#include "ov_conf.h"

namespace corvel {

// The configuration library's row of each of the list server's keys.
static const int ini_rows[I_COUNT] = {
    I_CORVEL_LOG_LVL, I_CORVEL_ROTATE, I_CORVEL_DOMAIN, I_CORVEL_NAMES, I_CORVEL_WEB_ABS,
    I_CORVEL_WEB_REL, M_DOMAIN, M_ORVANE_PATH, M_CORVEL_PATH, M_LOGPATH,
    M_SNPATH, M_DROPDIR, M_WORK, I_CORVEL_SMTP_HOST, M_HASH,
    I_CORVEL_BACKUP_SIZE, I_CORVEL_ACCEPT_FROM_REQUEST, M_LOCK_FCNTL, M_INVALID_CHARS,
    C_CORVEL_LOG_DATA, I_CORVEL_NOLISTEN, I_CORVEL_SEPARATE_LOGS, I_CORVEL_PORT,
    I_CORVEL_BIND, M_CORVEL_DROP, I_CORVEL_LOGLVL, M_LOCK_ID, M_USE_FLOCK,
    I_CORVEL_BOUNCE_DAYS, I_CORVEL_BOUNCE_COUNT, I_CORVEL_HOLD_DAYS, M_BIND_IN};

static std::string ini_values[I_COUNT];
static const std::string empty_value;

int ini_find(const std::string &name)
{
    for (int i = 0; i < I_COUNT; i++)
        if (strcmpnc(name, ovc_name(ini_rows[i])) == 0) return i;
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
    return ovc_default(ini_rows[key]);
}

const char *ini_getname(int key)
{
    if (key < 0 || key >= I_COUNT) return "!unknown ini setting!";
    return ovc_name(ini_rows[key]);
}

void ini_set(int key, const std::string &value)
{
    if (key < 0 || key >= I_COUNT) return;
    ini_values[key] = value;
}

void ini_free()
{
    for (std::string &v : ini_values) v.clear();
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

// The configuration library's messages of the last read, logged by
// ini_checks: at start-up the log is rotated after the first read, and
// the messages belong in the new log.
static std::vector<std::pair<int, std::string>> read_msgs;

static void keep_msg(int level, const char *text)
{
    std::string t = text ? text : "";
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
    read_msgs.push_back({level, t});
}
static void keep_error(const char *text) { keep_msg(2, text); }
static void keep_info(const char *text) { keep_msg(1, text); }
static void keep_debug(const char *text) { keep_msg(0, text); }

static void log_read_msgs()
{
    for (const auto &m : read_msgs) {
        if (m.first == 2) emsg("%s", m.second.c_str());
        else if (m.first == 1) imsg("%s", m.second.c_str());
        else dmsg("%s", m.second.c_str());
    }
    read_msgs.clear();
}

// Copies the global value (or default) of every key out of the library.
static void copy_values()
{
    ovc_set_did(0);
    for (int i = 0; i < I_COUNT; i++) {
        ini_values[i] = ovc_get(ini_rows[i]);
        trim_slash(ini_values[i]);
    }
}

// Applies the level keys to the logger.
static void ini_apply_level()
{
    const std::string &lvl = ini_get(I_LOGLVL).empty() ? ini_get(I_LOG_LEVEL) : ini_get(I_LOGLVL);
    log_set(lvl.c_str());
}

// True when the file can be opened for reading.
static bool readable(const std::string &file)
{
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    close(fd);
    return true;
}

int ini_read(const std::string &file)
{
    if (!readable(file)) {
        emsg("Unable to find ini file in  {%s} ", file.c_str());
        return 0;
    }
    ovc_emsg(keep_error, keep_info, keep_debug);
    ovc_clear();
    ovc_read(file.c_str());
    ovc_emsg(nullptr, nullptr, nullptr);
    copy_values();
    ini_apply_level();
    return 1;
}

int ini_reload(const std::string &file)
{
    // An unreadable file keeps the values in use: blanking every path would
    // leave the pid file, exit marker and logs without a directory.
    if (!readable(file)) {
        emsg("Unable to find ini file in  {%s} ", file.c_str());
        return 0;
    }
    ini_free();
    return ini_read(file);
}

void ini_checks()
{
    log_read_msgs();
    const std::string &v = ini_get(I_ROTATE);
    if (v.empty()) return;
    long n = atol(v.c_str());
    if (n >= 60000)
        dmsg("%s is set to  %ld bytes.", ini_getname(I_ROTATE), n);
    else
        imsg("%s is less than the minimum setting of %d bytes, will use minimum.\n",
             ini_getname(I_ROTATE), 60000);
}

} // namespace corvel
