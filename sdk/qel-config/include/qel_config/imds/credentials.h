#pragma once

// The rules of the instance-metadata credentials provider that stand apart from any request: the
// extension of credentials handed out already expired, the role names that may become a metadata
// path, and when earlier credentials may stand in for a failed retrieval.

#include <chrono>
#include <optional>
#include <string_view>

#include "qel_config/imds/client.h"
#include "qel_config/meta/region.h"
#include "qel_config/provider_config.h"
#include "qel_credential_types/credentials.h"

namespace qel_config::imds::credentials {

namespace fmt = qel_wrenfold_types::fmt;

using SystemTime = std::chrono::system_clock::time_point;

/**
 * `expiration` unchanged while it lies after `now`; otherwise now plus 600 to 900 s, the extra
 * seconds drawn from a generator seeded with now's whole seconds (one warning says so).
 */
SystemTime extend_stale_expiry(SystemTime expiration, SystemTime now);

/** Role names as the service may name them: 1 to 64 of A-Z a-z 0-9 and + = , . @ _ -. */
bool is_safe_role_name(std::string_view name) noexcept;

/**
 * Whether credentials kept from an earlier retrieval may answer a failed one: only while the
 * provider is enabled and only until they expire.
 */
bool may_serve_earlier(std::optional<SystemTime> earlier_expiry, SystemTime now, bool disabled) noexcept;

/** The environment variable that turns the instance-metadata providers off when it reads "true". */
inline constexpr std::string_view ENV_DISABLED = "QEL_NIMBRA_METADATA_DISABLED";

/** Whether the instance-metadata service is switched off by the environment. */
bool imds_disabled(const qel_types::env::Env& env);

/**
 * The credentials of the role attached to this machine. A failed retrieval is answered with the
 * credentials of an earlier one while they are unexpired and the provider is enabled.
 */
class ImdsCredentialsProvider final : public qel_credential_types::CredentialsProvider {
public:
    struct Builder {
        std::optional<provider_config::ProviderConfig> configure;
        std::optional<client::ImdsClient> imds_client;
        /** A role name to use instead of asking the service. */
        std::optional<std::string> profile;
        ImdsCredentialsProvider build() &&;
    };

    static Builder builder() { return {}; }

    qel_credential_types::ProvideCredentials provide_credentials() const override;
    std::optional<qel_credential_types::Credentials> fallback_on_interrupt() const override;
    fmt::FmtResult render(fmt::Formatter& f) const override;

    struct State;

private:
    explicit ImdsCredentialsProvider(std::shared_ptr<State> state) : m_state(std::move(state)) {}
    std::shared_ptr<State> m_state;
};

/** The region of this machine; never fails, every problem is no region and a warning. */
class ImdsRegionProvider final : public meta::region::ProvideRegion {
public:
    struct Builder {
        std::optional<provider_config::ProviderConfig> configure;
        std::optional<client::ImdsClient> imds_client;
        ImdsRegionProvider build() &&;
    };

    static Builder builder() { return {}; }

    /** No region at once when the service is switched off; otherwise asked when awaited. */
    meta::region::FutureRegion region() const override;
    fmt::FmtResult render(fmt::Formatter& f) const override;

private:
    ImdsRegionProvider(client::ImdsClient client, qel_types::env::Env env)
        : m_client(std::move(client)), m_env(std::move(env)) {}
    client::ImdsClient m_client;
    qel_types::env::Env m_env;
};

}  // namespace qel_config::imds::credentials
