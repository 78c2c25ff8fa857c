/*
 * Checks the digest and HMAC wrappers against a reference oracle. It compares the static algorithm
 * records with the library's descriptors, and one-shot and two-part incremental hashing over
 * inputs from a fixed-seed generator. It also checks the 64-bit byte counter that refuses input
 * past its maximum. Contexts cloned mid-stream must finish independently, and an unknown record
 * must end the process with its name. HMAC tags must repeat across signings, clones and moves.
 */
#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

#include "crypto/test_support/oracle.h"
#include "qel_lc/wrap/digest.h"
#include "qel_lc/wrap/hmac.h"

namespace qel::lc::wrap {
namespace {

using bytes = std::vector<std::uint8_t>;

// Copies a span into a vector so digests can be compared with the oracle's byte vectors.
bytes as_bytes(std::span<const std::uint8_t> s) { return {s.begin(), s.end()}; }

struct algorithm_case {
    const DigestAlgorithm* algorithm;
    const char* oracle_name;
};

// SHA1 is in the table, so the loops also cover a 20-byte output.
const algorithm_case ALGORITHMS[] = {{&SHA1, "SHA1"}, {&SHA256, "SHA256"}, {&SHA384, "SHA384"}, {&SHA512, "SHA512"}};

TEST(WrapDigest, RecordsDescribeTheirAlgorithms) {
    EXPECT_EQ(SHA256.id, 2);
    EXPECT_EQ(SHA384.id, 3);
    EXPECT_EQ(SHA512.id, 4);
    EXPECT_EQ(SHA384.output_len, 48u);
    // SHA-384 uses SHA-512's compression, so its chaining state is 64 bytes and its block 128
    // bytes, though it outputs only 48.
    EXPECT_EQ(SHA384.chaining_len, 64u);
    EXPECT_EQ(SHA384.block_len, 128u);
    // Input length is bounded only by the 64-bit counter itself.
    EXPECT_EQ(SHA256.max_input_len, std::numeric_limits<std::uint64_t>::max());
    for (const auto& c : ALGORITHMS) {
        EXPECT_EQ(EVP_MD_size(digest_descriptor(*c.algorithm)), c.algorithm->output_len);
    }
}

TEST(WrapDigest, OneShotAndIncrementalAgreeWithTheReference) {
    // A fixed seed makes the inputs the same on every run, so a failure can be reproduced.
    std::mt19937 rng(4);
    for (const auto& c : ALGORITHMS) {
        // For 128-byte blocks, padding adds at least 17 bytes: 0x80 plus a 16-byte length. So 111
        // + 17 = 128 still fits one block, while 112 needs a second. 0 and 3000 cover empty and
        // many-block inputs.
        for (std::size_t length : {0, 1, 111, 112, 128, 3000}) {
            bytes msg(length);
            for (auto& b : msg) b = static_cast<std::uint8_t>(rng());
            const bytes expected = *oracle::digest(c.oracle_name, msg);

            const Digest one = digest_oneshot(*c.algorithm, msg);
            EXPECT_EQ(one.algorithm, c.algorithm);
            EXPECT_EQ(as_bytes(one.as_ref()), expected) << c.oracle_name << " " << length;

            DigestContext ctx = digest_context_new(*c.algorithm);
            // Splitting at length / 2 makes the first update empty for lengths 0 and 1, and an
            // empty update must still be accepted.
            const std::size_t half = length / 2;
            ASSERT_TRUE(digest_context_update(ctx, {msg.data(), half}));
            ASSERT_TRUE(digest_context_update(ctx, {msg.data() + half, length - half}));
            EXPECT_EQ(ctx.bytes_hashed(), length);
            EXPECT_EQ(as_bytes(digest_context_finish(std::move(ctx)).as_ref()), expected);
        }
    }
}

TEST(WrapDigest, UntouchedContextFinishesToTheEmptyDigest) {
    const Digest d = digest_context_finish(digest_context_new(SHA256));
    EXPECT_EQ(as_bytes(d.as_ref()), *oracle::digest("SHA256", bytes{}));
}

TEST(WrapDigest, UpdatesPastTheMaximumInputAreRefused) {
    DigestContext ctx = digest_context_new(SHA384);
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // Starting two bytes below the maximum makes a three-byte update overflow and a two-byte
    // update land exactly on it.
    ctx.set_bytes_hashed_for_testing(max - 2);
    const bytes three(3, 0x61);
    EXPECT_EQ(digest_context_update(ctx, three), tl::make_unexpected(Unspecified{}));
    EXPECT_EQ(ctx.bytes_hashed(), max - 2);  // unchanged
    // Two below the maximum is not yet at it; only reaching max exactly sets at_max_input.
    EXPECT_FALSE(ctx.at_max_input());
    ASSERT_TRUE(digest_context_update(ctx, {three.data(), 2}));
    EXPECT_EQ(ctx.bytes_hashed(), max);
    EXPECT_TRUE(ctx.at_max_input());
    EXPECT_FALSE(digest_context_update(ctx, {three.data(), 1}));
    // At the maximum an empty update still succeeds, since it adds no bytes.
    EXPECT_TRUE(digest_context_update(ctx, {}));
}

TEST(WrapDigest, ClonesContinueIndependently) {
    DigestContext ctx = digest_context_new(SHA512);
    const std::string head = "transcript ", a = "one", b = "two";
    ASSERT_TRUE(digest_context_update(ctx, {reinterpret_cast<const std::uint8_t*>(head.data()), head.size()}));
    // The clone carries the state and byte count so far. Each copy then takes a different suffix,
    // and neither may see the other's.
    DigestContext copy = digest_context_clone(ctx);
    EXPECT_EQ(copy.bytes_hashed(), head.size());
    ASSERT_TRUE(digest_context_update(ctx, {reinterpret_cast<const std::uint8_t*>(a.data()), a.size()}));
    ASSERT_TRUE(digest_context_update(copy, {reinterpret_cast<const std::uint8_t*>(b.data()), b.size()}));
    const auto text = [](const std::string& s) { return bytes(s.begin(), s.end()); };
    EXPECT_EQ(as_bytes(digest_context_finish(std::move(ctx)).as_ref()), *oracle::digest("SHA512", text(head + a)));
    EXPECT_EQ(as_bytes(digest_context_finish(std::move(copy)).as_ref()), *oracle::digest("SHA512", text(head + b)));
}

TEST(WrapDigestDeathTest, UnknownAlgorithmEndsTheProcessWithItsName) {
    // A record that no library descriptor matches: the lookup must end the process and print its
    // display name.
    const DigestAlgorithm bogus = {nullptr, 20, 20, 64, 1, 9, "BOGUS"};
    EXPECT_DEATH(digest_descriptor(bogus), "Digest algorithm not found: BOGUS");
}

TEST(WrapHmac, SigningTwiceGivesTheSameTag) {
    std::mt19937 rng(6);
    for (const auto& c : ALGORITHMS) {
        // Key lengths 0, 32 and 200 give an empty key, one shorter than every block, and one
        // longer than every block (64 or 128 bytes), which HMAC first hashes down.
        for (std::size_t key_length : {0, 32, 200}) {
            bytes key(key_length), msg(rng() % 1000);
            for (auto& b : key) b = static_cast<std::uint8_t>(rng());
            for (auto& b : msg) b = static_cast<std::uint8_t>(rng());
            auto hmac_key = hmac_key_new(*c.algorithm, key);
            ASSERT_TRUE(hmac_key);
            // Signing twice with one key must give the same tag, so signing must leave the key
            // reusable.
            const HmacTag first = hmac_sign(*hmac_key, msg);
            const HmacTag second = hmac_sign(*hmac_key, msg);
            EXPECT_EQ(first.length, c.algorithm->output_len);
            EXPECT_EQ(as_bytes(first.as_ref()), as_bytes(second.as_ref()));
            EXPECT_EQ(as_bytes(first.as_ref()), *oracle::hmac(c.oracle_name, key, msg));

            // The clone is taken before the move, and both it and the moved-to key must sign to
            // the first tag.
            const HmacKey clone = hmac_key_clone(*hmac_key);
            HmacKey moved = std::move(*hmac_key);
            EXPECT_EQ(as_bytes(hmac_sign(clone, msg).as_ref()), as_bytes(first.as_ref()));
            EXPECT_EQ(as_bytes(hmac_sign(moved, msg).as_ref()), as_bytes(first.as_ref()));
        }
    }
}

}  // namespace
}  // namespace qel::lc::wrap
