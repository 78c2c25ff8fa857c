// ChaCha20-Poly1305: the descriptor, the checks, the extra input encrypted into the tag area, and
// two paths — a portable one that encrypts and then authenticates, and the stitched kernels that
// do both in one pass (AVX2 with BMI2, else SSE).

#include "crypto/cipher_extra/e_chacha20poly1305.h"

#include <cstring>

#include "crypto/chacha/chacha.h"
#include "crypto/cpu/cpu.h"
#include "crypto/internal.h"
#include "qel_lc/aead.h"

namespace qel::lc {

namespace {

// Every block counter of a message stays within 32 bits.
constexpr std::uint64_t MAX_IN_LEN = 64 * ((std::uint64_t{1} << 32) - 1);

// Source of the zero padding; at most 15 bytes are ever taken from it.
const std::uint8_t ZEROS[16] = {};

// Absorbs data, then zeros up to the next multiple of 16. Length 13 gets 3 zero bytes, and lengths
// 0 and 32 get none.
void absorb_padded(poly1305_context* poly, const std::uint8_t* data, std::size_t len) {
    poly1305_absorb(poly, data, len);
    if (len % 16 != 0) poly1305_absorb(poly, ZEROS, 16 - len % 16);
}

// Builds the final Poly1305 block: the AD length and then the ciphertext length, each as a 64-bit
// little-endian number.
void absorb_lengths(poly1305_context* poly, std::uint64_t ad_len, std::uint64_t ct_len) {
    std::uint8_t lengths[16];
    for (int i = 0; i < 8; ++i) {
        lengths[i] = static_cast<std::uint8_t>(ad_len >> (8 * i));
        lengths[8 + i] = static_cast<std::uint8_t>(ct_len >> (8 * i));
    }
    poly1305_absorb(poly, lengths, 16);
}

// Encrypting 32 zero bytes with block counter 0 yields the first 32 keystream bytes; these become
// the one-time Poly1305 key. Block 0 is used up this way, which is why the message is encrypted
// from counter 1.
void poly_key(poly1305_context* poly, const std::uint8_t key[32], const std::uint8_t nonce[12]) {
    std::uint8_t block0[32] = {};
    CRYPTO_chacha_20(block0, block0, sizeof(block0), key, nonce, 0);
    poly1305_key_setup(poly, block0);
    // The one-time key is wiped from the stack once the context holds it.
    mem_cleanse(block0, sizeof(block0));
}

// Lives in the context's opaque state area; the 32-byte key is all the AEAD keeps between calls.
struct chapoly_state {
    std::uint8_t key[32];
};

int chapoly_set_key(EVP_AEAD_CTX* ctx, const std::uint8_t* key, std::size_t key_len, std::size_t tag_len) {
    // A requested tag length of 0 means the full 16 bytes. Shorter lengths keep a prefix of the
    // full tag, since seal copies only tag_len bytes of it.
    if (tag_len == 0) tag_len = 16;
    // The tag length is checked before the key length, so a bad tag length reports TOO_LARGE even
    // if the key is also wrong. A wrong key length returns 0 without pushing an error.
    if (tag_len > 16) {
        QEL_LC_PUT_ERROR(lib::CIPHER, cipher_reason::TOO_LARGE);
        return 0;
    }
    if (key_len != 32) return 0;
    std::memcpy(reinterpret_cast<chapoly_state*>(ctx->state.opaque)->key, key, 32);
    // tag_len is at most 16 by this point, so it fits the byte field.
    ctx->tag_len = static_cast<std::uint8_t>(tag_len);
    return 1;
}

// set_key only copies the key into the context's own storage and allocates nothing, so there is
// nothing here to free.
void chapoly_release(EVP_AEAD_CTX*) {}

const std::uint8_t* key_of(const EVP_AEAD_CTX* ctx) {
    return reinterpret_cast<const chapoly_state*>(ctx->state.opaque)->key;
}

int chapoly_seal_detached(const EVP_AEAD_CTX* ctx, std::uint8_t* out, std::uint8_t* out_tag, std::size_t* out_tag_len,
                          std::size_t max_out_tag_len, const std::uint8_t* nonce, std::size_t nonce_len,
                          const std::uint8_t* in, std::size_t in_len, const std::uint8_t* extra_in,
                          std::size_t extra_in_len, const std::uint8_t* ad, std::size_t ad_len) {
    const std::size_t tag_len = ctx->tag_len;
    // Every check runs before any output or extra ciphertext is written, so a refused call leaves
    // out and out_tag untouched.
    if (!aead_check_tag_room(extra_in_len, tag_len, max_out_tag_len)) return 0;
    if (nonce_len != 12) {
        QEL_LC_PUT_ERROR(lib::CIPHER, cipher_reason::UNSUPPORTED_NONCE_SIZE);
        return 0;
    }
    // MAX_IN_LEN is 64 · (2^32 - 1) bytes, the amount blocks 1 through 2^32 - 1 can cover. Longer
    // messages are refused rather than letting the block counter wrap.
    if (in_len >= MAX_IN_LEN) {
        QEL_LC_PUT_ERROR(lib::CIPHER, cipher_reason::TOO_LARGE);
        return 0;
    }
    const std::uint8_t* key = key_of(ctx);
    if (extra_in_len != 0) {
        // The extra input continues the message's key stream.
        std::uint32_t counter = static_cast<std::uint32_t>(1 + in_len / 64);
        std::size_t offset = in_len % 64;
        std::uint8_t block[64];
        std::memset(block, 0, sizeof(block));
        CRYPTO_chacha_20(block, block, 64, key, nonce, counter);
        for (std::size_t done = 0; done < extra_in_len; ++done) {
            // Once a keystream block is used up, the next one is generated with the incremented
            // counter.
            if (offset == 64) {
                std::memset(block, 0, sizeof(block));
                CRYPTO_chacha_20(block, block, 64, key, nonce, ++counter);
                offset = 0;
            }
            // The extra ciphertext fills the front of out_tag, and the tag is appended after it
            // below, so the tag can cover the extra ciphertext.
            out_tag[done] = extra_in[done] ^ block[offset++];
        }
        mem_cleanse(block, sizeof(block));
    }
    std::uint8_t tag[16];
    // A non-null kernel pair means the stitched path, which encrypts and hashes in one pass. The
    // generic choice has a null pair and takes the portable branch.
    if (const chapoly_kernels* kernels = chapoly_choose().impl) {
        chapoly_seal_block block;
        std::memcpy(block.key, key, 32);
        block.counter = 0;
        std::memcpy(block.nonce, nonce, 12);
        // The extra input is already encrypted in out_tag, so the kernel only hashes it as further
        // ciphertext.
        block.extra_ciphertext = out_tag;
        block.extra_ciphertext_len = extra_in_len;
        chapoly_seal_stitched(*kernels, out, in, in_len, ad, ad_len, &block);
        // chapoly_seal_stitched leaves the tag in the first 16 bytes of block.key, overwriting
        // that part of the key, and the whole block is wiped next.
        std::memcpy(tag, block.key, 16);
        mem_cleanse(&block, sizeof(block));
    } else {
        // The portable path encrypts first, with counter 1 after the Poly1305 block, because the
        // tag is computed over the ciphertext it produces.
        CRYPTO_chacha_20(out, in, in_len, key, nonce, 1);
        chapoly_compute_tag(tag, key, nonce, ad, ad_len, out, in_len, out_tag, extra_in_len);
    }
    // Only tag_len bytes are written, so an 8-byte context emits the first 8 bytes of the same
    // 16-byte tag.
    std::memcpy(out_tag + extra_in_len, tag, tag_len);
    *out_tag_len = extra_in_len + tag_len;
    mem_cleanse(tag, sizeof(tag));
    return 1;
}

int chapoly_open_detached(const EVP_AEAD_CTX* ctx, std::uint8_t* out, const std::uint8_t* nonce, std::size_t nonce_len,
                          const std::uint8_t* in, std::size_t in_len, const std::uint8_t* in_tag,
                          std::size_t in_tag_len, const std::uint8_t* ad, std::size_t ad_len) {
    if (nonce_len != 12) {
        QEL_LC_PUT_ERROR(lib::CIPHER, cipher_reason::UNSUPPORTED_NONCE_SIZE);
        return 0;
    }
    // The tag length must equal the context's exactly; a 16-byte tag on an 8-byte context is
    // refused before any decryption.
    if (in_tag_len != ctx->tag_len) {
        QEL_LC_PUT_ERROR(lib::CIPHER, cipher_reason::BAD_DECRYPT);
        return 0;
    }
    if (in_len >= MAX_IN_LEN) {
        QEL_LC_PUT_ERROR(lib::CIPHER, cipher_reason::TOO_LARGE);
        return 0;
    }
    const std::uint8_t* key = key_of(ctx);
    std::uint8_t tag[16];
    if (const chapoly_kernels* kernels = chapoly_choose().impl) {
        chapoly_open_block block;
        std::memcpy(block.key, key, 32);
        block.counter = 0;
        std::memcpy(block.nonce, nonce, 12);
        chapoly_open_stitched(*kernels, out, in, in_len, ad, ad_len, &block);
        std::memcpy(tag, block.key, 16);
        mem_cleanse(&block, sizeof(block));
    } else {
        // The portable path computes the tag before decrypting. When out == in, decryption
        // overwrites the ciphertext, so hashing afterwards would hash plaintext. Opening takes no
        // extra input, so its tag covers only the ciphertext.
        chapoly_compute_tag(tag, key, nonce, ad, ad_len, in, in_len, nullptr, 0);
        CRYPTO_chacha_20(out, in, in_len, key, nonce, 1);
    }
    // mem_ct_compare runs in constant time over the first tag_len bytes of the computed tag. The
    // tag is wiped before the result is acted on.
    const int equal = mem_ct_compare(tag, in_tag, ctx->tag_len) == 0;
    mem_cleanse(tag, sizeof(tag));
    // On a mismatch the call reports BAD_DECRYPT; out has already been written with the decryption
    // at this point.
    if (!equal) {
        QEL_LC_PUT_ERROR(lib::CIPHER, cipher_reason::BAD_DECRYPT);
        return 0;
    }
    return 1;
}

// An overhead of 16 is the full tag length. One-shot open is left null, so the interface splits
// the trailing tag off and calls open_detached.
const EVP_AEAD CHACHA20_POLY1305 = {
    32,  // key_length
    12,  // nonce_length
    16,  // overhead
    16,  // max_tag_length
    5,   // aead_id
    1,   // supports_extra_input
    chapoly_set_key,
    nullptr,  // init_with_direction
    chapoly_release,
    nullptr,  // open: the interface splits the tag off
    chapoly_seal_detached,
    chapoly_open_detached,
    nullptr,  // current_iv
    nullptr,  // tag_length
    nullptr,  // state_to_der
    nullptr,  // state_from_der
    aead_state_copy,
};

}  // namespace

// Poly1305 input order: AD padded to 16 bytes, the ciphertext and the extra ciphertext as one run,
// zero padding for that combined length, then the length block. For 20 ciphertext and 5 extra
// bytes, 25 bytes get 7 zero bytes of padding and the length block records 25.
void chapoly_compute_tag(std::uint8_t tag[16], const std::uint8_t key[32], const std::uint8_t nonce[12],
                         const std::uint8_t* ad, std::size_t ad_len, const std::uint8_t* ciphertext,
                         std::size_t ciphertext_len, const std::uint8_t* extra_ciphertext,
                         std::size_t extra_ciphertext_len) {
    poly1305_context poly;
    poly_key(&poly, key, nonce);
    absorb_padded(&poly, ad, ad_len);
    // The ciphertext is not padded on its own; its unpadded end runs straight into the extra
    // ciphertext, as if both were one message.
    poly1305_absorb(&poly, ciphertext, ciphertext_len);
    poly1305_absorb(&poly, extra_ciphertext, extra_ciphertext_len);
    // The padding counts the ciphertext and the extra ciphertext together.
    const std::uint64_t total = ciphertext_len + extra_ciphertext_len;
    if (total % 16 != 0) poly1305_absorb(&poly, ZEROS, 16 - total % 16);
    absorb_lengths(&poly, ad_len, ciphertext_len + extra_ciphertext_len);
    poly1305_emit_tag(&poly, tag);
}

#if defined(__x86_64__)
// Each table pairs one seal and one open entry point; chapoly_choose hands out one of these by
// address.
const chapoly_kernels chapoly_avx512ifma_kernels = {chacha20_poly1305_seal_avx512ifma,
                                                    chacha20_poly1305_open_avx512ifma};
const chapoly_kernels chapoly_avx512_kernels = {chacha20_poly1305_seal_avx512, chacha20_poly1305_open_avx512};
const chapoly_kernels chapoly_avx2_kernels = {chacha20_poly1305_seal_avx2, chacha20_poly1305_open_avx2};
const chapoly_kernels chapoly_sse_kernels = {chacha20_poly1305_seal_sse, chacha20_poly1305_open_sse};
#endif

// The tests run in order and the first match wins. SSE4.1 gates every stitched pair, so clearing
// it gives "generic" even when AVX2 and BMI2 are present. Off x86_64 the result is always
// "generic" with a null pair.
cpu::choice<const chapoly_kernels*> chapoly_choose() {
    using cpu::feature;
#if defined(__x86_64__)
    if (cpu::has(feature::sse41)) {
        // The IFMA pair is tried before the plain AVX-512 pair, and both need AVX2 and BMI2 as
        // well. Without BMI2 the choice drops straight to "sse", even when AVX2 is present.
        if (cpu::has(feature::avx512f, feature::avx512ifma, feature::avx2, feature::bmi2)) {
            return {&chapoly_avx512ifma_kernels, "avx512ifma"};
        }
        if (cpu::has(feature::avx512f, feature::avx2, feature::bmi2)) return {&chapoly_avx512_kernels, "avx512"};
        if (cpu::has(feature::avx2, feature::bmi2)) return {&chapoly_avx2_kernels, "avx2"};
        return {&chapoly_sse_kernels, "sse"};
    }
#endif
    return {nullptr, "generic"};
}

// Calls the seal kernel with the block's key, nonce and extra ciphertext, then writes the tag into
// the first 16 bytes of block->key. block->counter is not read here.
void chapoly_seal_stitched(const chapoly_kernels& kernels, std::uint8_t* out, const std::uint8_t* in,
                           std::size_t in_len, const std::uint8_t* ad, std::size_t ad_len, chapoly_seal_block* block) {
    std::uint8_t tag[16];
    kernels.seal(out, in, in_len, ad, ad_len, block->key, block->nonce, block->extra_ciphertext,
                 block->extra_ciphertext_len, tag);
    // Marks the extra ciphertext as consumed by moving the pointer past it and zeroing its length.
    block->extra_ciphertext += block->extra_ciphertext_len;
    block->extra_ciphertext_len = 0;
    std::memcpy(block->key, tag, 16);
    mem_cleanse(tag, sizeof(tag));
}

// The same as the seal wrapper without extra input: the kernel's tag replaces the first 16 bytes
// of block->key.
void chapoly_open_stitched(const chapoly_kernels& kernels, std::uint8_t* out, const std::uint8_t* in,
                           std::size_t in_len, const std::uint8_t* ad, std::size_t ad_len, chapoly_open_block* block) {
    std::uint8_t tag[16];
    kernels.open(out, in, in_len, ad, ad_len, block->key, block->nonce, tag);
    std::memcpy(block->key, tag, 16);
    mem_cleanse(tag, sizeof(tag));
}

// Returns the address of the single static descriptor.
const EVP_AEAD* aead_chacha20_poly1305() { return &CHACHA20_POLY1305; }

}  // namespace qel::lc
