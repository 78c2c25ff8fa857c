#pragma once

// SHA-256 and HMAC-SHA256 for signing, from the system's libcrypto (default library context).

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qel_sealwright::digest {

std::array<std::uint8_t, 32> sha256(std::string_view data);
std::array<std::uint8_t, 32> hmac_sha256(std::span<const std::uint8_t> key, std::string_view message);
/** Lower-case hex digits. */
std::string hex(std::span<const std::uint8_t> bytes);
/** Lower-case hex SHA-256 of `data`. */
inline std::string sha256_hex(std::string_view data) { return hex(sha256(data)); }

}  // namespace qel_sealwright::digest
