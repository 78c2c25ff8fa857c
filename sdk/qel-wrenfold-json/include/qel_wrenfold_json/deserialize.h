#pragma once

// A pull tokenizer over a byte slice: each call yields one token with the byte offset where it
// starts, and never builds a tree. Strings stay in their escaped form, borrowed from the input,
// until a caller asks for the text. The input is outside data: every malformed input ends in an
// error value at a known offset, and the nesting stack costs one byte per level (no recursion).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "qel_wrenfold_json/escape.h"
#include "qel_wrenfold_types/error.h"
#include "qel_wrenfold_types/fmt.h"
#include "qel_wrenfold_types/number.h"

namespace qel_wrenfold_json::deserialize {

namespace fmt = qel_wrenfold_types::fmt;
namespace error = qel_wrenfold_types::error;
using escape::CowString;
using escape::EscapeError;
using qel_wrenfold_types::number::Number;

/** The bytes between a string's quotes as they stand in the input (valid UTF-8, escapes unprocessed). */
class EscapedStr final {
public:
    explicit EscapedStr(std::string_view escaped) noexcept : m_text(escaped) {}
    std::string_view as_escaped_str() const noexcept { return m_text; }
    /** The text with its escapes processed: borrowed when it holds no backslash. */
    tl::expected<CowString, EscapeError> to_unescaped() const { return escape::unescape_string(m_text); }

    friend bool operator==(const EscapedStr&, const EscapedStr&) = default;
    /** "EscapedStr(\"..\")" */
    fmt::FmtResult render(fmt::Formatter& f) const { return f.debug_tuple("EscapedStr").field(m_text).finish(); }

private:
    std::string_view m_text;
};

/** A token's byte offset in the input; renders as "Offset(n)". */
struct Offset {
    std::size_t value;
    friend bool operator==(const Offset&, const Offset&) = default;
    fmt::FmtResult render(fmt::Formatter& f) const { return f.debug_tuple("Offset").field(value).finish(); }
};

class JsonToken final {
public:
    enum class Kind : std::uint8_t {
        StartArray,
        EndArray,
        ObjectKey,
        StartObject,
        EndObject,
        ValueBool,
        ValueNull,
        ValueNumber,
        ValueString,
    };

    static JsonToken start_array(std::size_t offset) { return JsonToken(Kind::StartArray, offset); }
    static JsonToken end_array(std::size_t offset) { return JsonToken(Kind::EndArray, offset); }
    static JsonToken object_key(std::size_t offset, EscapedStr key) { return JsonToken(Kind::ObjectKey, offset, key); }
    static JsonToken start_object(std::size_t offset) { return JsonToken(Kind::StartObject, offset); }
    static JsonToken end_object(std::size_t offset) { return JsonToken(Kind::EndObject, offset); }
    static JsonToken value_bool(std::size_t offset, bool value) {
        JsonToken t(Kind::ValueBool, offset);
        t.m_bool = value;
        return t;
    }
    static JsonToken value_null(std::size_t offset) { return JsonToken(Kind::ValueNull, offset); }
    static JsonToken value_number(std::size_t offset, Number value) {
        JsonToken t(Kind::ValueNumber, offset);
        t.m_number = value;
        return t;
    }
    static JsonToken value_string(std::size_t offset, EscapedStr value) {
        return JsonToken(Kind::ValueString, offset, value);
    }

    Kind kind() const noexcept { return m_kind; }
    Offset offset() const noexcept { return m_offset; }
    /** The key of an `ObjectKey` or the value of a `ValueString` (empty otherwise). */
    EscapedStr text() const noexcept { return m_text; }
    bool bool_value() const noexcept { return m_bool; }
    Number number_value() const noexcept { return m_number; }

    friend bool operator==(const JsonToken& a, const JsonToken& b) noexcept {
        return a.m_kind == b.m_kind && a.m_offset == b.m_offset && a.m_text == b.m_text && a.m_bool == b.m_bool &&
               a.m_number == b.m_number;
    }

    /** "ValueNumber { offset: Offset(1), value: PosInt(1) }", "StartArray { offset: Offset(0) }" */
    fmt::FmtResult render(fmt::Formatter& f) const;

private:
    JsonToken(Kind kind, std::size_t offset, EscapedStr text = EscapedStr({}))
        : m_kind(kind), m_offset{offset}, m_text(text) {}

    Kind m_kind;
    Offset m_offset;
    EscapedStr m_text;
    bool m_bool = false;
    Number m_number = Number::pos_int(0);
};

/** A tokenizer or reader failure, with the byte offset where it was found when known. */
class DeserializeError final : public error::Error {
public:
    enum class Kind : std::uint8_t {
        Custom,
        ExpectedLiteral,
        InvalidEscape,
        InvalidNumber,
        InvalidUtf8,
        UnescapeFailed,
        UnexpectedControlCharacter,
        UnexpectedEos,
        UnexpectedToken,
    };

    static DeserializeError custom(std::string message);
    static DeserializeError custom_source(std::string message, error::BoxError source);
    static DeserializeError expected_literal(std::string literal);
    static DeserializeError invalid_escape(char32_t c);
    static DeserializeError invalid_number();
    static DeserializeError invalid_utf8();
    static DeserializeError unescape_failed(EscapeError cause);
    static DeserializeError unexpected_control_character(std::uint8_t byte);
    static DeserializeError unexpected_eos();
    /** `found` is the offending character; `expected` the list of what would have fitted. */
    static DeserializeError unexpected_token(char32_t found, std::string_view expected);

    DeserializeError&& with_offset(std::size_t offset) && {
        m_offset = offset;
        return std::move(*this);
    }

    DeserializeError(DeserializeError&&) noexcept = default;
    DeserializeError& operator=(DeserializeError&&) noexcept = default;

    Kind kind() const noexcept { return m_kind; }
    std::optional<std::size_t> offset() const noexcept { return m_offset; }
    /** The message of `Custom`, the literal of `ExpectedLiteral`, the expected list of `UnexpectedToken`. */
    const std::string& text() const noexcept { return m_text; }

    /** "Error at offset N: " when the offset is known, then the kind's text. */
    fmt::FmtResult display(fmt::Formatter& f) const override;
    /** "DeserializeError { kind: UnexpectedEos, offset: Some(3) }" */
    fmt::FmtResult render(fmt::Formatter& f) const override;
    /** The source of `Custom`, the escape error of `UnescapeFailed`; none otherwise. */
    const error::Error* source() const noexcept override;

private:
    explicit DeserializeError(Kind kind) : m_kind(kind) {}

    Kind m_kind;
    std::optional<std::size_t> m_offset;
    std::string m_text;
    char32_t m_char = 0;
    std::uint8_t m_byte = 0;
    std::optional<error::BoxError> m_source;
    std::optional<EscapeError> m_escape;
};

/** One step of the tokenizer: a token, none at the end of the input, or an error. */
using TokenResult = tl::expected<std::optional<JsonToken>, DeserializeError>;

class JsonTokenIterator final {
public:
    explicit JsonTokenIterator(std::string_view input);

    /**
     * The next token, none at the end of the input, or the first error; after an error the
     * iterator is at the end, so the next call yields none.
     */
    TokenResult next();

    std::size_t index() const noexcept { return m_index; }
    /** The current nesting depth (containers entered and not yet left). */
    std::size_t depth() const noexcept { return m_states.size() - 1; }

private:
    enum class State : std::uint8_t {
        Initial,
        ArrayFirstValueOrEnd,
        ArrayNextValueOrEnd,
        ObjectFirstKeyOrEnd,
        ObjectNextKeyOrEnd,
        ObjectFieldValue,
    };

    bool at_end() const noexcept { return m_index >= m_input.size(); }
    char peek() const noexcept { return m_input[m_index]; }
    void skip_whitespace() noexcept;
    TokenResult fail(DeserializeError error);
    TokenResult eos();
    TokenResult unexpected(std::string_view expected);
    TokenResult read_value();
    TokenResult read_key();
    TokenResult read_literal(std::string_view literal, JsonToken token);
    TokenResult read_number();
    tl::expected<EscapedStr, DeserializeError> scan_string();

    std::string_view m_input;
    std::size_t m_index = 0;
    std::vector<State> m_states;
};

/** A tokenizer over `input`, at index 0 with the state stack [Initial]. */
inline JsonTokenIterator json_token_iter(std::string_view input) { return JsonTokenIterator(input); }

/**
 * Reads an optional number: null gives none; a number gives it (an infinite or NaN float is
 * refused); a string gives the float it spells only when that is NaN or infinite ("NaN",
 * "Infinity", "-Infinity"); anything else fails.
 */
tl::expected<std::optional<Number>, DeserializeError> expect_number_or_null(TokenResult token);

}  // namespace qel_wrenfold_json::deserialize
