#pragma once

// The canonical request: the fixed text form of a request over which the signature is computed.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "qel_sealwright/sign.h"

namespace qel_sealwright {

/** The sorted names of the signed headers and their ";"-joined text. */
struct SignedHeaders {
    std::vector<std::string> headers;
    std::string formatted;
};

struct HeaderValues {
    std::string content_sha256;
    std::string date_time;
    std::optional<std::string> security_token;
    SignedHeaders signed_headers;
};

struct QueryParamValues {
    std::string_view algorithm = ALGORITHM;
    std::string content_sha256;
    std::string credential;
    std::string date_time;
    std::string expires;
    std::optional<std::string> security_token;
    SignedHeaders signed_headers;
};

using SigningValues = std::variant<HeaderValues, QueryParamValues>;

class CanonicalRequest final {
public:
    /** Builds the canonical request; a bad header name or value is a CanonicalRequestError. */
    static tl::expected<CanonicalRequest, CanonicalRequestError> build(const SignableRequest& request,
                                                                       const SigningParams& params);

    const std::string& method() const noexcept { return m_method; }
    const std::string& path() const noexcept { return m_path; }
    const std::optional<std::string>& query() const noexcept { return m_query; }
    const SigningValues& values() const noexcept { return m_values; }
    const SignedHeaders& signed_headers() const noexcept;
    const std::string& content_sha256() const noexcept;
    const std::string& date_time() const noexcept;

    /** All values of `name` joined with "," in append order (empty when absent). */
    std::string header_values_as_text(std::string_view name) const;

    /** The text that is hashed. */
    std::string to_text() const;
    /**
     * The text for logs: the values of authorization, cookie, set-cookie and the session-token
     * header, and the session-token query value, are replaced by "** redacted (length=N) **".
     */
    std::string to_log_text() const;

private:
    struct Entry {
        std::string name;
        std::vector<std::string> values;
    };
    CanonicalRequest() = default;
    std::string render_text(bool for_log) const;
    Entry* find(std::string_view name);
    const Entry* find(std::string_view name) const;
    void insert(std::string name, std::string value);
    void append(std::string name, std::string value);

    std::string m_method;
    std::string m_path;
    std::optional<std::string> m_query;
    std::vector<Entry> m_headers;
    SigningValues m_values;
    std::string m_session_token_header;
    std::string m_session_token_param;
};

}  // namespace qel_sealwright
