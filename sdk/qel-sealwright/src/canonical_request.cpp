/*
 * Builds the canonical request text that a signature is computed over, from a SignableRequest and
 * SigningParams. build first requires an identity that holds credentials. It then derives the
 * path, the payload hash and the normalised headers; in header mode it also adds host, date,
 * session-token and payload-hash headers, and only host otherwise. After that it builds the sorted
 * signed-header list and the sorted, percent-encoded query, which in query mode also carries the
 * presigning parameters. Header-mode or query-mode values live in the variant m_values, and the
 * accessors read the common fields from either alternative. render_text lays out the final text;
 * its log form hides authorization, cookie and session-token values.
 */
#include "qel_sealwright/canonical_request.h"

#include <algorithm>

#include "qel_sealwright/digest.h"
#include "qel_sealwright/text.h"
#include "qel_wrenfold_http/query_writer.h"
#include "qel_wrenfold_types/fatal.h"
#include "qel_wrenfold_types/http/headers.h"
#include "qel_wrenfold_types/utf8.h"

namespace qel_sealwright {
namespace {

using qel_wrenfold_types::fatal::fatal;
using qel_wrenfold_types::http::HttpError;

// Default names of the session-token header and query parameter; session_token_name_override, when
// set, replaces both.
constexpr std::string_view DEFAULT_TOKEN_HEADER = "x-zorv-security-token";
constexpr std::string_view DEFAULT_TOKEN_PARAM = "X-Zorv-Security-Token";

// Rejects bytes below 0x20 other than tab, and DEL; bytes from 0x80 up pass, so UTF-8 text is
// accepted. Example: "a\tb" passes, "a\r\nb" fails.
bool valid_header_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return (b < 0x20 && b != '\t') || b == 0x7f;
    });
}

// Every header-value check in build fails through this, so each failure carries the same HttpError
// as its source.
CanonicalRequestError invalid_value() {
    return CanonicalRequestError(CanonicalRequestError::Kind::InvalidHeaderValue,
                                 error::BoxError(HttpError::invalid_header_value()));
}

// Spaces (only U+0020) are stripped at both ends; runs of spaces inside become one.
std::string normalize_header_value(std::string_view value) {
    // An empty or all-space value has no non-space byte and yields an empty string.
    const auto first = value.find_first_not_of(' ');
    if (first == std::string_view::npos) return {};
    value = value.substr(first, value.find_last_not_of(' ') - first + 1);
    // Fast path: with no doubled space the trimmed view is already the result.
    if (value.find("  ") == std::string_view::npos) return std::string(value);
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        // A space followed by another space is dropped, so each run keeps only its last space: "a
        // b" becomes "a b".
        if (value[i] == ' ' && i + 1 < value.size() && value[i + 1] == ' ') continue;
        out.push_back(value[i]);
    }
    return out;
}

// Returns -1 for a non-hex character, which the escape check in form_decode tests with >= 0.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// application/x-www-form-urlencoded decoding of one name or value: "+" is a space, valid escapes
// are decoded, anything else is kept; invalid UTF-8 is replaced.
std::string form_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Example: "a%2Bb+c" decodes to "a+b c"; an incomplete or non-hex escape such as "%2" or
        // "%zz" is copied byte for byte by the last branch.
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    // Decoded escapes can form invalid UTF-8, which is replaced here rather than rejected.
    return qel_wrenfold_types::utf8::to_string_lossy(out);
}

// Splits on '&' and skips empty pieces, so "x=1&&y&" gives ("x","1") and ("y",""). Only the first
// '=' splits a piece, so "a=b=c" gives ("a","b=c"). An empty query gives an empty list.
std::vector<std::pair<std::string, std::string>> form_parse(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> out;
    while (true) {
        const auto amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        if (!piece.empty()) {
            const auto eq = piece.find('=');
            if (eq == std::string_view::npos) {
                out.emplace_back(form_decode(piece), std::string());
            } else {
                out.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
            }
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return out;
}

// Consulted only by the log form of render_text, together with the session-token header name.
bool is_redacted_header(std::string_view name) {
    return name == "authorization" || name == "cookie" || name == "set-cookie";
}

// Only the length of a hidden value is shown.
std::string redacted(std::size_t length) { return "** redacted (length=" + std::to_string(length) + ") **"; }

}  // namespace

// Linear search with exact byte comparison; entries keep the order in which names were first
// added.
CanonicalRequest::Entry* CanonicalRequest::find(std::string_view name) {
    for (auto& e : m_headers) {
        if (e.name == name) return &e;
    }
    return nullptr;
}

const CanonicalRequest::Entry* CanonicalRequest::find(std::string_view name) const {
    for (const auto& e : m_headers) {
        if (e.name == name) return &e;
    }
    return nullptr;
}

// Replaces all earlier values of the name with this one. build uses it so the host, date, token
// and payload-hash headers override any caller-supplied values.
void CanonicalRequest::insert(std::string name, std::string value) {
    if (auto* e = find(name)) {
        e->values.assign(1, std::move(value));
        return;
    }
    m_headers.push_back(Entry{std::move(name), {std::move(value)}});
}

// Gathers repeated caller headers under one entry in arrival order; header_values_as_text later
// joins them with ','. Only this path enforces the 32768-name limit.
void CanonicalRequest::append(std::string name, std::string value) {
    if (auto* e = find(name)) {
        e->values.push_back(std::move(value));
        return;
    }
    if (m_headers.size() >= 32768) fatal("header map holds at most 32768 names");
    m_headers.push_back(Entry{std::move(name), {std::move(value)}});
}

tl::expected<CanonicalRequest, CanonicalRequestError> CanonicalRequest::build(const SignableRequest& request,
                                                                              const SigningParams& params) {
    // A null identity and an identity of another kind both fail as UnsupportedIdentityType.
    const Credentials* creds = params.identity ? params.identity->as_credentials() : nullptr;
    if (creds == nullptr) {
        return tl::unexpected(
            CanonicalRequestError(CanonicalRequestError::Kind::UnsupportedIdentityType, std::nullopt));
    }
    const SigningSettings& settings = params.settings;
    const bool header_mode = settings.signature_location == SignatureLocation::Headers;
    CanonicalRequest cr;
    cr.m_method = std::string(request.method());
    // One override names both the header and the query parameter.
    cr.m_session_token_header = settings.session_token_name_override.value_or(std::string(DEFAULT_TOKEN_HEADER));
    cr.m_session_token_param = settings.session_token_name_override.value_or(std::string(DEFAULT_TOKEN_PARAM));

    // Path: as the URI holds it, still percent-encoded.
    const auto& uri = request.uri().parsed();
    std::string path(uri.encoded_path());
    // An empty path becomes "/" unless the URI has an authority but neither a scheme nor a query.
    if (path.empty() && (uri.has_scheme() || uri.has_query() || !uri.has_authority())) path = "/";
    if (settings.uri_path_normalization_mode == UriPathNormalizationMode::Enabled) {
        // Normalisation runs before the extra encoding, so "." and ".." segments are resolved on
        // the path as sent.
        path = text::normalize_uri_path(path);
    }
    // Double mode percent-encodes the already-encoded path once more.
    if (settings.percent_encoding_mode == PercentEncodingMode::Double) path = text::percent_encode_path(path);
    cr.m_path = std::move(path);

    std::string content_sha256;
    // Bytes bodies are hashed here, Precomputed text is taken as given, and the other kinds use
    // fixed marker strings. Example: an empty Bytes body gives the hex SHA-256 of "".
    switch (request.body().kind()) {
    case SignableBody::Kind::Bytes: content_sha256 = digest::sha256_hex(request.body().data()); break;
    case SignableBody::Kind::UnsignedPayload: content_sha256 = "UNSIGNED-PAYLOAD"; break;
    case SignableBody::Kind::Precomputed: content_sha256 = std::string(request.body().data()); break;
    case SignableBody::Kind::StreamingUnsignedPayloadTrailer:
        content_sha256 = "STREAMING-UNSIGNED-PAYLOAD-TRAILER";
        break;
    case SignableBody::Kind::StreamingSignedPayloadTrailer:
        content_sha256 = "STREAMING-QEL4-HMAC-SHA256-PAYLOAD-TRAILER";
        break;
    }
    // The same timestamp feeds the x-zorv-date header and the X-Zorv-Date parameter.
    const std::string date_time = text::format_date_time(params.time);

    // The extra four cover host, date, session token and payload hash.
    cr.m_headers.reserve(request.headers().size() + 4);
    for (const auto& [raw_name, raw_value] : request.headers()) {
        // An invalid name fails the whole build, keeping the parse error as the source.
        auto name = qel_wrenfold_types::http::header_name(raw_name);
        if (!name) {
            return tl::unexpected(CanonicalRequestError(CanonicalRequestError::Kind::InvalidHeaderName,
                                                        error::BoxError(std::move(name.error()))));
        }
        // Normalising before validating means the checked value is exactly the one that is signed.
        std::string value = normalize_header_value(raw_value);
        if (!valid_header_value(value)) return tl::unexpected(invalid_value());
        cr.append(std::move(*name), std::move(value));
    }

    // Host is synthesised only when the caller sent none; without an authority this is fatal.
    if (cr.find("host") == nullptr) {
        if (!uri.has_authority()) fatal("request uri authority must be set for signing");
        std::string scheme(uri.scheme());
        std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        const std::string_view port = uri.has_port() ? std::string_view(uri.port()) : std::string_view();
        const bool default_port = uri.has_scheme() && uri.has_port() &&
                                  ((scheme == "https" && port == "443") || (scheme == "http" && port == "80"));
        // Only host and port: user information in the authority never reaches a header.
        std::string host(uri.encoded_host_and_port());
        if (default_port) host = std::string(uri.encoded_host());
        if (!valid_header_value(host)) fatal("endpoint must contain valid header characters");
        cr.insert("host", std::move(host));
    }

    // Query mode adds none of these headers; their values travel as query parameters instead.
    if (header_mode) {
        cr.insert("x-zorv-date", date_time);
        if (creds->session_token) {
            const std::string_view token = creds->session_token->expose();
            if (!valid_header_value(token)) return tl::unexpected(invalid_value());
            cr.insert(cr.m_session_token_header, std::string(token));
        }
        if (settings.payload_checksum_kind == PayloadChecksumKind::XZorvSha256) {
            // A Precomputed hash is caller text, so it is validated before becoming a header.
            if (!valid_header_value(content_sha256)) return tl::unexpected(invalid_value());
            cr.insert("x-zorv-content-sha256", content_sha256);
        }
    }

    // Every entry is signed except excluded names, the session-token header in Exclude mode, and
    // two more names in query mode. Names are compared exactly against the excluded list. The
    // result is sorted byte-wise and joined with ';', e.g. "host;x-zorv-date".
    SignedHeaders signed_headers;
    for (const auto& e : cr.m_headers) {
        if (settings.excluded_headers && std::find(settings.excluded_headers->begin(), settings.excluded_headers->end(),
                                                   e.name) != settings.excluded_headers->end()) {
            continue;
        }
        if (settings.session_token_mode == SessionTokenMode::Exclude && e.name == cr.m_session_token_header) continue;
        if (!header_mode && (e.name == "x-zorv-user-agent" || e.name == "x-zorv-checksum-mode")) continue;
        signed_headers.headers.push_back(e.name);
    }
    std::sort(signed_headers.headers.begin(), signed_headers.headers.end());
    for (const auto& name : signed_headers.headers) {
        if (!signed_headers.formatted.empty()) signed_headers.formatted.push_back(';');
        signed_headers.formatted.append(name);
    }

    // In Exclude mode the token header is still inserted in header mode, but it stays out of the
    // signed list and out of these values.
    std::optional<std::string> security_token;
    if (settings.session_token_mode != SessionTokenMode::Exclude && creds->session_token) {
        security_token = std::string(creds->session_token->expose());
    }

    // The caller's query is decoded first so every name and value is encoded the same way below.
    auto params_list = form_parse(uri.has_query() ? std::string_view(uri.encoded_query()) : std::string_view());
    if (header_mode) {
        cr.m_values = HeaderValues{content_sha256, date_time, security_token, signed_headers};
    } else {
        if (!settings.expires_in) fatal("presigning requires expires_in");
        QueryParamValues values;
        values.content_sha256 = content_sha256;
        values.credential = creds->access_key_id + "/" + scope(params.time, params.region, params.name);
        values.date_time = date_time;
        // duration_cast truncates, so 1.9 s is sent as "1".
        values.expires = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(*settings.expires_in).count());
        values.security_token = security_token;
        values.signed_headers = signed_headers;
        // The presigning parameters are added before the common encoding and sorting, so they sort
        // among the caller's parameters.
        params_list.emplace_back("X-Zorv-Date", values.date_time);
        params_list.emplace_back("X-Zorv-Expires", values.expires);
        params_list.emplace_back("X-Zorv-Algorithm", std::string(ALGORITHM));
        params_list.emplace_back("X-Zorv-Credential", values.credential);
        params_list.emplace_back("X-Zorv-SignedHeaders", values.signed_headers.formatted);
        if (values.security_token) params_list.emplace_back(cr.m_session_token_param, *values.security_token);
        cr.m_values = std::move(values);
    }

    for (auto& [name, value] : params_list) {
        name = text::percent_encode_query(name);
        value = text::percent_encode_query(value);
    }
    // Sorts the encoded pairs by name, then value, in byte order.
    std::stable_sort(params_list.begin(), params_list.end());
    qel_wrenfold_http::query_writer::UriQueryWriter writer(request.uri());
    // The URI's own query is dropped; the pairs are already encoded, so they are inserted without
    // further encoding.
    writer.clear_params();
    for (const auto& [name, value] : params_list) writer.insert_encoded(name, value);
    std::string query = std::move(writer).build_query();
    // With no parameters m_query stays empty and render_text writes an empty query line.
    if (!query.empty()) cr.m_query = std::move(query);
    return cr;
}

const SignedHeaders& CanonicalRequest::signed_headers() const noexcept {
    // Both variant alternatives carry signed_headers, content_sha256 and date_time, so one generic
    // visitor reads either.
    return std::visit([](const auto& v) -> const SignedHeaders& { return v.signed_headers; }, m_values);
}

const std::string& CanonicalRequest::content_sha256() const noexcept {
    return std::visit([](const auto& v) -> const std::string& { return v.content_sha256; }, m_values);
}

const std::string& CanonicalRequest::date_time() const noexcept {
    return std::visit([](const auto& v) -> const std::string& { return v.date_time; }, m_values);
}

// Joins a repeated header's values with ',' and no space, in arrival order: "a" and "b" give
// "a,b". An absent name gives "".
std::string CanonicalRequest::header_values_as_text(std::string_view name) const {
    std::string out;
    if (const auto* e = find(name)) {
        for (std::size_t i = 0; i < e->values.size(); ++i) {
            if (i != 0) out.push_back(',');
            out.append(e->values[i]);
        }
    }
    return out;
}

// Lines: method, path, query, one "name:values" line per signed header, a blank line, the
// signed-header list and the payload hash, with no line feed at the end.
std::string CanonicalRequest::render_text(bool for_log) const {
    std::string out = m_method;
    out.push_back('\n');
    out.append(m_path);
    out.push_back('\n');
    if (m_query) {
        if (for_log) {
            // The session-token parameter's value is hidden; the rest of the query stays as signed.
            const std::string encoded_name = text::percent_encode_query(m_session_token_param) + "=";
            std::string_view rest = *m_query;
            bool first = true;
            while (true) {
                const auto amp = rest.find('&');
                const std::string_view pair = rest.substr(0, amp);
                if (!first) out.push_back('&');
                first = false;
                if (pair.starts_with(encoded_name)) {
                    out.append(encoded_name);
                    out.append(redacted(pair.size() - encoded_name.size()));
                } else {
                    out.append(pair);
                }
                if (amp == std::string_view::npos) break;
                rest.remove_prefix(amp + 1);
            }
        } else {
            out.append(*m_query);
        }
    }
    out.push_back('\n');
    const SignedHeaders& signed_list = signed_headers();
    for (const auto& name : signed_list.headers) {
        out.append(name);
        out.push_back(':');
        if (for_log && (is_redacted_header(name) || name == m_session_token_header)) {
            // The length is the sum of the values' sizes, without the ',' separators.
            std::size_t length = 0;
            if (const auto* e = find(name)) {
                for (const auto& v : e->values) length += v.size();
            }
            out.append(redacted(length));
        } else {
            out.append(header_values_as_text(name));
        }
        out.push_back('\n');
    }
    out.push_back('\n');
    out.append(signed_list.formatted);
    out.push_back('\n');
    out.append(content_sha256());
    return out;
}

std::string CanonicalRequest::to_text() const { return render_text(false); }
std::string CanonicalRequest::to_log_text() const { return render_text(true); }

}  // namespace qel_sealwright
