// Variable-time multiplication for public inputs (signature verification): the width-w
// non-adjacent form of a scalar and the batched g*G + sum s_i*P_i of the Montgomery-form methods.

#include <cstring>

#include "crypto/fipsmodule/ec/ec.h"
#include "crypto/internal.h"

namespace qel::lc {

#define WNAF_ASSERT(expression) \
    ((expression) ? static_cast<void>(0) : assertion_failed(#expression, QEL_LC_FILE, __LINE__, __func__))

// Writes bits + 1 digits, each zero or odd with magnitude below 2^w, whose sum of out[j] * 2^j
// equals the scalar. A window of w + 1 bits slides up the scalar. For example, with w = 4 and
// window 27 (binary 11011), bit 4 is set, so the digit is 27 - 32 = -5. That leaves 32 in the
// window, which is a carry into the next position.
void ec_compute_wNAF(std::int8_t* out, const ec_scalar* scalar, std::size_t bits, int w) {
    WNAF_ASSERT(0 < w && w <= 7);
    WNAF_ASSERT(bits != 0);
    const int bit = 1 << w;
    const int next_bit = bit << 1;
    const int mask = next_bit - 1;
    // The first window is the lowest w + 1 bits; since w + 1 is at most 8, words[0] alone holds
    // them.
    int window_val = static_cast<int>(scalar->words[0] & static_cast<bn_word>(mask));
    const std::size_t num_words = (bits + 63) / 64;
    // One digit more than the scalar has bits, because a negative digit's carry can reach one
    // position past the top bit.
    for (std::size_t j = 0; j < bits + 1; j++) {
        WNAF_ASSERT(0 <= window_val && window_val <= next_bit);
        int digit = 0;
        if (window_val & 1) {
            WNAF_ASSERT(0 < window_val && window_val < next_bit);
            if (window_val & bit) {
                digit = window_val - next_bit;
                // No further scalar bits enter the window: a positive digit is shorter.
                if (j + static_cast<std::size_t>(w) + 1 >= bits) digit = window_val & (mask >> 1);
            } else {
                digit = window_val;
            }
            window_val -= digit;
            WNAF_ASSERT(window_val == 0 || window_val == next_bit || window_val == bit);
            WNAF_ASSERT(-bit < digit && digit < bit);
            WNAF_ASSERT(digit & 1);
        }
        out[j] = static_cast<std::int8_t>(digit);
        // Shift to the next position and bring scalar bit j + w + 1 in as the window's top bit.
        window_val >>= 1;
        window_val += bit * bn_words_is_bit_set(scalar->words, num_words, j + static_cast<std::size_t>(w) + 1);
        WNAF_ASSERT(window_val <= next_bit);
    }
    // Every carry has been emitted, so the digits represent exactly the scalar.
    WNAF_ASSERT(window_val == 0);
}

namespace {

// A window of 4 gives 8 table entries holding P, 3P, ..., 15P, matching the digit range of -15 to
// 15.
constexpr std::size_t EC_WNAF_WINDOW_BITS = 4;
constexpr std::size_t EC_WNAF_TABLE_SIZE = 1 << (EC_WNAF_WINDOW_BITS - 1);
// One digit per bit of the largest supported field, plus the carry position.
constexpr std::size_t EC_WNAF_MAX_LEN = EC_MAX_BYTES * 8 + 1;
// Up to this many points use stack buffers; more are allocated on the heap.
constexpr std::size_t EC_WNAF_STACK = 3;

using wnaf_digits = std::int8_t[EC_WNAF_MAX_LEN];
using wnaf_table = ec_jacobian_point[EC_WNAF_TABLE_SIZE];

// T[i] = (2i + 1) * P.
void odd_multiples(const EC_GROUP* group, ec_jacobian_point* table, const ec_jacobian_point* p) {
    // Each entry is the previous one plus 2P, so entry i is (2i + 1) * P.
    ec_jacobian_point two_p;
    ec_mont_dbl(group, &two_p, p);
    ec_jacobian_copy(&table[0], p);
    for (std::size_t i = 1; i < EC_WNAF_TABLE_SIZE; i++) ec_mont_add(group, &table[i], &table[i - 1], &two_p);
}

// The digit must be odd and nonzero. Its magnitude shifted right by one gives the index: 5 selects
// table[2], which is 5P, and -5 selects the same entry with Y negated. Callers pass no zero
// digits.
void lookup(const EC_GROUP* group, ec_jacobian_point* out, const ec_jacobian_point* table, std::int8_t digit) {
    if (digit > 0) {
        ec_jacobian_copy(out, &table[digit >> 1]);
    } else {
        ec_jacobian_copy(out, &table[(-digit) >> 1]);
        ec_felem_neg(group, &out->Y, &out->Y);
    }
}

// r_is_at_infinity stands for r being the point at infinity. The first nonzero digit is therefore
// copied into r instead of being added to it.
void add_digit(const EC_GROUP* group, ec_jacobian_point* r, int* r_is_at_infinity, const ec_jacobian_point* table,
               std::int8_t digit) {
    if (digit == 0) return;
    ec_jacobian_point tmp;
    lookup(group, &tmp, table, digit);
    if (*r_is_at_infinity) {
        ec_jacobian_copy(r, &tmp);
        *r_is_at_infinity = 0;
    } else {
        ec_mont_add(group, r, r, &tmp);
    }
}

}  // namespace

int ec_GFp_mont_mul_public_batch(const EC_GROUP* group, ec_jacobian_point* r, const ec_scalar* g_scalar,
                                 const ec_jacobian_point* points, const ec_scalar* scalars, std::size_t num) {
    const auto bits = static_cast<std::size_t>(ec_group_order_bits(group));
    const std::size_t wNAF_len = bits + 1;
    wnaf_digits g_wNAF;
    wnaf_table g_precomp;
    // The digit buffers hold EC_WNAF_MAX_LEN entries; an order wider than that would overrun them.
    if (wNAF_len > sizeof(g_wNAF) / sizeof(g_wNAF[0])) {
        assertion_failed("wNAF_len <= OPENSSL_ARRAY_SIZE(g_wNAF)", QEL_LC_FILE, __LINE__, __func__);
    }

    wnaf_digits wNAF_stack[EC_WNAF_STACK];
    wnaf_table precomp_stack[EC_WNAF_STACK];
    wnaf_digits* wNAF = wNAF_stack;
    wnaf_table* precomp = precomp_stack;
    wnaf_digits* wNAF_heap = nullptr;
    wnaf_table* precomp_heap = nullptr;
    // Both heap buffers come from mem_calloc_checked. If either allocation fails, both are
    // released and the function returns 0 before any arithmetic.
    if (num > EC_WNAF_STACK) {
        wNAF_heap = static_cast<wnaf_digits*>(mem_calloc_checked(num, sizeof(wnaf_digits)));
        precomp_heap = static_cast<wnaf_table*>(mem_calloc_checked(num, sizeof(wnaf_table)));
        if (wNAF_heap == nullptr || precomp_heap == nullptr) {
            OPENSSL_free(wNAF_heap);
            OPENSSL_free(precomp_heap);
            return 0;
        }
        wNAF = wNAF_heap;
        precomp = precomp_heap;
    }

    // The generator term is optional: with a null g_scalar only the sum over points is computed.
    if (g_scalar != nullptr) {
        ec_compute_wNAF(g_wNAF, g_scalar, bits, static_cast<int>(EC_WNAF_WINDOW_BITS));
        odd_multiples(group, g_precomp, &group->generator.raw);
    }
    for (std::size_t i = 0; i < num; i++) {
        ec_compute_wNAF(wNAF[i], &scalars[i], bits, static_cast<int>(EC_WNAF_WINDOW_BITS));
        odd_multiples(group, precomp[i], &points[i]);
    }

    int r_is_at_infinity = 1;
    // Evaluates from the most significant digit down. Each position doubles r once, then adds that
    // position's digit from every scalar, so all the terms share a single chain of doublings.
    for (std::size_t k = wNAF_len; k-- > 0;) {
        // Doubling is skipped while r is still infinity, because the flag stands in for that
        // value.
        if (!r_is_at_infinity) ec_mont_dbl(group, r, r);
        if (g_scalar != nullptr) add_digit(group, r, &r_is_at_infinity, g_precomp, g_wNAF[k]);
        for (std::size_t i = 0; i < num; i++) add_digit(group, r, &r_is_at_infinity, precomp[i], wNAF[i][k]);
    }
    // When every digit was zero, r was never written, so it is set to infinity here.
    if (r_is_at_infinity) ec_point_set_to_infinity(group, r);
    OPENSSL_free(wNAF_heap);
    OPENSSL_free(precomp_heap);
    return 1;
}

}  // namespace qel::lc
