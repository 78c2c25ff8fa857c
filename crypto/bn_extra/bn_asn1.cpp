#include "crypto/bn_extra/bn_extra.h"

#include "crypto/internal.h"

namespace qel::lc {

int bn_parse_der_unsigned(CBS* cbs, bignum* ret) {
    CBS contents;
    int is_negative = 0;
    if (!cbs_get_asn1(cbs, &contents, CBS_ASN1_INTEGER) || !cbs_check_der_integer(&contents, &is_negative)) {
        QEL_LC_PUT_ERROR(lib::BN, bn_reason::BAD_ENCODING);
        return 0;
    }
    if (is_negative) {
        QEL_LC_PUT_ERROR(lib::BN, bn_reason::NEGATIVE_NUMBER);
        return 0;
    }
    return BN_bin2bn(contents.data, contents.len, ret) != nullptr;
}

int bn_marshal_der_unsigned(CBB* cbb, const bignum* bn) {
    if (BN_is_negative(bn)) {
        QEL_LC_PUT_ERROR(lib::BN, bn_reason::NEGATIVE_NUMBER);
        return 0;
    }
    CBB child;
    // A value whose top byte has its high bit set (and zero, whose bit length is 0) needs a
    // leading 0x00 so that it does not read as negative.
    if (!cbb_add_child(cbb, &child, CBS_ASN1_INTEGER) ||
        ((BN_num_bits(bn) % 8) == 0 && !cbb_append_byte(&child, 0x00)) ||
        !cbb_append_bignum_fixed(&child, BN_num_bytes(bn), bn) || !CBB_flush(cbb)) {
        QEL_LC_PUT_ERROR(lib::BN, bn_reason::ENCODE_ERROR);
        return 0;
    }
    return 1;
}

int parse_integer(CBS* cbs, bignum** out) {
    QEL_LC_ASSERT(*out == nullptr);
    *out = bn_new();
    if (*out == nullptr) return 0;
    return bn_parse_der_unsigned(cbs, *out);
}

}  // namespace qel::lc
