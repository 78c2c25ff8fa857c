/*
 * Reads a Tokenizer's token stream through XmlDocument, which tags each token with the depth it
 * was met at, and hands out ScopedDecoder objects that narrow that one shared stream to a single
 * element. Start tags are collected into StartEl values with their attributes unescaped. A
 * decoder's element ends at a Close end tag with its own name at its own depth. Its destructor
 * drains whatever its caller left unread, so the parent resumes after it. Text is copied only
 * where it holds an "&", so most results remain slices of the input.
 */
#include "qel_wrenfold_xml/decode.h"

#include <charconv>

#include "qel_wrenfold_types/utf8.h"

namespace qel_wrenfold_xml::decode {
namespace {

using tokenizer::ElementEnd;
using tokenizer::Token;

// Appends the UTF-8 form of a Unicode scalar value.
void push_utf8(std::string& out, char32_t cp) {
    // Picks the shortest form by range: 1 byte below 0x80, 2 below 0x800, 3 below 0x10000, else 4;
    // e.g. 0xE9 becomes 0xC3 0xA9. The caller refuses surrogates and values above 0x10FFFF first.
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
        out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
}

// A character reference's digits as an unsigned 32-bit number: one leading "+" allowed, nothing
// else but digits of the base.
tl::expected<std::uint32_t, XmlDecodeError> parse_reference(std::string_view digits, int base) {
    std::string_view rest = digits;
    if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
    std::uint32_t value = 0;
    const auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value, base);
    // Refuses an empty string (a lone "+" too), a value past 32 bits, which from_chars reports as
    // out of range, and trailing characters; e.g. "41" in base 16 gives 65, while "4g" fails
    // because ptr stops at "g".
    if (rest.empty() || ec != std::errc() || ptr != rest.data() + rest.size()) {
        return tl::unexpected(XmlDecodeError::invalid_escape("expected numeric escape in base " + std::to_string(base) +
                                                             "; got: " + std::string(digits)));
    }
    return value;
}

tl::expected<void, XmlDecodeError> append_entity(std::string& out, std::string_view entity) {
    if (entity == "lt") {
        out.push_back('<');
    } else if (entity == "gt") {
        out.push_back('>');
    } else if (entity == "amp") {
        out.push_back('&');
    } else if (entity == "quot") {
        out.push_back('"');
    } else if (entity == "apos") {
        out.push_back('\'');
    } else if (entity.starts_with("#x") || entity.starts_with("#")) {
        const bool hex = entity.starts_with("#x");
        const int base = hex ? 16 : 10;
        auto value = parse_reference(entity.substr(hex ? 2 : 1), base);
        if (!value) return tl::unexpected(std::move(value.error()));
        const std::uint32_t cp = *value;
        if ((cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff) {
            return tl::unexpected(XmlDecodeError::invalid_escape("invalid char code: " + std::to_string(cp)));
        }
        push_utf8(out, static_cast<char32_t>(cp));
    } else {
        return tl::unexpected(XmlDecodeError::invalid_escape(std::string(entity)));
    }
    return {};
}

// The start-element collection over any token source: the element's name and depth, its
// attributes (unescaped; a failure makes the whole result none) up to the end of its start tag.
template <class Next>
std::optional<StartEl> collect_start_element(Next&& next) {
    // Runs over either XmlDocument::next or ScopedDecoder::next, so a decoder collects only
    // children inside its own element; text, comments and earlier end tags before the ElementStart
    // fall through and are skipped.
    StartEl out;
    while (true) {
        NextToken item = next();
        if (!item) return std::nullopt;
        // An error item is skipped; after a tokenizer error the tokenizer is at its end, so the
        // next call yields none and the loop ends with no element.
        if (!*item) continue;
        const Token& token = (*item)->token;
        switch (token.kind) {
        case Token::Kind::ElementStart:
            out.name = Name{token.prefix, token.local};
            out.depth = (*item)->depth;
            break;
        case Token::Kind::Attribute: {
            auto value = unescape(token.value);
            if (!value) return std::nullopt;
            out.attributes.push_back(Attr{Name{token.prefix, token.local}, std::move(*value)});
            break;
        }
        case Token::Kind::ElementEnd:
            // With ">" content follows and closed stays false; with "/>" closed tells
            // ScopedDecoder that no content and no Close tag will come.
            if (token.end == ElementEnd::Open) return out;
            if (token.end == ElementEnd::Empty) {
                out.closed = true;
                return out;
            }
            break;
        default: break;
        }
    }
}

}  // namespace

// ---- XmlDecodeError -------------------------------------------------------------------------

XmlDecodeError XmlDecodeError::invalid_xml(tokenizer::TokenizerError error) {
    return XmlDecodeError(Kind::InvalidXml, BoxError(std::move(error)));
}

XmlDecodeError XmlDecodeError::invalid_escape(std::string esc) {
    return XmlDecodeError(Kind::InvalidEscape, std::move(esc));
}

XmlDecodeError XmlDecodeError::custom(std::string message) { return XmlDecodeError(Kind::Custom, std::move(message)); }

XmlDecodeError XmlDecodeError::unhandled(BoxError error) { return XmlDecodeError(Kind::Unhandled, std::move(error)); }

fmt::FmtResult XmlDecodeError::display(fmt::Formatter& f) const {
    switch (m_kind) {
    case Kind::InvalidXml: return f.write_str("XML parse error");
    case Kind::InvalidEscape: QEL_FMT_TRY(f.write_str("invalid XML escape: ")); return f.write_str(m_text);
    case Kind::Custom: QEL_FMT_TRY(f.write_str("error parsing XML: ")); return f.write_str(m_text);
    case Kind::Unhandled: return f.write_str("error parsing XML");
    }
    return {};
}

fmt::FmtResult XmlDecodeError::render(fmt::Formatter& f) const {
    return f.debug_struct("XmlDecodeError")
        .field_with("kind",
                    [&](fmt::Formatter& ff) -> fmt::FmtResult {
                        switch (m_kind) {
                        case Kind::InvalidXml: return ff.debug_tuple("InvalidXml").field(*m_source).finish();
                        case Kind::InvalidEscape: return ff.debug_struct("InvalidEscape").field("esc", m_text).finish();
                        case Kind::Custom: return ff.debug_tuple("Custom").field(m_text).finish();
                        case Kind::Unhandled: return ff.debug_tuple("Unhandled").field(*m_source).finish();
                        }
                        return {};
                    })
        .finish();
}

const qel_wrenfold_types::error::Error* XmlDecodeError::source() const noexcept {
    return m_source ? &m_source->get() : nullptr;
}

// ---- unescape -------------------------------------------------------------------------------

tl::expected<CowStr, XmlDecodeError> unescape(std::string_view text) {
    // Each "&" starts a part running to the next "&" or the end; the text up to the part's first
    // ";" names the entity and the rest is copied as is. E.g. "a&lt;b&amp;c" gives parts "lt;b"
    // and "amp;c" and the result "a<b&c"; a part with no ";", as in "a & b", fails the whole
    // value.
    std::size_t amp = text.find('&');
    if (amp == std::string_view::npos) return CowStr::borrowed(text);
    std::string out;
    // Each reference is at least as long as its replacement, so the output never outgrows this
    // reservation.
    out.reserve(text.size());
    out.append(text.substr(0, amp));
    while (amp != std::string_view::npos) {
        const std::size_t part_start = amp + 1;
        const std::size_t next_amp = text.find('&', part_start);
        const std::string_view part =
            text.substr(part_start, (next_amp == std::string_view::npos ? text.size() : next_amp) - part_start);
        const std::size_t semi = part.find(';');
        if (semi == std::string_view::npos)
            return tl::unexpected(XmlDecodeError::invalid_escape("unterminated pattern"));
        if (auto ok = append_entity(out, part.substr(0, semi)); !ok) return tl::unexpected(std::move(ok.error()));
        out.append(part.substr(semi + 1));
        amp = next_amp;
    }
    return CowStr::owned(std::move(out));
}

// ---- StartEl --------------------------------------------------------------------------------

bool StartEl::matches(std::string_view pattern) const noexcept {
    if (const auto colon = pattern.find(':'); colon != std::string_view::npos) {
        return pattern.substr(0, colon) == name.prefix && pattern.substr(colon + 1) == name.local;
    }
    return pattern == name.local;
}

std::optional<std::string_view> StartEl::attr(std::string_view local) const noexcept {
    for (const auto& a : attributes) {
        if (a.name.local == local) return a.value.view();
    }
    return std::nullopt;
}

// ---- XmlDocument ----------------------------------------------------------------------------

tl::expected<XmlDocument, XmlDecodeError> XmlDocument::create(std::string_view bytes) {
    // The whole input is checked as UTF-8 before any token is read; a failure is reported as
    // Unhandled with the UTF-8 error as source, not as InvalidXml.
    if (auto bad = qel_wrenfold_types::utf8::check(bytes)) {
        return tl::unexpected(XmlDecodeError::unhandled(BoxError(qel_wrenfold_types::utf8::Utf8DecodeError(*bad))));
    }
    // The mark is cut from the view itself, so the tokenizer's start offset 0 is the byte after it
    // and a declaration right after the mark still counts as first.
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
    return XmlDocument(bytes);
}

NextToken XmlDocument::next() {
    auto item = m_tokenizer.next();
    if (!item) {
        // The tokenizer has moved to the end already: every later call reports the end.
        return tl::expected<DepthToken, XmlDecodeError>(tl::unexpect,
                                                        XmlDecodeError::invalid_xml(std::move(item.error())));
    }
    if (!*item) return std::nullopt;
    Token& token = **item;
    // Example "<a><b/></a>": a's start carries 0 and raises the count to 1; a's ">" and b's start
    // carry 1, b's start raising it to 2; b's "/>" lowers it to 1 and carries 1, matching b's
    // start; a's Close lowers it to 0 and carries 0.
    std::size_t depth = m_depth;
    if (token.kind == Token::Kind::ElementStart) {
        ++m_depth;
    } else if (token.kind == Token::Kind::ElementEnd && token.end != ElementEnd::Open) {
        // The tokenizer refuses an end tag with no element open, so the depth never goes below 0.
        if (m_depth > 0) --m_depth;
        depth = m_depth;
    }
    return DepthToken{token, depth};
}

std::optional<StartEl> XmlDocument::next_start_element() {
    return collect_start_element([this] { return next(); });
}

tl::expected<ScopedDecoder, XmlDecodeError> XmlDocument::root_element() {
    // Declaration, comments and DTD are skipped on the way; an empty document, a tokenizer error
    // or an attribute that cannot be unescaped before the first start tag all give "no root
    // element".
    auto start = next_start_element();
    if (!start) return tl::unexpected(XmlDecodeError::custom("no root element"));
    return ScopedDecoder(*this, std::move(*start));
}

// ---- ScopedDecoder --------------------------------------------------------------------------

ScopedDecoder::~ScopedDecoder() {
    if (m_doc == nullptr) return;
    // Consume the rest of the element (errors dropped) so the parent's next read starts after it.
    while (next()) {
    }
}

NextToken ScopedDecoder::next() {
    // A "/>" element was already ended by collect_start_element, so its decoder reads no token,
    // leaving the parent's stream untouched.
    if (m_start.closed) m_terminated = true;
    if (m_terminated || m_doc == nullptr) return std::nullopt;
    NextToken item = m_doc->next();
    if (item && *item) {
        const DepthToken& dt = **item;
        // A nested element of the same name ends at a greater depth, and an end tag at this depth
        // with another name is passed on as a token instead of ending the element.
        if (dt.token.kind == Token::Kind::ElementEnd && dt.token.end == ElementEnd::Close &&
            dt.depth == m_start.depth && dt.token.prefix == m_start.name.prefix &&
            dt.token.local == m_start.name.local) {
            m_terminated = true;
            return std::nullopt;
        }
    }
    return item;
}

std::optional<ScopedDecoder> ScopedDecoder::next_tag() {
    // Reads through this decoder, so a child is found only before this element's end tag. The
    // child shares the document, so this decoder must not be read while the child is alive.
    auto start = collect_start_element([this] { return next(); });
    if (!start) return std::nullopt;
    return ScopedDecoder(*m_doc, std::move(*start));
}

// ---- try_data -------------------------------------------------------------------------------

tl::expected<CowStr, XmlDecodeError> try_data(ScopedDecoder& decoder) {
    // Text split by comments, and CDATA sections, are joined into one value: a value must not be
    // cut short by markup that carries no data.
    std::optional<CowStr> first;
    std::string joined;
    std::size_t pieces = 0;
    // The first piece is kept as it came, borrowed when it had no "&"; copying into joined starts
    // only at the second piece. Example: "a<!--x-->b" yields pieces "a" and "b" and the owned
    // value "ab".
    auto add = [&](CowStr piece) {
        if (pieces == 0) {
            first = std::move(piece);
        } else {
            if (pieces == 1) joined.assign(first->view());
            joined.append(piece.view());
        }
        ++pieces;
    };
    while (true) {
        NextToken item = decoder.next();
        if (!item) break;
        if (!*item) return tl::unexpected(std::move(item->error()));
        const Token& token = (*item)->token;
        if (token.kind == Token::Kind::ElementStart) {
            // A child element after text ends the value with the text read so far; before any text
            // it is an error.
            if (pieces > 0) break;
            return tl::unexpected(
                XmlDecodeError::custom("looking for a data element, found: " + fmt::debug_string(token)));
        }
        if (token.kind == Token::Kind::Text) {
            auto text = unescape(token.value);
            if (!text) return tl::unexpected(std::move(text.error()));
            add(std::move(*text));
        } else if (token.kind == Token::Kind::Cdata) {
            add(CowStr::borrowed(token.value));
        }
    }
    // An element with no text, or only comments, gives an empty borrowed value, not an error.
    if (pieces == 0) return CowStr::borrowed({});
    if (pieces == 1) return std::move(*first);
    return CowStr::owned(std::move(joined));
}

}  // namespace qel_wrenfold_xml::decode
