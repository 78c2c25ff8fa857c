#pragma once

// Case folding for the protocol texts of this package (schemes, host names, header names), which
// compare without regard to ASCII case and never by locale.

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

}  // namespace qel_wrenfold_http_client::ascii
