#include "qel_wrenfold_json/escape.h"

#include <cstdio>

namespace qel_wrenfold_json::escape {
namespace {

constexpr char HEX_LOWER[] = "0123456789abcdef";

// The length of the well-formed UTF-8 sequence at `bytes[at]`, or 0 when there is none; with 0,
// `*invalid_length` is the length of the maximal ill-formed prefix (at least 1), which becomes one
// replacement character in a lossy reading.
std::size_t utf8_sequence(std::string_view bytes, std::size_t at, std::size_t* invalid_length) noexcept {
    // Callers must pass at < bytes.size().
    const auto b0 = static_cast<unsigned char>(bytes[at]);
    *invalid_length = 1;
    if (b0 < 0x80) return 1;
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    // Lead bytes 0x80 to 0xC1 and 0xF5 and above start no sequence and fall to the else below,
    // with an invalid length of 1.
    if (b0 >= 0xc2 && b0 <= 0xdf) {
        length = 2;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        length = 3;
        // For E0, the second byte must be A0 to BF. E0 80 80 therefore fails at k = 1, and only
        // the lead byte is counted as ill-formed.
        if (b0 == 0xe0) low = 0xa0;   // no overlong forms
        if (b0 == 0xed) high = 0x9f;  // no surrogates
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        length = 4;
        if (b0 == 0xf0) low = 0x90;   // no overlong forms
        if (b0 == 0xf4) high = 0x8f;  // nothing past U+10FFFF
    } else {
        return 0;
    }
    // On failure, invalid_length is k, the bytes before the bad or missing one. E2 82 followed by
    // 'A' gives 2, so lossy_utf8 turns E2 82 into one replacement character and keeps 'A'.
    for (std::size_t k = 1; k < length; ++k) {
        if (at + k >= bytes.size()) {
            *invalid_length = k;
            return 0;
        }
        const auto b = static_cast<unsigned char>(bytes[at + k]);
        const unsigned char lo = k == 1 ? low : 0x80;
        const unsigned char hi = k == 1 ? high : 0xbf;
        if (b < lo || b > hi) {
            *invalid_length = k;
            return 0;
        }
    }
    return length;
}

// Bytes as text, each maximal ill-formed part replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    std::size_t at = 0;
    while (at < bytes.size()) {
        std::size_t invalid = 0;
        const std::size_t length = utf8_sequence(bytes, at, &invalid);
        if (length == 0) {
            out += "\xef\xbf\xbd";
            at += invalid;
        } else {
            out.append(bytes.substr(at, length));
            at += length;
        }
    }
    return out;
}

int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One \uXXXX code unit from the six bytes at `at`.
tl::expected<std::uint16_t, EscapeError> read_code_unit(std::string_view text, std::size_t at) {
    // Fewer than six bytes left. When the low half of a pair is read at at + 6, the first read has
    // already proved at + 6 is within the text.
    if (text.size() - at < 6) return tl::unexpected(EscapeError::unexpected_end_of_string());
    const std::string_view six = text.substr(at, 6);
    // The first read always starts on a backslash and 'u', so this check can fail only for the
    // second unit of a pair; that is why the error names a surrogate pair and shows the six bytes
    // lossily.
    if (six[0] != '\\' || six[1] != 'u') return tl::unexpected(EscapeError::expected_surrogate_pair(lossy_utf8(six)));
    const std::string_view digits = six.substr(2);
    // The digits are checked as UTF-8 before they are copied into error text.
    if (!is_valid_utf8(digits)) return tl::unexpected(EscapeError::invalid_utf8());
    std::uint16_t value = 0;
    for (const char c : digits) {
        const int v = hex_value(c);
        if (v < 0) return tl::unexpected(EscapeError::invalid_unicode_escape(std::string(digits)));
        // Four hex digits, most significant first. For example, "00e9" gives 0xE9.
        value = static_cast<std::uint16_t>(value * 16 + v);
    }
    return value;
}

// Always four uppercase digits; for example, 0xd83d prints as "D83D".
std::string upper_hex4(std::uint16_t unit) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04X", static_cast<unsigned>(unit));
    return buf;
}

}  // namespace

// Empty input is valid, and the first ill-formed sequence makes the whole input invalid.
bool is_valid_utf8(std::string_view bytes) noexcept {
    std::size_t at = 0;
    while (at < bytes.size()) {
        std::size_t invalid = 0;
        const std::size_t length = utf8_sequence(bytes, at, &invalid);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

// Picks one to four bytes from the value's range. For example, 0xE9 is below 0x800 and becomes C3
// A9.
void push_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xc0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xe0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    }
}

fmt::FmtResult write_char_literal(fmt::Formatter& f, char32_t c) {
    std::string out = "'";
    switch (c) {
    case '\'': out += "\\'"; break;
    case '\\': out += "\\\\"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case '\0': out += "\\0"; break;
    default:
        if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
            out += buf;
        } else {
            push_utf8(out, c);
        }
    }
    out += "'";
    return f.write_str(out);
}

fmt::FmtResult EscapeError::display(fmt::Formatter& f) const {
    std::string text;
    switch (m_kind) {
    case Kind::ExpectedSurrogatePair:
        text = "expected a UTF-16 surrogate pair, but got " + m_text + " as the low word";
        break;
    case Kind::InvalidEscapeCharacter:
        text = "invalid JSON escape: \\";
        push_utf8(text, m_char);
        break;
    case Kind::InvalidSurrogatePair:
        text = "invalid surrogate pair: \\u" + upper_hex4(m_high) + "\\u" + upper_hex4(m_low);
        break;
    case Kind::InvalidUnicodeEscape: text = "invalid JSON Unicode escape: \\u" + m_text; break;
    case Kind::InvalidUtf8: text = "invalid UTF-8 codepoint in JSON string"; break;
    case Kind::UnexpectedEndOfString: text = "unexpected end of string"; break;
    }
    return f.write_str(text);
}

fmt::FmtResult EscapeError::render(fmt::Formatter& f) const {
    return f.debug_struct("EscapeError")
        .field_with("kind",
                    [&](fmt::Formatter& inner) -> fmt::FmtResult {
                        switch (m_kind) {
                        case Kind::ExpectedSurrogatePair:
                            return inner.debug_tuple("ExpectedSurrogatePair").field(m_text).finish();
                        case Kind::InvalidEscapeCharacter:
                            return inner.debug_tuple("InvalidEscapeCharacter")
                                .field_with([&](fmt::Formatter& g) { return write_char_literal(g, m_char); })
                                .finish();
                        case Kind::InvalidSurrogatePair:
                            return inner.debug_tuple("InvalidSurrogatePair").field(m_high).field(m_low).finish();
                        case Kind::InvalidUnicodeEscape:
                            return inner.debug_tuple("InvalidUnicodeEscape").field(m_text).finish();
                        case Kind::InvalidUtf8: return inner.write_str("InvalidUtf8");
                        case Kind::UnexpectedEndOfString: return inner.write_str("UnexpectedEndOfString");
                        }
                        return {};
                    })
        .finish();
}

CowString escape_string(std::string_view text) {
    // Finds the first byte that needs escaping; text without one is returned borrowed, with no
    // allocation.
    std::size_t first = 0;
    while (first < text.size()) {
        const auto b = static_cast<unsigned char>(text[first]);
        if (b < 0x20 || b == '"' || b == '\\') break;
        ++first;
    }
    if (first == text.size()) return CowString::borrowed(text);

    std::string out;
    out.reserve(text.size() + 1);
    out.append(text.substr(0, first));
    for (std::size_t i = first; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
            if (b < 0x20) {
                out += "\\u00";
                out += HEX_LOWER[b >> 4];
                out += HEX_LOWER[b & 0xf];
            } else {
                out += static_cast<char>(b);
            }
        }
    }
    return CowString::owned(std::move(out));
}

tl::expected<CowString, EscapeError> unescape_string(std::string_view text) {
    const std::size_t first = text.find('\\');
    // Text without a backslash is returned as is, with no UTF-8 check here.
    if (first == std::string_view::npos) return CowString::borrowed(text);

    std::string out;
    out.reserve(text.size());
    out.append(text.substr(0, first));
    std::size_t at = first;
    while (at < text.size()) {
        const char c = text[at];
        if (c != '\\') {
            out += c;
            ++at;
            continue;
        }
        // A backslash as the last byte has nothing to escape.
        if (at + 1 >= text.size()) return tl::unexpected(EscapeError::unexpected_end_of_string());
        const char kind = text[at + 1];
        switch (kind) {
        case '"':
        case '/':
        case '\\': out += kind; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
            const auto unit = read_code_unit(text, at);
            if (!unit) return tl::unexpected(unit.error());
            if (*unit >= 0xd800 && *unit <= 0xdbff) {
                // A high surrogate: the low one must follow directly as a second escape.
                const auto low = read_code_unit(text, at + 6);
                if (!low) return tl::unexpected(low.error());
                if (*low < 0xdc00 || *low > 0xdfff) {
                    return tl::unexpected(EscapeError::invalid_surrogate_pair(*unit, *low));
                }
                const char32_t code_point =
                    0x10000 + (static_cast<char32_t>(*unit) - 0xd800) * 0x400 + (static_cast<char32_t>(*low) - 0xdc00);
                push_utf8(out, code_point);
                at += 12;
                continue;
            }
            // A low surrogate with no high one before it is rejected, and the error shows its four
            // digits.
            if (*unit >= 0xdc00 && *unit <= 0xdfff) {
                return tl::unexpected(EscapeError::invalid_unicode_escape(std::string(text.substr(at + 2, 4))));
            }
            push_utf8(out, *unit);
            at += 6;
            continue;
        }
        // The unknown escape byte is reported as a code point from 0 to 255.
        default: return tl::unexpected(EscapeError::invalid_escape_character(static_cast<unsigned char>(kind)));
        }
        // Skips the backslash and the single escaped byte.
        at += 2;
    }
    // Raw bytes are copied without checks in the loop, so the whole result is validated once here.
    if (!is_valid_utf8(out)) return tl::unexpected(EscapeError::invalid_utf8());
    return CowString::owned(std::move(out));
}

}  // namespace qel_wrenfold_json::escape
