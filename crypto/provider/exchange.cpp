// Key exchange: ECDH on the NIST curves, X25519, and the X25519MLKEM768 hybrid. The TLS library
// runs the hybrid as a key agreement, so that a server's malformed share is refused as any bad
// share is (an illegal parameter) when it is set on a key: the server's key is its answer to the
// client's share (see the key management), and each side derives from its own key and the other's.
// The hybrid's secret is the ML-KEM-768 secret followed by the X25519 secret.

#include <openssl/core_names.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "crypto/provider/algorithms.h"
#include "crypto/provider/keys.h"

namespace qel::lc::provider {

namespace {

using bridge::SecretBytes;

struct ExchangeCtx {
    std::unique_ptr<Key> key;
    std::unique_ptr<Key> peer;
};

/** A context's own hold on a key: the key material is shared, the record is its own. */
std::unique_ptr<Key> hold(const void* key) noexcept {
    if (key == nullptr) return nullptr;
    return std::unique_ptr<Key>(new (std::nothrow) Key(*static_cast<const Key*>(key)));
}

void* exchange_new(void*) noexcept { return new (std::nothrow) ExchangeCtx; }

void exchange_free(void* ctx) noexcept { delete static_cast<ExchangeCtx*>(ctx); }

void* exchange_dup(void* ctx) noexcept {
    if (ctx == nullptr) return nullptr;
    const ExchangeCtx& from = *static_cast<const ExchangeCtx*>(ctx);
    auto* copy = new (std::nothrow) ExchangeCtx;
    if (copy == nullptr) return nullptr;
    if (from.key) copy->key = hold(from.key.get());
    if (from.peer) copy->peer = hold(from.peer.get());
    if ((from.key && !copy->key) || (from.peer && !copy->peer)) {
        delete copy;
        return nullptr;
    }
    return copy;
}

int exchange_init(void* ctx, void* key, const OSSL_PARAM[]) noexcept {
    if (ctx == nullptr || key == nullptr) return 0;
    ExchangeCtx& x = *static_cast<ExchangeCtx*>(ctx);
    const Key& k = *static_cast<const Key*>(key);
    if (!k.has_private()) return 0;
    x.key = hold(key);
    x.peer.reset();
    return x.key != nullptr ? 1 : 0;
}

int exchange_set_peer(void* ctx, void* peer) noexcept {
    if (ctx == nullptr || peer == nullptr) return 0;
    ExchangeCtx& x = *static_cast<ExchangeCtx*>(ctx);
    const Key& p = *static_cast<const Key*>(peer);
    if (x.key == nullptr || p.kind != x.key->kind || p.group != x.key->group || !p.has_public()) return 0;
    // A hybrid key derives with the other side's share only.
    if (p.kind == KeyKind::X25519MlKem768 && p.share == x.key->share) return 0;
    x.peer = hold(peer);
    return x.peer != nullptr ? 1 : 0;
}

/** The hybrid secret: the ML-KEM-768 secret (decapsulated by the client, kept by the server), then X25519's. */
bool derive_hybrid(const Key& key, const Key& peer, SecretBytes& out) noexcept {
    SecretBytes kem_secret, x25519_secret;
    if (key.mlkem != nullptr) {
        const std::span<const std::uint8_t> ciphertext(*peer.hybrid_public);
        if (!key.mlkem->decapsulate(ciphertext.first(bridge::MLKEM768_CIPHERTEXT_LEN), kem_secret)) return false;
    } else {
        try {
            kem_secret = *key.encapsulated_secret;
        } catch (...) {
            return false;
        }
    }
    if (kem_secret.size() != bridge::MLKEM768_SHARED_SECRET_LEN ||
        !key.agreement->derive(*peer.agreement, x25519_secret) || x25519_secret.size() != 32) {
        return false;
    }
    try {
        out = std::move(kem_secret);
        out.insert(out.end(), x25519_secret.begin(), x25519_secret.end());
    } catch (...) {
        return false;
    }
    return true;
}

int exchange_derive(void* ctx, unsigned char* secret, size_t* secretlen, size_t outlen) noexcept {
    if (ctx == nullptr || secretlen == nullptr) return 0;
    const ExchangeCtx& x = *static_cast<const ExchangeCtx*>(ctx);
    if (x.key == nullptr || !x.key->group) return 0;
    const bool hybrid = x.key->kind == KeyKind::X25519MlKem768;
    const std::size_t size = hybrid ? HYBRID_SECRET_LEN : bridge::agreement_secret_len(*x.key->group);
    if (secret == nullptr) {
        *secretlen = size;
        return 1;
    }
    if (x.peer == nullptr || outlen < size) return 0;
    SecretBytes shared;
    const bool derived =
        hybrid ? derive_hybrid(*x.key, *x.peer, shared) : x.key->agreement->derive(*x.peer->agreement, shared);
    if (!derived || shared.size() != size) return 0;
    std::memcpy(secret, shared.data(), size);
    *secretlen = size;
    return 1;
}

int no_ctx_params(void* ctx, const OSSL_PARAM[]) noexcept { return ctx != nullptr ? 1 : 0; }

const OSSL_PARAM* no_settable(void*, void*) noexcept {
    static const OSSL_PARAM TABLE[] = {OSSL_PARAM_END};
    return TABLE;
}

const OSSL_DISPATCH EXCHANGE_FUNCTIONS[] = {
    {OSSL_FUNC_KEYEXCH_NEWCTX, reinterpret_cast<void (*)()>(exchange_new)},
    {OSSL_FUNC_KEYEXCH_INIT, reinterpret_cast<void (*)()>(exchange_init)},
    {OSSL_FUNC_KEYEXCH_SET_PEER, reinterpret_cast<void (*)()>(exchange_set_peer)},
    {OSSL_FUNC_KEYEXCH_DERIVE, reinterpret_cast<void (*)()>(exchange_derive)},
    {OSSL_FUNC_KEYEXCH_FREECTX, reinterpret_cast<void (*)()>(exchange_free)},
    {OSSL_FUNC_KEYEXCH_DUPCTX, reinterpret_cast<void (*)()>(exchange_dup)},
    {OSSL_FUNC_KEYEXCH_SET_CTX_PARAMS, reinterpret_cast<void (*)()>(no_ctx_params)},
    {OSSL_FUNC_KEYEXCH_SETTABLE_CTX_PARAMS, reinterpret_cast<void (*)()>(no_settable)},
    {0, nullptr},
};

}  // namespace

const OSSL_ALGORITHM KEYEXCHS[] = {
    {"ECDH", PROPERTIES, EXCHANGE_FUNCTIONS, "ECDH on P-256, P-384, P-521"},
    {"X25519", PROPERTIES, EXCHANGE_FUNCTIONS, "X25519"},
    {"X25519MLKEM768", PROPERTIES, EXCHANGE_FUNCTIONS, "X25519 with ML-KEM-768"},
    {nullptr, nullptr, nullptr, nullptr},
};

}  // namespace qel::lc::provider
