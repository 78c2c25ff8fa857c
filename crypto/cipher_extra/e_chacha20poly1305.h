#pragma once

// ChaCha20-Poly1305 (RFC 8439) as an AEAD descriptor; the descriptor's getter is declared with the
// AEAD interface. These are its building blocks, visible for tests.

#include <cstddef>
#include <cstdint>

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

void chapoly_seal_stitched(std::uint8_t* out, const std::uint8_t* in, std::size_t in_len, const std::uint8_t* ad,
                           std::size_t ad_len, chapoly_seal_block* block);
void chapoly_open_stitched(std::uint8_t* out, const std::uint8_t* in, std::size_t in_len, const std::uint8_t* ad,
                           std::size_t ad_len, chapoly_open_block* block);

/** Whether seal and open take the stitched kernels (capability word 1 bit 19, SSE4.1). */
bool chapoly_stitched_capable();

}  // namespace qel::lc
