// Digests, archives and file retrieval of the list server: every post as
// distributed is added to the list's digest (text or MIME) and, with
// archive, saved as a numbered file; the digest goes to the digest readers
// once a day (and on request) and is removed only once it went out. The
// "get" command answers with a file of the list's files directory or a
// range of archived posts, opened below the list directory without
// following links. Serves the distribution, the commands and the daily jobs.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "l_lib.h"
#include "sysutil.h"
#include "l_mail.h"

namespace {

// digest_add writes this boundary into the collected file and digest_text names it in the mail
// header and closes with it. Both must use the same value, and changing it while posts are
// collected would leave their parts unrecognised.
const char *const dboundary = "CorvelMimeBoundary";

// The colon belongs to each entry because the match is by prefix; without it "To" would also
// accept a header such as "Topic:".
const char *const digest_headers[] = {
    "Subject:", "From:", "Sender:", "To:", "Reply-to:", "Message-ID:", "Date:",
    "Mime-version:", "Content-type:", "Content-transfer-encoding:"};

// Appends text to path (created 0600, no links) and syncs it.
bool append_sync(const std::string &path, const std::string &text)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    size_t off = 0;
    // write may take less than it was given, so the loop goes on from the offset reached. An
    // interrupted call is repeated; other errors end the loop.
    while (off < text.size()) {
        ssize_t n = write(fd, text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        off += size_t(n);
    }
    // True means that every byte was written and synced. After a failure part of the text may
    // already stand at the end of the file. Empty text passes and just creates the file, which
    // digest_send relies on for the index.
    bool ok = off == text.size() && fsync(fd) == 0;
    close(fd);
    return ok;
}

// Splits without the newlines. "a\n\nb" gives "a", "" and "b", while a newline at the very end
// adds no empty line. A carriage return stays part of its line.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    size_t p = 0;
    while (p < text.size()) {
        size_t e = text.find('\n', p);
        out.push_back(text.substr(p, e == std::string::npos ? e : e - p));
        p = e == std::string::npos ? text.size() : e + 1;
    }
    return out;
}

bool kept_header(const std::string &line)
{
    for (const char *h : digest_headers)
        if (strncmpnc(line, h, strlen(h)) == 0) return true;
    return false;
}

// A directory of the list directory (not a link); -1 when missing.
int list_subdir(List *l, const char *name)
{
    return open(file_alist(l, name).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Reads a regular file of a list subdirectory without following links;
// the system error in errno when it fails.
bool read_below(List *l, const char *dir, const std::string &name, std::string &out)
{
    int d = list_subdir(l, dir);
    if (d < 0) {
        // A link or a plain file in place of the directory is reported as denied access, so the
        // user's answer does not speak of link loops.
        if (errno == ELOOP || errno == ENOTDIR) errno = EACCES;
        return false;
    }
    // Opening relative to the directory descriptor keeps the read in the directory just checked,
    // even if its path is replaced meanwhile. O_NONBLOCK keeps a named pipe from holding up the
    // server until a writer comes; the file type test below then refuses it.
    int fd = openat(d, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // The error is saved because close may overwrite errno, and callers print it with strerror.
    int err = errno;
    close(d);
    if (fd < 0) {
        errno = err == ELOOP ? EACCES : err;
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EACCES;
        return false;
    }
    out.clear();
    char buf[8192];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    err = errno;
    close(fd);
    errno = err;
    // Zero means the end of the file was reached. On a read error the result is false, though out
    // may already hold the first part of the file.
    return n == 0;
}

// The part after the last dot counts, so "a.tar.gz" gives "gz". A name without a dot gives an
// empty string, which matches no known type.
std::string last_extension(const std::string &name)
{
    size_t dot = name.rfind('.');
    return dot == std::string::npos ? "" : strlwr(name.substr(dot + 1));
}

// A name a header can carry inside double quotes.
std::string header_name(const std::string &name)
{
    std::string s = name.substr(0, 200);
    // A quote would end the quoted name and a newline would start another header, so both become
    // "_". The unsigned cast keeps bytes above 127, which would be negative where char is signed
    // and so be replaced too.
    for (char &c : s)
        if (c == '"' || (unsigned char)c < 32) c = '_';
    return s;
}

// The MIME part of one file.
std::string mime_part(const std::string &b, const std::string &name, const std::string &data)
{
    std::string type = mime_type(name);
    std::string out = "\n--" + b + "\nContent-Type: " + type + "; name=\"" + header_name(name) +
                      "\"\n";
    // MIME does not allow base64 on a message/rfc822 part, so an archived post goes in as it is.
    // The added newline makes the next boundary start on its own line.
    if (type == "message/rfc822") {
        out += "Content-Transfer-Encoding: 7bit\n\n" + data;
        if (!data.empty() && data.back() != '\n') out += '\n';
    } else {
        out += "Content-Transfer-Encoding: base64\n\n" + base64_encode(data);
    }
    return out;
}

// Parses a range "N" or "N-M" clamped to the archive; false when empty.
bool parse_range(const List *l, const std::string &name, int &first, int &last)
{
    // With 50 archived posts "3-7" stays as it is, "0-99" becomes 1 to 50, and "60" is empty
    // because its end drops to 50. A single "0" is empty too: the start rises to 1 while the end
    // stays 0. A number too large for long is held at the maximum by strtol and then clamped.
    long a = strtol(name.c_str(), nullptr, 10), b = a;
    size_t dash = name.find('-');
    if (dash != std::string::npos) b = strtol(name.c_str() + dash + 1, nullptr, 10);
    if (a < 1) a = 1;
    if (b > l->upto) b = l->upto;
    if (a > b) return false;
    // Both ends count, so the last number is one less than the start plus MAX_RANGE.
    if (b - a >= MAX_RANGE) b = a + MAX_RANGE - 1;
    first = int(a);
    last = int(b);
    return true;
}

// Accepts a single path component. Refusing a leading dot covers "." and ".." as well as hidden
// files, and refusing both slashes keeps the name inside the directory it is opened in. Control
// characters are refused since the name is also put into mail text and the log.
bool valid_file_name(const std::string &name)
{
    if (name.empty() || name[0] == '.' || name.find_first_of("/\\") != std::string::npos)
        return false;
    for (char c : name)
        if ((unsigned char)c < 32 || c == 127) return false;
    return true;
}

}  // namespace

// Chosen by extension alone; the content is not looked at. The "msg" entry is what sends archived
// posts down the unencoded branch of mime_part.
std::string mime_type(const std::string &name)
{
    std::string e = last_extension(name);
    if (e == "gif") return "image/GIF";
    if (e == "zip") return "application/x-zip-compressed";
    if (e == "jpg" || e == "jpeg") return "image/JPEG";
    if (e == "avi") return "audio/avi";
    if (e == "mpg" || e == "mpeg") return "video/mpeg";
    if (e == "htm" || e == "html") return "text/html";
    if (e == "msg") return "message/rfc822";
    return "application/octet-stream";
}

// Decides in mime_text whether a file goes out as a plain mail or as an attachment, and in c_send
// which bounce address goes with it, so both see the same answer for a name.
bool text_file_name(const std::string &name)
{
    std::string e = last_extension(name);
    for (const char *t : {"txt", "info", "inf", "asc", "bat", "cmd"})
        if (e == t) return true;
    return false;
}

// A number file that is missing, negative or not a number counts as 0, so the first post of a new
// digest becomes number 1. The missing file is logged each time a digest is started.
int get_message_number(const std::string &file)
{
    std::string text, num = file + ".num";
    if (!sys_read_file(num, text)) {
        emsg("unable to open %s - %s", num.c_str(), strerror(errno));
        return 0;
    }
    return std::max(0, atoi(text.c_str()));
}

int put_message_number(const std::string &file, int n)
{
    std::string num = file + ".num";
    if (!file_replace(num, num + ".tmp", std::to_string(n) + "\n")) {
        emsg("unable to write %d to %s", n, num.c_str());
        return 0;
    }
    return 1;
}

// Without the file get_message_number gives 0, which makes the next digest start again at 1.
void remove_number_file(const std::string &file) { unlink((file + ".num").c_str()); }

// Builds the whole entry in memory, then appends it to the digest, adds the index line and stores
// the new number. The post's headers are cut down to the kept ones; its body is copied in full.
void digest_add(List *l, const std::string &post_file)
{
    std::string in = file_alist(l, "digest.in"), idx = in + ".idx";
    std::string post;
    if (!sys_read_file(post_file, post)) {
        emsg("Could not open (%.200s)", post_file.c_str());
        return;
    }
    imsg("Creating / appending index file %s", idx.c_str());
    int n = get_message_number(in) + 1;
    bool text = l_true(l, L_TEXT_DIGEST);
    char head[100];
    if (text) snprintf(head, sizeof head, "\n************ Begin message #%d ************\n\n", n);
    else snprintf(head, sizeof head, "\n--%s\n\n", dboundary);
    std::string entry = head, subject;
    // keep starts as false so that a continuation line before any header is dropped.
    bool header = true, keep = false, has_subject = false;
    for (const std::string &line : lines_of(post)) {
        if (header) {
            // The first empty line ends the headers. It is still added to the entry, as it must
            // separate the kept headers from the body.
            if (line.empty()) {
                header = false;
            } else if (line[0] == ' ' || line[0] == '\t') {
                // A folded line shares the fate of the header it continues; otherwise the rest of
                // a dropped header would be joined to the kept header before it.
                if (!keep) continue;
            } else {
                keep = kept_header(line);
                if (!keep) continue;
                // The first Subject header supplies the index line. Its folded lines go into the
                // entry but not into the index.
                if (!has_subject && strncmpnc(line, "Subject:", 8) == 0) {
                    has_subject = true;
                    subject = line.substr(8);
                }
            }
        }
        entry += line + "\n";
    }
    if (text) {
        snprintf(head, sizeof head, "\n************* End message #%d *************\n\n", n);
        entry += head;
    }
    char ix[64];
    // Ten places and two spaces put the subject under the "Subject" column of the index heading
    // that digest_text writes.
    snprintf(ix, sizeof ix, "%10d  ", n);
    // The entry goes first: if it fails, neither the index nor the number moves on. If just the
    // index fails, the post stays in the digest and the number is still stored.
    if (!append_sync(in, entry)) {
        emsg("Could not open (%.200s)", in.c_str());
        return;
    }
    if (!append_sync(idx, ix + (has_subject ? subject : std::string("None")) + "\n"))
        emsg("Could not open index file (%.200s)", idx.c_str());
    if (!put_message_number(in, n)) emsg("unable to write to %s.num - %s", in.c_str(), strerror(errno));
}

// The digest mail as it goes out.
static std::string digest_text(List *l, const std::string &collected, const std::string &index)
{
    bool text = l_true(l, L_TEXT_DIGEST);
    std::string self = list_email(l), part, out;
    out = "From: " + self + "\nTo: Digest_Members\nX-Mailing-List: " + self + "\n";
    // The MIME headers must come before the head text, because that text supplies the empty line
    // that ends the headers. The built-in replacement ends with such a line.
    if (!text)
        out += std::string("MIME-Version: 1.0\nContent-Type: multipart/digest;\n\tboundary=\"") +
               dboundary + "\"\n";
    if (sys_read_file(file_alist(l, "dig_head.txt"), part)) out += part;
    else out += "Subject: Digest from  " + self + "\n\n";
    // The index is shown in the text form alone. A MIME digest takes dig_top.txt as an opening
    // text part in its place, if the list has that file.
    if (text) {
        out += "Digest Index\n------------\n\n    Number  Subject\n    ------  -------\n" + index +
               "\n\n";
    } else if (sys_read_file(file_alist(l, "dig_top.txt"), part)) {
        out += std::string("\n\n--") + dboundary + "\nContent-Type: text/plain\n\n" + part;
    }
    out += collected;
    if (sys_read_file(file_alist(l, "dig_foot.txt"), part)) {
        if (!text) out += std::string("\n--") + dboundary + "\nContent-Type: text/plain\n\n";
        out += part;
    }
    // The boundary with two dashes after it closes the multipart mail, so it must follow the
    // footer.
    if (!text) out += std::string("\n--") + dboundary + "--\n";
    return out;
}

// Returns 1 when the digest went out and 0 otherwise. Each early return leaves the collected files
// alone, so the posts wait for the next call.
int digest_send(List *l)
{
    std::string in = file_alist(l, "digest.in"), idx = in + ".idx";
    imsg("Creating / appending index file %s", idx.c_str());
    // Appending nothing creates the index if it is missing and leaves an existing one unchanged.
    append_sync(idx, "");
    imsg("Thinking about sending digests");
    std::string collected, index;
    if (!sys_read_file(in, collected)) return 0;
    imsg("Found digest file %.200s, checking for digest users", in.c_str());
    UserChain readers = users_digest(list_users_read(l));
    if (readers.empty()) {
        imsg("No digest users found");
        return 0;
    }
    imsg("Sending digest");
    sys_read_file(idx, index);
    std::string out = file_alist(l, "digest.out");
    // The mail is built in a file of its own, so a failed delivery leaves digest.in as it was, and
    // the next attempt builds the mail afresh with the posts added since.
    if (!file_replace(out, out + ".tmp", digest_text(l, collected, index))) {
        emsg("Could not write (%.200s)", out.c_str());
        return 0;
    }
    imsg("call email_message");
    delivery_clear();
    if (access(out.c_str(), R_OK) != 0) {
        emsg("Could not read digest file %.200s", out.c_str());
        return 0;
    }
    set_template_variables(l);
    int r = email_message(out, readers, list_bounce(l), smtp_host(), l, nullptr);
    imsg("call email_message_done");
    delivery_clear();
    // Any result other than SEND_OK skips the removal below, which would otherwise lose posts that
    // were not sent.
    if (r != SEND_OK) {
        emsg("Digest not sent, it stays collected (%.200s)", in.c_str());
        return 0;
    }
    for (const std::string &f : {in, idx}) {
        if (unlink(f.c_str()) == 0) imsg("removed %s", f.c_str());
        else emsg("failed to remove %s - %s", f.c_str(), strerror(errno));
    }
    // The number goes together with the posts it counted, so the next digest begins with message
    // 1.
    remove_number_file(in);
    return 1;
}

void archive_save(List *l, const std::string &post_file)
{
    if (!l_true(l, L_ARCHIVE)) return;
    std::string dir = file_alist(l, "archive");
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0) lib_mkdir(dir);
    // The second lstat covers both a directory just made and one that could not be made. As lstat
    // does not follow links, a link named "archive" is refused too.
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        emsg("Could not write to archive (%.200s) %.200s", dir.c_str(), "not a directory");
        return;
    }
    // The number is taken before the file is written. With upto at 41 the post becomes "42.msg";
    // if that write fails, 42 stays a gap and the next post gets 43, so no number is used twice.
    l->upto++;
    list_write_info(l);
    std::string post, path = dir + "/" + std::to_string(l->upto) + ".msg";
    if (!sys_read_file(post_file, post) || !file_replace(path, path + ".tmp", post))
        emsg("Could not write to archive (%.200s) %.200s", path.c_str(), strerror(errno));
}

// Reads the headers up to the first empty line. When the post cannot be read, from and subject
// keep what the caller had in them.
bool get_fromsubj(List *l, int n, std::string &from, std::string &subject)
{
    std::string text;
    if (!read_below(l, "archive", std::to_string(n) + ".msg", text)) return false;
    from.clear();
    subject.clear();
    for (const std::string &line : lines_of(text)) {
        std::string t = line;
        // Without this a post with CRLF line ends would have no empty line, and its body would be
        // searched as headers.
        if (!t.empty() && t.back() == '\r') t.pop_back();
        if (t.empty()) break;
        // The nine characters of "Subject: " are cut off and at most 199 of the rest are kept. A
        // repeated header replaces the earlier value.
        if (strncmpnc(t, "Subject: ", 9) == 0) subject = t.substr(9, 199);
        else if (strncmpnc(t, "From: ", 6) == 0) from = t.substr(6, 199);
    }
    return true;
}

std::vector<std::pair<std::string, long>> list_files(List *l)
{
    std::vector<std::pair<std::string, long>> out;
    int d = list_subdir(l, "files");
    if (d < 0) return out;
    // On success the stream owns the descriptor and closedir closes it, so d is closed by hand
    // just in the failure branch. It stays valid for fstatat while the stream is open.
    DIR *dp = fdopendir(d);
    if (!dp) {
        close(d);
        return out;
    }
    while (struct dirent *e = readdir(dp)) {
        std::string name = e->d_name;
        struct stat st;
        // c_send takes a name without a dot that begins with a digit as an archive range. Names
        // without a dot, and hidden ones, are left out of the list.
        if (name.find('.') == std::string::npos || name[0] == '.') continue;
        if (fstatat(d, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        out.emplace_back(name, long(st.st_size));
    }
    closedir(dp);
    // readdir gives no fixed order, so the names are sorted here.
    std::sort(out.begin(), out.end());
    return out;
}

bool mime_text(List *l, const std::string &name, const std::string &to, int first, int last,
               long now, std::string &out)
{
    std::string data;
    // Archive numbers start at 1, so a first of 0 means that name is a file of the files
    // directory.
    bool range = first > 0;
    if (!range && text_file_name(name)) {
        if (!read_below(l, "files", name, data)) {
            emsg("Cannot read %.200s", name.c_str());
            rmsg("Cannot read %.200s %.200s", name.c_str(), strerror(errno));
            return false;
        }
        out = "From: " + list_request(l) + "\nSubject: CORVEL: Requested file\nTo: " + to + "\n\n" +
              data;
        if (!data.empty() && data.back() != '\n') out += '\n';
        return true;
    }
    imsg("Sending message in mime format due to file extension %.200s", name.c_str());
    if (!range && !read_below(l, "files", name, data)) {
        rmsg("Cannot read %.200s %.200s", name.c_str(), strerror(errno));
        return false;
    }
    // For now = 1000 the boundary is "--CORVEL-BOUNDARY-1000--". The lines that separate the parts
    // put two more dashes in front of it.
    std::string b = "--CORVEL-BOUNDARY-" + std::to_string(now) + "--";
    out = "From: " + list_request(l) + "\nSubject: CORVEL: Requested file\nTo: " + to +
          "\nMIME-Version: 1.0\nContent-Type: multipart/mixed;\n\tboundary=\"" + b +
          "\"\n\nThis is a multi-part message in MIME format.\n"
          "The file attached was requested from the CORVEL server\n    Filename: " +
          name + "\n\n";
    if (!range) out += mime_part(b, name, data);
    for (int n = first; range && n <= last; n++) {
        std::string part = std::to_string(n) + ".msg";
        if (!read_below(l, "archive", part, data)) {
            // A number without a readable file is reported to the user and skipped, so one gap in
            // the archive does not cost the rest of the range.
            rmsg("Cannot read %.200s %.200s", part.c_str(), strerror(errno));
            continue;
        }
        out += mime_part(b, part, data);
    }
    out += "--" + b + "--\n";
    return true;
}

// With two arguments the first names the list and the second the file; with one it is the file,
// and get_listname is given an empty name. The name and the access are checked before any file is
// read, and 1 is returned once the mail was handed to email_file.
int c_send(List *l, const std::string &p1, const std::string &p2)
{
    std::string name = p1;
    if (!p2.empty()) {
        if (!get_listname(&l, p1)) return 0;
        name = p2;
    } else if (!get_listname(&l, "")) {
        return 0;
    }
    rmsg("Sending file (%.200s) from list (%.200s) \n", name.c_str(), l_str(l, L_LIST).c_str());
    if (!valid_file_name(name)) {
        rmsg("Invalid file name (%.200s) ", name.c_str());
        return 0;
    }
    std::string reason;
    if (!access_test(l, msg.h_user, A_GET, reason)) {
        rmsg("Sorry, access denied to that file for user (%.200s)", msg.h_user.c_str());
        rmsg("Reason: %.200s", reason.c_str());
        return 0;
    }
    if (!answer_once()) return 0;
    int first = 0, last = 0;
    // A name such as "12" or "3-7" is a range, while "12.txt" has a dot and stays a file. Reading
    // name[0] needs no length test because valid_file_name has refused the empty name. An empty
    // range is answered as a missing file.
    if (name.find('.') == std::string::npos && name[0] >= '0' && name[0] <= '9' &&
        !parse_range(l, name, first, last)) {
        rmsg("Cannot read %.200s %.200s", name.c_str(), strerror(ENOENT));
        return 0;
    }
    std::string text;
    if (!mime_text(l, name, msg.h_user, first, last, long(time(nullptr)), text)) return 0;
    std::string path = ini_get(I_CORVEL_PATH) + "/send.tmp";
    if (!file_replace(path, path + ".tmp", text)) {
        emsg("Cannot write %.200s", path.c_str());
        return 0;
    }
    // A range has a first of at least 1, so this is true just for text files, the same case that
    // mime_text sends without MIME. They are passed an empty bounce address.
    bool plain = first == 0 && text_file_name(name);
    email_file(path, msg.h_user, plain ? "" : list_bounce(l), l);
    return 1;
}
