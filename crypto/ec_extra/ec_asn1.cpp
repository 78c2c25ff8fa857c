// DER forms of curves and EC keys (RFC 5480 ECParameters, RFC 5915 ECPrivateKey).

#include "crypto/ec_extra/ec_asn1.h"

#include <cstring>

#include "crypto/internal.h"

namespace qel::lc {

namespace {

// Context-specific constructed tags [0] and [1] of ECPrivateKey, holding the parameters and the
// public key.
constexpr std::uint32_t kParametersTag = CBS_ASN1_CONSTRUCTED | CBS_ASN1_CONTEXT_SPECIFIC | 0;
constexpr std::uint32_t kPublicKeyTag = CBS_ASN1_CONSTRUCTED | CBS_ASN1_CONTEXT_SPECIFIC | 1;

// prime-field 1.2.840.10045.1.1
constexpr std::uint8_t kPrimeFieldOid[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x01, 0x01};

// Returns 0 after queuing the error so callers can write `return decode_error()` or assign it to a
// status flag.
int decode_error() {
    QEL_LC_PUT_ERROR(lib::EC, ec_reason::DECODE_ERROR);
    return 0;
}

// The contents of a valid, non-negative INTEGER element.
int get_unsigned_integer(CBS* cbs, CBS* out) {
    int negative = 0;
    // A missing INTEGER, a non-DER encoding and a negative value are all rejected with 0.
    return cbs_get_asn1(cbs, out, CBS_ASN1_INTEGER) && cbs_check_der_integer(out, &negative) && !negative;
}

// Explicit prime-curve parameters, parsed as far as needed to compare with the built-in curves.
struct explicit_params {
    // Raw contents compared with the built-in curves; base_x and base_y are the two halves of the
    // uncompressed base point.
    CBS prime, a, b, base_x, base_y, order;
};

int parse_explicit_params(CBS* in, explicit_params* out) {
    CBS params, field_id, field_type, curve, seed, base, cofactor;
    std::uint64_t version = 0;
    int has_cofactor = 0;
    // Requires version 1, a prime-field fieldID with nothing after the prime, a and b as OCTET
    // STRINGs with only an optional seed after them, the base point, a non-negative order, an
    // optional cofactor and nothing trailing; any mismatch is a decode error.
    if (!cbs_get_asn1(in, &params, CBS_ASN1_SEQUENCE) || !cbs_get_der_integer_u64(&params, &version) || version != 1 ||
        !cbs_get_asn1(&params, &field_id, CBS_ASN1_SEQUENCE) ||
        !cbs_get_asn1(&field_id, &field_type, CBS_ASN1_OBJECT) ||
        cbs_remaining_len(&field_type) != sizeof(kPrimeFieldOid) ||
        mem_ct_compare(cbs_data_ptr(&field_type), kPrimeFieldOid, sizeof(kPrimeFieldOid)) != 0 ||
        !get_unsigned_integer(&field_id, &out->prime) || cbs_remaining_len(&field_id) != 0 ||
        !cbs_get_asn1(&params, &curve, CBS_ASN1_SEQUENCE) || !cbs_get_asn1(&curve, &out->a, CBS_ASN1_OCTETSTRING) ||
        !cbs_get_asn1(&curve, &out->b, CBS_ASN1_OCTETSTRING) ||
        // The optional seed is not needed.
        !cbs_get_optional_element(&curve, &seed, nullptr, CBS_ASN1_BITSTRING) || cbs_remaining_len(&curve) != 0 ||
        !cbs_get_asn1(&params, &base, CBS_ASN1_OCTETSTRING) || !get_unsigned_integer(&params, &out->order) ||
        !cbs_get_optional_element(&params, &cofactor, &has_cofactor, CBS_ASN1_INTEGER) ||
        cbs_remaining_len(&params) != 0) {
        return decode_error();
    }
    // A cofactor other than the single byte 1 is refused as an unknown group.
    if (has_cofactor && (cbs_remaining_len(&cofactor) != 1 || cbs_data_ptr(&cofactor)[0] != 1)) {
        QEL_LC_PUT_ERROR(lib::EC, ec_reason::UNKNOWN_GROUP);
        return 0;
    }
    std::uint8_t form = 0;
    // Only an uncompressed base point is accepted, so the coordinates can be split directly.
    if (!cbs_read_byte(&base, &form) || form != POINT_CONVERSION_UNCOMPRESSED) {
        QEL_LC_PUT_ERROR(lib::EC, ec_reason::INVALID_FORM);
        return 0;
    }
    // After the form byte, a 65-byte point leaves 64 bytes, split 32 and 32; an odd remainder
    // cannot split.
    if (cbs_remaining_len(&base) % 2 != 0) return decode_error();
    const std::size_t half = cbs_remaining_len(&base) / 2;
    cbs_split_prefix(&base, &out->base_x, half);
    out->base_y = base;
    return 1;
}

int cbs_matches(const CBS* cbs, const bignum* value) {
    return ec_der_integer_matches(cbs_data_ptr(cbs), cbs_remaining_len(cbs), value);
}

// The first built-in group of the order; it must then match in everything else.
const EC_GROUP* match_builtin(const explicit_params& params) {
    // If any of the five allocations fails, the loop is skipped and the null result is reported as
    // UNKNOWN_GROUP. All five numbers are freed on every path.
    bignum* p = bn_new();
    bignum* a = bn_new();
    bignum* b = bn_new();
    bignum* x = bn_new();
    bignum* y = bn_new();
    const EC_GROUP* result = nullptr;
    if (p != nullptr && a != nullptr && b != nullptr && x != nullptr && y != nullptr) {
        for (auto getter : ec_builtin_groups) {
            const EC_GROUP* group = getter();
            // A curve sharing its order with an earlier built-in group but differing elsewhere is
            // rejected, never matched against a later group.
            if (group == nullptr || !cbs_matches(&params.order, EC_GROUP_get0_order(group))) continue;
            if (ec_group_get_curve(group, p, a, b) &&
                ec_point_get_affine_coordinates(group, ec_group_get0_generator(group), x, y) &&
                cbs_matches(&params.prime, p) && cbs_matches(&params.a, a) && cbs_matches(&params.b, b) &&
                cbs_matches(&params.base_x, x) && cbs_matches(&params.base_y, y)) {
                result = group;
            }
            break;
        }
    }
    bignum_free(p);
    bignum_free(a);
    bignum_free(b);
    bignum_free(x);
    bignum_free(y);
    if (result == nullptr) QEL_LC_PUT_ERROR(lib::EC, ec_reason::UNKNOWN_GROUP);
    return result;
}

}  // namespace

const EC_GROUP* ec_parse_curve_oid(CBS* cbs) {
    CBS oid;
    // Fails with a decode error when the next element is not an OBJECT IDENTIFIER.
    if (!cbs_get_asn1(cbs, &oid, CBS_ASN1_OBJECT)) {
        decode_error();
        return nullptr;
    }
    // Looks for a stored OID of the same length and bytes; groups whose getter returns null are
    // skipped.
    for (auto getter : ec_builtin_groups) {
        const EC_GROUP* group = getter();
        if (group != nullptr && group->oid_len == cbs_remaining_len(&oid) &&
            mem_ct_compare(group->oid, cbs_data_ptr(&oid), group->oid_len) == 0) {
            return group;
        }
    }
    QEL_LC_PUT_ERROR(lib::EC, ec_reason::UNKNOWN_GROUP);
    return nullptr;
}

int ec_marshal_curve_oid(CBB* cbb, const EC_GROUP* group) {
    // An empty OID marks a group that cannot be written by name.
    if (group->oid_len == 0) {
        QEL_LC_PUT_ERROR(lib::EC, ec_reason::UNKNOWN_GROUP);
        return 0;
    }
    CBB child;
    // CBB_flush settles the child's length into cbb before returning.
    return cbb_add_child(cbb, &child, CBS_ASN1_OBJECT) && cbb_append_bytes(&child, group->oid, group->oid_len) &&
           CBB_flush(cbb);
}

const EC_GROUP* ec_parse_parameters(CBS* cbs, int* out_kind) {
    if (out_kind == nullptr) {
        QEL_LC_PUT_ERROR(lib::COMMON, reason::NULL_ARGUMENT);
        return nullptr;
    }
    *out_kind = 0;
    // out_kind was just cleared, so it reads 0 on every failure. A non-SEQUENCE is read as a
    // named-curve OID; a SEQUENCE holds explicit parameters, accepted only when they equal a
    // built-in group.
    if (!cbs_next_tag_is(cbs, CBS_ASN1_SEQUENCE)) {
        const EC_GROUP* group = ec_parse_curve_oid(cbs);
        if (group != nullptr) *out_kind = EC_PARAMS_NAMED;
        return group;
    }
    explicit_params params;
    if (!parse_explicit_params(cbs, &params)) return nullptr;
    const EC_GROUP* group = match_builtin(params);
    if (group != nullptr) *out_kind = EC_PARAMS_EXPLICIT;
    return group;
}

int ec_der_integer_matches(const std::uint8_t* bytes, std::size_t len, const bignum* value) {
    // Leading zeros are dropped, so 00 00 05 compares as the single byte 05.
    while (len > 0 && bytes[0] == 0) {
        bytes++;
        len--;
    }
    // Longer than buf can hold, so it counts as no match.
    if (len > EC_MAX_BYTES) return 0;
    std::uint8_t buf[EC_MAX_BYTES];
    // The number is written at exactly len bytes and compared byte for byte. A failure here counts
    // as a mismatch, and its queued error is cleared so it does not reach the caller.
    if (!bn_bn2bin_padded(buf, len, value)) {
        err_clear_queue();
        return 0;
    }
    return mem_ct_compare(buf, bytes, len) == 0;
}

EC_KEY* ec_parse_private_key(CBS* cbs, const EC_GROUP* expected) {
    CBS ec_private_key, private_key;
    std::uint64_t version = 0;
    // Expects SEQUENCE { version 1, privateKey OCTET STRING, ... }; the optional parameters and
    // public key follow.
    if (!cbs_get_asn1(cbs, &ec_private_key, CBS_ASN1_SEQUENCE) || !cbs_get_der_integer_u64(&ec_private_key, &version) ||
        version != 1 || !cbs_get_asn1(&ec_private_key, &private_key, CBS_ASN1_OCTETSTRING)) {
        decode_error();
        return nullptr;
    }

    const EC_GROUP* group = expected;
    int kind = 0;
    // Optional [0] parameters must parse, must equal `expected` when one is given, and must fill
    // the whole element. Without `expected` they supply the group.
    if (cbs_next_tag_is(&ec_private_key, kParametersTag)) {
        CBS child;
        if (!cbs_get_asn1(&ec_private_key, &child, kParametersTag)) {
            decode_error();
            return nullptr;
        }
        const EC_GROUP* inner = ec_parse_parameters(&child, &kind);
        if (inner == nullptr) return nullptr;
        if (expected != nullptr && ec_group_cmp(expected, inner) != 0) {
            QEL_LC_PUT_ERROR(lib::EC, ec_reason::GROUP_MISMATCH);
            return nullptr;
        }
        if (cbs_remaining_len(&child) != 0) {
            decode_error();
            return nullptr;
        }
        if (group == nullptr) group = inner;
    }
    // Neither the caller nor the encoding named a curve.
    if (group == nullptr) {
        QEL_LC_PUT_ERROR(lib::EC, ec_reason::MISSING_PARAMETERS);
        return nullptr;
    }

    EC_KEY* key = ec_key_new();
    if (key == nullptr || !EC_KEY_set_group(key, group)) {
        ec_key_free(key);
        return nullptr;
    }
    // kind stays 0 when no parameters were present, so only parsed explicit parameters set this to
    // 1.
    key->decoded_from_explicit_params = kind == EC_PARAMS_EXPLICIT ? 1 : 0;
    // The private key octets are read as a big-endian number. priv is freed with clearing whether
    // or not setting it succeeded.
    bignum* priv = BN_bin2bn(cbs_data_ptr(&private_key), cbs_remaining_len(&private_key), nullptr);
    const int priv_ok = priv != nullptr && ec_key_set_private_key(key, priv);
    bn_clear_free(priv);
    if (!priv_ok) {
        ec_key_free(key);
        return nullptr;
    }

    ec_point* pub = ec_point_new(group);
    int ok = pub != nullptr;
    // If pub failed to allocate, neither branch runs and ok stays 0. A stored public key must be a
    // BIT STRING with zero unused bits and nothing after it. Its contents must be a non-empty
    // encoding that decodes to a point of the group.
    if (ok && cbs_next_tag_is(&ec_private_key, kPublicKeyTag)) {
        CBS child, bits;
        std::uint8_t padding = 0;
        if (!cbs_get_asn1(&ec_private_key, &child, kPublicKeyTag) || !cbs_get_asn1(&child, &bits, CBS_ASN1_BITSTRING) ||
            cbs_remaining_len(&child) != 0 || !cbs_read_byte(&bits, &padding) || padding != 0 ||
            cbs_remaining_len(&bits) == 0 ||
            !ec_point_from_bytes(group, pub, cbs_data_ptr(&bits), cbs_remaining_len(&bits), nullptr)) {
            decode_error();
            ok = 0;
        } else {
            // Keeps the encoding's form for writing back; clearing the low bit maps 0x02 and 0x03
            // to 2 and keeps 0x04 as 4.
            key->conv_form = cbs_data_ptr(&bits)[0] & ~1U;
        }
    } else if (ok) {
        // No public key stored: derive it, and remember not to write one back.
        ok = ec_point_mul_scalar_base(group, &pub->raw, &key->priv_key->scalar);
        key->enc_flag |= EC_PKEY_NO_PUBKEY;
    }
    // Anything after the public key is a decode error.
    if (ok && cbs_remaining_len(&ec_private_key) != 0) ok = decode_error();
    // The key is accepted only when the public point is set and ec_key_check_key passes; pub is
    // released on every path.
    ok = ok && ec_key_set_public_key(key, pub) && ec_key_check_key(key);
    ec_point_free(pub);
    if (!ok) {
        ec_key_free(key);
        return nullptr;
    }
    return key;
}

int ec_point_append_encoded(CBB* cbb, const EC_GROUP* group, const ec_point* point, int form) {
    // A first call with no buffer yields the needed length, with 0 meaning failure. The second
    // call writes into reserved space and must produce exactly that length.
    const std::size_t len = ec_point_to_oct(group, point, form, nullptr, 0);
    std::uint8_t* p = nullptr;
    return len != 0 && cbb_append_space(cbb, &p, len) && ec_point_to_oct(group, point, form, p, len) == len;
}

int ec_marshal_private_key(CBB* cbb, const EC_KEY* key, std::uint32_t enc_flags) {
    if (key == nullptr || key->group == nullptr || key->priv_key == nullptr) {
        QEL_LC_PUT_ERROR(lib::EC, ec_reason::PASSED_NULL_PARAMETER);
        return 0;
    }
    const EC_GROUP* group = key->group;
    CBB ec_private_key, private_key;
    std::uint8_t* scalar = nullptr;
    // The scalar is written at the order's byte width, so a 256-bit order gives 32 bytes, keeping
    // leading zeros for small scalars.
    const std::size_t scalar_len = BN_num_bytes(EC_GROUP_get0_order(group));
    int ok = cbb_add_child(cbb, &ec_private_key, CBS_ASN1_SEQUENCE) && cbb_add_der_integer_u64(&ec_private_key, 1) &&
             cbb_add_child(&ec_private_key, &private_key, CBS_ASN1_OCTETSTRING) &&
             cbb_append_space(&private_key, &scalar, scalar_len);
    if (ok) {
        bn_words_to_big_endian(scalar, scalar_len, key->priv_key->scalar.words,
                               static_cast<std::size_t>(group->order.N.width));
    }
    // Parameters are written only as a named OID, so a group without one fails to encode.
    if (ok && (enc_flags & EC_PKEY_NO_PARAMETERS) == 0) {
        CBB child;
        ok = cbb_add_child(&ec_private_key, &child, kParametersTag) && ec_marshal_curve_oid(&child, group) &&
             CBB_flush(&ec_private_key);
    }
    // The public key goes in [1] as a BIT STRING led by a zero unused-bits byte, in the key's
    // stored conversion form.
    if (ok && (enc_flags & EC_PKEY_NO_PUBKEY) == 0 && key->pub_key != nullptr) {
        CBB child, bits;
        ok = cbb_add_child(&ec_private_key, &child, kPublicKeyTag) &&
             cbb_add_child(&child, &bits, CBS_ASN1_BITSTRING) && cbb_append_byte(&bits, 0) &&
             ec_point_append_encoded(&bits, group, key->pub_key, static_cast<int>(key->conv_form)) &&
             CBB_flush(&ec_private_key);
    }
    // A failure at any step is reported once as ENCODE_ERROR.
    if (!ok || !CBB_flush(cbb)) {
        QEL_LC_PUT_ERROR(lib::EC, ec_reason::ENCODE_ERROR);
        return 0;
    }
    return 1;
}

}  // namespace qel::lc
