/*
 * Multiplies and squares little-endian arrays of 64-bit words, and the bignum values built on
 * them. Single-row loops (multiply by a word, multiply-accumulate, square each word) feed the
 * schoolbook routines. Fixed 4- and 8-word operands use column accumulation. Larger power-of-two
 * sizes go through Karatsuba recursion, which falls back to the smaller routines. bn_mul_impl
 * picks a path from the operand widths and takes scratch space from the BN_CTX; bn_multiply and
 * bn_square then trim the width, while the consttime entry points keep it at the full product
 * length.
 */
#include <cstdlib>
#include <cstring>
#include <utility>

#include "crypto/internal.h"
#include "qel_lc/bn.h"

namespace qel::lc {

// Sets r = a * w over n words and returns the top word. The carry cannot overflow, since
// (2^64-1)^2 + (2^64-1) < 2^128. Each a[i] is read before r[i] is written, so r may be a itself,
// as in bn_mul_by_word.
bn_word bn_words_mul_word(bn_word* r, const bn_word* a, std::size_t n, bn_word w) {
    bn_word carry = 0;
    for (std::size_t i = 0; i < n; i++) {
        const bn_dword t = static_cast<bn_dword>(a[i]) * w + carry;
        r[i] = static_cast<bn_word>(t);
        carry = static_cast<bn_word>(t >> 64);
    }
    return carry;
}

// Sets r += a * w and returns the carry word. (2^64-1)^2 + 2(2^64-1) = 2^128-1 still fits one
// double word. The loop runs four words at a time and then handles the remainder.
bn_word bn_words_mul_add(bn_word* r, const bn_word* a, std::size_t n, bn_word w) {
    bn_word carry = 0;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        bn_dword t = static_cast<bn_dword>(a[i]) * w + r[i] + carry;
        r[i] = static_cast<bn_word>(t);
        t = static_cast<bn_dword>(a[i + 1]) * w + r[i + 1] + static_cast<bn_word>(t >> 64);
        r[i + 1] = static_cast<bn_word>(t);
        t = static_cast<bn_dword>(a[i + 2]) * w + r[i + 2] + static_cast<bn_word>(t >> 64);
        r[i + 2] = static_cast<bn_word>(t);
        t = static_cast<bn_dword>(a[i + 3]) * w + r[i + 3] + static_cast<bn_word>(t >> 64);
        r[i + 3] = static_cast<bn_word>(t);
        carry = static_cast<bn_word>(t >> 64);
    }
    for (; i < n; i++) {
        const bn_dword t = static_cast<bn_dword>(a[i]) * w + r[i] + carry;
        r[i] = static_cast<bn_word>(t);
        carry = static_cast<bn_word>(t >> 64);
    }
    return carry;
}

// Writes a[i]^2 into words 2i and 2i+1 with no carries between pairs, so r needs 2n words.
void bn_words_square_each(bn_word* r, const bn_word* a, std::size_t n) {
    for (std::size_t i = 0; i < n; i++) {
        const bn_dword t = static_cast<bn_dword>(a[i]) * a[i];
        r[2 * i] = static_cast<bn_word>(t);
        r[2 * i + 1] = static_cast<bn_word>(t >> 64);
    }
}

// r receives na + nb words. Row 0 initialises r[0..na], and each later row i adds in at offset i,
// storing its carry into r[na+i], which no earlier row has written.
void bn_mul_schoolbook(bn_word* r, const bn_word* a, std::size_t na, const bn_word* b, std::size_t nb) {
    if (na < nb) {
        std::swap(a, b);
        std::swap(na, nb);
    }
    // With nb == 0 the product has na + 0 words, all zero.
    if (nb == 0) {
        for (std::size_t i = 0; i < na; i++) r[i] = 0;
        return;
    }
    r[na] = bn_words_mul_word(r, a, na, b[0]);
    for (std::size_t i = 1; i < nb; i++) r[na + i] = bn_words_mul_add(r + i, a, na, b[i]);
}

// Sums each cross product once, doubles the sum by adding r to itself, then adds the diagonal
// squares from tmp, which needs 2n words. Both final carries can be dropped because a^2 fits in 2n
// words.
void bn_square_schoolbook(bn_word* r, const bn_word* a, std::size_t n, bn_word* tmp) {
    // No cross-product row writes r[0] or r[2n-1], so they are zeroed first. With n == 1 the
    // doubling adds zero and only a[0]^2 remains.
    r[0] = 0;
    r[2 * n - 1] = 0;
    if (n > 1) {
        // Every cross product a[i] * a[j], i < j, once.
        r[n] = bn_words_mul_word(r + 1, a + 1, n - 1, a[0]);
        // Row i covers a[i+1..n) at offset 2i+1, and its carry goes to r[n+i]. The last non-empty
        // row is i = n-2, which ends at r[2n-2].
        for (std::size_t i = 1; i + 1 < n; i++) {
            r[n + i] = bn_words_mul_add(r + 2 * i + 1, a + i + 1, n - i - 1, a[i]);
        }
    }
    bn_words_add(r, r, r, 2 * n);
    bn_words_square_each(tmp, a, n);
    bn_words_add(r, r, tmp, 2 * n);
}

namespace {

// A three-word column accumulator (c0 low, c2 high).
struct column {
    // Three words are needed because a column sum of up to N 128-bit products exceeds 128 bits. c2
    // only collects carries out of c1.
    bn_word c0 = 0, c1 = 0, c2 = 0;

    void add_product(bn_word a, bn_word b) {
        const bn_dword t = static_cast<bn_dword>(a) * b;
        const bn_dword low = static_cast<bn_dword>(c0) + static_cast<bn_word>(t);
        c0 = static_cast<bn_word>(low);
        const bn_dword high =
            static_cast<bn_dword>(c1) + static_cast<bn_word>(t >> 64) + static_cast<bn_word>(low >> 64);
        c1 = static_cast<bn_word>(high);
        c2 += static_cast<bn_word>(high >> 64);
    }

    // Adds 2 * a * b: a cross product of a square.
    void add_product_twice(bn_word a, bn_word b) {
        add_product(a, b);
        add_product(a, b);
    }

    // Emits the finished low word and moves the accumulator down 64 bits for the next column.
    bn_word shift() {
        const bn_word out = c0;
        c0 = c1;
        c1 = c2;
        c2 = 0;
        return out;
    }
};

template <int N>
void mul_columns(bn_word* r, const bn_word* a, const bn_word* b) {
    column acc;
#pragma GCC unroll 16
    // Column k sums a[i]*b[k-i] over the valid indices. For N = 8, columns 0..14 are emitted, and
    // the leftover c0 becomes r[15], since the product fits in 16 words.
    for (int k = 0; k < 2 * N - 1; k++) {
#pragma GCC unroll 8
        for (int i = 0; i < N; i++) {
            const int j = k - i;
            if (j >= 0 && j < N) acc.add_product(a[i], b[j]);
        }
        r[k] = acc.shift();
    }
    r[2 * N - 1] = acc.c0;
}

template <int N>
void square_columns(bn_word* r, const bn_word* a) {
    column acc;
#pragma GCC unroll 16
    for (int k = 0; k < 2 * N - 1; k++) {
#pragma GCC unroll 8
        for (int i = 0; i < N; i++) {
            const int j = k - i;
            // Each unordered pair is taken once and doubled, and even columns add their diagonal
            // square. For example, k = 4 adds 2a0a4 + 2a1a3 + a2^2.
            if (j > i && j < N) acc.add_product_twice(a[i], a[j]);
        }
        if (k % 2 == 0) acc.add_product(a[k / 2], a[k / 2]);
        r[k] = acc.shift();
    }
    r[2 * N - 1] = acc.c0;
}

// Adds `c` into r[0..n) through every word; returns the carry out.
bn_word propagate_carry(bn_word* r, std::size_t n, bn_word c) {
    // The input c may be any word. After the first word it is only 0 or 1, and sum < c detects the
    // wraparound.
    for (std::size_t i = 0; i < n; i++) {
        const bn_word sum = r[i] + c;
        c = static_cast<bn_word>(sum < c);
        r[i] = sum;
    }
    return c;
}

}  // namespace

void bn_mul_columns_8(bn_word* r, const bn_word* a, const bn_word* b) { mul_columns<8>(r, a, b); }

void bn_square_columns_8(bn_word* r, const bn_word* a) { square_columns<8>(r, a); }

void bn_square_columns_4(bn_word* r, const bn_word* a) { square_columns<4>(r, a); }

void bn_mul_fixed_width(bn_word* r, std::size_t num_r, const bn_word* a, std::size_t num_a, const bn_word* b,
                        std::size_t num_b) {
    // r must hold exactly num_a + num_b words; any other size aborts.
    if (num_r != num_a + num_b) std::abort();
    if (num_a == 8 && num_b == 8) {
        bn_mul_columns_8(r, a, b);
    } else {
        bn_mul_schoolbook(r, a, num_a, b, num_b);
    }
}

void bn_square_fixed_width(bn_word* r, std::size_t num_r, const bn_word* a, std::size_t num_a) {
    // The num_a <= 9 limit keeps 2 * num_a within the 19-word scratch array; only the used 2 *
    // num_a words are cleansed.
    if (num_r != 2 * num_a || num_a > 9) std::abort();
    if (num_a == 4) {
        bn_square_columns_4(r, a);
    } else if (num_a == 8) {
        bn_square_columns_8(r, a);
    } else {
        bn_word scratch[19];
        bn_square_schoolbook(r, a, num_a, scratch);
        mem_cleanse(scratch, 2 * num_a * sizeof(bn_word));
    }
}

// Squares n2 words into 2*n2 words using a^2 = a0^2 + (a0^2 + a1^2 - (a0-a1)^2)B^n + a1^2 B^2n. t
// holds the difference, its square, and then scratch at p for the recursion. This totals 2n2 + n2
// + n2/2 + ... < 4*n2 words.
void bn_sqr_recursive(bn_word* r, const bn_word* a, std::size_t n2, bn_word* t) {
    QEL_LC_ASSERT(n2 != 0 && (n2 & (n2 - 1)) == 0);
    if (n2 == 8) {
        bn_square_columns_8(r, a);
        return;
    }
    if (n2 < static_cast<std::size_t>(BN_MUL_RECURSIVE_SIZE_NORMAL)) {
        bn_square_schoolbook(r, a, n2, t);
        return;
    }
    const std::size_t n = n2 / 2;
    bn_word* p = t + 2 * n2;

    // t[0..n) = |a0 - a1|, chosen by the borrow.
    const bn_word c0 = bn_words_sub(t, a, a + n, n);
    bn_words_sub(t + n, a + n, a, n);
    bn_words_select(t, 0 - c0, t + n, t, n);

    bn_sqr_recursive(t + n2, t, n, p);
    bn_sqr_recursive(r, a, n, p);
    bn_sqr_recursive(r + n2, a + n, n, p);

    // a0^2 + a1^2 - (a0 - a1)^2 = 2 a0 a1, never negative.
    const bn_word c1 = bn_words_add(t, r, r + n2, n2);
    const bn_word c2 = bn_words_sub(t + n2, t, t + n2, n2);
    bn_word c = c1 - c2;
    c += bn_words_add(r + n, r + n, t + n2, n2);
    c = propagate_carry(r + n + n2, n, c);
    QEL_LC_ASSERT(constant_time_declassify_w(c) == 0);
}

namespace {

// Karatsuba's middle term: t[0..n) = |a0 - a1|, t[n..2n) = |b1 - b0| with a1 and b1 of tna and tnb
// words; returns the mask that is all ones when (a0 - a1)(b1 - b0) is negative.
bn_word karatsuba_differences(bn_word* t, const bn_word* a, const bn_word* b, int n, int tna, int tnb) {
    // a's high half has tna words and b's has tnb words. t[n..3n) is used as scratch, so the a
    // pair must be selected before the b pair reuses t+n and t+2n.
    const bn_word c_a = bn_sub_part_words(t, a, a + n, tna, n - tna);
    bn_sub_part_words(t + n, a + n, a, tna, tna - n);
    bn_words_select(t, 0 - c_a, t + n, t, static_cast<std::size_t>(n));
    const bn_word c_b = bn_sub_part_words(t + n, b + n, b, tnb, tnb - n);
    bn_sub_part_words(t + 2 * n, b, b + n, tnb, n - tnb);
    bn_words_select(t + n, 0 - c_b, t + 2 * n, t + n, static_cast<std::size_t>(n));
    // c_a means a0 < a1 and c_b means b1 < b0. The product is negative exactly when one of the two
    // borrowed.
    return 0 - (c_a ^ c_b);
}

// Adds the middle term into r: s = low + high products, middle = s -/+ |m| selected by `neg`, added
// at r + half and carried through the `tail` words above it.
void karatsuba_combine(bn_word* r, bn_word* t, std::size_t len, std::size_t half, std::size_t tail, bn_word neg) {
    // t[len..2len) holds |m| on entry. s - |m| goes to t[2len..3len) before s + |m| overwrites
    // |m|, so t needs 3*len words. The identity a0b0 + a1b1 + (a0-a1)(b1-b0) = a0b1 + a1b0 makes
    // the chosen sum the middle term.
    const bn_word c1 = bn_words_add(t, r, r + len, len);
    const bn_word c2 = bn_words_sub(t + 2 * len, t, t + len, len);
    const bn_word c3 = bn_words_add(t + len, t, t + len, len);
    bn_words_select(t + len, neg, t + 2 * len, t + len, len);
    const bn_word carry = ct_select_w(neg, c1 - c2, c1 + c3);
    bn_word c = bn_words_add(r + half, r + half, t + len, len);
    c += carry;
    c = propagate_carry(r + half + len, tail, c);
    // The full product fits in r, so any carry left at the top is treated as an assertion failure.
    if (constant_time_declassify_w(c) != 0)
        assertion_failed("constant_time_declassify_int(c == 0)", QEL_LC_FILE, __LINE__, __func__);
}

}  // namespace

// a has n2+dna words and b has n2+dnb words; the product fills 2*n2 words. Because n2 is at least
// the threshold, n >= -dna, so the high halves never go negative in length.
void bn_mul_recursive(bn_word* r, const bn_word* a, const bn_word* b, int n2, int dna, int dnb, bn_word* t) {
    QEL_LC_ASSERT(n2 != 0 && (n2 & (n2 - 1)) == 0);
    QEL_LC_ASSERT(-BN_MUL_RECURSIVE_SIZE_NORMAL / 2 <= dna && dna <= 0);
    QEL_LC_ASSERT(-BN_MUL_RECURSIVE_SIZE_NORMAL / 2 <= dnb && dnb <= 0);
    if (n2 == 8 && dna == 0 && dnb == 0) {
        bn_mul_columns_8(r, a, b);
        return;
    }
    if (n2 < BN_MUL_RECURSIVE_SIZE_NORMAL) {
        bn_mul_schoolbook(r, a, static_cast<std::size_t>(n2 + dna), b, static_cast<std::size_t>(n2 + dnb));
        // Words above the schoolbook product's na+nb words are zeroed to complete 2*n2.
        for (int i = 2 * n2 + dna + dnb; i < 2 * n2; i++) r[i] = 0;
        return;
    }
    const int n = n2 / 2;
    const bn_word neg = karatsuba_differences(t, a, b, n, n + dna, n + dnb);
    bn_word* p = t + 2 * n2;
    if (n == 8 && dna == 0 && dnb == 0) {
        bn_mul_columns_8(t + n2, t, t + n);
        bn_mul_columns_8(r, a, b);
        bn_mul_columns_8(r + n2, a + n, b + n);
    } else {
        // The differences and low halves are full n words; only the high halves carry the
        // shortfall dna and dnb.
        bn_mul_recursive(t + n2, t, t + n, n, 0, 0, p);
        bn_mul_recursive(r, a, b, n, 0, 0, p);
        bn_mul_recursive(r + n2, a + n, b + n, n, dna, dnb, p);
    }
    // The middle term spans n2 words from r+n, and its carry runs through the top n words.
    karatsuba_combine(r, t, static_cast<std::size_t>(n2), static_cast<std::size_t>(n), static_cast<std::size_t>(n),
                      neg);
}

// a has n+tna words and b has n+tnb words, with high halves shorter than n and within one word of
// each other. r gets 4n words, and t holds the differences, their 2n-word product at t+2n, and
// scratch from t+4n.
void bn_mul_part_recursive(bn_word* r, const bn_word* a, const bn_word* b, int n, int tna, int tnb, bn_word* t) {
    QEL_LC_ASSERT(n != 0 && (n & (n - 1)) == 0);
    QEL_LC_ASSERT(0 <= tna && tna < n);
    QEL_LC_ASSERT(0 <= tnb && tnb < n);
    QEL_LC_ASSERT(-1 <= tna - tnb && tna - tnb <= 1);
    const bn_word neg = karatsuba_differences(t, a, b, n, tna, tnb);
    const auto un = static_cast<std::size_t>(n);
    if (n == 8) {
        bn_mul_columns_8(t + 2 * n, t, t + n);
        bn_mul_columns_8(r, a, b);
        bn_mul_schoolbook(r + 2 * n, a + n, static_cast<std::size_t>(tna), b + n, static_cast<std::size_t>(tnb));
        for (int i = 2 * n + tna + tnb; i < 4 * n; i++) r[i] = 0;
    } else {
        bn_word* p = t + 4 * n;
        bn_mul_recursive(t + 2 * n, t, t + n, n, 0, 0, p);
        bn_mul_recursive(r, a, b, n, 0, 0, p);
        // The high-half product is written over zeroes because it may be shorter than the 2n words
        // reserved for it.
        std::memset(r + 2 * n, 0, 2 * un * sizeof(bn_word));
        if (tna < BN_MUL_RECURSIVE_SIZE_NORMAL && tnb < BN_MUL_RECURSIVE_SIZE_NORMAL) {
            bn_mul_schoolbook(r + 2 * n, a + n, static_cast<std::size_t>(tna), b + n, static_cast<std::size_t>(tnb));
        } else {
            // Halves i until it fits the high halves. For example, with n = 32, tna = 20 and tnb =
            // 19, i = 16 recurses into the partial form with 4 and 3.
            for (int i = n / 2;; i /= 2) {
                if (i < tna || i < tnb) {
                    bn_mul_part_recursive(r + 2 * n, a + n, b + n, i, tna - i, tnb - i, p);
                    break;
                }
                if (i == tna || i == tnb) {
                    bn_mul_recursive(r + 2 * n, a + n, b + n, i, tna - i, tnb - i, p);
                    break;
                }
            }
        }
    }
    // The middle term is 2n words long, added at r+n, with its carry run through r[3n..4n).
    karatsuba_combine(r, t, 2 * un, un, un, neg);
}

// Works in place. A zero-width value is left as is, and a carry word out of the top grows the
// value by one word.
int bn_mul_by_word(bignum* a, bn_word w) {
    if (a->width == 0) return 1;
    if (w == 0) {
        bn_zero(a);
        return 1;
    }
    const bn_word high = bn_words_mul_word(a->d, a->d, static_cast<std::size_t>(a->width), w);
    if (high != 0) {
        if (!bn_grow_words(a, static_cast<std::size_t>(a->width) + 1)) return 0;
        a->d[a->width++] = high;
    }
    return 1;
}

namespace {

int bn_mul_impl(bignum* r, const bignum* a, const bignum* b, BN_CTX* ctx) {
    const int al = a->width;
    const int bl = b->width;
    if (al == 0 || bl == 0) {
        bn_zero(r);
        return 1;
    }
    int ok = 0;
    bn_ctx_start(ctx);
    // A temporary is used when r aliases an input, because the word routines write r while still
    // reading a and b.
    bignum* rr = (r == a || r == b) ? bn_ctx_get(ctx) : r;
    if (rr == nullptr) goto err;
    rr->neg = a->neg ^ b->neg;

    if (al == 8 && bl == 8) {
        if (!bn_grow_words(rr, 16)) goto err;
        rr->width = 16;
        bn_mul_columns_8(rr->d, a->d, b->d);
    } else if (al < BN_MUL_RECURSIVE_SIZE_NORMAL || bl < BN_MUL_RECURSIVE_SIZE_NORMAL || al - bl > 1 || bl - al > 1) {
        if (!bn_grow_words(rr, static_cast<std::size_t>(al + bl))) goto err;
        rr->width = al + bl;
        bn_mul_schoolbook(rr->d, a->d, static_cast<std::size_t>(al), b->d, static_cast<std::size_t>(bl));
    } else {
        // j is the largest power of two not above the wider operand. With al = bl = 24, j = 16 and
        // the partial path runs with tna = tnb = 8, using t of 128 and rr of 64 words. With al =
        // 15 and bl = 16, j = 16 and dna = -1.
        const int basis = bl == al + 1 ? bl : al;
        const int j = 1 << (bn_word_bit_length(static_cast<bn_word>(basis)) - 1);
        QEL_LC_ASSERT(j <= al || j <= bl);
        bignum* t = bn_ctx_get(ctx);
        if (t == nullptr) goto err;
        if (al > j || bl > j) {
            QEL_LC_ASSERT(al >= j && bl >= j);
            if (!bn_grow_words(t, static_cast<std::size_t>(j) * 8) ||
                !bn_grow_words(rr, static_cast<std::size_t>(j) * 4)) {
                goto err;
            }
            bn_mul_part_recursive(rr->d, a->d, b->d, j, al - j, bl - j, t->d);
        } else {
            if (!bn_grow_words(t, static_cast<std::size_t>(j) * 4) ||
                !bn_grow_words(rr, static_cast<std::size_t>(j) * 2)) {
                goto err;
            }
            bn_mul_recursive(rr->d, a->d, b->d, j, al - j, bl - j, t->d);
        }
        // rr may have 2j or 4j words, but only al+bl words are kept; the product fits in them.
        rr->width = al + bl;
    }
    // If the copy back into r fails, the function reports failure.
    if (rr != r && bn_copy(r, rr) == nullptr) goto err;
    ok = 1;

err:
    BN_STACK_pop(ctx);
    return ok;
}

}  // namespace

int bn_multiply(bignum* r, const bignum* a, const bignum* b, BN_CTX* ctx) {
    if (!bn_mul_impl(r, a, b, ctx)) return 0;
    bn_trim_width(r);
    return 1;
}

// Negative inputs are rejected, and the result keeps width al+bl without trimming.
int bn_multiply_consttime(bignum* r, const bignum* a, const bignum* b, BN_CTX* ctx) {
    if (a->neg || b->neg) {
        QEL_LC_PUT_ERROR(lib::BN, bn_reason::NEGATIVE_NUMBER);
        return 0;
    }
    return bn_mul_impl(r, a, b, ctx);
}

int bn_square_consttime(bignum* r, const bignum* a, BN_CTX* ctx) {
    const int al = a->width;
    if (al <= 0) {
        r->width = 0;
        r->neg = 0;
        return 1;
    }
    int ok = 0;
    bn_ctx_start(ctx);
    // A separate result is used when r aliases a; tmp is fetched on every path, though only the
    // larger sizes grow it.
    bignum* rr = (a != r) ? r : bn_ctx_get(ctx);
    bignum* tmp = bn_ctx_get(ctx);
    const auto n = static_cast<std::size_t>(al);
    if (rr == nullptr || tmp == nullptr || !bn_grow_words(rr, 2 * n)) goto err;

    if (al == 4) {
        bn_square_columns_4(rr->d, a->d);
    } else if (al == 8) {
        bn_square_columns_8(rr->d, a->d);
    } else if (al < BN_MUL_RECURSIVE_SIZE_NORMAL) {
        // Holds 2n words for any n below the threshold.
        bn_word scratch[BN_MUL_RECURSIVE_SIZE_NORMAL * 2 + 1];
        bn_square_schoolbook(rr->d, a->d, n, scratch);
        mem_cleanse(scratch, sizeof(scratch));
    } else if ((n & (n - 1)) != 0) {
        if (!bn_grow_words(tmp, 2 * n)) goto err;
        bn_square_schoolbook(rr->d, a->d, n, tmp->d);
    } else {
        // The recursive squaring needs fewer than 4n words of scratch.
        if (!bn_grow_words(tmp, 4 * n)) goto err;
        bn_sqr_recursive(rr->d, a->d, n, tmp->d);
    }
    rr->neg = 0;
    // The width is 2*al, untrimmed, so it depends only on the input width.
    rr->width = 2 * al;
    if (rr != r && bn_copy(r, rr) == nullptr) goto err;
    ok = 1;

err:
    BN_STACK_pop(ctx);
    return ok;
}

int bn_square(bignum* r, const bignum* a, BN_CTX* ctx) {
    if (!bn_square_consttime(r, a, ctx)) return 0;
    bn_trim_width(r);
    return 1;
}

}  // namespace qel::lc
