#include "crypto/test_support/oracle.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/opensslv.h>

#include <memory>

namespace qel::lc::oracle {

std::string version() { return OpenSSL_version(OPENSSL_VERSION); }

std::optional<bytes> digest(std::string_view name, std::span<const std::uint8_t> data) {
    std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(EVP_MD_fetch(nullptr, std::string(name).c_str(), nullptr),
                                                      EVP_MD_free);
    if (!md) return std::nullopt;
    bytes out(EVP_MAX_MD_SIZE);
    unsigned length = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &length, md.get(), nullptr) != 1) return std::nullopt;
    out.resize(length);
    return out;
}

std::optional<bytes> hmac(std::string_view name, std::span<const std::uint8_t> key,
                          std::span<const std::uint8_t> data) {
    const EVP_MD* md = EVP_get_digestbyname(std::string(name).c_str());
    if (md == nullptr) return std::nullopt;
    bytes out(EVP_MAX_MD_SIZE);
    unsigned length = 0;
    if (HMAC(md, key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &length) == nullptr) {
        return std::nullopt;
    }
    out.resize(length);
    return out;
}

std::optional<bytes> xof(std::string_view name, std::span<const std::uint8_t> data, std::size_t length) {
    std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(EVP_MD_fetch(nullptr, std::string(name).c_str(), nullptr),
                                                      EVP_MD_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!md || !ctx) return std::nullopt;
    bytes out(length);
    if (EVP_DigestInit_ex(ctx.get(), md.get(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
        EVP_DigestFinalXOF(ctx.get(), out.data(), out.size()) != 1) {
        return std::nullopt;
    }
    return out;
}

namespace {

std::optional<bytes> derive(const char* kdf_name, OSSL_PARAM* params, std::size_t length) {
    std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, kdf_name, nullptr), EVP_KDF_free);
    if (!kdf) return std::nullopt;
    std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()), EVP_KDF_CTX_free);
    if (!ctx) return std::nullopt;
    bytes out(length);
    if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) return std::nullopt;
    return out;
}

void* mutable_data(std::span<const std::uint8_t> data) {
    // OSSL_PARAM takes non-const pointers for inputs it only reads.
    static std::uint8_t empty = 0;
    return data.empty() ? &empty : const_cast<std::uint8_t*>(data.data());
}

}  // namespace

std::optional<bytes> tls1_prf(std::string_view name, std::span<const std::uint8_t> secret, std::string_view label,
                              std::span<const std::uint8_t> seed, std::size_t length) {
    std::string digest(name);
    bytes full_seed(label.begin(), label.end());
    full_seed.insert(full_seed.end(), seed.begin(), seed.end());
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest.data(), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, mutable_data(secret), secret.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, full_seed.data(), full_seed.size()),
        OSSL_PARAM_construct_end(),
    };
    return derive("TLS1-PRF", params, length);
}

std::optional<bytes> hkdf(std::string_view name, std::span<const std::uint8_t> secret,
                          std::span<const std::uint8_t> salt, std::span<const std::uint8_t> info, std::size_t length) {
    std::string digest(name);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest.data(), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, mutable_data(secret), secret.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, mutable_data(salt), salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, mutable_data(info), info.size()),
        OSSL_PARAM_construct_end(),
    };
    return derive("HKDF", params, length);
}

bool ct_equal(const void* a, const void* b, std::size_t length) { return CRYPTO_memcmp(a, b, length) == 0; }

std::optional<bytes> hex_decode(std::string_view text) {
    if (text.empty()) return bytes{};
    bytes out(text.size() / 2 + 1);
    std::size_t written = 0;
    // Separator '\0': the digits come in pairs with nothing between them.
    if (OPENSSL_hexstr2buf_ex(out.data(), out.size(), &written, std::string(text).c_str(), '\0') != 1) {
        return std::nullopt;
    }
    out.resize(written);
    return out;
}

}  // namespace qel::lc::oracle
