// The operation tables of the Curve25519 key types: Ed25519 signs whole messages, Ed25519ph signs
// a SHA-512 digest with an optional context string, X25519 derives shared secrets.

#include <cstring>

#include "crypto/bytestring/bytestring.h"
#include "crypto/fipsmodule/curve25519/curve25519.h"
#include "crypto/fipsmodule/evp/internal.h"
#include "crypto/internal.h"

namespace qel::lc {

namespace {

// The Ed25519 and X25519 tables set no init or cleanup, so their contexts carry no private data;
// returning 1 lets a context copy succeed without doing any work.
int copy_nothing(EVP_PKEY_CTX* /*dst*/, EVP_PKEY_CTX* /*src*/) { return 1; }

/** The context key's Ed25519 record, which must hold the private half (reason 130 otherwise). */
const ed25519_key* signing_key(const EVP_PKEY_CTX* ctx) {
    // An absent record and a public-only record fail with the same error, so callers cannot tell
    // them apart. A public-only key therefore cannot sign, and it cannot even answer a size query.
    const auto* record = static_cast<const ed25519_key*>(ctx->key->key_data);
    if (record == nullptr || !record->has_private) {
        QEL_LC_PUT_ERROR(lib::EVP, evp_reason::NOT_A_PRIVATE_KEY);
        return nullptr;
    }
    return record;
}

/** The common start of a signing slot: the key, the size query and the buffer's size. */
const ed25519_key* start_signing(const EVP_PKEY_CTX* ctx, const std::uint8_t* sig, std::size_t* sig_len,
                                 bool* size_query) {
    *size_query = false;
    const ed25519_key* record = signing_key(ctx);
    if (record == nullptr) return nullptr;
    // A null `sig` is a size query. It succeeds only after the key check has passed, and it
    // reports ED25519_SIGNATURE_LEN without signing anything.
    if (sig == nullptr) {
        *sig_len = ED25519_SIGNATURE_LEN;
        *size_query = true;
        return record;
    }
    // A larger buffer is accepted. The caller then sets *sig_len to the exact signature length
    // after signing.
    if (*sig_len < ED25519_SIGNATURE_LEN) {
        QEL_LC_PUT_ERROR(lib::EVP, evp_reason::BUFFER_TOO_SMALL);
        return nullptr;
    }
    return record;
}

// The record's key bytes hold the seed followed by the public key, and this returns the part after
// the seed. It does not check `has_private`, so verification also works with public-only keys.
const std::uint8_t* public_half(const EVP_PKEY_CTX* ctx) {
    const auto* record = static_cast<const ed25519_key*>(ctx->key->key_data);
    return record == nullptr ? nullptr : record->key + ED25519_SEED_LEN;
}

// Returns 0 after pushing INVALID_SIGNATURE, so each verify failure path can end with a single
// `return`.
int invalid_signature() {
    QEL_LC_PUT_ERROR(lib::EVP, evp_reason::INVALID_SIGNATURE);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Ed25519

int ed25519_generate_key(EVP_PKEY_CTX* /*ctx*/, EVP_PKEY* key) {
    // The record is attached to `key` only after ed25519_keypair has filled `record->key`.
    // `has_private` is set so that signing_key accepts it.
    auto* record = static_cast<ed25519_key*>(OPENSSL_malloc(sizeof(ed25519_key)));
    if (record == nullptr) return 0;
    std::uint8_t public_key[ED25519_PUBLIC_KEY_LEN];
    ed25519_keypair(public_key, record->key);
    record->has_private = 1;
    evp_pkey_install_method(key, &ed25519_asn1_meth, record);
    return 1;
}

// Signs the whole message through the `sign_message` slot. The digest-taking `sign` slot is left
// empty in this table.
int ed25519_sign_message(EVP_PKEY_CTX* ctx, std::uint8_t* sig, std::size_t* sig_len, const std::uint8_t* message,
                         std::size_t message_len) {
    bool size_query = false;
    const ed25519_key* record = start_signing(ctx, sig, sig_len, &size_query);
    if (record == nullptr) return 0;
    // A size query returns here, before the message is read.
    if (size_query) return 1;
    if (!ed25519_sign(sig, message, message_len, record->key)) return 0;
    *sig_len = ED25519_SIGNATURE_LEN;
    return 1;
}

// A missing key, a wrong signature length and a failed check all produce INVALID_SIGNATURE and
// return 0. For example, a 65-byte signature is rejected before any curve arithmetic runs.
int ed25519_verify_message(EVP_PKEY_CTX* ctx, const std::uint8_t* sig, std::size_t sig_len, const std::uint8_t* message,
                           std::size_t message_len) {
    const std::uint8_t* public_key = public_half(ctx);
    if (public_key == nullptr || sig_len != ED25519_SIGNATURE_LEN ||
        !ed25519_verify(message, message_len, sig, public_key)) {
        return invalid_signature();
    }
    return 1;
}

// This table fills only the message slots and has no init or cleanup, so `ctx->data` stays unused
// for Ed25519.
constexpr evp_pkey_method ED25519_PKEY_METH = {
    .key_type_id = evp_pkey_type::ED25519,
    .copy = copy_nothing,
    .generate_key = ed25519_generate_key,
    .sign_message = ed25519_sign_message,
    .verify_message = ed25519_verify_message,
};

// ---------------------------------------------------------------------------------------------
// Ed25519ph

struct ed25519ph_pkey_ctx {
    // After a SET_CONTEXT, the bytes past `context_len` are zero, because the whole buffer is
    // cleansed before the new string is copied in.
    std::uint8_t context[ED25519_MAX_CONTEXT_LEN];
    std::uint64_t context_len;  // 0 to 255; 0 = no context string
};

// Returns null when init never ran or cleanup has already run. Every user of this data checks for
// that.
ed25519ph_pkey_ctx* ph_data(const EVP_PKEY_CTX* ctx) { return static_cast<ed25519ph_pkey_ctx*>(ctx->data); }

// mem_zalloc zeroes the struct, so a fresh context has an empty context string (`context_len` 0).
int ed25519ph_init(EVP_PKEY_CTX* ctx) {
    ctx->data = mem_zalloc(sizeof(ed25519ph_pkey_ctx));
    return ctx->data != nullptr ? 1 : 0;
}

int ed25519ph_copy(EVP_PKEY_CTX* dst, EVP_PKEY_CTX* src) {
    // Attached at once, so that the destination's cleanup frees it whatever follows.
    if (!ed25519ph_init(dst)) return 0;
    // If `src` has no data, `dst` keeps its zeroed data, which is freed by its own cleanup.
    const ed25519ph_pkey_ctx* from = ph_data(src);
    if (from == nullptr) {
        QEL_LC_PUT_ERROR(lib::COMMON, reason::NULL_ARGUMENT);
        return 0;
    }
    // The whole buffer is copied, not just `context_len` bytes, so the zero tail is carried over
    // as well.
    std::memcpy(ph_data(dst)->context, from->context, sizeof(from->context));
    ph_data(dst)->context_len = from->context_len;
    return 1;
}

// Resetting the pointer makes ph_data return null afterwards, so a later sign or verify call
// reports NULL_ARGUMENT rather than reading freed memory.
void ed25519ph_cleanup(EVP_PKEY_CTX* ctx) {
    OPENSSL_free(ctx->data);
    ctx->data = nullptr;
}

// The pre-hash is exactly one SHA-512 digest. A longer input is refused rather than cut to its
// first 64 bytes: a signature must not also stand for every other value of the bytes it ignored.
int ed25519ph_sign(EVP_PKEY_CTX* ctx, std::uint8_t* sig, std::size_t* sig_len, const std::uint8_t* digest,
                   std::size_t digest_len) {
    bool size_query = false;
    const ed25519_key* record = start_signing(ctx, sig, sig_len, &size_query);
    if (record == nullptr) return 0;
    // A size query returns before the digest length and the context data are checked.
    if (size_query) return 1;
    // Only an exact ED25519PH_DIGEST_LEN passes. A 32-byte digest is rejected here just as a
    // longer one is.
    if (digest_len != ED25519PH_DIGEST_LEN) {
        QEL_LC_PUT_ERROR(lib::EVP, evp_reason::BUFFER_TOO_SMALL);
        return 0;
    }
    const ed25519ph_pkey_ctx* data = ph_data(ctx);
    if (data == nullptr) {
        QEL_LC_PUT_ERROR(lib::COMMON, reason::NULL_ARGUMENT);
        return 0;
    }
    if (!ed25519ph_sign_digest(sig, digest, record->key, data->context, data->context_len)) return 0;
    *sig_len = ED25519_SIGNATURE_LEN;
    return 1;
}

// A missing context record is reported as NULL_ARGUMENT. Every other failure becomes
// INVALID_SIGNATURE. The stored context string goes into the check, so it must match the one used
// when signing.
int ed25519ph_verify(EVP_PKEY_CTX* ctx, const std::uint8_t* sig, std::size_t sig_len, const std::uint8_t* digest,
                     std::size_t digest_len) {
    const ed25519ph_pkey_ctx* data = ph_data(ctx);
    if (data == nullptr) {
        QEL_LC_PUT_ERROR(lib::COMMON, reason::NULL_ARGUMENT);
        return 0;
    }
    const std::uint8_t* public_key = public_half(ctx);
    if (public_key == nullptr || sig_len != ED25519_SIGNATURE_LEN || digest_len != ED25519PH_DIGEST_LEN ||
        !ed25519ph_verify_digest(digest, sig, public_key, data->context, data->context_len)) {
        return invalid_signature();
    }
    return 1;
}

int ed25519ph_control(EVP_PKEY_CTX* ctx, int command, int /*int_arg*/, void* ptr_arg) {
    ed25519ph_pkey_ctx* data = ctx == nullptr ? nullptr : ph_data(ctx);
    if (data == nullptr) {
        QEL_LC_PUT_ERROR(lib::COMMON, reason::NULL_ARGUMENT);
        return 0;
    }
    switch (command) {
    // The pre-hash digest is fixed, so nothing is stored. This only confirms that the offered
    // digest has SHA-512's nid.
    case evp_pkey_ctrl::MD:
        if (ptr_arg == nullptr || evp_md_nid(static_cast<const EVP_MD*>(ptr_arg)) != evp_md_nid(evp_sha512())) {
            QEL_LC_PUT_ERROR(lib::EVP, evp_reason::COMMAND_NOT_SUPPORTED);
            return 0;
        }
        return 1;
    case evp_pkey_ctrl::SET_CONTEXT: {
        const auto* view = static_cast<const CBS*>(ptr_arg);
        // A length over ED25519_MAX_CONTEXT_LEN is refused. A non-empty view with a null data
        // pointer is also refused, but an empty view may have a null pointer.
        if (view == nullptr || cbs_remaining_len(view) > ED25519_MAX_CONTEXT_LEN ||
            (cbs_remaining_len(view) != 0 && cbs_data_ptr(view) == nullptr)) {
            QEL_LC_PUT_ERROR(lib::EVP, evp_reason::INVALID_CONTEXT);
            return 0;
        }
        // The buffer is wiped before copying, so a shorter new context leaves no bytes of the old
        // one behind.
        mem_cleanse(data->context, sizeof(data->context));
        if (cbs_remaining_len(view) != 0) std::memcpy(data->context, cbs_data_ptr(view), cbs_remaining_len(view));
        data->context_len = cbs_remaining_len(view);
        return 1;
    }
    case evp_pkey_ctrl::GET_CONTEXT: {
        auto* view = static_cast<CBS*>(ptr_arg);
        // A null view returns 0 without pushing an error.
        if (view == nullptr) return 0;
        if (data->context_len == 0) {
            cbs_init_view(view, nullptr, 0);
        } else {
            // The view points into this context's buffer and does not copy it. It stays valid only
            // until the next SET_CONTEXT or cleanup.
            cbs_init_view(view, data->context, data->context_len);
        }
        return 1;
    }
    // -2 marks an unknown command, as distinct from a refused argument (0).
    default: QEL_LC_PUT_ERROR(lib::EVP, evp_reason::COMMAND_NOT_SUPPORTED); return -2;
    }
}

// This is the only table in this file with init, copy and cleanup. Its `sign` and `verify` slots
// take the digest, not the message.
constexpr evp_pkey_method ED25519PH_PKEY_METH = {
    .key_type_id = evp_pkey_type::ED25519PH,
    .init = ed25519ph_init,
    .copy = ed25519ph_copy,
    .cleanup = ed25519ph_cleanup,
    .sign = ed25519ph_sign,
    .verify = ed25519ph_verify,
    .control = ed25519ph_control,
};

// ---------------------------------------------------------------------------------------------
// X25519

int x25519_generate_key(EVP_PKEY_CTX* /*ctx*/, EVP_PKEY* key) {
    // x25519_keypair fills both halves of the record, and `has_private` lets x25519_derive accept
    // it as the own key.
    auto* record = static_cast<x25519_key*>(OPENSSL_malloc(sizeof(x25519_key)));
    if (record == nullptr) return 0;
    x25519_keypair(record->pub, record->priv);
    record->has_private = 1;
    evp_pkey_install_method(key, &x25519_asn1_meth, record);
    return 1;
}

int x25519_derive(EVP_PKEY_CTX* ctx, std::uint8_t* out, std::size_t* out_len) {
    // Both keys and both records must exist before anything else is checked.
    if (ctx->key == nullptr || ctx->peer_key == nullptr || ctx->key->key_data == nullptr ||
        ctx->peer_key->key_data == nullptr) {
        QEL_LC_PUT_ERROR(lib::EVP, evp_reason::KEYS_NOT_SET);
        return 0;
    }
    const auto* own = static_cast<const x25519_key*>(ctx->key->key_data);
    const auto* peer = static_cast<const x25519_key*>(ctx->peer_key->key_data);
    // Only the own key needs its private half. The peer can be a public-only key.
    if (!own->has_private) {
        QEL_LC_PUT_ERROR(lib::EVP, evp_reason::NOT_A_PRIVATE_KEY);
        return 0;
    }
    // A size query returns X25519_SHARED_KEY_LEN after the key checks, without computing anything.
    if (out == nullptr) {
        *out_len = X25519_SHARED_KEY_LEN;
        return 1;
    }
    if (*out_len < X25519_SHARED_KEY_LEN) {
        QEL_LC_PUT_ERROR(lib::EVP, evp_reason::BUFFER_TOO_SMALL);
        return 0;
    }
    // A peer value of small order gives the all-zero secret, which both sides would share with
    // anyone: refused.
    if (!x25519(out, own->priv, peer->pub)) {
        // A failed x25519 call is reported as a bad peer key, and `*out_len` is left untouched.
        QEL_LC_PUT_ERROR(lib::EVP, evp_reason::INVALID_PEER_KEY);
        return 0;
    }
    *out_len = X25519_SHARED_KEY_LEN;
    return 1;
}

int x25519_control(EVP_PKEY_CTX* /*ctx*/, int command, int /*int_arg*/, void* /*ptr_arg*/) {
    // x25519_derive reads `ctx->peer_key` directly, so accepting PEER_KEY needs nothing stored
    // here.
    if (command == evp_pkey_ctrl::PEER_KEY) return 1;
    QEL_LC_PUT_ERROR(lib::EVP, evp_reason::COMMAND_NOT_SUPPORTED);
    return -2;
}

// X25519 offers only key generation and derivation. It has no init or cleanup, like the Ed25519
// table.
constexpr evp_pkey_method X25519_PKEY_METH = {
    .key_type_id = evp_pkey_type::X25519,
    .copy = copy_nothing,
    .generate_key = x25519_generate_key,
    .derive = x25519_derive,
    .control = x25519_control,
};

}  // namespace

// These accessors return the file's constexpr tables, which live for the whole program.
const evp_pkey_method* evp_pkey_ed25519_pkey_meth() { return &ED25519_PKEY_METH; }
const evp_pkey_method* evp_pkey_ed25519ph_pkey_meth() { return &ED25519PH_PKEY_METH; }
const evp_pkey_method* evp_pkey_x25519_pkey_meth() { return &X25519_PKEY_METH; }

}  // namespace qel::lc
