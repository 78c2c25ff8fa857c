/*
 * Holds the environment, filesystem, time, sleep, HTTP, retry and region settings that credential
 * providers share, and builds SDK client configs from them. The with_ methods consume the object
 * and return it changed. Those that change the environment, filesystem or profile-file inputs
 * replace the cell, so a profile set loaded from the old inputs is not reused. profile_set loads
 * the parsed profiles into the shared cell on first request and returns them from there
 * afterwards, while client_config only reads what the cell already holds.
 */
#include "qel_config/provider_config.h"

#include <chrono>
#include <utility>

#include "qel_config/env_service_config.h"
#include "qel_wrenfold_async/rt/sleep.h"

namespace qel_config::provider_config {

namespace fmt = qel_wrenfold_types::fmt;
using qel_wrenfold_async::Task;

// Starts with the real environment and filesystem, the default time source and sleep, and a fresh,
// empty cell.
ProviderConfig::ProviderConfig()
    : m_env(Env::real()),
      m_fs(Fs::real()),
      m_time_source(SharedTimeSource::default_source()),
      m_sleep_impl(qel_wrenfold_async::rt::sleep::default_async_sleep()),
      m_cell(std::make_shared<Cell>()) {}

ProviderConfig ProviderConfig::default_config() { return ProviderConfig(); }

// The region plays no part in profile loading, so the cell is kept.
ProviderConfig ProviderConfig::with_region(std::optional<Region> region) && {
    m_region = std::move(region);
    return std::move(*this);
}

ProviderConfig ProviderConfig::with_profile_config(std::optional<EnvConfigFiles> profile_files,
                                                   std::optional<std::string> profile_name_override) && {
    // With nothing given, the cached cell stays in place. Otherwise only the parts given change,
    // and a new cell drops any profile set loaded from the old inputs.
    if (!profile_files && !profile_name_override) return std::move(*this);
    if (profile_files) m_profile_files = std::move(*profile_files);
    if (profile_name_override) m_profile_name_override = std::move(profile_name_override);
    m_cell = std::make_shared<Cell>();
    return std::move(*this);
}

// Profile loading reads the environment (QEL_PROFILE, the file variables, home), so a new
// environment needs a new cell.
ProviderConfig ProviderConfig::with_env(Env env) && {
    m_env = std::move(env);
    m_cell = std::make_shared<Cell>();
    return std::move(*this);
}

ProviderConfig ProviderConfig::with_fs(Fs fs) && {
    m_fs = std::move(fs);
    m_cell = std::make_shared<Cell>();
    return std::move(*this);
}

// The time source, sleep, HTTP client, retry, timeout and flag settings are not inputs to profile
// loading, so these setters keep the cell.
ProviderConfig ProviderConfig::with_time_source(SharedTimeSource time_source) && {
    m_time_source = std::move(time_source);
    return std::move(*this);
}

ProviderConfig ProviderConfig::with_http_client(std::optional<SharedHttpClient> http_client) && {
    m_http_client = std::move(http_client);
    return std::move(*this);
}

ProviderConfig ProviderConfig::with_sleep_impl(std::optional<SharedAsyncSleep> sleep_impl) && {
    m_sleep_impl = std::move(sleep_impl);
    return std::move(*this);
}

ProviderConfig ProviderConfig::with_retry_config(std::optional<RetryConfig> retry_config) && {
    m_retry_config = std::move(retry_config);
    return std::move(*this);
}

ProviderConfig ProviderConfig::with_timeout_config(std::optional<TimeoutConfig> timeout_config) && {
    m_timeout_config = std::move(timeout_config);
    return std::move(*this);
}

ProviderConfig ProviderConfig::with_use_fips(std::optional<bool> use_fips) && {
    m_use_fips = use_fips;
    return std::move(*this);
}

ProviderConfig ProviderConfig::with_use_dual_stack(std::optional<bool> use_dual_stack) && {
    m_use_dual_stack = use_dual_stack;
    return std::move(*this);
}

ProviderConfig ProviderConfig::with_behavior_version(std::optional<BehaviorVersion> behavior_version) && {
    m_behavior_version = behavior_version;
    return std::move(*this);
}

Task<std::shared_ptr<const ProfileSet>> ProviderConfig::profile_set() const {
    // Hold the cell (not `this`) across the wait: the caller's configuration may be a temporary.
    const std::shared_ptr<Cell> cell = m_cell;
    // The aliasing shared_ptr points at the stored set while sharing ownership of the cell, so the
    // set lives as long as any returned pointer.
    if (const ProfileSet* stored = cell->get()) co_return std::shared_ptr<const ProfileSet>(cell, stored);
    // The loader captures copies of its inputs, so it does not read this object when it runs.
    auto init = [env = m_env, fs = m_fs, files = m_profile_files, name = m_profile_name_override]() {
        return profile::parser::load_profile_set(env, fs, files, name);
    };
    auto filling = cell->get_or_init(std::move(init));
    const ProfileSet* stored = co_await std::move(filling);
    co_return std::shared_ptr<const ProfileSet>(cell, stored);
}

SdkConfig ProviderConfig::client_config() const {
    // Only read the cell: building a client never loads the shared files.
    qel_runtime::profile::EnvConfigSections sections;
    // If the profiles are not loaded yet or failed to parse, the sections stay empty.
    if (const ProfileSet* stored = m_cell->get(); stored != nullptr && stored->has_value()) sections = **stored;

    // Without a configured retry, the disabled preset is changed to 3 attempts, with backoff
    // starting at 1 s and capped at 20 s.
    RetryConfig retry = RetryConfig::disabled();
    if (m_retry_config) {
        retry = *m_retry_config;
    } else {
        retry.max_attempts = 3;
        retry.initial_backoff = std::chrono::seconds(1);
        retry.max_backoff = std::chrono::seconds(20);
    }

    auto builder = SdkConfig::builder();
    builder.set_service_config(std::make_shared<const env_service_config::EnvServiceConfig>(m_env, sections));
    builder.set_retry_config(retry);
    builder.set_region(m_region);
    builder.set_time_source(m_time_source);
    // FIPS and dual stack are off when left unset.
    builder.set_use_fips(m_use_fips.value_or(false));
    builder.set_use_dual_stack(m_use_dual_stack.value_or(false));
    builder.set_behavior_version(BehaviorVersion::V2026_01_12);
    // The timeout, HTTP client and sleep are set on the builder only when present.
    if (m_timeout_config) builder.set_timeout_config(m_timeout_config);
    if (m_http_client) builder.set_http_client(m_http_client);
    if (m_sleep_impl) builder.set_sleep_impl(m_sleep_impl);
    return std::move(builder).build();
}

fmt::FmtResult ProviderConfig::render(fmt::Formatter& f) const {
    return f.debug_struct("ProviderConfig")
        .field("env", m_env)
        .field("fs", m_fs)
        .field("time_source", m_time_source)
        .field("http_client", m_http_client)
        .field("retry_config", m_retry_config)
        .field("timeout_config", m_timeout_config)
        .field("sleep_impl", m_sleep_impl)
        .field("region", m_region)
        .field("use_fips", m_use_fips)
        .field("use_dual_stack", m_use_dual_stack)
        .field("profile_name_override", m_profile_name_override)
        .finish();
}

}  // namespace qel_config::provider_config
