// Disabled users of the POP3 server (see disabled.h). The list holds the
// user index's names, whatever form of the name the manager typed; the
// list and the single name live in memory only and are lost at a restart.
#include "disabled.h"

#include <cstring>
#include <string>
#include <vector>

#include "log.h"
#include "ov_conf/ov_conf.h"
#include "server.h"
#include "users.h"

namespace {

enum { SINGLE_MAX = 511 };

std::vector<std::string> names; // newest first
std::string single_name;

} // namespace

int disable(const char *typed)
{
    std::string name = typed ? login_name(typed) : "";
    if (name.empty()) {
        log_info("can't disable '%s': no such user", typed ? typed : "");
        return 0;
    }
    for (const std::string &n : names)
        if (n == name) return 0;
    names.insert(names.begin(), name);
    log_info("user '%s' disabled", name.c_str());
    return 1;
}

int enable(const char *typed)
{
    if (!typed) return 0;
    std::string name = typed;
    bool listed = false;
    for (const std::string &n : names) listed = listed || n == name;
    if (!listed) name = login_name(typed); // another form of a listed user's name
    for (auto it = names.begin(); it != names.end(); ++it) {
        if (*it != name) continue;
        names.erase(it);
        log_info("user '%s' enabled", name.c_str());
        return 1;
    }
    return 0;
}

int disabled(const char *name)
{
    if (!name) return 0;
    if (ovc_true(C_NO_DISABLE)) {
        log_info("not reporting user '%s' as disabled", name);
        return 0;
    }
    if (!single_name.empty() && strncmp(single_name.c_str(), name, SINGLE_MAX) == 0) return 1;
    for (const std::string &n : names)
        if (n == name) return 1;
    return 0;
}

void single_disable(const char *name)
{
    if (!name || !*name) {
        single_name.clear();
        return;
    }
    single_name.assign(name, strnlen(name, SINGLE_MAX));
    log_info("disabled user '%s' with single_disable()", single_name.c_str());
}

void single_enable()
{
    log_info("enabled user '%s' with single_enable()", single_name.c_str());
    single_name.clear();
}

int disabled_count() { return (int)names.size(); }

void listdisabled(int c)
{
    tcp_write_s(c, "+OK %d disabled users:", (int)names.size());
    for (const std::string &n : names) tcp_write_s(c, "User %s disabled", n.c_str());
    tcp_write_s(c, ".");
}
