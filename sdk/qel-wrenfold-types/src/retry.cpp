/*
 * Gives retry settings a debug rendering and folds the layered retry records of a config bag into
 * one effective retry configuration.
 */
#include "qel_wrenfold_types/retry.h"

namespace qel_wrenfold_types::retry {

fmt::FmtResult RetrySpec::render(fmt::Formatter& f) const {
    return f.debug_struct("RetrySpec")
        .field("version", version)
        .field("non_throttling_initial_backoff", non_throttling_initial_backoff)
        .field("long_polling", long_polling)
        .finish();
}

// Walks the bag's entries in the order it yields them. The first real record is taken whole, and a
// null entry resets the result to disabled(). A later record can only supply retry_spec when none
// is held yet, or its long_polling when the held spec's long_polling tests false. An empty bag
// yields disabled().
RetryConfig RetryConfig::merge_layers(const config_bag::ConfigBag& bag) {
    std::optional<RetryConfig> result;
    for (const auto& entry : bag.entries<RetryConfig>()) {
        const RetryConfig* record = entry.value();
        if (record == nullptr) {
            result = disabled();
        } else if (!result) {
            result = *record;
        } else if (!result->retry_spec) {
            // Only the retry settings may still change after the first record.
            result->retry_spec = record->retry_spec;
        } else if (record->retry_spec && !result->retry_spec->long_polling) {
            result->retry_spec->long_polling = record->retry_spec->long_polling;
        }
    }
    return result ? *result : disabled();
}

fmt::FmtResult RetryConfig::render(fmt::Formatter& f) const {
    return f.debug_struct("RetryConfig")
        .field("mode", mode)
        .field("max_attempts", max_attempts)
        .field("initial_backoff", initial_backoff)
        .field("max_backoff", max_backoff)
        .field("reconnect_mode", reconnect_mode)
        .field("use_static_exponential_base", use_static_exponential_base)
        .field("retry_spec", retry_spec)
        .finish();
}

}  // namespace qel_wrenfold_types::retry
