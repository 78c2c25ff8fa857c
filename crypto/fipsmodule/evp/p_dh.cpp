// The Diffie-Hellman operation table: safe-prime parameter generation, key generation over the
// context key's parameters, and derivation of the shared secret with or without left padding.

#include <cstring>

#include "crypto/fipsmodule/dh/dh.h"
#include "crypto/fipsmodule/evp/internal.h"
#include "crypto/internal.h"

namespace qel::lc {

namespace {

// These are control commands private to this table. Both dh_control and the string table in
// dh_control_from_string use them.
constexpr int CTRL_DH_PAD = 4115;
constexpr int CTRL_DH_PRIME_LEN = 4116;
constexpr int CTRL_DH_GENERATOR = 4117;

// The defaults are unpadded derivation, a 2048-bit prime and generator 2. Only dh_control changes
// them.
struct dh_pkey_ctx {
    std::int32_t pad = 0;
    std::int32_t prime_len = 2048;
    std::int32_t generator = 2;
};

dh_pkey_ctx* data_of(const EVP_PKEY_CTX* ctx) { return static_cast<dh_pkey_ctx*>(ctx->data); }

int dh_init(EVP_PKEY_CTX* ctx) {
    // OPENSSL_malloc returns raw memory, so the assignment that follows is what applies the member
    // defaults.
    auto* data = static_cast<dh_pkey_ctx*>(OPENSSL_malloc(sizeof(dh_pkey_ctx)));
    if (data == nullptr) return 0;
    *data = dh_pkey_ctx{};
    ctx->data = data;
    return 1;
}

int dh_copy(EVP_PKEY_CTX* dst, EVP_PKEY_CTX* src) {
    // `dst` gets its own defaults first, so a `src` without data still produces a usable copy.
    if (!dh_init(dst)) return 0;
    // Only the padding choice travels; the generation settings start from their defaults.
    if (data_of(src) != nullptr) data_of(dst)->pad = data_of(src)->pad;
    return 1;
}

void dh_cleanup(EVP_PKEY_CTX* ctx) {
    OPENSSL_free(ctx->data);
    ctx->data = nullptr;
}

int dh_generate_params(EVP_PKEY_CTX* ctx, EVP_PKEY* key) {
    const dh_pkey_ctx* data = data_of(ctx);
    DH* dh = dh_new();
    if (data == nullptr || dh == nullptr) {
        dh_free(dh);
        return 0;
    }
    // The progress storage lives on the stack only for this call, and the bridge routes progress
    // to the context's callback.
    bn_progress_cb storage{};
    // On either failure the new DH is freed here. After a successful bind, `key` holds it.
    if (!dh_generate_parameters(dh, data->prime_len, data->generator, evp_pkey_ctx_progress_bridge(ctx, &storage)) ||
        !evp_pkey_bind_dh(key, dh)) {
        dh_free(dh);
        return 0;
    }
    return 1;
}

int dh_generate_key_slot(EVP_PKEY_CTX* ctx, EVP_PKEY* key) {
    if (ctx->key == nullptr) {
        QEL_LC_PUT_ERROR(lib::COMMON, reason::NULL_ARGUMENT);
        return 0;
    }
    DH* dh = dh_new();
    if (dh == nullptr) return 0;
    // The bind comes first so that evp_pkey_copy_parameters writes the context key's parameters
    // into this DH before dh_generate_key runs. After the bind, a failure returns 0 and leaves the
    // DH with `key`.
    if (!evp_pkey_bind_dh(key, dh)) {
        dh_free(dh);
        return 0;
    }
    return evp_pkey_copy_parameters(key, ctx->key) && dh_generate_key(dh) ? 1 : 0;
}

int dh_derive(EVP_PKEY_CTX* ctx, std::uint8_t* out, std::size_t* out_len) {
    DH* own = ctx->key != nullptr ? evp_pkey_get0_dh(ctx->key) : nullptr;
    const DH* peer = ctx->peer_key != nullptr ? evp_pkey_get0_dh(ctx->peer_key) : nullptr;
    // The peer must carry a public value. The own key is not checked here for a private one.
    if (own == nullptr || peer == nullptr || peer->pub_key == nullptr) {
        QEL_LC_PUT_ERROR(lib::EVP, evp_reason::KEYS_NOT_SET);
        return 0;
    }
    // Both the size query and the buffer check use the own key's dh_size, which depends only on
    // its parameters.
    const auto size = static_cast<std::size_t>(dh_size(own));
    if (out == nullptr) {
        *out_len = size;
        return 1;
    }
    if (*out_len < size) {
        QEL_LC_PUT_ERROR(lib::EVP, evp_reason::BUFFER_TOO_SMALL);
        return 0;
    }
    const dh_pkey_ctx* data = data_of(ctx);
    // A non-zero `pad` selects the padded computation. A missing data record counts as unpadded.
    const int written = data != nullptr && data->pad != 0 ? dh_compute_key_padded(out, peer->pub_key, own)
                                                          : dh_compute_key(out, peer->pub_key, own);
    if (written < 0) return 0;
    if (static_cast<std::size_t>(written) > size) {
        assertion_failed("ret <= DH_size(our_key)", QEL_LC_FILE, __LINE__, __func__);
    }
    *out_len = static_cast<std::size_t>(written);
    return 1;
}

int dh_control(EVP_PKEY_CTX* ctx, int command, int int_arg, void* /*ptr_arg*/) {
    dh_pkey_ctx* data = data_of(ctx);
    switch (command) {
    // Any non-zero value turns padding on.
    case CTRL_DH_PAD: data->pad = int_arg; return 1;
    case evp_pkey_ctrl::PEER_KEY: return 1;
    case CTRL_DH_PRIME_LEN:
        // Values below 256 are refused with -2 and no pushed error. For example, 255 fails and 256
        // is stored.
        if (int_arg < 256) return -2;
        data->prime_len = int_arg;
        return 1;
    case CTRL_DH_GENERATOR:
        // A generator below 2 is refused in the same way.
        if (int_arg < 2) return -2;
        data->generator = int_arg;
        return 1;
    default: QEL_LC_PUT_ERROR(lib::EVP, evp_reason::COMMAND_NOT_SUPPORTED); return -2;
    }
}

int dh_control_from_string(EVP_PKEY_CTX* ctx, const char* name, const char* value) {
    struct row {
        const char* name;
        int op_mask;
        int command;
    };
    // Each row ties a string name to the operation mask under which it applies and to the command
    // it sends.
    static constexpr row ROWS[] = {
        {"dh_paramgen_prime_len", evp_pkey_op::PARAMGEN, CTRL_DH_PRIME_LEN},
        {"dh_paramgen_generator", evp_pkey_op::PARAMGEN, CTRL_DH_GENERATOR},
        {"dh_pad", evp_pkey_op::DERIVE, CTRL_DH_PAD},
    };
    if (name == nullptr) return -2;
    for (const row& r : ROWS) {
        if (std::strcmp(name, r.name) != 0) continue;
        int number = 0;
        // An unparsable value fails with INVALID_OPERATION before any control is sent.
        if (!evp_ctrl_str_number(value, &number)) {
            QEL_LC_PUT_ERROR(lib::EVP, evp_reason::INVALID_OPERATION);
            return 0;
        }
        // The control's result is returned unchanged, so a too-small prime length comes back as
        // -2, not 0.
        return evp_pkey_ctx_ctrl(ctx, evp_pkey_type::DH, r.op_mask, r.command, number, nullptr);
    }
    // Unknown names, like a null name, give -2.
    return -2;
}

// DH offers no sign or verify, only parameters, keys and derivation.
constexpr evp_pkey_method DH_PKEY_METH = {
    .key_type_id = evp_pkey_type::DH,
    .init = dh_init,
    .copy = dh_copy,
    .cleanup = dh_cleanup,
    .generate_key = dh_generate_key_slot,
    .derive = dh_derive,
    .generate_params = dh_generate_params,
    .control = dh_control,
    .control_from_string = dh_control_from_string,
};

}  // namespace

const evp_pkey_method* evp_pkey_dh_pkey_meth() { return &DH_PKEY_METH; }

}  // namespace qel::lc
