#pragma once

// AES-256 CTR_DRBG without a derivation function (NIST SP 800-90A 10.2.1): entropy input,
// personalisation and additional input are each at most the 48-byte seed length.

#include <cstddef>
#include <cstdint>

#include "crypto/fipsmodule/aes/aes.h"

namespace qel::lc {

inline constexpr std::size_t CTR_DRBG_ENTROPY_LEN = 48;
inline constexpr std::size_t CTR_DRBG_MAX_GENERATE_LENGTH = 65536;
inline constexpr std::uint64_t CTR_DRBG_RESEED_LIMIT = std::uint64_t{1} << 48;

/** One generator: the key (with the AES functions chosen for it), the counter block V and the reseed counter. */
struct aes_drbg_state {
    aes_key_schedule key_schedule;
    aes_block_fn block_fn;
    aes_ctr32_fn ctr32_fn;
    std::uint8_t v[16];
    std::uint64_t reseed_counter;
};

/** 0 when the personalisation is longer than 48 bytes or overlaps the entropy buffer. */
int aes_drbg_instantiate(aes_drbg_state* drbg, const std::uint8_t entropy[CTR_DRBG_ENTROPY_LEN],
                         const std::uint8_t* personalization, std::size_t personalization_len);

/** 0 when the additional input is longer than 48 bytes or overlaps the entropy buffer. */
int aes_drbg_reseed(aes_drbg_state* drbg, const std::uint8_t entropy[CTR_DRBG_ENTROPY_LEN],
                    const std::uint8_t* additional, std::size_t additional_len);

/** 0 when `out_len` exceeds 65,536, the reseed counter exceeds 2^48 or the additional input exceeds 48 bytes. */
int aes_drbg_generate(aes_drbg_state* drbg, std::uint8_t* out, std::size_t out_len, const std::uint8_t* additional,
                      std::size_t additional_len);

/** CTR_DRBG_Update with at most 48 bytes of data. */
int aes_drbg_update(aes_drbg_state* drbg, const std::uint8_t* data, std::size_t data_len);

/** Overwrites the whole state with zeroes. */
void aes_drbg_wipe(aes_drbg_state* drbg);

}  // namespace qel::lc
