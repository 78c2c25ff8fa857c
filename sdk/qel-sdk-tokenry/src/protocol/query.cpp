/*
 * Builds form-encoded query bodies and the POST request that carries them. QueryWriter opens a
 * body with the Action and Version pairs. Its prefix() hands out QueryValueWriters whose dotted
 * key grows with each nested prefix(), and string() or number() appends one `&key=value` pair with
 * the value percent-encoded. start_list() returns a QueryListWriter whose entry() numbers keys in
 * turn. query_request() wraps the finished text as a POST to `/` with form content headers.
 */
#include "qel_sdk_tokenry/protocol/query.h"

#include <cmath>

#include "qel_wrenfold_http/encode.h"

namespace qel_sdk_tokenry::protocol::query {

namespace {

using qel_wrenfold_types::number::Number;

// Integers print in decimal. NaN, Infinity and -Infinity are written as those words, so only
// finite floats go through plain_float_text.
std::string number_text(const Number& value) {
    switch (value.kind()) {
    case Number::Kind::PosInt: return std::to_string(value.pos_int_value());
    case Number::Kind::NegInt: return std::to_string(value.neg_int_value());
    case Number::Kind::Float: break;
    }
    const double f = value.float_value();
    if (std::isnan(f)) return "NaN";
    if (std::isinf(f)) return f < 0 ? "-Infinity" : "Infinity";
    return qel_wrenfold_types::number::plain_float_text(f);
}

}  // namespace

void append_percent_encoded(std::string& out, std::string_view text) {
    constexpr auto& set = qel_wrenfold_http::encode::QUERY_ENCODE_SET;
    constexpr char HEX[] = "0123456789ABCDEF";
    // Each byte the query set escapes becomes `%` and two upper-case hex digits, high nibble
    // first. A space, if escaped, becomes `%20` (0x20 >> 4 = 2, 0x20 & 0xF = 0). Multi-byte UTF-8
    // characters are escaped byte by byte.
    for (const char c : text) {
        const auto byte = static_cast<std::uint8_t>(c);
        if (!set.escapes(byte)) {
            out += c;
            continue;
        }
        out += '%';
        out += HEX[byte >> 4];
        out += HEX[byte & 0xF];
    }
}

// These first two pairs carry no leading `&`, while every pair a value writer adds starts with
// one, so they must be written here before any value writer exists.
QueryWriter::QueryWriter(std::string& out, std::string_view action, std::string_view version) : m_out(&out) {
    out += "Action=";
    append_percent_encoded(out, action);
    out += "&Version=";
    append_percent_encoded(out, version);
}

QueryValueWriter QueryWriter::prefix(std::string_view name) const {
    return QueryValueWriter(*m_out, std::string(name));
}

QueryValueWriter QueryValueWriter::prefix(std::string_view name) const {
    // Key names are joined with dots and appended unescaped; only values pass through the encoder.
    // A prefix `Role` followed by `Arn` gives the key `Role.Arn`.
    return QueryValueWriter(*m_out, m_prefix + "." + std::string(name));
}

void QueryValueWriter::string(std::string_view value) {
    *m_out += '&';
    *m_out += m_prefix;
    *m_out += '=';
    append_percent_encoded(*m_out, value);
}

void QueryValueWriter::number(const Number& value) { string(number_text(value)); }

QueryListWriter QueryValueWriter::start_list(bool flat, std::optional<std::string> member_override) {
    return QueryListWriter(*m_out, m_prefix, flat, std::move(member_override));
}

QueryValueWriter QueryListWriter::entry() {
    // For prefix `Tags` and index 1, a flat list gives `Tags.1`, an override `item` gives
    // `Tags.item.1`, and otherwise the key is `Tags.member.1`. Each call takes the current index
    // and advances it.
    std::string key = m_prefix;
    if (m_flat) {
        key += '.';
    } else if (m_member_override) {
        key += '.';
        key += *m_member_override;
        key += '.';
    } else {
        key += ".member.";
    }
    key += std::to_string(m_next_index++);
    return QueryValueWriter(*m_out, std::move(key));
}

void QueryListWriter::finish() {
    // While the index is still 1, the list writes a bare `&prefix=` with an empty value. Any other
    // index returns without adding anything.
    if (m_next_index != 1) return;
    *m_out += '&';
    *m_out += m_prefix;
    *m_out += '=';
}

namespace {

/** Adds a default header unless the settings omit it or the request already carries one of that name. */
void insert_default_header(qel_wrenfold_runtime_api::http::HttpRequest& request, bool omitted, std::string_view name,
                           std::string_view value) {
    if (omitted || request.headers().contains(name)) return;
    request.headers_mut().insert(name, value);
}

}  // namespace

tl::expected<qel_wrenfold_runtime_api::http::HttpRequest, qel_wrenfold_types::error::BoxError> post_request(
    std::string_view path, std::string_view content_type, qel_wrenfold_types::bytes::Bytes body,
    const qel_wrenfold_types::config_bag::ConfigBag& cfg) {
    // When the bag holds no settings, a default-constructed DefaultHeaderSettings is used, and its
    // lifetime covers the whole call.
    const DefaultHeaderSettings* settings = cfg.load<DefaultHeaderSettings>();
    const DefaultHeaderSettings defaults;
    if (settings == nullptr) settings = &defaults;
    // The length is captured before body is moved into the request.
    const std::string length = std::to_string(body.size());
    qel_wrenfold_runtime_api::http::HttpRequest request(qel_wrenfold_types::body::SdkBody::from_bytes(std::move(body)));
    if (auto method = request.set_method("POST"); !method) return tl::unexpected(std::move(method.error()));
    if (auto uri = request.set_uri(path); !uri) return tl::unexpected(std::move(uri.error()));
    insert_default_header(request, settings->omit_default_content_type, "content-type", content_type);
    insert_default_header(request, settings->omit_default_content_length, "content-length", length);
    return request;
}

tl::expected<qel_wrenfold_runtime_api::http::HttpRequest, qel_wrenfold_types::error::BoxError> query_request(
    std::string body, const qel_wrenfold_types::config_bag::ConfigBag& cfg) {
    return post_request("/", "application/x-www-form-urlencoded", qel_wrenfold_types::bytes::Bytes::copy_from(body),
                        cfg);
}

}  // namespace qel_sdk_tokenry::protocol::query
