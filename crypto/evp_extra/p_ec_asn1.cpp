// The EC row of the key-type table: EC keys in SubjectPublicKeyInfo and PKCS#8 with id-ecPublicKey
// and the curve's OID (or explicit parameters of a built-in curve) as algorithm parameters.

#include "crypto/bytestring/bytestring.h"
#include "crypto/ec_extra/ec_asn1.h"
#include "crypto/fipsmodule/ecdsa/ecdsa.h"
#include "crypto/fipsmodule/evp/internal.h"
#include "crypto/internal.h"

namespace qel::lc {

namespace {

// id-ecPublicKey 1.2.840.10045.2.1
constexpr std::uint8_t EC_OID[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01};

// Gives read-only access to the stored key. The non-const casts appear only where a function
// writes to key_data.
const EC_KEY* ec_of(const EVP_PKEY* key) { return static_cast<const EC_KEY*>(key->key_data); }

// Records an EVP error with the given reason and returns 0, so failures can be returned in one
// step.
int put(int reason_number) {
    QEL_LC_PUT_ERROR(lib::EVP, reason_number);
    return 0;
}

/** The algorithm parameters: whole ECParameters and nothing after them. */
const EC_GROUP* parse_params(CBS* params, int* kind) {
    // Fills *kind, which callers use to mark explicit parameters. Trailing bytes are refused, and
    // the error is recorded here, so callers just return 0.
    const EC_GROUP* group = ec_parse_parameters(params, kind);
    if (group == nullptr || cbs_remaining_len(params) != 0) {
        put(evp_reason::DECODE_ERROR);
        return nullptr;
    }
    return group;
}

// Finds the EC row in the method table by type rather than naming ec_asn1_meth, then installs it
// with the key.
void bind(EVP_PKEY* out, EC_KEY* ec) {
    evp_pkey_install_method(out, evp_pkey_asn1_find(evp_pkey_asn1_methods(), evp_pkey_type::EC), ec);
}

// The whole key view is taken as the point's octets, so there is no length prefix or wrapper. The
// group comes from the algorithm parameters.
int ec_decode_public(EVP_PKEY* out, CBS* /*oid*/, CBS* params, CBS* key) {
    int kind = 0;
    const EC_GROUP* group = parse_params(params, &kind);
    if (group == nullptr) return 0;
    EC_KEY* ec = ec_key_new();
    // A point is made only when the key was allocated, so one null test on the point covers both
    // allocations.
    ec_point* point = ec != nullptr ? ec_point_new(group) : nullptr;
    const int ok = point != nullptr && EC_KEY_set_group(ec, group) &&
                   ec_point_from_bytes(group, point, cbs_data_ptr(key), cbs_remaining_len(key), nullptr) &&
                   ec_key_set_public_key(ec, point);
    // The temporary point is freed on both paths.
    ec_point_free(point);
    if (!ok) {
        ec_key_free(ec);
        return put(evp_reason::DECODE_ERROR);
    }
    // The key records whether its curve came as explicit parameters rather than a named OID. This
    // is set only on success.
    ec->decoded_from_explicit_params = kind == EC_PARAMS_EXPLICIT ? 1 : 0;
    bind(out, ec);
    return 1;
}

/** The DER of the curve's OID, for the algorithm identifier. */
int curve_oid_der(const EC_GROUP* group, std::uint8_t** out, std::size_t* out_len) {
    // The builder is zeroed before init so CBB_cleanup can run on the failure path. On success,
    // the caller owns *out and must release it with OPENSSL_free.
    CBB cbb;
    cbb_zero(&cbb);
    if (!cbb_init_growable(&cbb, 16) || !ec_marshal_curve_oid(&cbb, group) || !cbb_finish_buffer(&cbb, out, out_len)) {
        CBB_cleanup(&cbb);
        return 0;
    }
    return 1;
}

int ec_encode_public(CBB* out, const EVP_PKEY* key) {
    const EC_KEY* ec = ec_of(key);
    const EC_GROUP* group = ec != nullptr ? ec_key_get0_group(ec) : nullptr;
    const ec_point* pub = ec != nullptr ? ec_key_get0_public_key(ec) : nullptr;
    if (group == nullptr || pub == nullptr) return put(evp_reason::ENCODE_ERROR);
    std::uint8_t* params = nullptr;
    std::size_t params_len = 0;
    // Sized for the uncompressed form: one prefix byte plus two coordinates of at most
    // EC_MAX_BYTES each. For a 32-byte field, that is 1 + 2*32 = 65 bytes.
    std::uint8_t point[1 + 2 * EC_MAX_BYTES];
    // A return of 0 means the conversion failed, and it stops the chain below.
    const std::size_t point_len = ec_point_to_oct(group, pub, POINT_CONVERSION_UNCOMPRESSED, point, sizeof(point));
    const int ok = point_len != 0 && curve_oid_der(group, &params, &params_len) &&
                   evp_marshal_spki(out, EC_OID, sizeof(EC_OID), params, params_len, point, point_len);
    // Freed whether or not encoding succeeded. It is still nullptr when curve_oid_der was never
    // reached.
    OPENSSL_free(params);
    return ok ? 1 : put(evp_reason::ENCODE_ERROR);
}

// Returns -2 when a key or either public point is missing. The points are compared in y's group.
int ec_compare_public(const EVP_PKEY* a, const EVP_PKEY* b) {
    const EC_KEY* x = ec_of(a);
    const EC_KEY* y = ec_of(b);
    if (x == nullptr || y == nullptr || ec_key_get0_group(y) == nullptr || ec_key_get0_public_key(x) == nullptr ||
        ec_key_get0_public_key(y) == nullptr) {
        return -2;
    }
    // ec_point_cmp gives 0 for equal and 1 for different, which map to 1 and 0. Any other result
    // is an error and becomes -2.
    switch (ec_point_cmp(ec_key_get0_group(y), ec_key_get0_public_key(x), ec_key_get0_public_key(y))) {
    case 0: return 1;
    case 1: return 0;
    default: return -2;
    }
}

int ec_decode_private(EVP_PKEY* out, CBS* /*oid*/, CBS* params, CBS* key, CBS* pubkey) {
    // The public key lives inside the ECPrivateKey, never beside it.
    if (pubkey != nullptr) return put(evp_reason::DECODE_ERROR);
    int kind = 0;
    const EC_GROUP* group = parse_params(params, &kind);
    if (group == nullptr) return 0;
    // The ECPrivateKey is parsed against the group from the algorithm identifier, and it must fill
    // the key view.
    EC_KEY* ec = ec_parse_private_key(key, group);
    if (ec == nullptr || cbs_remaining_len(key) != 0) {
        ec_key_free(ec);
        return put(evp_reason::DECODE_ERROR);
    }
    ec->decoded_from_explicit_params = kind == EC_PARAMS_EXPLICIT ? 1 : 0;
    bind(out, ec);
    return 1;
}

int ec_encode_private(CBB* out, const EVP_PKEY* key) {
    const EC_KEY* ec = ec_of(key);
    if (ec == nullptr || ec_key_get0_group(ec) == nullptr) return put(evp_reason::ENCODE_ERROR);
    std::uint8_t* params = nullptr;
    std::size_t params_len = 0;
    std::uint8_t* der = nullptr;
    std::size_t der_len = 0;
    CBB inner;
    cbb_zero(&inner);
    // The parameters sit in the algorithm identifier, not again in the ECPrivateKey.
    int ok = curve_oid_der(ec_key_get0_group(ec), &params, &params_len) && cbb_init_growable(&inner, 128) &&
             ec_marshal_private_key(&inner, ec, ec_key_get_enc_flags(ec) | EC_PKEY_NO_PARAMETERS) &&
             cbb_finish_buffer(&inner, &der, &der_len);
    // On success, cbb_finish_buffer has moved the bytes into `der`, so the inner builder is
    // cleaned only on failure.
    if (!ok) CBB_cleanup(&inner);
    ok = ok && evp_marshal_pkcs8(out, EC_OID, sizeof(EC_OID), params, params_len, der, der_len, nullptr, 0);
    // `der` holds the private scalar, so it is wiped before being freed.
    if (der != nullptr) mem_cleanse(der, der_len);
    OPENSSL_free(der);
    OPENSSL_free(params);
    return ok ? 1 : put(evp_reason::ENCODE_ERROR);
}

int ec_is_opaque(const EVP_PKEY* key) { return ec_of(key) != nullptr && ec_key_is_opaque(ec_of(key)); }

int ec_max_output_size(const EVP_PKEY* key) { return static_cast<int>(ecdsa_max_der_signature_len(ec_of(key))); }

// Size is the bit length of the group order, not of the field. A missing key or group returns 0
// after err_clear_queue.
int ec_bits(const EVP_PKEY* key) {
    const EC_KEY* ec = ec_of(key);
    if (ec == nullptr || ec_key_get0_group(ec) == nullptr) {
        err_clear_queue();
        return 0;
    }
    return ec_group_order_bits(ec_key_get0_group(ec));
}

int ec_params_missing(const EVP_PKEY* key) { return ec_of(key) == nullptr || ec_key_get0_group(ec_of(key)) == nullptr; }

// Only the group is copied. When `to` has no key, the new EC_KEY is stored in to->key_data before
// EC_KEY_set_group runs, so it remains attached if that call fails.
int ec_copy_params(EVP_PKEY* to, const EVP_PKEY* from) {
    const EC_KEY* source = ec_of(from);
    if (source == nullptr) return put(evp_reason::NO_KEY_SET);
    if (ec_key_get0_group(source) == nullptr) return put(evp_reason::MISSING_PARAMETERS);
    auto* dest = static_cast<EC_KEY*>(to->key_data);
    if (dest == nullptr) {
        dest = ec_key_new();
        if (dest == nullptr) return 0;
        to->key_data = dest;
    }
    return EC_KEY_set_group(dest, ec_key_get0_group(source));
}

// Returns -2 when either key or group is missing. Otherwise it returns 1 only when ec_group_cmp
// reports 0.
int ec_compare_params(const EVP_PKEY* a, const EVP_PKEY* b) {
    const EC_KEY* x = ec_of(a);
    const EC_KEY* y = ec_of(b);
    if (x == nullptr || y == nullptr || ec_key_get0_group(x) == nullptr || ec_key_get0_group(y) == nullptr) return -2;
    return ec_group_cmp(ec_key_get0_group(x), ec_key_get0_group(y)) == 0 ? 1 : 0;
}

void ec_free_key(EVP_PKEY* key) {
    ec_key_free(static_cast<EC_KEY*>(key->key_data));
    key->key_data = nullptr;
}

}  // namespace

// .oid_len is the literal 7, which matches sizeof(EC_OID) and must follow it if the OID changes.
const evp_pkey_asn1_method ec_asn1_meth = {
    .key_type_id = evp_pkey_type::EC,
    .oid = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01},
    .oid_len = 7,
    .pem_str = "EC",
    .info = "OpenSSL EC algorithm",
    .decode_public_der = ec_decode_public,
    .encode_public_der = ec_encode_public,
    .compare_public = ec_compare_public,
    .decode_private_der = ec_decode_private,
    .encode_private_der = ec_encode_private,
    .is_opaque = ec_is_opaque,
    .max_output_size = ec_max_output_size,
    .bits = ec_bits,
    .params_missing = ec_params_missing,
    .copy_params = ec_copy_params,
    .compare_params = ec_compare_params,
    .free_key = ec_free_key,
};

// Goes through the generic evp_pkey_assign with the EC type, instead of installing the row
// directly as bind does.
int evp_pkey_assign_ec_key(EVP_PKEY* key, EC_KEY* ec) { return evp_pkey_assign(key, evp_pkey_type::EC, ec); }

// Unlike the DSA and DH getters, a wrong or null key records EXPECTING_AN_EC_KEY.
EC_KEY* evp_pkey_get0_ec_key(const EVP_PKEY* key) {
    if (key == nullptr || key->key_type_id != evp_pkey_type::EC) {
        QEL_LC_PUT_ERROR(lib::EVP, evp_reason::EXPECTING_AN_EC_KEY);
        return nullptr;
    }
    return static_cast<EC_KEY*>(key->key_data);
}

}  // namespace qel::lc
