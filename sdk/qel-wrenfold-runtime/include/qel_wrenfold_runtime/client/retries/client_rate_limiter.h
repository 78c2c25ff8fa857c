#pragma once

// The adaptive-mode rate limiter of a retry partition: it measures how fast the partition's clients
// send and, once a throttling error has been seen, limits the sending rate with a bucket of its own
// whose fill rate is cut at each throttling error and then grows back along a cubic curve. Copies
// share one mutex-guarded state. Times are seconds since the Unix epoch.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "qel_wrenfold_async/time.h"
#include "qel_wrenfold_runtime_api/client/runtime_components.h"

namespace qel_wrenfold_runtime::client::retries::client_rate_limiter {

namespace fmt = qel_wrenfold_types::fmt;
namespace api = qel_wrenfold_runtime_api::client;
using qel_wrenfold_async::Duration;

/** What a request asks of the limiter, with its amount of capacity. */
enum class RateLimiterRequestKind : std::uint8_t {
    /** 5.0: a retry after an error of any kind but throttling. */
    Retry,
    /** 10.0: a retry after a throttling error. */
    RetryAfterThrottling,
    /** 1.0: a first attempt (and, with retry version V2_1, every later send). */
    InitialRequest,
};

double request_amount(RateLimiterRequestKind kind) noexcept;

/** The limiter's state, as its debug form shows it. */
struct RateLimiterState {
    double fill_rate = 0.0;
    double max_capacity = 0.0;
    double current_capacity = 0.0;
    std::optional<double> last_timestamp;
    bool enabled = false;
    double measured_tx_rate = 0.0;
    double last_tx_rate_bucket = 0.0;
    std::uint64_t request_count = 0;
    double last_max_rate = 0.0;
    double time_of_last_throttle = 0.0;

    fmt::FmtResult render(fmt::Formatter& f) const;
};

class ClientRateLimiter final {
public:
    /** A disabled limiter created at `now`. */
    explicit ClientRateLimiter(double now);

    /**
     * The operation's limiter: none unless the retry mode is adaptive and the components have a time
     * source; a named partition's limiter comes from the process-wide map (made on first use), a
     * custom partition brings its own.
     */
    static std::optional<ClientRateLimiter> for_operation(const api::RuntimeComponents& components,
                                                          const api::ConfigBag& cfg);

    /** None: go ahead now; a delay: wait that long first (no capacity is taken then). */
    std::optional<Duration> acquire_permission(double now, RateLimiterRequestKind kind) const;
    /** Reports one attempt's end, throttled or not. */
    void update(double now, bool throttled) const;

    /** A copy of the state, for tests and the debug form. */
    RateLimiterState state() const;
    bool same(const ClientRateLimiter& other) const noexcept { return m_inner == other.m_inner; }

    fmt::FmtResult render(fmt::Formatter& f) const;

private:
    struct Inner {
        mutable std::mutex mutex;
        RateLimiterState state;
    };
    std::shared_ptr<Inner> m_inner;
};

/** Seconds since the Unix epoch with their fraction; a time before the epoch ends the program. */
double seconds_since_epoch(const api::SharedTimeSource& time_source);

}  // namespace qel_wrenfold_runtime::client::retries::client_rate_limiter
