// Key-operation contexts: one key type's operation table bound to a key, an optional peer key,
// the operation in progress and the type's private data. The generic functions check the context
// and its state, then call the table's slot.

#include <array>
#include <climits>
#include <cstring>

#include "crypto/bytestring/bytestring.h"
#include "crypto/fipsmodule/evp/internal.h"
#include "crypto/internal.h"

namespace qel::lc {

namespace {

// The operation tables in lookup order: RSA, RSA-PSS, EC, HKDF, HMAC, Ed25519, KEM, ML-DSA,
// Ed25519ph, X25519, DH, DSA. A type's table is listed once it exists; requests for the others
// fail as unknown.
const evp_pkey_method* const* built_in_tables() {
    // Built once on the first call, as a function-local static. The order decides which table wins
    // when two share a type id, since lookups stop at the first match.
    static const std::array<const evp_pkey_method*, 12> tables = {
        evp_pkey_rsa_pkey_meth(),    evp_pkey_rsa_pss_pkey_meth(), evp_pkey_ec_pkey_meth(),
        evp_pkey_hkdf_pkey_meth(),   evp_pkey_hmac_pkey_meth(),    evp_pkey_ed25519_pkey_meth(),
        evp_pkey_kem_pkey_meth(),    evp_pkey_pqdsa_pkey_meth(),   evp_pkey_ed25519ph_pkey_meth(),
        evp_pkey_x25519_pkey_meth(), evp_pkey_dh_pkey_meth(),      evp_pkey_dsa_pkey_meth(),
    };
    return tables.data();
}
// Must stay equal to the array's size above, because evp_pkey_methods builds its span from this
// count, not from the array.
constexpr std::size_t BUILT_IN_TABLE_COUNT = 12;

// Searches the list in order and returns NULL when no table has the id. Each entry is
// dereferenced, so the list may hold no NULL entries.
const evp_pkey_method* find_table(evp_pkey_method_list tables, int type_id) {
    for (const evp_pkey_method* table : tables) {
        if (table->key_type_id == type_id) return table;
    }
    return nullptr;
}

// Both helpers push their reason and return 0, so a caller can fail in one statement.
int not_supported() {
    QEL_LC_PUT_ERROR(lib::EVP, evp_reason::OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
    return 0;
}

int not_initialized() {
    QEL_LC_PUT_ERROR(lib::EVP, evp_reason::OPERATION_NOT_INITIALIZED);
    return 0;
}

/** Starts `operation` and runs the table's own start, undoing the operation when that fails. */
int start_operation(EVP_PKEY_CTX* ctx, int operation, int (*start)(EVP_PKEY_CTX*)) {
    // The operation is recorded before the hook runs, so `start` already sees it on the context.
    // On failure the context falls back to NONE, so a later sign or verify reports not initialized
    // instead of running on a half-started state.
    ctx->operation = operation;
    if (start != nullptr && !start(ctx)) {
        ctx->operation = evp_pkey_op::NONE;
        return 0;
    }
    return 1;
}

// These wrappers have the exact signatures the digest-layer table expects.
void digest_ctx_free(EVP_PKEY_CTX* ctx) { evp_pkey_ctx_free(ctx); }
EVP_PKEY_CTX* digest_ctx_dup(EVP_PKEY_CTX* ctx) { return evp_pkey_ctx_dup(ctx); }

// Handed out by evp_pkey_ctx_ops. A digest context frees, copies and HMAC-keys its key-operation
// context through these three entries.
constexpr evp_md_pctx_ops DIGEST_CTX_OPS = {digest_ctx_free, digest_ctx_dup, hmac_pkey_ctx_init_mac};

}  // namespace

evp_pkey_method_list evp_pkey_methods() { return {built_in_tables(), BUILT_IN_TABLE_COUNT}; }

const evp_md_pctx_ops* evp_pkey_ctx_ops() { return &DIGEST_CTX_OPS; }

EVP_PKEY_CTX* evp_pkey_ctx_new_internal(evp_pkey_method_list tables, EVP_PKEY* key, void* handle, int type_id) {
    // -1 means the type is taken from the key. A missing key or key type then yields NULL without
    // pushing an error. For example, evp_pkey_ctx_for_key passes -1, and a key whose type id is 6
    // looks up the table with id 6.
    if (type_id == -1) {
        if (key == nullptr || key->key_type == nullptr) return nullptr;
        type_id = key->key_type->key_type_id;
    }
    const evp_pkey_method* table = find_table(tables, type_id);
    if (table == nullptr) {
        QEL_LC_PUT_ERROR(lib::EVP, evp_reason::UNSUPPORTED_ALGORITHM);
        // Adds the id as text, for example "algorithm 42" for an unknown type 42.
        err_attach_formatted_text("algorithm %d", type_id);
        return nullptr;
    }
    // The block is zeroed, so the peer key and the type's data start NULL until init fills them.
    auto* ctx = static_cast<EVP_PKEY_CTX*>(mem_zalloc(sizeof(EVP_PKEY_CTX)));
    if (ctx == nullptr) return nullptr;
    ctx->methods = table;
    ctx->handle = handle;
    // The reference is taken before init, so the table's init can already read ctx->key. The
    // context owns this reference and releases it in evp_pkey_ctx_free.
    if (key != nullptr) {
        evp_pkey_up_ref(key);
        ctx->key = key;
    }
    // Any result of 0 or below counts as failure. cleanup is not called on this path, so a failing
    // init must release whatever it allocated itself.
    if (table->init != nullptr && table->init(ctx) <= 0) {
        evp_pkey_free(ctx->key);
        OPENSSL_free(ctx);
        return nullptr;
    }
    return ctx;
}

EVP_PKEY_CTX* evp_pkey_ctx_for_key(EVP_PKEY* key, void* handle) {
    return evp_pkey_ctx_new_internal(evp_pkey_methods(), key, handle, -1);
}

EVP_PKEY_CTX* evp_pkey_ctx_new_id(int type_id, void* handle) {
    return evp_pkey_ctx_new_internal(evp_pkey_methods(), nullptr, handle, type_id);
}

EVP_PKEY_CTX* evp_pkey_ctx_dup(EVP_PKEY_CTX* ctx) {
    // A type without a copy slot cannot be duplicated. ctx itself must be non-NULL, because it is
    // read directly.
    if (ctx->methods == nullptr || ctx->methods->copy == nullptr) return nullptr;
    auto* out = static_cast<EVP_PKEY_CTX*>(mem_zalloc(sizeof(EVP_PKEY_CTX)));
    if (out == nullptr) return nullptr;
    out->methods = ctx->methods;
    out->handle = ctx->handle;
    // The operation carries over, so the copy can continue a started sign, verify or other
    // operation without calling its init again.
    out->operation = ctx->operation;
    if (ctx->key != nullptr) {
        evp_pkey_up_ref(ctx->key);
        out->key = ctx->key;
    }
    if (ctx->peer_key != nullptr) {
        evp_pkey_up_ref(ctx->peer_key);
        out->peer_key = ctx->peer_key;
    }
    // copy runs with methods, handle, operation and both key references already set on out, so it
    // can read them while building its own data.
    if (ctx->methods->copy(out, ctx) <= 0) {
        // The type's copy cleans up after itself; `cleanup` would find half-built data.
        out->methods = nullptr;
        // With methods cleared, freeing only drops the two key references and the block.
        evp_pkey_ctx_free(out);
        QEL_LC_PUT_ERROR(lib::EVP, evp_reason::PASSED_ON);
        return nullptr;
    }
    return out;
}

void evp_pkey_ctx_free(EVP_PKEY_CTX* ctx) {
    if (ctx == nullptr) return;
    // cleanup runs before the keys are released, so it can still read ctx->key and ctx->peer_key.
    if (ctx->methods != nullptr && ctx->methods->cleanup != nullptr) ctx->methods->cleanup(ctx);
    evp_pkey_free(ctx->key);
    evp_pkey_free(ctx->peer_key);
    OPENSSL_free(ctx);
}

// These return borrowed pointers: no reference is taken, so they stay valid only while the context
// holds them.
EVP_PKEY* evp_pkey_ctx_get0_pkey(EVP_PKEY_CTX* ctx) { return ctx->key; }
EVP_PKEY* evp_pkey_ctx_get0_peerkey(EVP_PKEY_CTX* ctx) { return ctx->peer_key; }

int evp_pkey_sign_init(EVP_PKEY_CTX* ctx) {
    // A type with only a message-level signer passes this check, but evp_pkey_sign then refuses
    // it, because it requires the `sign` slot.
    if (ctx == nullptr || ctx->methods == nullptr ||
        (ctx->methods->sign == nullptr && ctx->methods->sign_message == nullptr)) {
        return not_supported();
    }
    return start_operation(ctx, evp_pkey_op::SIGN, ctx->methods->sign_init);
}

int evp_pkey_sign(EVP_PKEY_CTX* ctx, std::uint8_t* sig, std::size_t* sig_len, const std::uint8_t* digest,
                  std::size_t digest_len) {
    // Checks run in order: support, then state, then arguments. sig is passed through unchecked,
    // so its handling is up to the type.
    if (ctx == nullptr || ctx->methods == nullptr || ctx->methods->sign == nullptr) return not_supported();
    if (ctx->operation != evp_pkey_op::SIGN) return not_initialized();
    if (sig_len == nullptr || ctx->key == nullptr) {
        QEL_LC_PUT_ERROR(lib::COMMON, reason::NULL_ARGUMENT);
        return 0;
    }
    return ctx->methods->sign(ctx, sig, sig_len, digest, digest_len);
}

int evp_pkey_verify_init(EVP_PKEY_CTX* ctx) {
    if (ctx == nullptr || ctx->methods == nullptr ||
        (ctx->methods->verify == nullptr && ctx->methods->verify_message == nullptr)) {
        return not_supported();
    }
    return start_operation(ctx, evp_pkey_op::VERIFY, ctx->methods->verify_init);
}

int evp_pkey_verify(EVP_PKEY_CTX* ctx, const std::uint8_t* sig, std::size_t sig_len, const std::uint8_t* digest,
                    std::size_t digest_len) {
    if (ctx == nullptr || ctx->methods == nullptr || ctx->methods->verify == nullptr) return not_supported();
    if (ctx->operation != evp_pkey_op::VERIFY) return not_initialized();
    if (ctx->key == nullptr) {
        QEL_LC_PUT_ERROR(lib::COMMON, reason::NULL_ARGUMENT);
        return 0;
    }
    // Any result other than 1 becomes 0, so callers see only pass or fail.
    return ctx->methods->verify(ctx, sig, sig_len, digest, digest_len) == 1 ? 1 : 0;
}

int evp_pkey_derive_init(EVP_PKEY_CTX* ctx) {
    // Unlike sign and verify, there is no table hook here. The operation is set directly and
    // cannot fail once derive exists.
    if (ctx == nullptr || ctx->methods == nullptr || ctx->methods->derive == nullptr) return not_supported();
    ctx->operation = evp_pkey_op::DERIVE;
    return 1;
}

int evp_pkey_derive_set_peer(EVP_PKEY_CTX* ctx, EVP_PKEY* peer) {
    // The peer goes through control twice: first with int_arg 0 so the type can check it, then
    // with int_arg 1 after the generic checks have passed and the peer is stored.
    if (ctx == nullptr || ctx->methods == nullptr ||
        (ctx->methods->derive == nullptr && ctx->methods->encrypt == nullptr && ctx->methods->decrypt == nullptr) ||
        ctx->methods->control == nullptr) {
        return not_supported();
    }
    if (ctx->operation != evp_pkey_op::DERIVE && ctx->operation != evp_pkey_op::ENCRYPT &&
        ctx->operation != evp_pkey_op::DECRYPT) {
        return not_initialized();
    }
    const int checked = ctx->methods->control(ctx, evp_pkey_ctrl::PEER_KEY, 0, peer);
    if (checked <= 0) return 0;
    // The type takes the peer itself and needs no stored reference.
    if (checked == 2) return 1;
    if (ctx->key == nullptr) {
        QEL_LC_PUT_ERROR(lib::EVP, evp_reason::NO_KEY_SET);
        return 0;
    }
    // peer is read directly here, so this path needs a non-NULL peer.
    if (ctx->key->key_type_id != peer->key_type_id) {
        QEL_LC_PUT_ERROR(lib::EVP, evp_reason::DIFFERENT_KEY_TYPES);
        return 0;
    }
    // -1 and -2 mean the parameters cannot be compared; only a definite mismatch refuses the peer.
    if (!evp_pkey_params_missing(peer) && evp_pkey_cmp_parameters(ctx->key, peer) == 0) {
        QEL_LC_PUT_ERROR(lib::EVP, evp_reason::DIFFERENT_PARAMETERS);
        return 0;
    }
    // The new reference is taken before the old one is dropped. When peer is the key already
    // stored, freeing first could release its last reference.
    evp_pkey_up_ref(peer);
    evp_pkey_free(ctx->peer_key);
    ctx->peer_key = peer;
    // If the type rejects the stored peer, the slot is left empty. The peer held before this call
    // is not restored.
    if (ctx->methods->control(ctx, evp_pkey_ctrl::PEER_KEY, 1, peer) <= 0) {
        evp_pkey_free(ctx->peer_key);
        ctx->peer_key = nullptr;
        return 0;
    }
    return 1;
}

int evp_pkey_derive(EVP_PKEY_CTX* ctx, std::uint8_t* out, std::size_t* out_len) {
    if (ctx == nullptr || ctx->methods == nullptr || ctx->methods->derive == nullptr) return not_supported();
    if (ctx->operation != evp_pkey_op::DERIVE) return not_initialized();
    // out and out_len go to the type unchecked.
    return ctx->methods->derive(ctx, out, out_len);
}

int evp_pkey_keygen_init(EVP_PKEY_CTX* ctx) {
    if (ctx == nullptr || ctx->methods == nullptr || ctx->methods->generate_key == nullptr) return not_supported();
    // Like derive_init, this sets the operation with no type hook.
    ctx->operation = evp_pkey_op::KEYGEN;
    return 1;
}

int evp_pkey_keygen(EVP_PKEY_CTX* ctx, EVP_PKEY** out_key) {
    if (ctx == nullptr || ctx->methods == nullptr || ctx->methods->generate_key == nullptr) return not_supported();
    if (ctx->operation != evp_pkey_op::KEYGEN) return not_initialized();
    // A NULL out_key fails without pushing an error.
    if (out_key == nullptr) return 0;
    // A key the caller passed in stays the caller's: a failed generation must not free it under
    // the caller, who still holds and will free that pointer. Only a key made here is released.
    const bool created = *out_key == nullptr;
    if (created) {
        *out_key = evp_pkey_new();
        if (*out_key == nullptr) {
            QEL_LC_PUT_ERROR(lib::EVP, evp_reason::PASSED_ON);
            return 0;
        }
    }
    // generate_key fills *out_key in place, whether the key was made here or passed in.
    if (!ctx->methods->generate_key(ctx, *out_key)) {
        if (created) {
            evp_pkey_free(*out_key);
            *out_key = nullptr;
        }
        return 0;
    }
    return 1;
}

int evp_pkey_encapsulate(EVP_PKEY_CTX* ctx, std::uint8_t* ciphertext, std::size_t* ciphertext_len,
                         std::uint8_t* shared_secret, std::size_t* shared_secret_len) {
    // No operation state is checked here, so encapsulation needs no init call, only a type with
    // this slot. Any nonzero result becomes 1.
    if (ctx == nullptr || ctx->methods == nullptr || ctx->methods->encapsulate == nullptr) return not_supported();
    return ctx->methods->encapsulate(ctx, ciphertext, ciphertext_len, shared_secret, shared_secret_len) != 0 ? 1 : 0;
}

int evp_pkey_decapsulate(EVP_PKEY_CTX* ctx, std::uint8_t* shared_secret, std::size_t* shared_secret_len,
                         const std::uint8_t* ciphertext, std::size_t ciphertext_len) {
    // Works like encapsulate: there is no state check, and a nonzero result maps to 1.
    if (ctx == nullptr || ctx->methods == nullptr || ctx->methods->decapsulate == nullptr) return not_supported();
    return ctx->methods->decapsulate(ctx, shared_secret, shared_secret_len, ciphertext, ciphertext_len) != 0 ? 1 : 0;
}

int evp_pkey_ctx_ctrl(EVP_PKEY_CTX* ctx, int key_type, int op_mask, int command, int int_arg, void* ptr_arg) {
    if (ctx == nullptr || ctx->methods == nullptr || ctx->methods->control == nullptr) {
        QEL_LC_PUT_ERROR(lib::EVP, evp_reason::COMMAND_NOT_SUPPORTED);
        return 0;
    }
    // key_type -1 accepts any type. Otherwise it must equal the table's id, so a control meant for
    // one type and sent to a context of another is refused as unsupported.
    if (key_type != -1 && key_type != ctx->methods->key_type_id) return not_supported();
    // A control sent before any init call fails, even when op_mask is -1.
    if (ctx->operation == evp_pkey_op::NONE) {
        QEL_LC_PUT_ERROR(lib::EVP, evp_reason::NO_OPERATION_SET);
        return 0;
    }
    // Operations are tested as bits. op_mask -1 accepts any operation; otherwise at least one bit
    // must be shared with the current operation, as with the TYPE_SIG mask passed by
    // evp_pkey_ctx_set_signature_digest.
    if (op_mask != -1 && (op_mask & ctx->operation) == 0) {
        QEL_LC_PUT_ERROR(lib::EVP, evp_reason::INVALID_OPERATION);
        return 0;
    }
    return ctx->methods->control(ctx, command, int_arg, ptr_arg);
}

int evp_pkey_ctx_ctrl_str(EVP_PKEY_CTX* ctx, const char* name, const char* value) {
    if (ctx == nullptr || ctx->methods == nullptr || ctx->methods->control_from_string == nullptr) {
        QEL_LC_PUT_ERROR(lib::EVP, evp_reason::COMMAND_NOT_SUPPORTED);
        // -2 marks an unsupported command, separate from the 0 or other value the type returns
        // itself.
        return -2;
    }
    // Unlike evp_pkey_ctx_ctrl, there is no operation or type check here; the type's string
    // handler receives the strings as given.
    return ctx->methods->control_from_string(ctx, name, value);
}

int evp_pkey_ctx_set_signature_digest(EVP_PKEY_CTX* ctx, const EVP_MD* md) {
    // The TYPE_SIG mask allows this only while a signature-type operation is running.
    return evp_pkey_ctx_ctrl(ctx, -1, evp_pkey_op::TYPE_SIG, evp_pkey_ctrl::MD, 0, const_cast<EVP_MD*>(md));
}

int evp_pkey_ctx_md(EVP_PKEY_CTX* ctx, int op_mask, int command, const char* name) {
    // An unknown name fails before the context is touched.
    const EVP_MD* md = evp_digest_by_name(name);
    if (md == nullptr) {
        QEL_LC_PUT_ERROR(lib::EVP, evp_reason::INVALID_DIGEST_TYPE);
        return 0;
    }
    return evp_pkey_ctx_ctrl(ctx, -1, op_mask, command, 0, const_cast<EVP_MD*>(md));
}

int evp_pkey_ctx_str_bytes(EVP_PKEY_CTX* ctx, int key_type, int op_mask, int command, const char* value, bool hex,
                           bool pass_view) {
    // Textual values end at their first NUL and are at most 32767 bytes; a longer one is refused
    // rather than cut short, since a truncated key or salt would silently be another one.
    constexpr std::size_t MAX_TEXT = 32767;
    // A NULL value fails with 0 and pushes no error.
    if (value == nullptr) return 0;
    std::uint8_t* decoded = nullptr;
    const std::uint8_t* bytes = nullptr;
    std::size_t length = 0;
    if (hex) {
        // hex_decode allocates the bytes; they are released after the control call.
        decoded = hex_decode(value, &length);
        if (decoded == nullptr) return 0;
        bytes = decoded;
    } else {
        // Scanning at most MAX_TEXT + 1 bytes catches an over-long string. 32767 characters give
        // length 32767 and pass, while 40000 stop the scan at 32768 and return -2.
        length = mem_strnlen(value, MAX_TEXT + 1);
        if (length > MAX_TEXT) return -2;
        bytes = reinterpret_cast<const std::uint8_t*>(value);
    }
    int result = 0;
    if (pass_view) {
        CBS view;
        // The view points into value or the decoded buffer, so it is valid only during this
        // control call.
        cbs_init_view(&view, bytes, length);
        result = evp_pkey_ctx_ctrl(ctx, key_type, op_mask, command, 0, &view);
    } else {
        // The text bound keeps a textual length within int.
        result = evp_pkey_ctx_ctrl(ctx, key_type, op_mask, command, static_cast<int>(length),
                                   const_cast<std::uint8_t*>(bytes));
    }
    // The buffer is freed as soon as the control call returns, so a type must copy any bytes it
    // keeps.
    OPENSSL_free(decoded);
    return result;
}

}  // namespace qel::lc
