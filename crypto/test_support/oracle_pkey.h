#pragma once

// Key agreement and signatures of the reference library for the library's tests, with keys
// exchanged as DER (PKCS#8 for private keys, SubjectPublicKeyInfo for public ones) and public
// keys also in their encoded forms.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace qel::lc::oracle {

using bytes = std::vector<std::uint8_t>;

/** A new key of `kind` ("P-256", "P-384", "P-521", "X25519", "ED25519"), as PKCS#8 DER. */
std::optional<bytes> pkey_generate(std::string_view kind);
/** The SubjectPublicKeyInfo of a PKCS#8 key. */
std::optional<bytes> pkey_public_spki(std::span<const std::uint8_t> pkcs8);
/**
 * The public key in its plain form: the raw key of X25519 and Ed25519, the uncompressed point of
 * EC keys, the RSAPublicKey of RSA keys.
 */
std::optional<bytes> pkey_public_plain(std::span<const std::uint8_t> pkcs8);
/** The private key in its type's own DER: RSAPrivateKey or ECPrivateKey. */
std::optional<bytes> pkey_private_traditional(std::span<const std::uint8_t> pkcs8);
/** The shared secret of a PKCS#8 key with a peer's public key in the plain form (same curve). */
std::optional<bytes> pkey_derive(std::span<const std::uint8_t> pkcs8, std::span<const std::uint8_t> peer_plain);
/**
 * Signs a whole message. `md` names the digest ("SHA256", ...; empty for Ed25519); RSA `padding`
 * is "pkcs1" or "pss" (MGF1 with the same digest, salt as long as the digest).
 */
std::optional<bytes> pkey_sign(std::span<const std::uint8_t> pkcs8, std::string_view md, std::string_view padding,
                               std::span<const std::uint8_t> message);
/** Whether the reference accepts `signature` of the message under a SubjectPublicKeyInfo. */
bool pkey_verify(std::span<const std::uint8_t> spki, std::string_view md, std::string_view padding,
                 std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature);

}  // namespace qel::lc::oracle
