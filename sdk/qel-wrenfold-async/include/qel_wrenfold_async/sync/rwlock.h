#pragma once

// An asynchronous reader-writer lock over a value: many readers or one writer. Fair: requests are
// served in arrival order, so a waiting writer holds back readers that come after it and is not
// starved. Waiting is cancellation-safe as for `Mutex`.

#include <concepts>
#include <optional>
#include <utility>

#include "qel_wrenfold_async/sync/semaphore.h"

namespace qel_wrenfold_async::sync {

template <class T>
class RwLock;

template <class T>
class RwLockReadGuard final {
public:
    RwLockReadGuard() = default;
    RwLockReadGuard(RwLockReadGuard&&) noexcept = default;
    RwLockReadGuard& operator=(RwLockReadGuard&&) noexcept = default;
    const T& operator*() const noexcept { return *m_value; }
    const T* operator->() const noexcept { return m_value; }
    bool owns_lock() const noexcept { return m_permit.holds(); }

private:
    friend class RwLock<T>;
    RwLockReadGuard(SemaphorePermit permit, const T* value) noexcept : m_permit(std::move(permit)), m_value(value) {}
    SemaphorePermit m_permit;
    const T* m_value = nullptr;
};

template <class T>
class RwLockWriteGuard final {
public:
    RwLockWriteGuard() = default;
    RwLockWriteGuard(RwLockWriteGuard&&) noexcept = default;
    RwLockWriteGuard& operator=(RwLockWriteGuard&&) noexcept = default;
    T& operator*() const noexcept { return *m_value; }
    T* operator->() const noexcept { return m_value; }
    bool owns_lock() const noexcept { return m_permit.holds(); }

private:
    friend class RwLock<T>;
    RwLockWriteGuard(SemaphorePermit permit, T* value) noexcept : m_permit(std::move(permit)), m_value(value) {}
    SemaphorePermit m_permit;
    T* m_value = nullptr;
};

template <class T>
class RwLock final {
public:
    /** Readers that may hold the lock at once; a writer takes all of these permits. */
    static constexpr std::uint64_t MAX_READERS = std::uint64_t{1} << 30;

    RwLock() requires std::default_initializable<T>
    = default;
    explicit RwLock(T value) : m_value(std::move(value)) {}

    Task<RwLockReadGuard<T>> read() {
        SemaphorePermit permit = co_await m_semaphore.acquire(1);
        co_return RwLockReadGuard<T>(std::move(permit), &m_value);
    }

    Task<RwLockWriteGuard<T>> write() {
        SemaphorePermit permit = co_await m_semaphore.acquire(MAX_READERS);
        co_return RwLockWriteGuard<T>(std::move(permit), &m_value);
    }

    std::optional<RwLockReadGuard<T>> try_read() {
        std::optional<SemaphorePermit> permit = m_semaphore.try_acquire(1);
        if (!permit) return std::nullopt;
        return RwLockReadGuard<T>(std::move(*permit), &m_value);
    }

    std::optional<RwLockWriteGuard<T>> try_write() {
        std::optional<SemaphorePermit> permit = m_semaphore.try_acquire(MAX_READERS);
        if (!permit) return std::nullopt;
        return RwLockWriteGuard<T>(std::move(*permit), &m_value);
    }

    std::size_t waiter_count() const { return m_semaphore.waiter_count(); }

private:
    Semaphore m_semaphore{MAX_READERS};
    T m_value{};
};

}  // namespace qel_wrenfold_async::sync
