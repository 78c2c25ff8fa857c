#pragma once

// The scoped XML reader of the token-service responses: a document over the response text, and
// decoders scoped to one element that hand out decoders for its children and consume the rest of
// their element when they are destroyed. No tree is built; names, attribute values and texts are
// slices of the input unless an entity forced a copy.
//
// Lifetimes: the input text outlives the document, the document outlives its decoders, and a
// decoder is not used while a child decoder it handed out is alive.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "qel_wrenfold_types/error.h"
#include "qel_wrenfold_types/fmt.h"
#include "qel_wrenfold_xml/tokenizer.h"

namespace qel_wrenfold_xml::decode {

namespace fmt = qel_wrenfold_types::fmt;
using qel_wrenfold_types::error::BoxError;

/** A text borrowed from the input, or owned when unescaping had to build it. */
class CowStr final {
public:
    CowStr() noexcept = default;
    static CowStr borrowed(std::string_view text) noexcept {
        CowStr c;
        c.m_view = text;
        return c;
    }
    static CowStr owned(std::string text) {
        CowStr c;
        c.m_owned = std::move(text);
        c.m_is_owned = true;
        return c;
    }
    CowStr(const CowStr& other) { *this = other; }
    CowStr& operator=(const CowStr& other) {
        m_owned = other.m_owned;
        m_is_owned = other.m_is_owned;
        m_view = other.m_view;
        return *this;
    }
    CowStr(CowStr&& other) noexcept { *this = std::move(other); }
    CowStr& operator=(CowStr&& other) noexcept {
        m_owned = std::move(other.m_owned);
        m_is_owned = other.m_is_owned;
        m_view = other.m_view;
        return *this;
    }

    bool is_borrowed() const noexcept { return !m_is_owned; }
    std::string_view view() const noexcept { return m_is_owned ? std::string_view(m_owned) : m_view; }
    std::string into_string() && { return m_is_owned ? std::move(m_owned) : std::string(m_view); }
    friend bool operator==(const CowStr& a, std::string_view b) noexcept { return a.view() == b; }

    fmt::FmtResult render(fmt::Formatter& f) const { return fmt::write_quoted(f, view()); }

private:
    std::string m_owned;
    std::string_view m_view;
    bool m_is_owned = false;
};

/** The reader's error. */
class XmlDecodeError final : public qel_wrenfold_types::error::Error {
public:
    enum class Kind : std::uint8_t { InvalidXml, InvalidEscape, Custom, Unhandled };

    /** "XML parse error" */
    static XmlDecodeError invalid_xml(tokenizer::TokenizerError error);
    /** "invalid XML escape: " + esc */
    static XmlDecodeError invalid_escape(std::string esc);
    /** "error parsing XML: " + message */
    static XmlDecodeError custom(std::string message);
    /** "error parsing XML" */
    static XmlDecodeError unhandled(BoxError error);

    Kind kind() const noexcept { return m_kind; }
    /** The escape text of InvalidEscape, the message of Custom. */
    const std::string& text() const noexcept { return m_text; }
    /** "description() is deprecated; use Display" */
    static std::string_view description() noexcept { return "description() is deprecated; use Display"; }

    fmt::FmtResult display(fmt::Formatter& f) const override;
    fmt::FmtResult render(fmt::Formatter& f) const override;
    const qel_wrenfold_types::error::Error* source() const noexcept override;

private:
    XmlDecodeError(Kind kind, std::string text) : m_kind(kind), m_text(std::move(text)) {}
    XmlDecodeError(Kind kind, BoxError source) : m_kind(kind) { m_source.emplace(std::move(source)); }

    Kind m_kind;
    std::string m_text;
    std::optional<BoxError> m_source;  // the tokenizer's error or the unhandled error
};

/** Replaces entity and character references; borrowed when `text` has no "&". */
tl::expected<CowStr, XmlDecodeError> unescape(std::string_view text);

struct Name {
    std::string_view prefix;
    std::string_view local;

    friend bool operator==(const Name&, const Name&) = default;
    fmt::FmtResult render(fmt::Formatter& f) const {
        return f.debug_struct("Name").field("prefix", prefix).field("local", local).finish();
    }
};

struct Attr {
    Name name;
    CowStr value;

    fmt::FmtResult render(fmt::Formatter& f) const {
        return f.debug_struct("Attr").field("name", name).field("value", value).finish();
    }
};

struct StartEl {
    std::vector<Attr> attributes;
    Name name;
    std::size_t depth = 0;
    bool closed = false;

    /**
     * "prefix:local" must equal both parts; a name without a colon matches the local part under any
     * prefix. Byte for byte, case-sensitive.
     */
    bool matches(std::string_view name) const noexcept;
    /** The value of the attribute with this local name (any prefix), if present. */
    std::optional<std::string_view> attr(std::string_view local) const noexcept;

    fmt::FmtResult render(fmt::Formatter& f) const {
        return f.debug_struct("StartEl")
            .field("name", name)
            .field("attributes", attributes)
            .field("closed", closed)
            .field("depth", depth)
            .finish();
    }
};

/** A token with the depth it was met at (an element's start and end carry the same depth). */
struct DepthToken {
    tokenizer::Token token;
    std::size_t depth;
};

/** One step of the token stream: none at the end, else a token or an error. */
using NextToken = std::optional<tl::expected<DepthToken, XmlDecodeError>>;

class ScopedDecoder;

class XmlDocument final {
public:
    /** Over `bytes` (kept borrowed): they must be UTF-8; a leading byte-order mark is skipped. */
    static tl::expected<XmlDocument, XmlDecodeError> create(std::string_view bytes);

    XmlDocument(XmlDocument&&) noexcept = default;
    XmlDocument& operator=(XmlDocument&&) noexcept = default;
    XmlDocument(const XmlDocument&) = delete;
    XmlDocument& operator=(const XmlDocument&) = delete;

    /** The next token with its depth; after a tokenizer error every later call returns none. */
    NextToken next();
    /** The next start element with its attributes, skipping everything else; none at the end or
        when an attribute value cannot be unescaped. */
    std::optional<StartEl> next_start_element();
    /** A decoder for the document's first element, or Custom "no root element". */
    tl::expected<ScopedDecoder, XmlDecodeError> root_element();

    std::size_t depth() const noexcept { return m_depth; }

private:
    explicit XmlDocument(std::string_view text) : m_tokenizer(text) {}

    tokenizer::Tokenizer m_tokenizer;
    std::size_t m_depth = 0;
};

/** A decoder scoped to one element; destroying it consumes the rest of the element. */
class ScopedDecoder final {
public:
    ScopedDecoder(XmlDocument& doc, StartEl start) : m_doc(&doc), m_start(std::move(start)) {}
    ScopedDecoder(ScopedDecoder&& other) noexcept
        : m_doc(std::exchange(other.m_doc, nullptr)),
          m_start(std::move(other.m_start)),
          m_terminated(other.m_terminated) {}
    ScopedDecoder& operator=(ScopedDecoder&&) = delete;
    ScopedDecoder(const ScopedDecoder&) = delete;
    ScopedDecoder& operator=(const ScopedDecoder&) = delete;
    ~ScopedDecoder();

    const StartEl& start_el() const noexcept { return m_start; }
    bool terminated() const noexcept { return m_terminated; }

    /** The next token inside this element; none once its end tag was reached. */
    NextToken next();
    /** A decoder for the next child element; none at the end of this element. */
    std::optional<ScopedDecoder> next_tag();

private:
    XmlDocument* m_doc;
    StartEl m_start;
    bool m_terminated = false;
};

/**
 * The text content of `decoder`'s element: its text and CDATA sections joined in order, comments and
 * processing instructions skipped, text unescaped (CDATA as written); an element start before any
 * text is Custom "looking for a data element, found: " + the token's rendering. Empty when the
 * element has no text.
 */
tl::expected<CowStr, XmlDecodeError> try_data(ScopedDecoder& decoder);

}  // namespace qel_wrenfold_xml::decode
