// The ML-DSA key type's row: SubjectPublicKeyInfo and PKCS#8 for the three parameter sets (the
// set named by the algorithm OID, recorded in the key), and raw access to the key's parts.

#include "crypto/bytestring/bytestring.h"
#include "crypto/fipsmodule/evp/internal.h"
#include "crypto/fipsmodule/mldsa/pqdsa.h"
#include "crypto/internal.h"

namespace qel::lc {

namespace {

constexpr std::uint32_t SEED_TAG = CBS_ASN1_CONTEXT_SPECIFIC | 0;

void put_error(int reason) { QEL_LC_PUT_ERROR(lib::EVP, reason); }

const pqdsa_key* record_of(const EVP_PKEY* key) { return static_cast<const pqdsa_key*>(key->key_data); }

pqdsa_key* select_set(EVP_PKEY* out, const CBS* oid, const CBS* params) {
    return static_cast<pqdsa_key*>(evp_pq_select_set(out, oid, params, evp_pkey_assign_pqdsa));
}

int pqdsa_decode_public(EVP_PKEY* out, CBS* oid, CBS* params, CBS* key) {
    pqdsa_key* record = select_set(out, oid, params);
    return record != nullptr && pqdsa_key_set_public(record, key);
}

// The privateKey OCTET STRING holds the seed as [0], the expanded key as an OCTET STRING, or both
// in a SEQUENCE; bytes after the chosen element are not read.
int pqdsa_decode_private(EVP_PKEY* out, CBS* oid, CBS* params, CBS* key, CBS* /*pubkey*/) {
    pqdsa_key* record = select_set(out, oid, params);
    if (record == nullptr) return 0;
    CBS seed, expanded;
    switch (evp_pq_read_private(key, &seed, &expanded)) {
    case pq_private_form::seed: return pqdsa_key_set_seed(record, &seed);
    case pq_private_form::expanded: return pqdsa_key_set_private(record, &expanded);
    case pq_private_form::seed_and_expanded: return pqdsa_key_set_seed_and_private(record, &seed, &expanded);
    case pq_private_form::malformed: break;
    }
    put_error(evp_reason::DECODE_ERROR);
    return 0;
}

int pqdsa_encode_public(CBB* out, const EVP_PKEY* key) {
    const pqdsa_key* record = record_of(key);
    if (record == nullptr || record->params == nullptr) {
        put_error(pqdsa_reason::NO_PARAMETERS_SET);
        return 0;
    }
    if (record->public_key == nullptr) {
        put_error(pqdsa_reason::MISSING_PUBLIC_KEY_OR_SEED);
        return 0;
    }
    const pqdsa_params* params = record->params;
    if (!evp_marshal_spki(out, params->oid, params->oid_len, nullptr, 0, record->public_key, params->public_key_len)) {
        put_error(pqdsa_reason::ENCODE_ERROR);
        return 0;
    }
    return 1;
}

// Only the seed form is written: a key known by its expanded private key alone has no PKCS#8 form.
int pqdsa_encode_private(CBB* out, const EVP_PKEY* key) {
    const pqdsa_key* record = record_of(key);
    if (record == nullptr || record->params == nullptr) {
        put_error(pqdsa_reason::NO_PARAMETERS_SET);
        return 0;
    }
    if (record->seed == nullptr) {
        put_error(pqdsa_reason::NOT_A_PRIVATE_KEY);
        return 0;
    }
    const pqdsa_params* params = record->params;
    return evp_pq_marshal_private(out, params->oid, params->oid_len, SEED_TAG, record->seed, params->keygen_seed_len);
}

int pqdsa_compare_public(const EVP_PKEY* a, const EVP_PKEY* b) {
    if (a == nullptr || b == nullptr || a->key_data == nullptr || b->key_data == nullptr) return -2;
    const pqdsa_key* x = record_of(a);
    const pqdsa_key* y = record_of(b);
    return evp_pq_compare_public(x->params, x->public_key, y->params, y->public_key,
                                 x->params == nullptr ? 0 : x->params->public_key_len);
}

enum class part { public_key, private_key, seed };

// Raw access to one part: with `out` NULL its length, else a copy into a buffer large enough.
int get_raw(const EVP_PKEY* key, std::uint8_t* out, std::size_t* length, part which) {
    if (key == nullptr || length == nullptr) {
        QEL_LC_PUT_ERROR(lib::COMMON, reason::NULL_ARGUMENT);
        return 0;
    }
    const pqdsa_key* record = record_of(key);
    if (record == nullptr || record->params == nullptr) {
        put_error(pqdsa_reason::NO_PARAMETERS_SET);
        return 0;
    }
    const pqdsa_params* params = record->params;
    const std::uint8_t* source = nullptr;
    std::size_t size = 0;
    switch (which) {
    case part::public_key:
        if (record->public_key == nullptr) {
            put_error(pqdsa_reason::MISSING_PUBLIC_KEY_OR_SEED);
            return 0;
        }
        source = record->public_key;
        size = params->public_key_len;
        break;
    case part::private_key:
    case part::seed:
        if (record->private_key == nullptr) {
            put_error(pqdsa_reason::NOT_A_PRIVATE_KEY);
            return 0;
        }
        if (which == part::seed && record->seed == nullptr) {
            put_error(pqdsa_reason::MISSING_PUBLIC_KEY_OR_SEED);
            return 0;
        }
        source = which == part::seed ? record->seed : record->private_key;
        size = which == part::seed ? params->keygen_seed_len : params->private_key_len;
        break;
    }
    return evp_pq_copy_out(source, size, out, length);
}

int pqdsa_get_raw_public(const EVP_PKEY* key, std::uint8_t* out, std::size_t* length) {
    return get_raw(key, out, length, part::public_key);
}

int pqdsa_get_raw_private(const EVP_PKEY* key, std::uint8_t* out, std::size_t* length) {
    return get_raw(key, out, length, part::private_key);
}

int pqdsa_get_private_seed(const EVP_PKEY* key, std::uint8_t* out, std::size_t* length) {
    return get_raw(key, out, length, part::seed);
}

const pqdsa_params* params_or_error(const EVP_PKEY* key) {
    const pqdsa_key* record = record_of(key);
    if (record == nullptr || record->params == nullptr) {
        put_error(pqdsa_reason::NO_PARAMETERS_SET);
        return nullptr;
    }
    return record->params;
}

int pqdsa_max_output_size(const EVP_PKEY* key) {
    const pqdsa_params* params = params_or_error(key);
    return params == nullptr ? 0 : static_cast<int>(params->signature_len);
}

int pqdsa_bits(const EVP_PKEY* key) {
    const pqdsa_params* params = params_or_error(key);
    return params == nullptr ? 0 : static_cast<int>(8 * params->public_key_len);
}

void pqdsa_free_key(EVP_PKEY* key) {
    pqdsa_key_free(static_cast<pqdsa_key*>(key->key_data));
    key->key_data = nullptr;
}

}  // namespace

// The row's OID is the arc of the three sets' OIDs, which no key carries; a key's own OID finds
// the row through the object table.
const evp_pkey_asn1_method pqdsa_asn1_meth = {
    .key_type_id = evp_pkey_type::PQDSA,
    .oid = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03},
    .oid_len = 8,
    .pem_str = "PQ DSA",
    .info = "QEL-LC PQ DSA method",
    .decode_public_der = pqdsa_decode_public,
    .encode_public_der = pqdsa_encode_public,
    .compare_public = pqdsa_compare_public,
    .decode_private_der = pqdsa_decode_private,
    .encode_private_der = pqdsa_encode_private,
    .get_raw_private = pqdsa_get_raw_private,
    .get_raw_public = pqdsa_get_raw_public,
    .get_private_seed = pqdsa_get_private_seed,
    .max_output_size = pqdsa_max_output_size,
    .bits = pqdsa_bits,
    .free_key = pqdsa_free_key,
};

}  // namespace qel::lc
