/*
 * Reads JSON text straight into typed targets with a cursor (`m_text`, `m_index`) instead of
 * building a tree. Callers describe records as `Field` spans for `read_struct` or pass callbacks
 * to `read_map` and `read_seq`, and each `into` overload turns a target variable into such a
 * callback. Errors are `ReadError`s: in Text mode `error_at` appends "at line L column C", and in
 * Value mode messages carry no place. `fix_position` gives a positionless error from a callback
 * the reader's current place. `append_quoted` and `describe_float` format text for output.
 */
#include "utils/json_reader.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "utils/text.h"

namespace varnhold::utils::json {

namespace {

// `peek_ws` returns bytes as values from 0 to 255, so -1 never collides with a real byte.
constexpr int k_eof = -1;
// Bounds the nesting that `skip_value_depth` follows before it fails with "recursion limit
// exceeded".
constexpr int k_max_depth = 128;

// Only the four JSON whitespace bytes count; form feed and vertical tab do not.
bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

template <class Out>
void append_quoted_impl(Out& out, std::string_view text) {
    static constexpr char k_hex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const char* esc = nullptr;
        switch (c) {
        case '"': esc = "\\\""; break;
        case '\\': esc = "\\\\"; break;
        case '\b': esc = "\\b"; break;
        case '\f': esc = "\\f"; break;
        case '\n': esc = "\\n"; break;
        case '\r': esc = "\\r"; break;
        case '\t': esc = "\\t"; break;
        default: break;
        }
        // Runs of plain bytes are copied in one append each. Bytes from 0x80 up, and 0x7f, pass
        // through unchanged, so UTF-8 text is kept as it is.
        if (esc == nullptr && c >= 0x20) continue;
        out.append(text.substr(start, i - start));
        if (esc != nullptr) {
            out.append(esc);
        } else {
            const char u[] = {'\\', 'u', '0', '0', k_hex[c >> 4], k_hex[c & 15]};
            out.append(std::string_view(u, sizeof u));
        }
        start = i + 1;
    }
    // Appends the bytes after the last escape, which is the whole text when nothing needed
    // escaping.
    out.append(text.substr(start));
    out.push_back('"');
}

// The found string as the reader words it: in double quotes with quotes, backslashes and control
// characters escaped.
std::string describe_string(std::string_view s) {
    std::string out = "string \"";
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char buf[16];
                std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                out += buf;
            } else {
                out.push_back(static_cast<char>(c));
            }
        }
    }
    out.push_back('"');
    return out;
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) { append_quoted_impl(out, text); }
void append_quoted(SecretString& out, std::string_view text) { append_quoted_impl(out, text); }

std::string describe_float(double value) {
    // Shortest digits that read back to the same value, written out positionally with at least
    // one decimal place ("2.0", "100000000000000000000.0", "0.0001").
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buf[64];
    // to_chars without a precision gives the shortest digits that read back to the same double,
    // and 64 bytes fit any double in scientific form.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    (void)ec;
    std::string sci(buf, end);
    bool negative = sci[0] == '-';
    if (negative) sci.erase(0, 1);
    const auto e_pos = sci.find('e');
    std::string digits = sci.substr(0, e_pos);
    // Worked cases: 1e-4 prints as "1e-04", giving digits "1" and point -3, hence "0.0001". 1e20
    // prints as "1e+20", giving point 21, hence "1" with twenty zeros and ".0". 2.5 gives digits
    // "25" and point 1, hence "2.5".
    const int exponent = std::atoi(sci.c_str() + e_pos + 1);
    digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
    std::string out;
    const int point = exponent + 1;  // digits before the decimal point
    if (point <= 0) {
        out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
    } else {
        out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
    }
    return negative ? "-" + out : out;
}

ReadError Reader::error_at(std::size_t index, std::string message) const {
    // In Value mode the message stays without a place but is still marked positioned, so
    // `fix_position` never adds one later.
    if (m_mode == Mode::Value) return ReadError{std::move(message), true};
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < index && i < m_text.size(); ++i) {
        if (m_text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    const std::size_t column = index - line_start;
    return ReadError{message + " at line " + std::to_string(line) + " column " + std::to_string(column), true};
}

ReadError Reader::peek_error(std::string message) const {
    // The clamp keeps an error at the end of the text one column past the last byte: for "[" with
    // m_index 1, the column is 1.
    return error_at(std::min(m_index + 1, m_text.size()), std::move(message));
}

ReadError Reader::fix_position(ReadError e) const {
    if (e.positioned) return e;
    return error(std::move(e.message));
}

int Reader::peek_ws() {
    while (m_index < m_text.size() && is_ws(m_text[m_index])) ++m_index;
    // Skips whitespace and leaves `m_index` on the returned byte without consuming it; callers
    // consume it once they have decided what it is.
    return m_index < m_text.size() ? static_cast<unsigned char>(m_text[m_index]) : k_eof;
}

// `rest` is the literal without its first letter, which the caller has already consumed.
Read<void> Reader::parse_ident(std::string_view rest) {
    for (char expected : rest) {
        if (m_index >= m_text.size()) return tl::unexpected(error(std::string("EOF while parsing a value")));
        if (m_text[m_index] != expected) {
            // The wrong byte is consumed, so the error's place points just past it.
            ++m_index;
            return tl::unexpected(error("expected ident"));
        }
        ++m_index;
    }
    return {};
}

template <class Sink>
Read<void> Reader::parse_string(Sink& out) {
    // The opening quote has been consumed.
    std::string chunk;
    // Moves the decoded bytes into the sink, then calls `secure_wipe` on the chunk before clearing
    // it. Every return path calls it, on error as well.
    auto flush = [&] {
        out.append(chunk);
        secure_wipe(chunk.data(), chunk.size());
        chunk.clear();
    };
    // Reads exactly four hex digits and advances `m_index`; for example, "00e9" gives 0xE9.
    auto hex4 = [&]() -> Read<std::uint32_t> {
        std::uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            if (m_index >= m_text.size()) return tl::unexpected(error("EOF while parsing a string"));
            const char c = m_text[m_index++];
            int d;
            if (c >= '0' && c <= '9')
                d = c - '0';
            else if (c >= 'a' && c <= 'f')
                d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                d = c - 'A' + 10;
            else
                return tl::unexpected(error("invalid escape"));
            v = v * 16 + static_cast<std::uint32_t>(d);
        }
        return v;
    };
    while (true) {
        if (m_index >= m_text.size()) {
            flush();
            return tl::unexpected(error("EOF while parsing a string"));
        }
        const auto c = static_cast<unsigned char>(m_text[m_index++]);
        if (c == '"') {
            flush();
            return {};
        }
        // Raw control bytes are rejected; bytes from 0x80 up are copied as they are.
        if (c < 0x20) {
            flush();
            return tl::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
        }
        if (c != '\\') {
            chunk.push_back(static_cast<char>(c));
            continue;
        }
        if (m_index >= m_text.size()) {
            flush();
            return tl::unexpected(error("EOF while parsing a string"));
        }
        const char e = m_text[m_index++];
        switch (e) {
        case '"': chunk.push_back('"'); break;
        case '\\': chunk.push_back('\\'); break;
        case '/': chunk.push_back('/'); break;
        case 'b': chunk.push_back('\b'); break;
        case 'f': chunk.push_back('\f'); break;
        case 'n': chunk.push_back('\n'); break;
        case 'r': chunk.push_back('\r'); break;
        case 't': chunk.push_back('\t'); break;
        case 'u': {
            auto hi = hex4();
            if (!hi) {
                flush();
                return tl::unexpected(hi.error());
            }
            std::uint32_t cp = *hi;
            // A second-half surrogate with no first half before it fails here.
            if (cp >= 0xDC00 && cp <= 0xDFFF) {
                flush();
                return tl::unexpected(error("lone leading surrogate in hex escape"));
            }
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                if (m_index + 1 >= m_text.size() || m_text[m_index] != '\\' || m_text[m_index + 1] != 'u') {
                    flush();
                    return tl::unexpected(error("unexpected end of hex escape"));
                }
                m_index += 2;
                auto lo = hex4();
                if (!lo) {
                    flush();
                    return tl::unexpected(lo.error());
                }
                if (*lo < 0xDC00 || *lo > 0xDFFF) {
                    flush();
                    return tl::unexpected(error("lone leading surrogate in hex escape"));
                }
                cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
            }
            append_utf8(chunk, cp);
            break;
        }
        default: flush(); return tl::unexpected(error("invalid escape"));
        }
    }
}

Read<Reader::Number> Reader::parse_number() {
    const std::size_t start = m_index;
    bool negative = false;
    if (m_index < m_text.size() && m_text[m_index] == '-') {
        negative = true;
        ++m_index;
    }
    auto digit_at = [&](std::size_t i) { return i < m_text.size() && m_text[i] >= '0' && m_text[i] <= '9'; };
    if (!digit_at(m_index)) {
        if (m_index >= m_text.size()) return tl::unexpected(error("EOF while parsing a value"));
        return tl::unexpected(peek_error("invalid number"));
    }
    // A zero may only stand alone as the integer part: "0" and "0.5" pass, while "01" is rejected.
    if (m_text[m_index] == '0') {
        ++m_index;
        if (digit_at(m_index)) return tl::unexpected(peek_error("invalid number"));
    } else {
        while (digit_at(m_index)) ++m_index;
    }
    bool is_float = false;
    if (m_index < m_text.size() && m_text[m_index] == '.') {
        // A fraction needs at least one digit, so "1." fails, as does "1e" without exponent
        // digits.
        ++m_index;
        if (!digit_at(m_index)) {
            if (m_index >= m_text.size()) return tl::unexpected(error("EOF while parsing a value"));
            return tl::unexpected(peek_error("invalid number"));
        }
        while (digit_at(m_index)) ++m_index;
        is_float = true;
    }
    if (m_index < m_text.size() && (m_text[m_index] == 'e' || m_text[m_index] == 'E')) {
        ++m_index;
        if (m_index < m_text.size() && (m_text[m_index] == '+' || m_text[m_index] == '-')) ++m_index;
        if (!digit_at(m_index)) {
            if (m_index >= m_text.size()) return tl::unexpected(error("EOF while parsing a value"));
            return tl::unexpected(peek_error("invalid number"));
        }
        while (digit_at(m_index)) ++m_index;
        is_float = true;
    }
    // The token is copied so that strtod sees a terminating NUL.
    const std::string token(m_text.substr(start, m_index - start));
    // Integers are tried as u64 when positive and as i64 when negative; a value that overflows,
    // such as 18446744073709551616, falls through to a double. "-0" becomes Signed 0.
    if (!is_float) {
        if (!negative) {
            std::uint64_t u = 0;
            auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), u);
            if (ec == std::errc() && p == token.data() + token.size()) return Number{Number::Unsigned, u, 0, 0};
        } else {
            std::int64_t i = 0;
            auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), i);
            if (ec == std::errc() && p == token.data() + token.size()) return Number{Number::Signed, 0, i, 0};
        }
    }
    const double f = std::strtod(token.c_str(), nullptr);
    // Overflow such as 1e400 gives inf and is rejected; underflow towards zero is accepted.
    if (std::isinf(f)) return tl::unexpected(error("number out of range"));
    return Number{Number::Float, 0, 0, f};
}

// Builds "invalid type: <found>, expected <what>" from the value that is actually there. For
// example, asking for a boolean at 42 gives "invalid type: integer `42`, expected a boolean". A
// malformed literal reports its own error instead.
ReadError Reader::invalid_type(std::string_view expected) {
    // Scalars are consumed before the reason is formed (the place is after them); an array or
    // object is only looked at.
    auto wrap = [&](const std::string& found) {
        return error("invalid type: " + found + ", expected " + std::string(expected));
    };
    const int c = peek_ws();
    switch (c) {
    case k_eof: return peek_error("EOF while parsing a value");
    case 'n':
        eat();
        if (auto r = parse_ident("ull"); !r) return r.error();
        return wrap("null");
    case 't':
        eat();
        if (auto r = parse_ident("rue"); !r) return r.error();
        return wrap("boolean `true`");
    case 'f':
        eat();
        if (auto r = parse_ident("alse"); !r) return r.error();
        return wrap("boolean `false`");
    case '"': {
        eat();
        std::string s;
        if (auto r = parse_string(s); !r) return r.error();
        return wrap(describe_string(s));
    }
    // Containers are named without being consumed, so the cursor stays on the bracket.
    case '[': return wrap("sequence");
    case '{': return wrap("map");
    default:
        if (c == '-' || (c >= '0' && c <= '9')) {
            auto n = parse_number();
            if (!n) return n.error();
            switch (n->kind) {
            case Number::Unsigned: return wrap("integer `" + std::to_string(n->u) + "`");
            case Number::Signed: return wrap("integer `" + std::to_string(n->i) + "`");
            case Number::Float: return wrap("floating point `" + describe_float(n->f) + "`");
            }
        }
        return peek_error("expected value");
    }
}

Read<std::string> Reader::read_string(std::string_view expected) {
    // A value of another kind goes to `invalid_type`, which may consume that value if it is a
    // scalar.
    if (peek_ws() != '"') return tl::unexpected(invalid_type(expected));
    eat();
    std::string s;
    if (auto r = parse_string(s); !r) return tl::unexpected(r.error());
    return s;
}

Read<void> Reader::read_string_into(SecretString& out) {
    if (peek_ws() != '"') return tl::unexpected(invalid_type("a string"));
    eat();
    // `out` is cleared first; if parsing fails, it holds only the bytes decoded before the
    // failure.
    out.clear();
    return parse_string(out);
}

Read<bool> Reader::read_bool() {
    const int c = peek_ws();
    if (c == 't' || c == 'f') {
        eat();
        if (auto r = parse_ident(c == 't' ? "rue" : "alse"); !r) return tl::unexpected(r.error());
        return c == 't';
    }
    return tl::unexpected(invalid_type("a boolean"));
}

Read<std::uint8_t> Reader::read_u8() {
    const int c = peek_ws();
    // Only '-' or a digit starts a number here. Negative integers get "invalid value" and floats
    // "invalid type"; for example, 256 gives "invalid value: integer `256`, expected u8".
    if (c != '-' && !(c >= '0' && c <= '9')) return tl::unexpected(invalid_type("u8"));
    auto n = parse_number();
    if (!n) return tl::unexpected(n.error());
    switch (n->kind) {
    case Number::Unsigned:
        if (n->u <= 255) return static_cast<std::uint8_t>(n->u);
        return tl::unexpected(error("invalid value: integer `" + std::to_string(n->u) + "`, expected u8"));
    case Number::Signed:
        return tl::unexpected(error("invalid value: integer `" + std::to_string(n->i) + "`, expected u8"));
    case Number::Float:
        return tl::unexpected(error("invalid type: floating point `" + describe_float(n->f) + "`, expected u8"));
    }
    return tl::unexpected(error("expected value"));
}

Read<void> Reader::read_unit() {
    if (peek_ws() == 'n') {
        eat();
        return parse_ident("ull");
    }
    return tl::unexpected(invalid_type("unit"));
}

Read<bool> Reader::take_null() {
    // Returns false without consuming anything when no null follows, so the caller can read the
    // value normally.
    if (peek_ws() != 'n') return false;
    eat();
    if (auto r = parse_ident("ull"); !r) return tl::unexpected(r.error());
    return true;
}

Read<void> Reader::skip_value() { return skip_value_depth(0); }

Read<void> Reader::skip_value_depth(int depth) {
    const int c = peek_ws();
    switch (c) {
    case k_eof: return tl::unexpected(peek_error("EOF while parsing a value"));
    case 'n': eat(); return parse_ident("ull");
    case 't': eat(); return parse_ident("rue");
    case 'f': eat(); return parse_ident("alse");
    case '"': {
        eat();
        std::string scratch;
        return parse_string(scratch);
    }
    case '[':
    case '{': {
        // `depth` starts at 0 for the outermost container, so at most 127 containers nest and the
        // 128th fails.
        if (depth + 1 >= k_max_depth) return tl::unexpected(error("recursion limit exceeded"));
        eat();
        const bool is_object = c == '{';
        const char close = is_object ? '}' : ']';
        bool first = true;
        while (true) {
            int p = peek_ws();
            if (p == close) {
                eat();
                return {};
            }
            // After the first member a comma must come; a comma followed directly by the closing
            // bracket is a trailing comma.
            if (!first) {
                if (p != ',')
                    return tl::unexpected(
                        peek_error(p == k_eof ? (is_object ? "EOF while parsing an object" : "EOF while parsing a list")
                                              : (is_object ? "expected `,` or `}`" : "expected `,` or `]`")));
                eat();
                p = peek_ws();
                if (p == close) return tl::unexpected(peek_error("trailing comma"));
            } else if (p == k_eof) {
                return tl::unexpected(
                    peek_error(is_object ? "EOF while parsing an object" : "EOF while parsing a list"));
            }
            first = false;
            if (is_object) {
                // In an object, end of text right after a comma reaches this check.
                if (p == k_eof) return tl::unexpected(peek_error("EOF while parsing a value"));
                if (p != '"') return tl::unexpected(peek_error("key must be a string"));
                eat();
                std::string key;
                // The key is read only to check it; its content is discarded.
                if (auto r = parse_string(key); !r) return r;
                const int colon = peek_ws();
                if (colon != ':')
                    return tl::unexpected(peek_error(colon == k_eof ? "EOF while parsing an object" : "expected `:`"));
                eat();
            }
            if (auto r = skip_value_depth(depth + 1); !r) return r;
        }
    }
    default:
        if (c == '-' || (c >= '0' && c <= '9')) {
            auto n = parse_number();
            if (!n) return tl::unexpected(n.error());
            return {};
        }
        return tl::unexpected(peek_error("expected value"));
    }
}

Read<void> Reader::end_map() {
    const int c = peek_ws();
    if (c == '}') {
        eat();
        return {};
    }
    // Called once the members have been consumed, so only '}' may follow.
    if (c == ',') return tl::unexpected(peek_error("trailing comma"));
    if (c == k_eof) return tl::unexpected(peek_error("EOF while parsing an object"));
    return tl::unexpected(peek_error("trailing characters"));
}

Read<void> Reader::end_seq(std::size_t read_so_far) {
    int c = peek_ws();
    if (c == ']') {
        eat();
        return {};
    }
    // Example: reading two elements from [1,2,3,4] skips the surplus elements and fails with
    // "invalid length 4, expected fewer elements in array".
    if (m_mode == Mode::Value) {
        // A parsed array with elements left over: count them for the reason. With nothing read
        // yet (a record without members), the first surplus element has no comma before it.
        std::size_t total = read_so_far;
        // With nothing read yet, `c` is the first surplus element itself rather than a comma.
        if (read_so_far == 0 && c != ',' && c != k_eof) {
            if (auto r = skip_value(); !r) return r;
            ++total;
            c = peek_ws();
        }
        while (c == ',') {
            eat();
            if (auto r = skip_value(); !r) return r;
            ++total;
            c = peek_ws();
        }
        // The closing bracket is consumed so that the reader stands after the array.
        if (c == ']') eat();
        return tl::unexpected(
            ReadError{"invalid length " + std::to_string(total) + ", expected fewer elements in array", true});
    }
    if (c == ',') {
        eat();
        if (peek_ws() == ']') return tl::unexpected(peek_error("trailing comma"));
        return tl::unexpected(peek_error("trailing characters"));
    }
    if (c == k_eof) return tl::unexpected(peek_error("EOF while parsing a list"));
    return tl::unexpected(peek_error("trailing characters"));
}

Read<void> Reader::read_struct(std::string_view name, std::span<const Field> fields) {
    const int c = peek_ws();
    const std::string expected = "struct " + std::string(name);
    if (c == '{') {
        eat();
        // `seen` marks the fields read; keys that match no field have their values skipped.
        std::vector<bool> seen(fields.size(), false);
        bool first = true;
        ReadError failure;
        bool failed = false;
        while (!failed) {
            int p = peek_ws();
            if (p == '}') break;
            if (!first) {
                if (p == k_eof) return tl::unexpected(peek_error("EOF while parsing an object"));
                if (p != ',') return tl::unexpected(peek_error("expected `,` or `}`"));
                eat();
                p = peek_ws();
            }
            if (p == k_eof)
                return tl::unexpected(peek_error(first ? "EOF while parsing an object" : "EOF while parsing a value"));
            if (p == '}') return tl::unexpected(peek_error("trailing comma"));
            if (p != '"') return tl::unexpected(peek_error("key must be a string"));
            first = false;
            eat();
            std::string key;
            if (auto r = parse_string(key); !r) return r;
            std::size_t idx = fields.size();
            for (std::size_t i = 0; i < fields.size(); ++i) {
                if (fields[i].key == key) {
                    idx = i;
                    break;
                }
            }
            // A known field repeated in Text mode is an error; in Value mode it is read again.
            if (idx < fields.size() && seen[idx] && m_mode == Mode::Text)
                return tl::unexpected(error("duplicate field `" + key + "`"));
            const int colon = peek_ws();
            if (colon != ':')
                return tl::unexpected(peek_error(colon == k_eof ? "EOF while parsing an object" : "expected `:`"));
            eat();
            auto r = idx < fields.size() ? fields[idx].read(*this) : skip_value();
            // An error from a field's reader gets the current place when it has none.
            if (!r) return tl::unexpected(fix_position(r.error()));
            if (idx < fields.size()) seen[idx] = true;
        }
        // The required-field check runs after all members have been read; fields with
        // `default_when_missing` may be absent.
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (!seen[i] && !fields[i].default_when_missing) {
                failure = ReadError{"missing field `" + std::string(fields[i].key) + "`"};
                failed = true;
                break;
            }
        }
        // The closing '}' is consumed even when a field is missing, so the reader stands after the
        // object when the error is reported.
        auto end = end_map();
        if (failed) return tl::unexpected(fix_position(failure));
        return end;
    }
    // In the array form, fields are matched by position in declaration order.
    if (c == '[') {
        eat();
        std::size_t count = 0;
        for (const Field& f : fields) {
            int p = peek_ws();
            if (p == ']') {
                // Fields with `default_when_short` may be left out at the end: fields a and b,
                // with b defaulted, accept "[1]". Otherwise `end_seq` consumes the ']' and the
                // length error is reported.
                if (f.default_when_short) continue;
                std::string length_text = expected + " with " + std::to_string(fields.size()) +
                                          (fields.size() == 1 ? " element" : " elements");
                ReadError e{"invalid length " + std::to_string(count) + ", expected " + length_text};
                (void)end_seq(count);
                return tl::unexpected(fix_position(e));
            }
            if (count > 0) {
                if (p == k_eof) return tl::unexpected(peek_error("EOF while parsing a list"));
                if (p != ',') return tl::unexpected(peek_error("expected `,` or `]`"));
                eat();
                p = peek_ws();
                if (p == ']') return tl::unexpected(peek_error("trailing comma"));
            }
            if (p == k_eof)
                return tl::unexpected(
                    peek_error(count == 0 ? "EOF while parsing a list" : "EOF while parsing a value"));
            auto r = f.read(*this);
            if (!r) return tl::unexpected(fix_position(r.error()));
            ++count;
        }
        // Catches a comma where the first element should be, such as "[,", when there are no
        // fields.
        if (count == 0 && peek_ws() == ',') return tl::unexpected(peek_error("expected value"));
        // Anything left after the last field fails in `end_seq`.
        return end_seq(count);
    }
    return tl::unexpected(invalid_type(expected));
}

// `entry` gets each key and the reader standing at its value, and must consume exactly that one
// value.
Read<void> Reader::read_map(const std::function<Read<void>(std::string key, Reader&)>& entry) {
    if (peek_ws() != '{') return tl::unexpected(invalid_type("a map"));
    eat();
    bool first = true;
    while (true) {
        int p = peek_ws();
        if (p == '}') break;
        if (!first) {
            if (p == k_eof) return tl::unexpected(peek_error("EOF while parsing an object"));
            if (p != ',') return tl::unexpected(peek_error("expected `,` or `}`"));
            eat();
            p = peek_ws();
            if (p == '}') return tl::unexpected(peek_error("trailing comma"));
        }
        if (p == k_eof)
            return tl::unexpected(peek_error(first ? "EOF while parsing an object" : "EOF while parsing a value"));
        if (p != '"') return tl::unexpected(peek_error("key must be a string"));
        first = false;
        eat();
        std::string key;
        if (auto r = parse_string(key); !r) return r;
        const int colon = peek_ws();
        if (colon != ':')
            return tl::unexpected(peek_error(colon == k_eof ? "EOF while parsing an object" : "expected `:`"));
        eat();
        if (auto r = entry(std::move(key), *this); !r) return tl::unexpected(fix_position(r.error()));
    }
    return end_map();
}

// `element` must consume exactly one value per call.
Read<void> Reader::read_seq(const std::function<Read<void>(Reader&)>& element) {
    if (peek_ws() != '[') return tl::unexpected(invalid_type("a sequence"));
    eat();
    std::size_t count = 0;
    while (true) {
        int p = peek_ws();
        if (p == ']') break;
        if (count > 0) {
            if (p == k_eof) return tl::unexpected(peek_error("EOF while parsing a list"));
            if (p != ',') return tl::unexpected(peek_error("expected `,` or `]`"));
            eat();
            p = peek_ws();
            if (p == ']') return tl::unexpected(peek_error("trailing comma"));
        }
        if (p == k_eof)
            return tl::unexpected(peek_error(count == 0 ? "EOF while parsing a list" : "EOF while parsing a value"));
        if (auto r = element(*this); !r) return tl::unexpected(fix_position(r.error()));
        ++count;
    }
    // Consumes the ']' that ended the loop.
    eat();
    return {};
}

// Called after the top-level value: only whitespace may follow it.
Read<void> Reader::finish() {
    if (peek_ws() != k_eof) return tl::unexpected(peek_error("trailing characters"));
    return {};
}

namespace {

// The target is assigned only on success and is left unchanged on error.
template <class T>
Read<void> store(Read<T> value, T& target) {
    if (!value) return tl::unexpected(value.error());
    target = std::move(*value);
    return {};
}

}  // namespace

std::function<Read<void>(Reader&)> into(std::string& target, std::string_view expected) {
    // The callback holds `target` by reference and `expected` as a view, so both must outlive it.
    return [&target, expected](Reader& r) { return store(r.read_string(expected), target); };
}
std::function<Read<void>(Reader&)> into(SecretString& target) {
    // Decodes straight into `target` without an intermediate std::string.
    return [&target](Reader& r) { return r.read_string_into(target); };
}
std::function<Read<void>(Reader&)> into(bool& target) {
    return [&target](Reader& r) { return store(r.read_bool(), target); };
}
std::function<Read<void>(Reader&)> into(std::uint8_t& target) {
    return [&target](Reader& r) { return store(r.read_u8(), target); };
}
// A null resets the optional; anything else must be a boolean.
std::function<Read<void>(Reader&)> into(std::optional<bool>& target) {
    return [&target](Reader& r) -> Read<void> {
        auto is_null = r.take_null();
        if (!is_null) return tl::unexpected(is_null.error());
        if (*is_null) {
            target.reset();
            return {};
        }
        auto v = r.read_bool();
        if (!v) return tl::unexpected(v.error());
        target = *v;
        return {};
    };
}

}  // namespace varnhold::utils::json
