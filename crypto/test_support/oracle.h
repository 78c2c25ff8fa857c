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

/** Whether two buffers of `length` bytes are equal, by the reference's constant-time compare. */
bool ct_equal(const void* a, const void* b, std::size_t length);

/** `text` decoded from hexadecimal (pairs of digits, no separators); nullopt when it is not. */
std::optional<bytes> hex_decode(std::string_view text);

}  // namespace qel::lc::oracle
