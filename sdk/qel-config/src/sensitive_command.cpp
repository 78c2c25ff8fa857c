/*
 * Shortens a command line for display so that only its first word survives. The word runs up to
 * the first Unicode white-space code point. Any value after an '=' in that word is replaced by the
 * redaction text, and a fixed marker stands in for everything after the word. The UTF-8 decoder
 * feeds the white-space test one code point at a time.
 */
#include "qel_config/sensitive_command.h"

#include <cstdint>
#include <utility>

#include "qel_wrenfold_types/secret.h"

namespace qel_config::sensitive_command {

namespace {

constexpr std::string_view ARGUMENTS_REDACTED = " ** arguments redacted **";

// Decodes the code point at `at` (the input may hold invalid UTF-8: such a byte is its own unit).
std::pair<char32_t, std::size_t> code_point_at(std::string_view s, std::size_t at) {
    const auto b0 = static_cast<std::uint8_t>(s[at]);
    auto cont = [&](std::size_t i) -> int {
        if (at + i >= s.size()) return -1;
        const auto b = static_cast<std::uint8_t>(s[at + i]);
        return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
    };
    if (b0 < 0x80) return {b0, 1};
    if ((b0 & 0xE0) == 0xC0) {
        const int c1 = cont(1);
        if (c1 >= 0) return {static_cast<char32_t>(((b0 & 0x1F) << 6) | c1), 2};
    } else if ((b0 & 0xF0) == 0xE0) {
        const int c1 = cont(1), c2 = cont(2);
        if (c1 >= 0 && c2 >= 0) return {static_cast<char32_t>(((b0 & 0x0F) << 12) | (c1 << 6) | c2), 3};
    } else if ((b0 & 0xF8) == 0xF0) {
        const int c1 = cont(1), c2 = cont(2), c3 = cont(3);
        if (c1 >= 0 && c2 >= 0 && c3 >= 0)
            return {static_cast<char32_t>(((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3), 4};
    }
    // A lone continuation byte, a truncated sequence or a lead byte such as 0xF8 ends up here.
    // U+FFFD is not white space, so the byte stays part of the command word.
    return {0xFFFD, 1};
}

// The Unicode White_Space set.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string redacted_form(std::string_view command) {
    const std::string_view text = command;
    std::size_t end = 0;
    bool has_rest = false;
    while (end < text.size()) {
        const auto [c, len] = code_point_at(text, end);
        // Scanning stops at the first white space of any width. If the input has no white space,
        // the whole input is the word and no marker is added. A single trailing space, as in "ls
        // ", still sets has_rest.
        if (is_white_space(c)) {
            has_rest = true;
            break;
        }
        end += len;
    }
    std::string_view word = text.substr(0, end);
    std::string shown;
    // Only the first '=' splits the word. For example, "KEY=a=b run" becomes "KEY=" plus the
    // redaction text plus the arguments marker. A word with no '=' is shown as it is.
    if (const auto eq = word.find('='); eq != std::string_view::npos) {
        shown.append(word.substr(0, eq + 1)).append(qel_wrenfold_types::secret::REDACTED);
    } else {
        shown.append(word);
    }
    if (has_rest) shown.append(ARGUMENTS_REDACTED);
    return shown;
}

}  // namespace qel_config::sensitive_command
