// The RSA and RSA-PSS rows of the key-type table: RSAPublicKey and RSAPrivateKey inside
// SubjectPublicKeyInfo and PKCS#8, and the RSASSA-PSS parameters an RSA-PSS key carries.

#include "crypto/bytestring/bytestring.h"
#include "crypto/fipsmodule/evp/internal.h"
#include "crypto/internal.h"
#include "qel_lc/rsa.h"

namespace qel::lc {

namespace {

// rsaEncryption 1.2.840.113549.1.1.1; RSASSA-PSS is 1.2.840.113549.1.1.10.
constexpr std::uint8_t RSA_OID[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};
// Both encoders below write these as the AlgorithmIdentifier parameters after RSA_OID. On input,
// rsa_decode_private requires exactly one empty NULL in this place, while rsa_decode_public does
// not look at it.
constexpr std::uint8_t NULL_PARAMS[] = {0x05, 0x00};

// Casts key_data without checking the key type. The functions of both rows below call this only on
// keys whose key_data was set to an RSA* by evp_pkey_install_method.
const RSA* rsa_of(const EVP_PKEY* key) { return static_cast<const RSA*>(key->key_data); }

// Pushes DECODE_ERROR and returns 0, so each decoder can fail with a single `return
// decode_error();`.
int decode_error() {
    QEL_LC_PUT_ERROR(lib::EVP, evp_reason::DECODE_ERROR);
    return 0;
}

/** One whole RSAPublicKey (or RSAPrivateKey) in `key`, nothing after it. */
RSA* parse_whole(CBS* key, RSA* (*parse)(CBS*)) {
    // `parse` advances `key` past the element it reads. Any bytes left after that element reject
    // the input, and the freshly parsed RSA is freed, so a non-null result belongs to the caller.
    // No error is pushed here; every caller pushes DECODE_ERROR itself.
    RSA* rsa = parse(key);
    if (rsa == nullptr) return nullptr;
    if (cbs_remaining_len(key) != 0) {
        rsa_free(rsa);
        return nullptr;
    }
    return rsa;
}

int rsa_decode_public(EVP_PKEY* out, CBS* /*oid*/, CBS* /*params*/, CBS* key) {
    // The parameters of rsaEncryption are not examined: some encoders leave out the NULL.
    RSA* rsa = parse_whole(key, rsa_parse_public_key);
    if (rsa == nullptr) return decode_error();
    // Looks up the RSA row in the built-in table and installs it on `out` with `rsa` as its key
    // data, so `out` now owns the RSA.
    evp_pkey_install_method(out, evp_pkey_asn1_find(evp_pkey_asn1_methods(), evp_pkey_type::RSA), rsa);
    return 1;
}

int rsa_decode_private(EVP_PKEY* out, CBS* /*oid*/, CBS* params, CBS* key, CBS* pubkey) {
    CBS null_value;
    // A PKCS#8 key that carries a public key is refused for plain RSA. The parameters must be one
    // NULL with empty contents and nothing after it.
    if (pubkey != nullptr || !cbs_get_asn1(params, &null_value, CBS_ASN1_NULL) || cbs_remaining_len(&null_value) != 0 ||
        cbs_remaining_len(params) != 0) {
        return decode_error();
    }
    RSA* rsa = parse_whole(key, rsa_parse_private_key);
    if (rsa == nullptr) return decode_error();
    evp_pkey_install_method(out, evp_pkey_asn1_find(evp_pkey_asn1_methods(), evp_pkey_type::RSA), rsa);
    return 1;
}

/** An RSA-PSS key: its parameters first, then the key; the parameters go with the key. */
int rsa_pss_decode(EVP_PKEY* out, CBS* params, CBS* key, RSA* (*parse)(CBS*)) {
    rsa_pss_params* pss = nullptr;
    // The parameters are parsed before the key. If the key then fails to parse, `pss` is freed
    // here, because no RSA holds it yet.
    if (!rsa_pss_params_parse(params, &pss)) return decode_error();
    RSA* rsa = parse_whole(key, parse);
    if (rsa == nullptr) {
        rsa_pss_params_free(pss);
        return decode_error();
    }
    // From here on the PSS parameters are reached only through the RSA, which the installed
    // RSA-PSS row owns.
    rsa->pss_params = pss;
    evp_pkey_install_method(out, evp_pkey_asn1_find(evp_pkey_asn1_methods(), evp_pkey_type::RSA_PSS), rsa);
    return 1;
}

int rsa_pss_decode_public(EVP_PKEY* out, CBS* /*oid*/, CBS* params, CBS* key) {
    return rsa_pss_decode(out, params, key, rsa_parse_public_key);
}

// Unlike rsa_decode_private, this ignores a public key carried in the PKCS#8 and accepts it.
int rsa_pss_decode_private(EVP_PKEY* out, CBS* /*oid*/, CBS* params, CBS* key, CBS* /*pubkey*/) {
    return rsa_pss_decode(out, params, key, rsa_parse_private_key);
}

/** Runs `write` into a growable builder and hands out its bytes. */
int encode_inner(std::uint8_t** out, std::size_t* out_len, const RSA* rsa, int (*write)(CBB*, const RSA*)) {
    CBB cbb;
    // Zeroing first makes CBB_cleanup on the failure path valid even when cbb_init_growable itself
    // failed. On success the finished buffer passes to the caller, and both callers release it
    // with OPENSSL_free.
    cbb_zero(&cbb);
    if (!cbb_init_growable(&cbb, 0) || !write(&cbb, rsa) || !cbb_finish_buffer(&cbb, out, out_len)) {
        CBB_cleanup(&cbb);
        return 0;
    }
    return 1;
}

int rsa_encode_public(CBB* out, const EVP_PKEY* key) {
    std::uint8_t* der = nullptr;
    std::size_t der_len = 0;
    // The RSAPublicKey DER is built into a temporary buffer, then wrapped in a
    // SubjectPublicKeyInfo with RSA_OID and NULL_PARAMS. The buffer is freed whether or not this
    // succeeds.
    const int ok = encode_inner(&der, &der_len, rsa_of(key), rsa_public_key_to_der) &&
                   evp_marshal_spki(out, RSA_OID, sizeof(RSA_OID), NULL_PARAMS, sizeof(NULL_PARAMS), der, der_len);
    OPENSSL_free(der);
    if (!ok) QEL_LC_PUT_ERROR(lib::EVP, evp_reason::ENCODE_ERROR);
    return ok;
}

int rsa_encode_private(CBB* out, const EVP_PKEY* key) {
    std::uint8_t* der = nullptr;
    std::size_t der_len = 0;
    const int ok =
        encode_inner(&der, &der_len, rsa_of(key), rsa_private_key_to_der) &&
        evp_marshal_pkcs8(out, RSA_OID, sizeof(RSA_OID), NULL_PARAMS, sizeof(NULL_PARAMS), der, der_len, nullptr, 0);
    // The buffer holds the private key in DER, so it is wiped before it is freed. When
    // encode_inner failed it may still be null, and then there is nothing to wipe.
    if (der != nullptr) mem_cleanse(der, der_len);
    OPENSSL_free(der);
    if (!ok) QEL_LC_PUT_ERROR(lib::EVP, evp_reason::ENCODE_ERROR);
    return ok;
}

int rsa_compare_public(const EVP_PKEY* a, const EVP_PKEY* b) {
    const RSA* x = rsa_of(a);
    const RSA* y = rsa_of(b);
    // A key missing its modulus or exponent compares unequal to everything, itself included. Only
    // n and e are compared, so PSS parameters never affect the result.
    if (x == nullptr || y == nullptr || x->n == nullptr || y->n == nullptr || x->e == nullptr || y->e == nullptr) {
        return 0;
    }
    return BN_cmp(x->n, y->n) == 0 && BN_cmp(x->e, y->e) == 0 ? 1 : 0;
}

int rsa_is_opaque(const EVP_PKEY* key) { return rsa_method_is_opaque(rsa_of(key)); }
int rsa_max_output_size(const EVP_PKEY* key) { return static_cast<int>(RSA_size(rsa_of(key))); }
int rsa_bits(const EVP_PKEY* key) { return static_cast<int>(rsa_modulus_bits(rsa_of(key))); }

void rsa_free_key(EVP_PKEY* key) {
    // key_data is cleared after freeing so the EVP_PKEY no longer points at the freed RSA.
    rsa_free(static_cast<RSA*>(key->key_data));
    key->key_data = nullptr;
}

}  // namespace

// The row for plain rsaEncryption. Its OID bytes match RSA_OID, which the encoders write.
const evp_pkey_asn1_method rsa_asn1_meth = {
    .key_type_id = evp_pkey_type::RSA,
    .oid = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01},
    .oid_len = 9,
    .pem_str = "RSA",
    .info = "OpenSSL RSA method",
    .decode_public_der = rsa_decode_public,
    .encode_public_der = rsa_encode_public,
    .compare_public = rsa_compare_public,
    .decode_private_der = rsa_decode_private,
    .encode_private_der = rsa_encode_private,
    .is_opaque = rsa_is_opaque,
    .max_output_size = rsa_max_output_size,
    .bits = rsa_bits,
    .free_key = rsa_free_key,
};

// Shares compare, size and free with the RSA row; its decoders attach the RSASSA-PSS parameters.
// Its encoder slots are not set.
const evp_pkey_asn1_method rsa_pss_asn1_meth = {
    .key_type_id = evp_pkey_type::RSA_PSS,
    .oid = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0a},
    .oid_len = 9,
    .pem_str = "RSA-PSS",
    .info = "OpenSSL RSA-PSS method",
    .decode_public_der = rsa_pss_decode_public,
    .compare_public = rsa_compare_public,
    .decode_private_der = rsa_pss_decode_private,
    .is_opaque = rsa_is_opaque,
    .max_output_size = rsa_max_output_size,
    .bits = rsa_bits,
    .free_key = rsa_free_key,
};

}  // namespace qel::lc
