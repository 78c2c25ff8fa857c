/*
 * Splits JSON text into tokens that callers pull one at a time. It also defines the error type
 * those pulls report, and a reader that turns one token into a number or null. JsonTokenIterator
 * keeps a stack of states whose bottom entry is Initial. '[' and '{' push a state, the matching
 * close pops it, and next() dispatches on the top state to decide whether a value, key, ':', ','
 * or closing bracket may come. String tokens hold the raw bytes between the quotes with escapes
 * still in place, checked only as UTF-8; expect_number_or_null unescapes later. Offsets are byte
 * indexes into the input, and after the first error every further call returns no token.
 */
#include "qel_wrenfold_json/deserialize.h"

#include <cmath>
#include <limits>

#include "qel_wrenfold_types/primitive.h"

namespace qel_wrenfold_json::deserialize {
namespace {

// The expected-token list reported when a byte cannot start any value, for example a leading '+'
// or '.'.
constexpr std::string_view VALUE_EXPECTED = "'{', '[', '\"', 'null', 'true', 'false', <number>";
// The expected-token list reported when a number is directly followed by a byte that is neither a
// number byte nor a delimiter, as in "12a".
constexpr std::string_view AFTER_NUMBER = "<whitespace>, '}', ']', ','";

bool is_whitespace(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
// The bytes read_number collects greedily before judging them, so "1-2" or "1e+" is first gathered
// whole and then rejected as a number rather than split into pieces.
bool is_number_byte(char c) noexcept { return is_digit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

// A byte of the input shown as a character: ASCII as itself, other bytes as U+0080-U+00FF.
char32_t as_char(char c) noexcept { return static_cast<unsigned char>(c); }

// Accumulates a run of decimal digits; none when it overflows 64 bits or holds another byte.
std::optional<std::uint64_t> accumulate(std::string_view digits) noexcept {
    // An empty run yields no value, so a lone "-" can never become an integer.
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    if (digits.size() <= 16) {
        // Sixteen digits cannot overflow 64 bits.
        for (const char c : digits) {
            if (!is_digit(c)) return std::nullopt;
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
        }
        return value;
    }
    // Checked path for 17 digits or more. For example, "18446744073709551616" (2^64) overflows on
    // its last addition and yields none, and read_number then parses the text as a float instead.
    for (const char c : digits) {
        if (!is_digit(c)) return std::nullopt;
        if (__builtin_mul_overflow(value, 10u, &value) ||
            __builtin_add_overflow(value, static_cast<std::uint64_t>(c - '0'), &value)) {
            return std::nullopt;
        }
    }
    return value;
}

// Empty text counts as not only digits, so "-" with nothing after it is an invalid number.
bool only_digits(std::string_view text) noexcept {
    if (text.empty()) return false;
    for (const char c : text) {
        if (!is_digit(c)) return false;
    }
    return true;
}

}  // namespace

// ---- tokens -----------------------------------------------------------------------------------

fmt::FmtResult JsonToken::render(fmt::Formatter& f) const {
    // Indexed by the kind's underlying value, so this list must stay in the same order as Kind's
    // enumerators.
    static constexpr std::string_view NAMES[] = {"StartArray", "EndArray",  "ObjectKey",   "StartObject", "EndObject",
                                                 "ValueBool",  "ValueNull", "ValueNumber", "ValueString"};
    auto record = f.debug_struct(NAMES[static_cast<std::size_t>(m_kind)]);
    // Every token shows its offset; only the four kinds that carry a payload add a value field.
    record.field("offset", m_offset);
    switch (m_kind) {
    case Kind::ObjectKey: record.field("key", m_text); break;
    case Kind::ValueString: record.field("value", m_text); break;
    case Kind::ValueBool: record.field("value", m_bool); break;
    case Kind::ValueNumber: record.field("value", m_number); break;
    default: break;
    }
    return record.finish();
}

// ---- errors -----------------------------------------------------------------------------------

DeserializeError DeserializeError::custom(std::string message) {
    DeserializeError e(Kind::Custom);
    e.m_text = std::move(message);
    return e;
}

// Builds on custom, so the kind stays Custom, and source() returns the attached error only for
// that kind.
DeserializeError DeserializeError::custom_source(std::string message, error::BoxError source) {
    DeserializeError e = custom(std::move(message));
    e.m_source.emplace(std::move(source));
    return e;
}

DeserializeError DeserializeError::expected_literal(std::string literal) {
    DeserializeError e(Kind::ExpectedLiteral);
    e.m_text = std::move(literal);
    return e;
}

DeserializeError DeserializeError::invalid_escape(char32_t c) {
    DeserializeError e(Kind::InvalidEscape);
    e.m_char = c;
    return e;
}

DeserializeError DeserializeError::invalid_number() { return DeserializeError(Kind::InvalidNumber); }
DeserializeError DeserializeError::invalid_utf8() { return DeserializeError(Kind::InvalidUtf8); }

// Keeps the escape error whole so source() can expose it as the cause.
DeserializeError DeserializeError::unescape_failed(EscapeError cause) {
    DeserializeError e(Kind::UnescapeFailed);
    e.m_escape.emplace(std::move(cause));
    return e;
}

DeserializeError DeserializeError::unexpected_control_character(std::uint8_t byte) {
    DeserializeError e(Kind::UnexpectedControlCharacter);
    e.m_byte = byte;
    return e;
}

DeserializeError DeserializeError::unexpected_eos() { return DeserializeError(Kind::UnexpectedEos); }

// The found character is kept as a code point so display can print it as UTF-8 and render can
// print it as a quoted character literal.
DeserializeError DeserializeError::unexpected_token(char32_t found, std::string_view expected) {
    DeserializeError e(Kind::UnexpectedToken);
    e.m_char = found;
    e.m_text = std::string(expected);
    return e;
}

fmt::FmtResult DeserializeError::display(fmt::Formatter& f) const {
    std::string text;
    // The prefix appears only when with_offset was applied. For example, "Error at offset 5:
    // unexpected token 'x'. Expected one of ':'".
    if (m_offset) text = "Error at offset " + std::to_string(*m_offset) + ": ";
    switch (m_kind) {
    case Kind::Custom: text += "failed to parse JSON: " + m_text; break;
    case Kind::ExpectedLiteral: text += "expected literal: " + m_text; break;
    case Kind::InvalidEscape:
        text += "invalid JSON escape: \\";
        escape::push_utf8(text, m_char);
        break;
    case Kind::InvalidNumber: text += "invalid number"; break;
    case Kind::InvalidUtf8: text += "invalid UTF-8 codepoint in JSON stream"; break;
    case Kind::UnescapeFailed: text += "failed to unescape JSON string"; break;
    case Kind::UnexpectedControlCharacter: {
        static constexpr char HEX[] = "0123456789ABCDEF";
        text += "encountered unescaped control character in string: 0x";
        // The high nibble is printed only when nonzero, so byte 0x05 shows as "0x5" and byte 0x1F
        // as "0x1F".
        if (m_byte >= 0x10) text += HEX[m_byte >> 4];
        text += HEX[m_byte & 0xf];
        break;
    }
    case Kind::UnexpectedEos: text += "unexpected end of stream"; break;
    case Kind::UnexpectedToken:
        text += "unexpected token '";
        escape::push_utf8(text, m_char);
        text += "'. Expected one of " + m_text;
        break;
    }
    return f.write_str(text);
}

fmt::FmtResult DeserializeError::render(fmt::Formatter& f) const {
    auto char_field = [&](fmt::Formatter& g) { return escape::write_char_literal(g, m_char); };
    return f.debug_struct("DeserializeError")
        .field_with("kind",
                    [&](fmt::Formatter& inner) -> fmt::FmtResult {
                        switch (m_kind) {
                        case Kind::Custom:
                            return inner.debug_struct("Custom")
                                .field("message", m_text)
                                .field_with("source",
                                            [&](fmt::Formatter& g) -> fmt::FmtResult {
                                                // Debug form of the optional source: "None", or
                                                // "Some(...)" wrapping the boxed error.
                                                if (!m_source) return g.write_str("None");
                                                return g.debug_tuple("Some").field(*m_source).finish();
                                            })
                                .finish();
                        case Kind::ExpectedLiteral: return inner.debug_tuple("ExpectedLiteral").field(m_text).finish();
                        case Kind::InvalidEscape:
                            return inner.debug_tuple("InvalidEscape").field_with(char_field).finish();
                        case Kind::InvalidNumber: return inner.write_str("InvalidNumber");
                        case Kind::InvalidUtf8: return inner.write_str("InvalidUtf8");
                        case Kind::UnescapeFailed: return inner.debug_tuple("UnescapeFailed").field(*m_escape).finish();
                        case Kind::UnexpectedControlCharacter:
                            return inner.debug_tuple("UnexpectedControlCharacter").field(m_byte).finish();
                        case Kind::UnexpectedEos: return inner.write_str("UnexpectedEos");
                        case Kind::UnexpectedToken:
                            return inner.debug_tuple("UnexpectedToken").field_with(char_field).field(m_text).finish();
                        }
                        // Reached only if the kind matches no case above; it yields a default
                        // result.
                        return {};
                    })
        .field("offset", m_offset)
        .finish();
}

// Only Custom errors built with custom_source and UnescapeFailed errors have a cause; every other
// kind returns null.
const error::Error* DeserializeError::source() const noexcept {
    if (m_kind == Kind::Custom && m_source) return &m_source->get();
    if (m_kind == Kind::UnescapeFailed && m_escape) return &*m_escape;
    return nullptr;
}

// ---- tokenizer --------------------------------------------------------------------------------

JsonTokenIterator::JsonTokenIterator(std::string_view input) : m_input(input) {
    // Initial sits at the bottom and is never popped by next(), so the stack always holds at least
    // one state, and a size above one means the input is inside an array or object.
    m_states.reserve(8);
    m_states.push_back(State::Initial);
}

void JsonTokenIterator::skip_whitespace() noexcept {
    while (!at_end() && is_whitespace(peek())) ++m_index;
}

TokenResult JsonTokenIterator::fail(DeserializeError error) {
    // One error, then the end: the tokenizer does not recover.
    m_index = m_input.size();
    // Dropping back to the single Initial state at the end of input makes the next call return no
    // token instead of another error.
    m_states.resize(1);
    return tl::unexpected(std::move(error));
}

// End-of-stream errors point at the input's length, one past the last byte.
TokenResult JsonTokenIterator::eos() { return fail(DeserializeError::unexpected_eos().with_offset(m_input.size())); }

TokenResult JsonTokenIterator::unexpected(std::string_view expected) {
    // Reports the byte at the current index. Callers check at_end first, so peek is always in
    // range here.
    return fail(DeserializeError::unexpected_token(as_char(peek()), expected).with_offset(m_index));
}

TokenResult JsonTokenIterator::next() {
    // With only Initial left, reaching the end is a clean finish, and the caller sees no token.
    if (at_end()) {
        // Input that ends inside an array or object is truncated, not complete.
        if (m_states.size() > 1) return eos();
        return std::nullopt;
    }
    skip_whitespace();
    State& top = m_states.back();
    switch (top) {
    // Initial never changes state after a value, so each call here reads another top-level value.
    // Trailing whitespace after the last value ends cleanly, because skip_whitespace then reaches
    // the end.
    case State::Initial:
        if (at_end()) return std::nullopt;
        return read_value();
    case State::ArrayFirstValueOrEnd:
        if (at_end()) return eos();
        if (peek() == ']') {
            m_states.pop_back();
            return JsonToken::end_array(m_index++);
        }
        // top refers into m_states, so it is updated before read_value, which may push a nested
        // state and reallocate the vector.
        top = State::ArrayNextValueOrEnd;
        return read_value();
    case State::ArrayNextValueOrEnd:
        if (at_end()) return eos();
        // A value must follow the comma. With "[1,]", read_value meets ']' and reports an
        // unexpected token, so trailing commas are rejected.
        if (peek() == ',') {
            ++m_index;
            return read_value();
        }
        if (peek() == ']') {
            m_states.pop_back();
            return JsonToken::end_array(m_index++);
        }
        return unexpected("']', ','");
    case State::ObjectFirstKeyOrEnd:
        if (at_end()) return eos();
        if (peek() == '}') {
            m_states.pop_back();
            return JsonToken::end_object(m_index++);
        }
        // read_key moves this state to ObjectFieldValue, so the ':' is looked for on the next
        // call.
        return read_key();
    case State::ObjectNextKeyOrEnd:
        if (at_end()) return eos();
        if (peek() == '}') {
            m_states.pop_back();
            return JsonToken::end_object(m_index++);
        }
        if (peek() == ',') {
            ++m_index;
            skip_whitespace();
            return read_key();
        }
        return unexpected("'}', ','");
    // After a key only ':' is allowed. The state becomes ObjectNextKeyOrEnd before read_value for
    // the same reallocation reason as in the array case.
    case State::ObjectFieldValue:
        if (at_end()) return eos();
        if (peek() == ':') {
            ++m_index;
            top = State::ObjectNextKeyOrEnd;
            return read_value();
        }
        return unexpected("':'");
    }
    // Reached only for a state value none of the cases cover.
    return std::nullopt;
}

TokenResult JsonTokenIterator::read_key() {
    skip_whitespace();
    if (at_end()) return eos();
    if (peek() != '"') return unexpected("'\"'");
    // The state moves before scanning; if the scan fails, fail() resets the stack anyway.
    m_states.back() = State::ObjectFieldValue;
    // The key token's offset is that of its opening quote.
    const std::size_t start = m_index;
    auto key = scan_string();
    if (!key) return fail(std::move(key.error()));
    return JsonToken::object_key(start, *key);
}

TokenResult JsonTokenIterator::read_value() {
    skip_whitespace();
    if (at_end()) return eos();
    // Each value token's offset is its first byte, for example the quote of a string or the '[' of
    // an array.
    const std::size_t start = m_index;
    switch (peek()) {
    case '"': {
        auto value = scan_string();
        if (!value) return fail(std::move(value.error()));
        return JsonToken::value_string(start, *value);
    }
    case '[':
        // Only the opening bracket is a token here; the pushed state handles the contents on later
        // calls.
        m_states.push_back(State::ArrayFirstValueOrEnd);
        ++m_index;
        return JsonToken::start_array(start);
    case '{':
        m_states.push_back(State::ObjectFirstKeyOrEnd);
        ++m_index;
        return JsonToken::start_object(start);
    // The first byte picks the literal, and read_literal checks the rest, so "nul" and "nuxl" both
    // fail there.
    case 'f': return read_literal("false", JsonToken::value_bool(start, false));
    case 'n': return read_literal("null", JsonToken::value_null(start));
    case 't': return read_literal("true", JsonToken::value_bool(start, true));
    default:
        // Numbers must start with '-' or a digit, so a leading '+' or '.' is an unexpected token.
        if (peek() == '-' || is_digit(peek())) return read_number();
        return unexpected(VALUE_EXPECTED);
    }
}

TokenResult JsonTokenIterator::read_literal(std::string_view literal, JsonToken token) {
    const std::size_t start = m_index;
    // Too few bytes left is reported as end of stream, even when they differ from the literal;
    // "fals" at the end gives unexpected end of stream, while "fxlse" gives expected literal.
    if (m_input.size() - start < literal.size()) return eos();
    if (m_input.substr(start, literal.size()) != literal) {
        return fail(DeserializeError::expected_literal(std::string(literal)).with_offset(start));
    }
    m_index += literal.size();
    return token;
}

TokenResult JsonTokenIterator::read_number() {
    const std::size_t start = m_index;
    std::size_t end = start;
    while (end < m_input.size() && is_number_byte(m_input[end])) ++end;
    const std::string_view text = m_input.substr(start, end - start);
    auto invalid = [&] { return fail(DeserializeError::invalid_number().with_offset(start)); };
    auto as_float = [&]() -> std::optional<Number> {
        const std::optional<double> value = qel_wrenfold_types::primitive::parse_decimal_float(text);
        if (!value) return std::nullopt;
        return Number::from_float(*value);
    };

    std::optional<Number> number;
    // Any '.', 'e' or 'E' sends the whole text, sign included, to the float parser, which decides
    // if the form is valid.
    if (text.find_first_of(".eE") != std::string_view::npos) {
        number = as_float();
    } else if (text[0] != '-') {
        // The text must be all digits; "1+2" is collected whole and rejected here.
        if (!only_digits(text)) return invalid();
        const auto value = accumulate(text);
        // Beyond 64 bits the integer is read as a float.
        number = value ? std::optional<Number>(Number::pos_int(*value)) : as_float();
    } else {
        // Negative integers. The magnitude is read without the sign, and MAX_NEGATED is
        // 9223372036854775807.
        const std::string_view digits = text.substr(1);
        if (!only_digits(digits)) return invalid();
        const auto magnitude = accumulate(digits);
        constexpr std::uint64_t MAX_NEGATED = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        if (!magnitude) {
            number = as_float();
        } else if (*magnitude <= MAX_NEGATED) {
            // This includes "-0", which becomes a negative-integer number holding zero.
            number = Number::neg_int(-static_cast<std::int64_t>(*magnitude));
        } else if (*magnitude == MAX_NEGATED + 1) {
            number = Number::neg_int(std::numeric_limits<std::int64_t>::min());
        } else {
            // Magnitudes that fit in 64 bits but not in int64 become a negative double. Magnitudes
            // past 64 bits went to the float parser above, with the '-' included.
            number = Number::from_float(-static_cast<double>(*magnitude));
        }
    }
    // No number means the float parser rejected the text.
    if (!number) return invalid();

    m_index = end;
    // The number must end at a delimiter. Since m_index is already past the number, the error
    // points at the offending byte, for example 'a' in "12a".
    if (!at_end()) {
        const char next = peek();
        if (!is_whitespace(next) && next != ',' && next != ']' && next != '}') return unexpected(AFTER_NUMBER);
    }
    return JsonToken::value_number(start, *number);
}

// Starts with m_index on the opening quote and moves it past the closing quote only on success. It
// does not call fail; each caller does that with the returned error.
tl::expected<EscapedStr, DeserializeError> JsonTokenIterator::scan_string() {
    const std::size_t open = m_index;
    std::size_t at = open + 1;
    while (at < m_input.size()) {
        const auto b = static_cast<unsigned char>(m_input[at]);
        if (b == '\\') {
            // The escaped byte is skipped without being checked, so \" does not end the string.
            // Escape sequences are judged later by unescape_string. A backslash as the last byte
            // steps past the end, and the scan reports end of stream.
            at += 2;  // the backslash and the byte it escapes
            continue;
        }
        // A raw control byte inside a string is an error at that byte's offset.
        if (b < 0x20) {
            return tl::unexpected(DeserializeError::unexpected_control_character(b).with_offset(at));
        }
        if (b == '"') {
            const std::string_view inside = m_input.substr(open + 1, at - open - 1);
            // Only the bytes between the quotes are checked. A UTF-8 failure is reported at the
            // closing quote's offset.
            if (!escape::is_valid_utf8(inside)) return tl::unexpected(DeserializeError::invalid_utf8().with_offset(at));
            m_index = at + 1;
            // The result is built from a view of the input, escapes left in place, so it is tied
            // to the input's lifetime as far as EscapedStr holds the view.
            return EscapedStr(inside);
        }
        ++at;
    }
    // No closing quote before the input ends.
    return tl::unexpected(DeserializeError::unexpected_eos().with_offset(m_input.size()));
}

// ---- readers ----------------------------------------------------------------------------------

tl::expected<std::optional<Number>, DeserializeError> expect_number_or_null(TokenResult token) {
    constexpr std::string_view EXPECTED = "expected ValueString, ValueNumber, or ValueNull";
    // Tokenizer errors pass through unchanged.
    if (!token) return tl::unexpected(std::move(token.error()));
    // No token at all, meaning a clean end, is a custom error without an offset.
    if (!token->has_value()) return tl::unexpected(DeserializeError::custom(std::string(EXPECTED)));
    const JsonToken& t = **token;
    switch (t.kind()) {
    // Null succeeds with an empty optional.
    case JsonToken::Kind::ValueNull: return std::nullopt;
    case JsonToken::Kind::ValueNumber: {
        const Number n = t.number_value();
        // Number tokens must be finite; a float token that parsed as infinite or NaN is rejected
        // at the token's offset.
        if (n.kind() == Number::Kind::Float && !std::isfinite(n.float_value())) {
            return tl::unexpected(DeserializeError::custom("number must be finite").with_offset(t.offset().value));
        }
        return n;
    }
    // A string token is accepted only when it unescapes and parses to a non-finite float. A string
    // such as "1.5" parses but is finite, so it is rejected with the message below.
    case JsonToken::Kind::ValueString: {
        auto text = t.text().to_unescaped();
        if (!text) {
            return tl::unexpected(DeserializeError::custom_source("expected a valid string, escape was invalid",
                                                                  error::BoxError(std::move(text.error())))
                                      .with_offset(t.offset().value));
        }
        const auto value = qel_wrenfold_types::primitive::parse_f64(text->view());
        if (value && !std::isfinite(*value)) return Number::from_float(*value);
        return tl::unexpected(DeserializeError::custom(
                                  "only `Infinity`, `-Infinity`, `NaN` can represent a float as a string but found `" +
                                  std::string(text->view()) + "`")
                                  .with_offset(t.offset().value));
    }
    // Any other token kind, such as a bool, array or key, is an error without an offset.
    default: return tl::unexpected(DeserializeError::custom(std::string(EXPECTED)));
    }
}

}  // namespace qel_wrenfold_json::deserialize
