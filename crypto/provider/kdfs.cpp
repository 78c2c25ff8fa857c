// Key derivations for the TLS key schedules: HKDF, the TLS 1.3 HKDF-Expand-Label scheme
// (TLS13-KDF) and the TLS 1.2 PRF, over the wrapper's HKDF, HMAC and PRF.

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <array>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string_view>

#include "crypto/provider/algorithms.h"
#include "crypto/provider/bridge.h"

namespace qel::lc::provider {

namespace {

using bridge::DigestId;
using bridge::SecretBytes;

// Chooses both which parameters kdf_set_ctx_params reads and which derivation derive runs; it is
// fixed when the context is made and survives a reset.
enum class Kind { Hkdf, Tls13, Tls1Prf };

// Fields keep their values from one derivation to the next until they are set again or reset, so a
// parameter left out of a later call keeps its earlier value.
struct KdfCtx {
    explicit KdfCtx(Kind k) noexcept : kind(k) {}

    Kind kind;
    // Only HKDF and TLS13-KDF read the mode. The default, extract-and-expand, is refused by the
    // TLS 1.3 derivation, so that kind must have its mode set.
    int mode = EVP_KDF_HKDF_MODE_EXTRACT_AND_EXPAND;
    std::optional<DigestId> digest;
    SecretBytes key;  // HKDF's input keying material or pseudorandom key; the PRF's secret
    // Set once a key or secret parameter arrives, even an empty one; the TLS 1.3 extract still
    // treats an empty key as absent.
    bool has_key = false;
    SecretBytes salt;
    bool has_salt = false;
    SecretBytes info;  // HKDF's info; the PRF's label and seeds
    // prefix, label and data are read only by the TLS 1.3 derivation, as the parts of its
    // HkdfLabel.
    SecretBytes prefix;
    SecretBytes label;
    SecretBytes data;
};

// Only octet and UTF-8 string parameters are taken. A null data pointer gives an empty value, and
// an allocation failure returns false instead of throwing.
bool assign(SecretBytes& to, const OSSL_PARAM* p) noexcept {
    if (p->data_type != OSSL_PARAM_OCTET_STRING && p->data_type != OSSL_PARAM_UTF8_STRING) return false;
    try {
        const auto bytes = octets(p->data, p->data == nullptr ? 0 : p->data_size);
        to.assign(bytes.begin(), bytes.end());
    } catch (...) {
        return false;
    }
    return true;
}

/** Every occurrence of `name` in `params`, joined; untouched when there is none. */
bool gather(SecretBytes& to, const OSSL_PARAM params[], const char* name) noexcept {
    const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, name);
    if (p == nullptr) return true;
    // Cleared only once a first occurrence is found, so the previous value survives a call that
    // omits the parameter. For example, seeds of 5, 32 and 32 bytes join into one 69-byte value,
    // in array order, because each search restarts just after the last match.
    to.clear();
    for (; p != nullptr; p = OSSL_PARAM_locate_const(p + 1, name)) {
        SecretBytes part;
        if (!assign(part, p)) return false;
        try {
            to.insert(to.end(), part.begin(), part.end());
        } catch (...) {
            return false;
        }
    }
    return true;
}

// Accepts the mode either by name as a UTF-8 string or as an int. An unknown name leaves mode at
// -1, and any value outside the three modes is refused with the previous mode kept.
bool set_mode(KdfCtx& kdf, const OSSL_PARAM* p) noexcept {
    int mode = -1;
    if (p->data_type == OSSL_PARAM_UTF8_STRING) {
        const std::string_view text(static_cast<const char*>(p->data), p->data_size);
        if (text == "EXTRACT_AND_EXPAND") mode = EVP_KDF_HKDF_MODE_EXTRACT_AND_EXPAND;
        if (text == "EXTRACT_ONLY") mode = EVP_KDF_HKDF_MODE_EXTRACT_ONLY;
        if (text == "EXPAND_ONLY") mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
    } else if (OSSL_PARAM_get_int(p, &mode) != 1) {
        return false;
    }
    if (mode != EVP_KDF_HKDF_MODE_EXTRACT_AND_EXPAND && mode != EVP_KDF_HKDF_MODE_EXTRACT_ONLY &&
        mode != EVP_KDF_HKDF_MODE_EXPAND_ONLY) {
        return false;
    }
    kdf.mode = mode;
    return true;
}

// Parameters are applied in a fixed order. The first bad one stops the call with 0, and the values
// set before it stay in the context.
int kdf_set_ctx_params(void* ctx, const OSSL_PARAM params[]) noexcept {
    if (ctx == nullptr) return 0;
    if (params == nullptr) return 1;
    KdfCtx& kdf = *static_cast<KdfCtx*>(ctx);
    if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_KDF_PARAM_DIGEST); p != nullptr) {
        if (!set_digest(kdf.digest, p)) return 0;
    }
    // The PRF takes only digest, secret and seeds, then returns here; mode, key or salt parameters
    // in the same array are not read for it.
    if (kdf.kind == Kind::Tls1Prf) {
        if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_KDF_PARAM_SECRET); p != nullptr) {
            if (!assign(kdf.key, p)) return 0;
            kdf.has_key = true;
        }
        return gather(kdf.info, params, OSSL_KDF_PARAM_SEED) ? 1 : 0;
    }
    if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_KDF_PARAM_MODE); p != nullptr) {
        if (!set_mode(kdf, p)) return 0;
    }
    if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_KDF_PARAM_KEY); p != nullptr) {
        if (!assign(kdf.key, p)) return 0;
        kdf.has_key = true;
    }
    if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_KDF_PARAM_SALT); p != nullptr) {
        if (!assign(kdf.salt, p)) return 0;
        kdf.has_salt = true;
    }
    // HKDF stops after its info; only TLS13-KDF goes on to read prefix, label and data.
    if (kdf.kind == Kind::Hkdf) return gather(kdf.info, params, OSSL_KDF_PARAM_INFO) ? 1 : 0;
    if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_KDF_PARAM_PREFIX); p != nullptr) {
        if (!assign(kdf.prefix, p)) return 0;
    }
    if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_KDF_PARAM_LABEL); p != nullptr) {
        if (!assign(kdf.label, p)) return 0;
    }
    if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_KDF_PARAM_DATA); p != nullptr) {
        if (!assign(kdf.data, p)) return 0;
    }
    return 1;
}

/** HKDF-Expand-Label: the HkdfLabel is the output length, the prefixed label and the context, each length-tagged. */
bool expand_label(DigestId digest, std::span<const std::uint8_t> secret, std::span<const std::uint8_t> prefix,
                  std::span<const std::uint8_t> label, std::span<const std::uint8_t> context,
                  std::span<std::uint8_t> out) noexcept {
    // The output length goes into two bytes, and the label and the context each follow a one-byte
    // length, hence these limits. The buffer holds the largest such label: 2 + 1 + 255 + 1 + 255 =
    // 514 bytes.
    if (out.size() > 0xffff || prefix.size() + label.size() > 255 || context.size() > 255) return false;
    std::array<std::uint8_t, 2 + 1 + 255 + 1 + 255> info{};
    // For a 32-byte output, a 6-byte prefix, a 3-byte label and an empty context, info is 0x00
    // 0x20, then 9, then the 9 label bytes, then 0, so n ends at 13.
    std::size_t n = 0;
    info[n++] = static_cast<std::uint8_t>(out.size() >> 8);
    info[n++] = static_cast<std::uint8_t>(out.size());
    info[n++] = static_cast<std::uint8_t>(prefix.size() + label.size());
    if (!prefix.empty()) std::memcpy(&info[n], prefix.data(), prefix.size());
    n += prefix.size();
    if (!label.empty()) std::memcpy(&info[n], label.data(), label.size());
    n += label.size();
    info[n++] = static_cast<std::uint8_t>(context.size());
    if (!context.empty()) std::memcpy(&info[n], context.data(), context.size());
    n += context.size();
    return bridge::hkdf_expand(digest, secret, {info.data(), n}, out);
}

// Reached only through derive, which has already checked that a digest is set and that the output
// is nonempty.
bool derive_tls13(const KdfCtx& kdf, std::span<std::uint8_t> out) noexcept {
    const DigestId digest = *kdf.digest;
    const std::size_t hash_len = bridge::digest_info(digest).output_len;
    // Expand-only uses the key as the secret directly with the HkdfLabel, for any output length up
    // to 0xffff.
    if (kdf.mode == EVP_KDF_HKDF_MODE_EXPAND_ONLY) {
        if (!kdf.has_key) return false;
        return expand_label(digest, kdf.key, kdf.prefix, kdf.label, kdf.data, out);
    }
    // Any mode other than expand-only or extract-only is refused, and extraction must fill exactly
    // one hash length, for example 48 bytes for SHA-384.
    if (kdf.mode != EVP_KDF_HKDF_MODE_EXTRACT_ONLY || out.size() != hash_len) return false;
    // An absent input secret is a string of zeros as long as the hash.
    std::array<std::uint8_t, 64> zeros{};
    // 64 bytes covers SHA-512's output, the longest of the digests listed; only hash_len of them
    // are used.
    const std::span<const std::uint8_t> ikm =
        kdf.has_key && !kdf.key.empty() ? std::span<const std::uint8_t>(kdf.key) : std::span(zeros.data(), hash_len);
    // Without a salt, or with an empty one, extraction runs with an empty salt and no
    // Derive-Secret step.
    if (!kdf.has_salt || kdf.salt.empty()) return bridge::hkdf_extract(digest, {}, ikm, out);
    // A previous secret first becomes Derive-Secret(previous, label, ""), the salt of this stage.
    std::array<std::uint8_t, 64> empty_hash{};
    // The context of that Derive-Secret is the hash of the empty string, made by finishing a fresh
    // Hash that was given no data.
    bridge::Hash hash(digest);
    hash.finish({empty_hash.data(), hash_len});
    std::array<std::uint8_t, 64> salt{};
    const bool ok =
        expand_label(digest, kdf.salt, kdf.prefix, kdf.label, {empty_hash.data(), hash_len}, {salt.data(), hash_len}) &&
        bridge::hkdf_extract(digest, {salt.data(), hash_len}, ikm, out);
    // The derived salt is wiped whether or not either step succeeded.
    bridge::cleanse(salt);
    return ok;
}

// Dispatches on kind after the checks every kind shares: a digest must be set and the output must
// be nonempty.
bool derive(const KdfCtx& kdf, std::span<std::uint8_t> out) noexcept {
    if (!kdf.digest || out.empty()) return false;
    const std::size_t hash_len = bridge::digest_info(*kdf.digest).output_len;
    switch (kdf.kind) {
    case Kind::Tls1Prf:
        // The PRF needs a secret, which may be empty once set, and at least one byte of seed.
        if (!kdf.has_key || kdf.info.empty()) return false;
        return bridge::tls1_prf(*kdf.digest, kdf.key, kdf.info, out);
    case Kind::Tls13: return derive_tls13(kdf, out);
    case Kind::Hkdf:
        if (!kdf.has_key) return false;
        switch (kdf.mode) {
        case EVP_KDF_HKDF_MODE_EXTRACT_ONLY:
            // HKDF extract-only must fill exactly one hash length, and its salt may be empty.
            // Expand-only treats the key as the pseudorandom key; any other mode runs extract and
            // then expand.
            return out.size() == hash_len && bridge::hkdf_extract(*kdf.digest, kdf.salt, kdf.key, out);
        case EVP_KDF_HKDF_MODE_EXPAND_ONLY: return bridge::hkdf_expand(*kdf.digest, kdf.key, kdf.info, out);
        default: return bridge::hkdf(*kdf.digest, kdf.salt, kdf.key, kdf.info, out);
        }
    }
    return false;
}

// Applies the call's parameters before deriving, so a bad parameter fails the derivation, while
// the good ones stay in the context for later calls.
int kdf_derive(void* ctx, unsigned char* key, size_t keylen, const OSSL_PARAM params[]) noexcept {
    if (ctx == nullptr || key == nullptr || kdf_set_ctx_params(ctx, params) != 1) return 0;
    return derive(*static_cast<const KdfCtx*>(ctx), {key, keylen}) ? 1 : 0;
}

void kdf_free(void* ctx) noexcept { delete static_cast<KdfCtx*>(ctx); }

void* kdf_dup(void* ctx) noexcept {
    if (ctx == nullptr) return nullptr;
    try {
        return new KdfCtx(*static_cast<const KdfCtx*>(ctx));
    } catch (...) {
        return nullptr;
    }
}

// Rebuilds the context from its kind alone, replacing digest, mode, key, salt and every other
// stored value.
void kdf_reset(void* ctx) noexcept {
    if (ctx == nullptr) return;
    KdfCtx& kdf = *static_cast<KdfCtx*>(ctx);
    kdf = KdfCtx(kdf.kind);
}

// Answers only the size query; when params holds no size entry, it succeeds and writes nothing.
int kdf_get_ctx_params(void* ctx, OSSL_PARAM params[]) noexcept {
    if (ctx == nullptr) return 0;
    const KdfCtx& kdf = *static_cast<const KdfCtx*>(ctx);
    OSSL_PARAM* p = OSSL_PARAM_locate(params, OSSL_KDF_PARAM_SIZE);
    if (p == nullptr) return 1;
    // Extraction gives one hash-long key; every other derivation any length.
    std::size_t size = std::numeric_limits<std::size_t>::max();
    if (kdf.kind != Kind::Tls1Prf && kdf.mode == EVP_KDF_HKDF_MODE_EXTRACT_ONLY) {
        if (!kdf.digest) return 0;
        size = bridge::digest_info(*kdf.digest).output_len;
    }
    return OSSL_PARAM_set_size_t(p, size);
}

const OSSL_PARAM* kdf_gettable_ctx_params(void*, void*) noexcept {
    static const OSSL_PARAM TABLE[] = {OSSL_PARAM_size_t(OSSL_KDF_PARAM_SIZE, nullptr), OSSL_PARAM_END};
    return TABLE;
}

// What HKDF and the TLS 1.3 derivation both take.
#define QEL_LC_HKDF_COMMON_PARAMS                                                                          \
    OSSL_PARAM_utf8_string(OSSL_KDF_PARAM_MODE, nullptr, 0), OSSL_PARAM_int(OSSL_KDF_PARAM_MODE, nullptr), \
        OSSL_PARAM_utf8_string(OSSL_KDF_PARAM_PROPERTIES, nullptr, 0),                                     \
        OSSL_PARAM_utf8_string(OSSL_KDF_PARAM_DIGEST, nullptr, 0),                                         \
        OSSL_PARAM_octet_string(OSSL_KDF_PARAM_KEY, nullptr, 0),                                           \
        OSSL_PARAM_octet_string(OSSL_KDF_PARAM_SALT, nullptr, 0)

// HKDF adds info to the shared list; the mode appears as both a string and an int because set_mode
// accepts either form.
const OSSL_PARAM* hkdf_settable_ctx_params(void*, void*) noexcept {
    static const OSSL_PARAM TABLE[] = {
        QEL_LC_HKDF_COMMON_PARAMS,
        OSSL_PARAM_octet_string(OSSL_KDF_PARAM_INFO, nullptr, 0),
        OSSL_PARAM_END,
    };
    return TABLE;
}

// TLS13-KDF adds the three HkdfLabel parts in place of info.
const OSSL_PARAM* tls13_settable_ctx_params(void*, void*) noexcept {
    static const OSSL_PARAM TABLE[] = {
        QEL_LC_HKDF_COMMON_PARAMS,
        OSSL_PARAM_octet_string(OSSL_KDF_PARAM_PREFIX, nullptr, 0),
        OSSL_PARAM_octet_string(OSSL_KDF_PARAM_LABEL, nullptr, 0),
        OSSL_PARAM_octet_string(OSSL_KDF_PARAM_DATA, nullptr, 0),
        OSSL_PARAM_END,
    };
    return TABLE;
}

#undef QEL_LC_HKDF_COMMON_PARAMS

// Lists no mode, key or salt, since kdf_set_ctx_params reads only digest, secret and seed for the
// PRF; several seeds are joined in order.
const OSSL_PARAM* prf_settable_ctx_params(void*, void*) noexcept {
    static const OSSL_PARAM TABLE[] = {
        OSSL_PARAM_utf8_string(OSSL_KDF_PARAM_PROPERTIES, nullptr, 0),
        OSSL_PARAM_utf8_string(OSSL_KDF_PARAM_DIGEST, nullptr, 0),
        OSSL_PARAM_octet_string(OSSL_KDF_PARAM_SECRET, nullptr, 0),
        OSSL_PARAM_octet_string(OSSL_KDF_PARAM_SEED, nullptr, 0),
        OSSL_PARAM_END,
    };
    return TABLE;
}

// The nothrow new gives the caller null when allocation fails.
template <Kind KIND>
void* kdf_new(void*) noexcept {
    return new (std::nothrow) KdfCtx(KIND);
}

// One table per kind and settable list. Every entry except the constructor and the settable list
// is shared, because the kind is kept in the context.
template <Kind KIND, auto SETTABLE>
const OSSL_DISPATCH KDF_FUNCTIONS[] = {
    {OSSL_FUNC_KDF_NEWCTX, reinterpret_cast<void (*)()>(kdf_new<KIND>)},
    {OSSL_FUNC_KDF_DUPCTX, reinterpret_cast<void (*)()>(kdf_dup)},
    {OSSL_FUNC_KDF_FREECTX, reinterpret_cast<void (*)()>(kdf_free)},
    {OSSL_FUNC_KDF_RESET, reinterpret_cast<void (*)()>(kdf_reset)},
    {OSSL_FUNC_KDF_DERIVE, reinterpret_cast<void (*)()>(kdf_derive)},
    {OSSL_FUNC_KDF_SET_CTX_PARAMS, reinterpret_cast<void (*)()>(kdf_set_ctx_params)},
    {OSSL_FUNC_KDF_SETTABLE_CTX_PARAMS, reinterpret_cast<void (*)()>(SETTABLE)},
    {OSSL_FUNC_KDF_GET_CTX_PARAMS, reinterpret_cast<void (*)()>(kdf_get_ctx_params)},
    {OSSL_FUNC_KDF_GETTABLE_CTX_PARAMS, reinterpret_cast<void (*)()>(kdf_gettable_ctx_params)},
    {0, nullptr},
};

}  // namespace

// Each name maps to one table instantiation; the last string is the description.
const OSSL_ALGORITHM KDFS[] = {
    {"HKDF", PROPERTIES, KDF_FUNCTIONS<Kind::Hkdf, hkdf_settable_ctx_params>, "HKDF"},
    {"TLS13-KDF", PROPERTIES, KDF_FUNCTIONS<Kind::Tls13, tls13_settable_ctx_params>, "TLS 1.3 HKDF-Expand-Label"},
    {"TLS1-PRF", PROPERTIES, KDF_FUNCTIONS<Kind::Tls1Prf, prf_settable_ctx_params>, "TLS 1.2 PRF"},
    {nullptr, nullptr, nullptr, nullptr},
};

}  // namespace qel::lc::provider
