#pragma once

// GHASH and the GCM engine (NIST SP 800-38D). A GCM key (one per AES key) holds H in the form the
// chosen GHASH implementation needs and that implementation's functions; each message runs on its
// own GCM context, a copy of the key plus the per-message state. The layouts of both are fixed:
// the stitched kernels address their fields by offset.

#include <cstddef>
#include <cstdint>

#include "crypto/cpu/cpu.h"
#include "crypto/fipsmodule/aes/aes.h"

namespace qel::lc {

using ghash_mul_fn = void (*)(std::uint8_t acc[16], const std::uint8_t table[16][16]);
using ghash_blocks_fn = void (*)(std::uint8_t acc[16], const std::uint8_t table[16][16], const std::uint8_t* data,
                                 std::size_t length);

/** The per-key GCM record, filled once by gcm_key_setup and read-only afterwards. */
struct gcm_key {
    std::uint8_t ghash_table[16][16];
    ghash_mul_fn ghash_mul;
    ghash_blocks_fn ghash_blocks;
    aes_block_fn block;
    std::uint8_t use_hw_kernels;  // bit 0: the stitched kernels may run under this key; bit 1: the vector kernels
    std::uint8_t reserved[7];
};
static_assert(sizeof(gcm_key) == 288 && alignof(gcm_key) == 8, "the kernels rely on this layout");
static_assert(offsetof(gcm_key, ghash_mul) == 256 && offsetof(gcm_key, ghash_blocks) == 264 &&
              offsetof(gcm_key, block) == 272 && offsetof(gcm_key, use_hw_kernels) == 280);

/** One message's state. */
struct gcm_context {
    std::uint8_t counter_block[16];
    std::uint8_t keystream_block[16];
    std::uint8_t tag_mask[16];
    std::uint64_t aad_len;
    std::uint64_t msg_len;
    std::uint8_t ghash_acc[16];
    gcm_key key_copy;
    std::uint32_t msg_partial;
    std::uint32_t aad_partial;
};
static_assert(offsetof(gcm_context, counter_block) == 0 && offsetof(gcm_context, keystream_block) == 16 &&
                  offsetof(gcm_context, tag_mask) == 32 && offsetof(gcm_context, aad_len) == 48 &&
                  offsetof(gcm_context, msg_len) == 56 && offsetof(gcm_context, ghash_acc) == 64 &&
                  offsetof(gcm_context, key_copy) == 80 && offsetof(gcm_context, msg_partial) == 368 &&
                  offsetof(gcm_context, aad_partial) == 372,
              "the stitched kernels address these offsets");

inline constexpr std::size_t GCM_TAG_LEN = 16;
inline constexpr std::uint64_t GCM_MAX_AAD = std::uint64_t{1} << 61;
inline constexpr std::uint64_t GCM_MAX_MESSAGE = (std::uint64_t{1} << 36) - 32;

/** FXSR and PCLMULQDQ. */
int gcm_clmul_capable();

/** One GHASH implementation: its table set-up for H (two big-endian words), single block and bulk. */
struct ghash_impl {
    void (*init)(std::uint8_t table[16][16], const std::uint64_t h[2]);
    ghash_mul_fn mul;
    ghash_blocks_fn blocks;
    bool stitched_kernels;  // its table is the one the stitched AES-NI GCM kernels read
};

/** The GHASH implementation for this process: "avx", "clmul", "ssse3" or "portable". */
cpu::choice<const ghash_impl*> ghash_choose();

inline constexpr std::uint8_t GCM_STITCHED_KERNELS = 1;
inline constexpr std::uint8_t GCM_VECTOR_KERNELS = 2;

/** AVX-512 F, DQ, BW and VL with VAES and VPCLMULQDQ: what the vector kernels need. */
int gcm_vector_capable();

/**
 * How a key's messages run: its GHASH, and whether the stitched kernels take the bulk or the
 * vector kernels take the whole message (nonce set-up, encryption and decryption).
 */
struct gcm_impl {
    const ghash_impl* ghash;
    bool stitched;
    bool vector = false;
};

/**
 * The path for a key whose AES schedule is (or is not) an AES-NI one: "vaes_avx512" when the
 * vector kernels take the messages, "stitched" when the stitched kernels take the bulk, else
 * counter mode and GHASH in turn, named after the GHASH.
 */
cpu::choice<gcm_impl> gcm_choose(bool aesni_schedule);

/** Fills `key` from an AES schedule and its block function; `hw_permitted` only for AES-NI schedules. */
void gcm_key_setup(gcm_key* key, const aes_key_schedule* schedule, aes_block_fn block, int hw_permitted);

void ghash_init_portable(std::uint8_t table[16][16], const std::uint64_t h[2]);
/** Carry-less product of two 64-bit polynomials, in constant time without the instruction. */
unsigned __int128 clmul64_portable(std::uint64_t a, std::uint64_t b);
/** (w0, w1) := (w0, w1) · H in the POLYVAL form of the accumulator (w1 the high word). */
void ghash_mul_portable(std::uint64_t* w0, std::uint64_t* w1, const std::uint64_t entry[2]);
void gcm_gmult_portable(std::uint8_t acc[16], const std::uint8_t table[16][16]);
void gcm_ghash_portable(std::uint8_t acc[16], const std::uint8_t table[16][16], const std::uint8_t* data,
                        std::size_t length);

// The byte-shuffle row (x86-64 with SSSE3): the transposed nibble table and its functions.
void ghash_init_nibble_table(std::uint8_t table[16][16], const std::uint64_t h[2]);
void ghash_mul_ssse3(std::uint8_t acc[16], const std::uint8_t table[16][16]);
void ghash_blocks_ssse3(std::uint8_t acc[16], const std::uint8_t table[16][16], const std::uint8_t* data,
                        std::size_t length);

// The carry-less-multiply rows (x86-64): table set-up, single block and bulk, plain and AVX.
void ghash_init_clmul(std::uint8_t table[16][16], const std::uint64_t h[2]);
void ghash_mul_clmul(std::uint8_t acc[16], const std::uint8_t table[16][16]);
void ghash_blocks_clmul(std::uint8_t acc[16], const std::uint8_t table[16][16], const std::uint8_t* data,
                        std::size_t length);
void ghash_init_avx(std::uint8_t table[16][16], const std::uint64_t h[2]);
void ghash_mul_avx(std::uint8_t acc[16], const std::uint8_t table[16][16]);
void ghash_blocks_avx(std::uint8_t acc[16], const std::uint8_t table[16][16], const std::uint8_t* data,
                      std::size_t length);

/**
 * The stitched AES-NI GCM kernels: encrypt (or decrypt) and hash a prefix of whole blocks, advance
 * the counter block and the accumulator for them and return how many bytes they processed.
 */
std::size_t aesni_gcm_encrypt(const std::uint8_t* in, std::uint8_t* out, std::size_t length,
                              const aes_key_schedule* key, std::uint8_t counter[16], const std::uint8_t table[16][16],
                              std::uint8_t acc[16]);
std::size_t aesni_gcm_decrypt(const std::uint8_t* in, std::uint8_t* out, std::size_t length,
                              const aes_key_schedule* key, std::uint8_t counter[16], const std::uint8_t table[16][16],
                              std::uint8_t acc[16]);

}  // namespace qel::lc

// The vector kernels (gcm_avx512.S). Their table holds H^16 .. H^1 doubled and byte-reversed;
// while they serve a context, its counter block holds the last counter block used, byte-reversed,
// and msg_partial may be 16 (a complete block whose multiplication by H is pending).
extern "C" {
void qel_lc_ghash_table_init_avx512(std::uint8_t table[16][16], const std::uint64_t h[2]);
void qel_lc_ghash_mul_single_avx512(std::uint8_t acc[16], const std::uint8_t table[16][16]);
void qel_lc_ghash_blocks_avx512(std::uint8_t acc[16], const std::uint8_t table[16][16], const std::uint8_t* data,
                                std::size_t length);
void qel_lc_gcm_iv_to_counter_avx512(const qel::lc::aes_key_schedule* key, qel::lc::gcm_context* ctx,
                                     const std::uint8_t* iv, std::size_t length);
void qel_lc_gcm_encrypt_stream_avx512(const qel::lc::aes_key_schedule* key, qel::lc::gcm_context* ctx,
                                      std::uint32_t* partial, const std::uint8_t* in, std::size_t length,
                                      std::uint8_t* out);
void qel_lc_gcm_vaes_decrypt(const qel::lc::aes_key_schedule* key, qel::lc::gcm_context* ctx, std::uint32_t* partial,
                             const std::uint8_t* in, std::size_t length, std::uint8_t* out);
}

namespace qel::lc {

// The engine.
void gcm_set_nonce(gcm_context* ctx, const aes_key_schedule* key, const std::uint8_t* nonce, std::size_t length);
int gcm_absorb_aad(gcm_context* ctx, const std::uint8_t* aad, std::size_t length);
int gcm_encrypt_ctr32(gcm_context* ctx, const aes_key_schedule* key, const std::uint8_t* in, std::uint8_t* out,
                      std::size_t length, aes_ctr32_fn ctr32);
int gcm_decrypt_ctr32(gcm_context* ctx, const aes_key_schedule* key, const std::uint8_t* in, std::uint8_t* out,
                      std::size_t length, aes_ctr32_fn ctr32);
int gcm_encrypt_by_block(gcm_context* ctx, const aes_key_schedule* key, const std::uint8_t* in, std::uint8_t* out,
                         std::size_t length);
int gcm_decrypt_by_block(gcm_context* ctx, const aes_key_schedule* key, const std::uint8_t* in, std::uint8_t* out,
                         std::size_t length);
/**
 * 1 when `tag` is the whole 16-byte tag (compared in constant time); 0 for NULL or any other
 * length. Truncated tags are compared by the AEAD, on the tag `gcm_compute_tag` gives.
 */
int gcm_check_tag(gcm_context* ctx, const std::uint8_t* tag, std::size_t length);
/** Finalises and copies min(length, 16) tag bytes. */
void gcm_compute_tag(gcm_context* ctx, std::uint8_t* out, std::size_t length);

}  // namespace qel::lc
