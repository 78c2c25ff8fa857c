// The Montgomery multiplication kernels and the scatter/gather steps of the constant-time
// exponentiation. Each kernel computes r = a * b * 2^(-64 num) mod np in time that depends only on
// num, and accepts r equal to a or b. The MULX/ADX variants (mont_adx_x86_64.S) run the same
// row-by-row algorithms as the plain ones, so both paths produce the same words.

#include <immintrin.h>

#include <cstring>

#include "crypto/cpu/cpu.h"
#include "crypto/internal.h"
#include "qel_lc/bn.h"

extern "C" {
void qel_lc_bn_mont_mul_4x_adx_core(std::uint64_t* t, const std::uint64_t* a, const std::uint64_t* b,
                                    const std::uint64_t* np, std::uint64_t n0, std::size_t n);
std::uint64_t qel_lc_bn_mont_reduce_4x_adx_core(std::uint64_t* t, const std::uint64_t* np, std::uint64_t n0,
                                                std::size_t n);
void qel_lc_bn_sqr_adx_core(std::uint64_t* t, const std::uint64_t* a, std::size_t n);
}

namespace qel::lc {

namespace {

// Scratch of every kernel: 2 num + 2 words. The public kernels take it from their own stack frame
// and wipe it; the scatter/gather steps share one across their products and wipe it once.
constexpr std::size_t MAX_SCRATCH = 2 * BN_MONTGOMERY_MAX_WORDS + 2;

// t[0] += c with the carry into t[1]; t[1] never overflows where this is used.
inline void add_with_carry_word(bn_word* t, bn_word c) {
    const bn_word sum = t[0] + c;
    t[1] += static_cast<bn_word>(sum < c);
    t[0] = sum;
}

void generic_into(bn_word* r, const bn_word* a, const bn_word* b, const bn_word* np, bn_word n0, std::size_t num,
                  bn_word* t) {
    // One word of b at a time with the accumulator shifted down after each step.
    std::memset(t, 0, (num + 2) * sizeof(bn_word));
    for (std::size_t i = 0; i < num; i++) {
        add_with_carry_word(t + num, bn_words_mul_add(t, a, num, b[i]));
        const bn_word m = t[0] * n0;
        add_with_carry_word(t + num, bn_words_mul_add(t, np, num, m));
        // t[0] is now zero: divide by 2^64.
        std::memmove(t, t + 1, (num + 1) * sizeof(bn_word));
        t[num + 1] = 0;
    }
    bn_reduce_once(r, t, t[num], np, num);
}

// Interleaved Montgomery product on a sliding window: row i adds a * b[i] and m * np at t + i, so
// nothing is shifted; the result is t[num .. 2num] (below 2 * np).
void mul_4x_plain_into(bn_word* r, const bn_word* a, const bn_word* b, const bn_word* np, bn_word n0, std::size_t num,
                       bn_word* t) {
    std::memset(t, 0, (2 * num + 2) * sizeof(bn_word));
    for (std::size_t i = 0; i < num; i++) {
        add_with_carry_word(t + i + num, bn_words_mul_add(t + i, a, num, b[i]));
        const bn_word m = t[i] * n0;
        add_with_carry_word(t + i + num, bn_words_mul_add(t + i, np, num, m));
    }
    bn_reduce_once(r, t + num, t[2 * num], np, num);
}

// The same rows, all in one assembly call.
void mul_4x_adx_into(bn_word* r, const bn_word* a, const bn_word* b, const bn_word* np, bn_word n0, std::size_t num,
                     bn_word* t) {
    std::memset(t, 0, (2 * num + 2) * sizeof(bn_word));
    qel_lc_bn_mont_mul_4x_adx_core(t, a, b, np, n0, num);
    bn_reduce_once(r, t + num, t[2 * num], np, num);
}

// t = 2 t + the squares of a's words, over 2 num words.
void double_and_add_squares(bn_word* t, const bn_word* a, std::size_t num) {
    bn_word shifted_out = 0;
    bn_word carry = 0;
    for (std::size_t i = 0; i < num; i++) {
        const bn_dword sq = static_cast<bn_dword>(a[i]) * a[i];
        const bn_word lo = t[2 * i];
        const bn_word hi = t[2 * i + 1];
        const bn_word lo2 = (lo << 1) | shifted_out;
        const bn_word hi2 = (hi << 1) | (lo >> 63);
        shifted_out = hi >> 63;
        bn_dword s = static_cast<bn_dword>(lo2) + static_cast<bn_word>(sq) + carry;
        t[2 * i] = static_cast<bn_word>(s);
        s = static_cast<bn_dword>(hi2) + static_cast<bn_word>(sq >> 64) + static_cast<bn_word>(s >> 64);
        t[2 * i + 1] = static_cast<bn_word>(s);
        carry = static_cast<bn_word>(s >> 64);
    }
}

// Square by cross-product rows, doubling and the diagonal, then reduce word by word. Eight words
// of the operand are consumed per step of the callers' windows; num is a multiple of 8.
void sqr_8x_into(bn_word* r, const bn_word* a, const bn_word* np, bn_word n0, std::size_t num, bool adx, bn_word* t) {
    std::memset(t, 0, 2 * num * sizeof(bn_word));
    bn_word carry = 0;
    if (adx) {
        qel_lc_bn_sqr_adx_core(t, a, num);
        carry = qel_lc_bn_mont_reduce_4x_adx_core(t, np, n0, num);
    } else {
        for (std::size_t i = 0; i + 1 < num; i++)
            t[num + i] = bn_words_mul_add(t + 2 * i + 1, a + i + 1, num - i - 1, a[i]);
        double_and_add_squares(t, a, num);
        for (std::size_t i = 0; i < num; i++) {
            const bn_word v = bn_words_mul_add(t + i, np, num, t[i] * n0);
            const bn_dword sum = static_cast<bn_dword>(v) + carry + t[i + num];
            t[i + num] = static_cast<bn_word>(sum);
            carry = static_cast<bn_word>(sum >> 64);
        }
    }
    bn_reduce_once(r, t + num, carry, np, num);
}

// The squarings in the kernels' common form, b being a.
void sqr_8x_adx_into(bn_word* r, const bn_word* a, const bn_word*, const bn_word* np, bn_word n0, std::size_t num,
                     bn_word* t) {
    sqr_8x_into(r, a, np, n0, num, true, t);
}

void sqr_8x_plain_into(bn_word* r, const bn_word* a, const bn_word*, const bn_word* np, bn_word n0, std::size_t num,
                       bn_word* t) {
    sqr_8x_into(r, a, np, n0, num, false, t);
}

void kernel_into(bn_word* r, const bn_word* a, const bn_word* b, const bn_word* np, const bn_word* n0, std::size_t num,
                 bn_word* t) {
    bn_mont_mul_choose(a == b, num).impl(r, a, b, np, n0[0], num, t);
}

}  // namespace

cpu::choice<bn_mont_kernel_fn> bn_mont_mul_choose(bool square, std::size_t num) {
    const bool adx = cpu::has(cpu::feature::bmi2, cpu::feature::adx);
    if (square && num >= 8 && num % 8 == 0) {
        return adx ? cpu::choice<bn_mont_kernel_fn>{sqr_8x_adx_into, "sqr8x_adx"}
                   : cpu::choice<bn_mont_kernel_fn>{sqr_8x_plain_into, "sqr8x_plain"};
    }
    if (num >= 8 && num % 4 == 0) {
        return adx ? cpu::choice<bn_mont_kernel_fn>{mul_4x_adx_into, "mul4x_adx"}
                   : cpu::choice<bn_mont_kernel_fn>{mul_4x_plain_into, "mul4x_plain"};
    }
    return {generic_into, "generic"};
}

int bn_mont_mul_kernel(bn_word* r, const bn_word* a, const bn_word* b, const bn_word* np, const bn_word* n0,
                       std::size_t num) {
    bn_word t[MAX_SCRATCH];
    kernel_into(r, a, b, np, n0, num, t);
    mem_cleanse(t, (2 * num + 2) * sizeof(bn_word));
    return 1;
}

void bn_mont_mul_generic(bn_word* r, const bn_word* a, const bn_word* b, const bn_word* np, const bn_word* n0,
                         std::size_t num) {
    bn_word t[MAX_SCRATCH];
    generic_into(r, a, b, np, n0[0], num, t);
    mem_cleanse(t, (num + 2) * sizeof(bn_word));
}

void bn_mont_mul_4x_plain(bn_word* r, const bn_word* a, const bn_word* b, const bn_word* np, const bn_word* n0,
                          std::size_t num) {
    bn_word t[MAX_SCRATCH];
    mul_4x_plain_into(r, a, b, np, n0[0], num, t);
    mem_cleanse(t, (2 * num + 2) * sizeof(bn_word));
}

void bn_mont_mul_4x_adx(bn_word* r, const bn_word* a, const bn_word* b, const bn_word* np, const bn_word* n0,
                        std::size_t num) {
    bn_word t[MAX_SCRATCH];
    mul_4x_adx_into(r, a, b, np, n0[0], num, t);
    mem_cleanse(t, (2 * num + 2) * sizeof(bn_word));
}

void bn_mont_sqr_8x(bn_word* r, const bn_word* a, const bn_word* np, const bn_word* n0, std::size_t num, int use_adx) {
    bn_word t[MAX_SCRATCH];
    sqr_8x_into(r, a, np, n0[0], num, use_adx != 0, t);
    mem_cleanse(t, 2 * num * sizeof(bn_word));
}

// The table is interleaved so that a load touches every entry with sequential reads. For w a
// multiple of 4, words 4g .. 4g+3 of entry i sit together at table[128 g + 4 i]: one 256-bit
// lane per entry and group. Otherwise word j of entry i sits at table[32 j + i].
namespace {

inline std::size_t table_index(std::size_t w, std::size_t j, std::size_t i) {
    return w % 4 == 0 ? 128 * (j / 4) + 4 * i + j % 4 : 32 * j + i;
}

// C groups (C <= 8) held in registers while all 32 entries stream past.
template <int C>
__attribute__((target("avx2"))) inline void table_load_groups(bn_word* out, const bn_word* base, __m256i wanted) {
    __m256i acc[C];
    for (int g = 0; g < C; g++) acc[g] = _mm256_setzero_si256();
    for (int i = 0; i < 32; i++) {
        const __m256i mask = _mm256_cmpeq_epi64(_mm256_set1_epi64x(i), wanted);
#pragma GCC unroll 8
        for (int g = 0; g < C; g++) {
            const __m256i lane = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + 128 * g + 4 * i));
            acc[g] = _mm256_or_si256(acc[g], _mm256_and_si256(lane, mask));
        }
    }
    for (int g = 0; g < C; g++) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * g), acc[g]);
}

__attribute__((target("avx2"))) void table_load_avx2(bn_word* out, const bn_word* table, std::size_t w,
                                                     std::size_t idx) {
    const __m256i wanted = _mm256_set1_epi64x(static_cast<long long>(idx));
    std::size_t g = 0;
    const std::size_t groups = w / 4;
    for (; g + 8 <= groups; g += 8) table_load_groups<8>(out + 4 * g, table + 128 * g, wanted);
    for (; g < groups; g++) table_load_groups<1>(out + 4 * g, table + 128 * g, wanted);
}

void table_load_portable(bn_word* out, const bn_word* table, std::size_t w, std::size_t idx) {
    bn_word masks[32];
    for (std::size_t i = 0; i < 32; i++) masks[i] = value_barrier_w(ct_eq_w(i, idx));
    for (std::size_t j = 0; j < w; j++) {
        bn_word acc = 0;
        for (std::size_t i = 0; i < 32; i++) acc |= table[table_index(w, j, i)] & masks[i];
        out[j] = acc;
    }
}

}  // namespace

void mont_table_store(bn_word* table, const bn_word* value, std::size_t w, std::size_t idx) {
    for (std::size_t j = 0; j < w; j++) table[table_index(w, j, idx)] = value[j];
}

cpu::choice<mont_table_load_fn> mont_table_load_choose(std::size_t w) {
    if (w % 4 == 0 && cpu::has(cpu::feature::avx2)) return {table_load_avx2, "avx2"};
    return {table_load_portable, "portable"};
}

void mont_table_load(bn_word* out, const bn_word* table, std::size_t w, std::size_t idx) {
    mont_table_load_choose(w).impl(out, table, w, idx);
}

void mont_mul_gather(bn_word* r, const bn_word* a, const bn_word* table, const bn_word* np, const bn_word* n0,
                     std::size_t w, std::size_t idx) {
    bn_word entry[BN_MONTGOMERY_MAX_WORDS];
    bn_word t[MAX_SCRATCH];
    mont_table_load(entry, table, w, idx);
    kernel_into(r, a, entry, np, n0, w, t);
    mem_cleanse(entry, w * sizeof(bn_word));
    mem_cleanse(t, (2 * w + 2) * sizeof(bn_word));
}

void mont_sqr5_mul_gather(bn_word* r, const bn_word* a, const bn_word* table, const bn_word* np, const bn_word* n0,
                          std::size_t w, std::size_t idx) {
    bn_word entry[BN_MONTGOMERY_MAX_WORDS];
    bn_word t[MAX_SCRATCH];
    kernel_into(r, a, a, np, n0, w, t);
    for (int i = 0; i < 4; i++) kernel_into(r, r, r, np, n0, w, t);
    mont_table_load(entry, table, w, idx);
    kernel_into(r, r, entry, np, n0, w, t);
    mem_cleanse(entry, w * sizeof(bn_word));
    mem_cleanse(t, (2 * w + 2) * sizeof(bn_word));
}

}  // namespace qel::lc
