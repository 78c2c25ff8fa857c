/*
 * Parses big numbers from text. from_digits takes an optional '-', counts the digits with a
 * per-base test and hands the run to a per-base decoder; bn_from_text picks the base by a "0x" or
 * "0X" prefix. Hex digits go straight into words; decimal digits are folded in by
 * multiply-and-add. A null output pointer only counts.
 */
#include <climits>
#include <cstring>

#include "crypto/bn_extra/bn_extra.h"
#include "crypto/internal.h"

namespace qel::lc {
namespace {

// Fills `bn` from `num_digits` hexadecimal digits, one word at a time from the least significant
// end: each word takes up to 16 digits from the end of the remaining run.
int decode_hex(bignum* bn, const char* in, int num_digits) {
    if (num_digits > (INT_MAX / 4)) {
        QEL_LC_PUT_ERROR(lib::BN, bn_reason::BIGNUM_TOO_LONG);
        return 0;
    }
    if (!bn_expand_bits(bn, static_cast<std::size_t>(num_digits) * 4)) return 0;

    int words = 0;
    while (num_digits > 0) {
        // Words are filled from the end of the run: for 20 digits the first word takes digits 4-19
        // and the second digits 0-3. Leading zero words are trimmed later by from_digits.
        const int todo = num_digits < 16 ? num_digits : 16;
        bn_word word = 0;
        for (int i = num_digits - todo; i < num_digits; i++) {
            std::uint8_t value = 0;
            QEL_LC_ASSERT(hex_digit_value(&value, static_cast<unsigned char>(in[i])));
            word = (word << 4) | value;
        }
        bn->d[words++] = word;
        num_digits -= todo;
    }
    QEL_LC_ASSERT(words <= bn->dmax);
    bn->width = words;
    return 1;
}

// Fills `bn` from `num_digits` decimal digits in groups of 19 (the largest power of ten in a
// word), the first group holding the remainder of the count.
int decode_decimal(bignum* bn, const char* in, int num_digits) {
    constexpr int kDigitsPerWord = 19;
    constexpr bn_word kWordBase = 0x8ac7230489e80000;  // 10^19
    bn_zero(bn);
    // The first group holds the leftover count so that later groups are full: for 20 digits, one
    // digit then 19. A multiple of 19 starts with a full group.
    int group = num_digits % kDigitsPerWord;
    if (group == 0) group = kDigitsPerWord;
    bn_word word = 0;
    for (int i = 0; i < num_digits; i++) {
        word = word * 10 + static_cast<bn_word>(in[i] - '0');
        if (--group == 0) {
            // Shifts the value so far up by one group and adds this group: "18446744073709551616"
            // gives 1, then 1 * 10^19 + 8446744073709551616 = 2^64.
            if (!bn_mul_by_word(bn, kWordBase) || !bn_add_word(bn, word)) return 0;
            word = 0;
            group = kDigitsPerWord;
        }
    }
    return 1;
}

using decode_fn = int (*)(bignum*, const char*, int);
using digit_fn = int (*)(int);

int from_digits(bignum** outp, const char* in, decode_fn decode, digit_fn is_digit) {
    // Null or empty input fails without recording an error, unlike a run with no digits.
    if (in == nullptr || *in == '\0') return 0;

    int negative = 0;
    if (*in == '-') {
        negative = 1;
        in++;
    }
    int num_digits = 0;
    while (num_digits + negative < INT_MAX && is_digit(static_cast<unsigned char>(in[num_digits]))) num_digits++;
    if (num_digits == 0) {
        QEL_LC_PUT_ERROR(lib::BN, bn_reason::INVALID_INPUT);
        return 0;
    }
    const int consumed = num_digits + negative;
    if (outp == nullptr) return consumed;

    bignum* ret = *outp;
    const bool created = ret == nullptr;
    if (created) {
        ret = bn_new();
        if (ret == nullptr) return 0;
    } else {
        bn_zero(ret);
    }
    if (!decode(ret, in, num_digits)) {
        if (created) bignum_free(ret);
        return 0;
    }
    bn_trim_width(ret);
    // Zero never carries a sign, so "-0" gives plain 0.
    bn_set_sign(ret, negative && !BN_is_zero(ret));
    *outp = ret;
    return consumed;
}

}  // namespace

int bn_from_hex_text(bignum** out, const char* in) { return from_digits(out, in, decode_hex, is_hex_digit); }

int bn_from_decimal_text(bignum** out, const char* in) {
    return from_digits(out, in, decode_decimal, is_decimal_digit);
}

// Both pointers must be non-null, as both are dereferenced. The sign is consumed here, so the
// digit readers see none. Only success is reported, not the count, so trailing characters are
// ignored: "12abc" gives 12.
int bn_from_text(bignum** out, const char* in) {
    const char* start = in;
    if (*in == '-') in++;
    if (in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
        if (!bn_from_hex_text(out, in + 2)) return 0;
    } else {
        if (!bn_from_decimal_text(out, in)) return 0;
    }
    if (*start == '-' && !BN_is_zero(*out)) bn_set_sign(*out, 1);
    return 1;
}

}  // namespace qel::lc
