/*
 * Percent-encodes `text`: each byte that `set` escapes becomes '%' and two uppercase hex digits,
 * and each run of other bytes is copied in one append.
 */
#include "qel_wrenfold_http/encode.h"

namespace qel_wrenfold_http::encode {

std::string percent_encode(std::string_view text, const EncodeSet& set) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    std::size_t run_start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<std::uint8_t>(text[i]);
        if (!set.escapes(byte)) continue;
        out.append(text.substr(run_start, i - run_start));
        out.push_back('%');
        // High nibble first: byte 0x2F gives '2' then 'F', so "%2F".
        out.push_back(HEX[byte >> 4]);
        out.push_back(HEX[byte & 0x0f]);
        run_start = i + 1;
    }
    out.append(text.substr(run_start));
    return out;
}

}  // namespace qel_wrenfold_http::encode
