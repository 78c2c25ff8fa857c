#pragma once

// The provider's key objects, shared by key management, key exchange and encapsulation. A key's
// material never changes once made, so copies share it.

#include <memory>
#include <optional>
#include <string_view>

#include "crypto/provider/bridge.h"

namespace qel::lc::provider {

enum class KeyKind { Ec, X25519, X25519MlKem768, Rsa, Ed25519 };

/** The hybrid group's encodings: ML-KEM-768 first, X25519 second, in the key share, the ciphertext and the secret. */
inline constexpr std::size_t HYBRID_PUBLIC_KEY_LEN = bridge::MLKEM768_ENCAPSULATION_KEY_LEN + 32;
inline constexpr std::size_t HYBRID_CIPHERTEXT_LEN = bridge::MLKEM768_CIPHERTEXT_LEN + 32;
inline constexpr std::size_t HYBRID_SECRET_LEN = bridge::MLKEM768_SHARED_SECRET_LEN + 32;

/**
 * Which of the two hybrid key shares a hybrid key's public encoding is. The TLS library runs the
 * hybrid as a key agreement: the client's share is an encapsulation key and an X25519 key, the
 * server's answer (a key the server generates with the client's share as its template) is the
 * ciphertext and an X25519 key, and each side derives the secret from its own key and the other's.
 */
enum class HybridShare { Client, Server };

struct Key {
    explicit Key(KeyKind k) noexcept : kind(k) {
        if (k == KeyKind::X25519 || k == KeyKind::X25519MlKem768) group = bridge::GroupId::X25519;
    }

    KeyKind kind;
    /** The curve: set for EC keys once known, X25519 for the other kinds. */
    std::optional<bridge::GroupId> group;
    /** EC and X25519 keys; the hybrid key's X25519 half. */
    std::shared_ptr<const bridge::AgreementKey> agreement;
    /** The hybrid key's ML-KEM half when it is ours. */
    std::shared_ptr<const bridge::MlKemKey> mlkem;
    /** The hybrid key's whole public encoding (a peer's key share, or ours). */
    std::shared_ptr<const std::vector<std::uint8_t>> hybrid_public;
    /** What `hybrid_public` holds, or will hold once a peer's share is set. */
    HybridShare share = HybridShare::Client;
    /** A server's hybrid key: the ML-KEM-768 secret it encapsulated to the client's share. */
    std::shared_ptr<const bridge::SecretBytes> encapsulated_secret;
    /** RSA keys: the DER RSAPublicKey and the modulus size; Ed25519 keys: the 32-byte public key. */
    std::shared_ptr<const std::vector<std::uint8_t>> public_key;
    int rsa_bits = 0;
    /** An RSA key marked for PSS only (an RSASSA-PSS key): never used with PKCS#1 v1.5. */
    bool pss_only = false;
    /** What such a key's parameters restrict it to: one digest, one MGF1 digest, a least salt length. */
    struct PssRestrictions {
        std::optional<bridge::DigestId> digest;  // none: a digest the provider does not verify with
        std::optional<bridge::DigestId> mgf1;
        int min_salt_len = 0;
    };
    std::optional<PssRestrictions> pss_restrictions;
    /** An EC key's signing half, when one was taken in (a server's certificate key). */
    std::shared_ptr<const bridge::EcdsaSigningKey> ecdsa;

    bool has_public() const noexcept {
        switch (kind) {
        case KeyKind::X25519MlKem768: return hybrid_public != nullptr;
        case KeyKind::Rsa:
        case KeyKind::Ed25519: return public_key != nullptr;
        default: return agreement != nullptr;
        }
    }
    bool has_private() const noexcept {
        switch (kind) {
        case KeyKind::X25519MlKem768: return mlkem != nullptr || encapsulated_secret != nullptr;
        case KeyKind::Rsa:
        case KeyKind::Ed25519: return false;
        default: return ecdsa != nullptr || (agreement != nullptr && agreement->has_private());
        }
    }
};

/** The curve names keys report and accept ("prime256v1", "P-256", "secp256r1", ...). */
std::optional<bridge::GroupId> curve_by_name(std::string_view name) noexcept;
const char* curve_name(bridge::GroupId id) noexcept;

}  // namespace qel::lc::provider
