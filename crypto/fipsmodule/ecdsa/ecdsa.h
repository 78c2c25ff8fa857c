#pragma once

// ECDSA over the curve groups on digests the caller has computed, with hedged nonces, and the
// signature record with its DER form SEQUENCE { INTEGER r, INTEGER s }.

#include <cstddef>
#include <cstdint>

#include "crypto/bytestring/bytestring.h"
#include "crypto/fipsmodule/ec/ec_key.h"

namespace qel::lc {

/** Reasons of library 26 (ECDSA). */
namespace ecdsa_reason {
inline constexpr int PUBLIC_MULTIPLICATION_FAILED = 15;
inline constexpr int MISSING_KEY_PART = 67;
inline constexpr int NOT_CANONICAL = 68;
inline constexpr int BAD_SIGNATURE = 100;
inline constexpr int MISSING_PARAMETERS = 101;
inline constexpr int ENCODE_ERROR = 105;
inline constexpr int TOO_MANY_ITERATIONS = 106;
inline constexpr int INVALID_GROUP_ORDER = 112;
inline constexpr int MISMATCHED_SIGNATURE = 205;
}  // namespace ecdsa_reason

/** An ECDSA signature; the record owns both numbers. */
struct ecdsa_sig {
    bignum* r;
    bignum* s;
};

// ---------------------------------------------------------------------------------------------
// The signature record and its DER form

/** A record with two fresh empty numbers, or NULL when an allocation fails. */
ecdsa_sig* ecdsa_sig_new();
void ecdsa_sig_free(ecdsa_sig* sig);
const bignum* ecdsa_sig_r(const ecdsa_sig* sig);
const bignum* ecdsa_sig_s(const ecdsa_sig* sig);
/** Takes ownership of both (both must be given; 0 otherwise), freeing the old values. */
int ecdsa_sig_set_values(ecdsa_sig* sig, bignum* r, bignum* s);
/** Reads SEQUENCE { r, s } of minimal non-negative INTEGERs; NULL (26/100) otherwise. */
ecdsa_sig* ecdsa_sig_parse_der(CBS* cbs);
/** The same over a whole buffer: trailing bytes are refused (26/100). */
ecdsa_sig* ecdsa_sig_from_der_bytes(const std::uint8_t* in, std::size_t len);
int ecdsa_sig_marshal_der(CBB* cbb, const ecdsa_sig* sig);
/** The DER form in a new buffer the caller frees with OPENSSL_free. */
int ecdsa_sig_to_der_bytes(std::uint8_t** out, std::size_t* out_len, const ecdsa_sig* sig);
/** The largest DER signature for an order of `order_len` bytes; 0 on overflow. */
std::size_t ecdsa_sig_max_der_len(std::size_t order_len);
/** The above for the key's group order; 0 without key or group. */
std::size_t ecdsa_max_der_signature_len(const EC_KEY* key);

// ---------------------------------------------------------------------------------------------
// Signing and verification

/** The signature of the digest with the key's private scalar, or NULL. */
ecdsa_sig* ecdsa_sign_digest(const std::uint8_t* digest, std::size_t digest_len, const EC_KEY* key);
/**
 * The DER signature into `sig`, which holds `ecdsa_max_der_signature_len` (key) bytes; `sig_len`
 * gets its length, or 0 on failure.
 */
int ecdsa_sign_der(const std::uint8_t* digest, std::size_t digest_len, std::uint8_t* sig, unsigned* sig_len,
                   const EC_KEY* key);
/** 1 when the signature is valid for the key's public point. */
int ecdsa_verify_digest(const std::uint8_t* digest, std::size_t digest_len, const ecdsa_sig* sig, const EC_KEY* key);
/** The same on DER bytes; only the canonical encoding of (r, s) is accepted. */
int ecdsa_verify_der(const std::uint8_t* digest, std::size_t digest_len, const std::uint8_t* sig, std::size_t sig_len,
                     const EC_KEY* key);
/** One signing attempt with the nonce k; sets *retry when r or s came out zero. */
ecdsa_sig* ecdsa_sign_with_nonce(const EC_GROUP* group, int* retry, const ec_scalar* priv_key, const ec_scalar* k,
                                 const std::uint8_t* digest, std::size_t digest_len);
/** The leftmost bits of the digest, as many as the order has, reduced once modulo the order. */
void ecdsa_digest_to_scalar(const EC_GROUP* group, ec_scalar* out, const std::uint8_t* digest, std::size_t digest_len);

}  // namespace qel::lc
