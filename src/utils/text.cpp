/*
 * Validates and repairs UTF-8, encodes single code points, splits text into words or
 * separator-delimited parts, and trims white space. Trimming recognizes ASCII white space and the
 * multi-byte Unicode white-space characters by matching their exact UTF-8 byte patterns from
 * either end of the view. lossy_utf8 relies on is_valid_utf8 both for its fast path and for each
 * candidate sequence. trim runs trim_end first, then strips from the front with leading_ws, which
 * reuses the byte-pattern matcher of trailing_ws.
 */
#include "utils/text.h"

#include <cstdint>

namespace varnhold::utils {

// Accepts only shortest-form encodings. For example, E0 80 80 decodes to 0 with length 3, which is
// below 0x800, so it is rejected. ED A0 80 decodes to 0xD800, a surrogate, and F4 90 80 80 decodes
// to 0x110000; both fail the check near the end of the loop.
bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        std::uint32_t cp;
        // Lead bytes C0 and C1 fall into the final else, so a two-byte overlong can never start.
        // Bytes 80–BF and F5–FF are also refused there as stray or out-of-range lead bytes.
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text fails here, before any continuation byte is
        // read.
        if (i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

std::string lossy_utf8(std::string_view text) {
    // Valid input is copied unchanged, so the per-byte scan below only runs on broken text.
    if (is_valid_utf8(text)) return std::string(text);
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        // The candidate length comes from the lead byte alone. If that slice is truncated or
        // invalid, exactly one byte is replaced and the scan resumes at the next byte. For
        // example, a trailing E2 82 becomes two U+FFFD: E2 wants 3 bytes and runs past the end,
        // and the lone 82 is not valid by itself.
        std::size_t len = 1;
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0xC2 && c <= 0xDF)
            len = 2;
        else if (c >= 0xE0 && c <= 0xEF)
            len = 3;
        else if (c >= 0xF0 && c <= 0xF4)
            len = 4;
        if (i + len <= text.size() && is_valid_utf8(text.substr(i, len))) {
            out.append(text.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

// Only the six ASCII white-space bytes separate words. Runs of them, and leading or trailing ones,
// produce no empty entries.
std::vector<std::string> split_whitespace(std::string_view text) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && std::string_view(" \t\n\r\v\f").find(text[i]) != std::string_view::npos) ++i;
        const std::size_t start = i;
        while (i < text.size() && std::string_view(" \t\n\r\v\f").find(text[i]) == std::string_view::npos) ++i;
        if (i > start) words.emplace_back(text.substr(start, i - start));
    }
    return words;
}

// The i == text.size() pass always emits the final part, so the result has at least one element.
// Empty text gives {""}, "a,,b" with "," gives {"a","","b"}, and a trailing separator adds a
// trailing empty part.
std::vector<std::string> split_any(std::string_view text, std::string_view separators) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || separators.find(text[i]) != std::string_view::npos) {
            parts.emplace_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

namespace {

// Length of the white-space character ending at `end` (exclusive), or 0.
std::size_t trailing_ws(std::string_view t, std::size_t end) {
    if (end == 0) return 0;
    const auto c = static_cast<unsigned char>(t[end - 1]);
    // Matches space and the ASCII controls 0x09–0x0D (tab, LF, VT, FF, CR) as one-byte white
    // space.
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    // U+0085, U+00A0 (2 bytes); U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000 (3 bytes)
    if (end >= 2) {
        const auto a = static_cast<unsigned char>(t[end - 2]);
        if (a == 0xC2 && (c == 0x85 || c == 0xA0)) return 2;
    }
    if (end >= 3) {
        const auto a = static_cast<unsigned char>(t[end - 3]);
        const auto b = static_cast<unsigned char>(t[end - 2]);
        if (a == 0xE1 && b == 0x9A && c == 0x80) return 3;
        if (a == 0xE2 && b == 0x80 && ((c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF)) return 3;
        if (a == 0xE2 && b == 0x81 && c == 0x9F) return 3;
        if (a == 0xE3 && b == 0x80 && c == 0x80) return 3;
    }
    return 0;
}

// A two- or three-byte prefix counts as white space only when trailing_ws, applied to exactly that
// prefix, reports its whole length. This way the byte tables exist in one place.
std::size_t leading_ws(std::string_view t) {
    if (t.empty()) return 0;
    const auto c = static_cast<unsigned char>(t[0]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    for (std::size_t len : {2u, 3u}) {
        if (t.size() >= len && trailing_ws(t.substr(0, len), len) == len) return len;
    }
    return 0;
}

}  // namespace

// Returns a view into the caller's buffer, so the result is valid only as long as that buffer is.
// Repeatedly peeling one character from the end handles mixed runs such as U+3000 followed by a
// space.
std::string_view trim_end(std::string_view text) {
    std::size_t end = text.size();
    while (std::size_t k = trailing_ws(text, end)) end -= k;
    return text.substr(0, end);
}

// Trimming the end first leaves leading_ws a shorter view to scan; an all-white-space input ends
// up empty.
std::string_view trim(std::string_view text) {
    text = trim_end(text);
    while (std::size_t k = leading_ws(text)) text.remove_prefix(k);
    return text;
}

// Picks the byte count from the code point's range. For example, 0xE9 gives C3 A9:
// 0xC0|(0xE9>>6)=0xC3 and 0x80|(0xE9&0x3F)=0xA9. Values above U+10FFFF are not checked here.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace varnhold::utils
