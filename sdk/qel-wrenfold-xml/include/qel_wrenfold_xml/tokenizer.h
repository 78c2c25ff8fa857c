#pragma once

// A strict XML 1.0 pull tokenizer over borrowed text. Hand-written because the reader needs raw
// slices of the input with entities left unexpanded and tags left unmatched, which neither libxml2's
// reader nor expat gives (both expand entities and match tags themselves).
//
// It checks the syntax of each token (names, quoting, comment and CDATA delimiters, the characters
// XML allows) and keeps a count of open elements so that text outside the root element can be
// refused, but it does not compare an end tag with its start tag and does not expand references.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "qel_wrenfold_types/error.h"
#include "qel_wrenfold_types/fmt.h"

namespace qel_wrenfold_xml::tokenizer {

namespace fmt = qel_wrenfold_types::fmt;

/** How an element's tag ends: ">" after a start tag, an end tag, or "/>". */
enum class ElementEnd : std::uint8_t { Open, Close, Empty };

struct Token {
    enum class Kind : std::uint8_t {
        Declaration,
        ProcessingInstruction,
        Comment,
        DtdStart,
        EmptyDtd,
        EntityDeclaration,
        DtdEnd,
        ElementStart,
        Attribute,
        ElementEnd,
        Text,
        Cdata,
    };

    Kind kind = Kind::Text;
    /** ElementStart, Attribute, ElementEnd Close: the name's prefix ("" without one) and local part. */
    std::string_view prefix;
    std::string_view local;
    /** Attribute: the raw value between the quotes; Text, Cdata, Comment: the raw content;
        ProcessingInstruction: the content after the target; EntityDeclaration: the raw value. */
    std::string_view value;
    ElementEnd end = ElementEnd::Open;
    /** The token's whole text in the input. */
    std::string_view span;
    std::size_t span_start = 0;

    fmt::FmtResult render(fmt::Formatter& f) const;
};

/** A syntax error with its place in the input (1-based line and column, byte offset). */
class TokenizerError final : public qel_wrenfold_types::error::Error {
public:
    TokenizerError(std::string message, std::size_t offset, std::size_t line, std::size_t column)
        : m_message(std::move(message)), m_offset(offset), m_line(line), m_column(column) {}

    const std::string& message() const noexcept { return m_message; }
    std::size_t offset() const noexcept { return m_offset; }
    std::size_t line() const noexcept { return m_line; }
    std::size_t column() const noexcept { return m_column; }

    /** message + " at " + line + ":" + column */
    fmt::FmtResult display(fmt::Formatter& f) const override;
    fmt::FmtResult render(fmt::Formatter& f) const override;

private:
    std::string m_message;
    std::size_t m_offset;
    std::size_t m_line;
    std::size_t m_column;
};

class Tokenizer final {
public:
    /** Tokenizes `text` from `start`; the text must outlive the tokenizer and its tokens. */
    explicit Tokenizer(std::string_view text, std::size_t start = 0) : m_text(text), m_start(start), m_pos(start) {}

    /** The next token, none at the end of the input, or the error met here. */
    tl::expected<std::optional<Token>, TokenizerError> next();

    /** Moves to the end of the input: every later call returns none. */
    void jump_to_end() noexcept {
        m_pos = m_text.size();
        m_state = State::End;
    }

private:
    enum class State : std::uint8_t { Prolog, Dtd, Attributes, Content, Epilog, End };

    tl::expected<std::optional<Token>, TokenizerError> next_prolog();
    tl::expected<std::optional<Token>, TokenizerError> next_dtd();
    tl::expected<std::optional<Token>, TokenizerError> next_attribute();
    tl::expected<std::optional<Token>, TokenizerError> next_content();
    tl::expected<Token, TokenizerError> markup(bool in_content);
    tl::expected<Token, TokenizerError> declaration();
    tl::expected<Token, TokenizerError> processing_instruction();
    tl::expected<Token, TokenizerError> comment();
    tl::expected<Token, TokenizerError> doctype();
    tl::expected<Token, TokenizerError> start_tag();
    tl::expected<Token, TokenizerError> end_tag();
    tl::expected<Token, TokenizerError> cdata();
    // A token of `kind` spanning from `start` to the current position.
    Token token(Token::Kind kind, std::size_t start) const;
    tl::expected<std::string_view, TokenizerError> name();
    tl::expected<Token, TokenizerError> qualified_name(Token token);
    tl::expected<std::string_view, TokenizerError> quoted(bool allow_lt);
    tl::expected<void, TokenizerError> check_chars(std::string_view text, std::size_t offset);
    bool skip_spaces() noexcept;
    bool starts_with(std::string_view prefix) const noexcept { return m_text.substr(m_pos).starts_with(prefix); }
    TokenizerError error(std::string message, std::size_t offset) const;
    TokenizerError error_here(std::string_view what) const;

    std::string_view m_text;
    std::size_t m_start;
    std::size_t m_pos;
    State m_state = State::Prolog;
    std::size_t m_open_elements = 0;
    bool m_seen_markup = false;
    bool m_seen_doctype = false;
};

}  // namespace qel_wrenfold_xml::tokenizer
