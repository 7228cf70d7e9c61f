// Base64 coders of the suite (see base64.h). Pure functions over caller
// buffers and strings.
#include "base64.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

// A character's position in this string is its 6-bit value, so encoding indexes it and b64_index
// searches it.
const char b64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

enum { B64_LINE_BYTES = 45 }; // input bytes of one 60-character line

} // namespace

int b64_index(char c)
{
    // strchr also matches the terminating zero, which would give index 64, so a zero byte is
    // turned away first.
    if (c == 0) return -1;
    const char *p = strchr(b64_alphabet, c);
    return p ? (int)(p - b64_alphabet) : -1;
}

int encode_base64(const void *from, char *to, int len)
{
    const unsigned char *s = (const unsigned char *)from;
    // n drops the terminator that len counts. "Ma" with len 3 gives n = 2 and "TWE=".
    int n = len - 1, o = 0, i = 0;
    for (; i + 2 < n; i += 3) {
        uint32_t v = (s[i] << 16) | (s[i + 1] << 8) | s[i + 2];
        for (int j = 3; j >= 0; j--) to[o++] = b64_alphabet[(v >> (6 * j)) & 63];
    }
    if (n - i == 1) {
        uint32_t v = s[i] << 16;
        to[o++] = b64_alphabet[(v >> 18) & 63];
        to[o++] = b64_alphabet[(v >> 12) & 63];
        to[o++] = '=';
        to[o++] = '=';
    } else if (n - i == 2) {
        uint32_t v = (s[i] << 16) | (s[i + 1] << 8);
        to[o++] = b64_alphabet[(v >> 18) & 63];
        to[o++] = b64_alphabet[(v >> 12) & 63];
        to[o++] = b64_alphabet[(v >> 6) & 63];
        to[o++] = '=';
    }
    to[o] = 0;
    return 1;
}

int decode_base64(const char *buf, void *out, int max_len)
{
    unsigned char *o = (unsigned char *)out;
    int n = (int)strlen(buf), total = 0;
    // One leftover character after the last full group is ignored; two or three make the decode
    // fail.
    for (int i = 0; i < n - 1; i += 4) {
        if (i + 3 >= n) return -1;
        const char *g = buf + i;
        int nbytes = g[1] == '=' ? 0 : g[2] == '=' ? 1 : g[3] == '=' ? 2 : 3;
        int v[4] = {0, 0, 0, 0};
        // nbytes bytes need nbytes + 1 characters, and just those are checked against the
        // alphabet.
        for (int j = 0; nbytes > 0 && j <= nbytes; j++)
            if ((v[j] = b64_index(g[j])) < 0) return -1;
        // Checked before the group is stored, so out never gets more than max_len bytes, though
        // earlier groups stay written on failure.
        if (total + nbytes > max_len) return -1;
        uint32_t w = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        for (int j = 0; j < nbytes; j++) o[total++] = (unsigned char)(w >> (16 - 8 * j));
    }
    return total;
}

std::string base64_encode(const std::string &data)
{
    std::string out;
    char line[B64_LINE_BYTES / 3 * 4 + 1];
    for (size_t i = 0; i < data.size(); i += B64_LINE_BYTES) {
        size_t n = std::min<size_t>(B64_LINE_BYTES, data.size() - i);
        // The + 1 stands for the terminator encode_base64 leaves out. As 45 divides by 3, padding
        // can appear on the last line only.
        encode_base64(data.data() + i, line, (int)n + 1);
        out += line;
        out += '\n';
    }
    return out;
}

std::string base64_decode_loose(const std::string &text)
{
    std::string out;
    unsigned bits = 0;
    int n = 0;
    for (char x : text) {
        int v = b64_index(x);
        if (v < 0) continue;
        // Old bits shift out at the top; only the low n are pending. "TQ==" yields 'M' and drops 4
        // bits.
        bits = (bits << 6) | (unsigned)v;
        if ((n += 6) >= 8) {
            n -= 8;
            out += (char)((bits >> n) & 0xFF);
        }
    }
    return out;
}
