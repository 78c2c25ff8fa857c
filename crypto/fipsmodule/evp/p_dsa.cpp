// The DSA operation table: parameter generation, key generation over the context key's
// parameters, and signing and verification of digests with DER signatures.

#include <cstring>

#include "crypto/bytestring/bytestring.h"
#include "crypto/fipsmodule/dsa/dsa.h"
#include "crypto/fipsmodule/evp/internal.h"
#include "crypto/internal.h"

namespace qel::lc {

namespace {

// These are control commands private to this table, shared by dsa_control and
// dsa_control_from_string.
constexpr int CTRL_DSA_BITS = 4119;
constexpr int CTRL_DSA_Q_BITS = 4120;
constexpr int CTRL_DSA_PARAMGEN_MD = 4121;

// The defaults are a 2048-bit p and a 256-bit q. Both digests stay null until they are set through
// dsa_control.
struct dsa_pkey_ctx {
    std::int32_t nbits = 2048;
    std::int32_t qbits = 256;
    const EVP_MD* paramgen_digest = nullptr;
    const EVP_MD* digest = nullptr;
};

dsa_pkey_ctx* data_of(const EVP_PKEY_CTX* ctx) { return static_cast<dsa_pkey_ctx*>(ctx->data); }

int null_argument() {
    QEL_LC_PUT_ERROR(lib::COMMON, reason::NULL_ARGUMENT);
    return 0;
}

// Digests are compared by nid, so any EVP_MD object with an allowed nid matches.
bool is_one_of(const EVP_MD* md, std::initializer_list<const EVP_MD* (*)()> allowed) {
    for (auto getter : allowed) {
        if (evp_md_nid(md) == evp_md_nid(getter())) return true;
    }
    return false;
}

int dsa_init(EVP_PKEY_CTX* ctx) {
    // OPENSSL_malloc gives raw memory, so the following assignment is what applies the member
    // defaults.
    auto* data = static_cast<dsa_pkey_ctx*>(OPENSSL_malloc(sizeof(dsa_pkey_ctx)));
    if (data == nullptr) return 0;
    *data = dsa_pkey_ctx{};
    ctx->data = data;
    return 1;
}

int dsa_copy(EVP_PKEY_CTX* dst, EVP_PKEY_CTX* src) {
    // `dst` gets data before `src` is checked, so its cleanup frees it even when the copy fails.
    if (!dsa_init(dst)) return 0;
    if (data_of(src) == nullptr) return 0;
    *data_of(dst) = *data_of(src);
    return 1;
}

void dsa_cleanup(EVP_PKEY_CTX* ctx) {
    OPENSSL_free(ctx->data);
    ctx->data = nullptr;
}

int dsa_generate_params(EVP_PKEY_CTX* ctx, EVP_PKEY* key) {
    const dsa_pkey_ctx* data = data_of(ctx);
    if (data == nullptr) return null_argument();
    const EVP_MD* md = data->paramgen_digest;
    // With no paramgen digest set, it follows `qbits`. For example, 224 selects SHA-224, and any
    // value outside 160, 224 and 256 fails.
    if (md == nullptr) {
        switch (data->qbits) {
        case 160: md = evp_sha1(); break;
        case 224: md = evp_sha224(); break;
        case 256: md = evp_sha256(); break;
        default: QEL_LC_PUT_ERROR(lib::EVP, evp_reason::INVALID_OPERATION); return 0;
        }
    }
    DSA* dsa = dsa_key_new();
    if (dsa == nullptr) return 0;
    bn_progress_cb storage{};
    // As in the DH table, progress storage lives on the stack for this call only, and the new DSA
    // is freed if generation or binding fails.
    if (!dsa_generate_parameters(dsa, static_cast<unsigned>(data->nbits), md, nullptr, 0, nullptr, nullptr,
                                 evp_pkey_ctx_progress_bridge(ctx, &storage)) ||
        !evp_pkey_assign_dsa(key, dsa)) {
        dsa_key_free(dsa);
        return 0;
    }
    return 1;
}

int dsa_generate_key_slot(EVP_PKEY_CTX* ctx, EVP_PKEY* key) {
    if (ctx->key == nullptr) return null_argument();
    DSA* dsa = dsa_key_new();
    if (dsa == nullptr || !evp_pkey_assign_dsa(key, dsa)) {
        dsa_key_free(dsa);
        return 0;
    }
    // The parameters are copied into `key` after the assign, so dsa_generate_key sees the context
    // key's parameters.
    return evp_pkey_copy_parameters(key, ctx->key) && dsa_generate_key(dsa) ? 1 : 0;
}

/** With a digest set, the input must be one of its outputs. */
bool digest_length_fits(const EVP_PKEY_CTX* ctx, std::size_t digest_len) {
    // Callers must check data_of first. With no digest set, any length passes. With SHA-256 set,
    // only 32 bytes do.
    const dsa_pkey_ctx* data = data_of(ctx);
    if (data->digest != nullptr && digest_len != EVP_MD_size(data->digest)) {
        QEL_LC_PUT_ERROR(lib::EVP, evp_reason::INVALID_CONTEXT);
        return false;
    }
    return true;
}

int dsa_sign(EVP_PKEY_CTX* ctx, std::uint8_t* sig, std::size_t* sig_len, const std::uint8_t* digest,
             std::size_t digest_len) {
    DSA* dsa = evp_pkey_get0_dsa(ctx->key);
    if (dsa == nullptr || data_of(ctx) == nullptr) return null_argument();
    // The size query reports the largest DER length. The buffer must hold that much even though
    // the actual signature may be shorter.
    const std::size_t max = dsa_max_der_signature_len(dsa);
    if (sig == nullptr) {
        *sig_len = max;
        return 1;
    }
    if (*sig_len < max) {
        QEL_LC_PUT_ERROR(lib::EVP, evp_reason::BUFFER_TOO_SMALL);
        return 0;
    }
    if (!digest_length_fits(ctx, digest_len)) return 0;
    DSA_SIG* signature = dsa_sign_digest(digest, digest_len, dsa);
    if (signature == nullptr) return 0;
    CBB cbb;
    std::uint8_t* der = nullptr;
    std::size_t der_len = 0;
    int ok = 0;
    // The DER is built in a growable buffer and then copied out, and `*sig_len` becomes the real
    // DER length.
    if (cbb_init_growable(&cbb, max) && dsa_sig_to_der(&cbb, signature) && cbb_finish_buffer(&cbb, &der, &der_len) &&
        der_len <= *sig_len) {
        std::memcpy(sig, der, der_len);
        *sig_len = der_len;
        ok = 1;
    } else {
        // On success, cbb_finish_buffer hands the bytes to `der`, which is freed below. Otherwise
        // CBB_cleanup releases what the CBB still holds.
        CBB_cleanup(&cbb);
    }
    OPENSSL_free(der);
    dsa_sig_free(signature);
    return ok;
}

int dsa_verify(EVP_PKEY_CTX* ctx, const std::uint8_t* sig, std::size_t sig_len, const std::uint8_t* digest,
               std::size_t digest_len) {
    DSA* dsa = ctx->key != nullptr ? evp_pkey_get0_dsa(ctx->key) : nullptr;
    if (dsa == nullptr || data_of(ctx) == nullptr || digest == nullptr) return null_argument();
    if (!digest_length_fits(ctx, digest_len)) return 0;
    CBS cbs;
    cbs_init_view(&cbs, sig, sig_len);
    DSA_SIG* signature = dsa_sig_from_der(&cbs);
    if (signature == nullptr) return 0;
    // Trailing bytes after the DER structure make a signature invalid, such as a valid encoding
    // plus one extra byte. A bad signature returns 0 without pushing an error.
    const int valid = cbs_remaining_len(&cbs) == 0 && dsa_verify_digest(digest, digest_len, signature, dsa) == 1;
    dsa_sig_free(signature);
    return valid ? 1 : 0;
}

int dsa_control(EVP_PKEY_CTX* ctx, int command, int int_arg, void* ptr_arg) {
    dsa_pkey_ctx* data = data_of(ctx);
    const auto* md = static_cast<const EVP_MD*>(ptr_arg);
    switch (command) {
    // Signing may use SHA-1, SHA-2 or SHA-3. Only parameter generation has the shorter list
    // further down.
    case evp_pkey_ctrl::MD:
        if (md == nullptr) return 0;
        if (!is_one_of(md, {evp_sha1, evp_sha224, evp_sha256, evp_sha384, evp_sha512, evp_sha3_224, evp_sha3_256,
                            evp_sha3_384, evp_sha3_512})) {
            QEL_LC_PUT_ERROR(lib::EVP, evp_reason::INVALID_DIGEST_TYPE);
            return 0;
        }
        data->digest = md;
        return 1;
    case evp_pkey_ctrl::GET_MD:
        if (ptr_arg == nullptr) return 0;
        *static_cast<const EVP_MD**>(ptr_arg) = data->digest;
        return 1;
    case evp_pkey_ctrl::PEER_KEY:
        // DSA has no derive slot, so a peer key is refused.
        QEL_LC_PUT_ERROR(lib::EVP, evp_reason::OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
        return -2;
    case CTRL_DSA_BITS:
        // p lengths below 512 bits are refused with -2 and no pushed error.
        if (int_arg < 512) return -2;
        data->nbits = int_arg;
        return 1;
    case CTRL_DSA_Q_BITS:
        // Only the three q sizes that dsa_generate_params can map to a digest are stored.
        if (int_arg != 160 && int_arg != 224 && int_arg != 256) return -2;
        data->qbits = int_arg;
        return 1;
    case CTRL_DSA_PARAMGEN_MD:
        if (md == nullptr) return 0;
        if (!is_one_of(md, {evp_sha1, evp_sha224, evp_sha256})) {
            QEL_LC_PUT_ERROR(lib::EVP, evp_reason::INVALID_DIGEST_TYPE);
            return 0;
        }
        data->paramgen_digest = md;
        return 1;
    default: QEL_LC_PUT_ERROR(lib::EVP, evp_reason::COMMAND_NOT_SUPPORTED); return -2;
    }
}

int dsa_control_from_string(EVP_PKEY_CTX* ctx, const char* name, const char* value) {
    if (name == nullptr) return -2;
    int result = 0;
    if (std::strcmp(name, "dsa_paramgen_md") == 0) {
        // evp_pkey_ctx_md turns the digest name into a control sent with CTRL_DSA_PARAMGEN_MD.
        result = evp_pkey_ctx_md(ctx, evp_pkey_op::PARAMGEN, CTRL_DSA_PARAMGEN_MD, value);
    } else if (std::strcmp(name, "dsa_paramgen_bits") == 0 || std::strcmp(name, "dsa_paramgen_q_bits") == 0) {
        int number = 0;
        if (!evp_ctrl_str_number(value, &number)) {
            QEL_LC_PUT_ERROR(lib::EVP, evp_reason::INVALID_OPERATION);
            return 0;
        }
        // Both numeric names share the parsing above and differ only in the command they send.
        const int command = std::strcmp(name, "dsa_paramgen_bits") == 0 ? CTRL_DSA_BITS : CTRL_DSA_Q_BITS;
        result = evp_pkey_ctx_ctrl(ctx, evp_pkey_type::DSA, evp_pkey_op::PARAMGEN, command, number, nullptr);
    } else {
        return -2;
    }
    // Only a plain success counts; "not supported" (-2) is a failure here.
    return result == 1 ? 1 : 0;
}

// DSA offers signing, verification and generation but no derive, which matches its PEER_KEY
// refusal.
constexpr evp_pkey_method DSA_PKEY_METH = {
    .key_type_id = evp_pkey_type::DSA,
    .init = dsa_init,
    .copy = dsa_copy,
    .cleanup = dsa_cleanup,
    .generate_key = dsa_generate_key_slot,
    .sign = dsa_sign,
    .verify = dsa_verify,
    .generate_params = dsa_generate_params,
    .control = dsa_control,
    .control_from_string = dsa_control_from_string,
};

}  // namespace

const evp_pkey_method* evp_pkey_dsa_pkey_meth() { return &DSA_PKEY_METH; }

}  // namespace qel::lc
