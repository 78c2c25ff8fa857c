#pragma once

// The provider's key objects, shared by key management, key exchange and encapsulation. A key's
// material never changes once made, so copies share it.

#include <memory>
#include <optional>
#include <string_view>

#include "crypto/provider/bridge.h"

namespace qel::lc::provider {

enum class KeyKind { Ec, X25519, X25519MlKem768 };

/** The hybrid group's encodings: ML-KEM-768 first, X25519 second, in the key share, the ciphertext and the secret. */
inline constexpr std::size_t HYBRID_PUBLIC_KEY_LEN = bridge::MLKEM768_ENCAPSULATION_KEY_LEN + 32;
inline constexpr std::size_t HYBRID_CIPHERTEXT_LEN = bridge::MLKEM768_CIPHERTEXT_LEN + 32;
inline constexpr std::size_t HYBRID_SECRET_LEN = bridge::MLKEM768_SHARED_SECRET_LEN + 32;

struct Key {
    explicit Key(KeyKind k) noexcept : kind(k) {
        if (k != KeyKind::Ec) group = bridge::GroupId::X25519;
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

    bool has_public() const noexcept {
        return kind == KeyKind::X25519MlKem768 ? hybrid_public != nullptr : agreement != nullptr;
    }
    bool has_private() const noexcept {
        return kind == KeyKind::X25519MlKem768 ? mlkem != nullptr : agreement != nullptr && agreement->has_private();
    }
};

/** The curve names keys report and accept ("prime256v1", "P-256", "secp256r1", ...). */
std::optional<bridge::GroupId> curve_by_name(std::string_view name) noexcept;
const char* curve_name(bridge::GroupId id) noexcept;

}  // namespace qel::lc::provider
