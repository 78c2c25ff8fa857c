// Two equal-size constant-time exponentiations at once on the AVX-512 IFMA kernels: the two CRT
// halves of an RSA private operation advance through the same squarings, products and table
// selects.

#include <cstring>

#include "crypto/fipsmodule/bn/rsaz_ifma.h"
#include "crypto/internal.h"
#include "qel_lc/bn.h"

namespace qel::lc {

namespace {

constexpr int DIGIT_SIZE = 52;
constexpr std::uint64_t DIGIT_MASK = (std::uint64_t{1} << DIGIT_SIZE) - 1;

constexpr std::size_t number_of_digits(std::size_t bits, std::size_t digit_size) {
    return (bits + digit_size - 1) / digit_size;
}

struct ifma_kernels {
    void (*amm_x1)(std::uint64_t*, const std::uint64_t*, const std::uint64_t*, const std::uint64_t*, std::uint64_t);
    void (*amm_x2)(std::uint64_t*, const std::uint64_t*, const std::uint64_t*, const std::uint64_t*,
                   const std::uint64_t[2]);
    void (*select_x2)(std::uint64_t*, const std::uint64_t*, std::size_t, std::size_t);
};

// Five bits of an exponent starting at bit n; the exponent copy has a zero word after its top word.
std::size_t window_at(const std::uint64_t* exponent, int n) {
    const int word = n / 64;
    const int shift = n % 64;
    std::uint64_t value = exponent[word] >> shift;
    if (shift > 59) value |= exponent[word + 1] << (64 - shift);
    return static_cast<std::size_t>(value & 31);
}

}  // namespace

void to_words52(bn_word* out, std::size_t out_len, const std::uint8_t* in, std::size_t in_bitsize) {
    QEL_LC_ASSERT(out != nullptr);
    QEL_LC_ASSERT(in != nullptr);
    if (!(out_len >= number_of_digits(in_bitsize, DIGIT_SIZE))) {
        assertion_failed("out_len >= number_of_digits(in_bitsize, DIGIT_SIZE)", QEL_LC_FILE, __LINE__, __func__);
    }
    const std::size_t in_bytes = (in_bitsize + 7) / 8;
    const std::size_t digits = number_of_digits(in_bitsize, DIGIT_SIZE);
    // Digit i starts at bit 52 i: byte 52 i / 8, shifted by 0 or 4 bits. Only the input's bytes are read.
    for (std::size_t i = 0; i < digits; i++) {
        const std::size_t bit = DIGIT_SIZE * i;
        const std::size_t first = bit / 8;
        std::uint64_t window = 0;
        for (std::size_t k = 0; k < 8 && first + k < in_bytes; k++) {
            window |= static_cast<std::uint64_t>(in[first + k]) << (8 * k);
        }
        out[i] = (window >> (bit % 8)) & DIGIT_MASK;
    }
    for (std::size_t i = digits; i < out_len; i++) out[i] = 0;
}

void from_words52(bn_word* out, std::size_t out_bitsize, const bn_word* in) {
    QEL_LC_ASSERT(out != nullptr);
    QEL_LC_ASSERT(in != nullptr);
    const std::size_t out_words = (out_bitsize + 63) / 64;
    std::memset(out, 0, out_words * sizeof(bn_word));
    const std::size_t out_bytes = (out_bitsize + 7) / 8;
    auto* bytes = reinterpret_cast<std::uint8_t*>(out);
    bn_dword window = 0;
    std::size_t window_bits = 0;
    std::size_t digit = 0;
    for (std::size_t i = 0; i < out_bytes; i++) {
        if (window_bits < 8) {
            window |= static_cast<bn_dword>(in[digit++] & DIGIT_MASK) << window_bits;
            window_bits += DIGIT_SIZE;
        }
        bytes[i] = static_cast<std::uint8_t>(window);
        window >>= 8;
        window_bits -= 8;
    }
}

int rsaz_mod_exp_x2_ifma256(bn_word* res1, const bn_word* base1, const bn_word* exp1, const bn_word* m1,
                            const bn_word* rr1, bn_word k0_1, bn_word* res2, const bn_word* base2, const bn_word* exp2,
                            const bn_word* m2, const bn_word* rr2, bn_word k0_2, int bits) {
    ifma_kernels kernels{};
    if (bits == 1024) {
        kernels = {ifma_amm_x1_1024, ifma_amm_x2_1024, ifma_select_x2_1024};
    } else if (bits == 1536) {
        kernels = {ifma_amm_x1_1536, ifma_amm_x2_1536, ifma_select_x2_1536};
    } else if (bits == 2048) {
        kernels = {ifma_amm_x1_2048, ifma_amm_x2_2048, ifma_select_x2_2048};
    } else {
        return 0;
    }
    const auto ubits = static_cast<std::size_t>(bits);
    const std::size_t digits = number_of_digits(ubits + 2, DIGIT_SIZE);
    const std::size_t slot = (digits + 3) / 4 * 4;
    const std::size_t words = ubits / 64;

    // Operand block: base pair, modulus pair, RR pair (later the result), the coefficient.
    const std::size_t operand_bytes = 7 * slot * sizeof(bn_word) + 64;
    auto* operand_block = static_cast<std::uint8_t*>(OPENSSL_malloc(operand_bytes));
    if (operand_block == nullptr) return 0;
    auto* base = static_cast<bn_word*>(align_pointer(operand_block, 64));
    bn_word* modulus = base + 2 * slot;
    bn_word* rr = modulus + 2 * slot;
    bn_word* coefficient = rr + 2 * slot;

    to_words52(base, slot, reinterpret_cast<const std::uint8_t*>(base1), ubits);
    to_words52(base + slot, slot, reinterpret_cast<const std::uint8_t*>(base2), ubits);
    to_words52(modulus, slot, reinterpret_cast<const std::uint8_t*>(m1), ubits);
    to_words52(modulus + slot, slot, reinterpret_cast<const std::uint8_t*>(m2), ubits);
    to_words52(rr, slot, reinterpret_cast<const std::uint8_t*>(rr1), ubits);
    to_words52(rr + slot, slot, reinterpret_cast<const std::uint8_t*>(rr2), ubits);
    // 2^(4 (52 D - bits)): turns RR = 2^(2 bits) into 2^(2 * 52 D) after two products.
    std::memset(coefficient, 0, slot * sizeof(bn_word));
    const std::size_t coefficient_bit = 4 * (DIGIT_SIZE * digits - ubits);
    coefficient[coefficient_bit / DIGIT_SIZE] = std::uint64_t{1} << (coefficient_bit % DIGIT_SIZE);

    const std::uint64_t k0[2] = {k0_1, k0_2};
    for (int h = 0; h < 2; h++) {
        bn_word* half_rr = rr + h * slot;
        const bn_word* half_m = modulus + h * slot;
        kernels.amm_x1(half_rr, half_rr, half_rr, half_m, k0[h]);
        kernels.amm_x1(half_rr, half_rr, coefficient, half_m, k0[h]);
    }

    // Table block: accumulator pair, operand pair, 32 pairs, then both exponents each followed by a
    // zero word.
    const std::size_t table_words = 2 * slot + 2 * slot + 64 * slot + 2 * (words + 1);
    const std::size_t table_bytes = table_words * sizeof(bn_word) + 64;
    auto* table_block = static_cast<std::uint8_t*>(OPENSSL_malloc(table_bytes));
    if (table_block == nullptr) {
        mem_cleanse(operand_block, operand_bytes);
        OPENSSL_free(operand_block);
        return 0;
    }
    auto* y = static_cast<bn_word*>(align_pointer(table_block, 64));
    std::memset(y, 0, table_words * sizeof(bn_word));
    bn_word* x = y + 2 * slot;
    bn_word* table = x + 2 * slot;
    bn_word* exponent = table + 64 * slot;
    auto entry = [&](std::size_t i) { return table + i * 2 * slot; };

    x[0] = 1;
    x[slot] = 1;
    kernels.amm_x2(entry(0), x, rr, modulus, k0);
    kernels.amm_x2(entry(1), base, rr, modulus, k0);
    for (std::size_t idx = 1; idx < 16; idx++) {
        kernels.amm_x2(entry(2 * idx), entry(idx), entry(idx), modulus, k0);
        kernels.amm_x2(entry(2 * idx + 1), entry(2 * idx), entry(1), modulus, k0);
    }

    std::memcpy(exponent, exp1, words * sizeof(bn_word));
    exponent[words] = 0;
    std::memcpy(exponent + words + 1, exp2, words * sizeof(bn_word));
    exponent[2 * words + 1] = 0;
    const bn_word* e1 = exponent;
    const bn_word* e2 = exponent + words + 1;

    const int rem = bits % 5;
    if (!(rem == 4 || rem == 1 || rem == 3)) {
        assertion_failed("rem == 4 || rem == 1 || rem == 3", QEL_LC_FILE, __LINE__, __func__);
    }
    int n = bits - rem;
    const std::size_t rem_mask = (std::size_t{1} << rem) - 1;
    kernels.select_x2(y, table, window_at(e1, n) & rem_mask, window_at(e2, n) & rem_mask);
    for (n -= 5; n >= 0; n -= 5) {
        kernels.select_x2(x, table, window_at(e1, n), window_at(e2, n));
        for (int i = 0; i < 5; i++) kernels.amm_x2(y, y, y, modulus, k0);
        kernels.amm_x2(y, y, x, modulus, k0);
    }

    // Leave Montgomery form: multiply by one.
    std::memset(x, 0, 2 * slot * sizeof(bn_word));
    x[0] = 1;
    x[slot] = 1;
    kernels.amm_x2(rr, y, x, modulus, k0);
    mem_cleanse(table_block, table_bytes);
    OPENSSL_free(table_block);

    from_words52(res1, ubits, rr);
    from_words52(res2, ubits, rr + slot);
    // The product by one is at most the modulus: one conditional subtraction finishes it.
    bn_word* scratch = base;
    bn_reduce_once_in_place(res1, 0, m1, scratch, words);
    bn_reduce_once_in_place(res2, 0, m2, scratch, words);

    mem_cleanse(operand_block, operand_bytes);
    OPENSSL_free(operand_block);
    return 1;
}

}  // namespace qel::lc
