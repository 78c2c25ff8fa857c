#pragma once

// An independent reference for the library's tests: the system's libcrypto behind plain C++
// functions. Only oracle.cpp sees its headers, so a test can use both this and the library.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qel::lc::oracle {

using bytes = std::vector<std::uint8_t>;

/** The reference library's version text, for test logs. */
std::string version();

/** The digest named `name` ("SHA256", "SHA3-256", ...) of `data`; nullopt for an unknown name. */
std::optional<bytes> digest(std::string_view name, std::span<const std::uint8_t> data);

/** HMAC over the digest named `name`; nullopt for an unknown name. */
std::optional<bytes> hmac(std::string_view name, std::span<const std::uint8_t> key,
                          std::span<const std::uint8_t> data);

/** `length` bytes of the extendable-output function `name` ("SHAKE128", "SHAKE256") of `data`. */
std::optional<bytes> xof(std::string_view name, std::span<const std::uint8_t> data, std::size_t length);

/** The TLS 1.0-1.2 PRF over the digest named `name` ("MD5-SHA1" for TLS 1.0/1.1); seed = label || seed. */
std::optional<bytes> tls1_prf(std::string_view name, std::span<const std::uint8_t> secret, std::string_view label,
                              std::span<const std::uint8_t> seed, std::size_t length);

/** HKDF (extract then expand) over the digest named `name`. */
std::optional<bytes> hkdf(std::string_view name, std::span<const std::uint8_t> secret,
                          std::span<const std::uint8_t> salt, std::span<const std::uint8_t> info, std::size_t length);

/** Whether two buffers of `length` bytes are equal, by the reference's constant-time compare. */
bool ct_equal(const void* a, const void* b, std::size_t length);

/** `text` decoded from hexadecimal (pairs of digits, no separators); nullopt when it is not. */
std::optional<bytes> hex_decode(std::string_view text);

}  // namespace qel::lc::oracle
