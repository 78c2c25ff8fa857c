/*
 * Wraps libcrypto's EVP key API: it generates EC, X25519 and Ed25519 keys, re-encodes keys,
 * derives shared secrets, and signs and verifies whole messages. Each private-key function first
 * parses the DER with load_private and returns nullopt (or false) as soon as a libcrypto call
 * fails. DER output goes through encode, which asks the i2d function for the length before
 * writing. libcrypto objects are held in unique_ptrs with their matching free functions, so each
 * return path releases them.
 */
#include "crypto/test_support/oracle_pkey.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace qel::lc::oracle {

namespace {

using pkey_ptr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using ctx_ptr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
using md_ctx_ptr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// d2i_AutoPrivateKey takes the key type from the DER itself; only the local pointer advances, and
// a parse failure yields an empty pkey_ptr that callers test.
pkey_ptr load_private(std::span<const std::uint8_t> der) {
    const unsigned char* p = der.data();
    return {d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())), EVP_PKEY_free};
}

/** Writes a DER structure with one of the reference's i2d functions. */
template <typename T>
std::optional<bytes> encode(const T* object, int (*i2d)(const T*, unsigned char**)) {
    // A null object, such as a key that failed to load, ends here, so callers like
    // pkey_public_spki need no check of their own.
    if (object == nullptr) return std::nullopt;
    // First pass with a null output only reports the length; the second pass writes and must
    // produce the same count.
    const int length = i2d(object, nullptr);
    if (length <= 0) return std::nullopt;
    bytes out(static_cast<std::size_t>(length));
    unsigned char* p = out.data();
    if (i2d(object, &p) != length) return std::nullopt;
    return out;
}

/** Sets up RSA padding and digests on a signing or verification context. */
bool apply_padding(EVP_PKEY* key, EVP_PKEY_CTX* pctx, std::string_view padding) {
    // Non-RSA keys, and RSA with "pkcs1" or no padding, keep the context's defaults; any padding
    // string other than "pss" returns false, which fails the whole operation.
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA || padding.empty() || padding == "pkcs1") return true;
    return padding == "pss" && EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) > 0 &&
           EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) > 0;
}

// An empty name gives a null digest, which Ed25519 signing needs since it takes no separate
// digest.
const EVP_MD* md_named(std::string_view name) {
    return name.empty() ? nullptr : EVP_get_digestbyname(std::string(name).c_str());
}

}  // namespace

std::optional<bytes> pkey_generate(std::string_view kind) {
    EVP_PKEY* key = nullptr;
    // Any other kind is passed as an EC curve name, e.g. "P-256"; an unknown name makes keygen
    // return null, which becomes nullopt.
    if (kind == "X25519" || kind == "ED25519") {
        key = EVP_PKEY_Q_keygen(nullptr, nullptr, std::string(kind).c_str());
    } else {
        key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", std::string(kind).c_str());
    }
    pkey_ptr owned(key, EVP_PKEY_free);
    if (!owned) return std::nullopt;
    // A failed conversion leaves info null, which encode turns into nullopt.
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(EVP_PKEY2PKCS8(owned.get()),
                                                                                   PKCS8_PRIV_KEY_INFO_free);
    return encode<PKCS8_PRIV_KEY_INFO>(info.get(), i2d_PKCS8_PRIV_KEY_INFO);
}

std::optional<bytes> pkey_public_spki(std::span<const std::uint8_t> pkcs8) {
    pkey_ptr key = load_private(pkcs8);
    return encode<EVP_PKEY>(key.get(), i2d_PUBKEY);
}

std::optional<bytes> pkey_public_plain(std::span<const std::uint8_t> pkcs8) {
    pkey_ptr key = load_private(pkcs8);
    if (!key) return std::nullopt;
    const int type = EVP_PKEY_get_base_id(key.get());
    if (type == EVP_PKEY_RSA) return encode<EVP_PKEY>(key.get(), i2d_PublicKey);
    if (type == EVP_PKEY_X25519 || type == EVP_PKEY_ED25519) {
        // X25519 and Ed25519 public keys are both 32 bytes; the call updates length to what it
        // wrote.
        bytes out(32);
        std::size_t length = out.size();
        if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &length) != 1) return std::nullopt;
        out.resize(length);
        return out;
    }
    unsigned char* encoded = nullptr;
    // The returned buffer is allocated by libcrypto, so it is copied out and then freed; a zero
    // length means failure.
    const std::size_t length = EVP_PKEY_get1_encoded_public_key(key.get(), &encoded);
    if (length == 0) return std::nullopt;
    bytes out(encoded, encoded + length);
    OPENSSL_free(encoded);
    return out;
}

std::optional<bytes> pkey_private_traditional(std::span<const std::uint8_t> pkcs8) {
    pkey_ptr key = load_private(pkcs8);
    return encode<EVP_PKEY>(key.get(), i2d_PrivateKey);
}

std::optional<bytes> pkey_derive(std::span<const std::uint8_t> pkcs8, std::span<const std::uint8_t> peer_plain) {
    pkey_ptr key = load_private(pkcs8);
    if (!key) return std::nullopt;
    // Copying parameters gives the peer the same curve as the own key before its encoded point is
    // set.
    pkey_ptr peer(EVP_PKEY_new(), EVP_PKEY_free);
    if (!peer || EVP_PKEY_copy_parameters(peer.get(), key.get()) != 1) {
        // X25519 has no parameters: the peer takes the type from its raw bytes.
        peer.reset(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_plain.data(), peer_plain.size()));
        if (!peer) return std::nullopt;
    } else if (EVP_PKEY_set1_encoded_public_key(peer.get(), peer_plain.data(), peer_plain.size()) != 1) {
        return std::nullopt;
    }
    ctx_ptr ctx(EVP_PKEY_CTX_new(key.get(), nullptr), EVP_PKEY_CTX_free);
    std::size_t length = 0;
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
        EVP_PKEY_derive(ctx.get(), nullptr, &length) != 1) {
        return std::nullopt;
    }
    bytes out(length);
    if (EVP_PKEY_derive(ctx.get(), out.data(), &length) != 1) return std::nullopt;
    out.resize(length);
    return out;
}

std::optional<bytes> pkey_sign(std::span<const std::uint8_t> pkcs8, std::string_view md, std::string_view padding,
                               std::span<const std::uint8_t> message) {
    pkey_ptr key = load_private(pkcs8);
    md_ctx_ptr ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_PKEY_CTX* pctx = nullptr;
    // pctx is owned by ctx after init, so it is not freed here; padding must be applied after init
    // and before signing.
    if (!key || !ctx || EVP_DigestSignInit(ctx.get(), &pctx, md_named(md), nullptr, key.get()) != 1 ||
        !apply_padding(key.get(), pctx, padding)) {
        return std::nullopt;
    }
    std::size_t length = 0;
    // The first call gives the maximum size; ECDSA's DER signatures can come out shorter, hence
    // the resize below.
    if (EVP_DigestSign(ctx.get(), nullptr, &length, message.data(), message.size()) != 1) return std::nullopt;
    bytes out(length);
    if (EVP_DigestSign(ctx.get(), out.data(), &length, message.data(), message.size()) != 1) return std::nullopt;
    out.resize(length);
    return out;
}

bool pkey_verify(std::span<const std::uint8_t> spki, std::string_view md, std::string_view padding,
                 std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) {
    const unsigned char* p = spki.data();
    pkey_ptr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())), EVP_PKEY_free);
    md_ctx_ptr ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_PKEY_CTX* pctx = nullptr;
    // Any setup failure also returns false, so a test cannot tell a rejected signature from an
    // unusable key or digest.
    if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, md_named(md), nullptr, key.get()) != 1 ||
        !apply_padding(key.get(), pctx, padding)) {
        return false;
    }
    // Only 1 means a good signature; 0 is a rejection and negative values are errors.
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

}  // namespace qel::lc::oracle
