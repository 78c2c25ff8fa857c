/*
 * Provides SSO access tokens for a named session. It keeps an in-memory token cache in front of
 * the on-disk cache and refreshes through SSO OIDC CreateToken when a token is close to expiry.
 * resolve_token first asks the in-memory cache. On a miss, it has the cache run load_token, which
 * reads the file, decides whether to refresh, and returns the token with its expiry.
 * refresh_cached_token calls the service and saves the new token to the file. Shared state lives
 * in Inner behind a shared_ptr; its only mutable part is the last refresh attempt, guarded by a
 * mutex.
 */
#include "qel_config/sso/token.h"

#include <chrono>
#include <utility>

#include "qel_sdk_ssooidc/operation/create_token.h"
#include "qel_wrenfold_runtime/client/identity/cache.h"
#include "qel_wrenfold_types/fatal.h"
#include "qel_wrenfold_types/tracing.h"

namespace qel_config::sso::token {

namespace tracing = qel_wrenfold_types::tracing;
using qel_credential_types::TokenError;
using qel_wrenfold_async::Duration;
using qel_wrenfold_async::SystemTime;
using qel_wrenfold_async::Task;

namespace {
constexpr std::string_view TARGET = "qel_config::sso::token";
// A token is refreshed (and the in-memory copy counts as stale) this long before it expires.
constexpr Duration REFRESH_BUFFER = std::chrono::seconds(300);
// At most one refresh attempt this often.
constexpr auto MIN_TIME_BETWEEN_REFRESH = std::chrono::seconds(30);
}  // namespace

// Shared by every copy of the provider and by its pending loads, which capture the shared_ptr.
struct SsoTokenProvider::Inner {
    Inner(std::string session_name_, std::string start_url_, qel_types::Region region_,
          qel_types::SdkConfig sdk_config_, qel_types::env::Env env_, qel_types::fs::Fs fs_)
        : session_name(std::move(session_name_)),
          start_url(std::move(start_url_)),
          region(std::move(region_)),
          sdk_config(std::move(sdk_config_)),
          env(std::move(env_)),
          fs(std::move(fs_)) {}

    std::string session_name;
    std::string start_url;
    qel_types::Region region;
    qel_types::SdkConfig sdk_config;
    qel_types::env::Env env;
    qel_types::fs::Fs fs;
    // Held only to read or write the time, never across a wait.
    mutable std::mutex mutex;
    // Written only after a refresh call has produced an outcome, and read by min_time_passed to
    // throttle the next attempt.
    std::optional<SystemTime> last_refresh_attempt;

    std::optional<SystemTime> last_attempt() const {
        const std::lock_guard lock(mutex);
        return last_refresh_attempt;
    }
    void set_last_attempt(SystemTime at) {
        const std::lock_guard lock(mutex);
        last_refresh_attempt = at;
    }
};

namespace {

using Loaded = tl::expected<std::pair<CachedSsoToken, SystemTime>, SsoTokenProviderError>;
// The refresh's outcome: a new token, nothing (keep the old one), or an error.
using Refreshed = tl::expected<std::optional<CachedSsoToken>, SsoTokenProviderError>;

bool min_time_passed(std::optional<SystemTime> last_attempt, SystemTime now) {
    if (!last_attempt) return true;
    // A clock set back behind the last attempt counts as time passed: waiting for the clock to
    // catch up could block refreshes for as long as it was set back.
    if (now < *last_attempt) return true;
    // The elapsed time is truncated to whole seconds. For example, 29.9 s counts as 29 s, which is
    // below 30, so no refresh happens yet.
    return std::chrono::duration_cast<std::chrono::seconds>(now - *last_attempt) >= MIN_TIME_BETWEEN_REFRESH;
}

// The caller must pass a token whose refresh token, client id and client secret are all present.
// load_token checks this before calling.
Task<Refreshed> refresh_cached_token(std::shared_ptr<SsoTokenProvider::Inner> inner, const CachedSsoToken& old,
                                     SystemTime now) {
    auto builder = inner->sdk_config.to_builder();
    builder.set_region(inner->region);
    builder.set_identity_cache(qel_wrenfold_runtime::client::identity::cache::no_cache());
    const qel_sdk_ssooidc::Client client = qel_sdk_ssooidc::Client::make(std::move(builder).build());

    // A refreshable token holds all three; they are the only members sent besides the grant type.
    auto call = qel_sdk_ssooidc::create_token(client)
                    .client_id(*old.client_id)
                    .client_secret(old.client_secret->expose())
                    .grant_type("refresh_token")
                    .refresh_token(old.refresh_token->expose())
                    .send();
    auto answer = co_await std::move(call);
    if (!answer) {
        QEL_DEBUG(TARGET, "call to SSO OIDC CreateToken for SSO token refresh failed: " +
                              qel_wrenfold_types::error::ErrorChainDisplay(answer.error()).to_string());
        // A failed call is not an error: an empty optional tells load_token to keep using the old
        // token.
        co_return std::optional<CachedSsoToken>();
    }
    // An answer without an access token is refused by the client and arrives above as a failure.
    if (answer->expires_in < 0) co_return tl::unexpected(SsoTokenProviderError::bad_expiration_time_from_sso_oidc());

    CachedSsoToken fresh{std::move(answer->access_token),
                         old.client_id,
                         old.client_secret,
                         now + std::chrono::seconds(answer->expires_in),
                         answer->refresh_token ? std::move(answer->refresh_token) : old.refresh_token,
                         std::string(inner->region.as_str()),
                         old.registration_expires_at,
                         inner->start_url};
    // The token is saved under the session name, the same identifier load_token reads with.
    auto saved = co_await cache::save_cached_token(inner->env, inner->fs, inner->session_name, fresh);
    if (!saved) {
        // The service has already replaced the token; dropping the new one would leave this
        // process with a token that may no longer be accepted. It is used here and the next load
        // of the file tries the refresh again.
        QEL_WARN(TARGET, "failed to save the refreshed SSO token; it is used for this process only",
                 tracing::text("error", qel_wrenfold_types::error::ErrorChainDisplay(saved.error()).to_string()));
    } else {
        QEL_DEBUG(TARGET, "saved refreshed SSO token");
    }
    co_return std::optional<CachedSsoToken>(std::move(fresh));
}

Task<Loaded> load_token(std::shared_ptr<SsoTokenProvider::Inner> inner, qel_types::SharedTimeSource time_source) {
    QEL_DEBUG(TARGET, "expiring cache asked for an updated SSO token");
    // Every load reads the file again, so a token written by another process is picked up.
    auto read = co_await cache::load_cached_token(inner->env, inner->fs, inner->session_name);
    if (!read) co_return tl::unexpected(SsoTokenProviderError::failed_to_load_token(std::move(read.error())));
    CachedSsoToken token = std::move(*read);
    QEL_DEBUG(TARGET, "loaded cached SSO token");

    const SystemTime now = time_source.now();
    const bool expired = token.expires_at <= now;
    // The token counts as expiring soon when it is within 300 s of expiry. For example, an expiry
    // at 12:04:00 minus 300 s is 11:59:00; at now 12:00:00 that is not after now, so a refresh is
    // due.
    const bool expires_soon = token.expires_at - REFRESH_BUFFER <= now;
    const bool time_passed = min_time_passed(inner->last_attempt(), now);
    // A missing registration expiry counts as expired, so such a token is never refreshed.
    const bool registration_expired = !token.registration_expires_at || *token.registration_expires_at <= now;
    const bool refreshable =
        time_passed && !registration_expired && token.refresh_token && token.client_id && token.client_secret;
    const bool will_refresh = expires_soon && refreshable;
    QEL_DEBUG(TARGET, "cached SSO token refresh decision", tracing::value("expired", expired),
              tracing::value("expires_soon", expires_soon), tracing::value("min_time_passed", time_passed),
              tracing::value("registration_expired", registration_expired), tracing::value("refreshable", refreshable),
              tracing::value("will_refresh", will_refresh));
    // An expired token is refused only when it cannot be refreshed. An expired token that can be
    // refreshed falls through to the refresh below, because expired implies expires_soon.
    if (expired && !refreshable) {
        QEL_DEBUG(TARGET, "cached SSO token is expired and cannot be refreshed");
        co_return tl::unexpected(SsoTokenProviderError::expired_token());
    }
    // This covers a token that is still fresh, and also one expiring soon that is throttled or
    // lacks refresh data. In both cases the cached token is returned unchanged.
    if (!will_refresh) {
        const SystemTime expiry = token.expires_at;
        co_return std::pair{std::move(token), expiry};
    }

    QEL_DEBUG(TARGET, "attempting to refresh SSO token");
    auto refreshed = co_await refresh_cached_token(inner, token, now);
    if (!refreshed) co_return tl::unexpected(std::move(refreshed.error()));
    // Reached only when the refresh produced an outcome, including a failed call that kept the old
    // token. A negative expiration returns above without recording the attempt.
    inner->set_last_attempt(now);
    // When the call failed, the old token is returned with its old expiry, even if that expiry has
    // passed.
    CachedSsoToken chosen = *refreshed ? std::move(**refreshed) : std::move(token);
    const SystemTime expiry = chosen.expires_at;
    co_return std::pair{std::move(chosen), expiry};
}

}  // namespace

fmt::FmtResult SsoTokenProviderError::display(fmt::Formatter& f) const {
    switch (m_kind) {
    case Kind::BadExpirationTimeFromSsoOidc:
        return f.write_str("SSO OIDC responded with a negative expiration duration");
    case Kind::FailedToLoadToken: return f.write_str("failed to load the cached SSO token");
    case Kind::ExpiredToken: return f.write_str("the SSO token has expired and cannot be refreshed");
    }
    return {};
}

fmt::FmtResult SsoTokenProviderError::render(fmt::Formatter& f) const {
    switch (m_kind) {
    case Kind::BadExpirationTimeFromSsoOidc: return f.write_str("BadExpirationTimeFromSsoOidc");
    case Kind::FailedToLoadToken: return f.debug_struct("FailedToLoadToken").field("source", *m_source).finish();
    case Kind::ExpiredToken: return f.write_str("ExpiredToken");
    }
    return {};
}

SsoTokenProvider SsoTokenProvider::Builder::build_with(qel_types::env::Env env, qel_types::fs::Fs fs) && {
    // The four fields set on the builder are required, and a missing one ends the process. env and
    // fs come in as arguments instead.
    if (!m_region) qel_wrenfold_types::fatal::fatal("region is required");
    if (!m_session_name) qel_wrenfold_types::fatal::fatal("session_name is required");
    if (!m_start_url) qel_wrenfold_types::fatal::fatal("start_url is required");
    if (!m_sdk_config) qel_wrenfold_types::fatal::fatal("sdk_config is required");
    auto inner = std::make_shared<Inner>(std::move(*m_session_name), std::move(*m_start_url), std::move(*m_region),
                                         std::move(*m_sdk_config), std::move(env), std::move(fs));
    // The in-memory cache uses the same 300 s buffer as load_token, so both treat a token as stale
    // at the same moment.
    return SsoTokenProvider(std::move(inner), TokenCache(REFRESH_BUFFER));
}

Task<tl::expected<CachedSsoToken, TokenError>> SsoTokenProvider::resolve_token(
    qel_types::SharedTimeSource time_source) const {
    const std::shared_ptr<Inner> inner = m_inner;
    const TokenCache token_cache = m_token_cache;
    // When the in-memory cache yields a token, it is returned without touching the file.
    std::optional<CachedSsoToken> cached = co_await token_cache.cached_or_clear(time_source.now());
    if (cached) {
        QEL_DEBUG(TARGET, "using cached SSO token");
        co_return std::move(*cached);
    }
    // Named first: g++ 12 destroys a temporary handed straight to a coroutine in a co_await twice.
    auto loader = [inner, time_source] { return load_token(inner, time_source); };
    // The lambda holds its own copies of the shared Inner and the time source. The load it starts
    // therefore does not depend on this provider object.
    auto loaded = co_await token_cache.get_or_load(std::move(loader));
    if (!loaded) co_return tl::unexpected(TokenError::provider_error(std::move(loaded.error())));
    co_return std::move(*loaded);
}

fmt::FmtResult SsoTokenProvider::render(fmt::Formatter& f) const {
    return f.debug_struct("SsoTokenProvider")
        .field_with("inner",
                    [&](fmt::Formatter& g) {
                        return g.debug_struct("Inner")
                            .field("env", m_inner->env)
                            .field("fs", m_inner->fs)
                            .field("region", m_inner->region)
                            .field("session_name", m_inner->session_name)
                            .field("start_url", m_inner->start_url)
                            .field("sdk_config", m_inner->sdk_config)
                            .field_with("last_refresh_attempt",
                                        [&](fmt::Formatter& h) {
                                            // Read without waiting for the lock and written after it is
                                            // released; a standard mutex is never poisoned.
                                            std::optional<SystemTime> last;
                                            std::unique_lock lock(m_inner->mutex, std::try_to_lock);
                                            // `held` means another thread holds the lock. The
                                            // value is read only when the try-lock succeeded, and
                                            // is otherwise rendered as absent.
                                            const bool held = !lock.owns_lock();
                                            if (!held) last = m_inner->last_refresh_attempt;
                                            if (lock.owns_lock()) lock.unlock();
                                            return fmt::write_lock(h, "Mutex", held, false, [&](fmt::Formatter& d) {
                                                return fmt::render_value(d, last);
                                            });
                                        })
                            .finish();
                    })
        .field("token_cache", m_token_cache)
        .finish();
}

}  // namespace qel_config::sso::token
