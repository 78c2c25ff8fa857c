#pragma once

// Retry partitions: every client belongs to one, and all clients of a partition in the process
// share one token bucket (the retry quota) and one client rate limiter. Named partitions keep theirs
// in two process-wide maps, created on first use and never emptied; a custom partition carries its
// own. The TokenBucketProvider puts the partition's bucket into each operation's bag before the
// retry loop, together with the operation's own retry-permit slot.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qel_wrenfold_runtime/client/retries/client_rate_limiter.h"
#include "qel_wrenfold_runtime/client/retries/token_bucket.h"
#include "qel_wrenfold_runtime_api/client/interceptors.h"

namespace qel_wrenfold_runtime::client::retries {

namespace fmt = qel_wrenfold_types::fmt;
namespace api = qel_wrenfold_runtime_api::client;
using client_rate_limiter::ClientRateLimiter;
using token_bucket::RetryPermitSlot;
using token_bucket::TokenBucket;

/** A named group of clients; two partitions are the same key when variant and name match. */
class RetryPartition final {
public:
    /** A partition whose bucket and limiter live in the process-wide maps. */
    explicit RetryPartition(std::string name) : m_name(std::move(name)) {}
    /** A partition with its own bucket and limiter (which take no part in equality). */
    static RetryPartition custom(std::string name, TokenBucket token_bucket, ClientRateLimiter client_rate_limiter) {
        RetryPartition p(std::move(name));
        p.m_custom.emplace(Custom{std::move(token_bucket), std::move(client_rate_limiter)});
        return p;
    }

    const std::string& name() const noexcept { return m_name; }
    bool is_custom() const noexcept { return m_custom.has_value(); }
    const TokenBucket* token_bucket() const noexcept { return m_custom ? &m_custom->token_bucket : nullptr; }
    const ClientRateLimiter* client_rate_limiter() const noexcept {
        return m_custom ? &m_custom->client_rate_limiter : nullptr;
    }

    friend bool operator==(const RetryPartition& a, const RetryPartition& b) noexcept {
        return a.is_custom() == b.is_custom() && a.m_name == b.m_name;
    }
    /** One tag byte (0 named, 1 custom) followed by the name. */
    std::size_t hash() const noexcept;

    /** "RetryPartition { inner: Default(\"name\") }" or "{ inner: Custom { name, token_bucket, client_rate_limiter } }"
     */
    fmt::FmtResult render(fmt::Formatter& f) const;

private:
    struct Custom {
        TokenBucket token_bucket;
        ClientRateLimiter client_rate_limiter;
    };
    std::string m_name;
    std::optional<Custom> m_custom;
};

struct RetryPartitionHash {
    std::size_t operator()(const RetryPartition& p) const noexcept { return p.hash(); }
};

/** The map's bucket for `partition`, made with `make` (under the map's lock) when it has none. */
TokenBucket token_bucket_for(const RetryPartition& partition, const std::function<TokenBucket()>& make);
/** The map's limiter for `partition`, likewise. */
ClientRateLimiter rate_limiter_for(const RetryPartition& partition, const std::function<ClientRateLimiter()>& make);

/** The bucket a new map entry gets: the costs of retry version V2_1 (14, 5, 14), else the defaults. */
TokenBucket new_bucket_for(const api::ConfigBag& cfg);

/**
 * Puts the bucket of the operation's partition, and a fresh retry-permit slot for the operation,
 * into a layer "token_bucket_partition" pushed onto the operation's bag before the retry loop.
 */
class TokenBucketProvider final : public api::Interceptor {
public:
    explicit TokenBucketProvider(RetryPartition default_partition)
        : m_default_partition(std::move(default_partition)), m_token_bucket(std::make_shared<Slot>()) {}

    fmt::FmtResult render(fmt::Formatter& f) const override;
    std::string_view name() const override { return "TokenBucketProvider"; }
    std::uint32_t hook_mask() const override { return api::hook_bit(api::Hook::ModifyBeforeRetryLoop); }
    /** A missing RetryPartition in the bag ends the program ("set in default config"). */
    api::Outcome modify_before_retry_loop(Ctx& context, const Rc& rc, api::ConfigBag& cfg) override;

private:
    // Filled exactly once; copies of the provider share it.
    struct Slot {
        std::once_flag once;
        std::optional<TokenBucket> bucket;
    };
    RetryPartition m_default_partition;
    std::shared_ptr<Slot> m_token_bucket;
};

}  // namespace qel_wrenfold_runtime::client::retries
