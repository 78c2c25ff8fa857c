// Random big numbers: of a bit length, uniformly in a range by rejection sampling (public or
// ephemeral values), or in a secret range from a single draw adjusted in constant time.

#include <cstring>

#include "crypto/fipsmodule/bn/rand_source.h"
#include "crypto/internal.h"
#include "qel_lc/bn.h"

namespace qel::lc {
namespace {

constexpr int kMaxRejectionDraws = 99;

void fill_words(bn_word* out, std::size_t words, const std::uint8_t* additional_input) {
    bn_rand_source_fill(reinterpret_cast<std::uint8_t*>(out), words * sizeof(bn_word), additional_input);
}

}  // namespace

int bn_range_top_word_mask(std::size_t* out_words, bn_word* out_mask, bn_word min_inclusive,
                           const bn_word* max_exclusive, std::size_t len) {
    std::size_t words = len;
    while (words > 0 && max_exclusive[words - 1] == 0) words--;
    if (words == 0 || (words == 1 && max_exclusive[0] <= min_inclusive)) {
        QEL_LC_PUT_ERROR(lib::BN, bn_reason::INVALID_RANGE);
        return 0;
    }
    bn_word mask = max_exclusive[words - 1];
    // Smear the top bit down.
    mask |= mask >> 1;
    mask |= mask >> 2;
    mask |= mask >> 4;
    mask |= mask >> 8;
    mask |= mask >> 16;
    mask |= mask >> 32;
    *out_words = words;
    *out_mask = mask;
    return 1;
}

int rand_bytes_with_input(std::uint8_t* out, std::size_t len, const std::uint8_t* additional_input) {
    if (additional_input == nullptr) std::abort();
    bn_rand_source_fill(out, len, additional_input);
    return 1;
}

int rand_words_in_range(bn_word* out, bn_word min_inclusive, const bn_word* max_exclusive, std::size_t len,
                        const std::uint8_t additional_input[32]) {
    std::size_t words = 0;
    bn_word mask = 0;
    if (!bn_range_top_word_mask(&words, &mask, min_inclusive, max_exclusive, len)) return 0;
    for (std::size_t i = words; i < len; i++) out[i] = 0;

    for (int draw = 0; draw < kMaxRejectionDraws; draw++) {
        rand_bytes_with_input(reinterpret_cast<std::uint8_t*>(out), words * sizeof(bn_word), additional_input);
        out[words - 1] &= mask;
        if (bn_in_range_words(out, min_inclusive, max_exclusive, words)) return 1;
    }
    QEL_LC_PUT_ERROR(lib::BN, bn_reason::TOO_MANY_ITERATIONS);
    return 0;
}

int bn_words_rand_in_range(bignum* r, bn_word min_inclusive, const bignum* max_exclusive) {
    static const std::uint8_t kNoAdditionalInput[32] = {};
    const auto width = static_cast<std::size_t>(max_exclusive->width);
    if (!bn_grow_words(r, width == 0 ? 1 : width) ||
        !rand_words_in_range(r->d, min_inclusive, max_exclusive->d, width, kNoAdditionalInput)) {
        return 0;
    }
    r->width = max_exclusive->width;
    r->neg = 0;
    return 1;
}

int bn_rand_secret_range(bignum* r, int* out_is_uniform, bn_word min_inclusive, const bignum* max_exclusive) {
    std::size_t words = 0;
    bn_word mask = 0;
    if (!bn_range_top_word_mask(&words, &mask, min_inclusive, max_exclusive->d,
                                static_cast<std::size_t>(max_exclusive->width)) ||
        !bn_grow_words(r, words)) {
        return 0;
    }
    QEL_LC_ASSERT(words > 0 && mask != 0);
    // The adjustment below needs min_inclusive below the top half of the bound's top bit.
    if (words == 1 && min_inclusive > (mask >> 1)) {
        QEL_LC_PUT_ERROR(lib::BN, bn_reason::INVALID_RANGE);
        return 0;
    }

    fill_words(r->d, words, nullptr);
    r->d[words - 1] &= mask;

    // One draw, taken as it is when it lies in the range. Otherwise clearing the bound's top bit
    // puts it below max_exclusive, and ORing in min_inclusive (which is below that bit) puts it
    // at or above min_inclusive; the result is then not uniform, which the caller is told.
    const bn_word in_range =
        0 - static_cast<bn_word>(bn_in_range_words(r->d, min_inclusive, max_exclusive->d, words) & 1);
    *out_is_uniform = static_cast<int>(in_range & 1);
    r->d[0] |= ~in_range & min_inclusive;
    r->d[words - 1] &= in_range | (mask >> 1);
    QEL_LC_ASSERT(constant_time_declassify_int(bn_in_range_words(r->d, min_inclusive, max_exclusive->d, words)));

    r->width = static_cast<int>(words);
    r->neg = 0;
    return 1;
}

int bn_rand_bits(bignum* r, int bits, int top, int bottom) {
    if (r == nullptr) return 0;
    if (top != -1 && top != 0 && top != 1) {
        QEL_LC_PUT_ERROR(lib::BN, reason::WRONG_STATE);
        return 0;
    }
    if (bottom != 0 && bottom != 1) {
        QEL_LC_PUT_ERROR(lib::BN, reason::WRONG_STATE);
        return 0;
    }
    if (bits == 0) {
        bn_zero(r);
        return 1;
    }
    if (bits < 0 || bits > 0x7fffffc0) {
        QEL_LC_PUT_ERROR(lib::BN, bn_reason::BIGNUM_TOO_LONG);
        return 0;
    }

    const int words = (bits + BN_BITS2 - 1) / BN_BITS2;
    const int bit = (bits - 1) % BN_BITS2;
    const bn_word kOne = 1;
    const bn_word kThree = 3;
    const bn_word mask = bit < BN_BITS2 - 1 ? (kOne << (bit + 1)) - 1 : ~bn_word{0};
    if (!bn_grow_words(r, static_cast<std::size_t>(words))) return 0;

    fill_words(r->d, static_cast<std::size_t>(words), nullptr);
    r->d[words - 1] &= mask;

    if (top != -1) {
        if (top == 1 && bits > 1) {
            if (bit == 0) {
                r->d[words - 1] |= 1;
                r->d[words - 2] |= kOne << (BN_BITS2 - 1);
            } else {
                r->d[words - 1] |= kThree << (bit - 1);
            }
        } else {
            r->d[words - 1] |= kOne << bit;
        }
    }
    if (bottom == 1) r->d[0] |= 1;

    r->neg = 0;
    r->width = words;
    return 1;
}

int bn_pseudo_rand_bits(bignum* r, int bits, int top, int bottom) { return bn_rand_bits(r, bits, top, bottom); }

}  // namespace qel::lc
