// The HKDF operation table (RFC 5869): a keyless derivation context that collects mode, digest,
// key, salt and info through control commands.

#include <cstring>

#include "crypto/bytestring/bytestring.h"
#include "crypto/fipsmodule/evp/internal.h"
#include "crypto/fipsmodule/hkdf/hkdf.h"
#include "crypto/internal.h"

namespace qel::lc {

namespace {

struct hkdf_pkey_ctx {
    int mode;
    const EVP_MD* md;
    std::uint8_t* key;  // NULL when empty
    std::size_t key_len;
    std::uint8_t* salt;  // NULL when empty
    std::size_t salt_len;
    // Growable buffer that each HKDF_INFO command appends to. Info given in several calls is
    // therefore joined in order, and only cleanup releases it.
    CBB info;
};

hkdf_pkey_ctx* data_of(const EVP_PKEY_CTX* ctx) { return static_cast<hkdf_pkey_ctx*>(ctx->data); }

/** Replaces `*bytes` by a copy of the view's bytes. */
int replace_bytes(std::uint8_t** bytes, std::size_t* length, const CBS* view) {
    // The old buffer is freed and the slot zeroed before the copy is attempted. If the copy fails,
    // the field is left empty (NULL, length 0) rather than holding its previous value.
    OPENSSL_free(*bytes);
    *bytes = nullptr;
    *length = 0;
    return cbs_copy_to_new_buffer(view, bytes, length);
}

// Releases the owned key and salt buffers, the info buffer and the record itself. hkdf_copy also
// uses it to undo a half-built copy.
void free_data(hkdf_pkey_ctx* data) {
    OPENSSL_free(data->key);
    OPENSSL_free(data->salt);
    CBB_cleanup(&data->info);
    OPENSSL_free(data);
}

int hkdf_init(EVP_PKEY_CTX* ctx) {
    // The zeroed allocation leaves md NULL, key and salt empty and mode 0, so derive refuses until
    // a digest and a key are set.
    auto* data = static_cast<hkdf_pkey_ctx*>(mem_zalloc(sizeof(hkdf_pkey_ctx)));
    if (data == nullptr) return 0;
    // Puts info into a known zero state before the growable init, which can fail.
    cbb_zero(&data->info);
    if (!cbb_init_growable(&data->info, 0)) {
        OPENSSL_free(data);
        return 0;
    }
    ctx->data = data;
    return 1;
}

int hkdf_copy(EVP_PKEY_CTX* dst, EVP_PKEY_CTX* src) {
    // dst gets a fresh record of its own, and each buffer is then duplicated, so the two contexts
    // share no memory.
    if (!hkdf_init(dst)) return 0;
    hkdf_pkey_ctx* to = data_of(dst);
    const hkdf_pkey_ctx* from = data_of(src);
    to->mode = from->mode;
    to->md = from->md;
    CBS key, salt;
    // Views over the source key and salt feed the same copy routine that replace_bytes uses.
    cbs_init_view(&key, from->key, from->key_len);
    cbs_init_view(&salt, from->salt, from->salt_len);
    if (!cbs_copy_to_new_buffer(&key, &to->key, &to->key_len) ||
        !cbs_copy_to_new_buffer(&salt, &to->salt, &to->salt_len) ||
        !cbb_append_bytes(&to->info, CBB_data(&from->info), CBB_len(&from->info))) {
        // Undoes the partial copy and clears dst->data, so hkdf_cleanup's NULL check skips this
        // record instead of freeing it a second time.
        free_data(to);
        dst->data = nullptr;
        return 0;
    }
    return 1;
}

void hkdf_cleanup(EVP_PKEY_CTX* ctx) {
    if (ctx->data == nullptr) return;
    free_data(data_of(ctx));
    ctx->data = nullptr;
}

int hkdf_derive(EVP_PKEY_CTX* ctx, std::uint8_t* out, std::size_t* out_len) {
    const hkdf_pkey_ctx* data = data_of(ctx);
    // These checks run before the size query. A context with no usable digest or no key therefore
    // reports an error even when only the output size is asked.
    if (data->md == nullptr) {
        QEL_LC_PUT_ERROR(lib::EVP, evp_reason::MISSING_PARAMETERS);
        return 0;
    }
    const std::size_t md_size = EVP_MD_size(data->md);
    if (md_size == 0) {
        QEL_LC_PUT_ERROR(lib::EVP, evp_reason::INVALID_OPERATION);
        return 0;
    }
    if (data->key_len == 0) {
        QEL_LC_PUT_ERROR(lib::EVP, evp_reason::NO_KEY_SET);
        return 0;
    }
    // Size query: only extract has a fixed output, the digest size (32 for SHA-256). The expand
    // modes write as many bytes as *out_len asks, so *out_len is left as given.
    if (out == nullptr) {
        if (data->mode == evp_hkdf_mode::EXTRACT_ONLY) *out_len = md_size;
        return 1;
    }
    switch (data->mode) {
    case evp_hkdf_mode::EXTRACT_ONLY:
        // *out_len is both the room available and, through HKDF_extract, the length written.
        if (*out_len < md_size) {
            QEL_LC_PUT_ERROR(lib::EVP, evp_reason::BUFFER_TOO_SMALL);
            return 0;
        }
        return HKDF_extract(out, out_len, data->md, data->key, data->key_len, data->salt, data->salt_len);
    case evp_hkdf_mode::EXPAND_ONLY:
        // Expand-only uses the stored key as the pseudorandom key and ignores the salt.
        return hkdf_expand(out, *out_len, data->md, data->key, data->key_len, CBB_data(&data->info),
                           CBB_len(&data->info));
    case evp_hkdf_mode::EXTRACT_AND_EXPAND:
        return hkdf(out, *out_len, data->md, data->key, data->key_len, data->salt, data->salt_len,
                    CBB_data(&data->info), CBB_len(&data->info));
    default: QEL_LC_PUT_ERROR(lib::EVP, reason::INTERNAL_ERROR); return 0;
    }
}

int hkdf_control(EVP_PKEY_CTX* ctx, int command, int int_arg, void* ptr_arg) {
    hkdf_pkey_ctx* data = data_of(ctx);
    switch (command) {
    case evp_pkey_ctrl::HKDF_MODE:
        // The unsigned cast turns a negative mode into a huge value. This one comparison therefore
        // rejects negatives and anything above EXPAND_ONLY.
        if (static_cast<unsigned>(int_arg) > evp_hkdf_mode::EXPAND_ONLY) {
            QEL_LC_PUT_ERROR(lib::EVP, evp_reason::INVALID_OPERATION);
            return 0;
        }
        data->mode = int_arg;
        return 1;
    case evp_pkey_ctrl::HKDF_MD: {
        const auto* md = static_cast<const EVP_MD*>(ptr_arg);
        // Refusing zero-size and extendable-output digests here means derive's own md_size check
        // never sees a digest accepted by this command fail.
        if (md == nullptr || EVP_MD_size(md) == 0 || (evp_md_flags(md) & EVP_MD_FLAG_XOF) != 0) {
            QEL_LC_PUT_ERROR(lib::EVP, evp_reason::INVALID_OPERATION);
            return 0;
        }
        data->md = md;
        return 1;
    }
    case evp_pkey_ctrl::HKDF_KEY: return replace_bytes(&data->key, &data->key_len, static_cast<const CBS*>(ptr_arg));
    case evp_pkey_ctrl::HKDF_SALT: return replace_bytes(&data->salt, &data->salt_len, static_cast<const CBS*>(ptr_arg));
    case evp_pkey_ctrl::HKDF_INFO: {
        const auto* view = static_cast<const CBS*>(ptr_arg);
        // Appends rather than replaces: setting info twice yields both pieces in order.
        return cbb_append_bytes(&data->info, cbs_data_ptr(view), cbs_remaining_len(view));
    }
    default: QEL_LC_PUT_ERROR(lib::EVP, evp_reason::COMMAND_NOT_SUPPORTED); return 0;
    }
}

int hkdf_control_from_string(EVP_PKEY_CTX* ctx, const char* name, const char* value) {
    // -2 marks a name this table does not know; 0 marks a known name with a bad value.
    if (name == nullptr) return -2;
    if (std::strcmp(name, "mode") == 0) {
        int mode = -1;
        if (value != nullptr) {
            if (std::strcmp(value, "EXTRACT_AND_EXPAND") == 0) mode = evp_hkdf_mode::EXTRACT_AND_EXPAND;
            if (std::strcmp(value, "EXTRACT_ONLY") == 0) mode = evp_hkdf_mode::EXTRACT_ONLY;
            if (std::strcmp(value, "EXPAND_ONLY") == 0) mode = evp_hkdf_mode::EXPAND_ONLY;
        }
        // An unknown or NULL mode string leaves mode at -1 and fails without reaching the control.
        if (mode < 0) return 0;
        return evp_pkey_ctx_ctrl(ctx, evp_pkey_type::HKDF, evp_pkey_op::DERIVE, evp_pkey_ctrl::HKDF_MODE, mode,
                                 nullptr);
    }
    if (std::strcmp(name, "md") == 0) {
        return evp_pkey_ctx_md(ctx, evp_pkey_op::DERIVE, evp_pkey_ctrl::HKDF_MD, value);
    }
    struct byte_setting {
        const char* text_name;
        const char* hex_name;
        int command;
    };
    static constexpr byte_setting BYTE_SETTINGS[] = {{"salt", "hexsalt", evp_pkey_ctrl::HKDF_SALT},
                                                     {"key", "hexkey", evp_pkey_ctrl::HKDF_KEY},
                                                     {"info", "hexinfo", evp_pkey_ctrl::HKDF_INFO}};
    // Each entry pairs a plain name with a hex name for one command. The argument !text is true
    // exactly when the hex name matched.
    for (const byte_setting& setting : BYTE_SETTINGS) {
        const bool text = std::strcmp(name, setting.text_name) == 0;
        if (text || std::strcmp(name, setting.hex_name) == 0) {
            return evp_pkey_ctx_str_bytes(ctx, evp_pkey_type::HKDF, evp_pkey_op::DERIVE, setting.command, value, !text,
                                          true);
        }
    }
    return -2;
}

constexpr evp_pkey_method HKDF_PKEY_METH = {
    .key_type_id = evp_pkey_type::HKDF,
    .init = hkdf_init,
    .copy = hkdf_copy,
    .cleanup = hkdf_cleanup,
    .derive = hkdf_derive,
    .control = hkdf_control,
    .control_from_string = hkdf_control_from_string,
};

// Wraps a raw buffer in the CBS view that the HKDF_KEY, HKDF_SALT and HKDF_INFO controls read from
// ptr_arg.
int hkdf_bytes(EVP_PKEY_CTX* ctx, int command, const std::uint8_t* bytes, std::size_t length) {
    CBS view;
    cbs_init_view(&view, bytes, length);
    return evp_pkey_ctx_ctrl(ctx, evp_pkey_type::HKDF, evp_pkey_op::DERIVE, command, 0, &view);
}

}  // namespace

const evp_pkey_method* evp_pkey_hkdf_pkey_meth() { return &HKDF_PKEY_METH; }

int evp_pkey_ctx_set_hkdf_mode(EVP_PKEY_CTX* ctx, int mode) {
    return evp_pkey_ctx_ctrl(ctx, evp_pkey_type::HKDF, evp_pkey_op::DERIVE, evp_pkey_ctrl::HKDF_MODE, mode, nullptr);
}

int evp_pkey_ctx_set_hkdf_md(EVP_PKEY_CTX* ctx, const EVP_MD* md) {
    return evp_pkey_ctx_ctrl(ctx, evp_pkey_type::HKDF, evp_pkey_op::DERIVE, evp_pkey_ctrl::HKDF_MD, 0,
                             const_cast<EVP_MD*>(md));
}

int evp_pkey_ctx_set1_hkdf_key(EVP_PKEY_CTX* ctx, const std::uint8_t* key, std::size_t length) {
    return hkdf_bytes(ctx, evp_pkey_ctrl::HKDF_KEY, key, length);
}

int evp_pkey_ctx_set1_hkdf_salt(EVP_PKEY_CTX* ctx, const std::uint8_t* salt, std::size_t length) {
    return hkdf_bytes(ctx, evp_pkey_ctrl::HKDF_SALT, salt, length);
}

int evp_pkey_ctx_add1_hkdf_info(EVP_PKEY_CTX* ctx, const std::uint8_t* info, std::size_t length) {
    return hkdf_bytes(ctx, evp_pkey_ctrl::HKDF_INFO, info, length);
}

}  // namespace qel::lc
