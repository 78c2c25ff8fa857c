// Square roots modulo a prime, variable time: the direct formulas for p = 3 (mod 4) and
// p = 5 (mod 8), Tonelli-Shanks otherwise.

#include "crypto/internal.h"
#include "qel_lc/bn.h"

namespace qel::lc {
namespace {

// Tonelli-Shanks for p - 1 = q * 2^e with e >= 3: A is reduced modulo p. The root goes to ret.
int tonelli_shanks(bignum* ret, const bignum* A, const bignum* p, int e, BN_CTX* ctx) {
    bignum* b = bn_ctx_get(ctx);
    bignum* q = bn_ctx_get(ctx);
    bignum* t = bn_ctx_get(ctx);
    bignum* x = bn_ctx_get(ctx);
    bignum* y = bn_ctx_get(ctx);
    if (b == nullptr || q == nullptr || t == nullptr || x == nullptr || y == nullptr) return 0;

    // A non-residue y: small candidates first, then random ones.
    for (int i = 2;; i++) {
        if (i <= 21) {
            if (!bn_set_word(y, static_cast<bn_word>(i))) return 0;
        } else {
            if (!bn_pseudo_rand_bits(y, static_cast<int>(BN_num_bits(p)), 0, 0)) return 0;
            if (BN_ucmp(y, p) >= 0 && !bn_magnitude_sub(y, y, p)) return 0;
            if (BN_is_zero(y) && !bn_set_word(y, static_cast<bn_word>(i))) return 0;
        }
        const int symbol = bn_jacobi_symbol(y, p, ctx);
        if (symbol < -1) return 0;
        if (symbol == 0) {
            QEL_LC_PUT_ERROR(lib::BN, bn_reason::P_IS_NOT_PRIME);
            return 0;
        }
        if (symbol == -1) break;
        if (i + 1 >= 82) {
            QEL_LC_PUT_ERROR(lib::BN, bn_reason::TOO_MANY_ITERATIONS);
            return 0;
        }
    }

    // y becomes a generator of the 2-Sylow subgroup: y^q.
    if (!bn_shift_right(q, p, e) || !BN_mod_exp_mont(y, y, q, p, ctx, nullptr)) return 0;
    if (bn_is_one(y)) {
        QEL_LC_PUT_ERROR(lib::BN, bn_reason::P_IS_NOT_PRIME);
        return 0;
    }

    // x = A^((q + 1) / 2) and b = A^q, from t = (q - 1) / 2.
    if (!bn_shift_right_one(t, q)) return 0;
    if (BN_is_zero(t)) {
        if (!bn_mod_nonneg(t, A, p, ctx)) return 0;
        if (BN_is_zero(t)) {
            bn_zero(ret);
            return 1;
        }
        if (!bn_set_to_one(x)) return 0;
    } else {
        if (!BN_mod_exp_mont(x, A, t, p, ctx, nullptr)) return 0;
        if (BN_is_zero(x)) {
            bn_zero(ret);
            return 1;
        }
    }
    if (!bn_mod_square(b, x, p, ctx) || !bn_mod_mul(b, b, A, p, ctx) || !bn_mod_mul(x, x, A, p, ctx)) return 0;

    for (;;) {
        // Invariant: x^2 == A * b, with b of order 2^k for some k < e.
        if (bn_is_one(b)) return bn_copy(ret, x) != nullptr;

        int k = 1;
        if (!bn_mod_square(t, b, p, ctx)) return 0;
        while (!bn_is_one(t)) {
            k++;
            if (k == e) {
                QEL_LC_PUT_ERROR(lib::BN, bn_reason::NOT_A_SQUARE);
                return 0;
            }
            if (!bn_mod_mul(t, t, t, p, ctx)) return 0;
        }

        if (bn_copy(t, y) == nullptr) return 0;
        for (int i = e - k - 1; i > 0; i--) {
            if (!bn_mod_mul(t, t, t, p, ctx)) return 0;
        }
        if (!bn_mod_mul(y, t, t, p, ctx) || !bn_mod_mul(x, x, t, p, ctx) || !bn_mod_mul(b, b, y, p, ctx)) {
            return 0;
        }
        e = k;
    }
}

}  // namespace

bignum* bn_mod_square_root(bignum* r, const bignum* a, const bignum* p, BN_CTX* ctx) {
    bignum* ret = r;
    if (!BN_is_odd(p) || bn_magnitude_is_word(p, 1)) {
        if (!bn_magnitude_is_word(p, 2)) {
            QEL_LC_PUT_ERROR(lib::BN, bn_reason::P_IS_NOT_PRIME);
            return nullptr;
        }
        if (ret == nullptr) ret = bn_new();
        if (ret == nullptr || !bn_set_word(ret, static_cast<bn_word>(BN_is_bit_set(a, 0)))) {
            if (ret != r) bignum_free(ret);
            return nullptr;
        }
        return ret;
    }
    if (BN_is_zero(a) || bn_is_one(a)) {
        if (ret == nullptr) ret = bn_new();
        if (ret == nullptr || !bn_set_word(ret, static_cast<bn_word>(bn_is_one(a)))) {
            if (ret != r) bignum_free(ret);
            return nullptr;
        }
        return ret;
    }

    int ok = 0;
    bn_ctx_start(ctx);
    bignum* A = bn_ctx_get(ctx);
    bignum* b = bn_ctx_get(ctx);
    bignum* q = bn_ctx_get(ctx);
    bignum* t = bn_ctx_get(ctx);
    bignum* x = bn_ctx_get(ctx);
    int e = 1;
    if (A == nullptr || b == nullptr || q == nullptr || t == nullptr || x == nullptr) goto end;
    if (ret == nullptr) ret = bn_new();
    if (ret == nullptr || !bn_mod_nonneg(A, a, p, ctx)) goto end;

    // p - 1 = q * 2^e with q odd.
    while (!BN_is_bit_set(p, e)) e++;

    if (e == 1) {
        // p = 3 (mod 4): A^((p + 1) / 4) is a root when A is a square.
        if (!bn_shift_right(q, p, 2)) goto end;
        q->neg = 0;
        if (!bn_add_word(q, 1) || !BN_mod_exp_mont(ret, A, q, p, ctx, nullptr)) goto end;
    } else if (e == 2) {
        // p = 5 (mod 8), Atkin: with t = 2A and b = t^((p - 5) / 8), i = t * b^2 is a square root
        // of -1, and x = A * b * (i - 1) is a root of A.
        if (!bn_mod_double_consttime(t, A, p, ctx)) goto end;
        bn_trim_width(t);
        if (!bn_shift_right(q, p, 3) || !BN_mod_exp_mont(b, t, q, p, ctx, nullptr) || !bn_mod_square(q, b, p, ctx) ||
            !bn_mod_mul(t, t, q, p, ctx) || !bn_sub_word(t, 1) || !bn_mod_mul(x, A, b, p, ctx) ||
            !bn_mod_mul(x, x, t, p, ctx) || bn_copy(ret, x) == nullptr) {
            goto end;
        }
    } else if (!tonelli_shanks(ret, A, p, e, ctx)) {
        goto end;
    }

    // A non-square gives a value whose square is not A; it is refused here.
    if (!bn_mod_square(x, ret, p, ctx)) goto end;
    if (BN_cmp(x, A) != 0) {
        QEL_LC_PUT_ERROR(lib::BN, bn_reason::NOT_A_SQUARE);
        goto end;
    }
    ok = 1;

end:
    BN_STACK_pop(ctx);
    if (!ok) {
        if (ret != r) bignum_free(ret);
        return nullptr;
    }
    return ret;
}

}  // namespace qel::lc
