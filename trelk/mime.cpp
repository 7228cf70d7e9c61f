// MIME and uuencode inspection of the SMTP server. The DATA reception hands
// every received line here: the nesting of multipart levels is followed,
// each part's type, name and transfer encoding learnt, names checked
// against the content filter's attachment rules, attachments that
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
#include <sys/stat.h>
#include <unistd.h>

#include "ov_conf/ov_conf.h"
#include "trelk/chan.h"
#include "trelk/filter.h"
#include "trelk/lib.h"
#include "trelk/md5.h"
#include "trelk/mfilter.h"
#include "trelk/mime.h"
#include "trelk/orvane.h"
#include "trelk/xmsg.h"

// Follows a message line by line through two entry points. mime_checkline reads message headers
// until a boundary appears, which makes the root of a tree of mimeinfo levels, then walks down the
// open children for each body line and hands it to the separator, part header or body step. The
// end of a part's header opens an extraction file, body lines are decoded into it, and the next
// separator closes it and caches its fingerprint. uu_checkline does the same for uuencoded text
// outside that tree, with its own file. Both keep their state in the channel and share its
// attachedfiles list, whose head is the newest file.
enum { MIME_PARTS = 100, MIME_MAXDEPTH = 32, MIME_LINE = 4096, DECODE_MAX = 4096 };

// One nesting level. parts counts from 1, so the arrays are indexed with parts - 1 and 0 means no
// separator was seen yet. substate is 1 in a header of no interest, 2 in Content-Type, 4 in
// Content-Disposition and 4096 after the closing boundary. mimedecode is 0 for none, 1 base64, 2
// plain copy, 3 uuencode, 4 quoted-printable. footerstate is 1 while the footer is still wanted
// and 2 when it no longer is.
struct mimeinfo {
    int mimeuustate, substate, inbody, parts, bytes, mimedecode, footerstate, altern, inchild;
    int b64n;         // base64 characters of the group being decoded
    unsigned b64bits; // their bits
    std::string sep;
    int namedisp[MIME_PARTS]; // the part's name came from its disposition
    // Bits: 1 text, 2 HTML, 4 a transfer encoding other than 7bit or 8bit. A plain HTML part is
    // thus 3, a base64 one 7.
    int parttype[MIME_PARTS];
    std::string partname[MIME_PARTS];
    // Owned by this level and released by mime_free; null where a part has no nested multipart.
    mimeinfo *children[MIME_PARTS];
};

// Fingerprint cache, hashed by attachment size. An entry holds the size in num1, the printed
// fingerprint in string1, the name in string2 and the flag in num2.
datalist *fp1[FP_BUCKETS];
// Maps a channel number to its Chan. While it is unset, both line checkers find no channel and do
// nothing with the line.
Chan *(*mime_chan_hook)(int c) = nullptr;
void (*mime_footer_hook)(int c, int html) = nullptr;

namespace {

// Time of the last cache clearing; 0 lets the first unforced cmd_clear_fp go ahead.
time_t fp_cleared = 0;

int pref_dir(char *dir, const char *name);

// inchild must start at -1, because 0 would mean that the first part has an open child.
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
    // The colon must follow the name directly; a match over n characters also guarantees that
    // line[n] can be read.
    if (strncasecmp(line, name, n) != 0 || line[n] != ':') return nullptr;
    const char *v = line + n + 1;
    while (*v == ' ' || *v == '\t') v++;
    return v;
}

// Trailing blanks go first, then a quoted value ends at its closing quote and the text behind it
// is dropped: "a b" x gives a b. An unclosed quote takes the whole rest.
std::string unquote(const char *v)
{
    std::string s(v);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
    if (s.size() >= 2 && s[0] == '"') {
        size_t q = s.find('"', 1);
        s = s.substr(1, q == std::string::npos ? std::string::npos : q - 1);
    }
    return s;
}

// RFC 2231 value: charset'language'percent-encoded text.
std::string rfc2231(const std::string &v)
{
    // Without both apostrophes the whole value is taken as text. With them, utf-8'en'a%20b gives
    // "a b"; the bytes are not converted from the named charset.
    size_t a = v.find('\'');
    size_t b = a == std::string::npos ? a : v.find('\'', a + 1);
    std::string t = b == std::string::npos ? v : v.substr(b + 1), out;
    for (size_t i = 0; i < t.size(); i++) {
        // Both hex digits must exist, so a "%" or "%4" at the end is copied as it stands.
        if (t[i] == '%' && i + 2 < t.size() + 0 && isxdigit((unsigned char)t[i + 1]) && isxdigit((unsigned char)t[i + 2])) {
            out += (char)strtol(t.substr(i + 1, 2).c_str(), nullptr, 16);
            i += 2;
        } else
            out += t[i];
    }
    return out;
}

// Cuts at either kind of slash, so a sender's path such as C:\x\a.exe leaves a.exe. A name ending
// in a slash becomes empty.
std::string basename_of(const std::string &s)
{
    size_t p = s.find_last_of("/\\");
    return p == std::string::npos ? s : s.substr(p + 1);
}

// Parameters of a Content-Type or Content-Disposition line: boundary and name.
struct params {
    std::string boundary, name;
    // Separate from the text, since "boundary=" with nothing behind it counts as given but empty.
    bool has_boundary = false;
};

// Splits the text at semicolons and takes the first boundary and the first non-empty name; later
// ones do not replace them. Pieces without "=" are skipped, which also covers a bare or empty
// piece at the end.
void read_params(const char *text, params *out)
{
    std::string s(text);
    size_t pos = 0;
    while (pos <= s.size()) {
        size_t semi = s.find(';', pos);
        std::string p = s.substr(pos, semi == std::string::npos ? std::string::npos : semi - pos);
        // One past the size ends the loop after the last piece, as the loop condition still admits
        // pos equal to the size.
        pos = semi == std::string::npos ? s.size() + 1 : semi + 1;
        size_t i = p.find_first_not_of(" \t");
        if (i == std::string::npos) continue;
        p = p.substr(i);
        size_t eq = p.find('=');
        if (eq == std::string::npos) continue;
        std::string key = p.substr(0, eq);
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
        std::string val = p.substr(eq + 1);
        size_t v0 = val.find_first_not_of(" \t");
        val = v0 == std::string::npos ? "" : val.substr(v0);
        for (char &ch : key) ch = (char)tolower((unsigned char)ch);
        if (key == "boundary" && !out->has_boundary) {
            out->boundary = unquote(val.c_str());
            out->has_boundary = true;
        } else if ((key == "name" || key == "filename") && out->name.empty()) {
            out->name = basename_of(unquote(val.c_str()));
        } else if ((key == "name*" || key == "filename*" || key == "name*0*" || key == "filename*0*" ||
                    key == "name*0" || key == "filename*0") && out->name.empty()) {
            std::string v = unquote(val.c_str());
            // The keys ending in "*" carry RFC 2231 encoding; name*0 is a first piece in plain
            // text and is not percent-decoded.
            out->name = basename_of(key.back() == '*' ? rfc2231(v) : v);
        }
    }
}

// The attachment-name rules: sets mimebadattach for a rejected name.
void check_name(Chan *ch, const std::string &name)
{
    std::string low = name.substr(0, 1000);
    for (char &x : low) x = (char)tolower((unsigned char)x);
    const attachmentfilter *rej = nullptr, *acc = nullptr;
    // Goes through the whole rule list, because one matching accept rule overrules the rejects
    // wherever it stands. With *.exe rejected and setup.exe accepted, setup.exe passes. The first
    // matching reject gives the reported number.
    for (const attachmentfilter *a = attach1; a; a = a->next) {
        if (!match_wild_s(a->string, a->nocase ? low.c_str() : name.c_str())) continue;
        if (a->accept) {
            if (!acc) acc = a;
        } else if (!rej)
            rej = a;
    }
    // A name that passes leaves the field alone, so a rejection from an earlier part stays.
    if (rej && !acc) ch->mimebadattach = rej->rulenum;
}

// Chains the digest: the result for the previous chunk is the key for the next. The fingerprint
// therefore depends on how the data was cut into chunks as well as on the bytes, and changing the
// chunking would stop matches with stored prints.
void feed_print(Chan *ch, const void *data, size_t n)
{
    unsigned char key[16], out[16];
    memcpy(key, ch->mimeprint, 16);
    md5_keyed(data, n, key, 16, out);
    memcpy(ch->mimeprint, out, 16);
}

// Puts the file at the head, where the closing code later fills in its size. The strings come from
// strdup because they are released with free, while the node itself uses new and delete.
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
    // A dot in first place does not start an extension, so .profile has none. Only letters and
    // digits are kept, which prevents the sender's name from putting a slash into the path.
    if (dot != std::string::npos && dot > 0)
        for (char x : name.substr(dot + 1))
            if (isalnum((unsigned char)x)) ext += x;
    unsigned char rnd[8];
    int rf = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    // A short read counts as failure too; there is no weaker source of randomness to fall back on.
    if (rf < 0 || read(rf, rnd, 8) != 8) {
        if (rf >= 0) close(rf);
        return nullptr;
    }
    close(rf);
    char hex[17];
    for (int i = 0; i < 8; i++) snprintf(hex + 2 * i, 3, "%02x", rnd[i]);
    char base[64];
    snprintf(base, sizeof base, "tmp%02d_", c);
    // dir must already end in a slash. On channel 7, a.PDF becomes tmp07_ with 16 hex digits and
    // .PDF; the extension is cut to 16 characters.
    std::string path = std::string(dir) + base + hex + (ext.empty() ? "" : "." + ext.substr(0, 16));
    // O_EXCL makes an existing name an error instead of overwriting that file, and mode 0600 keeps
    // the attachment from other users.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    FILE *f = fdopen(fd, "w");
    if (!f) {
        close(fd);
        unlink(path.c_str());
        return nullptr;
    }
    // Listed only after fdopen has succeeded, so the error exits leave no entry for a file that
    // was removed. From here the stream owns the descriptor.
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
    // The mask accepts types 1 and 3, text without a transfer encoding, because the footer goes in
    // as readable text. At the first separator n is 0 and there is no part to finish.
    if (n >= 1 && n <= MIME_PARTS && (m->parttype[n - 1] & 5) == 1 && m->footerstate == 1) {
        if (ch->rcvd == 0 && mime_footer_hook) mime_footer_hook(c, (m->parttype[n - 1] & 2) ? 1 : 0);
        // In multipart/alternative the state stays 1, so the plain and the HTML version of the
        // text can both get the footer.
        if (!m->altern) m->footerstate = 2;
    }
    if (ch->mimefile) {
        // fclose writes out what is still buffered, so a full disk may show up only here and must
        // count as a failed extraction.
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

// The empty line that ends a part's header section.
void end_part_header(int c, Chan *ch, mimeinfo *m)
{
    int idx = m->parts - 1;
    // A part with a disposition of inline or attachment but no encoding to decode is copied line
    // by line.
    if (ch->mimedisp && !m->mimedecode) m->mimedecode = 2;
    ch->mimedisp = 0;
    if (m->mimedecode) {
        char dir[4096];
        const std::string &name = m->partname[idx];
        // Extraction needs a configured directory value and a part name. Otherwise pref is 0,
        // decoding is switched off below and part_body ignores the part.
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
                // feed_print uses this field as its key, so it must be reset for each file or
                // equal attachments would get different fingerprints.
                memset(ch->mimeprint, 0, 16);
                if (logmime) XMSG(2, MFILTER_MODNUM, " in=%02d: Decoding this attachment to %s", c, dir);
            }
        } else
            m->mimedecode = 0;
    }
    m->inbody = 1;
    m->substate = 0;
    // The footer belongs to the first part. If that is not unencoded text, this level stops
    // looking for a place.
    if ((m->parttype[idx] & 5) != 1) m->footerstate = 2;
}

void part_header(int c, Chan *ch, mimeinfo *m, const char *line, int depth)
{
    int idx = m->parts - 1;
    if (!*line) return end_part_header(c, ch, m);
    // Text behind the closing boundary is not read as headers.
    if (m->substate == 4096) return;
    const char *v = nullptr;
    if (line[0] != ' ' && line[0] != '\t') {
        // Set before the header name is known, so that continuation lines of a header of no
        // interest are ignored further down.
        m->substate = 1;
        if ((v = header_is(line, "Content-Transfer-Encoding"))) {
            if (!istarts(v, "7bit") && !istarts(v, "8bit")) m->parttype[idx] |= 4; // no footer into it
            if (istarts(v, "base64")) m->mimedecode = 1;
            else if (istarts(v, "x-uue")) {
                m->mimedecode = 3;
                m->mimeuustate = 0;
            } else if (istarts(v, "quoted-printable"))
                m->mimedecode = 4;
        } else if ((v = header_is(line, "Content-Disposition"))) {
            m->substate = 4;
            ch->mimedisp = istarts(v, "inline") ? 1 : istarts(v, "attachment") ? 2 : 0;
        } else if ((v = header_is(line, "Content-Type"))) {
            m->substate = 2;
            ch->mimealtern = istarts(v, "multipart/alternative");
            if (istarts(v, "text/")) {
                m->parttype[idx] |= 1;
                if (istarts(v + 5, "htm")) m->parttype[idx] |= 2;
            }
        }
        if (!v) return;
        const char *semi = strchr(v, ';');
        v = semi ? semi + 1 : "";
    } else
        v = line;
    if (m->substate != 2 && m->substate != 4) return;
    params p;
    read_params(v, &p);
    if (!p.name.empty()) {
        bool disp = m->substate == 4;
        // A name from Content-Disposition replaces one from Content-Type, but not the other way
        // round. With name=a.txt and filename=b.exe the part is called b.exe.
        if (m->partname[idx].empty() || (disp && !m->namedisp[idx])) {
            m->partname[idx] = p.name;
            if (disp) m->namedisp[idx] = 1;
        }
        if (logmime)
            XMSG(2, MFILTER_MODNUM, " in=%02d: Found partname %s for depth %d, part %d, boundary \"%s\"", c,
                 p.name.c_str(), depth, m->parts, m->sep.c_str());
        // Checks each name as it is found, including one that was not chosen as the part's name.
        check_name(ch, p.name);
    }
    if (m->substate == 2 && p.has_boundary && !m->children[idx]) {
        // The root has depth 1, so no child is opened from level 32. This also bounds the
        // recursion in mime_free.
        if (depth >= MIME_MAXDEPTH) {
            ch->mimetoodeep = 1;
            return;
        }
        mimeinfo *k = mime_alloc();
        k->sep = p.boundary;
        // The child takes over the search for the footer, and outside multipart/alternative the
        // parent gives it up, so that the footer is not added twice.
        k->footerstate = m->footerstate;
        k->altern = ch->mimealtern;
        ch->mimealtern = 0;
        if (!m->altern) m->footerstate = 2;
        m->children[idx] = k;
        // From the next line on the child is the current level. It has no part yet, so the
        // remaining headers of this part are skipped until the child's first separator.
        m->inchild = idx;
        if (logmime)
            XMSG(2, MFILTER_MODNUM, " in=%02d: Found sub-MIME message at depth %d with boundary=\"%s\"", c, depth,
                 k->sep.c_str());
    }
}

// Whether line (after "--") is level m's boundary; *rest: the text after it.
bool boundary_of(const mimeinfo *m, const char *line, const char **rest)
{
    // An empty separator would match any line starting with "--". The comparison covers a prefix
    // only: with separator ab, --abc matches and leaves "c", which boundary_line then refuses.
    if (m->sep.empty() || strncmp(line + 2, m->sep.c_str(), m->sep.size()) != 0) return false;
    *rest = line + 2 + m->sep.size();
    return true;
}

bool only_blanks(const char *s)
{
    while (*s == ' ' || *s == '\t') s++;
    return !*s;
}

// Tries the current level first, then the levels above it. matched tells the caller whether the
// line was used up as a separator.
void boundary_line(int c, Chan *ch, mimeinfo *cur, int depth, const char *line, bool *matched)
{
    const char *rest = nullptr;
    mimeinfo *m = cur;
    mimeinfo *parent = nullptr;
    *matched = false;
    if (!boundary_of(cur, line, &rest)) {
        m = nullptr;
        int d = 0;
        mimeinfo *p = nullptr;
        // Walks from the root to the current level and keeps the last match, so the deepest one
        // wins when several levels fit.
        for (mimeinfo *l = ch->mimeinfo; l; p = l, l = l->inchild >= 0 ? l->children[l->inchild] : nullptr) {
            d++;
            const char *r;
            if (boundary_of(l, line, &r)) {
                m = l;
                rest = r;
                parent = p;
                depth = d;
            }
            if (l == cur) break;
        }
        if (!m) return;
        if (logmime)
            XMSG(2, MFILTER_MODNUM, " in=%02d: ***ERROR*** Found an out of order MIME boundary (depth %d) \"%s\"", c,
                 depth, line);
        // The inner levels never got their closing boundary; dropping the link makes this level
        // current again.
        m->inchild = -1;
    } else {
        // The parent is needed to detach this level when it closes. The chain of inchild values is
        // valid here because the caller reached cur through it.
        for (mimeinfo *l = ch->mimeinfo; l && l != cur; l = l->children[l->inchild]) parent = l;
    }
    *matched = true;
    if (strncmp(rest, "--", 2) == 0 && only_blanks(rest + 2)) {
        if (logmime)
            XMSG(2, MFILTER_MODNUM, " in=%02d: Found end of depth %d MIME part with boundary \"%s\"", c, depth,
                 m->sep.c_str());
        end_part(c, ch, m);
        m->substate = 4096;
        m->inbody = 0;
        // Gives the following lines back to the enclosing level.
        if (parent) parent->inchild = -1;
    } else if (only_blanks(rest)) {
        end_part(c, ch, m);
        // The count may pass MIME_PARTS; mime_checkline stops before such a part can index the
        // arrays.
        m->parts++;
        m->substate = 1;
        m->inbody = 0;
        if (logmime)
            XMSG(2, MFILTER_MODNUM, " in=%02d: Found MIME part %d, depth %d with boundary \"%s\"", c, m->parts, depth,
                 m->sep.c_str());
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
    // A final "=" joins this line to the next: "a=41=" gives "aA" and no newline, while "a=41"
    // gives "aA" with one.
    bool soft = l && s[l - 1] == '=';
    if (soft) l--;
    for (size_t i = 0; i < l && n < max - 1; i++) {
        // The second digit may fall on s[l], which is the terminator or the removed "=". Neither
        // is a hex digit, so a cut-off escape is copied unchanged.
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
    // Stops while a full group of three bytes still fits.
    for (; *s && n < max - 3; s++) {
        const char *al = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        const char *p = *s ? strchr(al, *s) : nullptr;
        if (*s == '=') {
            m->b64n = 0;
            m->b64bits = 0;
            continue;
        }
        if (!p) continue;
        m->b64bits = (m->b64bits << 6) | (unsigned)(p - al);
        // Four characters of 6 bits make three bytes. A tail before "=" yields fewer: in "TQ=="
        // the values 19 and 16 make 1232, and shifting out the 4 spare bits leaves 77, "M".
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
    // Also stops the negative error codes of decode_uu, so an undecodable line adds nothing to the
    // file, the size or the fingerprint.
    if (n <= 0) return;
    m->bytes += n;
    if (fwrite(buf, 1, n, ch->mimefile) != (size_t)n) ch->mimeextractfail = 1;
    feed_print(ch, buf, n);
}

void part_body(Chan *ch, mimeinfo *m, const char *line)
{
    // No open file means that the part is not being extracted, whatever its encoding.
    if (!ch->mimefile) return;
    // Shared by all channels. Each line is written out before the function returns, but two
    // threads must not run it at the same time.
    static unsigned char buf[DECODE_MAX];
    switch (m->mimedecode) {
    case 1: write_decoded(ch, m, buf, decode_b64(m, line, buf, DECODE_MAX)); break;
    case 2: {
        size_t l = strlen(line);
        // The size includes the newline, the fingerprint input below does not. Both together
        // identify a cache entry, so changing either would stop matches.
        m->bytes += (int)l + 1;
        if (fprintf(ch->mimefile, "%s\n", line) < 0) ch->mimeextractfail = 1;
        feed_print(ch, line, l);
        break;
    }
    case 3:
        // Waits for the "begin" line, decodes until "end", then ignores the rest of the part.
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

// mimestate is 0 while Content-Type is awaited, 1 while its continuation lines may still bring the
// boundary, and 2 once the root level exists.
void top_header(int c, Chan *ch, const char *line)
{
    const char *v = nullptr;
    if (ch->mimestate == 0) {
        if (!(v = header_is(line, "Content-Type"))) return;
        ch->mimealtern = istarts(v, "multipart/alternative");
        ch->mimestate = 1;
        const char *semi = strchr(v, ';');
        if (!semi) return;
        v = semi + 1;
    } else {
        const char *colon = strchr(line, ':');
        // A colon ahead of any ";" or "=" marks a new header, so the line is read again in state
        // 0. "Subject: x" restarts this way; boundary="a:b" does not, as its "=" comes first.
        size_t stop = strcspn(line, ";=");
        if (colon && (size_t)(colon - line) < stop) {
            ch->mimestate = 0;
            return top_header(c, ch, line);
        }
        v = line;
    }
    params p;
    read_params(v, &p);
    if (!p.has_boundary) return;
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

// Decodes one line, whose first character gives the byte count: in "#0V%T" the "#" is 35 - 32 = 3,
// and the four characters give "Cat". Returns the count, 0 for an empty line, -1 if out is too
// small, -2 for a character out of range and -4 if the line ends early.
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
            // Tested character by character, so reading stops at the terminator even in the middle
            // of a group.
            if (!p[i]) return -4;
            if (p[i] < 32 || p[i] > 127) return -2;
            v[i] = p[i] == '`' ? 0 : (p[i] - 32) & 63;
        }
        unsigned char b[3] = {(unsigned char)(v[0] << 2 | v[1] >> 4), (unsigned char)(v[1] << 4 | v[2] >> 2),
                              (unsigned char)(v[2] << 6 | v[3])};
        // The last group may hold padding; the announced count decides how many of its bytes are
        // real.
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
    // Works on a copy cut to 4095 characters.
    snprintf(line, sizeof line, "%s", raw);
    size_t l = strlen(line);
    if (l && line[l - 1] == '\r') line[--l] = 0;
    if (l && line[l - 1] == '\n') line[--l] = 0;
    if (!body) {
        const char *s = line + strspn(line, " \t");
        if (!*s) return 0;
        if (ch->mimestate != 2) top_header(c, ch, line);
        return 0;
    }
    if (!ch->mimeinfo || ch->mimestate != 2) return 0;
    mimeinfo *cur = ch->mimeinfo;
    int depth = 1;
    while (cur->inchild >= 0) {
        mimeinfo *k = cur->children[cur->inchild];
        // Repairs a link to a child that does not exist by continuing at this level.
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
        // In a base64 part an unmatched "--" line is dropped, since the decoder would skip the
        // dashes but take its letters as data.
        if (matched || cur->mimedecode == 1) return 0;
    }
    // Skips the text before the first separator, and parts beyond the 100 that the arrays can
    // hold.
    if (cur->parts < 1 || cur->parts > MIME_PARTS) return 0;
    if (!cur->inbody) {
        const char *s = line;
        // A line of blanks ends the header section; left as it is, it would pass for a
        // continuation line.
        if (!*(s + strspn(s, " \t"))) s = "";
        part_header(c, ch, cur, s, depth);
    } else
        part_body(ch, cur, line);
    return 0;
}

// Outside a file it looks for a "begin" line with a wanted name; inside one it decodes until "end"
// or the first invalid line. A name without an extraction directory leaves the state unchanged, so
// its data lines are passed over.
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
        if (strncasecmp(line, "begin ", 6) != 0) return 0;
        const char *p = line + 6;
        while (*p == ' ') p++;
        // Skips groups of three digits and a blank, the file mode: "begin 644 a.txt" leaves a.txt.
        // The length test keeps at least one character for the name.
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
        // A zero-length data line is normal before "end", so decoding goes on.
        if (n == 0) return 0;
        const char *why = n == -1 ? ":output buffer too short" : n == -2 ? ":low character found in input"
                                                                        : ":unexpected end of input buffer";
        XMSG(lvl, MFILTER_MODNUM, " in=%02d: uuecoded line for %s seems to be invalid%s. Giving up decoding.", c,
             ch->uuname.c_str(), why);
        fclose(ch->uufile);
        ch->uufile = nullptr;
        // Removes the partial file and its list entry, so that no incomplete attachment stays
        // listed. The unlink must come before the path is freed.
        if (ch->attachedfiles) {
            unlink(ch->attachedfiles->string1);
            datalist *d = ch->attachedfiles;
            ch->attachedfiles = d->next;
            free(d->string1);
            free(d->string2);
            delete d;
        }
    }
    // Reached after "end" and after giving up; the next "begin" line can then open another file in
    // the same message.
    ch->uudecoding = 0;
    ch->uuname.clear();
    ch->uubytes = 0;
    return 0;
}

// Frees a level with its children; null is accepted. An extraction file still open belongs to the
// channel and is not closed here.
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
    // A value without a blank is just a directory and fits any extension. "/tmp/x exe zip" fits
    // ZIP, as case is ignored, but not a name without extension.
    const char *b = strchr(value, ' ');
    if (!b) {
        if (dir) *dir = value;
        return true;
    }
    // Set even when the extension then fails to match, so the caller may use it only after a true
    // result.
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
    // An existing directory goes through the same checks as a new one. Only the last path
    // component is created; its parent must exist.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st;
    // lstat looks at the entry itself, so a symbolic link fails the directory test.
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
    // The first value that fits decides; later values are not consulted.
    for (int i = 0; !found && (v = ovc_getn(M_EXTRACTMIME, i)) != nullptr; i++) found = value_chooses(v, ext, &chosen);
    if (!found || chosen.empty()) return 0;
    // An exclusion overrules the directory found above. The directory word of its value is not
    // needed, hence the null.
    for (int i = 0; (v = ovc_getn(M_EXTRACTMIMEEX, i)) != nullptr; i++)
        if (value_chooses(v, ext, nullptr)) return 0;
    // Removes one final slash, as one is added again below. A value of "/" alone becomes empty and
    // is refused.
    if (chosen.back() == '/' || chosen.back() == '\\') chosen.pop_back();
    if (chosen.empty() || !safe_dir(chosen)) return -1;
    snprintf(dir, 4096, "%s/", chosen.c_str());
    return 1;
}

} // namespace

// Callers of this wrapper get 0 both for an unwanted name and for a refused directory; the code
// here calls pref_dir to tell them apart.
int mime_createpref(char *dir, const char *name) { return pref_dir(dir, name) == 1 ? 1 : 0; }

void cmd_store_fp(time_t, const char *print, const char *name, int size)
{
    // The sign is removed first because the remainder of a negative size would be a negative
    // index.
    int b = (size < 0 ? -size : size) % FP_BUCKETS;
    int count = 0;
    for (datalist *d = fp1[b]; d; d = d->next) {
        if (d->num1 == size && strcmp(d->string1, print) == 0) return; // stored once
        count++;
    }
    int total = 0;
    for (datalist *h : fp1)
        for (datalist *d = h; d; d = d->next) total++;
    // When the cache is full, new fingerprints are dropped until it is cleared; old ones are not
    // pushed out.
    if (total >= FP_MAX) return;
    datalist *d = new datalist{};
    d->num1 = size;
    d->string1 = strdup(print);
    d->string2 = strdup(name ? name : "");
    d->next = fp1[b];
    fp1[b] = d;
}

// Returns the flag of the entry, so 0 means either unknown or known but not flagged. Size and
// fingerprint must both match.
int cmd_check_fp(const char *, const char *print, int size)
{
    for (datalist *d = fp1[(size < 0 ? -size : size) % FP_BUCKETS]; d; d = d->next)
        if (d->num1 == size && strcmp(d->string1, print) == 0) return d->num2;
    return 0;
}

// The name still belongs to the cache and is valid until the next clearing.
const char *cmd_name_fp(const char *print, int size)
{
    for (datalist *d = fp1[(size < 0 ? -size : size) % FP_BUCKETS]; d; d = d->next)
        if (d->num1 == size && strcmp(d->string1, print) == 0) return d->string2;
    return nullptr;
}

// Marks an entry that is already stored; an unknown fingerprint is ignored, so cmd_store_fp has to
// come first.
void cmd_flag_fp(const char *, const char *print, int size)
{
    for (datalist *d = fp1[(size < 0 ? -size : size) % FP_BUCKETS]; d; d = d->next)
        if (d->num1 == size && strcmp(d->string1, print) == 0) d->num2 = 1;
}

void cmd_clear_fp(int force)
{
    time_t now = time(nullptr);
    // Unforced calls clear at most once in 86400 seconds, so this can be called often.
    if (!force && fp_cleared != 0 && now - fp_cleared <= 86399) return;
    // head refers to the bucket itself, so each bucket ends up null and can be filled again.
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
