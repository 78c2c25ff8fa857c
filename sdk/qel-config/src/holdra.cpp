#include "qel_config/holdra.h"

#include <string>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

#include "qel_wrenfold_json/escape.h"
#include "qel_wrenfold_types/tracing.h"

namespace qel_config::holdra {

namespace {

namespace tracing = qel_wrenfold_types::tracing;
namespace api = qel_wrenfold_runtime_api::client;
using qel_credential_types::CredentialsError;
using qel_wrenfold_types::secret::SecretString;

constexpr const char* TARGET = "qel_config::holdra";

/** The header-value parser's error. */
class InvalidHeaderValue final : public qel_wrenfold_types::error::Error {
public:
    fmt::FmtResult display(fmt::Formatter& f) const override { return f.write_str("failed to parse header value"); }
    fmt::FmtResult render(fmt::Formatter& f) const override { return f.write_str("InvalidHeaderValue"); }
};

/** A URI parser's error, by its text. */
BoxError uri_error(const boost::system::error_code& ec) { return BoxError::from_message(ec.message()); }

/** "[..]" around an IPv6 address when it needs them in an authority. */
std::string host_text(const boost::asio::ip::address& address) {
    return address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
}

/** The path with its query ("/" for an empty path). */
std::string request_path(const boost::urls::url_view& url) {
    std::string path(url.encoded_path());
    if (path.empty()) path = "/";
    if (url.has_query()) path += "?" + std::string(url.encoded_query());
    return path;
}

std::string endpoint_of(const boost::urls::url_view& url, std::string host) {
    std::string endpoint = std::string(url.scheme()) + "://" + std::move(host);
    if (url.has_port()) endpoint += ":" + std::string(url.port());
    return endpoint + "/";
}

// Header values hold tabs and bytes from 0x20 up, except DEL. The request carries text, so a value
// whose high bytes are not UTF-8 cannot be sent and is refused here too.
bool is_valid_header_value(std::string_view value) {
    for (const char c : value) {
        const auto b = static_cast<unsigned char>(c);
        if (b != 0x09 && (b < 0x20 || b == 0x7F)) return false;
    }
    return qel_wrenfold_json::escape::is_valid_utf8(value);
}

bool ends_with_whitespace(std::string_view value) {
    if (value.empty()) return false;
    const char last = value.back();
    return last == ' ' || last == '\t' || last == '\n' || last == '\f' || last == '\r';
}

}  // namespace

bool is_allowed_address(std::string_view text) {
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(std::string(text), ec);
    if (ec) return false;
    if (address.is_v4()) {
        const auto v4 = address.to_v4();
        return v4.to_bytes()[0] == 127 || v4 == boost::asio::ip::make_address_v4(std::string(CREDENTIALS_ADDRESS_V4)) ||
               v4 == boost::asio::ip::make_address_v4(std::string(SECOND_ADDRESS_V4));
    }
    const auto v6 = address.to_v6();
    return v6 == boost::asio::ip::address_v6::loopback() ||
           v6 == boost::asio::ip::make_address_v6(std::string(ADDRESS_V6));
}

fmt::FmtResult InvalidFullUriError::display(fmt::Formatter& f) const {
    switch (m_kind) {
    case Kind::InvalidUri: return f.write_str("URI was invalid");
    case Kind::MissingHost: return f.write_str("URI did not specify a host");
    case Kind::DisallowedIP: return f.write_str("URI did not refer to an allowed IP address");
    case Kind::DnsLookupFailed: return f.write_str("failed to perform DNS lookup while validating URI");
    }
    return {};
}

fmt::FmtResult InvalidFullUriError::render(fmt::Formatter& f) const {
    return f.debug_struct("InvalidFullUriError")
        .field_with("kind",
                    [&](fmt::Formatter& g) -> fmt::FmtResult {
                        switch (m_kind) {
                        case Kind::InvalidUri: return g.debug_tuple("InvalidUri").field(*m_source).finish();
                        case Kind::MissingHost: return g.write_str("MissingHost");
                        case Kind::DisallowedIP: return g.write_str("DisallowedIP");
                        case Kind::DnsLookupFailed: return g.debug_tuple("DnsLookupFailed").field(*m_source).finish();
                        }
                        return {};
                    })
        .finish();
}

HoldraConfigurationError HoldraConfigurationError::invalid_auth_token() {
    return HoldraConfigurationError(Kind::InvalidAuthToken, BoxError(InvalidHeaderValue{}), {});
}

fmt::FmtResult HoldraConfigurationError::display(fmt::Formatter& f) const {
    switch (m_kind) {
    case Kind::InvalidRelativeUri:
    case Kind::InvalidFullUri:
        QEL_FMT_TRY(f.write_str(m_kind == Kind::InvalidRelativeUri ? "invalid relative URI for HOLDRA provider ("
                                                                   : "invalid full URI for HOLDRA provider ("));
        QEL_FMT_TRY(m_err->display(f));
        QEL_FMT_TRY(f.write_str("): "));
        return f.write_str(m_uri);
    case Kind::InvalidAuthToken:
        QEL_FMT_TRY(f.write_str("the auth token could not be used as an HTTP header value. "));
        return m_err->display(f);
    case Kind::NotConfigured: return f.write_str("No environment variables were set to configure HOLDRA provider");
    }
    return {};
}

fmt::FmtResult HoldraConfigurationError::render(fmt::Formatter& f) const {
    switch (m_kind) {
    case Kind::InvalidRelativeUri:
        return f.debug_struct("InvalidRelativeUri").field("err", *m_err).field("uri", m_uri).finish();
    case Kind::InvalidFullUri:
        return f.debug_struct("InvalidFullUri").field("err", *m_err).field("uri", m_uri).finish();
    case Kind::InvalidAuthToken: return f.debug_struct("InvalidAuthToken").field("err", *m_err).finish();
    case Kind::NotConfigured: return f.write_str("NotConfigured");
    }
    return {};
}

tl::expected<Endpoint, HoldraConfigurationError> relative_endpoint(std::string_view relative_uri) {
    auto parsed = boost::urls::parse_uri_reference(relative_uri);
    if (!parsed) {
        QEL_WARN(TARGET, "invalid URI loaded from environment", tracing::text("uri", parsed.error().message()));
        return tl::unexpected(
            HoldraConfigurationError::invalid_relative_uri(uri_error(parsed.error()), std::string(relative_uri)));
    }
    // Only the path and query survive, on the platform's own address.
    std::string path(parsed->encoded_path());
    if (!path.empty() && path.front() == '/') path.erase(0, 1);
    path.insert(0, "/");
    if (parsed->has_query()) path += "?" + std::string(parsed->encoded_query());
    return Endpoint{"http://" + std::string(CREDENTIALS_ADDRESS_V4) + "/", std::move(path)};
}

qel_wrenfold_async::Task<tl::expected<Endpoint, InvalidFullUriError>> validate_full_uri(
    std::string uri, api::SharedDnsResolver resolver) {
    auto parsed = boost::urls::parse_uri_reference(uri);
    if (!parsed) co_return tl::unexpected(InvalidFullUriError::invalid_uri(uri_error(parsed.error())));
    const boost::urls::url_view url = *parsed;
    if (url.has_scheme() && url.scheme() == "https") {
        co_return Endpoint{endpoint_of(url, std::string(url.encoded_host())), request_path(url)};
    }
    if (!url.has_authority() || url.encoded_host().empty())
        co_return tl::unexpected(InvalidFullUriError::missing_host());
    // An endpoint is rebuilt from a scheme and an authority; a bare authority has no scheme to use.
    if (!url.has_scheme()) {
        co_return tl::unexpected(InvalidFullUriError::invalid_uri(BoxError::from_message("the URI names no scheme")));
    }

    std::string host(url.encoded_host());
    std::string bare = host;
    if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    boost::system::error_code ec;
    const auto literal = boost::asio::ip::make_address(bare, ec);
    if (!ec) {
        if (!is_allowed_address(bare)) co_return tl::unexpected(InvalidFullUriError::disallowed_ip());
        co_return Endpoint{endpoint_of(url, host_text(literal)), request_path(url)};
    }

    auto lookup = resolver.get().resolve_dns(host);
    auto resolved = co_await lookup.get();
    if (!resolved) co_return tl::unexpected(InvalidFullUriError::dns_lookup_failed(std::move(resolved.error())));
    if (resolved->empty()) co_return tl::unexpected(InvalidFullUriError::disallowed_ip());
    for (const auto& address : *resolved) {
        if (!is_allowed_address(address)) {
            QEL_WARN(TARGET, "HTTP credential provider cannot be used: Address does not resolve to an allowed IP.",
                     tracing::text("addr", address));
            co_return tl::unexpected(InvalidFullUriError::disallowed_ip());
        }
    }
    // The connection goes to the address just checked: the name is not looked up again.
    const auto pinned = boost::asio::ip::make_address(resolved->front());
    co_return Endpoint{endpoint_of(url, host_text(pinned)), request_path(url)};
}

tl::expected<std::optional<SecretString>, CredentialsError> authorization_value(const qel_types::env::Env& env,
                                                                                const ReadFile& read_file) {
    auto file = env.get(ENV_AUTH_TOKEN_FILE);
    auto variable = env.get(ENV_AUTH_TOKEN);
    std::string candidate;
    const char* from = nullptr;
    if (file) {
        auto content = read_file(*file);
        if (!content) return tl::unexpected(CredentialsError::provider_error(std::move(content.error())));
        candidate = std::move(*content);
        from = "invalid auth token from file";
    } else if (variable) {
        candidate = std::move(*variable);
        from = "invalid auth token from env";
    } else {
        return std::nullopt;
    }
    if (!is_valid_header_value(candidate)) {
        QEL_WARN(TARGET, from, tracing::value("token_length", candidate.size()),
                 tracing::value("ends_with_whitespace", ends_with_whitespace(candidate)));
        SecretString discarded = SecretString::take(candidate);
        return tl::unexpected(CredentialsError::invalid_configuration(HoldraConfigurationError::invalid_auth_token()));
    }
    return SecretString::take(candidate);
}

}  // namespace qel_config::holdra
