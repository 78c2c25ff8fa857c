#pragma once

// Writers that append pairs to the query of a URI (`UriQueryWriter`) or to a query text under
// construction (`QueryWriter`).

#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "qel_wrenfold_runtime_api/http/request.h"
#include "qel_wrenfold_types/http/headers.h"

namespace qel_wrenfold_http::query_writer {

using qel_wrenfold_runtime_api::http::Uri;
using qel_wrenfold_types::http::HttpError;

/** Rewrites the query of a URI; the writer keeps insertion order (ordering is the caller's task). */
class UriQueryWriter final {
public:
    /** Starts from `uri`: its path-and-query, and the separator its query calls for. */
    explicit UriQueryWriter(const Uri& uri);
    /** Parses `text` as a URI first; the parser's error otherwise. */
    static tl::expected<UriQueryWriter, HttpError> new_from_string(std::string_view text);

    /** Drops the query written so far (everything from the first "?"). */
    void clear_params();
    /** Percent-encodes key and value with the query set, then appends them. */
    void insert(std::string_view key, std::string_view value);
    /** Appends key "=" value as given. */
    void insert_encoded(std::string_view key, std::string_view value);

    /** The new query text without "?"; empty when the URI has none. */
    std::string build_query() &&;
    /** The base URI with the new path-and-query. */
    Uri build_uri() &&;

    std::string_view path_and_query() const noexcept { return m_new_path_and_query; }

private:
    Uri m_base_uri;
    std::string m_new_path_and_query;
    std::optional<char> m_prefix;
};

/** Appends ready-encoded pairs to a caller's text, "?" (or the given separator) before the first. */
class QueryWriter final {
public:
    explicit QueryWriter(std::string& output, char prefix = '?') : m_output(output), m_prefix(prefix) {}
    void insert(std::string_view key, std::string_view value);

private:
    std::string& m_output;
    char m_prefix;
};

}  // namespace qel_wrenfold_http::query_writer
