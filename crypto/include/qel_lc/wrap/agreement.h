#pragma once

// The wrapper's key exchange: ephemeral X25519 and ECDH keys with their encoded public keys, peer
// public keys parsed from every form a peer may send, shared secrets, and ML-KEM-768 key
// encapsulation. A hybrid group is composed by the caller from one agreement and one
// encapsulation; the wrapper supplies the halves.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "qel_lc/wrap/lib.h"
#include "qel_lc/wrap/pkey.h"

namespace qel::lc::wrap {

/** One key-agreement algorithm; the records are static and compared by address. */
struct AgreementAlgorithm {
    int code;                    // 0 P-256, 1 P-384, 2 P-521, 3 X25519
    int key_type;                // 408 EC or 948 X25519
    int curve_nid;               // 415, 715, 716; 0 for X25519
    std::size_t public_key_len;  // uncompressed point, or the raw key
    std::string_view name;
};

extern const AgreementAlgorithm ECDH_P256;
extern const AgreementAlgorithm ECDH_P384;
extern const AgreementAlgorithm ECDH_P521;
extern const AgreementAlgorithm X25519;

/** The longest encoded public key, a P-521 uncompressed point. */
inline constexpr std::size_t AGREEMENT_PUBLIC_KEY_MAX_LEN = 133;

/**
 * The algorithm a curve identifier (415, 715, 716) or the X25519 key type (948) names. Any other
 * identifier is a broken invariant and ends the process.
 */
const AgreementAlgorithm& agreement_algorithm_for_nid(int nid);

/** An ephemeral private key. */
class AgreementPrivateKey final : public AlgorithmKey<AgreementAlgorithm> {
private:
    AgreementPrivateKey(const AgreementAlgorithm& algorithm, KeyObject key) noexcept
        : AlgorithmKey(algorithm, std::move(key)) {}
    friend tl::expected<AgreementPrivateKey, Unspecified> agreement_private_key_generate(const AgreementAlgorithm&);
};

/** The public key of an ephemeral key: a hold on the same key object and its encoding. */
class AgreementPublicKey final : public AlgorithmKey<AgreementAlgorithm> {
public:
    std::span<const std::uint8_t> bytes() const noexcept { return {m_bytes.data(), m_len}; }
    /** The whole buffer the encoding was written into. */
    const std::array<std::uint8_t, AGREEMENT_PUBLIC_KEY_MAX_LEN>& buffer() const noexcept { return m_bytes; }

private:
    AgreementPublicKey(const AgreementAlgorithm& algorithm, KeyObject key) noexcept
        : AlgorithmKey(algorithm, std::move(key)) {}
    friend tl::expected<AgreementPublicKey, Unspecified> agreement_public_key(const AgreementPrivateKey&);

    std::array<std::uint8_t, AGREEMENT_PUBLIC_KEY_MAX_LEN> m_bytes{};
    std::size_t m_len = 0;
};

/** The form in which a peer's public key arrived. */
enum class PeerKeyForm {
    SubjectPublicKeyInfo,
    Raw,           // X25519's 32 bytes
    Uncompressed,  // point led by 0x04
    Compressed,    // 0x02 or 0x03
    Hybrid,        // 0x06 or 0x07
    Unknown,       // any other first byte
};

/** A peer's public key, checked against the algorithm's curve. */
class PeerPublicKey final : public AlgorithmKey<AgreementAlgorithm> {
public:
    std::span<const std::uint8_t> bytes() const noexcept { return m_bytes; }
    PeerKeyForm form() const noexcept { return m_form; }

private:
    PeerPublicKey(const AgreementAlgorithm& algorithm, KeyObject key, std::vector<std::uint8_t> bytes,
                  PeerKeyForm form) noexcept
        : AlgorithmKey(algorithm, std::move(key)), m_bytes(std::move(bytes)), m_form(form) {}
    friend tl::expected<PeerPublicKey, KeyRejection> agreement_parse_peer_key(const AgreementAlgorithm&,
                                                                              std::span<const std::uint8_t>);

    std::vector<std::uint8_t> m_bytes;
    PeerKeyForm m_form;
};

tl::expected<AgreementPrivateKey, Unspecified> agreement_private_key_generate(const AgreementAlgorithm& algorithm);
tl::expected<AgreementPublicKey, Unspecified> agreement_public_key(const AgreementPrivateKey& key);

/**
 * A peer key sent as a SubjectPublicKeyInfo (nothing may follow it) or, for X25519, as 32 raw
 * bytes, or for ECDH as an encoded point on the algorithm's curve.
 */
tl::expected<PeerPublicKey, KeyRejection> agreement_parse_peer_key(const AgreementAlgorithm& algorithm,
                                                                   std::span<const std::uint8_t> received);

/** The shared secret; `Unspecified` when the library refuses (an X25519 peer of small order, ...). */
tl::expected<WipedBytes, Unspecified> agreement_derive(const AgreementPrivateKey& key, const PeerPublicKey& peer);

/** One key-encapsulation algorithm; ML-KEM-768 is the only one offered. */
struct KemAlgorithm {
    std::size_t decapsulation_key_len;
    std::size_t encapsulation_key_len;
    std::size_t ciphertext_len;
    std::size_t shared_secret_len;
    int parameter_set;  // selects the key-type identifier 988 | parameter_set
    std::string_view name;

    int nid() const noexcept { return 988 | parameter_set; }
};

extern const KemAlgorithm ML_KEM_768;

/** A decapsulation key with its algorithm. */
class DecapsulationKey final : public AlgorithmKey<KemAlgorithm> {
public:
    /** Test hook: a decapsulation key over a key object made elsewhere (from a published seed). */
    static DecapsulationKey from_key_object_for_testing(const KemAlgorithm& algorithm, KeyObject key) noexcept {
        return DecapsulationKey(algorithm, std::move(key));
    }

private:
    DecapsulationKey(const KemAlgorithm& algorithm, KeyObject key) noexcept : AlgorithmKey(algorithm, std::move(key)) {}
    friend tl::expected<DecapsulationKey, Unspecified> kem_private_key_generate(const KemAlgorithm&);
};

/** What encapsulation gives: the ciphertext to send and the shared secret to keep. */
struct KemEncapsulation {
    std::vector<std::uint8_t> ciphertext;
    WipedBytes shared_secret;
};

tl::expected<DecapsulationKey, Unspecified> kem_private_key_generate(const KemAlgorithm& algorithm);
/** Encapsulates to a peer's encapsulation key, which must be exactly the algorithm's length. */
tl::expected<KemEncapsulation, Unspecified> kem_encapsulate(const KemAlgorithm& algorithm,
                                                            std::span<const std::uint8_t> encapsulation_key);
tl::expected<WipedBytes, Unspecified> kem_decapsulate(const DecapsulationKey& key,
                                                      std::span<const std::uint8_t> ciphertext);
/** The encapsulation key to send. */
tl::expected<std::vector<std::uint8_t>, Unspecified> kem_encapsulation_key_bytes(const DecapsulationKey& key);

}  // namespace qel::lc::wrap
