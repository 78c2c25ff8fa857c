// PKCS #1 RSAPublicKey and RSAPrivateKey, and the RSASSA-PSS parameters that restrict an RSA-PSS
// key, with their conversion to and from digest descriptors.

#include <cstring>

#include "crypto/bn_extra/bn_extra.h"
#include "crypto/bytestring/bytestring.h"
#include "crypto/fipsmodule/rsa/internal.h"
#include "crypto/internal.h"

namespace qel::lc {

namespace {

// Parses and writes PKCS #1 RSA keys in DER, and builds, parses and reads the optional-member
// records that carry RSA-PSS parameters. A parsed key is read into a new key object, trimmed to
// minimal width and run through rsa_check_consistency before it is returned; on any failure it is
// released. Digest and mask algorithms are recognised by matching OID content bytes against small
// tables, and only the nid is kept. In a PSS record, an absent member stands for its default:
// SHA-1 for both digests and a salt of 20. Parsing fills a stack record and transfers its members
// only on full success. Creation omits every member equal to its default, and
// rsa_pss_params_get_digests maps a record back to digest objects.
struct algorithm_oid {
    int nid;
    std::uint8_t len;
    std::uint8_t bytes[9];
};

// The nid values here match the NID_ constants below, which digest_for_nid and
// algorithm_for_digest rely on.
constexpr algorithm_oid HASH_OIDS[] = {
    {64, 5, {0x2b, 0x0e, 0x03, 0x02, 0x1a}},
    {675, 9, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x04}},
    {672, 9, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01}},
    {673, 9, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02}},
    {674, 9, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03}},
};
constexpr algorithm_oid MGF_OIDS[] = {
    {911, 9, {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x08}},
};

constexpr int NID_SHA1 = 64;
constexpr int NID_SHA224 = 675;
constexpr int NID_SHA256 = 672;
constexpr int NID_SHA384 = 673;
constexpr int NID_SHA512 = 674;
// The salt length implied when the salt member is absent. rsa_pss_params_create omits the member
// for exactly this value.
constexpr std::int64_t DEFAULT_SALT_LENGTH = 20;

// Drops the single reference from rsa_new, which also frees any components parsed so far.
void free_key_on_failure(RSA* key) { rsa_free(key); }

/** Every component to minimal width: the dual exponentiation takes its fast path only for exact widths. */
void trim_components(RSA* key) {
    for (bignum* component : {key->n, key->e, key->d, key->p, key->q, key->dmp1, key->dmq1, key->iqmp}) {
        if (component != nullptr) bn_trim_width(component);
    }
}

// Writes a non-negative DER INTEGER. A missing component fails with VALUE_MISSING instead of being
// skipped.
int marshal_component(CBB* cbb, const bignum* bn) {
    if (bn == nullptr) {
        QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::VALUE_MISSING);
        return 0;
    }
    return bn_marshal_der_unsigned(cbb, bn);
}

// On a match, a newly allocated record owned by the caller is stored in *out. An unknown OID
// raises UNSUPPORTED_ALGORITHM and leaves *out untouched.
int rsa_pss_match_oid(CBS* oid, const algorithm_oid* list, std::size_t count, rsa_algorithm** out) {
    for (std::size_t i = 0; i < count; i++) {
        // The length is compared first, so memcmp never reads past the OID contents.
        if (cbs_remaining_len(oid) == list[i].len && std::memcmp(cbs_data_ptr(oid), list[i].bytes, list[i].len) == 0) {
            auto* record = static_cast<rsa_algorithm*>(mem_zalloc(sizeof(rsa_algorithm)));
            if (record == nullptr) return 0;
            record->nid = list[i].nid;
            *out = record;
            return 1;
        }
    }
    QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::UNSUPPORTED_ALGORITHM);
    return 0;
}

/** SEQUENCE { OID, NULL OPTIONAL } naming a hash, with nothing after it in `cbs`. */
int parse_hash_algorithm(CBS* cbs, rsa_algorithm** out) {
    CBS seq, oid, null_value;
    // cbs must contain exactly this one SEQUENCE, whose first element is the OID.
    if (!cbs_get_asn1(cbs, &seq, CBS_ASN1_SEQUENCE) || cbs_remaining_len(cbs) != 0 ||
        !cbs_get_asn1(&seq, &oid, CBS_ASN1_OBJECT)) {
        return 0;
    }
    // Anything after the OID must be a single empty NULL and nothing more.
    if (cbs_remaining_len(&seq) != 0 && (!cbs_get_asn1(&seq, &null_value, CBS_ASN1_NULL) ||
                                         cbs_remaining_len(&null_value) != 0 || cbs_remaining_len(&seq) != 0)) {
        return 0;
    }
    return rsa_pss_match_oid(&oid, HASH_OIDS, std::size(HASH_OIDS), out);
}

/** One INTEGER read as a signed 64-bit value with nothing after it. */
int parse_integer_member(CBS* cbs, rsa_integer** out) {
    std::int64_t value = 0;
    // Parsing fails if bytes follow the INTEGER, or if the INTEGER does not fit in 64 signed bits.
    if (!cbs_get_der_integer_i64(cbs, &value) || cbs_remaining_len(cbs) != 0) {
        QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::BAD_PSS_PARAMETER);
        return 0;
    }
    auto* record = static_cast<rsa_integer*>(mem_zalloc(sizeof(rsa_integer)));
    if (record == nullptr) return 0;
    record->value = value;
    *out = record;
    return 1;
}

// Frees both nested records and then the container. A null argument is a no-op.
void rsa_pss_mask_gen_free(rsa_mask_gen* mask_gen) {
    if (mask_gen == nullptr) return;
    OPENSSL_free(mask_gen->algorithm);
    OPENSSL_free(mask_gen->one_way_hash);
    OPENSSL_free(mask_gen);
}

// SHA-1 is accepted here, unlike in algorithm_for_digest, because an absent or SHA-1 member read
// back from a record must still resolve.
const EVP_MD* digest_for_nid(int nid) {
    switch (nid) {
    case NID_SHA1: return evp_sha1();
    case NID_SHA256: return evp_sha256();
    case NID_SHA384: return evp_sha384();
    case NID_SHA512: return evp_sha512();
    case NID_SHA224: return evp_sha224();
    default: QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::UNSUPPORTED_ALGORITHM); return nullptr;
    }
}

/** A new algorithm record for a SHA-2 digest, NULL (reason 128) for any other. */
int algorithm_for_digest(const EVP_MD* md, rsa_algorithm** out) {
    const int nid = evp_md_nid(md);
    // SHA-1 is excluded because rsa_pss_params_create represents it by omitting the member and
    // never asks for a record for it.
    if (nid != NID_SHA224 && nid != NID_SHA256 && nid != NID_SHA384 && nid != NID_SHA512) {
        QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::UNSUPPORTED_ALGORITHM);
        return 0;
    }
    auto* record = static_cast<rsa_algorithm*>(mem_zalloc(sizeof(rsa_algorithm)));
    if (record == nullptr) return 0;
    record->nid = nid;
    *out = record;
    return 1;
}

}  // namespace

// Reads SEQUENCE { n, e } from the front of cbs. Any bytes after the SEQUENCE are left in cbs for
// the caller.
RSA* rsa_parse_public_key(CBS* cbs) {
    RSA* key = rsa_new();
    if (key == nullptr) return nullptr;
    CBS seq;
    if (!cbs_get_asn1(cbs, &seq, CBS_ASN1_SEQUENCE) || !parse_integer(&seq, &key->n) || !parse_integer(&seq, &key->e) ||
        cbs_remaining_len(&seq) != 0) {
        QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::BAD_ENCODING);
        free_key_on_failure(key);
        return nullptr;
    }
    trim_components(key);
    // With only n and e set, the key classifies as public_only, so this amounts to
    // rsa_check_public_part.
    if (!rsa_check_consistency(key)) {
        QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::BAD_RSA_PARAMETERS);
        free_key_on_failure(key);
        return nullptr;
    }
    return key;
}

RSA* rsa_public_key_from_der_bytes(const std::uint8_t* in, std::size_t in_len) {
    CBS cbs;
    cbs_init_view(&cbs, in, in_len);
    RSA* key = rsa_parse_public_key(&cbs);
    if (key == nullptr) return nullptr;
    // The whole buffer must be consumed. Trailing bytes reject a key that was otherwise valid.
    if (cbs_remaining_len(&cbs) != 0) {
        QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::BAD_ENCODING);
        rsa_free(key);
        return nullptr;
    }
    return key;
}

int rsa_public_key_to_der(CBB* cbb, const RSA* key) {
    CBB seq;
    // CBB_flush commits the finished SEQUENCE into the parent. A missing n or e fails here with
    // VALUE_MISSING and then ENCODE_ERROR.
    if (!cbb_add_child(cbb, &seq, CBS_ASN1_SEQUENCE) || !marshal_component(&seq, key->n) ||
        !marshal_component(&seq, key->e) || !CBB_flush(cbb)) {
        QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::ENCODE_ERROR);
        return 0;
    }
    return 1;
}

int rsa_public_key_to_der_bytes(std::uint8_t** out, std::size_t* out_len, const RSA* key) {
    CBB cbb;
    // Zeroing first gives CBB_cleanup a defined state on the failure path, even when the growable
    // init itself fails.
    cbb_zero(&cbb);
    if (!cbb_init_growable(&cbb, 0) || !rsa_public_key_to_der(&cbb, key) || !cbb_finish_buffer(&cbb, out, out_len)) {
        QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::ENCODE_ERROR);
        CBB_cleanup(&cbb);
        return 0;
    }
    return 1;
}

RSA* rsa_parse_private_key(CBS* cbs) {
    RSA* key = rsa_new();
    if (key == nullptr) return nullptr;
    CBS seq;
    std::uint64_t version = 0;
    // The version is read as an unsigned INTEGER, and only 0 is accepted below.
    if (!cbs_get_asn1(cbs, &seq, CBS_ASN1_SEQUENCE) || !cbs_get_der_integer_u64(&seq, &version)) {
        QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::BAD_ENCODING);
        free_key_on_failure(key);
        return nullptr;
    }
    if (version != 0) {
        QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::BAD_VERSION);
        free_key_on_failure(key);
        return nullptr;
    }
    // The components are read in the order n, e, d, p, q, dmp1, dmq1, iqmp. A failure here returns
    // without adding BAD_ENCODING.
    for (bignum** slot : {&key->n, &key->e, &key->d, &key->p, &key->q, &key->dmp1, &key->dmq1, &key->iqmp}) {
        if (!parse_integer(&seq, slot)) {
            free_key_on_failure(key);
            return nullptr;
        }
    }
    if (cbs_remaining_len(&seq) != 0) {
        QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::BAD_ENCODING);
        free_key_on_failure(key);
        return nullptr;
    }
    // A key with n and d and every other value zero is a private key without public exponent.
    if (!BN_is_zero(key->n) && !BN_is_zero(key->d) && BN_is_zero(key->e) && BN_is_zero(key->p) && BN_is_zero(key->q) &&
        BN_is_zero(key->dmp1) && BN_is_zero(key->dmq1) && BN_is_zero(key->iqmp)) {
        // Freeing and nulling the zero placeholders makes classify see private_no_primes. The flag
        // then lets rsa_check_public_part accept the missing e.
        for (bignum** slot : {&key->e, &key->p, &key->q, &key->dmp1, &key->dmq1, &key->iqmp}) {
            bignum_free(*slot);
            *slot = nullptr;
        }
        key->flags |= RSA_FLAG_NO_PUBLIC_EXPONENT;
    }
    trim_components(key);
    if (!rsa_check_consistency(key)) {
        QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::BAD_RSA_PARAMETERS);
        free_key_on_failure(key);
        return nullptr;
    }
    return key;
}

int rsa_private_key_to_der(CBB* cbb, const RSA* key) {
    CBB seq;
    // Always writes version 0, then all eight components. A key without e or the primes, such as
    // one parsed with RSA_FLAG_NO_PUBLIC_EXPONENT, therefore cannot be written and fails with
    // VALUE_MISSING.
    if (!cbb_add_child(cbb, &seq, CBS_ASN1_SEQUENCE) || !cbb_add_der_integer_u64(&seq, 0)) {
        QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::ENCODE_ERROR);
        return 0;
    }
    for (const bignum* component : {key->n, key->e, key->d, key->p, key->q, key->dmp1, key->dmq1, key->iqmp}) {
        if (!marshal_component(&seq, component)) {
            QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::ENCODE_ERROR);
            return 0;
        }
    }
    if (!CBB_flush(cbb)) {
        QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::ENCODE_ERROR);
        return 0;
    }
    return 1;
}

// Releases every member and then the record. A null record is a no-op.
void rsa_pss_params_free(rsa_pss_params* params) {
    if (params == nullptr) return;
    OPENSSL_free(params->hash_algorithm);
    rsa_pss_mask_gen_free(params->mask_gen_algorithm);
    OPENSSL_free(params->salt_len);
    OPENSSL_free(params->trailer_field);
    OPENSSL_free(params);
}

int rsa_pss_params_parse(CBS* params, rsa_pss_params** out) {
    // Empty input means no parameters. The call succeeds and leaves *out unchanged, so callers
    // must start *out at null.
    if (cbs_remaining_len(params) == 0) return 1;
    CBS seq;
    if (!cbs_get_asn1(params, &seq, CBS_ASN1_SEQUENCE) || cbs_remaining_len(params) != 0) return 0;
    // Members are allocated into this stack record. On failure they are freed at out, and on
    // success they are handed over through the shallow copy in *out.
    rsa_pss_params record{};
    int ok = 0;
    CBS member;
    int present = 0;
    // The four context-specific tags are read one after another, so members must appear in
    // ascending tag order. Any member out of order is left unread and makes the final length check
    // fail.
    constexpr std::uint32_t TAG0 = CBS_ASN1_CONSTRUCTED | CBS_ASN1_CONTEXT_SPECIFIC | 0;
    constexpr std::uint32_t TAG1 = CBS_ASN1_CONSTRUCTED | CBS_ASN1_CONTEXT_SPECIFIC | 1;
    constexpr std::uint32_t TAG2 = CBS_ASN1_CONSTRUCTED | CBS_ASN1_CONTEXT_SPECIFIC | 2;
    constexpr std::uint32_t TAG3 = CBS_ASN1_CONSTRUCTED | CBS_ASN1_CONTEXT_SPECIFIC | 3;
    if (!cbs_get_optional_element(&seq, &member, &present, TAG0)) goto malformed;
    if (present && !parse_hash_algorithm(&member, &record.hash_algorithm)) goto malformed;
    if (!cbs_get_optional_element(&seq, &member, &present, TAG1)) goto malformed;
    if (present) {
        CBS mgf, mgf_oid;
        // The container is allocated before its contents are parsed, so a partial fill is released
        // by rsa_pss_mask_gen_free at out.
        record.mask_gen_algorithm = static_cast<rsa_mask_gen*>(mem_zalloc(sizeof(rsa_mask_gen)));
        if (record.mask_gen_algorithm == nullptr) goto out;
        // The member must hold exactly one SEQUENCE: the mask OID, then a hash algorithm that must
        // be its last content.
        if (!cbs_get_asn1(&member, &mgf, CBS_ASN1_SEQUENCE) || cbs_remaining_len(&member) != 0 ||
            !cbs_get_asn1(&mgf, &mgf_oid, CBS_ASN1_OBJECT) ||
            !rsa_pss_match_oid(&mgf_oid, MGF_OIDS, std::size(MGF_OIDS), &record.mask_gen_algorithm->algorithm) ||
            !parse_hash_algorithm(&mgf, &record.mask_gen_algorithm->one_way_hash)) {
            goto malformed;
        }
    }
    if (!cbs_get_optional_element(&seq, &member, &present, TAG2)) goto malformed;
    if (present) {
        // A parse failure here already raised BAD_PSS_PARAMETER, so control skips the malformed
        // label.
        if (!parse_integer_member(&member, &record.salt_len)) goto out;
        if (record.salt_len->value < 0) {
            QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::INVALID_PSS_SALT_LENGTH);
            goto out;
        }
    }
    if (!cbs_get_optional_element(&seq, &member, &present, TAG3)) goto malformed;
    if (present) {
        if (!parse_integer_member(&member, &record.trailer_field)) goto out;
        if (record.trailer_field->value != 1) {
            QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::INVALID_PSS_TRAILER_FIELD);
            goto out;
        }
    }
    // Trailing unknown content fails without raising an extra error reason.
    if (cbs_remaining_len(&seq) != 0) goto out;
    *out = static_cast<rsa_pss_params*>(mem_dup(&record, sizeof(record)));
    if (*out != nullptr) {
        ok = 1;
        // Returns here to skip the frees at out, since the members now belong to *out.
        return ok;
    }
    // If the duplicate fails, the members are still owned by the stack record and are freed at
    // out.
    goto out;
malformed:
    QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::BAD_PSS_PARAMETER);
out:
    OPENSSL_free(record.hash_algorithm);
    rsa_pss_mask_gen_free(record.mask_gen_algorithm);
    OPENSSL_free(record.salt_len);
    OPENSSL_free(record.trailer_field);
    return ok;
}

int rsa_pss_params_create(const EVP_MD* md, const EVP_MD* mgf1_md, int salt_len, rsa_pss_params** out) {
    // All-default arguments succeed without allocating and leave *out unchanged, which stands for
    // "no parameters".
    if (md == nullptr && mgf1_md == nullptr && salt_len == RSA_PSS_SALTLEN_AUTO) return 1;
    auto* params = static_cast<rsa_pss_params*>(mem_zalloc(sizeof(rsa_pss_params)));
    if (params == nullptr) return 0;
    // A SHA-1 hash and a SHA-1 mask digest are encoded by leaving their members absent.
    if (md != nullptr && evp_md_nid(md) != NID_SHA1 && !algorithm_for_digest(md, &params->hash_algorithm)) {
        rsa_pss_params_free(params);
        return 0;
    }
    if (mgf1_md != nullptr && evp_md_nid(mgf1_md) != NID_SHA1) {
        params->mask_gen_algorithm = static_cast<rsa_mask_gen*>(mem_zalloc(sizeof(rsa_mask_gen)));
        if (params->mask_gen_algorithm == nullptr ||
            !algorithm_for_digest(mgf1_md, &params->mask_gen_algorithm->one_way_hash)) {
            rsa_pss_params_free(params);
            return 0;
        }
    }
    // A negative salt length is refused only after the digest members are built, so they are freed
    // along with the record.
    if (salt_len < 0) {
        rsa_pss_params_free(params);
        return 0;
    }
    // A salt of 20 is the default and is left out. Any other value, including 0, is stored
    // explicitly.
    if (salt_len != DEFAULT_SALT_LENGTH) {
        params->salt_len = static_cast<rsa_integer*>(mem_zalloc(sizeof(rsa_integer)));
        if (params->salt_len == nullptr) {
            rsa_pss_params_free(params);
            return 0;
        }
        params->salt_len->value = salt_len;
    }
    *out = params;
    return 1;
}

// Example: a record with only salt_len = 32 yields SHA-1, SHA-1 and 32. An empty record yields
// SHA-1, SHA-1 and 20.
int rsa_pss_params_get_digests(const rsa_pss_params* params, const EVP_MD** out_md, const EVP_MD** out_mgf1_md,
                               int* out_salt_len) {
    if (params == nullptr || out_md == nullptr || out_mgf1_md == nullptr || out_salt_len == nullptr) return 0;
    *out_md = params->hash_algorithm == nullptr ? evp_sha1() : digest_for_nid(params->hash_algorithm->nid);
    if (*out_md == nullptr) return 0;
    const rsa_mask_gen* mgf = params->mask_gen_algorithm;
    *out_mgf1_md = mgf == nullptr || mgf->one_way_hash == nullptr ? evp_sha1() : digest_for_nid(mgf->one_way_hash->nid);
    if (*out_mgf1_md == nullptr) return 0;
    if (params->salt_len == nullptr) {
        *out_salt_len = static_cast<int>(DEFAULT_SALT_LENGTH);
    } else if (params->salt_len->value < 0 || params->salt_len->value > INT32_MAX) {
        QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::INVALID_PSS_SALT_LENGTH);
        return 0;
    } else {
        *out_salt_len = static_cast<int>(params->salt_len->value);
    }
    // An absent trailer is accepted. A present trailer must equal 1.
    if (params->trailer_field != nullptr && params->trailer_field->value != 1) {
        QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::INVALID_PSS_TRAILER_FIELD);
        return 0;
    }
    return 1;
}

}  // namespace qel::lc
