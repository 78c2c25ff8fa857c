#pragma once

// AES (128-, 192- and 256-bit keys): key schedules, single blocks and 32-bit counter mode. Three
// implementations, chosen on every call from the capability vector: the AES-NI kernels, the
// vector-permutation kernels and the portable bitsliced code. A schedule is only ever used by the
// implementation that built it.

#include <cstddef>
#include <cstdint>

#include "crypto/cpu/cpu.h"

namespace qel::lc {

/** Round keys (15 of them for AES-256) and the round count of the implementation that built them. */
struct aes_key_schedule {
    std::uint32_t round_keys[60];
    // 10/12/14 for the portable code; one less (9/11/13) for the kernels.
    std::uint32_t rounds;
};
static_assert(sizeof(aes_key_schedule) == 244 && alignof(aes_key_schedule) == 4,
              "the AEAD state and the kernels rely on this layout");

inline constexpr int AES_ENCRYPT = 1;
inline constexpr int AES_DECRYPT = 0;

/** One 16-byte block; `in` and `out` may be the same buffer. */
using aes_block_fn = void (*)(const std::uint8_t* in, std::uint8_t* out, const aes_key_schedule* key);

/**
 * Counter mode over whole blocks: block i uses the counter block with its last four bytes (a
 * big-endian number) increased by i modulo 2^32. The caller's counter block is not modified.
 */
using aes_ctr32_fn = void (*)(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                              const aes_key_schedule* key, const std::uint8_t counter[16]);

struct gcm_key;

/** Builds the encryption schedule; 0, or -2 (schedule untouched) for bits other than 128/192/256. */
int aes_key_setup_encrypt(const std::uint8_t* key, unsigned bits, aes_key_schedule* schedule);
/** Builds the schedule the chosen implementation decrypts with; results as above. */
int aes_key_setup_decrypt(const std::uint8_t* key, unsigned bits, aes_key_schedule* schedule);

void aes_encrypt_block(const std::uint8_t* in, std::uint8_t* out, const aes_key_schedule* key);
void aes_decrypt_block(const std::uint8_t* in, std::uint8_t* out, const aes_key_schedule* key);

/** One block in direction `enc` (AES_ENCRYPT or AES_DECRYPT); bad arguments end the process. */
void AES_ecb_encrypt(const std::uint8_t* in, std::uint8_t* out, const aes_key_schedule* key, int enc);

/**
 * Builds the encryption schedule for a 16-, 24- or 32-byte key (any other length ends the process)
 * and returns the matching counter-mode function. When `gcm` is given its GCM key is set up; when
 * `block_slot` is given the block function is stored there.
 */
aes_ctr32_fn aes_ctr_set_key(aes_key_schedule* schedule, gcm_key* gcm, aes_block_fn* block_slot,
                             const std::uint8_t* key, std::size_t key_bytes);

// The portable bitsliced implementation.
int aes_portable_set_key(const std::uint8_t* key, unsigned bits, aes_key_schedule* schedule);
void aes_portable_encrypt_block(const std::uint8_t* in, std::uint8_t* out, const aes_key_schedule* key);
void aes_portable_decrypt_block(const std::uint8_t* in, std::uint8_t* out, const aes_key_schedule* key);
void aes_portable_ctr32_blocks(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                               const aes_key_schedule* key, const std::uint8_t counter[16]);

// The AES-NI kernels (x86-64 only; callers test capability word 1 bit 25 first).
int aes_hw_set_encrypt_key(const std::uint8_t* key, unsigned bits, aes_key_schedule* schedule);
int aes_hw_set_decrypt_key(const std::uint8_t* key, unsigned bits, aes_key_schedule* schedule);
void aes_hw_encrypt_block(const std::uint8_t* in, std::uint8_t* out, const aes_key_schedule* key);
void aes_hw_decrypt_block(const std::uint8_t* in, std::uint8_t* out, const aes_key_schedule* key);
void aes_hw_ctr32_blocks(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks, const aes_key_schedule* key,
                         const std::uint8_t counter[16]);

// The vector-permutation kernels (x86-64 with SSSE3).
int vpaes_set_encrypt_key(const std::uint8_t* key, unsigned bits, aes_key_schedule* schedule);
int vpaes_set_decrypt_key(const std::uint8_t* key, unsigned bits, aes_key_schedule* schedule);
void vpaes_encrypt_block(const std::uint8_t* in, std::uint8_t* out, const aes_key_schedule* key);
void vpaes_decrypt_block(const std::uint8_t* in, std::uint8_t* out, const aes_key_schedule* key);
void vpaes_ctr32_blocks(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks, const aes_key_schedule* key,
                        const std::uint8_t counter[16]);

/** One implementation: its schedules, block functions and counter mode. */
struct aes_impl {
    int (*set_encrypt_key)(const std::uint8_t* key, unsigned bits, aes_key_schedule* schedule);
    int (*set_decrypt_key)(const std::uint8_t* key, unsigned bits, aes_key_schedule* schedule);
    aes_block_fn encrypt_block;
    aes_block_fn decrypt_block;
    aes_ctr32_fn ctr32;
    bool aesni;  // AES-NI schedules, which the stitched GCM kernels can take
};

/**
 * The implementation for this process and its name: "aesni" with AES-NI, else "vpaes" with SSSE3,
 * else "portable". Chosen afresh on every call; the vector does not change after start-up, so a
 * schedule always meets the implementation that built it.
 */
cpu::choice<const aes_impl*> aes_choose();

}  // namespace qel::lc
