/*
 * Implements a retry token bucket whose counters sit in one `detail::BucketState`, shared by
 * `shared_ptr` between the bucket and each permit it hands out. `acquire` first turns the seconds
 * elapsed since the last refill into fractional tokens. It then moves whole fractional tokens into
 * the permit count and takes the permits that the error kind costs, all or nothing. A permit
 * returns its count to the same state on `release` or drops it on `forget`. `credit_success`
 * either feeds the success reward into the fractional store or gives permits back. Counters use
 * atomic compare-and-swap loops, while `RetryPermitSlot` guards its single optional permit with a
 * mutex.
 */
#include "qel_wrenfold_runtime/client/retries/token_bucket.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include "qel_wrenfold_types/tracing.h"

namespace qel_wrenfold_runtime::client::retries::token_bucket {

namespace {
// Tracing target used by the error log in `settle_fractional_tokens`.
constexpr std::string_view TARGET = "qel_wrenfold_runtime::client::retries::token_bucket";

// The smaller of two floats; a NaN operand yields the other one.
float min_f32(float a, float b) noexcept {
    // Lets `credit_fraction` cope with a NaN sum: `min_f32(NaN, cap)` yields `cap` rather than
    // storing NaN.
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return a < b ? a : b;
}

// A float's whole part as a permit count, saturating at the ends of the range.
std::uint64_t saturating_count(float whole) noexcept {
    // The negated comparison also sends NaN to 0, not only zero and negatives.
    if (!(whole > 0.0f)) return 0;
    // The literal rounds to 2^64 as a float, and converting a float at or above that to `uint64_t`
    // is undefined, so such values saturate instead.
    if (whole >= 18446744073709551615.0f) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(whole);
}
}  // namespace

namespace detail {

// Lock-free shared counters. Only `permits`, `fractional_tokens` and `last_refill_time_secs`
// change after `build`; the costs, reward, rate and capacity are written once there.
struct BucketState {
    std::atomic<std::uint64_t> permits;
    std::uint64_t max_permits;
    std::uint32_t timeout_retry_cost;
    std::uint32_t retry_cost;
    std::uint32_t throttling_retry_cost;
    float success_reward;
    float refill_rate;
    std::atomic<float> fractional_tokens{0.0f};
    // Seconds since the epoch, truncated to 32 bits. Starting at 0 means the first refill computes
    // its elapsed time from zero, so its credit is clipped to `max_permits` by `credit_fraction`.
    std::atomic<std::uint32_t> last_refill_time_secs{0};

    /** Takes `n` permits only when that many are there; all or nothing. */
    bool try_take(std::uint64_t n) noexcept {
        // On failure `compare_exchange_weak` reloads `current`, so the shortage check reruns
        // against the fresh count. A cost of 0 always succeeds.
        std::uint64_t current = permits.load();
        do {
            if (current < n) return false;
        } while (!permits.compare_exchange_weak(current, current - n));
        return true;
    }
    /** Adds up to `n` permits, never beyond capacity. */
    void add_capped(std::uint64_t n) noexcept {
        std::uint64_t current = permits.load();
        std::uint64_t next;
        do {
            // A count already at or above capacity is left alone. The `min` keeps the sum within
            // capacity, e.g. max 500, current 498, n 5 gives 500.
            if (current >= max_permits) return;
            next = current + std::min(n, max_permits - current);
        } while (!permits.compare_exchange_weak(current, next));
    }
    /** Credits `amount` to the fractional store, never beyond capacity; a full store takes nothing. */
    void credit_fraction(float amount) noexcept {
        const float cap = static_cast<float>(max_permits);
        float current = fractional_tokens.load();
        do {
            // The negated test also returns when the store holds NaN, leaving it for
            // `settle_fractional_tokens` to reset.
            if (!(current < cap)) return;
        } while (!fractional_tokens.compare_exchange_weak(current, min_f32(current + amount, cap)));
    }
};

}  // namespace detail

// ---- permits --------------------------------------------------------------------------------

TokenBucketPermit& TokenBucketPermit::operator=(TokenBucketPermit&& other) noexcept {
    // Guards against self-move. This permit's own count goes back to its bucket before it takes
    // over `other`'s.
    if (this != &other) {
        release();
        m_state = std::move(other.m_state);
        // Zeroing `other`'s count means a later release of `other` returns nothing.
        m_count = std::exchange(other.m_count, 0);
    }
    return *this;
}

void TokenBucketPermit::release() noexcept {
    // Returns the held permits through `add_capped`, so any excess over capacity is lost.
    // Afterwards the permit is empty, so a second call is a no-op.
    if (m_state && m_count > 0) m_state->add_capped(m_count);
    m_state.reset();
    m_count = 0;
}

// Drops the permit without returning anything: the tokens stay spent.
void TokenBucketPermit::forget() noexcept {
    m_state.reset();
    m_count = 0;
}

// ---- the bucket -----------------------------------------------------------------------------

TokenBucket TokenBucketBuilder::build() && {
    auto state = std::make_shared<detail::BucketState>();
    state->max_permits = m_capacity.value_or(TokenBucket::DEFAULT_CAPACITY);
    // The bucket starts full.
    state->permits.store(state->max_permits);
    state->retry_cost = m_retry_cost.value_or(TokenBucket::DEFAULT_RETRY_COST);
    state->throttling_retry_cost = m_throttling_retry_cost.value_or(TokenBucket::DEFAULT_THROTTLING_RETRY_COST);
    state->timeout_retry_cost = m_timeout_retry_cost.value_or(TokenBucket::DEFAULT_TIMEOUT_RETRY_COST);
    // A reward and refill rate of 0 switch off the success-reward path and refill respectively.
    state->success_reward = m_success_reward.value_or(0.0f);
    state->refill_rate = m_refill_rate.value_or(0.0f);
    return TokenBucket(std::move(state));
}

TokenBucket::TokenBucket() : TokenBucket(TokenBucketBuilder().build()) {}

std::uint32_t TokenBucket::cost(RetryErrorKind kind) const noexcept {
    switch (kind) {
    // `TransientError` is charged the timeout cost, and server and client errors share the plain
    // retry cost.
    case RetryErrorKind::TransientError: return m_state->timeout_retry_cost;
    case RetryErrorKind::ThrottlingError: return m_state->throttling_retry_cost;
    case RetryErrorKind::ServerError:
    case RetryErrorKind::ClientError: return m_state->retry_cost;
    }
    // Reached only for values outside the listed enumerators.
    return m_state->retry_cost;
}

void TokenBucket::refill(const SharedTimeSource& time_source) const {
    // The negated test also treats a NaN rate as disabled.
    if (!(m_state->refill_rate > 0.0f)) return;
    const auto since_epoch = time_source.now().time_since_epoch();
    const std::int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    // Times before the epoch clamp to 0, and larger counts keep only their low 32 bits through the
    // cast.
    const std::uint32_t now = secs < 0 ? 0u : static_cast<std::uint32_t>(static_cast<std::uint64_t>(secs));
    std::uint32_t last = m_state->last_refill_time_secs.load();
    if (last == now) return;
    // One compare-and-swap claims the interval: of several callers in the same second one refills.
    if (!m_state->last_refill_time_secs.compare_exchange_strong(last, now)) return;
    // A clock that went backwards gives 0 elapsed. Example: rate 0.5, last 100, now 104 credits
    // 2.0 fractional tokens.
    const std::uint32_t elapsed = now > last ? now - last : 0u;
    m_state->credit_fraction(m_state->refill_rate * static_cast<float>(elapsed));
}

void TokenBucket::settle_fractional_tokens() const {
    float value = m_state->fractional_tokens.load();
    for (;;) {
        // A NaN or infinite store cannot be split into whole tokens, so it is logged and reset to
        // zero.
        if (std::isnan(value) || std::isinf(value)) {
            QEL_ERROR(TARGET, "Fractional tokens corrupted to: " + fmt::debug_string(value) + ", resetting to 0.0");
            m_state->fractional_tokens.store(0.0f);
            return;
        }
        // Example: a value of 3.75 leaves 0.75 in the store and adds 3 permits. Anything under 1
        // stays fractional.
        const float whole = std::floor(value);
        if (whole < 1.0f) return;
        // The whole part is claimed first, so two settlers never turn the same tokens into permits.
        if (m_state->fractional_tokens.compare_exchange_weak(value, value - whole)) {
            m_state->add_capped(saturating_count(whole));
            return;
        }
    }
}

// Refill and settle run before the take, so tokens earned up to now count toward this cost.
std::optional<TokenBucketPermit> TokenBucket::acquire(RetryErrorKind kind, const SharedTimeSource& time_source) const {
    refill(time_source);
    settle_fractional_tokens();
    const std::uint32_t n = cost(kind);
    // Too few permits yields no permit and leaves the count untouched.
    if (!m_state->try_take(n)) return std::nullopt;
    return TokenBucketPermit(m_state, n);
}

void TokenBucket::credit_success(std::optional<TokenBucketPermit> held) const {
    // With a reward configured, a success earns only the reward. A held permit is forgotten, so
    // its cost is not refunded.
    if (m_state->success_reward > 0.0f) {
        m_state->credit_fraction(m_state->success_reward);
        if (held) held->forget();
        return;
    }
    // Without a reward, a held permit returns its full cost. With nothing held, one permit is
    // added up to capacity.
    if (held) {
        held->release();
        return;
    }
    m_state->add_capped(1);
}

std::uint64_t TokenBucket::available_permits() const noexcept { return m_state->permits.load(); }
std::uint64_t TokenBucket::max_permits() const noexcept { return m_state->max_permits; }
float TokenBucket::fractional_tokens() const noexcept { return m_state->fractional_tokens.load(); }
std::uint32_t TokenBucket::last_refill_time_secs() const noexcept { return m_state->last_refill_time_secs.load(); }
void TokenBucket::set_fractional_tokens_for_test(float value) const noexcept {
    m_state->fractional_tokens.store(value);
}

fmt::FmtResult TokenBucket::render(fmt::Formatter& f) const {
    // The permit count is rendered nested under a "semaphore" field.
    return f.debug_struct("TokenBucket")
        .field_with("semaphore",
                    [&](fmt::Formatter& g) {
                        return g.debug_struct("Semaphore").field("permits", m_state->permits.load()).finish();
                    })
        .field("max_permits", m_state->max_permits)
        .field("timeout_retry_cost", m_state->timeout_retry_cost)
        .field("retry_cost", m_state->retry_cost)
        .field("throttling_retry_cost", m_state->throttling_retry_cost)
        .field("success_reward", m_state->success_reward)
        .field("fractional_tokens", m_state->fractional_tokens.load())
        .field("refill_rate", m_state->refill_rate)
        .field("last_refill_time_secs", m_state->last_refill_time_secs.load())
        .finish();
}

// ---- the per-operation slot -----------------------------------------------------------------

std::optional<TokenBucketPermit> RetryPermitSlot::take() const {
    std::lock_guard lock(m_state->mutex);
    // Leaves the slot empty, handing the permit to the caller.
    return std::exchange(m_state->permit, std::nullopt);
}

void RetryPermitSlot::replace(TokenBucketPermit permit) const {
    std::optional<TokenBucketPermit> previous;
    {
        std::lock_guard lock(m_state->mutex);
        previous = std::exchange(m_state->permit, std::move(permit));
    }
    // The displaced permit is forgotten outside the lock, so its tokens are not returned to the
    // bucket.
    if (previous) previous->forget();
}

std::uint32_t RetryPermitSlot::held_count() const {
    std::lock_guard lock(m_state->mutex);
    // Reports 0 when the slot holds no permit.
    return m_state->permit ? m_state->permit->count() : 0u;
}

}  // namespace qel_wrenfold_runtime::client::retries::token_bucket
