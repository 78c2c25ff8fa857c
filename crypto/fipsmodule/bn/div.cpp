#include <cstring>

#include "crypto/internal.h"
#include "qel_lc/bn.h"

namespace qel::lc {

namespace {

// Estimates the next quotient word from the top three words n0 n1 n2 of the window and the top two
// words d0 d1 of the normalised divisor (Knuth, TAOCP vol. 2, 4.3.1, step D3).
bn_word estimate_quotient(bn_word n0, bn_word n1, bn_word n2, bn_word d0, bn_word d1) {
    if (n0 == d0) return ~bn_word{0};
    const bn_dword numerator = (static_cast<bn_dword>(n0) << 64) | n1;
    bn_word q = static_cast<bn_word>(numerator / d0);
    bn_word rem = static_cast<bn_word>(numerator % d0);
    bn_dword t2 = static_cast<bn_dword>(d1) * q;
    for (;;) {
        if (t2 <= ((static_cast<bn_dword>(rem) << 64) | n2)) break;
        q--;
        rem += d0;
        if (rem < d0) break;  // rem wrapped: the estimate can no longer be too large
        t2 -= d1;
    }
    return q;
}

}  // namespace

int bn_div(bignum* quotient, bignum* rem, const bignum* numerator, const bignum* divisor, BN_CTX* ctx) {
    if (BN_is_zero(divisor)) {
        QEL_LC_PUT_ERROR(lib::BN, bn_reason::DIV_BY_ZERO);
        return 0;
    }
    int ok = 0;
    const int num_neg = numerator->neg;
    const int div_neg = divisor->neg;
    bn_ctx_start(ctx);
    bignum* tmp = bn_ctx_get(ctx);
    bignum* snum = bn_ctx_get(ctx);
    bignum* sdiv = bn_ctx_get(ctx);
    bignum* res = quotient == nullptr ? bn_ctx_get(ctx) : quotient;
    if (tmp == nullptr || snum == nullptr || sdiv == nullptr || res == nullptr) goto err;

    {
        // Normalise so that the divisor's top word has its top bit set. The numerator is shifted one
        // word further so that its top window always has a zero word on top.
        const int norm_shift = BN_BITS2 - static_cast<int>(BN_num_bits(divisor) % BN_BITS2);
        if (!bn_shift_left(sdiv, divisor, norm_shift)) goto err;
        bn_trim_width(sdiv);
        sdiv->neg = 0;
        if (!bn_shift_left(snum, numerator, norm_shift + BN_BITS2)) goto err;
        bn_trim_width(snum);
        snum->neg = 0;

        if (snum->width <= sdiv->width + 1) {
            if (!bn_adjust_width(snum, static_cast<std::size_t>(sdiv->width) + 2)) goto err;
        } else {
            if (!bn_adjust_width(snum, static_cast<std::size_t>(snum->width) + 1)) goto err;
        }

        const int div_n = sdiv->width;
        const int num_n = snum->width;
        const int loop = num_n - div_n;
        const bn_word d0 = sdiv->d[div_n - 1];
        const bn_word d1 = div_n == 1 ? 0 : sdiv->d[div_n - 2];

        res->neg = num_neg ^ div_neg;
        if (!bn_grow_words(res, static_cast<std::size_t>(loop) + 1)) goto err;
        res->width = loop - 1;
        if (res->width == 0) res->neg = 0;
        bn_word* resp = res->d + loop - 1;
        if (!bn_grow_words(tmp, static_cast<std::size_t>(div_n) + 1)) goto err;

        // The window is the div_n + 1 words of snum ending at wnum_top; it moves down one word per
        // quotient word. snum has at least div_n + 2 words, so wnum_top[-2] always exists.
        bn_word* wnum_top = snum->d + num_n - 1;
        for (int i = 0; i < loop - 1; i++, wnum_top--) {
            bn_word q = estimate_quotient(wnum_top[0], wnum_top[-1], wnum_top[-2], d0, d1);
            const bn_word high = bn_words_mul_word(tmp->d, sdiv->d, static_cast<std::size_t>(div_n), q);
            tmp->d[div_n] = high;
            bn_word* window = wnum_top - div_n;
            if (bn_words_sub(window, window, tmp->d, static_cast<std::size_t>(div_n) + 1)) {
                // The estimate was one too large: add the divisor back.
                q--;
                if (bn_words_add(window, window, sdiv->d, static_cast<std::size_t>(div_n))) (*wnum_top)++;
            }
            *--resp = q;
        }

        bn_trim_width(snum);
        if (rem != nullptr) {
            if (!bn_shift_right(rem, snum, norm_shift + BN_BITS2)) goto err;
            if (!BN_is_zero(rem)) rem->neg = num_neg;
        }
        bn_trim_width(res);
    }
    ok = 1;

err:
    BN_STACK_pop(ctx);
    return ok;
}

int bn_mod_nonneg(bignum* r, const bignum* a, const bignum* m, BN_CTX* ctx) {
    if (!bn_div(nullptr, r, a, m, ctx)) return 0;
    if (!r->neg) return 1;
    // |m| added: subtracting a negative m adds its magnitude.
    return (m->neg ? bn_sub : bn_add)(r, r, m);
}

int bn_mod_mul(bignum* r, const bignum* a, const bignum* b, const bignum* m, BN_CTX* ctx) {
    int ok = 0;
    bn_ctx_start(ctx);
    bignum* t = bn_ctx_get(ctx);
    if (t == nullptr) goto err;
    if (a == b) {
        if (!bn_square(t, a, ctx)) goto err;
    } else if (!bn_multiply(t, a, b, ctx)) {
        goto err;
    }
    if (!bn_mod_nonneg(r, t, m, ctx)) goto err;
    ok = 1;

err:
    BN_STACK_pop(ctx);
    return ok;
}

int bn_mod_square(bignum* r, const bignum* a, const bignum* m, BN_CTX* ctx) {
    if (!bn_square(r, a, ctx)) return 0;
    return bn_div(nullptr, r, r, m, ctx);
}

}  // namespace qel::lc
