// The operation table of EC keys: ECDSA signing and verification of a digest, ECDH derivation, key
// and parameter generation on the built-in curves, and their controls.

#include <cstring>

#include "crypto/fipsmodule/ecdh/ecdh.h"
#include "crypto/fipsmodule/ecdsa/ecdsa.h"
#include "crypto/fipsmodule/evp/internal.h"
#include "crypto/internal.h"
#include "crypto/obj/obj.h"
#include "qel_lc/digest.h"

namespace qel::lc {

namespace {

/** Key-object library (6) reasons of the EC key type that the frame itself does not use. */
namespace reason6 {
constexpr int INVALID_CURVE = 109;
constexpr int NO_PARAMETERS_SET = 124;
}  // namespace reason6

// mem_zalloc in ec_init leaves both fields null.
struct ec_pkey_ctx {
    const EVP_MD* md;           // the signature digest; NULL until set
    const EC_GROUP* gen_group;  // the curve for parameter and key generation; NULL until set
};

ec_pkey_ctx* data_of(const EVP_PKEY_CTX* ctx) { return static_cast<ec_pkey_ctx*>(ctx->data); }

// A null key gives null, so callers test one result for both a missing key and missing key data.
const EC_KEY* ec_of(const EVP_PKEY* key) {
    return key != nullptr ? static_cast<const EC_KEY*>(key->key_data) : nullptr;
}

// Pushes the reason under lib::EVP and returns 0, so a failing path can `return put(...)`.
int put(int reason_number) {
    QEL_LC_PUT_ERROR(lib::EVP, reason_number);
    return 0;
}

int ec_init(EVP_PKEY_CTX* ctx) {
    auto* data = static_cast<ec_pkey_ctx*>(mem_zalloc(sizeof(ec_pkey_ctx)));
    if (data == nullptr) return 0;
    ctx->data = data;
    return 1;
}

int ec_copy(EVP_PKEY_CTX* dst, EVP_PKEY_CTX* src) {
    if (!ec_init(dst)) return 0;
    *data_of(dst) = *data_of(src);  // the group is shared: built-in groups live forever
    return 1;
}

void ec_cleanup(EVP_PKEY_CTX* ctx) {
    OPENSSL_free(ctx->data);
    ctx->data = nullptr;
}

/** Gives `key` a new EC key on `group`, with or without generated key material. */
int assign_new_key(EVP_PKEY* key, const EC_GROUP* group, bool generate) {
    EC_KEY* ec = ec_key_new();
    if (ec == nullptr || !EC_KEY_set_group(ec, group) || (generate && !ec_key_generate_key(ec)) ||
        !evp_pkey_assign_ec_key(key, ec)) {
        // The assign is the last step of the condition, so `key` can only point at `ec` when the
        // assign itself failed. Clearing it keeps `key` from holding a freed key.
        if (key->key_data == ec) key->key_data = nullptr;
        ec_key_free(ec);
        return 0;
    }
    return 1;
}

int ec_keygen(EVP_PKEY_CTX* ctx, EVP_PKEY* key) {
    // A curve set by control takes priority over the context key's group.
    const EC_GROUP* group = data_of(ctx)->gen_group;
    if (group == nullptr && ec_of(ctx->key) != nullptr) group = ec_key_get0_group(ec_of(ctx->key));
    if (group == nullptr) return put(reason6::NO_PARAMETERS_SET);
    return assign_new_key(key, group, true);
}

int ec_paramgen(EVP_PKEY_CTX* ctx, EVP_PKEY* key) {
    // Unlike ec_keygen, this takes no group from the context key. The result has a group but no
    // key material.
    const EC_GROUP* group = data_of(ctx)->gen_group;
    if (group == nullptr) return put(reason6::NO_PARAMETERS_SET);
    return assign_new_key(key, group, false);
}

int ec_sign(EVP_PKEY_CTX* ctx, std::uint8_t* sig, std::size_t* sig_len, const std::uint8_t* digest,
            std::size_t digest_len) {
    const EC_KEY* ec = ec_of(ctx->key);
    // The size query reports the largest DER length, and a real signature can be shorter.
    const std::size_t max = ecdsa_max_der_signature_len(ec);
    if (sig == nullptr) {
        *sig_len = max;
        return 1;
    }
    if (*sig_len < max) return put(evp_reason::BUFFER_TOO_SMALL);
    unsigned len = 0;
    if (!ecdsa_sign_der(digest, digest_len, sig, &len, ec)) return 0;
    *sig_len = len;
    return 1;
}

int ec_verify(EVP_PKEY_CTX* ctx, const std::uint8_t* sig, std::size_t sig_len, const std::uint8_t* digest,
              std::size_t digest_len) {
    // The verifier's result is returned as it is, with no further check here.
    return ecdsa_verify_der(digest, digest_len, sig, sig_len, ec_of(ctx->key));
}

int ec_derive(EVP_PKEY_CTX* ctx, std::uint8_t* out, std::size_t* out_len) {
    const EC_KEY* own = ec_of(ctx->key);
    const EC_KEY* peer = ec_of(ctx->peer_key);
    if (own == nullptr || peer == nullptr) return put(evp_reason::KEYS_NOT_SET);
    if (out == nullptr) {
        *out_len = static_cast<std::size_t>(ec_group_degree(ec_key_get0_group(own)) + 7) / 8;
        return 1;
    }
    // A peer made from parameters alone has no point to agree on.
    if (ec_key_get0_public_key(peer) == nullptr) return put(evp_reason::INVALID_PEER_KEY);
    std::uint8_t secret[EC_MAX_BYTES];
    std::size_t secret_len = sizeof(secret);
    int ok = ecdh_compute_shared_secret(secret, &secret_len, ec_key_get0_public_key(peer), own);
    if (ok) {
        // A smaller buffer receives only the leading bytes, with no BUFFER_TOO_SMALL error. With a
        // 16-byte buffer and a 32-byte secret, 16 bytes are copied and `*out_len` stays 16.
        if (secret_len < *out_len) *out_len = secret_len;
        if (*out_len != 0) std::memcpy(out, secret, *out_len);
    }
    // The stack copy of the secret is wiped whether or not the computation succeeded.
    mem_cleanse(secret, sizeof(secret));
    return ok;
}

bool is_signature_digest(int nid) {
    // SHA-1, the SHA-2 family and SHA-3.
    for (const int allowed : {64, 675, 672, 673, 674, 978, 962, 965, 966, 967, 968}) {
        if (nid == allowed) return true;
    }
    return false;
}

int ec_control(EVP_PKEY_CTX* ctx, int command, int int_arg, void* ptr_arg) {
    ec_pkey_ctx* data = data_of(ctx);
    switch (command) {
    case evp_pkey_ctrl::MD: {
        const auto* md = static_cast<const EVP_MD*>(ptr_arg);
        // A null or unlisted digest is refused, and the stored digest is left as it was.
        if (md == nullptr || !is_signature_digest(evp_md_nid(md))) return put(evp_reason::INVALID_DIGEST_TYPE);
        data->md = md;
        return 1;
    }
    // This writes null when no digest has been set.
    case evp_pkey_ctrl::GET_MD: *static_cast<const EVP_MD**>(ptr_arg) = data->md; return 1;
    case evp_pkey_ctrl::PEER_KEY: return 1;
    case evp_pkey_ctrl::EC_PARAMGEN_CURVE_NID: {
        const EC_GROUP* group = ec_group_by_curve_id(int_arg);
        // An unknown curve id returns 0 without pushing an EVP error here.
        if (group == nullptr) return 0;
        data->gen_group = group;
        return 1;
    }
    // An unknown command returns 0 in this table, not -2 as in the other key types.
    default: return put(evp_reason::COMMAND_NOT_SUPPORTED);
    }
}

int ec_control_from_string(EVP_PKEY_CTX* ctx, const char* name, const char* value) {
    if (std::strcmp(name, "ec_paramgen_curve") == 0) {
        // The lookups run in a fixed order: the NIST name first, then the object short name, then
        // the long name. The first non-zero nid wins.
        int nid = value != nullptr ? ec_curve_id_from_nist_name(value) : 0;
        if (nid == 0 && value != nullptr) nid = obj_short_name_to_nid(value);
        if (nid == 0 && value != nullptr) nid = obj_long_name_to_nid(value);
        if (nid == 0) return put(reason6::INVALID_CURVE);
        // This goes back through the generic control path, which lands in ec_control's curve case.
        return evp_pkey_ctx_set_ec_paramgen_curve_nid(ctx, nid);
    }
    // A null value, or any value other than "named_curve", gives -2.
    if (std::strcmp(name, "ec_param_enc") == 0) {
        // Named curves are the only encoding written.
        return value != nullptr && std::strcmp(value, "named_curve") == 0 ? 1 : -2;
    }
    return -2;
}

// EC is the only key type among these tables with sign, verify, derive and both kinds of
// generation.
constexpr evp_pkey_method EC_PKEY_METH = {
    .key_type_id = evp_pkey_type::EC,
    .init = ec_init,
    .copy = ec_copy,
    .cleanup = ec_cleanup,
    .generate_key = ec_keygen,
    .sign = ec_sign,
    .verify = ec_verify,
    .derive = ec_derive,
    .generate_params = ec_paramgen,
    .control = ec_control,
    .control_from_string = ec_control_from_string,
};

}  // namespace

const evp_pkey_method* evp_pkey_ec_pkey_meth() { return &EC_PKEY_METH; }

int evp_pkey_ctx_set_ec_paramgen_curve_nid(EVP_PKEY_CTX* ctx, int nid) {
    // The control is sent under the key-generation operation mask, and ec_control stores the group
    // that the nid resolves to.
    return evp_pkey_ctx_ctrl(ctx, evp_pkey_type::EC, evp_pkey_op::TYPE_GEN, evp_pkey_ctrl::EC_PARAMGEN_CURVE_NID, nid,
                             nullptr);
}

}  // namespace qel::lc
