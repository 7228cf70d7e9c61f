// Wildcard replace with captures. Matching is done on lower-cased copies;
// captures keep the text's own letter case. Kept free of the server's other
// modules so that the tools can link it alone.
#include "wildrep.h"

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

namespace {

enum { WR_MAXPIECES = 13, WR_MAXCAPS = 20, WR_CAPMID = 1000, WR_CAPTAIL = 999 };

std::string lower_copy(const char *s)
{
    std::string r(s, strnlen(s, WILDREP_TEXTMAX));
    for (char &c : r) c = (char)tolower((unsigned char)c);
    return r;
}

// Finds the pieces in the text and stores the captures; 0 when they do not fit.
int wr_capture(const std::string &low, const std::string &orig, const std::vector<std::string> &pieces,
               bool lead_star, bool tail_star, bool anchor_end, std::vector<std::string> &caps)
{
    size_t pos = 0;
    for (size_t i = 0; i < pieces.size(); i++) {
        const std::string &pc = pieces[i];
        size_t at;
        if (i + 1 == pieces.size() && anchor_end) {
            // The last piece must end the text.
            if (low.size() < pos + pc.size()) return 0;
            at = low.size() - pc.size();
            if (low.compare(at, pc.size(), pc) != 0) return 0;
        } else {
            at = low.find(pc, pos);
            if (at == std::string::npos) return 0;
        }
        if (i == 0 && !lead_star && at != 0) return 0;
        if (at != 0 && caps.size() < WR_MAXCAPS) caps.push_back(orig.substr(pos, std::min<size_t>(at - pos, WR_CAPMID)));
        pos = at + pc.size();
    }
    if (tail_star && caps.size() < WR_MAXCAPS) caps.push_back(orig.substr(pos, WR_CAPTAIL));
    return 1;
}

// Fills the template; "%d" with 1 <= d <= number of captures takes capture d.
std::string wr_fill(const char *tpl, const std::vector<std::string> &caps)
{
    std::string out;
    size_t n = strnlen(tpl, WILDREP_TEXTMAX);
    for (size_t i = 0; i < n; i++) {
        int d = (tpl[i] == '%' && i + 1 < n && isdigit((unsigned char)tpl[i + 1])) ? tpl[i + 1] - '0' : 0;
        if (d >= 1 && (size_t)d <= caps.size()) {
            out += caps[d - 1];
            i++;
        } else {
            out += tpl[i];
        }
    }
    return out;
}

} // namespace

char *w_ncpy(char *dst, const char *src, size_t len)
{
    size_t n = strnlen(src, len);
    memcpy(dst, src, n);
    dst[n] = 0;
    return dst;
}

int w_token_split(char *s, char **p, const char *sep, int tmax)
{
    int n = 0;
    char *cur = s;
    while (n < tmax - 5) {
        cur += strspn(cur, sep);
        if (!*cur) break;
        p[n++] = cur;
        cur += strcspn(cur, sep);
        if (!*cur) break;
        *cur++ = 0;
    }
    p[n] = nullptr;
    return n;
}

int wildrep(const char *in, const char *wild, const char *tpl, char *result)
{
    w_ncpy(result, in, WILDREP_TEXTMAX);
    std::string orig(result);
    std::string low = lower_copy(in);
    std::string wlow = lower_copy(wild);
    std::vector<char> wbuf(wlow.begin(), wlow.end());
    wbuf.push_back(0);
    char *pp[WR_MAXPIECES + 6];
    int np = w_token_split(wbuf.data(), pp, "*", WR_MAXPIECES + 5);
    if (np == 0) return 0;
    std::vector<std::string> pieces(pp, pp + np);
    std::vector<std::string> caps;
    bool lead = wlow[0] == '*', tail = wlow.back() == '*';
    // Pattern text beyond the last usable piece is ignored, so it anchors nothing.
    size_t used = (size_t)(pp[np - 1] - wbuf.data()) + strlen(pp[np - 1]);
    bool cut = wlow.find_first_not_of('*', used) != std::string::npos;
    if (!wr_capture(low, orig, pieces, lead, tail && !cut, !tail && !cut, caps)) return 0;
    std::string out = wr_fill(tpl, caps);
    if (out.size() > WILDREP_RESULTMAX) return 0;
    memcpy(result, out.c_str(), out.size() + 1);
    return 1;
}
