// Values and helpers shared by the P-256 kernel tests: the constants as limbs, edge values, and
// random field elements and points through the OpenSSL oracle.
#pragma once

#include <array>
#include <cstdint>
#include <random>
#include <string>

#include "crypto/asm/tests/limb_arith.h"
#include "crypto/asm/tests/openssl_oracle.h"

namespace qel::lc::testing::p256 {

using fe = limbs4;
using point = limbs12;

constexpr uint64_t ones = ~uint64_t{0};
constexpr fe p{ones, 0x00000000ffffffff, 0, 0xffffffff00000001};
constexpr fe n{0xf3b9cac2fc632551, 0xbce6faada7179e84, ones, 0xffffffff00000000};
constexpr fe c{1, 0xffffffff00000000, ones, 0x00000000fffffffe};  // 2^256 - p, Montgomery 1
constexpr fe zero{};
constexpr fe one{1, 0, 0, 0};
constexpr fe max256{ones, ones, ones, ones};

constexpr fe small(uint64_t v) { return fe{v, 0, 0, 0}; }
constexpr fe bit(unsigned i) {
    fe v{};
    v[i / 64] = uint64_t{1} << (i % 64);
    return v;
}

inline fe random_fe(std::mt19937_64& rng) { return fe{rng(), rng(), rng(), rng()}; }

/** A random value below p. */
inline fe random_canonical(std::mt19937_64& rng) { return oracle_p256_lincomb(1, random_fe(rng), 0, zero); }

/** A random point of the curve in Jacobian Montgomery form, with a random Z. */
inline point random_point(std::mt19937_64& rng) {
    return oracle_p256_to_jacobian(oracle_p256_base_mul(random_fe(rng)), random_canonical(rng));
}

/** Coordinate i (0 X, 1 Y, 2 Z) of a Jacobian point. */
inline fe coordinate(const point& pt, size_t i) { return fe{pt[4 * i], pt[4 * i + 1], pt[4 * i + 2], pt[4 * i + 3]}; }

/** Big-endian hex, for failure messages. */
inline std::string hex(const fe& v) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 4; i-- > 0;) {
        for (int shift = 60; shift >= 0; shift -= 4) {
            out += digits[(v[i] >> shift) & 15];
        }
    }
    return out;
}

}  // namespace qel::lc::testing::p256
