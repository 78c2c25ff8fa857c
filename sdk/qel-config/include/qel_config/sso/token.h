#pragma once

// The access token of one sign-on session: kept in memory until it is about to expire, then read
// again from the token cache file and, when it can be, refreshed through the OIDC service's
// CreateToken and written back.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "qel_config/sso/cache.h"
#include "qel_credential_types/credentials.h"
#include "qel_types/sdk_config.h"
#include "qel_wrenfold_runtime/expiring_cache.h"

namespace qel_config::sso::token {

namespace fmt = qel_wrenfold_types::fmt;
using cache::CachedSsoToken;
using cache::CachedSsoTokenError;

/** The error of loading and refreshing; it reports no source (the cache error is its cause). */
class SsoTokenProviderError final : public qel_wrenfold_types::error::Error {
public:
    enum class Kind : std::uint8_t { BadExpirationTimeFromSsoOidc, FailedToLoadToken, ExpiredToken };

    static SsoTokenProviderError bad_expiration_time_from_sso_oidc() {
        return SsoTokenProviderError(Kind::BadExpirationTimeFromSsoOidc, std::nullopt);
    }
    static SsoTokenProviderError failed_to_load_token(CachedSsoTokenError source) {
        return SsoTokenProviderError(Kind::FailedToLoadToken, std::move(source));
    }
    static SsoTokenProviderError expired_token() { return SsoTokenProviderError(Kind::ExpiredToken, std::nullopt); }

    SsoTokenProviderError(SsoTokenProviderError&&) noexcept = default;
    SsoTokenProviderError& operator=(SsoTokenProviderError&&) noexcept = default;

    Kind kind() const noexcept { return m_kind; }
    /** The cache file's error of FailedToLoadToken; not reported by `source`. */
    const CachedSsoTokenError* cause() const noexcept { return m_source ? &*m_source : nullptr; }

    fmt::FmtResult display(fmt::Formatter& f) const override;
    /** "BadExpirationTimeFromSsoOidc", "FailedToLoadToken { source: .. }", "ExpiredToken" */
    fmt::FmtResult render(fmt::Formatter& f) const override;

private:
    SsoTokenProviderError(Kind kind, std::optional<CachedSsoTokenError> source)
        : m_kind(kind), m_source(std::move(source)) {}
    Kind m_kind;
    std::optional<CachedSsoTokenError> m_source;
};

class SsoTokenProvider final {
public:
    class Builder final {
    public:
        Builder& session_name(std::string v) {
            m_session_name = std::move(v);
            return *this;
        }
        Builder& start_url(std::string v) {
            m_start_url = std::move(v);
            return *this;
        }
        Builder& region(qel_types::Region v) {
            m_region = std::move(v);
            return *this;
        }
        Builder& sdk_config(qel_types::SdkConfig v) {
            m_sdk_config = std::move(v);
            return *this;
        }
        /** Every setting is required; a missing one is a programming error that ends the process. */
        SsoTokenProvider build_with(qel_types::env::Env env, qel_types::fs::Fs fs) &&;

    private:
        std::optional<std::string> m_session_name;
        std::optional<std::string> m_start_url;
        std::optional<qel_types::Region> m_region;
        std::optional<qel_types::SdkConfig> m_sdk_config;
    };

    static Builder builder() { return Builder(); }

    /**
     * A copy of the session's token: from memory while it is more than five minutes from expiry,
     * otherwise loaded (and perhaps refreshed) by one caller at a time. Every clock reading of the
     * call comes from `time_source`.
     */
    qel_wrenfold_async::Task<tl::expected<CachedSsoToken, qel_credential_types::TokenError>> resolve_token(
        qel_types::SharedTimeSource time_source) const;

    /** "SsoTokenProvider { inner: Inner { .. }, token_cache: ExpiringCache { .. } }" */
    fmt::FmtResult render(fmt::Formatter& f) const;

    struct Inner;

private:
    using TokenCache = qel_wrenfold_runtime::expiring_cache::ExpiringCache<CachedSsoToken, SsoTokenProviderError>;
    SsoTokenProvider(std::shared_ptr<Inner> inner, TokenCache cache)
        : m_inner(std::move(inner)), m_token_cache(std::move(cache)) {}

    std::shared_ptr<Inner> m_inner;
    TokenCache m_token_cache;
};

}  // namespace qel_config::sso::token
