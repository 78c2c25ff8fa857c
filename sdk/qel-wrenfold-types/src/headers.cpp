/*
 * Validates HTTP header names and values and stores them in Headers, an ordered list of entries
 * that each hold one lower-cased name and one or more values. header_name checks names against the
 * token character set and lowers them. Values come in through from_text, which reports bad bytes
 * as an HttpError, or through from_trusted, which aborts on them. insert and append abort on bad
 * input, while try_insert and try_append return the error instead. append, try_insert and
 * try_append all finish in append_value. Renderings replace the values of names in
 * SENSITIVE_HEADERS with their length.
 */
#include "qel_wrenfold_types/http/headers.h"

#include <algorithm>
#include <array>

#include "qel_wrenfold_types/fatal.h"
#include "qel_wrenfold_types/secret.h"

namespace qel_wrenfold_types::http {
namespace {

// Header values hidden in renderings. Beyond the standard credentials and cookies this covers the
// single sign-on bearer token and the instance-metadata session token, which the SDK sends too.
constexpr std::array<std::string_view, 11> SENSITIVE_HEADERS = {
    "authorization",
    "proxy-authorization",
    "x-zorv-security-token",
    "cookie",
    "set-cookie",
    "x-zorv-server-side-encryption-customer-key",
    "x-zorv-server-side-encryption-customer-key-md5",
    "x-zorv-copy-source-server-side-encryption-customer-key",
    "x-zorv-copy-source-server-side-encryption-customer-key-md5",
    "x-zorv-sso_bearer_token",
    "x-qel-nimbra-metadata-token",
};

// True for the token characters allowed in a header name: ASCII letters, digits and the fifteen
// listed symbols. Space, colon, separators such as '(' or '/' and every byte of 0x80 or above
// return false.
bool is_token_char(unsigned char c) noexcept {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~': return true;
    default: return false;
    }
}

// Compares ASCII text without regard to case. Only 'A'..'Z' are folded, by adding 32, so every
// other byte must match exactly. Strings of different length are unequal before any byte is read.
bool equals_ignore_case(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lx = static_cast<char>(x >= 'A' && x <= 'Z' ? x + 32 : x);
               const auto ly = static_cast<char>(y >= 'A' && y <= 'Z' ? y + 32 : y);
               return lx == ly;
           });
}

// Copies text with ASCII capitals lowered; other bytes, including UTF-8 sequences, pass through
// unchanged.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return out;
}

// Writes the placeholder shown in place of a secret value, keeping only its byte count: a 10-byte
// value renders as ** redacted (length=10) **.
fmt::FmtResult write_redacted(fmt::Formatter& f, std::size_t length) {
    const std::string text = "** redacted (length=" + std::to_string(length) + ") **";
    return f.write_str(text);
}

// Returns the lower-cased name for the aborting API. An empty name, or one with a non-token byte,
// ends the program through fatal::fatal instead of returning an error.
std::string checked_name(std::string_view name) {
    auto lower_name = header_name(name);
    if (!lower_name) fatal::fatal("header name must be valid");
    return std::move(*lower_name);
}

}  // namespace

// Shows the UTF-8 error and the header name, but only the length of the raw value bytes, through
// write_redacted.
fmt::FmtResult NonUtf8Header::render(fmt::Formatter& f) const {
    return f.debug_struct("NonUtf8Header")
        .field("error", error)
        .field_with("value", [&](fmt::Formatter& ff) { return write_redacted(ff, value.size()); })
        .field("name", name)
        .finish();
}

// Builds the NonUtf8Header kind with no source error. The offending header is kept in m_non_utf8,
// which display and render read for this kind only.
HttpError HttpError::non_utf8_header(NonUtf8Header header) {
    HttpError e(Kind::NonUtf8Header, std::nullopt);
    e.m_non_utf8 = std::move(header);
    return e;
}

fmt::FmtResult HttpError::display(fmt::Formatter& f) const {
    switch (m_kind) {
    case Kind::InvalidExtensions:
        return f.write_str(
            "Extensions were provided during initialization. This prevents the request format from being converted.");
    case Kind::InvalidHeaderName: return f.write_str("invalid header name");
    case Kind::InvalidHeaderValue: return f.write_str("invalid header value");
    case Kind::InvalidMethod: return f.write_str("invalid HTTP method");
    case Kind::InvalidStatusCode: return f.write_str("invalid HTTP status code");
    case Kind::InvalidUri: return f.write_str("endpoint is not a valid URI");
    case Kind::InvalidUriParts: return f.write_str("endpoint parts are not valid");
    case Kind::MissingAuthority: return f.write_str("endpoint must contain authority");
    case Kind::MissingScheme: return f.write_str("endpoint must contain scheme");
    // Prints the header name, or <unknown> when none is attached (from_text never attaches one),
    // and the offset of the first bad byte reported by the UTF-8 check.
    case Kind::NonUtf8Header: {
        const std::string text = "header `" + m_non_utf8->name.value_or("<unknown>") +
                                 "` contains non-UTF8 octet at index " + std::to_string(m_non_utf8->error.valid_up_to);
        return f.write_str(text);
    }
    }
    // Reached only when m_kind holds a value outside the enumerators; nothing is written.
    return {};
}

fmt::FmtResult HttpError::render(fmt::Formatter& f) const {
    // Indexed by the numeric value of Kind, so it relies on the enumerators being numbered 0 to 9
    // in this order. A new kind needs its name added at the matching position.
    static constexpr std::array<std::string_view, 10> NAMES = {
        "InvalidExtensions", "InvalidHeaderName", "InvalidHeaderValue", "InvalidMethod", "InvalidStatusCode",
        "InvalidUri",        "InvalidUriParts",   "MissingAuthority",   "MissingScheme", "NonUtf8Header",
    };
    return f.debug_struct("HttpError")
        .field_with("kind",
                    [&](fmt::Formatter& ff) -> fmt::FmtResult {
                        const auto name = NAMES[static_cast<std::size_t>(m_kind)];
                        // Only NonUtf8Header carries a payload. It renders as a tuple around the
                        // header record, whose value is itself redacted.
                        if (m_kind == Kind::NonUtf8Header) return ff.debug_tuple(name).field(*m_non_utf8).finish();
                        return ff.write_str(name);
                    })
        .field("source", m_source)
        .finish();
}

// Checked path for untrusted values. Bytes 0x00-0x08, 0x0a-0x1f and DEL are refused as
// InvalidHeaderValue, and that check runs first. Tab and bytes of 0x80 and above pass, and are
// then held to UTF-8. A lone 0xFF byte therefore yields NonUtf8Header, while a well-formed
// two-byte sequence is kept.
tl::expected<HeaderValue, HttpError> HeaderValue::from_text(std::string_view text) {
    for (const char ch : text) {
        const auto b = static_cast<unsigned char>(ch);
        if ((b <= 0x08) || (b >= 0x0a && b <= 0x1f) || b == 0x7f) {
            return tl::unexpected(
                HttpError::invalid_header_value(BoxError::from_message("failed to parse header value")));
        }
    }
    if (auto bad = utf8::check(text)) {
        return tl::unexpected(HttpError::non_utf8_header(NonUtf8Header{*bad, std::string(text), std::nullopt}));
    }
    return HeaderValue(std::string(text));
}

// Skips self-assignment because wipe() runs on the current text before it is replaced; without
// this check the source would be wiped before it is copied.
HeaderValue& HeaderValue::operator=(const HeaderValue& other) {
    if (this != &other) {
        wipe();
        m_text = other.m_text;
    }
    return *this;
}

HeaderValue& HeaderValue::operator=(HeaderValue&& other) noexcept {
    if (this != &other) {
        wipe();
        m_text = std::move(other.m_text);
    }
    return *this;
}

// Hands the held text to secret::wipe_string. Both assignment operators call it on the outgoing
// value before overwriting it.
void HeaderValue::wipe() noexcept { secret::wipe_string(m_text); }

// Strict path for values the caller vouches for: only tab and printable ASCII 0x20-0x7e are
// allowed. Any other byte ends the program through fatal::fatal instead of producing an error.
HeaderValue HeaderValue::from_trusted(std::string_view text) {
    for (const char ch : text) {
        const auto b = static_cast<unsigned char>(ch);
        if (!(b == '\t' || (b >= 0x20 && b <= 0x7e))) fatal::fatal("header value must be visible ASCII text");
    }
    return HeaderValue(std::string(text));
}

// Validates and lower-cases a name. For example "Content-Type" becomes "content-type", while "" or
// "x y" (space is not a token character) yields InvalidHeaderName.
tl::expected<std::string, HttpError> header_name(std::string_view name) {
    if (name.empty() ||
        !std::all_of(name.begin(), name.end(), [](char c) { return is_token_char(static_cast<unsigned char>(c)); })) {
        return tl::unexpected(HttpError::invalid_header_name(BoxError::from_message("invalid HTTP header name")));
    }
    return lower(name);
}

// Scans SENSITIVE_HEADERS without regard to case, so "Authorization" and "authorization" are both
// sensitive.
bool is_sensitive_header(std::string_view name) noexcept {
    return std::any_of(SENSITIVE_HEADERS.begin(), SENSITIVE_HEADERS.end(),
                       [&](std::string_view s) { return equals_ignore_case(s, name); });
}

// Searches linearly without regard to case. Entries are added only when find misses, so at most
// one entry can match a name.
Headers::Entry* Headers::find(std::string_view name) {
    for (auto& e : m_entries) {
        if (equals_ignore_case(e.name, name)) return &e;
    }
    return nullptr;
}

const Headers::Entry* Headers::find(std::string_view name) const {
    for (const auto& e : m_entries) {
        if (equals_ignore_case(e.name, name)) return &e;
    }
    return nullptr;
}

// Replaces all values of a name with one value, keeping the entry at its current position. Returns
// the first old value, or nullopt for a new name. Invalid input aborts through checked_name and
// from_trusted.
std::optional<std::string> Headers::insert(std::string_view name, std::string_view value) {
    const std::string lower_name = checked_name(name);
    HeaderValue v = HeaderValue::from_trusted(value);
    std::optional<std::string> previous;
    if (Entry* e = find(lower_name)) {
        // Entries are never empty: each one is created with a value, and remove erases whole
        // entries, so front() always exists.
        previous = e->values.front().to_string();
        e->values.clear();
        e->values.push_back(std::move(v));
    } else {
        m_entries.push_back(Entry{lower_name, {std::move(v)}});
    }
    return previous;
}

// Adds one more value and aborts on invalid input. Returns true when the name already had values.
bool Headers::append(std::string_view name, std::string_view value) {
    return append_value(name, HeaderValue::from_trusted(value));
}

// Returns errors where insert would abort. Name and value are both validated before anything
// changes, so a failure leaves the headers untouched. Unlike insert, this removes the old entry
// and appends a new one, so a replaced name moves to the end of the iteration order.
tl::expected<std::optional<std::string>, HttpError> Headers::try_insert(std::string_view name, std::string_view value) {
    auto lower_name = header_name(name);
    if (!lower_name) return tl::unexpected(std::move(lower_name.error()));
    auto v = HeaderValue::from_text(value);
    if (!v) return tl::unexpected(std::move(v.error()));
    std::optional<std::string> previous = remove(*lower_name);
    // The name is already lower-cased and valid here, so checked_name inside append_value cannot
    // fail.
    append_value(*lower_name, std::move(*v));
    return previous;
}

// Returns errors where append would abort: either whether the name was already present, or the
// validation error with the headers unchanged.
tl::expected<bool, HttpError> Headers::try_append(std::string_view name, std::string_view value) {
    auto lower_name = header_name(name);
    if (!lower_name) return tl::unexpected(std::move(lower_name.error()));
    auto v = HeaderValue::from_text(value);
    if (!v) return tl::unexpected(std::move(v.error()));
    return append_value(*lower_name, std::move(*v));
}

// Shared tail of the append paths. Re-validates the name, aborting if it is invalid, then adds the
// value to the existing entry or to a new entry at the end. Returns true only when the entry
// already existed.
bool Headers::append_value(std::string_view name, HeaderValue value) {
    const std::string lower_name = checked_name(name);
    if (Entry* e = find(lower_name)) {
        e->values.push_back(std::move(value));
        return true;
    }
    m_entries.push_back(Entry{lower_name, {std::move(value)}});
    return false;
}

// Drops the whole entry with all its values but returns only the first one; returns nullopt when
// the name is absent.
std::optional<std::string> Headers::remove(std::string_view name) {
    const auto it = std::find_if(m_entries.begin(), m_entries.end(),
                                 [&](const Entry& e) { return equals_ignore_case(e.name, name); });
    if (it == m_entries.end()) return std::nullopt;
    std::string first = it->values.front().to_string();
    m_entries.erase(it);
    return first;
}

// Returns the first value only; repeated values need get_all.
std::optional<std::string_view> Headers::get(std::string_view name) const {
    if (const Entry* e = find(name)) return e->values.front().as_str();
    return std::nullopt;
}

// Returns all values of a name in insertion order, or an empty vector when the name is absent.
std::vector<std::string_view> Headers::get_all(std::string_view name) const {
    std::vector<std::string_view> out;
    if (const Entry* e = find(name)) {
        for (const auto& v : e->values) out.push_back(v.as_str());
    }
    return out;
}

// Counts values, not names: one name with three values adds 3.
std::size_t Headers::size() const noexcept {
    std::size_t n = 0;
    for (const auto& e : m_entries) n += e.values.size();
    return n;
}

// Produces one (name, value) pair per value, with each name's values kept together and entries in
// stored order.
std::vector<std::pair<std::string_view, std::string_view>> Headers::iter() const {
    std::vector<std::pair<std::string_view, std::string_view>> out;
    out.reserve(size());
    for (const auto& e : m_entries) {
        for (const auto& v : e.values) out.emplace_back(e.name, v.as_str());
    }
    return out;
}

// Renders as {"name": "value", ...} with one pair per value. Names are always shown; values of
// sensitive names are replaced by their redacted length.
fmt::FmtResult Headers::render(fmt::Formatter& f) const {
    QEL_FMT_TRY(f.write_str("{"));
    bool first = true;
    for (const auto& [name, value] : iter()) {
        if (!first) QEL_FMT_TRY(f.write_str(", "));
        first = false;
        QEL_FMT_TRY(fmt::write_quoted(f, name));
        QEL_FMT_TRY(f.write_str(": "));
        if (is_sensitive_header(name)) {
            QEL_FMT_TRY(write_redacted(f, value.size()));
        } else {
            QEL_FMT_TRY(fmt::write_quoted(f, value));
        }
    }
    return f.write_str("}");
}

}  // namespace qel_wrenfold_types::http
