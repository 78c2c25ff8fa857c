#pragma once

// Case folding and white-space trimming for the protocol texts of this package (schemes, host
// names, header fields), which compare without regard to ASCII case and never by locale.

#include <algorithm>
#include <string>
#include <string_view>

namespace qel_wrenfold_http_client::ascii {

/** `text` with the ASCII capitals made small; other bytes unchanged. */
inline std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return out;
}

/** `text` without the spaces and tabs around it (HTTP's optional white space). */
inline std::string_view trim_ows(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

}  // namespace qel_wrenfold_http_client::ascii
