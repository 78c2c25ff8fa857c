// The wrapper's AEAD keys and header protection over the library's AEAD contexts, AES and
// ChaCha20. The wrapper never reads the error queue: every refusal is `Unspecified`.

#include "qel_lc/wrap/aead.h"

#include <cstring>
#include <utility>

#include "crypto/chacha/chacha.h"
#include "crypto/internal.h"

namespace qel::lc::wrap {

namespace {

// A zeroed context from the library allocator, or NULL.
EVP_AEAD_CTX* new_context() {
    // Zeroing gives the context a known state before init runs; on every later failure the callers
    // hand it to evp_aead_ctx_free.
    auto* ctx = static_cast<EVP_AEAD_CTX*>(OPENSSL_malloc(sizeof(EVP_AEAD_CTX)));
    if (ctx != nullptr) evp_aead_ctx_zero(ctx);
    return ctx;
}

// Both the id and the key length must match, so an algorithm carrying the AES-128-GCM id with a
// 32-byte key is refused.
bool is_aes_gcm(const AeadAlgorithm& algorithm) {
    return (algorithm.id == AES_128_GCM.id && algorithm.key_len == 16) ||
           (algorithm.id == AES_256_GCM.id && algorithm.key_len == 32);
}

}  // namespace

// The key takes ownership of `ctx` and releases it in its destructor; `protocol` is 0 for keys
// built by aead_key_new.
AeadKey::AeadKey(AeadKind kind, const AeadAlgorithm& algorithm, EVP_AEAD_CTX* ctx, int protocol) noexcept
    : m_kind(kind), m_algorithm(&algorithm), m_ctx(ctx), m_protocol(protocol) {}

// The source gives up its context, so the context is freed by only one of the two objects.
AeadKey::AeadKey(AeadKey&& other) noexcept
    : m_kind(other.m_kind),
      m_algorithm(other.m_algorithm),
      m_ctx(std::exchange(other.m_ctx, nullptr)),
      m_protocol(other.m_protocol) {}

// The self-check matters: without it the context would be freed and then adopted again from the
// same object.
AeadKey& AeadKey::operator=(AeadKey&& other) noexcept {
    if (this != &other) {
        evp_aead_ctx_free(m_ctx);
        m_kind = other.m_kind;
        m_algorithm = other.m_algorithm;
        m_ctx = std::exchange(other.m_ctx, nullptr);
        m_protocol = other.m_protocol;
    }
    return *this;
}

AeadKey::~AeadKey() { evp_aead_ctx_free(m_ctx); }

tl::expected<AeadKey, Unspecified> aead_key_new(const AeadAlgorithm& algorithm, std::span<const std::uint8_t> key,
                                                std::size_t tag_len) {
    // The key length must equal the algorithm's key length exactly; any other length fails before
    // anything is allocated.
    if (key.size() != algorithm.key_len) return tl::unexpected(Unspecified{});
    // Opening always splits off a 16-byte tag: a key sealing shorter (or default-length) tags
    // would seal records that it can never open.
    if (tag_len != AEAD_TAG_LEN) return tl::unexpected(Unspecified{});
    EVP_AEAD_CTX* ctx = new_context();
    if (ctx == nullptr) return tl::unexpected(Unspecified{});
    // A context whose init failed is freed here, because no AeadKey exists yet to take ownership
    // of it.
    if (evp_aead_ctx_init(ctx, algorithm.descriptor(), key.data(), key.size(), tag_len, nullptr) != 1) {
        evp_aead_ctx_free(ctx);
        return tl::unexpected(Unspecified{});
    }
    // The kind is the algorithm's id cast to AeadKind, and protocol 0 marks a key that is not tied
    // to a TLS record direction.
    return AeadKey(static_cast<AeadKind>(algorithm.id), algorithm, ctx, 0);
}

// Only AES-GCM is accepted here. The descriptor and kind are picked by protocol and key size: a
// 32-byte key with TLS_PROTOCOL_12 gives aead_aes_256_gcm_tls12 and Aes256GcmTls12. Any other
// protocol value takes the TLS 1.3 variant.
tl::expected<AeadKey, Unspecified> tls_record_key_new(const AeadAlgorithm& algorithm, int protocol,
                                                      std::span<const std::uint8_t> key, int direction) {
    if (!is_aes_gcm(algorithm) || key.size() != algorithm.key_len) return tl::unexpected(Unspecified{});
    const bool aes128 = algorithm.key_len == 16;
    const bool tls12 = protocol == TLS_PROTOCOL_12;
    const EVP_AEAD* aead = tls12 ? (aes128 ? aead_aes_128_gcm_tls12() : aead_aes_256_gcm_tls12())
                                 : (aes128 ? aead_aes_128_gcm_tls13() : aead_aes_256_gcm_tls13());
    const AeadKind kind = tls12 ? (aes128 ? AeadKind::Aes128GcmTls12 : AeadKind::Aes256GcmTls12)
                                : (aes128 ? AeadKind::Aes128GcmTls13 : AeadKind::Aes256GcmTls13);
    EVP_AEAD_CTX* ctx = new_context();
    if (ctx == nullptr) return tl::unexpected(Unspecified{});
    // The direction is fixed at init, so an opening key and a sealing key have to be built
    // separately from the same secret.
    if (evp_aead_ctx_init_with_direction(ctx, aead, key.data(), key.size(), AEAD_TAG_LEN, direction) != 1) {
        evp_aead_ctx_free(ctx);
        return tl::unexpected(Unspecified{});
    }
    return AeadKey(kind, algorithm, ctx, protocol);
}

tl::expected<AeadKey, Unspecified> tls_record_opening_key_new(const AeadAlgorithm& algorithm, int protocol,
                                                              std::span<const std::uint8_t> key) {
    return tls_record_key_new(algorithm, protocol, key, EVP_AEAD_DIRECTION_OPEN);
}

tl::expected<AeadKey, Unspecified> tls_record_sealing_key_new(const AeadAlgorithm& algorithm, int protocol,
                                                              std::span<const std::uint8_t> key) {
    return tls_record_key_new(algorithm, protocol, key, EVP_AEAD_DIRECTION_SEAL);
}

// The buffer is encrypted in place and the tag is returned separately. The nonce is copied into a
// local array, and that copy is wiped whether or not sealing succeeds.
tl::expected<AeadTag, Unspecified> aead_seal_in_place(const AeadKey& key, AeadNonce nonce,
                                                      std::span<const std::uint8_t> ad,
                                                      std::span<std::uint8_t> buffer) {
    // An oversize buffer is refused before the library is called, so it never reaches the context.
    if (buffer.size() > key.m_algorithm->max_input_len) return tl::unexpected(Unspecified{});
    std::array<std::uint8_t, AEAD_NONCE_LEN> nonce_copy;
    std::memcpy(nonce_copy.data(), nonce.data(), nonce_copy.size());
    AeadTag tag{};
    std::size_t tag_len = 0;
    const int ok =
        evp_aead_ctx_seal_detached(key.m_ctx, buffer.data(), tag.data(), &tag_len, tag.size(), nonce_copy.data(),
                                   nonce_copy.size(), buffer.data(), buffer.size(), nullptr, 0, ad.data(), ad.size());
    // The wipe comes before the result check, so the nonce copy is cleared on the failure path
    // too.
    mem_cleanse(nonce_copy.data(), nonce_copy.size());
    if (ok != 1) return tl::unexpected(Unspecified{});
    return tag;
}

// The buffer holds the ciphertext followed by the 16-byte tag, and the plaintext is written over
// its start. A 116-byte buffer opens to 100 bytes, and that figure is the returned length.
tl::expected<std::size_t, Unspecified> aead_open_in_place(const AeadKey& key, AeadNonce nonce,
                                                          std::span<const std::uint8_t> ad,
                                                          std::span<std::uint8_t> buffer) {
    // A buffer without room for the tag is refused rather than read past its start.
    if (buffer.size() < AEAD_TAG_LEN || buffer.size() > key.m_algorithm->max_input_len) {
        return tl::unexpected(Unspecified{});
    }
    std::array<std::uint8_t, AEAD_NONCE_LEN> nonce_copy;
    std::memcpy(nonce_copy.data(), nonce.data(), nonce_copy.size());
    std::size_t out_len = 0;
    const int ok =
        EVP_AEAD_CTX_open(key.m_ctx, buffer.data(), &out_len, buffer.size() - AEAD_TAG_LEN, nonce_copy.data(),
                          nonce_copy.size(), buffer.data(), buffer.size(), ad.data(), ad.size());
    mem_cleanse(nonce_copy.data(), nonce_copy.size());
    if (ok != 1) return tl::unexpected(Unspecified{});
    return buffer.size() - AEAD_TAG_LEN;
}

HeaderProtectionKey::HeaderProtectionKey(HeaderProtectionAlgorithm algorithm) noexcept : m_algorithm(algorithm) {}

// The key schedules and the ChaCha20 key are copied, and the source's copies are wiped, so key
// material sits in only one object.
HeaderProtectionKey::HeaderProtectionKey(HeaderProtectionKey&& other) noexcept
    : m_algorithm(other.m_algorithm),
      m_encrypt(other.m_encrypt),
      m_decrypt(other.m_decrypt),
      m_chacha_key(other.m_chacha_key) {
    mem_cleanse(&other.m_encrypt, sizeof(other.m_encrypt));
    mem_cleanse(&other.m_decrypt, sizeof(other.m_decrypt));
    mem_cleanse(other.m_chacha_key.data(), other.m_chacha_key.size());
}

HeaderProtectionKey& HeaderProtectionKey::operator=(HeaderProtectionKey&& other) noexcept {
    if (this != &other) {
        m_algorithm = other.m_algorithm;
        m_encrypt = other.m_encrypt;
        m_decrypt = other.m_decrypt;
        m_chacha_key = other.m_chacha_key;
        mem_cleanse(&other.m_encrypt, sizeof(other.m_encrypt));
        mem_cleanse(&other.m_decrypt, sizeof(other.m_decrypt));
        mem_cleanse(other.m_chacha_key.data(), other.m_chacha_key.size());
    }
    return *this;
}

// All three key fields are wiped whichever algorithm the key uses.
HeaderProtectionKey::~HeaderProtectionKey() {
    mem_cleanse(&m_encrypt, sizeof(m_encrypt));
    mem_cleanse(&m_decrypt, sizeof(m_decrypt));
    mem_cleanse(m_chacha_key.data(), m_chacha_key.size());
}

// AES keys need both an encryption schedule and a decryption schedule, with bits computed as the
// key length times 8 (16 gives 128 and 32 gives 256). ChaCha20 needs 32 bytes, which are stored
// raw.
tl::expected<HeaderProtectionKey, Unspecified> header_protection_key_new(HeaderProtectionAlgorithm algorithm,
                                                                         std::span<const std::uint8_t> key) {
    HeaderProtectionKey out(algorithm);
    switch (algorithm) {
    case HeaderProtectionAlgorithm::Aes128:
    case HeaderProtectionAlgorithm::Aes256: {
        const std::size_t want = algorithm == HeaderProtectionAlgorithm::Aes128 ? 16 : 32;
        if (key.size() != want) return tl::unexpected(Unspecified{});
        const unsigned bits = static_cast<unsigned>(want * 8);
        if (aes_key_setup_encrypt(key.data(), bits, &out.m_encrypt) != 0 ||
            aes_key_setup_decrypt(key.data(), bits, &out.m_decrypt) != 0) {
            return tl::unexpected(Unspecified{});
        }
        break;
    }
    case HeaderProtectionAlgorithm::ChaCha20:
        if (key.size() != 32) return tl::unexpected(Unspecified{});
        std::memcpy(out.m_chacha_key.data(), key.data(), 32);
        break;
    }
    return out;
}

// For ChaCha20, the first four sample bytes form a little-endian block counter and the remaining
// twelve are the nonce. For example, a sample starting 01 00 00 00 gives counter 1. For AES, the
// sample is encrypted as one ECB block. Only the first 5 bytes of the result form the mask.
std::array<std::uint8_t, 5> header_protection_mask(const HeaderProtectionKey& key,
                                                   std::span<const std::uint8_t, 16> sample) {
    std::uint8_t block[16];
    if (key.m_algorithm == HeaderProtectionAlgorithm::ChaCha20) {
        const std::uint32_t counter =
            static_cast<std::uint32_t>(sample[0]) | (static_cast<std::uint32_t>(sample[1]) << 8) |
            (static_cast<std::uint32_t>(sample[2]) << 16) | (static_cast<std::uint32_t>(sample[3]) << 24);
        // The zero block is encrypted, so the output is the raw ChaCha20 keystream.
        std::memset(block, 0, sizeof(block));
        CRYPTO_chacha_20(block, block, sizeof(block), key.m_chacha_key.data(), sample.data() + 4, counter);
    } else {
        std::memcpy(block, sample.data(), 16);
        AES_ecb_encrypt(block, block, &key.m_encrypt, AES_ENCRYPT);
    }
    std::array<std::uint8_t, 5> mask;
    std::memcpy(mask.data(), block, 5);
    // The full 16-byte block is wiped once its 5 mask bytes have been copied out.
    mem_cleanse(block, sizeof(block));
    return mask;
}

}  // namespace qel::lc::wrap
