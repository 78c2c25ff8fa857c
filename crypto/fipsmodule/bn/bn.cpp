/*
 * Manages the storage, width and sign of bignum values, and provides comparisons, bit queries and
 * constant-time selection over their word arrays. A bignum holds d, a little-endian word array of
 * capacity dmax; width, the count of words in use, which may include leading zero words; and neg.
 * Flags mark a heap-allocated struct, and d as borrowed static storage that is never freed or
 * grown. Here bn_grow_words is what reallocates d, and setters call it before writing. Many
 * routines scan every word up to width and combine results with masks, while bn_trim_width is the
 * value-dependent step that drops zero words.
 */
#include <climits>
#include <cstring>

#include "crypto/internal.h"
#include "qel_lc/bn.h"

namespace qel::lc {

// Zeroed, with the MALLOCED flag so bignum_free releases the struct as well as its words.
bignum* bn_new() {
    auto* bn = static_cast<bignum*>(mem_zalloc(sizeof(bignum)));
    if (bn == nullptr) return nullptr;
    bn->flags = BN_FLG_MALLOCED;
    return bn;
}

void bn_init(bignum* bn) { std::memset(bn, 0, sizeof(bignum)); }

// Frees d unless it is static; a struct without MALLOCED is kept with d set to null.
void bignum_free(bignum* bn) {
    if (bn == nullptr) return;
    if ((bn->flags & BN_FLG_STATIC_DATA) == 0) OPENSSL_free(bn->d);
    if ((bn->flags & BN_FLG_MALLOCED) != 0) {
        OPENSSL_free(bn);
    } else {
        bn->d = nullptr;
    }
}

// Every block of the allocator is wiped when it is freed.
void bn_clear_free(bignum* bn) { bignum_free(bn); }

// Copies only width words and the sign; dst's capacity may stay larger. A failed growth returns
// nullptr before dst is changed.
bignum* bn_copy(bignum* dst, const bignum* src) {
    if (dst == src) return dst;
    if (!bn_grow_words(dst, static_cast<std::size_t>(src->width))) return nullptr;
    if (src->width > 0) std::memcpy(dst->d, src->d, sizeof(bn_word) * static_cast<std::size_t>(src->width));
    dst->width = src->width;
    dst->neg = src->neg;
    return dst;
}

// On a failed copy the new bignum is freed, so nothing leaks.
bignum* bn_dup(const bignum* src) {
    if (src == nullptr) return nullptr;
    bignum* copy = bn_new();
    if (copy == nullptr) return nullptr;
    if (bn_copy(copy, src) == nullptr) {
        bignum_free(copy);
        return nullptr;
    }
    return copy;
}

namespace {

const bn_word g_one_word = 1;
bignum g_value_one;
once_guard g_value_one_once = QEL_LC_ONCE_INIT;

// Points at constant storage flagged static, so any growth beyond one word fails with
// EXPAND_ON_STATIC_BIGNUM_DATA.
void bn_value_one_init() {
    g_value_one.d = const_cast<bn_word*>(&g_one_word);
    g_value_one.width = 1;
    g_value_one.dmax = 1;
    g_value_one.neg = 0;
    g_value_one.flags = BN_FLG_STATIC_DATA;
}

}  // namespace

const bignum* bn_value_one() {
    // Runs the initialiser once across threads before the shared value is handed out.
    crypto_run_once(&g_value_one_once, bn_value_one_init);
    return &g_value_one;
}

// Keeps a pointer to the caller's words without copying, after freeing any owned d; a count above
// BN_MAX_WORDS is reported through assertion_failed.
void bn_set_static_words(bignum* bn, const bn_word* words, std::size_t num) {
    if (num > static_cast<std::size_t>(BN_MAX_WORDS)) {
        assertion_failed("num <= BN_MAX_WORDS", QEL_LC_FILE, __LINE__, __func__);
    }
    if ((bn->flags & BN_FLG_STATIC_DATA) == 0) OPENSSL_free(bn->d);
    bn->d = const_cast<bn_word*>(words);
    bn->width = static_cast<int>(num);
    bn->dmax = static_cast<int>(num);
    bn->neg = 0;
    bn->flags |= BN_FLG_STATIC_DATA;
}

// Never shrinks: it succeeds without change when n fits dmax, even for static data. New storage is
// zero-filled by calloc, with only the width words copied over.
int bn_grow_words(bignum* bn, std::size_t n) {
    if (n <= static_cast<std::size_t>(bn->dmax)) return 1;
    if (n > static_cast<std::size_t>(BN_MAX_WORDS)) {
        QEL_LC_PUT_ERROR(lib::BN, bn_reason::BIGNUM_TOO_LONG);
        return 0;
    }
    if ((bn->flags & BN_FLG_STATIC_DATA) != 0) {
        QEL_LC_PUT_ERROR(lib::BN, bn_reason::EXPAND_ON_STATIC_BIGNUM_DATA);
        return 0;
    }
    auto* words = static_cast<bn_word*>(mem_calloc_checked(n, sizeof(bn_word)));
    if (words == nullptr) return 0;
    if (bn->width > 0) std::memcpy(words, bn->d, sizeof(bn_word) * static_cast<std::size_t>(bn->width));
    OPENSSL_free(bn->d);
    bn->d = words;
    bn->dmax = static_cast<int>(n);
    return 1;
}

// Rounds up to whole words, so 65 bits needs 2; the first check keeps the rounding addition from
// wrapping.
int bn_expand_bits(bignum* bn, std::size_t bits) {
    if (bits > SIZE_MAX - (BN_BITS2 - 1)) {
        QEL_LC_PUT_ERROR(lib::BN, bn_reason::BIGNUM_TOO_LONG);
        return 0;
    }
    return bn_grow_words(bn, (bits + BN_BITS2 - 1) / BN_BITS2);
}

// Preserves the value: it shrinks only when the dropped words are zero, and growth zero-fills the
// new words.
int bn_adjust_width(bignum* bn, std::size_t n) {
    const auto width = static_cast<std::size_t>(bn->width);
    if (n < width) {
        if (!bn_fits_in_words(bn, n)) {
            QEL_LC_PUT_ERROR(lib::BN, bn_reason::BIGNUM_TOO_LONG);
            return 0;
        }
        bn->width = static_cast<int>(n);
        return 1;
    }
    if (!bn_grow_words(bn, n)) return 0;
    for (std::size_t i = width; i < n; i++) bn->d[i] = 0;
    bn->width = static_cast<int>(n);
    return 1;
}

int bn_minimal_width(const bignum* bn) {
    int width = bn->width;
    while (width > 0 && bn->d[width - 1] == 0) width--;
    return width;
}

// A zero result also loses its sign, so no negative zero is left.
void bn_trim_width(bignum* bn) {
    bn->width = bn_minimal_width(bn);
    if (bn->width == 0) bn->neg = 0;
}

// ORs every word at index n and above without stopping early.
int bn_fits_in_words(const bignum* bn, std::size_t n) {
    bn_word mask = 0;
    for (std::size_t i = n; i < static_cast<std::size_t>(bn->width); i++) mask |= bn->d[i];
    return mask == 0;
}

// Keeps d and dmax, so the storage can be reused.
void bn_zero(bignum* bn) {
    bn->width = 0;
    bn->neg = 0;
}

int bn_set_word(bignum* bn, bn_word w) {
    if (w == 0) {
        bn_zero(bn);
        return 1;
    }
    if (!bn_grow_words(bn, 1)) return 0;
    bn->neg = 0;
    bn->d[0] = w;
    bn->width = 1;
    return 1;
}

int bn_set_to_one(bignum* bn) { return bn_set_word(bn, 1); }

// memmove lets words overlap bn->d.
int bn_from_words(bignum* bn, const bn_word* words, std::size_t n) {
    if (!bn_grow_words(bn, n)) return 0;
    if (n != 0) std::memmove(bn->d, words, n * sizeof(bn_word));
    bn->width = static_cast<int>(n);
    bn->neg = 0;
    return 1;
}

// A wider bignum is accepted when its extra words are zero; a narrower one is zero-padded up to n.
int bn_to_fixed_words(bn_word* out, std::size_t n, const bignum* bn) {
    if (bn->neg) {
        QEL_LC_PUT_ERROR(lib::BN, bn_reason::NEGATIVE_NUMBER);
        return 0;
    }
    const auto width = static_cast<std::size_t>(bn->width);
    if (width > n) {
        if (!bn_fits_in_words(bn, n)) {
            QEL_LC_PUT_ERROR(lib::BN, bn_reason::BIGNUM_TOO_LONG);
            return 0;
        }
        std::memcpy(out, bn->d, n * sizeof(bn_word));
        return 1;
    }
    if (width != 0) std::memcpy(out, bn->d, width * sizeof(bn_word));
    for (std::size_t i = width; i < n; i++) out[i] = 0;
    return 1;
}

void bn_set_sign(bignum* bn, int negative) { bn->neg = (negative && !BN_is_zero(bn)) ? 1 : 0; }

// n = 70 selects word 1, bit 6; words from the old width up to that word are zeroed before the bit
// is set.
int bn_set_one_bit(bignum* bn, int n) {
    if (n < 0) return 0;
    const int word = n / BN_BITS2;
    if (word >= bn->width) {
        if (!bn_grow_words(bn, static_cast<std::size_t>(word) + 1)) return 0;
        for (int i = bn->width; i <= word; i++) bn->d[i] = 0;
        bn->width = word + 1;
    }
    bn->d[word] |= bn_word{1} << (n % BN_BITS2);
    return 1;
}

// n = 64 cuts to width 1, and n = 70 keeps word 1 masked to its low 6 bits; an n beyond the width
// leaves bn unchanged.
int bn_keep_low_bits(bignum* bn, int n) {
    if (n < 0) return 0;
    const int word = n / BN_BITS2;
    if (word >= bn->width) return 1;
    const int bit = n % BN_BITS2;
    if (bit == 0) {
        bn->width = word;
    } else {
        bn->width = word + 1;
        bn->d[word] &= (bn_word{1} << bit) - 1;
    }
    bn_trim_width(bn);
    return 1;
}

// For w = 0x10, bits starts at 1, the shift by 4 is non-zero and adds 4, and the later shifts add
// nothing: 5. Zero gives 0.
int bn_word_bit_length(bn_word w) {
    // Branch-free binary search: each step keeps the upper half when it is non-zero.
    int bits = (w != 0);
    bn_word x = 0;
    bn_word mask = 0;
    x = w >> 32;
    mask = ~ct_is_zero_w(x);
    bits += static_cast<int>(32 & mask);
    w = ct_select_w(mask, x, w);
    x = w >> 16;
    mask = ~ct_is_zero_w(x);
    bits += static_cast<int>(16 & mask);
    w = ct_select_w(mask, x, w);
    x = w >> 8;
    mask = ~ct_is_zero_w(x);
    bits += static_cast<int>(8 & mask);
    w = ct_select_w(mask, x, w);
    x = w >> 4;
    mask = ~ct_is_zero_w(x);
    bits += static_cast<int>(4 & mask);
    w = ct_select_w(mask, x, w);
    x = w >> 2;
    mask = ~ct_is_zero_w(x);
    bits += static_cast<int>(2 & mask);
    w = ct_select_w(mask, x, w);
    x = w >> 1;
    mask = ~ct_is_zero_w(x);
    bits += static_cast<int>(1 & mask);
    return bits;
}

// Words {0,1} give 64 + 1 = 65 bits.
unsigned BN_num_bits(const bignum* bn) {
    const int width = bn_minimal_width(bn);
    if (width == 0) return 0;
    return static_cast<unsigned>((width - 1) * BN_BITS2 + bn_word_bit_length(bn->d[width - 1]));
}

unsigned BN_num_bytes(const bignum* bn) { return (BN_num_bits(bn) + 7) / 8; }

// Bits past the array read as 0.
int bn_words_is_bit_set(const bn_word* words, std::size_t num, std::size_t bit) {
    const std::size_t word = bit / BN_BITS2;
    if (word >= num) return 0;
    return static_cast<int>((words[word] >> (bit % BN_BITS2)) & 1);
}

namespace {

// Trailing zero bits of a word, 64 for zero, by the same halving as the bit length.
bn_word word_trailing_zeros(bn_word w) {
    bn_word count = 0;
    bn_word mask = 0;
    mask = ct_is_zero_w(w & 0xffffffffU);
    count += 32 & mask;
    w = ct_select_w(mask, w >> 32, w);
    mask = ct_is_zero_w(w & 0xffff);
    count += 16 & mask;
    w = ct_select_w(mask, w >> 16, w);
    mask = ct_is_zero_w(w & 0xff);
    count += 8 & mask;
    w = ct_select_w(mask, w >> 8, w);
    mask = ct_is_zero_w(w & 0xf);
    count += 4 & mask;
    w = ct_select_w(mask, w >> 4, w);
    mask = ct_is_zero_w(w & 0x3);
    count += 2 & mask;
    w = ct_select_w(mask, w >> 2, w);
    mask = ct_is_zero_w(w & 0x1);
    count += 1 & mask;
    w = ct_select_w(mask, w >> 1, w);
    // For a zero input every step added its count, 63 in all, and w is still zero, so this adds
    // the last 1 to reach 64; a non-zero input ends with bit 0 set.
    count += ct_is_zero_w(w) & 1;
    return count;
}

}  // namespace

// found keeps later words from overwriting the first non-zero hit: words {0,8} give 3 + 64 = 67,
// and every word is visited.
int bn_count_trailing_zero_bits(const bignum* bn) {
    bn_word result = 0;
    bn_word found = 0;  // all ones once a non-zero word has been seen
    for (int i = 0; i < bn->width; i++) {
        const bn_word nonzero = ~ct_is_zero_w(bn->d[i]);
        const bn_word first = nonzero & ~found;
        result |= first & (word_trailing_zeros(bn->d[i]) + static_cast<bn_word>(i) * BN_BITS2);
        found |= nonzero;
    }
    // Zero has no set bit: 0, as the callers expect.
    return static_cast<int>(result & found);
}

// Returns -1, 0 or 1. Every shared word is scanned from low to high, and each unequal word
// overwrites the result, so the highest differing word decides: {5,1} against {7,1} gives -1. Any
// non-zero extra word in the longer input then makes it the larger.
int bn_words_compare_consttime(const bn_word* a, std::size_t a_len, const bn_word* b, std::size_t b_len) {
    const std::size_t min = a_len < b_len ? a_len : b_len;
    int result = 0;
    for (std::size_t i = 0; i < min; i++) {
        const bn_word eq = ct_eq_w(a[i], b[i]);
        const bn_word lt = ct_lt_w(a[i], b[i]);
        const auto diff = static_cast<int>(ct_select_w(lt, static_cast<bn_word>(-1), 1));
        result = static_cast<int>(ct_select_w(eq, static_cast<bn_word>(static_cast<std::int64_t>(result)),
                                              static_cast<bn_word>(static_cast<std::int64_t>(diff))));
    }
    if (a_len != b_len) {
        bn_word extra = 0;
        const bn_word* longer = a_len > b_len ? a : b;
        const std::size_t longer_len = a_len > b_len ? a_len : b_len;
        for (std::size_t i = min; i < longer_len; i++) extra |= longer[i];
        const bn_word zero = ct_is_zero_w(extra);
        const int sign = a_len > b_len ? 1 : -1;
        result = static_cast<int>(ct_select_w(zero, static_cast<bn_word>(static_cast<std::int64_t>(result)),
                                              static_cast<bn_word>(static_cast<std::int64_t>(sign))));
    }
    return result;
}

int BN_ucmp(const bignum* a, const bignum* b) {
    return bn_words_compare_consttime(a->d, static_cast<std::size_t>(a->width), b->d,
                                      static_cast<std::size_t>(b->width));
}

// A null operand ranks above any bignum. Unequal signs decide by sign, and two negatives reverse
// the magnitude order.
int BN_cmp(const bignum* a, const bignum* b) {
    if (a == nullptr || b == nullptr) {
        if (a != nullptr) return -1;
        if (b != nullptr) return 1;
        return 0;
    }
    if (a->neg != b->neg) return a->neg ? -1 : 1;
    const int result = BN_ucmp(a, b);
    return a->neg ? -result : result;
}

// Builds a one-word value on the stack; w = 0 gets width 0.
int bn_cmp_word(const bignum* a, bn_word w) {
    bn_word word = w;
    bignum b{};
    b.d = &word;
    b.width = w != 0 ? 1 : 0;
    b.dmax = 1;
    b.flags = BN_FLG_STATIC_DATA;
    return BN_cmp(a, &b);
}

int bn_words_less_than(const bn_word* a, const bn_word* b, std::size_t n) {
    return bn_words_compare_consttime(a, n, b, n) < 0;
}

// Returns 1 when min_inclusive <= a < max_exclusive. The lower bound holds if any high word is set
// or a[0] >= min; for example, min = 1 with a = {0,0} fails.
int bn_in_range_words(const bn_word* a, bn_word min_inclusive, const bn_word* max_exclusive, std::size_t n) {
    if (n == 0) return 0;
    bn_word mask = ~bn_word{0};
    if (min_inclusive != 0) {
        bn_word high = 0;
        for (std::size_t i = 1; i < n; i++) high |= a[i];
        mask = ~ct_is_zero_w(high) | ~ct_lt_w(a[0], min_inclusive);
    }
    const bn_word below = 0 - static_cast<bn_word>(bn_words_less_than(a, max_exclusive, n));
    return static_cast<int>(mask & below & 1);
}

int BN_is_zero(const bignum* bn) { return bn_fits_in_words(bn, 0); }

int BN_is_negative(const bignum* bn) { return bn->neg != 0; }

int BN_is_odd(const bignum* bn) { return bn->width > 0 && (bn->d[0] & 1) == 1; }

// Ignores the sign; any word above the first must be zero.
int bn_magnitude_is_word(const bignum* bn, bn_word w) {
    if (bn->width == 0) return w == 0;
    bn_word mask = bn->d[0] ^ w;
    for (int i = 1; i < bn->width; i++) mask |= bn->d[i];
    return mask == 0;
}

int bn_is_one(const bignum* bn) { return bn->neg == 0 && bn_magnitude_is_word(bn, 1); }

// Zero matches whatever neg says.
int bn_equals_word(const bignum* bn, bn_word w) { return bn_magnitude_is_word(bn, w) && (w == 0 || bn->neg == 0); }

// All lower words must be zero and the top word must hold a single bit; negatives give 0.
int BN_is_pow2(const bignum* bn) {
    const int width = bn_minimal_width(bn);
    if (width == 0 || bn->neg) return 0;
    for (int i = 0; i < width - 1; i++) {
        if (bn->d[i] != 0) return 0;
    }
    const bn_word top = bn->d[width - 1];
    return (top & (top - 1)) == 0;
}

// Different widths compare equal when the extra words are zero; unequal neg flags always differ.
int bn_same_value_consttime(const bignum* a, const bignum* b) {
    const bignum* longer = a->width >= b->width ? a : b;
    const int common = a->width < b->width ? a->width : b->width;
    bn_word mask = 0;
    for (int i = 0; i < common; i++) mask |= a->d[i] ^ b->d[i];
    for (int i = common; i < longer->width; i++) mask |= longer->d[i];
    mask |= static_cast<bn_word>(a->neg ^ b->neg);
    return mask == 0;
}

// An all-ones mask picks a and zero picks b; each word is read before it is written, so r may be a
// or b.
void bn_words_select(bn_word* r, bn_word mask, const bn_word* a, const bn_word* b, std::size_t n) {
    mask = value_barrier_w(mask);
    for (std::size_t i = 0; i < n; i++) r[i] = (mask & a[i]) | (~mask & b[i]);
}

// Reads all 32 entries of len words each and ORs in only the one whose index equals idx, so memory
// access does not depend on idx; table must hold 32 * len words, and an idx of 32 or more leaves
// zero.
int bn_gather_words_consttime(bignum* bn, std::size_t len, const bn_word* table, std::size_t idx) {
    if (!bn_grow_words(bn, len)) return 0;
    for (std::size_t j = 0; j < len; j++) bn->d[j] = 0;
    for (std::size_t i = 0; i < 32; i++) {
        const bn_word mask = ct_eq_w(i, idx);
        const bn_word* entry = table + i * len;
        for (std::size_t j = 0; j < len; j++) bn->d[j] |= entry[j] & mask;
    }
    bn->width = static_cast<int>(len);
    return 1;
}

}  // namespace qel::lc
