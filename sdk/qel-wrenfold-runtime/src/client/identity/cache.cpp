/*
 * Resolves identities either directly or through a lazily filled cache. NoCache calls the resolver
 * every time. LazyCache keeps one IdentityStore per resolver partition, with at most
 * max_partitions of them. resolve_cached_identity captures the current time, the load timeout and
 * the store synchronously, then defers cached_or_load. That returns a still-valid cached identity,
 * or loads one within what is left of the timeout and stores it with an expiry pulled forward by
 * jitter. A time source and a sleep are required; both validation hooks check for them.
 */
#include "qel_wrenfold_runtime/client/identity/cache.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <utility>

#include "qel_wrenfold_async/future/timeout.h"
#include "qel_wrenfold_types/date_time.h"
#include "qel_wrenfold_types/fatal.h"
#include "qel_wrenfold_types/retry.h"
#include "qel_wrenfold_types/timeout.h"
#include "qel_wrenfold_types/tracing.h"

namespace qel_wrenfold_runtime::client::identity::cache {

namespace {

constexpr std::string_view TARGET = "qel_wrenfold_runtime::client::identity::cache::lazy";
namespace tracing = qel_wrenfold_types::tracing;
using qel_wrenfold_async::SystemTime;
using qel_wrenfold_async::Task;
using qel_wrenfold_types::retry::RetryConfig;
using qel_wrenfold_types::timeout::TimeoutConfig;
using IdentityResult = tl::expected<api::Identity, BoxError>;

constexpr std::string_view NO_TIME_SOURCE =
    "Lazy identity caching requires a time source to be configured. Set a time source using the `time_source` method "
    "on "
    "config. If this isn't possible, then disable identity caching by calling the `identity_cache` method on config "
    "with "
    "`IdentityCache::no_cache()`";
constexpr std::string_view NO_SLEEP =
    "Lazy identity caching requires an async sleep implementation to be configured. Set a sleep impl using the "
    "`sleep_impl` method on config. If this isn't possible, then disable identity caching by calling the "
    "`identity_cache` method on config with `IdentityCache::no_cache()`";

// Converts a Duration to fractional seconds.
double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }
// Rounds to the nearest whole tick of s × 1e9, so 1.5 becomes 1500000000.
Duration from_seconds(double s) { return Duration(static_cast<std::int64_t>(std::llround(s * 1e9))); }

// Gives a fraction in [0, 0.5), from a per-thread generator seeded once from random_device.
double default_jitter_fraction() {
    thread_local std::minstd_rand generator{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, 1.0)(generator) * 0.5;
}

// The time source is checked first, so when both are missing only its message is reported.
api::Outcome check_components(bool has_time_source, bool has_sleep) {
    if (!has_time_source) return tl::unexpected(BoxError::from_message(std::string(NO_TIME_SOURCE)));
    if (!has_sleep) return tl::unexpected(BoxError::from_message(std::string(NO_SLEEP)));
    return {};
}

Task<IdentityResult> resolve_uncached(api::SharedIdentityResolver resolver, const api::RuntimeComponents& components,
                                      const api::ConfigBag& cfg) {
    api::IdentityFuture future = resolver->resolve_identity(components, cfg);
    Task<IdentityResult> task = future.get();
    co_return co_await std::move(task);
}

/** What a deferred lookup carries from the synchronous preparation into the poll. */
struct Lookup {
    api::SharedIdentityResolver resolver;
    std::shared_ptr<IdentityStore> store;
    api::SharedTimeSource time_source;
    api::SharedAsyncSleep sleep;
    SystemTime now;
    Duration load_timeout;
    Duration buffer_time;
    Duration default_expiration;
    std::shared_ptr<std::function<double()>> jitter;
};

/** The resolver against what is left of the load time-out, which runs from the start of the lookup. */
Task<tl::expected<IdentityStore::Entry, BoxError>> load(const Lookup& lookup, const api::RuntimeComponents& components,
                                                        const api::ConfigBag& cfg) {
    // The time already spent since the lookup began is taken off the budget. For example, a 5 s
    // timeout with 1.2 s already spent leaves 3.8 s, and an overspent budget leaves zero.
    const SystemTime start = lookup.time_source->now();
    const Duration spent = std::max(Duration::zero(), std::chrono::duration_cast<Duration>(start - lookup.now));
    const Duration remaining = std::max(Duration::zero(), lookup.load_timeout - spent);
    auto raced = qel_wrenfold_async::future::timeout::timeout(*lookup.sleep, remaining,
                                                              resolve_uncached(lookup.resolver, components, cfg));
    auto outcome = co_await std::move(raced);
    // An empty outer result means the timer won; the error quotes the full configured timeout, not
    // what remained.
    if (!outcome) co_return tl::unexpected(BoxError(TimedOutError(lookup.load_timeout)));
    if (!*outcome) co_return tl::unexpected(std::move(outcome->error()));
    api::Identity identity = std::move(**outcome);

    // An identity without its own expiry lives for default_expiration from the moment of the
    // lookup.
    const SystemTime expiration = identity.expiration().value_or(lookup.now + lookup.default_expiration);
    // The jitter brings the refresh forward, never past the real expiry: an identity is never
    // handed out later than its own expiry minus the buffer time.
    const double fraction = (*lookup.jitter)();
    // For example, a 10 s buffer time with fraction 0.3 moves the stored expiry 3 s earlier.
    const Duration jitter = from_seconds(seconds(lookup.buffer_time) * fraction);
    const SystemTime end = lookup.time_source->now();
    const Duration took = std::max(Duration::zero(), std::chrono::duration_cast<Duration>(end - start));
    const Duration valid_for = std::max(Duration::zero(), std::chrono::duration_cast<Duration>(expiration - end));
    QEL_DEBUG(TARGET, "identity cache miss occurred; added new identity (took " + fmt::debug_string(took) + ")",
              tracing::display("new_expiration", qel_wrenfold_types::date_time::DateTime::from_system_time(expiration)),
              tracing::debug("valid_for", valid_for), tracing::debug("partition", lookup.resolver.partition()));
    co_return IdentityStore::Entry(std::move(identity),
                                   std::chrono::time_point_cast<SystemTime::duration>(expiration - jitter));
}

Task<IdentityResult> cached_or_load(Lookup lookup, const api::RuntimeComponents& components,
                                    const api::ConfigBag& cfg) {
    // Also clears the store when its cached entry is no longer usable at now.
    auto cached = lookup.store->cached_or_clear(lookup.now);
    std::optional<api::Identity> hit = co_await std::move(cached);
    if (hit) {
        QEL_DEBUG(TARGET, "loaded identity from cache", tracing::debug("buffer_time", lookup.buffer_time),
                  tracing::debug("cached_expiration", hit->expiration()), tracing::debug("now", lookup.now));
        co_return std::move(*hit);
    }
    // lookup lives in this coroutine's frame, so the pointer stays valid while this coroutine is
    // suspended on get_or_load.
    const Lookup* shared = &lookup;
    auto loaded = lookup.store->get_or_load([shared, &components, &cfg] { return load(*shared, components, cfg); });
    IdentityResult result = co_await std::move(loaded);
    QEL_DEBUG(TARGET, "loaded identity");
    co_return result;
}

}  // namespace

fmt::FmtResult TimedOutError::display(fmt::Formatter& f) const {
    return f.write_str("identity resolver timed out after " + fmt::debug_string(m_timeout));
}

fmt::FmtResult TimedOutError::render(fmt::Formatter& f) const {
    return f.debug_tuple("TimedOutError").field(m_timeout).finish();
}

api::IdentityFuture NoCache::resolve_cached_identity(api::SharedIdentityResolver resolver,
                                                     const api::RuntimeComponents& components,
                                                     const api::ConfigBag& cfg) const {
    return api::IdentityFuture::later(resolve_uncached(std::move(resolver), components, cfg));
}

api::SharedIdentityCache no_cache() { return api::SharedIdentityCache::make(NoCache{}); }

// Zero is fatal, since a cache must be able to hold at least one partition.
LazyCacheBuilder&& LazyCacheBuilder::max_partitions(std::size_t v) && {
    if (v == 0) qel_wrenfold_types::fatal::fatal("max_partitions must be greater than 0");
    m_max_partitions = v;
    return std::move(*this);
}

api::SharedIdentityCache LazyCacheBuilder::build() && {
    const Duration default_expiration = m_default_expiration.value_or(DEFAULT_EXPIRATION);
    // The configured value is truncated to whole seconds, and anything under DEFAULT_EXPIRATION is
    // fatal.
    if (std::chrono::duration_cast<std::chrono::seconds>(default_expiration) < DEFAULT_EXPIRATION) {
        qel_wrenfold_types::fatal::fatal("default_expiration must be at least 15 minutes");
    }
    // Without a custom jitter, the random fraction from default_jitter_fraction is used.
    std::function<double()> jitter = m_jitter ? std::move(m_jitter) : std::function<double()>(default_jitter_fraction);
    return api::SharedIdentityCache(std::shared_ptr<LazyCache>(
        new LazyCache(m_load_timeout, m_buffer_time.value_or(DEFAULT_BUFFER_TIME), std::move(jitter),
                      default_expiration, m_max_partitions.value_or(DEFAULT_MAX_PARTITIONS))));
}

fmt::FmtResult LazyCache::render(fmt::Formatter& f) const {
    std::size_t count;
    {
        std::shared_lock lock(m_mutex);
        count = m_partitions.partitions.size();
    }
    return f.debug_struct("LazyCache")
        .field_with("partitions",
                    [&](fmt::Formatter& g) {
                        return g.debug_struct("CachePartitions")
                            .field("partitions", count)
                            .field("max_partitions", m_partitions.max_partitions)
                            .field("buffer_time", m_partitions.buffer_time)
                            .finish();
                    })
        .field("load_timeout", m_load_timeout)
        .field_with("buffer_time_jitter_fraction", [](fmt::Formatter& g) { return g.write_str("Fn"); })
        .field("buffer_time", m_buffer_time)
        .field("default_expiration", m_default_expiration)
        .finish();
}

Duration LazyCache::derived_load_timeout(const api::ConfigBag& cfg) {
    double attempts = 3, initial = 1, max = 20;
    // Only the first RetryConfig entry is looked at; if it is set, the merged layers replace the
    // defaults of 3 attempts, 1 s initial backoff and 20 s maximum backoff.
    for (const auto& entry : cfg.entries<RetryConfig>()) {
        if (entry.is_set()) {
            const RetryConfig retry = RetryConfig::merge_layers(cfg);
            attempts = retry.max_attempts;
            initial = seconds(retry.initial_backoff);
            max = seconds(retry.max_backoff);
        }
        break;
    }
    const TimeoutConfig timeouts = TimeoutConfig::merge_layers(cfg);
    const double connect = timeouts.connect_timeout.duration() ? seconds(*timeouts.connect_timeout.duration()) : 3.1;
    const double attempt =
        timeouts.operation_attempt_timeout.duration() ? seconds(*timeouts.operation_attempt_timeout.duration()) : 0.0;
    double backoff = 0;
    // Adds one backoff before each retry, doubling from the initial value and capped at the
    // maximum. Three attempts give 1 + 2 = 3 s.
    for (double k = 0; k + 2 <= attempts; ++k) backoff += std::min(initial * std::pow(2.0, k), max);
    // Each attempt allows twice the connect timeout, at least 3.1 s, or the attempt timeout if
    // that is longer. With the defaults this is 6.2 s, and the total is 3 × 6.2 + 3 = 21.6 s.
    const double per_attempt = std::max(2 * std::max(connect, 3.1), attempt);
    // The outer max keeps zero attempts from yielding less than one attempt's time.
    return from_seconds(std::max(attempts * per_attempt + backoff, per_attempt));
}

// Looks first under a shared lock, then looks again under the unique lock, because another thread
// may have added the partition in between.
std::shared_ptr<IdentityStore> LazyCache::store_for(const api::IdentityCachePartition& partition) const {
    {
        std::shared_lock lock(m_mutex);
        if (auto it = m_partitions.partitions.find(partition.id()); it != m_partitions.partitions.end())
            return it->second;
    }
    std::shared_ptr<IdentityStore> store;
    std::size_t count;
    {
        std::unique_lock lock(m_mutex);
        auto& map = m_partitions.partitions;
        if (auto it = map.find(partition.id()); it != map.end()) return it->second;
        // Full: an arbitrary partition makes room (a lookup in flight keeps its store alive).
        if (map.size() >= m_partitions.max_partitions) map.erase(map.begin());
        store = std::make_shared<IdentityStore>(m_partitions.buffer_time);
        map.emplace(partition.id(), store);
        count = map.size();
    }
    QEL_DEBUG(TARGET, "identity cache partition created", tracing::value("partition_count", count));
    return store;
}

std::size_t LazyCache::partition_count() const {
    std::shared_lock lock(m_mutex);
    return m_partitions.partitions.size();
}

// The time is read when the request is made, so the load timeout and cache validity are measured
// from this point.
api::IdentityFuture LazyCache::resolve_cached_identity(api::SharedIdentityResolver resolver,
                                                       const api::RuntimeComponents& components,
                                                       const api::ConfigBag& cfg) const {
    std::optional<api::SharedTimeSource> time_source = components.time_source();
    std::optional<api::SharedAsyncSleep> sleep = components.sleep_impl();
    // A missing time source or sleep is fatal here; the validation hooks below reject such
    // configurations earlier.
    if (!time_source || !sleep) qel_wrenfold_types::fatal::fatal("validated");
    const SystemTime now = (*time_source)->now();
    const Duration load_timeout = m_load_timeout.value_or(derived_load_timeout(cfg));
    QEL_DEBUG(TARGET, "identity cache load timeout", tracing::debug("load_timeout", load_timeout),
              tracing::value("explicitly_configured", m_load_timeout.has_value()));
    // The store is fixed now, so a later eviction of the partition does not take it from this
    // lookup.
    std::shared_ptr<IdentityStore> store = store_for(resolver.partition());
    Lookup lookup{std::move(resolver), std::move(store), std::move(*time_source), std::move(*sleep), now,
                  load_timeout,        m_buffer_time,    m_default_expiration,    m_jitter};
    return api::IdentityFuture::later(cached_or_load(std::move(lookup), components, cfg));
}

// The same check runs at base-client and final validation, so a component removed in between is
// still caught.
api::Outcome LazyCache::validate_base_client_config(const api::RuntimeComponentsBuilder& components,
                                                    const api::ConfigBag&) const {
    return check_components(components.time_source().has_value(), components.sleep_impl().has_value());
}

api::Outcome LazyCache::validate_final_config(const api::RuntimeComponents& components, const api::ConfigBag&) const {
    return check_components(components.time_source().has_value(), components.sleep_impl().has_value());
}

}  // namespace qel_wrenfold_runtime::client::identity::cache
