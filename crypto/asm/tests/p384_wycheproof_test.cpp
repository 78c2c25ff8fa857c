// P-384 ECDH from the kernels alone, on Wycheproof's ecdh_secp384r1 vectors: the peer's point into
// Montgomery form, [k]P with each member of the scalar multiplication, and the affine x through the
// inverse and out of Montgomery form, as the elliptic-curve layer chains them.
#include <gtest/gtest.h>

#include <cstdint>

#include "crypto/asm/tests/ecdh_vectors.h"
#include "crypto/asm/tests/p384_test_support.h"
#include "crypto/test_support/test_vectors.h"

namespace qel::lc::testing::p384 {
namespace {

// The DER prefix of a named-curve P-384 public key with an uncompressed point.
constexpr std::string_view uncompressed_spki = "3076301006072a8648ce3d020106052b8104002203620004";

class P384Wycheproof : public ::testing::TestWithParam<const member*> {};

TEST_P(P384Wycheproof, EcdhSharedSecrets) {
    const member& m = *GetParam();
    if (!m.runnable()) GTEST_SKIP() << "the processor lacks BMI2/ADX";
    const auto dir = test_vectors::wycheproof_dir();
    if (!dir) GTEST_SKIP() << "VARNHOLD_SOURCE_DIR is not set";
    const size_t count = for_each_valid_ecdh_vector<48>(*dir / "ecdh_secp384r1_test.json", uncompressed_spki,
                                                        [&](const ecdh_vector<48>& v) {
                                                            point pt{};
                                                            fe x{}, y{}, k{};
                                                            p384_felem_from_le_bytes(x.data(), v.x.data());
                                                            p384_felem_from_le_bytes(y.data(), v.y.data());
                                                            p384_felem_from_le_bytes(k.data(), v.private_key.data());
                                                            m.to_montgomery(pt.data(), x.data());
                                                            m.to_montgomery(pt.data() + 6, y.data());
                                                            std::copy(c.begin(), c.end(), pt.begin() + 12);

                                                            point product{};
                                                            m.scalarmul(product.data(), k.data(), pt.data());
                                                            // x = X / Z^2: Z^2, its inverse in Montgomery form, one
                                                            // product, out of Montgomery form
                                                            fe z2{}, z2_inverse{}, shared{}, expected{};
                                                            m.montsqr(z2.data(), product.data() + 12);
                                                            p384_montinv(z2_inverse.data(), z2.data());
                                                            m.montmul(shared.data(), product.data(), z2_inverse.data());
                                                            m.from_montgomery(shared.data(), shared.data());
                                                            p384_felem_from_le_bytes(expected.data(), v.shared.data());
                                                            EXPECT_EQ(shared, expected) << hex(shared);
                                                        });
    EXPECT_GT(count, 700u);
}

INSTANTIATE_TEST_SUITE_P(Members, P384Wycheproof, ::testing::Values(&adx, &plain), member_name);

}  // namespace
}  // namespace qel::lc::testing::p384
