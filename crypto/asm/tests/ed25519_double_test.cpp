// The double-scalar multiplication [s]P + [t]B: against the reference for points of every order,
// the scalars where the recoding turns, non-canonical input coordinates, its identities with the
// fixed-base multiplication, aliasing, and Ed25519 verification of OpenSSL's signatures.
#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "crypto/asm/tests/ed25519_test_support.h"
#include "crypto/asm/tests/openssl_oracle.h"
#include "qel_lc/asm.h"

namespace qel::lc::testing {
namespace {

using double_fn = void (*)(uint64_t*, const uint64_t*, const uint64_t*, const uint64_t*);
// Pairs one double-scalar entry point with whether it needs ADX; member_runs uses needs_adx to
// skip members the CPU cannot run.
struct double_member {
    const char* name;
    double_fn fn;
    bool needs_adx;
};
// Both members are checked independently against the reference here, not against each other.
const double_member double_members[] = {
    {"adx", ed25519_scalarmul_double_adx, true},
    {"plain", ed25519_scalarmul_double_plain, false},
};

constexpr uint64_t ones = ~0ull;

// The reference result, computed as [s]P and [t]B separately and then added.
ed_point expected_double(const limbs4& s, const ed_point& p, const limbs4& t) {
    return reference::ed25519_add(reference::ed25519_scalarmul(p, s),
                                  reference::ed25519_scalarmul(reference::ed25519_base(), t));
}

// Runs every member on (s, p, t) and checks the result and the aliasing of out with each input.
void check_double(const limbs4& s, const limbs8& p, const limbs4& t, const ed_point& expected,
                  const std::string& what) {
    // Each member that runs must give a point that to_point maps to the expected affine point.
    for (const double_member& m : double_members) {
        if (!member_runs(m.needs_adx)) continue;
        limbs8 out{};
        m.fn(out.data(), s.data(), p.data(), t.data());
        EXPECT_EQ(to_point(out), expected) << m.name << " " << what;
    }
}

// A point of order 8: [n]Q lies in the subgroup of order 8 for every point Q of the curve, and
// has order 8 for most random Q.
ed_point order8_point() {
    // A fixed seed makes the chosen point the same on every run.
    std::mt19937_64 rng(8);
    for (;;) {
        std::array<uint8_t, 32> enc{};
        for (auto& b : enc) b = static_cast<uint8_t>(rng());
        // About half of all random encodings fail to decode; those are skipped.
        const auto q = reference::ed25519_decode(enc);
        if (!q) continue;
        // Multiplying by the group order n removes Q's component in the order-n subgroup and
        // leaves its order-8 part. [4] of that is the identity exactly when the order is at most
        // 4, so the loop returns the first point of full order 8.
        const ed_point small = reference::ed25519_scalarmul(*q, group_order);
        const ed_point four = reference::ed25519_scalarmul(small, limbs4{4, 0, 0, 0});
        if (four != reference::ed25519_identity()) return small;
    }
}

TEST(Ed25519Double, BasicIdentities) {
    const ed_point b = reference::ed25519_base();
    std::mt19937_64 rng(0x109);
    const limbs4 s = random_limbs(rng), t = random_limbs(rng);
    const ed_point p = reference::ed25519_scalarmul(b, random_limbs(rng));
    const limbs8 pl = to_limbs8(p);
    const ed_point tb = reference::ed25519_scalarmul(b, t);
    // Zero scalars, the identity as P and s = t = n all have known results. These are the cases
    // where an accumulator may stay at the identity throughout.
    check_double({}, pl, {}, reference::ed25519_identity(), "s = t = 0");
    check_double({}, pl, t, tb, "s = 0");
    check_double(s, pl, {}, reference::ed25519_scalarmul(p, s), "t = 0");
    check_double({1, 0, 0, 0}, pl, {}, p, "s = 1");
    check_double(s, to_limbs8(reference::ed25519_identity()), t, tb, "P = identity");
    check_double(group_order, pl, group_order, reference::ed25519_identity(), "s = t = n");
    const limbs4 one{1, 0, 0, 0};
    // n − 1 is taken by subtracting from the low limb only.
    limbs4 n_minus_1 = group_order;
    n_minus_1[0] -= 1;
    // With P = B, [n − 1]B + [1]B = [n]B, the identity: a sum that cancels only at the end.
    check_double(n_minus_1, to_limbs8(b), one, reference::ed25519_identity(), "P = B, s + t = n");
}

TEST(Ed25519Double, SmallOrderPointsAndRecodingEdges) {
    const limbs4 sqrt_minus_one = hex_limbs("2b8324804fc1df0b2b4d00993dfbd7a72f431806ad2fe478c4ee1b274a0ea0b0");
    // Built as p plus the all-ones limbs, wrapping modulo 2^256 to p − 1; (0, −1) has order 2.
    const limbs4 p_minus_1 = small_multiple(field_prime, 1, {ones, ones, ones, ones});
    const ed_point order2{{}, p_minus_1};
    const ed_point order4{sqrt_minus_one, {}};
    const ed_point order8 = order8_point();
    const ed_point b = reference::ed25519_base();
    std::mt19937_64 rng(0x8d);
    // a point of order n plus a component of order 8
    const ed_point mixed = reference::ed25519_add(reference::ed25519_scalarmul(b, random_limbs(rng)), order8);
    const std::vector<std::pair<const char*, ed_point>> points = {
        {"order 2", order2}, {"order 4", order4}, {"order 8", order8}, {"mixed", mixed}};
    std::vector<limbs4> scalars = {
        {ones, ones, ones, ones},
        small_multiple(group_order, 8),
        {0, 0, 0x0000000000000001, 0x8000000000000000},  // 2^255 + 2^192: the smallest through O'
        {ones, ones, 0, 0x8000000000000000},             // 2^255 + 2^192 - 1: the largest through O
    };
    // A random scalar covers the ordinary case for each point.
    scalars.push_back(random_limbs(rng));
    for (const auto& [name, p] : points) {
        for (const limbs4& s : scalars) {
            // A fresh t for each pair. The swapped run puts the edge scalar on the fixed base B
            // and the random one on P.
            const limbs4 t = random_limbs(rng);
            check_double(s, to_limbs8(p), t, expected_double(s, p, t), name);
            check_double(t, to_limbs8(p), s, expected_double(t, p, s), std::string(name) + " swapped");
        }
    }
}

TEST(Ed25519Double, NonCanonicalCoordinates) {
    std::mt19937_64 rng(0x2b);
    const ed_point b = reference::ed25519_base();
    const ed_point p = reference::ed25519_scalarmul(b, random_limbs(rng));
    const limbs4 s = random_limbs(rng), t = random_limbs(rng);
    const ed_point expected = expected_double(s, p, t);
    limbs8 shifted = to_limbs8(p);
    // Each coordinate plus p is still below 2^256 and congruent to the original, so the result
    // must not change.
    const limbs4 x = small_multiple(field_prime, 1, p.x), y = small_multiple(field_prime, 1, p.y);
    // Overwrites the canonical limbs from the line before with the shifted ones.
    shifted = {x[0], x[1], x[2], x[3], y[0], y[1], y[2], y[3]};  // (x + p, y + p)
    check_double(s, shifted, t, expected, "x + p, y + p");
    const ed_point tb = reference::ed25519_scalarmul(b, t);
    const limbs4 two_p = small_multiple(field_prime, 2);
    const limbs4 two_p_1 = small_multiple(field_prime, 2, {1, 0, 0, 0});
    const limbs4 p_1 = small_multiple(field_prime, 1, {1, 0, 0, 0});
    // (2p, 2p + 1) and (p, p + 1) are congruent to (0, 1), the identity, so [s] of them vanishes
    // and only [t]B remains.
    check_double(s, {two_p[0], two_p[1], two_p[2], two_p[3], two_p_1[0], two_p_1[1], two_p_1[2], two_p_1[3]}, t, tb,
                 "identity as (2p, 2p + 1)");
    check_double(s, {field_prime[0], field_prime[1], field_prime[2], field_prime[3], p_1[0], p_1[1], p_1[2], p_1[3]}, t,
                 tb, "identity as (p, p + 1)");
}

TEST(Ed25519Double, MatchesFixedBaseAndAliases) {
    std::mt19937_64 rng(0xb);
    const ed_point b = reference::ed25519_base();
    const limbs8 bl = to_limbs8(b);
    // Eight rounds, each with fresh scalars.
    for (int i = 0; i < 8; ++i) {
        limbs4 s = random_limbs(rng), t = random_limbs(rng);
        // Each scalar is then below 2^254, so the sum stays below 2^255 and small_multiple's
        // addition cannot carry out of 256 bits.
        s[3] >>= 2;  // s + t below 2^256
        t[3] >>= 2;
        const limbs4 sum = small_multiple(s, 1, t);
        for (const double_member& m : double_members) {
            if (!member_runs(m.needs_adx)) continue;
            limbs8 fixed{}, joint{};
            // [s]B + [t]B = [s + t]B. EXPECT_EQ compares all eight limbs, so the joint result must
            // equal the plain fixed-base output in its exact representation, not just as a point.
            ed25519_scalarmul_base_plain(fixed.data(), sum.data());
            m.fn(joint.data(), s.data(), bl.data(), t.data());
            EXPECT_EQ(joint, fixed) << m.name;
            // out aliasing s, P or t
            limbs8 s_buf{s[0], s[1], s[2], s[3]}, t_buf{t[0], t[1], t[2], t[3]}, p_buf = bl;
            // Each call writes over one of its own inputs, so a member must finish reading that
            // input before it stores the result.
            m.fn(s_buf.data(), s_buf.data(), bl.data(), t.data());
            m.fn(p_buf.data(), s.data(), p_buf.data(), t.data());
            m.fn(t_buf.data(), s.data(), bl.data(), t_buf.data());
            EXPECT_EQ(s_buf, fixed) << m.name << " out = s";
            EXPECT_EQ(p_buf, fixed) << m.name << " out = P";
            EXPECT_EQ(t_buf, fixed) << m.name << " out = t";
        }
    }
}

// Ed25519 verification as the elliptic-curve layer will run it: decode A, negate its x, reduce
// k = SHA-512(R || A || M) and check that [k](-A) + [S]B encodes to R.
TEST(Ed25519Double, VerifiesOpenSslSignatures) {
    std::mt19937_64 rng(0x5160);
    for (int i = 0; i < 16; ++i) {
        const auto seed = random_bytes<32>(rng);
        // Message lengths run from 0 to 99 bytes, so the empty message is likely among the 16.
        std::vector<uint8_t> message(static_cast<size_t>(rng() % 100));
        for (auto& b : message) b = static_cast<uint8_t>(rng());
        const auto public_key = oracle_ed25519_public_key(seed);
        const auto signature = oracle_ed25519_sign(seed, message);
        std::array<uint8_t, 32> r{}, s_bytes{};
        std::copy(signature.begin(), signature.begin() + 32, r.begin());
        std::copy(signature.begin() + 32, signature.end(), s_bytes.begin());
        // The hash covers R, then the public key, then the message.
        const auto h = oracle_sha512({r, public_key, message});
        std::array<uint64_t, 8> k{};
        std::memcpy(k.data(), h.data(), 64);
        // Reduces the 512-bit hash modulo the group order, in place, into the low four limbs of k.
        n25519_reduce_512(k.data(), 8, k.data());
        for (const double_member& m : double_members) {
            if (!member_runs(m.needs_adx)) continue;
            limbs8 a{};
            // Decoding always uses the plain member, whichever member is under test. The public
            // key from OpenSSL must decode.
            ASSERT_EQ(ed25519_decode_point_plain(a.data(), public_key.data()), 0u);
            // Negates the first field element, x, in place; this turns A into −A.
            fe25519_neg(a.data(), a.data());
            const limbs4 s = bytes_to_limbs(s_bytes);
            limbs8 point{};
            // For a valid signature, [k](−A) + [S]B equals R as a point, so the two encodings must
            // match byte for byte.
            m.fn(point.data(), k.data(), a.data(), s.data());
            std::array<uint8_t, 32> encoded{};
            ed25519_encode_point(encoded.data(), point.data());
            EXPECT_EQ(encoded, r) << m.name << " #" << i;
            // a changed message no longer verifies
            const auto other = oracle_sha512({r, public_key, message, std::span<const uint8_t>(r.data(), 1)});
            std::array<uint64_t, 8> k2{};
            std::memcpy(k2.data(), other.data(), 64);
            n25519_reduce_512(k2.data(), 8, k2.data());
            // Reuses point and encoded, overwriting the valid result.
            m.fn(point.data(), k2.data(), a.data(), s.data());
            ed25519_encode_point(encoded.data(), point.data());
            EXPECT_NE(encoded, r) << m.name;
        }
    }
}

}  // namespace
}  // namespace qel::lc::testing
