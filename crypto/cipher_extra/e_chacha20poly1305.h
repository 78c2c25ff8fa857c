#pragma once

// ChaCha20-Poly1305 (RFC 8439) as an AEAD descriptor; the descriptor's getter is declared with the
// AEAD interface. These are its building blocks, visible for tests.

#include <cstddef>
#include <cstdint>

#include "crypto/cpu/cpu.h"

namespace qel::lc {

/** The portable tag: Poly1305 over AD, ciphertext and extra ciphertext (counted as ciphertext). */
void chapoly_compute_tag(std::uint8_t tag[16], const std::uint8_t key[32], const std::uint8_t nonce[12],
                         const std::uint8_t* ad, std::size_t ad_len, const std::uint8_t* ciphertext,
                         std::size_t ciphertext_len, const std::uint8_t* extra_ciphertext,
                         std::size_t extra_ciphertext_len);

/** Parameters of the stitched seal; on return its first 16 bytes hold the tag. */
struct chapoly_seal_block {
    std::uint8_t key[32];
    std::uint32_t counter;
    std::uint8_t nonce[12];
    const std::uint8_t* extra_ciphertext;
    std::uint64_t extra_ciphertext_len;
};

/** Parameters of the stitched open; on return its first 16 bytes hold the tag. */
struct chapoly_open_block {
    std::uint8_t key[32];
    std::uint32_t counter;
    std::uint8_t nonce[12];
};

/** A pair of stitched kernels: encryption and the tag in one pass. */
struct chapoly_kernels {
    void (*seal)(std::uint8_t* out, const std::uint8_t* in, std::size_t in_len, const std::uint8_t* ad,
                 std::size_t ad_len, const std::uint8_t key[32], const std::uint8_t nonce[12],
                 const std::uint8_t* extra, std::size_t extra_len, std::uint8_t tag[16]);
    void (*open)(std::uint8_t* out, const std::uint8_t* in, std::size_t in_len, const std::uint8_t* ad,
                 std::size_t ad_len, const std::uint8_t key[32], const std::uint8_t nonce[12], std::uint8_t tag[16]);
};

#if defined(__x86_64__)
/** With AVX-512 F and IFMA, AVX2 and BMI2. */
extern const chapoly_kernels chapoly_avx512ifma_kernels;
/** With AVX-512 F, AVX2 and BMI2. */
extern const chapoly_kernels chapoly_avx512_kernels;
/** With AVX2 and BMI2. */
extern const chapoly_kernels chapoly_avx2_kernels;
/** With SSE4.1. */
extern const chapoly_kernels chapoly_sse_kernels;
#endif

/**
 * How seal and open run on this processor: the stitched kernels with SSE4.1, the AVX-512 pair
 * when AVX-512 F is there as well as the AVX2 pair's AVX2 and BMI2, with the vector Poly1305
 * where AVX-512 IFMA is there too ("avx512ifma") and the scalar one otherwise ("avx512"), the
 * AVX2 pair ("avx2") and the SSE pair otherwise ("sse"); without SSE4.1 separate ChaCha20 and
 * Poly1305 passes ("generic", no kernels).
 */
cpu::choice<const chapoly_kernels*> chapoly_choose();

void chapoly_seal_stitched(const chapoly_kernels& kernels, std::uint8_t* out, const std::uint8_t* in,
                           std::size_t in_len, const std::uint8_t* ad, std::size_t ad_len, chapoly_seal_block* block);
void chapoly_open_stitched(const chapoly_kernels& kernels, std::uint8_t* out, const std::uint8_t* in,
                           std::size_t in_len, const std::uint8_t* ad, std::size_t ad_len, chapoly_open_block* block);

}  // namespace qel::lc
