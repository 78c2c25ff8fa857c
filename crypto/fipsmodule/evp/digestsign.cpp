// Digest signing: a digest context joined to a key-operation context, so that a message is signed
// or verified in pieces or in one call whatever the key type. Keys that sign a digest hash the
// message in the digest context; whole-message keys take one-shot calls only; HMAC keys run their
// MAC in place of the digest (HMAC-as-digest mode).

#include "crypto/fipsmodule/evp/internal.h"
#include "crypto/internal.h"

namespace qel::lc {

namespace {

enum class role { sign, verify };

/** Whether the context's key signs a digest of the message for `r`. */
bool signs_digest(const EVP_MD_CTX* ctx, role r) {
    if (ctx->pctx == nullptr || ctx->pctx->methods == nullptr) return false;
    // ML-DSA's sign and verify slots take a precomputed mu, not a digest: its keys sign messages.
    if (pqdsa_key_signs_messages(ctx->pctx->key)) return false;
    return (r == role::sign ? ctx->pctx->methods->sign != nullptr : ctx->pctx->methods->verify != nullptr);
}

int not_supported() {
    QEL_LC_PUT_ERROR(lib::EVP, evp_reason::OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
    return 0;
}

int digest_init(EVP_MD_CTX* ctx, EVP_PKEY_CTX** out_pctx, const EVP_MD* md, void* handle, EVP_PKEY* key, role r) {
    if (key == nullptr) {
        QEL_LC_PUT_ERROR(lib::COMMON, reason::NULL_ARGUMENT);
        return 0;
    }
    // A context initialised again with another key must sign with that key: the previous
    // key-operation context, its digest state and its HMAC mode all go, as for a fresh context.
    if (ctx->pctx != nullptr && ctx->pctx->key != key) EVP_MD_CTX_cleanup(ctx);
    if (ctx->pctx == nullptr) {
        ctx->pctx = evp_pkey_ctx_for_key(key, handle);
        if (ctx->pctx == nullptr) return 0;
    }
    ctx->pctx_ops = evp_pkey_ctx_ops();

    if (r == role::sign && key->key_type_id == evp_pkey_type::HMAC) {
        ctx->pctx->operation = evp_pkey_op::SIGN;
        ctx->flags |= EVP_MD_CTX_FLAG_HMAC;
        ctx->update = hmac_pkey_ctx_update;
    } else if (!(r == role::sign ? evp_pkey_sign_init(ctx->pctx) : evp_pkey_verify_init(ctx->pctx))) {
        return 0;
    }
    if (md != nullptr && !evp_pkey_ctx_set_signature_digest(ctx->pctx, md)) return 0;

    if (signs_digest(ctx, r) || evp_md_ctx_uses_hmac(ctx)) {
        if (md == nullptr) {
            QEL_LC_PUT_ERROR(lib::EVP, evp_reason::NO_DEFAULT_DIGEST);
            return 0;
        }
        if (!EVP_DigestInit_ex(ctx, md, nullptr)) return 0;
    }
    if (out_pctx != nullptr) *out_pctx = ctx->pctx;
    return 1;
}

}  // namespace

int evp_digest_sign_init(EVP_MD_CTX* ctx, EVP_PKEY_CTX** out_pctx, const EVP_MD* md, void* handle, EVP_PKEY* key) {
    return digest_init(ctx, out_pctx, md, handle, key, role::sign);
}

int evp_digest_verify_init(EVP_MD_CTX* ctx, EVP_PKEY_CTX** out_pctx, const EVP_MD* md, void* handle, EVP_PKEY* key) {
    return digest_init(ctx, out_pctx, md, handle, key, role::verify);
}

int evp_digest_sign_update(EVP_MD_CTX* ctx, const void* data, std::size_t length) {
    if (!signs_digest(ctx, role::sign) && !evp_md_ctx_uses_hmac(ctx)) return not_supported();
    return evp_digest_update(ctx, data, length);
}

int evp_digest_verify_update(EVP_MD_CTX* ctx, const void* data, std::size_t length) {
    if (!signs_digest(ctx, role::verify) || evp_md_ctx_uses_hmac(ctx)) return not_supported();
    return evp_digest_update(ctx, data, length);
}

int evp_digest_sign_final(EVP_MD_CTX* ctx, std::uint8_t* sig, std::size_t* sig_len) {
    const bool hmac_mode = evp_md_ctx_uses_hmac(ctx);
    if (!hmac_mode && !signs_digest(ctx, role::sign)) return not_supported();
    if (sig_len == nullptr || ctx->digest == nullptr) {
        QEL_LC_PUT_ERROR(lib::COMMON, reason::NULL_ARGUMENT);
        return 0;
    }
    if (sig == nullptr) {
        if (!hmac_mode) return evp_pkey_sign(ctx->pctx, nullptr, sig_len, nullptr, EVP_MD_size(ctx->digest));
        *sig_len = hmac_pkey_ctx_size(ctx->pctx);
        return 1;
    }
    // Finish a copy, so that the caller's context can take more data and be finished again.
    EVP_MD_CTX tmp;
    evp_md_ctx_zero(&tmp);
    if (!EVP_MD_CTX_copy_ex(&tmp, ctx)) return 0;
    int ok = 0;
    if (hmac_mode) {
        if (*sig_len < hmac_pkey_ctx_size(tmp.pctx)) {
            QEL_LC_PUT_ERROR(lib::EVP, evp_reason::BUFFER_TOO_SMALL);
        } else {
            ok = hmac_pkey_ctx_final(tmp.pctx, sig, sig_len);
        }
    } else {
        std::uint8_t digest[EVP_MAX_MD_SIZE];
        unsigned digest_len = 0;
        ok =
            EVP_DigestFinal_ex(&tmp, digest, &digest_len) && evp_pkey_sign(ctx->pctx, sig, sig_len, digest, digest_len);
        mem_cleanse(digest, sizeof(digest));
    }
    EVP_MD_CTX_cleanup(&tmp);
    return ok;
}

int evp_digest_verify_final(EVP_MD_CTX* ctx, const std::uint8_t* sig, std::size_t sig_len) {
    if (!signs_digest(ctx, role::verify) || evp_md_ctx_uses_hmac(ctx)) return not_supported();
    EVP_MD_CTX tmp;
    evp_md_ctx_zero(&tmp);
    if (!EVP_MD_CTX_copy_ex(&tmp, ctx)) return 0;
    std::uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned digest_len = 0;
    const int ok = EVP_DigestFinal_ex(&tmp, digest, &digest_len) &&
                   evp_pkey_verify(ctx->pctx, sig, sig_len, digest, digest_len) == 1;
    EVP_MD_CTX_cleanup(&tmp);
    return ok ? 1 : 0;
}

int evp_digest_sign_oneshot(EVP_MD_CTX* ctx, std::uint8_t* sig, std::size_t* sig_len, const std::uint8_t* data,
                            std::size_t length) {
    if (ctx->pctx == nullptr) {
        QEL_LC_PUT_ERROR(lib::COMMON, reason::NULL_ARGUMENT);
        return 0;
    }
    if (!evp_md_ctx_uses_hmac(ctx) && !signs_digest(ctx, role::sign)) {
        if (ctx->pctx->methods->sign_message == nullptr) return not_supported();
        return ctx->pctx->methods->sign_message(ctx->pctx, sig, sig_len, data, length);
    }
    if (sig != nullptr && !evp_digest_sign_update(ctx, data, length)) return 0;
    return evp_digest_sign_final(ctx, sig, sig_len);
}

int evp_digest_verify_oneshot(EVP_MD_CTX* ctx, const std::uint8_t* sig, std::size_t sig_len, const std::uint8_t* data,
                              std::size_t length) {
    if (ctx->pctx == nullptr) {
        QEL_LC_PUT_ERROR(lib::COMMON, reason::NULL_ARGUMENT);
        return 0;
    }
    if (!evp_md_ctx_uses_hmac(ctx) && signs_digest(ctx, role::verify)) {
        return evp_digest_verify_update(ctx, data, length) && evp_digest_verify_final(ctx, sig, sig_len);
    }
    if (ctx->pctx->methods->verify_message == nullptr) return not_supported();
    return ctx->pctx->methods->verify_message(ctx->pctx, sig, sig_len, data, length) == 1 ? 1 : 0;
}

}  // namespace qel::lc
