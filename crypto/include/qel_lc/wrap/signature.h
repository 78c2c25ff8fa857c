#pragma once

// The wrapper's signatures: RSA PKCS#1 v1.5 and PSS, ECDSA and Ed25519 verification of messages and
// of precomputed digests, signing with keys read from PKCS#8, PKCS#1 or SEC1 DER with their size
// and curve checks, and public keys from SubjectPublicKeyInfo.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "qel_lc/wrap/digest.h"
#include "qel_lc/wrap/lib.h"
#include "qel_lc/wrap/pkey.h"

namespace qel::lc::wrap {

/** An RSA verification parameter set; the records are static and compared by address. */
struct RsaParameters {
    const DigestAlgorithm* digest;
    bool pss;  // MGF1 with the same digest, salt as long as the digest
    int min_bits;
    int max_bits;
    bool max_exclusive;
    std::string_view name;
};

extern const RsaParameters RSA_PKCS1_2048_8192_SHA256;
extern const RsaParameters RSA_PKCS1_2048_8192_SHA384;
extern const RsaParameters RSA_PKCS1_2048_8192_SHA512;
extern const RsaParameters RSA_PSS_2048_8192_SHA256;
extern const RsaParameters RSA_PSS_2048_8192_SHA384;
extern const RsaParameters RSA_PSS_2048_8192_SHA512;

/** An RSA signing encoding: padding and digest. */
struct RsaEncoding {
    const DigestAlgorithm* digest;
    bool pss;
    std::string_view name;
};

extern const RsaEncoding RSA_PSS_SHA256;
extern const RsaEncoding RSA_PSS_SHA384;
extern const RsaEncoding RSA_PSS_SHA512;
extern const RsaEncoding RSA_PKCS1_SHA256;
extern const RsaEncoding RSA_PKCS1_SHA384;
extern const RsaEncoding RSA_PKCS1_SHA512;

/** An ECDSA algorithm with DER signatures (a SEQUENCE of r and s). */
struct EcdsaAlgorithm {
    int curve_code;  // 0 P-256, 1 P-384, 2 P-521
    int curve_nid;   // 415, 715, 716
    const DigestAlgorithm* digest;
    std::string_view name;
};

// Verification: each curve with each digest. Signing: P-256 with SHA-256, P-384 with SHA-384 and
// P-521 with SHA-512.
extern const EcdsaAlgorithm ECDSA_P256_SHA256_ASN1;
extern const EcdsaAlgorithm ECDSA_P256_SHA384_ASN1;
extern const EcdsaAlgorithm ECDSA_P256_SHA512_ASN1;
extern const EcdsaAlgorithm ECDSA_P384_SHA256_ASN1;
extern const EcdsaAlgorithm ECDSA_P384_SHA384_ASN1;
extern const EcdsaAlgorithm ECDSA_P384_SHA512_ASN1;
extern const EcdsaAlgorithm ECDSA_P521_SHA256_ASN1;
extern const EcdsaAlgorithm ECDSA_P521_SHA384_ASN1;
extern const EcdsaAlgorithm ECDSA_P521_SHA512_ASN1;

/** The longest signature a wrapper value holds. */
inline constexpr std::size_t SIGNATURE_MAX_LEN = 4627;

/** A signature of at most `SIGNATURE_MAX_LEN` bytes. */
class Signature final {
public:
    std::span<const std::uint8_t> bytes() const noexcept { return {m_bytes.data(), m_len}; }

private:
    friend class SignatureAccess;
    std::array<std::uint8_t, SIGNATURE_MAX_LEN> m_bytes{};
    std::size_t m_len = 0;
};

/** An RSA private key with the DER RSAPublicKey of its public part. */
class RsaKeyPair final {
public:
    const KeyObject& key() const noexcept { return m_key; }
    std::span<const std::uint8_t> public_key() const noexcept { return m_public_key; }

private:
    friend class SignatureAccess;
    KeyObject m_key;
    std::vector<std::uint8_t> m_public_key;
};

/** An ECDSA private key with its uncompressed public point. */
class EcdsaKeyPair final {
public:
    const EcdsaAlgorithm& algorithm() const noexcept { return *m_algorithm; }
    const KeyObject& key() const noexcept { return m_key; }
    std::span<const std::uint8_t> public_key() const noexcept { return m_public_key; }

private:
    friend class SignatureAccess;
    const EcdsaAlgorithm* m_algorithm = nullptr;
    KeyObject m_key;
    std::vector<std::uint8_t> m_public_key;
};

/** An Ed25519 private key with its 32-byte public key. */
class Ed25519KeyPair final {
public:
    const KeyObject& key() const noexcept { return m_key; }
    std::span<const std::uint8_t, 32> public_key() const noexcept { return m_public_key; }

private:
    friend class SignatureAccess;
    KeyObject m_key;
    std::array<std::uint8_t, 32> m_public_key{};
};

/** An RSA (not RSA-PSS) key from a PKCS#8 structure, of 2048 to 8192 bits. */
tl::expected<RsaKeyPair, KeyRejection> rsa_key_pair_from_pkcs8(std::span<const std::uint8_t> der);
/** An RSA key from a DER RSAPrivateKey, of 2048 to 8192 bits. */
tl::expected<RsaKeyPair, KeyRejection> rsa_key_pair_from_der(std::span<const std::uint8_t> der);
std::size_t rsa_public_modulus_len(const RsaKeyPair& key);
/** Signs into `out`, which must be exactly the modulus length (a broken invariant otherwise). */
tl::expected<void, Unspecified> rsa_sign(const RsaKeyPair& key, const RsaEncoding& encoding,
                                         std::span<const std::uint8_t> message, std::span<std::uint8_t> out);
/** `public_key` is a DER RSAPublicKey or a SubjectPublicKeyInfo of an RSA or RSA-PSS key. */
tl::expected<void, Unspecified> rsa_verify(const RsaParameters& parameters, std::span<const std::uint8_t> public_key,
                                           std::span<const std::uint8_t> message,
                                           std::span<const std::uint8_t> signature);
/** As `rsa_verify` over a digest of the parameter set's algorithm. */
tl::expected<void, Unspecified> rsa_verify_digest(const RsaParameters& parameters,
                                                  std::span<const std::uint8_t> public_key, const Digest& digest,
                                                  std::span<const std::uint8_t> signature);

/** An EC key on the algorithm's curve from a PKCS#8 structure. */
tl::expected<EcdsaKeyPair, KeyRejection> ecdsa_key_pair_from_pkcs8(const EcdsaAlgorithm& algorithm,
                                                                   std::span<const std::uint8_t> der);
/** As `ecdsa_key_pair_from_pkcs8`, or else from an ECPrivateKey. */
tl::expected<EcdsaKeyPair, KeyRejection> ecdsa_key_pair_from_private_key_der(const EcdsaAlgorithm& algorithm,
                                                                             std::span<const std::uint8_t> der);
/** A DER signature of the message with the key pair's algorithm. */
tl::expected<Signature, Unspecified> ecdsa_sign(const EcdsaKeyPair& key, std::span<const std::uint8_t> message);
/** `public_key` is an encoded point or a SubjectPublicKeyInfo on the algorithm's curve. */
tl::expected<void, Unspecified> ecdsa_verify(const EcdsaAlgorithm& algorithm, std::span<const std::uint8_t> public_key,
                                             std::span<const std::uint8_t> message,
                                             std::span<const std::uint8_t> signature);
tl::expected<void, Unspecified> ecdsa_verify_digest(const EcdsaAlgorithm& algorithm,
                                                    std::span<const std::uint8_t> public_key, const Digest& digest,
                                                    std::span<const std::uint8_t> signature);

tl::expected<Ed25519KeyPair, KeyRejection> ed25519_key_pair_from_pkcs8(std::span<const std::uint8_t> der);
tl::expected<std::array<std::uint8_t, 64>, Unspecified> ed25519_key_pair_sign(const Ed25519KeyPair& key,
                                                                              std::span<const std::uint8_t> message);
/** `public_key` is 32 raw bytes or a SubjectPublicKeyInfo of an Ed25519 key. */
tl::expected<void, Unspecified> ed25519_public_key_verify(std::span<const std::uint8_t> public_key,
                                                          std::span<const std::uint8_t> message,
                                                          std::span<const std::uint8_t> signature);

}  // namespace qel::lc::wrap
