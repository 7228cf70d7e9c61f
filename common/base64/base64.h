// Base64 (the RFC 4648 alphabet with "=" padding) for the whole suite: the
// SMTP AUTH exchanges and the remote administration, the MIME inspection of
// mail, and the list server's digests and file answers.
#pragma once

#include <string>

// Position of c in the base64 alphabet, -1 when it is not in it.
int b64_index(char c);

// Encodes the first len - 1 bytes of from (len counts a terminator that is not
// encoded) into to, with "=" padding and no line breaks; to is terminated.
int encode_base64(const void *from, char *to, int len);
// Decodes base64 text into at most max_len bytes; -1 on a bad character or overflow.
int decode_base64(const char *buf, void *out, int max_len);

// Base64 in lines of 60 characters, each ended by a newline (a MIME body).
std::string base64_encode(const std::string &data);
// Lenient decoding of a short text (an encoded word of a header): every
// character outside the alphabet, padding included, is skipped and each
// complete byte is kept.
std::string base64_decode_loose(const std::string &text);
