/*
 * Wraps OpenSSL one-shot calls to produce SHA-256 digests, HMAC-SHA256 tags and lowercase hex
 * text. Any library failure or unexpected output length ends the process through fatal instead of
 * returning an error, so callers always get a full 32-byte result.
 */
#include "qel_sealwright/digest.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "qel_wrenfold_types/fatal.h"

namespace qel_sealwright::digest {

std::array<std::uint8_t, 32> sha256(std::string_view data) {
    std::array<std::uint8_t, 32> out{};
    unsigned int len = 0;
    // EVP_Digest reports success as 1 and writes the digest length into len, and both are checked.
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 || len != out.size()) {
        qel_wrenfold_types::fatal::fatal("SHA-256 failed");
    }
    return out;
}

std::array<std::uint8_t, 32> hmac_sha256(std::span<const std::uint8_t> key, std::string_view message) {
    std::array<std::uint8_t, 32> out{};
    unsigned int len = 0;
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(), &len) == nullptr ||
        len != out.size()) {
        qel_wrenfold_types::fatal::fatal("HMAC-SHA256 failed");
    }
    return out;
}

std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    // The output is exactly two characters per byte, and an empty span gives an empty string.
    out.reserve(bytes.size() * 2);
    for (const auto b : bytes) {
        // The high nibble comes first, so byte 0xAB becomes "ab".
        out.push_back(DIGITS[b >> 4]);
        out.push_back(DIGITS[b & 0x0f]);
    }
    return out;
}

}  // namespace qel_sealwright::digest
