#pragma once

// Two text rules several providers share: names compared with only A-Z folded, and the values a
// request header may carry.

#include <string_view>

#include "qel_wrenfold_json/escape.h"

namespace qel_config::text_rules {

/** Whether `a` equals `b` with only the ASCII letters A-Z folded to lower case. */
inline bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

/**
 * Whether `value` can be sent as a header value: tabs and bytes from 0x20 up except DEL. Requests
 * carry text, so high bytes must also form UTF-8; a value that could never be sent is refused here.
 */
inline bool is_header_text(std::string_view value) noexcept {
    for (const char c : value) {
        const auto b = static_cast<unsigned char>(c);
        if (b != 0x09 && (b < 0x20 || b == 0x7F)) return false;
    }
    return qel_wrenfold_json::escape::is_valid_utf8(value);
}

}  // namespace qel_config::text_rules
