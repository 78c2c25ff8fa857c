/*
 * Renders timeout settings and merges layered timeout records from a config bag. Each of the four
 * timeouts is Disabled, Unset, or Set with a duration.
 */
#include "qel_wrenfold_types/timeout.h"

#include <optional>

namespace qel_wrenfold_types::timeout {

fmt::FmtResult TimeoutSetting::render(fmt::Formatter& f) const {
    // Only Set carries a duration, which is rendered as Set(duration).
    switch (m_state) {
    case State::Disabled: return f.write_str("Disabled");
    case State::Unset: return f.write_str("Unset");
    case State::Set: break;
    }
    return f.debug_tuple("Set").field(m_duration).finish();
}

TimeoutConfig TimeoutConfig::disabled() noexcept {
    return TimeoutConfig{TimeoutSetting::disabled(), TimeoutSetting::disabled(), TimeoutSetting::disabled(),
                         TimeoutSetting::disabled()};
}

bool TimeoutConfig::has_set_timeouts() const noexcept {
    return connect_timeout.is_set() || read_timeout.is_set() || operation_timeout.is_set() ||
           operation_attempt_timeout.is_set();
}

namespace {

// Only an Unset field takes the older value; Disabled and Set fields keep their own.
void fill_unset(TimeoutSetting& mine, const TimeoutSetting& older) {
    if (mine.is_unset()) mine = older;
}

}  // namespace

// The first record wins outright, and a null entry resets the result to all-disabled. Older
// records then fill only Unset fields, and only while the result has at least one Set timeout. A
// first record with nothing set therefore ignores every older layer.
TimeoutConfig TimeoutConfig::merge_layers(const config_bag::ConfigBag& bag) {
    std::optional<TimeoutConfig> result;
    // Every layer is visited, even after an explicit unset: an older record can no longer change
    // such a result (it has no Set field), so the walk's outcome is the same either way.
    for (const auto& entry : bag.entries<TimeoutConfig>()) {
        const TimeoutConfig* record = entry.value();
        if (record == nullptr) {
            result = disabled();
        } else if (!result) {
            result = *record;
        } else if (result->has_set_timeouts()) {
            fill_unset(result->connect_timeout, record->connect_timeout);
            fill_unset(result->read_timeout, record->read_timeout);
            fill_unset(result->operation_timeout, record->operation_timeout);
            fill_unset(result->operation_attempt_timeout, record->operation_attempt_timeout);
        }
    }
    // An empty bag gives all four timeouts disabled.
    return result ? *result : disabled();
}

fmt::FmtResult TimeoutConfig::render(fmt::Formatter& f) const {
    return f.debug_struct("TimeoutConfig")
        .field("connect_timeout", connect_timeout)
        .field("read_timeout", read_timeout)
        .field("operation_timeout", operation_timeout)
        .field("operation_attempt_timeout", operation_attempt_timeout)
        .finish();
}

}  // namespace qel_wrenfold_types::timeout
