// Product identity table with its built-in values and the overrides read
// once per process from the identity file "/etc/mail_server.id".
#include <cstdio>
#include <cstring>
#include <string>

#include "mailid.h"

// Keeps a table of identity values that starts from built-in ones and can be overridden by a file
// of "name value" lines. The names, built-ins and values share one index, so their order must stay
// the same. mailid_config loads the file on first use through mailid_init, while mailid_get loads
// just the built-ins; overrides show there once one of the other two has run.
static const char *const mailid_names[MAILID_COUNT] = {
    "config", "name", "name_lower", "url", "support_url", "support_email", "updates_url",
};
static const char *const mailid_builtin[MAILID_COUNT] = {
    "orvane.conf",
    "Orvane",
    "orvane",
    "http://www.orvane.org/",
    "http://www.orvane.org/install.html",
    "support@orvane.org",
    "http://www.orvane.org/updates.html",
};
static std::string mailid_value[MAILID_COUNT];
static bool mailid_done = false;
// Each mailid_root or mailid_config call overwrites it, so callers must copy a result they want to
// keep.
static std::string mailid_buf; // mailid_root's result

const char *mailid_idfile = "/etc/mail_server.id";

void mailid_reset()
{
    for (int i = 0; i < MAILID_COUNT; i++) mailid_value[i] = mailid_builtin[i];
    // Lets the next mailid_config read the file again.
    mailid_done = false;
}

// Applies one identity-file line: "name value".
static void mailid_line(char *bf)
{
    const char *sep = " \t\r\n";
    char *save = nullptr;
    char *name = strtok_r(bf, sep, &save);
    char *value = name ? strtok_r(nullptr, sep, &save) : nullptr;
    // Blank lines, comments and names without a value are skipped; words after the value are
    // ignored.
    if (!name || !value || name[0] == '#') return;
    std::string n(name, strnlen(name, 200)), v(value, strnlen(value, 200));
    for (int i = 0; i < MAILID_COUNT; i++) {
        if (n == mailid_names[i]) {
            mailid_value[i] = v;
            return;
        }
    }
    printf("Invalid mail_server.id (%s %s)\n", n.c_str(), v.c_str());
}

int mailid_init()
{
    if (mailid_value[0].empty()) mailid_reset();
    // Set before opening, so mailid_config does not retry a missing file.
    mailid_done = true;
    FILE *f = fopen(mailid_idfile, "re");
    if (!f) return 1;
    char bf[1000];
    while (fgets(bf, 999, f)) mailid_line(bf);
    fclose(f);
    return 1;
}

const char *mailid_config()
{
    if (!mailid_done) mailid_init();
    return mailid_root(mailid_value[MAILID_CONFIG].c_str());
}

const char *mailid_get(int x)
{
    if (x < 0 || x >= MAILID_COUNT) return "";
    if (mailid_value[0].empty()) mailid_reset();
    return mailid_value[x].c_str();
}

const char *mailid_root(const char *fname)
{
    mailid_buf = std::string("/etc/") + (fname ? fname : "");
    if (mailid_buf.size() > 999) mailid_buf.resize(999);
    return mailid_buf.c_str();
}
