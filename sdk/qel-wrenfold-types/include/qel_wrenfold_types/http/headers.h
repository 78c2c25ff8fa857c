#pragma once

// The SDK's header map, whose values are always UTF-8 text, and the HTTP error type. They live in
// the ground kit because bodies (trailers) and the SDK's error types carry them; the HTTP messages
// that use them are in qel-wrenfold-runtime-api.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "qel_wrenfold_types/error.h"
#include "qel_wrenfold_types/fmt.h"
#include "qel_wrenfold_types/utf8.h"

namespace qel_wrenfold_types::http {

using error::BoxError;

/** A header value that failed the UTF-8 check, with where it failed. */
struct NonUtf8Header {
    utf8::Utf8Error error;
    std::string value;  // the raw bytes
    std::optional<std::string> name;

    /** The value's bytes never appear: only their count. */
    fmt::FmtResult render(fmt::Formatter& f) const;
};

/** Failures of building, converting and validating HTTP messages. */
class HttpError final : public error::Error {
public:
    enum class Kind : std::uint8_t {
        InvalidExtensions,
        InvalidHeaderName,
        InvalidHeaderValue,
        InvalidMethod,
        InvalidStatusCode,
        InvalidUri,
        InvalidUriParts,
        MissingAuthority,
        MissingScheme,
        NonUtf8Header,
    };

    static HttpError invalid_extensions() { return HttpError(Kind::InvalidExtensions, std::nullopt); }
    static HttpError invalid_header_name(std::optional<BoxError> source = std::nullopt) {
        return HttpError(Kind::InvalidHeaderName, std::move(source));
    }
    static HttpError invalid_header_value(std::optional<BoxError> source = std::nullopt) {
        return HttpError(Kind::InvalidHeaderValue, std::move(source));
    }
    static HttpError invalid_method(std::optional<BoxError> source = std::nullopt) {
        return HttpError(Kind::InvalidMethod, std::move(source));
    }
    static HttpError invalid_status_code() { return HttpError(Kind::InvalidStatusCode, std::nullopt); }
    static HttpError invalid_uri(std::optional<BoxError> source = std::nullopt) {
        return HttpError(Kind::InvalidUri, std::move(source));
    }
    static HttpError invalid_uri_parts(std::optional<BoxError> source = std::nullopt) {
        return HttpError(Kind::InvalidUriParts, std::move(source));
    }
    static HttpError missing_authority() { return HttpError(Kind::MissingAuthority, std::nullopt); }
    static HttpError missing_scheme() { return HttpError(Kind::MissingScheme, std::nullopt); }
    static HttpError non_utf8_header(NonUtf8Header header);

    HttpError(HttpError&&) noexcept = default;
    HttpError& operator=(HttpError&&) noexcept = default;

    Kind kind() const noexcept { return m_kind; }
    const std::optional<NonUtf8Header>& non_utf8() const noexcept { return m_non_utf8; }

    /**
     * The kind's fixed text. NonUtf8Header: "header `NAME` contains non-UTF8 octet at index I"
     * (name "<unknown>" when absent); the value is not shown, as it may be a credential.
     */
    fmt::FmtResult display(fmt::Formatter& f) const override;
    /** "HttpError { kind: ..., source: ... }" */
    fmt::FmtResult render(fmt::Formatter& f) const override;
    const error::Error* source() const noexcept override { return m_source ? &m_source->get() : nullptr; }

private:
    HttpError(Kind kind, std::optional<BoxError> source) : m_kind(kind) {
        if (source) m_source.emplace(std::move(*source));
    }

    Kind m_kind;
    std::optional<BoxError> m_source;
    std::optional<NonUtf8Header> m_non_utf8;
};

/**
 * A header value: always UTF-8 text. A value may be a credential (a bearer token, a session
 * token), so every buffer a value lets go of is zeroed first.
 */
class HeaderValue final {
public:
    HeaderValue(const HeaderValue&) = default;
    HeaderValue(HeaderValue&&) noexcept = default;
    HeaderValue& operator=(const HeaderValue& other);
    HeaderValue& operator=(HeaderValue&& other) noexcept;
    ~HeaderValue() { wipe(); }

    /**
     * The validating check for values from outside: any byte in 0x00-0x08, 0x0A-0x1F or 0x7F is
     * InvalidHeaderValue; the rest must be UTF-8, else NonUtf8Header without a name.
     */
    static tl::expected<HeaderValue, HttpError> from_text(std::string_view text);
    /** The trusted path for the SDK's own constant texts: every byte a tab or 0x20-0x7E, else fatal. */
    static HeaderValue from_trusted(std::string_view text);

    std::string_view as_str() const noexcept { return m_text; }
    std::string to_string() const { return m_text; }
    friend bool operator==(const HeaderValue&, const HeaderValue&) = default;

private:
    explicit HeaderValue(std::string text) : m_text(std::move(text)) {}
    /** Zeroes the text's whole buffer and empties it. */
    void wipe() noexcept;
    std::string m_text;
};

/** A valid header name (an RFC 9110 token), in lower case; InvalidHeaderName otherwise. */
tl::expected<std::string, HttpError> header_name(std::string_view name);

/** Whether the value of this header is hidden in renderings (compared without regard to case). */
bool is_sensitive_header(std::string_view name) noexcept;

/**
 * Headers: a multimap from lower-case name to one or more text values. Names keep the order in
 * which they were first added; the values of one name keep their insertion order.
 *
 * `insert`/`append` are for texts the SDK knows to be valid (an invalid one is a fatal error);
 * anything from outside goes through `try_insert`/`try_append`, which return the HttpError.
 */
class Headers final {
public:
    Headers() = default;

    /** Replaces every value of `name`; returns the previous first value. */
    std::optional<std::string> insert(std::string_view name, std::string_view value);
    /** Adds a value after the existing ones; returns whether the name had a value already. */
    bool append(std::string_view name, std::string_view value);
    tl::expected<std::optional<std::string>, HttpError> try_insert(std::string_view name, std::string_view value);
    tl::expected<bool, HttpError> try_append(std::string_view name, std::string_view value);
    /** Adds an already checked value. */
    bool append_value(std::string_view name, HeaderValue value);
    /** Removes every value of `name`; returns the first. */
    std::optional<std::string> remove(std::string_view name);

    /** The first value of `name` (any case). */
    std::optional<std::string_view> get(std::string_view name) const;
    std::vector<std::string_view> get_all(std::string_view name) const;
    bool contains(std::string_view name) const { return get(name).has_value(); }
    /** Number of values. */
    std::size_t size() const noexcept;
    bool empty() const noexcept { return m_entries.empty(); }
    /** (name, value) pairs: names in map order, each name's values in insertion order. */
    std::vector<std::pair<std::string_view, std::string_view>> iter() const;

    /** A map of name to value; the values of sensitive headers show as "** redacted (length=N) **". */
    fmt::FmtResult render(fmt::Formatter& f) const;
    fmt::FmtResult fmt_debug(fmt::Formatter& f) const { return render(f); }

    friend bool operator==(const Headers&, const Headers&) = default;

private:
    struct Entry {
        std::string name;
        std::vector<HeaderValue> values;
        friend bool operator==(const Entry&, const Entry&) = default;
    };
    Entry* find(std::string_view lower_name);
    const Entry* find(std::string_view lower_name) const;

    std::vector<Entry> m_entries;
};

}  // namespace qel_wrenfold_types::http
