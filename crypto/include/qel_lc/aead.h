#pragma once

// Authenticated encryption with associated data: a constant descriptor per algorithm and key
// size, and a context that binds one to a key. The functions here check arguments, sizes and
// overlaps, dispatch to the descriptor and clear every output byte when an operation fails.

#include <cstddef>
#include <cstdint>

namespace qel::lc {

struct CBB;
struct CBS;
struct EVP_AEAD_CTX;

/** One AEAD algorithm; a constant after its getter first ran. */
struct EVP_AEAD {
    std::uint8_t key_length;
    std::uint8_t nonce_length;
    std::uint8_t overhead;
    std::uint8_t max_tag_length;
    std::uint16_t aead_id;
    int supports_extra_input;

    int (*init)(EVP_AEAD_CTX* ctx, const std::uint8_t* key, std::size_t key_len, std::size_t tag_len);
    int (*init_with_direction)(EVP_AEAD_CTX* ctx, const std::uint8_t* key, std::size_t key_len, std::size_t tag_len,
                               int direction);
    void (*cleanup)(EVP_AEAD_CTX* ctx);
    int (*open)(const EVP_AEAD_CTX* ctx, std::uint8_t* out, std::size_t* out_len, std::size_t max_out_len,
                const std::uint8_t* nonce, std::size_t nonce_len, const std::uint8_t* in, std::size_t in_len,
                const std::uint8_t* ad, std::size_t ad_len);
    int (*seal_detached)(const EVP_AEAD_CTX* ctx, std::uint8_t* out, std::uint8_t* out_tag, std::size_t* out_tag_len,
                         std::size_t max_out_tag_len, const std::uint8_t* nonce, std::size_t nonce_len,
                         const std::uint8_t* in, std::size_t in_len, const std::uint8_t* extra_in,
                         std::size_t extra_in_len, const std::uint8_t* ad, std::size_t ad_len);
    int (*open_detached)(const EVP_AEAD_CTX* ctx, std::uint8_t* out, const std::uint8_t* nonce, std::size_t nonce_len,
                         const std::uint8_t* in, std::size_t in_len, const std::uint8_t* in_tag, std::size_t in_tag_len,
                         const std::uint8_t* ad, std::size_t ad_len);
    int (*current_iv)(const EVP_AEAD_CTX* ctx, const std::uint8_t** out_iv, std::size_t* out_len);
    int (*tag_length)(const EVP_AEAD_CTX* ctx, std::size_t in_len, std::size_t extra_in_len);
    int (*state_to_der)(const EVP_AEAD_CTX* ctx, CBB* cbb);
    int (*state_from_der)(EVP_AEAD_CTX* ctx, CBS* cbs);
    int (*copy_state)(EVP_AEAD_CTX* dst, const EVP_AEAD_CTX* src);
};

inline constexpr std::size_t EVP_AEAD_MAX_STATE = 568;

/** A keyed AEAD. The descriptor's state lives in `state`; `tag_len` is fixed at initialisation. */
struct EVP_AEAD_CTX {
    const EVP_AEAD* descriptor;
    union {
        std::uint8_t opaque[EVP_AEAD_MAX_STATE];
        std::uint64_t alignment;
    } state;
    std::uint8_t tag_len;
};
static_assert(offsetof(EVP_AEAD_CTX, state) == 8 && sizeof(EVP_AEAD_CTX) == 584, "the AEAD state's layout is fixed");

inline constexpr int EVP_AEAD_DIRECTION_OPEN = 0;
inline constexpr int EVP_AEAD_DIRECTION_SEAL = 1;

/** Reasons of library 30 (ciphers and AEADs). */
namespace cipher_reason {
inline constexpr int BAD_DECRYPT = 101;
inline constexpr int BAD_KEY_LENGTH = 102;
inline constexpr int BUFFER_TOO_SMALL = 103;
inline constexpr int CTRL_NOT_IMPLEMENTED = 104;
inline constexpr int INVALID_NONCE_SIZE = 111;
inline constexpr int INVALID_OPERATION = 112;
inline constexpr int OUTPUT_ALIASES_INPUT = 115;
inline constexpr int TAG_TOO_LARGE = 116;
inline constexpr int TOO_LARGE = 117;
inline constexpr int UNSUPPORTED_KEY_SIZE = 120;
inline constexpr int UNSUPPORTED_NONCE_SIZE = 121;
inline constexpr int NO_DIRECTION_SET = 124;
inline constexpr int INVALID_NONCE = 125;
inline constexpr int SERIALIZATION_INVALID_EVP_AEAD_CTX = 141;
}  // namespace cipher_reason

void evp_aead_ctx_zero(EVP_AEAD_CTX* ctx);
int evp_aead_ctx_init_with_direction(EVP_AEAD_CTX* ctx, const EVP_AEAD* aead, const std::uint8_t* key,
                                     std::size_t key_len, std::size_t tag_len, int direction);
int evp_aead_ctx_init(EVP_AEAD_CTX* ctx, const EVP_AEAD* aead, const std::uint8_t* key, std::size_t key_len,
                      std::size_t tag_len, void* unused);
void evp_aead_ctx_cleanup(EVP_AEAD_CTX* ctx);
void evp_aead_ctx_free(EVP_AEAD_CTX* ctx);

int evp_aead_ctx_seal(const EVP_AEAD_CTX* ctx, std::uint8_t* out, std::size_t* out_len, std::size_t max_out_len,
                      const std::uint8_t* nonce, std::size_t nonce_len, const std::uint8_t* in, std::size_t in_len,
                      const std::uint8_t* ad, std::size_t ad_len);
int evp_aead_ctx_seal_detached(const EVP_AEAD_CTX* ctx, std::uint8_t* out, std::uint8_t* out_tag,
                               std::size_t* out_tag_len, std::size_t max_out_tag_len, const std::uint8_t* nonce,
                               std::size_t nonce_len, const std::uint8_t* in, std::size_t in_len,
                               const std::uint8_t* extra_in, std::size_t extra_in_len, const std::uint8_t* ad,
                               std::size_t ad_len);
int evp_aead_ctx_open_detached(const EVP_AEAD_CTX* ctx, std::uint8_t* out, const std::uint8_t* nonce,
                               std::size_t nonce_len, const std::uint8_t* in, std::size_t in_len,
                               const std::uint8_t* in_tag, std::size_t in_tag_len, const std::uint8_t* ad,
                               std::size_t ad_len);
int EVP_AEAD_CTX_open(const EVP_AEAD_CTX* ctx, std::uint8_t* out, std::size_t* out_len, std::size_t max_out_len,
                      const std::uint8_t* nonce, std::size_t nonce_len, const std::uint8_t* in, std::size_t in_len,
                      const std::uint8_t* ad, std::size_t ad_len);

/**
 * Whether a detached seal's tag buffer of `max_out_tag_len` bytes holds the sealed extra input and
 * the tag: 1, or 0 with TOO_LARGE (the sum overflows) or BUFFER_TOO_SMALL recorded.
 */
int aead_check_tag_room(std::size_t extra_in_len, std::size_t tag_len, std::size_t max_out_tag_len);

/** Copies the whole state area and the tag length (the descriptor pointer stays); returns 1. */
int aead_state_copy(EVP_AEAD_CTX* dst, const EVP_AEAD_CTX* src);

const EVP_AEAD* aead_aes_128_gcm();
const EVP_AEAD* aead_aes_256_gcm();
const EVP_AEAD* aead_aes_128_gcm_tls12();
const EVP_AEAD* aead_aes_256_gcm_tls12();
const EVP_AEAD* aead_aes_128_gcm_tls13();
const EVP_AEAD* aead_aes_256_gcm_tls13();
const EVP_AEAD* aead_chacha20_poly1305();

}  // namespace qel::lc
