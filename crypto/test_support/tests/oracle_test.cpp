/*
 * Checks the library's constant-time compare and hex decoder against an independent reference
 * implementation, one input at a time. The first test confirms the reference itself gives
 * published answers and rejects an unknown digest name. Only then do the other two tests compare
 * the library with it: a disagreement means something only if the reference is right.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/mem/mem.h"
#include "crypto/test_support/oracle.h"

// This file uses the library and the reference side by side; neither sees the other's headers.
namespace qel::lc {
namespace {

// Copies the characters as bytes with no terminating zero, so "abc" gives exactly three bytes.
std::vector<std::uint8_t> text_bytes(const std::string& text) { return {text.begin(), text.end()}; }

TEST(Oracle, AnswersKnownVectors) {
    // FIPS 180-2, appendix B.1.
    const auto abc = oracle::digest("SHA256", text_bytes("abc"));
    ASSERT_TRUE(abc);
    EXPECT_EQ(*abc, *oracle::hex_decode("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    // RFC 4231, test case 2.
    const auto mac = oracle::hmac("SHA256", text_bytes("Jefe"), text_bytes("what do ya want for nothing?"));
    ASSERT_TRUE(mac);
    EXPECT_EQ(*mac, *oracle::hex_decode("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));
    // An unknown digest name must give an empty result rather than some bytes.
    EXPECT_FALSE(oracle::digest("NO-SUCH-DIGEST", {}));
    EXPECT_FALSE(oracle::version().empty());
}

TEST(Oracle, ConstantTimeCompareAgrees) {
    std::uint8_t a[48];
    for (int i = 0; i < 48; ++i) a[i] = static_cast<std::uint8_t>(i * 13 + 1);
    // For each length, position runs up to and including length, and position == length changes
    // nothing. So every length is checked once with equal buffers and once with each byte flipped;
    // length 0 gets only the equal case.
    for (std::size_t length : {std::size_t{0}, std::size_t{1}, std::size_t{15}, std::size_t{16}, std::size_t{48}}) {
        for (std::size_t position = 0; position <= length; ++position) {
            std::uint8_t b[48];
            std::memcpy(b, a, sizeof(a));
            if (position < length) b[position] ^= 1;
            // mem_ct_compare reports equality as 0, so its answer is turned into a bool before it
            // is compared with ct_equal.
            EXPECT_EQ(mem_ct_compare(a, b, length) == 0, oracle::ct_equal(a, b, length))
                << "length " << length << ", change at " << position;
        }
    }
}

TEST(Oracle, HexDecodeAgrees) {
    // The inputs include empty, mixed-case, non-hex and odd-length text. Only agreement on
    // accepting or rejecting is required, plus equal bytes when both accept.
    for (const char* text : {"", "00", "0aFf", "deadBEEF00ff", "0g", "zz", "0a0", "123"}) {
        std::size_t length = 0;
        std::uint8_t* ours = hex_decode(text, &length);
        const auto reference = oracle::hex_decode(text);
        EXPECT_EQ(ours != nullptr, reference.has_value()) << '"' << text << '"';
        if (ours != nullptr && reference) {
            EXPECT_EQ(std::vector<std::uint8_t>(ours, ours + length), *reference) << text;
        }
        OPENSSL_free(ours);
    }
}

}  // namespace
}  // namespace qel::lc
