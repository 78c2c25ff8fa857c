#pragma once

// The AVX2 kernels of the ML-DSA polynomial layer, eight signed 32-bit lanes per register. Each
// gives exactly the integers of its portable twin (the `_portable` function of the same name in
// mldsa.h); the forward transform leaves, and the inverse takes, each 64-coefficient block
// transposed as an 8 x 8 matrix (the vector order). Polynomials and the constant block are
// 32-byte aligned; packed bytes may have any alignment. No kernel reads or writes outside its
// stated extents.

#include <array>
#include <cstddef>
#include <cstdint>

#include "crypto/fipsmodule/mldsa/mldsa.h"

#if defined(__x86_64__)

namespace qel::lc {

/**
 * The constant block: q, q^-1 mod 2^32, the scaling 41978 twisted and plain (eight lanes each),
 * then the twiddle run twisted (each entry times q^-1 mod 2^32) and plain, 296 entries each.
 */
inline constexpr std::size_t MLDSA_AVX2_CONSTS = 624;
extern const std::array<std::int32_t, MLDSA_AVX2_CONSTS> mldsa_avx2_consts;

/** Standard order in, vector order out; the integers of the portable transform. */
void mldsa_ntt_avx2(mldsa_poly* a, const std::int32_t* consts);
/** Vector order in, standard order out; the integers of the portable inverse. */
void mldsa_ntt_inverse_avx2(mldsa_poly* a, const std::int32_t* consts);
/** Transposes every 64-coefficient block: standard order to vector order and back. */
void mldsa_ntt_reorder_avx2(mldsa_poly* a);
void mldsa_pointwise_avx2(mldsa_poly* a, const mldsa_poly* b, const std::int32_t* consts);
void mldsa_pointwise_acc4_avx2(mldsa_poly* out, const mldsa_polyvec<4>* row, const mldsa_polyvec<4>* vec,
                               const std::int32_t* consts);
void mldsa_pointwise_acc5_avx2(mldsa_poly* out, const mldsa_polyvec<5>* row, const mldsa_polyvec<5>* vec,
                               const std::int32_t* consts);
void mldsa_pointwise_acc7_avx2(mldsa_poly* out, const mldsa_polyvec<7>* row, const mldsa_polyvec<7>* vec,
                               const std::int32_t* consts);
void mldsa_caddq_avx2(mldsa_poly* a);
int mldsa_chknorm_avx2(const mldsa_poly* a, std::int32_t bound);
void mldsa_decompose_32_avx2(mldsa_poly* a1, mldsa_poly* a);
void mldsa_decompose_88_avx2(mldsa_poly* a1, mldsa_poly* a);
void mldsa_use_hint_32_avx2(mldsa_poly* a, const mldsa_poly* hint);
void mldsa_use_hint_88_avx2(mldsa_poly* a, const mldsa_poly* hint);
/** Reads exactly 576 (640) bytes. */
void mldsa_unpack_z18_avx2(mldsa_poly* a, const std::uint8_t in[576]);
void mldsa_unpack_z20_avx2(mldsa_poly* a, const std::uint8_t in[640]);

/** Entry m: the positions 0 .. 7 of the bits set in m in ascending order, then zeros. */
using mldsa_rej_index_entry = std::array<std::uint8_t, 8>;
extern const std::array<mldsa_rej_index_entry, 256> mldsa_rej_index_table;

/**
 * The rejection samplers over exactly 840, 136 and 272 bytes from count 0: the count reached, at
 * most 256. They write no further than out[255] and need AVX2 and POPCNT.
 */
unsigned mldsa_rej_uniform_avx2(std::int32_t out[MLDSA_N], const std::uint8_t buf[840],
                                const mldsa_rej_index_entry* table);
unsigned mldsa_rej_eta2_avx2(std::int32_t out[MLDSA_N], const std::uint8_t buf[136],
                             const mldsa_rej_index_entry* table);
unsigned mldsa_rej_eta4_avx2(std::int32_t out[MLDSA_N], const std::uint8_t buf[272],
                             const mldsa_rej_index_entry* table);

}  // namespace qel::lc

#endif  // __x86_64__
