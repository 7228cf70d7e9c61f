// Templates, response files and language files of the list server: the
// variable table with its ||name|| (footers) and %%name%% (response files)
// forms, the footer file cache revalidated by size and modification time,
// response-file mails, and the two-slot table of translated reply texts.
// Serves the distribution, the replies and the commands.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <list>

#include "l_lib.h"
#include "l_mail.h"

namespace {

// Expands named placeholders in texts, builds response mails and swaps reply texts for
// translations. tpl_var_add and set_template_variables fill one shared variable table that
// tpl_var_replace and tpl_replace_vars read, so values must be set before a text is expanded.
// respond_file has respond_text empty and refill that table and build the mail in memory, then
// saves it and passes it to email_file. tpl_showfile takes its text from cache_get. Translation
// stands apart: lang_init comes first, lang_read or list_lang_change selects a slot through
// current, and lang_get searches it.
struct Vlist {
    std::string var, val;
};
std::list<Vlist> vars;

struct CacheNode {
    std::string file_data, filename;
    off_t size = 0;
    // Modification time in nanoseconds, so a second change within the same second still shows
    // where the file system records it.
    long long mtime = 0;
};
std::list<CacheNode> cache;

enum { LANG_PAIRS = 1000 };
// english[i] and foreign[i] belong together; slot_load appends to both at once, so they stay
// equally long.
struct LangSlot {
    std::string file;
    std::vector<std::string> english, foreign;
    // Time of loading, not of last use; lang_read gives up the slot with the older load.
    time_t loaded = 0;
    bool used = false;
};
LangSlot slots[2];
// Index into slots; -1 means English, with no look-up at all.
int current = -1;
bool lang_ready = false;

// Turns the escapes \n, \r and \t into their characters.
std::string slashn(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        // A backslash at the end of the text or before another letter stays as it is.
        if (s[i] == '\\' && i + 1 < s.size() && strchr("nrt", s[i + 1])) {
            char c = s[++i];
            out += c == 'n' ? '\n' : c == 'r' ? '\r' : '\t';
        } else {
            out += s[i];
        }
    }
    return out;
}

// The conversions of a format, in order ("%%" left out).
std::vector<std::string> conversions(const std::string &f)
{
    std::vector<std::string> out;
    for (size_t i = 0; i < f.size(); i++) {
        if (f[i] != '%') continue;
        // Skips flags, width, precision and length, so e lands on the conversion letter: "%-5ld"
        // is kept whole as "%-5ld".
        size_t e = f.find_first_not_of("-+ #0123456789.*hlLqjzt", i + 1);
        if (e == std::string::npos) {
            // An unfinished conversion at the end counts too, so a text cut off there does not
            // compare equal to a complete one.
            out.push_back(f.substr(i));
            break;
        }
        if (f[e] != '%' || e != i + 1) out.push_back(f.substr(i, e - i + 1));
        // Resumes after the conversion letter; otherwise the second "%" of "%%" would start a
        // conversion of its own.
        i = e;
    }
    return out;
}

// Reads pairs of lines, the English text and then its translation. The caller passes an already
// opened stream, because the slot's old content is gone from the first step on.
void slot_load(int n, const std::string &file, std::ifstream &in)
{
    LangSlot &s = slots[n];
    imsg("clearing cache %d\n", n);
    s = LangSlot{};
    dmsg("setting cache %d", n);
    // Cut to the same length as in lang_read's comparison, so that a long name is found again.
    s.file = file.substr(0, 1024);
    s.loaded = time(nullptr);
    s.used = true;
    std::string line;
    while (int(s.english.size()) < LANG_PAIRS && std::getline(in, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        // Comments are recognised where an English line is due; a "#" line right after an English
        // line is its translation.
        if (!line.empty() && line[0] == '#') continue;
        // The first empty line in an English position ends the table, whatever follows it.
        if (line.empty()) break;
        std::string tr;
        if (std::getline(in, tr))
            while (!tr.empty() && (tr.back() == '\r' || tr.back() == '\n')) tr.pop_back();
        // The escapes are resolved in the English text as well, because lang_get compares it with
        // program strings that hold real line ends.
        s.english.push_back(slashn(line));
        s.foreign.push_back(slashn(tr));
    }
    current = n;
}

}  // namespace

// Keeps one entry per name, so a repeated name replaces the value.
void tpl_var_add(const std::string &name, const std::string &value)
{
    for (Vlist &v : vars)
        if (v.var == name) {
            v.val = value;
            return;
        }
    vars.push_front(Vlist{name, value});
}

// An unknown name gives "", so its placeholder vanishes from the expanded text.
std::string tpl_var_find(const std::string &name)
{
    for (const Vlist &v : vars)
        if (v.var == name) return v.val;
    return "";
}

void tpl_var_free() { vars.clear(); }

void set_template_variables(const List *l)
{
    std::string req = list_request(l), addr = list_email(l), name = l_str(l, L_LIST);
    imsg("Set template variables (%s) (%s)\n", req.c_str(), addr.c_str());
    // Each value is stored under both spellings, with "_" and with "-", as look-ups compare names
    // exactly.
    tpl_var_add("list_request_address", req);
    tpl_var_add("list-request-address", req);
    tpl_var_add("list_address", addr);
    tpl_var_add("list-address", addr);
    tpl_var_add("list_name", name);
    tpl_var_add("list-name", name);
}

std::string tpl_var_replace(const std::string &text)
{
    std::string out;
    size_t p = 0;
    while (p < text.size()) {
        size_t a = text.find("||", p);
        if (a == std::string::npos) {
            out += text.substr(p);
            break;
        }
        out += text.substr(p, a - p);
        size_t b = text.find("||", a + 2);
        if (b == std::string::npos) {  // no closing bars: the first "|" goes
            // "x||y" becomes "x|y".
            out += text.substr(a + 1);
            break;
        }
        // The value goes straight to the output and is not searched again, so bars inside a value
        // stay literal.
        out += tpl_var_find(text.substr(a + 2, b - a - 2));
        p = b + 2;
    }
    return out;
}

std::string tpl_replace_vars(const std::string &line)
{
    std::string out = line;
    size_t p = 0;
    while ((p = out.find("%%", p)) != std::string::npos) {
        size_t e = out.find("%%", p + 2);
        // Without a closing "%%" the rest stays unchanged, both signs included.
        if (e == std::string::npos) break;
        std::string val = tpl_var_find(out.substr(p + 2, e - p - 2));
        out.replace(p, e + 2 - p, val);
        // Steps past the inserted value so that it is not expanded itself. With list_name "news",
        // "Hi %%list_name%%!" has p = 3 and e = 14; 13 characters are replaced by 4 and the search
        // goes on at 7.
        p += val.size();
    }
    // Limited after expansion, because values can make the line longer than it was read.
    if (out.size() > 999) out.resize(999);
    return out;
}

// Prefers the list's own copy and falls back to the shared one in corvel_path, whose existence is
// not checked here. Empty and absolute names pass unchanged.
std::string tpl_path(const List *l, const std::string &name)
{
    if (name.empty() || name[0] == '/') return name;
    std::string own = file_alist(l, name);
    return file_exists(own) ? own : ini_get(I_CORVEL_PATH) + "/" + name;
}

bool tpl_showfile(const std::string &name, std::string &out)
{
    if (name.empty()) {
        emsg("template filename invalid (NULL or empty)\n");
        return false;
    }
    std::string data;
    if (!cache_get(name, data)) {
        emsg("can't open template file {%s} - %s", name.c_str(), strerror(errno));
        return false;
    }
    out = tpl_var_replace(data);
    return true;
}

void cache_init() { cache.clear(); }

void cache_free() { cache.clear(); }

// Every call asks the file system for size and time, so an edited file is read again without a
// restart. On failure data is left untouched.
bool cache_get(const std::string &file, std::string &data)
{
    struct stat st;
    if (stat(file.c_str(), &st) != 0) return false;
    long long mt = (long long)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    CacheNode *node = nullptr;
    for (CacheNode &c : cache)
        if (c.filename == file.substr(0, 1023)) node = &c;
    if (node && node->size == st.st_size && node->mtime == mt) {
        data = node->file_data;
        return true;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A node is added after the file could be read, so a failed open leaves no empty entry behind.
    if (!node) {
        cache.emplace_front();
        node = &cache.front();
        node->filename = file.substr(0, 1023);
    }
    node->file_data = text;
    // These stamps were taken before reading. If the file changed in between, they differ from the
    // next stat and the file is read again.
    node->size = st.st_size;
    node->mtime = mt;
    data = text;
    return true;
}

bool respond_text(List *l, const std::string &to, const std::string &name, std::string &out)
{
    // Removes the values of an earlier mail; anything the caller added with tpl_var_add beforehand
    // is dropped too.
    tpl_var_free();
    if (l) set_template_variables(l);
    else imsg("respond_file called with list set to null so no variables set\n");
    std::string path = l ? file_alist(l, name) : ini_get(I_CORVEL_PATH) + "/" + name;
    imsg("Respond with file (%s)\n", path.c_str());
    std::ifstream in(path);
    if (!in) {
        imsg("Could not read %.200s %.200s, trying master copy", path.c_str(), strerror(errno));
        path = ini_get(I_CORVEL_PATH) + "/" + name;
        // The stream can be reused: the failed open attached no file, and a successful one clears
        // the error state.
        in.open(path);
        if (!in) {
            emsg("Could not read %.200s %.200s", path.c_str(), strerror(errno));
            return false;
        }
    }
    out.clear();
    // head stays true while lines begin with "-"; subject and from note which fields the template
    // brings itself.
    bool head = true, subject = false, from = false;
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() > 998) line.resize(998);
        // Header lines carry a leading "-", which is removed: "-Subject: Hi" goes out as "Subject:
        // Hi" and suppresses the default subject.
        if (head && !line.empty() && line[0] == '-') {
            line.erase(0, 1);
            if (strncmpnc(line, "Subject:", 8) == 0) subject = true;
            if (strncmpnc(line, "From:", 5) == 0) from = true;
        } else if (head) {
            head = false;
            if (!subject) out += "Subject: CORVEL: Response\n";
            if (!from) out += "From: " + list_request(l) + "\n";
            // The line that ended the header is written next, so the template's empty line there
            // separates header and body.
            out += "To: " + to + "\n";
        }
        out += tpl_replace_vars(line) + "\n";
    }
    // The file was empty or had nothing but "-" lines, so the missing fields and the separating
    // empty line are added here.
    if (head) {
        if (!subject) out += "Subject: CORVEL: Response\n";
        if (!from) out += "From: " + list_request(l) + "\n";
        out += "To: " + to + "\n\n";
    }
    return true;
}

// Each response goes through the same "send.tmp", which is completely written before email_file
// gets its path.
int respond_file(List *l, const std::string &to, const std::string &name)
{
    std::string text;
    if (!respond_text(l, to, name, text)) return SEND_FAIL;
    std::string path = ini_get(I_CORVEL_PATH) + "/send.tmp";
    if (!file_replace(path, path + ".tmp", text)) {
        emsg("Could not write %.200s", path.c_str());
        return SEND_FAIL;
    }
    return email_file(path, to, "", l);
}

// Order and spelling both count: "%s %d" differs from "%d %s", and "%5d" from "%d".
bool same_conversions(const std::string &a, const std::string &b)
{
    return conversions(a) == conversions(b);
}

void corvel::lang_init()
{
    slots[0] = LangSlot{};
    slots[1] = LangSlot{};
    current = -1;
    lang_ready = true;
}

void corvel::lang_english() { current = -1; }

void corvel::lang_read(const std::string &file)
{
    if (file.empty()) {
        lang_english();
        return;
    }
    for (int i = 0; i < 2; i++)
        if (slots[i].used && slots[i].file == file.substr(0, 1024)) {
            dmsg("already cached - entry %d", i);
            // The file is not looked at again, so edits to it take effect once its slot is
            // reloaded.
            current = i;
            return;
        }
    int n;
    if (!slots[0].used || !slots[1].used) {
        n = slots[0].used ? 1 : 0;
        dmsg("using blank entry %d in cache", n);
    } else {
        // With equal load times slot 0 is replaced.
        n = slots[0].loaded <= slots[1].loaded ? 0 : 1;
        dmsg("found oldest entry %d in cache", n);
    }
    // Opened before a slot is touched, so a missing file costs no cached language.
    std::ifstream in(file);
    if (!in) {
        emsg("could not open language file %s\n", file.c_str());
        lang_english();
        return;
    }
    slot_load(n, file, in);
}

// The result may point into a slot; it is valid until that slot is reloaded or lang_init runs. The
// text must match an English line exactly.
const char *corvel::lang_get(const char *text)
{
    if (!lang_ready) {
        emsg("cannot use language translation without calling lang_init");
        return text;
    }
    if (current < 0) return text;
    const LangSlot &s = slots[current];
    for (size_t i = 0; i < s.english.size(); i++)
        if (s.english[i] == text) {
            // A translation must take the same arguments as the English text.
            if (!s.foreign[i].empty() && same_conversions(s.english[i], s.foreign[i]))
                return s.foreign[i].c_str();
            // The first matching entry decides; if its translation is empty or does not fit, the
            // English text is returned.
            break;
        }
    imsg("No language translation for %s\n tried %d", text, int(s.english.size()));
    return text;
}

void list_lang_change(const List *l)
{
    const std::string &f = l_str(l, L_LANGUAGE_FILE);
    // The name is joined to corvel_path below, so one that could leave that directory selects
    // English instead.
    if (f.empty() || list_name_unsafe(f)) {
        dmsg("no language file to use - using 'english'");
        lang_english();
        return;
    }
    dmsg("using language file %s", f.c_str());
    lang_read(ini_get(I_CORVEL_PATH) + "/" + f);
}
