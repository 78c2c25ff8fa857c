// P-521 ECDH from the kernels alone, on Wycheproof's ecdh_secp521r1 vectors: the peer's coordinates
// read from bytes, [k]P with each member of the scalar multiplication (MULX/ADX, plain, AVX-512
// IFMA), and the affine x through the inverse written back to bytes, as the elliptic-curve layer
// chains them.
#include <gtest/gtest.h>

#include "crypto/asm/tests/ecdh_vectors.h"
#include "crypto/asm/tests/p521_test_support.h"
#include "crypto/test_support/test_vectors.h"

namespace qel::lc::testing::p521 {
namespace {

// The DER prefix of a named-curve P-521 public key with an uncompressed point.
constexpr std::string_view uncompressed_spki = "30819b301006072a8648ce3d020106052b810400230381860004";

class P521Wycheproof : public ::testing::TestWithParam<const scalarmul_member*> {};

TEST_P(P521Wycheproof, EcdhSharedSecrets) {
    const scalarmul_member& m = *GetParam();
    if (!m.runnable()) GTEST_SKIP() << "the processor lacks the member's instructions";
    const auto dir = test_vectors::wycheproof_dir();
    if (!dir) GTEST_SKIP() << "VARNHOLD_SOURCE_DIR is not set";
    const size_t count = for_each_valid_ecdh_vector<66>(
        *dir / "ecdh_secp521r1_test.json", uncompressed_spki, [&](const ecdh_vector<66>& v) {
            point pt{};
            p521_felem_from_le_bytes(pt.data(), v.x.data());
            p521_felem_from_le_bytes(pt.data() + 9, v.y.data());
            pt[18] = 1;
            // the caller's check that a coordinate read from bytes lies below p
            ASSERT_TRUE(canonical(coordinate(pt, 0)) && canonical(coordinate(pt, 1)));
            fe k{};
            p521_felem_from_le_bytes(k.data(), v.private_key.data());

            point product{};
            m.scalarmul(product.data(), k.data(), pt.data());
            // x = X / Z^2: the inverse of Z, squared, one product
            fe z_inverse{}, shared{};
            p521_inv(z_inverse.data(), product.data() + 18);
            m.field->sqr(z_inverse.data(), z_inverse.data());
            m.field->mul(shared.data(), product.data(), z_inverse.data());
            std::array<uint8_t, 66> bytes{};
            p521_felem_to_le_bytes(bytes.data(), shared.data());
            EXPECT_EQ(bytes, v.shared) << hex(shared);
        });
    EXPECT_GT(count, 600u);
}

INSTANTIATE_TEST_SUITE_P(Members, P521Wycheproof, ::testing::Values(&scalarmul_adx, &scalarmul_plain, &scalarmul_ifma),
                         scalarmul_member_name);

}  // namespace
}  // namespace qel::lc::testing::p521
