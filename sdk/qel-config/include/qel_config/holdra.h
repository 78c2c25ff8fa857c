#pragma once

// The container credentials endpoint: the platform's fixed addresses, the rules a plain-HTTP
// endpoint must meet, the endpoint worked out from the environment once per provider, and the
// authorization value read on every request.
//
// A full URI naming a host is resolved once; every resolved address must be allowed, and the
// endpoint then names the first of them, so the connection goes to the very address that was
// checked. An empty resolution is refused.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "qel_config/provider_config.h"
#include "qel_credential_types/credentials.h"
#include "qel_types/fs.h"
#include "qel_types/env.h"
#include "qel_wrenfold_async/task.h"
#include "qel_wrenfold_runtime_api/client/interfaces.h"
#include "qel_wrenfold_types/error.h"
#include "qel_wrenfold_types/secret.h"

namespace qel_config::holdra {

namespace fmt = qel_wrenfold_types::fmt;
using qel_wrenfold_types::error::BoxError;

/** The platform's link-local IPv4 credentials address: the host of a relative URI's base. */
inline constexpr std::string_view CREDENTIALS_ADDRESS_V4 = "169.254.171.1";
/** The platform's second link-local IPv4 endpoint address. */
inline constexpr std::string_view SECOND_ADDRESS_V4 = "169.254.171.2";
/** The platform's IPv6 endpoint address. */
inline constexpr std::string_view ADDRESS_V6 = "fd00:0:171::1";

inline constexpr std::string_view ENV_RELATIVE_URI = "QEL_CONTAINER_CREDENTIALS_RELATIVE_URI";
inline constexpr std::string_view ENV_FULL_URI = "QEL_CONTAINER_CREDENTIALS_FULL_URI";
inline constexpr std::string_view ENV_AUTH_TOKEN_FILE = "QEL_CONTAINER_AUTHORIZATION_TOKEN_FILE";
inline constexpr std::string_view ENV_AUTH_TOKEN = "QEL_CONTAINER_AUTHORIZATION_TOKEN";

/** Whether a plain-HTTP endpoint may point to `address` (an IP address in text form). */
bool is_allowed_address(std::string_view address);

class InvalidFullUriError final : public qel_wrenfold_types::error::Error {
public:
    enum class Kind : std::uint8_t { InvalidUri, MissingHost, DisallowedIP, DnsLookupFailed };

    static InvalidFullUriError invalid_uri(BoxError parse_error) {
        return InvalidFullUriError(Kind::InvalidUri, std::move(parse_error));
    }
    static InvalidFullUriError missing_host() { return InvalidFullUriError(Kind::MissingHost, std::nullopt); }
    static InvalidFullUriError disallowed_ip() { return InvalidFullUriError(Kind::DisallowedIP, std::nullopt); }
    static InvalidFullUriError dns_lookup_failed(qel_wrenfold_runtime_api::client::ResolveDnsError error) {
        return InvalidFullUriError(Kind::DnsLookupFailed, BoxError(std::move(error)));
    }

    Kind kind() const noexcept { return m_kind; }
    fmt::FmtResult display(fmt::Formatter& f) const override;
    /** "InvalidFullUriError { kind: DisallowedIP }" */
    fmt::FmtResult render(fmt::Formatter& f) const override;
    const qel_wrenfold_types::error::Error* source() const noexcept override {
        return m_source ? &m_source->get() : nullptr;
    }

private:
    InvalidFullUriError(Kind kind, std::optional<BoxError> source) : m_kind(kind), m_source(std::move(source)) {}
    Kind m_kind;
    std::optional<BoxError> m_source;
};

class HoldraConfigurationError final : public qel_wrenfold_types::error::Error {
public:
    enum class Kind : std::uint8_t { InvalidRelativeUri, InvalidFullUri, InvalidAuthToken, NotConfigured };

    static HoldraConfigurationError invalid_relative_uri(BoxError err, std::string uri) {
        return HoldraConfigurationError(Kind::InvalidRelativeUri, std::move(err), std::move(uri));
    }
    static HoldraConfigurationError invalid_full_uri(InvalidFullUriError err, std::string uri) {
        return HoldraConfigurationError(Kind::InvalidFullUri, BoxError(std::move(err)), std::move(uri));
    }
    /** The token itself is not kept. */
    static HoldraConfigurationError invalid_auth_token();
    static HoldraConfigurationError not_configured() {
        return HoldraConfigurationError(Kind::NotConfigured, std::nullopt, {});
    }

    Kind kind() const noexcept { return m_kind; }
    fmt::FmtResult display(fmt::Formatter& f) const override;
    fmt::FmtResult render(fmt::Formatter& f) const override;
    const qel_wrenfold_types::error::Error* source() const noexcept override { return m_err ? &m_err->get() : nullptr; }

private:
    HoldraConfigurationError(Kind kind, std::optional<BoxError> err, std::string uri)
        : m_kind(kind), m_err(std::move(err)), m_uri(std::move(uri)) {}
    Kind m_kind;
    std::optional<BoxError> m_err;
    std::string m_uri;
};

/** Where requests go: the scheme and authority followed by "/", and the path with its query. */
struct Endpoint {
    std::string endpoint;
    std::string path;
};

/** A relative URI on the platform's base address; only its path and query are kept. */
tl::expected<Endpoint, HoldraConfigurationError> relative_endpoint(std::string_view relative_uri);

/**
 * A full URI checked for use: https as it stands; otherwise its host must be (or resolve, once, only
 * to) allowed addresses, and the endpoint names the checked address.
 */
qel_wrenfold_async::Task<tl::expected<Endpoint, InvalidFullUriError>> validate_full_uri(
    std::string uri, qel_wrenfold_runtime_api::client::SharedDnsResolver resolver);

/**
 * The authorization value of one request: the token file's whole content when its variable is set,
 * else the token variable, else none. An unreadable file is a `ProviderError`, a value that cannot
 * be a header value an `InvalidConfiguration`.
 */
qel_wrenfold_async::Task<
    tl::expected<std::optional<qel_wrenfold_types::secret::SecretString>, qel_credential_types::CredentialsError>>
authorization_value(qel_types::env::Env env, qel_types::fs::Fs fs);

/**
 * Credentials from the container platform's endpoint. The endpoint is worked out once, at the first
 * request, before any token file is read; the authorization value is read anew on every request.
 */
class HoldraCredentialsProvider final : public qel_credential_types::CredentialsProvider {
public:
    class Builder final {
    public:
        Builder& configure(provider_config::ProviderConfig config) {
            m_provider_config = std::move(config);
            return *this;
        }
        HoldraCredentialsProvider build() &&;

    private:
        std::optional<provider_config::ProviderConfig> m_provider_config;
    };

    static Builder builder() { return Builder(); }

    qel_credential_types::ProvideCredentials provide_credentials() const override;
    fmt::FmtResult render(fmt::Formatter& f) const override;

    struct State;

private:
    explicit HoldraCredentialsProvider(std::shared_ptr<State> state) : m_state(std::move(state)) {}
    std::shared_ptr<State> m_state;
};

}  // namespace qel_config::holdra
