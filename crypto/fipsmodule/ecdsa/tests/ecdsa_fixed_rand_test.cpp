// Signing over a fixed random source: this program replaces the big-number code's source of random
// bytes with one whose own output never changes and which, like the real generator, mixes the
// caller's additional input into what it returns. The nonce must then still depend on the digest
// and the key, through the hedge signing passes as additional input.

#include <gtest/gtest.h>

#include <cstring>

#include "crypto/fipsmodule/bn/rand_source.h"
#include "crypto/fipsmodule/ecdsa/tests/ecdsa_test_util.h"
#include "crypto/fipsmodule/sha/sha.h"

namespace qel::lc {

// Output = SHA-512 (counter || additional input), counter restarting for every caller buffer: the
// same request always gets the same bytes.
void bn_rand_source_fill(std::uint8_t* out, std::size_t len, const std::uint8_t* additional_input) {
    static const std::uint8_t kNoInput[32] = {};
    const std::uint8_t* input = additional_input != nullptr ? additional_input : kNoInput;
    for (std::uint32_t counter = 0; len > 0; counter++) {
        std::uint8_t block[4 + 32];
        std::memcpy(block, &counter, 4);
        std::memcpy(block + 4, input, 32);
        std::uint8_t hash[SHA512_DIGEST_LENGTH];
        sha512_oneshot(block, sizeof(block), hash);
        const std::size_t n = len < sizeof(hash) ? len : sizeof(hash);
        std::memcpy(out, hash, n);
        out += n;
        len -= n;
    }
}

namespace {

using namespace ecdsa_test;

bytes r_of(const EC_KEY* key, const bytes& digest) {
    sig_ptr sig(ecdsa_sign_digest(digest.data(), digest.size(), key));
    EXPECT_TRUE(sig);
    EXPECT_EQ(ecdsa_verify_digest(digest.data(), digest.size(), sig.get(), key), 1);
    bytes r(66);
    bn_bn2bin_padded(r.data(), r.size(), sig->r);
    return r;
}

TEST(EcdsaFixedRandomSource, NonceFollowsDigestAndKey) {
    for (const EC_GROUP* group : {ec_group_p256(), ec_group_secp256k1()}) {
        bytes d1(32, 0), d2(32, 0);
        d1[31] = 1;
        d2[31] = 2;
        key_ptr key = key_from_private(group, d1);
        key_ptr other_key = key_from_private(group, d2);
        ASSERT_TRUE(key && other_key);

        const bytes digest_a(32, 0xaa);
        bytes digest_b = digest_a;
        digest_b[0] ^= 1;
        // The source is really fixed: one request twice gives one nonce.
        EXPECT_EQ(r_of(key.get(), digest_a), r_of(key.get(), digest_a)) << group->description;
        // Different digests, or different keys, still get different nonces.
        EXPECT_NE(r_of(key.get(), digest_a), r_of(key.get(), digest_b)) << group->description;
        EXPECT_NE(r_of(key.get(), digest_a), r_of(other_key.get(), digest_a)) << group->description;
    }
}

}  // namespace
}  // namespace qel::lc
