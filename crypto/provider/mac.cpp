// HMAC over the wrapper's HMAC keys. The wrapper signs whole messages, so the context gathers the
// message and signs it when it is finished.

#include <openssl/core_names.h>
#include <openssl/params.h>

#include <new>
#include <optional>

#include "crypto/provider/algorithms.h"
#include "crypto/provider/bridge.h"

namespace qel::lc::provider {

namespace {

using bridge::DigestId;
using bridge::SecretBytes;

// Holds one MAC context. The digest and key come from params or init, and `keyed` records that a
// key was stored, so even a zero-length key counts as set. `message` gathers every update's bytes
// until final signs them in one call.
struct HmacCtx {
    std::optional<DigestId> digest;
    SecretBytes key;
    bool keyed = false;
    SecretBytes message;
};

// Allocation failure returns null instead of throwing, since the function is noexcept.
void* hmac_new(void*) noexcept { return new (std::nothrow) HmacCtx; }

// Copies the digest, key, keyed flag and the message gathered so far, so the copy can be finished
// independently of the original. Any exception during the copy yields null.
void* hmac_dup(void* ctx) noexcept {
    if (ctx == nullptr) return nullptr;
    try {
        return new HmacCtx(*static_cast<const HmacCtx*>(ctx));
    } catch (...) {
        return nullptr;
    }
}

void hmac_free(void* ctx) noexcept { delete static_cast<HmacCtx*>(ctx); }

// Replaces any earlier key. `keyed` is set only after the bytes have been stored, so a throwing
// copy reports 0 and does not mark the context keyed.
int set_key(HmacCtx& mac, const void* key, std::size_t len) noexcept {
    try {
        const auto bytes = octets(key, len);
        mac.key.assign(bytes.begin(), bytes.end());
    } catch (...) {
        return 0;
    }
    mac.keyed = true;
    return 1;
}

// Null params is a no-op success. The digest is applied before the key, and a key param that is
// not an octet string fails the call. Properties appear in the settable table but are not read
// here.
int hmac_set_ctx_params(void* ctx, const OSSL_PARAM params[]) noexcept {
    if (ctx == nullptr) return 0;
    if (params == nullptr) return 1;
    HmacCtx& mac = *static_cast<HmacCtx*>(ctx);
    if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_MAC_PARAM_DIGEST); p != nullptr) {
        if (!set_digest(mac.digest, p)) return 0;
    }
    if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_MAC_PARAM_KEY); p != nullptr) {
        if (p->data_type != OSSL_PARAM_OCTET_STRING || set_key(mac, p->data, p->data_size) != 1) return 0;
    }
    return 1;
}

// Applies params first and the explicit key argument second, so the argument wins over a key param
// given in the same call. The gathered message is cleared so a re-init starts fresh. It returns 0
// unless both a digest and a key are set by now, but whatever was stored stays stored.
int hmac_init(void* ctx, const unsigned char* key, size_t keylen, const OSSL_PARAM params[]) noexcept {
    if (ctx == nullptr || hmac_set_ctx_params(ctx, params) != 1) return 0;
    HmacCtx& mac = *static_cast<HmacCtx*>(ctx);
    if (key != nullptr && set_key(mac, key, keylen) != 1) return 0;
    mac.message.clear();
    return mac.digest.has_value() && mac.keyed ? 1 : 0;
}

// A null pointer with zero length counts as an empty update.
int hmac_update(void* ctx, const unsigned char* in, size_t inl) noexcept {
    if (ctx == nullptr || (in == nullptr && inl != 0)) return 0;
    HmacCtx& mac = *static_cast<HmacCtx*>(ctx);
    try {
        mac.message.insert(mac.message.end(), in, in + inl);
    } catch (...) {
        return 0;
    }
    return 1;
}

// A null `out` is a size query: it reports the digest's output length (32 for SHA-256) and leaves
// the message intact. Otherwise the whole gathered message is MACed into exactly that many bytes.
// The message is cleared whether or not the HMAC succeeded, so a second final with no update MACs
// the empty message.
int hmac_final(void* ctx, unsigned char* out, size_t* outl, size_t outsize) noexcept {
    if (ctx == nullptr || outl == nullptr) return 0;
    HmacCtx& mac = *static_cast<HmacCtx*>(ctx);
    if (!mac.digest || !mac.keyed) return 0;
    const std::size_t size = bridge::digest_info(*mac.digest).output_len;
    if (out == nullptr) {
        *outl = size;
        return 1;
    }
    if (outsize < size) return 0;
    const bool ok = bridge::hmac(*mac.digest, mac.key, mac.message, {out, size});
    mac.message.clear();
    if (!ok) return 0;
    *outl = size;
    return 1;
}

// Before a digest is set, both the size and the block size are reported as 0.
int hmac_get_ctx_params(void* ctx, OSSL_PARAM params[]) noexcept {
    if (ctx == nullptr) return 0;
    const HmacCtx& mac = *static_cast<const HmacCtx*>(ctx);
    const std::size_t size = mac.digest ? bridge::digest_info(*mac.digest).output_len : 0;
    const std::size_t block = mac.digest ? bridge::digest_info(*mac.digest).block_len : 0;
    OSSL_PARAM* p = OSSL_PARAM_locate(params, OSSL_MAC_PARAM_SIZE);
    if (p != nullptr && OSSL_PARAM_set_size_t(p, size) != 1) return 0;
    p = OSSL_PARAM_locate(params, OSSL_MAC_PARAM_BLOCK_SIZE);
    if (p != nullptr && OSSL_PARAM_set_size_t(p, block) != 1) return 0;
    return 1;
}

const OSSL_PARAM* hmac_gettable_ctx_params(void*, void*) noexcept {
    static const OSSL_PARAM TABLE[] = {
        OSSL_PARAM_size_t(OSSL_MAC_PARAM_SIZE, nullptr),
        OSSL_PARAM_size_t(OSSL_MAC_PARAM_BLOCK_SIZE, nullptr),
        OSSL_PARAM_END,
    };
    return TABLE;
}

const OSSL_PARAM* hmac_settable_ctx_params(void*, void*) noexcept {
    static const OSSL_PARAM TABLE[] = {
        OSSL_PARAM_utf8_string(OSSL_MAC_PARAM_DIGEST, nullptr, 0),
        OSSL_PARAM_utf8_string(OSSL_MAC_PARAM_PROPERTIES, nullptr, 0),
        OSSL_PARAM_octet_string(OSSL_MAC_PARAM_KEY, nullptr, 0),
        OSSL_PARAM_END,
    };
    return TABLE;
}

const OSSL_DISPATCH HMAC_FUNCTIONS[] = {
    {OSSL_FUNC_MAC_NEWCTX, reinterpret_cast<void (*)()>(hmac_new)},
    {OSSL_FUNC_MAC_DUPCTX, reinterpret_cast<void (*)()>(hmac_dup)},
    {OSSL_FUNC_MAC_FREECTX, reinterpret_cast<void (*)()>(hmac_free)},
    {OSSL_FUNC_MAC_INIT, reinterpret_cast<void (*)()>(hmac_init)},
    {OSSL_FUNC_MAC_UPDATE, reinterpret_cast<void (*)()>(hmac_update)},
    {OSSL_FUNC_MAC_FINAL, reinterpret_cast<void (*)()>(hmac_final)},
    {OSSL_FUNC_MAC_GET_CTX_PARAMS, reinterpret_cast<void (*)()>(hmac_get_ctx_params)},
    {OSSL_FUNC_MAC_GETTABLE_CTX_PARAMS, reinterpret_cast<void (*)()>(hmac_gettable_ctx_params)},
    {OSSL_FUNC_MAC_SET_CTX_PARAMS, reinterpret_cast<void (*)()>(hmac_set_ctx_params)},
    {OSSL_FUNC_MAC_SETTABLE_CTX_PARAMS, reinterpret_cast<void (*)()>(hmac_settable_ctx_params)},
    {0, nullptr},
};

}  // namespace

const OSSL_ALGORITHM MACS[] = {
    {"HMAC", PROPERTIES, HMAC_FUNCTIONS, "HMAC"},
    {nullptr, nullptr, nullptr, nullptr},
};

}  // namespace qel::lc::provider
