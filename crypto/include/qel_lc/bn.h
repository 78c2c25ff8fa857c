#pragma once

// Big numbers: arbitrary-precision signed integers in little-endian 64-bit words, the arithmetic
// under RSA, Diffie-Hellman, DSA and the generic curve fields.
//
// Two width disciplines: variable-time code works at minimal width; constant-time code keeps the
// public width of its modulus or operands and never trims, so the word count of a result never
// reveals leading zero words of a secret. Operations named `_consttime` and the word-array
// primitives decide by all-ones / all-zero masks and visit every word.

#include <cstddef>
#include <cstdint>

#include "crypto/cpu/cpu.h"
#include "crypto/thread/thread.h"

#if defined(QEL_LC_CT_VALGRIND)
#include <valgrind/memcheck.h>
#endif

namespace qel::lc {

using bn_word = std::uint64_t;
using bn_dword = unsigned __int128;

inline constexpr int BN_BITS2 = 64;
inline constexpr int BN_BYTES = 8;
inline constexpr int BN_MAX_WORDS = 0x7fffff;
inline constexpr int BN_MONTGOMERY_MAX_WORDS = 1024;
inline constexpr int BN_MUL_RECURSIVE_SIZE_NORMAL = 16;

inline constexpr int BN_FLG_MALLOCED = 1;
inline constexpr int BN_FLG_STATIC_DATA = 2;

/** Reasons of library 3 (big numbers). */
namespace bn_reason {
inline constexpr int ARG2_LT_ARG3 = 100;
inline constexpr int BIGNUM_TOO_LONG = 102;
inline constexpr int BITS_TOO_SMALL = 103;
inline constexpr int CALLED_WITH_EVEN_MODULUS = 104;
inline constexpr int DIV_BY_ZERO = 105;
inline constexpr int EXPAND_ON_STATIC_BIGNUM_DATA = 106;
inline constexpr int INPUT_NOT_REDUCED = 107;
inline constexpr int INVALID_RANGE = 108;
inline constexpr int NEGATIVE_NUMBER = 109;
inline constexpr int NOT_A_SQUARE = 110;
inline constexpr int NO_INVERSE = 112;
inline constexpr int P_IS_NOT_PRIME = 114;
inline constexpr int TOO_MANY_ITERATIONS = 115;
inline constexpr int TOO_MANY_TEMPORARY_VARIABLES = 116;
inline constexpr int BAD_ENCODING = 117;
inline constexpr int ENCODE_ERROR = 118;
inline constexpr int INVALID_INPUT = 119;
}  // namespace bn_reason

/** A big number. Only words below `width` belong to the value; `width` <= `dmax`. */
struct bignum {
    bn_word* d;
    int width;
    int dmax;
    int neg;
    int flags;
};

// ---------------------------------------------------------------------------------------------
// Representation, widths and conversions

bignum* bn_new();
void bn_init(bignum* bn);
void bignum_free(bignum* bn);
void bn_clear_free(bignum* bn);
bignum* bn_copy(bignum* dst, const bignum* src);
bignum* bn_dup(const bignum* src);
const bignum* bn_value_one();
void bn_set_static_words(bignum* bn, const bn_word* words, std::size_t num);

int bn_grow_words(bignum* bn, std::size_t n);
int bn_expand_bits(bignum* bn, std::size_t bits);
int bn_adjust_width(bignum* bn, std::size_t n);
int bn_minimal_width(const bignum* bn);
void bn_trim_width(bignum* bn);
int bn_fits_in_words(const bignum* bn, std::size_t n);

void bn_zero(bignum* bn);
int bn_set_word(bignum* bn, bn_word w);
int bn_set_to_one(bignum* bn);
int bn_from_words(bignum* bn, const bn_word* words, std::size_t n);
int bn_to_fixed_words(bn_word* out, std::size_t n, const bignum* bn);
void bn_set_sign(bignum* bn, int negative);
int bn_set_one_bit(bignum* bn, int n);
int bn_keep_low_bits(bignum* bn, int n);

int bn_word_bit_length(bn_word w);
unsigned BN_num_bits(const bignum* bn);
unsigned BN_num_bytes(const bignum* bn);
int bn_words_is_bit_set(const bn_word* words, std::size_t num, std::size_t bit);
int bn_count_trailing_zero_bits(const bignum* bn);

void bn_words_from_big_endian(bn_word* out, std::size_t num_words, const std::uint8_t* in, std::size_t len);
bignum* BN_bin2bn(const std::uint8_t* in, std::size_t len, bignum* out);
void bn_words_to_big_endian(std::uint8_t* out, std::size_t out_len, const bn_word* words, std::size_t num);
void bn_assert_fits_in_bytes(const bignum* bn, std::size_t n);
std::size_t bn_bn2bin(const bignum* bn, std::uint8_t* out);
int bn_bn2bin_padded(std::uint8_t* out, std::size_t len, const bignum* bn);

int bn_words_compare_consttime(const bn_word* a, std::size_t a_len, const bn_word* b, std::size_t b_len);
int BN_ucmp(const bignum* a, const bignum* b);
int BN_cmp(const bignum* a, const bignum* b);
int bn_cmp_word(const bignum* a, bn_word w);
int bn_words_less_than(const bn_word* a, const bn_word* b, std::size_t n);
int bn_in_range_words(const bn_word* a, bn_word min_inclusive, const bn_word* max_exclusive, std::size_t n);
int BN_is_zero(const bignum* bn);
int BN_is_negative(const bignum* bn);
int BN_is_odd(const bignum* bn);
int bn_magnitude_is_word(const bignum* bn, bn_word w);
int bn_is_one(const bignum* bn);
int bn_equals_word(const bignum* bn, bn_word w);
int BN_is_pow2(const bignum* bn);
int bn_same_value_consttime(const bignum* a, const bignum* b);

void bn_words_select(bn_word* r, bn_word mask, const bn_word* a, const bn_word* b, std::size_t n);
int bn_gather_words_consttime(bignum* bn, std::size_t len, const bn_word* table, std::size_t idx);

// ---------------------------------------------------------------------------------------------
// Scratch contexts

/** A pool of scratch big numbers handed out in nested frames. One thread at a time. */
struct BN_CTX {
    struct stack* pool;
    std::size_t* frames;
    std::size_t depth;
    std::size_t capacity;
    std::size_t used;
    std::uint8_t error;
    std::uint8_t error_unreported;
};

BN_CTX* bn_ctx_new();
void BN_CTX_free(BN_CTX* ctx);
void bn_ctx_start(BN_CTX* ctx);
bignum* bn_ctx_get(BN_CTX* ctx);
void BN_STACK_pop(BN_CTX* ctx);

// ---------------------------------------------------------------------------------------------
// Addition, subtraction, multiplication, squaring and shifts

bn_word bn_words_add(bn_word* r, const bn_word* a, const bn_word* b, std::size_t n);
bn_word bn_words_sub(bn_word* r, const bn_word* a, const bn_word* b, std::size_t n);
bn_word bn_words_mul_word(bn_word* r, const bn_word* a, std::size_t n, bn_word w);
bn_word bn_words_mul_add(bn_word* r, const bn_word* a, std::size_t n, bn_word w);
void bn_words_square_each(bn_word* r, const bn_word* a, std::size_t n);
bn_word bn_sub_part_words(bn_word* r, const bn_word* a, const bn_word* b, int cl, int dl);
bn_word bn_add_words_masked(bn_word* a, bn_word mask, const bn_word* b, bn_word* tmp, std::size_t n);
void bn_mul_schoolbook(bn_word* r, const bn_word* a, std::size_t na, const bn_word* b, std::size_t nb);
void bn_square_schoolbook(bn_word* r, const bn_word* a, std::size_t n, bn_word* tmp);
void bn_mul_columns_8(bn_word* r, const bn_word* a, const bn_word* b);
void bn_square_columns_8(bn_word* r, const bn_word* a);
void bn_square_columns_4(bn_word* r, const bn_word* a);
void bn_mul_fixed_width(bn_word* r, std::size_t num_r, const bn_word* a, std::size_t num_a, const bn_word* b,
                        std::size_t num_b);
void bn_square_fixed_width(bn_word* r, std::size_t num_r, const bn_word* a, std::size_t num_a);
void bn_sqr_recursive(bn_word* r, const bn_word* a, std::size_t n2, bn_word* t);
void bn_mul_recursive(bn_word* r, const bn_word* a, const bn_word* b, int n2, int dna, int dnb, bn_word* t);
void bn_mul_part_recursive(bn_word* r, const bn_word* a, const bn_word* b, int n, int tna, int tnb, bn_word* t);

int bn_multiply(bignum* r, const bignum* a, const bignum* b, BN_CTX* ctx);
int bn_multiply_consttime(bignum* r, const bignum* a, const bignum* b, BN_CTX* ctx);
int bn_square_consttime(bignum* r, const bignum* a, BN_CTX* ctx);
int bn_square(bignum* r, const bignum* a, BN_CTX* ctx);

int bn_magnitude_add_consttime(bignum* r, const bignum* a, const bignum* b);
int bn_magnitude_sub_consttime(bignum* r, const bignum* a, const bignum* b);
int bn_magnitude_add(bignum* r, const bignum* a, const bignum* b);
int bn_magnitude_sub(bignum* r, const bignum* a, const bignum* b);
int bn_add(bignum* r, const bignum* a, const bignum* b);
int bn_sub(bignum* r, const bignum* a, const bignum* b);
int bn_abs_difference_consttime(bignum* r, const bignum* a, const bignum* b, BN_CTX* ctx);

int bn_add_word(bignum* a, bn_word w);
int bn_sub_word(bignum* a, bn_word w);
int bn_mul_by_word(bignum* a, bn_word w);

int bn_shift_left(bignum* r, const bignum* a, int n);
int bn_shift_left_one(bignum* r, const bignum* a);
void bn_words_shift_right(bn_word* r, const bn_word* a, unsigned n, std::size_t num);
int bn_shift_right(bignum* r, const bignum* a, int n);
void bn_shift_right_one_words(bn_word* r, const bn_word* a, std::size_t n);
int bn_shift_right_one(bignum* r, const bignum* a);
int bn_shift_right_secret(bignum* r, const bignum* a, unsigned k, BN_CTX* ctx);
void bn_shift_right_one_masked(bn_word* a, bn_word carry, bn_word mask, bn_word* tmp, std::size_t n);

// ---------------------------------------------------------------------------------------------
// Division and modular reduction

int bn_div(bignum* quotient, bignum* rem, const bignum* numerator, const bignum* divisor, BN_CTX* ctx);
int bn_mod_nonneg(bignum* r, const bignum* a, const bignum* m, BN_CTX* ctx);
int bn_mod_mul(bignum* r, const bignum* a, const bignum* b, const bignum* m, BN_CTX* ctx);
int bn_mod_square(bignum* r, const bignum* a, const bignum* m, BN_CTX* ctx);

bn_word bn_reduce_once(bn_word* r, const bn_word* a, bn_word carry, const bn_word* m, std::size_t n);
bn_word bn_reduce_once_in_place(bn_word* r, bn_word carry, const bn_word* m, bn_word* tmp, std::size_t n);
void bn_words_mod_add(bn_word* r, const bn_word* a, const bn_word* b, const bn_word* m, bn_word* tmp, std::size_t n);
void bn_words_mod_sub(bn_word* r, const bn_word* a, const bn_word* b, const bn_word* m, bn_word* tmp, std::size_t n);
bignum* bn_resized_from_ctx(const bignum* bn, std::size_t width, BN_CTX* ctx);
int bn_mod_sum_consttime(bignum* r, const bignum* a, const bignum* b, const bignum* m, BN_CTX* ctx);
int bn_mod_subtract_consttime(bignum* r, const bignum* a, const bignum* b, const bignum* m, BN_CTX* ctx);
int bn_mod_double_consttime(bignum* r, const bignum* a, const bignum* m, BN_CTX* ctx);
int bn_mod_shift_left_consttime(bignum* r, const bignum* a, int k, const bignum* m, BN_CTX* ctx);
int bn_div_consttime(bignum* quotient, bignum* remainder, const bignum* numerator, const bignum* divisor,
                     unsigned divisor_min_bits, BN_CTX* ctx);
std::uint16_t bn_mod_u16_consttime(const bignum* bn, std::uint16_t d);

// ---------------------------------------------------------------------------------------------
// Montgomery contexts and multiplication

/** An odd modulus N with R^2 mod N (R = 2^(64n)) and n0 = -N^-1 mod 2^64. Read-only once set. */
struct bn_mont_ctx {
    bignum RR;
    bignum N;
    bn_word n0[2];
};

void bn_mont_ctx_reset(bn_mont_ctx* mont);
void bn_mont_ctx_clear(bn_mont_ctx* mont);
bn_mont_ctx* bn_mont_ctx_alloc();
void bn_mont_ctx_free(bn_mont_ctx* mont);
bn_mont_ctx* bn_mont_ctx_copy(bn_mont_ctx* to, const bn_mont_ctx* from);
int bn_mont_ctx_set_modulus(bn_mont_ctx* mont, const bignum* mod);
int bn_mont_ctx_setup(bn_mont_ctx* mont, const bignum* mod, BN_CTX* ctx);
bn_mont_ctx* bn_mont_ctx_create(const bignum* mod, BN_CTX* ctx);
int bn_mont_ctx_set_RR_consttime(bn_mont_ctx* mont, BN_CTX* ctx);
bn_mont_ctx* bn_mont_ctx_create_consttime(const bignum* mod, BN_CTX* ctx);
int bn_mont_ctx_set_once_locked(bn_mont_ctx** slot, rwlock* lock, const bignum* mod, BN_CTX* ctx);
bn_word bn_mont_n0(const bignum* n);

int BN_mod_mul_montgomery(bignum* r, const bignum* a, const bignum* b, const bn_mont_ctx* mont, BN_CTX* ctx);
int bn_mont_encode(bignum* r, const bignum* a, const bn_mont_ctx* mont, BN_CTX* ctx);
int bn_mont_reduce(bignum* r, bignum* t, const bn_mont_ctx* mont);
int bn_mont_decode(bignum* r, const bignum* a, const bn_mont_ctx* mont, BN_CTX* ctx);
int bn_mont_one(bignum* r, const bn_mont_ctx* mont, BN_CTX* ctx);
int bn_fits_montgomery_r(const bignum* a, const bn_mont_ctx* mont);
int bn_mont_reduce_words(bn_word* r, std::size_t num_r, bn_word* a, std::size_t num_a, const bn_mont_ctx* mont);
int bn_mont_mul_kernel(bn_word* r, const bn_word* a, const bn_word* b, const bn_word* np, const bn_word* n0,
                       std::size_t num);

void bn_mont_mul_words(bn_word* r, const bn_word* a, const bn_word* b, std::size_t num, const bn_mont_ctx* mont);
void bn_mont_encode_words(bn_word* r, const bn_word* a, std::size_t num, const bn_mont_ctx* mont);
void bn_mont_decode_small(bn_word* r, std::size_t num_r, const bn_word* a, std::size_t num_a, const bn_mont_ctx* mont);

// The Montgomery kernels: r = a * b * 2^(-64 num) mod np, constant time, r may alias a or b.
/** One word of b at a time; any num >= 1. */
void bn_mont_mul_generic(bn_word* r, const bn_word* a, const bn_word* b, const bn_word* np, const bn_word* n0,
                         std::size_t num);
/** Four words of a per step; num a multiple of 4, at least 8. */
void bn_mont_mul_4x_plain(bn_word* r, const bn_word* a, const bn_word* b, const bn_word* np, const bn_word* n0,
                          std::size_t num);
void bn_mont_mul_4x_adx(bn_word* r, const bn_word* a, const bn_word* b, const bn_word* np, const bn_word* n0,
                        std::size_t num);
/** Squaring, eight words per step; num a multiple of 8. `use_adx` selects the MULX/ADX code. */
void bn_mont_sqr_8x(bn_word* r, const bn_word* a, const bn_word* np, const bn_word* n0, std::size_t num, int use_adx);

/** A Montgomery kernel in the caller's scratch of 2 num + 2 words; the squarings ignore `b`. */
using bn_mont_kernel_fn = void (*)(bn_word* r, const bn_word* a, const bn_word* b, const bn_word* np, bn_word n0,
                                   std::size_t num, bn_word* scratch);

/**
 * The kernel `bn_mont_mul_kernel` takes for a product (or a square) of `num` words on this
 * processor, and its name: "sqr8x_adx", "sqr8x_plain", "mul4x_adx", "mul4x_plain" or "generic".
 */
cpu::choice<bn_mont_kernel_fn> bn_mont_mul_choose(bool square, std::size_t num);

// ---------------------------------------------------------------------------------------------
// Modular exponentiation

int BN_mod_exp_mont(bignum* r, const bignum* a, const bignum* p, const bignum* m, BN_CTX* ctx, const bn_mont_ctx* mont);
int BN_mod_exp_mont_consttime(bignum* r, const bignum* a, const bignum* p, const bignum* m, BN_CTX* ctx,
                              const bn_mont_ctx* mont);
int bn_mod_exp_consttime_dual(bignum* r1, const bignum* a1, const bignum* p1, const bignum* m1,
                              const bn_mont_ctx* mont1, bignum* r2, const bignum* a2, const bignum* p2,
                              const bignum* m2, const bn_mont_ctx* mont2, BN_CTX* ctx);
void bn_mod_exp_mont_small(bn_word* r, const bn_word* a, std::size_t num, const bn_word* p, std::size_t num_p,
                           const bn_mont_ctx* mont);
void bn_words_mod_inverse_prime(bn_word* r, const bn_word* a, std::size_t num, const bn_mont_ctx* mont);
int bn_mod_exp_pair_product(bignum* r, const bignum* a1, const bignum* p1, const bignum* a2, const bignum* p2,
                            const bignum* m, BN_CTX* ctx, const bn_mont_ctx* mont);
int bn_mod_inverse_prime_public(bignum* r, const bignum* a, const bignum* p, BN_CTX* ctx, const bn_mont_ctx* mont);
int BN_is_bit_set(const bignum* a, int n);

/** The ways `BN_mod_exp_mont` can run. */
enum class bn_mod_exp_mont_path {
    ifma,            // the AVX-512 IFMA kernels in 52-bit digits
    sliding_window,  // the Montgomery product kernels
};

/**
 * The path `BN_mod_exp_mont` takes for a modulus of `mod_words` words on this processor, named as
 * the enumerators are: "ifma" for 32, 48 and 64 words (2048, 3072 and 4096 bits, whatever the top
 * word's bit length) with AVX-512 F, DQ, IFMA, BW and VL, else "sliding_window".
 */
cpu::choice<bn_mod_exp_mont_path> bn_mod_exp_mont_choose(int mod_words);

/** The ways `BN_mod_exp_mont_consttime` can run. */
enum class bn_exp_path {
    avx2_1024,        // the 1024-bit AVX2 kernel
    ifma,             // the AVX-512 IFMA kernels (2048, 3072 and 4096 bits)
    sqr5_mul_gather,  // five squarings and a gathered product in one step (modulus words a multiple of 8)
    five_squarings,   // five kernel squarings, then a gathered product
    one_word,         // a one-word modulus with ordinary Montgomery products
};

/**
 * The path `BN_mod_exp_mont_consttime` takes for these widths on this processor, named as the
 * enumerators are: the AVX2 kernel for 1024-bit operands where AVX2 is there without all of BMI1,
 * BMI2 and ADX, the IFMA kernels for a modulus of 32, 48 or 64 words (whatever its top word's bit
 * length) where AVX-512 F, DQ, IFMA, BW and VL are there, else by the modulus words.
 */
cpu::choice<bn_exp_path> bn_mod_exp_consttime_choose(int base_width, int exponent_width, unsigned modulus_bits,
                                                     int mod_words);
/** A way to run `bn_mod_exp_consttime_dual`; it takes the same arguments. */
using bn_mod_exp_dual_fn = int (*)(bignum* r1, const bignum* a1, const bignum* p1, const bignum* m1,
                                   const bn_mont_ctx* mont1, bignum* r2, const bignum* a2, const bignum* p2,
                                   const bignum* m2, const bn_mont_ctx* mont2, BN_CTX* ctx);
/**
 * The kernel the dual exponentiation runs for these operands on this processor: "ifma", both
 * halves in the AVX-512 IFMA kernels (two moduli of equal size, 1024, 1536 or 2048 bits, and
 * AVX-512 F, DQ, IFMA, BW and VL), else "two_single", two single constant-time exponentiations.
 */
cpu::choice<bn_mod_exp_dual_fn> bn_mod_exp_dual_choose(const bignum* a1, const bignum* p1, const bignum* m1,
                                                       const bignum* a2, const bignum* p2, const bignum* m2);

// Scatter/gather kernels of the five-bit constant-time exponentiation over a 32-entry table of
// w-word entries. Loads read every entry.
void mont_table_store(bn_word* table, const bn_word* value, std::size_t w, std::size_t idx);
void mont_table_load(bn_word* out, const bn_word* table, std::size_t w, std::size_t idx);
using mont_table_load_fn = void (*)(bn_word* out, const bn_word* table, std::size_t w, std::size_t idx);
/** The load `mont_table_load` uses for w-word entries: "avx2" (w a multiple of 4) or "portable". */
cpu::choice<mont_table_load_fn> mont_table_load_choose(std::size_t w);
void mont_mul_gather(bn_word* r, const bn_word* a, const bn_word* table, const bn_word* np, const bn_word* n0,
                     std::size_t w, std::size_t idx);
void mont_sqr5_mul_gather(bn_word* r, const bn_word* a, const bn_word* table, const bn_word* np, const bn_word* n0,
                          std::size_t w, std::size_t idx);

// ---------------------------------------------------------------------------------------------
// Vector exponentiation kernels

/** 1024-bit constant-time exponentiation with AVX2; `storage` is the 5568-byte, 64-aligned work area. */
void RSAZ_1024_mod_exp_avx2(bn_word result[16], const bn_word base[16], const bn_word exponent[16],
                            const bn_word modulus[16], const bn_word rr[16], bn_word n0, bn_word* storage);
inline constexpr std::size_t RSAZ_AVX2_STORAGE_BYTES = 5568;

/** Two equal-size exponentiations (1024, 1536 or 2048 bits) at once with AVX-512 IFMA. */
int rsaz_mod_exp_x2_ifma256(bn_word* res1, const bn_word* base1, const bn_word* exp1, const bn_word* m1,
                            const bn_word* rr1, bn_word k0_1, bn_word* res2, const bn_word* base2, const bn_word* exp2,
                            const bn_word* m2, const bn_word* rr2, bn_word k0_2, int bits);

/**
 * One constant-time exponentiation of a 2048-, 3072- or 4096-bit modulus with AVX-512 IFMA:
 * res = base^exp mod m, with base, m, rr (R^2 mod m for R = 2^bits) and res of bits / 64 words and
 * the exponent of `exponent_words` words, all of whose bits are walked. 1, or 0 for another size, an empty exponent
 * or a failed allocation.
 */
int rsaz_mod_exp_ifma256(bn_word* res, const bn_word* base, const bn_word* exp, std::size_t exponent_words,
                         const bn_word* m, const bn_word* rr, bn_word k0, int bits);
/**
 * One exponentiation of a 2048-, 3072- or 4096-bit modulus with AVX-512 IFMA whose running time
 * depends on the exponent: res = base^exp mod m, arrays of bits / 64 words as for
 * `rsaz_mod_exp_ifma256`, the exponent of `exponent_bits` bits with its top bit set. 1, or 0 for
 * another size, an empty exponent or a failed allocation.
 */
int rsaz_mod_exp_ifma_public(bn_word* res, const bn_word* base, const bn_word* exp, std::size_t exponent_bits,
                             const bn_word* m, const bn_word* rr, bn_word k0, int bits);

/** Converts `in_bitsize` bits of little-endian `in` into 52-bit digits. */
void to_words52(bn_word* out, std::size_t out_len, const std::uint8_t* in, std::size_t in_bitsize);
/** Packs 52-bit digits back into `out_bitsize` bits of little-endian words. */
void from_words52(bn_word* out, std::size_t out_bitsize, const bn_word* in);

// ---------------------------------------------------------------------------------------------
// GCD, modular inverse, Jacobi symbol and modular square root

/** gcd(|x|, |y|) = r * 2^out_shift with r odd (0 when both are 0); r at the wider width; constant time. */
int bn_gcd_consttime(bignum* r, unsigned* out_shift, const bignum* x, const bignum* y, BN_CTX* ctx);
/** r = gcd(|x|, |y|), trimmed. */
int bn_gcd_full(bignum* r, const bignum* x, const bignum* y, BN_CTX* ctx);
/** *out = 1 when gcd(x, y) = 1, else 0; constant time. 1 unless a step failed. */
int bn_coprime_consttime(int* out, const bignum* x, const bignum* y, BN_CTX* ctx);
/** r = lcm(x, y) for non-negative x and y; constant time. */
int bn_common_multiple_consttime(bignum* r, const bignum* x, const bignum* y, BN_CTX* ctx);
/**
 * r = a^-1 mod n for 0 <= a < n with a or n odd, constant time in the values. When no inverse
 * exists, *out_no_inverse is 1 (besides the error record), telling it from an internal failure.
 */
int bn_mod_inverse_consttime(bignum* r, int* out_no_inverse, const bignum* a, const bignum* n, BN_CTX* ctx);
/** r = a^-1 mod n for odd n and 0 <= a < n; variable time. *out_no_inverse as above. */
int bn_mod_inverse_odd_vartime(bignum* r, int* out_no_inverse, const bignum* a, const bignum* n, BN_CTX* ctx);
/**
 * out = a^-1 mod N (N the modulus of `mont`) for 0 <= a < N; the variable-time inverse runs on a
 * randomly blinded a. *out_no_inverse as above.
 */
int bn_mod_inverse_with_blinding(bignum* out, int* out_no_inverse, const bignum* a, const bn_mont_ctx* mont,
                                 BN_CTX* ctx);
/** r = a^(p - 2) mod p in constant time: the inverse of a when p is prime (not checked). */
int bn_mod_inverse_by_fermat(bignum* r, const bignum* a, const bignum* p, BN_CTX* ctx, const bn_mont_ctx* mont_p);
/** r = a^-1 mod n for any a (reduced first); r NULL allocates. r, or NULL on failure. */
bignum* bn_mod_inverse_general(bignum* r, const bignum* a, const bignum* n, BN_CTX* ctx);
/** The Jacobi symbol (a/b) for odd positive b: -1, 0 or 1; -2 on error. */
int bn_jacobi_symbol(const bignum* a, const bignum* b, BN_CTX* ctx);
/** A square root of a modulo the odd prime p (or p = 2); r NULL allocates. Variable time. */
bignum* bn_mod_square_root(bignum* r, const bignum* a, const bignum* p, BN_CTX* ctx);

// ---------------------------------------------------------------------------------------------
// Random numbers in a range

/**
 * For a bound of `len` words: `words` = index of its highest non-zero word + 1, `mask` = all ones
 * up to that word's top bit. 0 (reason 108) for a zero bound or a single word <= min_inclusive.
 */
int bn_range_top_word_mask(std::size_t* out_words, bn_word* out_mask, bn_word min_inclusive,
                           const bn_word* max_exclusive, std::size_t len);
/** Fills `out` with the 32-byte additional input mixed in; a NULL input ends the process. Always 1. */
int rand_bytes_with_input(std::uint8_t* out, std::size_t len, const std::uint8_t* additional_input);
/** A uniform value in [min_inclusive, max_exclusive) in `len` words, by rejection (99 draws at most). */
int rand_words_in_range(bn_word* out, bn_word min_inclusive, const bn_word* max_exclusive, std::size_t len,
                        const std::uint8_t additional_input[32]);
/** r uniform in [min_inclusive, max_exclusive) at max's width, non-negative. */
int bn_words_rand_in_range(bignum* r, bn_word min_inclusive, const bignum* max_exclusive);
/**
 * r in [min_inclusive, max_exclusive) from one draw, adjusted in constant time when it fell out of
 * range; *out_is_uniform is 1 when no adjustment was needed.
 */
int bn_rand_secret_range(bignum* r, int* out_is_uniform, bn_word min_inclusive, const bignum* max_exclusive);
/** A random number of at most `bits` bits. top: -1 any, 0 top bit set, 1 top two set; bottom 1: odd. */
int bn_rand_bits(bignum* r, int bits, int top, int bottom);
int bn_pseudo_rand_bits(bignum* r, int bits, int top, int bottom);

// ---------------------------------------------------------------------------------------------
// Primality tests, progress callbacks and prime generation

/** The Miller-Rabin record of one candidate w; its numbers live in the caller's open frame. */
struct bn_miller_rabin_state {
    bignum* w1;        // w - 1
    bignum* m;         // the odd part of w - 1 = m * 2^a
    bignum* one_mont;  // 1 in Montgomery form modulo w
    bignum* w1_mont;   // w - 1 in Montgomery form
    int w_bits;        // bit length of w
    int a;             // trailing zero bits of w - 1
};

/** The callback's result is returned to the generator (0 stops it). */
inline constexpr std::uint8_t BN_PROGRESS_RESULT_CHECKED = 1;
/** The callback's result is ignored. */
inline constexpr std::uint8_t BN_PROGRESS_RESULT_IGNORED = 2;

/** The progress callback of prime and key generation. */
struct bn_progress_cb {
    std::uint8_t kind;
    void* arg;
    int (*callback)(int event, int n, bn_progress_cb* cb);
};

bn_progress_cb* bn_progress_cb_new();
void bn_progress_cb_free(bn_progress_cb* cb);
/** Kind 1 (result checked) with this callback and argument. */
void bn_progress_cb_set(bn_progress_cb* cb, int (*callback)(int event, int n, bn_progress_cb* cb), void* arg);
void* bn_progress_cb_arg(const bn_progress_cb* cb);
/** Reports progress: 1 for a NULL record; kind 1 gives the callback's result; kind 2 gives 1; else 0. */
int bn_progress_cb_call(bn_progress_cb* cb, int event, int n);
/**
 * The callback of a record that a key-operation context sets up around its own progress callback:
 * cb's argument is that context; (event, n) go into its progress fields, then its callback runs.
 */
int bn_progress_to_key_ctx(int event, int n, bn_progress_cb* cb);

/** 1 when the odd candidate has an odd table prime (3 ... 8161) as a factor other than itself. */
int bn_has_small_prime_factor(const bignum* bn);
/** Fills `state` for w = mont's modulus with numbers from the caller's open frame. 1 or 0. */
int bn_miller_rabin_setup(bn_miller_rabin_state* state, const bn_mont_ctx* mont, BN_CTX* ctx);
/**
 * One Miller-Rabin round with base b (1 < b < w - 1): *out_possibly_prime 0 when b proves w
 * composite. Constant time while w may be prime. 1, or 0 when a step failed.
 */
int bn_miller_rabin_round(const bn_miller_rabin_state* state, int* out_possibly_prime, const bignum* b,
                          const bn_mont_ctx* mont, BN_CTX* ctx);

/** Miller-Rabin rounds for a candidate of `bits` bits when the caller passes 0. */
int bn_default_miller_rabin_rounds(int bits);

/** Results of the enhanced test. */
inline constexpr int BN_PRIMALITY_PROBABLY_PRIME = 0;
inline constexpr int BN_PRIMALITY_COMPOSITE_WITH_FACTOR = 1;
inline constexpr int BN_PRIMALITY_COMPOSITE_NOT_POWER_OF_PRIME = 2;

/** The enhanced Miller-Rabin test (FIPS 186-4, C.3.2) of a public odd w > 3; variable time. */
int bn_enhanced_primality_test(int* out_result, const bignum* w, int rounds, BN_CTX* ctx, bn_progress_cb* cb);
/** Whether w is probably prime, safe for secret w; ctx may be NULL. 1 with the verdict, 0 on error. */
int BN_primality_test(int* out_is_probably_prime, const bignum* w, int rounds, BN_CTX* ctx, int do_trial_division,
                      bn_progress_cb* cb);
/** 1 probably prime, 0 composite, -1 on error. */
int bn_is_probable_prime(const bignum* w, int rounds, BN_CTX* ctx, int do_trial_division, bn_progress_cb* cb);
/**
 * A probable prime of `bits` bits into r: a safe prime ((r - 1) / 2 prime too) when asked, and
 * congruent to rem (1 when NULL) modulo add when add is given. 1 or 0.
 */
int bn_generate_prime(bignum* r, int bits, int safe, const bignum* add, const bignum* rem, bn_progress_cb* cb);

// ---------------------------------------------------------------------------------------------
// Constant-time helpers on words

/** Hides a value from the optimiser so that mask arithmetic is not turned back into branches. */
inline bn_word value_barrier_w(bn_word a) {
    __asm__("" : "+r"(a) : :);
    return a;
}
// Constant-time checking: a build with QEL_LC_CT_VALGRIND lets tests mark secrets undefined for
// valgrind, which then reports every branch and memory address that depends on them. Values that
// are public by design (the answer of a validity check, an assertion that always holds) are
// declassified first; the secret they come from stays marked.
#if defined(QEL_LC_CT_VALGRIND)
#define QEL_LC_CT_POISON(ptr, len) VALGRIND_MAKE_MEM_UNDEFINED((ptr), (len))
#define QEL_LC_CT_UNPOISON(ptr, len) VALGRIND_MAKE_MEM_DEFINED((ptr), (len))
#else
#define QEL_LC_CT_POISON(ptr, len) static_cast<void>(0)
#define QEL_LC_CT_UNPOISON(ptr, len) static_cast<void>(0)
#endif

/** A copy of `v` that the constant-time checks treat as public. */
inline bn_word constant_time_declassify_w(bn_word v) {
    QEL_LC_CT_UNPOISON(&v, sizeof(v));
    return value_barrier_w(v);
}
inline int constant_time_declassify_int(int v) {
    QEL_LC_CT_UNPOISON(&v, sizeof(v));
    return static_cast<int>(value_barrier_w(static_cast<bn_word>(static_cast<unsigned>(v))));
}

/** All ones when a < b, else 0. */
inline bn_word ct_lt_w(bn_word a, bn_word b) { return 0 - ((a ^ ((a ^ b) | ((a - b) ^ a))) >> 63); }
/** All ones when x is zero, else 0. */
inline bn_word ct_is_zero_w(bn_word x) { return 0 - ((~x & (x - 1)) >> 63); }
/** All ones when a == b, else 0. */
inline bn_word ct_eq_w(bn_word a, bn_word b) { return ct_is_zero_w(a ^ b); }
/** mask ? a : b */
inline bn_word ct_select_w(bn_word mask, bn_word a, bn_word b) {
    mask = value_barrier_w(mask);
    return (mask & a) | (~mask & b);
}

}  // namespace qel::lc
