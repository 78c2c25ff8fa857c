/*
 * Converts between big-endian byte strings and the little-endian word arrays of bignum. Parsing
 * fills words from the end of the input, so the last byte lands in the low byte of word 0; writing
 * sends the low bytes of word 0 to the end of the output and zero-pads the front. Before writing,
 * the output routines check without early exit that every byte that would not fit is zero, then
 * abort or fail when one is not.
 */
#include <climits>
#include <cstdlib>
#include <cstring>

#include "crypto/internal.h"
#include "qel_lc/bn.h"

namespace qel::lc {

// Nine bytes 01..09 put bytes 02..09 in word 0 and 01 in word 1, and the remaining words are
// zeroed; input longer than the words can hold aborts.
void bn_words_from_big_endian(bn_word* out, std::size_t num_words, const std::uint8_t* in, std::size_t len) {
    if (len > num_words * BN_BYTES) std::abort();
    // Whole words from the end of the input, then the leading 1 to 7 bytes.
    std::size_t i = 0;
    while (len >= BN_BYTES) {
        bn_word word = 0;
        const std::uint8_t* p = in + len - BN_BYTES;
        for (int k = 0; k < BN_BYTES; k++) word = (word << 8) | p[k];
        out[i++] = word;
        len -= BN_BYTES;
    }
    if (len != 0) {
        bn_word word = 0;
        for (std::size_t k = 0; k < len; k++) word = (word << 8) | in[k];
        out[i++] = word;
    }
    for (; i < num_words; i++) out[i] = 0;
}

// A null out is allocated here, and only that allocation is freed on failure. len = 9 gives (9 -
// 1) / 8 + 1 = 2 words; leading zero bytes remain as zero words because the width is not trimmed.
bignum* BN_bin2bn(const std::uint8_t* in, std::size_t len, bignum* out) {
    bignum* created = nullptr;
    if (out == nullptr) {
        out = created = bn_new();
        if (out == nullptr) return nullptr;
    }
    if (len == 0) {
        bn_zero(out);
        return out;
    }
    const std::size_t num_words = (len - 1) / BN_BYTES + 1;
    if (!bn_grow_words(out, num_words)) {
        bignum_free(created);
        return nullptr;
    }
    if (num_words > INT_MAX) assertion_failed("num_words <= INT_MAX", QEL_LC_FILE, __LINE__, __func__);
    out->width = static_cast<int>(num_words);
    out->neg = 0;
    bn_words_from_big_endian(out->d, num_words, in, len);
    return out;
}

namespace {

// 1 when every byte of the words at index `len` and above is zero; no early exit.
int fits_in_bytes(const bn_word* words, std::size_t num_words, std::size_t len) {
    std::uint8_t mask = 0;
    // Byte i of the array is bits 8*(i%8) of word i/8.
    for (std::size_t i = len; i < num_words * BN_BYTES; i++) {
        mask |= static_cast<std::uint8_t>(words[i / BN_BYTES] >> (8 * (i % BN_BYTES)));
    }
    return mask == 0;
}

}  // namespace

// A value that does not fit in out_len fails the assertion. Byte i from the low end goes to
// out[out_len - 1 - i], and the front is zeroed when out is longer than the words.
void bn_words_to_big_endian(std::uint8_t* out, std::size_t out_len, const bn_word* words, std::size_t num) {
    if (!constant_time_declassify_int(fits_in_bytes(words, num, out_len))) {
        assertion_failed("constant_time_declassify_int(fits_in_bytes(in, in_len, out_len))", QEL_LC_FILE, __LINE__,
                         __func__);
    }
    const std::size_t num_bytes = out_len < num * BN_BYTES ? out_len : num * BN_BYTES;
    for (std::size_t i = 0; i < num_bytes; i++) {
        out[out_len - 1 - i] = static_cast<std::uint8_t>(words[i / BN_BYTES] >> (8 * (i % BN_BYTES)));
    }
    std::memset(out, 0, out_len - num_bytes);
}

// Aborts on the first non-zero byte at index n or above.
void bn_assert_fits_in_bytes(const bignum* bn, std::size_t n) {
    const auto width = static_cast<std::size_t>(bn->width);
    for (std::size_t i = n; i < width * BN_BYTES; i++) {
        if (static_cast<std::uint8_t>(bn->d[i / BN_BYTES] >> (8 * (i % BN_BYTES))) != 0) {
            assertion_failed("bytes[i] == 0", QEL_LC_FILE, __LINE__, __func__);
        }
    }
}

// Writes the minimal byte length, so zero writes nothing and returns 0.
std::size_t bn_bn2bin(const bignum* bn, std::uint8_t* out) {
    const std::size_t n = BN_num_bytes(bn);
    bn_words_to_big_endian(out, n, bn->d, static_cast<std::size_t>(bn->width));
    return n;
}

int bn_bn2bin_padded(std::uint8_t* out, std::size_t len, const bignum* bn) {
    const auto width = static_cast<std::size_t>(bn->width);
    // The fit check runs only when the words are longer than len; a value too long for len returns
    // 0 with out untouched.
    if (width * BN_BYTES > len && !constant_time_declassify_int(fits_in_bytes(bn->d, width, len))) return 0;
    bn_words_to_big_endian(out, len, bn->d, width);
    return 1;
}

}  // namespace qel::lc
