#pragma once

// Percent-encoding with the two encode sets that request signing and query serialisation use.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace qel_wrenfold_http::encode {

/** The bytes written as escapes: bit b of the map set means ASCII byte b is escaped; 0x80-0xFF always are. */
struct EncodeSet {
    std::array<std::uint8_t, 16> map;

    constexpr bool escapes(std::uint8_t byte) const noexcept {
        return byte >= 0x80 || ((map[byte / 8] >> (byte % 8)) & 1U) != 0;
    }
};

/** Keeps A-Z a-z 0-9 - . _ ~ and escapes everything else, "/" included. */
inline constexpr EncodeSet QUERY_ENCODE_SET{
    {0xff, 0xff, 0xff, 0xff, 0xff, 0x9f, 0x00, 0xfc, 0x01, 0x00, 0x00, 0x78, 0x01, 0x00, 0x00, 0xb8}};
/** QUERY_ENCODE_SET with "/" kept. */
inline constexpr EncodeSet PATH_ENCODE_SET{
    {0xff, 0xff, 0xff, 0xff, 0xff, 0x1f, 0x00, 0xfc, 0x01, 0x00, 0x00, 0x78, 0x01, 0x00, 0x00, 0xb8}};

/** The UTF-8 bytes of `text`, each byte of `set` written as "%" and two upper-case hex digits. */
std::string percent_encode(std::string_view text, const EncodeSet& set);

inline std::string percent_encode_query(std::string_view text) { return percent_encode(text, QUERY_ENCODE_SET); }
inline std::string percent_encode_path(std::string_view text) { return percent_encode(text, PATH_ENCODE_SET); }

}  // namespace qel_wrenfold_http::encode
