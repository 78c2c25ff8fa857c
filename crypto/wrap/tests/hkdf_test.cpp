/*
 * Exercises HKDF through the wrapper. A Prk is either deferred, holding salt and secret until
 * expansion, or already extracted. Both kinds must produce the reference's output and obey the
 * limit of 255 digest blocks. Keys given as bytes are capped at 64, past which the process ends.
 * The TLS PRF must match the reference and empty its secret whether or not it succeeds, and
 * random_fill must write fresh bytes.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "crypto/fipsmodule/hkdf/hkdf.h"
#include "crypto/test_support/oracle.h"
#include "qel_lc/wrap/hkdf.h"

namespace qel::lc::wrap {
namespace {

using bytes = std::vector<std::uint8_t>;

// Gives the bytes start, start + 1 and so on, wrapping at 256, so inputs are varied but
// reproducible.
bytes pattern(std::size_t length, std::uint8_t start) {
    bytes out(length);
    for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<std::uint8_t>(start + i);
    return out;
}

struct Algo {
    const DigestAlgorithm* algorithm;
    const char* oracle_name;
};

const Algo ALGORITHMS[] = {{&SHA256, "SHA256"}, {&SHA384, "SHA384"}, {&SHA512, "SHA512"}};

// The extracted key the library computes for salt and secret, as an extracted Prk.
Prk extracted(const DigestAlgorithm& algorithm, const bytes& salt, const bytes& secret) {
    // Extracts with the library's HKDF_extract directly, which gives an early-extracted Prk
    // independent of the wrapper's deferred path. 64 bytes hold SHA-512's output, the largest
    // here.
    std::uint8_t prk[64];
    std::size_t prk_len = 0;
    EXPECT_EQ(HKDF_extract(prk, &prk_len, digest_descriptor(algorithm), secret.data(), secret.size(), salt.data(),
                           salt.size()),
              1);
    return prk_from_bytes(algorithm, {prk, prk_len});
}

TEST(WrapHkdf, BothModesMatchTheReference) {
    const bytes salt = pattern(13, 0x00), secret = pattern(22, 0x0b), info = pattern(10, 0xf0);
    for (const Algo& a : ALGORITHMS) {
        SCOPED_TRACE(a.oracle_name);
        // 200 bytes needs several expansion blocks for every digest here (32, 48 or 64 bytes
        // each). 1 and 42 cover a short and an unaligned length.
        for (const std::size_t length : {1u, 42u, 200u}) {
            const auto expected = oracle::hkdf(a.oracle_name, secret, salt, info, length);
            ASSERT_TRUE(expected);
            const Prk deferred = prk_from_salt_and_secret(*a.algorithm, salt, secret);
            EXPECT_TRUE(deferred.is_deferred());
            bytes out1(length), out2(length);
            ASSERT_TRUE(prk_expand_fill(deferred, info, out1));
            const Prk early = extracted(*a.algorithm, salt, secret);
            EXPECT_FALSE(early.is_deferred());
            ASSERT_TRUE(prk_expand_fill(early, info, out2));
            EXPECT_EQ(out1, *expected);
            EXPECT_EQ(out2, *expected);
        }
    }
}

TEST(WrapHkdf, OutputIsLimitedTo255DigestBlocks) {
    const bytes salt = pattern(16, 1), secret = pattern(32, 2), info = pattern(5, 3);
    const Prk deferred = prk_from_salt_and_secret(SHA256, salt, secret);
    const Prk early = extracted(SHA256, salt, secret);
    for (const Prk* prk : {&deferred, &early}) {
        // HKDF allows at most 255 blocks. 255 × 32 = 8160 bytes for SHA-256 is accepted, and 8161
        // is refused.
        bytes most(255 * 32), too_many(255 * 32 + 1);
        EXPECT_TRUE(prk_expand_fill(*prk, info, most));
        const auto refused = prk_expand_fill(*prk, info, too_many);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), Unspecified{});
    }
}

TEST(WrapHkdf, AKeyOf64BytesIsAcceptedAndAMovedKeyStillExpands) {
    const bytes key = pattern(64, 9);
    // 64 bytes is the largest Prk accepted. The expansion must equal the library's hkdf_expand
    // over the same key with empty info.
    Prk prk = prk_from_bytes(SHA512, key);
    // The moved-to Prk must still hold the key.
    Prk moved = std::move(prk);
    bytes out(64);
    ASSERT_TRUE(prk_expand_fill(moved, {}, out));
    bytes expected(64);
    ASSERT_EQ(
        hkdf_expand(expected.data(), expected.size(), digest_descriptor(SHA512), key.data(), key.size(), nullptr, 0),
        1);
    EXPECT_EQ(out, expected);
}

TEST(WrapHkdfDeathTest, AKeyLongerThan64BytesEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const bytes key = pattern(65, 9);
    // The anchors require exactly this message as the whole output.
    EXPECT_DEATH(prk_from_bytes(SHA256, key), "^Prk length limit exceeded.\n$");
}

TEST(WrapTlsPrf, MatchesTheReferenceAndConsumesTheSecret) {
    const bytes secret = pattern(48, 0x30), seed = pattern(64, 0x80);
    for (const Algo& a : ALGORITHMS) {
        SCOPED_TRACE(a.oracle_name);
        for (const std::size_t length : {12u, 48u, 104u}) {
            TlsPrfSecret prf_secret = tls_prf_secret_new(*a.algorithm, secret);
            const auto out = tls_prf_derive(std::move(prf_secret), "key expansion", seed, length);
            // Reading the moved-from object checks that derive left its secret empty.
            EXPECT_TRUE(prf_secret.secret.bytes().empty());
            ASSERT_TRUE(out);
            EXPECT_EQ(out->algorithm, a.algorithm);
            const auto expected = oracle::tls1_prf(a.oracle_name, secret, "key expansion", seed, length);
            ASSERT_TRUE(expected);
            EXPECT_EQ(bytes(out->bytes.bytes().begin(), out->bytes.bytes().end()), *expected);
        }
    }
}

TEST(WrapTlsPrf, ALengthOfZeroFailsAndStillConsumesTheSecret) {
    TlsPrfSecret prf_secret = tls_prf_secret_new(SHA256, pattern(48, 1));
    // A zero length is refused, but the secret is still consumed, as on success.
    const auto out = tls_prf_derive(std::move(prf_secret), "master secret", pattern(64, 2), 0);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), Unspecified{});
    EXPECT_TRUE(prf_secret.secret.bytes().empty());
}

TEST(WrapRandom, FillsEveryByteFreshly) {
    std::array<std::uint8_t, 32> a{}, b{};
    ASSERT_TRUE(random_fill(a));
    ASSERT_TRUE(random_fill(b));
    // Two equal fills, or a fill left all zero, have a chance of 2^-256, so either failure means
    // bytes were not freshly written.
    EXPECT_NE(a, b);
    EXPECT_NE(a, (std::array<std::uint8_t, 32>{}));
    // An empty span succeeds, with nothing to fill.
    EXPECT_TRUE(random_fill({}));
}

}  // namespace
}  // namespace qel::lc::wrap
