#pragma once

// Escaping texts for JSON strings and processing the escapes of JSON strings read from input.
// Both hand the text back unchanged (borrowed) when there is nothing to do, and allocate otherwise.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <tl/expected.hpp>

#include "qel_wrenfold_types/error.h"
#include "qel_wrenfold_types/fmt.h"

namespace qel_wrenfold_json::escape {

namespace fmt = qel_wrenfold_types::fmt;
namespace error = qel_wrenfold_types::error;

/** A text that is either borrowed from the caller's input or owned. */
class CowString final {
public:
    static CowString borrowed(std::string_view text) { return CowString(text); }
    static CowString owned(std::string text) { return CowString(std::move(text)); }

    bool is_borrowed() const noexcept { return std::holds_alternative<std::string_view>(m_text); }
    std::string_view view() const noexcept {
        if (const auto* b = std::get_if<std::string_view>(&m_text)) return *b;
        return std::get<std::string>(m_text);
    }
    std::string into_owned() && {
        if (auto* o = std::get_if<std::string>(&m_text)) return std::move(*o);
        return std::string(std::get<std::string_view>(m_text));
    }
    friend bool operator==(const CowString& a, std::string_view b) noexcept { return a.view() == b; }

private:
    explicit CowString(std::string_view text) : m_text(text) {}
    explicit CowString(std::string text) : m_text(std::move(text)) {}
    std::variant<std::string_view, std::string> m_text;
};

/** Why a JSON string's escapes could not be processed. */
class EscapeError final : public error::Error {
public:
    enum class Kind : std::uint8_t {
        ExpectedSurrogatePair,
        InvalidEscapeCharacter,
        InvalidSurrogatePair,
        InvalidUnicodeEscape,
        InvalidUtf8,
        UnexpectedEndOfString,
    };

    /** A high surrogate was not followed by a second \u escape; `got` is what followed. */
    static EscapeError expected_surrogate_pair(std::string got) {
        return EscapeError(Kind::ExpectedSurrogatePair, std::move(got));
    }
    static EscapeError invalid_escape_character(char32_t c) {
        EscapeError e(Kind::InvalidEscapeCharacter, {});
        e.m_char = c;
        return e;
    }
    static EscapeError invalid_surrogate_pair(std::uint16_t high, std::uint16_t low) {
        EscapeError e(Kind::InvalidSurrogatePair, {});
        e.m_high = high;
        e.m_low = low;
        return e;
    }
    static EscapeError invalid_unicode_escape(std::string digits) {
        return EscapeError(Kind::InvalidUnicodeEscape, std::move(digits));
    }
    static EscapeError invalid_utf8() { return EscapeError(Kind::InvalidUtf8, {}); }
    static EscapeError unexpected_end_of_string() { return EscapeError(Kind::UnexpectedEndOfString, {}); }

    Kind kind() const noexcept { return m_kind; }

    fmt::FmtResult display(fmt::Formatter& f) const override;
    /** "EscapeError { kind: InvalidSurrogatePair(55357, 65) }" */
    fmt::FmtResult render(fmt::Formatter& f) const override;

private:
    EscapeError(Kind kind, std::string text) : m_kind(kind), m_text(std::move(text)) {}

    Kind m_kind;
    std::string m_text;
    char32_t m_char = 0;
    std::uint16_t m_high = 0;
    std::uint16_t m_low = 0;
};

/**
 * `text` escaped for the inside of a JSON string: the double quote, the backslash and the control
 * characters are escaped (\", \\, \b, \t, \n, \f, \r, else \u00XX); nothing else is. Borrowed when
 * nothing needs escaping.
 */
CowString escape_string(std::string_view text);

/** The text of an escaped JSON string (the bytes between its quotes), or why it is malformed. */
tl::expected<CowString, EscapeError> unescape_string(std::string_view escaped);

/** Writes a character in single quotes with the text escapes ('q', '\n', '\''). */
fmt::FmtResult write_char_literal(fmt::Formatter& f, char32_t c);
/** Appends the UTF-8 encoding of a code point. */
void push_utf8(std::string& out, char32_t c);
/** Whether `bytes` are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF). */
bool is_valid_utf8(std::string_view bytes) noexcept;

}  // namespace qel_wrenfold_json::escape
