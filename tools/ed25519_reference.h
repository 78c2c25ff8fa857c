// A slow, variable-time edwards25519 reference on OpenSSL's big numbers, in affine coordinates.
// The table generator builds the kernels' constant tables with it, and the kernels' tests check
// results against it. Never used by the library itself: nothing here is constant time.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace qel::lc::reference {

/** Four 64-bit limbs, least significant first. */
using limbs4 = std::array<uint64_t, 4>;

/** An affine point of edwards25519, both coordinates canonical (below p = 2^255 - 19). */
struct ed_point {
    limbs4 x{};
    limbs4 y{};
    bool operator==(const ed_point&) const = default;
};

/** The base point B of RFC 8032: y = 4/5 with x even. */
ed_point ed25519_base();
/** The identity (0, 1). */
ed_point ed25519_identity();
/** P + Q by the complete affine addition law. */
ed_point ed25519_add(const ed_point& p, const ed_point& q);
/** -P = (-x, y). */
ed_point ed25519_neg(const ed_point& p);
/** [k]P for a little-endian scalar k of any length. */
ed_point ed25519_scalarmul(const ed_point& p, std::span<const uint64_t> k);
/** True when P satisfies -x^2 + y^2 = 1 + d x^2 y^2. */
bool ed25519_on_curve(const ed_point& p);

/** RFC 8032 section 5.1.2 encoding. */
std::array<uint8_t, 32> ed25519_encode(const ed_point& p);
/** RFC 8032 section 5.1.3 decoding; nullopt for an invalid encoding. */
std::optional<ed_point> ed25519_decode(const std::array<uint8_t, 32>& encoded);

/** The precomputed form (y - x, y + x, 2d x y), each element canonical. */
std::array<limbs4, 3> ed25519_precomp(const ed_point& p);

/** (a * b) mod p, canonical. */
limbs4 mul_mod_p(const limbs4& a, const limbs4& b);

/** v mod n for the group order n = 2^252 + 27742317777372353535851937790883648493. */
limbs4 mod_order(std::span<const uint64_t> v);
/** (x * y + c) mod n. */
limbs4 mul_add_mod_order(const limbs4& x, const limbs4& y, const limbs4& c);

}  // namespace qel::lc::reference
