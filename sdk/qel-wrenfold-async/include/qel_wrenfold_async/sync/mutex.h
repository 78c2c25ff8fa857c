#pragma once

// An asynchronous mutex over a value: `co_await m.lock()` suspends (never blocks a thread) until the
// value is free, in arrival order. Waiting is cancellation-safe: a cancelled `lock()` gives up its
// place and never takes the lock; a lock granted at the moment of cancellation is held by the guard
// that the coroutine receives, and released with it.

#include <concepts>
#include <optional>
#include <utility>

#include "qel_wrenfold_async/sync/semaphore.h"

namespace qel_wrenfold_async::sync {

template <class T>
class Mutex;

/** Access to the mutex's value; unlocks when destroyed. */
template <class T>
class MutexGuard final {
public:
    MutexGuard() = default;
    MutexGuard(MutexGuard&&) noexcept = default;
    MutexGuard& operator=(MutexGuard&&) noexcept = default;

    T& operator*() const noexcept { return *m_value; }
    T* operator->() const noexcept { return m_value; }
    bool owns_lock() const noexcept { return m_permit.holds(); }
    void unlock() noexcept {
        m_permit.release();
        m_value = nullptr;
    }

private:
    friend class Mutex<T>;
    MutexGuard(SemaphorePermit permit, T* value) noexcept : m_permit(std::move(permit)), m_value(value) {}

    SemaphorePermit m_permit;
    T* m_value = nullptr;
};

template <class T>
class Mutex final {
public:
    Mutex() requires std::default_initializable<T>
    = default;
    explicit Mutex(T value) : m_value(std::move(value)) {}

    Task<MutexGuard<T>> lock() {
        SemaphorePermit permit = co_await m_semaphore.acquire(1);
        co_return MutexGuard<T>(std::move(permit), &m_value);
    }

    std::optional<MutexGuard<T>> try_lock() {
        std::optional<SemaphorePermit> permit = m_semaphore.try_acquire(1);
        if (!permit) return std::nullopt;
        return MutexGuard<T>(std::move(*permit), &m_value);
    }

    /** Coroutines waiting for the lock right now. */
    std::size_t waiter_count() const { return m_semaphore.waiter_count(); }
    bool is_locked() const { return m_semaphore.available_permits() == 0; }

private:
    Semaphore m_semaphore{1};
    T m_value{};
};

}  // namespace qel_wrenfold_async::sync
