// MD5 (RFC 1321), keyed MD5 (HMAC-MD5, RFC 2104), base64 and the SASL PLAIN
// packing of SMTP AUTH. Used by the SMTP session (AUTH PLAIN, CRAM-MD5), the
// remote administration commands and the outbound client's AUTH.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base64.h" // encode_base64, decode_base64 of the SMTP AUTH exchanges

// Running MD5 state: the four chaining words and the count of bytes hashed.
struct md5_state {
    uint32_t w[4];
    uint32_t count;
};

void md5_init(md5_state *st);
// Feeds datalen bytes; buffer is the caller's 64-byte block buffer.
void md5_update(md5_state *st, const unsigned char *data, size_t datalen, unsigned char *buffer);
// Applies one 64-byte block to the four chaining words.
void md5_transform(uint32_t state[4], const unsigned char block[64]);
// Pads, appends the bit length and writes the 16-byte digest.
void md5_final(md5_state *st, unsigned char *buffer, unsigned char digest[16]);
void md5_digest(const void *data, size_t datalen, unsigned char digest[16]);
// Writes the digest as 32 upper-case hexadecimal digits and a terminator (33 bytes).
void md5_print(const unsigned char digest[16], char *buf);
// HMAC-MD5 of data under key.
void md5_keyed(const void *data, size_t datalen, const void *key, size_t keylen,
               unsigned char digest[16]);

// Unpacks an AUTH PLAIN argument; user and pass point into a static buffer.
int auth_plain_decode(const char *from, char **user, char **pass);
// Packs NUL user NUL pass and encodes it; encoded points into a static buffer.
int auth_plain_encode(const char *user, const char *pass, char **encoded);
