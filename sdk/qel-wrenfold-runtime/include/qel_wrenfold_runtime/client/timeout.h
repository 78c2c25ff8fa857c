#pragma once

// The operation and attempt time-outs: the setting for one scope, read from the bag's TimeoutConfig
// and the components' sleep, and the wrapper that races a step against that sleep. A step that
// finishes in the same turn as the sleep keeps its own result; a step that loses is cancelled and
// fully unwound before the wrapper returns, so nothing of it runs afterwards.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include "qel_wrenfold_async/future/timeout.h"
#include "qel_wrenfold_runtime_api/client/runtime_components.h"

namespace qel_wrenfold_runtime::client::timeout {

namespace api = qel_wrenfold_runtime_api::client;
namespace fmt = qel_wrenfold_types::fmt;
using qel_wrenfold_async::Duration;
using qel_wrenfold_async::Task;

enum class TimeoutScope : std::uint8_t { Operation, OperationAttempt };

std::string_view timeout_scope_name(TimeoutScope scope) noexcept;

/** A step ran out of time. Display: the scope's text, " occurred after ", the duration. */
class MaybeTimeoutError final : public qel_wrenfold_types::error::Error {
public:
    MaybeTimeoutError(TimeoutScope kind, Duration duration) noexcept : m_kind(kind), m_duration(duration) {}
    TimeoutScope kind() const noexcept { return m_kind; }
    Duration duration() const noexcept { return m_duration; }
    fmt::FmtResult display(fmt::Formatter& f) const override;
    /** "MaybeTimeoutError { kind, duration }" */
    fmt::FmtResult render(fmt::Formatter& f) const override;

private:
    TimeoutScope m_kind;
    Duration m_duration;
};

/** The time-out that applies to one step. */
struct MaybeTimeoutConfig {
    std::optional<api::SharedAsyncSleep> sleep_impl;
    std::optional<Duration> timeout;
    TimeoutScope timeout_kind = TimeoutScope::Operation;

    /**
     * From the newest TimeoutConfig in the bag (the operation or the attempt duration, by scope) and
     * the components' sleep; without either there is no time-out.
     */
    static MaybeTimeoutConfig make(const api::RuntimeComponents& components, const api::ConfigBag& cfg,
                                   TimeoutScope scope);

    /** "MaybeTimeoutConfig { sleep_impl, timeout, timeout_kind }" */
    fmt::FmtResult render(fmt::Formatter& f) const;
};

/** `inner`'s result, or MaybeTimeoutError when the configured time runs out first. */
template <class T>
Task<tl::expected<T, MaybeTimeoutError>> with_maybe_timeout(Task<T> inner, MaybeTimeoutConfig config) {
    if (!config.sleep_impl || !config.timeout) {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(inner);
            co_return tl::expected<void, MaybeTimeoutError>();
        } else {
            co_return co_await std::move(inner);
        }
    }
    const api::SharedAsyncSleep sleep = *config.sleep_impl;
    auto raced = qel_wrenfold_async::future::timeout::timeout(sleep.get(), *config.timeout, std::move(inner));
    auto outcome = co_await std::move(raced);
    if (!outcome) co_return tl::unexpected(MaybeTimeoutError(config.timeout_kind, *config.timeout));
    if constexpr (std::is_void_v<T>) {
        co_return tl::expected<void, MaybeTimeoutError>();
    } else {
        co_return std::move(*outcome);
    }
}

}  // namespace qel_wrenfold_runtime::client::timeout

namespace qel_wrenfold_types::fmt {
template <>
struct Debug<qel_wrenfold_runtime::client::timeout::TimeoutScope> {
    static FmtResult fmt(qel_wrenfold_runtime::client::timeout::TimeoutScope v, Formatter& f) {
        return f.write_str(qel_wrenfold_runtime::client::timeout::timeout_scope_name(v));
    }
};
}  // namespace qel_wrenfold_types::fmt
