// The Jacobi symbol (a/b) by the binary algorithm with quadratic reciprocity.

#include "crypto/internal.h"
#include "qel_lc/bn.h"

namespace qel::lc {

int bn_jacobi_symbol(const bignum* a, const bignum* b, BN_CTX* ctx) {
    // (2/b) by b mod 8: 1 for 1 and 7, -1 for 3 and 5.
    static const int kTable[8] = {0, 1, 0, -1, 0, -1, 0, 1};

    if (!BN_is_odd(b)) {
        QEL_LC_PUT_ERROR(lib::BN, bn_reason::CALLED_WITH_EVEN_MODULUS);
        return -2;
    }
    if (BN_is_negative(b)) {
        QEL_LC_PUT_ERROR(lib::BN, bn_reason::NEGATIVE_NUMBER);
        return -2;
    }

    int ret = -2;
    bn_ctx_start(ctx);
    bignum* A = bn_ctx_get(ctx);
    bignum* B = bn_ctx_get(ctx);
    if (A == nullptr || B == nullptr || bn_copy(A, a) == nullptr || bn_copy(B, b) == nullptr) goto end;

    ret = 1;
    if (BN_is_zero(A)) {
        ret = bn_is_one(B) ? 1 : 0;
        goto end;
    }
    for (;;) {
        // Take out the factors of two of A, each contributing (2/B).
        int i = 0;
        while (!BN_is_bit_set(A, i)) i++;
        if (!bn_shift_right(A, A, i)) {
            ret = -2;
            goto end;
        }
        if (i & 1) ret *= B->width == 0 ? 0 : kTable[B->d[0] & 7];

        // Reciprocity: the sign flips when A and B are both 3 mod 4 (A's sign taken into account).
        bn_word low_a = A->width == 0 ? 0 : A->d[0];
        if (A->neg) low_a = ~low_a;
        if (low_a & B->d[0] & 2) ret = -ret;

        if (!bn_mod_nonneg(B, B, A, ctx)) {
            ret = -2;
            goto end;
        }
        A->neg = 0;
        if (BN_is_zero(B)) break;
        bignum* swap = A;
        A = B;
        B = swap;
    }
    if (!bn_is_one(A)) ret = 0;

end:
    BN_STACK_pop(ctx);
    return ret;
}

}  // namespace qel::lc
