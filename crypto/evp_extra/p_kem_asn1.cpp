// The KEM key type's row: SubjectPublicKeyInfo and PKCS#8 for the three ML-KEM sets (the set named
// by the algorithm OID, recorded in the key), raw access to the key's parts, and comparisons.

#include "crypto/bytestring/bytestring.h"
#include "crypto/fipsmodule/evp/internal.h"
#include "crypto/fipsmodule/kem/kem.h"
#include "crypto/internal.h"

namespace qel::lc {

namespace {

constexpr std::uint32_t SEED_TAG = CBS_ASN1_CONTEXT_SPECIFIC | 0;

void put_error(int reason) { QEL_LC_PUT_ERROR(lib::EVP, reason); }

const kem_key* record_of(const EVP_PKEY* key) { return static_cast<const kem_key*>(key->key_data); }

/** The key's record when it has a set; NULL after reason 124. */
const kem_key* record_with_set(const EVP_PKEY* key) {
    const kem_key* record = record_of(key);
    if (record == nullptr || record->params == nullptr) {
        put_error(kem_reason::NO_PARAMETERS_SET);
        return nullptr;
    }
    return record;
}

kem_key* select_set(EVP_PKEY* out, const CBS* oid, const CBS* params) {
    return static_cast<kem_key*>(evp_pq_select_set(out, oid, params, evp_pkey_kem_set_params));
}

bool has_length(const CBS* view, std::size_t length) {
    if (cbs_remaining_len(view) == length) return true;
    put_error(kem_reason::INVALID_LENGTH);
    return false;
}

int kem_decode_public(EVP_PKEY* out, CBS* oid, CBS* params, CBS* key) {
    kem_key* record = select_set(out, oid, params);
    return record != nullptr && has_length(key, record->params->encaps_key_len) &&
           kem_key_set_public(record, cbs_data_ptr(key));
}

// The privateKey OCTET STRING holds the seed as [0] or the expanded secret key as an OCTET
// STRING, and nothing after it: a decapsulation key with trailing bytes is refused, not trimmed.
// The expanded form carries no separate public key, so none is derived for it.
int kem_decode_private(EVP_PKEY* out, CBS* oid, CBS* params, CBS* key, CBS* /*pubkey*/) {
    kem_key* record = select_set(out, oid, params);
    if (record == nullptr) return 0;
    CBS seed, expanded;
    const pq_private_form form = evp_pq_read_private(key, &seed, &expanded);
    if ((form != pq_private_form::seed && form != pq_private_form::expanded) || cbs_remaining_len(key) != 0) {
        put_error(evp_reason::DECODE_ERROR);
        return 0;
    }
    if (form == pq_private_form::seed) {
        return has_length(&seed, record->params->keypair_seed_len) && kem_key_set_from_seed(record, &seed);
    }
    return has_length(&expanded, record->params->decaps_key_len) && kem_key_set_secret(record, cbs_data_ptr(&expanded));
}

int kem_encode_public(CBB* out, const EVP_PKEY* key) {
    const kem_key* record = record_with_set(key);
    if (record == nullptr) return 0;
    if (record->public_key == nullptr) {
        put_error(kem_reason::MISSING_PUBLIC_KEY_OR_SEED);
        return 0;
    }
    const kem_params* params = record->params;
    if (!evp_marshal_spki(out, params->oid, params->oid_len, nullptr, 0, record->public_key, params->encaps_key_len)) {
        put_error(kem_reason::ENCODE_ERROR);
        return 0;
    }
    return 1;
}

// The seed form when the seed is known (it is the smaller and makes the rest), else the
// expanded secret key.
int kem_encode_private(CBB* out, const EVP_PKEY* key) {
    const kem_key* record = record_with_set(key);
    if (record == nullptr) return 0;
    if (record->secret_key == nullptr) {
        put_error(kem_reason::NOT_A_PRIVATE_KEY);
        return 0;
    }
    const kem_params* params = record->params;
    if (record->seed != nullptr) {
        return evp_pq_marshal_private(out, params->oid, params->oid_len, SEED_TAG, record->seed,
                                      params->keypair_seed_len);
    }
    return evp_pq_marshal_private(out, params->oid, params->oid_len, CBS_ASN1_OCTETSTRING, record->secret_key,
                                  params->decaps_key_len);
}

int kem_compare_public(const EVP_PKEY* a, const EVP_PKEY* b) {
    if (a == nullptr || b == nullptr || a->key_data == nullptr || b->key_data == nullptr) return -2;
    const kem_key* x = record_of(a);
    const kem_key* y = record_of(b);
    return evp_pq_compare_public(x->params, x->public_key, y->params, y->public_key,
                                 x->params == nullptr ? 0 : x->params->encaps_key_len);
}

int kem_compare_params(const EVP_PKEY* a, const EVP_PKEY* b) {
    if (a->key_data == nullptr || b->key_data == nullptr) return -2;
    const kem_key* x = record_of(a);
    const kem_key* y = record_of(b);
    if (x->params == nullptr || y->params == nullptr) return -2;
    return x->params->nid == y->params->nid ? 1 : 0;
}

// The public and secret keys: with no out buffer their length whether or not the key holds them;
// copying a part the key lacks is reason 120.
int get_raw_part(const EVP_PKEY* key, std::uint8_t* out, std::size_t* length, bool secret) {
    if (key == nullptr || length == nullptr) {
        QEL_LC_PUT_ERROR(lib::COMMON, reason::NULL_ARGUMENT);
        return 0;
    }
    const kem_key* record = record_with_set(key);
    if (record == nullptr) return 0;
    const std::uint8_t* part = secret ? record->secret_key : record->public_key;
    if (out != nullptr && part == nullptr) {
        put_error(evp_reason::NO_KEY_SET);
        return 0;
    }
    const kem_params* params = record->params;
    return evp_pq_copy_out(part, secret ? params->decaps_key_len : params->encaps_key_len, out, length);
}

int kem_get_raw_public(const EVP_PKEY* key, std::uint8_t* out, std::size_t* length) {
    return get_raw_part(key, out, length, false);
}

int kem_get_raw_private(const EVP_PKEY* key, std::uint8_t* out, std::size_t* length) {
    return get_raw_part(key, out, length, true);
}

int kem_get_private_seed(const EVP_PKEY* key, std::uint8_t* out, std::size_t* length) {
    if (key == nullptr || length == nullptr) {
        QEL_LC_PUT_ERROR(lib::COMMON, reason::NULL_ARGUMENT);
        return 0;
    }
    const kem_key* record = record_with_set(key);
    if (record == nullptr) return 0;
    if (record->secret_key == nullptr) {
        put_error(kem_reason::NOT_A_PRIVATE_KEY);
        return 0;
    }
    if (record->seed == nullptr) {
        put_error(kem_reason::MISSING_PUBLIC_KEY_OR_SEED);
        return 0;
    }
    return evp_pq_copy_out(record->seed, record->params->keypair_seed_len, out, length);
}

void kem_free_key(EVP_PKEY* key) {
    kem_key_free(static_cast<kem_key*>(key->key_data));
    key->key_data = nullptr;
}

}  // namespace

// The row's OID is the arc of the three sets' OIDs, which no key carries; a key's own OID finds
// the row through the object table.
const evp_pkey_asn1_method kem_asn1_meth = {
    .key_type_id = evp_pkey_type::KEM,
    .oid = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x04},
    .oid_len = 8,
    .pem_str = "KEM",
    .info = "QEL-LC KEM method",
    .decode_public_der = kem_decode_public,
    .encode_public_der = kem_encode_public,
    .compare_public = kem_compare_public,
    .decode_private_der = kem_decode_private,
    .encode_private_der = kem_encode_private,
    .get_raw_private = kem_get_raw_private,
    .get_raw_public = kem_get_raw_public,
    .get_private_seed = kem_get_private_seed,
    .compare_params = kem_compare_params,
    .free_key = kem_free_key,
};

}  // namespace qel::lc
