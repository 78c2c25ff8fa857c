#pragma once

// The AVX-512 IFMA kernels of the exponentiations, in 52-bit digits (one per 64-bit word). Values
// of D digits occupy S words (D rounded up to a multiple of 4): D = 20, 30, 40, 60 and 79 with
// S = 20, 32, 40, 60 and 80 for 1024, 1536, 2048, 3072 and 4096 bits. A pair is two values back to
// back. Products are "almost Montgomery": r = a * b * 2^(-52 D) mod m with normalised digits, below
// 2^(52 D) but not necessarily below m. Every kernel runs in time independent of values and indexes.

#include <cstddef>
#include <cstdint>

namespace qel::lc {

void ifma_amm_x1_1024(std::uint64_t* r, const std::uint64_t* a, const std::uint64_t* b, const std::uint64_t* m,
                      std::uint64_t k0);
void ifma_amm_x1_1536(std::uint64_t* r, const std::uint64_t* a, const std::uint64_t* b, const std::uint64_t* m,
                      std::uint64_t k0);
void ifma_amm_x1_2048(std::uint64_t* r, const std::uint64_t* a, const std::uint64_t* b, const std::uint64_t* m,
                      std::uint64_t k0);
void ifma_amm_x1_3072(std::uint64_t* r, const std::uint64_t* a, const std::uint64_t* b, const std::uint64_t* m,
                      std::uint64_t k0);
void ifma_amm_x1_4096(std::uint64_t* r, const std::uint64_t* a, const std::uint64_t* b, const std::uint64_t* m,
                      std::uint64_t k0);

/** Both halves of the pairs at once; k0[0] and k0[1] are the halves' Montgomery constants. */
void ifma_amm_x2_1024(std::uint64_t* r, const std::uint64_t* a, const std::uint64_t* b, const std::uint64_t* m,
                      const std::uint64_t k0[2]);
void ifma_amm_x2_1536(std::uint64_t* r, const std::uint64_t* a, const std::uint64_t* b, const std::uint64_t* m,
                      const std::uint64_t k0[2]);
void ifma_amm_x2_2048(std::uint64_t* r, const std::uint64_t* a, const std::uint64_t* b, const std::uint64_t* m,
                      const std::uint64_t k0[2]);

/** out = (first half of entry i1, second half of entry i2) of a table of 32 pairs, reading every entry. */
void ifma_select_x2_1024(std::uint64_t* out, const std::uint64_t* table, std::size_t i1, std::size_t i2);
void ifma_select_x2_1536(std::uint64_t* out, const std::uint64_t* table, std::size_t i1, std::size_t i2);
void ifma_select_x2_2048(std::uint64_t* out, const std::uint64_t* table, std::size_t i1, std::size_t i2);

/** out = entry i of a table of 32 single values, reading every entry. */
void ifma_select_x1_2048(std::uint64_t* out, const std::uint64_t* table, std::size_t i);
void ifma_select_x1_3072(std::uint64_t* out, const std::uint64_t* table, std::size_t i);
void ifma_select_x1_4096(std::uint64_t* out, const std::uint64_t* table, std::size_t i);

}  // namespace qel::lc
