// Digests against the published test vectors, base64 edge rules and the
// AUTH PLAIN packing in both directions.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "md5.h"

namespace {

// Relies on md5_print writing upper-case digits, since the expected digests in the tables are
// upper case and the comparison is exact.
std::string hex_of(const unsigned char d[16])
{
    // Sixteen bytes give 32 hex digits; the 33rd place is for the terminator that the conversion
    // to std::string needs.
    char buf[33];
    md5_print(d, buf);
    return buf;
}

// encode_base64 counts the terminator in its length, hence size() + 1. Taking the length from
// size() lets the input hold NUL bytes. The buffer takes up to 765 input bytes (1020 characters
// and the terminator); the longest input here is 222.
std::string b64(const std::string &s)
{
    char out[1024];
    encode_base64(s.data(), out, (int)s.size() + 1);
    return out;
}

TEST(Md5, Rfc1321Suite)
{
    // The two longest inputs test the padding: 62 characters leave no room in the first 64-byte
    // block for the 8-byte length, and 80 characters already spill into a second block.
    struct { const char *in, *hex; } cases[] = {
        {"", "D41D8CD98F00B204E9800998ECF8427E"},
        {"a", "0CC175B9C0F1B6A831C399E269772661"},
        {"abc", "900150983CD24FB0D6963F7D28E17F72"},
        {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
        {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "D174AB98D277D9F5A5611C2C9F419D9F"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57EDF4A22BE3C955AC49DA2E2107B67A"},
    };
    for (auto &c : cases) {
        unsigned char d[16];
        md5_digest(c.in, strlen(c.in), d);
        EXPECT_EQ(hex_of(d), c.hex) << "input \"" << c.in << "\"";
    }
}

// Chunk sizes grow by one from 1, so chunks start at 0, 1, 3, 6 and so on. Sizes 1 to 44 cover 990
// bytes, and std::min cuts the next chunk of 45 to the 10 bytes left.
TEST(Md5, IncrementalEqualsOneShot)
{
    std::string data(1000, 'x');
    // Since 7 is odd the pattern repeats only after 256 bytes, so neighbouring 64-byte blocks
    // differ and swapping them would change the digest.
    for (size_t i = 0; i < data.size(); i++) data[i] = (char)(i * 7);
    // The caller supplies the 64-byte block buffer; the same one must go to each md5_update and
    // then to md5_final.
    unsigned char one[16], inc[16], buffer[64];
    md5_digest(data.data(), data.size(), one);
    md5_state st;
    md5_init(&st);
    // Uneven chunks cross the 64-byte block boundary in every position.
    for (size_t off = 0, step = 1; off < data.size(); off += step, step = step % 70 + 1)
        md5_update(&st, (const unsigned char *)data.data() + off, std::min(step, data.size() - off), buffer);
    md5_final(&st, buffer, inc);
    EXPECT_EQ(hex_of(one), hex_of(inc));
}

TEST(Md5, HmacRfc2104AndLongKeys)
{
    struct { std::string key, data; const char *hex; } cases[] = {
        {std::string(16, '\x0b'), "Hi There", "9294727A3638BB1C13F48EF8158BFC9D"},
        {"Jefe", "what do ya want for nothing?", "750C783E6AB0B503EAA86E310A5DB738"},
        {std::string(16, '\xaa'), std::string(50, '\xdd'), "56BE34521D144C88DBB8C733F0E8B3F6"},
        // Keys longer than the 64-byte block are hashed first.
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "6B1AB7FE4BD7BF8F0B62E6CE61B9D0CD"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         "6F630FAD67CDA0EE1FB1F562DB3AA53E"},
    };
    for (auto &c : cases) {
        unsigned char d[16];
        // The data comes before the key, each with its own length. Swapped pairs would still
        // compile but give another digest.
        md5_keyed(c.data.data(), c.data.size(), c.key.data(), c.key.size(), d);
        EXPECT_EQ(hex_of(d), c.hex) << "data \"" << c.data << "\"";
    }
}

TEST(Base64, EncodeCountsTheTerminator)
{
    char out[16];
    encode_base64("abc", out, 4);
    EXPECT_STREQ(out, "YWJj");
    encode_base64("abc", out, 3);
    EXPECT_STREQ(out, "YWI=");
    encode_base64("abc", out, 2);
    EXPECT_STREQ(out, "YQ==");
    encode_base64("abc", out, 1);
    EXPECT_STREQ(out, "");
    // The explicit 3 keeps the NUL byte in the string. The 24 bits split into 63, 63, 56 and 0,
    // which the alphabet writes as "//4A".
    EXPECT_EQ(b64(std::string("\xff\xfe\x00", 3)), "//4A");
}

TEST(Base64, DecodeCases)
{
    struct { const char *in; int max; int want; const char *bytes; } cases[] = {
        {"YWJj", 10, 3, "abc"},
        {"YWJj\n", 10, 3, "abc"},        // one trailing character is ignored
        {"YQ==", 10, 1, "a"},            // "=" in the third place: one byte
        {"YWI=", 10, 2, "ab"},           // "=" in the fourth place: two bytes
        {"YWJjZGVm", 10, 6, "abcdef"},
        {"YW*j", 10, -1, nullptr},       // outside the alphabet
        {"YWJjZA", 10, -1, nullptr},     // last group runs past the end
        {"YWJjZGVm", 5, -1, nullptr},    // output would exceed the maximum
        {"YWJj", 3, 3, "abc"},           // exactly the maximum
        {"", 10, 0, ""},
    };
    for (auto &c : cases) {
        char out[32] = {0};
        int n = decode_base64(c.in, out, c.max);
        EXPECT_EQ(n, c.want) << c.in;
        // A negative n must not reach the std::string constructor, where it would turn into a huge
        // length.
        if (c.bytes && n >= 0) {
            EXPECT_EQ(std::string(out, n), c.bytes) << c.in;
        }
    }
}

TEST(Base64, RoundTripAllByteValues)
{
    std::string all;
    for (int i = 0; i < 256; i++) all += (char)i;
    // Lengths run 0, 37, 74 up to 222. As 37 leaves 1 when divided by 3, they pass through the
    // three padding forms in turn.
    for (size_t len = 0; len <= all.size(); len += 37) {
        std::string enc = b64(all.substr(0, len));
        char out[300];
        ASSERT_EQ(decode_base64(enc.c_str(), out, sizeof out), (int)len);
        EXPECT_EQ(std::string(out, len), all.substr(0, len));
    }
}

TEST(AuthPlain, DecodeIgnoresAuthorisationIdentity)
{
    for (const std::string &authz : {std::string(), std::string("admin")}) {
        // The length 11 is 1 + 3 + 1 + 6. Without it the literal would end at its leading NUL and
        // the string would be empty.
        std::string arg = b64(authz + std::string("\0joe\0secret", 11));
        char *user = nullptr, *pass = nullptr;
        ASSERT_EQ(auth_plain_decode(arg.c_str(), &user, &pass), 1) << authz;
        EXPECT_STREQ(user, "joe");
        EXPECT_STREQ(pass, "secret");
    }
}

TEST(AuthPlain, DecodeRefusesMissingSeparatorsAndBadText)
{
    const std::string cases[] = {
        b64("joesecret"),                         // no NUL at all
        b64(std::string("\0joesecret", 10)),      // one NUL only
        "not*base64",
        // A NUL that only the zero-filled buffer supplies does not count.
        b64(std::string("x\0joe", 5)),
    };
    for (auto &arg : cases) {
        char *user = nullptr, *pass = nullptr;
        EXPECT_EQ(auth_plain_decode(arg.c_str(), &user, &pass), 0) << arg;
    }
}

TEST(AuthPlain, EncodeRoundTripAndLengthLimit)
{
    char *enc = nullptr;
    ASSERT_EQ(auth_plain_encode("joe", "secret", &enc), 1);
    char out[600];
    int n = decode_base64(enc, out, sizeof out);
    // User, password and two NULs: the authorisation identity in front is left empty.
    ASSERT_EQ(n, 3 + 6 + 2);
    EXPECT_EQ(std::string(out, n), std::string("\0joe\0secret", 11));

    // With the two separators, 300 + 196 makes 498 bytes, the longest accepted here; one more
    // password character makes 499 and is refused.
    std::string u(300, 'u'), p196(196, 'p'), p197(197, 'p');
    EXPECT_EQ(auth_plain_encode(u.c_str(), p196.c_str(), &enc), 1);
    EXPECT_EQ(decode_base64(enc, out, sizeof out), 498);
    char *user = nullptr, *pass = nullptr;
    ASSERT_EQ(auth_plain_decode(enc, &user, &pass), 1);
    EXPECT_EQ(std::string(user), u);
    EXPECT_EQ(std::string(pass), p196);
    // Cleared so that the last check can tell that a refusal stores no pointer.
    enc = nullptr;
    EXPECT_EQ(auth_plain_encode(u.c_str(), p197.c_str(), &enc), 0);
    EXPECT_EQ(enc, nullptr);
}

} // namespace
