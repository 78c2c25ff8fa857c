// The system's OpenSSL 3 as an independent reference for the Curve25519 kernels. This header uses
// the standard library only; the OpenSSL headers stay in openssl_oracle.cpp, since no translation
// unit includes both them and the library's own headers.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>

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

}  // namespace qel::lc::testing
