// Point decoding and encoding: RFC 8032's checks, against the reference decoder, the special
// encodings, aliasing, and the two members against each other.
#include <array>
#include <cstdint>
#include <random>

#include "crypto/asm/tests/ed25519_test_support.h"
#include "qel_lc/asm.h"

namespace qel::lc::testing {
namespace {

using bytes32 = std::array<uint8_t, 32>;
using decode_fn = uint64_t (*)(uint64_t*, const uint8_t*);
// Pairs one decoding entry point with whether it needs the ADX instructions; member_runs decides
// from needs_adx whether the member is skipped on this machine.
struct decode_member {
    const char* name;
    decode_fn fn;
    bool needs_adx;
};
// The adx member comes first, so on machines that run both it becomes the reference that
// decode_all compares the plain member against.
const decode_member decode_members[] = {
    {"adx", ed25519_decode_point_adx, true},
    {"plain", ed25519_decode_point_plain, false},
};

// Used only as the x coordinate of the y = 0 points, which decode to order 4.
const limbs4 sqrt_minus_one = hex_limbs("2b8324804fc1df0b2b4d00993dfbd7a72f431806ad2fe478c4ee1b274a0ea0b0");

// Builds an encoding from y's limbs in memory order and overwrites bit 255 with the sign. For
// example, y = {1, 0, 0, 0} with sign true gives byte 0 = 0x01, bytes 1 to 30 = 0, byte 31 = 0x80.
bytes32 encoding(const limbs4& y, bool sign) {
    bytes32 out{};
    std::memcpy(out.data(), y.data(), 32);
    out[31] = static_cast<uint8_t>((out[31] & 0x7f) | (sign ? 0x80 : 0));
    return out;
}

// The decoder's output holds x in limbs 0 to 3 and y in limbs 4 to 7.
limbs4 y_part(const limbs8& v) { return {v[4], v[5], v[6], v[7]}; }
limbs4 x_part(const limbs8& v) { return {v[0], v[1], v[2], v[3]}; }

// Decodes with every member that runs; they must agree on the return value and on all of out.
uint64_t decode_all(const bytes32& in, limbs8& out) {
    // 2 is neither a success (0) nor a rejection (1), so if no member ran, every test expecting 0
    // or 1 fails.
    uint64_t result = 2;
    bool first = true;
    for (const decode_member& m : decode_members) {
        if (!member_runs(m.needs_adx)) continue;
        limbs8 o{};
        // The filled pattern differs from the zeros in in_place's upper limbs. If a member leaves
        // any output limb unwritten, the in-place comparison below fails.
        o.fill(0x5a5a5a5a5a5a5a5a);
        const uint64_t r = m.fn(o.data(), in.data());
        // The input bytes sit in the first 32 bytes of the output buffer, so the decoder must read
        // them before it overwrites them.
        limbs8 in_place{};
        std::memcpy(in_place.data(), in.data(), 32);
        EXPECT_EQ(m.fn(in_place.data(), reinterpret_cast<const uint8_t*>(in_place.data())), r) << m.name;
        EXPECT_EQ(in_place, o) << m.name << " in place";
        // The first member that runs sets the reference; each later one must match it on the
        // return value and all eight limbs, including on rejection.
        if (first) {
            result = r;
            out = o;
            first = false;
        } else {
            EXPECT_EQ(r, result) << m.name;
            EXPECT_EQ(o, out) << m.name;
        }
    }
    return result;
}

TEST(Ed25519Decode, BasePointAndRfc8032Key) {
    limbs8 out{};
    // Also checks the reference encoder: the base point encodes to y = 4/5 with sign bit 0.
    const bytes32 base = reference::ed25519_encode(reference::ed25519_base());
    EXPECT_EQ(base, hex_bytes<32>("5866666666666666666666666666666666666666666666666666666666666666"));
    EXPECT_EQ(decode_all(base, out), 0u);
    EXPECT_EQ(to_point(out), reference::ed25519_base());
    const bytes32 key = hex_bytes<32>("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    EXPECT_EQ(decode_all(key, out), 0u);
    EXPECT_EQ(to_point(out), *reference::ed25519_decode(key));
    bytes32 encoded{};
    // Re-encoding the decoded key must reproduce the key byte for byte.
    ed25519_encode_point(encoded.data(), out.data());
    EXPECT_EQ(encoded, key);
}

TEST(Ed25519Decode, SpecialEncodings) {
    const limbs4 one{1, 0, 0, 0};
    // Built as one p plus the all-ones limbs, which wraps modulo 2^256 to p − 1.
    const limbs4 p_minus_1 = small_multiple(field_prime, 1, {~0ull, ~0ull, ~0ull, ~0ull});
    struct row {
        const char* what;
        limbs4 y;
        bool sign;
        uint64_t result;
        limbs4 x;  // checked when the result is 0, and for x = 0 failures
    };
    // Points with x = 0 (y = 1 and y = −1) reject sign 1, since x = 0 has no negative. Rejected
    // rows still expect x = 0 in out. For y = 0, sign 1 selects the negated x.
    const row rows[] = {
        {"identity", one, false, 0, {}},
        {"order 2", p_minus_1, false, 0, {}},
        {"identity, sign 1", one, true, 1, {}},
        {"order 2, sign 1", p_minus_1, true, 1, {}},
        {"y = 0", {}, false, 0, sqrt_minus_one},
        {"y = 0, sign 1", {}, true, 0, reference::ed25519_neg(ed_point{sqrt_minus_one, {}}).x},
    };
    // y_part must equal the input y even when the decoder rejects the encoding.
    for (const row& r : rows) {
        limbs8 out{};
        EXPECT_EQ(decode_all(encoding(r.y, r.sign), out), r.result) << r.what;
        EXPECT_EQ(x_part(out), r.x) << r.what;
        EXPECT_EQ(y_part(out), r.y) << r.what;
    }
}

TEST(Ed25519Decode, RejectsUnreducedY) {
    const limbs4 top{~0ull, ~0ull, ~0ull, 0x7fffffffffffffff};
    // Every value here is at least p and below 2^255, so it is unreduced yet fits the 255 bits an
    // encoding can carry. Each one is tried with both sign bits.
    const limbs4 ys[] = {field_prime, small_multiple(field_prime, 1, {1, 0, 0, 0}),
                         small_multiple(field_prime, 1, {18, 0, 0, 0}), top};
    for (const limbs4& y : ys) {
        for (const bool sign : {false, true}) {
            limbs8 out{};
            EXPECT_EQ(decode_all(encoding(y, sign), out), 1u) << std::hex << y[0];
            EXPECT_EQ(y_part(out), y);  // unreduced, bit 255 cleared
        }
    }
}

TEST(Ed25519Decode, RandomEncodingsMatchTheReference) {
    std::mt19937_64 rng(0x513);
    int valid = 0;
    // Any 32 random bytes are tried, including ones with bit 255 set or y ≥ p. Both the members
    // and the reference must agree on which of them decode.
    for (int i = 0; i < 200; ++i) {
        const bytes32 in = random_bytes<32>(rng);
        limbs8 out{};
        const uint64_t result = decode_all(in, out);
        const auto expected = reference::ed25519_decode(in);
        // ASSERT stops the test at the first disagreement, so later iterations do not pile on
        // failures.
        ASSERT_EQ(result, expected ? 0u : 1u) << i;
        if (expected) {
            ++valid;
            EXPECT_EQ(to_point(out), *expected);
            bytes32 encoded{};
            ed25519_encode_point(encoded.data(), out.data());
            // Only canonical encodings decode, so a decoded point must encode back to exactly the
            // input bytes.
            EXPECT_EQ(encoded, in);
        }
    }
    EXPECT_GT(valid, 60);  // about half of all y decode
    EXPECT_LT(valid, 140);
}

TEST(Ed25519Encode, SignBitAndInPlace) {
    const ed_point b = reference::ed25519_base();
    // With x odd, the encoder must set bit 255 of byte 31.
    const ed_point minus_b = reference::ed25519_neg(b);  // x odd
    limbs8 v = to_limbs8(minus_b);
    bytes32 out{};
    ed25519_encode_point(out.data(), v.data());
    EXPECT_EQ(out[31] & 0x80, 0x80);
    EXPECT_EQ(out, reference::ed25519_encode(minus_b));
    // Encodes in place: the output bytes overlay the first 32 bytes of the point's limbs, so x
    // must be read before y is overwritten.
    ed25519_encode_point(reinterpret_cast<uint8_t*>(v.data()), v.data());
    EXPECT_EQ(std::memcmp(v.data(), out.data(), 32), 0);
}

}  // namespace
}  // namespace qel::lc::testing
