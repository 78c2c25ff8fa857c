#pragma once

// The configuration every credential and region provider is built with: the process-level services
// (environment, files, time, sleep, HTTP client), optional client settings, the profile files with
// an optional profile name, and one shared cell holding the loaded profile set so that every
// provider built from one configuration reads the shared files once.

#include <memory>
#include <optional>
#include <string>

#include "qel_config/profile/parser.h"
#include "qel_runtime/env.h"
#include "qel_types/fs.h"
#include "qel_types/sdk_config.h"
#include "qel_wrenfold_async/sync/once_cell.h"
#include "qel_wrenfold_async/task.h"

namespace qel_config::provider_config {

using profile::parser::ProfileSet;
using qel_runtime::env::Env;
using qel_runtime::profile::EnvConfigFiles;
using qel_types::BehaviorVersion;
using qel_types::Region;
using qel_types::RetryConfig;
using qel_types::SdkConfig;
using qel_types::SharedAsyncSleep;
using qel_types::SharedHttpClient;
using qel_types::SharedTimeSource;
using qel_types::TimeoutConfig;
using qel_types::fs::Fs;

class ProviderConfig final {
public:
    /** The process environment, the real file system, the wall clock, the run time's sleep, the
     *  standard profile files and an empty profile cell; nothing else set. */
    static ProviderConfig default_config();

    /** Copies share the services and the profile cell; texts and settings are copied. */
    ProviderConfig(const ProviderConfig&) = default;
    ProviderConfig& operator=(const ProviderConfig&) = default;
    ProviderConfig(ProviderConfig&&) noexcept = default;
    ProviderConfig& operator=(ProviderConfig&&) noexcept = default;

    /** The region replaced (an absent one clears it). */
    ProviderConfig with_region(std::optional<Region> region) &&;
    /**
     * With neither argument: this configuration unchanged, sharing its cell. Otherwise the given
     * files and/or name replace the current ones and a new empty cell is made, so the profiles are
     * loaded again under the new settings.
     */
    ProviderConfig with_profile_config(std::optional<EnvConfigFiles> profile_files,
                                       std::optional<std::string> profile_name_override) &&;

    // Replacing a service that loading reads (the environment, the file system) also gives the
    // configuration a new cell: a profile set loaded through the old one would not be theirs.
    ProviderConfig with_env(Env env) &&;
    ProviderConfig with_fs(Fs fs) &&;
    ProviderConfig with_time_source(SharedTimeSource time_source) &&;
    ProviderConfig with_http_client(std::optional<SharedHttpClient> http_client) &&;
    ProviderConfig with_sleep_impl(std::optional<SharedAsyncSleep> sleep_impl) &&;
    ProviderConfig with_retry_config(std::optional<RetryConfig> retry_config) &&;
    ProviderConfig with_timeout_config(std::optional<TimeoutConfig> timeout_config) &&;
    ProviderConfig with_use_fips(std::optional<bool> use_fips) &&;
    ProviderConfig with_use_dual_stack(std::optional<bool> use_dual_stack) &&;
    ProviderConfig with_behavior_version(std::optional<BehaviorVersion> behavior_version) &&;

    const Env& env() const noexcept { return m_env; }
    const Fs& fs() const noexcept { return m_fs; }
    const SharedTimeSource& time_source() const noexcept { return m_time_source; }
    const std::optional<SharedHttpClient>& http_client() const noexcept { return m_http_client; }
    const std::optional<RetryConfig>& retry_config() const noexcept { return m_retry_config; }
    const std::optional<TimeoutConfig>& timeout_config() const noexcept { return m_timeout_config; }
    const std::optional<SharedAsyncSleep>& sleep_impl() const noexcept { return m_sleep_impl; }
    const std::optional<Region>& region() const noexcept { return m_region; }
    std::optional<bool> use_fips() const noexcept { return m_use_fips; }
    std::optional<bool> use_dual_stack() const noexcept { return m_use_dual_stack; }
    const std::optional<std::string>& profile_name_override() const noexcept { return m_profile_name_override; }
    std::optional<BehaviorVersion> behavior_version() const noexcept { return m_behavior_version; }
    const EnvConfigFiles& profile_files() const noexcept { return m_profile_files; }

    /**
     * The loaded profile set or the error of loading it. The first call on this configuration or
     * any copy sharing its cell loads the files; every later call returns the stored result. The
     * pointer keeps the cell alive.
     */
    qel_wrenfold_async::Task<std::shared_ptr<const ProfileSet>> profile_set() const;
    /** Whether two configurations share one profile cell. */
    bool shares_profile_cell_with(const ProviderConfig& other) const noexcept { return m_cell == other.m_cell; }

    /**
     * The SDK configuration for the service clients providers create: these settings, the standard
     * retry (3 attempts, 1 s to 20 s back-off) when none is set, unset flags as false, and the
     * service settings over the profile set as loaded so far (an empty one if not loaded or
     * failed). It never loads the profile set itself. No credentials provider is set.
     */
    SdkConfig client_config() const;

    /** "ProviderConfig { env, fs, time_source, http_client, retry_config, timeout_config,
     *  sleep_impl, region, use_fips, use_dual_stack, profile_name_override }" */
    qel_wrenfold_types::fmt::FmtResult render(qel_wrenfold_types::fmt::Formatter& f) const;

private:
    using Cell = qel_wrenfold_async::sync::OnceCell<ProfileSet>;
    ProviderConfig();

    Env m_env;
    Fs m_fs;
    SharedTimeSource m_time_source;
    std::optional<SharedHttpClient> m_http_client;
    std::optional<RetryConfig> m_retry_config;
    std::optional<TimeoutConfig> m_timeout_config;
    std::optional<SharedAsyncSleep> m_sleep_impl;
    std::optional<Region> m_region;
    std::optional<bool> m_use_fips;
    std::optional<bool> m_use_dual_stack;
    std::optional<std::string> m_profile_name_override;
    std::optional<BehaviorVersion> m_behavior_version;
    EnvConfigFiles m_profile_files;
    std::shared_ptr<Cell> m_cell;
};

}  // namespace qel_config::provider_config
