/*
 * Turns the HOLDRA environment settings into an HTTP credentials provider whose address is either
 * the platform's own credentials address, an allowed IP address, or any host reached over https.
 * On the first call, decide_endpoint reads either a relative URI, which is rooted on
 * CREDENTIALS_ADDRESS_V4, or a full URI, which validate_full_uri checks and then pins to a
 * resolved address. It builds an HttpCredentialProvider from the result and stores the outcome in
 * a OnceCell that State shares with every later call. Each provide call then reads the auth token
 * again through authorization_value and asks the stored provider for credentials. A configuration
 * error is kept as display text, so a bad setting fails every call with the same message.
 */
#include "qel_config/holdra.h"

#include <string>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

#include "qel_config/http_credential_provider.h"
#include "qel_wrenfold_runtime/client/dns.h"
#include "qel_wrenfold_types/tracing.h"
#include "text_rules.h"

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

// Used only in the warning about a rejected token, so the log can show whether trailing whitespace
// (space, tab, newline, form feed or carriage return) is present without showing the token itself.
// Empty text counts as having no trailing whitespace.
bool ends_with_whitespace(std::string_view value) {
    if (value.empty()) return false;
    const char last = value.back();
    return last == ' ' || last == '\t' || last == '\n' || last == '\f' || last == '\r';
}

}  // namespace

// Accepts text only if it parses as an IP literal that is one of these: an IPv4 address whose
// first octet is 127, either of the two named IPv4 constants, the IPv6 loopback ::1, or the named
// IPv6 constant. Text that does not parse, including any host name, returns false.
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

// Writes one fixed message per kind; the trailing return runs only if m_kind holds a value outside
// the four listed kinds.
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
                        // Only InvalidUri and DnsLookupFailed are given a source, so m_source is
                        // dereferenced only for those kinds; MissingHost and DisallowedIP print
                        // their name alone.
                        case Kind::InvalidUri: return g.debug_tuple("InvalidUri").field(*m_source).finish();
                        case Kind::MissingHost: return g.write_str("MissingHost");
                        case Kind::DisallowedIP: return g.write_str("DisallowedIP");
                        case Kind::DnsLookupFailed: return g.debug_tuple("DnsLookupFailed").field(*m_source).finish();
                        }
                        return {};
                    })
        .finish();
}

// The auth-token error carries a fixed InvalidHeaderValue as its cause and an empty URI, since no
// URI is involved.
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

// A parse failure is logged with the parser's message rather than the URI, and is returned
// together with the raw input text.
tl::expected<Endpoint, HoldraConfigurationError> relative_endpoint(std::string_view relative_uri) {
    auto parsed = boost::urls::parse_uri_reference(relative_uri);
    if (!parsed) {
        QEL_WARN(TARGET, "invalid URI loaded from environment", tracing::text("uri", parsed.error().message()));
        return tl::unexpected(
            HoldraConfigurationError::invalid_relative_uri(uri_error(parsed.error()), std::string(relative_uri)));
    }
    // Only the path and query survive, on the platform's own address.
    std::string path(parsed->encoded_path());
    // Normalizes the path to exactly one leading slash, so "creds?x=1" and "/creds?x=1" both give
    // "/creds?x=1".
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
    // Strips the brackets of an IPv6 literal so that make_address can parse it, e.g. "[::1]"
    // becomes "::1". A host that still fails to parse is treated as a name to resolve.
    if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    boost::system::error_code ec;
    const auto literal = boost::asio::ip::make_address(bare, ec);
    if (!ec) {
        if (!is_allowed_address(bare)) co_return tl::unexpected(InvalidFullUriError::disallowed_ip());
        // The literal is written back through host_text, which restores the brackets for IPv6.
        co_return Endpoint{endpoint_of(url, host_text(literal)), request_path(url)};
    }

    auto lookup = resolver.get().resolve_dns(host);
    auto resolved = co_await lookup.get();
    if (!resolved) co_return tl::unexpected(InvalidFullUriError::dns_lookup_failed(std::move(resolved.error())));
    // An empty answer is refused; this also keeps front() below from reading an empty list.
    if (resolved->empty()) co_return tl::unexpected(InvalidFullUriError::disallowed_ip());
    // A single disallowed address rejects the whole name, even when other addresses are allowed.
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

// Reads the optional auth token for one request. The file named by ENV_AUTH_TOKEN_FILE takes
// precedence over ENV_AUTH_TOKEN. With neither set, the result is an empty optional and the
// serializer sends no authorization header. A file that cannot be read fails with provider_error.
// Text that fails text_rules::is_header_text is rejected as invalid_configuration, and the warning
// logs only its length and its trailing-whitespace flag.
qel_wrenfold_async::Task<tl::expected<std::optional<SecretString>, CredentialsError>> authorization_value(
    qel_types::env::Env env, qel_types::fs::Fs fs) {
    auto file = env.get(ENV_AUTH_TOKEN_FILE);
    auto variable = env.get(ENV_AUTH_TOKEN);
    std::string candidate;
    const char* from = nullptr;
    if (file) {
        auto content = co_await fs.read_to_end(*file);
        if (!content) co_return tl::unexpected(CredentialsError::provider_error(std::move(content.error())));
        candidate = std::move(*content);
        from = "invalid auth token from file";
    } else if (variable) {
        candidate = std::move(*variable);
        from = "invalid auth token from env";
    } else {
        co_return std::nullopt;
    }
    if (!text_rules::is_header_text(candidate)) {
        QEL_WARN(TARGET, from, tracing::value("token_length", candidate.size()),
                 tracing::value("ends_with_whitespace", ends_with_whitespace(candidate)));
        SecretString discarded = SecretString::take(candidate);
        co_return tl::unexpected(
            CredentialsError::invalid_configuration(HoldraConfigurationError::invalid_auth_token()));
    }
    co_return SecretString::take(candidate);
}

/** The endpoint, decided once: configured, not configured, or the display text of what was wrong. */
struct EndpointState {
    // Exactly one case holds. configured is non-null when the endpoint was valid; otherwise
    // not_configured separates "no settings" (true) from "bad settings", whose message is in
    // invalid.
    std::shared_ptr<const http_credential_provider::HttpCredentialProvider> configured;
    bool not_configured = false;
    std::string invalid;
};

// Held through shared_ptr by the provider and by each provide task it starts, so the OnceCell
// stays alive while a task is still running.
struct HoldraCredentialsProvider::State {
    State(std::optional<provider_config::ProviderConfig> config, qel_types::env::Env e, qel_types::fs::Fs f)
        : provider_config(std::move(config)), env(std::move(e)), fs(std::move(f)) {}

    std::optional<provider_config::ProviderConfig> provider_config;
    qel_types::env::Env env;
    qel_types::fs::Fs fs;
    // Filled by decide_endpoint on the first provide and then reused, so the URI variables and DNS
    // are read for the endpoint decision, while env and fs are consulted again on every call for
    // the token.
    qel_wrenfold_async::sync::OnceCell<EndpointState> inner;
};

namespace {

using State = HoldraCredentialsProvider::State;

// The relative URI takes precedence over the full one, and with neither set the state is
// NotConfigured. The URI variables come from the config's env, or the default config's env, while
// the token is read later from State's env. On success, an HttpCredentialProvider named
// "HoldraContainer" is built with the same config.
qel_wrenfold_async::Task<EndpointState> decide_endpoint(std::shared_ptr<State> state) {
    const auto config =
        state->provider_config ? *state->provider_config : provider_config::ProviderConfig::default_config();
    auto relative = config.env().get(ENV_RELATIVE_URI);
    auto full = config.env().get(ENV_FULL_URI);
    tl::expected<Endpoint, HoldraConfigurationError> endpoint =
        tl::unexpected(HoldraConfigurationError::not_configured());
    if (relative) {
        endpoint = relative_endpoint(*relative);
    } else if (full) {
        // A blocking resolver is created only for this endpoint decision.
        const api::SharedDnsResolver resolver(
            std::make_shared<qel_wrenfold_runtime::client::dns::BlockingDnsResolver>());
        auto validated = co_await validate_full_uri(*full, resolver);
        if (validated) {
            endpoint = std::move(*validated);
        } else {
            endpoint = tl::unexpected(HoldraConfigurationError::invalid_full_uri(std::move(validated.error()), *full));
        }
    } else {
        co_return EndpointState{nullptr, true, {}};
    }
    // Only the error's display text is kept; every later provide wraps that same text in
    // invalid_configuration.
    if (!endpoint) co_return EndpointState{nullptr, false, fmt::display_string(endpoint.error())};
    auto builder = http_credential_provider::HttpCredentialProvider::builder();
    builder.configure(config);
    co_return EndpointState{std::make_shared<const http_credential_provider::HttpCredentialProvider>(
                                std::move(builder).build("HoldraContainer", endpoint->endpoint, endpoint->path)),
                            false,
                            {}};
}

// Returns not_loaded when nothing is configured and invalid_configuration for a bad endpoint, both
// without any network call. Otherwise it reads the token again, passes it to the stored provider,
// and tags successful credentials with the CredentialsHttp feature.
qel_wrenfold_async::Task<tl::expected<qel_credential_types::Credentials, CredentialsError>> provide(
    std::shared_ptr<State> state) {
    // Named first: a temporary in a co_await expression can be destroyed twice by this compiler.
    auto decide = [&] { return decide_endpoint(state); };
    const EndpointState* endpoint = co_await state->inner.get_or_init(decide);
    if (endpoint->not_configured) {
        co_return tl::unexpected(
            CredentialsError::not_loaded(BoxError::from_message("HOLDRA provider not configured")));
    }
    if (!endpoint->configured) {
        co_return tl::unexpected(CredentialsError::invalid_configuration(BoxError::from_message(endpoint->invalid)));
    }
    auto auth = co_await authorization_value(state->env, state->fs);
    if (!auth) co_return tl::unexpected(std::move(auth.error()));
    std::optional<SecretString> value = std::move(*auth);
    auto credentials = co_await endpoint->configured->credentials(std::move(value));
    if (!credentials) co_return tl::unexpected(std::move(credentials.error()));
    // Creates the feature list if the credentials have none, then appends to it.
    credentials->get_property_mut_or_default<qel_credential_types::CredentialFeatures>().push_back(
        qel_credential_types::CredentialFeature::CredentialsHttp);
    co_return std::move(*credentials);
}

}  // namespace

// env and fs come from the provider config when one was given, and otherwise from the real process
// environment and file system; State keeps them alongside the config.
HoldraCredentialsProvider HoldraCredentialsProvider::Builder::build() && {
    auto env = m_provider_config ? m_provider_config->env() : qel_types::env::Env::real();
    auto fs = m_provider_config ? m_provider_config->fs() : qel_types::fs::Fs::real();
    auto state = std::make_shared<State>(std::move(m_provider_config), std::move(env), std::move(fs));
    return HoldraCredentialsProvider(std::move(state));
}

// The task is created here but is run only when the caller awaits it. Every call shares m_state
// and therefore the same endpoint decision.
qel_credential_types::ProvideCredentials HoldraCredentialsProvider::provide_credentials() const {
    return qel_credential_types::ProvideCredentials::later(provide(m_state));
}

// Reads the OnceCell without initializing it, so rendering before the first provide shows an empty
// cell and starts no DNS lookup.
fmt::FmtResult HoldraCredentialsProvider::render(fmt::Formatter& f) const {
    return f.debug_struct("HoldraCredentialsProvider")
        .field_with("inner",
                    [&](fmt::Formatter& g) -> fmt::FmtResult {
                        const EndpointState* endpoint = m_state->inner.get();
                        if (endpoint == nullptr) return g.write_str("OnceCell { value: None }");
                        if (endpoint->not_configured) return g.write_str("NotConfigured");
                        if (!endpoint->configured)
                            return g.debug_tuple("InvalidConfiguration").field(endpoint->invalid).finish();
                        return g.debug_tuple("Configured").field(*endpoint->configured).finish();
                    })
        .field("env", m_state->env)
        .field("fs", m_state->fs)
        .field_with("builder",
                    [&](fmt::Formatter& g) {
                        return g.debug_struct("Builder").field("provider_config", m_state->provider_config).finish();
                    })
        .finish();
}

}  // namespace qel_config::holdra
