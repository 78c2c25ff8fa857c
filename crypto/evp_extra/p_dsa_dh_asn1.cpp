// The key-type rows of DSA (1.2.840.10040.4.1: Dss-Parms as algorithm parameters, the public or
// private value as one INTEGER) and Diffie-Hellman (dhKeyAgreement, 1.2.840.113549.1.3.1:
// DHParameter as algorithm parameters, public keys only).

#include "crypto/bn_extra/bn_extra.h"
#include "crypto/bytestring/bytestring.h"
#include "crypto/fipsmodule/dh/dh.h"
#include "crypto/fipsmodule/dsa/dsa.h"
#include "crypto/fipsmodule/evp/internal.h"
#include "crypto/internal.h"

namespace qel::lc {

namespace {

constexpr std::uint8_t DSA_OID[] = {0x2a, 0x86, 0x48, 0xce, 0x38, 0x04, 0x01};
constexpr std::uint8_t DH_OID[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x03, 0x01};

// Records an EVP decode error and returns 0, so a decoder can fail with one `return
// decode_error();`.
int decode_error() {
    QEL_LC_PUT_ERROR(lib::EVP, evp_reason::DECODE_ERROR);
    return 0;
}

// Records an EVP encode error and returns 0, so an encoder can fail in one step.
int encode_error() {
    QEL_LC_PUT_ERROR(lib::EVP, evp_reason::ENCODE_ERROR);
    return 0;
}

/** A top-level builder's bytes, freed (and wiped) with it. */
class der_buffer {
public:
    // Starts with room for 64 bytes. A failed init is kept in ok_, so cbb() then yields nullptr
    // and finish() yields false, instead of handing out a builder that was never set up.
    der_buffer() { ok_ = cbb_init_growable(&cbb_, 64) != 0; }
    ~der_buffer() { CBB_cleanup(&cbb_); }
    der_buffer(const der_buffer&) = delete;
    der_buffer& operator=(const der_buffer&) = delete;

    // Callers must check for nullptr before writing. integer_der and the encoders below do this as
    // the first test of their conditions.
    CBB* cbb() { return ok_ ? &cbb_ : nullptr; }
    /** Closes open children; false when building failed. */
    bool finish() { return ok_ && CBB_flush(&cbb_) != 0; }
    // data() and size() point into this object's own buffer, so they are only meaningful after
    // finish() succeeds. They must be used before the der_buffer goes out of scope, which is why
    // each encoder calls its marshal function while both buffers are still alive.
    const std::uint8_t* data() const { return CBB_data(&cbb_); }
    std::size_t size() const { return CBB_len(&cbb_); }

private:
    // Value-initialised so the builder starts zeroed before cbb_init_growable runs.
    CBB cbb_{};
    bool ok_ = false;
};

/** Writes `value` as one INTEGER into `out`. */
bool integer_der(der_buffer* out, const bignum* value) {
    // The order matters: check the builder, write the unsigned DER INTEGER, then flush. A null
    // builder stops the chain before anything is written.
    return out->cbb() != nullptr && bn_marshal_der_unsigned(out->cbb(), value) && out->finish();
}

/** `value` must be one INTEGER with nothing after it; it goes into the empty `*slot`. */
bool parse_only_integer(CBS* key, bignum** slot) { return parse_integer(key, slot) && cbs_remaining_len(key) == 0; }

// ---------------------------------------------------------------------------------------------
// DSA

DSA* dsa_of(const EVP_PKEY* key) { return static_cast<DSA*>(key->key_data); }

/** Dss-Parms that fill the whole parameters field; absent parameters are refused. */
DSA* dsa_params_of(CBS* params) {
    // The Dss-Parms must use up the whole parameters view. Trailing bytes cause the freshly built
    // key to be freed and nullptr returned, just as a parse failure does.
    DSA* dsa = dsa_params_from_der(params);
    if (dsa != nullptr && cbs_remaining_len(params) != 0) {
        dsa_key_free(dsa);
        return nullptr;
    }
    return dsa;
}

// Builds the key from the parameters first, then parses the public INTEGER straight into
// dsa->pub_key. Any failure frees the whole DSA. On success, ownership passes to `out` through
// evp_pkey_assign_dsa.
int dsa_decode_public(EVP_PKEY* out, CBS* /*oid*/, CBS* params, CBS* key) {
    DSA* dsa = dsa_params_of(params);
    // parse_only_integer needs the key view to hold exactly one INTEGER and nothing more, so
    // trailing bytes after the public value are refused.
    if (dsa == nullptr || !parse_only_integer(key, &dsa->pub_key)) {
        dsa_key_free(dsa);
        return decode_error();
    }
    return evp_pkey_assign_dsa(out, dsa);
}

int dsa_encode_public(CBB* out, const EVP_PKEY* key) {
    const DSA* dsa = dsa_of(key);
    if (dsa == nullptr || dsa->pub_key == nullptr) return encode_error();
    der_buffer params;
    der_buffer value;
    // Parameters are optional on the public side. When any of p, q or g is absent, the algorithm
    // identifier is written without parameters (nullptr, 0) rather than failing.
    const bool has_params = dsa->p != nullptr && dsa->q != nullptr && dsa->g != nullptr;
    // Short-circuiting means the params builder is never touched when has_params is false. The
    // value builder's null check happens inside integer_der.
    if ((has_params && (params.cbb() == nullptr || !dsa_params_to_der(params.cbb(), dsa) || !params.finish())) ||
        !integer_der(&value, dsa->pub_key) ||
        !evp_marshal_spki(out, DSA_OID, sizeof(DSA_OID), has_params ? params.data() : nullptr,
                          has_params ? params.size() : 0, value.data(), value.size())) {
        return encode_error();
    }
    return 1;
}

// Returns 1 only when both keys hold a public value and BN_cmp finds them equal. Any missing piece
// gives 0, not -2, and the parameters are not compared here.
int dsa_compare_public(const EVP_PKEY* a, const EVP_PKEY* b) {
    const DSA* x = dsa_of(a);
    const DSA* y = dsa_of(b);
    return x != nullptr && y != nullptr && x->pub_key != nullptr && y->pub_key != nullptr &&
                   BN_cmp(x->pub_key, y->pub_key) == 0
               ? 1
               : 0;
}

// A public key beside the private one is refused. The private INTEGER is parsed into a key built
// from the parameters, and the components are validated before the public value is derived.
int dsa_decode_private(EVP_PKEY* out, CBS* /*oid*/, CBS* params, CBS* key, CBS* pubkey) {
    if (pubkey != nullptr) return decode_error();
    DSA* dsa = dsa_params_of(params);
    // Validation runs before the exponentiation below uses g, p and the private value.
    if (dsa == nullptr || !parse_only_integer(key, &dsa->priv_key) || !dsa_validate_components(dsa)) {
        dsa_key_free(dsa);
        return decode_error();
    }
    // Derives pub = g^priv mod p with the constant-time exponentiation, since the exponent is
    // secret. For example, p = 23, g = 5, priv = 6 gives 5^6 = 15625, and 15625 mod 23 = 8.
    BN_CTX* ctx = bn_ctx_new();
    // pub_key is attached to the DSA before the checks. If bn_new or the exponentiation fails,
    // dsa_key_free below releases it together with the rest.
    dsa->pub_key = bn_new();
    const bool ok = ctx != nullptr && dsa->pub_key != nullptr &&
                    BN_mod_exp_mont_consttime(dsa->pub_key, dsa->g, dsa->priv_key, dsa->p, ctx, nullptr);
    // The context is freed on both paths, before the result is inspected.
    BN_CTX_free(ctx);
    if (!ok) {
        dsa_key_free(dsa);
        return decode_error();
    }
    bn_trim_width(dsa->pub_key);
    return evp_pkey_assign_dsa(out, dsa);
}

// Unlike the public encoder, parameters are written unconditionally here, so a private key lacking
// p, q or g fails in dsa_params_to_der. No separate public key is passed to PKCS#8 (nullptr, 0).
int dsa_encode_private(CBB* out, const EVP_PKEY* key) {
    const DSA* dsa = dsa_of(key);
    if (dsa == nullptr || dsa->priv_key == nullptr) {
        QEL_LC_PUT_ERROR(lib::EVP, evp_reason::MISSING_PARAMETERS);
        return 0;
    }
    der_buffer params;
    der_buffer value;
    if (params.cbb() == nullptr || !dsa_params_to_der(params.cbb(), dsa) || !params.finish() ||
        !integer_der(&value, dsa->priv_key) ||
        !evp_marshal_pkcs8(out, DSA_OID, sizeof(DSA_OID), params.data(), params.size(), value.data(), value.size(),
                           nullptr, 0)) {
        return encode_error();
    }
    return 1;
}

// Reports the largest DER signature the key can produce, or 0 when there is no key.
int dsa_max_output_size(const EVP_PKEY* key) {
    const DSA* dsa = dsa_of(key);
    return dsa == nullptr ? 0 : static_cast<int>(dsa_max_der_signature_len(dsa));
}

// Size is taken from p. A 2048-bit p gives 2048, and a missing key or p gives 0.
int dsa_bits(const EVP_PKEY* key) {
    const DSA* dsa = dsa_of(key);
    return dsa == nullptr || dsa->p == nullptr ? 0 : static_cast<int>(BN_num_bits(dsa->p));
}

// Reports missing (1) when any one of p, q or g is absent.
int dsa_params_missing(const EVP_PKEY* key) {
    const DSA* dsa = dsa_of(key);
    return dsa == nullptr || dsa->p == nullptr || dsa->q == nullptr || dsa->g == nullptr ? 1 : 0;
}

// Duplicates the source's p, q and g. When `to` has no DSA, a new one is made but stored in
// to->key_data only after dsa_set0_pqg succeeds, so a failure leaves `to` as it was.
int dsa_copy_params(EVP_PKEY* to, const EVP_PKEY* from) {
    const DSA* source = dsa_of(from);
    if (source == nullptr) return 0;
    bignum* p = bn_dup(source->p);
    bignum* q = bn_dup(source->q);
    bignum* g = bn_dup(source->g);
    DSA* target = dsa_of(to);
    const bool created = target == nullptr;
    if (created) target = dsa_key_new();
    // On any failure, all three duplicates are freed, along with a target created here. A target
    // that already existed is kept.
    if (target == nullptr || !dsa_set0_pqg(target, p, q, g)) {
        bignum_free(p);
        bignum_free(q);
        bignum_free(g);
        if (created) dsa_key_free(target);
        return 0;
    }
    if (created) to->key_data = target;
    return 1;
}

// A key lacking any parameter compares as 0, not -2 as dh_compare_params returns.
int dsa_compare_params(const EVP_PKEY* a, const EVP_PKEY* b) {
    if (dsa_params_missing(a) || dsa_params_missing(b)) return 0;
    const DSA* x = dsa_of(a);
    const DSA* y = dsa_of(b);
    return BN_cmp(x->p, y->p) == 0 && BN_cmp(x->q, y->q) == 0 && BN_cmp(x->g, y->g) == 0 ? 1 : 0;
}

// Clears the slot so the EVP_PKEY no longer points at the freed key.
void dsa_free_key(EVP_PKEY* key) {
    dsa_key_free(dsa_of(key));
    key->key_data = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Diffie-Hellman

DH* dh_of(const EVP_PKEY* key) { return static_cast<DH*>(key->key_data); }

// Parameters are mandatory for DH, so an empty parameters field or an empty key is refused before
// anything is parsed.
int dh_decode_public(EVP_PKEY* out, CBS* /*oid*/, CBS* params, CBS* key) {
    if (cbs_remaining_len(params) == 0 || cbs_remaining_len(key) == 0) return decode_error();
    DH* dh = dh_params_from_der(params);
    bignum* value = nullptr;
    int flags = 0;
    // The DHParameter must fill the parameters field, and the key must be one INTEGER.
    // dh_check_pub_key must succeed and report no problem flags: any nonzero flag rejects the key.
    // Only after all that does dh_set0_key receive the value.
    if (dh == nullptr || cbs_remaining_len(params) != 0 || !parse_only_integer(key, &value) ||
        !dh_check_pub_key(dh, value, &flags) || flags != 0 || !dh_set0_key(dh, value, nullptr)) {
        // `value` is freed here because it has not been given to the DH. The DH is freed as well,
        // so nothing from a failed decode stays attached.
        bignum_free(value);
        dh_free(dh);
        return decode_error();
    }
    return evp_pkey_bind_dh(out, dh);
}

// Unlike DSA, the DH parameters are always written, so a key without p or g fails in
// dh_params_to_der.
int dh_encode_public(CBB* out, const EVP_PKEY* key) {
    const DH* dh = dh_of(key);
    if (dh == nullptr || dh->pub_key == nullptr) return encode_error();
    der_buffer params;
    der_buffer value;
    if (params.cbb() == nullptr || !dh_params_to_der(params.cbb(), dh) || !params.finish() ||
        !integer_der(&value, dh->pub_key) ||
        !evp_marshal_spki(out, DH_OID, sizeof(DH_OID), params.data(), params.size(), value.data(), value.size())) {
        return encode_error();
    }
    return 1;
}

// Only p and g are required. q is optional throughout this row.
int dh_params_missing(const EVP_PKEY* key) {
    const DH* dh = dh_of(key);
    return dh == nullptr || dh->p == nullptr || dh->g == nullptr ? 1 : 0;
}

// Returns -2 when either side lacks p or g, 1 when both p and g match, and 0 otherwise. q is
// ignored, so keys that differ only in q compare equal.
int dh_compare_params(const EVP_PKEY* a, const EVP_PKEY* b) {
    if (dh_params_missing(a) || dh_params_missing(b)) return -2;
    const DH* x = dh_of(a);
    const DH* y = dh_of(b);
    return BN_cmp(x->p, y->p) == 0 && BN_cmp(x->g, y->g) == 0 ? 1 : 0;
}

// Parameters must match first, so equal public values under different p or g give 0. A -2 from the
// parameter check also becomes 0.
int dh_compare_public(const EVP_PKEY* a, const EVP_PKEY* b) {
    if (dh_compare_params(a, b) != 1) return 0;
    const DH* x = dh_of(a);
    const DH* y = dh_of(b);
    return x->pub_key != nullptr && y->pub_key != nullptr && BN_cmp(x->pub_key, y->pub_key) == 0 ? 1 : 0;
}

int dh_max_output_size(const EVP_PKEY* key) {
    const DH* dh = dh_of(key);
    return dh == nullptr ? 0 : dh_size(dh);
}

int dh_key_bits(const EVP_PKEY* key) {
    const DH* dh = dh_of(key);
    return dh == nullptr ? 0 : static_cast<int>(dh_bits(dh));
}

// Unlike dsa_copy_params, missing source parameters are reported as MISSING_PARAMETERS before
// anything is allocated.
int dh_copy_params(EVP_PKEY* to, const EVP_PKEY* from) {
    if (dh_params_missing(from)) {
        QEL_LC_PUT_ERROR(lib::EVP, evp_reason::MISSING_PARAMETERS);
        return 0;
    }
    const DH* source = dh_of(from);
    DH* target = dh_of(to);
    const bool created = target == nullptr;
    if (created) target = dh_new();
    bignum* p = bn_dup(source->p);
    bignum* g = bn_dup(source->g);
    bignum* q = source->q != nullptr ? bn_dup(source->q) : nullptr;
    // q is optional. A failed duplicate is detected only when the source actually has a q, so an
    // absent q goes to dh_set0_pqg as nullptr.
    if (target == nullptr || p == nullptr || g == nullptr || (source->q != nullptr && q == nullptr) ||
        !dh_set0_pqg(target, p, q, g)) {
        bignum_free(p);
        bignum_free(g);
        bignum_free(q);
        if (created) dh_free(target);
        return 0;
    }
    if (created) to->key_data = target;
    return 1;
}

// Clears the slot so the EVP_PKEY no longer points at the freed key.
void dh_free_key(EVP_PKEY* key) {
    dh_free(dh_of(key));
    key->key_data = nullptr;
}

}  // namespace

// The .oid bytes repeat DSA_OID while .oid_len is taken from sizeof(DSA_OID), so the two must be
// kept in step.
const evp_pkey_asn1_method dsa_asn1_meth = {
    .key_type_id = evp_pkey_type::DSA,
    .oid = {0x2a, 0x86, 0x48, 0xce, 0x38, 0x04, 0x01},
    .oid_len = sizeof(DSA_OID),
    .pem_str = "DSA",
    .info = "OpenSSL DSA method",
    .decode_public_der = dsa_decode_public,
    .encode_public_der = dsa_encode_public,
    .compare_public = dsa_compare_public,
    .decode_private_der = dsa_decode_private,
    .encode_private_der = dsa_encode_private,
    .max_output_size = dsa_max_output_size,
    .bits = dsa_bits,
    .params_missing = dsa_params_missing,
    .copy_params = dsa_copy_params,
    .compare_params = dsa_compare_params,
    .free_key = dsa_free_key,
};

// This row has no private DER entries, so DH keys are not read from or written to PKCS#8 through
// it. Its .oid_len likewise follows DH_OID.
const evp_pkey_asn1_method dh_asn1_meth = {
    .key_type_id = evp_pkey_type::DH,
    .oid = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x03, 0x01},
    .oid_len = sizeof(DH_OID),
    .pem_str = "DH",
    .info = "OpenSSL PKCS#3 DH method",
    .decode_public_der = dh_decode_public,
    .encode_public_der = dh_encode_public,
    .compare_public = dh_compare_public,
    .max_output_size = dh_max_output_size,
    .bits = dh_key_bits,
    .params_missing = dh_params_missing,
    .copy_params = dh_copy_params,
    .compare_params = dh_compare_params,
    .free_key = dh_free_key,
};

// Installs the DSA row together with the key. A null dsa returns 0 without recording an error,
// unlike evp_pkey_bind_dh.
int evp_pkey_assign_dsa(EVP_PKEY* key, DSA* dsa) {
    if (dsa == nullptr) return 0;
    evp_pkey_install_method(key, &dsa_asn1_meth, dsa);
    return 1;
}

// Checks both arguments and records NULL_ARGUMENT before installing the DH row.
int evp_pkey_bind_dh(EVP_PKEY* key, DH* dh) {
    if (key == nullptr || dh == nullptr) {
        QEL_LC_PUT_ERROR(lib::COMMON, reason::NULL_ARGUMENT);
        return 0;
    }
    evp_pkey_install_method(key, &dh_asn1_meth, dh);
    return 1;
}

// Returns the stored DSA only when the key's type is DSA, and records no error otherwise. The
// caller does not take ownership.
DSA* evp_pkey_get0_dsa(const EVP_PKEY* key) {
    return key != nullptr && key->key_type_id == evp_pkey_type::DSA ? dsa_of(key) : nullptr;
}

// Returns the stored DH only when the key's type is DH, and records no error otherwise.
DH* evp_pkey_get0_dh(const EVP_PKEY* key) {
    return key != nullptr && key->key_type_id == evp_pkey_type::DH ? dh_of(key) : nullptr;
}

}  // namespace qel::lc
