// The system's OpenSSL 3 (BN and EC_POINT on a named prime curve) as the independent reference for
// the NIST-curve kernels, over limbs of any count and with or without a Montgomery factor.
// Standard library types only: the OpenSSL headers stay in ec_oracle.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace qel::lc::testing::ec {

/** Little-endian 64-bit limbs, as many as the curve's field elements take. */
using limbs = std::vector<uint64_t>;

/** An affine point with plain (not Montgomery) coordinates. */
struct affine_point {
    limbs x, y;
    bool infinity = false;
    bool operator==(const affine_point&) const = default;
};

/** One curve: field elements of limb_count limbs, held as x * 2^montgomery_bits mod p (0: plain). */
class curve_oracle {
public:
    curve_oracle(const char* curve_name, size_t limb_count, unsigned montgomery_bits);
    ~curve_oracle();
    curve_oracle(const curve_oracle&) = delete;
    curve_oracle& operator=(const curve_oracle&) = delete;

    /** c1 * a + c2 * b mod p, canonical, for limbs a and b of any length. */
    limbs lincomb(int64_t c1, std::span<const uint64_t> a, int64_t c2, std::span<const uint64_t> b) const;
    /** a * b * 2^-montgomery_bits mod p, canonical. */
    limbs mul(std::span<const uint64_t> a, std::span<const uint64_t> b) const;
    /** a * 2^montgomery_bits and a * 2^-montgomery_bits mod p, canonical. */
    limbs to_mont(std::span<const uint64_t> a) const;
    limbs from_mont(std::span<const uint64_t> a) const;
    /** a^-1 * 2^(2 montgomery_bits) mod p (BN_mod_inverse), and 0 for a = 0 (mod p). */
    limbs inv(std::span<const uint64_t> a) const;
    /** The group order n and the field prime p. */
    limbs order() const;
    limbs prime() const;

    /** [k]G and [k]P through EC_POINT_mul, for k of any length. */
    affine_point base_mul(std::span<const uint64_t> k) const;
    affine_point mul(std::span<const uint64_t> k, const affine_point& point) const;
    /** P + Q through EC_POINT_add, 2P through EC_POINT_dbl, and -P. */
    affine_point add(const affine_point& a, const affine_point& b) const;
    affine_point dbl(const affine_point& a) const;
    affine_point negate(const affine_point& point) const;

    /** P in Jacobian form with Z = z (plain, nonzero mod p), coordinates in the curve's form;
     *  infinity: all zero. X, Y and Z one after another. */
    limbs to_jacobian(const affine_point& point, std::span<const uint64_t> z) const;
    /** The affine point that a Jacobian point stands for (Z = 0 mod p: infinity). */
    affine_point from_jacobian(std::span<const uint64_t> point) const;

private:
    struct state;
    std::unique_ptr<state> s_;
};

}  // namespace qel::lc::testing::ec
