// The system's OpenSSL 3 (BN and EC_POINT on secp384r1) as the independent reference for the P-384
// kernels. Standard library types only: the OpenSSL headers stay in p384_oracle.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace qel::lc::testing::p384 {

using fe = std::array<uint64_t, 6>;
using point = std::array<uint64_t, 18>;

/** An affine P-384 point with plain (not Montgomery) coordinates. */
struct affine {
    fe x{}, y{};
    bool infinity = false;
    bool operator==(const affine&) const = default;
};

/** c1 * a + c2 * b mod p, canonical, for limbs a and b of any length. */
fe oracle_lincomb(int64_t c1, std::span<const uint64_t> a, int64_t c2, std::span<const uint64_t> b);
/** a * b * 2^-384 mod p, canonical. */
fe oracle_montmul(std::span<const uint64_t> a, std::span<const uint64_t> b);
/** a * 2^384 mod p and a * 2^-384 mod p, canonical. */
fe oracle_to_mont(std::span<const uint64_t> a);
fe oracle_from_mont(std::span<const uint64_t> a);
/** a^-1 * 2^768 mod p (BN_mod_inverse), and 0 for a = 0 (mod p). */
fe oracle_montinv(std::span<const uint64_t> a);
/** The group order n. */
fe oracle_order();

/** [k]G and [k]P through EC_POINT_mul. */
affine oracle_base_mul(const fe& k);
affine oracle_mul(const fe& k, const affine& point);
/** P + Q through EC_POINT_add, and 2P through EC_POINT_dbl. */
affine oracle_add(const affine& a, const affine& b);
affine oracle_double(const affine& a);
/** -P. */
affine oracle_negate(const affine& point);

/** P as a Jacobian point in Montgomery form with Z = z (plain, nonzero mod p); infinity: all zero. */
point oracle_to_jacobian(const affine& point, const fe& z);
/** The affine point that a Jacobian point in Montgomery form stands for (Z = 0: infinity). */
affine oracle_from_jacobian(const point& point);

}  // namespace qel::lc::testing::p384
