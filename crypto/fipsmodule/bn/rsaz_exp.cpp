// The 1024-bit constant-time exponentiation on the AVX2 kernels, for processors that have AVX2
// but not all of BMI1, BMI2 and ADX (where the scatter/gather path is faster).

#include <cstring>

#include "crypto/fipsmodule/bn/rsaz_avx2.h"
#include "crypto/internal.h"
#include "qel_lc/bn.h"

namespace qel::lc {

namespace {

// Redundant-form constants: one, and 2^80 (digit 2 holds 2^22).
constexpr std::uint64_t ONE[40] = {1};
constexpr std::uint64_t TWO80[40] = {0, 0, std::uint64_t{1} << 22};

}  // namespace

void RSAZ_1024_mod_exp_avx2(bn_word result_norm[16], const bn_word base_norm[16], const bn_word exponent[16],
                            const bn_word m_norm[16], const bn_word rr[16], bn_word n0, bn_word* storage) {
    if ((reinterpret_cast<std::uintptr_t>(storage) % 64) != 0) {
        assertion_failed("(uintptr_t)storage % 64 == 0", QEL_LC_FILE, __LINE__, __func__);
    }
    constexpr std::size_t W = AVX2_1024_WORDS;
    bn_word* m = nullptr;
    bn_word* result = nullptr;
    bn_word* b = nullptr;
    // Keep the 320-byte modulus within one page.
    if ((reinterpret_cast<std::uintptr_t>(storage) & 4095) <= 3775) {
        m = storage;
        result = storage + W;
        b = storage + 2 * W;
    } else {
        result = storage;
        b = storage + W;
        m = storage + 2 * W;
    }
    auto* table = reinterpret_cast<std::uint8_t*>(storage + 3 * W);
    auto* rr_red = reinterpret_cast<bn_word*>(table);

    avx2_1024_to_redundant(m, m_norm);
    avx2_1024_to_redundant(b, base_norm);
    avx2_1024_to_redundant(rr_red, rr);

    // RR = 2^2048 mod m; two products turn it into R'^2 = 2^2088 mod m.
    avx2_1024_mont_mul(rr_red, rr_red, rr_red, m, n0);
    avx2_1024_mont_mul(rr_red, rr_red, TWO80, m, n0);
    avx2_1024_mont_mul(result, rr_red, ONE, m, n0);
    avx2_1024_mont_mul(b, b, rr_red, m, n0);

    avx2_1024_table_store(table, result, 0);
    avx2_1024_table_store(table, b, 1);
    avx2_1024_mont_sqr(result, b, m, n0, 1);
    avx2_1024_table_store(table, result, 2);
    for (std::size_t i = 4; i < 32; i *= 2) {
        avx2_1024_mont_sqr(result, result, m, n0, 1);
        avx2_1024_table_store(table, result, i);
    }
    for (std::size_t i = 3; i < 32; i += 2) {
        avx2_1024_table_load(result, table, i - 1);
        avx2_1024_mont_mul(result, result, b, m, n0);
        avx2_1024_table_store(table, result, i);
        for (std::size_t j = 2 * i; j < 32; j *= 2) {
            avx2_1024_mont_sqr(result, result, m, n0, 1);
            avx2_1024_table_store(table, result, j);
        }
    }

    const auto* p = reinterpret_cast<const std::uint8_t*>(exponent);
    avx2_1024_table_load(result, table, p[127] >> 3);
    for (int n = 1014; n >= 4; n -= 5) {
        avx2_1024_mont_sqr(result, result, m, n0, 5);
        const unsigned value = p[n / 8] | (static_cast<unsigned>(p[n / 8 + 1]) << 8);
        avx2_1024_table_load(b, table, (value >> (n % 8)) & 31);
        avx2_1024_mont_mul(result, result, b, m, n0);
    }
    avx2_1024_mont_sqr(result, result, m, n0, 4);
    avx2_1024_table_load(b, table, p[0] & 15);
    avx2_1024_mont_mul(result, result, b, m, n0);

    // Leave Montgomery form; the product by one is at most m, so one subtraction completes it.
    avx2_1024_mont_mul(result, result, ONE, m, n0);
    avx2_1024_from_redundant(result_norm, result);
    bn_word scratch[16];
    bn_reduce_once_in_place(result_norm, 0, m_norm, scratch, 16);
    mem_cleanse(scratch, sizeof(scratch));
    mem_cleanse(storage, RSAZ_AVX2_STORAGE_BYTES);
}

}  // namespace qel::lc
