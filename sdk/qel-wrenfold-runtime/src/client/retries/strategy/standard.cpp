/*
 * Decides whether an operation may make its first request and whether, and when, a failed attempt
 * is retried. A first request only waits on the adaptive rate limiter when one exists. A retry
 * classifies the attempt, feeds the limiter and refunds the held permit on success. It then checks
 * the verdict and the attempt count. The delay comes from the limiter or from jittered exponential
 * backoff with retry-after handling. Finally, a token bucket permit must be granted, and it is
 * kept in the operation's slot. The token bucket must already be in the config, from the layer
 * TokenBucketProvider pushes.
 */
#include "qel_wrenfold_runtime/client/retries/strategy/standard.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "qel_wrenfold_runtime/client/orchestrator.h"
#include "qel_wrenfold_runtime/client/retries.h"
#include "qel_wrenfold_runtime/client/retries/classifiers.h"
#include "qel_wrenfold_types/fatal.h"
#include "qel_wrenfold_types/tracing.h"

namespace qel_wrenfold_runtime::client::retries::strategy {

namespace {

constexpr std::string_view TARGET = "qel_wrenfold_runtime::client::retries::strategy::standard";
using client_rate_limiter::RateLimiterRequestKind;
using qel_wrenfold_types::retry::RetryConfig;
using qel_wrenfold_types::retry::RetrySpecVersion;

std::string text_of(Duration d) { return fmt::debug_string(d); }

bool has_v2_1_spec(const RetryConfig& config) noexcept {
    return config.retry_spec && config.retry_spec->version == RetrySpecVersion::V2_1;
}

// Seconds as a duration rounded to the nanosecond; none when the value is NaN, negative or too large.
std::optional<Duration> duration_from_secs(double secs) noexcept {
    if (!(secs >= 0.0)) return std::nullopt;
    const double nanos = std::round(secs * 1e9);
    // Rejects counts from 2^63 ns upward; 1e10 s (1e19 ns) gives none.
    if (!(nanos < 9.223372036854775807e18)) return std::nullopt;
    return Duration(static_cast<Duration::rep>(nanos));
}

// Each thread has its own generator, so there is no shared state to lock. Values fall in [0, 1).
double per_thread_uniform() {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    thread_local std::uniform_real_distribution<double> uniform(0.0, 1.0);
    return uniform(generator);
}

}  // namespace

// Backoff is initial*2^(attempts-1), capped at max_backoff and then scaled by the jitter. For
// example, an initial of 1 s, attempt 3 and a max of 20 s give 4 s; a jitter of 0.25 turns that
// into 1 s. More than 32 attempts go straight to max_backoff.
Duration compute_backoff(const RetryConfig& config, std::uint32_t attempts, RetryErrorKind kind,
                         std::optional<Duration> retry_after, double jitter_base) {
    // With a retry spec, non-throttling errors use the spec's own initial backoff; throttling
    // errors, or configs without a spec, use initial_backoff.
    const Duration initial = (config.retry_spec && kind != RetryErrorKind::ThrottlingError)
                                 ? config.retry_spec->non_throttling_initial_backoff
                                 : config.initial_backoff;
    Duration exponential = config.max_backoff;
    if (attempts <= 32) {
        // Attempt 0 is treated like attempt 1.
        const std::uint32_t exponent = attempts == 0 ? 0u : attempts - 1;
        const double secs =
            std::chrono::duration<double>(initial).count() * std::ldexp(1.0, static_cast<int>(exponent));
        if (std::optional<Duration> d = duration_from_secs(secs)) {
            exponential = std::min(*d, config.max_backoff);
        } else {
            QEL_WARN(TARGET, "falling back to " + text_of(config.max_backoff) +
                                 " as `Duration` could not be created for exponential backoff: cannot convert float "
                                 "seconds to Duration: value is either too big or NaN");
        }
    }
    const double t_secs = jitter_base * std::chrono::duration<double>(exponential).count();
    // If the jittered value cannot be a duration, for example with a NaN jitter, the unjittered
    // backoff is used.
    const Duration t_i = duration_from_secs(t_secs).value_or(exponential);
    if (!retry_after) return t_i;
    const Duration r = *retry_after;
    // Under V2_1, retry-after is held between t_i and t_i+5 s. With t_i = 1 s, a retry-after of
    // 0.5 s gives 1 s, 3 s gives 3 s and 10 s gives 6 s.
    if (has_v2_1_spec(config)) {
        Duration delay = t_i;
        if (r >= t_i) {
            // Checked before the addition so that the sum cannot overflow.
            if (t_i > Duration::max() - std::chrono::seconds(5))
                qel_wrenfold_types::fatal::fatal("overflow when adding durations");
            delay = std::min(r, t_i + Duration(std::chrono::seconds(5)));
        }
        QEL_DEBUG(TARGET, "x-zorv-retry-after bounded to " + text_of(delay) + " (t_i=" + text_of(t_i) + ")");
        return delay;
    }
    // Without V2_1, retry-after replaces the jittered backoff entirely and is capped only by
    // max_backoff.
    const Duration delay = std::min(r, config.max_backoff);
    QEL_DEBUG(TARGET, "explicit request from server to delay " + text_of(delay) + " before retrying");
    return delay;
}

// Uses a per-thread uniform jitter in [0, 1).
StandardRetryStrategy::StandardRetryStrategy() : StandardRetryStrategy(JitterSource(per_thread_uniform)) {}

fmt::FmtResult StandardRetryStrategy::render(fmt::Formatter& f) const {
    return f
        .debug_struct("StandardRetryStrategy")
        // A granted retry's permit is kept by the operation that took it, so the strategy, shared by
        // every operation of a client, never holds one: its slot is always empty.
        .field_with("retry_permit",
                    [](fmt::Formatter& g) {
                        // Prints the permit slot as a Mutex holding None.
                        return fmt::write_lock(g, "Mutex", false, false,
                                               [](fmt::Formatter& h) { return h.write_str("None"); });
                    })
        .finish();
}

// The limiter can only delay the first request, never refuse it; with no limiter the answer is
// always yes.
tl::expected<api::ShouldAttempt, BoxError> StandardRetryStrategy::should_attempt_initial_request(
    const api::RuntimeComponents& components, const api::ConfigBag& cfg) const {
    const std::optional<ClientRateLimiter> limiter = ClientRateLimiter::for_operation(components, cfg);
    if (!limiter) {
        QEL_DEBUG(TARGET, "no client rate limiter configured, so no token is required for the initial request.");
        return api::ShouldAttempt::yes();
    }
    // The limiter exists only when the components have a time source.
    const double now = client_rate_limiter::seconds_since_epoch(*components.time_source());
    if (std::optional<Duration> delay = limiter->acquire_permission(now, RateLimiterRequestKind::InitialRequest)) {
        return api::ShouldAttempt::yes_after_delay(*delay);
    }
    return api::ShouldAttempt::yes();
}

tl::expected<api::ShouldAttempt, BoxError> StandardRetryStrategy::should_attempt_retry(
    const api::InterceptorContext& context, const api::RuntimeComponents& components, const api::ConfigBag& cfg) const {
    const RetryConfig* config = cfg.load_newest<RetryConfig>();
    if (config == nullptr) qel_wrenfold_types::fatal::fatal("retry config is required");
    const TokenBucket* bucket = cfg.load<TokenBucket>();
    if (bucket == nullptr) qel_wrenfold_types::fatal::fatal("token bucket is required");
    // The slot may be absent; then a success has no permit to refund and a granted permit cannot
    // be kept.
    const RetryPermitSlot* slot = cfg.load<RetryPermitSlot>();

    const api::RetryAction action = classifiers::run_retry_classifiers(components, context);
    const bool retry_indicated = action.kind() == api::RetryAction::Kind::RetryIndicated;

    // The limiter hears of every attempt, successful or not.
    const std::optional<ClientRateLimiter> limiter = ClientRateLimiter::for_operation(components, cfg);
    if (limiter) {
        // reason() is read only when a retry is indicated, because of the short-circuiting &&.
        const bool throttled = retry_indicated && action.reason()->kind == RetryErrorKind::ThrottlingError;
        limiter->update(client_rate_limiter::seconds_since_epoch(*components.time_source()), throttled);
    }

    // A successful attempt hands the slot's permit, if any, back to the bucket. take() also
    // empties the slot, so the same permit is never credited twice.
    if (!context.is_failed()) {
        std::optional<token_bucket::TokenBucketPermit> held;
        if (slot != nullptr) held = slot->take();
        bucket->credit_success(std::move(held));
    }

    const auto* request_attempts = cfg.load<orchestrator::RequestAttempts>();
    if (request_attempts == nullptr)
        qel_wrenfold_types::fatal::fatal("at least one request attempt is made before any retry is attempted");
    const std::uint32_t attempts = request_attempts->attempts;

    // Any verdict other than RetryIndicated ends the operation here, before any token is spent.
    if (!retry_indicated) {
        QEL_DEBUG(TARGET, "attempt #" + std::to_string(attempts) + " classified as " + fmt::debug_string(action) +
                              ", not retrying");
        return api::ShouldAttempt::no();
    }
    // attempts counts the attempts already made; with a max of 3, a third failed attempt is not
    // retried.
    if (attempts >= config->max_attempts) {
        QEL_DEBUG(TARGET, "not retrying because we are out of attempts",
                  qel_wrenfold_types::tracing::value("attempts", attempts),
                  qel_wrenfold_types::tracing::value("max_attempts", config->max_attempts));
        return api::ShouldAttempt::no();
    }

    const api::RetryReason reason = *action.reason();
    std::optional<Duration> delay;
    // Outside V2_1, a limiter wait replaces the backoff instead of adding to it, and is capped at
    // max_backoff.
    if (limiter && !has_v2_1_spec(*config)) {
        const auto kind = reason.kind == RetryErrorKind::ThrottlingError ? RateLimiterRequestKind::RetryAfterThrottling
                                                                         : RateLimiterRequestKind::Retry;
        const double now = client_rate_limiter::seconds_since_epoch(*components.time_source());
        if (std::optional<Duration> wait = limiter->acquire_permission(now, kind)) {
            delay = std::min(*wait, config->max_backoff);
            QEL_DEBUG(TARGET, "rate limiter has requested a " + text_of(*delay) + " delay before retrying");
        }
    }
    if (!delay) {
        // A static exponential base fixes the jitter at 1, so the delay is the plain capped
        // exponential.
        const double jitter = config->use_static_exponential_base ? 1.0 : (*m_jitter)();
        delay = compute_backoff(*config, attempts, reason.kind, reason.retry_after, jitter);
    }

    const api::SharedTimeSource time_source =
        components.time_source().value_or(api::SharedTimeSource::default_source());
    // The delay is worked out first but used only if the bucket grants a permit, or else by the
    // long-polling cell below.
    std::optional<token_bucket::TokenBucketPermit> permit = bucket->acquire(reason.kind, time_source);
    if (permit) {
        // Without a slot of its own the operation cannot be refunded: the retry stays paid for.
        if (slot != nullptr) {
            // Keeping the permit lets a later success return it through credit_success above.
            slot->replace(std::move(*permit));
        } else {
            permit->forget();
        }
        QEL_DEBUG(TARGET, "attempt #" + std::to_string(attempts) + " failed with " + fmt::debug_string(action) +
                              "; retrying after " + text_of(*delay));
        return api::ShouldAttempt::yes_after_delay(*delay);
    }
    QEL_DEBUG(TARGET, "attempt #" + std::to_string(attempts) + " failed with " +
                          std::string(qel_wrenfold_types::error::retry_error_kind_name(reason.kind)) +
                          "; not enough retry quota.");
    // For long-polling specs, a refusal for lack of quota records the computed delay in the
    // QuotaBackoffCell, if the config holds one.
    if (config->retry_spec && config->retry_spec->long_polling.value_or(false)) {
        if (const auto* cell = cfg.load<orchestrator::QuotaBackoffCell>()) cell->put(*delay);
    }
    return api::ShouldAttempt::no();
}

}  // namespace qel_wrenfold_runtime::client::retries::strategy
