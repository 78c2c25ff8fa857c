// Values and helpers shared by the P-521 kernel tests: the constants as limbs, random field
// elements and points through the OpenSSL oracle, and each member's routines in one table.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <span>
#include <string>

#include "qel_lc/asm.h"
#include "crypto/asm/tests/cpu_support.h"
#include "crypto/asm/tests/ec_oracle.h"
#include "crypto/asm/tests/limb_arith.h"
#include "crypto/asm/tests/p521_probe.h"

namespace qel::lc::testing::p521 {

using fe = std::array<uint64_t, 9>;
using point = std::array<uint64_t, 27>;

constexpr uint64_t ones = ~uint64_t{0};
constexpr fe p{ones, ones, ones, ones, ones, ones, ones, ones, 0x1ff};
constexpr fe n{0xbb6fb71e91386409,
               0x3bb5c9b8899c47ae,
               0x7fcc0148f709a5d0,
               0x51868783bf2f966b,
               0xfffffffffffffffa,
               ones,
               ones,
               ones,
               0x1ff};
constexpr fe zero{};
constexpr fe max576{ones, ones, ones, ones, ones, ones, ones, ones, ones};

constexpr fe small(uint64_t v) { return fe{v, 0, 0, 0, 0, 0, 0, 0, 0}; }
constexpr fe bit(unsigned i) {
    fe v{};
    v[i / 64] = uint64_t{1} << (i % 64);
    return v;
}

/** OpenSSL's secp521r1 with plain residues. */
inline const ec::curve_oracle& oracle() {
    static const ec::curve_oracle o("secp521r1", 9, 0);
    return o;
}

template <size_t N>
std::array<uint64_t, N> as_array(const ec::limbs& v) {
    std::array<uint64_t, N> out{};
    std::copy_n(v.begin(), std::min(N, v.size()), out.begin());
    return out;
}
inline fe as_fe(const ec::limbs& v) { return as_array<9>(v); }

/** c1 * a + c2 * b mod p, canonical. */
inline fe lincomb(int64_t c1, const fe& a, int64_t c2 = 0, const fe& b = zero) {
    return as_fe(oracle().lincomb(c1, a, c2, b));
}

inline fe random_bits(std::mt19937_64& rng) {
    fe v{};
    for (auto& limb : v) limb = rng();
    return v;
}
/** A random in-range value (below 2^521). */
inline fe random_in_range(std::mt19937_64& rng) {
    fe v = random_bits(rng);
    v[8] &= 0x1ff;
    return v;
}
/** A random value below p. */
inline fe random_canonical(std::mt19937_64& rng) { return lincomb(1, random_bits(rng)); }

/** A random point of the curve in Jacobian form with a random Z. */
inline point random_point(std::mt19937_64& rng, ec::affine_point* plain = nullptr) {
    const ec::affine_point a = oracle().base_mul(random_bits(rng));
    if (plain != nullptr) *plain = a;
    return as_array<27>(oracle().to_jacobian(a, random_canonical(rng)));
}
inline ec::affine_point affine(const point& pt) { return oracle().from_jacobian(pt); }

/** Coordinate i (0 X, 1 Y, 2 Z) of a Jacobian point, and the point with it replaced. */
inline fe coordinate(const point& pt, size_t i) {
    fe v{};
    std::copy_n(pt.begin() + 9 * i, 9, v.begin());
    return v;
}
inline point with_coordinate(point pt, size_t i, const fe& v) {
    std::copy(v.begin(), v.end(), pt.begin() + 9 * i);
    return pt;
}

/** Big-endian hex, for failure messages and the vectors' shared secrets (66 bytes). */
inline std::string hex(const fe& v) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (int shift = 12; shift >= 0; shift -= 4) out += digits[(v[8] >> shift) & 15];
    for (size_t i = 8; i-- > 0;) {
        for (int shift = 60; shift >= 0; shift -= 4) out += digits[(v[i] >> shift) & 15];
    }
    return out;
}

inline bool canonical(const fe& v) {
    for (size_t i = 9; i-- > 0;) {
        if (v[i] != p[i]) return v[i] < p[i];
    }
    return false;
}
inline bool canonical_point(const point& pt) {
    return canonical(coordinate(pt, 0)) && canonical(coordinate(pt, 1)) && canonical(coordinate(pt, 2));
}

using fn2 = void (*)(uint64_t*, const uint64_t*, const uint64_t*);
using fn1 = void (*)(uint64_t*, const uint64_t*);

/** One member's routines: its entry points and its test-only probes. */
struct member {
    const char* name;
    bool needs_adx;
    fn2 mul;
    fn1 sqr, point_double;
    fn2 scalarmul;
    fn2 reduce, scaled_diff_12_9, scaled_diff_4_1, scaled_diff_3_8, point_add, point_add_affine;
    void (*point_double_n)(uint64_t*, const uint64_t*, size_t);

    bool runnable() const { return !needs_adx || cpu_has_bmi2_adx(); }
};

#define QEL_LC_P521_MEMBER(m, adx)                                                                                   \
    member {                                                                                                         \
#m, adx, qel_lc_p521_mul_##m, qel_lc_p521_sqr_##m, qel_lc_p521_point_double_##m, qel_lc_p521_scalarmul_##m,  \
            qel_lc_p521_probe_reduce_##m, qel_lc_p521_probe_scaled_diff_12_9_##m,                                    \
            qel_lc_p521_probe_scaled_diff_4_1_##m, qel_lc_p521_probe_scaled_diff_3_8_##m, qel_lc_p521_point_add_##m, \
            qel_lc_p521_point_add_affine_##m, qel_lc_p521_point_double_n_##m                                         \
    }
inline const member adx = QEL_LC_P521_MEMBER(adx, true);
inline const member plain = QEL_LC_P521_MEMBER(plain, false);
#undef QEL_LC_P521_MEMBER

/** Names the gtest parameter after the member. */
inline std::string member_name(const ::testing::TestParamInfo<const member*>& info) { return info.param->name; }

/**
 * A member of the scalar multiplication, which has a third, IFMA member with no other routines:
 * `field` is the member whose field products the tests finish its results with.
 */
struct scalarmul_member {
    const char* name;
    fn2 scalarmul;
    bool (*runnable)();
    const member* field;
};
inline bool always() { return true; }
inline const scalarmul_member scalarmul_adx{"adx", qel_lc_p521_scalarmul_adx, cpu_has_bmi2_adx, &adx};
inline const scalarmul_member scalarmul_plain{"plain", qel_lc_p521_scalarmul_plain, always, &plain};
inline const scalarmul_member scalarmul_ifma{"ifma", qel_lc_p521_scalarmul_ifma, cpu_has_avx512ifma, &plain};

inline std::string scalarmul_member_name(const ::testing::TestParamInfo<const scalarmul_member*>& info) {
    return info.param->name;
}

}  // namespace qel::lc::testing::p521
