#pragma once

// The AVX2 kernels of the 1024-bit exponentiation, in a redundant form of 36 digits of 29 bits
// (one per 64-bit word) followed by 4 zero words: 40 words per value. Products are almost
// Montgomery with R' = 2^1044: congruent to a * b / R' modulo m and below 2m for inputs below 2m.
// Every kernel runs in time independent of values and table indexes.

#include <cstddef>
#include <cstdint>

namespace qel::lc {

inline constexpr std::size_t AVX2_1024_WORDS = 40;

/** 16 words to the redundant form. */
void avx2_1024_to_redundant(std::uint64_t out[40], const std::uint64_t in[16]);
/** The redundant form (digits need not be normalised) back to 16 words, propagating carries. */
void avx2_1024_from_redundant(std::uint64_t out[16], const std::uint64_t in[40]);
/** r = a * b * R'^-1 mod m, not necessarily below m; digits normalised. */
void avx2_1024_mont_mul(std::uint64_t r[40], const std::uint64_t a[40], const std::uint64_t b[40],
                        const std::uint64_t m[40], std::uint64_t n0);
/** `count` successive Montgomery squarings of a into r. */
void avx2_1024_mont_sqr(std::uint64_t r[40], const std::uint64_t a[40], const std::uint64_t m[40], std::uint64_t n0,
                        int count);
/** Stores a value as entry `idx` of the 9-row table, each digit as its low 32 bits. */
void avx2_1024_table_store(std::uint8_t* table, const std::uint64_t value[40], std::size_t idx);
/** Loads entry `idx`, reading all 32 entries of every row. */
void avx2_1024_table_load(std::uint64_t out[40], const std::uint8_t* table, std::size_t idx);

}  // namespace qel::lc
