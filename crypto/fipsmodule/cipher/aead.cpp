// The AEAD interface: argument, size and overlap checks around the descriptors' operations, and
// the clearing of every output byte after a failure, so that no unauthenticated plaintext or
// partial ciphertext reaches a caller.

#include <cstring>

#include "crypto/internal.h"
#include "qel_lc/aead.h"

namespace qel::lc {

namespace {

// Treats each pointer as the half-open address range [p, p+len); two ranges share a byte exactly
// when each starts before the other ends. An empty range never overlaps anything, so a zero-length
// input or output passes every aliasing check. Example: a at 100 with length 10 and b at 105 with
// length 10 overlap, because 100 < 115 and 105 < 110.
inline bool ranges_overlap(const std::uint8_t* a, std::size_t a_len, const std::uint8_t* b, std::size_t b_len) {
    if (a_len == 0 || b_len == 0) return false;
    const auto a0 = reinterpret_cast<std::uintptr_t>(a), b0 = reinterpret_cast<std::uintptr_t>(b);
    return a0 < b0 + b_len && b0 < a0 + a_len;
}

// Identical start (in place) or no common byte.
inline bool acceptable(const std::uint8_t* out, std::size_t out_len, const std::uint8_t* in, std::size_t in_len) {
    // Exact in-place use (out == in) is accepted even when both lengths are non-zero. A shifted
    // overlap, such as out starting one byte past in, is refused.
    return out == in || !ranges_overlap(out, out_len, in, in_len);
}

// Zeroes an output after a failure. When the output overlaps the caller's input (a refused
// partial overlap), the bytes that belong to the input are left alone: nothing was written there
// and the caller's data must survive the refusal.
void clear_output(std::uint8_t* out, std::size_t out_len, const std::uint8_t* in, std::size_t in_len) {
    // A null or empty output has nothing to clear.
    if (out == nullptr || out_len == 0) return;
    // Uses the same test as acceptable: an in-place or disjoint output is wiped whole.
    if (out == in || !ranges_overlap(out, out_len, in, in_len)) {
        std::memset(out, 0, out_len);
        return;
    }
    const auto o = reinterpret_cast<std::uintptr_t>(out), i = reinterpret_cast<std::uintptr_t>(in);
    // Walks the output byte by byte and zeroes only the addresses outside [in, in+in_len).
    // Example: with out at 100 of length 20 and in at 110 of length 20, bytes 100..109 are zeroed
    // and 110..119 are kept.
    for (std::size_t k = 0; k < out_len; ++k) {
        const std::uintptr_t p = o + k;
        if (p < i || p >= i + in_len) out[k] = 0;
    }
}

}  // namespace

// Zeroes every byte and then sets the descriptor explicitly, so cleanup on a freshly zeroed
// context returns early without calling into any descriptor.
void evp_aead_ctx_zero(EVP_AEAD_CTX* ctx) {
    std::memset(ctx, 0, sizeof(*ctx));
    ctx->descriptor = nullptr;
}

int evp_aead_ctx_init_with_direction(EVP_AEAD_CTX* ctx, const EVP_AEAD* aead, const std::uint8_t* key,
                                     std::size_t key_len, std::size_t tag_len, int direction) {
    // The key length is checked against the descriptor before any state is touched. On every
    // failure the descriptor is left null, so a later cleanup does nothing.
    if (key_len != aead->key_length) {
        QEL_LC_PUT_ERROR(lib::CIPHER, cipher_reason::UNSUPPORTED_KEY_SIZE);
        ctx->descriptor = nullptr;
        return 0;
    }
    ctx->descriptor = aead;
    int ok;
    // A descriptor with a direction-free init takes precedence, and direction is then ignored.
    // Only descriptors without one receive it through init_with_direction.
    if (aead->init != nullptr) {
        ok = aead->init(ctx, key, key_len, tag_len);
    } else {
        ok = aead->init_with_direction(ctx, key, key_len, tag_len, direction);
    }
    if (!ok) ctx->descriptor = nullptr;
    return ok;
}

// Accepts only descriptors that have a direction-free init. The OPEN direction passed on is
// therefore never used, and the trailing pointer argument is ignored.
int evp_aead_ctx_init(EVP_AEAD_CTX* ctx, const EVP_AEAD* aead, const std::uint8_t* key, std::size_t key_len,
                      std::size_t tag_len, void*) {
    if (aead->init == nullptr) {
        QEL_LC_PUT_ERROR(lib::CIPHER, cipher_reason::NO_DIRECTION_SET);
        ctx->descriptor = nullptr;
        return 0;
    }
    return evp_aead_ctx_init_with_direction(ctx, aead, key, key_len, tag_len, EVP_AEAD_DIRECTION_OPEN);
}

// Can be called repeatedly: after the descriptor's cleanup runs, the descriptor is reset to null,
// so a second call returns at once.
void evp_aead_ctx_cleanup(EVP_AEAD_CTX* ctx) {
    if (ctx->descriptor == nullptr) return;
    if (ctx->descriptor->cleanup != nullptr) ctx->descriptor->cleanup(ctx);
    ctx->descriptor = nullptr;
}

void evp_aead_ctx_free(EVP_AEAD_CTX* ctx) {
    // Accepts null. The per-descriptor state is cleaned up before the context memory is freed.
    if (ctx == nullptr) return;
    evp_aead_ctx_cleanup(ctx);
    OPENSSL_free(ctx);
}

int evp_aead_ctx_seal(const EVP_AEAD_CTX* ctx, std::uint8_t* out, std::size_t* out_len, std::size_t max_out_len,
                      const std::uint8_t* nonce, std::size_t nonce_len, const std::uint8_t* in, std::size_t in_len,
                      const std::uint8_t* ad, std::size_t ad_len) {
    std::size_t tag_len = 0;
    // Checks run in order, and the first one catches unsigned wraparound. Example: in_len =
    // SIZE_MAX - 3 with overhead 16 wraps to 12, which is below in_len, so the call fails with
    // TOO_LARGE.
    if (in_len + ctx->descriptor->overhead < in_len) {
        QEL_LC_PUT_ERROR(lib::CIPHER, cipher_reason::TOO_LARGE);
    } else if (max_out_len < in_len) {
        QEL_LC_PUT_ERROR(lib::CIPHER, cipher_reason::BUFFER_TOO_SMALL);
    } else if (!acceptable(out, max_out_len, in, in_len)) {
        QEL_LC_PUT_ERROR(lib::CIPHER, cipher_reason::OUTPUT_ALIASES_INPUT);
    } else if (ctx->descriptor->seal_detached(ctx, out, out + in_len, &tag_len, max_out_len - in_len, nonce, nonce_len,
                                              in, in_len, nullptr, 0, ad, ad_len)) {
        *out_len = in_len + tag_len;
        return 1;
    }
    // Every failure path ends here. The whole output capacity is cleared, except bytes shared with
    // the input, and *out_len is set to 0.
    clear_output(out, max_out_len, in, in_len);
    *out_len = 0;
    return 0;
}

int evp_aead_ctx_seal_detached(const EVP_AEAD_CTX* ctx, std::uint8_t* out, std::uint8_t* out_tag,
                               std::size_t* out_tag_len, std::size_t max_out_tag_len, const std::uint8_t* nonce,
                               std::size_t nonce_len, const std::uint8_t* in, std::size_t in_len,
                               const std::uint8_t* extra_in, std::size_t extra_in_len, const std::uint8_t* ad,
                               std::size_t ad_len) {
    // Three separate rules apply. Ciphertext and plaintext may coincide exactly. The tag buffer
    // must share no byte with either of them.
    if (!acceptable(out, in_len, in, in_len) || ranges_overlap(out, in_len, out_tag, max_out_tag_len) ||
        ranges_overlap(in, in_len, out_tag, max_out_tag_len)) {
        QEL_LC_PUT_ERROR(lib::CIPHER, cipher_reason::OUTPUT_ALIASES_INPUT);
    } else if (extra_in_len != 0 && !ctx->descriptor->supports_extra_input) {
        QEL_LC_PUT_ERROR(lib::CIPHER, cipher_reason::INVALID_OPERATION);
    } else if (ctx->descriptor->seal_detached(ctx, out, out_tag, out_tag_len, max_out_tag_len, nonce, nonce_len, in,
                                              in_len, extra_in, extra_in_len, ad, ad_len)) {
        return 1;
    }
    clear_output(out, in_len, in, in_len);
    // The tag buffer is cleared over its full capacity, not just the bytes that were written.
    clear_output(out_tag, max_out_tag_len, in, in_len);
    *out_tag_len = 0;
    return 0;
}

int evp_aead_ctx_open_detached(const EVP_AEAD_CTX* ctx, std::uint8_t* out, const std::uint8_t* nonce,
                               std::size_t nonce_len, const std::uint8_t* in, std::size_t in_len,
                               const std::uint8_t* in_tag, std::size_t in_tag_len, const std::uint8_t* ad,
                               std::size_t ad_len) {
    if (!acceptable(out, in_len, in, in_len)) {
        QEL_LC_PUT_ERROR(lib::CIPHER, cipher_reason::OUTPUT_ALIASES_INPUT);
    } else if (ctx->descriptor->open_detached == nullptr) {
        // Chosen when the descriptor has no open_detached.
        QEL_LC_PUT_ERROR(lib::CIPHER, cipher_reason::CTRL_NOT_IMPLEMENTED);
    } else if (ctx->descriptor->open_detached(ctx, out, nonce, nonce_len, in, in_len, in_tag, in_tag_len, ad, ad_len)) {
        return 1;
    }
    clear_output(out, in_len, in, in_len);
    return 0;
}

int EVP_AEAD_CTX_open(const EVP_AEAD_CTX* ctx, std::uint8_t* out, std::size_t* out_len, std::size_t max_out_len,
                      const std::uint8_t* nonce, std::size_t nonce_len, const std::uint8_t* in, std::size_t in_len,
                      const std::uint8_t* ad, std::size_t ad_len) {
    if (!acceptable(out, max_out_len, in, in_len)) {
        QEL_LC_PUT_ERROR(lib::CIPHER, cipher_reason::OUTPUT_ALIASES_INPUT);
    } else if (ctx->descriptor->open != nullptr) {
        if (ctx->descriptor->open(ctx, out, out_len, max_out_len, nonce, nonce_len, in, in_len, ad, ad_len)) {
            return 1;
        }
    } else {
        QEL_LC_ASSERT(ctx->tag_len);
        const std::size_t tag_len = ctx->tag_len;
        // Example: with tag_len 16 and in_len 40, the ciphertext is in[0,24), the tag is
        // in[24,40), and max_out_len must be at least 24. An in_len of 10 fails with BAD_DECRYPT.
        if (in_len < tag_len) {
            QEL_LC_PUT_ERROR(lib::CIPHER, cipher_reason::BAD_DECRYPT);
        } else if (max_out_len < in_len - tag_len) {
            QEL_LC_PUT_ERROR(lib::CIPHER, cipher_reason::BUFFER_TOO_SMALL);
        } else {
            const std::size_t plain_len = in_len - tag_len;
            if (evp_aead_ctx_open_detached(ctx, out, nonce, nonce_len, in, plain_len, in + plain_len, tag_len, ad,
                                           ad_len)) {
                *out_len = plain_len;
                return 1;
            }
        }
    }
    // Also reached after a failed nested open_detached, which cleared only plain_len bytes. This
    // call clears the rest of the capacity as well.
    clear_output(out, max_out_len, in, in_len);
    *out_len = 0;
    return 0;
}

// extra_in is encrypted into the tag buffer ahead of the tag, so that buffer must hold
// extra_in_len + tag_len bytes. The sum is checked for wraparound first.
int aead_check_tag_room(std::size_t extra_in_len, std::size_t tag_len, std::size_t max_out_tag_len) {
    if (extra_in_len + tag_len < tag_len) {
        QEL_LC_PUT_ERROR(lib::CIPHER, cipher_reason::TOO_LARGE);
        return 0;
    }
    if (max_out_tag_len < extra_in_len + tag_len) {
        QEL_LC_PUT_ERROR(lib::CIPHER, cipher_reason::BUFFER_TOO_SMALL);
        return 0;
    }
    return 1;
}

// Copies the opaque state bytes and the tag length but leaves dst->descriptor as it was. It always
// succeeds.
int aead_state_copy(EVP_AEAD_CTX* dst, const EVP_AEAD_CTX* src) {
    std::memcpy(&dst->state, &src->state, sizeof(dst->state));
    dst->tag_len = src->tag_len;
    return 1;
}

}  // namespace qel::lc
