// String helpers of the SMTP server: bounded copies, case changes, the
// command/header tokeniser, address and source-route splitting, bracket and
// blank stripping, glob matching, the string hash and the formatted channel
// write. Used by the sessions, delivery, queue and the other libraries.
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "trelk/core/lib.h"
#include "orvane.h"

// Cuts, strips and folds the text of commands, headers and addresses, and sends formatted replies
// through the channel hook. Several helpers work in place on the caller's buffer, so that text
// must be writable and its old content is lost. The splitters step over quoted parts, so that a
// blank, comma or '@' inside quotes does not cut the text.
enum { MOD_LIB = 7 };

std::string lib_lower(std::string s)
{
    for (char &ch : s)
        if (ch >= 'A' && ch <= 'Z') ch = (char)(ch - 'A' + 'a');
    return s;
}

// Only s is folded, so head must be given in lower case: "MAIL FROM:<a>" without "mail from:"
// leaves "<a>". An empty result means either no match or nothing after the head. The next call
// overwrites the returned text.
const char *str_remove(const char *s, const char *head)
{
    static char bf[4096];
    ncpy(bf, s, 4095);
    size_t hl = strlen(head);
    if (strlen(bf) < hl) return "";
    for (size_t i = 0; i < hl; i++)
        if (tolower((unsigned char)bf[i]) != head[i]) return "";
    return bf + hl;
}

// End of the word starting at q: the first blank outside quotes and angle brackets.
static char *word_end(char *q)
{
    int inq = 0, inangle = 0;
    for (; *q; q++) {
        if (inq) {
            // An escaped quote does not end the quoted part; the q[1] test stops a final backslash
            // from carrying q past the terminator.
            if (*q == '\\' && q[1]) q++;
            else if (*q == '"') inq = 0;
            continue;
        }
        if (*q == '"') inq = 1;
        else if (*q == '<') inangle = 1;
        else if (*q == '>') inangle = 0;
        else if (*q == ' ' && !inangle) break;
    }
    return q;
}

// Cuts s in place, and p points into it, so s must outlive the words. "RCPT TO:<a b> X=1" gives
// three words, as the blank within the angle brackets does not cut.
int cmd_split(char *s, char **p, int tmax)
{
    int n = 0;
    char *q = s;
    if (tmax < 1) return 0;
    for (;;) {
        while (*q == ' ' || *q == '\r' || *q == '\n') q++;
        // One slot stays free for the closing null, so at most tmax - 1 words are stored.
        if (!*q || n >= tmax - 1) break;
        p[n++] = q;
        q = word_end(q);
        if (!*q) break;
        *q++ = 0; // the blank ends the word
        if (n >= tmax - 1) {
            XMSG(4, MOD_LIB, "*** Warning *** Too many tokens in this header line\n");
            break;
        }
    }
    p[n] = nullptr;
    return n;
}

// Cuts at the first '@' outside quotes: <"a b"@x.org> gives user a b and domain x.org. Without
// one, user is empty, the whole text goes to dom and the result is 0.
int split_domain(const char *wrd, char *user, char *dom)
{
    char bf[4096];
    ncpy(bf, wrd, 4095);
    char *at = nullptr;
    int inq = 0;
    for (char *q = bf; *q; q++) {
        if (inq && *q == '\\' && q[1]) { q++; continue; }
        if (*q == '"') inq = !inq;
        else if (*q == '@' && !inq) { at = q; break; }
    }
    const char *d;
    if (at) {
        *at = 0;
        char *u = bf;
        if (*u == '<') u++;
        if (*u == '"') {
            u++;
            size_t l = strlen(u);
            // Removes the closing quote, taken to be the last character before the '@'.
            if (l > 0) u[l - 1] = 0;
        }
        strcpy(user, u);
        d = at + 1;
    } else {
        user[0] = 0;
        d = bf[0] == '<' ? bf + 1 : bf;
    }
    strcpy(dom, d);
    size_t l = strlen(dom);
    if (l > 0 && dom[l - 1] == '>') dom[l - 1] = 0;
    return at != nullptr;
}

// Stores part [b, e) enclosed in angle brackets into slot n when it exists.
static void path_part(char (*p)[SPLIT_PATH_SLOT], int tmax, int n, const char *b, const char *e)
{
    if (n >= tmax) return;
    int l = (int)(e - b);
    // Leaves room for the two brackets and the terminator, so a part is cut at 509 characters.
    if (l > SPLIT_PATH_SLOT - 3) l = SPLIT_PATH_SLOT - 3;
    p[n][0] = '<';
    memcpy(p[n] + 1, b, l);
    p[n][l + 1] = '>';
    p[n][l + 2] = 0;
}

// Splits a source route into its hops and final address: "<@a,@b:u@c>" fills "<@a>", "<@b>" and
// "<u@c>" and returns 3. Text whose second character is not '@' goes whole into the first slot.
int split_path(const char *s, char (*p)[SPLIT_PATH_SLOT], int tmax)
{
    if (!s || !s[0] || s[1] != '@') {
        if (tmax < 1) return 0;
        ncpy(p[0], s ? s : "", SPLIT_PATH_SLOT - 1);
        return 1;
    }
    int n = 0, inq = 0;
    const char *b = s + 1, *q = s + 1;
    for (; *q; q++) {
        if (*q == '\\' && q[1]) { q++; continue; }
        if (*q == '"') { inq = !inq; continue; }
        if (inq) continue;
        if (*q == ',' || *q == ':') {
            path_part(p, tmax, n++, b, q);
            b = q + 1;
        } else if (*q == '>') {
            break;
        }
    }
    path_part(p, tmax, n++, b, q);
    // n also counts parts that found no slot, so the result is held to tmax.
    return n < tmax ? n : tmax;
}

char *strip_brackets(char *s)
{
    char close;
    if (s[0] == '[') close = ']';
    else if (s[0] == '<') close = '>';
    else return s;
    size_t l = strlen(s);
    memmove(s, s + 1, l); // moves the terminator too
    l--;
    // Only the partner of the opening bracket is removed: "[a]" becomes "a", but "[a>" becomes
    // "a>".
    if (l > 0 && s[l - 1] == close) s[l - 1] = 0;
    return s;
}

char *smtp::strip_spaces(char *bf)
{
    // Counts open quotes. The outermost pair is dropped but keeps its blanks, and inner quotes are
    // copied: "John Doe" <a@b>, c@d becomes John Doe<a@b>,c@d.
    int level = 0;
    char *o = bf;
    for (char *q = bf; *q; q++) {
        if (*q == '"') {
            char nx = q[1];
            if (nx == 0 || nx == '\n') continue; // a dangling quote is dropped
            // A quote closes only before a blank, tab or comma; elsewhere it opens a deeper level.
            bool closes = (nx == ' ' || nx == '\t' || nx == ',') && level > 0;
            if (closes) {
                if (level-- > 1) *o++ = '"';
            } else {
                if (level++ > 0) *o++ = '"';
            }
            continue;
        }
        if ((*q == ' ' || *q == '\t') && level == 0) continue;
        *o++ = *q;
    }
    *o = 0;
    return bf;
}

char *lib_strippath(char *f)
{
    char *last = nullptr;
    for (char *q = f; *q; q++)
        if (*q == '/' || *q == '\\') last = q;
    // The ranges overlap, hence memmove; the extra byte is the terminator. A path ending in a
    // separator becomes empty.
    if (last) memmove(f, last + 1, strlen(last + 1) + 1);
    return f;
}

int lib_str_hash(const char *s, int max)
{
    if (max <= 0) return 0;
    uint32_t h = 0;
    // Unsigned arithmetic makes the overflow wrap in a defined way. "ab" gives 97 * 8 + 98 = 874,
    // which is 74 for max 100. Each step shifts by three bits, so only the last eleven characters
    // affect the result.
    for (; *s; s++) h = h * 8u + (uint32_t)(int32_t)(signed char)*s;
    int32_t v = (int32_t)h;
    uint32_t a = v < 0 ? 0u - (uint32_t)v : (uint32_t)v; // |INT_MIN| fits unsigned
    return (int)(a % (uint32_t)max);
}

// Returns 1 even when no hook is set and nothing is written, so the result tells nothing about
// delivery.
int tcp_write_s(int c, const char *s)
{
    if (tcp_write_hook) tcp_write_hook(c, s, (int)strlen(s), 1);
    return 1;
}

int tcp_printf(int c, const char *format, ...)
{
    char bf[2001];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(bf, sizeof bf, format, ap);
    va_end(ap);
    if (n < 0) bf[0] = 0;
    // vsnprintf returns the length the full text needed, so more than 2000 means it was cut. The
    // last two kept characters give way to a line end, so the other side still gets a complete
    // line.
    if (n > 2000) {
        XMSG(4, MOD_LIB, "tcp=%02d: tcp_printf past end of buffer", c);
        bf[1998] = '\r';
        bf[1999] = '\n';
        bf[2000] = 0;
    }
    return tcp_write_s(c, bf);
}
