/*
 * Shifts bignums and word arrays left or right by a bit count. The bignum functions grow r first,
 * shift with inline loops or the word helpers, copy a's sign and trim the width.
 * bn_shift_right_secret and bn_shift_right_one_masked choose results through word masks instead of
 * branching on the shift or the mask. The int functions return 1 on success and 0 on a negative
 * count, a failed growth or a missing context temporary.
 */
#include <cstring>

#include "crypto/internal.h"
#include "qel_lc/bn.h"

namespace qel::lc {

int bn_shift_left(bignum* r, const bignum* a, int n) {
    if (n < 0) {
        QEL_LC_PUT_ERROR(lib::BN, bn_reason::NEGATIVE_NUMBER);
        return 0;
    }
    // Example: n = 70 with 64-bit words gives nw = 1 and lb = 6. a's width and sign are saved
    // before r, which may be a, is grown.
    const int nw = n / BN_BITS2;
    const int lb = n % BN_BITS2;
    const int a_width = a->width;
    const int a_neg = a->neg;
    if (!bn_grow_words(r, static_cast<std::size_t>(a_width + nw + 1))) return 0;
    // From the top down, so r may be a.
    bn_word* t = r->d;
    const bn_word* f = a->d;
    // The top word is cleared first because the loop ORs each word's spilled high bits into the
    // word above; every lower word is assigned before anything is ORed into it.
    t[a_width + nw] = 0;
    if (lb == 0) {
        for (int i = a_width - 1; i >= 0; i--) t[nw + i] = f[i];
    } else {
        // rb stays below BN_BITS2 because lb is nonzero here; the lb == 0 branch keeps any word
        // from being shifted by a full BN_BITS2.
        const int rb = BN_BITS2 - lb;
        for (int i = a_width - 1; i >= 0; i--) {
            const bn_word l = f[i];
            t[nw + i + 1] |= l >> rb;
            t[nw + i] = l << lb;
        }
    }
    for (int i = 0; i < nw; i++) t[i] = 0;
    r->width = a_width + nw + 1;
    r->neg = a_neg;
    bn_trim_width(r);
    return 1;
}

int bn_shift_left_one(bignum* r, const bignum* a) {
    const int width = a->width;
    if (r != a) {
        if (!bn_grow_words(r, static_cast<std::size_t>(width))) return 0;
        r->neg = a->neg;
    }
    // A set top bit spills into one new word; width 0 never grows.
    const bool grows = width > 0 && (a->d[width - 1] >> (BN_BITS2 - 1)) != 0;
    if (grows && !bn_grow_words(r, static_cast<std::size_t>(width) + 1)) return 0;
    bn_word carry = 0;
    for (int i = 0; i < width; i++) {
        const bn_word t = a->d[i];
        r->d[i] = (t << 1) | carry;
        carry = t >> (BN_BITS2 - 1);
    }
    r->width = width;
    if (grows) r->d[r->width++] = carry;
    return 1;
}

void bn_words_shift_right(bn_word* r, const bn_word* a, unsigned n, std::size_t num) {
    const std::size_t shift_words = n / BN_BITS2;
    const unsigned shift_bits = n % BN_BITS2;
    // A shift of num words or more leaves only zeros.
    if (shift_words >= num) {
        for (std::size_t i = 0; i < num; i++) r[i] = 0;
        return;
    }
    // memmove allows r == a; the bit branch is separate so that a[i + 1] is never shifted by
    // BN_BITS2.
    if (shift_bits == 0) {
        std::memmove(r, a + shift_words, (num - shift_words) * sizeof(bn_word));
    } else {
        for (std::size_t i = shift_words; i < num - 1; i++) {
            r[i - shift_words] = (a[i] >> shift_bits) | (a[i + 1] << (BN_BITS2 - shift_bits));
        }
        r[num - 1 - shift_words] = a[num - 1] >> shift_bits;
    }
    // Clears the top shift_words words that the shift vacated.
    for (std::size_t i = num - shift_words; i < num; i++) r[i] = 0;
}

int bn_shift_right(bignum* r, const bignum* a, int n) {
    if (n < 0) {
        QEL_LC_PUT_ERROR(lib::BN, bn_reason::NEGATIVE_NUMBER);
        return 0;
    }
    if (!bn_grow_words(r, static_cast<std::size_t>(a->width))) return 0;
    bn_words_shift_right(r->d, a->d, static_cast<unsigned>(n), static_cast<std::size_t>(a->width));
    r->neg = a->neg;
    r->width = a->width;
    bn_trim_width(r);
    return 1;
}

void bn_shift_right_one_words(bn_word* r, const bn_word* a, std::size_t n) {
    // Returns early because r[n - 1] would index below the array.
    if (n == 0) return;
    for (std::size_t i = 0; i + 1 < n; i++) r[i] = (a[i] >> 1) | (a[i + 1] << (BN_BITS2 - 1));
    r[n - 1] = a[n - 1] >> 1;
}

int bn_shift_right_one(bignum* r, const bignum* a) {
    if (!bn_grow_words(r, static_cast<std::size_t>(a->width))) return 0;
    bn_shift_right_one_words(r->d, a->d, static_cast<std::size_t>(a->width));
    r->width = a->width;
    r->neg = a->neg;
    bn_trim_width(r);
    return 1;
}

int bn_shift_right_secret(bignum* r, const bignum* a, unsigned k, BN_CTX* ctx) {
    int ok = 0;
    bn_ctx_start(ctx);
    bignum* tmp = bn_ctx_get(ctx);
    const auto w = static_cast<std::size_t>(a->width);
    // On any failure ok stays 0, and the context is still popped.
    if (tmp == nullptr || bn_copy(r, a) == nullptr || !bn_grow_words(tmp, w)) goto err;
    // Apply every power-of-two shift that a value below 64 * w can contain, selecting by k's bits.
    if (w != 0) {
        // Example: w = 1 with 64-bit words runs i from 0 to 6, shifts of 1, 2, ..., 64, covering
        // every k up to 127. Each round does the same shift and select whatever k is.
        for (unsigned i = 0;; i++) {
            bn_words_shift_right(tmp->d, r->d, 1U << i, w);
            const bn_word mask = 0 - static_cast<bn_word>((k >> i) & 1);
            bn_words_select(r->d, mask, tmp->d, r->d, w);
            if (((BN_BITS2 * w) >> (i + 1)) == 0) break;
        }
    }
    ok = 1;

err:
    BN_STACK_pop(ctx);
    return ok;
}

void bn_shift_right_one_masked(bn_word* a, bn_word carry, bn_word mask, bn_word* tmp, std::size_t n) {
    bn_shift_right_one_words(tmp, a, n);
    bn_words_select(a, mask, tmp, a, n);
    // Only bit 0 of carry is used, and only where mask's low bit is set. It fills the top bit that
    // the shift emptied; n must be at least 1.
    a[n - 1] |= (carry & mask & 1) << (BN_BITS2 - 1);
}

}  // namespace qel::lc
