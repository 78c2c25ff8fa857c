#pragma once

// The wrapper's AEAD keys: raw key bytes become keyed library AEAD contexts that seal and open
// TLS records in place with a caller-supplied 12-byte nonce, including the TLS 1.2 and TLS 1.3
// record kinds whose sealing contexts enforce the record nonce sequence; and the packet-header
// protection masks computed from AES or ChaCha20 keys.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include <tl/expected.hpp>

#include "crypto/fipsmodule/aes/aes.h"
#include "qel_lc/aead.h"
#include "qel_lc/wrap/lib.h"

namespace qel::lc::wrap {

/** An AEAD algorithm: its library descriptor, key length, input limit and identifier. */
struct AeadAlgorithm {
    const EVP_AEAD* (*descriptor)();
    std::size_t key_len;
    std::uint64_t max_input_len;
    int id;  // 0 AES-128-GCM, 2 AES-256-GCM, 11 ChaCha20-Poly1305
};

inline constexpr AeadAlgorithm AES_128_GCM{aead_aes_128_gcm, 16, ~std::uint64_t{0}, 0};
inline constexpr AeadAlgorithm AES_256_GCM{aead_aes_256_gcm, 32, ~std::uint64_t{0}, 2};
inline constexpr AeadAlgorithm CHACHA20_POLY1305{aead_chacha20_poly1305, 32, ~std::uint64_t{0}, 11};

/** Which library descriptor a key uses. */
enum class AeadKind : int {
    Aes128Gcm = 0,
    Aes256Gcm = 2,
    Aes128GcmTls12 = 7,
    Aes256GcmTls12 = 8,
    Aes128GcmTls13 = 9,
    Aes256GcmTls13 = 10,
    ChaCha20Poly1305 = 11,
};

/** TLS protocol flag of the record kinds: 0 is TLS 1.2, any other value TLS 1.3. */
inline constexpr int TLS_PROTOCOL_12 = 0;
inline constexpr int TLS_PROTOCOL_13 = 1;

inline constexpr std::size_t AEAD_NONCE_LEN = 12;
inline constexpr std::size_t AEAD_TAG_LEN = 16;

using AeadNonce = std::span<const std::uint8_t, AEAD_NONCE_LEN>;
using AeadTag = std::array<std::uint8_t, AEAD_TAG_LEN>;

/**
 * A keyed library AEAD context, owned and released (wiped) with the key. Plain keys may be shared
 * between threads; a TLS-record sealing key changes its nonce record with every seal and belongs
 * to one thread and one direction of one connection.
 */
class AeadKey final {
public:
    AeadKey(AeadKey&& other) noexcept;
    AeadKey& operator=(AeadKey&& other) noexcept;
    AeadKey(const AeadKey&) = delete;
    AeadKey& operator=(const AeadKey&) = delete;
    ~AeadKey();

    AeadKind kind() const noexcept { return m_kind; }
    const AeadAlgorithm& algorithm() const noexcept { return *m_algorithm; }

private:
    AeadKey(AeadKind kind, const AeadAlgorithm& algorithm, EVP_AEAD_CTX* ctx, int protocol) noexcept;

    friend tl::expected<AeadKey, Unspecified> aead_key_new(const AeadAlgorithm&, std::span<const std::uint8_t>,
                                                           std::size_t);
    friend tl::expected<AeadKey, Unspecified> tls_record_key_new(const AeadAlgorithm&, int,
                                                                 std::span<const std::uint8_t>, int);
    friend tl::expected<AeadTag, Unspecified> aead_seal_in_place(const AeadKey&, AeadNonce,
                                                                 std::span<const std::uint8_t>,
                                                                 std::span<std::uint8_t>);
    friend tl::expected<std::size_t, Unspecified> aead_open_in_place(const AeadKey&, AeadNonce,
                                                                     std::span<const std::uint8_t>,
                                                                     std::span<std::uint8_t>);

    AeadKind m_kind;
    const AeadAlgorithm* m_algorithm;
    EVP_AEAD_CTX* m_ctx;
    int m_protocol;  // for the TLS-record kinds
};

/**
 * A key of `algorithm`; `Unspecified` for a wrong key length or a tag length other than 16, the
 * only length that opening splits off.
 */
tl::expected<AeadKey, Unspecified> aead_key_new(const AeadAlgorithm& algorithm, std::span<const std::uint8_t> key,
                                                std::size_t tag_len = AEAD_TAG_LEN);

/** Shared by the two TLS-record constructors; `direction` is the library's (0 open, 1 seal). */
tl::expected<AeadKey, Unspecified> tls_record_key_new(const AeadAlgorithm& algorithm, int protocol,
                                                      std::span<const std::uint8_t> key, int direction);

/** AES-GCM only; protocol 0 gives the TLS 1.2 kinds, any other the TLS 1.3 kinds. */
tl::expected<AeadKey, Unspecified> tls_record_opening_key_new(const AeadAlgorithm& algorithm, int protocol,
                                                              std::span<const std::uint8_t> key);
tl::expected<AeadKey, Unspecified> tls_record_sealing_key_new(const AeadAlgorithm& algorithm, int protocol,
                                                              std::span<const std::uint8_t> key);

/** Encrypts `buffer` in place and gives the separate tag. */
tl::expected<AeadTag, Unspecified> aead_seal_in_place(const AeadKey& key, AeadNonce nonce,
                                                      std::span<const std::uint8_t> ad, std::span<std::uint8_t> buffer);

/**
 * Opens `buffer` (ciphertext followed by the 16-byte tag) in place and gives the plaintext length;
 * on failure the plaintext area holds zeros.
 */
tl::expected<std::size_t, Unspecified> aead_open_in_place(const AeadKey& key, AeadNonce nonce,
                                                          std::span<const std::uint8_t> ad,
                                                          std::span<std::uint8_t> buffer);

/** Header-protection algorithms. */
enum class HeaderProtectionAlgorithm { Aes128, Aes256, ChaCha20 };

/** A header-protection key; its key schedules and key bytes are wiped when it is released. */
class HeaderProtectionKey final {
public:
    HeaderProtectionKey(HeaderProtectionKey&& other) noexcept;
    HeaderProtectionKey& operator=(HeaderProtectionKey&& other) noexcept;
    HeaderProtectionKey(const HeaderProtectionKey&) = delete;
    HeaderProtectionKey& operator=(const HeaderProtectionKey&) = delete;
    ~HeaderProtectionKey();

    HeaderProtectionAlgorithm algorithm() const noexcept { return m_algorithm; }

private:
    explicit HeaderProtectionKey(HeaderProtectionAlgorithm algorithm) noexcept;

    friend tl::expected<HeaderProtectionKey, Unspecified> header_protection_key_new(HeaderProtectionAlgorithm,
                                                                                    std::span<const std::uint8_t>);
    friend std::array<std::uint8_t, 5> header_protection_mask(const HeaderProtectionKey&,
                                                              std::span<const std::uint8_t, 16>);

    HeaderProtectionAlgorithm m_algorithm;
    aes_key_schedule m_encrypt{};
    aes_key_schedule m_decrypt{};
    std::array<std::uint8_t, 32> m_chacha_key{};
};

tl::expected<HeaderProtectionKey, Unspecified> header_protection_key_new(HeaderProtectionAlgorithm algorithm,
                                                                         std::span<const std::uint8_t> key);

/** The 5-byte mask for a 16-byte sample. */
std::array<std::uint8_t, 5> header_protection_mask(const HeaderProtectionKey& key,
                                                   std::span<const std::uint8_t, 16> sample);

}  // namespace qel::lc::wrap
