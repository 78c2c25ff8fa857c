#pragma once

// The retry quota of a retry partition: a pool of permits that every retry draws on and that
// successful attempts refill. Copies of a TokenBucket share one pool. The pool is a counter that is
// changed only by compare-and-swap, so it can never fall below zero nor rise above its capacity,
// however many operations draw on it or give back at the same time.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "qel_wrenfold_async/time.h"
#include "qel_wrenfold_types/fmt.h"
#include "qel_wrenfold_types/sdk_errors.h"

namespace qel_wrenfold_runtime::client::retries::token_bucket {

namespace fmt = qel_wrenfold_types::fmt;
using qel_wrenfold_async::time::SharedTimeSource;
using qel_wrenfold_types::error::RetryErrorKind;

namespace detail {
struct BucketState;
}

/** Permits taken from a bucket. Released, they go back (never above capacity); forgotten, they stay spent. */
class TokenBucketPermit final {
public:
    TokenBucketPermit(TokenBucketPermit&& other) noexcept
        : m_state(std::move(other.m_state)), m_count(std::exchange(other.m_count, 0)) {}
    TokenBucketPermit& operator=(TokenBucketPermit&& other) noexcept;
    TokenBucketPermit(const TokenBucketPermit&) = delete;
    TokenBucketPermit& operator=(const TokenBucketPermit&) = delete;
    /** A permit that is dropped without a decision is released. */
    ~TokenBucketPermit() { release(); }

    std::uint32_t count() const noexcept { return m_count; }
    void release() noexcept;
    void forget() noexcept;

private:
    friend class TokenBucket;
    TokenBucketPermit(std::shared_ptr<detail::BucketState> state, std::uint32_t count) noexcept
        : m_state(std::move(state)), m_count(count) {}
    std::shared_ptr<detail::BucketState> m_state;
    std::uint32_t m_count;
};

class TokenBucket;

/** Every setting optional; `build` fills the defaults. */
class TokenBucketBuilder final {
public:
    TokenBucketBuilder&& capacity(std::uint64_t v) && {
        m_capacity = v;
        return std::move(*this);
    }
    TokenBucketBuilder&& retry_cost(std::uint32_t v) && {
        m_retry_cost = v;
        return std::move(*this);
    }
    TokenBucketBuilder&& throttling_retry_cost(std::uint32_t v) && {
        m_throttling_retry_cost = v;
        return std::move(*this);
    }
    TokenBucketBuilder&& timeout_retry_cost(std::uint32_t v) && {
        m_timeout_retry_cost = v;
        return std::move(*this);
    }
    TokenBucketBuilder&& success_reward(float v) && {
        m_success_reward = v;
        return std::move(*this);
    }
    TokenBucketBuilder&& refill_rate(float v) && {
        m_refill_rate = v;
        return std::move(*this);
    }

    /** A full bucket: capacity 500, costs 5 (other), 5 (throttling), 10 (transient), no reward, no refill. */
    TokenBucket build() &&;

private:
    std::optional<std::uint64_t> m_capacity;
    std::optional<std::uint32_t> m_retry_cost;
    std::optional<std::uint32_t> m_throttling_retry_cost;
    std::optional<std::uint32_t> m_timeout_retry_cost;
    std::optional<float> m_success_reward;
    std::optional<float> m_refill_rate;
};

class TokenBucket final {
public:
    static constexpr std::uint64_t DEFAULT_CAPACITY = 500;
    static constexpr std::uint32_t DEFAULT_RETRY_COST = 5;
    static constexpr std::uint32_t DEFAULT_THROTTLING_RETRY_COST = 5;
    static constexpr std::uint32_t DEFAULT_TIMEOUT_RETRY_COST = 10;

    /** The default bucket. */
    TokenBucket();
    static TokenBucketBuilder builder() { return TokenBucketBuilder(); }

    /**
     * Refills from the clock (when a refill rate is set), turns whole credited tokens into permits,
     * then takes the cost of `kind` without waiting: none when too few permits are left, and then
     * nothing is taken.
     */
    std::optional<TokenBucketPermit> acquire(RetryErrorKind kind, const SharedTimeSource& time_source) const;
    /** The bookkeeping of one successful attempt, given the permit the operation held for its last retry. */
    void credit_success(std::optional<TokenBucketPermit> held) const;
    /** Turns whole credited tokens into permits, up to capacity; the whole part is consumed either way. */
    void settle_fractional_tokens() const;

    std::uint64_t available_permits() const noexcept;
    std::uint64_t max_permits() const noexcept;
    std::uint32_t cost(RetryErrorKind kind) const noexcept;
    float fractional_tokens() const noexcept;
    std::uint32_t last_refill_time_secs() const noexcept;
    /** Whether both handles share one pool. */
    bool same(const TokenBucket& other) const noexcept { return m_state == other.m_state; }

    /** For tests of the settling rules: sets the credited fraction. */
    void set_fractional_tokens_for_test(float value) const noexcept;

    fmt::FmtResult render(fmt::Formatter& f) const;

private:
    friend class TokenBucketBuilder;
    explicit TokenBucket(std::shared_ptr<detail::BucketState> state) : m_state(std::move(state)) {}
    void refill(const SharedTimeSource& time_source) const;
    std::shared_ptr<detail::BucketState> m_state;
};

/**
 * The permit of one operation's most recent granted retry. Each invocation gets its own slot (the
 * copies stored in its bag share it), so concurrent operations of one client never take or give
 * back each other's permits. When the invocation ends, a permit still held is forgotten: a retry
 * that never led to a success is not refunded.
 */
class RetryPermitSlot final {
public:
    RetryPermitSlot() : m_state(std::make_shared<State>()) {}

    /** Takes the held permit out, leaving the slot empty. */
    std::optional<TokenBucketPermit> take() const;
    /** Puts `permit` in; a permit already held is forgotten (its retry was not refunded). */
    void replace(TokenBucketPermit permit) const;
    /** The count of the held permit (0 when empty). */
    std::uint32_t held_count() const;

    fmt::FmtResult render(fmt::Formatter& f) const { return f.write_str("RetryPermitSlot"); }

private:
    struct State {
        std::mutex mutex;
        std::optional<TokenBucketPermit> permit;
        ~State() {
            if (permit) permit->forget();
        }
    };
    std::shared_ptr<State> m_state;
};

}  // namespace qel_wrenfold_runtime::client::retries::token_bucket
