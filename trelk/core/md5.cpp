// MD5, HMAC-MD5 and AUTH PLAIN packing (over the suite's base64) for the
// SMTP server and the tools that talk SMTP AUTH. Pure functions over caller buffers, except the
// PLAIN packing, which keeps its results in two static buffers.
#include "md5.h"

#include <cstring>

namespace {

// Per-step shift amounts and sine-derived constants of RFC 1321.
const int md5_shift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                           5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                           4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                           6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

const uint32_t md5_k[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
    0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
    0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
    0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
    0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
    0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
    0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
    0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
    0xeb86d391};

// Shared by both PLAIN functions, so an encode overwrites the user and password that an earlier
// decode returned.
char plain_bf[500];
// Base64 makes 4 characters of 3 bytes, so the 500 bytes above need at most 668 characters and a
// terminator.
char encoded_bf[671];

// n must be 1 to 31, as a shift by 32 is undefined; md5_shift stays within 4 to 23.
uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

} // namespace

void md5_init(md5_state *st)
{
    st->w[0] = 0x67452301;
    st->w[1] = 0xefcdab89;
    st->w[2] = 0x98badcfe;
    st->w[3] = 0x10325476;
    st->count = 0;
}

void md5_transform(uint32_t state[4], const unsigned char block[64])
{
    uint32_t m[16];
    // Words are assembled low byte first, which makes the result independent of the host's byte
    // order and of the block's alignment.
    for (int i = 0; i < 16; i++)
        m[i] = (uint32_t)block[i * 4] | ((uint32_t)block[i * 4 + 1] << 8) |
               ((uint32_t)block[i * 4 + 2] << 16) | ((uint32_t)block[i * 4 + 3] << 24);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; i++) {
        uint32_t f;
        int g;
        // Each 16-step round has its own mixing function and word order; step 16 reads word 1 and
        // step 17 word 6. f has to be computed before the registers move on below.
        if (i < 16) { f = (b & c) | (~b & d); g = i; }
        else if (i < 32) { f = (d & b) | (~d & c); g = (5 * i + 1) % 16; }
        else if (i < 48) { f = b ^ c ^ d; g = (3 * i + 5) % 16; }
        else { f = c ^ (b | ~d); g = (7 * i) % 16; }
        uint32_t t = d;
        d = c;
        c = b;
        b = b + rotl(a + f + md5_k[i] + m[g], md5_shift[i]);
        a = t;
    }
    // Adding to the old state instead of replacing it chains this block to those before it.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

// count % 64 is the write position in buffer. An unfinished block waits there between calls, so
// one message must use the same buffer up to and including md5_final.
void md5_update(md5_state *st, const unsigned char *data, size_t datalen, unsigned char *buffer)
{
    for (size_t i = 0; i < datalen; i++) {
        buffer[st->count % 64] = data[i];
        st->count++;
        if (st->count % 64 == 0) md5_transform(st->w, buffer);
    }
}

void md5_final(md5_state *st, unsigned char *buffer, unsigned char digest[16])
{
    // Taken before padding, because md5_update counts the padding bytes too. The cast comes first
    // since 512 MiB is already 2^32 bits.
    uint64_t bits = (uint64_t)st->count * 8;
    static const unsigned char pad80 = 0x80, zero = 0;
    // Padding stops at 56 so that the 8 length bytes complete a block. A 3-byte message gets 0x80
    // and 52 zeros; a 56-byte one runs over into a second block.
    md5_update(st, &pad80, 1, buffer);
    while (st->count % 64 != 56) md5_update(st, &zero, 1, buffer);
    unsigned char len[8];
    for (int i = 0; i < 8; i++) len[i] = (unsigned char)(bits >> (8 * i));
    md5_update(st, len, 8, buffer);
    for (int i = 0; i < 16; i++) digest[i] = (unsigned char)(st->w[i / 4] >> (8 * (i % 4)));
}

void md5_digest(const void *data, size_t datalen, unsigned char digest[16])
{
    md5_state st;
    unsigned char buffer[64];
    md5_init(&st);
    md5_update(&st, (const unsigned char *)data, datalen, buffer);
    md5_final(&st, buffer, digest);
}

void md5_print(const unsigned char digest[16], char *buf)
{
    static const char hex[] = "0123456789ABCDEF";
    for (int i = 0; i < 16; i++) {
        buf[i * 2] = hex[digest[i] >> 4];
        buf[i * 2 + 1] = hex[digest[i] & 15];
    }
    buf[32] = 0;
}

void md5_keyed(const void *data, size_t datalen, const void *key, size_t keylen,
               unsigned char digest[16])
{
    unsigned char k[64] = {0};
    // A key above 64 bytes is replaced by its 16-byte digest. Shorter keys keep the zero fill of
    // k, and an empty key may be null because memcpy is skipped.
    if (keylen > 64) md5_digest(key, keylen, k);
    else if (keylen > 0) memcpy(k, key, keylen);
    unsigned char pad[64], inner[16], buffer[64];
    md5_state st;
    for (int i = 0; i < 64; i++) pad[i] = k[i] ^ 0x36;
    md5_init(&st);
    md5_update(&st, pad, 64, buffer);
    md5_update(&st, (const unsigned char *)data, datalen, buffer);
    md5_final(&st, buffer, inner);
    for (int i = 0; i < 64; i++) pad[i] = k[i] ^ 0x5c;
    // The second hash covers the outer pad and the inner digest. buffer can be reused, as a count
    // of 0 makes writing start at its beginning.
    md5_init(&st);
    md5_update(&st, pad, 64, buffer);
    md5_update(&st, inner, 16, buffer);
    md5_final(&st, buffer, digest);
}

int auth_plain_decode(const char *from, char **user, char **pass)
{
    memset(plain_bf, 0, sizeof plain_bf);
    // The last byte is kept out of the decoder's limit, so the cleared buffer still terminates the
    // password.
    int n = decode_base64(from, plain_bf, (int)sizeof plain_bf - 1);
    if (n < 0) return 0;
    // The text before the first NUL, the authorization identity, is ignored. NUL "joe" NUL "pw"
    // decodes to 7 bytes with separators at 0 and 4. If either is missing, user and pass are left
    // unset.
    char *first = (char *)memchr(plain_bf, 0, n);
    if (!first) return 0;
    char *second = (char *)memchr(first + 1, 0, n - (first + 1 - plain_bf));
    if (!second) return 0;
    *user = first + 1;
    *pass = second + 1;
    return 1;
}

int auth_plain_encode(const char *user, const char *pass, char **encoded)
{
    size_t lu = strlen(user), lp = strlen(pass);
    // With the two NUL separators, 496 characters take 498 of the 500 bytes. Longer input is
    // refused before any buffer is touched.
    if (lu + lp > 496) return 0;
    plain_bf[0] = 0;
    memcpy(plain_bf + 1, user, lu);
    plain_bf[lu + 1] = 0;
    memcpy(plain_bf + lu + 2, pass, lp);
    encode_base64(plain_bf, encoded_bf, (int)(lu + lp + 3));
    *encoded = encoded_bf;
    return 1;
}
