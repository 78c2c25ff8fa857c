// P-384 ECDH from the kernels alone, on Wycheproof's ecdh_secp384r1 vectors: the peer's point into
// Montgomery form, [k]P with each member of the scalar multiplication, and the affine x through the
// inverse and out of Montgomery form, as the elliptic-curve layer chains them.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "crypto/asm/tests/p384_test_support.h"
#include "crypto/test_support/test_vectors.h"

namespace qel::lc::testing::p384 {
namespace {

// The DER prefix of a named-curve P-384 public key with an uncompressed point.
constexpr std::string_view uncompressed_spki = "3076301006072a8648ce3d020106052b8104002203620004";

// Big-endian hex of at most 96 digits (after leading zeros) to limbs.
fe from_hex(std::string_view hex) {
    while (hex.size() > 96 && hex.front() == '0') hex.remove_prefix(1);
    EXPECT_LE(hex.size(), 96u);
    fe out{};
    for (size_t i = 0; i < hex.size() && i < 96; ++i) {
        const size_t digit = hex.size() - 1 - i;  // position from the least significant end
        const uint64_t value = std::stoul(std::string(1, hex[i]), nullptr, 16);
        out[digit / 16] |= value << (4 * (digit % 16));
    }
    return out;
}

class P384Wycheproof : public ::testing::TestWithParam<const member*> {};

TEST_P(P384Wycheproof, EcdhSharedSecrets) {
    const member& m = *GetParam();
    if (!m.runnable()) GTEST_SKIP() << "the processor lacks BMI2/ADX";
    const auto dir = test_vectors::wycheproof_dir();
    if (!dir) GTEST_SKIP() << "VARNHOLD_SOURCE_DIR is not set";
    const std::filesystem::path path = *dir / "ecdh_secp384r1_test.json";
    std::ifstream file(path);
    ASSERT_TRUE(file) << "cannot open " << path;
    const nlohmann::json document = nlohmann::json::parse(file);
    size_t count = 0;
    for (const auto& group : document.at("testGroups")) {
        for (const auto& test : group.at("tests")) {
            const std::string public_key = test.at("public");
            // Decoding and validating the peer's key is the caller's work: valid uncompressed
            // points only.
            if (test.at("result") != "valid" || !public_key.starts_with(uncompressed_spki) ||
                public_key.size() != uncompressed_spki.size() + 192) {
                continue;
            }
            SCOPED_TRACE(::testing::Message() << "tcId " << test.at("tcId").get<int>());
            const std::string_view xy = std::string_view(public_key).substr(uncompressed_spki.size());
            point pt{};
            const fe x = from_hex(xy.substr(0, 96)), y = from_hex(xy.substr(96));
            m.to_montgomery(pt.data(), x.data());
            m.to_montgomery(pt.data() + 6, y.data());
            std::copy(c.begin(), c.end(), pt.begin() + 12);
            const fe k = from_hex(test.at("private").get<std::string>());

            point product{};
            m.scalarmul(product.data(), k.data(), pt.data());
            // x = X / Z^2: Z^2, its inverse in Montgomery form, one product, out of Montgomery form
            fe z2{}, z2_inverse{}, shared{};
            m.montsqr(z2.data(), product.data() + 12);
            p384_montinv(z2_inverse.data(), z2.data());
            m.montmul(shared.data(), product.data(), z2_inverse.data());
            m.from_montgomery(shared.data(), shared.data());
            EXPECT_EQ(hex(shared), test.at("shared").get<std::string>());
            ++count;
        }
    }
    EXPECT_GT(count, 700u);
}

INSTANTIATE_TEST_SUITE_P(Members, P384Wycheproof, ::testing::Values(&adx, &plain), member_name);

}  // namespace
}  // namespace qel::lc::testing::p384
