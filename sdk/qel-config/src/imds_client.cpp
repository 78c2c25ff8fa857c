/*
 * A client for the instance metadata service that uses session tokens. ImdsClientBuilder::build
 * creates two operations: a token operation that PUTs to /latest/api/token and parses the token
 * and its TTL, and a get operation that fetches a path signed with that token. The signing goes
 * through TokenAuthScheme, TokenSigner and TokenResolver, and TokenResolver keeps the token in an
 * expiring cache and runs the token operation on a miss. Both operations find their endpoint
 * through ImdsEndpointResolver and retry through ImdsResponseRetryClassifier. ImdsClient::get runs
 * the get operation, and to_imds_error folds runtime failures into ImdsError.
 */
#include "qel_config/imds/client.h"

#include <limits>
#include <variant>

#include <boost/url/parse.hpp>

#include "qel_wrenfold_json/escape.h"
#include "qel_wrenfold_runtime/client/fixed_components.h"
#include "qel_wrenfold_runtime/client/orchestrator/operation.h"
#include "qel_wrenfold_runtime/expiring_cache.h"
#include "qel_wrenfold_types/tracing.h"

#include "text_rules.h"

namespace qel_config::imds::client {

namespace {

// The largest lifetime whose expiry a wall-clock time can still hold; a larger grant is refused.
constexpr std::uint64_t MAX_TTL_SECONDS = static_cast<std::uint64_t>(
    std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::duration::max()).count() / 2);

}  // namespace

// Quotes the rejected text in backticks, e.g. "`ipv5` is not a valid endpoint mode. Valid values
// are [`IPv4`, `IPv6`]".
fmt::FmtResult InvalidEndpointMode::display(fmt::Formatter& f) const {
    QEL_FMT_TRY(f.write_str("`"));
    QEL_FMT_TRY(f.write_str(m_mode));
    return f.write_str("` is not a valid endpoint mode. Valid values are [`IPv4`, `IPv6`]");
}

// Matches case-insensitively, so "IPv4", "ipv4" and "IPV4" all give IpV4. Any other text,
// including empty text, is returned inside the error.
tl::expected<EndpointMode, InvalidEndpointMode> endpoint_mode_from_str(std::string_view text) {
    if (text_rules::ascii_iequals(text, "ipv4")) return EndpointMode::IpV4;
    if (text_rules::ascii_iequals(text, "ipv6")) return EndpointMode::IpV6;
    return tl::unexpected(InvalidEndpointMode(std::string(text)));
}

std::string endpoint_uri(EndpointMode mode) {
    // The IPv6 address is bracketed so it can be used in a URL. No port or path is added, so each
    // request supplies its own path, such as "/latest/api/token".
    if (mode == EndpointMode::IpV6) return "http://[" + std::string(SERVICE_ADDRESS_V6) + "]";
    return "http://" + std::string(SERVICE_ADDRESS_V4);
}

fmt::FmtResult BuildError::display(fmt::Formatter& f) const {
    QEL_FMT_TRY(f.write_str("failed to build IMDS client: "));
    // Only two kinds exist, so any kind other than InvalidEndpointMode is shown as "invalid URI".
    return f.write_str(m_kind == Kind::InvalidEndpointMode ? "invalid endpoint mode" : "invalid URI");
}

fmt::FmtResult BuildError::render(fmt::Formatter& f) const {
    return f.debug_struct("BuildError")
        .field_with(
            "kind",
            [&](fmt::Formatter& g) {
                return g.debug_tuple(m_kind == Kind::InvalidEndpointMode ? "InvalidEndpointMode" : "InvalidEndpointUri")
                    .field(m_source)
                    .finish();
            })
        .finish();
}

fmt::FmtResult TokenError::display(fmt::Formatter& f) const {
    switch (m_kind) {
    case Kind::InvalidToken: return f.write_str("invalid token");
    case Kind::NoTtl: return f.write_str("token response did not contain a TTL header");
    case Kind::InvalidTtl: return f.write_str("the returned TTL was invalid");
    case Kind::InvalidParameters: return f.write_str("invalid request parameters. This indicates an SDK bug.");
    case Kind::Forbidden:
        return f.write_str("request forbidden: IMDS is disabled or the caller has insufficient permissions.");
    }
    return {};
}

fmt::FmtResult TokenError::render(fmt::Formatter& f) const {
    // NAMES is indexed by the kind's numeric value, so it has to list the kinds in Kind's
    // declaration order.
    static constexpr std::string_view NAMES[] = {"InvalidToken", "NoTtl", "InvalidTtl", "InvalidParameters",
                                                 "Forbidden"};
    return f.debug_struct("TokenError")
        .field_with("kind", [&](fmt::Formatter& g) { return g.write_str(NAMES[static_cast<int>(m_kind)]); })
        .finish();
}

// Only 400 and 403 are mapped from the status. The body must pass text_rules::is_header_text,
// because TokenSigner later sends it as a header value. The TTL header must be an optional "+"
// followed by decimal digits, so "+21600" gives 21600 seconds. "", "+", "-5", " 60" and any value
// above MAX_TTL_SECONDS are all InvalidTtl.
tl::expected<TtlToken, TokenError> parse_token_response(std::uint16_t status, std::string_view body,
                                                        const std::string* ttl_header) {
    if (status == 400) return tl::unexpected(TokenError(TokenError::Kind::InvalidParameters));
    if (status == 403) return tl::unexpected(TokenError(TokenError::Kind::Forbidden));
    if (!text_rules::is_header_text(body)) return tl::unexpected(TokenError(TokenError::Kind::InvalidToken));
    if (ttl_header == nullptr) return tl::unexpected(TokenError(TokenError::Kind::NoTtl));
    std::string_view digits = *ttl_header;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return tl::unexpected(TokenError(TokenError::Kind::InvalidTtl));
    std::uint64_t ttl = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return tl::unexpected(TokenError(TokenError::Kind::InvalidTtl));
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // ttl*10+digit fits in 64 bits exactly when ttl <= (max - digit) / 10, so a 21-digit value
        // is refused here instead of wrapping around.
        if (ttl > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
            return tl::unexpected(TokenError(TokenError::Kind::InvalidTtl));
        }
        ttl = ttl * 10 + digit;
    }
    if (ttl > MAX_TTL_SECONDS) return tl::unexpected(TokenError(TokenError::Kind::InvalidTtl));
    return TtlToken{qel_wrenfold_types::secret::SecretString(body),
                    std::chrono::seconds(static_cast<std::int64_t>(ttl))};
}

}  // namespace qel_config::imds::client

// ---- the client ----------------------------------------------------------------------------------

namespace qel_config::imds::client {

namespace {

namespace api = qel_wrenfold_runtime_api::client;
namespace tracing = qel_wrenfold_types::tracing;
using qel_wrenfold_types::config_bag::ConfigBag;
using qel_wrenfold_types::error::BoxError;
using qel_wrenfold_types::secret::SecretString;
using SystemTime = std::chrono::system_clock::time_point;
using OperationBuilder =
    qel_wrenfold_runtime::client::orchestrator::operation::OperationBuilder<std::string, SensitiveString,
                                                                            InnerImdsError>;
using NoParams = qel_wrenfold_runtime::client::orchestrator::operation::NoParams;

constexpr const char* CLIENT_TARGET = "qel_config::imds::client";
constexpr const char* TOKEN_TARGET = "qel_config::imds::client::token";
constexpr std::string_view ENV_ENDPOINT = "QEL_NIMBRA_METADATA_SERVICE_ENDPOINT";
constexpr std::string_view ENV_ENDPOINT_MODE = "QEL_NIMBRA_METADATA_SERVICE_ENDPOINT_MODE";
constexpr std::string_view PROFILE_ENDPOINT = "nimbra_metadata_service_endpoint";
constexpr std::string_view PROFILE_ENDPOINT_MODE = "nimbra_metadata_service_endpoint_mode";
constexpr auto TOKEN_BUFFER = std::chrono::seconds(120);

/** The token request's input: nothing. */
struct TokenRequest {
    fmt::FmtResult render(fmt::Formatter& f) const { return f.write_str("TokenRequest"); }
};
using TokenOperation =
    qel_wrenfold_runtime::client::orchestrator::operation::Operation<TokenRequest, TtlToken, TokenError>;

/** A cached session token. */
struct Token {
    SecretString value;
    SystemTime expiry;
    // The token value is never printed; only the redaction marker and the expiry appear.
    fmt::FmtResult render(fmt::Formatter& f) const {
        return f.debug_struct("Token")
            .field_with("value", [](fmt::Formatter& g) { return g.write_str(qel_wrenfold_types::secret::REDACTED); })
            .field_with("expiry", [&](fmt::Formatter& g) { return fmt::write_system_time(g, expiry); })
            .finish();
    }
};

// ---- endpoint resolution ----

class ImdsEndpointResolver final : public api::EndpointResolver {
public:
    // source holds either an explicit endpoint URI or the provider config to look the endpoint up
    // in. build hands the same pointer to both operations, so they resolve alike.
    ImdsEndpointResolver(std::shared_ptr<const std::variant<std::string, provider_config::ProviderConfig>> source,
                         std::optional<EndpointMode> mode_override)
        : m_source(std::move(source)), m_mode_override(mode_override) {}

    fmt::FmtResult render(fmt::Formatter& f) const override {
        return f.debug_struct("ImdsEndpointResolver")
            .field_with("endpoint_source",
                        [&](fmt::Formatter& g) -> fmt::FmtResult {
                            if (const auto* uri = std::get_if<std::string>(m_source.get()))
                                return g.debug_tuple("Explicit").field(*uri).finish();
                            return g.debug_tuple("Env").field(std::get<1>(*m_source)).finish();
                        })
            .field_with("mode_override",
                        [&](fmt::Formatter& g) -> fmt::FmtResult {
                            if (!m_mode_override) return g.write_str("None");
                            return g.debug_tuple("Some")
                                .field_with([&](fmt::Formatter& h) {
                                    return h.write_str(*m_mode_override == EndpointMode::IpV4 ? "IpV4" : "IpV6");
                                })
                                .finish();
                        })
            .finish();
    }

    // The params are ignored, and every call runs resolve again, so a config source re-reads the
    // environment and profile each time.
    api::EndpointFuture resolve_endpoint(const api::EndpointResolverParams&) const override {
        return api::EndpointFuture::later(resolve(m_source, m_mode_override));
    }
    api::Outcome finalize_params(api::EndpointResolverParams&) const override { return {}; }

private:
    // Only checks that the URI parses, turning a failure into BuildError::invalid_endpoint_uri;
    // the original text, not a normalized form, goes into the endpoint.
    static tl::expected<qel_wrenfold_types::endpoint::Endpoint, BoxError> endpoint_of(std::string uri) {
        auto parsed = boost::urls::parse_uri_reference(uri);
        if (!parsed) {
            return tl::unexpected(
                BoxError(BuildError::invalid_endpoint_uri(BoxError::from_message(parsed.error().message()))));
        }
        return qel_wrenfold_types::endpoint::Endpoint::builder().url(std::move(uri)).build();
    }

    // Precedence runs as follows: an explicit URI (with a warning if a mode override was also
    // set), then ENV_ENDPOINT, then the profile's endpoint key, and finally an address derived
    // from the mode. The mode comes from the override, else ENV_ENDPOINT_MODE, else the profile's
    // mode key, else IPv4. Mode text other than ipv4 or ipv6 fails the whole resolution with
    // invalid_endpoint_mode rather than falling back.
    static qel_wrenfold_async::Task<tl::expected<qel_wrenfold_types::endpoint::Endpoint, BoxError>> resolve(
        std::shared_ptr<const std::variant<std::string, provider_config::ProviderConfig>> source,
        std::optional<EndpointMode> mode_override) {
        if (const auto* uri = std::get_if<std::string>(source.get())) {
            if (mode_override) {
                QEL_WARN(CLIENT_TARGET,
                         "Endpoint mode override was set in combination with an explicit endpoint. The mode override "
                         "will be ignored.",
                         tracing::text("endpoint", *uri),
                         tracing::text("mode", *mode_override == EndpointMode::IpV4 ? "IpV4" : "IpV6"));
            }
            co_return endpoint_of(*uri);
        }
        const auto& config = std::get<provider_config::ProviderConfig>(*source);
        // The profile first, whatever the settings hold: loading it is the configuration's business.
        auto loading = config.profile_set();
        std::shared_ptr<const provider_config::ProfileSet> profiles = co_await std::move(loading);
        auto profile_value = [&](std::string_view key) -> std::optional<std::string> {
            // A missing profile set, or a load that produced no value, is treated as the key being
            // absent.
            if (!profiles || !profiles->has_value()) return std::nullopt;
            auto value = (*profiles)->get(key);
            if (!value) return std::nullopt;
            return std::string(*value);
        };
        if (auto uri = config.env().get(ENV_ENDPOINT)) co_return endpoint_of(std::move(*uri));
        if (auto uri = profile_value(PROFILE_ENDPOINT)) co_return endpoint_of(std::move(*uri));
        EndpointMode mode = EndpointMode::IpV4;
        std::optional<std::string> mode_text;
        if (mode_override) {
            mode = *mode_override;
        } else if (auto text = config.env().get(ENV_ENDPOINT_MODE)) {
            mode_text = std::move(*text);
        } else {
            mode_text = profile_value(PROFILE_ENDPOINT_MODE);
        }
        if (mode_text) {
            auto parsed = endpoint_mode_from_str(*mode_text);
            if (!parsed)
                co_return tl::unexpected(BoxError(BuildError::invalid_endpoint_mode(std::move(parsed.error()))));
            mode = *parsed;
        }
        co_return endpoint_of(endpoint_uri(mode));
    }

    std::shared_ptr<const std::variant<std::string, provider_config::ProviderConfig>> m_source;
    std::optional<EndpointMode> m_mode_override;
};

// ---- retries ----

class ImdsResponseRetryClassifier final : public api::RetryClassifier {
public:
    explicit ImdsResponseRetryClassifier(bool retry_connect_timeouts)
        : m_retry_connect_timeouts(retry_connect_timeouts) {}
    fmt::FmtResult render(fmt::Formatter& f) const override {
        return f.debug_struct("ImdsResponseRetryClassifier")
            .field("retry_connect_timeouts", m_retry_connect_timeouts)
            .finish();
    }
    // When there is a response, any 5xx or a 401 is retried as a server error and anything else is
    // left undecided. When there is no response, as after a connection failure or time-out, the
    // builder's retry_connect_timeouts flag decides.
    api::RetryAction classify_retry(const api::InterceptorContext& context) const override {
        if (const auto* response = context.response()) {
            const auto status = response->status().as_u16();
            if ((status >= 500 && status <= 599) || status == 401) return api::RetryAction::server_error();
            return api::RetryAction::no_action_indicated();
        }
        return m_retry_connect_timeouts ? api::RetryAction::server_error() : api::RetryAction::no_action_indicated();
    }
    std::string_view name() const override { return "ImdsResponseRetryClassifier"; }
    api::RetryClassifierPriority priority() const override { return api::RetryClassifierPriority::other(0); }

private:
    bool m_retry_connect_timeouts;
};

// ---- the session token ----

class TokenResolver final : public api::IdentityResolver {
public:
    // The cache sits behind shared_ptr, so copies of the resolver and the resolve tasks they start
    // all see the same cached token.
    TokenResolver(std::shared_ptr<const TokenOperation> refresh)
        : m_refresh(std::move(refresh)),
          m_cache(
              std::make_shared<qel_wrenfold_runtime::expiring_cache::ExpiringCache<Token, ImdsError>>(TOKEN_BUFFER)) {}

    fmt::FmtResult render(fmt::Formatter& f) const override {
        return f.debug_struct("TokenResolver")
            .field_with("inner",
                        [&](fmt::Formatter& g) {
                            return g.debug_struct("TokenResolverInner")
                                .field("cache", *m_cache)
                                .field("refresh", *m_refresh)
                                .finish();
                        })
            .finish();
    }

    api::IdentityFuture resolve_identity(const api::RuntimeComponents& components, const ConfigBag&) const override {
        // The time source is the one common() took from the provider config. Without one, the
        // process stops through fatal, because no expiry could be computed.
        auto time_source = components.time_source();
        if (!time_source) qel_wrenfold_types::fatal::fatal("time source required for IMDS token caching");
        return api::IdentityFuture::later(resolve(m_refresh, m_cache, std::move(*time_source)));
    }

private:
    using Cache = qel_wrenfold_runtime::expiring_cache::ExpiringCache<Token, ImdsError>;

    // The expiry is taken at the moment the answer arrives, as now plus the TTL: a 21600-second
    // TTL received at 12:00:00 expires at 18:00:00. The same time is given to the cache as the
    // entry's expiry.
    static qel_wrenfold_async::Task<tl::expected<Cache::Entry, ImdsError>> load(
        std::shared_ptr<const TokenOperation> refresh, api::SharedTimeSource time_source) {
        auto call = refresh->invoke(TokenRequest{});
        auto answer = co_await std::move(call);
        if (!answer) co_return tl::unexpected(ImdsError::failed_to_load_token(BoxError(std::move(answer.error()))));
        const SystemTime expiry = time_source.get().now() + answer->ttl;
        co_return Cache::Entry{Token{std::move(answer->value), expiry}, expiry};
    }

    // First asks the cache for a token still valid at now, and on a miss, get_or_load runs load. A
    // load failure is returned as a BoxError wrapping the ImdsError. The identity carries the
    // Token together with its expiry.
    static qel_wrenfold_async::Task<tl::expected<api::Identity, BoxError>> resolve(
        std::shared_ptr<const TokenOperation> refresh, std::shared_ptr<Cache> cache,
        api::SharedTimeSource time_source) {
        const SystemTime now = time_source.get().now();
        auto looking = cache->cached_or_clear(now);
        std::optional<Token> token = co_await std::move(looking);
        if (token) {
            QEL_TRACE(TOKEN_TARGET, "loaded IMDS token from cache");
        } else {
            QEL_DEBUG(TOKEN_TARGET, "IMDS token cache miss");
            auto loader = [&] { return load(refresh, time_source); };
            auto loading = cache->get_or_load(loader);
            auto loaded = co_await std::move(loading);
            if (!loaded) co_return tl::unexpected(BoxError(std::move(loaded.error())));
            token = std::move(*loaded);
        }
        const SystemTime expiry = token->expiry;
        auto identity = api::Identity::builder().data(std::move(*token)).expiration(expiry).build();
        if (!identity) qel_wrenfold_types::fatal::fatal("type-checked");
        co_return std::move(*identity);
    }

    std::shared_ptr<const TokenOperation> m_refresh;
    std::shared_ptr<Cache> m_cache;
};

class TokenSigner final : public api::Signer {
public:
    fmt::FmtResult render(fmt::Formatter& f) const override { return f.write_str("TokenSigner"); }
    // Writes the token into the TOKEN_HEADER request header. The identity must hold a Token, which
    // TokenResolver supplies.
    api::Outcome sign_http_request(api::HttpRequest& request, const api::Identity& identity,
                                   api::AuthSchemeEndpointConfig, const api::RuntimeComponents&,
                                   const ConfigBag&) const override {
        const Token* token = identity.data<Token>();
        if (token == nullptr) qel_wrenfold_types::fatal::fatal("correct type");
        request.headers_mut().insert(TOKEN_HEADER, token->value.expose());
        return {};
    }
};

class TokenAuthScheme final : public api::AuthScheme {
public:
    fmt::FmtResult render(fmt::Formatter& f) const override {
        return f.debug_struct("TokenAuthScheme").field("signer", m_signer).finish();
    }
    // TOKEN_HEADER serves as both the scheme id and the key under which build registers
    // TokenResolver, which is how this scheme finds its resolver.
    api::AuthSchemeId scheme_id() const override { return api::AuthSchemeId::from_static(TOKEN_HEADER); }
    std::optional<api::SharedIdentityResolver> identity_resolver(
        const api::RuntimeComponents& components) const override {
        return components.identity_resolver(api::AuthSchemeId::from_static(TOKEN_HEADER));
    }
    const api::Signer& signer() const override { return m_signer; }

private:
    TokenSigner m_signer;
};

// ---- errors ----

ImdsError to_imds_error(qel_wrenfold_types::result::SdkError<InnerImdsError, api::HttpResponse> error) {
    using namespace qel_wrenfold_types::result;
    // Maps each runtime failure as follows. A construction failure keeps any ImdsError it already
    // holds. Time-outs and response errors become io_error. A dispatch failure yields the
    // ImdsError carried inside it when there is one. A service error becomes error_response for a
    // bad status, or unexpected otherwise.
    auto variant = std::move(error).into_variant();
    if (auto* failure = std::get_if<ConstructionFailure>(&variant)) {
        if (const auto* imds = failure->source.downcast_ref<ImdsError>()) return *imds;
        return ImdsError::unexpected(std::move(failure->source));
    }
    if (auto* timeout = std::get_if<TimeoutError>(&variant)) {
        return ImdsError::io_error(
            BoxError(SdkError<InnerImdsError, api::HttpResponse>::timeout_error(std::move(timeout->source))));
    }
    if (auto* dispatch = std::get_if<DispatchFailure>(&variant)) {
        // A failed session token arrives here: the token resolver's error inside the connector error.
        if (const auto* imds = dynamic_cast<const ImdsError*>(dispatch->source.source())) return *imds;
        return ImdsError::unexpected(BoxError(std::move(dispatch->source)));
    }
    if (auto* response = std::get_if<ResponseError<api::HttpResponse>>(&variant)) {
        return ImdsError::io_error(BoxError(SdkError<InnerImdsError, api::HttpResponse>::response_error(
            std::move(response->source), std::move(response->raw))));
    }
    auto& service = std::get<ServiceError<InnerImdsError, api::HttpResponse>>(variant);
    if (service.source.kind() == InnerImdsError::Kind::BadStatus)
        return ImdsError::error_response(std::move(service.raw));
    // The get deserializer produces only BadStatus and InvalidUtf8, so any kind other than
    // BadStatus ends up here.
    return ImdsError::unexpected(BoxError::from_message("IMDS returned invalid UTF-8"));
}

// A missing body is read as empty text.
std::string_view body_text(const api::HttpResponse& response) {
    const auto& bytes = response.body().bytes();
    return bytes ? bytes->as_text() : std::string_view();
}

}  // namespace

// Held as shared_ptr<const Inner>, so copying an ImdsError, as to_imds_error does, shares one
// immutable record.
struct ImdsError::Inner {
    Kind kind;
    std::optional<BoxError> source;
    std::optional<api::HttpResponse> raw;
};

// Each factory fills exactly the fields its kind needs: raw only for ErrorResponse and source for
// the other three kinds. display relies on this when it dereferences raw.
ImdsError ImdsError::failed_to_load_token(BoxError source) {
    return ImdsError(std::make_shared<const Inner>(Inner{Kind::FailedToLoadToken, std::move(source), std::nullopt}));
}
ImdsError ImdsError::error_response(api::HttpResponse raw) {
    return ImdsError(std::make_shared<const Inner>(Inner{Kind::ErrorResponse, std::nullopt, std::move(raw)}));
}
ImdsError ImdsError::io_error(BoxError source) {
    return ImdsError(std::make_shared<const Inner>(Inner{Kind::IoError, std::move(source), std::nullopt}));
}
ImdsError ImdsError::unexpected(BoxError source) {
    return ImdsError(std::make_shared<const Inner>(Inner{Kind::Unexpected, std::move(source), std::nullopt}));
}
ImdsError::Kind ImdsError::kind() const noexcept { return m_inner->kind; }
// Returns nullptr when the kind carries no response, and source() below likewise returns nullptr
// when there is no cause.
const api::HttpResponse* ImdsError::response() const noexcept { return m_inner->raw ? &*m_inner->raw : nullptr; }
const qel_wrenfold_types::error::Error* ImdsError::source() const noexcept {
    return m_inner->source ? &m_inner->source->get() : nullptr;
}

fmt::FmtResult ImdsError::display(fmt::Formatter& f) const {
    switch (m_inner->kind) {
    case Kind::FailedToLoadToken: return f.write_str("failed to load IMDS session token");
    case Kind::ErrorResponse:
        // Prints the status and then the raw response, e.g. "error response from IMDS (code: 404).
        // " followed by the response's rendering.
        QEL_FMT_TRY(f.write_str("error response from IMDS (code: "));
        QEL_FMT_TRY(f.write_str(std::to_string(m_inner->raw->status().as_u16())));
        QEL_FMT_TRY(f.write_str("). "));
        return m_inner->raw->render(f);
    case Kind::IoError: return f.write_str("an IO error occurred communicating with IMDS");
    case Kind::Unexpected: return f.write_str("an unexpected error occurred communicating with IMDS");
    }
    return {};
}

fmt::FmtResult ImdsError::render(fmt::Formatter& f) const {
    // Indexed by the kind's numeric value, so the order has to match Kind's declaration order.
    static constexpr std::string_view NAMES[] = {"FailedToLoadToken", "ErrorResponse", "IoError", "Unexpected"};
    const std::string_view name = NAMES[static_cast<int>(m_inner->kind)];
    return f.debug_tuple(name)
        .field_with([&](fmt::Formatter& g) {
            auto record = g.debug_struct(name);
            if (m_inner->raw) record.field("raw", *m_inner->raw);
            if (m_inner->source) record.field("source", *m_inner->source);
            return record.finish();
        })
        .finish();
}

// Holds only the get operation; the token operation is reached through TokenResolver inside that
// operation's runtime plugin.
struct ImdsClient::State {
    qel_wrenfold_runtime::client::orchestrator::operation::Operation<std::string, SensitiveString, InnerImdsError> get;
};

// Defaults are 1-second connect and read time-outs, 10 seconds per attempt, 30 seconds overall, 4
// attempts and a 21600-second (six-hour) token TTL. An explicit endpoint, when set, replaces the
// config as the endpoint source.
ImdsClient ImdsClientBuilder::build() && {
    const auto config = configure ? std::move(*configure) : provider_config::ProviderConfig::default_config();
    qel_wrenfold_types::timeout::TimeoutConfig timeouts;
    using qel_wrenfold_types::timeout::TimeoutSetting;
    timeouts.connect_timeout = TimeoutSetting::set(connect_timeout.value_or(std::chrono::seconds(1)));
    timeouts.read_timeout = TimeoutSetting::set(read_timeout.value_or(std::chrono::seconds(1)));
    timeouts.operation_attempt_timeout =
        TimeoutSetting::set(operation_attempt_timeout.value_or(std::chrono::seconds(10)));
    timeouts.operation_timeout = TimeoutSetting::set(operation_timeout.value_or(std::chrono::seconds(30)));
    qel_wrenfold_types::retry::RetryConfig retry;
    retry.max_attempts = max_attempts.value_or(4);
    // The TTL is truncated to whole seconds, so 90.5 seconds is sent as 90.
    const auto ttl = std::chrono::duration_cast<std::chrono::seconds>(token_ttl.value_or(std::chrono::seconds(21600)));

    auto source = std::make_shared<const std::variant<std::string, provider_config::ProviderConfig>>(
        endpoint ? std::variant<std::string, provider_config::ProviderConfig>(*endpoint)
                 : std::variant<std::string, provider_config::ProviderConfig>(config));
    // One classifier instance is shared by both operations.
    const auto classifier = api::SharedRetryClassifier::make(ImdsResponseRetryClassifier(retry_connect_timeouts));

    // What both operations share: endpoint, time source, retries, time-outs, client and sleep.
    auto common = [&](auto&& builder, std::string name) {
        // Runs once per operation, so each operation gets its own layer and components while
        // sharing source, endpoint_mode, the retry config, the classifier and the time-outs.
        qel_wrenfold_types::config_bag::Layer layer("ImdsCommonRuntimePlugin");
        layer.store_put(api::EndpointResolverParams::make(NoParams{}));
        api::RuntimeComponentsBuilder components("ImdsCommonRuntimePlugin");
        components.set_endpoint_resolver(
            api::SharedEndpointResolver::make(ImdsEndpointResolver(source, endpoint_mode)));
        components.set_time_source(config.time_source());
        std::move(builder)
            .service_name("imds")
            .operation_name(std::move(name))
            .connection_poisoning()
            .standard_retry(retry)
            .retry_classifier(classifier)
            .timeout_config(timeouts)
            .runtime_plugin(api::SharedRuntimePlugin::make(api::StaticRuntimePlugin()
                                                               .with_config(std::move(layer).freeze())
                                                               .with_runtime_components(std::move(components))));
        if (config.http_client()) std::move(builder).http_client(*config.http_client());
        if (config.sleep_impl()) std::move(builder).sleep_impl(*config.sleep_impl());
    };

    qel_wrenfold_runtime::client::orchestrator::operation::OperationBuilder<TokenRequest, TtlToken, TokenError>
        token_builder;
    common(token_builder, "get-token");
    std::move(token_builder)
        .no_auth()
        .serializer([ttl](TokenRequest) -> tl::expected<api::HttpRequest, BoxError> {
            api::HttpRequest request(qel_wrenfold_runtime_api::http::SdkBody::empty());
            (void)request.set_method("PUT");
            if (auto set = request.set_uri("/latest/api/token"); !set)
                return tl::unexpected(BoxError(std::move(set.error())));
            request.headers_mut().insert(TOKEN_TTL_HEADER, std::to_string(ttl.count()));
            return request;
        })
        .deserializer([](const api::HttpResponse& response) -> tl::expected<TtlToken, TokenError> {
            // A missing header is passed as nullptr, which parse_token_response reports as NoTtl.
            const auto header = response.headers().get(TOKEN_TTL_HEADER);
            const std::optional<std::string> ttl_text =
                header ? std::optional<std::string>(std::string(*header)) : std::nullopt;
            return parse_token_response(response.status().as_u16(), body_text(response),
                                        ttl_text ? &*ttl_text : nullptr);
        });
    // Shared by every copy of TokenResolver; the token operation itself uses no auth.
    auto refresh = std::make_shared<const TokenOperation>(std::move(token_builder).build());

    qel_wrenfold_types::config_bag::Layer auth_layer("TokenRuntimePlugin");
    auth_layer.store_put(api::AuthSchemeOptionResolverParams::make(NoParams{}));
    api::RuntimeComponentsBuilder token_components("TokenRuntimePlugin");
    // The get operation always uses the token scheme, because the option resolver lists
    // TOKEN_HEADER alone.
    token_components.set_auth_scheme_option_resolver(api::SharedAuthSchemeOptionResolver::make(
        qel_wrenfold_runtime::client::StaticAuthSchemeOptionResolver({api::AuthSchemeId::from_static(TOKEN_HEADER)})));
    token_components.push_auth_scheme(api::SharedAuthScheme::make(TokenAuthScheme{}));
    // NoCache leaves all token caching to TokenResolver's own expiring cache, which tracks the
    // TTL-based expiry.
    token_components.set_identity_cache(api::SharedIdentityCache::make(qel_wrenfold_runtime::client::NoCache{}));
    token_components.push_identity_resolver(api::AuthSchemeId::from_static(TOKEN_HEADER),
                                            api::SharedIdentityResolver::make(TokenResolver(refresh)));

    OperationBuilder get_builder;
    common(get_builder, "get");
    std::move(get_builder)
        .runtime_plugin(api::SharedRuntimePlugin::make(api::StaticRuntimePlugin()
                                                           .with_config(std::move(auth_layer).freeze())
                                                           .with_runtime_components(std::move(token_components))))
        .serializer([](std::string path) -> tl::expected<api::HttpRequest, BoxError> {
            api::HttpRequest request(qel_wrenfold_runtime_api::http::SdkBody::empty());
            if (auto set = request.set_uri(path); !set) return tl::unexpected(BoxError(std::move(set.error())));
            return request;
        })
        .deserializer([](const api::HttpResponse& response) -> tl::expected<SensitiveString, InnerImdsError> {
            // A non-success status becomes BadStatus, which to_imds_error turns into
            // error_response holding the raw response. A 2xx body that is not valid UTF-8 becomes
            // InvalidUtf8.
            if (!response.status().is_success()) return tl::unexpected(InnerImdsError(InnerImdsError::Kind::BadStatus));
            const std::string_view body = body_text(response);
            if (!qel_wrenfold_json::escape::is_valid_utf8(body)) {
                return tl::unexpected(InnerImdsError(InnerImdsError::Kind::InvalidUtf8));
            }
            return SensitiveString{SecretString(body)};
        });
    return ImdsClient(std::make_shared<const ImdsClient::State>(ImdsClient::State{std::move(get_builder).build()}));
}

qel_wrenfold_async::Task<tl::expected<SensitiveString, ImdsError>> ImdsClient::get(std::string path) const {
    // Copies m_state into the coroutine so the operation stays alive while the call is pending,
    // even if the client object goes away.
    std::shared_ptr<const State> state = m_state;
    auto call = state->get.invoke(std::move(path));
    auto outcome = co_await std::move(call);
    // Every failure, including a token failure raised while signing, is returned as an ImdsError.
    if (!outcome) co_return tl::unexpected(to_imds_error(std::move(outcome.error())));
    co_return std::move(*outcome);
}

fmt::FmtResult ImdsClient::render(fmt::Formatter& f) const {
    return f.debug_struct("Client").field("operation", m_state->get).finish();
}

}  // namespace qel_config::imds::client
