// Language files: loads pairs of English texts and translations into a
// two-entry cache keyed by the file's path and looks texts up in the current
// entry. Serves my_lang_get of the POP-side library and every caller that
// translates reply texts.
#include "lang.h"
#include "sysutil.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <cstdarg>

namespace {

lang_log_fn log_fn; // the program's line handler, or null

// Formats one line for the program's handler.
void lang_log(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void lang_log(int level, const char *fmt, ...)
{
    if (!log_fn) return;
    va_list ap;
    va_start(ap, fmt);
    std::string line = sys_vformat(fmt, ap);
    va_end(ap);
    log_fn(level, line.c_str());
}

struct lang_contents {
    std::string domain;             // path of the loaded file; "" = blank entry
    std::vector<std::string> name;  // English texts, file order
    std::vector<std::string> value; // translations
    int np = 0;                     // pairs loaded
    time_t time_cached = 0;         // load time, seconds
    unsigned long seq = 0;          // load order, breaks ties within a second
};

lang_contents cache[LANG_ENTRIES];
int current = 0;
bool initialised = false;
bool english = false;
bool foreign = false;
unsigned long load_count = 0;

const char *not_init = "cannot use language translation without calling lang_init";

// Turns the sequences backslash-n and backslash-r into real line ends.
std::string unescape(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == 'n' || s[i + 1] == 'r')) {
            out += s[i + 1] == 'n' ? '\n' : '\r';
            i++;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Reads one line of at most 511 characters, cut at its CR or LF; false at
// end of file. Longer lines are cut and their rest skipped.
bool read_line(FILE *f, std::string &out)
{
    char bf[512];
    if (!fgets(bf, sizeof bf, f)) return false;
    size_t l = strlen(bf);
    if (l == sizeof bf - 1 && bf[l - 1] != '\n') {
        int c;
        while ((c = fgetc(f)) != EOF && c != '\n') {
        }
    }
    bf[strcspn(bf, "\r\n")] = 0;
    out = bf;
    return true;
}

// Loads the pairs of an open language file into entry e.
void load_pairs(lang_contents &e, FILE *f)
{
    std::string en, tr;
    while ((int)e.name.size() < LANG_MAXPAIRS && read_line(f, en)) {
        if (en.empty()) break;
        if (en[0] == '#') continue;
        if (!read_line(f, tr)) tr.clear();
        e.name.push_back(unescape(en));
        e.value.push_back(unescape(tr));
    }
    e.np = (int)e.name.size();
}

// The entry to replace: a blank one, else the one loaded longest ago.
int pick_entry()
{
    for (int i = 0; i < LANG_ENTRIES; i++)
        if (cache[i].domain.empty()) {
            lang_log(LANG_LOG_DEBUG, "using blank entry %d in cache", i);
            return i;
        }
    int old = 0;
    for (int i = 1; i < LANG_ENTRIES; i++)
        if (cache[i].seq < cache[old].seq) old = i;
    lang_log(LANG_LOG_DEBUG, "found oldest entry %d in cache", old);
    return old;
}

} // namespace

int lang_init()
{
    for (auto &e : cache) e = lang_contents();
    current = 0;
    initialised = true;
    english = false;
    foreign = false;
    return 1;
}

int lang_read(const char *lfile)
{
    if (!initialised) {
        lang_log(LANG_LOG_ERROR, "%s", not_init);
        return 0;
    }
    if (!lfile || !*lfile) {
        english = true;
        return 0;
    }
    for (int i = 0; i < LANG_ENTRIES; i++)
        if (!cache[i].domain.empty() && strncmp(cache[i].domain.c_str(), lfile, 1024) == 0) {
            lang_log(LANG_LOG_DEBUG, "already cached - entry %d", i);
            current = i;
            foreign = true;
            english = false;
            return 1;
        }
    int e = pick_entry();
    FILE *f = fopen(lfile, "re");
    if (!f) {
        lang_log(LANG_LOG_ERROR, "could not open language file %s\n", lfile);
        english = true;
        return 0;
    }
    lang_log(LANG_LOG_INFO, "clearing cache %d\n", e);
    cache[e] = lang_contents();
    lang_log(LANG_LOG_DEBUG, "setting cache %d", e);
    cache[e].time_cached = time(nullptr);
    cache[e].seq = ++load_count;
    cache[e].domain = lfile;
    load_pairs(cache[e], f);
    fclose(f);
    current = e;
    foreign = true;
    english = false;
    return 1;
}

const char *lang_find(const char *id)
{
    if (!id || !*id) return "";
    const lang_contents &e = cache[current];
    for (int i = 0; i < e.np; i++)
        if (e.name[i] == id) return e.value[i].c_str();
    lang_log(LANG_LOG_INFO, "No language translation for %s\n tried %d", id, e.np);
    return id;
}

const char *lang_get(const char *f)
{
    if (!f) return "";
    if (!initialised) {
        lang_log(LANG_LOG_ERROR, "%s", not_init);
        return f;
    }
    if (english) return f;
    if (!foreign) {
        lang_log(LANG_LOG_ERROR, "lang_get was called before lang_read\n");
        return f;
    }
    const char *t = lang_find(f);
    return *t ? t : f;
}

void lang_english() { english = true; }

void lang_set_log(lang_log_fn fn) { log_fn = fn; }
