// Key objects: a reference-counted container of one key type's material, every type-specific act
// dispatched through the type's row of the key-type table.

#include <array>

#include "crypto/fipsmodule/evp/internal.h"
#include "crypto/internal.h"

namespace qel::lc {

namespace {

// The built-in key types in lookup order: RSA, RSA-PSS, EC, DSA, Ed25519, X25519, ML-DSA, KEM, HMAC,
// DH, Ed25519ph. A type is listed once its row exists; the others are absent so that every request
// for them fails as unknown instead of reaching a stub.
constexpr std::array<const evp_pkey_asn1_method*, 11> BUILT_IN_KEY_TYPES = {
    &rsa_asn1_meth,   &rsa_pss_asn1_meth, &ec_asn1_meth,   &dsa_asn1_meth, &ed25519_asn1_meth,   &x25519_asn1_meth,
    &pqdsa_asn1_meth, &kem_asn1_meth,     &hmac_asn1_meth, &dh_asn1_meth,  &ed25519ph_asn1_meth,
};

// The type's free hook runs only when both the row and the hook exist. key_data is cleared in
// every case, so nothing that runs later sees the old material.
void free_material(EVP_PKEY* key) {
    if (key->key_type != nullptr && key->key_type->free_key != nullptr) key->key_type->free_key(key);
    key->key_data = nullptr;
}

}  // namespace

evp_pkey_asn1_list evp_pkey_asn1_methods() { return BUILT_IN_KEY_TYPES; }

// A linear search that returns the first row with the id, or nullptr for an unknown id, for the
// callers to report.
const evp_pkey_asn1_method* evp_pkey_asn1_find(evp_pkey_asn1_list rows, int type_id) {
    for (const evp_pkey_asn1_method* row : rows) {
        if (row->key_type_id == type_id) return row;
    }
    return nullptr;
}

EVP_PKEY* evp_pkey_new() {
    // The zeroed allocation leaves the type, material and id empty. The single reference belongs
    // to the caller.
    auto* key = static_cast<EVP_PKEY*>(mem_zalloc(sizeof(EVP_PKEY)));
    if (key == nullptr) return nullptr;
    key->ref_count = 1;
    return key;
}

void evp_pkey_free(EVP_PKEY* key) {
    // Null is ignored. Only the call that drops the last reference frees the material and the
    // object.
    if (key == nullptr || !refcount_decrement_is_zero(&key->ref_count)) return;
    free_material(key);
    key->key_type_id = 0;
    key->key_type = nullptr;
    OPENSSL_free(key);
}

int evp_pkey_up_ref(EVP_PKEY* key) {
    refcount_increment(&key->ref_count);
    // Always returns 1.
    return 1;
}

int evp_pkey_id(const EVP_PKEY* key) { return key->key_type_id; }

int evp_pkey_size(const EVP_PKEY* key) {
    if (key == nullptr || key->key_type == nullptr || key->key_type->max_output_size == nullptr) return 0;
    return key->key_type->max_output_size(key);
}

int evp_pkey_bits(const EVP_PKEY* key) {
    if (key == nullptr || key->key_type == nullptr || key->key_type->bits == nullptr) return 0;
    return key->key_type->bits(key);
}

int evp_pkey_params_missing(const EVP_PKEY* key) {
    // A key with no type, or whose type has no hook, counts as having its parameters, 0.
    if (key->key_type == nullptr || key->key_type->params_missing == nullptr) return 0;
    return key->key_type->params_missing(key);
}

// Any previous material is freed before the new row and material go in, so the key takes over
// material that its row's free hook will later release. A null row leaves id 0.
void evp_pkey_install_method(EVP_PKEY* key, const evp_pkey_asn1_method* row, void* material) {
    free_material(key);
    key->key_type = row;
    key->key_type_id = row == nullptr ? 0 : row->key_type_id;
    key->key_data = material;
}

int evp_pkey_set_type_in(evp_pkey_asn1_list rows, EVP_PKEY* key, int type_id) {
    // A key holding material is emptied first. A key with a type but no material keeps that type
    // when the lookup fails. A null key only asks whether the type is supported.
    if (key != nullptr && key->key_data != nullptr) evp_pkey_install_method(key, nullptr, nullptr);
    const evp_pkey_asn1_method* row = evp_pkey_asn1_find(rows, type_id);
    if (row == nullptr) {
        QEL_LC_PUT_ERROR(lib::EVP, evp_reason::UNSUPPORTED_ALGORITHM);
        err_attach_formatted_text("algorithm %d", type_id);
        return 0;
    }
    if (key != nullptr) evp_pkey_install_method(key, row, nullptr);
    return 1;
}

int evp_pkey_set_type(EVP_PKEY* key, int type_id) {
    return evp_pkey_set_type_in(evp_pkey_asn1_methods(), key, type_id);
}

int evp_pkey_assign(EVP_PKEY* key, int type_id, void* material) {
    // RSA, DH, DSA and EC keys come with typed assignments of their own once those types exist;
    // until then they are unknown here like any other absent type.
    if (!evp_pkey_set_type(key, type_id)) return 0;
    // The material goes in after the type is set. Null material returns 0 but leaves the type
    // installed.
    key->key_data = material;
    return material != nullptr ? 1 : 0;
}

EVP_PKEY* evp_pkey_new_raw_public_key(int type_id, void* /*unused*/, const std::uint8_t* in, std::size_t length) {
    // Only Ed25519, Ed25519ph and X25519 are accepted, checked before anything is allocated. Every
    // later failure frees the new key.
    if (type_id != evp_pkey_type::ED25519 && type_id != evp_pkey_type::ED25519PH && type_id != evp_pkey_type::X25519) {
        QEL_LC_PUT_ERROR(lib::EVP, evp_reason::UNSUPPORTED_ALGORITHM);
        return nullptr;
    }
    EVP_PKEY* key = evp_pkey_new();
    if (key == nullptr) return nullptr;
    if (!evp_pkey_set_type(key, type_id)) {
        evp_pkey_free(key);
        return nullptr;
    }
    if (key->key_type->set_raw_public == nullptr) {
        QEL_LC_PUT_ERROR(lib::EVP, evp_reason::OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
        evp_pkey_free(key);
        return nullptr;
    }
    if (!key->key_type->set_raw_public(key, in, length)) {
        evp_pkey_free(key);
        return nullptr;
    }
    return key;
}

int evp_pkey_get_raw_public_key(const EVP_PKEY* key, std::uint8_t* out, std::size_t* length) {
    if (key == nullptr || key->key_type == nullptr || key->key_type->get_raw_public == nullptr) {
        QEL_LC_PUT_ERROR(lib::EVP, evp_reason::OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
        return 0;
    }
    return key->key_type->get_raw_public(key, out, length);
}

int evp_pkey_cmp_parameters(const EVP_PKEY* a, const EVP_PKEY* b) {
    // -1 means different types, -2 means the type cannot compare, and otherwise the type's own
    // answer is returned.
    if (a->key_type_id != b->key_type_id) return -1;
    if (a->key_type == nullptr || a->key_type->compare_params == nullptr) return -2;
    return a->key_type->compare_params(a, b);
}

int evp_pkey_copy_parameters(EVP_PKEY* to, const EVP_PKEY* from) {
    // A typeless destination takes the source's row without material. A typed destination must
    // match the source's type.
    if (to->key_type == nullptr) {
        evp_pkey_install_method(to, from->key_type, nullptr);
    } else if (to->key_type_id != from->key_type_id) {
        QEL_LC_PUT_ERROR(lib::EVP, evp_reason::DIFFERENT_KEY_TYPES);
        return 0;
    }
    if (evp_pkey_params_missing(from)) {
        QEL_LC_PUT_ERROR(lib::EVP, evp_reason::MISSING_PARAMETERS);
        return 0;
    }
    // Parameters missing at the destination are copied through the source's hook. Otherwise they
    // must already be equal, with a comparison result of 1.
    if (evp_pkey_params_missing(to)) {
        if (from->key_type->copy_params == nullptr) return 0;
        return from->key_type->copy_params(to, from);
    }
    if (evp_pkey_cmp_parameters(to, from) == 1) return 1;
    QEL_LC_PUT_ERROR(lib::EVP, evp_reason::DIFFERENT_PARAMETERS);
    return 0;
}

}  // namespace qel::lc
