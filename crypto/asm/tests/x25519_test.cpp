// X25519 kernels: RFC 7748's vectors, Wycheproof's, the inputs that lead to the point at infinity,
// the bits the function ignores, aliasing, and the two members against each other.
#include <gtest/gtest.h>

#include "crypto/test_support/test_vectors.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "crypto/asm/tests/cpu_support.h"
#include "qel_lc/asm.h"

namespace qel::lc::testing {
namespace {

using bytes32 = std::array<uint8_t, 32>;
using x25519_fn = void (*)(uint8_t*, const uint8_t*, const uint8_t*);

// One kernel under test. Its name becomes the test-name suffix, and needs_adx makes SetUp skip it
// on processors without BMI2/ADX.
struct member {
    const char* name;
    x25519_fn fn;
    bool needs_adx;
};
const member adx{"adx", x25519_scalarmul_adx, true};
const member plain{"plain", x25519_scalarmul_plain, false};

// Byte i comes from characters 2i and 2i+1, so the first pair is the least significant byte of the
// little-endian value. Any other length records a non-fatal failure and yields zeros, so the test
// goes on and fails at its comparison.
bytes32 from_hex(const std::string& hex) {
    bytes32 out{};
    if (hex.size() != 64) {
        ADD_FAILURE() << "not 32 bytes of hex: " << hex;
        return out;
    }
    for (size_t i = 0; i < 32; ++i) {
        out[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    }
    return out;
}

std::string to_hex(const bytes32& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Little-endian 32-byte value of p + k (k small, may be negative).
bytes32 p_plus(int k) {
    // Starts from p = 2^255 - 19 stored little-endian: low byte 0xed, top byte 0x7f, every other
    // byte 0xff.
    bytes32 v{};
    v.fill(0xff);
    v[31] = 0x7f;
    v[0] = 0xed;
    // The carry ripples k through the bytes. For k = 18 the low byte becomes 0xed + 18 = 0xff with
    // no carry, giving 2^255 - 1. For k = 19 a carry runs up to the top byte, giving 2^255.
    int carry = k;
    for (auto& b : v) {
        const int sum = b + carry;
        b = static_cast<uint8_t>(sum & 0xff);
        carry = sum >> 8;  // arithmetic: -1 on a borrow
    }
    return v;
}

bytes32 small(uint8_t value) {
    bytes32 v{};
    v[0] = value;
    return v;
}

// The u-coordinates of the two points of order 8, which every
// scalar multiple of the cofactor sends to the point at infinity.
const char* const low_order_points[] = {
    "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
    "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
};

// Runs each TEST_P once per member. A skip in SetUp keeps the body from running, so bodies may
// call the ADX kernel unconditionally.
class X25519Test : public ::testing::TestWithParam<const member*> {
protected:
    void SetUp() override {
        if (GetParam()->needs_adx && !cpu_has_bmi2_adx()) {
            GTEST_SKIP() << "the processor lacks BMI2/ADX";
        }
    }
    bytes32 x25519(const bytes32& scalar, const bytes32& u) const {
        bytes32 out{};
        GetParam()->fn(out.data(), scalar.data(), u.data());
        return out;
    }
};

TEST_P(X25519Test, Rfc7748Section5_2Vectors) {
    // Neither scalar is clamped, and the second u-coordinate has bit 255 set.
    EXPECT_EQ(to_hex(x25519(from_hex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
                            from_hex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"))),
              "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
    EXPECT_EQ(to_hex(x25519(from_hex("4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d"),
                            from_hex("e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493"))),
              "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957");
}

TEST_P(X25519Test, Rfc7748Section5_2Iterations) {
    // k = u = 9; each round computes X25519(k, u), then u <- k and k <- the result.
    bytes32 k = small(9), u = small(9);
    for (int i = 1; i <= 1000; ++i) {
        const bytes32 result = x25519(k, u);
        u = k;
        k = result;
        // Checking the first round on its own separates a wrong single result from drift over the
        // 1000 rounds.
        if (i == 1) {
            EXPECT_EQ(to_hex(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
        }
    }
    EXPECT_EQ(to_hex(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

TEST_P(X25519Test, Rfc7748Section6_1DiffieHellman) {
    const bytes32 alice = from_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const bytes32 bob = from_hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    // Both public keys come from the base point u = 9. Each side combines its own scalar with the
    // other's public key, so both must reach the same secret.
    const bytes32 alice_public = x25519(alice, small(9));
    const bytes32 bob_public = x25519(bob, small(9));
    EXPECT_EQ(to_hex(alice_public), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(to_hex(bob_public), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
    EXPECT_EQ(to_hex(x25519(alice, bob_public)), shared);
    EXPECT_EQ(to_hex(x25519(bob, alice_public)), shared);
}

TEST_P(X25519Test, WycheproofVectors) {
    const auto dir = test_vectors::wycheproof_dir();
    if (!dir) GTEST_SKIP() << "VARNHOLD_SOURCE_DIR is not set";
    const std::string path = (*dir / "x25519_test.json").string();
    std::ifstream file(path);
    ASSERT_TRUE(file) << "cannot open " << path;
    const nlohmann::json document = nlohmann::json::parse(file);
    size_t count = 0;
    for (const auto& group : document.at("testGroups")) {
        // A group for another curve fails here instead of producing confusing mismatches.
        ASSERT_EQ(group.at("curve"), "curve25519");
        for (const auto& test : group.at("tests")) {
            // Every case is "valid" or "acceptable": the raw function must give the listed secret,
            // including the all-zero one of the low-order points.
            SCOPED_TRACE(::testing::Message()
                         << "tcId " << test.at("tcId").get<int>() << ": " << test.at("comment").get<std::string>());
            const bytes32 shared =
                x25519(from_hex(test.at("private").get<std::string>()), from_hex(test.at("public").get<std::string>()));
            EXPECT_EQ(to_hex(shared), test.at("shared").get<std::string>());
            ++count;
        }
    }
    // Keeps an empty or cut-down file from passing with few comparisons.
    EXPECT_GT(count, 500u);
}

TEST_P(X25519Test, PointsThatVanishGiveZero) {
    const bytes32 zero{};
    // p and p + 1 are non-canonical encodings of 0 and 1 and must also give zero.
    std::vector<bytes32> points{small(0), small(1), p_plus(-1), p_plus(0), p_plus(1)};
    for (const char* hex : low_order_points) {
        points.push_back(from_hex(hex));
    }
    // Random scalars suffice: with bits 0-2 ignored, every scalar acts as a multiple of 8, the
    // cofactor, so each listed point vanishes.
    std::mt19937_64 rng(7748);
    for (const bytes32& u : points) {
        for (int i = 0; i < 4; ++i) {
            bytes32 scalar{};
            for (auto& b : scalar) b = static_cast<uint8_t>(rng());
            EXPECT_EQ(x25519(scalar, u), zero) << "u = " << to_hex(u);
        }
    }
}

TEST_P(X25519Test, IgnoredBitsAndEquivalentCoordinatesGiveTheSameOutput) {
    std::mt19937_64 rng(255);
    for (int i = 0; i < 8; ++i) {
        bytes32 scalar{}, u{};
        for (auto& b : scalar) b = static_cast<uint8_t>(rng());
        for (auto& b : u) b = static_cast<uint8_t>(rng());
        // With bit 255 cleared, u_high differs from u only in the ignored bit.
        u[31] &= 0x7f;
        const bytes32 reference = x25519(scalar, u);

        bytes32 u_high = u;  // u + 2^255
        u_high[31] |= 0x80;
        EXPECT_EQ(x25519(scalar, u_high), reference);

        bytes32 clamped = scalar;  // bits 0-2 and 255 ignored, bit 254 taken as 1
        clamped[0] |= 7;
        EXPECT_EQ(x25519(clamped, u), reference);
        // Setting bit 255 and then clearing bit 254 change only bits the function overrides, so
        // each variant must still match.
        clamped[31] |= 0x80;
        EXPECT_EQ(x25519(clamped, u), reference);
        clamped[31] &= static_cast<uint8_t>(~0x40);
        EXPECT_EQ(x25519(clamped, u), reference);

        // output always canonical: below p
        const bytes32 p = p_plus(0);
        // Comparing bytes from last to first is a numeric less-than on little-endian values, so
        // this checks reference < p.
        EXPECT_TRUE(std::lexicographical_compare(reference.rbegin(), reference.rend(), p.rbegin(), p.rend()));
    }
    // u and u + p name the same point when u + p < 2^255
    for (uint8_t k : {2, 5, 9, 18}) {
        bytes32 scalar{};
        for (auto& b : scalar) b = static_cast<uint8_t>(rng());
        EXPECT_EQ(x25519(scalar, p_plus(k)), x25519(scalar, small(k)));
    }
    // the all-zero scalar acts as 2^254
    bytes32 two_254{};
    two_254[31] = 0x40;
    // Clamping clears bits 0-2 and 255 and sets bit 254, so zero and 2^254 clamp to the same
    // scalar.
    EXPECT_EQ(x25519(bytes32{}, small(9)), x25519(two_254, small(9)));
}

// The kernel must read its inputs before overwriting them. The output first shares storage with
// the scalar, then with u, and both runs must equal the unaliased result.
TEST_P(X25519Test, OutputMayBeEitherInput) {
    const bytes32 scalar = from_hex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4");
    const bytes32 u = from_hex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c");
    const bytes32 expected = x25519(scalar, u);
    bytes32 in_scalar = scalar;
    GetParam()->fn(in_scalar.data(), in_scalar.data(), u.data());
    EXPECT_EQ(in_scalar, expected);
    bytes32 in_u = u;
    GetParam()->fn(in_u.data(), scalar.data(), in_u.data());
    EXPECT_EQ(in_u, expected);
}

// Each member's name becomes the test-name suffix, e.g. Members/X25519Test.WycheproofVectors/adx.
INSTANTIATE_TEST_SUITE_P(Members, X25519Test, ::testing::Values(&adx, &plain),
                         [](const auto& info) { return std::string(info.param->name); });

// Compares the two kernels byte for byte on 8 scalars times 50 coordinates. The coordinates are 7
// edge values, all-ones, the 2 low-order points and 40 random ones.
TEST(X25519Members, AdxAndPlainGiveIdenticalBytes) {
    if (!cpu_has_bmi2_adx()) {
        GTEST_SKIP() << "the processor lacks BMI2/ADX";
    }
    std::vector<bytes32> coordinates{small(0), small(1), small(9), p_plus(-1), p_plus(0), p_plus(1), p_plus(18)};
    bytes32 all_ones{};
    all_ones.fill(0xff);
    coordinates.push_back(all_ones);  // 2^256 - 1: 2^255 - 1 after bit 255 is dropped
    for (const char* hex : low_order_points) {
        coordinates.push_back(from_hex(hex));
    }
    std::mt19937_64 rng(0xad);
    for (int i = 0; i < 40; ++i) {
        bytes32 u{};
        for (auto& b : u) b = static_cast<uint8_t>(rng());
        coordinates.push_back(u);
    }
    // Zero and all-ones clamp to the smallest and largest scalars the function uses: 2^254 and
    // 2^255 - 8.
    std::vector<bytes32> scalars{bytes32{}, all_ones};
    for (int i = 0; i < 6; ++i) {
        bytes32 k{};
        for (auto& b : k) b = static_cast<uint8_t>(rng());
        scalars.push_back(k);
    }
    for (const bytes32& k : scalars) {
        for (const bytes32& u : coordinates) {
            bytes32 a{}, b{};
            x25519_scalarmul_adx(a.data(), k.data(), u.data());
            x25519_scalarmul_plain(b.data(), k.data(), u.data());
            EXPECT_EQ(a, b) << "k = " << to_hex(k) << ", u = " << to_hex(u);
        }
    }
}

}  // namespace
}  // namespace qel::lc::testing
