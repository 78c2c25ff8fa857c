// Signatures: verification of RSA PKCS#1 v1.5 and PSS, ECDSA and Ed25519 signatures over whole
// messages (certificate chains and handshake signatures), and ECDSA signing with a taken-in EC key.
// The wrapper verifies whole messages, so the context gathers what it is given and checks at the end.

#include <openssl/core_names.h>
#include <openssl/params.h>
#include <openssl/rsa.h>

#include <cstring>
#include <new>
#include <string_view>

#include "crypto/provider/algorithms.h"
#include "crypto/provider/keys.h"

namespace qel::lc::provider {

namespace {

using bridge::DigestId;

// Holds one signing or verifying operation. The context owns its own Key copy, whose material is
// shared through shared_ptr. The pss, salt_len and mgf1 fields matter only for RSA keys. `message`
// gathers every update until final.
struct SignatureCtx {
    std::unique_ptr<Key> key;
    bool signing = false;
    std::optional<DigestId> digest;
    bool pss = false;
    // This constant means a salt as long as the message digest, which is the only length verify
    // accepts besides AUTO.
    int salt_len = RSA_PSS_SALTLEN_DIGEST;
    std::optional<DigestId> mgf1;
    std::vector<std::uint8_t> message;
};

void* signature_new(void*, const char*) noexcept { return new (std::nothrow) SignatureCtx; }

void signature_free(void* ctx) noexcept { delete static_cast<SignatureCtx*>(ctx); }

// Makes a deep copy of the Key object so each context owns its Key, while both still share the key
// material. Any exception yields null.
void* signature_dup(void* ctx) noexcept {
    if (ctx == nullptr) return nullptr;
    try {
        const SignatureCtx& from = *static_cast<const SignatureCtx*>(ctx);
        auto copy = std::make_unique<SignatureCtx>();
        copy->signing = from.signing;
        copy->digest = from.digest;
        copy->pss = from.pss;
        copy->salt_len = from.salt_len;
        copy->mgf1 = from.mgf1;
        copy->message = from.message;
        if (from.key) copy->key = std::make_unique<Key>(*from.key);
        return copy.release();
    } catch (...) {
        return nullptr;
    }
}

// Accepts a mode name or an integer. An unknown name leaves mode at 0 and fails the range check. A
// pss_only key refuses PKCS#1 v1.5, so asking for "pkcs1" on an RSASSA-PSS key returns false and
// leaves `pss` set.
bool set_padding(SignatureCtx& s, const OSSL_PARAM* p) noexcept {
    int mode = 0;
    if (p->data_type == OSSL_PARAM_UTF8_STRING) {
        const std::string_view name(static_cast<const char*>(p->data), p->data_size);
        if (name == OSSL_PKEY_RSA_PAD_MODE_PKCSV15) mode = RSA_PKCS1_PADDING;
        if (name == OSSL_PKEY_RSA_PAD_MODE_PSS) mode = RSA_PKCS1_PSS_PADDING;
    } else if (OSSL_PARAM_get_int(p, &mode) != 1) {
        return false;
    }
    if (mode != RSA_PKCS1_PADDING && mode != RSA_PKCS1_PSS_PADDING) return false;
    // A key marked for PSS only never verifies PKCS#1 v1.5.
    if (mode != RSA_PKCS1_PSS_PADDING && s.key->pss_only) return false;
    s.pss = mode == RSA_PKCS1_PSS_PADDING;
    return true;
}

// The three names map to the library's special salt constants, and an integer is stored as given.
// Which values are finally allowed is decided in verify, not here.
bool set_salt_length(SignatureCtx& s, const OSSL_PARAM* p) noexcept {
    int len = 0;
    if (p->data_type == OSSL_PARAM_UTF8_STRING) {
        const std::string_view name(static_cast<const char*>(p->data), p->data_size);
        if (name == OSSL_PKEY_RSA_PSS_SALT_LEN_DIGEST)
            len = RSA_PSS_SALTLEN_DIGEST;
        else if (name == OSSL_PKEY_RSA_PSS_SALT_LEN_AUTO)
            len = RSA_PSS_SALTLEN_AUTO;
        else if (name == OSSL_PKEY_RSA_PSS_SALT_LEN_MAX)
            len = RSA_PSS_SALTLEN_MAX;
        else
            return false;
    } else if (OSSL_PARAM_get_int(p, &len) != 1) {
        return false;
    }
    s.salt_len = len;
    return true;
}

// Padding, salt length and MGF1 need an RSA key already in the context, so they fail before init
// or on EC and Ed25519 keys. Verify compares MGF1 against the digest only at the end, so the order
// of params within a call does not matter. Properties are listed as settable but not read.
int signature_set_ctx_params(void* ctx, const OSSL_PARAM params[]) noexcept {
    if (ctx == nullptr) return 0;
    if (params == nullptr) return 1;
    SignatureCtx& s = *static_cast<SignatureCtx*>(ctx);
    const bool rsa = s.key != nullptr && s.key->kind == KeyKind::Rsa;
    if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_SIGNATURE_PARAM_DIGEST); p != nullptr) {
        if (!set_digest(s.digest, p)) return 0;
    }
    if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_SIGNATURE_PARAM_PAD_MODE); p != nullptr) {
        if (!rsa || !set_padding(s, p)) return 0;
    }
    if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_SIGNATURE_PARAM_PSS_SALTLEN); p != nullptr) {
        if (!rsa || !set_salt_length(s, p)) return 0;
    }
    if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_SIGNATURE_PARAM_MGF1_DIGEST); p != nullptr) {
        if (!rsa || !set_digest(s.mgf1, p)) return 0;
    }
    return 1;
}

const OSSL_PARAM* signature_settable_ctx_params(void*, void*) noexcept {
    static const OSSL_PARAM TABLE[] = {
        OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_DIGEST, nullptr, 0),
        OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_PROPERTIES, nullptr, 0),
        OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_PAD_MODE, nullptr, 0),
        OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_PSS_SALTLEN, nullptr, 0),
        OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_MGF1_DIGEST, nullptr, 0),
        OSSL_PARAM_END,
    };
    return TABLE;
}

// No parameters are reported. Any non-null context succeeds.
int signature_get_ctx_params(void* ctx, OSSL_PARAM[]) noexcept { return ctx != nullptr ? 1 : 0; }

const OSSL_PARAM* signature_gettable_ctx_params(void*, void*) noexcept {
    static const OSSL_PARAM TABLE[] = {OSSL_PARAM_END};
    return TABLE;
}

// Shared init for sign and verify. Signing needs an EC key with an ECDSA half. All per-operation
// state is reset, so a re-used or duplicated context starts clean. A restricted PSS key whose
// digest is none leaves the default unset, so init then needs an explicit digest name. `pss`
// starts from pss_only, and params are applied last so they can override it.
int digest_init(void* ctx, const char* mdname, void* key, const OSSL_PARAM params[], bool signing) noexcept {
    if (ctx == nullptr || key == nullptr) return 0;
    SignatureCtx& s = *static_cast<SignatureCtx*>(ctx);
    const Key& k = *static_cast<const Key*>(key);
    if (k.kind != KeyKind::Rsa && k.kind != KeyKind::Ec && k.kind != KeyKind::Ed25519) return 0;
    if (!k.has_public() || (signing && (k.kind != KeyKind::Ec || k.ecdsa == nullptr))) return 0;
    try {
        s.key = std::make_unique<Key>(k);
    } catch (...) {
        return 0;
    }
    s.signing = signing;
    s.message.clear();
    s.pss = false;
    s.salt_len = RSA_PSS_SALTLEN_DIGEST;
    s.mgf1.reset();
    s.digest.reset();
    const bool named = mdname != nullptr && mdname[0] != '\0';
    if (k.kind == KeyKind::Ed25519) {
        // Ed25519 hashes inside the scheme and takes no digest.
        if (named) return 0;
    } else {
        // A restricted key's own digest is its default.
        std::optional<DigestId> fallback = DigestId::Sha256;
        if (k.pss_restrictions) fallback = k.pss_restrictions->digest;
        s.digest = named ? bridge::digest_by_name(mdname) : fallback;
        if (!s.digest) return 0;
    }
    s.pss = k.pss_only;
    return signature_set_ctx_params(ctx, params);
}

int digest_verify_init(void* ctx, const char* mdname, void* key, const OSSL_PARAM params[]) noexcept {
    return digest_init(ctx, mdname, key, params, false);
}

int digest_sign_init(void* ctx, const char* mdname, void* key, const OSSL_PARAM params[]) noexcept {
    return digest_init(ctx, mdname, key, params, true);
}

// Shared by both the sign and verify update slots. A null pointer is allowed only with zero
// length.
int digest_update(void* ctx, const unsigned char* data, size_t len) noexcept {
    if (ctx == nullptr || (data == nullptr && len != 0)) return 0;
    try {
        static_cast<SignatureCtx*>(ctx)->message.insert(static_cast<SignatureCtx*>(ctx)->message.end(), data,
                                                        data + len);
    } catch (...) {
        return 0;
    }
    return 1;
}

// Ed25519 checks with the raw public key, EC with its curve, digest and public point, and RSA with
// the DER key. Worked PSS example: with a SHA-384 digest and no MGF1 set, MGF1 defaults to
// SHA-384. A salt of 48 passes because it equals the digest length, while 32 fails. A restricted
// key with SHA-256 and min_salt_len 32 passes, but with min_salt_len 64 it fails.
bool verify(const SignatureCtx& s, std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) {
    if (s.key == nullptr || s.signing) return false;
    const Key& k = *s.key;
    switch (k.kind) {
    case KeyKind::Ed25519: return bridge::ed25519_verify(*k.public_key, message, signature);
    case KeyKind::Ec: return bridge::ecdsa_verify(*k.group, *s.digest, k.agreement->public_bytes(), message, signature);
    case KeyKind::Rsa:
        if (k.pss_only && !s.pss) return false;
        if (s.pss) {
            // The wrapper's PSS checks MGF1 with the message digest and a salt as long as that digest.
            const std::size_t digest_len = bridge::digest_info(*s.digest).output_len;
            if (s.mgf1.value_or(*s.digest) != *s.digest) return false;
            if (s.salt_len != RSA_PSS_SALTLEN_DIGEST && s.salt_len != RSA_PSS_SALTLEN_AUTO &&
                s.salt_len != static_cast<int>(digest_len)) {
                return false;
            }
            // A restricted key verifies with its own digests only, and a salt at least as long as it asks.
            if (const auto& r = k.pss_restrictions;
                r && (r->digest != s.digest || r->mgf1 != s.digest || static_cast<int>(digest_len) < r->min_salt_len)) {
                return false;
            }
        }
        return bridge::rsa_verify(*s.digest, s.pss, *k.public_key, message, signature);
    default: return false;
    }
}

// The gathered message is always cleared, whether the check passes or fails. A null signature
// pointer fails, but a zero length is passed on as is.
int digest_verify_final(void* ctx, const unsigned char* sig, size_t siglen) noexcept {
    if (ctx == nullptr || sig == nullptr) return 0;
    SignatureCtx& s = *static_cast<SignatureCtx*>(ctx);
    const bool ok = verify(s, s.message, octets(sig, siglen));
    s.message.clear();
    return ok ? 1 : 0;
}

// The one-shot form checks `tbs` only and neither uses nor clears the gathered message.
int digest_verify(void* ctx, const unsigned char* sig, size_t siglen, const unsigned char* tbs,
                  size_t tbslen) noexcept {
    if (ctx == nullptr || sig == nullptr || (tbs == nullptr && tbslen != 0)) return 0;
    return verify(*static_cast<const SignatureCtx*>(ctx), octets(tbs, tbslen), octets(sig, siglen)) ? 1 : 0;
}

// Returns the size a caller must allocate for a DER ECDSA signature on the key's curve. A key with
// no curve set is sized as P-256.
std::size_t max_signature_len(const Key& k) noexcept {
    switch (k.group.value_or(bridge::GroupId::P256)) {
    case bridge::GroupId::P256: return 72;
    case bridge::GroupId::P384: return 104;
    default: return 139;
    }
}

// A null `sig` is a size query and returns the upper bound without checking the digest. A real
// signature needs the context's digest to equal the key's own digest. The key's sign returns 0 on
// failure, and otherwise the written length, which can be less than the queried maximum.
int sign(SignatureCtx& s, unsigned char* sig, size_t* siglen, size_t sigsize, std::span<const std::uint8_t> message) {
    if (s.key == nullptr || !s.signing || s.key->ecdsa == nullptr || siglen == nullptr) return 0;
    const std::size_t max = max_signature_len(*s.key);
    if (sig == nullptr) {
        *siglen = max;
        return 1;
    }
    // The key signs with its curve's own digest only.
    if (s.digest != s.key->ecdsa->digest()) return 0;
    const std::size_t len = s.key->ecdsa->sign(message, {sig, sigsize});
    if (len == 0) return 0;
    *siglen = len;
    return 1;
}

// The message is cleared only when a signature was asked for. A size query followed by the real
// call therefore signs the same gathered data.
int digest_sign_final(void* ctx, unsigned char* sig, size_t* siglen, size_t sigsize) noexcept {
    if (ctx == nullptr) return 0;
    SignatureCtx& s = *static_cast<SignatureCtx*>(ctx);
    const int ok = sign(s, sig, siglen, sigsize, s.message);
    if (sig != nullptr) s.message.clear();
    return ok;
}

// For a size query (null `sig`), a null `tbs` is accepted whatever its length, and it is treated
// as empty.
int digest_sign(void* ctx, unsigned char* sig, size_t* siglen, size_t sigsize, const unsigned char* tbs,
                size_t tbslen) noexcept {
    if (ctx == nullptr || (tbs == nullptr && tbslen != 0 && sig != nullptr)) return 0;
    return sign(*static_cast<SignatureCtx*>(ctx), sig, siglen, sigsize, octets(tbs, tbs == nullptr ? 0 : tbslen));
}

// Signing starts only with an EC key taken in with its private half; every other key only verifies.
const OSSL_DISPATCH SIGNATURE_FUNCTIONS[] = {
    {OSSL_FUNC_SIGNATURE_NEWCTX, reinterpret_cast<void (*)()>(signature_new)},
    {OSSL_FUNC_SIGNATURE_FREECTX, reinterpret_cast<void (*)()>(signature_free)},
    {OSSL_FUNC_SIGNATURE_DUPCTX, reinterpret_cast<void (*)()>(signature_dup)},
    {OSSL_FUNC_SIGNATURE_DIGEST_VERIFY_INIT, reinterpret_cast<void (*)()>(digest_verify_init)},
    {OSSL_FUNC_SIGNATURE_DIGEST_VERIFY_UPDATE, reinterpret_cast<void (*)()>(digest_update)},
    {OSSL_FUNC_SIGNATURE_DIGEST_VERIFY_FINAL, reinterpret_cast<void (*)()>(digest_verify_final)},
    {OSSL_FUNC_SIGNATURE_DIGEST_VERIFY, reinterpret_cast<void (*)()>(digest_verify)},
    {OSSL_FUNC_SIGNATURE_SET_CTX_PARAMS, reinterpret_cast<void (*)()>(signature_set_ctx_params)},
    {OSSL_FUNC_SIGNATURE_SETTABLE_CTX_PARAMS, reinterpret_cast<void (*)()>(signature_settable_ctx_params)},
    {OSSL_FUNC_SIGNATURE_GET_CTX_PARAMS, reinterpret_cast<void (*)()>(signature_get_ctx_params)},
    {OSSL_FUNC_SIGNATURE_GETTABLE_CTX_PARAMS, reinterpret_cast<void (*)()>(signature_gettable_ctx_params)},
    {OSSL_FUNC_SIGNATURE_DIGEST_SIGN_INIT, reinterpret_cast<void (*)()>(digest_sign_init)},
    {OSSL_FUNC_SIGNATURE_DIGEST_SIGN_UPDATE, reinterpret_cast<void (*)()>(digest_update)},
    {OSSL_FUNC_SIGNATURE_DIGEST_SIGN_FINAL, reinterpret_cast<void (*)()>(digest_sign_final)},
    {OSSL_FUNC_SIGNATURE_DIGEST_SIGN, reinterpret_cast<void (*)()>(digest_sign)},
    {0, nullptr},
};

}  // namespace

// All three names share one dispatch table. The kind of key passed at init decides which scheme
// runs.
const OSSL_ALGORITHM SIGNATURES[] = {
    {"RSA:rsaEncryption:1.2.840.113549.1.1.1", PROPERTIES, SIGNATURE_FUNCTIONS, "RSA verification"},
    {"ECDSA", PROPERTIES, SIGNATURE_FUNCTIONS, "ECDSA"},
    {"ED25519:1.3.101.112", PROPERTIES, SIGNATURE_FUNCTIONS, "Ed25519 verification"},
    {nullptr, nullptr, nullptr, nullptr},
};

}  // namespace qel::lc::provider
