// The list server's configuration keys (read through the configuration
// library), the list definitions of "lists.dat", the subscriber
// file "users.lst" and the per-list counter file "info.dat". Used by every
// module of corvel.
#pragma once

#include <ctime>
#include <deque>
#include <list>
#include <string>

// The list server's own names for its keys and lookups live in namespace
// corvel, apart from the configuration library's (which has an ini_get of
// its own); so do its names that other programs' libraries also define
// (language table, signals, file check, address cleaning, lower case and
// case-blind compare, wildcard match, the drop name, statistics, the watch
// file path, the admin port's start, wait and word splitter). The directive
// below lets its modules name them unqualified.
namespace corvel {

// Keys of the shared configuration file that the list server reads; the
// position is the key's number.
enum IniKey {
    I_LOGLVL = 0, I_ROTATE, I_DOMAIN, I_NAMES, I_WEB_ABS, I_WEB_REL, I_HOST_DOMAIN,
    I_ORVANE_PATH, I_CORVEL_PATH, I_LOG_PATH, I_SENTREL_PATH, I_DROP_PATH, I_WORK_PATH,
    I_SMTP_HOST, I_HASH_SPOOL, I_BACKUP_SIZE, I_ACCEPT_FROM_REQUEST, I_LOCK_FCNTL,
    I_INVALID_CHARS, I_LOG_DATA, I_NOLISTEN, I_SEPARATE_LOGS, I_PORT, I_BIND, I_DROP_PATH2,
    I_LOG_LEVEL,  // corvel_log_level of the shared key table, second choice for the level
    I_LOCK_ID, I_USE_FLOCK,  // the drop locks of the takeover
    I_BOUNCE_DAYS, I_BOUNCE_COUNT, I_HOLD_DAYS,  // bounce counting and held posts
    I_BIND_IN,  // the local address of the admin port (127.0.0.1 when unset)
    I_COUNT
};

int ini_read(const std::string &file);
int ini_reload(const std::string &file);
void ini_free();
int ini_find(const std::string &name);
const std::string &ini_get(int key);
int ini_true(int key);
const char *ini_getname(int key);
// The shared key table's default of a key ("" when it has none).
const char *ini_default(int key);
// A key's value as a number, its default when the value is not one.
long ini_num(int key);
// Logs the warnings of the last read, then checks corvel_rotate.
void ini_checks();
// Test hook: sets one value directly.
void ini_set(int key, const std::string &value);

} // namespace corvel
using namespace corvel;

// List options of "lists.dat" (`list_option`); the position indexes
// List::values.
enum ListOpt {
    L_LIST = 0, L_PATH, L_ARCHIVE, L_QUOTA, L_REPLY_TO_USER, L_MAX_SIZE, L_FROM_LIST,
    L_MODERATOR, L_STATUS_INTERVAL, L_SUBJECT_PREFIX, L_ACCESS_JOIN, L_ACCESS_PUT,
    L_ACCESS_GET, L_ACCESS_WHO, L_ACCESS_POST, L_ACCESS_OVERWRITE, L_WEB_ABS, L_WEB_REL,
    L_WEB, L_BOUNCE_REMOVE, L_DIGEST_ONLY, L_DIGEST_DAYS, L_DIGEST, L_DOMAIN, L_TITLE,
    L_INVISIBLE, L_ACCESS_LEAVE, L_PASSWORD, L_JOIN_COOKIE, L_FROM, L_FOOTER,
    L_MAX_PER_USER, L_LIST_GLOBAL, L_SKIP_POSTMASTER_CHECK, L_SKIP_MAILER_CHECK,
    L_FORWARD_FROM_USER, L_FOOTER_HTML, L_JOIN_COOKIE_SUBJECT, L_ACCESS_BLOCK,
    L_LOG_BOUNCE, L_MAX_USERS, L_NO_WELCOME_MESSAGE, L_NO_PROCESSED_MESSAGE,
    L_LANGUAGE_FILE, L_TEXT_DIGEST, L_SEND_FASTER, L_TO_USER, L_THROTTLE_HOURLY,
    L_OPT_COUNT
};

// Subscriber record `USER`.
struct User {
    std::string name;   // the address
    std::string full;   // full name
    std::string pass;   // join cookie
    int isdigest = 0;
    int disabled = 0;
    int isholiday = 0;
};
// A subscriber chain; the front is the chain's first record.
using UserChain = std::deque<User>;

enum { STATS_KINDS = 7, STATS_MAX = 20 };
extern const char *const stats_names[STATS_KINDS];

// List record `LIST`.
struct List {
    std::string values[100];
    time_t users_time = 0;
    bool users_cached = false;
    UserChain users;
    int upto = 0;
    int stats_n[STATS_MAX] = {};
    int stats_k[STATS_MAX] = {};
    int current_users = 0;
    int throttle_messages_sent = 0;
    time_t throttle_time_reset = 0;
};

// The list set, in the reverse order of "lists.dat".
extern std::list<List> lists;
// The last "drop_path" line of "lists.dat" (its first word), "" when none.
extern std::string lists_drop_path;

int read_lists(const std::string &file);
int list_reload(const std::string &file);
void list_free();
int list_ini_find(const std::string &name);
std::string list_addvalue(const std::string &old, const std::string &add);
List *list_top();
List *list_find_name(const std::string &name);
// Path of "lists.dat" in corvel_path.
std::string lists_file();

// Option access; a null list has every option unset.
const std::string &l_str(const List *l, int opt);
int l_true(const List *l, int opt);
int l_notfalse(const List *l, int opt);
long l_num(const List *l, int opt);
// A count with the multiplier letters "m" and "k".
long count_value(const std::string &v);

std::string l_nameonly(const List *l);
std::string list_domain(const List *l);
std::string list_email(const List *l);
std::string list_request(const List *l);
std::string list_bounce(const List *l);
long list_max_size(const List *l);
long max_per_hour(const List *l);
void list_setmod(int on);
int list_ismod(const List *l, const std::string &address);
// Path of file name in the list's directory below corvel_path.
std::string file_alist(const List *l, const std::string &name);
// True when a list name or domain could leave its directory.
bool list_name_unsafe(const std::string &name);

// Subscribers.
std::string users_path(const List *l);
UserChain users_read(List *l);
int users_write(List *l, const UserChain &chain);
UserChain &list_users_read(List *l);
void list_users_set(List *l, UserChain chain);
void users_add(UserChain &chain, const std::string &address, const std::string &full,
               const std::string &cookie, int digest, int disabled, int holiday);
int users_del(UserChain &chain, const std::string &address);
User *users_find(UserChain &chain, const std::string &address);
UserChain users_normal(const UserChain &chain);
UserChain users_digest(const UserChain &chain);
// The line users_write writes for one subscriber.
std::string users_line(const User &u);
std::string email_shorten(const std::string &address);
int rough_match(const std::string &a, const std::string &b);

// Counter file and statistics.
int list_read_info(List *l);
int list_write_info(List *l);
namespace corvel {
void stats_add(List *l, int kind, long bytes);
} // namespace corvel
int l_current_users(const List *l);
void l_current_users_inc(List *l);
