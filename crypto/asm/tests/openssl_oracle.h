// The system's OpenSSL 3 as an independent reference for the Curve25519 kernels. This header uses
// the standard library only; the OpenSSL headers stay in openssl_oracle.cpp, since no translation
// unit includes both them and the library's own headers.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <vector>

namespace qel::lc::testing {

using limbs4 = std::array<uint64_t, 4>;
using bytes32 = std::array<uint8_t, 32>;

/** v mod (2^255 - 19), canonical; v is little-endian 64-bit limbs of any length. */
limbs4 oracle_mod_p(std::span<const uint64_t> v);
/** (a * b) mod p. */
limbs4 oracle_mul_mod_p(std::span<const uint64_t> a, std::span<const uint64_t> b);
/** (a + b) mod p. */
limbs4 oracle_add_mod_p(std::span<const uint64_t> a, std::span<const uint64_t> b);
/** (a - b) mod p. */
limbs4 oracle_sub_mod_p(std::span<const uint64_t> a, std::span<const uint64_t> b);
/** a^-1 mod p, and 0 for a = 0 mod p. */
limbs4 oracle_inv_mod_p(std::span<const uint64_t> a);

/**
 * X25519 through EVP_PKEY_derive with the raw private key (clamped by OpenSSL) and the peer's raw
 * public key; nullopt when OpenSSL refuses, as it does for an all-zero shared secret.
 */
std::optional<bytes32> oracle_x25519(const bytes32& private_key, const bytes32& peer_public);

/** The X25519 public key of a raw private key (EVP_PKEY_get_raw_public_key). */
bytes32 oracle_x25519_public_key(const bytes32& private_key);

/** The Ed25519 public key of a 32-byte seed (RFC 8032 secret key). */
bytes32 oracle_ed25519_public_key(const bytes32& seed);

/** An Ed25519 signature (R || S) of message under the seed. */
std::array<uint8_t, 64> oracle_ed25519_sign(const bytes32& seed, std::span<const uint8_t> message);

/** SHA-512 of the concatenation of the parts. */
std::array<uint8_t, 64> oracle_sha512(std::initializer_list<std::span<const uint8_t>> parts);

/** Whether OpenSSL accepts `signature` as an Ed25519 signature of message under the public key. */
bool oracle_ed25519_verify(const bytes32& public_key, std::span<const uint8_t> message,
                           std::span<const uint8_t> signature);

enum class curve25519_key_type { x25519, ed25519 };

/** OpenSSL's SubjectPublicKeyInfo of a raw public key (i2d_PUBKEY). */
std::vector<uint8_t> oracle_spki_der(curve25519_key_type type, const bytes32& public_key);
/** OpenSSL's PKCS#8 PrivateKeyInfo of a raw private key (Ed25519: the seed). */
std::vector<uint8_t> oracle_pkcs8_der(curve25519_key_type type, const bytes32& private_key);
/** The raw public key of a SubjectPublicKeyInfo as OpenSSL parses it; nullopt when it refuses. */
std::optional<bytes32> oracle_public_from_spki(curve25519_key_type type, std::span<const uint8_t> der);
/** The raw private key of a PKCS#8 structure as OpenSSL parses it; nullopt when it refuses. */
std::optional<bytes32> oracle_private_from_pkcs8(curve25519_key_type type, std::span<const uint8_t> der);

}  // namespace qel::lc::testing

// P-256 (OpenSSL's prime256v1 group).
namespace qel::lc::testing {

using limbs12 = std::array<uint64_t, 12>;

/** An affine P-256 point with plain (not Montgomery) coordinates. */
struct p256_affine {
    limbs4 x{}, y{};
    bool infinity = false;
    bool operator==(const p256_affine&) const = default;
};

/** c1 * a + c2 * b mod p256's prime, canonical; a and b of any length. */
limbs4 oracle_p256_lincomb(int64_t c1, std::span<const uint64_t> a, int64_t c2, std::span<const uint64_t> b);
/** a * b * 2^-256 mod p, canonical (the Montgomery product). */
limbs4 oracle_p256_montmul(std::span<const uint64_t> a, std::span<const uint64_t> b);
/** a * 2^256 mod p (into Montgomery form). */
limbs4 oracle_p256_to_mont(std::span<const uint64_t> a);
/** a^-1 mod m through BN_mod_inverse; nullopt when there is none. */
std::optional<limbs4> oracle_mod_inverse(std::span<const uint64_t> a, std::span<const uint64_t> m);
/** The field prime p and the group order n. */
limbs4 oracle_p256_p();
limbs4 oracle_p256_n();

/** [k]G through EC_POINT_mul. */
p256_affine oracle_p256_base_mul(const limbs4& k);
/** [k]P through EC_POINT_mul. */
p256_affine oracle_p256_mul(const limbs4& k, const p256_affine& point);
/** P + Q through EC_POINT_add. */
p256_affine oracle_p256_add(const p256_affine& a, const p256_affine& b);
/** -P. */
p256_affine oracle_p256_negate(const p256_affine& point);

/** P as a Jacobian point in Montgomery form with Z = z (plain, nonzero); infinity as all zero. */
limbs12 oracle_p256_to_jacobian(const p256_affine& point, const limbs4& z);
/** The affine point a Jacobian point in Montgomery form stands for (Z = 0: infinity). */
p256_affine oracle_p256_from_jacobian(const limbs12& point);

/** a * b * 2^-256 mod m, canonical, for an odd m (the order's Montgomery product with m = n). */
limbs4 oracle_montmul_mod(std::span<const uint64_t> a, std::span<const uint64_t> b, std::span<const uint64_t> m);

}  // namespace qel::lc::testing
