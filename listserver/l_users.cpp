// Subscriber files "users.lst" (reader, writer, two-second cache, look-up
// with the rough address match) and the per-list counter file "info.dat"
// with the statistics kinds. Both files are replaced through a temporary
// name, fsync and rename, so a crash leaves the old or the new file whole.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "l_lib.h"
#include "list.h"

// Converts subscriber files to chains of User records and back, and keeps a list's counters.
// list_users_read hands out the chain held in the List and calls users_read when that is missing
// or too old. Callers change a chain with users_add and users_del and store it with users_write,
// whose lines users_read_tagged must be able to parse. stats_add changes memory alone, so its
// counts last once list_write_info has run; list_read_info brings them back. The position of a
// name here is the kind number used there.
const char *const stats_names[STATS_KINDS] = {
    "Received for list", "Sent to list members", "Bounces", "Requests Processed",
    "Looping Messages", "Newly Joined", "Newly Left"};

// A list with its own path has its file in a directory named after the list below that path;
// otherwise it lies in the list's usual directory.
std::string users_path(const List *l)
{
    std::string base = l_str(l, L_PATH);
    if (base.empty()) return file_alist(l, "users.lst");
    return base + "/" + fixdots(l_str(l, L_LIST)) + "/users.lst";
}

// Tab-separated fields of a line.
static std::vector<std::string> tab_fields(const std::string &line)
{
    std::vector<std::string> out;
    size_t p = 0;
    while (true) {
        size_t e = line.find('\t', p);
        // There is at least one field even for an empty line, which users_read relies on when it
        // takes fields[0].
        out.push_back(line.substr(p, e == std::string::npos ? std::string::npos : e - p));
        if (e == std::string::npos) break;
        p = e + 1;
    }
    return out;
}

// Reads one "u:" line into chain; false when its address is invalid.
static bool users_read_tagged(UserChain &chain, const std::vector<std::string> &fields)
{
    User u;
    int flags = 0;
    for (const std::string &f : fields) {
        // The value follows the two-character tag; a bare "f:" gives an empty value.
        std::string val = f.size() > 2 ? f.substr(2, 100) : "";
        if (f.compare(0, 2, "u:") == 0) u.name = val;
        else if (f.compare(0, 2, "f:") == 0) u.full = val;
        else if (f.compare(0, 2, "p:") == 0) u.pass = val;
        else if (f.compare(0, 2, "t:") == 0) flags = atoi(val.c_str());
        else emsg("Uknown user setting (%.200s)", f.c_str());
    }
    // Checked after the loop because the fields may come in any order.
    if (u.name.find('@') == std::string::npos) {
        emsg("Invalid address in password file");
        emsg("not reading in user {%.200s}", u.name.c_str());
        return false;
    }
    // Bits 1, 2 and 4 are digest, disabled and holiday: "t:5" sets digest and holiday. users_line
    // must use the same bits.
    users_add(chain, u.name, u.full, u.pass, flags & 1, flags & 2, flags & 4);
    return true;
}

// Reads an older-form line (address and name words); false without "@".
static bool users_read_old(UserChain &chain, const std::string &field)
{
    if (field.find('@') == std::string::npos) return false;
    std::string addr, full;
    std::istringstream ws(field);
    std::string w;
    while (ws >> w) {
        if (addr.empty() && w.find('@') != std::string::npos) {
            for (char c : w)
                if (c != '<' && c != '>' && c != '"' && c != '\'') addr += c;
        } else {
            full += (full.empty() ? "" : " ") + w;
        }
    }
    users_add(chain, addr.substr(0, 100), full.substr(0, 100), "", 0, 0, 0);
    return true;
}

// users_add puts each record in front, so the last line of the file comes first in the chain. A
// file that cannot be opened gives an empty chain and leaves current_users as it was.
UserChain users_read(List *l)
{
    std::string path = users_path(l);
    imsg("Reading users file %.200s", path.c_str());
    UserChain chain;
    std::ifstream in(path);
    if (!in) {
        imsg("Unable to read users file {%.200s} (%.200s)", path.c_str(), strerror(errno));
        return chain;
    }
    // Counting starts over with each read; otherwise the numbers of repeated reads would add up.
    if (l) l->current_users = 0;
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() > 998) line.resize(998);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::vector<std::string> fields = tab_fields(line);
        const std::string &first = fields[0];
        if (first.empty() || first[0] == '#') continue;
        if (first.compare(0, 2, "u:") == 0) {
            users_read_tagged(chain, fields);
            l_current_users_inc(l);
        } else if (users_read_old(chain, first)) {
            l_current_users_inc(l);
        }
    }
    return chain;
}

// A field value as written: at most 200 characters, no tab or line end
// that would split the record.
static std::string field_out(const std::string &v)
{
    std::string s = v.substr(0, 200);
    for (char &c : s)
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    return s;
}

std::string users_line(const User &u)
{
    // Digest and holiday together give 1 | 4 = 5, written as "t:5".
    int flags = (u.isdigest ? 1 : 0) | (u.disabled ? 2 : 0) | (u.isholiday ? 4 : 0);
    return "u:" + field_out(u.name) + "\tf:" + field_out(u.full) + "\tp:" + field_out(u.pass) +
           "\tt:" + std::to_string(flags) + "\n";
}

int users_write(List *l, const UserChain &chain)
{
    std::string path = users_path(l);
    imsg("Writing users file %.200s", path.c_str());
    std::string content;
    for (const User &u : chain) content += users_line(u);
    std::string dir, name;
    file_split(path, dir, name);
    // The temporary file lies in the same directory, since a rename cannot cross file systems.
    std::string tmp = dir + "/users.new";
    bool ok = file_replace(path, tmp, content);
    // A missing directory is the one failure worth a second try, after creating it.
    if (!ok && errno == ENOENT) {
        create_dir(path);
        ok = file_replace(path, tmp, content);
    }
    if (!ok) {
        imsg("Unable to write users file {%.200s} (%.200s)", path.c_str(), strerror(errno));
        if (l) {
            // The cached chain may hold changes that never reached the disk, so it is dropped and
            // the next list_users_read starts from the file.
            l->users.clear();
            l->users_cached = false;
        }
        return 0;
    }
    return 1;
}

// Returns a reference to the list's own chain, so changes made through it show in the cache. A
// later call may refresh the chain, which invalidates pointers from users_find.
UserChain &list_users_read(List *l)
{
    static UserChain none;
    if (!l) {
        // The chain for a null list is shared by such calls, so whatever an earlier caller put in
        // is removed.
        none.clear();
        return none;
    }
    time_t now = time(nullptr);
    // Whole seconds are compared: a chain read at 100 is still used at 102 and read again at 103.
    if (l->users_cached && now - l->users_time > 2) {
        l->users.clear();
        l->users_cached = false;
    }
    if (!l->users_cached) {
        l->users = users_read(l);
        l->users_cached = true;
        l->users_time = now;
    }
    return l->users;
}

void list_users_set(List *l, UserChain chain)
{
    if (!l) return;
    l->users = std::move(chain);
    // The read time is not renewed, so the next refresh can come soon and takes the file's
    // content; the chain should be on disk by then.
    l->users_cached = true;
}

void users_add(UserChain &chain, const std::string &address, const std::string &full,
               const std::string &cookie, int digest, int disabled, int holiday)
{
    User u;
    u.name = address;
    u.full = full;
    u.pass = cookie;
    u.isdigest = digest ? 1 : 0;
    u.disabled = disabled ? 1 : 0;
    u.isholiday = holiday ? 1 : 0;
    // The newest record goes in front, so users_find meets it before an older one with the same
    // address.
    chain.push_front(std::move(u));
}

int users_del(UserChain &chain, const std::string &address)
{
    for (auto it = chain.begin(); it != chain.end(); ++it)
        if (strcmpnc(it->name, address) == 0) {
            chain.erase(it);
            return 1;
        }
    return 0;
}

// Takes the first record that fits either test. The pointer leads into chain and is valid until
// records are added or removed.
User *users_find(UserChain &chain, const std::string &address)
{
    for (User &u : chain)
        if (strcmpnc(u.name, address) == 0 || rough_match(u.name, address)) return &u;
    return nullptr;
}

// Copies into a new chain in reverse order. Members on holiday or disabled appear neither here nor
// in users_digest.
UserChain users_normal(const UserChain &chain)
{
    UserChain out;
    for (const User &u : chain)
        if (!u.isdigest && !u.isholiday && !u.disabled) out.push_front(u);
    return out;
}

UserChain users_digest(const UserChain &chain)
{
    UserChain out;
    for (const User &u : chain)
        if (u.isdigest && !u.isholiday && !u.disabled) out.push_front(u);
    return out;
}

std::string email_shorten(const std::string &address)
{
    std::string a = address.substr(0, 100);
    size_t at = a.find('@');
    if (at == std::string::npos) return a;
    size_t dot = a.find('.', at + 1);
    if (dot == std::string::npos) return a;
    return a.substr(0, at + 1) + a.substr(dot + 1);
}

int rough_match(const std::string &a, const std::string &b)
{
    std::string la = strlwr(a), lb = strlwr(b);
    return la == lb || email_shorten(la) == lb || la == email_shorten(lb);
}

// The highest N of the list's "archive/N.msg" files.
static int archive_highest(const List *l)
{
    int best = 0;
    for (const std::string &f : dir_scan(file_alist(l, "archive/*.msg"))) {
        std::string dir, name;
        file_split(f, dir, name);
        char *end;
        long n = strtol(name.c_str(), &end, 10);
        // The number must be followed by exactly ".msg": "12.msg" counts, "12a.msg" does not. The
        // upper limit keeps the cast to int in range.
        if (end != name.c_str() && strcmp(end, ".msg") == 0 && n > best && n < 2147483647)
            best = int(n);
    }
    return best;
}

int list_read_info(List *l)
{
    std::string path = file_alist(l, "info.dat");
    std::ifstream in(path);
    if (!in) {
        imsg("list_read_info(%.200s) failed %.200s", path.c_str(), strerror(errno));
        // Without the counter file the numbering is recovered from the archive, so that numbers
        // already used there are known; an empty archive gives 0.
        l->upto = archive_highest(l);
        return 0;
    }
    dmsg("list_read_info(%.200s)", path.c_str());
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ws(line);
        std::string w;
        if (!(ws >> w)) continue;
        if (w == "upto") {
            int n;
            if (ws >> n) {
                l->upto = n;
                dmsg("Read archive upto %d", n);
            }
        } else if (w == "stats") {
            int k, n, b;
            // A kind outside the arrays is ignored, as is a line with fewer than three numbers, so
            // the old values stay.
            if ((ws >> k >> n >> b) && k >= 0 && k < STATS_MAX) {
                l->stats_n[k] = n;
                l->stats_k[k] = b;
            }
        }
    }
    return 1;
}

int list_write_info(List *l)
{
    std::string path = file_alist(l, "info.dat");
    std::string tmp = file_alist(l, "info.new");
    // The words "upto" and "stats" and the order of the numbers must match what list_read_info
    // parses.
    std::string content = "upto " + std::to_string(l->upto) + "\n";
    for (int k = 0; k < STATS_KINDS; k++)
        content += "stats " + std::to_string(k) + " " + std::to_string(l->stats_n[k]) + " " +
                   std::to_string(l->stats_k[k]) + "\n";
    if (!file_replace(path, tmp, content)) {
        emsg("Cannot write (%.200s) %.200s", tmp.c_str(), strerror(errno));
        return 0;
    }
    imsg("Wrote to %.200s upto %d", path.c_str(), l->upto);
    return 1;
}

void corvel::stats_add(List *l, int kind, long bytes)
{
    if (!l || kind < 0 || kind >= STATS_MAX) return;
    if (l->stats_n[kind] < INT_MAX) l->stats_n[kind]++;
    // Added in 64 bits so that the limit can be tested before narrowing: 2147483000 + 1000 =
    // 2147484000 is stored as 2147483647.
    long long k = (long long)l->stats_k[kind] + bytes;
    l->stats_k[kind] = k > INT_MAX ? INT_MAX : int(k);
}

int l_current_users(const List *l) { return l ? l->current_users : 0; }

void l_current_users_inc(List *l)
{
    if (l) l->current_users++;
}
