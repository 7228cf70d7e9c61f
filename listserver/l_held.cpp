// Posts held for a moderator's approval: each is kept on disk in held/ of
// the list folder (ID.msg) until a moderator approves or rejects it, or
// until hold_days have passed (its sender is then told). Every moderator
// is sent the approval request; those still owed one (a refused address)
// are listed in ID.todo and tried again each cycle. An approved post is
// renamed ID.ok and distributed, as an approved post, by the next cycle.
// Serves the intake, the commands and the scan cycle.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "corvel.h"
#include "l_lib.h"
#include "sysutil.h"
#include "l_mail.h"

namespace {

std::string held_path(const List *l, const std::string &name)
{
    return file_alist(l, "held/" + name);
}

// A held post's name: the time it was taken in and random hex.
bool held_name_ok(const std::string &id)
{
    if (id.empty() || id.size() > 40) return false;
    for (char c : id)
        if (!isalnum((unsigned char)c) && c != '-') return false;
    return true;
}

// The file's text, empty when it cannot be read.
std::string file_text(const std::string &path)
{
    std::string text;
    sys_read_file(path, text);
    return text;
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    size_t p = 0;
    while (p < text.size()) {
        size_t e = text.find('\n', p);
        if (e == std::string::npos) e = text.size();
        if (e > p) out.push_back(text.substr(p, e - p));
        p = e + 1;
    }
    return out;
}

// The value of a header of a stored message ("" when missing).
std::string header_of(const std::string &text, const char *name)
{
    size_t n = strlen(name);
    for (const std::string &line : lines_of(text)) {
        if (line.empty() || line == "\r") break;
        if (strncmpnc(line, name, n) == 0) return trim_spaces(line.substr(n));
    }
    return "";
}

// Sends the approval request of held post id to every moderator in its
// todo file; those that refuse stay in it for the next cycle.
void held_notify(List *l, const std::string &id)
{
    std::string todo = held_path(l, id + ".todo");
    std::vector<std::string> owed = lines_of(file_text(todo));
    if (owed.empty()) {
        unlink(todo.c_str());
        return;
    }
    std::string post = held_path(l, id + ".msg");
    FILE *f = fopen(post.c_str(), "re");
    if (!f) {
        unlink(todo.c_str());
        return;
    }
    std::string sender = fix_email(header_of(file_text(post), "From:"));
    std::string text;
    forward_text(l, sender, f, long(time(nullptr)), text, id);
    fclose(f);
    std::string path = ini_get(I_CORVEL_PATH) + "/fwd.txt";
    if (!file_replace(path, path + ".tmp", text)) {
        emsg("Could not write temp file (%.200s) %.200s", path.c_str(), strerror(errno));
        return;
    }
    std::string left;
    for (const std::string &mod : owed) {
        int r = email_file(path, mod, "", l);
        if (r == SEND_OK && msg.accepted > 0) {
            imsg("Approval request for held post %.200s sent to moderator (%.200s)", id.c_str(),
                 mod.c_str());
            continue;
        }
        emsg("Moderator (%.200s) could not be sent the approval request for held post %.200s, "
             "trying again next cycle",
             mod.c_str(), id.c_str());
        left += mod + "\n";
    }
    if (left.empty()) unlink(todo.c_str());
    else if (!file_replace(todo, todo + ".tmp", left))
        emsg("Could not write (%.200s) %.200s", todo.c_str(), strerror(errno));
}

// Tells the sender of a held post what became of it.
void tell_sender(List *l, const std::string &post, const std::string &why)
{
    std::string text = file_text(post);
    std::string to = fix_email(header_of(text, "From:"));
    if (!valid_mailbox(to)) return;
    std::string path = ini_get(I_CORVEL_PATH) + "/response.txt";
    std::string mail = "From: " + list_request(l) + "\nTo: " + to +
                       "\nSubject: CORVEL: Your post to " + list_email(l) + "\nX-Mailing-List: " +
                       list_email(l) + "\n\n" + why + "\nSubject: " +
                       header_of(text, "Subject:").substr(0, 200) + "\n";
    if (file_replace(path, path + ".tmp", mail)) email_file(path, to, "", l);
}

void held_remove(List *l, const std::string &id)
{
    unlink(held_path(l, id + ".msg").c_str());
    unlink(held_path(l, id + ".todo").c_str());
}

// The name of a held file without its directory and extension.
std::string id_of(const std::string &path, const char *ext)
{
    size_t s = path.rfind('/');
    std::string name = s == std::string::npos ? path : path.substr(s + 1);
    return name.substr(0, name.size() - strlen(ext));
}

}  // namespace

std::vector<std::string> moderator_list(const List *l)
{
    std::vector<std::string> out;
    const std::string &mods = l_str(l, L_MODERATOR);
    size_t p = 0;
    while (p < mods.size() && out.size() < 95) {
        size_t e = mods.find_first_of(", \t", p);
        std::string entry = mods.substr(p, e == std::string::npos ? std::string::npos : e - p);
        p = e == std::string::npos ? mods.size() : e + 1;
        std::string a = fix_email(entry);
        if (!entry.empty() && valid_mailbox(a)) out.push_back(a);
    }
    return out;
}

int hold_post(List *l, const std::string &sender, FILE *f)
{
    std::string text;
    char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::string hex = random_hex(4);
    if (hex.empty()) return SEND_RETRY;
    std::string id = std::to_string(long(time(nullptr))) + "-" + hex;
    std::string post = held_path(l, id + ".msg"), todo = held_path(l, id + ".todo");
    create_dir(post);
    std::string mods;
    for (const std::string &m : moderator_list(l)) mods += m + "\n";
    if (mods.empty())
        emsg("No moderator address to send the post to for list (%.200s)", l_str(l, L_LIST).c_str());
    // The post is on disk before anybody is told it was taken.
    if ((!mods.empty() && !file_replace(todo, todo + ".tmp", mods)) ||
        !file_replace(post, post + ".tmp", text)) {
        emsg("Could not keep the held post (%.200s) %.200s", post.c_str(), strerror(errno));
        unlink(todo.c_str());
        return SEND_RETRY;
    }
    imsg("Post from (%.200s) held as %.200s for the moderators of (%.200s)", sender.c_str(),
         id.c_str(), l_str(l, L_LIST).c_str());
    MsgState keep = msg;
    held_notify(l, id);
    msg = keep;
    return SEND_OK;
}

bool held_exists(List *l, const std::string &id)
{
    return held_name_ok(id) && file_exists(held_path(l, id + ".msg"));
}

int held_approve(List *l, const std::string &id)
{
    if (!held_exists(l, id)) {
        rmsg("No held post (%.200s) on the list (%.200s)", id.c_str(), list_email(l).c_str());
        return 0;
    }
    if (rename(held_path(l, id + ".msg").c_str(), held_path(l, id + ".ok").c_str()) != 0) {
        rmsg("Could not release the held post (%.200s), please try again later", id.c_str());
        return 0;
    }
    unlink(held_path(l, id + ".todo").c_str());
    imsg("Held post %.200s approved by (%.200s)", id.c_str(), msg.h_user.c_str());
    rmsg("The held post (%.200s) is approved and goes to the list", id.c_str());
    return 1;
}

int held_reject(List *l, const std::string &id)
{
    if (!held_exists(l, id)) {
        rmsg("No held post (%.200s) on the list (%.200s)", id.c_str(), list_email(l).c_str());
        return 0;
    }
    MsgState keep = msg;
    tell_sender(l, held_path(l, id + ".msg"),
                "Your post to the list was rejected by the moderator.");
    msg = keep;
    held_remove(l, id);
    imsg("Held post %.200s rejected by (%.200s)", id.c_str(), msg.h_user.c_str());
    rmsg("The held post (%.200s) is rejected", id.c_str());
    return 1;
}

void held_forget(List *l, const std::string &message_id)
{
    if (message_id.empty()) return;
    for (const std::string &post : dir_scan(held_path(l, "*.msg"))) {
        if (strcmpnc(header_of(file_text(post), "Message-ID:"), message_id) != 0) continue;
        std::string id = id_of(post, ".msg");
        imsg("Held post %.200s was approved by being sent again", id.c_str());
        held_remove(l, id);
    }
}

void held_cycle(List *l, time_t now)
{
    for (const std::string &ok : dir_scan(held_path(l, "*.ok")))
        if (process_single(l, ok, M_LIST, true) == SEND_RETRY) break;
    for (const std::string &todo : dir_scan(held_path(l, "*.todo"))) held_notify(l, id_of(todo, ".todo"));
    long days = ini_num(I_HOLD_DAYS);
    for (const std::string &post : dir_scan(held_path(l, "*.msg"))) {
        struct stat st;
        if (lstat(post.c_str(), &st) != 0 || now - st.st_mtime <= days * 86400) continue;
        std::string id = id_of(post, ".msg");
        imsg("Held post %.200s was not approved within %ld days, removed", id.c_str(), days);
        char why[200];
        snprintf(why, sizeof why,
                 "Your post to the list was not approved within %ld days and has been removed.", days);
        tell_sender(l, post, why);
        held_remove(l, id);
    }
}
