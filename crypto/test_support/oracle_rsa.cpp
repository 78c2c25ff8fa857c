/*
 * Runs RSA through libcrypto's EVP_PKEY interface: key generation to PKCS#8, public key export,
 * signing and verifying precomputed digests, encryption, decryption and a benchmark wrapper. Each
 * operation loads the key, creates a context, initialises it for that operation and only then
 * calls apply, which turns an rsa_options into padding, digest, MGF1, salt length and OAEP label
 * settings on that context. Output sizes come from a first call with a null buffer, followed by a
 * second that writes. rsa_bench keeps its key, context and inputs in a heap state, so each run
 * does only the RSA operation.
 */
#include "crypto/test_support/oracle_rsa.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

namespace qel::lc::oracle {

namespace {

using pkey_ptr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using ctx_ptr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

pkey_ptr load_private(std::span<const std::uint8_t> der) {
    const unsigned char* p = der.data();
    return {d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())), EVP_PKEY_free};
}

/** A SubjectPublicKeyInfo, or else the public half of a PKCS#8 key. */
pkey_ptr load_any(std::span<const std::uint8_t> der) {
    // Tries SubjectPublicKeyInfo first, then PKCS#8; each parse uses its own pointer, so a failed
    // first attempt does not shift the second, and a private key also serves for public
    // operations.
    const unsigned char* p = der.data();
    pkey_ptr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())), EVP_PKEY_free);
    if (key) return key;
    return load_private(der);
}

// An unknown name gives null, which apply treats as failure.
const EVP_MD* md_named(const std::string& name) { return EVP_get_digestbyname(name.c_str()); }

bool apply(EVP_PKEY_CTX* ctx, const rsa_options& options, bool signature) {
    // Padding strings other than the four known ones keep PKCS #1 v1.5.
    int padding = RSA_PKCS1_PADDING;
    if (options.padding == "pss") padding = RSA_PKCS1_PSS_PADDING;
    if (options.padding == "oaep") padding = RSA_PKCS1_OAEP_PADDING;
    if (options.padding == "none") padding = RSA_NO_PADDING;
    if (EVP_PKEY_CTX_set_rsa_padding(ctx, padding) <= 0) return false;
    const EVP_MD* md = md_named(options.md);
    // options.md must name a known digest even for "pkcs1" or "none" encryption, where it is never
    // used.
    if (md == nullptr) return false;
    const EVP_MD* mgf1 = options.mgf1_md.empty() ? md : md_named(options.mgf1_md);
    if (mgf1 == nullptr) return false;
    if (signature) {
        if (EVP_PKEY_CTX_set_signature_md(ctx, md) <= 0) return false;
        // salt_len is passed through unchanged, so -1 keeps libcrypto's meaning for that value.
        if (padding == RSA_PKCS1_PSS_PADDING && (EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, mgf1) <= 0 ||
                                                 EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, options.salt_len) <= 0)) {
            return false;
        }
    } else if (padding == RSA_PKCS1_OAEP_PADDING) {
        // In the encryption direction only OAEP gets a digest, an MGF1 digest and a label.
        if (EVP_PKEY_CTX_set_rsa_oaep_md(ctx, md) <= 0 || EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, mgf1) <= 0) return false;
        if (!options.label.empty()) {
            // set0 takes ownership of the label on success, so it receives a libcrypto-allocated
            // copy, freed here only when the call fails; an empty label sets none.
            void* copy = OPENSSL_memdup(options.label.data(), options.label.size());
            if (EVP_PKEY_CTX_set0_rsa_oaep_label(ctx, copy, static_cast<int>(options.label.size())) <= 0) {
                OPENSSL_free(copy);
                return false;
            }
        }
    }
    return true;
}

}  // namespace

std::optional<bytes> rsa_generate_pkcs8(int bits) {
    // The key size goes through a variadic parameter, so it must be passed as size_t.
    pkey_ptr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)), EVP_PKEY_free);
    if (!key) return std::nullopt;
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(EVP_PKEY2PKCS8(key.get()),
                                                                                   PKCS8_PRIV_KEY_INFO_free);
    if (!info) return std::nullopt;
    unsigned char* der = nullptr;
    // With a null output pointer, i2d allocates the buffer itself; it is copied into out and
    // freed.
    const int len = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der);
    if (len <= 0) return std::nullopt;
    bytes out(der, der + len);
    OPENSSL_free(der);
    return out;
}

std::optional<bytes> rsa_public_spki(std::span<const std::uint8_t> pkcs8) {
    pkey_ptr key = load_private(pkcs8);
    if (!key) return std::nullopt;
    unsigned char* der = nullptr;
    const int len = i2d_PUBKEY(key.get(), &der);
    if (len <= 0) return std::nullopt;
    bytes out(der, der + len);
    OPENSSL_free(der);
    return out;
}

std::optional<bytes> rsa_sign_digest(std::span<const std::uint8_t> pkcs8, const rsa_options& options,
                                     std::span<const std::uint8_t> digest) {
    pkey_ptr key = load_private(pkcs8);
    if (!key) return std::nullopt;
    ctx_ptr ctx(EVP_PKEY_CTX_new(key.get(), nullptr), EVP_PKEY_CTX_free);
    size_t length = 0;
    // The digest is signed as given, without hashing again, and is taken as a hash made with
    // options.md.
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0 || !apply(ctx.get(), options, true) ||
        EVP_PKEY_sign(ctx.get(), nullptr, &length, digest.data(), digest.size()) <= 0) {
        return std::nullopt;
    }
    bytes out(length);
    if (EVP_PKEY_sign(ctx.get(), out.data(), &length, digest.data(), digest.size()) <= 0) return std::nullopt;
    out.resize(length);
    return out;
}

bool rsa_verify_digest(std::span<const std::uint8_t> key_der, const rsa_options& options,
                       std::span<const std::uint8_t> digest, std::span<const std::uint8_t> signature) {
    // load_any also accepts PKCS#8, so a test can verify with the signing key.
    pkey_ptr key = load_any(key_der);
    if (!key) return false;
    ctx_ptr ctx(EVP_PKEY_CTX_new(key.get(), nullptr), EVP_PKEY_CTX_free);
    return ctx && EVP_PKEY_verify_init(ctx.get()) > 0 && apply(ctx.get(), options, true) &&
           EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(), digest.size()) == 1;
}

std::optional<bytes> rsa_encrypt(std::span<const std::uint8_t> key_der, const rsa_options& options,
                                 std::span<const std::uint8_t> message) {
    pkey_ptr key = load_any(key_der);
    if (!key) return std::nullopt;
    ctx_ptr ctx(EVP_PKEY_CTX_new(key.get(), nullptr), EVP_PKEY_CTX_free);
    size_t length = 0;
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 || !apply(ctx.get(), options, false) ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &length, message.data(), message.size()) <= 0) {
        return std::nullopt;
    }
    bytes out(length);
    if (EVP_PKEY_encrypt(ctx.get(), out.data(), &length, message.data(), message.size()) <= 0) return std::nullopt;
    out.resize(length);
    return out;
}

std::optional<bytes> rsa_decrypt(std::span<const std::uint8_t> pkcs8, const rsa_options& options,
                                 std::span<const std::uint8_t> ciphertext) {
    pkey_ptr key = load_private(pkcs8);
    if (!key) return std::nullopt;
    ctx_ptr ctx(EVP_PKEY_CTX_new(key.get(), nullptr), EVP_PKEY_CTX_free);
    size_t length = 0;
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 || !apply(ctx.get(), options, false) ||
        EVP_PKEY_decrypt(ctx.get(), nullptr, &length, ciphertext.data(), ciphertext.size()) <= 0) {
        return std::nullopt;
    }
    bytes out(length);
    if (EVP_PKEY_decrypt(ctx.get(), out.data(), &length, ciphertext.data(), ciphertext.size()) <= 0) {
        return std::nullopt;
    }
    out.resize(length);
    return out;
}

struct rsa_bench::state {
    pkey_ptr key{nullptr, EVP_PKEY_free};
    ctx_ptr ctx{nullptr, EVP_PKEY_CTX_free};
    bool sign = false;
    // 32 bytes matches a SHA-256 digest, the digest that the default rsa_options names.
    bytes digest = bytes(32, 0x5a);
    bytes signature;
};

// Errors are not reported: a key that fails to load leaves the signature empty, and run then
// returns false.
rsa_bench::rsa_bench(std::span<const std::uint8_t> pkcs8, bool sign) : m_state(new state) {
    m_state->key = load_private(pkcs8);
    m_state->sign = sign;
    m_state->ctx.reset(EVP_PKEY_CTX_new(m_state->key.get(), nullptr));
    const rsa_options options;
    if (sign) {
        EVP_PKEY_sign_init(m_state->ctx.get());
    } else {
        // Verification needs a valid signature, made once here with the same default options that
        // apply sets on the context.
        m_state->signature = rsa_sign_digest(pkcs8, options, m_state->digest).value_or(bytes{});
        EVP_PKEY_verify_init(m_state->ctx.get());
    }
    // Settings go on after init, as apply requires.
    apply(m_state->ctx.get(), options, true);
}

rsa_bench::~rsa_bench() { delete m_state; }

bool rsa_bench::run() {
    if (m_state->sign) {
        // A 1024-byte buffer holds signatures of moduli up to 8192 bits; the signature itself is
        // thrown away.
        unsigned char sig[1024];
        // Reset on each call because the sign call checks the buffer size and then overwrites
        // length.
        size_t length = sizeof sig;
        return EVP_PKEY_sign(m_state->ctx.get(), sig, &length, m_state->digest.data(), m_state->digest.size()) == 1;
    }
    return EVP_PKEY_verify(m_state->ctx.get(), m_state->signature.data(), m_state->signature.size(),
                           m_state->digest.data(), m_state->digest.size()) == 1;
}

}  // namespace qel::lc::oracle
