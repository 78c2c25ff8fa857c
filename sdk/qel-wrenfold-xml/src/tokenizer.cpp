/*
 * Splits XML text into tokens with a state machine: Prolog for the declaration, comments,
 * processing instructions and one DOCTYPE; Dtd inside an internal subset; Attributes between a
 * start tag's name and its ">" or "/>"; Content inside elements; Epilog once the root closes; and
 * End. next() dispatches on the state and loops past steps that yield no token. Each token is a
 * slice of the input with its byte offset, names split at their colon and values raw. Any error
 * moves the tokenizer to End, so it reports at most one error, placed by line and column.
 */
#include "qel_wrenfold_xml/tokenizer.h"

#include <algorithm>
#include <cstdio>

#include "qel_wrenfold_types/utf8.h"

namespace qel_wrenfold_xml::tokenizer {
namespace {

// XML 1.0 (fifth edition) §2.2 Char.
bool is_xml_char(char32_t c) noexcept {
    // Control characters other than tab, LF and CR, the surrogate range, and U+FFFE and U+FFFF
    // fail this test.
    return c == 0x9 || c == 0xa || c == 0xd || (c >= 0x20 && c <= 0xd7ff) || (c >= 0xe000 && c <= 0xfffd) ||
           (c >= 0x10000 && c <= 0x10ffff);
}

// §2.3 NameStartChar and NameChar.
bool is_name_start(char32_t c) noexcept {
    // The colon counts as a name start, so a whole "p:local" is read as one name and split
    // afterwards by qualified_name.
    return c == ':' || (c >= 'A' && c <= 'Z') || c == '_' || (c >= 'a' && c <= 'z') || (c >= 0xc0 && c <= 0xd6) ||
           (c >= 0xd8 && c <= 0xf6) || (c >= 0xf8 && c <= 0x2ff) || (c >= 0x370 && c <= 0x37d) ||
           (c >= 0x37f && c <= 0x1fff) || (c >= 0x200c && c <= 0x200d) || (c >= 0x2070 && c <= 0x218f) ||
           (c >= 0x2c00 && c <= 0x2fef) || (c >= 0x3001 && c <= 0xd7ff) || (c >= 0xf900 && c <= 0xfdcf) ||
           (c >= 0xfdf0 && c <= 0xfffd) || (c >= 0x10000 && c <= 0xeffff);
}

// Digits, "-", "." and combining marks may follow the first character but not begin a name, so
// "a1" passes while "1a" fails.
bool is_name_char(char32_t c) noexcept {
    return is_name_start(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xb7 ||
           (c >= 0x300 && c <= 0x36f) || (c >= 0x203f && c <= 0x2040);
}

bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view kind_name(Token::Kind kind) noexcept {
    switch (kind) {
    case Token::Kind::Declaration: return "Declaration";
    case Token::Kind::ProcessingInstruction: return "ProcessingInstruction";
    case Token::Kind::Comment: return "Comment";
    case Token::Kind::DtdStart: return "DtdStart";
    case Token::Kind::EmptyDtd: return "EmptyDtd";
    case Token::Kind::EntityDeclaration: return "EntityDeclaration";
    case Token::Kind::DtdEnd: return "DtdEnd";
    case Token::Kind::ElementStart: return "ElementStart";
    case Token::Kind::Attribute: return "Attribute";
    case Token::Kind::ElementEnd: return "ElementEnd";
    case Token::Kind::Text: return "Text";
    case Token::Kind::Cdata: return "Cdata";
    }
    return "Unknown";
}

}  // namespace

fmt::FmtResult Token::render(fmt::Formatter& f) const {
    // Start tags show only their name, end tags how they ended (with the name for Close), and
    // every other kind its raw value under "text"; each rendering ends with the span.
    auto s = f.debug_struct(kind_name(kind));
    switch (kind) {
    case Kind::ElementStart: s.field("prefix", prefix).field("local", local); break;
    case Kind::Attribute: s.field("prefix", prefix).field("local", local).field("value", value); break;
    case Kind::ElementEnd:
        s.field_with("end", [&](fmt::Formatter& ff) -> fmt::FmtResult {
            switch (end) {
            case ElementEnd::Open: return ff.write_str("Open");
            case ElementEnd::Empty: return ff.write_str("Empty");
            case ElementEnd::Close: return ff.debug_tuple("Close").field(prefix).field(local).finish();
            }
            return {};
        });
        break;
    default: s.field("text", value); break;
    }
    return s.field("span", span).finish();
}

fmt::FmtResult TokenizerError::display(fmt::Formatter& f) const {
    const std::string text = m_message + " at " + std::to_string(m_line) + ":" + std::to_string(m_column);
    return f.write_str(text);
}

fmt::FmtResult TokenizerError::render(fmt::Formatter& f) const {
    return f.debug_struct("TokenizerError")
        .field("message", m_message)
        .field("line", m_line)
        .field("column", m_column)
        .finish();
}

TokenizerError Tokenizer::error(std::string message, std::size_t offset) const {
    offset = std::min(offset, m_text.size());
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (m_text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return TokenizerError(std::move(message), offset, line, offset - line_start + 1);
}

TokenizerError Tokenizer::error_here(std::string_view what) const {
    // Errors at the end of input say so, which tells a truncated document apart from a wrong
    // character.
    if (m_pos >= m_text.size()) return error("unexpected end of input, expected " + std::string(what), m_pos);
    return error("expected " + std::string(what), m_pos);
}

bool Tokenizer::skip_spaces() noexcept {
    const std::size_t from = m_pos;
    while (m_pos < m_text.size() && is_space(m_text[m_pos])) ++m_pos;
    // Returns whether anything was skipped, which callers use where white space is required, e.g.
    // after "<!DOCTYPE".
    return m_pos > from;
}

tl::expected<void, TokenizerError> Tokenizer::check_chars(std::string_view text, std::size_t offset) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        // Printable ASCII needs no decoding; every other byte, tab, LF and CR included, is decoded
        // strictly and checked as a whole code point. `offset` places `text` in the input, so
        // error offsets are absolute.
        if (b >= 0x20 && b < 0x80) {
            ++i;
            continue;
        }
        const auto [cp, len] = qel_wrenfold_types::utf8::decode_strict(text, i);
        if (len == 0) return tl::unexpected(error("invalid UTF-8", offset + i));
        if (!is_xml_char(cp)) {
            char buf[32];
            std::snprintf(buf, sizeof buf, "invalid character U+%04X", static_cast<unsigned>(cp));
            return tl::unexpected(error(buf, offset + i));
        }
        i += len;
    }
    return {};
}

tl::expected<std::optional<Token>, TokenizerError> Tokenizer::next() {
    tl::expected<std::optional<Token>, TokenizerError> result;
    // Skipped constructs (white space outside the root, markup declarations in the DTD) report
    // nothing; loop until a token, the end or an error.
    do {
        switch (m_state) {
        case State::Prolog:
        case State::Epilog: result = next_prolog(); break;
        case State::Dtd: result = next_dtd(); break;
        case State::Attributes: result = next_attribute(); break;
        case State::Content: result = next_content(); break;
        case State::End: return std::optional<Token>{};
        }
        // The state is End before the error is returned, so the caller's next call yields none
        // instead of failing again.
        if (!result) {
            jump_to_end();
            return result;
        }
    } while (!*result && m_state != State::End);
    return result;
}

// Serves both Prolog and Epilog. White space between top-level constructs is dropped and input
// ending here is a normal end, so a document with no root element also ends without error.
tl::expected<std::optional<Token>, TokenizerError> Tokenizer::next_prolog() {
    skip_spaces();
    if (m_pos >= m_text.size()) {
        m_state = State::End;
        return std::optional<Token>{};
    }
    // Any character other than "<" outside the root is an error, whose message names the side of
    // the root it is on.
    if (m_text[m_pos] != '<') {
        return tl::unexpected(error(m_state == State::Epilog ? "unexpected text after the root element"
                                                             : "unexpected text before the root element",
                                    m_pos));
    }
    auto token = markup(false);
    if (!token) return tl::unexpected(token.error());
    return std::optional<Token>(std::move(*token));
}

tl::expected<Token, TokenizerError> Tokenizer::markup(bool in_content) {
    // `first` is true only for the first markup seen, so a declaration is accepted only as the
    // very first bytes from the start offset, before any white space or other markup.
    const bool first = !m_seen_markup;
    m_seen_markup = true;
    // "<?xml" must be followed by white space or "?" to be the declaration, so "<?xml-stylesheet
    // ..." is an ordinary processing instruction. "<?xml" at the very end fails the length test
    // and reaches processing_instruction, which refuses the target.
    if (starts_with("<?xml") && m_pos + 5 < m_text.size() &&
        (is_space(m_text[m_pos + 5]) || m_text[m_pos + 5] == '?')) {
        if (!first || m_pos != m_start || in_content) return tl::unexpected(error("misplaced XML declaration", m_pos));
        return declaration();
    }
    if (starts_with("<?")) return processing_instruction();
    if (starts_with("<!--")) return comment();
    if (starts_with("<![CDATA[")) {
        if (!in_content) return tl::unexpected(error("CDATA section outside the root element", m_pos));
        return cdata();
    }
    if (starts_with("<!DOCTYPE")) {
        if (in_content || m_state != State::Prolog || m_seen_doctype) {
            return tl::unexpected(error("misplaced document type declaration", m_pos));
        }
        m_seen_doctype = true;
        return doctype();
    }
    if (starts_with("</")) {
        if (!in_content) return tl::unexpected(error("end tag outside the root element", m_pos));
        return end_tag();
    }
    // In the Epilog any other "<" would open a second root element.
    if (m_state == State::Epilog) return tl::unexpected(error("more than one root element", m_pos));
    return start_tag();
}

// Only the presence of "version" is checked; the declaration's attributes are not parsed. E.g.
// `<?xml version="1.0"?>` gives the raw value ` version="1.0"`.
tl::expected<Token, TokenizerError> Tokenizer::declaration() {
    const std::size_t start = m_pos;
    const std::size_t close = m_text.find("?>", m_pos + 5);
    if (close == std::string_view::npos) return tl::unexpected(error("unterminated XML declaration", start));
    const std::string_view content = m_text.substr(start + 5, close - start - 5);
    if (content.find("version") == std::string_view::npos) {
        return tl::unexpected(error("XML declaration without version", start));
    }
    if (auto ok = check_chars(content, start + 5); !ok) return tl::unexpected(ok.error());
    m_pos = close + 2;
    Token t = token(Token::Kind::Declaration, start);
    t.value = content;
    return t;
}

tl::expected<Token, TokenizerError> Tokenizer::processing_instruction() {
    const std::size_t start = m_pos;
    m_pos += 2;
    auto target = name();
    if (!target) return tl::unexpected(target.error());
    // OR-ing 0x20 folds ASCII upper case to lower, so "XML", "Xml" and "xml" are all refused as
    // targets, while longer names such as "xml-stylesheet" pass.
    if (target->size() == 3 && (((*target)[0] | 0x20) == 'x') && (((*target)[1] | 0x20) == 'm') &&
        (((*target)[2] | 0x20) == 'l')) {
        return tl::unexpected(error("reserved processing instruction target", start));
    }
    std::string_view content;
    // A target directly followed by "?>" has empty content; otherwise white space must follow the
    // target, and the content runs to the first "?>".
    if (!starts_with("?>")) {
        if (!skip_spaces()) return tl::unexpected(error_here("white space or '?>'"));
        const std::size_t close = m_text.find("?>", m_pos);
        if (close == std::string_view::npos) return tl::unexpected(error("unterminated processing instruction", start));
        content = m_text.substr(m_pos, close - m_pos);
        if (auto ok = check_chars(content, m_pos); !ok) return tl::unexpected(ok.error());
        m_pos = close;
    }
    m_pos += 2;
    Token t = token(Token::Kind::ProcessingInstruction, start);
    t.local = *target;
    t.value = content;
    return t;
}

tl::expected<Token, TokenizerError> Tokenizer::comment() {
    const std::size_t start = m_pos;
    const std::size_t body = start + 4;
    // So "<!---->" is an empty comment, while "<!-- a -- b -->" fails at the inner dashes.
    const std::size_t dashes = m_text.find("--", body);
    if (dashes == std::string_view::npos) return tl::unexpected(error("unterminated comment", start));
    // §2.5: "--" must not occur inside a comment, so the first "--" has to be the end "-->".
    if (dashes + 2 >= m_text.size() || m_text[dashes + 2] != '>') {
        return tl::unexpected(error("'--' inside a comment", dashes));
    }
    const std::string_view content = m_text.substr(body, dashes - body);
    if (auto ok = check_chars(content, body); !ok) return tl::unexpected(ok.error());
    m_pos = dashes + 3;
    Token t = token(Token::Kind::Comment, start);
    t.value = content;
    return t;
}

tl::expected<Token, TokenizerError> Tokenizer::cdata() {
    const std::size_t start = m_pos;
    const std::size_t body = start + 9;
    // The section ends at the first "]]>" and its content stays raw, so "<" and "&" inside reach
    // the reader unchanged.
    const std::size_t close = m_text.find("]]>", body);
    if (close == std::string_view::npos) return tl::unexpected(error("unterminated CDATA section", start));
    const std::string_view content = m_text.substr(body, close - body);
    if (auto ok = check_chars(content, body); !ok) return tl::unexpected(ok.error());
    m_pos = close + 3;
    Token t = token(Token::Kind::Cdata, start);
    t.value = content;
    return t;
}

// The span runs to the current position, so callers move m_pos past the construct before calling
// this.
Token Tokenizer::token(Token::Kind kind, std::size_t start) const {
    Token t;
    t.kind = kind;
    t.span = m_text.substr(start, m_pos - start);
    t.span_start = start;
    return t;
}

// Reading stops at the first character that cannot continue a name, or at invalid UTF-8, leaving
// it for the caller to reject. An empty name is an error and leaves m_pos unmoved.
tl::expected<std::string_view, TokenizerError> Tokenizer::name() {
    const std::size_t start = m_pos;
    std::size_t i = m_pos;
    while (i < m_text.size()) {
        const auto [cp, len] = qel_wrenfold_types::utf8::decode_strict(m_text, i);
        if (len == 0) break;
        if (i == start ? !is_name_start(cp) : !is_name_char(cp)) break;
        i += len;
    }
    if (i == start) return tl::unexpected(error_here("a name"));
    m_pos = i;
    return m_text.substr(start, i - start);
}

tl::expected<Token, TokenizerError> Tokenizer::qualified_name(Token token) {
    const std::size_t start = m_pos;
    auto full = name();
    if (!full) return tl::unexpected(full.error());
    const std::size_t colon = full->find(':');
    if (colon == std::string_view::npos) {
        token.local = *full;
        return token;
    }
    token.prefix = full->substr(0, colon);
    token.local = full->substr(colon + 1);
    // Only one colon is allowed, with text on both sides: "a:b" gives prefix "a" and local "b",
    // while ":b", "a:" and "a:b:c" are refused. Names without a colon keep an empty prefix.
    if (token.prefix.empty() || token.local.empty() || token.local.find(':') != std::string_view::npos) {
        return tl::unexpected(error("invalid qualified name", start));
    }
    return token;
}

tl::expected<std::string_view, TokenizerError> Tokenizer::quoted(bool allow_lt) {
    if (m_pos >= m_text.size() || (m_text[m_pos] != '"' && m_text[m_pos] != '\'')) {
        return tl::unexpected(error_here("a quote"));
    }
    const char quote = m_text[m_pos];
    const std::size_t body = m_pos + 1;
    // The value ends at the next quote of the same kind, so the other kind may appear inside, as
    // in "it's". On failure m_pos does not move.
    const std::size_t close = m_text.find(quote, body);
    if (close == std::string_view::npos) return tl::unexpected(error("unterminated quoted value", m_pos));
    const std::string_view content = m_text.substr(body, close - body);
    // Attribute and internal entity values may not hold "<"; DOCTYPE and external identifier
    // literals may.
    if (!allow_lt) {
        if (const auto lt = content.find('<'); lt != std::string_view::npos) {
            return tl::unexpected(error("'<' inside an attribute value", body + lt));
        }
    }
    if (auto ok = check_chars(content, body); !ok) return tl::unexpected(ok.error());
    m_pos = close + 1;
    return content;
}

tl::expected<Token, TokenizerError> Tokenizer::doctype() {
    const std::size_t start = m_pos;
    // Past "<!DOCTYPE", white space and the root name must follow. An optional external identifier
    // comes next: SYSTEM with one literal, PUBLIC with two, separated by white space; the literals
    // are checked but not kept.
    m_pos += 9;
    if (!skip_spaces()) return tl::unexpected(error_here("white space"));
    auto root = name();
    if (!root) return tl::unexpected(root.error());
    const bool spaced = skip_spaces();
    if (starts_with("SYSTEM") || starts_with("PUBLIC")) {
        if (!spaced) return tl::unexpected(error_here("white space"));
        const bool is_public = starts_with("PUBLIC");
        m_pos += 6;
        if (!skip_spaces()) return tl::unexpected(error_here("white space"));
        if (auto lit = quoted(true); !lit) return tl::unexpected(lit.error());
        if (is_public) {
            if (!skip_spaces()) return tl::unexpected(error_here("white space"));
            if (auto lit = quoted(true); !lit) return tl::unexpected(lit.error());
        }
        skip_spaces();
    }
    Token t;
    t.local = *root;
    t.span_start = start;
    // "[" opens an internal subset and switches to the Dtd state, whose end comes later as DtdEnd;
    // ">" ends the declaration at once with EmptyDtd.
    if (starts_with("[")) {
        ++m_pos;
        t.kind = Token::Kind::DtdStart;
        m_state = State::Dtd;
    } else if (starts_with(">")) {
        ++m_pos;
        t.kind = Token::Kind::EmptyDtd;
    } else {
        return tl::unexpected(error_here("'[' or '>'"));
    }
    t.span = m_text.substr(start, m_pos - start);
    return t;
}

tl::expected<std::optional<Token>, TokenizerError> Tokenizer::next_dtd() {
    skip_spaces();
    const std::size_t start = m_pos;
    // Input ending inside the internal subset is an error because its "]" is still owed.
    if (m_pos >= m_text.size()) return tl::unexpected(error_here("']'"));
    // "]", optional white space and ">" close the subset and return to the Prolog, where the root
    // element may follow.
    if (starts_with("]")) {
        ++m_pos;
        skip_spaces();
        if (!starts_with(">")) return tl::unexpected(error_here("'>'"));
        ++m_pos;
        m_state = State::Prolog;
        Token t = token(Token::Kind::DtdEnd, start);
        return t;
    }
    if (starts_with("<!--")) {
        auto t = comment();
        if (!t) return tl::unexpected(t.error());
        return std::optional<Token>(*t);
    }
    if (starts_with("<?")) {
        auto t = processing_instruction();
        if (!t) return tl::unexpected(t.error());
        return std::optional<Token>(*t);
    }
    if (starts_with("<!ENTITY")) {
        m_pos += 8;
        if (!skip_spaces()) return tl::unexpected(error_here("white space"));
        // "%" marks a parameter entity; white space must separate it from the name, and the token
        // does not record it.
        if (starts_with("%")) {
            ++m_pos;
            if (!skip_spaces()) return tl::unexpected(error_here("white space"));
        }
        auto entity = name();
        if (!entity) return tl::unexpected(entity.error());
        if (!skip_spaces()) return tl::unexpected(error_here("white space"));
        Token t;
        t.kind = Token::Kind::EntityDeclaration;
        t.local = *entity;
        // An external entity keeps no value; its literals and optional NDATA name are checked and
        // dropped. An internal entity's value is kept raw with references unexpanded.
        if (starts_with("SYSTEM") || starts_with("PUBLIC")) {
            const bool is_public = starts_with("PUBLIC");
            m_pos += 6;
            if (!skip_spaces()) return tl::unexpected(error_here("white space"));
            if (auto lit = quoted(true); !lit) return tl::unexpected(lit.error());
            if (is_public) {
                if (!skip_spaces()) return tl::unexpected(error_here("white space"));
                if (auto lit = quoted(true); !lit) return tl::unexpected(lit.error());
            }
            // NDATA is looked for only after white space, so a literal directly followed by
            // "NDATA" fails the ">" check below.
            if (skip_spaces() && starts_with("NDATA")) {
                m_pos += 5;
                if (!skip_spaces()) return tl::unexpected(error_here("white space"));
                if (auto n = name(); !n) return tl::unexpected(n.error());
            }
        } else {
            auto value = quoted(false);
            if (!value) return tl::unexpected(value.error());
            t.value = *value;
        }
        skip_spaces();
        if (!starts_with(">")) return tl::unexpected(error_here("'>'"));
        ++m_pos;
        t.span = m_text.substr(start, m_pos - start);
        t.span_start = start;
        return std::optional<Token>(t);
    }
    if (starts_with("<!ELEMENT") || starts_with("<!ATTLIST") || starts_with("<!NOTATION")) {
        // Declarations the reader has no use for: skipped to their '>' (quoted literals may hold one).
        m_pos += 2;
        while (m_pos < m_text.size() && m_text[m_pos] != '>') {
            if (m_text[m_pos] == '"' || m_text[m_pos] == '\'') {
                if (auto lit = quoted(true); !lit) return tl::unexpected(lit.error());
            } else if (m_text[m_pos] == '<') {
                // A bare "<" before the closing ">" is refused; returning no token on success
                // makes next() loop on to the following construct.
                return tl::unexpected(error("unexpected '<' in a markup declaration", m_pos));
            } else {
                ++m_pos;
            }
        }
        if (m_pos >= m_text.size()) return tl::unexpected(error("unterminated markup declaration", start));
        ++m_pos;
        return std::optional<Token>{};
    }
    // A parameter-entity reference "%name;" in the subset is checked and skipped without
    // expansion.
    if (starts_with("%")) {
        ++m_pos;
        if (auto n = name(); !n) return tl::unexpected(n.error());
        if (!starts_with(";")) return tl::unexpected(error_here("';'"));
        ++m_pos;
        return std::optional<Token>{};
    }
    return tl::unexpected(error("unexpected content in the document type declaration", m_pos));
}

tl::expected<Token, TokenizerError> Tokenizer::start_tag() {
    const std::size_t start = m_pos;
    // Only "<" and the name are consumed here; attributes and the tag's end are read one per call
    // in the Attributes state, and the open-element count rises here and falls at "/>" or an end
    // tag.
    ++m_pos;
    Token t;
    t.kind = Token::Kind::ElementStart;
    auto named = qualified_name(t);
    if (!named) return tl::unexpected(named.error());
    named->span = m_text.substr(start, m_pos - start);
    named->span_start = start;
    ++m_open_elements;
    m_state = State::Attributes;
    return named;
}

tl::expected<Token, TokenizerError> Tokenizer::end_tag() {
    const std::size_t start = m_pos;
    m_pos += 2;
    Token t;
    t.kind = Token::Kind::ElementEnd;
    t.end = ElementEnd::Close;
    auto named = qualified_name(t);
    if (!named) return tl::unexpected(named.error());
    skip_spaces();
    // White space may sit between the name and ">", as in "</a >".
    if (!starts_with(">")) return tl::unexpected(error_here("'>'"));
    ++m_pos;
    named->span = m_text.substr(start, m_pos - start);
    named->span_start = start;
    // Only a count: which start tag this end tag closes is the reader's concern.
    if (--m_open_elements == 0) m_state = State::Epilog;
    return named;
}

tl::expected<std::optional<Token>, TokenizerError> Tokenizer::next_attribute() {
    // `before` keeps the offset where white space was owed, so "<a x='1'y='2'>" is refused at the
    // byte right after the first value's closing quote.
    const std::size_t before = m_pos;
    const bool spaced = skip_spaces();
    const std::size_t start = m_pos;
    Token t;
    t.span_start = start;
    if (starts_with("/>")) {
        m_pos += 2;
        t.kind = Token::Kind::ElementEnd;
        t.end = ElementEnd::Empty;
        t.span = m_text.substr(start, 2);
        // "/>" closes the element at once: after the root the tokenizer moves to the Epilog,
        // otherwise back to the parent's content.
        m_state = --m_open_elements == 0 ? State::Epilog : State::Content;
        return std::optional<Token>(t);
    }
    if (starts_with(">")) {
        ++m_pos;
        t.kind = Token::Kind::ElementEnd;
        t.end = ElementEnd::Open;
        t.span = m_text.substr(start, 1);
        m_state = State::Content;
        return std::optional<Token>(t);
    }
    if (m_pos >= m_text.size()) return tl::unexpected(error_here("'>' or '/>'"));
    if (!spaced) return tl::unexpected(error("expected white space before an attribute", before));
    t.kind = Token::Kind::Attribute;
    auto named = qualified_name(t);
    if (!named) return tl::unexpected(named.error());
    skip_spaces();
    if (!starts_with("=")) return tl::unexpected(error_here("'='"));
    ++m_pos;
    skip_spaces();
    auto value = quoted(false);
    if (!value) return tl::unexpected(value.error());
    named->value = *value;
    named->span = m_text.substr(start, m_pos - start);
    return std::optional<Token>(*named);
}

tl::expected<std::optional<Token>, TokenizerError> Tokenizer::next_content() {
    // Content is entered only with an element open, so input ending here is always an error.
    if (m_pos >= m_text.size()) return tl::unexpected(error("unexpected end of input inside an element", m_pos));
    if (m_text[m_pos] == '<') {
        auto t = markup(true);
        if (!t) return tl::unexpected(t.error());
        return std::optional<Token>(*t);
    }
    const std::size_t start = m_pos;
    // A text token runs to the next "<" or the end of input, references left unexpanded for the
    // reader to unescape.
    std::size_t end = m_text.find('<', start);
    if (end == std::string_view::npos) end = m_text.size();
    const std::string_view text = m_text.substr(start, end - start);
    // §2.4: "]]>" must not appear in character data.
    if (const auto bad = text.find("]]>"); bad != std::string_view::npos) {
        return tl::unexpected(error("']]>' in text", start + bad));
    }
    if (auto ok = check_chars(text, start); !ok) return tl::unexpected(ok.error());
    m_pos = end;
    Token t = token(Token::Kind::Text, start);
    t.value = text;
    return std::optional<Token>(t);
}

}  // namespace qel_wrenfold_xml::tokenizer
