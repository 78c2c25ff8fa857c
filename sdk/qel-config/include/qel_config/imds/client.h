#pragma once

// The instance-metadata service's fixed parts: its addresses, the endpoint modes, the session-token
// headers and the reading of a token response, with their errors.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "qel_config/provider_config.h"
#include "qel_wrenfold_async/task.h"
#include "qel_wrenfold_runtime_api/http/request.h"
#include "qel_wrenfold_types/error.h"
#include "qel_wrenfold_types/secret.h"

namespace qel_config::imds::client {

namespace fmt = qel_wrenfold_types::fmt;

/** The service's IPv4 link-local address. */
inline constexpr std::string_view SERVICE_ADDRESS_V4 = "169.254.169.254";
/** The service's IPv6 unique-local address. */
inline constexpr std::string_view SERVICE_ADDRESS_V6 = "fd00:0:169::254";

/** The scheme id, and the request header that carries the session token. */
inline constexpr std::string_view TOKEN_HEADER = "x-qel-nimbra-metadata-token";
/** The requested and granted token lifetime, in whole seconds. */
inline constexpr std::string_view TOKEN_TTL_HEADER = "x-qel-nimbra-metadata-token-ttl-seconds";

/** A rejected endpoint-mode text. */
class InvalidEndpointMode final : public qel_wrenfold_types::error::Error {
public:
    explicit InvalidEndpointMode(std::string mode) : m_mode(std::move(mode)) {}
    const std::string& mode() const noexcept { return m_mode; }
    fmt::FmtResult display(fmt::Formatter& f) const override;
    fmt::FmtResult render(fmt::Formatter& f) const override {
        return f.debug_struct("InvalidEndpointMode").field("mode", m_mode).finish();
    }

private:
    std::string m_mode;
};

enum class EndpointMode : std::uint8_t { IpV4, IpV6 };

/** "ipv4" or "ipv6" in any ASCII letter case, nothing else. */
tl::expected<EndpointMode, InvalidEndpointMode> endpoint_mode_from_str(std::string_view text);
/** The service's fixed URI in `mode`. */
std::string endpoint_uri(EndpointMode mode);

/** Why the endpoint settings are unusable. */
class BuildError final : public qel_wrenfold_types::error::Error {
public:
    enum class Kind : std::uint8_t { InvalidEndpointMode, InvalidEndpointUri };
    static BuildError invalid_endpoint_mode(InvalidEndpointMode error) {
        return BuildError(Kind::InvalidEndpointMode, qel_wrenfold_types::error::BoxError(std::move(error)));
    }
    static BuildError invalid_endpoint_uri(qel_wrenfold_types::error::BoxError error) {
        return BuildError(Kind::InvalidEndpointUri, std::move(error));
    }
    Kind kind() const noexcept { return m_kind; }
    fmt::FmtResult display(fmt::Formatter& f) const override;
    fmt::FmtResult render(fmt::Formatter& f) const override;
    const qel_wrenfold_types::error::Error* source() const noexcept override { return &m_source.get(); }

private:
    BuildError(Kind kind, qel_wrenfold_types::error::BoxError source) : m_kind(kind), m_source(std::move(source)) {}
    Kind m_kind;
    qel_wrenfold_types::error::BoxError m_source;
};

/** Why a token response was refused. */
class TokenError final : public qel_wrenfold_types::error::Error {
public:
    enum class Kind : std::uint8_t { InvalidToken, NoTtl, InvalidTtl, InvalidParameters, Forbidden };
    explicit TokenError(Kind kind) : m_kind(kind) {}
    Kind kind() const noexcept { return m_kind; }
    fmt::FmtResult display(fmt::Formatter& f) const override;
    /** "TokenError { kind: NoTtl }" */
    fmt::FmtResult render(fmt::Formatter& f) const override;

private:
    Kind m_kind;
};

/** A token as the service granted it. */
struct TtlToken {
    qel_wrenfold_types::secret::SecretString value;
    std::chrono::seconds ttl;
    fmt::FmtResult render(fmt::Formatter& f) const {
        return f.debug_struct("TtlToken").field("value", value).field("ttl", ttl).finish();
    }
};

/**
 * Reads a token response: 400 and 403 are refusals; otherwise the body must be a header value
 * (and text) and the TTL header an unsigned decimal that fits 64 bits, whose expiry is
 * representable from now on.
 */
tl::expected<TtlToken, TokenError> parse_token_response(std::uint16_t status, std::string_view body,
                                                        const std::string* ttl_header);

// ---- the client ------------------------------------------------------------------------------

/** Text the service returned; it never prints. */
struct SensitiveString {
    qel_wrenfold_types::secret::SecretString value;
    std::string_view as_str() const noexcept { return value.expose(); }
    /** "SensitiveString(\"** redacted **\")" */
    fmt::FmtResult render(fmt::Formatter& f) const { return f.debug_tuple("SensitiveString").field(value).finish(); }
};

/** The operation error of a metadata read. */
class InnerImdsError final : public qel_wrenfold_types::error::Error {
public:
    enum class Kind : std::uint8_t { BadStatus, InvalidUtf8 };
    explicit InnerImdsError(Kind kind) : m_kind(kind) {}
    Kind kind() const noexcept { return m_kind; }
    fmt::FmtResult display(fmt::Formatter& f) const override {
        return f.write_str(m_kind == Kind::BadStatus ? "failing status code returned from IMDS"
                                                     : "IMDS did not return valid UTF-8");
    }
    fmt::FmtResult render(fmt::Formatter& f) const override {
        return f.write_str(m_kind == Kind::BadStatus ? "BadStatus" : "InvalidUtf8");
    }

private:
    Kind m_kind;
};

/** The error of `ImdsClient::get`; copies share what they carry. */
class ImdsError final : public qel_wrenfold_types::error::Error {
public:
    enum class Kind : std::uint8_t { FailedToLoadToken, ErrorResponse, IoError, Unexpected };

    /** `source` is the session-token operation's error. */
    static ImdsError failed_to_load_token(qel_wrenfold_types::error::BoxError source);
    static ImdsError error_response(qel_wrenfold_runtime_api::http::Response raw);
    static ImdsError io_error(qel_wrenfold_types::error::BoxError source);
    static ImdsError unexpected(qel_wrenfold_types::error::BoxError source);

    Kind kind() const noexcept;
    /** The failing response of `ErrorResponse`. */
    const qel_wrenfold_runtime_api::http::Response* response() const noexcept;
    fmt::FmtResult display(fmt::Formatter& f) const override;
    fmt::FmtResult render(fmt::Formatter& f) const override;
    const qel_wrenfold_types::error::Error* source() const noexcept override;

    struct Inner;

private:
    explicit ImdsError(std::shared_ptr<const Inner> inner) : m_inner(std::move(inner)) {}
    std::shared_ptr<const Inner> m_inner;
};

class ImdsClient;

/** The settings of a client; unset ones take their defaults at `build`. */
struct ImdsClientBuilder {
    std::optional<provider_config::ProviderConfig> configure;
    std::optional<std::uint32_t> max_attempts;
    std::optional<std::string> endpoint;
    std::optional<EndpointMode> endpoint_mode;
    std::optional<std::chrono::nanoseconds> token_ttl;
    std::optional<std::chrono::nanoseconds> connect_timeout;
    std::optional<std::chrono::nanoseconds> read_timeout;
    std::optional<std::chrono::nanoseconds> operation_attempt_timeout;
    std::optional<std::chrono::nanoseconds> operation_timeout;
    /** Whether attempts that got no response (a time-out, a refused connection) are retried. */
    bool retry_connect_timeouts = false;

    ImdsClient build() &&;
};

/** Reads paths of the instance-metadata service; clones share the session-token cache. */
class ImdsClient final {
public:
    static ImdsClientBuilder builder() { return {}; }

    qel_wrenfold_async::Task<tl::expected<SensitiveString, ImdsError>> get(std::string path) const;

    fmt::FmtResult render(fmt::Formatter& f) const;

    struct State;

private:
    friend struct ImdsClientBuilder;
    explicit ImdsClient(std::shared_ptr<const State> state) : m_state(std::move(state)) {}
    std::shared_ptr<const State> m_state;
};

}  // namespace qel_config::imds::client
