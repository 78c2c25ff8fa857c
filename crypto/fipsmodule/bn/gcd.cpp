// Variable-time modular inverse for odd moduli, and the entry point that picks an inverse.

#include "crypto/internal.h"
#include "qel_lc/bn.h"

namespace qel::lc {
namespace {

// Divides `value` by two as often as `bn` has trailing zero bits, keeping `coefficient` in step
// modulo the odd `n` (an odd coefficient gains n first so that it halves exactly).
int halve_while_even(bignum* value, bignum* coefficient, const bignum* n) {
    int shift = 0;
    while (!BN_is_bit_set(value, shift)) {
        shift++;
        if (BN_is_odd(coefficient) && !bn_magnitude_add(coefficient, coefficient, n)) return 0;
        if (!bn_shift_right_one(coefficient, coefficient)) return 0;
    }
    return shift == 0 || bn_shift_right(value, value, shift);
}

}  // namespace

int bn_mod_inverse_odd_vartime(bignum* r, int* out_no_inverse, const bignum* a, const bignum* n, BN_CTX* ctx) {
    *out_no_inverse = 0;
    if (!BN_is_odd(n)) {
        QEL_LC_PUT_ERROR(lib::BN, bn_reason::CALLED_WITH_EVEN_MODULUS);
        return 0;
    }
    if (BN_is_negative(a) || BN_cmp(a, n) >= 0) {
        QEL_LC_PUT_ERROR(lib::BN, bn_reason::INPUT_NOT_REDUCED);
        return 0;
    }

    int ok = 0;
    bn_ctx_start(ctx);
    bignum* A = bn_ctx_get(ctx);
    bignum* B = bn_ctx_get(ctx);
    bignum* X = bn_ctx_get(ctx);
    bignum* Y = bn_ctx_get(ctx);
    if (A == nullptr || B == nullptr || X == nullptr || Y == nullptr) goto err;
    bn_zero(Y);
    // Binary extended Euclid: -X * a == B (mod n) and Y * a == A (mod n) hold throughout.
    if (!bn_set_to_one(X) || bn_copy(B, a) == nullptr || bn_copy(A, n) == nullptr) goto err;
    A->neg = 0;

    while (!BN_is_zero(B)) {
        if (!halve_while_even(B, X, n) || !halve_while_even(A, Y, n)) goto err;
        if (BN_ucmp(B, A) >= 0) {
            if (!bn_magnitude_add(X, X, Y) || !bn_magnitude_sub(B, B, A)) goto err;
        } else {
            if (!bn_magnitude_add(Y, Y, X) || !bn_magnitude_sub(A, A, B)) goto err;
        }
    }

    // A is gcd(a, n).
    if (!bn_is_one(A)) {
        *out_no_inverse = 1;
        QEL_LC_PUT_ERROR(lib::BN, bn_reason::NO_INVERSE);
        goto err;
    }
    if (!bn_sub(Y, n, Y)) goto err;
    if ((Y->neg || BN_ucmp(Y, n) >= 0) && !bn_mod_nonneg(Y, Y, n, ctx)) goto err;
    if (bn_copy(r, Y) == nullptr) goto err;
    ok = 1;

err:
    BN_STACK_pop(ctx);
    return ok;
}

bignum* bn_mod_inverse_general(bignum* r, const bignum* a, const bignum* n, BN_CTX* ctx) {
    bignum* created = nullptr;
    if (r == nullptr) {
        r = created = bn_new();
        if (r == nullptr) return nullptr;
    }

    int ok = 0;
    int no_inverse = 0;
    bn_ctx_start(ctx);
    if (a->neg || BN_ucmp(a, n) >= 0) {
        bignum* reduced = bn_ctx_get(ctx);
        if (reduced == nullptr || !bn_mod_nonneg(reduced, a, n, ctx)) goto err;
        a = reduced;
    }
    if (BN_is_odd(n)) {
        ok = bn_mod_inverse_odd_vartime(r, &no_inverse, a, n, ctx);
    } else {
        ok = bn_mod_inverse_consttime(r, &no_inverse, a, n, ctx);
    }

err:
    BN_STACK_pop(ctx);
    if (!ok) {
        bignum_free(created);
        return nullptr;
    }
    return r;
}

int bn_mod_inverse_with_blinding(bignum* out, int* out_no_inverse, const bignum* a, const bn_mont_ctx* mont,
                                 BN_CTX* ctx) {
    *out_no_inverse = 0;
    if (BN_is_negative(a) || BN_cmp(a, &mont->N) >= 0) {
        QEL_LC_PUT_ERROR(lib::BN, bn_reason::INPUT_NOT_REDUCED);
        return 0;
    }
    // The variable-time inverse only ever sees a * b for a fresh random b, never a itself.
    int ok = 0;
    bn_ctx_start(ctx);
    bignum* b = bn_ctx_get(ctx);
    bignum* blinded = bn_ctx_get(ctx);
    bignum* inverse = bn_ctx_get(ctx);
    if (inverse != nullptr && bn_words_rand_in_range(b, 1, &mont->N) &&
        BN_mod_mul_montgomery(blinded, a, b, mont, ctx) &&
        bn_mod_inverse_odd_vartime(inverse, out_no_inverse, blinded, &mont->N, ctx) &&
        BN_mod_mul_montgomery(out, b, inverse, mont, ctx)) {
        ok = 1;
    }
    BN_STACK_pop(ctx);
    return ok;
}

}  // namespace qel::lc
