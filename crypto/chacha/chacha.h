#pragma once

// ChaCha20 (RFC 8439, 32-bit block counter, 96-bit nonce) and the Poly1305 one-time
// authenticator. ChaCha20 runs on one of five kernels chosen per call by length and capability
// bits; Poly1305 is the scalar 44/44/42-bit evaluation.

#include <cstddef>
#include <cstdint>

#include "crypto/cpu/cpu.h"

namespace qel::lc {

/**
 * out = in XOR the key stream of (key, nonce) from block `counter`. `out` is `in` or does not
 * overlap it at all; a partial overlap ends the process. The stream continues with block 0 of the
 * same nonce after block 2^32 - 1.
 */
void CRYPTO_chacha_20(std::uint8_t* out, const std::uint8_t* in, std::size_t in_len, const std::uint8_t key[32],
                      const std::uint8_t nonce[12], std::uint32_t counter);

/** A ChaCha20 kernel: len bytes from the counter block (word 0 the counter, words 1-3 the nonce). */
using chacha_kernel_fn = void (*)(std::uint8_t* out, const std::uint8_t* in, std::size_t len,
                                  const std::uint32_t key[8], const std::uint32_t counter[4]);

void chacha20_ctr32_integer(std::uint8_t* out, const std::uint8_t* in, std::size_t len, const std::uint32_t key[8],
                            const std::uint32_t counter[4]);
void chacha20_ctr32_ssse3(std::uint8_t* out, const std::uint8_t* in, std::size_t len, const std::uint32_t key[8],
                          const std::uint32_t counter[4]);
void chacha20_ctr32_ssse3_4x(std::uint8_t* out, const std::uint8_t* in, std::size_t len, const std::uint32_t key[8],
                             const std::uint32_t counter[4]);
void chacha20_ctr32_avx2(std::uint8_t* out, const std::uint8_t* in, std::size_t len, const std::uint32_t key[8],
                         const std::uint32_t counter[4]);
void chacha20_ctr32_avx512(std::uint8_t* out, const std::uint8_t* in, std::size_t len, const std::uint32_t key[8],
                           const std::uint32_t counter[4]);

/**
 * The stitched ChaCha20-Poly1305 passes (x86-64 with AVX2 and BMI2): encryption from block 1 and
 * the RFC 8439 tag over AD, ciphertext and (sealing) the extra ciphertext, in one pass.
 */
void chacha20_poly1305_seal_avx2(std::uint8_t* out, const std::uint8_t* in, std::size_t in_len, const std::uint8_t* ad,
                                 std::size_t ad_len, const std::uint8_t key[32], const std::uint8_t nonce[12],
                                 const std::uint8_t* extra, std::size_t extra_len, std::uint8_t tag[16]);
void chacha20_poly1305_open_avx2(std::uint8_t* out, const std::uint8_t* in, std::size_t in_len, const std::uint8_t* ad,
                                 std::size_t ad_len, const std::uint8_t key[32], const std::uint8_t nonce[12],
                                 std::uint8_t tag[16]);

/** The same passes sixteen ChaCha20 blocks at a time (x86-64 with AVX-512 F, AVX2 and BMI2). */
void chacha20_poly1305_seal_avx512(std::uint8_t* out, const std::uint8_t* in, std::size_t in_len,
                                   const std::uint8_t* ad, std::size_t ad_len, const std::uint8_t key[32],
                                   const std::uint8_t nonce[12], const std::uint8_t* extra, std::size_t extra_len,
                                   std::uint8_t tag[16]);
void chacha20_poly1305_open_avx512(std::uint8_t* out, const std::uint8_t* in, std::size_t in_len,
                                   const std::uint8_t* ad, std::size_t ad_len, const std::uint8_t key[32],
                                   const std::uint8_t nonce[12], std::uint8_t tag[16]);

/**
 * The same passes with Poly1305 on eight lanes of AVX-512 IFMA beside the sixteen ChaCha20 blocks
 * (x86-64 with AVX-512 F and IFMA, AVX2 and BMI2).
 */
void chacha20_poly1305_seal_avx512ifma(std::uint8_t* out, const std::uint8_t* in, std::size_t in_len,
                                       const std::uint8_t* ad, std::size_t ad_len, const std::uint8_t key[32],
                                       const std::uint8_t nonce[12], const std::uint8_t* extra, std::size_t extra_len,
                                       std::uint8_t tag[16]);
void chacha20_poly1305_open_avx512ifma(std::uint8_t* out, const std::uint8_t* in, std::size_t in_len,
                                       const std::uint8_t* ad, std::size_t ad_len, const std::uint8_t key[32],
                                       const std::uint8_t nonce[12], std::uint8_t tag[16]);

/** The same passes with SSE vectors, four ChaCha20 blocks at a time (x86-64 with SSE4.1). */
void chacha20_poly1305_seal_sse(std::uint8_t* out, const std::uint8_t* in, std::size_t in_len, const std::uint8_t* ad,
                                std::size_t ad_len, const std::uint8_t key[32], const std::uint8_t nonce[12],
                                const std::uint8_t* extra, std::size_t extra_len, std::uint8_t tag[16]);
void chacha20_poly1305_open_sse(std::uint8_t* out, const std::uint8_t* in, std::size_t in_len, const std::uint8_t* ad,
                                std::size_t ad_len, const std::uint8_t key[32], const std::uint8_t nonce[12],
                                std::uint8_t tag[16]);

/**
 * The kernel CRYPTO_chacha_20 uses for one call of `chunk` bytes on this processor, and its name:
 * "avx512", "avx2", "ssse3_4x", "ssse3" or "integer".
 */
cpu::choice<chacha_kernel_fn> chacha_choose_kernel(std::size_t chunk);

/** A Poly1305 context: opaque, 512 bytes, provided by the caller. */
struct poly1305_context {
    alignas(64) std::uint8_t opaque[512];
};

void poly1305_key_setup(poly1305_context* ctx, const std::uint8_t key[32]);
void poly1305_absorb(poly1305_context* ctx, const std::uint8_t* data, std::size_t len);
/** Writes the tag; the context is spent afterwards. */
void poly1305_emit_tag(poly1305_context* ctx, std::uint8_t tag[16]);

}  // namespace qel::lc
