#pragma once

// The standard retry strategy: the classifiers' verdict, an attempt limit, exponential back-off with
// jitter that honours the server's retry-after within bounds, the partition's token bucket and, in
// adaptive mode, its client rate limiter. It reads everything from the operation's bag and
// components; the permit of a granted retry lives in the operation's own slot (put there by the
// TokenBucketProvider), never in the strategy, which all of a client's operations share.

#include <functional>
#include <memory>

#include "qel_wrenfold_runtime_api/client/interceptors/context.h"
#include "qel_wrenfold_runtime_api/client/runtime_components.h"
#include "qel_wrenfold_types/retry.h"

namespace qel_wrenfold_runtime::client::retries::strategy {

namespace fmt = qel_wrenfold_types::fmt;
namespace api = qel_wrenfold_runtime_api::client;
using qel_wrenfold_async::Duration;
using qel_wrenfold_types::error::BoxError;
using qel_wrenfold_types::error::RetryErrorKind;

/** A uniform source in [0, 1) for the jitter. */
using JitterSource = std::function<double()>;

/**
 * The back-off before retry number `attempts` (the attempt that just failed, counted from 1) for
 * an error of `kind` with an optional server retry-after, before any rate limiter is consulted.
 */
Duration compute_backoff(const qel_wrenfold_types::retry::RetryConfig& config, std::uint32_t attempts,
                         RetryErrorKind kind, std::optional<Duration> retry_after, double jitter_base);

class StandardRetryStrategy final : public api::RetryStrategy {
public:
    /** Jitter from a per-thread pseudo-random generator. */
    StandardRetryStrategy();
    /** Jitter from `jitter` (for tests that need fixed delays). */
    explicit StandardRetryStrategy(JitterSource jitter) : m_jitter(std::make_shared<JitterSource>(std::move(jitter))) {}

    fmt::FmtResult render(fmt::Formatter& f) const override;
    tl::expected<api::ShouldAttempt, BoxError> should_attempt_initial_request(const api::RuntimeComponents& components,
                                                                              const api::ConfigBag& cfg) const override;
    tl::expected<api::ShouldAttempt, BoxError> should_attempt_retry(const api::InterceptorContext& context,
                                                                    const api::RuntimeComponents& components,
                                                                    const api::ConfigBag& cfg) const override;

private:
    std::shared_ptr<JitterSource> m_jitter;
};

}  // namespace qel_wrenfold_runtime::client::retries::strategy
