#pragma once

// Identity caches. `LazyCache` keeps one identity per identity resolver, hands it out while it is
// fresh and loads a new one (one loader at a time per resolver, under a time-out) when it is missing
// or about to expire. `NoCache` asks the resolver every time.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "qel_wrenfold_runtime/expiring_cache.h"
#include "qel_wrenfold_runtime_api/client/interfaces.h"
#include "qel_wrenfold_runtime_api/client/runtime_components.h"

namespace qel_wrenfold_runtime::client::identity::cache {

namespace api = qel_wrenfold_runtime_api::client;
namespace fmt = qel_wrenfold_types::fmt;
using qel_wrenfold_async::Duration;
using qel_wrenfold_types::error::BoxError;

/** A load that ran out of time; holds the time-out applied. */
class TimedOutError final : public qel_wrenfold_types::error::Error {
public:
    explicit TimedOutError(Duration timeout) noexcept : m_timeout(timeout) {}
    Duration timeout() const noexcept { return m_timeout; }
    /** "identity resolver timed out after 5s" */
    fmt::FmtResult display(fmt::Formatter& f) const override;
    fmt::FmtResult render(fmt::Formatter& f) const override;

private:
    Duration m_timeout;
};

/** Asks the resolver on every call and stores nothing. */
class NoCache final : public api::IdentityCache {
public:
    fmt::FmtResult render(fmt::Formatter& f) const override { return f.write_str("NoCache"); }
    api::IdentityFuture resolve_cached_identity(api::SharedIdentityResolver resolver,
                                                const api::RuntimeComponents& components,
                                                const api::ConfigBag& cfg) const override;
};

/** A new shared handle to a cache that never caches. */
api::SharedIdentityCache no_cache();

using IdentityStore = expiring_cache::ExpiringCache<api::Identity, BoxError>;

class LazyCache;

/** Every setting optional; `build` supplies the defaults. */
class LazyCacheBuilder final {
public:
    static constexpr Duration DEFAULT_BUFFER_TIME = std::chrono::seconds(10);
    static constexpr Duration DEFAULT_EXPIRATION = std::chrono::seconds(900);
    static constexpr std::size_t DEFAULT_MAX_PARTITIONS = 64;

    LazyCacheBuilder&& load_timeout(Duration v) && {
        m_load_timeout = v;
        return std::move(*this);
    }
    LazyCacheBuilder&& buffer_time(Duration v) && {
        m_buffer_time = v;
        return std::move(*this);
    }
    /** Called once per successful load; the result scales the buffer time into the jitter. */
    LazyCacheBuilder&& buffer_time_jitter_fraction(std::function<double()> v) && {
        m_jitter = std::move(v);
        return std::move(*this);
    }
    LazyCacheBuilder&& default_expiration(Duration v) && {
        m_default_expiration = v;
        return std::move(*this);
    }
    /** Zero ends the program ("max_partitions must be greater than 0"). */
    LazyCacheBuilder&& max_partitions(std::size_t v) &&;

    /** A default expiration under 15 minutes ends the program. */
    api::SharedIdentityCache build() &&;

private:
    std::optional<Duration> m_load_timeout;
    std::optional<Duration> m_buffer_time;
    std::function<double()> m_jitter;
    std::optional<Duration> m_default_expiration;
    std::optional<std::size_t> m_max_partitions;
};

class LazyCache final : public api::IdentityCache {
public:
    static LazyCacheBuilder builder() { return LazyCacheBuilder(); }

    fmt::FmtResult render(fmt::Formatter& f) const override;
    api::IdentityFuture resolve_cached_identity(api::SharedIdentityResolver resolver,
                                                const api::RuntimeComponents& components,
                                                const api::ConfigBag& cfg) const override;
    /** Needs a time source, then a sleep. */
    api::Outcome validate_base_client_config(const api::RuntimeComponentsBuilder& components,
                                             const api::ConfigBag& cfg) const override;
    api::Outcome validate_final_config(const api::RuntimeComponents& components,
                                       const api::ConfigBag& cfg) const override;

    /** The time-out of one load when none was configured, from the bag's retry and time-out settings. */
    static Duration derived_load_timeout(const api::ConfigBag& cfg);

    /** How many resolvers have a store. */
    std::size_t partition_count() const;

private:
    friend class LazyCacheBuilder;
    struct Partitions {
        std::unordered_map<std::uint64_t, std::shared_ptr<IdentityStore>> partitions;
        std::size_t max_partitions;
        Duration buffer_time;
    };

    LazyCache(std::optional<Duration> load_timeout, Duration buffer_time, std::function<double()> jitter,
              Duration default_expiration, std::size_t max_partitions)
        : m_partitions{{}, max_partitions, buffer_time},
          m_load_timeout(load_timeout),
          m_buffer_time(buffer_time),
          m_jitter(std::make_shared<std::function<double()>>(std::move(jitter))),
          m_default_expiration(default_expiration) {}

    std::shared_ptr<IdentityStore> store_for(const api::IdentityCachePartition& partition) const;

    mutable std::shared_mutex m_mutex;
    mutable Partitions m_partitions;
    std::optional<Duration> m_load_timeout;
    Duration m_buffer_time;
    std::shared_ptr<std::function<double()>> m_jitter;
    Duration m_default_expiration;
};

}  // namespace qel_wrenfold_runtime::client::identity::cache
