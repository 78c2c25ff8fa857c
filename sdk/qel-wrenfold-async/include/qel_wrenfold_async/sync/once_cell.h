#pragma once

// A cell set once, asynchronously: the first caller of `get_or_init` runs its initializer while
// later callers wait; once set, the value never changes and reads take no lock. If the running
// initializer fails or its coroutine is cancelled, the cell stays empty and the next waiter runs
// its own initializer, so no caller waits for an initializer that will never finish.

#include <atomic>
#include <optional>
#include <type_traits>
#include <utility>

#include <tl/expected.hpp>

#include "qel_wrenfold_async/sync/semaphore.h"

namespace qel_wrenfold_async::sync {

template <class T>
class OnceCell final {
public:
    OnceCell() = default;
    OnceCell(const OnceCell&) = delete;
    OnceCell& operator=(const OnceCell&) = delete;

    /** The value once set, else null. */
    const T* get() const noexcept { return m_ready.load(std::memory_order_acquire) ? &*m_value : nullptr; }
    bool initialized() const noexcept { return get() != nullptr; }

    /**
     * The value, running `init()` (a callable returning Task<T>) when the cell is empty and no other
     * initializer is running. Never null.
     */
    template <class Init>
    Task<const T*> get_or_init(Init init) {
        if (const T* value = get()) co_return value;
        SemaphorePermit permit = co_await m_init.acquire(1);
        if (const T* value = get()) co_return value;
        T fresh = co_await init();
        co_return publish(std::move(fresh));
    }

    /**
     * As `get_or_init` for an initializer that can fail (returns Task<tl::expected<T, E>>): its error
     * is returned and the cell stays empty for the next caller.
     */
    template <class Init>
    auto get_or_try_init(Init init)
        -> Task<tl::expected<const T*, typename std::invoke_result_t<Init>::value_type::error_type>> {
        if (const T* value = get()) co_return value;
        SemaphorePermit permit = co_await m_init.acquire(1);
        if (const T* value = get()) co_return value;
        auto result = co_await init();
        if (!result) co_return tl::unexpected(std::move(result.error()));
        co_return publish(std::move(*result));
    }

    /** Sets the value if the cell is empty and no initializer runs; false otherwise. */
    bool set(T value) {
        std::optional<SemaphorePermit> permit = m_init.try_acquire(1);
        if (!permit || initialized()) return false;
        publish(std::move(value));
        return true;
    }

private:
    // Called with the init permit held, so only one thread ever writes the value.
    const T* publish(T value) {
        m_value.emplace(std::move(value));
        m_ready.store(true, std::memory_order_release);
        return &*m_value;
    }

    std::atomic<bool> m_ready{false};
    std::optional<T> m_value;
    Semaphore m_init{1};
};

}  // namespace qel_wrenfold_async::sync
