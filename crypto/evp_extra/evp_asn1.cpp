// SubjectPublicKeyInfo (RFC 5280) and PKCS#8 PrivateKeyInfo / OneAsymmetricKey (RFC 5958): the
// containers around every key type's own encoding, and the lookup of a key type from the
// algorithm identifier's OID.

#include <cstring>

#include "crypto/bytestring/bytestring.h"
#include "crypto/fipsmodule/evp/internal.h"
#include "crypto/internal.h"
#include "crypto/obj/obj.h"

namespace qel::lc {

namespace {

// The [0] attributes field of PrivateKeyInfo, constructed.
constexpr std::uint32_t PKCS8_ATTRIBUTES_TAG = CBS_ASN1_CONTEXT_SPECIFIC | CBS_ASN1_CONSTRUCTED | 0;
// The [1] publicKey field of OneAsymmetricKey, a primitive implicit BIT STRING whose contents
// begin with the unused-bits byte, as add_bits writes it.
constexpr std::uint32_t PKCS8_PUBLIC_KEY_TAG = CBS_ASN1_CONTEXT_SPECIFIC | 1;

// First looks for an exact byte match on a row's own OID and only then falls back to the NID
// aliases below. Rows with oid_len 0, such as the Ed25519ph row, are skipped, so an empty OID can
// never match them.
const evp_pkey_asn1_method* row_for_oid(evp_pkey_asn1_list rows, const CBS* oid) {
    for (const evp_pkey_asn1_method* row : rows) {
        if (row->oid_len != 0 && row->oid_len == cbs_remaining_len(oid) &&
            std::memcmp(row->oid, cbs_data_ptr(oid), row->oid_len) == 0) {
            return row;
        }
    }
    // OIDs that name a type without being its row's own: the X.500 and OAEP names of RSA, and the
    // parameter sets of ML-DSA and ML-KEM, whose rows hold only the common arc.
    switch (obj_cbs_to_nid(oid)) {
    case nid::RSA:
    case nid::RSAES_OAEP: return evp_pkey_asn1_find(rows, evp_pkey_type::RSA);
    case nid::MLDSA44:
    case nid::MLDSA65:
    case nid::MLDSA87: return evp_pkey_asn1_find(rows, evp_pkey_type::PQDSA);
    case nid::MLKEM512:
    case nid::MLKEM768:
    case nid::MLKEM1024: return evp_pkey_asn1_find(rows, evp_pkey_type::KEM);
    default: return nullptr;
    }
}

/** A new key bound to `row` with no material yet. */
EVP_PKEY* new_key_of(const evp_pkey_asn1_method* row) {
    EVP_PKEY* key = evp_pkey_new();
    // The record is NULL: the key has its type and slots, and the row's decoder installs the
    // material later.
    if (key != nullptr) evp_pkey_install_method(key, row, nullptr);
    return key;
}

// `params` must already be encoded DER and is appended as-is; with params_len 0, the
// AlgorithmIdentifier holds only the OID.
int add_algorithm(CBB* out, const std::uint8_t* oid, std::size_t oid_len, const std::uint8_t* params,
                  std::size_t params_len) {
    CBB algorithm, oid_cbb;
    return cbb_add_child(out, &algorithm, CBS_ASN1_SEQUENCE) && cbb_add_child(&algorithm, &oid_cbb, CBS_ASN1_OBJECT) &&
           cbb_append_bytes(&oid_cbb, oid, oid_len) && cbb_append_bytes(&algorithm, params, params_len) &&
           CBB_flush(out);
}

// The leading 0 is the unused-bits count, so the key is always written as whole bytes. The tag
// lets the same helper write a plain BIT STRING or PKCS#8's implicit [1].
int add_bits(CBB* out, std::uint32_t tag, const std::uint8_t* key, std::size_t key_len) {
    CBB bits;
    return cbb_add_child(out, &bits, tag) && cbb_append_byte(&bits, 0) && cbb_append_bytes(&bits, key, key_len) &&
           CBB_flush(out);
}

}  // namespace

// On success, `algorithm` is left just past the OID, so what remains is the parameters that the
// row decoders receive.
const evp_pkey_asn1_method* evp_asn1_method_from_oid(evp_pkey_asn1_list rows, CBS* algorithm, CBS* out_oid) {
    if (!cbs_get_asn1(algorithm, out_oid, CBS_ASN1_OBJECT)) return nullptr;
    return row_for_oid(rows, out_oid);
}

EVP_PKEY* evp_parse_public_key_der_in(evp_pkey_asn1_list rows, CBS* cbs) {
    // Work on a copy: the caller's cursor moves only past a key that was parsed.
    CBS in = *cbs;
    CBS spki, algorithm, key;
    // Bytes after the key inside the SPKI are rejected. Anything after the outer SEQUENCE is left
    // in `in` for the caller.
    if (!cbs_get_asn1(&in, &spki, CBS_ASN1_SEQUENCE) || !cbs_get_asn1(&spki, &algorithm, CBS_ASN1_SEQUENCE) ||
        !cbs_get_asn1(&spki, &key, CBS_ASN1_BITSTRING) || cbs_remaining_len(&spki) != 0) {
        QEL_LC_PUT_ERROR(lib::EVP, evp_reason::DECODE_ERROR);
        return nullptr;
    }
    CBS oid;
    // A malformed OID element also ends here as UNSUPPORTED_ALGORITHM, because the lookup returns
    // NULL for both cases.
    const evp_pkey_asn1_method* row = evp_asn1_method_from_oid(rows, &algorithm, &oid);
    if (row == nullptr || row->decode_public_der == nullptr) {
        QEL_LC_PUT_ERROR(lib::EVP, evp_reason::UNSUPPORTED_ALGORITHM);
        return nullptr;
    }
    // Every key type's public key is a whole number of bytes.
    std::uint8_t unused_bits = 0;
    // After this byte, `key` holds exactly the key bytes that the row decoder checks.
    if (!cbs_read_byte(&key, &unused_bits) || unused_bits != 0) {
        QEL_LC_PUT_ERROR(lib::EVP, evp_reason::DECODE_ERROR);
        return nullptr;
    }
    EVP_PKEY* out = new_key_of(row);
    // An allocation failure returns NULL here without pushing an error.
    if (out == nullptr) return nullptr;
    // The row decoder pushes its own error, so none is added here.
    if (!row->decode_public_der(out, &oid, &algorithm, &key)) {
        evp_pkey_free(out);
        return nullptr;
    }
    *cbs = in;
    return out;
}

EVP_PKEY* evp_parse_private_key_der_in(evp_pkey_asn1_list rows, CBS* cbs) {
    CBS in = *cbs;
    CBS pkcs8, algorithm, key;
    std::uint64_t version = 0;
    // Version 0 is PrivateKeyInfo and 1 is OneAsymmetricKey; any larger version is a decode error.
    if (!cbs_get_asn1(&in, &pkcs8, CBS_ASN1_SEQUENCE) || !cbs_get_der_integer_u64(&pkcs8, &version) || version > 1 ||
        !cbs_get_asn1(&pkcs8, &algorithm, CBS_ASN1_SEQUENCE) || !cbs_get_asn1(&pkcs8, &key, CBS_ASN1_OCTETSTRING)) {
        QEL_LC_PUT_ERROR(lib::EVP, evp_reason::DECODE_ERROR);
        return nullptr;
    }
    CBS oid;
    const evp_pkey_asn1_method* row = evp_asn1_method_from_oid(rows, &algorithm, &oid);
    if (row == nullptr || row->decode_private_der == nullptr) {
        QEL_LC_PUT_ERROR(lib::EVP, evp_reason::UNSUPPORTED_ALGORITHM);
        return nullptr;
    }
    // The attributes are not used; only their framing is checked.
    CBS public_key;
    int has_public_key = 0;
    // The attributes are skipped without being read. A public key is accepted only under version
    // 1, and nothing may follow it.
    if (!cbs_get_optional_element(&pkcs8, nullptr, nullptr, PKCS8_ATTRIBUTES_TAG) ||
        !cbs_get_optional_element(&pkcs8, &public_key, &has_public_key, PKCS8_PUBLIC_KEY_TAG) ||
        (has_public_key && version != 1) || cbs_remaining_len(&pkcs8) != 0) {
        QEL_LC_PUT_ERROR(lib::EVP, evp_reason::DECODE_ERROR);
        return nullptr;
    }
    EVP_PKEY* out = new_key_of(row);
    if (out == nullptr) return nullptr;
    // Decoders get NULL rather than an empty CBS when no public key was given, so they can tell
    // "absent" from "empty".
    if (!row->decode_private_der(out, &oid, &algorithm, &key, has_public_key ? &public_key : nullptr)) {
        evp_pkey_free(out);
        return nullptr;
    }
    *cbs = in;
    return out;
}

// These use the library's full row table; the _in variants take any table, for example a narrower
// one.
EVP_PKEY* evp_parse_public_key_der(CBS* cbs) { return evp_parse_public_key_der_in(evp_pkey_asn1_methods(), cbs); }

EVP_PKEY* evp_parse_private_key_der(CBS* cbs) { return evp_parse_private_key_der_in(evp_pkey_asn1_methods(), cbs); }

int evp_marshal_spki(CBB* out, const std::uint8_t* oid, std::size_t oid_len, const std::uint8_t* params,
                     std::size_t params_len, const std::uint8_t* key, std::size_t key_len) {
    CBB spki;
    return cbb_add_child(out, &spki, CBS_ASN1_SEQUENCE) && add_algorithm(&spki, oid, oid_len, params, params_len) &&
           add_bits(&spki, CBS_ASN1_BITSTRING, key, key_len) && CBB_flush(out);
}

int evp_marshal_pkcs8(CBB* out, const std::uint8_t* oid, std::size_t oid_len, const std::uint8_t* params,
                      std::size_t params_len, const std::uint8_t* key, std::size_t key_len, const std::uint8_t* pub,
                      std::size_t pub_len) {
    CBB pkcs8, private_key;
    // The version is 1 exactly when a public key is written, which matches the parser's rule that
    // a public key needs version 1.
    if (!cbb_add_child(out, &pkcs8, CBS_ASN1_SEQUENCE) || !cbb_add_der_integer_u64(&pkcs8, pub != nullptr ? 1 : 0) ||
        !add_algorithm(&pkcs8, oid, oid_len, params, params_len) ||
        !cbb_add_child(&pkcs8, &private_key, CBS_ASN1_OCTETSTRING) || !cbb_append_bytes(&private_key, key, key_len)) {
        return 0;
    }
    if (pub != nullptr && !add_bits(&pkcs8, PKCS8_PUBLIC_KEY_TAG, pub, pub_len)) return 0;
    return CBB_flush(out);
}

// ---------------------------------------------------------------------------------------------
// Shared by the post-quantum rows

void evp_pq_put_error(bool common, int reason) {
    if (common) {
        QEL_LC_PUT_ERROR(lib::COMMON, reason);
    } else {
        QEL_LC_PUT_ERROR(lib::EVP, reason);
    }
}

// Parameters must be absent. `assign` receives the NID of the specific OID, so the parameter set
// comes from the OID alone. Returns the key's record for the caller to fill, or NULL after pushing
// DECODE_ERROR.
void* evp_pq_select_set(EVP_PKEY* out, const CBS* oid, const CBS* params, int (*assign)(EVP_PKEY*, int)) {
    if (cbs_remaining_len(params) != 0 || !assign(out, obj_cbs_to_nid(oid))) {
        QEL_LC_PUT_ERROR(lib::EVP, evp_reason::DECODE_ERROR);
        return nullptr;
    }
    return out->key_data;
}

// The first tag decides the form: [0] primitive is a seed, a bare OCTET STRING is the expanded
// key, and a SEQUENCE must hold both octet strings in that order. Any other tag, or a failed read,
// is `malformed`.
pq_private_form evp_pq_read_private(CBS* key, CBS* seed, CBS* expanded) {
    constexpr std::uint32_t SEED_TAG = CBS_ASN1_CONTEXT_SPECIFIC | 0;
    if (cbs_next_tag_is(key, SEED_TAG)) {
        return cbs_get_asn1(key, seed, SEED_TAG) ? pq_private_form::seed : pq_private_form::malformed;
    }
    if (cbs_next_tag_is(key, CBS_ASN1_OCTETSTRING)) {
        return cbs_get_asn1(key, expanded, CBS_ASN1_OCTETSTRING) ? pq_private_form::expanded
                                                                 : pq_private_form::malformed;
    }
    CBS both;
    if (cbs_next_tag_is(key, CBS_ASN1_SEQUENCE) && cbs_get_asn1(key, &both, CBS_ASN1_SEQUENCE) &&
        cbs_get_asn1(&both, seed, CBS_ASN1_OCTETSTRING) && cbs_get_asn1(&both, expanded, CBS_ASN1_OCTETSTRING)) {
        return pq_private_form::seed_and_expanded;
    }
    return pq_private_form::malformed;
}

int evp_pq_marshal_private(CBB* out, const std::uint8_t* oid, std::size_t oid_len, std::uint32_t tag,
                           const std::uint8_t* bytes, std::size_t length) {
    CBB inner, element;
    cbb_zero(&inner);
    // The capacity is only a first size, because the buffer is growable. The extra 4 bytes cover
    // the inner tag and a length of up to 3 bytes.
    int ok = cbb_init_growable(&inner, length + 4) && cbb_add_child(&inner, &element, tag) &&
             cbb_append_bytes(&element, bytes, length) && CBB_flush(&inner) &&
             evp_marshal_pkcs8(out, oid, oid_len, nullptr, 0, CBB_data(&inner), CBB_len(&inner), nullptr, 0);
    // The buffer held secret bytes; the allocator wipes it when it is released.
    CBB_cleanup(&inner);
    // Any failure, including allocation, is reported as ENCODE_ERROR.
    if (!ok) QEL_LC_PUT_ERROR(lib::EVP, evp_reason::ENCODE_ERROR);
    return ok;
}

int evp_pq_copy_out(const std::uint8_t* part, std::size_t size, std::uint8_t* out, std::size_t* length) {
    // With `out` NULL this is a size query: only `*length` is set.
    if (out != nullptr) {
        if (*length < size) {
            QEL_LC_PUT_ERROR(lib::EVP, evp_reason::BUFFER_TOO_SMALL);
            return 0;
        }
        std::memcpy(out, part, size);
    }
    *length = size;
    return 1;
}

int evp_pq_compare_public(const void* set_a, const std::uint8_t* public_a, const void* set_b,
                          const std::uint8_t* public_b, std::size_t length) {
    // Keys from different parameter sets compare unequal (0) before any missing-key check, and a
    // missing public key gives -2. Example: sets A and B with both keys missing give 0, not -2.
    if (set_a != set_b) return 0;
    if (public_a == nullptr || public_b == nullptr) return -2;
    return std::memcmp(public_a, public_b, length) == 0 ? 1 : 0;
}

}  // namespace qel::lc
