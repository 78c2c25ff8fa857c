// Values and helpers shared by the P-384 kernel tests: the constants as limbs, edge values, random
// field elements and points through the OpenSSL oracle, and each member's routines in one table.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>

#include "qel_lc/asm.h"
#include "crypto/asm/tests/cpu_support.h"
#include "crypto/asm/tests/limb_arith.h"
#include "crypto/asm/tests/p384_oracle.h"
#include "crypto/asm/tests/p384_probe.h"

namespace qel::lc::testing::p384 {

constexpr uint64_t ones = ~uint64_t{0};
constexpr fe p{0x00000000ffffffff, 0xffffffff00000000, 0xfffffffffffffffe, ones, ones, ones};
constexpr fe n{0xecec196accc52973, 0x581a0db248b0a77a, 0xc7634d81f4372ddf, ones, ones, ones};
constexpr fe c{0xffffffff00000001, 0x00000000ffffffff, 1, 0, 0, 0};  // 2^384 - p, Montgomery 1
constexpr fe r2{0xfffffffe00000001, 0x0000000200000000, 0xfffffffe00000000, 0x0000000200000000, 1, 0};  // 2^768 mod p
constexpr fe zero{};
constexpr fe max384{ones, ones, ones, ones, ones, ones};

constexpr fe small(uint64_t v) { return fe{v, 0, 0, 0, 0, 0}; }
constexpr fe bit(unsigned i) {
    fe v{};
    v[i / 64] = uint64_t{1} << (i % 64);
    return v;
}

inline fe random_fe(std::mt19937_64& rng) { return fe{rng(), rng(), rng(), rng(), rng(), rng()}; }

/** A random value below p. */
inline fe random_canonical(std::mt19937_64& rng) { return oracle_lincomb(1, random_fe(rng), 0, zero); }

/** A random point of the curve in Jacobian Montgomery form, with a random Z. */
inline point random_point(std::mt19937_64& rng, affine* plain = nullptr) {
    const affine a = oracle_base_mul(random_fe(rng));
    if (plain != nullptr) *plain = a;
    return oracle_to_jacobian(a, random_canonical(rng));
}

/** Coordinate i (0 X, 1 Y, 2 Z) of a Jacobian point, and the point with it replaced. */
inline fe coordinate(const point& pt, size_t i) {
    fe v{};
    std::copy(pt.begin() + 6 * i, pt.begin() + 6 * i + 6, v.begin());
    return v;
}
inline point with_coordinate(point pt, size_t i, const fe& v) {
    std::copy(v.begin(), v.end(), pt.begin() + 6 * i);
    return pt;
}

/** Big-endian hex, for failure messages and the vectors' shared secrets. */
inline std::string hex(const fe& v) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 6; i-- > 0;) {
        for (int shift = 60; shift >= 0; shift -= 4) out += digits[(v[i] >> shift) & 15];
    }
    return out;
}

/** v < 2^384 holds for every six-limb value; below p is the canonical test. */
inline bool canonical(const fe& v) {
    for (size_t i = 6; i-- > 0;) {
        if (v[i] != p[i]) return v[i] < p[i];
    }
    return false;
}

using fn2 = void (*)(uint64_t*, const uint64_t*, const uint64_t*);
using fn1 = void (*)(uint64_t*, const uint64_t*);

/** One member's routines: its entry points and its test-only probes. */
struct member {
    const char* name;
    bool needs_adx;
    fn2 montmul;
    fn1 montsqr, to_montgomery, from_montgomery, point_double;
    fn2 scalarmul;
    fn2 montsqr_weak, add_weak, cmsub_12_9, cmsub_4_1, cmsub_3_8, point_add, point_add_affine;
    void (*point_double_n)(uint64_t*, const uint64_t*, size_t);
    fn2 point_add_cached;  // the second term followed by its Z^2 and Z^3

    bool runnable() const { return !needs_adx || cpu_has_bmi2_adx(); }
};

#define QEL_LC_P384_MEMBER(m, adx)                                                                                    \
    member {                                                                                                          \
#m, adx, qel_lc_p384_montmul_##m, qel_lc_p384_montsqr_##m, qel_lc_p384_to_montgomery_##m,                     \
            qel_lc_p384_from_montgomery_##m, qel_lc_p384_point_double_##m, qel_lc_p384_scalarmul_##m,                 \
            qel_lc_p384_probe_montsqr_weak_##m, qel_lc_p384_probe_add_weak_##m, qel_lc_p384_probe_cmsub_12_9_##m,     \
            qel_lc_p384_probe_cmsub_4_1_##m, qel_lc_p384_probe_cmsub_3_8_##m, qel_lc_p384_point_add_##m,              \
            qel_lc_p384_point_add_affine_##m, qel_lc_p384_point_double_n_##m, qel_lc_p384_point_add_cached_public_##m \
    }
inline const member adx = QEL_LC_P384_MEMBER(adx, true);
inline const member plain = QEL_LC_P384_MEMBER(plain, false);
#undef QEL_LC_P384_MEMBER

/** Names the gtest parameter after the member. */
inline std::string member_name(const ::testing::TestParamInfo<const member*>& info) { return info.param->name; }

}  // namespace qel::lc::testing::p384
