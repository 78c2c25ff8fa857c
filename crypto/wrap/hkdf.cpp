/*
 * HKDF expansion, the TLS PRF and random fill. A Prk is built in one of two modes. The first holds
 * a ready pseudorandom key of up to 64 bytes, which is only expanded. The second keeps the salt
 * and secret, so every expand runs full extract-and-expand; a non-null m_secret marks this mode. A
 * TLS PRF secret is consumed by its single derivation.
 */
#include "qel_lc/wrap/hkdf.h"

#include "crypto/fipsmodule/hkdf/hkdf.h"
#include "crypto/fipsmodule/tls/kdf.h"
#include "crypto/mem/mem.h"
#include "qel_lc/rand.h"

namespace qel::lc::wrap {

// The PRK bytes are copied and the source's bytes are wiped with its length set to 0, so the key
// material lives in only one object.
Prk::Prk(Prk&& other) noexcept
    : m_algorithm(other.m_algorithm),
      m_prk(other.m_prk),
      m_prk_len(other.m_prk_len),
      m_secret(std::move(other.m_secret)),
      m_salt(std::move(other.m_salt)) {
    mem_cleanse(other.m_prk.data(), other.m_prk.size());
    other.m_prk_len = 0;
}

Prk& Prk::operator=(Prk&& other) noexcept {
    if (this != &other) {
        m_algorithm = other.m_algorithm;
        m_prk = other.m_prk;
        m_prk_len = other.m_prk_len;
        m_secret = std::move(other.m_secret);
        m_salt = std::move(other.m_salt);
        mem_cleanse(other.m_prk.data(), other.m_prk.size());
        other.m_prk_len = 0;
    }
    return *this;
}

Prk::~Prk() { mem_cleanse(m_prk.data(), m_prk.size()); }

// A PRK longer than 64 bytes is fatal rather than an error; shorter ones fill the start of the
// array, with m_prk_len recording how much is used.
Prk prk_from_bytes(const DigestAlgorithm& algorithm, std::span<const std::uint8_t> prk) {
    if (prk.size() > 64) fatal(fatal_text::PRK_TOO_LONG);
    Prk out(algorithm);
    std::copy(prk.begin(), prk.end(), out.m_prk.begin());
    out.m_prk_len = prk.size();
    return out;
}

// Nothing is derived here: the secret and salt are copied into wiped storage, and the extract step
// runs again on each expand.
Prk prk_from_salt_and_secret(const DigestAlgorithm& algorithm, std::span<const std::uint8_t> salt,
                             std::span<const std::uint8_t> secret) {
    Prk out(algorithm);
    out.m_secret = std::make_shared<const WipedBytes>(secret);
    out.m_salt = WipedBytes(salt);
    return out;
}

// The output length is out.size(); any refusal by the library, such as an output too long for the
// digest, becomes Unspecified.
tl::expected<void, Unspecified> prk_expand_fill(const Prk& prk, std::span<const std::uint8_t> info,
                                                std::span<std::uint8_t> out) {
    wrapper_init();
    const EVP_MD* md = digest_descriptor(*prk.m_algorithm);
    int ok = 0;
    if (prk.m_secret == nullptr) {
        ok = hkdf_expand(out.data(), out.size(), md, prk.m_prk.data(), prk.m_prk_len, info.data(), info.size());
    } else {
        const std::span<const std::uint8_t> secret = prk.m_secret->bytes();
        const std::span<const std::uint8_t> salt = prk.m_salt.bytes();
        ok = hkdf(out.data(), out.size(), md, secret.data(), secret.size(), salt.data(), salt.size(), info.data(),
                  info.size());
    }
    if (ok != 1) return tl::make_unexpected(Unspecified{});
    return {};
}

TlsPrfSecret tls_prf_secret_new(const DigestAlgorithm& algorithm, std::span<const std::uint8_t> secret) {
    return TlsPrfSecret{&algorithm, WipedBytes(secret)};
}

tl::expected<TlsPrfOutput, Unspecified> tls_prf_derive(TlsPrfSecret&& secret, std::string_view label,
                                                       std::span<const std::uint8_t> seed, std::size_t out_len) {
    // The secret is consumed however the derivation ends.
    TlsPrfSecret consumed{secret.algorithm, std::move(secret.secret)};
    // Because the secret has already been moved out, even a refused zero-length request leaves the
    // caller's secret empty.
    if (out_len == 0) return tl::make_unexpected(Unspecified{});
    wrapper_init();
    WipedBytes buffer(out_len);
    const EVP_MD* md = digest_descriptor(*consumed.algorithm);
    const std::span<const std::uint8_t> key = consumed.secret.bytes();
    // The label is passed as raw bytes with its length; the second seed argument is empty.
    if (tls_prf(md, buffer.mutable_bytes().data(), out_len, key.data(), key.size(), label.data(), label.size(),
                seed.data(), seed.size(), nullptr, 0) != 1) {
        return tl::make_unexpected(Unspecified{});
    }
    return TlsPrfOutput{consumed.algorithm, std::move(buffer)};
}

tl::expected<void, Unspecified> random_fill(std::span<std::uint8_t> out) {
    wrapper_init();
    if (rand_bytes(out.data(), out.size()) != 1) return tl::make_unexpected(Unspecified{});
    return {};
}

}  // namespace qel::lc::wrap
