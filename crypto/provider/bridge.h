#pragma once

// What the provider's algorithm tables need from the wrapper, in plain standard types. The tables
// include OpenSSL's provider headers and this file only; bridge.cpp includes the wrapper only, so
// no translation unit sees both the system's libcrypto names and the library's.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace qel::lc::provider::bridge {

/** SHA-1 serves the certificate fingerprints only: no signature here takes it. */
enum class DigestId { Sha256, Sha384, Sha512, Sha1 };

struct DigestInfo {
    DigestId id;
    std::size_t output_len;
    std::size_t block_len;
};

DigestInfo digest_info(DigestId id) noexcept;

/** The digest a name denotes (the provider's own names and their common aliases, any case). */
std::optional<DigestId> digest_by_name(std::string_view name) noexcept;

/** Whether two ASCII names are equal when case is ignored, as algorithm and curve names are compared. */
bool equal_ignoring_case(std::string_view a, std::string_view b) noexcept;

/** An incremental digest; the opaque state is the wrapper's digest context. */
class Hash final {
public:
    struct State;
    explicit Hash(DigestId id);
    Hash(const Hash& other);
    Hash& operator=(const Hash&) = delete;
    ~Hash();

    DigestId id() const noexcept { return m_id; }
    /** False when the input would pass the digest's length limit; nothing is hashed then. */
    bool update(std::span<const std::uint8_t> data) noexcept;
    /** Starts over with nothing hashed. */
    void reset() noexcept;
    /** Writes the digest (output_len bytes) into `out`; the context starts over afterwards. */
    void finish(std::span<std::uint8_t> out) noexcept;

private:
    DigestId m_id;
    std::unique_ptr<State> m_state;
};

/** HMAC of `data` under `key`; the tag is digest-output long. False when the key is refused. */
bool hmac(DigestId id, std::span<const std::uint8_t> key, std::span<const std::uint8_t> data,
          std::span<std::uint8_t> out) noexcept;

/** HKDF-Extract: the pseudorandom key (digest-output long) into `out`. */
bool hkdf_extract(DigestId id, std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                  std::span<std::uint8_t> out) noexcept;
/** HKDF-Expand of a pseudorandom key of at most 64 bytes; false for a longer key or a refused length. */
bool hkdf_expand(DigestId id, std::span<const std::uint8_t> prk, std::span<const std::uint8_t> info,
                 std::span<std::uint8_t> out) noexcept;
/** HKDF extract and expand in one library call. */
bool hkdf(DigestId id, std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
          std::span<const std::uint8_t> info, std::span<std::uint8_t> out) noexcept;

/** The TLS 1.2 PRF over the concatenated label and seeds in `seed`. */
bool tls1_prf(DigestId id, std::span<const std::uint8_t> secret, std::span<const std::uint8_t> seed,
              std::span<std::uint8_t> out) noexcept;

/** Fills `out` from the calling thread's random generator (which ends the process rather than fail). */
void random_fill(std::span<std::uint8_t> out) noexcept;

/** Overwrites secret bytes in a way the compiler keeps. */
void cleanse(std::span<std::uint8_t> bytes) noexcept;

/** An allocator that overwrites what it releases, for buffers that hold keys or plaintext. */
template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        cleanse({reinterpret_cast<std::uint8_t*>(p), n * sizeof(T)});
        std::allocator<T>{}.deallocate(p, n);
    }
    friend bool operator==(const WipingAllocator&, const WipingAllocator&) noexcept = default;
};

/** Bytes wiped whenever their storage is released. */
using SecretBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

enum class AeadId { Aes128Gcm, Aes256Gcm, ChaCha20Poly1305 };

inline constexpr std::size_t AEAD_NONCE_LEN = 12;
inline constexpr std::size_t AEAD_TAG_LEN = 16;

std::size_t aead_key_len(AeadId id) noexcept;

/** A keyed AEAD with 12-byte nonces and 16-byte tags. */
class Aead final {
public:
    struct State;
    /** Empty when the key has the wrong length. */
    static std::unique_ptr<Aead> make(AeadId id, std::span<const std::uint8_t> key) noexcept;
    ~Aead();

    AeadId id() const noexcept { return m_id; }
    /** Encrypts `buffer` in place and writes the tag. */
    bool seal(std::span<const std::uint8_t, AEAD_NONCE_LEN> nonce, std::span<const std::uint8_t> ad,
              std::span<std::uint8_t> buffer, std::span<std::uint8_t, AEAD_TAG_LEN> tag) const noexcept;
    /**
     * Opens `buffer` (ciphertext then tag) in place; the plaintext is the buffer less its tag.
     * On failure the plaintext area holds zeros.
     */
    bool open(std::span<const std::uint8_t, AEAD_NONCE_LEN> nonce, std::span<const std::uint8_t> ad,
              std::span<std::uint8_t> buffer) const noexcept;

private:
    Aead(AeadId id, std::unique_ptr<State> state) noexcept;
    AeadId m_id;
    std::unique_ptr<State> m_state;
};

enum class GroupId { P256, P384, P521, X25519 };

/** The length of a group's shared secret (the field size) and of its encoded public key. */
std::size_t agreement_secret_len(GroupId id) noexcept;
std::size_t agreement_public_key_len(GroupId id) noexcept;

/** An agreement key: an ephemeral key pair of ours, or a peer's public key checked on its group. */
class AgreementKey final {
public:
    struct State;
    static std::unique_ptr<AgreementKey> generate(GroupId id) noexcept;
    /**
     * A peer's public key as the TLS key exchange carries it: X25519's 32 bytes, or an uncompressed
     * point on the curve (the only point form TLS allows). Empty when refused.
     */
    static std::unique_ptr<AgreementKey> from_public(GroupId id, std::span<const std::uint8_t> encoded) noexcept;
    ~AgreementKey();

    GroupId group() const noexcept { return m_group; }
    bool has_private() const noexcept;
    /** The encoded public key (raw X25519, uncompressed point). */
    std::span<const std::uint8_t> public_bytes() const noexcept;
    /** The shared secret with `peer` (which must be of the same group); false when the library refuses. */
    bool derive(const AgreementKey& peer, SecretBytes& out) const noexcept;

private:
    AgreementKey(GroupId group, std::unique_ptr<State> state) noexcept;
    GroupId m_group;
    std::unique_ptr<State> m_state;
};

inline constexpr std::size_t MLKEM768_ENCAPSULATION_KEY_LEN = 1184;
inline constexpr std::size_t MLKEM768_CIPHERTEXT_LEN = 1088;
inline constexpr std::size_t MLKEM768_SHARED_SECRET_LEN = 32;

/** An ML-KEM-768 decapsulation key with its encapsulation key. */
class MlKemKey final {
public:
    struct State;
    static std::unique_ptr<MlKemKey> generate() noexcept;
    ~MlKemKey();

    std::span<const std::uint8_t> encapsulation_key() const noexcept;
    bool decapsulate(std::span<const std::uint8_t> ciphertext, SecretBytes& out) const noexcept;

private:
    explicit MlKemKey(std::unique_ptr<State> state) noexcept;
    std::unique_ptr<State> m_state;
};

/** Encapsulates to a peer's ML-KEM-768 encapsulation key: the ciphertext to send and the secret to keep. */
bool mlkem768_encapsulate(std::span<const std::uint8_t> encapsulation_key, std::vector<std::uint8_t>& ciphertext,
                          SecretBytes& secret) noexcept;

/** RSA verification with PKCS#1 v1.5 or PSS (MGF1 with the same digest, salt as long as the digest), 2048 to 8192 bits.
 */
bool rsa_verify(DigestId digest, bool pss, std::span<const std::uint8_t> rsa_public_key_der,
                std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) noexcept;
/** ECDSA verification of a DER signature with the key's uncompressed point on `curve`. */
bool ecdsa_verify(GroupId curve, DigestId digest, std::span<const std::uint8_t> point,
                  std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) noexcept;
bool ed25519_verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature) noexcept;

/** An ECDSA signing key; it signs with its curve's own digest (P-256 SHA-256, P-384 SHA-384, P-521 SHA-512). */
class EcdsaSigningKey final {
public:
    struct State;
    /** From an ECPrivateKey on `curve`; empty when refused. */
    static std::unique_ptr<EcdsaSigningKey> from_private_key_der(GroupId curve,
                                                                 std::span<const std::uint8_t> der) noexcept;
    ~EcdsaSigningKey();

    DigestId digest() const noexcept;
    std::span<const std::uint8_t> public_point() const noexcept;
    /** A DER signature into `out`; its length, or 0 on failure. */
    std::size_t sign(std::span<const std::uint8_t> message, std::span<std::uint8_t> out) const noexcept;

private:
    EcdsaSigningKey(GroupId curve, std::unique_ptr<State> state) noexcept;
    GroupId m_curve;
    std::unique_ptr<State> m_state;
};

}  // namespace qel::lc::provider::bridge
