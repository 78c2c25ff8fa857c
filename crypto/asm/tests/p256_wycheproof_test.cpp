// P-256 ECDH from the kernels alone, on Wycheproof's ecdh_secp256r1 vectors: the peer's point into
// Montgomery form, [k]P with each member of the scalar multiplication, and the affine x through the
// inverse, as the elliptic-curve layer will chain them.
#include <gtest/gtest.h>

#include "crypto/test_support/test_vectors.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "crypto/asm/tests/cpu_support.h"
#include "crypto/asm/tests/p256_test_support.h"
#include "qel_lc/asm.h"

namespace qel::lc::testing {
namespace {

using namespace p256;

// 2^512 mod p: a Montgomery product with it puts a value into Montgomery form.
constexpr fe r2{0x0000000000000003, 0xfffffffbffffffff, 0xfffffffffffffffe, 0x00000004fffffffd};

// The DER prefix of a named-curve P-256 public key with an uncompressed point.
constexpr std::string_view uncompressed_spki = "3059301306072a8648ce3d020106082a8648ce3d03010703420004";

// Big-endian hex of at most 64 digits (after leading zeros) to limbs.
fe from_hex(std::string_view hex) {
    while (hex.size() > 64 && hex.front() == '0') hex.remove_prefix(1);
    EXPECT_LE(hex.size(), 64u);
    fe out{};
    for (size_t i = 0; i < hex.size(); ++i) {
        const size_t digit = hex.size() - 1 - i;  // position from the least significant end
        const uint64_t value = std::stoul(std::string(1, hex[i]), nullptr, 16);
        out[digit / 16] |= value << (4 * (digit % 16));
    }
    return out;
}

fe montmul(const fe& a, const fe& b) {
    fe r{};
    p256_montmul(r.data(), a.data(), b.data());
    return r;
}

struct member {
    const char* name;
    void (*fn)(uint64_t*, const uint64_t*, const uint64_t*);
    bool needs_adx;
};
const member adx{"adx", p256_scalarmul_adx, true};
const member plain{"plain", p256_scalarmul_plain, false};

class P256Wycheproof : public ::testing::TestWithParam<const member*> {};

TEST_P(P256Wycheproof, EcdhSharedSecrets) {
    if (GetParam()->needs_adx && !cpu_has_bmi2_adx()) {
        GTEST_SKIP() << "the processor lacks BMI2/ADX";
    }
    const auto dir = test_vectors::wycheproof_dir();
    if (!dir) GTEST_SKIP() << "VARNHOLD_SOURCE_DIR is not set";
    const std::filesystem::path path = *dir / "ecdh_secp256r1_test.json";
    std::ifstream file(path);
    ASSERT_TRUE(file) << "cannot open " << path;
    const nlohmann::json document = nlohmann::json::parse(file);
    size_t count = 0;
    for (const auto& group : document.at("testGroups")) {
        for (const auto& test : group.at("tests")) {
            const std::string public_key = test.at("public");
            // Decoding and validating the peer's key is the caller's work: take the valid
            // uncompressed points only.
            if (test.at("result") != "valid" || !public_key.starts_with(uncompressed_spki) ||
                public_key.size() != uncompressed_spki.size() + 128) {
                continue;
            }
            SCOPED_TRACE(::testing::Message() << "tcId " << test.at("tcId").get<int>());
            const std::string_view point_hex = std::string_view(public_key).substr(uncompressed_spki.size());
            point pt{};
            const fe x = montmul(from_hex(point_hex.substr(0, 64)), r2);
            const fe y = montmul(from_hex(point_hex.substr(64)), r2);
            std::copy(x.begin(), x.end(), pt.begin());
            std::copy(y.begin(), y.end(), pt.begin() + 4);
            std::copy(c.begin(), c.end(), pt.begin() + 8);
            const fe k = from_hex(test.at("private").get<std::string>());

            point product{};
            GetParam()->fn(product.data(), k.data(), pt.data());
            // x = X / Z^2: Z^2, its inverse in Montgomery form, one product, out of Montgomery form
            fe z2{}, z2_inverse{};
            const fe z = coordinate(product, 2);
            p256_montsqr(z2.data(), z.data());
            p256_montinv(z2_inverse.data(), z2.data());
            const fe shared = montmul(montmul(coordinate(product, 0), z2_inverse), one);
            EXPECT_EQ(hex(shared), test.at("shared").get<std::string>());
            ++count;
        }
    }
    EXPECT_GT(count, 300u);
}

INSTANTIATE_TEST_SUITE_P(Members, P256Wycheproof, ::testing::Values(&adx, &plain),
                         [](const auto& info) { return std::string(info.param->name); });

}  // namespace
}  // namespace qel::lc::testing
