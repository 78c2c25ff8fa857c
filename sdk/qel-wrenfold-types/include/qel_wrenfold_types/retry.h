#pragma once

// The retry policy of an operation. Like the time-outs, several layers may hold one; they are folded
// once per operation into the effective policy (`merge_layers`).

#include <chrono>
#include <cstdint>
#include <optional>

#include "qel_wrenfold_types/config_bag.h"
#include "qel_wrenfold_types/fmt.h"

namespace qel_wrenfold_types::retry {

using Duration = std::chrono::nanoseconds;

enum class RetryMode : std::uint8_t { Standard = 0, Adaptive = 1 };
enum class ReconnectMode : std::uint8_t {
    /** After a transient error the next attempt uses a new connection. */
    ReconnectOnTransientError = 0,
    ReuseAllConnections = 1,
};
enum class RetrySpecVersion : std::uint8_t { V2_0 = 0, V2_1 = 1 };

struct RetrySpec {
    RetrySpecVersion version = RetrySpecVersion::V2_0;
    Duration non_throttling_initial_backoff = Duration::zero();
    std::optional<bool> long_polling;

    friend bool operator==(const RetrySpec&, const RetrySpec&) = default;
    fmt::FmtResult render(fmt::Formatter& f) const;
};

/** The retry policy; a default-made record is the disabled policy (one attempt, no retry). */
struct RetryConfig {
    static constexpr config_bag::StorageMode STORAGE_MODE = config_bag::StorageMode::Merge;

    RetryMode mode = RetryMode::Standard;
    /** Attempts including the first: 1 means no retry. */
    std::uint32_t max_attempts = 1;
    Duration initial_backoff = std::chrono::seconds(1);
    Duration max_backoff = std::chrono::seconds(20);
    ReconnectMode reconnect_mode = ReconnectMode::ReconnectOnTransientError;
    bool use_static_exponential_base = false;
    std::optional<RetrySpec> retry_spec;

    /** Standard mode, one attempt, back-off 1 s up to 20 s, reconnect on transient errors, no spec. */
    static RetryConfig disabled() noexcept { return RetryConfig{}; }

    /**
     * The effective policy over every layer of the bag, newest first: the newest record decides
     * everything but its retry settings, which an older record may still supply (or, when the
     * newest spec leaves `long_polling` absent, an older spec's `long_polling`); an explicit unset
     * resets to the disabled policy; no record at all gives the disabled policy.
     */
    static RetryConfig merge_layers(const config_bag::ConfigBag& bag);

    friend bool operator==(const RetryConfig&, const RetryConfig&) = default;
    fmt::FmtResult render(fmt::Formatter& f) const;
};

}  // namespace qel_wrenfold_types::retry

namespace qel_wrenfold_types::fmt {

template <>
struct Debug<retry::RetryMode> {
    static FmtResult fmt(retry::RetryMode mode, Formatter& f) {
        return f.write_str(mode == retry::RetryMode::Standard ? "Standard" : "Adaptive");
    }
};

template <>
struct Debug<retry::ReconnectMode> {
    static FmtResult fmt(retry::ReconnectMode mode, Formatter& f) {
        return f.write_str(mode == retry::ReconnectMode::ReconnectOnTransientError ? "ReconnectOnTransientError"
                                                                                   : "ReuseAllConnections");
    }
};

template <>
struct Debug<retry::RetrySpecVersion> {
    static FmtResult fmt(retry::RetrySpecVersion version, Formatter& f) {
        return f.write_str(version == retry::RetrySpecVersion::V2_0 ? "V2_0" : "V2_1");
    }
};

}  // namespace qel_wrenfold_types::fmt
