// List definitions: the reader of "lists.dat" in corvel_path, the list set
// (in the reverse order of the file), option access and the addresses and
// limits derived from a list's options.
#include <cstdlib>
#include <fstream>

#include "corvel.h"
#include "l_lib.h"
#include "list.h"

// Loads list definitions into the global set and answers questions about them. read_lists turns
// each "list" line into a new List, stores the option lines after it by index, and finishes with
// lists_prepare, which sets up directories, counters and throttles. Later queries go through
// l_str, which also accepts a null list, and build addresses, limits and moderator checks from the
// raw text at each call. For the address functions a null list stands for the server itself.
// Reloading destroys all List objects, so pointers to them must not be kept across it.
static const char *const list_option[L_OPT_COUNT] = {
    "list", "path", "archive", "quota", "reply_to_user", "max_size", "from_list",
    "moderator", "status_interval", "subject_prefix", "access_join", "access_put",
    "access_get", "access_who", "access_post", "access_overwrite", "web_abs", "web_rel",
    "web", "bounce_remove", "digest_only", "digest_days", "digest", "domain", "title",
    "invisible", "access_leave", "password", "join_cookie", "from", "footer",
    "max_per_user", "list_global", "skip_postmaster_check", "skip_mailer_check",
    "forward_from_user", "footer_html", "join_cookie_subject", "access_block",
    "log_bounce", "max_users", "no_welcome_message", "no_processed_message",
    "language_file", "text_digest", "send_faster", "to_user", "throttle_hourly"};

std::list<List> lists;
std::string lists_drop_path;
static const std::string no_value;
static int approved_mod = 0;

// The index returned is also the position in List::values, so list_option must keep the same order
// as the L_ constants. Case is ignored; an unknown name gives -1.
int list_ini_find(const std::string &name)
{
    for (int i = 0; i < L_OPT_COUNT; i++)
        if (strcmpnc(name, list_option[i]) == 0) return i;
    return -1;
}

// Joins repeated options with a comma: "a" and then "b" become "a,b". Each side is cut to 200
// characters, which bounds the result at 401.
std::string list_addvalue(const std::string &old, const std::string &add)
{
    return old.substr(0, 200) + "," + add.substr(0, 200);
}

List *list_top() { return lists.empty() ? nullptr : &lists.front(); }

// New lists go to the front, so of two definitions with the same name the later one in the file is
// found.
List *list_find_name(const std::string &name)
{
    for (List &l : lists)
        if (strcmpnc(l.values[L_LIST], name) == 0) return &l;
    return nullptr;
}

std::string lists_file() { return ini_get(I_CORVEL_PATH) + "/lists.dat"; }

// List names become directory names in file_alist, so separators, ".." and control characters are
// refused. An empty name passes here; read_lists tests for it separately.
bool list_name_unsafe(const std::string &name)
{
    if (name.find_first_of("/\\") != std::string::npos) return true;
    if (name.find("..") != std::string::npos) return true;
    for (char c : name)
        if ((unsigned char)c < 32 || c == 127) return true;
    return false;
}

void list_free()
{
    lists.clear();
    lists_drop_path.clear();
}

// The logged form of a lists.dat line: a password value is hidden.
static std::string shown_line(const std::string &line, int opt)
{
    if (opt != L_PASSWORD) return line;
    size_t b = line.find_first_not_of(" \t");
    size_t e = line.find_first_of(" \t", b);
    // Keeps the option word and the one blank after it: "password abc" is logged as "password
    // ********".
    return e == std::string::npos ? line : line.substr(0, e + 1) + "********";
}

// Applies the domain part of each name, creates the list directories,
// reads their counter files and resets their throttles.
static void lists_prepare()
{
    for (List &l : lists) {
        size_t at = l.values[L_LIST].find('@');
        // A domain in the list name replaces the value of a "domain" option. It needs no further
        // check, since read_lists has already tested the whole name.
        if (at != std::string::npos) l.values[L_DOMAIN] = l.values[L_LIST].substr(at + 1);
    }
    for (List &l : lists) {
        create_dir(file_alist(&l, ""));
        list_read_info(&l);
    }
    time_t now = time(nullptr);
    for (List &l : lists) throttle_reset(&l, 1, now);
}

// Adds to the present set without clearing it; list_reload frees the old lists first. Returns 0
// only when the file cannot be opened.
int read_lists(const std::string &file)
{
    std::ifstream in(file);
    if (!in) {
        emsg("Unable to find ini file in  {%.200s} ", file.c_str());
        return 0;
    }
    List *cur = nullptr;
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() > 998) line.resize(998);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t b = line.find_first_not_of(" \t");
        if (b == std::string::npos) {
            dmsg("lists.dat-->%.200s", line.c_str());
            continue;
        }
        size_t e = line.find_first_of(" \t", b);
        std::string word = line.substr(b, e == std::string::npos ? std::string::npos : e - b);
        int opt = word[0] == '#' ? -1 : list_ini_find(word);
        // "drop_path" belongs to no list and is not in list_option, so it is taken here, in exact
        // case, before the negative opt skips the line. Only its first word is kept.
        if (word == "drop_path" && e != std::string::npos) {
            std::string v = trim_spaces(line.substr(e + 1));
            v = v.substr(0, v.find_first_of(" \t"));
            if (!v.empty()) lists_drop_path = v;
        }
        dmsg("lists.dat-->%.200s", shown_line(line, opt).c_str());
        if (opt < 0) continue;
        std::string value = e == std::string::npos ? "" : trim_spaces(line.substr(e + 1));
        if (opt == L_LIST) {
            imsg("Found List (%.200s)", value.c_str());
            if (value.empty() || list_name_unsafe(value)) {
                emsg("Skipping list with an empty or unsafe name (%.200s)", value.c_str());
                // With no current list, the options that follow are ignored until the next "list"
                // line instead of landing in the previous list.
                cur = nullptr;
                continue;
            }
            lists.emplace_front();
            cur = &lists.front();
            cur->values[L_LIST] = value;
            continue;
        }
        if (!cur || value.empty()) continue;
        std::string &v = cur->values[opt];
        v = v.empty() ? value : list_addvalue(v, value);
    }
    // A domain may reach file names too; a list with an unsafe one is dropped.
    for (auto it = lists.begin(); it != lists.end();) {
        if (list_name_unsafe(it->values[L_DOMAIN])) {
            emsg("Skipping list with an unsafe domain (%.200s)", it->values[L_LIST].c_str());
            it = lists.erase(it);
        } else {
            ++it;
        }
    }
    lists_prepare();
    return 1;
}

int list_reload(const std::string &file)
{
    // Must run before list_free, while the lists still exist; lists_prepare calls list_read_info
    // for the new ones.
    for (List &l : lists) list_write_info(&l);
    list_free();
    return read_lists(file);
}

// Returns a reference, so the fallback is the static no_value rather than a temporary that would
// dangle.
const std::string &l_str(const List *l, int opt)
{
    if (!l || opt < 0 || opt >= L_OPT_COUNT) return no_value;
    return l->values[opt];
}

int l_true(const List *l, int opt) { return l_str(l, opt).find("true") != std::string::npos; }

// Not the opposite of l_true: an unset option gives 0 in both, while a value such as "admin" gives
// 0 there and 1 here. Both tests are case-sensitive.
int l_notfalse(const List *l, int opt)
{
    const std::string &v = l_str(l, opt);
    return !v.empty() && v.find("false") == std::string::npos;
}

// "20k" gives 20000 and "2m" gives 2000000. Only lower-case suffixes count, and text without a
// leading number gives 0.
long count_value(const std::string &v)
{
    long n = atol(v.c_str());
    if (v.find('m') != std::string::npos) return n * 1000000;
    if (v.find('k') != std::string::npos) return n * 1000;
    return n;
}

long l_num(const List *l, int opt) { return count_value(l_str(l, opt)); }

std::string l_nameonly(const List *l)
{
    const std::string &n = l_str(l, L_LIST);
    return n.substr(0, n.find('@'));
}

// Falls back from the list's own domain to the two configured ones; a null list starts at the
// second step.
std::string list_domain(const List *l)
{
    std::string d = l_str(l, L_DOMAIN);
    if (d.empty()) d = ini_get(I_DOMAIN);
    if (d.empty()) d = ini_get(I_HOST_DOMAIN);
    return d.substr(0, 200);
}

std::string list_email(const List *l)
{
    std::string d = list_domain(l);
    if (!l) return "listserv@" + d;
    std::string from = l_str(l, L_FROM).substr(0, 200);
    if (!from.empty()) return from.find('@') != std::string::npos ? from : from + "@" + d;
    std::string name = l_str(l, L_LIST).substr(0, 200);
    return name.find('@') != std::string::npos ? name : name + "@" + d;
}

std::string list_request(const List *l)
{
    std::string d = list_domain(l);
    if (!l) return "listserv@" + d;
    std::string from = l_str(l, L_FROM).substr(0, 200);
    if (!from.empty())
        return from.find('@') != std::string::npos ? from : from + "-request@" + d;
    return l_nameonly(l).substr(0, 200) + "-request@" + d;
}

std::string list_bounce(const List *l)
{
    std::string d = list_domain(l);
    if (!l) return "listserv-bounce@" + d;
    return l_nameonly(l).substr(0, 200) + "-bounce@" + d;
}

// The option counts thousands of bytes: "50" gives 50000. Unset, zero or negative gives 40000.
long list_max_size(const List *l)
{
    long k = l_num(l, L_MAX_SIZE);
    return k <= 0 ? 40000 : k * 1000;
}

// An explicit 0 is kept as 0; only an unset or negative value gives 200.
long max_per_hour(const List *l)
{
    if (l_str(l, L_MAX_PER_USER).empty()) return 200;
    long n = l_num(l, L_MAX_PER_USER);
    return n < 0 ? 200 : n;
}

void list_setmod(int on) { approved_mod = on; }

// While list_setmod has the flag on, every address counts as a moderator of every list. Otherwise
// at most 95 non-empty entries are compared, ignoring case.
int list_ismod(const List *l, const std::string &address)
{
    if (approved_mod) return 1;
    std::string mods = strlwr(l_str(l, L_MODERATOR));
    int n = 0;
    size_t p = 0;
    while (p < mods.size() && n < 95) {
        size_t e = mods.find_first_of(", \t", p);
        std::string entry = mods.substr(p, e == std::string::npos ? std::string::npos : e - p);
        // p moves on before the empty test, so the continue for doubled separators cannot loop
        // forever.
        p = e == std::string::npos ? mods.size() : e + 1;
        if (entry.empty()) continue;
        n++;
        if (strcmpnc(fix_email(entry), address) == 0) return 1;
    }
    return 0;
}

std::string file_alist(const List *l, const std::string &name)
{
    return ini_get(I_CORVEL_PATH) + "/" + fixdots(l_str(l, L_LIST)) + "/" + name;
}
