/*
 * Keeps the retry token buckets and client rate limiters that are shared per retry partition, and
 * adds the interceptor step that puts a bucket into the config before the retry loop. Each
 * registry is a process-wide map guarded by a mutex. The first caller for a partition runs its
 * factory, and later callers get the stored value. TokenBucketProvider chooses the partition's own
 * bucket, its cached default bucket or a registry bucket. It then pushes a config layer holding
 * that bucket and an empty permit slot for the retry strategy to use.
 */
#include "qel_wrenfold_runtime/client/retries.h"

#include <mutex>
#include <unordered_map>

#include "qel_wrenfold_types/fatal.h"
#include "qel_wrenfold_types/retry.h"
#include "qel_wrenfold_types/tracing.h"

namespace qel_wrenfold_runtime::client::retries {

namespace {

// Lookup and creation happen under one lock, so two threads asking for a new partition at the same
// time get the same stored value.
template <class V>
struct PartitionMap {
    std::mutex mutex;
    std::unordered_map<RetryPartition, V, RetryPartitionHash> entries;

    // The factory runs while the lock is held, so it must not call back into the same map, or the
    // std::mutex would deadlock.
    V get_or_make(const RetryPartition& partition, const std::function<V()>& make) {
        std::lock_guard lock(mutex);
        if (auto it = entries.find(partition); it != entries.end()) return it->second;
        V made = make();
        // The caller gets a copy of the value just stored; later callers get copies of the stored
        // entry.
        entries.emplace(partition, made);
        return made;
    }
};

// Process-wide and never emptied; leaked on purpose so no exit-time destructor races a late user.
PartitionMap<TokenBucket>& token_buckets() {
    static auto* map = new PartitionMap<TokenBucket>();
    return *map;
}
PartitionMap<ClientRateLimiter>& rate_limiters() {
    static auto* map = new PartitionMap<ClientRateLimiter>();
    return *map;
}

}  // namespace

// A leading tag byte keeps a custom partition apart from a default one with the same name. For the
// name "a", the keys are "\0a" and "\1a".
std::size_t RetryPartition::hash() const noexcept {
    std::string key;
    key.reserve(m_name.size() + 1);
    key.push_back(is_custom() ? '\1' : '\0');
    key.append(m_name);
    return std::hash<std::string>{}(key);
}

fmt::FmtResult RetryPartition::render(fmt::Formatter& f) const {
    return f.debug_struct("RetryPartition")
        .field_with("inner",
                    [&](fmt::Formatter& g) -> fmt::FmtResult {
                        if (!m_custom) return g.debug_tuple("Default").field(m_name).finish();
                        return g.debug_struct("Custom")
                            .field("name", m_name)
                            .field("token_bucket", m_custom->token_bucket)
                            .field("client_rate_limiter", m_custom->client_rate_limiter)
                            .finish();
                    })
        .finish();
}

TokenBucket token_bucket_for(const RetryPartition& partition, const std::function<TokenBucket()>& make) {
    return token_buckets().get_or_make(partition, make);
}

ClientRateLimiter rate_limiter_for(const RetryPartition& partition, const std::function<ClientRateLimiter()>& make) {
    return rate_limiters().get_or_make(partition, make);
}

// Uses the newest RetryConfig layer. A V2_1 retry spec gets a bucket with the costs set here; any
// other config, or no config, gets a default bucket.
TokenBucket new_bucket_for(const api::ConfigBag& cfg) {
    using qel_wrenfold_types::retry::RetryConfig;
    using qel_wrenfold_types::retry::RetrySpecVersion;
    const RetryConfig* config = cfg.load_newest<RetryConfig>();
    if (config && config->retry_spec && config->retry_spec->version == RetrySpecVersion::V2_1) {
        return TokenBucket::builder().retry_cost(14).throttling_retry_cost(5).timeout_retry_cost(14).build();
    }
    return TokenBucket();
}

fmt::FmtResult TokenBucketProvider::render(fmt::Formatter& f) const {
    return f.debug_struct("TokenBucketProvider")
        .field("default_partition", m_default_partition)
        .field("token_bucket", m_token_bucket->bucket)
        .finish();
}

// Requires a RetryPartition in the config; without one the process stops through fatal.
api::Outcome TokenBucketProvider::modify_before_retry_loop(Ctx&, const Rc&, api::ConfigBag& cfg) {
    const RetryPartition* partition = cfg.load<RetryPartition>();
    if (partition == nullptr) qel_wrenfold_types::fatal::fatal("set in default config");

    TokenBucket bucket;
    if (const TokenBucket* own = partition->token_bucket()) {
        bucket = *own;
    } else if (partition->name() == m_default_partition.name()) {
        // The registry lookup for the default partition runs at most once per provider. Later
        // operations reuse the cached bucket, which was made with the config of the first call.
        std::call_once(m_token_bucket->once, [&] {
            m_token_bucket->bucket = token_bucket_for(m_default_partition, [&] { return new_bucket_for(cfg); });
        });
        bucket = *m_token_bucket->bucket;
    } else {
        // Other partitions without a bucket of their own go through the registry on every call.
        bucket = token_bucket_for(*partition, [&] { return new_bucket_for(cfg); });
    }

    QEL_TRACE("qel_wrenfold_runtime::client::retries::strategy::standard",
              "token bucket for " + fmt::debug_string(*partition) + " added to config bag");
    qel_wrenfold_types::config_bag::Layer layer("token_bucket_partition");
    layer.store_put(std::move(bucket));
    // Each retry loop starts with an empty permit slot, so a permit held by one operation is never
    // refunded through another.
    layer.store_put(RetryPermitSlot());
    // The pushed layer sits above the existing ones, so later loads of TokenBucket and
    // RetryPermitSlot find these values.
    cfg.push_layer(std::move(layer));
    return {};
}

}  // namespace qel_wrenfold_runtime::client::retries
