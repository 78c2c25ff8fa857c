#pragma once

// X25519 key agreement (RFC 7748) and Ed25519 signatures (RFC 8032), pure and pre-hashed
// (Ed25519ph), over the Curve25519 assembly kernels: clamping, key generation, the SHA-512 steps,
// the dom2 prefix, the range and encoding checks and the wiping of secrets. Every field-arithmetic
// kernel runs its MULX/ADX member when the processor has BMI2 and ADX, its plain member otherwise,
// decided on every call. All functions are reentrant; everything that touches a private key runs in
// constant time.

#include <cstddef>
#include <cstdint>

namespace qel::lc {

inline constexpr std::size_t X25519_PRIVATE_KEY_LEN = 32;
inline constexpr std::size_t X25519_PUBLIC_VALUE_LEN = 32;
inline constexpr std::size_t X25519_SHARED_KEY_LEN = 32;

inline constexpr std::size_t ED25519_SEED_LEN = 32;
inline constexpr std::size_t ED25519_PRIVATE_KEY_LEN = 64;  // seed, then the public key
inline constexpr std::size_t ED25519_PUBLIC_KEY_LEN = 32;
inline constexpr std::size_t ED25519_SIGNATURE_LEN = 64;
inline constexpr std::size_t ED25519PH_DIGEST_LEN = 64;
inline constexpr std::size_t ED25519_MAX_CONTEXT_LEN = 255;

/** X25519 of the clamped private key (the caller's bytes are not changed) and the peer's u-coordinate. */
void x25519_scalar_mult(std::uint8_t out[32], const std::uint8_t private_key[32], const std::uint8_t peer[32]);
/**
 * `x25519_scalar_mult`, then 0 when the result is all zero (a peer value of small order: the 32
 * zero bytes stay in `out`), else 1. Callers treat 0 as failure.
 */
int x25519(std::uint8_t out[32], const std::uint8_t private_key[32], const std::uint8_t peer[32]);
/** The public value of the clamped private key: X25519 with the base point u = 9. */
void x25519_public_from_private(std::uint8_t out[32], const std::uint8_t private_key[32]);
/**
 * A new random key pair. The stored private key has bits 0-2 of byte 0 and bit 7 of byte 31 set
 * and bit 6 of byte 31 clear; every use clamps a copy, so its values are those of the clamped key.
 */
void x25519_keypair(std::uint8_t out_public[32], std::uint8_t out_private[32]);

/** A new random key pair; always 1. */
int ed25519_keypair(std::uint8_t out_public[32], std::uint8_t out_private[64]);
/** The key pair of RFC 8032 for `seed`; the private key is the seed followed by the public key. */
void ed25519_keypair_from_seed(std::uint8_t out_public[32], std::uint8_t out_private[64], const std::uint8_t seed[32]);
/** The encoding of [a]B for the little-endian scalar `a`. */
void ed25519_public_from_scalar(std::uint8_t out[32], const std::uint8_t scalar[32]);

/**
 * Pure Ed25519. The public half of `private_key` must be the one its seed gives: a mismatch fails
 * (library 14 reason 14) instead of producing a signature from which the private scalar could be
 * recovered. 1 on success.
 */
int ed25519_sign(std::uint8_t out_sig[64], const std::uint8_t* message, std::size_t message_len,
                 const std::uint8_t private_key[64]);
/** 1 when `signature` is a valid pure Ed25519 signature of the message under `public_key`. */
int ed25519_verify(const std::uint8_t* message, std::size_t message_len, const std::uint8_t signature[64],
                   const std::uint8_t public_key[32]);
/** Ed25519ph over a SHA-512 pre-hash with a context of 0 to 255 bytes; as `ed25519_sign` otherwise. */
int ed25519ph_sign_digest(std::uint8_t out_sig[64], const std::uint8_t digest[64], const std::uint8_t private_key[64],
                          const std::uint8_t* context, std::size_t context_len);
/** 1 when `signature` is a valid Ed25519ph signature of the pre-hash under `public_key` and the context. */
int ed25519ph_verify_digest(const std::uint8_t digest[64], const std::uint8_t signature[64],
                            const std::uint8_t public_key[32], const std::uint8_t* context, std::size_t context_len);

/** SHA-512 over the parts in order; parts 3 and 4 are skipped when their length is 0. */
void ed25519_sha512(std::uint8_t out[64], const std::uint8_t* part1, std::size_t len1, const std::uint8_t* part2,
                    std::size_t len2, const std::uint8_t* part3, std::size_t len3, const std::uint8_t* part4,
                    std::size_t len4);

}  // namespace qel::lc
