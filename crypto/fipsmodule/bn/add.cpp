/*
 * Adds and subtracts unsigned multi-word magnitudes and signed bignum values. bn_words_add and
 * bn_words_sub carry one carry or borrow bit through n little-endian 64-bit words and return it,
 * and every higher routine builds on them. The magnitude routines ignore signs: addition widens
 * the result by one word for the carry, and subtraction fails when the result would be negative.
 * bn_add and bn_sub pick addition or subtraction from the operand signs, then set the sign. The
 * consttime variants keep full widths, while the plain ones trim afterwards.
 */
#include <x86intrin.h>

#include <cstring>

#include "crypto/internal.h"
#include "qel_lc/bn.h"

namespace qel::lc {

namespace {

// The processor's add-with-carry and subtract-with-borrow, which the compiler chains without
// materialising each carry.
inline bn_word add_carry(bn_word a, bn_word b, bn_word carry, bn_word* out) {
    unsigned long long sum = 0;
    const unsigned char c = _addcarry_u64(static_cast<unsigned char>(carry), a, b, &sum);
    *out = sum;
    return c;
}

// Returns the borrow out, 0 or 1, and stores a - b - borrow modulo 2^64; for example 0 - 1 - 0
// stores all ones and returns 1.
inline bn_word sub_borrow(bn_word a, bn_word b, bn_word borrow, bn_word* out) {
    unsigned long long diff = 0;
    const unsigned char c = _subborrow_u64(static_cast<unsigned char>(borrow), a, b, &diff);
    *out = diff;
    return c;
}

}  // namespace

// Each word is read before it is written, so r may be the same array as a or b; n = 6 runs one
// unrolled group of four and then two single steps.
bn_word bn_words_add(bn_word* r, const bn_word* a, const bn_word* b, std::size_t n) {
    bn_word carry = 0;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        carry = add_carry(a[i], b[i], carry, &r[i]);
        carry = add_carry(a[i + 1], b[i + 1], carry, &r[i + 1]);
        carry = add_carry(a[i + 2], b[i + 2], carry, &r[i + 2]);
        carry = add_carry(a[i + 3], b[i + 3], carry, &r[i + 3]);
    }
    for (; i < n; i++) carry = add_carry(a[i], b[i], carry, &r[i]);
    return carry;
}

// Returns 1 exactly when a < b as n-word unsigned numbers, in which case r holds a - b + 2^(64n).
bn_word bn_words_sub(bn_word* r, const bn_word* a, const bn_word* b, std::size_t n) {
    bn_word borrow = 0;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        borrow = sub_borrow(a[i], b[i], borrow, &r[i]);
        borrow = sub_borrow(a[i + 1], b[i + 1], borrow, &r[i + 1]);
        borrow = sub_borrow(a[i + 2], b[i + 2], borrow, &r[i + 2]);
        borrow = sub_borrow(a[i + 3], b[i + 3], borrow, &r[i + 3]);
    }
    for (; i < n; i++) borrow = sub_borrow(a[i], b[i], borrow, &r[i]);
    return borrow;
}

// cl is the count of shared low words and dl is a's width minus b's; the returned borrow is 1 when
// the whole of a is less than the whole of b. For example, cl = 2 and dl = -1 subtracts words 0
// and 1 normally, then computes 0 - b[2] - borrow.
bn_word bn_sub_part_words(bn_word* r, const bn_word* a, const bn_word* b, int cl, int dl) {
    QEL_LC_ASSERT(cl >= 0);
    bn_word borrow = bn_words_sub(r, a, b, static_cast<std::size_t>(cl));
    if (dl == 0) return borrow;
    r += cl;
    a += cl;
    b += cl;
    if (dl < 0) {
        // b has -dl more words: r = 0 - b - borrow there.
        for (int i = 0; i < -dl; i++) borrow = sub_borrow(0, b[i], borrow, &r[i]);
    } else {
        for (int i = 0; i < dl; i++) borrow = sub_borrow(a[i], 0, borrow, &r[i]);
    }
    QEL_LC_ASSERT(borrow <= 1);
    return borrow;
}

// The sum is always computed into tmp and then selected, so the same work runs for either mask:
// all ones leaves a + b in a, zero leaves a unchanged and returns carry 0.
bn_word bn_add_words_masked(bn_word* a, bn_word mask, const bn_word* b, bn_word* tmp, std::size_t n) {
    const bn_word carry = bn_words_add(tmp, a, b, n);
    bn_words_select(a, mask, tmp, a, n);
    return carry & mask;
}

// r always gets max(width) + 1 words, with the carry, 0 or 1, in the top word, so the width
// depends only on the input widths; for example, widths 3 and 1 give width 4. r->neg is not
// touched here.
int bn_magnitude_add_consttime(bignum* r, const bignum* a, const bignum* b) {
    // Let a be the wider operand.
    if (a->width < b->width) {
        const bignum* t = a;
        a = b;
        b = t;
    }
    const int max = a->width;
    const int min = b->width;
    if (!bn_grow_words(r, static_cast<std::size_t>(max) + 1)) return 0;
    r->width = max + 1;
    bn_word carry = bn_words_add(r->d, a->d, b->d, static_cast<std::size_t>(min));
    for (int i = min; i < max; i++) carry = add_carry(a->d[i], 0, carry, &r->d[i]);
    // Only "carry above 1" is made public, and it never happens.
    QEL_LC_ASSERT(constant_time_declassify_w(carry >> 1) == 0);
    r->d[max] = carry;
    return 1;
}

// b may be wider than a only when its extra words are zero, and then only a's width is subtracted.
// Negativity is known only from the final borrow, so every word is written before a failure is
// reported; on failure r's width and sign are left unchanged.
int bn_magnitude_sub_consttime(bignum* r, const bignum* a, const bignum* b) {
    int b_width = b->width;
    if (b_width > a->width) {
        if (!bn_fits_in_words(b, static_cast<std::size_t>(a->width))) {
            QEL_LC_PUT_ERROR(lib::BN, bn_reason::ARG2_LT_ARG3);
            return 0;
        }
        b_width = a->width;
    }
    if (!bn_grow_words(r, static_cast<std::size_t>(a->width))) return 0;
    bn_word borrow = bn_words_sub(r->d, a->d, b->d, static_cast<std::size_t>(b_width));
    for (int i = b_width; i < a->width; i++) borrow = sub_borrow(a->d[i], 0, borrow, &r->d[i]);
    QEL_LC_ASSERT(borrow <= 1);
    if (borrow) {
        QEL_LC_PUT_ERROR(lib::BN, bn_reason::ARG2_LT_ARG3);
        return 0;
    }
    r->width = a->width;
    r->neg = 0;
    return 1;
}

int bn_magnitude_add(bignum* r, const bignum* a, const bignum* b) {
    if (!bn_magnitude_add_consttime(r, a, b)) return 0;
    bn_trim_width(r);
    return 1;
}

int bn_magnitude_sub(bignum* r, const bignum* a, const bignum* b) {
    if (!bn_magnitude_sub_consttime(r, a, b)) return 0;
    bn_trim_width(r);
    return 1;
}

// With unequal signs, p is the non-negative operand and q the negative one, and the smaller
// magnitude is subtracted from the larger: 3 + (-5) gives p = 3, q = -5, r = 5 - 3 = 2, marked
// negative.
int bn_add(bignum* r, const bignum* a, const bignum* b) {
    if (a->neg == b->neg) {
        // The sign is read before r is written, because trimming a zero result clears r->neg,
        // which is a->neg when r is a.
        const int neg = a->neg;
        if (!bn_magnitude_add(r, a, b)) return 0;
        bn_set_sign(r, neg);
        return 1;
    }
    const bignum* p = a->neg ? b : a;
    const bignum* q = a->neg ? a : b;
    // Equal magnitudes take the later branch and yield zero with neg 0.
    if (BN_ucmp(p, q) < 0) {
        if (!bn_magnitude_sub(r, q, p)) return 0;
        bn_set_sign(r, 1);
        return 1;
    }
    if (!bn_magnitude_sub(r, p, q)) return 0;
    r->neg = 0;
    return 1;
}

// With equal signs, the smaller magnitude comes off the larger: 3 - 5 gives 2 marked negative, and
// -3 - (-5) gives 2 with the sign flipped back to positive.
int bn_sub(bignum* r, const bignum* a, const bignum* b) {
    if (a->neg != b->neg) {
        // Opposite signs: the magnitudes add and the result has the sign of a.
        const int neg = a->neg;
        if (!bn_magnitude_add(r, a, b)) return 0;
        bn_set_sign(r, neg);
        return 1;
    }
    const int both_negative = a->neg;
    if (BN_ucmp(a, b) < 0) {
        if (!bn_magnitude_sub(r, b, a)) return 0;
        bn_set_sign(r, !both_negative);
        return 1;
    }
    if (!bn_magnitude_sub(r, a, b)) return 0;
    bn_set_sign(r, both_negative);
    return 1;
}

// Computes both a - b into a scratch value and b - a into r over the full maximum width, then
// keeps one by the borrow, so the work does not depend on which is larger. For example, with a = 3
// and b = 5 the first borrows and r keeps 2. The result is not trimmed, and the ctx frame is
// popped on every path.
int bn_abs_difference_consttime(bignum* r, const bignum* a, const bignum* b, BN_CTX* ctx) {
    const int cl = a->width < b->width ? a->width : b->width;
    const int dl = a->width - b->width;
    const int r_len = a->width < b->width ? b->width : a->width;
    bn_ctx_start(ctx);
    bignum* tmp = bn_ctx_get(ctx);
    int ok = tmp != nullptr && bn_grow_words(r, static_cast<std::size_t>(r_len)) &&
             bn_grow_words(tmp, static_cast<std::size_t>(r_len));
    if (ok) {
        const bn_word borrow = bn_sub_part_words(tmp->d, a->d, b->d, cl, dl);
        // The operands are swapped, so the width difference is negated.
        bn_sub_part_words(r->d, b->d, a->d, cl, -dl);
        // a - b borrowed: b - a is the answer, already in r; else take tmp.
        bn_words_select(r->d, 0 - borrow, r->d, tmp->d, static_cast<std::size_t>(r_len));
        r->width = r_len;
        r->neg = 0;
    }
    BN_STACK_pop(ctx);
    return ok;
}

// For a negative a, computes -(|a| - w) through bn_sub_word and flips the sign unless the result
// is zero: -3 + 5 makes |a| go to -2, which then flips to +2.
int bn_add_word(bignum* a, bn_word w) {
    if (w == 0) return 1;
    if (BN_is_zero(a)) return bn_set_word(a, w);
    if (a->neg) {
        a->neg = 0;
        const int ok = bn_sub_word(a, w);
        if (!BN_is_zero(a)) a->neg = !a->neg;
        return ok;
    }
    int i = 0;
    for (; w != 0 && i < a->width; i++) {
        const bn_word l = a->d[i] + w;
        a->d[i] = l;
        // A wrapped sum is smaller than the word added, which marks a carry into the next word.
        w = l < w ? 1 : 0;
    }
    // The carry left the top word, so the value gains one word.
    if (w != 0 && i == a->width) {
        if (!bn_grow_words(a, static_cast<std::size_t>(a->width) + 1)) return 0;
        a->width++;
        a->d[i] = w;
    }
    return 1;
}

// Zero becomes -w, a negative a grows in magnitude, and a one-word a below w becomes -(w - a).
// Otherwise a >= w, so the ripple ends within the width: a = 2^64 (words {0,1}) minus 1 wraps word
// 0 to all ones and clears word 1.
int bn_sub_word(bignum* a, bn_word w) {
    if (w == 0) return 1;
    if (BN_is_zero(a)) {
        if (!bn_set_word(a, w)) return 0;
        bn_set_sign(a, 1);
        return 1;
    }
    if (a->neg) {
        a->neg = 0;
        const int ok = bn_add_word(a, w);
        a->neg = 1;
        return ok;
    }
    if (bn_minimal_width(a) == 1 && a->d[0] < w) {
        a->d[0] = w - a->d[0];
        a->width = 1;
        a->neg = 1;
        return 1;
    }
    int i = 0;
    for (;;) {
        if (a->d[i] >= w) {
            a->d[i] -= w;
            break;
        }
        a->d[i] -= w;
        i++;
        w = 1;
    }
    // Only the top word can empty here, since the value stays at least 2^64 - w.
    if (a->d[i] == 0 && i == a->width - 1) a->width--;
    return 1;
}

}  // namespace qel::lc
