/*
 * Implements an adaptive client-side rate limiter: a token bucket whose refill rate is cut on
 * throttling and then regrown along a cubic curve. Copies of a ClientRateLimiter share one state
 * behind a mutex, so every request in a partition draws from the same bucket. The limiter stays
 * disabled, and grants everything, until the first throttled response. The strategy calls update
 * after each attempt, which measures the send rate and recomputes the fill rate and capacity. It
 * calls acquire_permission before each request, which refills by elapsed time and either deducts
 * tokens or returns a wait. All times are in seconds since the epoch, as doubles.
 */
#include "qel_wrenfold_runtime/client/retries/client_rate_limiter.h"

#include <chrono>
#include <cmath>
#include <limits>

#include "qel_wrenfold_runtime/client/retries.h"
#include "qel_wrenfold_types/fatal.h"
#include "qel_wrenfold_types/retry.h"
#include "qel_wrenfold_types/tracing.h"

namespace qel_wrenfold_runtime::client::retries::client_rate_limiter {

namespace {

constexpr std::string_view TARGET = "qel_wrenfold_runtime::client::retries::client_rate_limiter";
// The fill rate never drops below this, so any wait for tokens stays finite.
constexpr double MIN_FILL_RATE = 0.5;
constexpr double MIN_CAPACITY = 1.0;
// Weight given to the newest half-second rate sample; the old smoothed rate keeps 0.2.
constexpr double SMOOTH = 0.8;
// On a throttle, the rate is multiplied by this factor.
constexpr double BETA = 0.7;
// Controls how steeply the cubic curve climbs after a throttle.
constexpr double SCALE_CONSTANT = 0.4;

// Minimum and maximum in which a NaN operand yields the other one.
double min_f64(double a, double b) noexcept { return std::fmin(a, b); }
double max_f64(double a, double b) noexcept { return std::fmax(a, b); }

// The first call only records the time. After that, tokens grow by elapsed seconds times the fill
// rate, up to max_capacity. For example, a fill rate of 2 over 1.5 s adds 3 tokens.
void refill(RateLimiterState& s, double now) {
    if (s.last_timestamp) {
        const double fill_amount = (now - *s.last_timestamp) * s.fill_rate;
        s.current_capacity = min_f64(s.max_capacity, s.current_capacity + fill_amount);
        QEL_DEBUG(TARGET, "refilling client rate limiter tokens",
                  qel_wrenfold_types::tracing::value("fill_amount", fill_amount),
                  qel_wrenfold_types::tracing::value("self.current_capacity", s.current_capacity),
                  qel_wrenfold_types::tracing::value("self.max_capacity", s.max_capacity));
    }
    s.last_timestamp = now;
}

}  // namespace

// Gives how many tokens a request of each kind costs. A kind value outside the enumerators costs
// 1.
double request_amount(RateLimiterRequestKind kind) noexcept {
    switch (kind) {
    case RateLimiterRequestKind::Retry: return 5.0;
    case RateLimiterRequestKind::RetryAfterThrottling: return 10.0;
    case RateLimiterRequestKind::InitialRequest: return 1.0;
    }
    return 1.0;
}

// Whole seconds and the nanosecond remainder are converted separately, because a nanosecond count
// near 1.7e18 converted to double at once would lose sub-second digits. A time before the epoch
// stops the process.
double seconds_since_epoch(const api::SharedTimeSource& time_source) {
    const auto since = time_source.now().time_since_epoch();
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    if (nanos < 0) qel_wrenfold_types::fatal::fatal("the present takes place after the UNIX_EPOCH");
    return static_cast<double>(nanos / 1'000'000'000) + static_cast<double>(nanos % 1'000'000'000) / 1e9;
}

fmt::FmtResult RateLimiterState::render(fmt::Formatter& f) const {
    return f.debug_struct("Inner")
        .field("fill_rate", fill_rate)
        .field("max_capacity", max_capacity)
        .field("current_capacity", current_capacity)
        .field("last_timestamp", last_timestamp)
        .field("enabled", enabled)
        .field("measured_tx_rate", measured_tx_rate)
        .field("last_tx_rate_bucket", last_tx_rate_bucket)
        .field("request_count", request_count)
        .field("last_max_rate", last_max_rate)
        .field("time_of_last_throttle", time_of_last_throttle)
        .finish();
}

// Starts disabled, with no tokens, no fill rate and an unbounded capacity. The rate bucket starts
// at the current whole second, and the last throttle is recorded as "now".
ClientRateLimiter::ClientRateLimiter(double now) : m_inner(std::make_shared<Inner>()) {
    RateLimiterState& s = m_inner->state;
    s.fill_rate = 0.0;
    s.max_capacity = std::numeric_limits<double>::max();
    s.current_capacity = 0.0;
    s.enabled = false;
    s.measured_tx_rate = 0.5;
    s.last_tx_rate_bucket = std::floor(now);
    s.request_count = 0;
    s.last_max_rate = 0.0;
    s.time_of_last_throttle = now;
}

// Returns none unless the retry mode is Adaptive and a time source exists. A missing RetryConfig
// or partition stops the process. The partition's own limiter comes first; otherwise the registry
// shares one limiter per partition, and `now` seeds it only when the registry creates it.
std::optional<ClientRateLimiter> ClientRateLimiter::for_operation(const api::RuntimeComponents& components,
                                                                  const api::ConfigBag& cfg) {
    using qel_wrenfold_types::retry::RetryConfig;
    using qel_wrenfold_types::retry::RetryMode;
    const RetryConfig* config = cfg.load_newest<RetryConfig>();
    if (config == nullptr) qel_wrenfold_types::fatal::fatal("retry config is required");
    const std::optional<api::SharedTimeSource> time_source = components.time_source();
    if (config->mode != RetryMode::Adaptive || !time_source) return std::nullopt;
    const RetryPartition* partition = cfg.load<RetryPartition>();
    if (partition == nullptr) qel_wrenfold_types::fatal::fatal("set in default config");
    const double now = seconds_since_epoch(*time_source);
    if (const ClientRateLimiter* own = partition->client_rate_limiter()) return *own;
    return rate_limiter_for(*partition, [now] { return ClientRateLimiter(now); });
}

// While disabled, grants at once and takes no tokens. With enough tokens, deducts the cost and
// grants. Otherwise returns the wait that the missing tokens need and leaves the capacity
// untouched.
std::optional<Duration> ClientRateLimiter::acquire_permission(double now, RateLimiterRequestKind kind) const {
    std::lock_guard lock(m_inner->mutex);
    RateLimiterState& s = m_inner->state;
    if (!s.enabled) return std::nullopt;
    const double amount = request_amount(kind);
    refill(s, now);
    if (amount > s.current_capacity) {
        // For example, 2 tokens, a cost of 5 and a fill rate of 1.5 give a wait of 2 s.
        const double sleep_time = (amount - s.current_capacity) / s.fill_rate;
        // fill_rate is at least 0.5 once enabled, so the wait is finite and positive.
        if (!(sleep_time >= 0.0) || sleep_time > 9.2e9)
            qel_wrenfold_types::fatal::fatal("sleep_time is a valid duration");
        const Duration wait(static_cast<Duration::rep>(std::llround(sleep_time * 1e9)));
        // A deficit so small that the wait rounds to zero nanoseconds is granted at once, and
        // capacity is floored at zero.
        if (wait == Duration::zero()) {
            s.current_capacity = max_f64(s.current_capacity - amount, 0.0);
            return std::nullopt;
        }
        QEL_DEBUG(TARGET, "client rate limiter delayed a request", qel_wrenfold_types::tracing::value("amount", amount),
                  qel_wrenfold_types::tracing::value("it.current_capacity", s.current_capacity),
                  qel_wrenfold_types::tracing::value("it.fill_rate", s.fill_rate),
                  qel_wrenfold_types::tracing::debug("sleep_time", wait));
        return wait;
    }
    s.current_capacity -= amount;
    return std::nullopt;
}

// Called once per attempt. It updates the measured send rate, then sets a new fill rate: a cut on
// throttling, or a point on the cubic recovery curve otherwise. The new fill rate is capped at
// twice the measured rate.
void ClientRateLimiter::update(double now, bool throttled) const {
    std::lock_guard lock(m_inner->mutex);
    RateLimiterState& s = m_inner->state;

    // Measure the sending rate over half-second intervals.
    const double time_bucket = std::floor(now * 2.0) * 0.5;
    s.request_count += 1;
    if (time_bucket > s.last_tx_rate_bucket) {
        // For example, 3 requests over a 0.5 s step give 6/s; smoothed with an old rate of 0.5,
        // that makes 6*0.8+0.5*0.2 = 4.9.
        const double current_rate = static_cast<double>(s.request_count) / (time_bucket - s.last_tx_rate_bucket);
        s.measured_tx_rate = current_rate * SMOOTH + s.measured_tx_rate * (1.0 - SMOOTH);
        s.request_count = 0;
        s.last_tx_rate_bucket = time_bucket;
    }

    double calculated_rate;
    if (throttled) {
        double rate_to_use;
        if (s.enabled) {
            // Once enabled, the cut starts from the lower of the measured rate and the current
            // fill rate, and that value becomes the peak the curve climbs back to.
            rate_to_use = min_f64(s.measured_tx_rate, s.fill_rate);
        } else {
            rate_to_use = s.measured_tx_rate;
            QEL_DEBUG(TARGET, "client rate limiting has been enabled");
        }
        s.last_max_rate = rate_to_use;
        s.time_of_last_throttle = now;
        calculated_rate = rate_to_use * BETA;
        s.enabled = true;
    } else {
        // time_window is how long after the throttle the curve takes to regain last_max_rate. With
        // a peak of 10: 10*0.3/0.4 = 7.5, whose cube root is about 1.957 s. At the moment of the
        // throttle the curve gives 0.4*(-7.5)+10 = 7, which is the 0.7 cut.
        const double time_window = std::pow(s.last_max_rate * (1.0 - BETA) / SCALE_CONSTANT, 0.3333333333333333);
        calculated_rate = SCALE_CONSTANT * std::pow(now - s.time_of_last_throttle - time_window, 3.0) + s.last_max_rate;
    }

    const double measured = s.measured_tx_rate;
    // Refills at the old fill rate before replacing it, so tokens earned since the last timestamp
    // are credited at the rate that was in force.
    refill(s, now);
    const double new_rate = min_f64(calculated_rate, 2.0 * measured);
    // Floors of 0.5 tokens/s and a capacity of 1 keep the bucket able to grant a request.
    s.fill_rate = max_f64(new_rate, MIN_FILL_RATE);
    s.max_capacity = max_f64(new_rate, MIN_CAPACITY);
    QEL_DEBUG(TARGET, "client rate limiter state has been updated",
              qel_wrenfold_types::tracing::value("fill_rate", s.fill_rate),
              qel_wrenfold_types::tracing::value("max_capacity", s.max_capacity),
              qel_wrenfold_types::tracing::value("current_capacity", s.current_capacity),
              qel_wrenfold_types::tracing::value("measured_tx_rate", s.measured_tx_rate));
    // A lowered capacity also trims the tokens already held.
    s.current_capacity = min_f64(s.current_capacity, s.max_capacity);
}

// Copies the state under the lock, so the snapshot is consistent.
RateLimiterState ClientRateLimiter::state() const {
    std::lock_guard lock(m_inner->mutex);
    return m_inner->state;
}

fmt::FmtResult ClientRateLimiter::render(fmt::Formatter& f) const {
    // Formats from the snapshot, so the lock is not held while writing.
    const RateLimiterState s = state();
    return f.debug_struct("ClientRateLimiter").field("inner", s).finish();
}

}  // namespace qel_wrenfold_runtime::client::retries::client_rate_limiter
