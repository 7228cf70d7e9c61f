// The suite's base64 coders: the strict pair against the lenient decoder of
// header words and the 60-character lines of MIME bodies.
#include <gtest/gtest.h>

#include <string>

#include "base64.h"

namespace {

TEST(Base64, LooseDecodingSkipsWhatIsNotOfTheAlphabet)
{
    // Base64 carries six bits a character, so "QQ" holds twelve bits and gives one byte, "QUI"
    // holds eighteen and gives two, and a lone "Q" cannot fill a byte and gives nothing.
    struct { const char *in, *want; } cases[] = {
        {"SGVsbG8=", "Hello"},    {"SGVs bG8", "Hello"},   {"S*G-V.s\nb\tG8==", "Hello"},
        {"QQ", "A"},              {"QUI", "AB"},           {"", ""},
        {"====", ""},             {"Q", ""},
    };
    for (auto &c : cases) EXPECT_EQ(base64_decode_loose(c.in), c.want) << c.in;
}

TEST(Base64, EveryCoderAgreesOnEveryByte)
{
    std::string all;
    for (int i = 0; i < 256; i++) all += (char)i;
    // A step of 17 leaves the remainders 0, 2 and 1 by three in turn, so all three padding cases
    // occur.
    for (size_t n = 0; n <= all.size(); n += 17) {
        std::string data = all.substr(0, n);
        // Room for whole groups of four and the terminator: 17 bytes need 24 characters, and the
        // formula gives 25.
        std::string enc(4 * (n / 3 + 1) + 1, '\0');
        encode_base64(data.data(), enc.data(), (int)n + 1);
        enc.resize(enc.find('\0'));
        EXPECT_EQ(base64_decode_loose(enc), data) << n;
        std::string lines = base64_encode(data);
        std::string joined;
        for (size_t at = 0; at < lines.size();) {
            size_t nl = lines.find('\n', at);
            // The last line must end in a line feed as well.
            ASSERT_NE(nl, std::string::npos);
            EXPECT_LE(nl - at, 60u);
            joined += lines.substr(at, nl - at);
            at = nl + 1;
        }
        EXPECT_EQ(joined, enc) << n;
        std::string back(n + 1, '\0');
        EXPECT_EQ(decode_base64(enc.c_str(), back.data(), (int)n), (int)n);
        EXPECT_EQ(back.substr(0, n), data);
    }
}

TEST(Base64, IndexOfTheAlphabetOnly)
{
    EXPECT_EQ(b64_index('A'), 0);
    EXPECT_EQ(b64_index('/'), 63);
    EXPECT_EQ(b64_index('='), -1);
    EXPECT_EQ(b64_index('\0'), -1);
}

} // namespace
