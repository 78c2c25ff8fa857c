// The HMAC operation table: key generation from a pending key, and the HMAC context that digest
// signing drives in HMAC-as-digest mode.

#include <cstring>

#include "crypto/fipsmodule/evp/internal.h"
#include "crypto/internal.h"
#include "qel_lc/hmac.h"

namespace qel::lc {

namespace {

// Context state: the digest for the MAC, the running HMAC state driven by the hmac_pkey_ctx_*
// functions, and the key that key generation copies into a new HMAC key.
struct hmac_pkey_ctx {
    const EVP_MD* md;
    HMAC_CTX hmac;
    std::uint8_t* pending_key;  // NULL for an empty key
    std::size_t pending_key_len;
};

hmac_pkey_ctx* data_of(const EVP_PKEY_CTX* ctx) { return static_cast<hmac_pkey_ctx*>(ctx->data); }

/** Replaces the pending key by a copy of `length` bytes (nothing kept for an empty key). */
int set_pending_key(hmac_pkey_ctx* data, const std::uint8_t* key, std::size_t length) {
    // The copy is made before the old key is freed, so a failed allocation leaves the pending key
    // unchanged. A NULL or empty key stores NULL with length 0.
    std::uint8_t* copy = nullptr;
    if (key != nullptr && length != 0) {
        copy = static_cast<std::uint8_t*>(mem_dup(key, length));
        if (copy == nullptr) return 0;
    } else {
        length = 0;
    }
    OPENSSL_free(data->pending_key);
    data->pending_key = copy;
    data->pending_key_len = length;
    return 1;
}

void free_data(hmac_pkey_ctx* data) {
    // The HMAC state is cleansed before the record is freed, since it is derived from the key.
    hmac_ctx_cleanse(&data->hmac);
    OPENSSL_free(data->pending_key);
    OPENSSL_free(data);
}

int hmac_init(EVP_PKEY_CTX* ctx) {
    auto* data = static_cast<hmac_pkey_ctx*>(mem_zalloc(sizeof(hmac_pkey_ctx)));
    if (data == nullptr) return 0;
    // Zeroing the HMAC context gives copy and cleanse a defined state even if no MAC was ever
    // started.
    hmac_ctx_zero(&data->hmac);
    ctx->data = data;
    return 1;
}

int hmac_copy(EVP_PKEY_CTX* dst, EVP_PKEY_CTX* src) {
    if (!hmac_init(dst)) return 0;
    hmac_pkey_ctx* to = data_of(dst);
    const hmac_pkey_ctx* from = data_of(src);
    to->md = from->md;
    // Both the pending key and the running HMAC state are duplicated, so a copy made mid-MAC
    // continues from the same point.
    if (!set_pending_key(to, from->pending_key, from->pending_key_len) || !hmac_ctx_copy(&to->hmac, &from->hmac)) {
        // Clearing dst->data after the free lets hmac_cleanup's NULL check skip the half-built
        // copy.
        free_data(to);
        dst->data = nullptr;
        return 0;
    }
    return 1;
}

void hmac_cleanup(EVP_PKEY_CTX* ctx) {
    if (ctx->data == nullptr) return;
    free_data(data_of(ctx));
    ctx->data = nullptr;
}

int hmac_generate_key(EVP_PKEY_CTX* ctx, EVP_PKEY* key) {
    if (key == nullptr) {
        QEL_LC_PUT_ERROR(lib::COMMON, reason::NULL_ARGUMENT);
        return 0;
    }
    const hmac_pkey_ctx* data = data_of(ctx);
    if (data == nullptr) {
        QEL_LC_PUT_ERROR(lib::EVP, evp_reason::OPERATION_NOT_INITIALIZED);
        return 0;
    }
    auto* record = static_cast<hmac_key*>(mem_zalloc(sizeof(hmac_key)));
    if (record == nullptr) return 0;
    // With no pending key the new record keeps key NULL and key_len 0, which is an empty HMAC key.
    if (data->pending_key_len != 0) {
        record->key = static_cast<std::uint8_t*>(mem_dup(data->pending_key, data->pending_key_len));
        if (record->key == nullptr) {
            OPENSSL_free(record);
            return 0;
        }
        record->key_len = data->pending_key_len;
    }
    // On success the EVP_PKEY holds the record; on failure both allocations are released here.
    if (!evp_pkey_assign(key, evp_pkey_type::HMAC, record)) {
        OPENSSL_free(record->key);
        OPENSSL_free(record);
        return 0;
    }
    return 1;
}

int hmac_control(EVP_PKEY_CTX* ctx, int command, int int_arg, void* ptr_arg) {
    hmac_pkey_ctx* data = data_of(ctx);
    switch (command) {
    // The digest is stored unchecked; hmac_pkey_ctx_init_mac refuses later while it is NULL.
    case evp_pkey_ctrl::MD: data->md = static_cast<const EVP_MD*>(ptr_arg); return 1;
    case evp_pkey_ctrl::HMAC_KEYGEN_KEY: {
        // A negative int_arg becomes a large unsigned value and fails the 32767 limit, so it
        // returns -2 like an oversized length.
        const auto length = static_cast<unsigned>(int_arg);
        if (length > 32767) return -2;
        return set_pending_key(data, static_cast<const std::uint8_t*>(ptr_arg), length);
    }
    default: QEL_LC_PUT_ERROR(lib::EVP, evp_reason::COMMAND_NOT_SUPPORTED); return -2;
    }
}

int hmac_control_from_string(EVP_PKEY_CTX* ctx, const char* name, const char* value) {
    // Both key names need a value, and -2 is returned only for other names. For "hexkey", !text is
    // true.
    if (name == nullptr || value == nullptr) return 0;
    const bool text = std::strcmp(name, "key") == 0;
    if (!text && std::strcmp(name, "hexkey") != 0) return -2;
    return evp_pkey_ctx_str_bytes(ctx, evp_pkey_type::HMAC, evp_pkey_op::KEYGEN, evp_pkey_ctrl::HMAC_KEYGEN_KEY, value,
                                  !text, false);
}

constexpr evp_pkey_method HMAC_PKEY_METH = {
    .key_type_id = evp_pkey_type::HMAC,
    .init = hmac_init,
    .copy = hmac_copy,
    .cleanup = hmac_cleanup,
    .generate_key = hmac_generate_key,
    .control = hmac_control,
    .control_from_string = hmac_control_from_string,
};

}  // namespace

const evp_pkey_method* evp_pkey_hmac_pkey_meth() { return &HMAC_PKEY_METH; }

int hmac_pkey_ctx_init_mac(EVP_PKEY_CTX* ctx) {
    hmac_pkey_ctx* data = data_of(ctx);
    // The key record comes from the context's EVP_PKEY. A missing context state, key record or
    // digest makes init fail without pushing an error.
    const auto* record = ctx->key == nullptr ? nullptr : static_cast<const hmac_key*>(ctx->key->key_data);
    if (data == nullptr || record == nullptr || data->md == nullptr) return 0;
    // A NULL key would only re-arm the running MAC under its previous key; the empty key is keyed
    // from a real (zero-length) buffer.
    static const std::uint8_t EMPTY_KEY = 0;
    const std::uint8_t* key = record->key != nullptr ? record->key : &EMPTY_KEY;
    return HMAC_Init_ex(&data->hmac, key, record->key_len, data->md, nullptr);
}

int hmac_pkey_ctx_update(EVP_MD_CTX* ctx, const void* data, std::size_t length) {
    // Reached through the digest context's pctx, so it feeds the same HMAC state that init_mac
    // keyed.
    return HMAC_Update(&data_of(ctx->pctx)->hmac, static_cast<const std::uint8_t*>(data), length);
}

int hmac_pkey_ctx_final(EVP_PKEY_CTX* ctx, std::uint8_t* out, std::size_t* out_len) {
    unsigned length = 0;
    // HMAC_Final reports an unsigned length, which is widened into *out_len only on success.
    if (!HMAC_Final(&data_of(ctx)->hmac, out, &length)) return 0;
    *out_len = length;
    return 1;
}

std::size_t hmac_pkey_ctx_size(const EVP_PKEY_CTX* ctx) {
    const hmac_pkey_ctx* data = data_of(ctx);
    // 0 means no digest is set yet, so the MAC size is unknown.
    return data == nullptr || data->md == nullptr ? 0 : EVP_MD_size(data->md);
}

}  // namespace qel::lc
