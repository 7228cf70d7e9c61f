// MIME and uuencode inspection of the SMTP server. The DATA reception hands
// every received line here: the nesting of multipart levels (and of
// messages embedded as message/rfc822 parts) is followed, each part's type,
// name and transfer encoding learnt, names read as mail readers show them
// (RFC 2231 sections, RFC 2047 words, the message's own headers, uuencoded
// "begin" lines) and checked against the content filter's attachment
// rules, messages with more levels or parts than are examined marked for
// refusal, attachments that
// extract_mime covers decoded into files of their own with an HMAC-MD5
// fingerprint (listed in the channel's attachedfiles for the scanners), and
// the footer put after the first text part. Also the fingerprint cache.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base64.h"
#include "ov_conf/ov_conf.h"
#include "chan.h"
#include "filter.h"
#include "trelk/core/lib.h"
#include "md5.h"
#include "mfilter.h"
#include "mime.h"
#include "orvane.h"
#include "xmsg.h"

enum { MIME_PARTS = 100, MIME_MAXDEPTH = 32, MIME_LINE = 4096, DECODE_MAX = 4096 };
enum { PT_MESSAGE = 8 }; // part type bit: an embedded message (message/rfc822)

struct mimeinfo {
    int mimeuustate, substate, inbody, parts, bytes, mimedecode, footerstate, altern, inchild;
    int b64n;         // base64 characters of the group being decoded
    unsigned b64bits; // their bits
    std::string sep;  // empty for the level of an embedded message (its one part is the message)
    std::string hdr;  // parameters of the part's Content-Type or Content-Disposition header so far
    int hdrkind;      // 2 Content-Type, 4 Content-Disposition, 0 none
    int namedisp[MIME_PARTS]; // the part's name came from its disposition
    int parttype[MIME_PARTS];
    std::string partname[MIME_PARTS];
    mimeinfo *children[MIME_PARTS];
};

datalist *fp1[FP_BUCKETS];
Chan *(*mime_chan_hook)(int c) = nullptr;
void (*mime_footer_hook)(int c, int html) = nullptr;

namespace {

time_t fp_cleared = 0;

int pref_dir(char *dir, const char *name);

mimeinfo *mime_alloc()
{
    mimeinfo *m = new mimeinfo{};
    m->inchild = -1;
    return m;
}

bool istarts(const char *s, const char *p) { return strncasecmp(s, p, strlen(p)) == 0; }

// A header line "Name:" with optional blanks: the value, or null when the name differs.
const char *header_is(const char *line, const char *name)
{
    size_t n = strlen(name);
    if (strncasecmp(line, name, n) != 0 || line[n] != ':') return nullptr;
    const char *v = line + n + 1;
    while (*v == ' ' || *v == '\t') v++;
    return v;
}

int hexdigit(char x) { return isdigit((unsigned char)x) ? x - '0' : (tolower((unsigned char)x) - 'a' + 10); }

// Percent-decoding of an RFC 2231 value section.
std::string percent_decoded(const std::string &t)
{
    std::string out;
    for (size_t i = 0; i < t.size(); i++) {
        if (t[i] == '%' && i + 2 < t.size() && isxdigit((unsigned char)t[i + 1]) && isxdigit((unsigned char)t[i + 2])) {
            out += (char)(hexdigit(t[i + 1]) * 16 + hexdigit(t[i + 2]));
            i += 2;
        } else {
            out += t[i];
        }
    }
    return out;
}

// The text of an RFC 2231 first section after its charset'language' prefix.
std::string after_charset(const std::string &v)
{
    size_t a = v.find('\'');
    size_t b = a == std::string::npos ? a : v.find('\'', a + 1);
    return b == std::string::npos ? v : v.substr(b + 1);
}

// One RFC 2047 encoded word's text decoded (B or Q); false when it is none.
bool encoded_word(const std::string &w, std::string *out)
{
    if (w.size() < 8 || w.compare(0, 2, "=?") != 0 || w.compare(w.size() - 2, 2, "?=") != 0) return false;
    size_t q1 = w.find('?', 2);
    if (q1 == std::string::npos || q1 + 2 >= w.size() || w[q1 + 2] != '?') return false;
    char enc = (char)toupper((unsigned char)w[q1 + 1]);
    std::string text = w.substr(q1 + 3, w.size() - q1 - 5);
    out->clear();
    if (enc == 'B') {
        *out = base64_decode_loose(text);
        return true;
    }
    if (enc != 'Q') return false;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '_') {
            *out += ' ';
        } else if (text[i] == '=' && i + 2 < text.size() && isxdigit((unsigned char)text[i + 1]) &&
                   isxdigit((unsigned char)text[i + 2])) {
            *out += (char)(hexdigit(text[i + 1]) * 16 + hexdigit(text[i + 2]));
            i += 2;
        } else {
            *out += text[i];
        }
    }
    return true;
}

// A text with its RFC 2047 encoded words decoded; blanks between two
// encoded words go, as mail readers show them.
std::string rfc2047(const std::string &v)
{
    if (v.find("=?") == std::string::npos) return v;
    std::string out, pending_blank;
    bool last_encoded = false;
    size_t i = 0;
    while (i < v.size()) {
        size_t b = v.find_first_not_of(" \t", i);
        std::string blank = v.substr(i, (b == std::string::npos ? v.size() : b) - i);
        if (b == std::string::npos) {
            out += blank;
            break;
        }
        size_t e = v.find_first_of(" \t", b);
        std::string word = v.substr(b, (e == std::string::npos ? v.size() : e) - b);
        std::string dec;
        bool enc = encoded_word(word, &dec);
        if (!(enc && last_encoded)) out += blank;
        out += enc ? dec : word;
        last_encoded = enc;
        i = e == std::string::npos ? v.size() : e;
    }
    return out;
}

std::string basename_of(const std::string &s)
{
    size_t p = s.find_last_of("/\\");
    return p == std::string::npos ? s : s.substr(p + 1);
}

// Parameters of a Content-Type or Content-Disposition value (the text
// after its first ";"): the boundary, and the file names a mail reader
// would show for each of the keys "filename" and "name".
struct params {
    std::string boundary;
    bool has_boundary = false;
    std::vector<std::string> filenames, names; // every form found, preferred first
};

// The attribute and value pairs of a parameter list; quoted values may hold
// ";" and backslash escapes.
std::vector<std::pair<std::string, std::string>> param_list(const std::string &s)
{
    std::vector<std::pair<std::string, std::string>> out;
    size_t i = 0, n = s.size();
    while (i < n) {
        while (i < n && (s[i] == ';' || s[i] == ' ' || s[i] == '\t')) i++;
        size_t k = i;
        while (i < n && s[i] != '=' && s[i] != ';') i++;
        std::string key = s.substr(k, i - k);
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
        for (char &ch : key) ch = (char)tolower((unsigned char)ch);
        if (i >= n || s[i] != '=') continue; // an attribute without value
        i++;
        while (i < n && (s[i] == ' ' || s[i] == '\t')) i++;
        std::string val;
        if (i < n && s[i] == '"') {
            for (i++; i < n && s[i] != '"'; i++) {
                if (s[i] == '\\' && i + 1 < n) i++;
                val += s[i];
            }
            if (i < n) i++; // the closing quote
            while (i < n && s[i] != ';') i++;
        } else {
            size_t v = i;
            while (i < n && s[i] != ';') i++;
            val = s.substr(v, i - v);
            while (!val.empty() && (val.back() == ' ' || val.back() == '\t')) val.pop_back();
        }
        if (!key.empty()) out.emplace_back(key, val);
    }
    return out;
}

// The forms of one name key: RFC 2231 sections joined, the extended value,
// and the plain value with its encoded words decoded; preferred first.
std::vector<std::string> name_forms(const std::vector<std::pair<std::string, std::string>> &list,
                                    const std::string &key)
{
    std::vector<std::string> forms;
    auto find = [&list](const std::string &k) -> const std::string * {
        for (const auto &kv : list)
            if (kv.first == k) return &kv.second;
        return nullptr;
    };
    std::string joined;
    bool any = false;
    for (int sec = 0; sec < 100; sec++) {
        std::string base = key + "*" + std::to_string(sec);
        const std::string *enc = find(base + "*"), *lit = enc ? nullptr : find(base);
        if (!enc && !lit) break;
        any = true;
        if (enc) joined += percent_decoded(sec == 0 ? after_charset(*enc) : *enc);
        else joined += *lit;
    }
    if (any) forms.push_back(joined);
    if (const std::string *ext = find(key + "*")) forms.push_back(percent_decoded(after_charset(*ext)));
    if (const std::string *plain = find(key)) forms.push_back(rfc2047(*plain));
    for (std::string &f : forms) f = basename_of(f);
    return forms;
}

void read_params(const std::string &text, params *out)
{
    std::vector<std::pair<std::string, std::string>> list = param_list(text);
    for (const auto &kv : list)
        if (kv.first == "boundary") {
            out->boundary = kv.second;
            out->has_boundary = true;
            break;
        }
    out->filenames = name_forms(list, "filename");
    out->names = name_forms(list, "name");
}

// Whether line is a "begin" line of a uuencoded file ("begin", a mode of
// three or four digits, a name); *name: the name without directories.
bool uu_begin_name(const char *line, std::string *name)
{
    if (strncasecmp(line, "begin ", 6) != 0) return false;
    const char *p = line + 6;
    while (*p == ' ') p++;
    size_t digits = strspn(p, "01234567");
    if (digits < 3 || digits > 4 || p[digits] != ' ') return false;
    p += digits;
    while (*p == ' ') p++;
    std::string n = p;
    while (!n.empty() && (n.back() == ' ' || n.back() == '\t')) n.pop_back();
    *name = basename_of(n);
    return !name->empty();
}

// The attachment-name rules: sets mimebadattach for a rejected name.
void check_name(Chan *ch, const std::string &name)
{
    std::string low = name.substr(0, 1000);
    for (char &x : low) x = (char)tolower((unsigned char)x);
    const attachmentfilter *rej = nullptr, *acc = nullptr;
    for (const attachmentfilter *a = attach1; a; a = a->next) {
        if (!match_wild_s(a->string, a->nocase ? low.c_str() : name.c_str())) continue;
        if (a->accept) {
            if (!acc) acc = a;
        } else if (!rej)
            rej = a;
    }
    if (rej && !acc) ch->mimebadattach = rej->rulenum;
}

void feed_print(Chan *ch, const void *data, size_t n)
{
    unsigned char key[16], out[16];
    memcpy(key, ch->mimeprint, 16);
    md5_keyed(data, n, key, 16, out);
    memcpy(ch->mimeprint, out, 16);
}

void add_attached(Chan *ch, const std::string &path)
{
    datalist *d = new datalist{};
    d->string1 = strdup(path.c_str());
    d->string2 = strdup("");
    d->next = ch->attachedfiles;
    ch->attachedfiles = d;
}

// Opens an extraction file in dir with a random name; records its path.
FILE *open_extract(int c, Chan *ch, const char *dir, const std::string &name)
{
    std::string ext;
    size_t dot = name.find_last_of('.');
    if (dot != std::string::npos && dot > 0)
        for (char x : name.substr(dot + 1))
            if (isalnum((unsigned char)x)) ext += x;
    unsigned char rnd[8];
    int rf = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (rf < 0 || read(rf, rnd, 8) != 8) {
        if (rf >= 0) close(rf);
        return nullptr;
    }
    close(rf);
    char hex[17];
    for (int i = 0; i < 8; i++) snprintf(hex + 2 * i, 3, "%02x", rnd[i]);
    char base[64];
    snprintf(base, sizeof base, "tmp%02d_", c);
    std::string path = std::string(dir) + base + hex + (ext.empty() ? "" : "." + ext.substr(0, 16));
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    FILE *f = fdopen(fd, "w");
    if (!f) {
        close(fd);
        unlink(path.c_str());
        return nullptr;
    }
    add_attached(ch, path);
    return f;
}

void extract_failed(int c, Chan *ch, const std::string &name)
{
    XMSG(4, MFILTER_MODNUM, " in=%02d: Error extracting MIME file %s: %s", c, name.c_str(), strerror(errno));
    ch->mimeextractfail = 1;
}

// Ends part n of level m at a separator or closing boundary.
void end_part(int c, Chan *ch, mimeinfo *m)
{
    int n = m->parts;
    if (n >= 1 && n <= MIME_PARTS && (m->parttype[n - 1] & 5) == 1 && m->footerstate == 1) {
        if (ch->rcvd == 0 && mime_footer_hook) mime_footer_hook(c, (m->parttype[n - 1] & 2) ? 1 : 0);
        if (!m->altern) m->footerstate = 2;
    }
    if (ch->mimefile) {
        if (fclose(ch->mimefile) != 0) ch->mimeextractfail = 1;
        ch->mimefile = nullptr;
        char print[33];
        md5_print((const unsigned char *)ch->mimeprint, print);
        static const char *const kinds[] = {"", "base64", "plaintext", "uuencoded", "quoted-printable"};
        if (logmime)
            XMSG(2, MFILTER_MODNUM, " in=%02d: Stopped decoding %s attachment %s at %d bytes (fingerprint: %s)", c,
                 kinds[m->mimedecode], ch->mimename.c_str(), m->bytes, print);
        cmd_store_fp(time(nullptr), print, ch->mimename.c_str(), m->bytes);
        if (ch->attachedfiles) {
            ch->attachedfiles->num1 = m->bytes;
            free(ch->attachedfiles->string2);
            ch->attachedfiles->string2 = strdup(print);
        }
        ch->mimename.clear();
    }
    m->bytes = 0;
    m->mimedecode = 0;
}

// The names of a part's header parameters: each form is checked against
// the attachment-name rules; the part's name is the disposition's file
// name, else the type's name.
void take_names(int c, Chan *ch, mimeinfo *m, const params &p, bool disp, int depth)
{
    int idx = m->parts - 1;
    const std::vector<std::string> &forms = disp ? p.filenames : p.names;
    std::vector<std::string> all = forms;
    if (disp && all.empty()) all = p.names; // a name= in a disposition still names the part
    if (!disp) all.insert(all.end(), p.filenames.begin(), p.filenames.end());
    for (const std::string &n : all) {
        if (n.empty()) continue;
        if (logmime)
            XMSG(2, MFILTER_MODNUM, " in=%02d: Found partname %s for depth %d, part %d, boundary \"%s\"", c, n.c_str(),
                 depth, m->parts, m->sep.c_str());
        check_name(ch, n);
        if (m->partname[idx].empty() || (disp && !m->namedisp[idx])) {
            m->partname[idx] = n;
            if (disp) m->namedisp[idx] = 1;
        }
    }
}

// Makes the nested level of part idx of m (boundary sep, or an embedded
// message with an empty sep); false when it would nest too deep.
bool nest(int c, Chan *ch, mimeinfo *m, int idx, const std::string &sep, int depth)
{
    if (depth >= MIME_MAXDEPTH) {
        ch->mimetoodeep = 1;
        return false;
    }
    mimeinfo *k = mime_alloc();
    k->sep = sep;
    k->footerstate = sep.empty() ? 2 : m->footerstate;
    k->altern = ch->mimealtern;
    ch->mimealtern = 0;
    if (sep.empty()) {
        // The embedded message is the level's one part, its header first.
        k->parts = 1;
        k->substate = 1;
    } else if (!m->altern) {
        m->footerstate = 2;
    }
    m->children[idx] = k;
    m->inchild = idx;
    if (logmime)
        XMSG(2, MFILTER_MODNUM, " in=%02d: Found sub-MIME message at depth %d with boundary=\"%s\"", c, depth,
             k->sep.c_str());
    return true;
}

// The part's Content-Type or Content-Disposition header is complete: its
// names and nested boundary.
void finish_header(int c, Chan *ch, mimeinfo *m, int depth)
{
    int kind = m->hdrkind;
    m->hdrkind = 0;
    if (!kind) return;
    params p;
    read_params(m->hdr, &p);
    m->hdr.clear();
    take_names(c, ch, m, p, kind == 4, depth);
    int idx = m->parts - 1;
    if (kind == 2 && p.has_boundary && !p.boundary.empty() && !m->children[idx]) nest(c, ch, m, idx, p.boundary, depth);
}

// The empty line that ends a part's header section.
void end_part_header(int c, Chan *ch, mimeinfo *m, int depth)
{
    int idx = m->parts - 1;
    finish_header(c, ch, m, depth);
    if ((m->parttype[idx] & PT_MESSAGE) && !m->children[idx]) {
        nest(c, ch, m, idx, "", depth);
        m->mimedecode = 0;
        ch->mimedisp = 0;
        m->inbody = 1;
        m->substate = 0;
        m->footerstate = 2;
        return;
    }
    if (ch->mimedisp && !m->mimedecode) m->mimedecode = 2;
    ch->mimedisp = 0;
    if (m->mimedecode) {
        char dir[4096];
        const std::string &name = m->partname[idx];
        int pref = ovc_getn(M_EXTRACTMIME, 0) && !name.empty() ? pref_dir(dir, name.c_str()) : 0;
        if (pref < 0) {
            XMSG(4, MFILTER_MODNUM, " in=%02d: Error extracting MIME file %s: unsafe extraction directory", c,
                 name.c_str());
            ch->mimeextractfail = 1;
            m->mimedecode = 0;
        } else if (pref) {
            ch->mimefile = open_extract(c, ch, dir, name);
            if (!ch->mimefile) {
                extract_failed(c, ch, name);
                m->mimedecode = 0;
            } else {
                ch->mimename = name;
                memset(ch->mimeprint, 0, 16);
                if (logmime) XMSG(2, MFILTER_MODNUM, " in=%02d: Decoding this attachment to %s", c, dir);
            }
        } else
            m->mimedecode = 0;
    }
    m->inbody = 1;
    m->substate = 0;
    if ((m->parttype[idx] & 5) != 1) m->footerstate = 2;
}

void part_header(int c, Chan *ch, mimeinfo *m, const char *line, int depth)
{
    int idx = m->parts - 1;
    if (!*line) return end_part_header(c, ch, m, depth);
    if (m->substate == 4096) return;
    const char *v = nullptr;
    if (line[0] == ' ' || line[0] == '\t') { // a continuation line
        if (m->hdrkind) m->hdr += std::string(" ") + line;
        return;
    }
    finish_header(c, ch, m, depth);
    m->substate = 1;
    if ((v = header_is(line, "Content-Transfer-Encoding"))) {
        if (!istarts(v, "7bit") && !istarts(v, "8bit")) m->parttype[idx] |= 4; // no footer into it
        if (istarts(v, "base64")) m->mimedecode = 1;
        else if (istarts(v, "x-uue")) {
            m->mimedecode = 3;
            m->mimeuustate = 0;
        } else if (istarts(v, "quoted-printable"))
            m->mimedecode = 4;
        return;
    }
    if ((v = header_is(line, "Content-Disposition"))) {
        m->substate = 4;
        ch->mimedisp = istarts(v, "inline") ? 1 : istarts(v, "attachment") ? 2 : 0;
    } else if ((v = header_is(line, "Content-Type"))) {
        m->substate = 2;
        ch->mimealtern = istarts(v, "multipart/alternative");
        if (istarts(v, "text/")) {
            m->parttype[idx] |= 1;
            if (istarts(v + 5, "htm")) m->parttype[idx] |= 2;
        }
        if (istarts(v, "message/rfc822")) m->parttype[idx] |= PT_MESSAGE;
    } else {
        return;
    }
    m->hdrkind = m->substate;
    const char *semi = strchr(v, ';');
    m->hdr = semi ? semi + 1 : "";
}

// Whether line (after "--") is level m's boundary; *rest: the text after it.
bool boundary_of(const mimeinfo *m, const char *line, const char **rest)
{
    if (m->sep.empty() || strncmp(line + 2, m->sep.c_str(), m->sep.size()) != 0) return false;
    *rest = line + 2 + m->sep.size();
    return true;
}

bool only_blanks(const char *s)
{
    while (*s == ' ' || *s == '\t') s++;
    return !*s;
}

void boundary_line(int c, Chan *ch, mimeinfo *cur, int depth, const char *line, bool *matched)
{
    const char *rest = nullptr;
    mimeinfo *m = cur;
    mimeinfo *parent = nullptr;
    *matched = false;
    if (!boundary_of(cur, line, &rest)) {
        // A boundary of a level above: the parts still open below it end.
        std::vector<mimeinfo *> chain;
        for (mimeinfo *l = ch->mimeinfo; l; l = l->inchild >= 0 ? l->children[l->inchild] : nullptr) {
            chain.push_back(l);
            if (l == cur) break;
        }
        size_t j = chain.size();
        for (size_t i = 0; i < chain.size(); i++) {
            const char *r;
            if (boundary_of(chain[i], line, &r)) {
                j = i;
                rest = r;
            }
        }
        if (j == chain.size()) return;
        m = chain[j];
        parent = j > 0 ? chain[j - 1] : nullptr;
        depth = (int)j + 1;
        bool unclosed = false; // a multipart level below that never saw its closing boundary
        for (size_t i = chain.size() - 1; i > j; i--) {
            mimeinfo *l = chain[i];
            if (!l->sep.empty() && l->substate != 4096) unclosed = true;
            if (!l->inbody && l->hdrkind && l->parts >= 1 && l->parts <= MIME_PARTS) finish_header(c, ch, l, (int)i + 1);
            end_part(c, ch, l);
        }
        if (logmime && unclosed)
            XMSG(2, MFILTER_MODNUM, " in=%02d: ***ERROR*** Found an out of order MIME boundary (depth %d) \"%s\"", c,
                 depth, line);
        m->inchild = -1;
    } else {
        for (mimeinfo *l = ch->mimeinfo; l && l != cur; l = l->children[l->inchild]) parent = l;
    }
    *matched = true;
    if (!m->inbody && m->hdrkind && m->parts >= 1 && m->parts <= MIME_PARTS) finish_header(c, ch, m, depth);
    if (strncmp(rest, "--", 2) == 0 && only_blanks(rest + 2)) {
        if (logmime)
            XMSG(2, MFILTER_MODNUM, " in=%02d: Found end of depth %d MIME part with boundary \"%s\"", c, depth,
                 m->sep.c_str());
        end_part(c, ch, m);
        m->substate = 4096;
        m->inbody = 0;
        if (parent) parent->inchild = -1;
    } else if (only_blanks(rest)) {
        end_part(c, ch, m);
        m->parts++;
        m->substate = 1;
        m->inbody = 0;
        m->hdrkind = 0;
        if (logmime)
            XMSG(2, MFILTER_MODNUM, " in=%02d: Found MIME part %d, depth %d with boundary \"%s\"", c, m->parts, depth,
                 m->sep.c_str());
        if (m->parts > MIME_PARTS && !ch->mimetoodeep) { // parts beyond those examined: not passed unchecked
            XMSG(2, MFILTER_MODNUM, " in=%02d: MIME part %d is beyond the %d parts examined", c, m->parts, MIME_PARTS);
            ch->mimetoodeep = 1;
        }
    } else {
        *matched = false;
        if (logmime) XMSG(2, MFILTER_MODNUM, " in=%02d: ***ERROR*** Invalid MIME separator \"%s\"", c, line);
    }
}

// Decodes quoted-printable text; soft line breaks drop the newline.
int decode_qp(const char *s, unsigned char *out, int max)
{
    int n = 0;
    size_t l = strlen(s);
    bool soft = l && s[l - 1] == '=';
    if (soft) l--;
    for (size_t i = 0; i < l && n < max - 1; i++) {
        if (s[i] == '=' && i + 2 < l + 1 && isxdigit((unsigned char)s[i + 1]) && isxdigit((unsigned char)s[i + 2])) {
            char h[3] = {s[i + 1], s[i + 2], 0};
            out[n++] = (unsigned char)strtol(h, nullptr, 16);
            i += 2;
        } else
            out[n++] = (unsigned char)s[i];
    }
    if (!soft && n < max) out[n++] = '\n';
    return n;
}

// Lenient base64: characters outside the alphabet are skipped; carry holds
// the bits of a group split across lines.
int decode_b64(mimeinfo *m, const char *s, unsigned char *out, int max)
{
    int n = 0;
    for (; *s && n < max - 3; s++) {
        int v = b64_index(*s);
        if (*s == '=') {
            m->b64n = 0;
            m->b64bits = 0;
            continue;
        }
        if (v < 0) continue;
        m->b64bits = (m->b64bits << 6) | (unsigned)v;
        if (++m->b64n == 4) {
            out[n++] = (unsigned char)(m->b64bits >> 16);
            out[n++] = (unsigned char)(m->b64bits >> 8);
            out[n++] = (unsigned char)m->b64bits;
            m->b64n = 0;
            m->b64bits = 0;
        } else if (s[1] == '=') {
            // a padded tail: flush the complete bytes
            if (m->b64n == 2) out[n++] = (unsigned char)(m->b64bits >> 4);
            else if (m->b64n == 3) {
                out[n++] = (unsigned char)(m->b64bits >> 10);
                out[n++] = (unsigned char)(m->b64bits >> 2);
            }
            m->b64n = 0;
            m->b64bits = 0;
        }
    }
    return n;
}

void write_decoded(Chan *ch, mimeinfo *m, const unsigned char *buf, int n)
{
    if (n <= 0) return;
    m->bytes += n;
    if (fwrite(buf, 1, n, ch->mimefile) != (size_t)n) ch->mimeextractfail = 1;
    feed_print(ch, buf, n);
}

void part_body(Chan *ch, mimeinfo *m, const char *line)
{
    if (!ch->mimefile) return;
    static unsigned char buf[DECODE_MAX];
    switch (m->mimedecode) {
    case 1: write_decoded(ch, m, buf, decode_b64(m, line, buf, DECODE_MAX)); break;
    case 2: {
        size_t l = strlen(line);
        m->bytes += (int)l + 1;
        if (fprintf(ch->mimefile, "%s\n", line) < 0) ch->mimeextractfail = 1;
        feed_print(ch, line, l);
        break;
    }
    case 3:
        if (m->mimeuustate == 0) {
            if (strncmp(line, "begin ", 6) == 0) m->mimeuustate = 1;
        } else if (m->mimeuustate == 1) {
            if (strncmp(line, "end", 3) == 0) m->mimeuustate = 2;
            else write_decoded(ch, m, buf, decode_uu(line, (char *)buf, 1000));
        }
        break;
    case 4: write_decoded(ch, m, buf, decode_qp(line, buf, DECODE_MAX)); break;
    }
}

// The message's own Content-Type or Content-Disposition header is
// complete: its names are checked like a part's.
void finish_top(Chan *ch)
{
    int kind = ch->mimetopkind;
    ch->mimetopkind = 0;
    if (!kind) return;
    params p;
    read_params(ch->mimetop, &p);
    ch->mimetop.clear();
    for (const std::vector<std::string> *forms : {&p.filenames, &p.names})
        for (const std::string &n : *forms)
            if (!n.empty()) check_name(ch, n);
}

// A header line of the message: the top-level boundary, and the names of
// the message's own Content-Type and Content-Disposition.
void top_header(int c, Chan *ch, const char *line)
{
    const char *colon = strchr(line, ':');
    bool continued = line[0] == ' ' || line[0] == '\t' ||
                     (ch->mimestate == 1 && !(colon && (size_t)(colon - line) < strcspn(line, ";=")));
    if (continued) {
        if (ch->mimetopkind) ch->mimetop += std::string(" ") + line;
    } else {
        finish_top(ch);
        const char *v = nullptr;
        if ((v = header_is(line, "Content-Disposition"))) {
            ch->mimetopkind = 4;
        } else if ((v = header_is(line, "Content-Type"))) {
            ch->mimetopkind = 2;
            if (ch->mimestate != 2) {
                ch->mimealtern = istarts(v, "multipart/alternative");
                ch->mimestate = 1;
            }
        } else {
            if (ch->mimestate == 1) ch->mimestate = 0;
            return;
        }
        const char *semi = strchr(v, ';');
        ch->mimetop = semi ? semi + 1 : "";
    }
    if (ch->mimestate != 1 || ch->mimetopkind != 2) return;
    params p;
    read_params(ch->mimetop, &p);
    if (!p.has_boundary || p.boundary.empty()) return;
    mimeinfo *m = mime_alloc();
    m->sep = p.boundary;
    m->altern = ch->mimealtern;
    ch->mimealtern = 0;
    m->footerstate = ch->footer.empty() ? 0 : 1;
    ch->mimeinfo = m;
    ch->mimestate = 2;
    if (logmime) XMSG(2, MFILTER_MODNUM, " in=%02d: Found MIME message with boundary=\"%s\"", c, m->sep.c_str());
}

} // namespace

int decode_uu(const char *line, char *out, int size)
{
    if (!*line) return 0;
    int count = (line[0] == '`') ? 0 : ((unsigned char)line[0] - 32) & 63;
    if (count == 0) return 0;
    if (count > size) return -1;
    int n = 0;
    const unsigned char *p = (const unsigned char *)line + 1;
    while (n < count) {
        unsigned v[4];
        for (int i = 0; i < 4; i++) {
            if (!p[i]) return -4;
            if (p[i] < 32 || p[i] > 127) return -2;
            v[i] = p[i] == '`' ? 0 : (p[i] - 32) & 63;
        }
        unsigned char b[3] = {(unsigned char)(v[0] << 2 | v[1] >> 4), (unsigned char)(v[1] << 4 | v[2] >> 2),
                              (unsigned char)(v[2] << 6 | v[3])};
        for (int i = 0; i < 3 && n < count; i++) out[n++] = (char)b[i];
        p += 4;
    }
    return n;
}

int mime_checkline(int c, const char *raw, int body)
{
    Chan *ch = mime_chan_hook ? mime_chan_hook(c) : nullptr;
    if (!ch) {
        XMSG(4, MFILTER_MODNUM, " in=%02d: ***ERROR*** Got MIME line for unintialised channel", c);
        return 0;
    }
    char line[MIME_LINE];
    snprintf(line, sizeof line, "%s", raw);
    size_t l = strlen(line);
    if (l && line[l - 1] == '\r') line[--l] = 0;
    if (l && line[l - 1] == '\n') line[--l] = 0;
    if (!body) {
        const char *s = line + strspn(line, " \t");
        if (!*s) return 0;
        top_header(c, ch, line);
        return 0;
    }
    finish_top(ch);
    if (!ch->mimeinfo || ch->mimestate != 2) return 0;
    mimeinfo *cur = ch->mimeinfo;
    int depth = 1;
    while (cur->inchild >= 0) {
        mimeinfo *k = cur->children[cur->inchild];
        if (!k) {
            if (logmime) XMSG(2, MFILTER_MODNUM, " in=%02d: MIME tracking code failed. Repairing depth records", c);
            cur->inchild = -1;
            break;
        }
        cur = k;
        depth++;
    }
    if (line[0] == '-' && line[1] == '-') {
        bool matched;
        boundary_line(c, ch, cur, depth, line, &matched);
        if (matched || cur->mimedecode == 1) return 0;
    }
    if (cur->parts < 1 || cur->parts > MIME_PARTS) return 0;
    if (!cur->inbody) {
        const char *s = line;
        if (!*(s + strspn(s, " \t"))) s = "";
        part_header(c, ch, cur, s, depth);
        return 0;
    }
    std::string uuname; // a uuencoded file in a part is named like an attachment
    if (uu_begin_name(line, &uuname)) check_name(ch, uuname);
    part_body(ch, cur, line);
    return 0;
}

int uu_checkline(int c, const char *raw)
{
    Chan *ch = mime_chan_hook ? mime_chan_hook(c) : nullptr;
    if (!ch) return 0;
    char line[MIME_LINE];
    snprintf(line, sizeof line, "%s", raw);
    size_t l = strlen(line);
    if (l && line[l - 1] == '\r') line[--l] = 0;
    int lvl = logmime ? 4 : 2;
    if (!ch->uudecoding) {
        std::string checked;
        if (uu_begin_name(line, &checked)) check_name(ch, checked);
        if (strncasecmp(line, "begin ", 6) != 0) return 0;
        const char *p = line + 6;
        while (*p == ' ') p++;
        while (strlen(p) > 4 && isdigit((unsigned char)p[0]) && isdigit((unsigned char)p[1]) &&
               isdigit((unsigned char)p[2]) && p[3] == ' ')
            p += 4;
        std::string name = basename_of(p);
        char dir[4096];
        int pref = name.empty() ? 0 : pref_dir(dir, name.c_str());
        if (pref < 0) {
            XMSG(4, MFILTER_MODNUM, " in=%02d: Error extracting uuencoded file %s: unsafe extraction directory", c,
                 name.c_str());
            ch->mimeextractfail = 1;
        }
        if (pref <= 0) return 0;
        ch->uufile = open_extract(c, ch, dir, name);
        if (!ch->uufile) {
            XMSG(4, MFILTER_MODNUM, " in=%02d: Error extracting uuencoded file %s: %s", c, name.c_str(),
                 strerror(errno));
            ch->mimeextractfail = 1;
            return 0;
        }
        ch->uudecoding = 1;
        ch->uuname = name;
        ch->uubytes = 0;
        XMSG(lvl, MFILTER_MODNUM, " in=%02d: Found possible uuecoded file %s.", c, name.c_str());
        return 0;
    }
    if (strcmp(line, "end") == 0) {
        XMSG(lvl, MFILTER_MODNUM, " in=%02d: Found end of %d byte uuecoded file %s.", c, ch->uubytes,
             ch->uuname.c_str());
        if (fclose(ch->uufile) != 0) ch->mimeextractfail = 1;
        ch->uufile = nullptr;
        if (ch->attachedfiles) ch->attachedfiles->num1 = ch->uubytes;
    } else {
        char buf[1000];
        int n = decode_uu(line, buf, sizeof buf);
        if (n > 0) {
            if (fwrite(buf, 1, n, ch->uufile) != (size_t)n) ch->mimeextractfail = 1;
            ch->uubytes += n;
            return 0;
        }
        if (n == 0) return 0;
        const char *why = n == -1 ? ":output buffer too short" : n == -2 ? ":low character found in input"
                                                                        : ":unexpected end of input buffer";
        XMSG(lvl, MFILTER_MODNUM, " in=%02d: uuecoded line for %s seems to be invalid%s. Giving up decoding.", c,
             ch->uuname.c_str(), why);
        fclose(ch->uufile);
        ch->uufile = nullptr;
        if (ch->attachedfiles) {
            unlink(ch->attachedfiles->string1);
            datalist *d = ch->attachedfiles;
            ch->attachedfiles = d->next;
            free(d->string1);
            free(d->string2);
            delete d;
        }
    }
    ch->uudecoding = 0;
    ch->uuname.clear();
    ch->uubytes = 0;
    return 0;
}

void uu_checkname(int c, const char *line)
{
    Chan *ch = mime_chan_hook ? mime_chan_hook(c) : nullptr;
    std::string name;
    if (ch && uu_begin_name(line, &name)) check_name(ch, name);
}

void mime_endheader(int c)
{
    Chan *ch = mime_chan_hook ? mime_chan_hook(c) : nullptr;
    if (ch) finish_top(ch);
}

void mime_free(mimeinfo *m)
{
    if (!m) return;
    for (mimeinfo *k : m->children) mime_free(k);
    delete m;
}

namespace {

std::string lowered(std::string s)
{
    for (char &x : s) x = (char)tolower((unsigned char)x);
    return s;
}

// Whether value (directory and extensions) lists ext; *dir: its first word.
bool value_chooses(const char *value, const std::string &ext, std::string *dir)
{
    const char *b = strchr(value, ' ');
    if (!b) {
        if (dir) *dir = value;
        return true;
    }
    if (dir) *dir = std::string(value, b - value);
    if (ext.empty()) return false;
    std::string rest(b + 1), w;
    size_t pos = 0;
    while (pos <= rest.size()) {
        size_t sp = rest.find(' ', pos);
        w = rest.substr(pos, sp == std::string::npos ? std::string::npos : sp - pos);
        if (!w.empty() && lowered(w) == lowered(ext)) return true;
        if (sp == std::string::npos) break;
        pos = sp + 1;
    }
    return false;
}

// Creates the extraction directory 0700, or checks the one there: no link,
// the server's own, not writable by others.
bool safe_dir(const std::string &dir)
{
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (st.st_uid != geteuid() || (st.st_mode & 0022)) return false;
    return true;
}

} // namespace

namespace {

// The extraction directory for an attachment name, as mime_createpref; -1
// when a directory was chosen but cannot be used safely (the attachment
// is then not extracted, which a scan must not pass over).
int pref_dir(char *dir, const char *name)
{
    if (!name) return 0;
    std::string n(name), ext;
    size_t dot = n.find_last_of('.');
    if (dot != std::string::npos && dot > 0) ext = n.substr(dot + 1);
    std::string chosen;
    bool found = false;
    const char *v;
    for (int i = 0; !found && (v = ovc_getn(M_EXTRACTMIME, i)) != nullptr; i++) found = value_chooses(v, ext, &chosen);
    if (!found || chosen.empty()) return 0;
    for (int i = 0; (v = ovc_getn(M_EXTRACTMIMEEX, i)) != nullptr; i++)
        if (value_chooses(v, ext, nullptr)) return 0;
    if (chosen.back() == '/' || chosen.back() == '\\') chosen.pop_back();
    if (chosen.empty() || !safe_dir(chosen)) return -1;
    snprintf(dir, 4096, "%s/", chosen.c_str());
    return 1;
}

} // namespace

int mime_createpref(char *dir, const char *name) { return pref_dir(dir, name) == 1 ? 1 : 0; }

void cmd_store_fp(time_t, const char *print, const char *name, int size)
{
    int b = (size < 0 ? -size : size) % FP_BUCKETS;
    int count = 0;
    for (datalist *d = fp1[b]; d; d = d->next) {
        if (d->num1 == size && strcmp(d->string1, print) == 0) return; // stored once
        count++;
    }
    int total = 0;
    for (datalist *h : fp1)
        for (datalist *d = h; d; d = d->next) total++;
    if (total >= FP_MAX) return;
    datalist *d = new datalist{};
    d->num1 = size;
    d->string1 = strdup(print);
    d->string2 = strdup(name ? name : "");
    d->next = fp1[b];
    fp1[b] = d;
}

int cmd_check_fp(const char *, const char *print, int size)
{
    for (datalist *d = fp1[(size < 0 ? -size : size) % FP_BUCKETS]; d; d = d->next)
        if (d->num1 == size && strcmp(d->string1, print) == 0) return d->num2;
    return 0;
}

const char *cmd_name_fp(const char *print, int size)
{
    for (datalist *d = fp1[(size < 0 ? -size : size) % FP_BUCKETS]; d; d = d->next)
        if (d->num1 == size && strcmp(d->string1, print) == 0) return d->string2;
    return nullptr;
}

void cmd_flag_fp(const char *, const char *print, int size)
{
    for (datalist *d = fp1[(size < 0 ? -size : size) % FP_BUCKETS]; d; d = d->next)
        if (d->num1 == size && strcmp(d->string1, print) == 0) d->num2 = 1;
}

void cmd_clear_fp(int force)
{
    time_t now = time(nullptr);
    if (!force && fp_cleared != 0 && now - fp_cleared <= 86399) return;
    for (datalist *&head : fp1)
        while (head) {
            datalist *n = head->next;
            free(head->string1);
            free(head->string2);
            delete head;
            head = n;
        }
    fp_cleared = now;
}
