/*
 * Validates and decodes UTF-8 with one shared rule, sequence_at. That rule classifies the sequence
 * at a byte offset as well formed, invalid, or cut off by the end of input. check() reports where
 * the first problem begins, and to_string_lossy() replaces each bad part with U+FFFD. The decode
 * and trim helpers apply the same rule to string views.
 */
#include "qel_wrenfold_types/utf8.h"

namespace qel_wrenfold_types::utf8 {
namespace {

// Length of the well-formed sequence at `i` (Unicode table 3-7), or the length of the maximal
// invalid prefix as a negative number; 0 means the input ended inside a sequence that was still valid.
long sequence_at(std::span<const std::uint8_t> s, std::size_t i) noexcept {
    const std::uint8_t b0 = s[i];
    if (b0 < 0x80) return 1;
    std::size_t len = 0;
    std::uint8_t lo = 0x80;
    std::uint8_t hi = 0xbf;
    // Lead bytes C0, C1 and those above F4 fall to the else branch and return -1, as does a stray
    // continuation byte in 80-BF.
    if (b0 >= 0xc2 && b0 <= 0xdf) {
        len = 2;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        len = 3;
        // The tighter second-byte ranges rule out overlong forms for E0 and F0 and code points
        // above U+10FFFF for F4.
        if (b0 == 0xe0) lo = 0xa0;
        if (b0 == 0xed) hi = 0x9f;  // no surrogates
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        len = 4;
        if (b0 == 0xf0) lo = 0x90;
        if (b0 == 0xf4) hi = 0x8f;
    } else {
        return -1;
    }
    for (std::size_t k = 1; k < len; ++k) {
        if (i + k >= s.size()) return 0;
        const std::uint8_t b = s[i + k];
        const std::uint8_t min = k == 1 ? lo : 0x80;
        const std::uint8_t max = k == 1 ? hi : 0xbf;
        // Example: E0 80 fails at k=1 because 80 is below A0, giving -1, while E2 82 at the very
        // end of input gives 0.
        if (b < min || b > max) return -static_cast<long>(k);
    }
    return static_cast<long>(len);
}

}  // namespace

std::optional<Utf8Error> check(std::span<const std::uint8_t> bytes) noexcept {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const long n = sequence_at(bytes, i);
        if (n > 0) {
            i += static_cast<std::size_t>(n);
            continue;
        }
        // A cut-off sequence reports no error length, which display() shows as the incomplete
        // case.
        if (n == 0) return Utf8Error{i, std::nullopt};
        return Utf8Error{i, static_cast<std::size_t>(-n)};
    }
    return std::nullopt;
}

std::optional<Utf8Error> check(std::string_view text) noexcept {
    return check(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string to_string_lossy(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const long n = sequence_at(bytes, i);
        if (n > 0) {
            out.append(reinterpret_cast<const char*>(bytes.data() + i), static_cast<std::size_t>(n));
            i += static_cast<std::size_t>(n);
            continue;
        }
        out.append("\xEF\xBF\xBD");
        // A cut-off tail is replaced once and consumes the rest of the input, and an invalid
        // prefix of k bytes becomes a single U+FFFD.
        i += n == 0 ? bytes.size() - i : static_cast<std::size_t>(-n);
    }
    return out;
}

std::string to_string_lossy(std::string_view bytes) {
    return to_string_lossy(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

fmt::FmtResult Utf8DecodeError::display(fmt::Formatter& f) const {
    std::string text;
    if (m_error.error_len) {
        text = "invalid utf-8 sequence of " + std::to_string(*m_error.error_len) + " bytes from index " +
               std::to_string(m_error.valid_up_to);
    } else {
        text = "incomplete utf-8 byte sequence from index " + std::to_string(m_error.valid_up_to);
    }
    return f.write_str(text);
}

// The listed code points form the Unicode White_Space set.
bool is_white_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::pair<char32_t, std::size_t> decode_strict(std::string_view text, std::size_t at) noexcept {
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    const long n = sequence_at(bytes, at);
    // Invalid or cut-off input gives length 0, which callers use as the failure signal.
    if (n <= 0) return {0, 0};
    const auto len = static_cast<std::size_t>(n);
    if (len == 1) return {bytes[at], 1};
    // The mask keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
    // four. For example, C3 A9 gives (0x03 << 6) | 0x29 = U+00E9.
    char32_t c = bytes[at] & (0x7F >> len);
    for (std::size_t i = 1; i < len; ++i) c = (c << 6) | (bytes[at + i] & 0x3F);
    return {c, len};
}

std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t at) noexcept {
    const auto decoded = decode_strict(text, at);
    // A bad byte counts as one U+FFFD of length 1, so callers always advance by at least one byte.
    return decoded.second == 0 ? std::pair<char32_t, std::size_t>{U'\uFFFD', 1} : decoded;
}

std::string_view trim_white_space(std::string_view text) noexcept {
    std::size_t start = 0;
    while (start < text.size()) {
        const auto [c, len] = decode_at(text, start);
        if (!is_white_space(c)) break;
        start += len;
    }
    std::size_t end = text.size();
    while (end > start) {
        // Step back to the first byte of the last code point.
        std::size_t begin = end - 1;
        while (begin > start && (static_cast<std::uint8_t>(text[begin]) & 0xC0) == 0x80) --begin;
        const auto [c, len] = decode_at(text, begin);
        // Stops when the last code point is not white space, or when it does not end exactly at
        // end, which means the trailing bytes are not one well-formed sequence.
        if (!is_white_space(c) || begin + len != end) break;
        end = begin;
    }
    return text.substr(start, end - start);
}

}  // namespace qel_wrenfold_types::utf8
