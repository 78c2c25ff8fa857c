// Constant-time binary GCD and the constant-time binary extended Euclid: every round runs every
// step, and every choice is a mask, so the time depends only on the operands' widths.

#include "crypto/internal.h"
#include "qel_lc/bn.h"

namespace qel::lc {
namespace {

bn_word word_is_odd_mask(bn_word w) { return 0 - (w & 1); }

// The round count 64 * (a + b) in 32 bits; 0 when it overflows (then reason 102 is recorded).
unsigned round_count(int a_words, int b_words) {
    const unsigned a_bits = static_cast<unsigned>(a_words) * BN_BITS2;
    const unsigned b_bits = static_cast<unsigned>(b_words) * BN_BITS2;
    const unsigned total = a_bits + b_bits;
    if (a_words > 0x3ffffff || b_words > 0x3ffffff || total < a_bits) {
        QEL_LC_PUT_ERROR(lib::BN, bn_reason::BIGNUM_TOO_LONG);
        return 0;
    }
    return total;
}

}  // namespace

int bn_gcd_consttime(bignum* r, unsigned* out_shift, const bignum* x, const bignum* y, BN_CTX* ctx) {
    const std::size_t width = static_cast<std::size_t>(x->width > y->width ? x->width : y->width);
    if (width == 0) {
        *out_shift = 0;
        bn_zero(r);
        return 1;
    }

    int ok = 0;
    bn_ctx_start(ctx);
    bignum* u = bn_ctx_get(ctx);
    bignum* v = bn_ctx_get(ctx);
    bignum* tmp = bn_ctx_get(ctx);
    unsigned rounds = 0;
    unsigned shift = 0;
    if (u == nullptr || v == nullptr || tmp == nullptr || bn_copy(u, x) == nullptr || bn_copy(v, y) == nullptr ||
        !bn_adjust_width(u, width) || !bn_adjust_width(v, width) || !bn_grow_words(tmp, width)) {
        goto err;
    }
    rounds = round_count(x->width, y->width);
    if (rounds == 0) goto err;

    // Stein's algorithm: each round removes a factor of two from an even operand, or replaces the
    // larger of two odd ones by their (even) difference; shared factors of two are counted.
    for (unsigned i = 0; i < rounds; i++) {
        const bn_word both_odd = word_is_odd_mask(u->d[0]) & word_is_odd_mask(v->d[0]);
        const bn_word u_borrow = 0 - bn_words_sub(tmp->d, u->d, v->d, width);
        bn_words_select(u->d, both_odd & ~u_borrow, tmp->d, u->d, width);
        bn_words_sub(tmp->d, v->d, u->d, width);
        bn_words_select(v->d, both_odd & u_borrow, tmp->d, v->d, width);

        const bn_word u_even = ~word_is_odd_mask(u->d[0]);
        const bn_word v_even = ~word_is_odd_mask(v->d[0]);
        QEL_LC_ASSERT(constant_time_declassify_w(u_even | v_even) != 0);
        shift += static_cast<unsigned>(1 & u_even & v_even);
        bn_shift_right_one_masked(u->d, 0, u_even, tmp->d, width);
        bn_shift_right_one_masked(v->d, 0, v_even, tmp->d, width);
    }

    // One of them is now zero, so their OR is the other, the odd part of the gcd.
    QEL_LC_ASSERT(constant_time_declassify_int(BN_is_zero(u) | BN_is_zero(v)));
    for (std::size_t i = 0; i < width; i++) v->d[i] |= u->d[i];
    if (bn_copy(r, v) == nullptr || !bn_adjust_width(r, width)) goto err;
    r->neg = 0;
    *out_shift = shift;
    ok = 1;

err:
    BN_STACK_pop(ctx);
    return ok;
}

int bn_gcd_full(bignum* r, const bignum* x, const bignum* y, BN_CTX* ctx) {
    unsigned shift = 0;
    if (!bn_gcd_consttime(r, &shift, x, y, ctx) || !bn_shift_left(r, r, static_cast<int>(shift))) return 0;
    bn_trim_width(r);
    return 1;
}

int bn_coprime_consttime(int* out, const bignum* x, const bignum* y, BN_CTX* ctx) {
    int ok = 0;
    bn_ctx_start(ctx);
    bignum* gcd = bn_ctx_get(ctx);
    unsigned shift = 0;
    if (gcd != nullptr && bn_gcd_consttime(gcd, &shift, x, y, ctx)) {
        *out = static_cast<int>(shift == 0) & bn_is_one(gcd);
        ok = 1;
    }
    BN_STACK_pop(ctx);
    return ok;
}

int bn_common_multiple_consttime(bignum* r, const bignum* x, const bignum* y, BN_CTX* ctx) {
    int ok = 0;
    bn_ctx_start(ctx);
    bignum* gcd = bn_ctx_get(ctx);
    unsigned shift = 0;
    // lcm(x, y) = x * y / gcd(x, y), dividing by the odd part and then by the power of two.
    ok = gcd != nullptr && bn_multiply_consttime(r, x, y, ctx) && bn_gcd_consttime(gcd, &shift, x, y, ctx) &&
         bn_div_consttime(r, nullptr, r, gcd, 0, ctx) && bn_shift_right_secret(r, r, shift, ctx);
    BN_STACK_pop(ctx);
    return ok;
}

int bn_mod_inverse_consttime(bignum* r, int* out_no_inverse, const bignum* a, const bignum* n, BN_CTX* ctx) {
    *out_no_inverse = 0;
    // Whether the input is valid, and the degenerate cases, are public answers.
    if (BN_is_negative(a) || constant_time_declassify_int(BN_ucmp(a, n) >= 0)) {
        QEL_LC_PUT_ERROR(lib::BN, bn_reason::INPUT_NOT_REDUCED);
        return 0;
    }
    if (constant_time_declassify_int(BN_is_zero(a))) {
        if (bn_is_one(n)) {
            bn_zero(r);
            return 1;
        }
        *out_no_inverse = 1;
        QEL_LC_PUT_ERROR(lib::BN, bn_reason::NO_INVERSE);
        return 0;
    }
    // The algorithm needs an odd operand; both even means a common factor of two.
    if (constant_time_declassify_int(!BN_is_odd(a) & !BN_is_odd(n))) {
        *out_no_inverse = 1;
        QEL_LC_PUT_ERROR(lib::BN, bn_reason::NO_INVERSE);
        return 0;
    }

    // Invariants: u = A * a - G * n and v = -B * a + H * n, with A and B kept below n and G and H
    // below a. Modulo n, A * a == u, so when u reaches gcd(a, n) = 1, A is the inverse. The halving
    // steps rely on the parities that the exact equations give.
    const std::size_t n_width = static_cast<std::size_t>(n->width);
    const std::size_t a_width = static_cast<std::size_t>(a->width);
    const std::size_t min_width = a_width < n_width ? a_width : n_width;
    int ok = 0;
    bn_ctx_start(ctx);
    bignum* u = bn_ctx_get(ctx);
    bignum* v = bn_ctx_get(ctx);
    bignum* A = bn_ctx_get(ctx);
    bignum* B = bn_ctx_get(ctx);
    bignum* G = bn_ctx_get(ctx);
    bignum* H = bn_ctx_get(ctx);
    bignum* tmp = bn_ctx_get(ctx);
    bignum* tmp2 = bn_ctx_get(ctx);
    const bignum* a_fixed = nullptr;
    unsigned rounds = 0;
    if (u == nullptr || v == nullptr || A == nullptr || B == nullptr || G == nullptr || H == nullptr ||
        tmp == nullptr || tmp2 == nullptr) {
        goto err;
    }
    bn_zero(B);
    bn_zero(G);
    if (bn_copy(u, a) == nullptr || bn_copy(v, n) == nullptr || !bn_set_to_one(A) || !bn_adjust_width(A, n_width) ||
        !bn_adjust_width(B, n_width) || !bn_adjust_width(G, min_width) || !bn_set_to_one(H) ||
        !bn_adjust_width(H, min_width) || !bn_grow_words(tmp, n_width) || !bn_grow_words(tmp2, n_width)) {
        goto err;
    }
    // u starts as a at a's width; both u and v run at the wider width.
    if (!bn_adjust_width(u, n_width > a_width ? n_width : a_width) ||
        !bn_adjust_width(v, n_width > a_width ? n_width : a_width)) {
        goto err;
    }
    a_fixed = bn_resized_from_ctx(a, min_width, ctx);
    if (a_fixed == nullptr) goto err;
    rounds = round_count(a->width, n->width);
    if (rounds == 0) goto err;

    {
        const std::size_t uv_width = static_cast<std::size_t>(u->width);
        bignum* scratch = bn_ctx_get(ctx);
        if (scratch == nullptr || !bn_grow_words(scratch, uv_width > n_width ? uv_width : n_width)) goto err;
        for (unsigned i = 0; i < rounds; i++) {
            // When both are odd, subtract the smaller from the larger.
            const bn_word both_odd = word_is_odd_mask(u->d[0]) & word_is_odd_mask(v->d[0]);
            const bn_word v_less_than_u = 0 - bn_words_sub(scratch->d, v->d, u->d, uv_width);
            const bn_word v_step = both_odd & ~v_less_than_u;
            bn_words_select(v->d, v_step, scratch->d, v->d, uv_width);
            bn_words_sub(scratch->d, u->d, v->d, uv_width);
            const bn_word u_step = both_odd & v_less_than_u;
            bn_words_select(u->d, u_step, scratch->d, u->d, uv_width);

            // The coefficient of whichever of u, v changed absorbs the other's.
            bn_words_mod_add(tmp->d, A->d, B->d, n->d, tmp2->d, n_width);
            bn_words_select(A->d, u_step, tmp->d, A->d, n_width);
            bn_words_select(B->d, v_step, tmp->d, B->d, n_width);
            bn_words_mod_add(tmp->d, G->d, H->d, a_fixed->d, tmp2->d, min_width);
            bn_words_select(G->d, u_step, tmp->d, G->d, min_width);
            bn_words_select(H->d, v_step, tmp->d, H->d, min_width);

            const bn_word u_even = ~word_is_odd_mask(u->d[0]);
            const bn_word v_even = ~word_is_odd_mask(v->d[0]);
            QEL_LC_ASSERT(constant_time_declassify_int(u_even != v_even));

            // Halve u and its coefficients: when A or G is odd, A gains n and G gains a, which
            // keeps the equation and makes both even.
            bn_shift_right_one_masked(u->d, 0, u_even, scratch->d, uv_width);
            const bn_word a_or_g_odd = word_is_odd_mask(A->d[0]) | word_is_odd_mask(G->d[0]);
            bn_word carry_a = bn_add_words_masked(A->d, u_even & a_or_g_odd, n->d, tmp->d, n_width);
            bn_word carry_g = bn_add_words_masked(G->d, u_even & a_or_g_odd, a_fixed->d, tmp->d, min_width);
            bn_shift_right_one_masked(A->d, carry_a, u_even, tmp->d, n_width);
            bn_shift_right_one_masked(G->d, carry_g, u_even, tmp->d, min_width);

            bn_shift_right_one_masked(v->d, 0, v_even, scratch->d, uv_width);
            const bn_word b_or_h_odd = word_is_odd_mask(B->d[0]) | word_is_odd_mask(H->d[0]);
            carry_a = bn_add_words_masked(B->d, v_even & b_or_h_odd, n->d, tmp->d, n_width);
            carry_g = bn_add_words_masked(H->d, v_even & b_or_h_odd, a_fixed->d, tmp->d, min_width);
            bn_shift_right_one_masked(B->d, carry_a, v_even, tmp->d, n_width);
            bn_shift_right_one_masked(H->d, carry_g, v_even, tmp->d, min_width);
        }
    }

    QEL_LC_ASSERT(constant_time_declassify_int(BN_is_zero(v)));
    // u is now gcd(a, n).
    if (!constant_time_declassify_int(bn_is_one(u))) {
        *out_no_inverse = 1;
        QEL_LC_PUT_ERROR(lib::BN, bn_reason::NO_INVERSE);
        goto err;
    }
    if (bn_copy(r, A) == nullptr) goto err;
    ok = 1;

err:
    BN_STACK_pop(ctx);
    return ok;
}

int bn_mod_inverse_by_fermat(bignum* r, const bignum* a, const bignum* p, BN_CTX* ctx, const bn_mont_ctx* mont_p) {
    int ok = 0;
    bn_ctx_start(ctx);
    bignum* p_minus_2 = bn_ctx_get(ctx);
    ok = p_minus_2 != nullptr && bn_copy(p_minus_2, p) != nullptr && bn_sub_word(p_minus_2, 2) &&
         BN_mod_exp_mont_consttime(r, a, p_minus_2, p, ctx, mont_p);
    BN_STACK_pop(ctx);
    return ok;
}

}  // namespace qel::lc
