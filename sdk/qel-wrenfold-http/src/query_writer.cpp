/*
 * Builds a new path-and-query text from a URI and then puts it back behind the base URI's scheme
 * and authority. `m_prefix` is the separator owed before the next pair: '?', '&', or none when the
 * text ends in a bare '?'. insert_encoded writes it and sets it to '&'.
 */
#include "qel_wrenfold_http/query_writer.h"

#include "qel_wrenfold_http/encode.h"
#include "qel_wrenfold_types/fatal.h"

namespace qel_wrenfold_http::query_writer {

UriQueryWriter::UriQueryWriter(const Uri& uri) : m_base_uri(uri) {
    const auto& parsed = uri.parsed();
    if (!parsed.has_scheme() && parsed.has_authority() && parsed.encoded_path().empty() && !parsed.has_query()) {
        m_new_path_and_query.clear();
    } else {
        m_new_path_and_query = std::string(parsed.encoded_path());
        if (m_new_path_and_query.empty()) {
            m_new_path_and_query = "/";
        } else if (m_new_path_and_query.front() != '/' && m_new_path_and_query.front() != '*') {
            m_new_path_and_query.insert(0, "/");
        }
        if (parsed.has_query()) {
            m_new_path_and_query.push_back('?');
            m_new_path_and_query.append(parsed.encoded_query());
        }
    }
    if (!parsed.has_query()) {
        m_prefix = '?';
    } else if (!parsed.encoded_query().empty()) {
        m_prefix = '&';
    }
}

tl::expected<UriQueryWriter, HttpError> UriQueryWriter::new_from_string(std::string_view text) {
    auto uri = Uri::parse(text);
    if (!uri) return tl::unexpected(std::move(uri.error()));
    return UriQueryWriter(*uri);
}

// The text is cut at the first '?'. With no '?', both the text and the prefix stay as they are.
void UriQueryWriter::clear_params() {
    const auto at = m_new_path_and_query.find('?');
    if (at == std::string::npos) return;
    m_new_path_and_query.resize(at);
    m_prefix = '?';
}

void UriQueryWriter::insert(std::string_view key, std::string_view value) {
    insert_encoded(encode::percent_encode_query(key), encode::percent_encode_query(value));
}

void UriQueryWriter::insert_encoded(std::string_view key, std::string_view value) {
    if (m_prefix) m_new_path_and_query.push_back(*m_prefix);
    m_prefix = '&';
    m_new_path_and_query.append(key);
    m_new_path_and_query.push_back('=');
    m_new_path_and_query.append(value);
}

Uri UriQueryWriter::build_uri() && {
    const auto& base = m_base_uri.parsed();
    // The path-and-query alone must stay a valid reference before it is put back together.
    if (!Uri::parse(m_new_path_and_query)) {
        qel_wrenfold_types::fatal::fatal("adding query should not invalidate URI");
    }
    std::string text;
    if (base.has_scheme()) {
        text.append(base.scheme());
        text.append("://");
        text.append(base.encoded_authority());
    } else if (base.has_authority()) {
        text.append("//");
        text.append(base.encoded_authority());
    }
    text.append(m_new_path_and_query);
    auto uri = Uri::parse(text);
    if (!uri) qel_wrenfold_types::fatal::fatal("a valid URL in should always produce a valid URL out");
    return std::move(*uri);
}

// Goes through build_uri and reparses, so a text with no '?' gives "".
std::string UriQueryWriter::build_query() && {
    const Uri uri = std::move(*this).build_uri();
    const auto& parsed = uri.parsed();
    return parsed.has_query() ? std::string(parsed.encoded_query()) : std::string();
}

// `m_output` is not inspected, so text that already holds a query gets another '?' unless the
// constructor was given a different separator.
void QueryWriter::insert(std::string_view key, std::string_view value) {
    m_output.push_back(m_prefix);
    m_output.append(key);
    m_output.push_back('=');
    m_output.append(value);
    m_prefix = '&';
}

}  // namespace qel_wrenfold_http::query_writer
