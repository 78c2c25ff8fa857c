#include "crypto/test_support/oracle.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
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
