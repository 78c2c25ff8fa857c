// The fixed-base kernels: their generated tables against the rows the design gives, X25519 of the
// base point against RFC 7748, the ladder and OpenSSL, and [n]B on edwards25519 against the
// reference, OpenSSL's Ed25519 public keys and the scalars where the recoding turns.
#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "crypto/asm/tests/ed25519_test_support.h"
#include "crypto/asm/tests/openssl_oracle.h"
#include "qel_lc/asm.h"

extern "C" {
// These tables are read only through table_element, one 32-byte element at a time.
__attribute__((visibility("hidden"))) extern const uint64_t qel_lc_x25519_base_window_table[];
__attribute__((visibility("hidden"))) extern const uint64_t qel_lc_ed25519_base_window_table[];
__attribute__((visibility("hidden"))) extern const uint64_t qel_lc_ed25519_base_multiples[];
}

namespace qel::lc::testing {
namespace {

// byte_offset is divided by 8, so it must be a multiple of 8; every offset used here is a multiple
// of 32. The function reads four limbs, which is one 32-byte element.
limbs4 table_element(const uint64_t* table, size_t byte_offset) {
    const uint64_t* e = table + byte_offset / 8;
    return {e[0], e[1], e[2], e[3]};
}

TEST(Curve25519Tables, HoldTheGivenRows) {
    struct row {
        const char* table_name;
        const uint64_t* table;
        size_t offset;
        const char* hex;
    };
    // The Ed25519 table starts with E0 at bytes 0 to 95 and E1 at 96 to 191, three elements of 32
    // bytes each. Its block entries start at 192. The multiples table has no such head, so [1]B is
    // at 0.
    const row rows[] = {
        // X25519 fixed base: block 0, entry 1 is [16]B; y - x
        {"x25519", qel_lc_x25519_base_window_table, 192,
         "4cf210ec5a9a8883e6b5e4193288d1e7a71284cba64878b37ec851ca553e2df3"},
        // Ed25519 fixed base: E1 = [2^251]B as (x, y, x y)
        {"ed25519", qel_lc_ed25519_base_window_table, 96,
         "03dec05fa937adb1796e9d70e892ae0f4636b0b2f1e35444525f946d7c7220e7"},
        {"ed25519", qel_lc_ed25519_base_window_table, 128,
         "15949f784d8472f5691129fee55afc39462588c4a4ca4f146d1c271cc6375515"},
        {"ed25519", qel_lc_ed25519_base_window_table, 160,
         "70d685f68f85971407716e8b2d00af9d4d1f08c073b9860ebd89e510afad0049"},
        // block 0, entry 1 is B
        {"ed25519", qel_lc_ed25519_base_window_table, 192,
         "44fd2f9298f81267a5c18434688f8a09fd399f05d140beb39d103905d740913e"},
        // the double-scalar multiplication's [1]B
        {"multiples", qel_lc_ed25519_base_multiples, 0,
         "44fd2f9298f81267a5c18434688f8a09fd399f05d140beb39d103905d740913e"},
        {"multiples", qel_lc_ed25519_base_multiples, 32,
         "07cf9d3a33d4ba65270b4898643d42c2cf932dc6fb8c0e192fbc93c6f58c3b85"},
        {"multiples", qel_lc_ed25519_base_multiples, 64,
         "6f117b689f0c65a85a1b7dcbdd43598c26d9e823ccaac49eabc91205877aaa68"},
    };
    for (const row& r : rows) {
        EXPECT_EQ(table_element(r.table, r.offset), hex_limbs(r.hex)) << r.table_name << " @" << r.offset;
    }
    // E0 of the Ed25519 table is the identity (0, 1, 0).
    EXPECT_EQ(table_element(qel_lc_ed25519_base_window_table, 0), limbs4{});
    // The identity's second coordinate, 1, is held as limb 0 set and the other limbs zero.
    EXPECT_EQ(table_element(qel_lc_ed25519_base_window_table, 32), (limbs4{1, 0, 0, 0}));
    EXPECT_EQ(table_element(qel_lc_ed25519_base_window_table, 64), limbs4{});
}

// The last entry of each table, against the rule: block 62, entry 8.
TEST(Curve25519Tables, LastEntriesFollowTheRule) {
    const ed_point b = reference::ed25519_base();
    limbs4 k{};
    k[3] = uint64_t{8} << 60;  // 8 * 16^63 = 2^255
    const auto x25519_last = reference::ed25519_precomp(reference::ed25519_scalarmul(b, k));
    k[3] = uint64_t{8} << 56;  // 8 * 16^62 = 2^251
    const auto ed25519_last = reference::ed25519_precomp(reference::ed25519_scalarmul(b, k));
    // The 192-byte head is skipped, then 62 blocks of 768 bytes (eight 96-byte entries each), then
    // seven entries to reach entry 8: 192 + 47616 + 672 = 48480. Both tables share this layout.
    const size_t last = 192 + 768 * 62 + 96 * 7;
    for (size_t e = 0; e < 3; ++e) {
        EXPECT_EQ(table_element(qel_lc_x25519_base_window_table, last + 32 * e), x25519_last[e]);
        EXPECT_EQ(table_element(qel_lc_ed25519_base_window_table, last + 32 * e), ed25519_last[e]);
    }
    // In the multiples table, entry i starts at 96 * (i - 1), so [8]B is at 672.
    const auto eight_b = reference::ed25519_precomp(reference::ed25519_scalarmul(b, limbs4{8, 0, 0, 0}));
    for (size_t e = 0; e < 3; ++e) {
        EXPECT_EQ(table_element(qel_lc_ed25519_base_multiples, 96 * 7 + 32 * e), eight_b[e]);
    }
}

// ------------------------------------------------------------------ X25519 fixed base

using x25519_base_fn = void (*)(uint8_t*, const uint8_t*);
struct x25519_base_member {
    const char* name;
    x25519_base_fn fn;
    bool needs_adx;
};
// Each member runs only where member_runs allows its needs_adx.
const x25519_base_member x25519_base_members[] = {
    {"adx", x25519_scalarmul_base_adx, true},
    {"plain", x25519_scalarmul_base_plain, false},
};

TEST(X25519Base, Rfc7748PublicKeys) {
    struct vector {
        const char* private_key;
        const char* public_key;
    };
    const vector vectors[] = {
        {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
         "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"},
        {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
         "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"},
    };
    for (const x25519_base_member& m : x25519_base_members) {
        if (!member_runs(m.needs_adx)) continue;
        for (const vector& v : vectors) {
            std::array<uint8_t, 32> out{};
            m.fn(out.data(), hex_bytes<32>(v.private_key).data());
            EXPECT_EQ(out, hex_bytes<32>(v.public_key)) << m.name;
        }
    }
}

// The ladder is first checked against OpenSSL and then serves as the expected value for each
// member, so a failure shows which side differs.
TEST(X25519Base, MatchesTheLadderAndOpenSsl) {
    std::mt19937_64 rng(0x9b);
    // The little-endian u-coordinate 9 of the X25519 base point.
    const std::array<uint8_t, 32> nine{9};
    for (int i = 0; i < 64; ++i) {
        const auto scalar = random_bytes<32>(rng);
        std::array<uint8_t, 32> ladder{};
        x25519_scalarmul_plain(ladder.data(), scalar.data(), nine.data());
        EXPECT_EQ(ladder, oracle_x25519_public_key(scalar));
        for (const x25519_base_member& m : x25519_base_members) {
            if (!member_runs(m.needs_adx)) continue;
            std::array<uint8_t, 32> out{};
            m.fn(out.data(), scalar.data());
            EXPECT_EQ(out, ladder) << m.name << " #" << i;
        }
    }
}

TEST(X25519Base, IgnoresTheClampedBitsAndAliases) {
    std::array<uint8_t, 32> zero{}, clamped_bits{}, ones{}, ones_clamped{};
    // Bits 0 to 2 and bits 254 and 255 are the ones that X25519 clamping overwrites. Setting them
    // must leave the result the same as for zero, which clamps to 2^254.
    clamped_bits[0] = 0x07;
    clamped_bits[31] = 0xc0;
    ones.fill(0xff);
    ones_clamped.fill(0xff);
    // Clears the three low bits and bit 255 but keeps bit 254, so this scalar already equals ones
    // after clamping.
    ones_clamped[0] = 0xf8;
    ones_clamped[31] = 0x7f;
    const std::array<uint8_t, 32> nine{9};
    for (const x25519_base_member& m : x25519_base_members) {
        if (!member_runs(m.needs_adx)) continue;
        std::array<uint8_t, 32> a{}, b{}, ladder{};
        m.fn(a.data(), zero.data());
        m.fn(b.data(), clamped_bits.data());
        EXPECT_EQ(a, b) << m.name;
        x25519_scalarmul_plain(ladder.data(), zero.data(), nine.data());  // u([2^254]B)
        EXPECT_EQ(a, ladder) << m.name;
        m.fn(a.data(), ones.data());
        m.fn(b.data(), ones_clamped.data());
        EXPECT_EQ(a, b) << m.name;
        // A top byte below 0x80 shows that bit 255 of the returned u-coordinate is clear.
        EXPECT_LT(a[31], 0x80) << m.name;
        std::array<uint8_t, 32> in_place = ones;
        // The output overwrites the scalar it is reading; the result must still equal the one
        // computed from a separate buffer.
        m.fn(in_place.data(), in_place.data());
        EXPECT_EQ(in_place, a) << m.name;
    }
}

// ------------------------------------------------------------------ Ed25519 fixed base

using ed25519_base_fn = void (*)(uint64_t*, const uint64_t*);
struct ed25519_base_member {
    const char* name;
    ed25519_base_fn fn;
    bool needs_adx;
};
const ed25519_base_member ed25519_base_members[] = {
    {"adx", ed25519_scalarmul_base_adx, true},
    {"plain", ed25519_scalarmul_base_plain, false},
};

// The scalar is reduced mod the group order before the reference multiplies, so scalars at or
// above n are compared against their residue.
ed_point expected_base_multiple(const limbs4& n) {
    return reference::ed25519_scalarmul(reference::ed25519_base(), reference::mod_order(n));
}

TEST(Ed25519Base, EdgeScalars) {
    const limbs4 n = group_order;
    const std::vector<limbs4> scalars = {
        {},                                              // identity
        {1, 0, 0, 0},                                    // B, x even
        n,                                               // identity
        small_multiple(n, 2),                            // identity
        small_multiple(n, 15),                           // identity, q = 15
        small_multiple(n, 1, {1, 0, 0, 0}),              // L + 1 = B
        {n[0] - 1, n[1], n[2], n[3]},                    // -B
        {0, 0, 0, uint64_t{1} << 60},                    // 2^252: q = 1, m negative
        {0, 0, 0, uint64_t{1} << 59},                    // 2^251: E1 and all digits 0
        {~0ull, ~0ull, ~0ull, ~0ull},                    // top bits reduced, not ignored
        {~0ull, ~0ull, ~0ull, (uint64_t{1} << 60) - 1},  // 2^252 - 1: the carry runs through
    };
    for (const ed25519_base_member& m : ed25519_base_members) {
        if (!member_runs(m.needs_adx)) continue;
        for (const limbs4& s : scalars) {
            // The output is eight limbs, which to_point turns into an ed_point for comparison.
            limbs8 out{};
            m.fn(out.data(), s.data());
            EXPECT_EQ(to_point(out), expected_base_multiple(s))
                << m.name << " scalar " << std::hex << s[3] << ":" << s[2] << ":" << s[1] << ":" << s[0];
        }
    }
}

TEST(Ed25519Base, RandomScalarsMatchTheReferenceAndAlias) {
    std::mt19937_64 rng(0x8032);
    for (int i = 0; i < 24; ++i) {
        limbs4 s = random_limbs(rng);
        const ed_point expected = expected_base_multiple(s);
        for (const ed25519_base_member& m : ed25519_base_members) {
            if (!member_runs(m.needs_adx)) continue;
            limbs8 out{};
            m.fn(out.data(), s.data());
            EXPECT_EQ(to_point(out), expected) << m.name << " #" << i;
            // The scalar sits in the first four limbs of an eight-limb buffer that also takes the
            // output, and the result must match the separate-buffer one limb for limb.
            limbs8 in_place{s[0], s[1], s[2], s[3]};
            m.fn(in_place.data(), in_place.data());
            EXPECT_EQ(in_place, out) << m.name << " in place";
        }
    }
}

// Public keys as RFC 8032 derives them: the clamped low half of SHA-512(seed) times B, encoded;
// decoding gives the point back.
TEST(Ed25519Base, PublicKeysMatchOpenSsl) {
    std::mt19937_64 rng(0xed);
    std::vector<std::array<uint8_t, 32>> seeds = {
        // RFC 8032 section 7.1, test 1
        hex_bytes<32>("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60")};
    for (int i = 0; i < 32; ++i) seeds.push_back(random_bytes<32>(rng));
    const auto rfc_public = hex_bytes<32>("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    EXPECT_EQ(oracle_ed25519_public_key(seeds[0]), rfc_public);
    for (const auto& seed : seeds) {
        const auto h = oracle_sha512({seed});
        std::array<uint8_t, 32> a{};
        std::copy(h.begin(), h.begin() + 32, a.begin());
        // RFC 8032 clamping: this clears the three low bits; the next line clears bit 255 and sets
        // bit 254.
        a[0] &= 0xf8;
        a[31] = static_cast<uint8_t>((a[31] & 0x7f) | 0x40);
        const limbs4 scalar = bytes_to_limbs(a);
        const auto expected = oracle_ed25519_public_key(seed);
        for (const ed25519_base_member& m : ed25519_base_members) {
            if (!member_runs(m.needs_adx)) continue;
            limbs8 point{};
            m.fn(point.data(), scalar.data());
            std::array<uint8_t, 32> encoded{};
            // The point is encoded by the shared encoder, so this compares the full public key,
            // not only the scalar multiplication.
            ed25519_encode_point(encoded.data(), point.data());
            EXPECT_EQ(encoded, expected) << m.name;
            limbs8 decoded{};
            // A status of 0 is expected, and decoding must give back the same eight limbs, so the
            // base kernel's output has to match the form that decode produces.
            EXPECT_EQ(ed25519_decode_point_plain(decoded.data(), encoded.data()), 0u);
            EXPECT_EQ(decoded, point) << m.name << ": decode(encode(P)) = P";
        }
    }
}

}  // namespace
}  // namespace qel::lc::testing
