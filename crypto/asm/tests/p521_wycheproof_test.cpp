// P-521 ECDH from the kernels alone, on Wycheproof's ecdh_secp521r1 vectors: the peer's coordinates
// read from bytes, [k]P with each member of the scalar multiplication, and the affine x through the
// inverse, as the elliptic-curve layer chains them.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "crypto/asm/tests/p521_test_support.h"
#include "crypto/test_support/test_vectors.h"

namespace qel::lc::testing::p521 {
namespace {

// The DER prefix of a named-curve P-521 public key with an uncompressed point.
constexpr std::string_view uncompressed_spki =
    "30819b301006072a8648ce3d020106052b810400230381860004";

// Big-endian hex of at most 132 digits (after leading zeros) to 66 little-endian bytes.
std::array<uint8_t, 66> le_bytes(std::string_view hex) {
    while (hex.size() > 132 && hex.front() == '0') hex.remove_prefix(1);
    EXPECT_LE(hex.size(), 132u);
    std::array<uint8_t, 66> out{};
    for (size_t i = 0; i < hex.size() && i < 132; ++i) {
        const size_t digit = hex.size() - 1 - i;  // position from the least significant end
        const auto value = static_cast<uint8_t>(std::stoul(std::string(1, hex[i]), nullptr, 16));
        out[digit / 2] |= static_cast<uint8_t>(value << (4 * (digit % 2)));
    }
    return out;
}

class P521Wycheproof : public ::testing::TestWithParam<const member*> {};

TEST_P(P521Wycheproof, EcdhSharedSecrets) {
    const member& m = *GetParam();
    if (!m.runnable()) GTEST_SKIP() << "the processor lacks BMI2/ADX";
    const auto dir = test_vectors::wycheproof_dir();
    if (!dir) GTEST_SKIP() << "VARNHOLD_SOURCE_DIR is not set";
    const std::filesystem::path path = *dir / "ecdh_secp521r1_test.json";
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
                public_key.size() != uncompressed_spki.size() + 264) {
                continue;
            }
            SCOPED_TRACE(::testing::Message() << "tcId " << test.at("tcId").get<int>());
            const std::string_view xy = std::string_view(public_key).substr(uncompressed_spki.size());
            point pt{};
            p521_felem_from_le_bytes(pt.data(), le_bytes(xy.substr(0, 132)).data());
            p521_felem_from_le_bytes(pt.data() + 9, le_bytes(xy.substr(132)).data());
            pt[18] = 1;
            // the caller's check that a coordinate read from bytes lies below p
            ASSERT_TRUE(canonical(coordinate(pt, 0)) && canonical(coordinate(pt, 1)));
            fe k{};
            const auto scalar = le_bytes(test.at("private").get<std::string>());
            p521_felem_from_le_bytes(k.data(), scalar.data());

            point product{};
            m.scalarmul(product.data(), k.data(), pt.data());
            // x = X / Z^2: the inverse of Z, squared, one product
            fe z_inverse{}, shared{};
            p521_inv(z_inverse.data(), product.data() + 18);
            m.sqr(z_inverse.data(), z_inverse.data());
            m.mul(shared.data(), product.data(), z_inverse.data());
            std::array<uint8_t, 66> bytes{};
            p521_felem_to_le_bytes(bytes.data(), shared.data());
            EXPECT_EQ(bytes, le_bytes(test.at("shared").get<std::string>())) << hex(shared);
            ++count;
        }
    }
    EXPECT_GT(count, 200u);
}

INSTANTIATE_TEST_SUITE_P(Members, P521Wycheproof, ::testing::Values(&adx, &plain), member_name);

}  // namespace
}  // namespace qel::lc::testing::p521
