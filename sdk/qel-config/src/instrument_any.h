#pragma once

// `instrument` for results that cannot be made empty (credentials and their errors): the run
// loop's result slot must be default-constructible, so the work travels inside an optional.

#include <optional>
#include <utility>

#include "qel_wrenfold_async/instrument.h"

namespace qel_config::detail {

template <class T>
qel_wrenfold_async::Task<std::optional<T>> in_optional(qel_wrenfold_async::Task<T> work) {
    T value = co_await std::move(work);
    co_return std::optional<T>(std::move(value));
}

template <class T>
qel_wrenfold_async::Task<T> instrument_any(qel_wrenfold_async::Task<T> work, qel_wrenfold_types::tracing::Span span) {
    auto wrapped = in_optional(std::move(work));
    std::optional<T> result = co_await qel_wrenfold_async::instrument(std::move(wrapped), std::move(span));
    co_return std::move(*result);
}

}  // namespace qel_config::detail
