#pragma once

// The AVX2 kernels of the ML-KEM polynomial layer. Each replaces one portable operation and gives
// the same residues; the NTT-domain polynomials they make and take are in the vector order, the
// multiplication cache has its own layout (every odd coefficient times +zeta; the base products
// subtract for odd pairs), and the inverse NTT and base products return other representatives
// with wider bounds. Polynomials, caches and the constant block are 32-byte aligned; byte strings
// may have any alignment. No kernel reads or writes outside its stated extents.

#include <array>
#include <cstddef>
#include <cstdint>

#include "crypto/fipsmodule/mlkem/mlkem.h"

#if defined(__x86_64__)

namespace qel::lc {

/**
 * The constant block of the transforms and the cache: two reversal rows, then the zeta rows of
 * both halves (each a twisted row, z * q^-1 mod 2^16, and a plain row), then the cache rows.
 */
inline constexpr std::size_t MLKEM_AVX2_CONSTS = 624;
extern const std::array<std::int16_t, MLKEM_AVX2_CONSTS> mlkem_avx2_consts;

/** Entry m: the byte pairs 2i, 2i+1 of every set bit i of m in ascending order, then 0xFF. */
using mlkem_rej_index_entry = std::array<std::uint8_t, 16>;
extern const std::array<mlkem_rej_index_entry, 256> mlkem_rej_index_table;

/** Standard order in, vector order out; the same integers as the portable transform. */
void mlkem_ntt_avx2(mlkem_poly* r, const std::int16_t* consts);
/** Vector order in, standard order out; congruent to the portable result, within +-14935. */
void mlkem_ntt_inverse_avx2(mlkem_poly* r, const std::int16_t* consts);
void mlkem_cache_compute_avx2(mlkem_poly_cache* x, const mlkem_poly* b, const std::int16_t* consts);
/** r must not overlap the inputs; the first vector within +-4095. */
void mlkem_basemul_acc_k2_avx2(mlkem_poly* r, const mlkem_polyvec<2>* a, const mlkem_polyvec<2>* b,
                               const mlkem_polyvec_cache<2>* b_cache);
void mlkem_basemul_acc_k3_avx2(mlkem_poly* r, const mlkem_polyvec<3>* a, const mlkem_polyvec<3>* b,
                               const mlkem_polyvec_cache<3>* b_cache);
void mlkem_basemul_acc_k4_avx2(mlkem_poly* r, const mlkem_polyvec<4>* a, const mlkem_polyvec<4>* b,
                               const mlkem_polyvec_cache<4>* b_cache);
void mlkem_reduce_avx2(mlkem_poly* r);
void mlkem_to_mont_avx2(mlkem_poly* r);
void mlkem_from_bytes_avx2(mlkem_poly* r, const std::uint8_t in[MLKEM_POLY_BYTES]);
void mlkem_to_bytes_avx2(std::uint8_t out[MLKEM_POLY_BYTES], const mlkem_poly* a);
void mlkem_to_vector_order_avx2(mlkem_poly* r);
void mlkem_compress_d4_avx2(std::uint8_t out[128], const mlkem_poly* a);
void mlkem_compress_d5_avx2(std::uint8_t out[160], const mlkem_poly* a);
void mlkem_compress_d10_avx2(std::uint8_t out[320], const mlkem_poly* a);
void mlkem_compress_d11_avx2(std::uint8_t out[352], const mlkem_poly* a);
void mlkem_decompress_d4_avx2(mlkem_poly* r, const std::uint8_t in[128]);
void mlkem_decompress_d5_avx2(mlkem_poly* r, const std::uint8_t in[160]);
void mlkem_decompress_d10_avx2(mlkem_poly* r, const std::uint8_t in[320]);
void mlkem_decompress_d11_avx2(mlkem_poly* r, const std::uint8_t in[352]);
/**
 * The first pass of rejection sampling (count 0): buflen a multiple of 12. Returns the number of
 * coefficients accepted, at most 256; needs AVX2, BMI2 and POPCNT.
 */
unsigned mlkem_rej_uniform_vector(std::int16_t r[MLKEM_N], const std::uint8_t* buf, std::size_t buflen,
                                  const mlkem_rej_index_entry* table);

}  // namespace qel::lc

#endif  // __x86_64__
