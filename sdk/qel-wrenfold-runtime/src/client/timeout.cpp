/*
 * Supplies display and debug text for timeout errors and builds a `MaybeTimeoutConfig` for one
 * scope. The timeout comes from the newest `TimeoutConfig` layer in the bag, and the sleep from
 * the runtime components.
 */
#include "qel_wrenfold_runtime/client/timeout.h"

#include "qel_wrenfold_types/timeout.h"

namespace qel_wrenfold_runtime::client::timeout {

std::string_view timeout_scope_name(TimeoutScope scope) noexcept {
    // Any scope other than `Operation` is named "OperationAttempt".
    return scope == TimeoutScope::Operation ? "Operation" : "OperationAttempt";
}

fmt::FmtResult MaybeTimeoutError::display(fmt::Formatter& f) const {
    // Example text: "operation attempt timeout (single attempt) occurred after " followed by the
    // formatted duration.
    QEL_FMT_TRY(f.write_str(m_kind == TimeoutScope::Operation ? "operation timeout (all attempts including retries)"
                                                              : "operation attempt timeout (single attempt)"));
    QEL_FMT_TRY(f.write_str(" occurred after "));
    return fmt::write_duration(f, m_duration);
}

fmt::FmtResult MaybeTimeoutError::render(fmt::Formatter& f) const {
    return f.debug_struct("MaybeTimeoutError").field("kind", m_kind).field("duration", m_duration).finish();
}

MaybeTimeoutConfig MaybeTimeoutConfig::make(const api::RuntimeComponents& components, const api::ConfigBag& cfg,
                                            TimeoutScope scope) {
    MaybeTimeoutConfig config;
    config.timeout_kind = scope;
    const auto* timeouts = cfg.load_newest<qel_wrenfold_types::timeout::TimeoutConfig>();
    // Without timeout settings, or without a sleep implementation, the config carries only its
    // scope and leaves `timeout` at its default.
    if (timeouts == nullptr) return config;
    std::optional<api::SharedAsyncSleep> sleep = components.sleep_impl();
    if (!sleep) return config;
    config.sleep_impl = std::move(sleep);
    // The duration is picked by scope: the whole operation or a single attempt.
    config.timeout = scope == TimeoutScope::Operation ? timeouts->operation_timeout.duration()
                                                      : timeouts->operation_attempt_timeout.duration();
    return config;
}

fmt::FmtResult MaybeTimeoutConfig::render(fmt::Formatter& f) const {
    return f.debug_struct("MaybeTimeoutConfig")
        .field("sleep_impl", sleep_impl)
        .field("timeout", timeout)
        .field("timeout_kind", timeout_kind)
        .finish();
}

}  // namespace qel_wrenfold_runtime::client::timeout
