// Bounce handling of the list server: the failed address is looked for in
// the body of every bounce a list with bounce_remove receives, collected
// while one address is scanned and removed from users.lst at the end of
// that scan; every removal is recorded in the list's removed.log, which is
// mailed to the moderator once a day and then rotated.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "l_lib.h"
#include "l_mail.h"
#include "list.h"

namespace {

std::vector<std::string> bouncelist;

std::vector<std::string> words_of(const std::string &line)
{
    std::vector<std::string> w;
    size_t p = 0;
    while ((p = line.find_first_not_of(" ,\t\r\n", p)) != std::string::npos) {
        size_t e = line.find_first_of(" ,\t\r\n", p);
        w.push_back(line.substr(p, e == std::string::npos ? e : e - p));
        p = e;
    }
    return w;
}

// Appends the message from f's position to bounces.log.
void log_bounce_body(FILE *f)
{
    std::string path = ini_get(I_CORVEL_PATH) + "/bounces.log";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::string text = "-------------\n";
    char bf[4096];
    size_t n;
    while ((n = fread(bf, 1, sizeof bf, f)) > 0) text.append(bf, n);
    ssize_t w = write(fd, text.data(), text.size());
    (void)w;
    close(fd);
}

// True for an enhanced status code such as "5.1.1".
bool is_status(const std::string &w)
{
    int dots = 0;
    for (char c : w) {
        if (c == '.') dots++;
        else if (c < '0' || c > '9') return false;
    }
    return dots == 2 && w[0] >= '2' && w[0] <= '5';
}

// The address of a bounce line, or "" when the line names none.
std::string bounce_line(const std::string &line, bool &mark)
{
    std::vector<std::string> w = words_of(line);
    if (mark && line.size() > 2 && !w.empty()) {
        imsg("Bounce for exchange user (%.200s)", w[0].c_str());
        return w[0];
    }
    int code = atoi(line.c_str());
    // The address follows the code, or an enhanced status code after it
    // ("550 5.1.1 <user@host> ...").
    size_t k = w.size() > 2 && is_status(w[1]) ? 2 : 1;
    if (code >= 500 && code <= 599 && w.size() > k && w[k].find('>') != std::string::npos) {
        std::string a = w[k].substr(0, w[k].find('>') + 1);
        imsg("Bounce for user (%.200s)", a.c_str());
        return a;
    }
    if (line.compare(0, 4, "For ") == 0 && w.size() > 1) {
        imsg("Bounce for user (%.200s)", w[1].c_str());
        return w[1];
    }
    if (line.compare(0, 13, "did not reach") == 0) mark = true;
    return "";
}

} // namespace

void list_remove_add(List *, const std::string &address)
{
    dmsg("List_remove_add (%s)\n", address.c_str());
    bouncelist.push_back(address);
}

int process_bounce(List *l, FILE *f)
{
    if (!l || !l_true(l, L_BOUNCE_REMOVE)) return 0;
    if (ini_true(I_SEPARATE_LOGS)) log_setlist(l_str(l, L_LIST));
    if (l_true(l, L_LOG_BOUNCE)) {
        long body = ftell(f);
        log_bounce_body(f);
        fseek(f, body, SEEK_SET);
    }
    char bf[1000];
    bool mark = false;
    while (fgets(bf, sizeof bf, f)) {
        std::string line = bf;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        std::string a = bounce_line(line, mark);
        if (!a.empty()) {
            list_remove_add(l, a);
            return 1;
        }
    }
    return 0;
}

void list_remove_lots(List *l, const std::vector<std::string> &addresses, const std::string &why)
{
    imsg("List_remove_lots called\n");
    std::string reason = why.substr(0, why.find_first_of("\r\n")).substr(0, 200);
    std::string path = file_alist(l, "removed.log");
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    UserChain chain = list_users_read(l);
    std::string record;
    for (std::string a : addresses) {
        if (!a.empty() && a[0] == '<') a.erase(0, 1);
        a = a.substr(0, a.find('>'));
        imsg("User {%.200s} is being removed from list (%.200s)", a.c_str(), l_str(l, L_LIST).c_str());
        if (!users_del(chain, a)) continue;
        stats_add(l, 6, 0);
        record += "# " + reason + "\n" + a.substr(0, 200) + "\n";
    }
    if (fd >= 0) {
        ssize_t w = write(fd, record.data(), record.size());
        if (w != ssize_t(record.size()) || fsync(fd) != 0)
            emsg("Could not write (%.200s) %.200s", path.c_str(), strerror(errno));
        close(fd);
    }
    if (users_write(l, chain)) list_users_set(l, chain);
}

void list_remove_now(List *l)
{
    if (l && !bouncelist.empty()) list_remove_lots(l, bouncelist, "remove_now");
    bouncelist.clear();
}

void remove_send(List *l)
{
    set_template_variables(l);
    std::string log = file_alist(l, "removed.log");
    std::string text;
    FILE *f = fopen(log.c_str(), "re");
    if (!f) return;
    char bf[4096];
    size_t n;
    while ((n = fread(bf, 1, sizeof bf, f)) > 0) text.append(bf, n);
    fclose(f);
    const std::string &mod = l_str(l, L_MODERATOR);
    imsg("List %.200s Emailing removed.log to %.200s\n", l_str(l, L_LIST).c_str(), mod.c_str());
    std::string mail = file_alist(l, "removed.email");
    std::string head = "From: " + list_request(l) + "\nTo: " + mod +
                       "\nSubject: CORVEL: Users auto removed from " + list_email(l) + "\n\n";
    if (!file_replace(mail, mail + ".tmp", head + text)) {
        emsg("Could not write (%.200s)", mail.c_str());
        return;
    }
    std::string first = mod.substr(0, mod.find_first_of(", \t"));
    email_file(mail, first, "", l);
    unlink((log + "5").c_str());
    for (int i = 4; i >= 2; i--)
        rename((log + std::to_string(i)).c_str(), (log + std::to_string(i + 1)).c_str());
    rename(log.c_str(), (log + "2").c_str());
}
