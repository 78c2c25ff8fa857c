// Field-element operations that are the same in every method's representation: addition,
// subtraction, negation, selection and comparison, plus the conversions that go through the
// method's byte slots.

#include <cstring>

#include "crypto/fipsmodule/ec/ec.h"
#include "crypto/internal.h"

namespace qel::lc {

namespace {

// Width in words of p; each operation below reads and writes only this many words of every
// element.
std::size_t field_width(const EC_GROUP* group) { return static_cast<std::size_t>(group->field.N.width); }

}  // namespace

void ec_felem_add(const EC_GROUP* group, ec_felem* r, const ec_felem* a, const ec_felem* b) {
    bn_word tmp[EC_MAX_WORDS];
    // Modular addition; tmp is scratch of EC_MAX_WORDS words, which bounds the width of any group.
    bn_words_mod_add(r->words, a->words, b->words, group->field.N.d, tmp, field_width(group));
}

void ec_felem_sub(const EC_GROUP* group, ec_felem* r, const ec_felem* a, const ec_felem* b) {
    bn_word tmp[EC_MAX_WORDS];
    bn_words_mod_sub(r->words, a->words, b->words, group->field.N.d, tmp, field_width(group));
}

void ec_felem_neg(const EC_GROUP* group, ec_felem* r, const ec_felem* a) {
    // p - a is below p for every non-zero a; zero must stay zero rather than become p.
    const bn_word mask = ec_felem_non_zero_mask(group, a);
    const std::size_t width = field_width(group);
    // Computes p - a word by word; a reduced below p never borrows, so the assertion fails only
    // for an out-of-range a.
    const bn_word borrow = bn_words_sub(r->words, group->field.N.d, a->words, width);
    if (constant_time_declassify_w(borrow) != 0) assertion_failed("borrow == 0", QEL_LC_FILE, __LINE__, __func__);
    // For a = 0 the subtraction leaves p; the all-zero mask turns it into 0, while any non-zero a
    // keeps p - a under the all-ones mask.
    for (std::size_t i = 0; i < width; i++) r->words[i] &= mask;
}

void ec_felem_select(const EC_GROUP* group, ec_felem* r, bn_word mask, const ec_felem* a, const ec_felem* b) {
    bn_words_select(r->words, mask, a->words, b->words, field_width(group));
}

bn_word ec_felem_non_zero_mask(const EC_GROUP* group, const ec_felem* a) {
    const std::size_t width = field_width(group);
    // A zero-width field yields mask 0, reading as zero.
    if (width < 1) return 0;
    bn_word bits = 0;
    for (std::size_t i = 0; i < width; i++) bits |= a->words[i];
    // ORing every word gives zero only for the zero element; the complement of the zero mask is
    // all ones for any non-zero a.
    return ~ct_is_zero_w(bits);
}

int ec_felem_equal(const EC_GROUP* group, const ec_felem* a, const ec_felem* b) {
    // Compares stored words byte by byte without early exit; equal only when both representations
    // match exactly.
    return mem_ct_compare(a->words, b->words, field_width(group) * sizeof(bn_word)) == 0;
}

// The generator's Z coordinate serves as one, so this holds only while the generator is stored
// with Z equal to one in the method's representation.
const ec_felem* ec_felem_one(const EC_GROUP* group) { return &group->generator.raw.Z; }

void ec_felem_to_bytes(const EC_GROUP* group, std::uint8_t* out, std::size_t* out_len, const ec_felem* a) {
    group->method->felem_to_bytes(group, out, out_len, a);
}

int ec_felem_from_bytes(const EC_GROUP* group, ec_felem* r, const std::uint8_t* in, std::size_t len) {
    return group->method->felem_from_bytes(group, r, in, len);
}

int ec_bignum_to_felem(const EC_GROUP* group, ec_felem* r, const bignum* in) {
    // Accepts only 0 <= in < p; in = p is refused rather than reduced to zero.
    if (BN_is_negative(in) || BN_cmp(in, &group->field.N) >= 0) {
        QEL_LC_PUT_ERROR(lib::EC, ec_reason::COORDINATES_OUT_OF_RANGE);
        return 0;
    }
    std::uint8_t bytes[EC_MAX_BYTES];
    // Pads to exactly the byte length of p: for a 28-byte p the value 5 becomes 27 zero bytes then
    // 0x05.
    const std::size_t len = BN_num_bytes(&group->field.N);
    QEL_LC_ASSERT(sizeof(bytes) >= len);
    const int ok = bn_bn2bin_padded(bytes, len, in) && ec_felem_from_bytes(group, r, bytes, len);
    // Wiped on success and failure alike, since it held the coordinate.
    mem_cleanse(bytes, sizeof(bytes));
    return ok;
}

int ec_felem_to_bignum(const EC_GROUP* group, bignum* out, const ec_felem* a) {
    std::uint8_t bytes[EC_MAX_BYTES];
    std::size_t len = 0;
    ec_felem_to_bytes(group, bytes, &len, a);
    const int ok = BN_bin2bn(bytes, len, out) != nullptr;
    mem_cleanse(bytes, sizeof(bytes));
    return ok;
}

}  // namespace qel::lc
