// The constant-time family of reductions: every loop runs over public widths and every choice is
// a mask.

#include <cstring>

#include "crypto/internal.h"
#include "qel_lc/bn.h"

namespace qel::lc {

// Writes (carry:a) - m to r when that is not negative, else a; r must not alias a. The returned
// mask is all ones when a was kept. The assertion needs (carry:a) below 2m, so that carry minus
// the borrow is 0 or -1. One-word example with m = 7 and carry 0: a = 9 gives r = 2 and mask 0,
// while a = 5 borrows, so r = 5.
bn_word bn_reduce_once(bn_word* r, const bn_word* a, bn_word carry, const bn_word* m, std::size_t n) {
    QEL_LC_ASSERT(r != a);
    // (carry, a) - m; the final mask is all ones exactly when the subtraction went below zero.
    carry -= bn_words_sub(r, a, m, n);
    carry = value_barrier_w(carry);
    QEL_LC_ASSERT(constant_time_declassify_int(carry == 0 || carry == ~bn_word{0}));
    bn_words_select(r, carry, a, r, n);
    return carry;
}

// Same reduction in place: tmp receives the n-word difference, and r takes it only when nothing
// was borrowed.
bn_word bn_reduce_once_in_place(bn_word* r, bn_word carry, const bn_word* m, bn_word* tmp, std::size_t n) {
    carry -= bn_words_sub(tmp, r, m, n);
    carry = value_barrier_w(carry);
    QEL_LC_ASSERT(constant_time_declassify_int(carry == 0 || carry == ~bn_word{0}));
    bn_words_select(r, carry, r, tmp, n);
    return carry;
}

void bn_words_mod_add(bn_word* r, const bn_word* a, const bn_word* b, const bn_word* m, bn_word* tmp, std::size_t n) {
    const bn_word carry = bn_words_add(r, a, b, n);
    bn_reduce_once_in_place(r, carry, m, tmp, n);
}

// Both a - b and a - b + m are computed; 0 - borrow turns a borrow into an all-ones mask that
// picks the latter. Example: m = 7, a = 2, b = 5 wraps, and adding m gives 4.
void bn_words_mod_sub(bn_word* r, const bn_word* a, const bn_word* b, const bn_word* m, bn_word* tmp, std::size_t n) {
    const bn_word borrow = bn_words_sub(r, a, b, n);
    bn_words_add(tmp, r, m, n);
    bn_words_select(r, 0 - borrow, tmp, r, n);
}

// Returns bn itself when it already has at least width words, after asserting the extra words are
// zero. Otherwise it returns a ctx copy widened to width. Either way the caller only reads the
// result.
bignum* bn_resized_from_ctx(const bignum* bn, std::size_t width, BN_CTX* ctx) {
    if (static_cast<std::size_t>(bn->width) >= width) {
        if (!bn_fits_in_words(bn, width)) {
            assertion_failed("bn_fits_in_words(bn, width)", QEL_LC_FILE, __LINE__, __func__);
        }
        return const_cast<bignum*>(bn);
    }
    bignum* copy = bn_ctx_get(ctx);
    if (copy == nullptr || bn_copy(copy, bn) == nullptr || !bn_adjust_width(copy, width)) return nullptr;
    return copy;
}

namespace {

using words_mod_op = void (*)(bn_word*, const bn_word*, const bn_word*, const bn_word*, bn_word*, std::size_t);

// Pads a and b to m's width so op sees arrays of equal length. r gets exactly m->width words,
// untrimmed, so its width depends only on m.
int mod_op_consttime(bignum* r, const bignum* a, const bignum* b, const bignum* m, BN_CTX* ctx, words_mod_op op) {
    const auto n = static_cast<std::size_t>(m->width);
    bn_ctx_start(ctx);
    const bignum* wide_a = bn_resized_from_ctx(a, n, ctx);
    const bignum* wide_b = bn_resized_from_ctx(b, n, ctx);
    bignum* tmp = bn_ctx_get(ctx);
    const int ok =
        wide_a != nullptr && wide_b != nullptr && tmp != nullptr && bn_grow_words(tmp, n) && bn_grow_words(r, n);
    if (ok) {
        op(r->d, wide_a->d, wide_b->d, m->d, tmp->d, n);
        r->width = static_cast<int>(n);
        r->neg = 0;
    }
    BN_STACK_pop(ctx);
    return ok;
}

}  // namespace

int bn_mod_sum_consttime(bignum* r, const bignum* a, const bignum* b, const bignum* m, BN_CTX* ctx) {
    return mod_op_consttime(r, a, b, m, ctx, bn_words_mod_add);
}

int bn_mod_subtract_consttime(bignum* r, const bignum* a, const bignum* b, const bignum* m, BN_CTX* ctx) {
    return mod_op_consttime(r, a, b, m, ctx, bn_words_mod_sub);
}

int bn_mod_double_consttime(bignum* r, const bignum* a, const bignum* m, BN_CTX* ctx) {
    return bn_mod_sum_consttime(r, a, a, m, ctx);
}

int bn_mod_shift_left_consttime(bignum* r, const bignum* a, int k, const bignum* m, BN_CTX* ctx) {
    const auto n = static_cast<std::size_t>(m->width);
    if (bn_copy(r, a) == nullptr || !bn_adjust_width(r, n)) return 0;
    bn_ctx_start(ctx);
    bignum* tmp = bn_ctx_get(ctx);
    const int ok = tmp != nullptr && bn_grow_words(tmp, n);
    if (ok) {
        for (int i = 0; i < k; i++) bn_words_mod_add(r->d, r->d, r->d, m->d, tmp->d, n);
        r->neg = 0;
    }
    BN_STACK_pop(ctx);
    return ok;
}

// Binary long division: one doubling and one conditional subtraction per numerator bit, over the
// numerator's full width. The work therefore depends only on the two widths and divisor_min_bits.
int bn_div_consttime(bignum* quotient, bignum* remainder, const bignum* numerator, const bignum* divisor,
                     unsigned divisor_min_bits, BN_CTX* ctx) {
    if (BN_is_negative(numerator) || BN_is_negative(divisor)) {
        QEL_LC_PUT_ERROR(lib::BN, bn_reason::NEGATIVE_NUMBER);
        return 0;
    }
    if (BN_is_zero(divisor)) {
        QEL_LC_PUT_ERROR(lib::BN, bn_reason::DIV_BY_ZERO);
        return 0;
    }
    int ok = 0;
    bn_ctx_start(ctx);
    bignum* q = quotient;
    bignum* r = remainder;
    // An output that aliases an input is replaced by a temporary, so the inputs stay intact until
    // the copies at the end.
    if (q == nullptr || q == numerator || q == divisor) q = bn_ctx_get(ctx);
    if (r == nullptr || r == numerator || r == divisor) r = bn_ctx_get(ctx);
    bignum* tmp = bn_ctx_get(ctx);
    const auto num_width = static_cast<std::size_t>(numerator->width);
    const auto div_width = static_cast<std::size_t>(divisor->width);
    if (q == nullptr || r == nullptr || tmp == nullptr || !bn_grow_words(q, num_width) ||
        !bn_grow_words(r, div_width) || !bn_grow_words(tmp, div_width)) {
        goto err;
    }
    mem_fill(q->d, 0, num_width * sizeof(bn_word));
    mem_fill(r->d, 0, div_width * sizeof(bn_word));
    q->width = static_cast<int>(num_width);
    q->neg = 0;
    r->width = static_cast<int>(div_width);
    r->neg = 0;

    {
        // Words of the numerator that lie entirely below the divisor's minimal bit length go into
        // the remainder at once.
        QEL_LC_ASSERT(divisor_min_bits <= BN_num_bits(divisor));
        // With 64-bit words and divisor_min_bits = 130, the top (130 - 1) / 64 = 2 numerator words
        // hold fewer bits than the divisor. They go straight into r, and their quotient words stay
        // zero.
        std::size_t initial_words = 0;
        if (divisor_min_bits > 0) {
            initial_words = (divisor_min_bits - 1) / BN_BITS2;
            if (initial_words > num_width) initial_words = num_width;
            mem_copy(r->d, numerator->d + num_width - initial_words, initial_words * sizeof(bn_word));
        }
        // i wraps to the largest size_t after zero, which ends the loop; if every word was copied,
        // the start value has already wrapped.
        for (std::size_t i = num_width - initial_words - 1; i < num_width; i--) {
            for (int bit = BN_BITS2 - 1; bit >= 0; bit--) {
                // r = 2r + bit, then subtract the divisor when r reached it.
                bn_word carry = bn_words_add(r->d, r->d, r->d, div_width);
                r->d[0] |= (numerator->d[i] >> bit) & 1;
                const bn_word subtracted = bn_reduce_once_in_place(r->d, carry, divisor->d, tmp->d, div_width);
                q->d[i] |= ((~subtracted) & 1) << bit;
            }
        }
    }

    if ((quotient != nullptr && bn_copy(quotient, q) == nullptr) ||
        (remainder != nullptr && bn_copy(remainder, r) == nullptr)) {
        goto err;
    }
    ok = 1;

err:
    BN_STACK_pop(ctx);
    return ok;
}

namespace {

// n mod d by a precomputed reciprocal (Granlund and Montgomery, "Division by invariant integers
// using multiplication", 1994, section 4).
std::uint16_t mod_u16(std::uint32_t n, std::uint16_t d, std::uint32_t p, std::uint32_t m) {
    // q and the next steps give t = floor(n / d); ((n - q) >> 1) + q forms (n + q) / 2 without
    // overflow. Example with d = 10, p = 4, m = 2576980378, n = 25: q = 15, t = 5 + 15 = 20, 20 >>
    // 3 = 2, and n becomes 25 - 20 = 5.
    std::uint32_t q = static_cast<std::uint32_t>((static_cast<std::uint64_t>(m) * n) >> 32);
    std::uint32_t t = ((n - q) >> 1) + q;
    t = t >> (p - 1);
    n -= d * t;
    if (!constant_time_declassify_int(n < d))
        assertion_failed("constant_time_declassify_int(n < d)", QEL_LC_FILE, __LINE__, __func__);
    return static_cast<std::uint16_t>(n);
}

}  // namespace

// Folds the number in 16-bit chunks from the most significant end, four per word, computing r = (r
// * 2^16 + chunk) mod d. Since r < d, each input stays below 2^32. The sign is ignored, and d of 0
// or 1 gives 0.
std::uint16_t bn_mod_u16_consttime(const bignum* bn, std::uint16_t d) {
    if (d <= 1) return 0;
    const auto p = static_cast<std::uint32_t>(bn_word_bit_length(static_cast<bn_word>(d - 1)));
    QEL_LC_ASSERT(p <= 16);
    // ceil(2^(32+p) / d) lies in [2^32, 2^33), so the cast drops 2^32, which mod_u16 adds back
    // through q. For d = 10, 6871947674 is stored as 2576980378.
    const auto m = static_cast<std::uint32_t>(((std::uint64_t{1} << (32 + p)) + d - 1) / d);
    std::uint16_t r = 0;
    for (int i = bn->width - 1; i >= 0; i--) {
        for (int quarter = 3; quarter >= 0; quarter--) {
            const auto chunk = static_cast<std::uint32_t>((bn->d[i] >> (16 * quarter)) & 0xffff);
            r = mod_u16((static_cast<std::uint32_t>(r) << 16) | chunk, d, p, m);
        }
    }
    return r;
}

}  // namespace qel::lc
