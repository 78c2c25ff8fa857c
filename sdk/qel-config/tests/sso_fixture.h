/*
 * Builds the shared environment for the single sign-on credential tests. An Sso object owns a
 * temporary home, a fake portal, a fake OIDC service, a run loop and a millisecond counter. Every
 * ManualClock it hands out shares that counter, so advance() moves the time seen by every provider
 * built from config(). A test writes a cache file with cached(), scripts the portal with
 * answer_credentials() or the OIDC service directly, builds a provider with provider(), and drives
 * it with ask(). Afterwards bearers() and the services' received() lists show what was sent, and
 * chain_text flattens an error and its causes for assertions.
 */
#pragma once

// The single sign-on test fixture: a temporary home with the token cache directory, the fake portal
// and OIDC services on 127.0.0.1, a run loop and a clock the test moves.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qel_config/provider_config.h"
#include "qel_config/sso/cache.h"
#include "qel_config/sso/credentials.h"
#include "qel_sdk_tokenry_test/fake_sso_services.h"
#include "qel_wrenfold_types/date_time.h"
#include "temp_home.h"

namespace qel_config::test {

using qel_sdk_tokenry::test::FakeOidcService;
using qel_sdk_tokenry::test::FakeSsoPortal;
using qel_sdk_tokenry::test::IssuedCredentials;
using qel_sdk_tokenry::test::json_reply;
using qel_sdk_tokenry::test::role_credentials_document;
using qel_sdk_tokenry::test::RunLoop;
using qel_types::fs::Fs;
using qel_wrenfold_types::error::display_string;
using sso::credentials::SsoCredentialsProvider;
using sso::credentials::SsoProviderConfig;
using Outcome = tl::expected<qel_credential_types::Credentials, qel_credential_types::CredentialsError>;
using SystemTime = std::chrono::system_clock::time_point;
using std::chrono::milliseconds;
using std::chrono::seconds;
namespace cache = sso::cache;

/** A clock the test sets; copies share the reading. */
class ManualClock final : public qel_wrenfold_async::time::TimeSource {
public:
    // Copies hold the same shared_ptr, so each clock built from one pointer reads whatever the
    // fixture last stored.
    explicit ManualClock(std::shared_ptr<std::atomic<std::int64_t>> millis) : m_millis(std::move(millis)) {}
    // The counter holds milliseconds since the epoch and is read atomically on each call.
    SystemTime now() const override { return SystemTime(milliseconds(m_millis->load())); }
    // This fixed text is what appears as SharedTimeSource(ManualClock) in a provider's debug
    // output.
    qel_wrenfold_types::fmt::FmtResult render(qel_wrenfold_types::fmt::Formatter& f) const override {
        return f.write_str("ManualClock");
    }

private:
    std::shared_ptr<std::atomic<std::int64_t>> m_millis;
};

// 2030-01-01T00:00:00Z
inline constexpr std::int64_t START = 1893456000;
// The scripted portal replies carry these fields, and tests compare the provider's credentials
// against them.
inline const IssuedCredentials ISSUED{"QIDSSO0001", "sso-secret", "sso-session-token"};
// Epoch milliseconds put into every scripted role-credentials reply; tests expect the credentials'
// expiry to equal exactly this value.
inline constexpr std::int64_t EXPIRATION_MS = 1900000000123;

// Cache files hold expiresAt and registrationExpiresAt in this form. The dereference assumes
// formatting succeeds for the values the tests pass.
inline std::string rfc3339(std::int64_t seconds_since_epoch) {
    return *qel_wrenfold_types::date_time::DateTime::from_secs(seconds_since_epoch)
                .format(qel_wrenfold_types::date_time::DateTimeFormat::Rfc3339);
}

/** A home, both services and a clock at START; providers built here talk to those services only. */
struct Sso {
    TempHome home;
    FakeSsoPortal portal;
    FakeOidcService oidc;
    RunLoop loop;
    // Starts at START × 1000 ms. advance() adds to it in place, and now_s() truncates, so START +
    // 29900 ms reads as START + 29.
    std::shared_ptr<std::atomic<std::int64_t>> clock_ms = std::make_shared<std::atomic<std::int64_t>>(START * 1000);

    // The cache directory is made up front because cached() writes through a plain ofstream, which
    // creates no directories.
    Sso() { std::filesystem::create_directories(home.path() + "/.qel/sso/cache"); }

    void advance(milliseconds by) { *clock_ms += by.count(); }
    std::int64_t now_s() const { return *clock_ms / 1000; }

    // Each call builds a fresh config, but all of them share the one clock counter. A single
    // attempt makes a refused reply surface at once, so scripted reply counts match request counts
    // exactly.
    provider_config::ProviderConfig config() const {
        qel_wrenfold_types::retry::RetryConfig one_attempt;
        one_attempt.max_attempts = 1;
        return provider_config::ProviderConfig::default_config()
            .with_env(
                home.env({{"QEL_ENDPOINT_URL_SSO", portal.endpoint()}, {"QEL_ENDPOINT_URL_SSO_OIDC", oidc.endpoint()}}))
            .with_fs(Fs::real())
            .with_time_source(qel_types::SharedTimeSource::make(ManualClock(clock_ms)))
            .with_http_client(qel_sdk_tokenry::test::loopback_http_client())
            .with_retry_config(one_attempt);
    }

    SsoCredentialsProvider provider(std::optional<std::string> session = "my-session") const {
        return SsoCredentialsProvider(config(), SsoProviderConfig{"123456789012", "Admin", "https://start",
                                                                  qel_types::Region{"na-east-1"}, std::move(session)});
    }

    std::string cache_file(const std::string& identifier) const {
        return cache::cached_token_path(identifier, home.path());
    }

    /** A cache file for `identifier` whose token expires `left` seconds from now. */
    void cached(const std::string& identifier, std::int64_t left, bool refreshable = true,
                const std::string& access = "access-1", const std::string& refresh = "refresh-1",
                const std::string& client_secret = "client-secret-1") const {
        // Built by string concatenation with no escaping, so the arguments must not contain
        // quotes. For example, left = 240 at START gives expiresAt = rfc3339(START + 240), and a
        // negative left writes an already expired token.
        std::string doc = R"({"accessToken":")" + access + R"(","expiresAt":")" + rfc3339(now_s() + left) + "\"";
        // Without the refresh token and client fields, the cached token has no means of refresh.
        if (refreshable) {
            doc += R"(,"refreshToken":")" + refresh + R"(","clientId":"client-1","clientSecret":")" + client_secret +
                   R"(","registrationExpiresAt":")" + rfc3339(now_s() + 86400) + "\"";
        }
        // The temporary stream writes the closing brace and closes at the end of this statement,
        // before any provider reads the file.
        std::ofstream(cache_file(identifier), std::ios::binary | std::ios::trunc) << doc << "}";
    }

    // Runs provide_credentials on the loop until it completes. The optional returned by run is
    // dereferenced on the assumption that the task finished.
    Outcome ask(const SsoCredentialsProvider& provider) {
        auto task = [](const SsoCredentialsProvider& p) -> qel_wrenfold_async::Task<std::optional<Outcome>> {
            auto future = p.provide_credentials();
            co_return co_await future.get();
        };
        return *loop.run(task(provider));
    }

    // Queues `times` identical 200 replies. Each portal request consumes one.
    void answer_credentials(int times = 1) {
        std::vector<qel_sdk_tokenry::test::Reply> replies;
        for (int i = 0; i < times; ++i)
            replies.push_back(json_reply(200, role_credentials_document(ISSUED, EXPIRATION_MS)));
        portal.script(std::move(replies));
    }

    /** The bearer tokens the portal received, in order. */
    std::vector<std::string> bearers() const {
        std::vector<std::string> tokens;
        // A request without the header still contributes an empty entry, so the list length equals
        // the number of portal requests.
        for (const auto& r : portal.received()) tokens.push_back(r.header("x-zorv-sso_bearer_token").value_or(""));
        return tokens;
    }
};

// Joins the outermost display text with each cause in turn, separated by ": ". This gives lines
// like "an error occurred while loading credentials: an error occurred while loading an access
// token: …".
inline std::string chain_text(const qel_wrenfold_types::error::Error& error) {
    std::string text = display_string(error);
    for (const auto* cause = error.source(); cause != nullptr; cause = cause->source()) {
        text += ": " + display_string(*cause);
    }
    return text;
}

}  // namespace qel_config::test
