// Key exchange (ECDH on the NIST curves, X25519) and the X25519MLKEM768 hybrid as a KEM: the
// server encapsulates to the client's key share, the client decapsulates the server's answer.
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
    if (k.kind == KeyKind::X25519MlKem768 || !k.has_private()) return 0;
    x.key = hold(key);
    x.peer.reset();
    return x.key != nullptr ? 1 : 0;
}

int exchange_set_peer(void* ctx, void* peer) noexcept {
    if (ctx == nullptr || peer == nullptr) return 0;
    ExchangeCtx& x = *static_cast<ExchangeCtx*>(ctx);
    const Key& p = *static_cast<const Key*>(peer);
    if (x.key == nullptr || p.kind != x.key->kind || p.group != x.key->group || !p.has_public()) return 0;
    x.peer = hold(peer);
    return x.peer != nullptr ? 1 : 0;
}

int exchange_derive(void* ctx, unsigned char* secret, size_t* secretlen, size_t outlen) noexcept {
    if (ctx == nullptr || secretlen == nullptr) return 0;
    const ExchangeCtx& x = *static_cast<const ExchangeCtx*>(ctx);
    if (x.key == nullptr || !x.key->group) return 0;
    const std::size_t size = bridge::agreement_secret_len(*x.key->group);
    if (secret == nullptr) {
        *secretlen = size;
        return 1;
    }
    if (x.peer == nullptr || outlen < size) return 0;
    SecretBytes shared;
    if (!x.key->agreement->derive(*x.peer->agreement, shared) || shared.size() != size) return 0;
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

struct KemCtx {
    std::unique_ptr<Key> key;
};

void* kem_new(void*) noexcept { return new (std::nothrow) KemCtx; }

void kem_free(void* ctx) noexcept { delete static_cast<KemCtx*>(ctx); }

void* kem_dup(void* ctx) noexcept {
    if (ctx == nullptr) return nullptr;
    const KemCtx& from = *static_cast<const KemCtx*>(ctx);
    auto* copy = new (std::nothrow) KemCtx;
    if (copy == nullptr) return nullptr;
    if (from.key) {
        copy->key = hold(from.key.get());
        if (copy->key == nullptr) {
            delete copy;
            return nullptr;
        }
    }
    return copy;
}

int kem_init(void* ctx, void* key, bool needs_private) noexcept {
    if (ctx == nullptr || key == nullptr) return 0;
    const Key& k = *static_cast<const Key*>(key);
    if (k.kind != KeyKind::X25519MlKem768 || !k.has_public() || (needs_private && !k.has_private())) return 0;
    KemCtx& kem = *static_cast<KemCtx*>(ctx);
    kem.key = hold(key);
    return kem.key != nullptr ? 1 : 0;
}

int kem_encapsulate_init(void* ctx, void* key, const OSSL_PARAM[]) noexcept { return kem_init(ctx, key, false); }

int kem_decapsulate_init(void* ctx, void* key, const OSSL_PARAM[]) noexcept { return kem_init(ctx, key, true); }

int kem_encapsulate(void* ctx, unsigned char* out, size_t* outlen, unsigned char* secret, size_t* secretlen) noexcept {
    if (ctx == nullptr || outlen == nullptr || secretlen == nullptr) return 0;
    const KemCtx& kem = *static_cast<const KemCtx*>(ctx);
    if (kem.key == nullptr) return 0;
    if (out == nullptr) {
        *outlen = HYBRID_CIPHERTEXT_LEN;
        *secretlen = HYBRID_SECRET_LEN;
        return 1;
    }
    if (secret == nullptr || *outlen < HYBRID_CIPHERTEXT_LEN || *secretlen < HYBRID_SECRET_LEN) return 0;
    const std::vector<std::uint8_t>& peer = *kem.key->hybrid_public;
    // ML-KEM to the peer's encapsulation key; X25519 with a fresh key of ours against its X25519 key.
    std::vector<std::uint8_t> ciphertext;
    SecretBytes kem_secret, x25519_secret;
    if (!bridge::mlkem768_encapsulate({peer.data(), bridge::MLKEM768_ENCAPSULATION_KEY_LEN}, ciphertext, kem_secret) ||
        ciphertext.size() != bridge::MLKEM768_CIPHERTEXT_LEN ||
        kem_secret.size() != bridge::MLKEM768_SHARED_SECRET_LEN) {
        return 0;
    }
    std::unique_ptr<bridge::AgreementKey> ephemeral = bridge::AgreementKey::generate(bridge::GroupId::X25519);
    if (ephemeral == nullptr || !ephemeral->derive(*kem.key->agreement, x25519_secret) || x25519_secret.size() != 32) {
        return 0;
    }
    std::memcpy(out, ciphertext.data(), ciphertext.size());
    std::memcpy(out + ciphertext.size(), ephemeral->public_bytes().data(), 32);
    std::memcpy(secret, kem_secret.data(), kem_secret.size());
    std::memcpy(secret + kem_secret.size(), x25519_secret.data(), 32);
    *outlen = HYBRID_CIPHERTEXT_LEN;
    *secretlen = HYBRID_SECRET_LEN;
    return 1;
}

int kem_decapsulate(void* ctx, unsigned char* out, size_t* outlen, const unsigned char* in, size_t inlen) noexcept {
    if (ctx == nullptr || outlen == nullptr) return 0;
    const KemCtx& kem = *static_cast<const KemCtx*>(ctx);
    if (kem.key == nullptr) return 0;
    if (out == nullptr) {
        *outlen = HYBRID_SECRET_LEN;
        return 1;
    }
    if (in == nullptr || inlen != HYBRID_CIPHERTEXT_LEN || *outlen < HYBRID_SECRET_LEN) return 0;
    const auto ciphertext = octets(in, inlen);
    SecretBytes kem_secret, x25519_secret;
    if (!kem.key->mlkem->decapsulate(ciphertext.first(bridge::MLKEM768_CIPHERTEXT_LEN), kem_secret) ||
        kem_secret.size() != bridge::MLKEM768_SHARED_SECRET_LEN) {
        return 0;
    }
    std::unique_ptr<bridge::AgreementKey> server =
        bridge::AgreementKey::from_public(bridge::GroupId::X25519, ciphertext.subspan(bridge::MLKEM768_CIPHERTEXT_LEN));
    if (server == nullptr || !kem.key->agreement->derive(*server, x25519_secret) || x25519_secret.size() != 32)
        return 0;
    std::memcpy(out, kem_secret.data(), kem_secret.size());
    std::memcpy(out + kem_secret.size(), x25519_secret.data(), 32);
    *outlen = HYBRID_SECRET_LEN;
    return 1;
}

const OSSL_DISPATCH KEM_FUNCTIONS[] = {
    {OSSL_FUNC_KEM_NEWCTX, reinterpret_cast<void (*)()>(kem_new)},
    {OSSL_FUNC_KEM_FREECTX, reinterpret_cast<void (*)()>(kem_free)},
    {OSSL_FUNC_KEM_DUPCTX, reinterpret_cast<void (*)()>(kem_dup)},
    {OSSL_FUNC_KEM_ENCAPSULATE_INIT, reinterpret_cast<void (*)()>(kem_encapsulate_init)},
    {OSSL_FUNC_KEM_ENCAPSULATE, reinterpret_cast<void (*)()>(kem_encapsulate)},
    {OSSL_FUNC_KEM_DECAPSULATE_INIT, reinterpret_cast<void (*)()>(kem_decapsulate_init)},
    {OSSL_FUNC_KEM_DECAPSULATE, reinterpret_cast<void (*)()>(kem_decapsulate)},
    {OSSL_FUNC_KEM_SET_CTX_PARAMS, reinterpret_cast<void (*)()>(no_ctx_params)},
    {OSSL_FUNC_KEM_SETTABLE_CTX_PARAMS, reinterpret_cast<void (*)()>(no_settable)},
    {0, nullptr},
};

}  // namespace

const OSSL_ALGORITHM KEYEXCHS[] = {
    {"ECDH", PROPERTIES, EXCHANGE_FUNCTIONS, "ECDH on P-256, P-384, P-521"},
    {"X25519", PROPERTIES, EXCHANGE_FUNCTIONS, "X25519"},
    {nullptr, nullptr, nullptr, nullptr},
};

const OSSL_ALGORITHM KEMS[] = {
    {"X25519MLKEM768", PROPERTIES, KEM_FUNCTIONS, "X25519 with ML-KEM-768"},
    {nullptr, nullptr, nullptr, nullptr},
};

}  // namespace qel::lc::provider
