#pragma once

// The four time-outs of an operation. Several configuration layers may each hold a TimeoutConfig;
// once per operation they are folded newest first into the effective record (`merge_layers`).

#include <chrono>
#include <cstdint>

#include "qel_wrenfold_types/config_bag.h"
#include "qel_wrenfold_types/fmt.h"

namespace qel_wrenfold_types::timeout {

using Duration = std::chrono::nanoseconds;

/** One time-out: explicitly none (`Disabled`), not configured here (`Unset`), or a duration (`Set`). */
class TimeoutSetting final {
public:
    enum class State : std::uint8_t { Disabled, Unset, Set };

    static constexpr TimeoutSetting disabled() noexcept { return TimeoutSetting(State::Disabled, Duration::zero()); }
    static constexpr TimeoutSetting unset() noexcept { return TimeoutSetting(State::Unset, Duration::zero()); }
    static constexpr TimeoutSetting set(Duration duration) noexcept { return TimeoutSetting(State::Set, duration); }

    constexpr TimeoutSetting() noexcept = default;

    State state() const noexcept { return m_state; }
    bool is_set() const noexcept { return m_state == State::Set; }
    bool is_unset() const noexcept { return m_state == State::Unset; }
    bool is_disabled() const noexcept { return m_state == State::Disabled; }
    /** The duration of a `Set` setting, none otherwise. */
    std::optional<Duration> duration() const noexcept {
        return m_state == State::Set ? std::optional<Duration>(m_duration) : std::nullopt;
    }

    friend bool operator==(const TimeoutSetting&, const TimeoutSetting&) = default;

    /** "Disabled", "Unset" or "Set(5s)". */
    fmt::FmtResult render(fmt::Formatter& f) const;

private:
    constexpr TimeoutSetting(State state, Duration duration) noexcept : m_state(state), m_duration(duration) {}

    State m_state = State::Unset;
    Duration m_duration = Duration::zero();
};

struct TimeoutConfig {
    static constexpr config_bag::StorageMode STORAGE_MODE = config_bag::StorageMode::Merge;

    TimeoutSetting connect_timeout;
    TimeoutSetting read_timeout;
    TimeoutSetting operation_timeout;
    TimeoutSetting operation_attempt_timeout;

    /** All four time-outs `Disabled`. */
    static TimeoutConfig disabled() noexcept;
    /** Whether any of the four is `Set`. */
    bool has_set_timeouts() const noexcept;

    /**
     * The effective record over every layer of the bag, newest first: the newest record decides the
     * fields it sets or disables and fills its `Unset` fields from older records, but only while it
     * holds at least one `Set` field; an explicit unset anywhere makes all four `Disabled`; no record
     * at all gives all four `Disabled`.
     */
    static TimeoutConfig merge_layers(const config_bag::ConfigBag& bag);

    friend bool operator==(const TimeoutConfig&, const TimeoutConfig&) = default;

    fmt::FmtResult render(fmt::Formatter& f) const;
};

}  // namespace qel_wrenfold_types::timeout
