// X25519 kernels against OpenSSL 3's X25519 (EVP_PKEY_derive) on random keys.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>

#include "crypto/asm/tests/cpu_support.h"
#include "crypto/asm/tests/openssl_oracle.h"
#include "qel_lc/asm.h"

namespace qel::lc::testing {
namespace {

bytes32 random_bytes(std::mt19937_64& rng) {
    bytes32 out{};
    for (auto& b : out) b = static_cast<uint8_t>(rng());
    return out;
}

TEST(X25519Oracle, BothMembersMatchOpenSsl) {
    const bool adx = cpu_has_bmi2_adx();
    std::mt19937_64 rng(0x7748);
    for (int i = 0; i < 200; ++i) {
        const bytes32 scalar = random_bytes(rng);
        bytes32 peer = random_bytes(rng);
        if (i % 2 == 0) {
            peer[31] &= 0x7f;  // half of them canonical-looking, half with bit 255 set
        }
        const std::optional<bytes32> expected = oracle_x25519(scalar, peer);
        ASSERT_TRUE(expected.has_value());  // random points never vanish
        bytes32 out{};
        x25519_scalarmul_plain(out.data(), scalar.data(), peer.data());
        EXPECT_EQ(out, *expected);
        if (adx) {
            x25519_scalarmul_adx(out.data(), scalar.data(), peer.data());
            EXPECT_EQ(out, *expected);
        }
    }
}

}  // namespace
}  // namespace qel::lc::testing
