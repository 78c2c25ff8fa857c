// Exponentiations on the AVX-512 IFMA kernels: two equal-size constant-time ones at once (the two
// CRT halves of an RSA private operation advance through the same squarings, products and table
// selects), one constant-time one, and one with a public exponent.

#include <algorithm>
#include <cstring>

#include "crypto/fipsmodule/bn/rsaz_ifma.h"
#include "crypto/fipsmodule/bn/sliding_window.h"
#include "crypto/internal.h"
#include "qel_lc/bn.h"

namespace qel::lc {

namespace {

constexpr int DIGIT_SIZE = 52;
constexpr std::uint64_t DIGIT_MASK = (std::uint64_t{1} << DIGIT_SIZE) - 1;

constexpr std::size_t number_of_digits(std::size_t bits, std::size_t digit_size) {
    return (bits + digit_size - 1) / digit_size;
}

// The kernels under one signature whatever the number of operands H they take at once: one k0 and
// one table index per operand.
using amm_fn = void (*)(std::uint64_t*, const std::uint64_t*, const std::uint64_t*, const std::uint64_t*,
                        const std::uint64_t*);
using select_fn = void (*)(std::uint64_t*, const std::uint64_t*, const std::size_t*);

// A modulus size and its single-operand product.
struct ifma_size {
    int bits;
    amm_fn amm_x1;
};

template <void (*Kernel)(std::uint64_t*, const std::uint64_t*, const std::uint64_t*, const std::uint64_t*,
                         std::uint64_t)>
void amm_one(std::uint64_t* r, const std::uint64_t* a, const std::uint64_t* b, const std::uint64_t* m,
             const std::uint64_t* k0) {
    Kernel(r, a, b, m, k0[0]);
}

template <void (*Kernel)(std::uint64_t*, const std::uint64_t*, std::size_t)>
void select_one(std::uint64_t* out, const std::uint64_t* table, const std::size_t* index) {
    Kernel(out, table, index[0]);
}

template <void (*Kernel)(std::uint64_t*, const std::uint64_t*, std::size_t, std::size_t)>
void select_two(std::uint64_t* out, const std::uint64_t* table, const std::size_t* index) {
    Kernel(out, table, index[0], index[1]);
}

constexpr ifma_size IFMA_SIZES[] = {{1024, amm_one<ifma_amm_x1_1024>},
                                    {1536, amm_one<ifma_amm_x1_1536>},
                                    {2048, amm_one<ifma_amm_x1_2048>},
                                    {3072, amm_one<ifma_amm_x1_3072>},
                                    {4096, amm_one<ifma_amm_x1_4096>}};

const ifma_size* ifma_size_for(int bits) {
    for (const ifma_size& size : IFMA_SIZES) {
        if (size.bits == bits) return &size;
    }
    return nullptr;
}

std::size_t digits_for(int bits) { return number_of_digits(static_cast<std::size_t>(bits) + 2, DIGIT_SIZE); }

std::size_t slot_for(int bits) { return (digits_for(bits) + 3) / 4 * 4; }

// Five bits of an exponent starting at bit n; the exponent copy has a zero word after its top word.
std::size_t window_at(const std::uint64_t* exponent, std::size_t n) {
    const std::size_t word = n / 64;
    const std::size_t shift = n % 64;
    std::uint64_t value = exponent[word] >> shift;
    if (shift > 59) value |= exponent[word + 1] << (64 - shift);
    return static_cast<std::size_t>(value & 31);
}

// The modulus in 52-bit digits and RR'' = 2^(2 * 52 D) mod m, almost reduced, from RR = 2^(2 bits)
// mod m: two products, by RR itself and by the coefficient 2^(4 (52 D - bits)), which is left in
// `coefficient`.
void enter_digits(bn_word* modulus, bn_word* rr_out, bn_word* coefficient, const bn_word* m, const bn_word* rr,
                  const std::uint64_t* k0, const ifma_size& size) {
    const auto bits = static_cast<std::size_t>(size.bits);
    const std::size_t slot = slot_for(size.bits);
    to_words52(modulus, slot, reinterpret_cast<const std::uint8_t*>(m), bits);
    to_words52(rr_out, slot, reinterpret_cast<const std::uint8_t*>(rr), bits);
    std::memset(coefficient, 0, slot * sizeof(bn_word));
    const std::size_t coefficient_bit = 4 * (DIGIT_SIZE * digits_for(size.bits) - bits);
    coefficient[coefficient_bit / DIGIT_SIZE] = std::uint64_t{1} << (coefficient_bit % DIGIT_SIZE);
    size.amm_x1(rr_out, rr_out, rr_out, modulus, k0);
    size.amm_x1(rr_out, rr_out, coefficient, modulus, k0);
}

// H equal-size constant-time exponentiations (H = 1 or 2) in step: res[h] = base[h]^exp[h] mod m[h],
// every array of bits / 64 words but the exponents, which have `exponent_words` words.
template <int H>
int mod_exp_consttime(bn_word* const (&res)[H], const bn_word* const (&base)[H], const bn_word* const (&exp)[H],
                      std::size_t exponent_words, const bn_word* const (&m)[H], const bn_word* const (&rr)[H],
                      const std::uint64_t (&k0)[H], const ifma_size& size, amm_fn amm, select_fn select) {
    const auto ubits = static_cast<std::size_t>(size.bits);
    const std::size_t slot = slot_for(size.bits);
    const std::size_t words = ubits / 64;
    constexpr auto UH = static_cast<std::size_t>(H);

    // Operand block: the bases, the moduli, the RRs (later the results), the coefficient.
    const std::size_t operand_bytes = (3 * UH + 1) * slot * sizeof(bn_word) + 64;
    auto* operand_block = static_cast<std::uint8_t*>(OPENSSL_malloc(operand_bytes));
    if (operand_block == nullptr) return 0;
    auto* bases = static_cast<bn_word*>(align_pointer(operand_block, 64));
    bn_word* modulus = bases + UH * slot;
    bn_word* radix = modulus + UH * slot;
    bn_word* coefficient = radix + UH * slot;
    for (std::size_t h = 0; h < UH; h++) {
        to_words52(bases + h * slot, slot, reinterpret_cast<const std::uint8_t*>(base[h]), ubits);
        enter_digits(modulus + h * slot, radix + h * slot, coefficient, m[h], rr[h], &k0[h], size);
    }

    // Table block: the accumulators, the operands, 32 entries of H values, then the exponents, each
    // followed by a zero word.
    const std::size_t table_words = UH * slot + UH * slot + 32 * UH * slot + UH * (exponent_words + 1);
    const std::size_t table_bytes = table_words * sizeof(bn_word) + 64;
    auto* table_block = static_cast<std::uint8_t*>(OPENSSL_malloc(table_bytes));
    if (table_block == nullptr) {
        mem_cleanse(operand_block, operand_bytes);
        OPENSSL_free(operand_block);
        return 0;
    }
    auto* y = static_cast<bn_word*>(align_pointer(table_block, 64));
    std::memset(y, 0, table_words * sizeof(bn_word));
    bn_word* x = y + UH * slot;
    bn_word* table = x + UH * slot;
    bn_word* exponent = table + 32 * UH * slot;
    auto entry = [&](std::size_t i) { return table + i * UH * slot; };

    for (std::size_t h = 0; h < UH; h++) x[h * slot] = 1;
    amm(entry(0), x, radix, modulus, k0);
    amm(entry(1), bases, radix, modulus, k0);
    for (std::size_t idx = 1; idx < 16; idx++) {
        amm(entry(2 * idx), entry(idx), entry(idx), modulus, k0);
        amm(entry(2 * idx + 1), entry(2 * idx), entry(1), modulus, k0);
    }

    const bn_word* e[H];
    for (std::size_t h = 0; h < UH; h++) {
        bn_word* copy = exponent + h * (exponent_words + 1);
        std::memcpy(copy, exp[h], exponent_words * sizeof(bn_word));
        copy[exponent_words] = 0;
        e[h] = copy;
    }

    // The first window holds the top bits that the five-bit windows below leave over.
    const std::size_t exponent_bits = 64 * exponent_words;
    const std::size_t first = exponent_bits % 5 == 0 ? 5 : exponent_bits % 5;
    std::size_t index[H];
    std::size_t n = exponent_bits - first;
    for (std::size_t h = 0; h < UH; h++) index[h] = window_at(e[h], n) & ((std::size_t{1} << first) - 1);
    select(y, table, index);
    while (n > 0) {
        n -= 5;
        for (std::size_t h = 0; h < UH; h++) index[h] = window_at(e[h], n);
        select(x, table, index);
        for (int i = 0; i < 5; i++) amm(y, y, y, modulus, k0);
        amm(y, y, x, modulus, k0);
    }

    // Leave Montgomery form: multiply by one.
    std::memset(x, 0, UH * slot * sizeof(bn_word));
    for (std::size_t h = 0; h < UH; h++) x[h * slot] = 1;
    amm(radix, y, x, modulus, k0);
    mem_cleanse(table_block, table_bytes);
    OPENSSL_free(table_block);

    // The product by one is at most the modulus: one conditional subtraction finishes it.
    bn_word* scratch = bases;
    for (std::size_t h = 0; h < UH; h++) {
        from_words52(res[h], ubits, radix + h * slot);
        bn_reduce_once_in_place(res[h], 0, m[h], scratch, words);
    }

    mem_cleanse(operand_block, operand_bytes);
    OPENSSL_free(operand_block);
    return 1;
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
    // Digit i starts at bit 52 i: byte 52 i / 8, shifted by 0 or 4 bits. Eight bytes hold it with its
    // shift; the last digits, whose eight bytes would run past the input, are read byte by byte.
    for (std::size_t i = 0; i < digits; i++) {
        const std::size_t bit = DIGIT_SIZE * i;
        const std::size_t first = bit / 8;
        std::uint64_t window = 0;
        if (first + 8 <= in_bytes) {
            std::memcpy(&window, in + first, 8);
        } else {
            for (std::size_t k = 0; first + k < in_bytes; k++)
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
    const std::size_t out_bytes = (out_bitsize + 7) / 8;
    // Digits are gathered into a 128-bit window and leave it a word at a time; a last partial word
    // keeps only the bytes that belong to the output.
    bn_dword window = 0;
    std::size_t window_bits = 0;
    std::size_t digit = 0;
    for (std::size_t w = 0; w < out_words; w++) {
        const std::size_t bytes = std::min<std::size_t>(8, out_bytes - 8 * w);
        while (window_bits < 8 * bytes) {
            window |= static_cast<bn_dword>(in[digit++] & DIGIT_MASK) << window_bits;
            window_bits += DIGIT_SIZE;
        }
        const bn_word keep = bytes == 8 ? ~bn_word{0} : (bn_word{1} << (8 * bytes)) - 1;
        out[w] = static_cast<bn_word>(window) & keep;
        window >>= 64;
        window_bits = window_bits > 64 ? window_bits - 64 : 0;
    }
}

int rsaz_mod_exp_x2_ifma256(bn_word* res1, const bn_word* base1, const bn_word* exp1, const bn_word* m1,
                            const bn_word* rr1, bn_word k0_1, bn_word* res2, const bn_word* base2, const bn_word* exp2,
                            const bn_word* m2, const bn_word* rr2, bn_word k0_2, int bits) {
    amm_fn amm = nullptr;
    select_fn select = nullptr;
    if (bits == 1024) {
        amm = ifma_amm_x2_1024;
        select = select_two<ifma_select_x2_1024>;
    } else if (bits == 1536) {
        amm = ifma_amm_x2_1536;
        select = select_two<ifma_select_x2_1536>;
    } else if (bits == 2048) {
        amm = ifma_amm_x2_2048;
        select = select_two<ifma_select_x2_2048>;
    } else {
        return 0;
    }
    return mod_exp_consttime<2>({res1, res2}, {base1, base2}, {exp1, exp2}, static_cast<std::size_t>(bits) / 64,
                                {m1, m2}, {rr1, rr2}, {k0_1, k0_2}, *ifma_size_for(bits), amm, select);
}

int rsaz_mod_exp_ifma256(bn_word* res, const bn_word* base, const bn_word* exp, std::size_t exponent_words,
                         const bn_word* m, const bn_word* rr, bn_word k0, int bits) {
    select_fn select = nullptr;
    if (bits == 2048) {
        select = select_one<ifma_select_x1_2048>;
    } else if (bits == 3072) {
        select = select_one<ifma_select_x1_3072>;
    } else if (bits == 4096) {
        select = select_one<ifma_select_x1_4096>;
    } else {
        return 0;
    }
    if (exponent_words == 0) return 0;
    const ifma_size& size = *ifma_size_for(bits);
    return mod_exp_consttime<1>({res}, {base}, {exp}, exponent_words, {m}, {rr}, {k0}, size, size.amm_x1, select);
}

int rsaz_mod_exp_ifma_public(bn_word* res, const bn_word* base, const bn_word* exp, std::size_t exponent_bits,
                             const bn_word* m, const bn_word* rr, bn_word k0, int bits) {
    const ifma_size* size = ifma_size_for(bits);
    if (size == nullptr || bits < 2048 || exponent_bits == 0) return 0;
    const auto ubits = static_cast<std::size_t>(bits);
    const std::size_t slot = slot_for(bits);
    const int window = window_bits_for_exponent_size(exponent_bits);
    const std::size_t entries = std::size_t{1} << (window - 1);

    // The modulus, RR'' (then the coefficient, then one), the base, the running value, the square of
    // the base, then the odd powers of the base.
    const std::size_t block_bytes = (6 + entries) * slot * sizeof(bn_word) + 64;
    auto* block = static_cast<std::uint8_t*>(OPENSSL_malloc(block_bytes));
    if (block == nullptr) return 0;
    auto* modulus = static_cast<bn_word*>(align_pointer(block, 64));
    bn_word* radix = modulus + slot;
    bn_word* coefficient = radix + slot;
    bn_word* digits = coefficient + slot;
    bn_word* acc = digits + slot;
    bn_word* square = acc + slot;
    bn_word* powers = square + slot;
    auto power = [&](std::size_t i) { return powers + i * slot; };
    const std::uint64_t* n0 = &k0;

    enter_digits(modulus, radix, coefficient, m, rr, n0, *size);
    to_words52(digits, slot, reinterpret_cast<const std::uint8_t*>(base), ubits);
    size->amm_x1(power(0), digits, radix, modulus, n0);
    if (entries > 1) {
        size->amm_x1(square, power(0), power(0), modulus, n0);
        for (std::size_t i = 1; i < entries; i++) size->amm_x1(power(i), power(i - 1), square, modulus, n0);
    }
    sliding_window_walk(
        exponent_bits, window, [&](std::size_t n) { return ((exp[n / 64] >> (n % 64)) & 1) != 0; },
        [&](std::size_t i) {
            std::memcpy(acc, power(i), slot * sizeof(bn_word));
            return true;
        },
        [&] {
            size->amm_x1(acc, acc, acc, modulus, n0);
            return true;
        },
        [&](std::size_t i) {
            size->amm_x1(acc, acc, power(i), modulus, n0);
            return true;
        });

    // Leave Montgomery form: multiply by one; the product is at most the modulus.
    std::memset(coefficient, 0, slot * sizeof(bn_word));
    coefficient[0] = 1;
    size->amm_x1(acc, acc, coefficient, modulus, n0);
    from_words52(res, ubits, acc);
    bn_reduce_once_in_place(res, 0, m, digits, ubits / 64);
    // The exponent is public, the base not always: blinding factors and decrypted messages go through
    // here too.
    mem_cleanse(block, block_bytes);
    OPENSSL_free(block);
    return 1;
}

}  // namespace qel::lc
